// The pager's commit into the write-ahead log, its rollback and its reads through the log,
// checked against libsqlite3 as a black-box peer.
#include "engine/storage/pager/commit.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/storage/testing/io_files.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::storage::pager {
namespace {

using testing_peer::Db;
using testing_peer::TempDir;
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kPage = 1024;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Database images made by libsqlite3: images[0] is the empty table, images[i] holds i more
// transactions of ten rows. Headers are marked for write-ahead logging.
std::vector<Bytes> make_images(int transactions) {
  TempDir dir;
  std::string path = dir.path() + "/src.db";
  std::vector<Bytes> images;
  Db db(path, false);
  db.exec("PRAGMA page_size=1024; PRAGMA journal_mode=DELETE; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)");
  auto snap = [&] {
    Bytes b = testing_peer::read_file(path);
    b[18] = b[19] = 2;
    images.push_back(std::move(b));
  };
  snap();
  for (int i = 0; i < transactions; ++i) {
    db.exec(fmt::format("INSERT INTO t(b) SELECT printf('%.*c', 90, char(97 + {})) FROM (SELECT 1 UNION ALL "
                        "SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5 UNION ALL SELECT 6 "
                        "UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9 UNION ALL SELECT 10)",
                        i % 26));
    snap();
  }
  return images;
}

std::string expected_letters(size_t transactions) {
  std::string s;
  for (size_t i = 0; i < transactions; ++i) s += std::string(10, char('a' + i % 26));
  return s;
}

// One connection: a pager over "p.db" with its log, through a fault back end over memory.
struct Conn {
  std::shared_ptr<FaultIO> io;
  std::shared_ptr<BufferPool> pool;
  std::unique_ptr<Pager> pager;

  Conn(std::shared_ptr<FaultIO> fio, std::shared_ptr<wal::WalFileShared> shared) : io(std::move(fio)) {
    pool = BufferPool::begin_init(io, 1 << 20);
    EXPECT_TRUE(pool->finalize_with_page_size(kPage).has_value());
    auto file = io->open_file("p.db", OpenFlags::None, false).value();
    pager = std::make_unique<Pager>(std::make_shared<DatabaseFile>(file), io, PageCache(), pool,
                                    std::make_shared<InitLock>(), std::make_shared<InitPage1>());
    pager->set_page_size(kPage);
    pager->set_wal(std::make_shared<wal::WalFile>(io, std::move(shared), pool));
  }

  PageRef read(size_t n) {
    auto r = IOExt::block(*io, [&] { return pager->read_page(int64_t(n)); });
    EXPECT_TRUE(r.has_value());
    auto [page, c] = std::move(*r);
    if (c) {
      EXPECT_TRUE(io->wait_for_completion(*c).has_value());
    }
    return page;
  }
  void begin_write() {
    ASSERT_TRUE(IOExt::block(*io, [&] { return pager->begin_read_tx(); }).has_value());
    ASSERT_TRUE(pager->wal()->begin_write_tx(0).has_value());
  }
  // Brings the pager's pages from image `from` to image `to` as dirty pages.
  void stage(const Bytes& from, const Bytes& to) {
    const uint32_t count = uint32_t(to.size() / kPage);
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t p = k + 1 == count ? 1 : k + 2;  // new pages are allocated before page 1 changes
      PageRef page;
      if (p * kPage <= from.size()) {
        if (std::memcmp(from.data() + (p - 1) * kPage, to.data() + (p - 1) * kPage, kPage) == 0) continue;
        page = read(p);
      } else {
        auto r = IOExt::block(*io, [&] { return pager->allocate_page(); });
        ASSERT_TRUE(r.has_value());
        page = *r;
        ASSERT_EQ(page->get().id, p);
      }
      auto dst = page->get().as_ptr();
      // Page 1 keeps the change counter we maintain; libsqlite3's copy of it is not ours to take.
      Bytes img(to.begin() + (p - 1) * kPage, to.begin() + p * kPage);
      if (p == 1) std::memcpy(img.data() + 24, dst.data() + 24, 4), std::memcpy(img.data() + 92, dst.data() + 92, 4);
      std::memcpy(dst.data(), img.data(), kPage);
      ASSERT_TRUE(pager->add_dirty(page).has_value());
    }
  }
  // The database as this connection's pager reads it, page by page.
  Bytes image() {
    PageRef p1 = read(1);
    const uint32_t n = be32(p1->get().bytes().data() + 28);
    Bytes out;
    for (uint32_t p = 1; p <= n; ++p) {
      auto b = read(p)->get().bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }
};

struct Files {
  std::shared_ptr<MemoryIO> mem = std::make_shared<MemoryIO>();
  std::shared_ptr<FaultIO> io = std::make_shared<FaultIO>(mem);
  std::shared_ptr<wal::WalFileShared> shared;

