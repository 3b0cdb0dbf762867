// Checkpoints through the pager: each mode with and without a reader in the way, sync Off, the
// order of syncs and copies, and crashes at every checkpoint write and sync. libsqlite3 (a black
// box) must read the database and log we leave with integrity ok and the committed rows.
#include <algorithm>
#include <functional>
#include <set>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/storage/pager/checkpoint.hpp"
#include "engine/storage/pager/commit.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/storage/testing/io_files.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/storage/wal/history_test_util.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::storage::wal {
namespace {

namespace peer = testing_peer;
using namespace testing_history;
using K = CheckpointMode::Kind;

// What libsqlite3 reads from the database and log left in `io`.
Rows sqlite_rows(IO& io, std::string* integrity) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/c.db";
  peer::write_file(path, peer::get_file(io, "c.db"));
  peer::write_file(path + "-wal", peer::get_file(io, "c.db-wal"));
  peer::Db db(path, false);
  *integrity = db.scalar_text("PRAGMA integrity_check");
  return render(db.rows("SELECT a, b FROM t ORDER BY a"));
}

// The database file alone, read by libsqlite3 as a plain rollback-journal file.
Rows sqlite_rows_of_db_file(IO& io, std::string* integrity) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/f.db";
  Bytes db = peer::get_file(io, "c.db");
  db[18] = db[19] = 1;
  peer::write_file(path, db);
  peer::Db d(path, false);
  *integrity = d.scalar_text("PRAGMA integrity_check");
  return render(d.rows("SELECT a, b FROM t ORDER BY a"));
}

// A database "c.db" holding images[0], a writer that commits the later images into its log, and a
// pager that checkpoints, all over one fault back end.
struct Env {
  std::shared_ptr<FaultIO> io = std::make_shared<FaultIO>(std::make_shared<MemoryIO>());
  std::shared_ptr<WalFileShared> shared;
  std::shared_ptr<WalFile> writer;
  std::shared_ptr<pager::Pager> pager;
  size_t committed = 0;

  Env() {
    peer::put_file(*io, "c.db", images().images[0]);
    open();
  }
  void open() {
    shared = WalFileShared::open_shared_if_exists(io, "c.db-wal", OpenFlags::Create).value();
    writer = std::make_shared<WalFile>(io, shared);
    auto pool = pager::BufferPool::begin_init(io, 1 << 20);
    EXPECT_TRUE(pool->finalize_with_page_size(kPage).has_value());
    auto file = io->open_file("c.db", OpenFlags::None, false).value();
    pager = std::make_shared<pager::Pager>(std::make_shared<DatabaseFile>(file), io, pool);
    pager->set_page_size(kPage);
    pager->set_wal(std::make_shared<WalFile>(io, shared, pool));
  }
  Result<void> commit(SyncMode mode, uint8_t auto_actions = 0) { return commit_through(*writer, mode, auto_actions); }
  // The next image committed by `wal` (the writer's log handle, or the pager's own); `committed_pages`
  // looks at the log before the write transaction ends.
  Result<void> commit_through(WalFile& wal, SyncMode mode, uint8_t auto_actions = 0,
                              const std::function<void(const std::vector<CommitPage>&)>& committed_pages = {}) {
    const auto& im = images().images;
    TRY(wal.begin_read_tx());
    auto w = wal.begin_write_tx(auto_actions);
    if (!w.has_value()) {
      wal.end_read_tx();
      return w;
    }
    auto pages = diff_pages(im[committed], im[committed + 1]);
    auto r = wal.commit_frames(pages, uint32_t(im[committed + 1].size() / kPage), mode);
    if (r.has_value() && committed_pages) committed_pages(pages);
    wal.end_write_tx();
    wal.end_read_tx();
    if (r.has_value()) ++committed;
    return r;
  }
  void commit_up_to(size_t n, SyncMode mode) {
    while (committed < n) ASSERT_TRUE(commit(mode).has_value());
  }
  Result<CheckpointResult> checkpoint(CheckpointMode mode, SyncMode sync = SyncMode::Full) {
    return pager->blocking_checkpoint(mode, sync);
  }
  void expect_sqlite_reads(size_t image) {
    std::string integrity;
    EXPECT_EQ(sqlite_rows(*io, &integrity), images().rows[image]);
    EXPECT_EQ(integrity, "ok");
  }
};

