// The copy of a checkpoint: pages the checkpointing connection holds clean with exactly the image of
// their newest frame are written from its cache, without a read of the log; everything goes to the
// database file in batches of at most 16 pages, one vectored write per run of consecutive pages.
// libsqlite3 (a black box) reads the database file alone afterwards.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/storage/testing/io_files.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using namespace test_sql;
using K = storage::wal::CheckpointMode::Kind;

// Rows from..to, each about 300 bytes, in one transaction.
std::string insert_rows(int from, int to) {
  return fmt::format(
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO t SELECT i, printf('%06d', i) || hex(zeroblob(147)) FROM n; COMMIT;",
      from, to);
}

// What libsqlite3 reads from the database file alone (the log left out).
std::string sqlite_reads_db_file(IO& io, const std::string& name) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/c.db";
  peer::write_file(path, peer::get_file(io, name));
  peer::Db db(path, false);
  return db.scalar_text("PRAGMA integrity_check") + " " +
         db.scalar_text("SELECT count(*) || ',' || sum(a) || ',' || sum(length(b)) FROM t");
}

TEST(CheckpointCopy, CachedPagesAreNotReadAgainAndBatchesAreVectored) {
  auto io = std::make_shared<FaultIO>(std::make_shared<MemoryIO>());
  auto db = Database::open_file(io, "copy.db", OpenFlags::Create);
  ASSERT_TRUE(db) << db.error().to_string();
  auto writer = connect(*db);
  ASSERT_TRUE(writer);
  ASSERT_EQ(exec(writer, "PRAGMA page_size = 1024; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"), "ok");
  // About 780 pages, numbered from 1 without a gap: batches of 16 pages, one run each.
  ASSERT_EQ(exec(writer, insert_rows(1, 2400)), "ok");
  const uint64_t pages = uint64_t(std::stoll(rows(writer, "PRAGMA page_count").substr(0, 10)));
  ASSERT_GT(pages, 512u);
  ASSERT_LT(pages, 1000u);

  // The writer's cache holds every page it committed.
  io->reset_counts();
  auto warm = writer->checkpoint({K::Truncate, std::nullopt});
  ASSERT_TRUE(warm.has_value()) << warm.error().to_string();
  EXPECT_GT(warm->wal_checkpoint_backfilled, 0u);
  // The one read is the database header's, before the file is cut to its size.
  EXPECT_EQ(io->count(FaultIO::Op::Read), 1u) << "pages held clean in the cache were read from the log";
  EXPECT_EQ(io->count(FaultIO::Op::Write), (pages + 15) / 16) << "pages 1-16, 17-32, ... " << pages << ", one write each";
  EXPECT_EQ(sqlite_reads_db_file(*io, "copy.db"), "ok 2400,2881200,720000");

  // Another connection holds none of the changed pages: every frame is read from the log, and
  // the batches still go out as runs.
  auto other = connect(*db);
  ASSERT_TRUE(other);
  ASSERT_EQ(rows(other, "SELECT count(*) FROM t"), "2400;");
  ASSERT_EQ(exec(writer, "UPDATE t SET b = upper(b) WHERE a % 3 = 0"), "ok");
  ASSERT_EQ(exec(writer, insert_rows(2401, 2700)), "ok");
  io->reset_counts();
  auto cold = other->checkpoint({K::Truncate, std::nullopt});
  ASSERT_TRUE(cold.has_value()) << cold.error().to_string();
  EXPECT_GT(io->count(FaultIO::Op::Read), 100u);
  EXPECT_LT(io->count(FaultIO::Op::Write), io->count(FaultIO::Op::Read)) << "one write per page";
  EXPECT_EQ(sqlite_reads_db_file(*io, "copy.db"), "ok 2700,3646350,810000");
}

// A transaction larger than the cache spills its pages into the log. A spill write that fails
// ends the statement with its error (the pages it was writing stay unspilled); the transaction
// rolls back to the committed rows, and the next one, spilling again, commits whole.
TEST(CheckpointCopy, AFailedSpillWriteEndsTheStatement) {
  auto io = std::make_shared<FaultIO>(std::make_shared<MemoryIO>());
  auto db = Database::open_file(io, "spill.db", OpenFlags::Create);
  ASSERT_TRUE(db) << db.error().to_string();
  auto c = connect(*db);
  ASSERT_TRUE(c);
  ASSERT_EQ(exec(c, "PRAGMA page_size = 1024; PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                    "PRAGMA cache_size = 200; "
                    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"),
            "ok");
  ASSERT_EQ(exec(c, insert_rows(1, 100)), "ok");
  ASSERT_EQ(exec(c, "BEGIN"), "ok");
  io->reset_counts();
  io->fail_nth(FaultIO::Op::Write, 1, CompletionError::IOError{IOErrorKind::Other, "spill"});
  EXPECT_NE(exec(c, "WITH RECURSIVE n(i) AS (SELECT 101 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                    "INSERT INTO t SELECT i, printf('%06d', i) || hex(zeroblob(147)) FROM n"),
            "ok");
  ASSERT_EQ(exec(c, "ROLLBACK"), "ok");
  EXPECT_EQ(rows(c, "SELECT count(*), sum(a) FROM t"), "100,5050;");
  ASSERT_EQ(exec(c, insert_rows(101, 3000)), "ok");
  EXPECT_EQ(rows(c, "SELECT count(*), sum(a) FROM t"), "3000,4501500;");
  ASSERT_TRUE(c->checkpoint({K::Truncate, std::nullopt}).has_value());
  EXPECT_EQ(sqlite_reads_db_file(*io, "spill.db"), "ok 3000,4501500,900000");
}

}  // namespace
}  // namespace vantu::core