  Files(const Bytes& db, const Bytes& wal_bytes = {}) {
    put("p.db", db);
    if (!wal_bytes.empty()) put("p.db-wal", wal_bytes);
    shared = wal::WalFileShared::open_shared_if_exists(io, "p.db-wal", OpenFlags::Create).value();
  }
  void put(const std::string& name, const Bytes& bytes) { testing_peer::put_file(*io, name, bytes); }
  Bytes get(const std::string& name) { return testing_peer::get_file(*io, name); }
};

// Rows and integrity as libsqlite3 reads a database and log pair.
std::pair<std::string, std::string> sqlite_view(const Bytes& db, const Bytes& wal_bytes) {
  TempDir dir;
  std::string path = dir.path() + "/out.db";
  testing_peer::write_file(path, db);
  if (!wal_bytes.empty()) testing_peer::write_file(path + "-wal", wal_bytes);
  Db d(path, false);
  return {d.scalar_text("PRAGMA integrity_check"),
          d.scalar_text("SELECT coalesce(group_concat(substr(b, 1, 1), ''), '') FROM (SELECT b FROM t ORDER BY a)")};
}

const CommitParams kFull{0, 0, wal::SyncMode::Full, true};

// One write transaction of `c` that brings the database from image `from` to `to`, committed in
// full; true when the commit succeeds.
bool commit_change(Conn& c, const Bytes& from, const Bytes& to) {
  c.begin_write();
  c.stage(from, to);
  return commit_tx_blocking(*c.pager, kFull).has_value();
}

TEST(PagerCommit, CommitsOpenInSqliteAndReadBackThroughTheLog) {
  auto images = make_images(4);
  Files f(images[0]);
  Conn c(f.io, f.shared);
  const uint32_t counter0 = be32(images[0].data() + 24);
  for (size_t i = 1; i < images.size(); ++i) {
    ASSERT_TRUE(commit_change(c, images[i - 1], images[i]));
    EXPECT_TRUE(c.pager->dirty_page_numbers().empty());
    EXPECT_FALSE(c.pager->wal()->holds_write_lock());
    EXPECT_FALSE(c.pager->wal()->holds_read_lock());
    EXPECT_EQ(c.pager->commit_info().read()->state, CommitState{});
    PageRef p1 = c.read(1);
    EXPECT_FALSE(p1->is_dirty());
    EXPECT_TRUE(p1->has_wal_tag());
    EXPECT_EQ(be32(p1->get().bytes().data() + 24), counter0 + i);
    EXPECT_EQ(be32(p1->get().bytes().data() + 92), counter0 + i);
  }
  const Bytes db = f.get("p.db");
  EXPECT_EQ(db, images[0]);  // everything went to the log
  EXPECT_EQ(sqlite_view(db, f.get("p.db-wal")), std::make_pair(std::string("ok"), expected_letters(4)));

  // A second connection, on a fresh recovery of the same files, reads every page through the log.
  auto recovered = wal::WalFileShared::open_shared_if_exists(f.io, "p.db-wal", OpenFlags::None).value();
  Conn other(f.io, recovered);
  ASSERT_TRUE(IOExt::block(*f.io, [&] { return other.pager->begin_read_tx(); }).has_value());
  Bytes seen = other.image();
  ASSERT_EQ(seen.size(), images.back().size());
  for (size_t p = 0; p < seen.size() / kPage; ++p) {
    if (p == 0) continue;  // page 1 differs in the change counter we maintain
    EXPECT_TRUE(std::equal(seen.begin() + p * kPage, seen.begin() + (p + 1) * kPage, images.back().begin() + p * kPage))
        << "page " << p + 1;
  }
}

// Page 1 is written only when its header changed or the commit starts a log generation; each time
// it is written its change counter has advanced with version_valid_for equal to it. A commit
// touching one other page writes one frame. Under sync Off a new generation's header is not synced.
TEST(PagerCommit, PageOneJoinsOnlyWhenItsHeaderChangedOrTheLogStarts) {
  auto images = make_images(1);
  const uint64_t frame = kPage + 24;
  for (wal::SyncMode mode : {wal::SyncMode::Full, wal::SyncMode::Off}) {
    Files f(images[0]);
    Conn c(f.io, f.shared);
    const uint32_t counter0 = be32(images[0].data() + 24);
    f.io->reset_counts();
    c.begin_write();
    c.stage(images[0], images[1]);
    ASSERT_TRUE(commit_tx_blocking(*c.pager, CommitParams{0, 0, mode, true}).has_value());
    EXPECT_EQ(f.io->count(FaultIO::Op::Sync), mode == wal::SyncMode::Off ? 0u : 2u);  // log header, commit
    const size_t first = f.get("p.db-wal").size();
    // A text byte of one row changes: one page, one frame; page 1 stays as it was.
    c.begin_write();
    PageRef leaf = c.read(2);
    auto bytes = leaf->get().as_ptr();
    auto at = std::search_n(bytes.begin(), bytes.end(), 90, uint8_t('a'));
    ASSERT_NE(at, bytes.end());
    *at = 'z';
    ASSERT_TRUE(c.pager->add_dirty(leaf).has_value());
    ASSERT_TRUE(commit_tx_blocking(*c.pager, CommitParams{0, 0, mode, true}).has_value());
    const Bytes log = f.get("p.db-wal");
    EXPECT_EQ(log.size(), first + frame);
    EXPECT_EQ(be32(log.data() + first), 2u);  // the frame holds page 2
    PageRef p1 = c.read(1);
    EXPECT_EQ(be32(p1->get().bytes().data() + 24), counter0 + 1);
    EXPECT_EQ(be32(p1->get().bytes().data() + 92), counter0 + 1);
    auto [integrity, letters] = sqlite_view(f.get("p.db"), log);
    EXPECT_EQ(integrity, "ok");
    EXPECT_EQ(letters.size(), 10u);
    EXPECT_EQ(std::count(letters.begin(), letters.end(), 'z'), 1);
  }
}

TEST(PagerCommit, PendingIoAtEveryStepGivesTheSameLogAsBlocking) {
  auto images = make_images(3);
  // The frames (page number, commit size, content) of a log, without its random salts.
  auto frames_of = [](const Bytes& wal_bytes) {
    std::vector<Bytes> out;
    for (size_t at = 32; at + kPage + 24 <= wal_bytes.size(); at += kPage + 24) {
      Bytes f(wal_bytes.begin() + at, wal_bytes.begin() + at + 8);
      f.insert(f.end(), wal_bytes.begin() + at + 24, wal_bytes.begin() + at + 24 + kPage);
      out.push_back(std::move(f));
    }
    return out;
  };
  Bytes logs[2];
  size_t pending_returns = 0;
  for (int held = 0; held < 2; ++held) {
    Files f(images[0]);
    Conn c(f.io, f.shared);
    for (size_t i = 1; i < images.size(); ++i) {
      c.begin_write();
      c.stage(images[i - 1], images[i]);
      f.io->set_pending(held == 1);
      for (;;) {
        auto r = commit_tx(*c.pager, kFull);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        if (r->is_done()) break;
        ++pending_returns;
        // The commit is not visible while its I/O is held.
        EXPECT_EQ(f.shared->load_snapshot().transaction_count, i - 1);
        ASSERT_TRUE(f.io->step().has_value());
      }
      f.io->set_pending(false);
    }
    logs[held] = f.get("p.db-wal");
    EXPECT_EQ(sqlite_view(f.get("p.db"), logs[held]), std::make_pair(std::string("ok"), expected_letters(3)));
  }
  // Header write, header sync, frame write and frame sync of the first commit; write and sync after.
  EXPECT_EQ(pending_returns, 4u + 2u * (images.size() - 2));
  EXPECT_EQ(logs[0].size(), logs[1].size());
  EXPECT_EQ(frames_of(logs[0]), frames_of(logs[1]));
}

TEST(PagerCommit, NothingDirtyWritesNothingButSyncsADirtyLogUnderFull) {
  auto images = make_images(1);
  Files f(images[0]);
  Conn c(f.io, f.shared);
  c.begin_write();
  c.stage(images[0], images[1]);
  ASSERT_TRUE(commit_tx_blocking(*c.pager, {0, 0, wal::SyncMode::Normal, true}).has_value());
  EXPECT_TRUE(c.pager->wal()->is_dirty());
  const uint64_t syncs = f.io->count(FaultIO::Op::Sync), writes = f.io->count(FaultIO::Op::Write);
  const Bytes log = f.get("p.db-wal");
  c.begin_write();
  ASSERT_TRUE(commit_tx_blocking(*c.pager, kFull).has_value());
  EXPECT_EQ(f.io->count(FaultIO::Op::Write), writes);
  EXPECT_EQ(f.io->count(FaultIO::Op::Sync), syncs + 1);
  EXPECT_FALSE(c.pager->wal()->is_dirty());
  EXPECT_EQ(f.get("p.db-wal"), log);
  EXPECT_EQ(f.shared->load_snapshot().transaction_count, 1u);
}

TEST(PagerCommit, FailedWriteOrSyncLeavesNoTraceAndTheRecordReset) {
  auto images = make_images(2);
  struct Case { const char* name; FaultIO::Op op; uint64_t nth; const char* message; } cases[] = {
      // Writes: 1 the log header, 2 the frames. Syncs: 1 the header, 2 the frames.
      {"frame write", FaultIO::Op::Write, 2, "I/O error (write): other error"},
      {"frame sync", FaultIO::Op::Sync, 2, "I/O error (sync): other error"},
      {"header sync", FaultIO::Op::Sync, 1, "I/O error (sync): other error"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Files f(images[0]);
    Conn c(f.io, f.shared);
    f.io->reset_counts();
    f.io->fail_nth(k.op, k.nth, CompletionError::IOError{IOErrorKind::Other, k.op == FaultIO::Op::Sync ? "sync" : "write"});
    c.begin_write();
    c.stage(images[0], images[1]);
    auto r = commit_tx_blocking(*c.pager, kFull);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), k.message);
    EXPECT_EQ(c.pager->commit_info().read()->state, CommitState{});
    EXPECT_EQ(f.shared->load_snapshot().max_frame, 0u);
    EXPECT_TRUE(c.pager->wal()->holds_write_lock());  // the caller rolls back
    rollback_tx(*c.pager, true);
    // Whatever reached the file never replays, and the next attempt commits.
    auto reopened = wal::WalFileShared::build_shared_wal(f.shared->file(), *f.io).value();
    EXPECT_EQ(reopened->load_snapshot().max_frame, 0u);
    ASSERT_TRUE(commit_change(c, images[0], images[1]));
    EXPECT_EQ(sqlite_view(f.get("p.db"), f.get("p.db-wal")), std::make_pair(std::string("ok"), expected_letters(1)));
  }
}

