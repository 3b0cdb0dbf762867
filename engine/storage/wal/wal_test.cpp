// Log recovery, snapshots, commits and crashes, checked against libsqlite3 as a black-box peer.
#include "engine/storage/wal/wal.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <thread>

#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::storage::wal {
namespace {

using testing_peer::Db;
using testing_peer::TempDir;
using Bytes = std::vector<uint8_t>;
using Rows = std::vector<std::string>;

// Rows in a comparable text form.
Rows render(const std::vector<testing_peer::Row>& rows) {
  Rows out;
  for (const auto& r : rows) {
    std::string line;
    for (const auto& v : r) line += fmt::format("{}:{}:{}|", v.type, v.i, v.bytes);
    out.push_back(std::move(line));
  }
  return out;
}

constexpr uint32_t kPage = 1024;

std::shared_ptr<File> put_file(IO& io, const std::string& path, const Bytes& bytes) {
  auto f = io.open_file(path, OpenFlags::Create, false);
  EXPECT_TRUE(f.has_value());
  if (!bytes.empty()) {
    auto r = (*f)->pwrite(0, make_buffer(Buffer(Bytes(bytes))), Completion::new_write([](CompletionOutcome) {}));
    EXPECT_TRUE(r.has_value() && io.wait_for_completion(*r).has_value());
  }
  return *f;
}

Bytes get_file(IO& io, File& f) {
  uint64_t n = f.size().value();
  auto b = read_exact_bytes_from_file(io, f, 0, n);
  return b.value().value_or(Bytes{});
}

// The database image a reader of `wal` sees: the file's pages overlaid with the log's frames.
Bytes apply_log(IO& io, WalFile& wal, const Bytes& db) {
  uint32_t db_size = 0;
  Bytes out = db;
  auto frame1 = wal.find_frame(1, std::nullopt).value();
  Bytes page1 = frame1 ? wal.read_frame_bytes(*frame1).value() : Bytes(db.begin(), db.begin() + kPage);
  db_size = uint32_t(page1[28]) << 24 | uint32_t(page1[29]) << 16 | uint32_t(page1[30]) << 8 | page1[31];
  out.resize(size_t(db_size) * kPage);
  for (uint32_t p = 1; p <= db_size; ++p) {
    if (auto f = wal.find_frame(p, std::nullopt).value()) {
      Bytes img = wal.read_frame_bytes(*f).value();
      std::copy(img.begin(), img.end(), out.begin() + (p - 1) * kPage);
    }
  }
  (void)io;
  return out;
}

Rows rows_of_image(const Bytes& image, const std::string& sql, std::string* integrity) {
  TempDir dir;
  std::string path = dir.path() + "/img.db";
  Bytes copy = image;
  copy[18] = copy[19] = 1;  // read as a plain rollback-journal file
  testing_peer::write_file(path, copy);
  Db db(path);
  if (integrity) *integrity = db.scalar_text("PRAGMA integrity_check");
  return render(db.rows(sql));
}

// Database images made by libsqlite3: images[0] is the empty table, images[i] holds i more
// transactions of rows. Headers are marked for write-ahead logging.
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
    db.exec("BEGIN");
    for (int j = 0; j < 12; ++j)
      db.exec(fmt::format("INSERT INTO t(b) VALUES('{}')", std::string(60 + (i * 7 + j) % 50, char('a' + i % 26))));
    db.exec("COMMIT");
    snap();
  }
  return images;
}

// The pages of `to` that differ from `from` (page 1 always).
std::vector<CommitPage> diff_pages(const Bytes& from, const Bytes& to) {
  std::vector<CommitPage> out;
  for (uint32_t p = 1; p * kPage <= to.size(); ++p) {
    std::span<const uint8_t> img(to.data() + (p - 1) * kPage, kPage);
    bool same = p * kPage <= from.size() && std::equal(img.begin(), img.end(), from.begin() + (p - 1) * kPage);
    if (!same || p == 1) out.push_back({p, img});
  }
  return out;
}

uint32_t pages_of(const Bytes& image) { return uint32_t(image.size() / kPage); }

// ---- Recovery scan ----

struct SqliteWal {
  Bytes db, wal;
  Rows rows;
};

// A database and its un-checkpointed log, as libsqlite3 leaves them.
SqliteWal sqlite_wal(int transactions) {
  TempDir dir;
  std::string path = dir.path() + "/w.db";
  SqliteWal out;
  {
    Db db(path, false);
    db.exec("PRAGMA page_size=1024; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db.exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)");
    for (int i = 0; i < transactions; ++i)
      db.exec(fmt::format("INSERT INTO t(b) VALUES('{}'),('{}')", std::string(300, char('a' + i % 26)), i));
    out.rows = render(db.rows("SELECT a, b FROM t ORDER BY a"));
  }
  out.db = testing_peer::read_file(path);
  out.wal = testing_peer::read_file(path + "-wal");
  return out;
}

// Rows libsqlite3 reads from a database and log pair.
Rows sqlite_rows(const Bytes& db, const Bytes& wal) {
  TempDir dir;
  std::string path = dir.path() + "/r.db";
  testing_peer::write_file(path, db);
  testing_peer::write_file(path + "-wal", wal);
  Db d(path, false);
  EXPECT_EQ(d.scalar_text("PRAGMA integrity_check"), "ok");
  return render(d.rows("SELECT a, b FROM t ORDER BY a"));
}

