// Store operations one by one: begins and the exclusive slot, commit dependencies step by step,
// first-committer-wins, B-tree overrides, savepoints, garbage collection, table ids and rowids.
#include <algorithm>
#include <atomic>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/mvcc/database/store.hpp"
#include "engine/types/record.hpp"

namespace vantu::core::mvcc {
namespace {

constexpr MVTableId T = -2;

Row row(int64_t rowid, uint8_t v, MVTableId table = T) { return Row::new_table_row(RowID{table, rowid}, {v}, 1); }

// Steps a commit to its end; the error of the first failing step.
Result<void> commit(MvStore& s, uint64_t tx) {
  auto m = s.commit_tx(tx);
  for (int i = 0; i < 100; i++) {
    bool done = TRY(m.step());
    if (done) return {};
  }
  return make_error(NerthError::InternalError("commit did not finish"));
}

std::optional<uint8_t> value(MvStore& s, uint64_t tx, int64_t rowid) {
  auto r = s.read(tx, RowID{T, rowid});
  EXPECT_TRUE(r.has_value());
  if (!r || !*r) return std::nullopt;
  return (*r)->payload()[0];
}

TEST(MvStore, FreshStore) {
  MvStore s;
  EXPECT_EQ(s.table_id_to_rootpage.len(), 1u);
  EXPECT_EQ(s.table_root(-1)->root_page, 1);
  EXPECT_EQ(s.txs.len(), 0u);
  EXPECT_EQ(s.tx_ids.load(), 1u);
  EXPECT_EQ(s.next_table_id.load(), -2);
  uint64_t tx = *s.begin_tx();
  EXPECT_EQ(s.get_tx(tx)->to_string(), "{ state: Active, id: 1, begin_ts: 0, write_set: [] }");
  s.rollback_tx(tx);
}

TEST(MvStore, BeginFailures) {
  MvStore s;
  s.schema_generation = 4;
  auto r = s.begin_tx(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), NerthError::Kind::SchemaUpdated);
  EXPECT_EQ(s.tx_ids.load(), 2u);                // the id was consumed
  EXPECT_EQ(s.clock.get_timestamp(), 1u);        // and the timestamp
  EXPECT_EQ(s.blocking_checkpoint_lock.word(), 0u);
  EXPECT_EQ(s.txs.len(), 0u);

  // A checkpoint holds the lock: begins are busy.
  ASSERT_TRUE(s.blocking_checkpoint_lock.try_write());
  EXPECT_EQ(s.begin_tx().error().kind(), NerthError::Kind::Busy);
  s.blocking_checkpoint_lock.unlock();

  // Two exclusive begins: the loser is busy, gone from txs, and gave its lock back.
  uint64_t a = *s.begin_exclusive_tx();
  auto b = s.begin_exclusive_tx();
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind(), NerthError::Kind::Busy);
  EXPECT_EQ(s.txs.len(), 1u);
  EXPECT_EQ(s.blocking_checkpoint_lock.word(), 2u);
  // Upgrading the holder again touches nothing.
  EXPECT_EQ(*s.begin_exclusive_tx(a), a);
  ASSERT_TRUE(s.insert(a, row(1, 1)).has_value());
  ASSERT_TRUE(commit(s, a).has_value());
  EXPECT_EQ(s.exclusive_tx.load(), 0u);
  EXPECT_EQ(s.commit_lock.word(), 0u);

  // A snapshot older than the latest commit cannot become exclusive.
  uint64_t old = *s.begin_tx();
  uint64_t w = *s.begin_tx();
  ASSERT_TRUE(s.insert(w, row(2, 2)).has_value());
  ASSERT_TRUE(commit(s, w).has_value());
  EXPECT_EQ(s.begin_exclusive_tx(old).error().kind(), NerthError::Kind::Busy);
  EXPECT_EQ(s.exclusive_tx.load(), 0u);
  EXPECT_TRUE(s.is_tx_rollbackable(old));
  s.rollback_tx(old);
  EXPECT_FALSE(s.is_tx_rollbackable(old));
  EXPECT_EQ(s.begin_exclusive_tx(old).error().kind(), NerthError::Kind::NoSuchTransactionID);
  EXPECT_EQ(s.blocking_checkpoint_lock.word(), 0u);
}