// A second connection's read transaction, pinning the frames of its snapshot.
struct Reader {
  WalFile wal;
  explicit Reader(Env& e) : wal(e.io, e.shared) { EXPECT_TRUE(wal.begin_read_tx().has_value()); }
  ~Reader() { wal.end_read_tx(); }
};

TEST(Checkpoint, PassiveStopsAtAPinnedReaderAndFullIsBusyUntilItLeaves) {
  Env e;
  e.commit_up_to(4, SyncMode::Full);
  const uint64_t pinned = e.shared->load_snapshot().max_frame;
  auto reader = std::make_unique<Reader>(e);
  e.commit_up_to(6, SyncMode::Full);
  const uint64_t last = e.shared->load_snapshot().max_frame;
  ASSERT_GT(last, pinned);

  auto passive = e.checkpoint({K::Passive, std::nullopt});
  ASSERT_TRUE(passive.has_value()) << passive.error().to_string();
  EXPECT_EQ(passive->wal_total_backfilled, pinned);
  EXPECT_EQ(passive->wal_max_frame, last);
  EXPECT_EQ(passive->wal_checkpoint_backfilled, pinned);
  EXPECT_EQ(e.shared->load_snapshot().nbackfills, pinned);
  // The file alone now holds exactly the fourth commit.
  std::string integrity;
  EXPECT_EQ(sqlite_rows_of_db_file(*e.io, &integrity), images().rows[4]);
  EXPECT_EQ(integrity, "ok");
  e.expect_sqlite_reads(6);

  auto full = e.checkpoint({K::Full, std::nullopt});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), NerthError::Busy());
  EXPECT_EQ(e.shared->load_snapshot().nbackfills, pinned) << "a busy checkpoint publishes nothing";
  EXPECT_FALSE(e.pager->is_checkpointing());

  reader.reset();
  const Bytes before = peer::get_file(*e.io, "c.db");
  full = e.checkpoint({K::Full, std::nullopt});
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->wal_total_backfilled, last);
  EXPECT_EQ(e.shared->load_snapshot().nbackfills, last);
  // Commits 5 and 6 left page 1 out of the log: the file's counter still advanced.
  for (size_t i = 5; i <= 6; ++i)
    for (const CommitPage& p : diff_pages(images().images[i - 1], images().images[i])) ASSERT_NE(p.page_number, 1u);
  const Bytes after = peer::get_file(*e.io, "c.db");
  EXPECT_EQ(be32(after, 24), be32(before, 24) + 1);
  EXPECT_EQ(be32(after, 92), be32(after, 24));
  EXPECT_EQ(sqlite_rows_of_db_file(*e.io, &integrity), images().rows[6]);
  EXPECT_EQ(integrity, "ok");
  e.expect_sqlite_reads(6);

  // Nothing left: a passive checkpoint finishes at once without any I/O.
  e.io->reset_counts();
  auto again = e.checkpoint({K::Passive, std::nullopt});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->wal_checkpoint_backfilled, 0u);
  EXPECT_EQ(e.io->count(FaultIO::Op::Write) + e.io->count(FaultIO::Op::Sync), 0u);
}

TEST(Checkpoint, RestartStartsTheLogOverAndTruncateEmptiesItAndCutsTheFile) {
  for (K kind : {K::Restart, K::Truncate}) {
    SCOPED_TRACE(int(kind));
    Env e;
    e.commit_up_to(7, SyncMode::Full);  // the last commit shrinks the database
    const uint64_t seq = e.shared->load_snapshot().checkpoint_seq;
    {
      Reader pinned(e);
      auto busy = e.checkpoint({kind, std::nullopt});
      ASSERT_FALSE(busy.has_value());
      EXPECT_EQ(busy.error(), NerthError::Busy()) << "a reader holds a read mark";
    }
    auto r = e.checkpoint({kind, std::nullopt});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->wal_total_backfilled, r->wal_max_frame);
    const WalSnapshot s = e.shared->load_snapshot();
    EXPECT_EQ(s.max_frame, 0u);
    EXPECT_EQ(s.checkpoint_seq, seq + 1);
    const Bytes db = peer::get_file(*e.io, "c.db");
    if (kind == K::Truncate) {
      EXPECT_EQ(peer::get_file(*e.io, "c.db-wal").size(), 0u);
      EXPECT_EQ(db.size(), size_t(be32(db, 28)) * kPage) << "the file is cut to its header's size";
      EXPECT_LT(db.size(), images().images[6].size());
    }
    e.expect_sqlite_reads(7);
    // The log goes on from frame 1 of a new generation.
    e.committed = 6;  // commit image 7 over itself again: all of its pages as frames
    const auto& im = images().images;
    ASSERT_TRUE(e.writer->begin_read_tx().has_value());
    ASSERT_TRUE(e.writer->begin_write_tx().has_value());
    auto pages = diff_pages(Bytes{}, im[7]);
    ASSERT_TRUE(e.writer->commit_frames(pages, uint32_t(im[7].size() / kPage), SyncMode::Full).has_value());
    e.writer->end_write_tx();
    e.writer->end_read_tx();
    EXPECT_EQ(e.shared->load_snapshot().max_frame, pages.size());
    e.expect_sqlite_reads(7);
  }
}