// The last frame libsqlite3 takes from a log: the frame count its checkpoint reports.
int64_t sqlite_max_frame(const Bytes& db, const Bytes& wal) {
  TempDir dir;
  std::string path = dir.path() + "/m.db";
  testing_peer::write_file(path, db);
  testing_peer::write_file(path + "-wal", wal);
  Db d(path, false);
  auto rows = d.rows("PRAGMA wal_checkpoint(PASSIVE)");
  return rows.empty() || rows[0].size() < 2 ? -1 : rows[0][1].i;
}

TEST(WalRecovery, SqliteLogRecoversToTheSameRows) {
  SqliteWal s = sqlite_wal(6);
  ASSERT_GT(s.wal.size(), 32u);
  uint64_t frames = (s.wal.size() - 32) / (kPage + 24);
  auto io = std::make_shared<MemoryIO>();
  put_file(*io, "d.db", s.db);
  put_file(*io, "d.db-wal", s.wal);
  auto shared = WalFileShared::open_shared_if_exists(io, "d.db-wal", OpenFlags::None).value();
  WalFile wal(io, shared);
  ASSERT_TRUE(wal.begin_read_tx().has_value());
  EXPECT_EQ(wal.get_max_frame(), frames);  // libsqlite3 leaves only committed frames
  std::string integrity;
  EXPECT_EQ(rows_of_image(apply_log(*io, wal, s.db), "SELECT a, b FROM t ORDER BY a", &integrity), s.rows);
  EXPECT_EQ(integrity, "ok");
}

TEST(WalRecovery, DamagedFramesStopWhereSqliteStops) {
  SqliteWal s = sqlite_wal(6);
  const uint64_t fs = kPage + 24;
  const uint64_t frames = (s.wal.size() - 32) / fs;
  ASSERT_GE(frames, 8u);
  struct Case { const char* name; uint64_t frame; int kind; } cases[] = {
      {"bad checksum", 5, 0}, {"wrong salt", 4, 1}, {"torn last frame", frames, 2}, {"zero page number", 3, 3}};
  for (auto [name, frame, kind] : cases) {
    Bytes wal = s.wal;
    size_t at = 32 + (frame - 1) * fs;
    if (kind == 0) wal[at + 24 + 500] ^= 1;
    if (kind == 1) wal[at + 8] ^= 0x80;
    if (kind == 2) wal.resize(at + fs - 100);
    if (kind == 3) std::fill(wal.begin() + at, wal.begin() + at + 4, 0);
    auto io = std::make_shared<MemoryIO>();
    put_file(*io, "d.db", s.db);
    put_file(*io, "d.db-wal", wal);
    auto shared = WalFileShared::open_shared_if_exists(io, "d.db-wal", OpenFlags::None).value();
    WalFile ours(io, shared);
    ASSERT_TRUE(ours.begin_read_tx().has_value());
    EXPECT_LT(ours.get_max_frame(), frame) << name;
    EXPECT_EQ(int64_t(ours.get_max_frame()), sqlite_max_frame(s.db, wal)) << name;
    EXPECT_EQ(rows_of_image(apply_log(*io, ours, s.db), "SELECT a, b FROM t ORDER BY a", nullptr),
              sqlite_rows(s.db, wal))
        << name;
  }
}

TEST(WalRecovery, ShortOrInvalidHeaderIsAnEmptyLog) {
  for (size_t len : {0u, 31u, 32u}) {
    auto io = std::make_shared<MemoryIO>();
    Bytes wal(len, 0);
    put_file(*io, "x-wal", wal);
    auto shared = WalFileShared::open_shared_if_exists(io, "x-wal", OpenFlags::None).value();
    EXPECT_TRUE(shared->enabled());
    EXPECT_FALSE(shared->initialized()) << len;
    EXPECT_EQ(shared->load_snapshot().max_frame, 0u);
  }
  auto io = std::make_shared<MemoryIO>();
  auto noop = WalFileShared::open_shared_if_exists(io, "missing-wal", OpenFlags::ReadOnly);
  ASSERT_TRUE(noop.has_value());
  EXPECT_FALSE((*noop)->enabled());
}

TEST(WalRecovery, FramesWithoutCommitCountForNothing) {
  auto io = std::make_shared<MemoryIO>();
  WalHeader h{WAL_MAGIC_BE, WAL_FILE_FORMAT, 512, 0, 1, 2, 0, 0};  // big-endian checksum words
  h.seal();
  auto hb = h.to_bytes();
  Bytes wal(hb.begin(), hb.end());
  Checksum c = h.checksum();
  Bytes page(512, 7), frame(536);
  for (uint32_t db_size : {0u, 2u, 0u}) {
    c = prepare_wal_frame_into(frame, h, c, 1, db_size, page);
    wal.insert(wal.end(), frame.begin(), frame.end());
  }
  Checksum after_commit{0, 0};
  {
    auto [fh, rest] = parse_wal_frame_header(std::span<const uint8_t>(wal).subspan(32 + 536));
    after_commit = fh.checksum();
  }
  put_file(*io, "y-wal", wal);
  auto shared = WalFileShared::open_shared_if_exists(io, "y-wal", OpenFlags::None).value();
  EXPECT_TRUE(shared->initialized());
  EXPECT_EQ(shared->load_snapshot().max_frame, 2u);
  EXPECT_EQ(shared->load_snapshot().last_checksum, after_commit);
  InProcessWalCoordination coord(shared);
  EXPECT_EQ(coord.find_frame(1, 1, 2, std::nullopt), std::optional<uint64_t>(2));
  EXPECT_EQ(coord.find_frame(1, 1, 1, std::nullopt), std::optional<uint64_t>(1));
  EXPECT_EQ(coord.find_frame(1, 2, 2, std::nullopt), std::optional<uint64_t>(2));
  EXPECT_EQ(coord.find_frame(2, 1, 2, std::nullopt), std::nullopt);
}