TEST(MvStore, OwnWritesAndSnapshots) {
  MvStore s;
  uint64_t w = *s.begin_tx();
  uint64_t before = *s.begin_tx();
  ASSERT_TRUE(s.insert(w, row(1, 7)).has_value());
  EXPECT_EQ(value(s, w, 1), 7);
  EXPECT_EQ(value(s, before, 1), std::nullopt);  // not another's uncommitted insert
  ASSERT_TRUE(commit(s, w).has_value());
  uint64_t after = *s.begin_tx();
  EXPECT_EQ(value(s, after, 1), 7);
  EXPECT_EQ(value(s, before, 1), std::nullopt);  // the snapshot does not move
  // A delete by an active transaction hides the row only from itself.
  EXPECT_EQ(*s.delete_row(after, RowID{T, 1}), true);
  EXPECT_EQ(value(s, after, 1), std::nullopt);
  EXPECT_EQ(*s.delete_row(after, RowID{T, 1}), false);
  uint64_t other = *s.begin_tx();
  EXPECT_EQ(value(s, other, 1), 7);
  // Deleting what another active transaction deleted conflicts and changes nothing.
  EXPECT_EQ(s.delete_row(other, RowID{T, 1}).error().kind(), NerthError::Kind::WriteWriteConflict);
  s.rollback_tx(after);
  EXPECT_EQ(value(s, other, 1), 7);
  EXPECT_EQ(*s.delete_row(other, RowID{T, 1}), true);
  s.rollback_tx(other);
  s.rollback_tx(before);
  EXPECT_TRUE(s.finalized_tx_states.get(w).has_value());
}

TEST(MvStore, FirstCommitterWins) {
  auto update = [](MvStore& s, uint64_t tx, uint8_t v) -> Result<void> {
    TRY(s.delete_row(tx, RowID{T, 5}));
    return s.insert(tx, row(5, v));
  };
  struct Case {
    const char* name;
    bool existing;    // row 5 was committed before a and b began
    bool b_commits;   // b commits before a's second write or its commit
    uint8_t want;     // the value that survives
  } const cases[] = {
      {"both insert a new rowid; the later commit fails", false, true, 3},
      {"update after a concurrent committed update fails at once", true, true, 3},
      {"update of a row another active transaction updated fails at once", true, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MvStore s;
    if (c.existing) {
      uint64_t t0 = *s.begin_tx();
      ASSERT_TRUE(s.insert(t0, row(5, 1)).has_value());
      ASSERT_TRUE(commit(s, t0).has_value());
    }
    uint64_t a = *s.begin_tx(), b = *s.begin_tx();
    if (!c.existing) {
      ASSERT_TRUE(s.insert(a, row(5, 2)).has_value());
      ASSERT_TRUE(s.insert(b, row(5, 3)).has_value());
      ASSERT_TRUE(commit(s, b).has_value());
      auto r = commit(s, a);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), NerthError::Kind::WriteWriteConflict);
      s.rollback_tx(a);
    } else if (c.b_commits) {
      ASSERT_TRUE(update(s, b, 3).has_value());
      ASSERT_TRUE(commit(s, b).has_value());
      auto r = update(s, a, 2);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), NerthError::Kind::WriteWriteConflict);
      s.rollback_tx(a);
    } else {
      ASSERT_TRUE(update(s, a, 2).has_value());
      auto r = update(s, b, 3);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), NerthError::Kind::WriteWriteConflict);
      s.rollback_tx(b);
      ASSERT_TRUE(commit(s, a).has_value());
    }
    uint64_t t = *s.begin_tx();
    EXPECT_EQ(value(s, t, 5), c.want);
    s.rollback_tx(t);
  }
}