// What a reader's next snapshot tells its pager: a checkpoint that only copied frames into the file
// leaves the pages it cached valid (their new floor is taken all the same: the copied frames are read
// from the file), while a commit, or a log started over, makes them stale.
TEST(Checkpoint, AReaderKeepsItsPagesAcrossABackfillButNotAcrossACommitOrARestart) {
  Env e;
  e.commit_up_to(3, SyncMode::Full);
  WalFile reader(e.io, e.shared);
  auto next_snapshot = [&] {
    auto changed = reader.begin_read_tx();
    EXPECT_TRUE(changed.has_value());
    auto frame = reader.find_frame(1, std::nullopt);
    EXPECT_TRUE(frame.has_value());
    reader.end_read_tx();
    return std::pair{changed.value_or(false), frame.value_or(std::nullopt).has_value()};
  };
  ASSERT_EQ(next_snapshot(), std::pair(true, true));
  struct Case {
    const char* step;
    std::function<void()> run;
    bool changed, page1_in_log;
  } cases[] = {
      {"nothing", [] {}, false, true},
      {"passive checkpoint", [&] { ASSERT_TRUE(e.checkpoint({K::Passive, std::nullopt}).has_value()); }, false, false},
      {"commit", [&] { e.commit_up_to(4, SyncMode::Full); }, true, true},
      {"second backfill", [&] { ASSERT_TRUE(e.checkpoint({K::Passive, std::nullopt}).has_value()); }, false, false},
      {"restart, then a commit", [&] {
         ASSERT_TRUE(e.checkpoint({K::Restart, std::nullopt}).has_value());
         e.commit_up_to(5, SyncMode::Full);  // the fifth image leaves page 1 as it was
       }, true, false},
  };
  for (const Case& c : cases) {
    c.run();
    EXPECT_EQ(next_snapshot(), std::pair(c.changed, c.page1_in_log)) << c.step;
  }
  e.expect_sqlite_reads(5);
}

// The same seen by the connection that writes and checkpoints (the pager's own log handle): its own
// commits, its own backfills and its own log restarts leave its cached pages the newest, whatever
// order they come in before its next snapshot; another connection's commit makes them stale.
TEST(Checkpoint, TheWriterKeepsItsPagesAcrossItsOwnCommitsBackfillsAndRestarts) {
  Env e;
  e.commit_up_to(3, SyncMode::Full);
  auto* own = static_cast<WalFile*>(e.pager->wal().get());
  auto next_snapshot = [&] {
    auto changed = own->begin_read_tx();
    EXPECT_TRUE(changed.has_value());
    own->end_read_tx();
    return changed.value_or(true);
  };
  ASSERT_TRUE(next_snapshot());
  uint64_t seq = e.shared->load_snapshot().checkpoint_seq;
  auto restarted = [&] {
    const uint64_t now = e.shared->load_snapshot().checkpoint_seq;
    EXPECT_EQ(now, seq + 1) << "the commit was to restart the log";
    seq = now;
  };
  auto backfill = [&] {
    auto r = e.checkpoint({K::Passive, std::nullopt});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(e.shared->load_snapshot().nbackfills, e.shared->load_snapshot().max_frame);
  };
  struct Case {
    const char* step;
    std::function<void()> run;
    bool changed;
  } cases[] = {
      {"own commit", [&] { ASSERT_TRUE(e.commit_through(*own, SyncMode::Full).has_value()); }, false},
      {"own backfill", backfill, false},
      {"own commit restarting the log, then its backfill", [&] {
         // The writer finds each page it wrote in the new generation, from its first frame on.
         auto in_log = [&](const std::vector<CommitPage>& pages) {
           std::vector<uint64_t> frames;
           for (const CommitPage& p : pages) frames.push_back(own->find_frame(p.page_number, std::nullopt).value().value_or(0));
           std::sort(frames.begin(), frames.end());
           for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], i + 1);
         };
         ASSERT_TRUE(e.commit_through(*own, SyncMode::Full, kWalAutoRestart, in_log).has_value());
         restarted();
         backfill();
       }, false},
      {"own restart of the backfilled log", [&] {
         ASSERT_TRUE(e.checkpoint({K::Restart, std::nullopt}).has_value());
         restarted();
       }, false},
      {"another's commit", [&] { e.commit_up_to(6, SyncMode::Full); }, true},
      {"another's commit restarting the log", [&] {
         backfill();
         EXPECT_FALSE(next_snapshot());
         ASSERT_TRUE(e.commit(SyncMode::Full, kWalAutoRestart).has_value());
         restarted();
       }, true},
  };
  for (const Case& c : cases) {
    c.run();
    EXPECT_EQ(next_snapshot(), c.changed) << c.step;
  }
  EXPECT_EQ(e.committed, 7u);
  e.expect_sqlite_reads(7);
}