TEST(PagerCommitDeathTest, FailedSyncStopsTheProcessWithoutDataSyncRetry) {
  auto images = make_images(1);
  EXPECT_DEATH(
      {
        Files f(images[0]);
        Conn c(f.io, f.shared);
        f.io->reset_counts();
        f.io->fail_nth(FaultIO::Op::Sync, 2, CompletionError::IOError{IOErrorKind::Other, "sync"});
        c.begin_write();
        c.stage(images[0], images[1]);
        (void)commit_tx_blocking(*c.pager, {0, 0, wal::SyncMode::Full, false});
      },
      "fsync error \\(data_sync_retry=off\\): I/O error \\(sync\\): other error");
}

TEST(PagerCommit, CrashAtEveryWriteAndSyncKeepsExactlyTheFinishedCommits) {
  auto images = make_images(3);
  for (wal::SyncMode mode : {wal::SyncMode::Full, wal::SyncMode::Normal}) {
    for (FaultIO::Op op : {FaultIO::Op::Write, FaultIO::Op::Sync}) {
      for (uint64_t n = 1; n <= 7; ++n) {
        SCOPED_TRACE(fmt::format("mode {} op {} n {}", int(mode), int(op), n));
        Files f(images[0]);
        f.io->reset_counts();
        f.io->fail_nth(op, n, CompletionError::IOError{IOErrorKind::Other, "crash"});
        size_t succeeded = 0;
        {
          Conn c(f.io, f.shared);
          for (size_t i = 1; i < images.size(); ++i) {
            c.begin_write();
            c.stage(images[i - 1], images[i]);
            const uint64_t before = f.io->count(op);
            auto r = commit_tx_blocking(*c.pager, {0, 0, mode, true});
            if (r.has_value()) succeeded = i;
            else rollback_tx(*c.pager, true);
            if (!r.has_value() || (before < n && f.io->count(op) >= n)) break;
          }
        }
        f.io->crash();
        // Both readers agree on what survived: libsqlite3 and our own recovery through the pager.
        auto [ok, letters] = sqlite_view(f.get("p.db"), f.get("p.db-wal"));
        EXPECT_EQ(ok, "ok");
        const size_t found = letters.size() / 10;
        EXPECT_EQ(letters, expected_letters(found));
        auto recovered = wal::WalFileShared::open_shared_if_exists(f.io, "p.db-wal", OpenFlags::None).value();
        Conn reader(f.io, recovered);
        ASSERT_TRUE(IOExt::block(*f.io, [&] { return reader.pager->begin_read_tx(); }).has_value());
        Bytes plain = reader.image();
        plain[18] = plain[19] = 1;
        EXPECT_EQ(sqlite_view(plain, {}), std::make_pair(std::string("ok"), letters));
        if (mode == wal::SyncMode::Full) {
          EXPECT_GE(found, succeeded) << "a successful commit was lost";
        }
        EXPECT_LE(found, succeeded) << "an unfinished commit reappeared";
      }
    }
  }
}