TEST(MvStore, CommitDependenciesStepByStep) {
  for (bool writer_commits : {true, false}) {
    SCOPED_TRACE(writer_commits ? "writer commits" : "writer rolls back");
    MvStore s;
    uint64_t w = *s.begin_tx();
    ASSERT_TRUE(s.insert(w, row(1, 9)).has_value());
    auto wm = s.commit_tx(w);
    ASSERT_EQ(*wm.step(), false);  // Preparing
    uint64_t early = *s.begin_tx();  // its snapshot is after w's commit timestamp
    EXPECT_EQ(value(s, early, 1), 9);
    EXPECT_EQ(s.get_tx(early)->commit_dep_counter.load(), 1u);
    EXPECT_EQ(value(s, early, 1), 9);  // a second read does not count twice
    EXPECT_EQ(s.get_tx(early)->commit_dep_counter.load(), 1u);
    auto rm = s.commit_tx(early);
    ASSERT_EQ(*rm.step(), false);
    ASSERT_EQ(*rm.step(), false);  // waits for w
    ASSERT_EQ(*rm.step(), false);
    if (writer_commits) {
      while (!*wm.step()) {
      }
      EXPECT_EQ(s.get_tx(early)->commit_dep_counter.load(), 0u);
      while (!*rm.step()) {
      }
    } else {
      s.rollback_tx(w);
      EXPECT_TRUE(s.get_tx(early)->abort_now.load());
      auto r = rm.step();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), NerthError::Kind::CommitDependencyAborted);
      s.rollback_tx(early);
    }
    EXPECT_EQ(s.txs.len(), 0u);
  }
}

TEST(MvStore, BtreeRowsAndTombstones) {
  MvStore s;
  uint64_t d = *s.begin_tx(), other = *s.begin_tx();
  // The row lives only in the B-tree: nothing to end in the store, so the delete is a tombstone.
  EXPECT_EQ(*s.delete_row(d, RowID{T, 3}), false);
  ASSERT_TRUE(s.insert_tombstone(d, RowID{T, 3}, row(3, 1)).has_value());
  EXPECT_FALSE(s.query_btree_version_is_valid(T, 3, d));
  EXPECT_TRUE(s.query_btree_version_is_valid(T, 3, other));
  EXPECT_EQ(value(s, d, 3), std::nullopt);
  EXPECT_EQ(s.get_rowid_allocator(T)->max_rowid(), std::nullopt);  // tombstones do not count
  ASSERT_TRUE(commit(s, d).has_value());
  uint64_t later = *s.begin_tx();
  EXPECT_FALSE(s.query_btree_version_is_valid(T, 3, later));
  EXPECT_TRUE(s.query_btree_version_is_valid(T, 3, other));  // began before the delete
  // A second deleter of the B-tree row loses at commit.
  ASSERT_TRUE(s.insert_tombstone(other, RowID{T, 3}, row(3, 1)).has_value());
  auto r = commit(s, other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), NerthError::Kind::WriteWriteConflict);
  s.rollback_tx(other);
  // Garbage collection keeps the committed tombstone: the B-tree still holds the row.
  s.drop_unused_row_versions(true);
  EXPECT_FALSE(s.query_btree_version_is_valid(T, 3, later));
  s.rollback_tx(later);
}