TEST(Checkpoint, TruncateWithABoundBelowTheSafeFrameIsBusyBeforeCopying) {
  Env e;
  e.commit_up_to(4, SyncMode::Full);
  e.io->reset_counts();
  auto r = e.checkpoint({K::Truncate, 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), NerthError::Busy());
  EXPECT_EQ(e.io->count(FaultIO::Op::Write), 0u);
  EXPECT_EQ(e.shared->load_snapshot().nbackfills, 0u);
  // The locks were released: an unbounded one succeeds.
  EXPECT_TRUE(e.checkpoint({K::Truncate, std::nullopt}).has_value());
  e.expect_sqlite_reads(4);
}

TEST(Checkpoint, SyncOffNeverSyncsButStillPublishesSoTheLogRestarts) {
  for (K kind : {K::Passive, K::Full}) {
    Env e;
    e.commit_up_to(4, SyncMode::Off);
    const uint64_t last = e.shared->load_snapshot().max_frame;
    e.io->reset_counts();
    auto r = e.checkpoint({kind, std::nullopt}, SyncMode::Off);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(e.io->count(FaultIO::Op::Sync), 0u);
    EXPECT_GT(e.io->count(FaultIO::Op::Write), 0u);
    EXPECT_EQ(e.shared->load_snapshot().nbackfills, last);
    // The next writer starts the log over instead of appending after frame `last`.
    ASSERT_TRUE(e.commit(SyncMode::Off, kWalAutoRestart).has_value());
    EXPECT_LT(e.shared->load_snapshot().max_frame, last);
    e.expect_sqlite_reads(5);
  }
}

TEST(Checkpoint, TheLogIsSyncedBeforeAnyPageIsCopied) {
  Env e;
  e.commit_up_to(3, SyncMode::Normal);
  const Bytes before = peer::get_file(*e.io, "c.db");
  e.io->reset_counts();
  e.io->fail_nth(FaultIO::Op::Sync, 1, CompletionError::IOError{IOErrorKind::Other, "sync"});
  auto r = e.checkpoint({K::Passive, std::nullopt}, SyncMode::Normal);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(e.io->count(FaultIO::Op::Write), 0u) << "a page reached the database file before the log was synced";
  EXPECT_EQ(peer::get_file(*e.io, "c.db"), before);
  EXPECT_EQ(e.shared->load_snapshot().nbackfills, 0u);
  EXPECT_FALSE(e.pager->is_checkpointing());
  // The locks were released and the next attempt succeeds.
  auto again = e.checkpoint({K::Passive, std::nullopt}, SyncMode::Normal);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  e.expect_sqlite_reads(3);
}