// Writes page `n` of the transaction to the log ahead of its commit (as spilling does) and drops
// it from the cache.
void spill_and_evict(Conn& c, uint32_t n) {
  auto& wal = *c.pager->wal();
  if (auto start = wal.prepare_wal_start(uint16_t(kPage)).value()) {
    ASSERT_TRUE(c.io->wait_for_completion(*start).has_value());
    ASSERT_TRUE(c.io->wait_for_completion(wal.prepare_wal_finish(SyncKind::Fsync).value()).has_value());
  }
  PageRef page = c.read(n);
  ASSERT_TRUE(page->is_dirty());
  std::vector<PageRef> pages{page};
  ASSERT_TRUE(c.io->wait_for_completion(wal.append_frames_vectored(pages, uint16_t(kPage)).value()).has_value());
  page->clear_dirty();  // only to let the cache drop it; the dirty set still names it
  ASSERT_TRUE(c.pager->page_cache().write()->delete_page(n).has_value());
}

// Commits the transaction, each of its reads and writes held pending (and then let through) when
// `held`.
void commit_with_io(Files& f, Conn& c, bool held) {
  f.io->set_pending(held);
  for (;;) {
    auto r = commit_tx(*c.pager, kFull);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    if (r->is_done()) break;
    ASSERT_TRUE(f.io->step().has_value());
  }
  f.io->set_pending(false);
}