// A log of `frames` frames of 64 KiB pages, one transaction committed by the frame
// `commit_at`; the frames after it form an uncommitted tail.
Bytes synthetic_log(uint32_t frames, uint32_t commit_at) {
  constexpr uint32_t kBig = 65536;
  WalHeader h{WAL_MAGIC_LE, WAL_FILE_FORMAT, kBig, 0, 11, 22, 0, 0};
  h.seal();
  auto hb = h.to_bytes();
  Bytes wal(hb.begin(), hb.end());
  wal.reserve(32 + size_t(frames) * (kBig + 24));
  Checksum c = h.checksum();
  Bytes page(kBig), frame(kBig + 24);
  for (uint32_t f = 1; f <= frames; ++f) {
    std::fill(page.begin(), page.end(), uint8_t(f));
    c = prepare_wal_frame_into(frame, h, c, f, f == commit_at ? commit_at : 0, page);
    wal.insert(wal.end(), frame.begin(), frame.end());
  }
  return wal;
}

// The scan driven step by step over a back end that holds every read until it is stepped: each
// read is a pending poll, and the state is the one libsqlite3 (or, for logs it cannot read
// without a database, the blocking scan over the same bytes) finds.
TEST(WalRecovery, ResumableScanWaitsOnEveryRead) {
  SqliteWal s = sqlite_wal(6);
  const uint64_t fs = kPage + 24;
  Bytes bad_frame = s.wal;
  bad_frame[32 + 4 * fs + 24 + 100] ^= 1;  // frame 5
  Bytes torn = s.wal;
  torn.resize(torn.size() - 200);
  Bytes bad_header = s.wal;
  bad_header[30] ^= 1;
  struct Case {
    const char* name;
    Bytes wal;
    uint64_t reads;       // header, then chunks
    int64_t max_frame;    // -1: as libsqlite3 finds it
  };
  const Case cases[] = {
      {"intact", s.wal, 2, -1},
      {"bad checksum in frame 5", bad_frame, 2, -1},
      {"torn last frame", torn, 2, -1},
      {"bad header", bad_header, 1, 0},
      {"empty", Bytes{}, 0, 0},
      // 255 frames of 64 KiB fill a chunk: the commit arrives in the second one.
      {"transaction across two chunks", synthetic_log(262, 260), 3, 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocking_io = std::make_shared<MemoryIO>();
    put_file(*blocking_io, "d.db-wal", c.wal);
    auto blocking = WalFileShared::open_shared_if_exists(blocking_io, "d.db-wal", OpenFlags::None).value();

    auto mem = std::make_shared<MemoryIO>();
    put_file(*mem, "d.db-wal", c.wal);
    auto io = std::make_shared<FaultIO>(mem);
    io->set_pending(true);
    io->reset_counts();
    auto begun = WalFileShared::open_shared_if_exists_begin(io, "d.db-wal", OpenFlags::None);
    ASSERT_TRUE(begun.has_value()) << begun.error().to_string();
    ASSERT_EQ(begun->index(), 1u);
    BuildSharedWal& build = std::get<1>(*begun);
    std::shared_ptr<WalFileShared> shared;
    uint64_t pending = 0;
    for (int guard = 0; guard < 100 && !shared; ++guard) {
      auto r = build.poll();
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      if (r->is_done()) {
        shared = std::move(*r).take();
        break;
      }
      EXPECT_FALSE(r->io().completion.finished());
      EXPECT_EQ(io->count(FaultIO::Op::Read), ++pending);  // one read in flight at a time
      ASSERT_TRUE(io->step().has_value());
    }
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(pending, c.reads);
    EXPECT_TRUE(shared->loaded());
    EXPECT_TRUE(shared->built_from_scan());

    const WalSnapshot snap = shared->load_snapshot();
    const int64_t want = c.max_frame >= 0 ? c.max_frame : sqlite_max_frame(s.db, c.wal);
    EXPECT_EQ(int64_t(snap.max_frame), want);
    EXPECT_EQ(snap, blocking->load_snapshot());
    EXPECT_EQ(shared->initialized(), blocking->initialized());
    EXPECT_EQ(shared->header().to_bytes(), blocking->header().to_bytes());
    InProcessWalCoordination ours(shared), theirs(blocking);
    for (uint64_t page = 1; page <= 300; ++page)
      EXPECT_EQ(ours.find_frame(page, 1, snap.max_frame, std::nullopt),
                theirs.find_frame(page, 1, snap.max_frame, std::nullopt))
          << "page " << page;
  }
}

// ---- Commits read by libsqlite3 ----

TEST(WalCommit, OurLogOpensInSqliteWithEveryCommit) {
  auto images = make_images(5);
  auto io = std::make_shared<MemoryIO>();
  auto db_file = put_file(*io, "c.db", images[0]);
  auto shared = WalFileShared::open_shared_if_exists(io, "c.db-wal", OpenFlags::Create).value();
  WalFile wal(io, shared);
  for (size_t i = 1; i < images.size(); ++i) {
    ASSERT_TRUE(wal.begin_read_tx().has_value());
    ASSERT_TRUE(wal.begin_write_tx().has_value());
    auto pages = diff_pages(images[i - 1], images[i]);
    ASSERT_TRUE(wal.commit_frames(pages, pages_of(images[i]), SyncMode::Full).has_value());
    wal.end_write_tx();
    wal.end_read_tx();
  }
  Bytes wal_bytes = get_file(*io, *shared->file());
  std::string expect_integrity;
  auto expect = rows_of_image(images.back(), "SELECT a, b FROM t ORDER BY a", &expect_integrity);
  ASSERT_EQ(expect_integrity, "ok");
  EXPECT_EQ(expect.size(), 60u);
  EXPECT_EQ(sqlite_rows(get_file(*io, *db_file), wal_bytes), expect);
  // Our own reopen sees the same.
  auto again = WalFileShared::build_shared_wal(shared->file(), *io).value();
  WalFile reader(io, again);
  ASSERT_TRUE(reader.begin_read_tx().has_value());
  EXPECT_EQ(apply_log(*io, reader, images[0]), images.back());
}

TEST(WalCommit, LargeCommitSpansBatchesWithOneCommitFrame) {
  auto io = std::make_shared<MemoryIO>();
  auto shared = WalFileShared::open_shared_if_exists(io, "big-wal", OpenFlags::Create).value();
  WalFile wal(io, shared);
  ASSERT_TRUE(wal.begin_read_tx().has_value());
  ASSERT_TRUE(wal.begin_write_tx().has_value());
  std::vector<Bytes> images;
  std::vector<CommitPage> pages;
  for (uint32_t p = 1; p <= 1100; ++p) images.push_back(Bytes(512, uint8_t(p)));
  for (uint32_t p = 1; p <= 1100; ++p) pages.push_back({p, images[p - 1]});
  ASSERT_TRUE(wal.commit_frames(pages, 1100, SyncMode::Normal).has_value());
  Bytes log = get_file(*io, *shared->file());
  ASSERT_EQ(log.size(), 32u + 1100u * 536u);
  for (uint64_t frame : {1023u, 1024u, 1025u, 1100u}) {
    auto [fh, content] = parse_wal_frame_header(std::span<const uint8_t>(log).subspan(32 + (frame - 1) * 536, 536));
    EXPECT_EQ(fh.page_number, frame);
    EXPECT_EQ(fh.db_size, frame == 1100 ? 1100u : 0u) << frame;
  }
  auto again = WalFileShared::build_shared_wal(shared->file(), *io).value();
  EXPECT_EQ(again->load_snapshot().max_frame, 1100u);  // the checksum chain runs across batches
}

// Commits of one page and of more pages than a log keeps frame header buffers for, in turns: every
// frame carries its own page number and commit size, and the whole checksum chain recovers.
TEST(WalCommit, CommitsOfEverySizeInTurnsKeepEachFrameItsOwnHeader) {
  auto io = std::make_shared<MemoryIO>();
  auto shared = WalFileShared::open_shared_if_exists(io, "turns-wal", OpenFlags::Create).value();
  WalFile wal(io, shared);
  struct Expect {
    uint32_t page_number;
    uint32_t db_size;
    uint8_t fill;
  };
  std::vector<Expect> frames;
  uint8_t fill = 0;
  for (uint32_t n : {1u, 12u, 1u, 3u, 12u, 2u}) {
    ASSERT_TRUE(wal.begin_read_tx().has_value());
    ASSERT_TRUE(wal.begin_write_tx().has_value());
    std::vector<Bytes> images;
    std::vector<CommitPage> pages;
    for (uint32_t p = 1; p <= n; ++p) images.push_back(Bytes(512, ++fill));
    for (uint32_t p = 1; p <= n; ++p) {
      pages.push_back({p, images[p - 1]});
      frames.push_back({p, p == n ? 12u : 0u, images[p - 1][0]});
    }
    ASSERT_TRUE(wal.commit_frames(pages, 12, SyncMode::Normal).has_value());
    wal.end_write_tx();
    wal.end_read_tx();
  }
  Bytes log = get_file(*io, *shared->file());
  ASSERT_EQ(log.size(), 32u + frames.size() * 536u);
  for (size_t i = 0; i < frames.size(); ++i) {
    auto [fh, content] = parse_wal_frame_header(std::span<const uint8_t>(log).subspan(32 + i * 536, 536));
    EXPECT_EQ(fh.page_number, frames[i].page_number) << "frame " << i + 1;
    EXPECT_EQ(fh.db_size, frames[i].db_size) << "frame " << i + 1;
    EXPECT_EQ(content[0], frames[i].fill) << "frame " << i + 1;
  }
  auto again = WalFileShared::build_shared_wal(shared->file(), *io).value();
  EXPECT_EQ(again->load_snapshot().max_frame, frames.size());
}

TEST(WalFrames, RawFramesAppendCheckAndRefuse) {
  auto io = std::make_shared<MemoryIO>();
  auto shared = WalFileShared::open_shared_if_exists(io, "raw-wal", OpenFlags::Create).value();
  WalFile wal(io, shared);
  const Bytes a(512, 1), b(512, 2);
  EXPECT_EQ(wal.write_frame_raw(1, 2, 0, Bytes(1000, 0)).error(), NerthError::Corrupt("invalid page size: 1000"));
  EXPECT_EQ(wal.write_frame_raw(2, 2, 0, a).error(),
            NerthError::InvalidArgument("frame_id is beyond next frame in the WAL: frame_id=2, max_frame=0"));
  ASSERT_TRUE(wal.write_frame_raw(1, 2, 0, a).has_value());
  ASSERT_TRUE(wal.write_frame_raw(2, 3, 3, b).has_value());
  EXPECT_EQ(shared->load_snapshot().max_frame, 2u);
  const uint64_t size = shared->file()->size().value();
  EXPECT_TRUE(wal.write_frame_raw(1, 2, 0, a).has_value());
  EXPECT_EQ(shared->file()->size().value(), size);
  Bytes changed = a;
  changed[100] ^= 1;
  EXPECT_EQ(wal.write_frame_raw(1, 2, 0, changed).error(),
            NerthError::Conflict("frame content differs from the WAL: frame_id=1"));
  EXPECT_EQ(wal.write_frame_raw(3, 2, 0, Bytes(1024, 0)).error(),
            NerthError::InvalidArgument("unexpected page size in frame: got=1024, expected=512"));
  ASSERT_TRUE(wal.write_frame_raw(3, 2, 3, b).has_value());
  EXPECT_EQ(WalFileShared::build_shared_wal(shared->file(), *io).value()->load_snapshot().max_frame, 3u);

  using Pages = std::vector<uint32_t>;
  EXPECT_EQ(wal.changed_pages_after(0).value(), (Pages{2, 3}));
  EXPECT_EQ(wal.changed_pages_after(2).value(), (Pages{2}));
  EXPECT_EQ(wal.changed_pages_after(3).value(), Pages{});

  auto raw = make_buffer(Buffer(Bytes(536)));
  Completion c = wal.read_frame_raw(2, raw).value();
  ASSERT_TRUE(io->wait_for_completion(c).has_value());
  auto [fh, content] = parse_wal_frame_header(raw->as_slice());
  EXPECT_EQ(std::pair(fh.page_number, fh.db_size), std::pair(3u, 3u));
  EXPECT_TRUE(std::equal(content.begin(), content.end(), b.begin()));
}

TEST(WalFrames, BatchReadsLoadEveryPageOrNone) {
  auto io = std::make_shared<MemoryIO>();
  auto shared = WalFileShared::open_shared_if_exists(io, "batch-wal", OpenFlags::Create).value();
  WalFile wal(io, shared);
  for (uint32_t f = 1; f <= 3; ++f) ASSERT_TRUE(wal.write_frame_raw(f, f + 1, f == 3 ? 4 : 0, Bytes(512, uint8_t(f))).has_value());
  auto pool = pager::BufferPool::begin_init(io, 1 << 16);
  struct Case { const char* name; uint64_t first; std::vector<uint32_t> pages; std::optional<std::string> error; } cases[] = {
      {"three frames", 1, {2, 3, 4}, std::nullopt},
      {"second frame holds another page", 1, {2, 9, 4}, "WAL frame page mismatch at frame 2: expected page 9, got 3"},
      {"past the end of the log", 3, {4, 5}, "I/O error: short read on WAL frame at offset 1104: expected 1072 bytes, got 536"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<pager::PageRef> pages;
    // Pages read again: an earlier load must not survive a failed read.
    for (uint32_t p : k.pages) {
      pages.push_back(pager::make_page(p));
      pages.back()->set_loaded();
    }
    Completion c = wal.read_frames_batch(k.first, pages, *pool, nullptr).value();
    auto r = io->wait_for_completion(c);
    EXPECT_EQ(r.has_value(), !k.error);
    if (k.error && !r.has_value()) {
      EXPECT_EQ(r.error().to_string(), *k.error);
    }
    for (size_t i = 0; i < pages.size(); ++i) {
      EXPECT_FALSE(pages[i]->is_locked());
      EXPECT_EQ(pages[i]->is_loaded(), !k.error);
      if (!k.error) {
        EXPECT_EQ(pages[i]->get().bytes()[0], uint8_t(k.first + i));
        EXPECT_EQ(pages[i]->wal_tag(), pager::make_wal_tag(0, k.first + i));
      }
    }
  }
  // The same for a single frame read past the end of the log.
  auto page = pager::make_page(5);
  page->set_loaded();
  Completion c = wal.read_frame(9, page, *pool).value();
  auto r = io->wait_for_completion(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(page->is_locked());
  EXPECT_FALSE(page->is_loaded());
}

// A frame read in the calling thread loads the page as the completion's read does (bytes and
// frame tag, which a checkpoint goes by to copy the cached page), or does nothing at all, leaving
// the page and the buffer to read_frame, when it cannot read that way.
TEST(WalFrames, ReadInTheCallingThreadLoadsAndTagsAsTheCompletionDoes) {
  TempDir dir;
  auto io = std::make_shared<UnixIO>();
  const std::string path = dir.path() + "/now-wal";
  {
    auto shared = WalFileShared::open_shared_if_exists(io, path, OpenFlags::Create).value();
    WalFile wal(io, shared);
    for (uint32_t f = 1; f <= 3; ++f)
      ASSERT_TRUE(wal.write_frame_raw(f, f + 1, f == 3 ? 4 : 0, Bytes(512, uint8_t(f))).has_value());
  }
  auto shared = WalFileShared::open_shared_if_exists(io, path, OpenFlags::None).value();
  WalFile wal(io, shared);
  ASSERT_TRUE(wal.begin_read_tx().has_value());
  wal.increment_checkpoint_epoch();  // the tag carries the epoch as well as the frame
  struct Case {
    const char* name;
    uint64_t frame;
    size_t buffer_len;
    IOContext ctx;
    bool read;
  } cases[] = {
      {"first frame", 1, 512, IOContext::none(), true},
      {"last frame", 3, 512, IOContext::none(), true},
      {"past the end of the log", 4, 512, IOContext::none(), false},
      {"buffer of another size", 2, 1024, IOContext::none(), false},
      {"a page transform", 2, 512, IOContext::checksum(), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    wal.set_io_context(k.ctx);
    pager::PageRef page = pager::make_page(int64_t(k.frame) + 1);
    auto buffer = make_buffer(Buffer(Bytes(k.buffer_len, 0xEE)));
    const Buffer* given = buffer.get();
    std::optional<Result<void>> now = wal.read_frame_now(k.frame, *page, buffer);
    ASSERT_EQ(now.has_value(), k.read);
    EXPECT_FALSE(page->is_locked());
    EXPECT_EQ(page->is_loaded(), k.read);
    if (!k.read) {
      EXPECT_EQ(buffer.get(), given);
      EXPECT_EQ(page->wal_tag(), pager::kWalTagNone);
      continue;
    }
    ASSERT_TRUE(now->has_value());
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(page->get().buffer.shared().get(), given);
    EXPECT_EQ(Bytes(page->get().bytes().begin(), page->get().bytes().end()), Bytes(512, uint8_t(k.frame)));
    EXPECT_EQ(page->wal_tag(), pager::make_wal_tag(1, k.frame));
  }
  wal.set_io_context(IOContext::none());
  wal.end_read_tx();
  // A log over a file that reads only through completions.
  auto mem = std::make_shared<MemoryIO>();
  auto in_memory = WalFileShared::open_shared_if_exists(mem, "mem-wal", OpenFlags::Create).value();
  WalFile mem_wal(mem, in_memory);
  ASSERT_TRUE(mem_wal.write_frame_raw(1, 2, 2, Bytes(512, 1)).has_value());
  pager::PageRef page = pager::make_page(2);
  auto buffer = make_buffer(Buffer(Bytes(512, 0)));
  EXPECT_FALSE(mem_wal.read_frame_now(1, *page, buffer).has_value());
  EXPECT_FALSE(page->is_loaded() || page->is_locked());
  EXPECT_NE(buffer, nullptr);
}

// ---- Snapshots across threads ----

TEST(WalSnapshotIsolation, ReadersKeepTheirSnapshotWhileAWriterCommits) {
  auto images = make_images(4);
  auto io = std::make_shared<MemoryIO>();
  put_file(*io, "s.db", images[0]);
  auto shared = WalFileShared::open_shared_if_exists(io, "s.db-wal", OpenFlags::Create).value();
  WalFile writer(io, shared), stale(io, shared);
  ASSERT_TRUE(stale.begin_read_tx().has_value());
  std::vector<Bytes> seen(images.size());
  std::vector<std::thread> readers;
  std::atomic<size_t> committed{0};
  for (size_t i = 1; i < images.size(); ++i) {
    ASSERT_TRUE(writer.begin_read_tx().has_value());
    ASSERT_TRUE(writer.begin_write_tx().has_value());
    // A second writer is refused while the lock is held.
    WalFile other(io, shared);
    ASSERT_TRUE(other.begin_read_tx().has_value());
    EXPECT_EQ(other.begin_write_tx().error(), NerthError::Busy());
    auto pages = diff_pages(images[i - 1], images[i]);
    // A reader started before the commit keeps the previous image on its own thread.
    WalFile before(io, shared);
    ASSERT_TRUE(before.begin_read_tx().has_value());
    ASSERT_TRUE(writer.commit_frames(pages, pages_of(images[i]), SyncMode::Normal).has_value());
    writer.end_write_tx();
    writer.end_read_tx();
    committed = i;
    readers.emplace_back([&, i, r = std::make_shared<WalFile>(io, shared)]() mutable {
      EXPECT_EQ(apply_log(*io, before, images[0]), images[i - 1]);
      ASSERT_TRUE(r->begin_read_tx().has_value());
      seen[i] = apply_log(*io, *r, images[0]);
    });
    readers.back().join();
  }
  for (size_t i = 1; i < images.size(); ++i) EXPECT_EQ(seen[i], images[i]) << i;
  EXPECT_EQ(apply_log(*io, stale, images[0]), images[0]);
  EXPECT_EQ(stale.begin_write_tx().error(), NerthError::BusySnapshot());
  EXPECT_EQ(stale.begin_write_tx().error().to_string(),
            "Database snapshot is stale. You must rollback and retry the whole transaction.");
  // No write lock was left behind: after a fresh read transaction the same connection writes.
  stale.end_read_tx();
  ASSERT_TRUE(stale.begin_read_tx().value());
  EXPECT_TRUE(stale.begin_write_tx().has_value());
  EXPECT_EQ(apply_log(*io, stale, images[0]), images.back());
}

// A reader sees the log's frames from the first on: a log of one frame serves it, and an empty
// log serves none (answered before any lookup).
TEST(WalSnapshotIsolation, FramesAreSeenFromTheFirst) {
  auto images = make_images(1);
  const Bytes page1(images[0].begin(), images[0].begin() + kPage);
  struct Case { size_t commits; std::optional<uint64_t> frame_of_page1; } cases[] = {
      {0, std::nullopt}, {1, 1}, {2, 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.commits);
    auto io = std::make_shared<MemoryIO>();
    put_file(*io, "f.db", images[0]);
    auto shared = WalFileShared::open_shared_if_exists(io, "f.db-wal", OpenFlags::Create).value();
    WalFile writer(io, shared);
    for (size_t c = 0; c < k.commits; ++c) {
      ASSERT_TRUE(writer.begin_read_tx().has_value());
      ASSERT_TRUE(writer.begin_write_tx().has_value());
      const CommitPage one[] = {{1, page1}};
      ASSERT_TRUE(writer.commit_frames(one, pages_of(images[0]), SyncMode::Normal).has_value());
      writer.end_write_tx();
      writer.end_read_tx();
    }
    WalFile reader(io, shared);
    ASSERT_TRUE(reader.begin_read_tx().has_value());
    EXPECT_EQ(reader.find_frame(1, std::nullopt).value(), k.frame_of_page1);
    EXPECT_EQ(reader.find_frame(2, std::nullopt).value(), std::nullopt);
    if (k.frame_of_page1) {
      EXPECT_EQ(reader.read_frame_bytes(*k.frame_of_page1).value(), page1);
    }
    reader.end_read_tx();
  }
}

TEST(WalSnapshotIsolation, ConcurrentReadersSeeOnlyWholeCommits) {
  auto images = make_images(6);
  auto io = std::make_shared<MemoryIO>();
  put_file(*io, "m.db", images[0]);
  auto shared = WalFileShared::open_shared_if_exists(io, "m.db-wal", OpenFlags::Create).value();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      WalFile r(io, shared);
      size_t last = 0;
      while (!done.load() || reads.load() < 30) {
        if (!r.begin_read_tx().has_value()) {
          ++bad;
          return;
        }
        Bytes first = apply_log(*io, r, images[0]);
        Bytes again = apply_log(*io, r, images[0]);  // the snapshot does not move under the reader
        size_t idx = std::find(images.begin(), images.end(), first) - images.begin();
        if (first != again || idx == images.size() || idx < last) ++bad;
        last = idx;
        r.end_read_tx();
        ++reads;
      }
    });
  }
  WalFile writer(io, shared);
  for (size_t i = 1; i < images.size(); ++i) {
    ASSERT_TRUE(writer.begin_read_tx().has_value());
    ASSERT_TRUE(writer.begin_write_tx().has_value());
    auto pages = diff_pages(images[i - 1], images[i]);
    ASSERT_TRUE(writer.commit_frames(pages, pages_of(images[i]), SyncMode::Full).has_value());
    writer.end_write_tx();
    writer.end_read_tx();
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- Crashes ----

// Runs the commits of `images` through a fault back end that crashes at the n-th operation of
// `op` (n = 0: no fault), recovers, and checks that the recovered image is one of the committed ones:
// at least every commit that returned success under Full, never a commit that did not finish.
struct CrashOutcome {
  bool crashed = false;      // the armed fault fired and the machine went down after it
  size_t commit = 0;         // the commit during which it fired
  bool failed = false;       // that commit reported the fault
  uint64_t writes = 0;       // operations the whole run issued (counted for n = 0)
  uint64_t syncs = 0;
};

CrashOutcome crash_run(const std::vector<Bytes>& images, FaultIO::Op op, uint64_t n, SyncMode mode,
                       bool torn = false) {
  auto mem = std::make_shared<MemoryIO>();
  auto io = std::make_shared<FaultIO>(mem);
  {
    auto f = put_file(*io, "k.db", images[0]);
    auto s = f->sync(Completion::new_sync([](CompletionOutcome) {}), SyncKind::Fsync);
    EXPECT_TRUE(s.has_value() && io->wait_for_completion(*s).has_value());
  }
  io->reset_counts();
  // Arm the crash: the n-th operation of the kind fails (torn: only part of the write reaches the
  // file), and the machine goes down right after the commit that issued it.
  if (n > 0) {
    if (torn)
      io->short_write_nth(n, 700);
    else
      io->fail_nth(op, n, CompletionError::IOError{IOErrorKind::Other, op == FaultIO::Op::Sync ? "sync" : "write"});
  }
  auto shared = WalFileShared::open_shared_if_exists(io, "k.db-wal", OpenFlags::Create).value();
  WalFile wal(io, shared);
  size_t succeeded = 0;
  CrashOutcome outcome;
  for (size_t i = 1; i < images.size() && !outcome.crashed; ++i) {
    if (!wal.begin_read_tx().has_value()) break;
    if (!wal.begin_write_tx().has_value()) break;
    auto pages = diff_pages(images[i - 1], images[i]);
    auto r = wal.commit_frames(pages, pages_of(images[i]), mode);
    if (r.has_value()) succeeded = i;
    wal.end_write_tx();
    wal.end_read_tx();
    if (n > 0 && io->count(op) >= n) {
      io->crash();
      outcome.crashed = true;
      outcome.commit = i;
      outcome.failed = !r.has_value();
    } else {
      EXPECT_TRUE(r.has_value()) << "a commit failed with no fault fired; n=" << n;
    }
  }
  outcome.writes = io->count(FaultIO::Op::Write);
  outcome.syncs = io->count(FaultIO::Op::Sync);
  if (!outcome.crashed) io->crash();
  // Restart: reopen both files through the same back end and recover.
  auto db_file = io->open_file("k.db", OpenFlags::None, false).value();
  auto recovered = WalFileShared::open_shared_if_exists(io, "k.db-wal", OpenFlags::Create).value();
  WalFile reader(io, recovered);
  EXPECT_TRUE(reader.begin_read_tx().has_value());
  Bytes image = apply_log(*io, reader, get_file(*io, *db_file));
  size_t found = images.size();
  for (size_t i = 0; i < images.size(); ++i)
    if (images[i] == image) found = i;
  EXPECT_LT(found, images.size()) << "recovered image is no committed state; n=" << n;
  if (mode == SyncMode::Full) {
    EXPECT_GE(found, succeeded) << "a successful commit was lost; n=" << n;
  }
  EXPECT_LE(found, succeeded) << "an unfinished commit reappeared; n=" << n;
  std::string integrity;
  rows_of_image(image, "SELECT count(*) FROM t", &integrity);
  EXPECT_EQ(integrity, "ok") << n;
  return outcome;
}

// Every write and every sync the commits issue is, in turn, the one the machine crashes at: a run
// without faults counts them, and each armed run must crash where it says.
TEST(WalCrash, EveryWriteAndSyncUnderFullAndNormal) {
  auto images = make_images(4);
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal}) {
    CrashOutcome clean = crash_run(images, FaultIO::Op::Write, 0, mode);
    ASSERT_FALSE(clean.crashed);
    struct Kind { FaultIO::Op op; bool torn; uint64_t total; const char* name; } kinds[] = {
        {FaultIO::Op::Write, false, clean.writes, "write"},
        {FaultIO::Op::Write, true, clean.writes, "torn write"},
        {FaultIO::Op::Sync, false, clean.syncs, "sync"}};
    for (const Kind& k : kinds) {
      ASSERT_GT(k.total, 0u) << k.name;
      std::vector<int> per_commit(images.size(), 0);
      for (uint64_t n = 1; n <= k.total; ++n) {
        SCOPED_TRACE(fmt::format("mode {} {} n {}", int(mode), k.name, n));
        CrashOutcome o = crash_run(images, k.op, n, mode, k.torn);
        EXPECT_TRUE(o.crashed) << "the run never reached the armed operation";
        EXPECT_TRUE(o.failed) << "the commit that issued the armed operation did not report its fault";
        if (o.crashed) ++per_commit[o.commit];
      }
      std::string where;
      for (size_t i = 1; i < per_commit.size(); ++i) where += fmt::format(" commit {}: {};", i, per_commit[i]);
      fmt::print("crash points, sync mode {}, {}: {} runs,{}\n", int(mode), k.name, k.total, where);
    }
  }
}

TEST(WalCommit, FailedSyncNeverReappearsAndFailedDiscardRefusesWrites) {
  auto images = make_images(2);
  auto io = std::make_shared<FaultIO>(std::make_shared<MemoryIO>());
  put_file(*io, "f.db", images[0]);
  auto shared = WalFileShared::open_shared_if_exists(io, "f.db-wal", OpenFlags::Create).value();
  WalFile wal(io, shared);
  ASSERT_TRUE(wal.begin_read_tx().has_value());
  ASSERT_TRUE(wal.begin_write_tx().has_value());
  // Syncs: 1 the header, 2 the frames (fails), 3 the discard (fails too).
  io->fail_nth(FaultIO::Op::Sync, 2, CompletionError::IOError{IOErrorKind::Other, "sync"});
  io->fail_nth(FaultIO::Op::Sync, 3, CompletionError::IOError{IOErrorKind::Other, "sync"});
  auto pages = diff_pages(images[0], images[1]);
  auto r = wal.commit_frames(pages, pages_of(images[1]), SyncMode::Full);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "I/O error (sync): other error");
  EXPECT_EQ(shared->load_snapshot().max_frame, 0u);
  auto again = wal.commit_frames(pages, pages_of(images[1]), SyncMode::Full);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(),
            "Internal error: the write-ahead log could not discard a failed commit; reopen the database before writing");
  wal.end_write_tx();
  EXPECT_FALSE(wal.begin_write_tx().has_value());
  // Whatever reached the file is not replayed by a fresh open.
  auto reopened = WalFileShared::build_shared_wal(shared->file(), *io).value();
  EXPECT_EQ(reopened->load_snapshot().max_frame, 0u);
}

}  // namespace
}  // namespace vantu::core::storage::wal