TEST(MvStore, StatementSavepoints) {
  MvStore s;
  uint64_t t0 = *s.begin_tx();
  ASSERT_TRUE(s.insert(t0, row(1, 1)).has_value());
  ASSERT_TRUE(commit(s, t0).has_value());
  uint64_t tx = *s.begin_tx();
  size_t live = s.live_version_count_approx.load();
  // A failed statement that inserted.
  s.begin_statement_savepoint(tx);
  ASSERT_TRUE(s.insert(tx, row(2, 2)).has_value());
  EXPECT_EQ(s.live_version_count_approx.load(), live + 1);
  EXPECT_TRUE(s.rollback_first_savepoint(tx));
  EXPECT_EQ(s.live_version_count_approx.load(), live);
  EXPECT_EQ(value(s, tx, 2), std::nullopt);
  EXPECT_EQ(s.get_tx(tx)->write_set_len(), 0u);
  // A failed statement that deleted.
  s.begin_statement_savepoint(tx);
  ASSERT_EQ(*s.delete_row(tx, RowID{T, 1}), true);
  EXPECT_TRUE(s.rollback_first_savepoint(tx));
  EXPECT_EQ(value(s, tx, 1), 1);
  EXPECT_EQ(s.get_tx(tx)->write_set_len(), 0u);
  EXPECT_FALSE(s.rollback_first_savepoint(tx));
  // A row written before the statement stays in the write set.
  ASSERT_TRUE(s.insert(tx, row(3, 3)).has_value());
  s.begin_statement_savepoint(tx);
  ASSERT_EQ(*s.delete_row(tx, RowID{T, 3}), true);
  EXPECT_TRUE(s.rollback_first_savepoint(tx));
  EXPECT_EQ(value(s, tx, 3), 3);
  EXPECT_EQ(s.get_tx(tx)->write_set_len(), 1u);
  // Released statements keep their writes.
  s.begin_statement_savepoint(tx);
  ASSERT_TRUE(s.insert(tx, row(4, 4)).has_value());
  s.release_savepoint(tx);
  ASSERT_TRUE(commit(s, tx).has_value());
  uint64_t r = *s.begin_tx();
  EXPECT_EQ(value(s, r, 3), 3);
  EXPECT_EQ(value(s, r, 4), 4);
  s.rollback_tx(r);
}

TEST(MvStore, GarbageCollectionKeepsWhatReadersNeed) {
  MvStore s;
  uint64_t t0 = *s.begin_tx();
  ASSERT_TRUE(s.insert(t0, row(1, 1)).has_value());
  ASSERT_TRUE(commit(s, t0).has_value());
  uint64_t old_reader = *s.begin_tx();
  uint64_t u = *s.begin_tx();
  ASSERT_EQ(*s.delete_row(u, RowID{T, 1}), true);
  ASSERT_TRUE(s.insert(u, row(1, 2)).has_value());
  ASSERT_TRUE(commit(s, u).has_value());
  // The old version is still needed by the reader that began before the update.
  EXPECT_EQ(s.drop_unused_row_versions(true), 0u);
  EXPECT_EQ(value(s, old_reader, 1), 1);
  s.rollback_tx(old_reader);
  // With nobody running, the mark is the clock's next value, never beyond it.
  EXPECT_EQ(s.compute_lwm(), s.clock.with_next([](uint64_t n) { return n; }));
  EXPECT_EQ(s.drop_unused_row_versions(true), 1u);
  EXPECT_TRUE(s.finalized_tx_states.is_empty());
  uint64_t r = *s.begin_tx();
  EXPECT_EQ(value(s, r, 1), 2);
  s.rollback_tx(r);

  // A rolled-back insert leaves an empty chain that is unlinked; a later insert gets a fresh one.
  uint64_t a = *s.begin_tx();
  ASSERT_TRUE(s.insert(a, row(9, 9)).has_value());
  auto chain = s.rows.get(RowID{T, 9})->value();
  s.rollback_tx(a);
  EXPECT_EQ(s.drop_unused_row_versions(true), 1u);
  EXPECT_FALSE(s.rows.get(RowID{T, 9}).has_value());
  {
    std::shared_lock l(chain->lock);
    EXPECT_TRUE(chain->detached);
  }
  uint64_t b = *s.begin_tx();
  ASSERT_TRUE(s.insert(b, row(9, 8)).has_value());
  EXPECT_NE(s.rows.get(RowID{T, 9})->value(), chain);
  EXPECT_EQ(value(s, b, 9), 8);
  s.rollback_tx(b);
}