// A page spilled and dropped from the cache is published from its early frame when nothing changed
// it since; changed again, its new image goes over that frame (the commit appends only page 1).
TEST(PagerCommit, SpilledAndEvictedPageIsWrittenAgainOnlyWhenChangedSince) {
  auto images = make_images(1);
  struct Case {
    bool changed_again;
    std::vector<uint32_t> frames;  // page of each frame of the log, in order
  } cases[] = {{false, {2, 1}}, {true, {2, 1}}};
  for (const Case& k : cases) {
    for (bool held : {false, true}) {
      SCOPED_TRACE(fmt::format("changed again {} held {}", k.changed_again, held));
      Files f(images[0]);
      Conn c(f.io, f.shared);
      c.begin_write();
      c.stage(images[0], images[1]);
      spill_and_evict(c, 2);
      EXPECT_FALSE(c.pager->page_cache().read()->contains(2));
      EXPECT_EQ(c.pager->wal()->get_max_frame(), 1u);
      EXPECT_EQ(f.shared->load_snapshot().max_frame, 0u);  // not visible to others before the commit
      if (k.changed_again) {
        // Read back from the spilled frame, then changed (to the same bytes: still a change).
        PageRef p = c.read(2);
        EXPECT_EQ(std::memcmp(p->get().bytes().data(), images[1].data() + kPage, kPage), 0);
        ASSERT_TRUE(c.pager->add_dirty(p).has_value());
      }
      commit_with_io(f, c, held);
      const Bytes log = f.get("p.db-wal");
      ASSERT_EQ(log.size(), 32 + k.frames.size() * (kPage + 24));
      for (size_t i = 0; i < k.frames.size(); ++i) {
        const uint8_t* head = log.data() + 32 + i * (kPage + 24);
        EXPECT_EQ(be32(head), k.frames[i]) << "frame " << i + 1;
        // Only the last frame carries the commit mark (the database size).
        EXPECT_EQ(be32(head + 4) != 0, i + 1 == k.frames.size()) << "frame " << i + 1;
      }
      EXPECT_EQ(f.shared->load_snapshot().max_frame, k.frames.size());
      PageRef p2 = c.read(2);
      EXPECT_FALSE(p2->is_dirty());
      EXPECT_EQ(std::memcmp(p2->get().bytes().data(), images[1].data() + kPage, kPage), 0);
      EXPECT_EQ(sqlite_view(f.get("p.db"), log), std::make_pair(std::string("ok"), expected_letters(1)));
    }
  }
}

