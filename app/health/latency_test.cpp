#include "app/health/latency.hpp"

#include <gtest/gtest.h>

#include "app/health/test_support.hpp"

namespace veldorn::health {
namespace {

using namespace testing;

constexpr uint64_t kNoon = 1'700'000'000'000 / 60000 * 60000 + 720 * 60000;

struct Pipeline {
  HealthDb db;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  LatencyPipeline p{db.connector(), clock};
  void observe(const char* family, const char* outcome, uint64_t elapsed, uint64_t at) {
    p.record_latency({elapsed, at, family, outcome, "session", kConnectionId});
  }
  std::vector<std::string> rows(const std::string& columns) {
    return db.rows("SELECT " + columns + " FROM database_latency_buckets ORDER BY minute_started_at_ms, operation_family, outcome");
  }
};

TEST(LatencyPipeline, HistogramColumnsByWholeMilliseconds) {
  struct Case {
    int64_t ms;
    size_t column;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {5, 2}, {6, 3}, {10, 3}, {11, 4}, {50, 5}, {100, 6},
               {250, 7}, {251, 8}, {1000, 9}, {1001, 10}};
  for (auto c : cases) EXPECT_EQ(histogram_column(c.ms), c.column) << c.ms;
}

TEST(LatencyPipeline, AggregatesPerMinuteFamilyAndOutcome) {
  Pipeline t;
  t.observe("schema", "success", 3, kNoon - 1);  // 11:59:59.999
  t.observe("schema", "success", 2, kNoon);      // 12:00:00.000: the next minute
  t.observe("schema", "success", 9, kNoon + 5);
  t.observe("Schema", "success", 1, kNoon);      // unknown family: other
  t.observe("table-read", "Success", 1, kNoon);  // anything but "success": failure
  t.p.drain();
  t.p.flush();
  EXPECT_EQ(t.rows("minute_started_at_ms - " + std::to_string(kNoon) +
                   ", operation_family, outcome, sample_count, elapsed_sum_ms, elapsed_max_ms, le_1, le_2, le_5, le_10"),
            (std::vector<std::string>{
                R"(Integer(-60000)|Text("schema")|Text("success")|Integer(1)|Integer(3)|Integer(3)|Integer(0)|Integer(0)|Integer(1)|Integer(0))",
                R"(Integer(0)|Text("other")|Text("success")|Integer(1)|Integer(1)|Integer(1)|Integer(1)|Integer(0)|Integer(0)|Integer(0))",
                R"(Integer(0)|Text("schema")|Text("success")|Integer(2)|Integer(11)|Integer(9)|Integer(0)|Integer(1)|Integer(0)|Integer(1))",
                R"(Integer(0)|Text("table-read")|Text("failure")|Integer(1)|Integer(1)|Integer(1)|Integer(1)|Integer(0)|Integer(0)|Integer(0))"}));
  // A second flush adds into the same rows.
  t.observe("schema", "success", 1, kNoon + 10);
  t.p.drain();
  t.p.flush();
  EXPECT_EQ(t.db.rows("SELECT sum(sample_count) FROM database_latency_buckets"), std::vector<std::string>{"Integer(6)"});
}

TEST(LatencyPipeline, LostObservationsAreCountedAsDropped) {
  Pipeline t;
  // The worker stalls: the 257th queued observation is refused and remembered.
  for (int i = 0; i < 257; ++i) t.observe("mutation", "success", 1, kNoon);
  EXPECT_EQ(t.p.queued(), 256u);
  t.p.drain();
  // 512 keys at most within one interval: the 512th other key (513th in all) is not aggregated.
  for (int i = 0; i < 512; ++i) {
    t.observe("other", "failure", 1, kNoon + 60000ull * (i + 1));
    if (i % 200 == 0) t.p.drain();
  }
  t.p.drain();
  EXPECT_EQ(t.p.aggregate_keys(), 512u);
  // Times of 2^53 ms leave no trace.
  t.observe("other", "success", 9007199254740992ull, kNoon);
  t.observe("other", "success", 1, 9007199254740992ull);
  t.p.drain();
  t.p.flush();
  EXPECT_EQ(t.rows("sample_count, dropped_count")[0], "Integer(256)|Integer(1)");
  EXPECT_EQ(t.db.rows("SELECT sample_count, dropped_count FROM database_latency_buckets WHERE minute_started_at_ms = " +
                      std::to_string(kNoon + 60000ull * 512)),
            std::vector<std::string>{"Integer(0)|Integer(1)"});
  EXPECT_EQ(t.db.rows("SELECT count(*), sum(sample_count), sum(dropped_count) FROM database_latency_buckets"),
            std::vector<std::string>{"Integer(513)|Integer(767)|Integer(2)"});
}

TEST(LatencyPipeline, UnreachableAppDbReconnectsAndCountsTheLostSamples) {
  Pipeline t;
  t.db.reachable = false;
  t.observe("sql-statement", "success", 4, kNoon);
  t.observe("sql-statement", "success", 4, kNoon);
  t.p.drain();
  t.p.flush();
  EXPECT_EQ(t.p.state(), LatencyRecorderState::Reconnecting);
  EXPECT_EQ(t.p.pending_drops().begin()->second, 2);
  // The backoff holds off the next attempt until its time has come.
  t.db.reachable = true;
  t.p.flush();
  EXPECT_EQ(t.p.state(), LatencyRecorderState::Reconnecting);
  t.clock->advance(1000);
  t.p.flush();
  EXPECT_EQ(t.p.state(), LatencyRecorderState::Recording);
  EXPECT_EQ(t.rows("sample_count, dropped_count"), std::vector<std::string>{"Integer(0)|Integer(2)"});
}

TEST(LatencyPipeline, PruningFollowsTheWorkersClockNotAJumpingWallClock) {
  Pipeline t;
  auto store = t.db.store();
  auto add = [&](int64_t captured) {
    HealthSample s;
    s.connection_id = kConnectionId;
    s.captured_at_ms = captured;
    s.minute_started_at_ms = captured / 60000 * 60000;
    s.journal_mode_state = s.database_file_state = s.wal_file_state = s.page_count_state = s.page_size_state =
        s.freelist_pages_state = HealthValueState::Unavailable;
    ok(run(store.upsert_sample(s)));
  };
  const int64_t now = static_cast<int64_t>(t.clock->wall.load());
  // Without samples only the worker's clock decides: a jump of the wall clock removes nothing.
  t.observe("schema", "success", 1, static_cast<uint64_t>(now - 60000));
  t.p.drain();
  t.p.flush();
  t.clock->wall = 4'070'908'800'000;
  t.p.prune();
  EXPECT_EQ(t.db.rows("SELECT count(*) FROM database_latency_buckets"), std::vector<std::string>{"Integer(1)"});
  t.clock->wall = static_cast<uint64_t>(now);
  add(now - kHealthRetention - 120000);  // older than seven days before the newest sample
  add(now - 60000);
  // The wall clock jumps to 2099: the worker's clock does not follow it and nothing recent goes.
  t.clock->wall = 4'070'908'800'000;
  t.p.prune();
  EXPECT_EQ(t.db.rows("SELECT count(*) FROM database_health_samples"), std::vector<std::string>{"Integer(1)"});
  // A worker that starts with the clock at 2099 keeps seven days before the newest sample.
  LatencyPipeline late(t.db.connector(), t.clock);
  late.prune();
  EXPECT_EQ(t.db.rows("SELECT count(*) FROM database_health_samples"), std::vector<std::string>{"Integer(1)"});
}

}  // namespace
}  // namespace veldorn::health