// An incremental pass visits at most a batch of chains and the next one goes on after them; a
// running reader keeps what it may see, and a pass whose mark has not moved since a full sweep
// visits nothing.
TEST(MvStore, IncrementalCollectionGoesOnWhereItStopped) {
  MvStore s;
  s.gc_version_threshold = -1;  // the commits below start no pass of their own
  constexpr int64_t kRows = 5000;
  uint64_t w = *s.begin_tx();
  for (int64_t r = 1; r <= kRows; ++r) ASSERT_TRUE(s.insert(w, row(r, 1)).has_value());
  ASSERT_TRUE(commit(s, w).has_value());
  uint64_t u = *s.begin_tx();
  for (int64_t r = 1; r <= kRows; ++r) {
    ASSERT_EQ(*s.delete_row(u, RowID{T, r}), true);
    ASSERT_TRUE(s.insert(u, row(r, 2)).has_value());
  }
  ASSERT_TRUE(commit(s, u).has_value());
  EXPECT_FALSE(s.incremental_gc_due());
  s.gc_version_threshold = 100;
  EXPECT_TRUE(s.incremental_gc_due());
  const size_t live = s.live_version_count_approx;
  s.gc_incremental();
  EXPECT_EQ(s.live_version_count_approx, live - MvStore::kGcBatch);
  EXPECT_FALSE(s.incremental_gc_due()) << "the count restarts after a pass";
  s.gc_incremental();
  EXPECT_EQ(s.live_version_count_approx, live - kRows) << "the rest, after the first batch";

  // A reader pins the versions it sees; once it ends, the next sweep takes them.
  uint64_t reader = *s.begin_tx();
  uint64_t v = *s.begin_tx();
  ASSERT_EQ(*s.delete_row(v, RowID{T, 1}), true);
  ASSERT_TRUE(s.insert(v, row(1, 3)).has_value());
  ASSERT_TRUE(commit(s, v).has_value());
  s.gc_incremental();
  s.gc_incremental();
  EXPECT_EQ(value(s, reader, 1), 2);
  EXPECT_EQ(s.live_version_count_approx, live - kRows + 1);
  s.rollback_tx(reader);
  s.gc_incremental();
  EXPECT_EQ(s.live_version_count_approx, live - kRows);
}

// Collection racing inserts into the chains it empties: no insert may land in an unlinked chain;
// incremental passes run beside the full ones.
// Sequence watermarks: the recorded high-water mark alone, the smallest value an unfinished
// transaction registered (the smaller of two registrations of one transaction), transactions that
// end dropping out, and names matched with ASCII letters folded only.
TEST(MvStore, SequenceWatermarks) {
  MvStore s;
  EXPECT_EQ(s.sequence_watermark("s"), std::nullopt);
  s.set_sequence_watermark("s", 100);
  EXPECT_EQ(s.sequence_watermark("S"), 100);
  const uint64_t a = *s.begin_tx(), b = *s.begin_tx();
  ASSERT_TRUE(s.register_sequence_allocation(a, "s", 40));
  ASSERT_TRUE(s.register_sequence_allocation(b, "S", 7));
  ASSERT_TRUE(s.register_sequence_allocation(b, "s", 9));
  EXPECT_EQ(s.sequence_watermark("s"), 7);
  s.rollback_tx(b);
  EXPECT_EQ(s.sequence_watermark("s"), 40);
  ASSERT_TRUE(commit(s, a));
  EXPECT_EQ(s.sequence_watermark("s"), 100);
  s.set_sequence_watermark("s", 3);
  EXPECT_EQ(s.sequence_watermark("s"), 3) << "a mark may go down";
  // Non-ASCII letters keep their case: two sequences.
  s.set_sequence_watermark("\xC3\x84seq", 1);
  s.set_sequence_watermark("\xC3\xA4seq", 2);
  EXPECT_EQ(s.sequence_watermark("\xC3\x84SEQ"), 1);
  EXPECT_EQ(s.sequence_watermark("\xC3\xA4seq"), 2);
  auto missing = s.register_sequence_allocation(999, "s", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), NerthError::NoSuchTransactionID("999"));
}

