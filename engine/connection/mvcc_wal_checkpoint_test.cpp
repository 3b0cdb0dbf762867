// PRAGMA wal_checkpoint on an MVCC database: without a mode (or with a name that is no mode) it
// runs the TRUNCATE checkpoint of the store, FULL and RESTART run it too, and PASSIVE is refused
// unless the database was opened with passive store checkpoints. Each run empties the logical log
// and the write-ahead log; a refused one leaves both as they were.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/pager/journal_mode.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using test_sql::exec;
using test_sql::rows;

uintmax_t size_of(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

TEST(MvccWalCheckpoint, ModesOfThePragma) {
  const std::string passive_refused = NerthError::InvalidArgument("PASSIVE checkpoint requires experimental_mvcc_passive_checkpoint").to_string();
  struct Case {
    bool passive_feature;
    const char* sql;
    const char* want;  // the row, or the error
  } cases[] = {
      {false, "PRAGMA wal_checkpoint", "0,0,0;"},
      {false, "PRAGMA wal_checkpoint(TRUNCATE)", "0,0,0;"},
      {false, "PRAGMA wal_checkpoint(full)", "0,0,0;"},
      {false, "PRAGMA wal_checkpoint(RESTART)", "0,0,0;"},
      {false, "PRAGMA wal_checkpoint(bogus)", "0,0,0;"},
      {false, "PRAGMA wal_checkpoint(5)", "0,0,0;"},
      {false, "PRAGMA main.wal_checkpoint", "0,0,0;"},
      {false, "PRAGMA wal_checkpoint(PASSIVE)", nullptr},
      {false, "PRAGMA wal_checkpoint(passive)", nullptr},
      {true, "PRAGMA wal_checkpoint(PASSIVE)", "0,0,0;"},
      {true, "PRAGMA wal_checkpoint(TRUNCATE)", "0,0,0;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + (c.passive_feature ? " (passive checkpoints on)" : ""));
    peer::TempDir dir;
    const std::string path = dir.path() + "/w.db";
    DatabaseOpts opts;
    opts.mvcc_passive_checkpoint = c.passive_feature;
    auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = *(*db)->connect();
    ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT); CREATE INDEX t_k ON t(k)"), "ok");
    ASSERT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
    ASSERT_EQ(exec(conn, "INSERT INTO t(k) VALUES ('a'), ('b'); CREATE TABLE u(x); INSERT INTO u VALUES (1)"), "ok");
    const auto log = size_of(storage::logical_log_path(path));
    ASSERT_GT(log, 0u);

    const std::string got = rows(conn, c.sql);
    if (!c.want) {
      EXPECT_EQ(got, passive_refused);
      EXPECT_EQ(size_of(storage::logical_log_path(path)), log) << "nothing was checkpointed";
      continue;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(size_of(storage::logical_log_path(path)), 0u);
    if (!c.passive_feature) EXPECT_EQ(size_of(path + "-wal"), 0u) << "the write-ahead log is truncated";
    // The file alone holds the rows (every frame was copied back): libsqlite3 reads them from a
    // copy with the version bytes at 1.
    auto bytes = peer::read_file(path);
    bytes[18] = bytes[19] = 1;
    const std::string copy = dir.path() + "/copy.db";
    peer::write_file(copy, bytes);
    peer::Db lite(copy, false);
    EXPECT_EQ(lite.rows_text("PRAGMA integrity_check"), "ok;");
    EXPECT_EQ(lite.rows_text("SELECT id, k FROM t INDEXED BY t_k"), "1,a;2,b;");
    EXPECT_EQ(lite.rows_text("SELECT x FROM u"), "1;");
  }
}

}  // namespace
}  // namespace vantu::core
