// The in-process coordination of a write-ahead log: read marks, write and checkpoint locks, log
// restarts and the frame index.
#include "engine/storage/wal/coordination.hpp"

#include <gtest/gtest.h>

#include "engine/io/memory.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::storage::wal {
namespace {

constexpr uint32_t kUnused = VantuRwLock::kUnused;

struct Fixture {
  std::shared_ptr<MemoryIO> io = std::make_shared<MemoryIO>();
  std::shared_ptr<WalFileShared> shared = WalFileShared::open_shared_if_exists(io, "c-wal", OpenFlags::Create).value();
  InProcessWalCoordination coord{shared};

  // Publishes a log of `frames` frames (frame f holds page f), `backfilled` of them copied back.
  WalSnapshot publish(uint64_t frames, uint64_t backfilled = 0) {
    for (uint64_t f = coord.load_snapshot().max_frame + 1; f <= frames; ++f) coord.cache_frame(f, f);
    coord.publish_commit(frames, {uint32_t(frames), 7}, coord.load_snapshot().transaction_count + 1);
    coord.publish_backfill(backfilled);
    return coord.load_snapshot();
  }
  void set_mark(int i, uint32_t value) {
    VantuRwLock& m = shared->read_mark(i);
    ASSERT_TRUE(m.try_write());
    m.set_value(value);
    m.unlock();
  }
  uint32_t holders() {
    uint32_t n = 0;
    for (int i = 0; i < 5; ++i) n += shared->read_mark(i).shared_holders() + shared->read_mark(i).is_held_exclusive();
    return n;
  }
};

TEST(VantuRwLock, WordLayout) {
  VantuRwLock l(9);
  EXPECT_TRUE(l.try_read());
  EXPECT_TRUE(l.try_read());
  EXPECT_EQ(l.word(), (uint64_t{9} << 32) | 4);
  EXPECT_FALSE(l.try_write());
  EXPECT_FALSE(l.try_upgrade_sole_reader());
  l.unlock();
  EXPECT_TRUE(l.try_upgrade_sole_reader());
  EXPECT_FALSE(l.try_read());
  l.set_value(12);
  EXPECT_EQ(l.word(), (uint64_t{12} << 32) | 1);
  l.downgrade_to_sole_reader();
  EXPECT_EQ(l.word(), (uint64_t{12} << 32) | 2);
  l.unlock();
  EXPECT_TRUE(l.try_write());
  l.unlock();
  EXPECT_EQ(l.word(), uint64_t{12} << 32);
}

TEST(InProcessCoordination, ReadLockChoice) {
  struct Case {
    const char* name;
    uint64_t frames, backfilled;
    std::array<uint32_t, 4> marks;  // values of marks 1..4 before the call
    int taken_by_others;            // marks 1..4 held exclusively elsewhere (all of them when 4)
    std::optional<WalReadLock> expect;
    uint32_t chosen_value;
  } cases[] = {
      {"empty log reads the file", 0, 0, {0, kUnused, kUnused, kUnused}, 0, WalReadLock::read0(), 0},
      {"fully backfilled log reads the file", 10, 10, {0, kUnused, kUnused, kUnused}, 0, WalReadLock::read0(), 0},
      {"a free mark is set to max_frame", 10, 0, {0, kUnused, kUnused, kUnused}, 0, WalReadLock::mark(1), 10},
      {"equal usable values: the lower index", 10, 0, {3, 10, 10, kUnused}, 0, WalReadLock::mark(2), 10},
      {"the largest usable value wins", 10, 0, {10, 4, 10, 9}, 0, WalReadLock::mark(1), 10},
      {"marks past max_frame are unusable", 10, 0, {11, 12, 10, kUnused}, 0, WalReadLock::mark(3), 10},
      {"all taken and none usable", 10, 0, {kUnused, kUnused, kUnused, kUnused}, 4, std::nullopt, 0},
      {"all taken: the best usable older mark", 10, 0, {kUnused, 6, kUnused, kUnused}, 4, std::nullopt, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    WalSnapshot snap = f.publish(k.frames, k.backfilled);
    for (int i = 1; i <= 4; ++i) f.set_mark(i, k.marks[i - 1]);
    for (int i = 1; i <= k.taken_by_others; ++i) ASSERT_TRUE(f.shared->read_mark(i).try_write());
    auto got = f.coord.try_begin_read_tx(snap);
    EXPECT_EQ(got, k.expect);
    if (got && got->kind == WalReadLock::Kind::Mark) {
      EXPECT_EQ(f.shared->read_mark(got->index).value(), k.chosen_value);
      EXPECT_EQ(f.coord.min_pinned_read_frame(), std::optional<uint64_t>(k.chosen_value));
    }
    if (got) f.coord.end_read_tx(*got);
    for (int i = 1; i <= k.taken_by_others; ++i) f.shared->read_mark(i).unlock();
    EXPECT_EQ(f.holders(), 0u);
  }
}

TEST(InProcessCoordination, StaleSnapshotHoldsNothing) {
  Fixture f;
  WalSnapshot snap = f.publish(5);
  f.publish(6);  // a commit between loading the snapshot and taking the lock
  EXPECT_EQ(f.coord.try_begin_read_tx(snap), std::nullopt);
  EXPECT_EQ(f.holders(), 0u);
  WalSnapshot empty = Fixture().coord.load_snapshot();
  EXPECT_EQ(f.coord.try_begin_read_tx(empty), std::nullopt);
  EXPECT_EQ(f.holders(), 0u);
}

TEST(InProcessCoordination, SafeCheckpointFrame) {
  Fixture f;
  WalSnapshot snap = f.publish(40);
  auto reader = f.coord.try_begin_read_tx(snap);
  ASSERT_EQ(reader, WalReadLock::mark(1));
  f.set_mark(2, 30);
  f.set_mark(3, 70);
  // The reader on mark 1 pins frame 40; the unused lower mark 2 is reset on the way.
  EXPECT_EQ(f.coord.determine_max_safe_checkpoint_frame(100), 40u);
  EXPECT_EQ(f.shared->read_mark(2).value(), kUnused);
  f.coord.end_read_tx(*reader);
  EXPECT_EQ(f.coord.determine_max_safe_checkpoint_frame(100), 100u);
  EXPECT_EQ(f.shared->read_mark(1).value(), 100u);
  EXPECT_EQ(f.shared->read_mark(3).value(), kUnused);
  EXPECT_EQ(f.holders(), 0u);
}

TEST(InProcessCoordination, CheckpointGuards) {
  struct Case { CheckpointMode::Kind mode; bool takes_write; } cases[] = {
      {CheckpointMode::Kind::Passive, false}, {CheckpointMode::Kind::Full, true},
      {CheckpointMode::Kind::Restart, true}, {CheckpointMode::Kind::Truncate, true}};
  for (auto [mode, takes_write] : cases) {
    Fixture f;
    auto g = f.coord.acquire_checkpoint_guard({mode, std::nullopt});
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(*g, takes_write);
    EXPECT_EQ(f.coord.try_begin_write_tx(), !takes_write);
    if (!takes_write) f.coord.end_write_tx();
    EXPECT_EQ(f.coord.acquire_checkpoint_guard({mode, std::nullopt}).error(), NerthError::Busy());
    f.coord.release_checkpoint_guard(*g);
    EXPECT_TRUE(f.coord.try_begin_write_tx());
    // A writer makes every mode but Passive busy, and leaves nothing held behind.
    auto busy = f.coord.acquire_checkpoint_guard({mode, std::nullopt});
    EXPECT_EQ(busy.has_value(), !takes_write);
    if (busy.has_value()) f.coord.release_checkpoint_guard(false);
    f.coord.end_write_tx();
    EXPECT_EQ(f.shared->checkpoint_lock().word() & 0xFFFFFFFF, 0u);
    EXPECT_EQ(f.holders(), 0u);
  }
}

TEST(InProcessCoordination, RestartNeedsEveryReadMarkFree) {
  Fixture f;
  WalHeader before = f.coord.wal_header();
  WalSnapshot snap = f.publish(8, 8);
  auto reader = f.coord.try_begin_read_tx(f.publish(9, 8));
  ASSERT_EQ(reader, WalReadLock::mark(1));
  EXPECT_EQ(f.coord.begin_restart(*f.io).error(), NerthError::Busy());
  EXPECT_EQ(f.shared->read_mark(1).shared_holders(), 1u);
  f.coord.end_read_tx(*reader);
  (void)snap;
  // A writer reading through mark 0 restarts under the other readers of mark 0 too: they read the
  // database file alone, never a frame of the log.
  auto r0 = f.coord.try_begin_read_tx(f.publish(9, 9));
  ASSERT_EQ(r0, WalReadLock::read0());
  auto other = f.coord.try_begin_read_tx(f.coord.load_snapshot());
  ASSERT_EQ(other, WalReadLock::read0());
  auto restarted = f.coord.try_restart_log_for_write(*f.io);
  ASSERT_TRUE(restarted.has_value() && restarted->has_value());
  EXPECT_EQ(f.shared->read_mark(0).shared_holders(), 2u);
  f.coord.end_read_tx(*other);
  EXPECT_EQ((*restarted)->max_frame, 0u);
  EXPECT_EQ((*restarted)->checkpoint_seq, before.checkpoint_seq + 1);
  EXPECT_EQ(f.coord.wal_header().salt_1, before.salt_1 + 1);
  EXPECT_FALSE(f.coord.wal_is_initialized());
  EXPECT_EQ(f.coord.find_frame(3, 0, 9, std::nullopt), std::nullopt);
  EXPECT_EQ(f.shared->read_mark(0).shared_holders(), 1u);  // the writer's hold, given back
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(f.shared->read_mark(i).word() & 0xFFFFFFFF, 0u) << i;
  EXPECT_EQ(f.shared->read_mark(1).value(), 0u);
  EXPECT_EQ(f.shared->read_mark(2).value(), kUnused);
  f.coord.end_read_tx(*r0);
}

TEST(InProcessCoordination, FrameIndex) {
  Fixture f;
  for (auto [page, frame] : {std::pair{1, 1}, {2, 2}, {1, 3}, {3, 4}, {1, 5}}) f.coord.cache_frame(page, frame);
  struct Case { uint64_t page, min, max; std::optional<uint64_t> watermark, expect; } cases[] = {
      {1, 1, 5, {}, 5}, {1, 1, 4, {}, 3}, {1, 4, 4, {}, {}}, {2, 3, 5, {}, {}},
      {2, 3, 5, 2, 2},  // a watermark lifts the lower bound
      {1, 1, 5, 4, 3},  {9, 1, 5, {}, {}},
  };
  for (const auto& k : cases)
    EXPECT_EQ(f.coord.find_frame(k.page, k.min, k.max, k.watermark), k.expect) << k.page << " " << k.max;
  using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(f.coord.iter_latest_frames(1, 5), (Pairs{{1, 5}, {2, 2}, {3, 4}}));
  EXPECT_EQ(f.coord.iter_latest_frames(3, 4), (Pairs{{1, 3}, {3, 4}}));
  // Caching a frame at or below the highest drops everything from it on.
  f.coord.cache_frame(4, 3);
  EXPECT_EQ(f.coord.iter_latest_frames(1, 9), (Pairs{{1, 1}, {2, 2}, {4, 3}}));
  f.coord.rollback_cache(2);
  EXPECT_EQ(f.coord.iter_latest_frames(1, 9), (Pairs{{1, 1}, {2, 2}}));
  f.coord.rollback_cache(0);
  EXPECT_EQ(f.coord.iter_latest_frames(0, 9), Pairs{});
  f.coord.cache_frame(7, 1);
  EXPECT_EQ(f.coord.find_frame(7, 1, 1, std::nullopt), std::optional<uint64_t>(1));
}

// Most pages a reader asks for have no frame, and the coordination answers those without the
// frame index. Pages that share a filter bit with a page that has frames (their numbers differ by a
// multiple of 4096), or a filter word (by less than 64), must still get the index's answer; so must
// every page after the index was emptied by a restart and filled again.
TEST(InProcessCoordination, PagesWithoutFramesNeverHideAFrame) {
  Fixture f;
  const uint64_t framed[] = {5, 69, 4101, 1u << 20, 70000, 4095, 5};
  for (size_t i = 0; i < std::size(framed); ++i) f.coord.cache_frame(framed[i], i + 1);
  struct Case { uint64_t page; std::optional<uint64_t> expect; } cases[] = {
      {5, 7},       {69, 2},      {4101, 3}, {1u << 20, 4}, {70000, 5}, {4095, 6},
      {8197, {}},   // the bit of 5 and 4101
      {133, {}},    // the bit of 5 within the next word but one
      {8191, {}},   // the bit of 4095
      {(1u << 20) + 1, {}}, {6, {}}, {1, {}}, {64, {}},
  };
  for (const auto& k : cases) EXPECT_EQ(f.coord.find_frame(k.page, 1, 7, std::nullopt), k.expect) << k.page;
  EXPECT_EQ(f.coord.find_frame(5, 1, 6, std::nullopt), std::optional<uint64_t>(1));
  // A restart, as a writer makes it: read mark 0 held exclusively, marks 1 to 4 taken by the restart.
  VantuRwLock& mark0 = f.shared->read_mark(0);
  ASSERT_TRUE(mark0.try_write());
  ASSERT_TRUE(f.coord.begin_restart(*f.io).has_value());
  mark0.unlock();
  f.coord.end_restart();
  for (const auto& k : cases) EXPECT_EQ(f.coord.find_frame(k.page, 1, 7, std::nullopt), std::nullopt) << k.page;
  f.coord.cache_frame(8197, 1);
  f.coord.cache_frame(70000, 2);
  EXPECT_EQ(f.coord.find_frame(8197, 1, 2, std::nullopt), std::optional<uint64_t>(1));
  EXPECT_EQ(f.coord.find_frame(70000, 1, 2, std::nullopt), std::optional<uint64_t>(2));
  EXPECT_EQ(f.coord.find_frame(5, 1, 2, std::nullopt), std::nullopt);
}

TEST(InProcessCoordination, HeaderPreparation) {
  Fixture f;
  auto h = f.coord.prepare_wal_header(*f.io, 1);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->page_size, 65536u);
  EXPECT_EQ(h->magic, WAL_MAGIC_LE);
  EXPECT_TRUE(h->is_valid());
  EXPECT_EQ(f.coord.load_snapshot().last_checksum, h->checksum());
  EXPECT_FALSE(f.coord.wal_is_initialized());
  f.coord.mark_initialized();
  EXPECT_EQ(f.coord.prepare_wal_header(*f.io, 1), std::nullopt);
  EXPECT_EQ(f.coord.prepare_truncate().value(), f.shared->file());
  EXPECT_FALSE(f.coord.wal_is_initialized());
  EXPECT_EQ(InProcessWalCoordination(WalFileShared::new_noop()).shared_wal_state()->enabled(), false);
}

TEST(WalPaths, CoordinationFileBesideTheLog) {
  struct Case { const char* wal; const char* shm; } cases[] = {
      {"/d/x.db-wal", "/d/x.db-vshm"}, {"x.db", "x.db-vshm"}, {"-wal", "-vshm"}, {"a-wal-wal", "a-wal-vshm"}};
  for (auto [wal, shm] : cases) EXPECT_EQ(coordination_path_for_wal_path(wal), shm) << wal;
}

TEST(WalFileTransactions, VacuumHoldMakesReadersBusyAtOnce) {
  Fixture f;
  WalFile wal(f.io, f.shared);
  ASSERT_TRUE(f.shared->vacuum_lock().try_write());
  EXPECT_EQ(wal.begin_read_tx().error(), NerthError::Busy());
  EXPECT_FALSE(wal.holds_read_lock());
  f.shared->vacuum_lock().unlock();
  ASSERT_TRUE(wal.begin_read_tx().has_value());
  EXPECT_EQ(f.shared->vacuum_lock().shared_holders(), 1u);
  wal.end_read_tx();
  EXPECT_EQ(f.shared->vacuum_lock().word(), 0u);
}

TEST(WalFileTransactions, WriterRestartsAFullyBackfilledLog) {
  Fixture f;
  f.coord.mark_initialized();
  f.publish(6, 6);
  WalFile wal(f.io, f.shared);
  ASSERT_TRUE(wal.begin_read_tx().value());
  EXPECT_EQ(wal.find_frame(3, std::nullopt).value(), std::nullopt);  // everything is in the file
  const uint32_t seq = wal.get_checkpoint_seq();
  ASSERT_TRUE(wal.begin_write_tx(kWalAutoRestart).has_value());
  EXPECT_EQ(wal.get_max_frame(), 0u);
  EXPECT_EQ(wal.connection_wal_pos(), (WalPos{seq + 1, 0}));
  EXPECT_EQ(f.coord.checkpoint_epoch(), 1u);
  EXPECT_FALSE(f.coord.wal_is_initialized());  // the next commit writes a new header
  wal.end_write_tx();
  wal.end_read_tx();
}

// A reader whose snapshot starts after the backfilled frames reads those pages from the database
// file: the log answers only for the frames past the backfill.
TEST(WalFileTransactions, BackfilledFramesAreNotFound) {
  Fixture f;
  f.coord.mark_initialized();
  f.publish(6, 3);
  WalFile wal(f.io, f.shared);
  ASSERT_TRUE(wal.begin_read_tx().has_value());
  struct Case { uint64_t page; std::optional<uint64_t> frame; } cases[] = {{1, {}}, {3, {}}, {4, 4}, {6, 6}, {7, {}}};
  for (const auto& k : cases) EXPECT_EQ(wal.find_frame(k.page, std::nullopt).value(), k.frame) << k.page;
  wal.end_read_tx();
}

TEST(WalFileTransactions, RollbackToASavepointOrTheLastCommit) {
  Fixture f;
  f.coord.mark_initialized();
  f.publish(4);
  WalFile wal(f.io, f.shared);
  ASSERT_TRUE(wal.begin_read_tx().has_value());
  ASSERT_TRUE(wal.begin_write_tx().has_value());
  // Frames 5..7 appended by this transaction ahead of its commit.
  for (uint64_t fr = 5; fr <= 7; ++fr) wal.complete_append_frame(fr + 10, fr, {uint32_t(fr), 1});
  EXPECT_EQ(wal.find_frame(16, std::nullopt).value(), std::optional<uint64_t>(6));
  wal.rollback(WalSavepointPos{5, {5, 1}, wal.get_checkpoint_seq()});
  EXPECT_EQ(wal.get_max_frame(), 5u);
  EXPECT_EQ(wal.get_last_checksum(), (Checksum{5, 1}));
  EXPECT_EQ(wal.find_frame(16, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(wal.find_frame(15, std::nullopt).value(), std::optional<uint64_t>(5));
  wal.rollback(std::nullopt);
  EXPECT_EQ(wal.get_max_frame(), 4u);
  EXPECT_EQ(wal.get_last_checksum(), f.coord.load_snapshot().last_checksum);
  EXPECT_EQ(wal.find_frame(15, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(wal.find_frame(4, std::nullopt).value(), std::optional<uint64_t>(4));
}

// A refusal to write, once set, is what every connection of the log reads, the message included.
TEST(InProcessCoordination, WriteRefusalReachesEveryConnection) {
  Fixture f;
  InProcessWalCoordination other{f.shared};
  EXPECT_EQ(f.coord.write_refusal(), std::nullopt);
  EXPECT_EQ(other.write_refusal(), std::nullopt);
  f.coord.refuse_writes("reopen first");
  EXPECT_EQ(f.coord.write_refusal(), std::optional<std::string>("reopen first"));
  EXPECT_EQ(other.write_refusal(), std::optional<std::string>("reopen first"));
}

}  // namespace
}  // namespace vantu::core::storage::wal