// The checkpoint's deletion of an old sequence row: a committed live version ends at the stamp; a
// row only the file holds gets a deletion with no begin; a row already ended is left as it is.
TEST(MvStore, SeqcompactCommitDelete) {
  MvStore s;
  const uint64_t w = *s.begin_tx();
  ASSERT_TRUE(s.insert(w, row(1, 1)).has_value());
  ASSERT_TRUE(s.insert(w, row(2, 2)).has_value());
  ASSERT_TRUE(commit(s, w));
  const uint64_t d = *s.begin_tx();
  ASSERT_TRUE(s.delete_row(d, RowID{T, 2}));
  ASSERT_TRUE(commit(s, d));
  const uint64_t ts = s.last_committed_tx_ts.load() + 1;
  for (int64_t rowid : {1, 2, 3}) s.seqcompact_commit_delete(RowID{T, rowid}, 7, ts);
  auto versions = [&](int64_t rowid) {
    std::string out;
    auto e = s.rows.get(RowID{T, rowid});
    if (!e) return out;
    std::shared_lock l(e->value()->lock);
    for (const RowVersion& v : e->value()->versions)
      out += fmt::format("[{} {} {}{}]", v.begin.debug_string(), v.end.debug_string(), v.btree_resident ? "file " : "",
                         v.row.column_count);
    return out;
  };
  const std::string end = PackedTs::timestamp(ts).debug_string();
  EXPECT_EQ(versions(1), fmt::format("[{} {} 1]", s.rows.get(RowID{T, 1})->value()->versions[0].begin.debug_string(), end));
  EXPECT_EQ(versions(2).find(end), std::string::npos) << "an ended row keeps its end: " << versions(2);
  EXPECT_EQ(versions(3), fmt::format("[None {} file 7]", end));
}

// Writers on threads register allocations and end their transactions while readers ask for the
// watermark: every answer is one that some moment allowed, and the lock of sequence advances lets
// one holder in at a time.
TEST(MvStore, SequenceBookkeepingOnThreads) {
  MvStore s;
  s.set_sequence_watermark("s", 1000000);
  std::atomic<int> holders{0}, overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        while (!s.try_lock_sequence_advance()) std::this_thread::yield();
        if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
        const uint64_t tx = *s.begin_tx();
        EXPECT_TRUE(s.register_sequence_allocation(tx, "s", t * 1000 + i));
        holders.fetch_sub(1);
        s.unlock_sequence_advance();
        const auto w = s.sequence_watermark("s");
        EXPECT_TRUE(w && *w <= t * 1000 + i);
        if (i % 2) s.rollback_tx(tx);
        else EXPECT_TRUE(commit(s, tx));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(s.sequence_watermark("s"), 1000000) << "every transaction ended";
}

TEST(MvStore, CollectorAndWritersRace) {
  MvStore s;
  std::atomic<bool> stop{false};
  std::thread gc([&] {
    while (!stop) s.drop_unused_row_versions(true);
  });
  std::thread incremental([&] {
    while (!stop) s.gc_incremental();
  });
  auto writer = [&](int64_t base) {
    for (int i = 0; i < 20000; i++) {
      uint64_t tx = *s.begin_tx();
      int64_t r = base + i % 2;
      ASSERT_TRUE(s.insert(tx, row(r, static_cast<uint8_t>(i))).has_value());
      ASSERT_EQ(value(s, tx, r), static_cast<uint8_t>(i));
      s.rollback_tx(tx);
    }
  };
  std::thread w1(writer, 0), w2(writer, 2);
  w1.join();
  w2.join();
  stop = true;
  gc.join();
  incremental.join();
}