// Only the open transaction's own frames after the last commit can be written over, whatever
// floor the caller gives: a committed frame is a reader's, and the one at the floor a savepoint's.
TEST(PagerCommit, OnlyTheOpenTransactionsFramesCanBeWrittenOver) {
  auto images = make_images(2);
  Files f(images[0]);
  Conn c(f.io, f.shared);
  ASSERT_TRUE(commit_change(c, images[0], images[1]));
  const uint64_t committed = f.shared->load_snapshot().max_frame;
  ASSERT_GT(committed, 0u);
  c.begin_write();
  auto& wal = *c.pager->wal();
  // The frames of a batch, in its order (0: none), as rewritable_frame gives them one by one.
  const uint64_t batch[] = {3, 2, 2};
  auto frames_of = [&](uint64_t floor) {
    std::vector<uint64_t> frames(std::size(batch), 99);
    EXPECT_TRUE(wal.rewritable_frames(batch, floor, frames).has_value());
    return frames;
  };
  EXPECT_EQ(wal.rewritable_frame(2, 0).value(), std::nullopt) << "page 2's newest frame is committed";
  EXPECT_EQ(frames_of(0), (std::vector<uint64_t>{0, 0, 0}));
  c.stage(images[1], images[2]);
  spill_and_evict(c, 2);
  EXPECT_EQ(wal.rewritable_frame(2, 0).value(), std::optional<uint64_t>(committed + 1));
  EXPECT_EQ(wal.rewritable_frame(2, committed + 1).value(), std::nullopt) << "the frame at the floor";
  EXPECT_EQ(wal.rewritable_frame(3, 0).value(), std::nullopt) << "page 3 was not spilled";
  EXPECT_EQ(frames_of(0), (std::vector<uint64_t>{0, committed + 1, committed + 1}));
  EXPECT_EQ(frames_of(committed + 1), (std::vector<uint64_t>{0, 0, 0})) << "the frame at the floor";
}

// A page spilled first and changed again after many more were spilled is written over its frame:
// every later frame's checksum changes, and the commit rewrites them in a few large writes, not
// one write per frame (each write is a system call, and a place a crash can fall).
TEST(PagerCommit, ChecksumsAfterAFrameWrittenOverAreRewrittenInFewWrites) {
  auto images = make_images(14);
  const uint32_t pages = uint32_t(images.back().size() / kPage);
  ASSERT_GE(pages, 12u);
  for (bool held : {false, true}) {
    SCOPED_TRACE(fmt::format("held {}", held));
    Files f(images[0]);
    Conn c(f.io, f.shared);
    c.begin_write();
    c.stage(images[0], images.back());
    for (uint32_t p = 2; p <= pages; ++p) spill_and_evict(c, p);
    ASSERT_EQ(c.pager->wal()->get_max_frame(), pages - 1);
    PageRef first = c.read(2);
    ASSERT_TRUE(c.pager->add_dirty(first).has_value());
    f.io->reset_counts();
    commit_with_io(f, c, held);
    // The frame written over, the run of frames with their new checksums, the commit frame.
    EXPECT_LE(f.io->count(FaultIO::Op::Write), 3u);
    const Bytes log = f.get("p.db-wal");
    EXPECT_EQ(log.size(), 32 + size_t(pages) * (kPage + 24)) << "one frame per page";
    EXPECT_EQ(sqlite_view(f.get("p.db"), log), std::make_pair(std::string("ok"), expected_letters(14)));
  }
}