TEST(Checkpoint, AnAbandonedOrFailedCheckpointWaitsOutItsWritesBeforeReleasingItsLocks) {
  Env e;
  e.commit_up_to(4, SyncMode::Full);
  e.io->set_pending(true);  // operations stay in flight until the back end is stepped
  e.io->reset_counts();
  const CheckpointMode full{K::Full, std::nullopt};
  for (int i = 0; i < 20 && e.io->count(FaultIO::Op::Write) == 0; ++i) {
    auto r = e.pager->checkpoint(full, SyncMode::Full, false);
    ASSERT_TRUE(r.has_value() && r->is_io());
    if (e.io->count(FaultIO::Op::Write) == 0) {
      ASSERT_TRUE(e.io->step().has_value());
    }
  }
  ASSERT_GT(e.io->count(FaultIO::Op::Write), 0u) << "no copy write in flight";
  // The caller gives up (as after an error elsewhere): the writes end before the locks go.
  e.pager->clear_checkpoint_state();
  const Bytes left = peer::get_file(*e.io, "c.db");
  ASSERT_TRUE(e.io->step().has_value());
  EXPECT_EQ(peer::get_file(*e.io, "c.db"), left) << "a write of the abandoned checkpoint landed after it ended";
  EXPECT_EQ(e.shared->load_snapshot().nbackfills, 0u);

  // A failed write: the error is reported, nothing published, the locks released.
  e.io->reset_counts();
  e.io->fail_nth(FaultIO::Op::Write, 1, CompletionError::IOError{IOErrorKind::Other, "write"});
  auto failed = e.checkpoint(full);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(e.shared->load_snapshot().nbackfills, 0u);
  e.io->set_pending(false);
  auto again = e.checkpoint(full);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  e.expect_sqlite_reads(4);
}

// A file of 2,000 rows on 1 KiB pages made by libsqlite3 (as a log file, its format bytes set), the
// empty file it started from, its rows and the pages that differ: a commit of many more pages than
// a checkpoint copies in one batch.
struct ManyPageCommit {
  Bytes empty, full;
  Rows rows;
  std::vector<CommitPage> pages;
};
ManyPageCommit many_page_commit() {
  peer::TempDir dir;
  const std::string path = dir.path() + "/big.db";
  peer::Db src(path, false);
  src.exec("PRAGMA page_size=1024; PRAGMA journal_mode=DELETE; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)");
  ManyPageCommit c;
  c.empty = peer::read_file(path);
  src.exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000) "
           "INSERT INTO t(b) SELECT printf('%.*c', 100, char(97 + i % 26)) FROM c");
  c.full = peer::read_file(path);
  c.rows = render(src.rows("SELECT a, b FROM t ORDER BY a"));
  c.empty[18] = c.empty[19] = c.full[18] = c.full[19] = 2;
  c.pages = diff_pages(c.empty, c.full);
  return c;
}

// Opens `e` over the commit's empty file and commits its pages to the log.
void commit_many_pages(Env& e, const ManyPageCommit& c) {
  peer::put_file(*e.io, "c.db", c.empty);
  e.open();
  ASSERT_TRUE(e.writer->begin_read_tx().has_value());
  ASSERT_TRUE(e.writer->begin_write_tx(0).has_value());
  ASSERT_TRUE(e.writer->commit_frames(c.pages, uint32_t(c.full.size() / kPage), SyncMode::Full).has_value());
  e.writer->end_write_tx();
  e.writer->end_read_tx();
}

