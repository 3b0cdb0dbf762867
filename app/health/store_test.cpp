#include "app/health/store.hpp"

#include <gtest/gtest.h>

#include "app/health/test_support.hpp"

namespace veldorn::health {
namespace {

using namespace testing;
using persistence::testing::exec;

HealthSample sample(int64_t captured, std::optional<int64_t> pages) {
  HealthSample s;
  s.connection_id = kConnectionId;
  s.captured_at_ms = captured;
  s.minute_started_at_ms = captured / 60000 * 60000;
  s.snapshot_state = HealthSnapshotState::Complete;
  s.database_file_bytes = 4096;
  s.database_file_state = HealthValueState::Available;
  s.wal_file_state = HealthValueState::Absent;
  s.page_count = pages;
  s.page_count_state = pages ? HealthValueState::Available : HealthValueState::Unavailable;
  s.page_size_state = HealthValueState::Unsupported;
  s.freelist_pages_state = HealthValueState::Unavailable;
  s.journal_mode = "wal";
  s.journal_mode_state = HealthValueState::Available;
  return s;
}

LatencyBucket delta(int64_t minute, LatencyOperationFamily family, int64_t samples, int64_t elapsed) {
  LatencyBucket b;
  b.connection_id = kConnectionId;
  b.minute_started_at_ms = minute;
  b.operation_family = family;
  b.outcome = LatencyOperationOutcome::Success;
  b.sample_count = samples;
  b.elapsed_sum_ms = elapsed;
  b.elapsed_max_ms = elapsed;
  b.histogram[histogram_column(elapsed)] = samples;
  return b;
}

TEST(HealthStore, SampleUpsertKeepsTheLaterCapture) {
  HealthDb db;
  auto store = db.store();
  struct Case {
    int64_t first, second;
    int64_t kept_capture, kept_pages;
  } cases[] = {{120000, 120500, 120500, 2}, {180500, 180000, 180500, 1}, {240000, 240000, 240000, 2}};
  for (const auto& c : cases) {
    ok(run(store.upsert_sample(sample(c.first, 1))));
    ok(run(store.upsert_sample(sample(c.second, 2))));
    auto rows = ok(run(store.list_samples(kConnectionId, c.first / 60000 * 60000, c.first / 60000 * 60000 + 59999)));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].captured_at_ms, c.kept_capture);
    EXPECT_EQ(rows[0].page_count, c.kept_pages);
    EXPECT_EQ(rows[0], rows[0].captured_at_ms == c.second ? sample(c.second, 2) : sample(c.first, 1));
  }
  // The table refuses a value whose state disagrees with it.
  HealthSample bad = sample(300000, std::nullopt);
  bad.page_count_state = HealthValueState::Available;
  EXPECT_FALSE(run(store.upsert_sample(bad)).has_value());
}

TEST(HealthStore, LatencyDeltasMergeWithinTheCeiling) {
  HealthDb db;
  auto store = db.store();
  ok(run(store.upsert_latency_bucket_delta(delta(60000, LatencyOperationFamily::Schema, 1, 3))));
  ok(run(store.upsert_latency_bucket_delta(delta(60000, LatencyOperationFamily::Schema, 2, 7))));
  EXPECT_EQ(db.rows("SELECT sample_count, elapsed_sum_ms, elapsed_max_ms, le_5, le_10 FROM database_latency_buckets"),
            std::vector<std::string>{"Integer(3)|Integer(10)|Integer(7)|Integer(1)|Integer(2)"});

  // Near the ceiling the samples are counted as dropped instead; a new row too large starts empty.
  EXPECT_EQ(exec(db.connect(), "UPDATE database_latency_buckets SET sample_count = 9007199254740990, le_5 = "
                               "9007199254740988, dropped_count = 1"),
            "ok");
  auto more = delta(60000, LatencyOperationFamily::Schema, 2, 3);
  more.dropped_count = 1;
  ok(run(store.upsert_latency_bucket_delta(more)));
  auto huge = delta(120000, LatencyOperationFamily::Other, 9007199254740992, 1);
  ok(run(store.upsert_latency_bucket_delta(huge)));
  EXPECT_EQ(db.rows("SELECT minute_started_at_ms, sample_count, dropped_count, elapsed_sum_ms FROM "
                    "database_latency_buckets ORDER BY 1"),
            (std::vector<std::string>{"Integer(60000)|Integer(9007199254740990)|Integer(4)|Integer(10)",
                                      "Integer(120000)|Integer(0)|Integer(9007199254740991)|Integer(0)"}));
}