// Writes every dirty page from 2 to `last` to the log ahead of the commit and drops it from the
// cache: over the page's earlier frame of the transaction when it has one (as spilling does),
// appended otherwise.
void spill_dirty_pages(Conn& c, uint32_t last) {
  auto& wal = *c.pager->wal();
  for (uint32_t n = 2; n <= last; ++n) {
    PageRef page = c.pager->page_cache().read()->peek(n);
    if (!page || !page->is_dirty()) continue;
    std::optional<uint64_t> frame = wal.rewritable_frame(n, 0).value();
    if (!frame) {
      spill_and_evict(c, n);
      continue;
    }
    const std::pair<PageRef, uint64_t> over[] = {{page, *frame}};
    const std::vector<Completion> writes = wal.overwrite_frames(over).value();
    for (const Completion& w : writes) ASSERT_TRUE(c.io->wait_for_completion(w).has_value());
    page->clear_dirty();
    ASSERT_TRUE(c.pager->page_cache().write()->delete_page(n).has_value());
  }
}

// Pages written to the log, then changed to other bytes and written over their frames again and
// again (each round also appends the pages new in it, which chains the checksums so far), then
// changed once more at the commit: every frame's checksum must match the image it ends up holding,
// whatever mix of frames hashed when appended and frames written over since the chain was last
// made, or libsqlite3 stops reading the log at the first mismatch.
TEST(PagerCommit, FramesWrittenOverWithNewBytesCommitWithMatchingChecksums) {
  auto images = make_images(73);
  struct Case {
    int first;   // transactions staged and spilled before the rounds
    int rounds;  // later transactions, each staged and spilled over the frames
  } cases[] = {{1, 0}, {4, 1}, {8, 5}, {2, 11},
               // More frames after the first one written over (the root's) than the commit's repair
               // reads at a time: the chain goes on across its reads, the last one shorter.
               {70, 2}};
  for (const Case& k : cases) {
    for (bool held : {false, true}) {
      SCOPED_TRACE(fmt::format("first {} rounds {} held {}", k.first, k.rounds, held));
      Files f(images[0]);
      Conn c(f.io, f.shared);
      c.begin_write();
      c.stage(images[0], images[k.first]);
      spill_dirty_pages(c, uint32_t(images[k.first].size() / kPage));
      for (int r = 1; r <= k.rounds; ++r) {
        c.stage(images[k.first + r - 1], images[k.first + r]);
        spill_dirty_pages(c, uint32_t(images[k.first + r].size() / kPage));
      }
      const int last = k.first + k.rounds;
      c.stage(images[last], images[last + 1]);
      commit_with_io(f, c, held);
      EXPECT_EQ(sqlite_view(f.get("p.db"), f.get("p.db-wal")),
                std::make_pair(std::string("ok"), expected_letters(size_t(last + 1))));
      EXPECT_EQ(c.image().size(), images[last + 1].size());
    }
  }
}

TEST(PagerRollback, SpilledFramesLeaveNoTrace) {
  auto images = make_images(1);
  Files f(images[0]);
  Conn c(f.io, f.shared);
  c.begin_write();
  c.stage(images[0], images[1]);
  spill_and_evict(c, 2);
  rollback_tx(*c.pager, true);
  EXPECT_EQ(c.pager->wal()->get_max_frame(), 0u);
  ASSERT_TRUE(IOExt::block(*f.io, [&] { return c.pager->begin_read_tx(); }).has_value());
  EXPECT_EQ(c.image(), images[0]);  // page 2 comes from the file again, not the abandoned frame
  end_read_tx(*c.pager);
  Conn other(f.io, f.shared);
  ASSERT_TRUE(commit_change(other, images[0], images[1]));
  EXPECT_EQ(sqlite_view(f.get("p.db"), f.get("p.db-wal")), std::make_pair(std::string("ok"), expected_letters(1)));
}

