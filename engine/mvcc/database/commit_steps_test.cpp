// The steps of a commit: the log record is built and the versions are stamped in batches of at
// most CommitStateMachine::kBatch write-set entries, yielding between batches, while readers see the
// state the visibility rules give them; a machine dropped after the commit was published still
// finishes it; and a writer that began before a committed schema change fails with SchemaConflict,
// leaving nothing in the store or the log.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "engine/io/memory.hpp"
#include "engine/mvcc/database/recovery.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/mvcc/persistent_storage/log_writer.hpp"
#include "engine/mvcc/persistent_storage/logical_log.hpp"

namespace vantu::core::mvcc {
namespace {

using storage::sqlite3_ondisk::DatabaseHeader;
using State = CommitStateMachine::State;
constexpr MVTableId T = -2;

std::vector<uint8_t> rec(uint8_t v) { return {2, 1, v}; }

struct Db {
  std::shared_ptr<MemoryIO> io = std::make_shared<MemoryIO>();
  std::unique_ptr<MvStore> store;

  void open() {
    store = std::make_unique<MvStore>();
    store->durable = Storage::open(io, "db").value();
    ASSERT_TRUE(recover_logical_log(*store).has_value());
  }
  std::vector<uint8_t> log_bytes() {
    auto f = io->open_file("db-log", OpenFlags::Create, false).value();
    const uint64_t n = *f->size();
    auto buf = std::make_shared<Buffer>(std::vector<uint8_t>(n));
    if (n) (void)f->pread(0, Completion::new_read(buf, [](ReadOutcome) { return std::optional<CompletionError>(); }));
    auto s = buf->as_slice();
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  size_t frames() { return log::scan_frames(log_bytes())->frames.size(); }
  // Rows 1..n as the transaction sees them.
  size_t visible(uint64_t tx, int64_t n) {
    size_t seen = 0;
    for (int64_t r = 1; r <= n; r++)
      if (auto row = store->read(tx, RowID{T, r}); row && *row) seen++;
    return seen;
  }
  uint64_t writer(int64_t rows, int64_t first = 1) {
    uint64_t tx = *store->begin_tx();
    for (int64_t r = first; r < first + rows; r++)
      EXPECT_TRUE(store->insert(tx, Row::new_table_row(RowID{T, r}, rec(uint8_t(r)), 1)).has_value());
    return tx;
  }
};

// Steps `m` to its end; per state, how many polls ran in it and how many of them yielded.
struct Steps {
  std::map<State, int> polls, yields;
};
Result<Steps> drive(CommitStateMachine& m, IO& io, const std::function<void(State)>& between = nullptr) {
  Steps st;
  for (int i = 0; i < 100000; i++) {
    const State before = m.state();
    st.polls[before]++;
    auto r = TRY(m.poll());
    if (r.is_io()) {
      Completion c = std::move(r).take_io().completion;
      if (c.finished() && c.succeeded()) st.yields[before]++;
      TRY(io.wait_for_completion(std::move(c)));
      if (between) between(m.state());
      continue;
    }
    if (r.value()) return st;
  }
  return make_error(NerthError::InternalError("commit did not finish"));
}

TEST(MvccCommitSteps, LargeWriteSetsAreHandledInBatchesAndReplayExactly) {
  for (int64_t n : {int64_t(1), int64_t(1024), int64_t(1025), int64_t(5000)}) {
    SCOPED_TRACE(n);
    Db db;
    db.open();
    const uint64_t before = *db.store->begin_tx();  // began before the commit
    const uint64_t tx = db.writer(n);
    auto m = db.store->commit_tx(tx);
    const int batches = int((n + 1023) / 1024);
    std::optional<uint64_t> during_build;
    int checked_rewrite_steps = 0;
    auto steps = drive(m, *db.io, [&](State s) {
      if (s == State::BuildLogRecord && !during_build) {
        // Preparing: a reader beginning now reads the rows speculatively and depends on the commit.
        during_build = *db.store->begin_tx();
        EXPECT_EQ(db.visible(*during_build, n), size_t(n));
        EXPECT_GT(db.store->get_tx(*during_build)->commit_dep_counter.load(), 0u);
      }
      if (s == State::RewriteLiveVersions) {
        // Committed, some versions stamped and some not: a reader that began before sees none of
        // the rows, one beginning now sees all of them.
        checked_rewrite_steps++;
        EXPECT_EQ(db.visible(before, n), 0u);
        const uint64_t now = *db.store->begin_tx();
        EXPECT_EQ(db.visible(now, n), size_t(n));
        db.store->rollback_tx(now);
      }
    });
    ASSERT_TRUE(steps.has_value()) << steps.error().to_string();
    // Two passes over the write set (schema rows, then the rest), then the stamps.
    EXPECT_EQ(steps->polls[State::BuildLogRecord], 2 * batches);
    EXPECT_EQ(steps->yields[State::BuildLogRecord], 2 * (batches - 1));
    EXPECT_EQ(steps->polls[State::RewriteLiveVersions], batches);
    EXPECT_EQ(steps->yields[State::RewriteLiveVersions], batches - 1);
    EXPECT_EQ(checked_rewrite_steps, batches - 1);
    if (n >= 5000) { EXPECT_GE(steps->polls[State::BuildLogRecord], 5); }

    // Every version carries the commit timestamp; the speculative reader's dependency is resolved.
    for (int64_t r = 1; r <= n; r++) {
      auto e = db.store->rows.get(RowID{T, r});
      ASSERT_TRUE(e.has_value());
      std::shared_lock l(e->value()->lock);
      ASSERT_EQ(e->value()->versions.back().begin, PackedTs::timestamp(m.end_ts())) << r;
    }
    EXPECT_EQ(during_build.has_value(), batches > 1);
    if (during_build) {
      EXPECT_EQ(db.store->get_tx(*during_build)->commit_dep_counter.load(), 0u);
      db.store->rollback_tx(*during_build);
    }
    EXPECT_EQ(db.visible(before, n), 0u);
    db.store->rollback_tx(before);

    // One frame with every row; reopened, the store holds exactly the rows.
    auto scanned = log::scan_frames(db.log_bytes());
    ASSERT_TRUE(scanned.has_value());
    ASSERT_EQ(scanned->frames.size(), 1u);
    EXPECT_EQ(scanned->frames[0].ops.size(), size_t(n));
    db.open();
    const uint64_t r = *db.store->begin_tx();
    EXPECT_EQ(db.visible(r, n + 1), size_t(n));
    for (int64_t i : {int64_t(1), n}) EXPECT_EQ((*db.store->read(r, RowID{T, i}))->payload()[2], uint8_t(i));
  }
}

TEST(MvccCommitSteps, MachineDroppedAfterCommittedStillFinishesTheCommit) {
  Db db;
  db.open();
  const int64_t n = 3000;
  const uint64_t tx = db.writer(n);
  uint64_t end_ts = 0;
  {
    auto m = db.store->commit_tx(tx);
    // Up to the first yield among the stamps: Committed is published, most versions unstamped.
    for (;;) {
      auto r = m.poll();
      ASSERT_TRUE(r.has_value());
      if (r->is_io()) {
        ASSERT_TRUE(db.io->wait_for_completion(std::move(*r).take_io().completion).has_value());
        if (m.state() == State::RewriteLiveVersions) break;
        continue;
      }
      ASSERT_FALSE(r->value());
    }
    end_ts = m.end_ts();
  }
  EXPECT_EQ(db.store->get_tx(tx), nullptr);
  EXPECT_EQ(db.store->commit_lock.word(), 0u) << "the commit lock is released";
  for (int64_t r = 1; r <= n; r++) {
    auto e = db.store->rows.get(RowID{T, r});
    std::shared_lock l(e->value()->lock);
    ASSERT_EQ(e->value()->versions.back().begin, PackedTs::timestamp(end_ts)) << r;
  }
  const uint64_t reader = *db.store->begin_tx();
  EXPECT_EQ(db.visible(reader, n), size_t(n));
  db.store->rollback_tx(reader);
  // The next commit goes through.
  const uint64_t next = db.writer(1, n + 1);
  auto m = db.store->commit_tx(next);
  ASSERT_TRUE(drive(m, *db.io).has_value());
  EXPECT_EQ(db.frames(), 2u);
}

TEST(MvccCommitSteps, WritersThatBeganBeforeASchemaChangeFailWithSchemaConflict) {
  // How the schema changes while the older transaction runs.
  enum class Change { Cookie, FlaggedOnly, None };
  struct Case {
    const char* name;
    Change change;
    bool older_writes;  // the older transaction writes (else it only reads)
    bool conflict;
  } cases[] = {
      {"cookie changed", Change::Cookie, true, true},
      {"schema change without a new cookie", Change::FlaggedOnly, true, true},
      {"reader", Change::Cookie, false, false},
      {"no schema change", Change::None, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db;
    db.open();
    {
      DatabaseHeader h = DatabaseHeader::new_default();
      h.schema_cookie.set(4);
      std::unique_lock l(db.store->global_header_mu);
      db.store->global_header = h;
    }
    const uint64_t older = *db.store->begin_tx();
    const uint64_t x = *db.store->begin_tx();
    ASSERT_TRUE(db.store->begin_exclusive_tx(x).has_value());
    ASSERT_TRUE(db.store->insert(x, Row::new_table_row(RowID{T, 100}, rec(1), 1)).has_value());
    if (c.change == Change::Cookie) {
      ASSERT_TRUE(db.store->with_header_mut([](DatabaseHeader& h) { h.schema_cookie.set(5); }, x).has_value());
    }
    {
      auto m = db.store->commit_tx(x);
      if (c.change == Change::FlaggedOnly) m.set_schema_did_change();
      ASSERT_TRUE(drive(m, *db.io).has_value());
    }
    if (c.older_writes)
      ASSERT_TRUE(db.store->insert(older, Row::new_table_row(RowID{T, 1}, rec(9), 1)).has_value());
    else
      EXPECT_EQ(db.visible(older, 1), 0u);
    auto m = db.store->commit_tx(older);
    auto r = drive(m, *db.io);
    if (!c.conflict) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), NerthError::Kind::SchemaConflict);
    EXPECT_EQ(r.error().to_string(), NerthError::SchemaConflict().to_string());
    db.store->rollback_tx(older);
    // Nothing of it is left: no frame, no version, and a later writer commits.
    EXPECT_EQ(db.frames(), 1u);
    const uint64_t reader = *db.store->begin_tx();
    EXPECT_EQ(db.visible(reader, 1), 0u);
    db.store->rollback_tx(reader);
    const uint64_t later = db.writer(1);
    auto ok = db.store->commit_tx(later);
    ASSERT_TRUE(drive(ok, *db.io).has_value());
    db.open();
    const uint64_t again = *db.store->begin_tx();
    EXPECT_EQ((*db.store->read(again, RowID{T, 1}))->payload()[2], 1);
  }
}

}  // namespace
}  // namespace vantu::core::mvcc