TEST(MvStore, SeekStaysInItsTable) {
  MvStore s;
  uint64_t t0 = *s.begin_tx();
  for (int64_t r : {-1, 0, 4, 9, 10, 12}) ASSERT_TRUE(s.insert(t0, row(r, 1)).has_value());
  ASSERT_TRUE(s.insert(t0, row(5, 1, -3)).has_value());
  ASSERT_TRUE(s.insert(t0, row(100, 1, -1)).has_value());
  ASSERT_TRUE(commit(s, t0).has_value());
  uint64_t tx = *s.begin_tx();
  ASSERT_EQ(*s.delete_row(tx, RowID{T, 9}), true);
  struct Case {
    int64_t from;
    bool inclusive, exact, backward;
    std::optional<int64_t> want;
  } const cases[] = {
      {10, false, false, true, 4},  {10, true, false, true, 10}, {10, false, false, false, 12},
      {12, false, false, false, {}}, {-1, false, false, true, {}}, {0, false, false, true, -1},
      {9, true, true, false, {}},    {4, true, true, false, 4},    {5, true, false, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    auto got = s.seek_rowid(RowID{T, c.from}, c.inclusive, c.exact, c.backward, tx);
    EXPECT_EQ(got ? std::optional<int64_t>(got->row_id) : std::nullopt, c.want);
    if (got) {
      EXPECT_EQ(got->table_id, T);
    }
  }
  s.rollback_tx(tx);
}

TEST(MvStore, TableIdsAndRowids) {
  MvStore s;
  std::vector<std::thread> ts;
  std::vector<std::vector<MVTableId>> got(4);
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 500; k++) {
        s.lower_next_table_id(-static_cast<int64_t>(k));
        got[i].push_back(s.get_next_table_id());
      }
    });
  for (auto& t : ts) t.join();
  std::set<MVTableId> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 2000u);  // no id handed out twice
  EXPECT_LT(*all.rbegin(), -1);

  RowidAllocator a;
  EXPECT_EQ(a.next(), 1);
  uint64_t tx = *s.begin_tx();
  ASSERT_TRUE(s.insert(tx, row(500, 1)).has_value());
  ASSERT_TRUE(s.insert(tx, row(7, 1)).has_value());
  EXPECT_EQ(s.get_rowid_allocator(T)->max_rowid(), 500);
  EXPECT_EQ(s.get_rowid_allocator(T)->next(), 501);
  s.get_rowid_allocator(T)->observe(INT64_MAX);
  EXPECT_EQ(s.get_rowid_allocator(T)->next(), std::nullopt);
  s.rollback_tx(tx);
}