// A commit of many more pages than the copy reads at once, gathers in one batch or keeps in flight:
// every page reaches the database file, in batch after batch.
TEST(Checkpoint, ALogOfManyBatchesReachesTheFileWhole) {
  const ManyPageCommit c = many_page_commit();
  const auto& [empty, full, rows, pages] = c;
  ASSERT_GE(pages.size(), 200u);

  Env e;
  commit_many_pages(e, c);
  ASSERT_FALSE(testing::Test::HasFatalFailure());

  auto r = e.checkpoint({K::Truncate, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->wal_total_backfilled, pages.size());
  EXPECT_EQ(peer::get_file(*e.io, "c.db").size(), full.size());
  std::string integrity;
  EXPECT_EQ(sqlite_rows_of_db_file(*e.io, &integrity), rows);
  EXPECT_EQ(integrity, "ok");
}

// A copy of many batches over a back end whose reads and writes end as they are issued has nothing
// to wait for: the checkpoint ends in the call that starts it, instead of leaving for an I/O wait
// after every batch (each return there sends a committing statement back through its commit). Over
// a back end that keeps them in flight it waits, batch after batch, and the file ends up whole.
TEST(Checkpoint, ACopyWhoseIOEndsAtOnceEndsInOneCall) {
  const ManyPageCommit c = many_page_commit();
  const auto& [empty, full, rows, pages] = c;
  ASSERT_GE(pages.size(), 200u);
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "kept in flight" : "ends at once");
    Env e;
    commit_many_pages(e, c);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    e.io->set_pending(pending);
    size_t waits = 0;
    for (;;) {
      auto r = e.pager->checkpoint({K::Passive, std::nullopt}, SyncMode::Full, false);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      if (!r->is_io()) {
        EXPECT_EQ(r->value().wal_total_backfilled, pages.size());
        break;
      }
      ++waits;
      ASSERT_LT(waits, 10000u);
      ASSERT_TRUE(e.io->step().has_value());
    }
    if (pending) EXPECT_GT(waits, 1u);
    else EXPECT_EQ(waits, 0u);
    e.io->set_pending(false);
    std::string integrity;
    EXPECT_EQ(sqlite_rows_of_db_file(*e.io, &integrity), rows);
    EXPECT_EQ(integrity, "ok");
  }
}

// The pages a connection read from the log are copied by its checkpoint straight from its cache,
// each page knowing the frame it was read from; a page whose newest frame came after the read
// (another connection committed it since) is read from the log, so the file gets the newest image.
TEST(Checkpoint, PagesReadFromTheLogAreCopiedFromTheCacheUnlessANewerFrameCame) {
  struct Case {
    const char* name;
    size_t read_at;    // the commits the pager's reads see
    size_t committed;  // the commits the checkpoint copies
  } cases[] = {{"every newest frame cached", 4, 4}, {"commits after the reads", 4, 6}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Env e;
    e.commit_up_to(k.read_at, SyncMode::Full);
    ASSERT_TRUE(IOExt::block(*e.io, [&] { return e.pager->begin_read_tx(); }).has_value());
    const uint32_t pages = uint32_t(images().images[k.read_at].size() / kPage);
    for (uint32_t p = 1; p <= pages; ++p) {
      auto page = IOExt::block(*e.io, [&] { return e.pager->read_loaded_page(p); });
      ASSERT_TRUE(page.has_value());
      ASSERT_TRUE((*page)->is_loaded());
    }
    pager::end_read_tx(*e.pager);
    e.commit_up_to(k.committed, SyncMode::Full);
    std::set<uint32_t> newer;
    for (size_t i = k.read_at + 1; i <= k.committed; ++i)
      for (const CommitPage& p : diff_pages(images().images[i - 1], images().images[i])) newer.insert(p.page_number);
    ASSERT_EQ(newer.empty(), k.read_at == k.committed);
    e.io->reset_counts();
    auto done = e.checkpoint({K::Passive, std::nullopt});
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(done->wal_checkpoint_backfilled, e.shared->load_snapshot().max_frame);
    // The frames of the pages changed since the reads, and the database file's header, read back
    // once the copies are synced.
    EXPECT_EQ(e.io->count(FaultIO::Op::Read), newer.size() + 1);
    std::string integrity;
    EXPECT_EQ(sqlite_rows_of_db_file(*e.io, &integrity), images().rows[k.committed]);
    EXPECT_EQ(integrity, "ok");
  }
}

TEST(Checkpoint, AutomaticCheckpointAfterACommitPastTheThreshold) {
  Env e;
  e.commit_up_to(7, SyncMode::Full);
  // Commit 1000+ frames: the commit that passes the threshold checkpoints before it returns.
  std::vector<uint8_t> junk(kPage, 0);
  const uint64_t nbefore = e.shared->load_snapshot().nbackfills;
  ASSERT_EQ(nbefore, 0u);
  const auto& last = images().images[7];
  ASSERT_TRUE(e.pager->wal()->begin_read_tx().has_value());
  ASSERT_TRUE(e.pager->wal()->begin_write_tx(0).has_value());
  size_t frames = 0;
  auto* wal = static_cast<WalFile*>(e.pager->wal().get());
  while (e.shared->load_snapshot().max_frame <= 1000) {
    auto pages = diff_pages(Bytes{}, last);
    ASSERT_TRUE(wal->commit_frames(pages, uint32_t(last.size() / kPage), SyncMode::Full).has_value());
    frames += pages.size();
  }
  ASSERT_TRUE(wal->should_checkpoint());
  // One more (empty-bodied) commit through the pager's state machine with the flag set.
  auto page1 = IOExt::block(*e.io, [&] { return e.pager->read_header_page(); });
  ASSERT_TRUE(page1.has_value());
  ASSERT_TRUE(e.pager->add_dirty(*page1).has_value());
  pager::CommitParams params{0, kWalAutoCheckpoint, SyncMode::Full, false};
  ASSERT_TRUE(pager::commit_tx_blocking(*e.pager, params).has_value());
  const WalSnapshot s = e.shared->load_snapshot();
  EXPECT_GT(s.nbackfills, 1000u);
  EXPECT_FALSE(wal->should_checkpoint());
  EXPECT_FALSE(e.pager->is_checkpointing());
  e.expect_sqlite_reads(7);
  (void)frames;
}