TEST(PagerRollback, DiscardsTheWritesAndLaterReadsSeeTheCommittedState) {
  auto images = make_images(2);
  Files f(images[0]);
  Conn c(f.io, f.shared);
  ASSERT_TRUE(commit_change(c, images[0], images[1]));
  const Bytes committed = c.image();
  const uint64_t frames = f.shared->load_snapshot().max_frame;

  c.begin_write();
  c.stage(images[1], images[2]);
  ASSERT_FALSE(c.pager->dirty_page_numbers().empty());
  rollback_tx(*c.pager, true);
  EXPECT_TRUE(c.pager->dirty_page_numbers().empty());
  EXPECT_EQ(c.pager->page_cache().read()->len(), 0u);
  EXPECT_EQ(c.pager->cached_schema_cookie(), Pager::kSchemaCookieUnknown);
  EXPECT_FALSE(c.pager->wal()->holds_write_lock());
  EXPECT_FALSE(c.pager->wal()->holds_read_lock());
  EXPECT_EQ(c.pager->wal()->get_max_frame(), frames);
  ASSERT_TRUE(IOExt::block(*f.io, [&] { return c.pager->begin_read_tx(); }).has_value());
  EXPECT_EQ(c.image(), committed);  // pages come from the log, the file still holds images[0]
  end_read_tx(*c.pager);

  // Nested statements never end the transaction.
  c.begin_write();
  c.stage(images[1], images[2]);
  rollback_tx(*c.pager, true, 1);
  EXPECT_TRUE(c.pager->wal()->holds_write_lock());
  EXPECT_FALSE(c.pager->dirty_page_numbers().empty());
  rollback_tx(*c.pager, true);

  // The log is free for another connection, which writes after the committed frames.
  Conn other(f.io, f.shared);
  ASSERT_TRUE(commit_change(other, images[1], images[2]));
  EXPECT_EQ(sqlite_view(f.get("p.db"), f.get("p.db-wal")), std::make_pair(std::string("ok"), expected_letters(2)));
}

TEST(PagerWalRead, ReaderKeepsItsSnapshotWhileAnotherThreadCommits) {
  auto images = make_images(3);
  Files f(images[0]);
  Conn writer(f.io, f.shared), reader(f.io, f.shared);
  ASSERT_TRUE(commit_change(writer, images[0], images[1]));
  ASSERT_TRUE(IOExt::block(*f.io, [&] { return reader.pager->begin_read_tx(); }).has_value());
  const Bytes before = reader.image();
  std::thread t([&] {
    writer.begin_write();
    writer.stage(images[1], images[2]);
    EXPECT_TRUE(commit_tx_blocking(*writer.pager, kFull).has_value());
  });
  t.join();
  // A second writer on the old snapshot is refused; the reader re-reads every page from its snapshot.
  EXPECT_EQ(reader.pager->wal()->begin_write_tx(0).error(), NerthError::BusySnapshot());
  clear_page_cache(*reader.pager, false);
  EXPECT_EQ(reader.image(), before);
  end_read_tx(*reader.pager);
  auto changed = IOExt::block(*f.io, [&] { return reader.pager->begin_read_tx(); });
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  Bytes after = reader.image();
  after[18] = after[19] = 1;
  EXPECT_EQ(sqlite_view(after, {}), std::make_pair(std::string("ok"), expected_letters(2)));
  end_read_tx(*reader.pager);
}

TEST(PagerWalRead, SqliteLogReadsThroughThePagerNotTheStaleFile) {
  TempDir dir;
  std::string path = dir.path() + "/w.db";
  std::string letters;
  {
    Db db(path, false);
    db.exec("PRAGMA page_size=1024; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db.exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)");
    for (int i = 0; i < 6; ++i)
      db.exec(fmt::format("INSERT INTO t(b) VALUES('{}'),('{}')", std::string(300, char('a' + i)), i));
    letters = db.scalar_text("SELECT group_concat(substr(b, 1, 1), '') FROM (SELECT b FROM t ORDER BY a)");
  }
  const Bytes db_bytes = testing_peer::read_file(path), wal_bytes = testing_peer::read_file(path + "-wal");
  ASSERT_GT(wal_bytes.size(), 32u);
  Files f(db_bytes, wal_bytes);
  Conn c(f.io, f.shared);
  ASSERT_TRUE(IOExt::block(*f.io, [&] { return c.pager->begin_read_tx(); }).has_value());
  EXPECT_EQ(c.pager->wal()->get_max_frame(), (wal_bytes.size() - 32) / (kPage + 24));
  const Bytes seen = c.image();
  EXPECT_NE(seen, db_bytes);  // the file alone is stale
  Bytes plain = seen;
  plain[18] = plain[19] = 1;
  EXPECT_EQ(sqlite_view(plain, {}), std::make_pair(std::string("ok"), letters));
}

}  // namespace
}  // namespace vantu::core::storage::pager