// The root-page map as checkpoints change it: a page taken again retires its current owners at
// the allocation, lookups by page follow the snapshot, the id counter stays below every id and
// page, the log names a checkpointed id by its page, and retired entries go (with what the store
// keeps of their trees) once no snapshot older than the retirement is left.
TEST(MvStore, RootPageMapOfCheckpoints) {
  MvStore s;
  ASSERT_TRUE(s.insert_table_id_to_rootpage(-5, RootEntry{5, 0, NO_TIMESTAMP, WalPos{}}).has_value());
  ASSERT_TRUE(s.insert_table_id_to_rootpage(-7, RootEntry{5, 0, NO_TIMESTAMP, WalPos{}}).has_value());
  s.next_table_id.store(-10);
  s.record_rootpage_alloc(-9, 5, 150, WalPos::unset());
  EXPECT_EQ(s.table_root(-5)->retired_ts, 150u);
  EXPECT_EQ(s.table_root(-7)->retired_ts, 150u);
  EXPECT_TRUE(s.table_root(-9)->visible_at.is_unset());
  s.publish_rootpage_visible(-9, WalPos{1, 40});
  EXPECT_EQ(s.table_root(-9)->visible_at, (WalPos{1, 40}));
  EXPECT_EQ(s.next_table_id.load(), -10) << "already below -9 and -5";
  s.record_rootpage_alloc(-6, 12, 160, WalPos{});
  EXPECT_EQ(s.next_table_id.load(), -13);
  struct Lookup {
    int64_t page;
    uint64_t ts;
    std::optional<MVTableId> want;
  } lookups[] = {{5, 90, -7}, {5, 149, -7}, {5, 150, -9}, {5, UINT64_MAX, -9}, {12, 159, std::nullopt},
                 {12, 160, -6}, {-7, 0, -7}, {0, 0, std::nullopt}};
  for (const Lookup& l : lookups)
    EXPECT_EQ(s.try_get_table_id_from_root_page_at(l.page, l.ts), l.want) << l.page << " at " << l.ts;
  EXPECT_EQ(s.logged_table_id(-9), -5);
  EXPECT_EQ(s.logged_table_id(-7), -7);
  EXPECT_EQ(s.logged_table_id(-1), -1);

  // Updates of an id without an entry make none.
  s.retire_rootpage(-20, 5);
  s.publish_rootpage_visible(-21, WalPos{});
  EXPECT_FALSE(s.table_root(-20));
  EXPECT_FALSE(s.table_root(-21));

  // -5's tree (the file's, at page 5) is still read by snapshots before 150: its rows stay until
  // the mark passes it.
  uint64_t tx = *s.begin_tx();
  ASSERT_TRUE(s.insert(tx, row(1, 1, -5)).has_value());
  ASSERT_TRUE(commit(s, tx).has_value());
  s.get_rowid_allocator(-5);
  EXPECT_EQ(s.gc_rootpage_entries(149), 0u);
  EXPECT_TRUE(s.table_root(-5));
  EXPECT_EQ(s.gc_rootpage_entries(150), 2u);
  EXPECT_FALSE(s.table_root(-5));
  EXPECT_FALSE(s.table_root(-7));
  EXPECT_TRUE(s.table_root(-9));
  EXPECT_EQ(s.logged_table_id(-9), -5) << "the page's new owner is still logged by it";
  EXPECT_FALSE(s.rows.get(RowID{-5, 1}));
  {
    std::shared_lock l(s.rowid_mu);
    EXPECT_FALSE(s.table_id_to_last_rowid.contains(-5));
  }
  s.remove_table_id_to_rootpage(-9);
  EXPECT_FALSE(s.table_root(-9));
}

// A sqlite_schema row (type, name, tbl_name, rootpage, sql) held in the store.
Row schema_row(int64_t rowid, const char* name, int64_t root) {
  std::vector<Value> v{Value::from_text("table"), Value::from_text(name), Value::from_text(name), Value::integer(root),
                       Value::from_text("CREATE TABLE x(a)")};
  auto r = ImmutableRecord::from_values(std::span<const Value>(v));
  EXPECT_TRUE(r.has_value());
  return Row::new_table_row(RowID{-1, rowid}, std::move(*r).into_payload(), 5);
}

TEST(MvStore, TableNamesFromSchemaRowsOfTheStore) {
  MvStore s;
  uint64_t t0 = *s.begin_tx();
  ASSERT_TRUE(s.insert(t0, schema_row(1, "a", -2)).has_value());
  ASSERT_TRUE(s.insert(t0, schema_row(2, "c", -4)).has_value());
  ASSERT_TRUE(s.insert(t0, Row::new_table_row(RowID{-1, 3}, {0xFF, 0x01}, 5)).has_value());  // does not decode
  ASSERT_TRUE(commit(s, t0).has_value());
  uint64_t gone = *s.begin_tx();
  ASSERT_TRUE(s.insert(gone, schema_row(4, "b", -3)).has_value());
  s.rollback_tx(gone);
  uint64_t del = *s.begin_tx();
  ASSERT_EQ(*s.delete_row(del, RowID{-1, 2}), true);
  ASSERT_TRUE(commit(s, del).has_value());
  uint64_t open = *s.begin_tx();
  ASSERT_TRUE(s.insert(open, schema_row(5, "d", -5)).has_value());
  struct Case {
    int64_t root;
    std::optional<std::string> want;
  } const cases[] = {{-2, "a"}, {2, "a"}, {-3, std::nullopt}, {-4, std::nullopt}, {-5, "d"}, {0, std::nullopt}, {7, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(s.table_name_for_rootpage_in_mvcc_schema(c.root), c.want) << c.root;
  s.rollback_tx(open);
}

}  // namespace
}  // namespace vantu::core::mvcc