TEST(Checkpoint, ModeNamesInAnyLetterCase) {
  const std::pair<const char*, std::optional<K>> cases[] = {
      {"passive", K::Passive}, {"FULL", K::Full},  {"Restart", K::Restart}, {"tRuNcAtE", K::Truncate},
      {"", std::nullopt},      {"fulll", std::nullopt}, {"truncate ", std::nullopt}};
  for (const auto& [text, want] : cases) {
    auto got = CheckpointMode::from_str(text);
    EXPECT_EQ(got.has_value(), want.has_value()) << text;
    if (got && want) {
      EXPECT_EQ(got->kind, *want) << text;
      EXPECT_FALSE(got->upper_bound.has_value());
    }
  }
}

// ---- Crashes ----

// Commits images 1..7 under `sync`, then runs a `kind` checkpoint through a back end that fails the
// n-th checkpoint operation of `op` (n = 0: none) and crashes right after. The files must recover
// to the last commit, which libsqlite3 reads with integrity ok. Returns (crashed, ops issued).
std::pair<bool, uint64_t> crash_checkpoint(K kind, SyncMode sync, FaultIO::Op op, uint64_t n) {
  Env e;
  e.commit_up_to(7, sync);
  // Under Normal the commits reach the disk with the checkpoint's own log sync; a crash before
  // it may lose them, as Normal allows.
  e.io->reset_counts();
  if (n > 0) e.io->fail_nth(op, n, CompletionError::IOError{IOErrorKind::Other, "fault"});
  auto r = e.checkpoint({kind, std::nullopt}, sync);
  const bool fired = n > 0 && e.io->count(op) >= n;
  if (!fired) {
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
  const bool log_synced = sync == SyncMode::Full || !(op == FaultIO::Op::Sync && n == 1);
  const uint64_t issued = e.io->count(op);
  e.io->crash();
  e.pager.reset();
  e.writer.reset();
  e.open();
  std::string integrity;
  Rows rows = sqlite_rows(*e.io, &integrity);
  EXPECT_EQ(integrity, "ok");
  if (log_synced) {
    EXPECT_EQ(rows, images().rows[7]) << "a committed transaction was lost";
  } else {
    bool known = false;
    for (const Rows& r2 : images().rows) known = known || r2 == rows;
    EXPECT_TRUE(known) << "recovered rows are no committed state";
  }
  // Our own recovery agrees, and a checkpoint of the recovered log leaves the same rows.
  auto again = e.checkpoint({K::Truncate, std::nullopt}, SyncMode::Full);
  EXPECT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(sqlite_rows_of_db_file(*e.io, &integrity), rows);
  EXPECT_EQ(integrity, "ok");
  return {fired, issued};
}

TEST(CheckpointCrash, EveryCheckpointWriteAndSyncUnderFullAndNormal) {
  for (SyncMode sync : {SyncMode::Full, SyncMode::Normal}) {
    for (K kind : {K::Passive, K::Full, K::Truncate}) {
      for (FaultIO::Op op : {FaultIO::Op::Write, FaultIO::Op::Sync, FaultIO::Op::Truncate}) {
        SCOPED_TRACE(fmt::format("sync {} mode {} op {}", int(sync), int(kind), int(op)));
        const uint64_t total = crash_checkpoint(kind, sync, op, 0).second;
        if (op == FaultIO::Op::Truncate && kind != K::Truncate) continue;  // only Truncate cuts files
        ASSERT_GT(total, 0u);
        fmt::print("checkpoint crash points, sync {} mode {} op {}: {}\n", int(sync), int(kind), int(op), total);
        for (uint64_t n = 1; n <= total; ++n) {
          SCOPED_TRACE(n);
          EXPECT_TRUE(crash_checkpoint(kind, sync, op, n).first) << "the armed fault never fired";
        }
      }
    }
  }
}

// ---- In-place VACUUM ----

// VACUUM waits for no one: it is Busy while another connection reads, then keeps every reader out
// while it commits and checkpoints with Truncate on the checkpoint lock it took itself.
TEST(VacuumLock, ExcludesReadersAndCheckpointsOnItsOwnCheckpointLock) {
  Env e;
  e.commit_up_to(2, SyncMode::Full);
  auto reader = std::make_unique<Reader>(e);
  EXPECT_EQ(pager::begin_vacuum_blocking_tx(*e.pager).error(), NerthError::Busy());
  EXPECT_FALSE(e.pager->wal()->holds_write_lock());
  EXPECT_EQ(e.shared->vacuum_lock().shared_holders(), 1u) << "the refusal left nothing held";
  reader.reset();
  ASSERT_TRUE(pager::begin_vacuum_blocking_tx(*e.pager).has_value());
  EXPECT_TRUE(e.pager->wal()->holds_vacuum_lock());
  EXPECT_TRUE(e.pager->wal()->holds_write_lock());
  EXPECT_FALSE(e.pager->wal()->holds_read_lock()) << "VACUUM holds no read mark";

  WalFile other(e.io, e.shared);
  EXPECT_EQ(other.begin_read_tx().error(), NerthError::Busy()) << "readers are refused at once";

  // The rebuilt image goes through the log and is copied back with Truncate.
  auto vacuum = std::static_pointer_cast<WalFile>(e.pager->wal());
  const auto& im = images().images;
  const auto pages = diff_pages(im[2], im.back());
  ASSERT_TRUE(vacuum->commit_frames(pages, uint32_t(im.back().size() / kPage), SyncMode::Full).has_value());
  vacuum->end_write_tx();
  ASSERT_TRUE(vacuum->try_begin_vacuum_checkpoint_lock().has_value());
  EXPECT_EQ(other.try_begin_vacuum_checkpoint_lock().error(), NerthError::Busy());
  EXPECT_FALSE(e.checkpoint({CheckpointMode::Kind::Passive, std::nullopt}).has_value())
      << "no other checkpoint runs on VACUUM's checkpoint lock";
  vacuum->use_held_checkpoint_lock();
  {
    auto r = e.checkpoint({CheckpointMode::Kind::Truncate, std::nullopt});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->everything_backfilled());
  }
  EXPECT_EQ(e.shared->checkpoint_lock().word() & VantuRwLock::kLowMask, 0u) << "the checkpoint's result released it";
  EXPECT_EQ(e.shared->write_lock().word() & VantuRwLock::kLowMask, 0u);
  EXPECT_EQ(peer::get_file(*e.io, "c.db-wal").size(), 0u);
  EXPECT_EQ(other.begin_read_tx().error(), NerthError::Busy()) << "still VACUUM's until it lets go";
  vacuum->release_vacuum_lock();
  ASSERT_TRUE(other.begin_read_tx().has_value());
  other.end_read_tx();
  std::string integrity;
  EXPECT_EQ(sqlite_rows_of_db_file(*e.io, &integrity), images().rows.back());
  EXPECT_EQ(integrity, "ok");

  // A checkpoint lock taken and not used goes back as it came.
  ASSERT_TRUE(other.try_begin_vacuum_checkpoint_lock().has_value());
  other.release_vacuum_checkpoint_lock();
  EXPECT_EQ(e.shared->checkpoint_lock().word() & VantuRwLock::kLowMask, 0u);
}

TEST(VacuumLockDeathTest, ReleasedBeforeTheWriteLockIsAFault) {
  Env e;
  e.commit_up_to(1, SyncMode::Full);
  ASSERT_TRUE(pager::begin_vacuum_blocking_tx(*e.pager).has_value());
  EXPECT_DEATH(e.pager->wal()->release_vacuum_lock(), "release_vacuum_lock called while source write lock is still held");
}

}  // namespace
}  // namespace vantu::core::storage::wal