TEST(HealthStore, FailedLatencyWriteReleasesTheWriteLockAtOnce) {
  HealthDb db;
  auto store = db.store();
  auto bad = delta(60000, LatencyOperationFamily::Schema, 2, 3);
  bad.histogram.fill(0);  // sample_count no longer the sum of the buckets: the table refuses it
  auto r = run(store.upsert_latency_bucket_delta(bad));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().busy());
  // Another connection writes at once: the failed transaction did not keep app.db locked.
  EXPECT_EQ(exec(db.connect(), "BEGIN IMMEDIATE; COMMIT"), "ok");
}

TEST(HealthStore, CleanupIsBoundedAndKeepsTheCutoff) {
  HealthDb db;
  auto store = db.store();
  for (int64_t minute : {0, 1, 2, 3}) ok(run(store.upsert_sample(sample(minute * 60000 + 5, 1))));
  struct Case {
    int64_t cutoff;
    uint32_t limit;
    uint64_t deleted;
  } cases[] = {{5, 5, 0}, {180005, 0, 1}, {180005, 5000, 2}, {180005, 5000, 0}};
  for (const auto& c : cases) EXPECT_EQ(ok(run(store.cleanup_before(c.cutoff, c.limit))).samples, c.deleted);
  EXPECT_EQ(db.rows("SELECT captured_at_ms FROM database_health_samples"), std::vector<std::string>{"Integer(180005)"});
  for (int64_t minute : {10, 11, 12}) ok(run(store.upsert_sample(sample(minute * 60000, 1))));
  EXPECT_EQ(ok(run(store.cap_rows(2))).samples, 2u);
  EXPECT_EQ(db.rows("SELECT captured_at_ms FROM database_health_samples ORDER BY 1"),
            (std::vector<std::string>{"Integer(660000)", "Integer(720000)"}));
}

TEST(HealthStore, ListsOrderBucketsByMinuteFamilyAndOutcome) {
  HealthDb db;
  auto store = db.store();
  for (auto f : {LatencyOperationFamily::TableRead, LatencyOperationFamily::Mutation, LatencyOperationFamily::Other})
    ok(run(store.upsert_latency_bucket_delta(delta(60000, f, 1, 1))));
  ok(run(store.upsert_latency_bucket_delta(delta(0, LatencyOperationFamily::TableRead, 1, 1))));
  auto rows = ok(run(store.list_latency_buckets(kConnectionId, 0, 60000)));
  std::vector<std::string> order;
  for (const auto& b : rows) order.push_back(std::to_string(b.minute_started_at_ms) + " " + std::string(to_text(b.operation_family)));
  EXPECT_EQ(order, (std::vector<std::string>{"0 table-read", "60000 mutation", "60000 other", "60000 table-read"}));
  EXPECT_EQ(ok(run(store.list_latency_buckets(kConnectionId, 1, 60000))).size(), 3u);
}

TEST(HealthStore, UnknownTextsFallBackAndBadOptionalsFail) {
  EXPECT_EQ(family_from_db("Schema"), LatencyOperationFamily::Other);
  EXPECT_EQ(outcome_from_db("SUCCESS"), LatencyOperationOutcome::Failure);
  EXPECT_EQ(check_kind_from_db("Full"), IntegrityCheckKind::Quick);
  EXPECT_EQ(checkpoint_mode_from_db("TRUNCATE"), CheckpointMode::Passive);
  EXPECT_EQ(snapshot_state_from_db("done"), HealthSnapshotState::Failed);
  HealthDb db;
  auto rows = sessions::block_on([](vantu::Connection c) -> asio::awaitable<std::string> {
    auto r = co_await c.query("SELECT 1.5");
    auto row = co_await r->next();
    auto v = optional_i64(**row, 0);
    co_return v ? std::string("ok") : v.error().to_string();
  }(db.connect().sql()));
  EXPECT_EQ(rows, "Conversion failure: `expected optional integer at column 0, got Real(1.5)`");
}

}  // namespace
}  // namespace veldorn::health
