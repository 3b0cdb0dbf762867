// Closing a database: when the last handle of a file's Database goes, the log is copied back and
// emptied, so the database file alone holds every committed row; a handle that still uses the file
// keeps the log as it is; a close-time checkpoint cut short by an I/O error or a crash loses no
// committed row.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using namespace test_sql;
namespace fs = std::filesystem;

constexpr int kRows = 300;
constexpr const char* kSetup = "PRAGMA page_size = 1024; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX t_b ON t(b);";

std::string insert_rows(int from, int to) {
  return fmt::format(
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO t SELECT i, printf('row %05d %s', i, hex(zeroblob(20))) FROM n; COMMIT;",
      from, to);
}

constexpr const char* kSummary = "SELECT count(*), sum(a), min(b), max(b) FROM t";

std::string expected_summary(int rows) {
  return fmt::format("{},{},row 00001 {},row {:05d} {};", rows, rows * (rows + 1) / 2, std::string(40, '0'), rows,
                     std::string(40, '0'));
}

// Rows written with automatic checkpoints off, so that they sit in the log when the handles go.
void write_rows(const std::shared_ptr<Connection>& conn, int from, int to) {
  conn->counters()->wal_auto_actions &= uint8_t(~storage::wal::kWalAutoCheckpoint);
  ASSERT_EQ(exec(conn, insert_rows(from, to)), "ok");
}

uint64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

TEST(CloseCheckpoint, LastHandleLeavesAnEmptyLogAndTheFileHoldsEveryRow) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/c.db";
  {
    auto db = open_db(path);
    auto conn = connect(db);
    ASSERT_TRUE(conn);
    ASSERT_EQ(exec(conn, kSetup), "ok");
    write_rows(conn, 1, kRows);
    ASSERT_GT(file_size_or_zero(path + "-wal"), 32u) << "the rows are in the log before the close";
  }
  EXPECT_EQ(file_size_or_zero(path + "-wal"), 0u);
  // The database file alone, without any log beside it, holds every row and passes SQLite's check.
  const std::string copy = dir.path() + "/copy.db";
  fs::copy_file(path, copy);
  {
    peer::Db lite(copy, true);
    EXPECT_EQ(lite.rows("PRAGMA integrity_check")[0][0].bytes, "ok");
    auto summary = lite.rows("SELECT count(*), sum(a) FROM t");
    EXPECT_EQ(summary[0][0].i, kRows);
    EXPECT_EQ(summary[0][1].i, kRows * (kRows + 1) / 2);
  }
  // The next open finds no log to read, and the rows.
  auto db = open_db(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->shared_wal()->load_snapshot().max_frame, 0u);
  auto conn = connect(db);
  EXPECT_EQ(rows(conn, kSummary), expected_summary(kRows));
}

TEST(CloseCheckpoint, AHandleStillOpenKeepsTheLog) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/two.db";
  auto first_db = open_db(path);
  auto first = connect(first_db);
  auto second_db = open_db(path);
  auto second = connect(second_db);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first_db.get(), second_db.get());
  ASSERT_EQ(exec(first, kSetup), "ok");
  write_rows(first, 1, kRows);
  const uint64_t log = file_size_or_zero(path + "-wal");
  ASSERT_GT(log, 32u);
  // The first user goes, in either order of its handles: the second still reads the log.
  first.reset();
  first_db.reset();
  EXPECT_EQ(file_size_or_zero(path + "-wal"), log);
  EXPECT_EQ(rows(second, kSummary), expected_summary(kRows));
  // The last one: a connection released before its Database handle, then the handle.
  second.reset();
  EXPECT_EQ(file_size_or_zero(path + "-wal"), log);
  second_db.reset();
  EXPECT_EQ(file_size_or_zero(path + "-wal"), 0u);
}

// One close on a fresh in-memory file system behind a fault back end: rows 1..kRows committed and
// checkpointed, rows kRows+1..2*kRows committed in the log only; `arm` sets the fault for the
// close-time checkpoint. After the close (and a crash when `crash` is set) the file opens again
// with every committed row. Answers how many writes, syncs and truncations the close issued.
struct CloseOps {
  uint64_t writes = 0, syncs = 0, truncates = 0;
};
CloseOps close_with_fault(const std::function<void(FaultIO&)>& arm, bool crash, const std::string& trace) {
  SCOPED_TRACE(trace);
  auto io = std::make_shared<FaultIO>(std::make_shared<MemoryIO>());
  io->track_unsynced(true);
  static int serial = 0;
  const std::string path = fmt::format("fault-close-{}.db", ++serial);
  CloseOps ops;
  {
    auto db = Database::open_file(io, path, OpenFlags::Create);
    EXPECT_TRUE(db);
    if (!db) return ops;
    auto conn = (*db)->connect();
    EXPECT_TRUE(conn);
    if (!conn) return ops;
    EXPECT_EQ(exec(*conn, kSetup), "ok");
    write_rows(*conn, 1, kRows);
    EXPECT_TRUE((*conn)->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}).has_value());
    write_rows(*conn, kRows + 1, 2 * kRows);
    io->reset_counts();
    arm(*io);
  }
  ops = {io->count(FaultIO::Op::Write), io->count(FaultIO::Op::Sync), io->count(FaultIO::Op::Truncate)};
  io->clear_faults();
  if (crash) io->crash();
  auto db = Database::open_file(io, path, OpenFlags::Create);
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return ops;
  auto conn = (*db)->connect();
  EXPECT_TRUE(conn);
  if (!conn) return ops;
  EXPECT_EQ(rows(*conn, kSummary), expected_summary(2 * kRows));
  EXPECT_EQ(rows(*conn, "PRAGMA integrity_check"), "ok;");
  return ops;
}

TEST(CloseCheckpoint, FailureOrCrashDuringTheCloseLosesNoCommittedRow) {
  using Op = FaultIO::Op;
  const CloseOps clean = close_with_fault([](FaultIO&) {}, true, "no fault");
  // The close copies the log back (writes), makes it durable (syncs) and empties the log.
  ASSERT_GT(clean.writes, 0u);
  ASSERT_GT(clean.syncs, 0u);
  ASSERT_GT(clean.truncates, 0u);
  struct Kind {
    Op op;
    uint64_t issued;
  } kinds[] = {{Op::Write, clean.writes}, {Op::Sync, clean.syncs}, {Op::Truncate, clean.truncates}};
  const CompletionError error = CompletionError::IOError{IOErrorKind::Other, "injected"};
  for (const Kind& kind : kinds) {
    for (uint64_t n = 1; n <= kind.issued; ++n) {
      const std::string at = fmt::format("op={} n={}", int(kind.op), n);
      close_with_fault([&](FaultIO& io) { io.fail_nth(kind.op, n, error); }, false, "fail " + at);
      close_with_fault([&](FaultIO& io) { io.fail_nth(kind.op, n, error); }, true, "fail then crash " + at);
      for (const bool keep_all : {false, true}) {
        close_with_fault(
            [&](FaultIO& io) {
              io.crash_at(kind.op, n, [keep_all](uint64_t unsynced) { return keep_all ? unsynced : unsynced / 2; });
            },
            false, fmt::format("crash {} keep_all={}", at, keep_all));
      }
    }
  }
}

}  // namespace
}  // namespace vantu::core
