// MVCC commits through connections: a writer that began before another connection's committed
// schema change fails to commit with SchemaConflict and leaves nothing behind, before and after a
// reopen; an encrypted database writes its logical log encrypted and replays it when reopened with
// its key; a connection made to capture portable changes writes them into its commits' frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/unix.hpp"
#include "engine/mvcc/persistent_storage/logical_log.hpp"
#include "engine/storage/pager/journal_mode.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using test_sql::exec;
using test_sql::rows;

std::shared_ptr<Connection> connect_to(const std::string& path) {
  auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, DatabaseOpts{});
  EXPECT_TRUE(db) << db.error().to_string();
  auto c = (*db)->connect();
  EXPECT_TRUE(c) << c.error().to_string();
  return *c;
}

TEST(MvccSchemaConflict, WriterThatBeganBeforeASchemaChangeFailsAndLeavesNothing) {
  struct Case {
    const char* ddl;  // run by the other connection while the writer's transaction is open
  } cases[] = {{"CREATE TABLE u(x)"}, {"CREATE INDEX t_v ON t(v)"}, {"DROP TABLE side"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ddl);
    peer::TempDir dir;
    const std::string path = dir.path() + "/s.db";
    {
      auto a = connect_to(path);
      ASSERT_EQ(exec(a, "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER); CREATE TABLE side(y); INSERT INTO t VALUES (1, 10)"), "ok");
      ASSERT_EQ(rows(a, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
      auto b = a->db()->connect().value();
      ASSERT_EQ(exec(a, "BEGIN CONCURRENT"), "ok");
      ASSERT_EQ(exec(a, "INSERT INTO t VALUES (2, 20)"), "ok");
      ASSERT_EQ(exec(b, c.ddl), "ok");
      EXPECT_EQ(exec(a, "COMMIT"), NerthError::SchemaConflict().to_string());
      (void)exec(a, "ROLLBACK");
      EXPECT_EQ(rows(b, "SELECT id, v FROM t ORDER BY id"), "1,10;");
      // The connection goes on: a new transaction on the new schema commits.
      ASSERT_EQ(exec(a, "INSERT INTO t VALUES (3, 30)"), "ok");
      EXPECT_EQ(rows(b, "SELECT id, v FROM t ORDER BY id"), "1,10;3,30;");
    }
    auto again = connect_to(path);
    EXPECT_EQ(rows(again, "SELECT id, v FROM t ORDER BY id"), "1,10;3,30;");
  }
}

TEST(MvccEncryptedDatabase, LogIsEncryptedAndReplayedWithTheKey) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/e.db";
  const std::string key = "b1bbfda4f589dc9daaf004fe21111e00dc00c98237102f5c7002a5669fc76327";
  DatabaseOpts opts;
  opts.encryption = true;
  {
    auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = *(*db)->connect();
    ASSERT_EQ(exec(conn, "PRAGMA cipher = 'aegis256'"), "ok");
    ASSERT_EQ(exec(conn, "PRAGMA hexkey = '" + key + "'"), "ok");
    ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)"), "ok");
    ASSERT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
    ASSERT_EQ(exec(conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                         "  INSERT INTO t SELECT i, 'log-marker-' || i FROM n"),
              "ok");
    ASSERT_EQ(exec(conn, "CREATE TABLE later(x); INSERT INTO later VALUES ('log-marker-later')"), "ok");
  }
  const std::string log = [&] {
    std::ifstream f(storage::logical_log_path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  EXPECT_GT(log.size(), 3000u * 15) << "the rows are in the log, not yet in the file";
  EXPECT_EQ(log.find("log-marker-"), std::string::npos);
  EXPECT_EQ(log.find("CREATE TABLE later"), std::string::npos);

  auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts, EncryptionOpts{"aegis256", key});
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = *(*db)->connect();
  EXPECT_EQ(rows(conn, "SELECT count(*), min(body), max(id) FROM t"), "3000,log-marker-1,3000;");
  EXPECT_EQ(rows(conn, "SELECT x FROM later"), "log-marker-later;");
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

bool has(std::span<const uint8_t> b, std::string_view s) {
  return std::search(b.begin(), b.end(), s.begin(), s.end()) != b.end();
}

TEST(MvccPortableChanges, CapturingConnectionWritesThemIntoItsFrames) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/p.db";
  {
    auto a = connect_to(path);
    ASSERT_EQ(exec(a, "CREATE TABLE old(x)"), "ok");
    ASSERT_EQ(rows(a, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
    ASSERT_EQ(exec(a, "INSERT INTO old VALUES (1)"), "ok");  // a plain frame: the log is version 2
    auto b = a->db()->connect_capturing_portable_changes();
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_TRUE((*b)->captures_portable_changes());
    EXPECT_FALSE(a->captures_portable_changes());
    (*b)->set_mvcc_log_meta("app", "meta-value");
    ASSERT_EQ(exec(*b, "CREATE TABLE items(id INTEGER PRIMARY KEY, v TEXT)"), "ok");
    ASSERT_EQ(exec(*b, "INSERT INTO items VALUES (1, 'a'); INSERT INTO old VALUES (2)"), "ok");
    ASSERT_EQ(exec(a, "INSERT INTO items VALUES (2, 'b')"), "ok");
    ASSERT_EQ(exec(*b, "DROP TABLE items"), "ok");
  }
  const auto img = file_bytes(storage::logical_log_path(path));
  auto log = mvcc::log::scan_frames(img);
  ASSERT_TRUE(log.has_value()) << log.error().to_string();
  EXPECT_EQ(img[4], 3) << "raised to version 3 before the first capturing frame";
  // Frames: a's insert, b's CREATE, b's two inserts (one commit each), a's insert, b's DROP.
  ASSERT_EQ(log->frames.size(), 6u);
  const bool extended[] = {false, true, true, true, false, true};
  for (size_t i = 0; i < 6; i++) EXPECT_EQ(!log->frames[i].portable_changes.empty(), extended[i]) << i;
  // b's frames carry the metadata and name the tables they write; the DROP is carried too.
  EXPECT_TRUE(has(log->frames[2].portable_changes, "items"));
  EXPECT_TRUE(has(log->frames[3].portable_changes, "old"));
  for (size_t i : {size_t(1), size_t(2), size_t(3), size_t(5)})
    EXPECT_TRUE(has(log->frames[i].portable_changes, "meta-value") && has(log->frames[i].portable_changes, "app")) << i;
  EXPECT_TRUE(has(log->frames[5].portable_changes, "meta-value"));
  auto again = connect_to(path);
  EXPECT_EQ(rows(again, "SELECT x FROM old ORDER BY x"), "1;2;");
  EXPECT_EQ(rows(again, "SELECT count(*) FROM sqlite_schema WHERE name = 'items'"), "0;");
}

}  // namespace
}  // namespace vantu::core
namespace vantu::core {
namespace {
TEST(MvccPortableChanges, ProbeDeleteAndDrop) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/p.db";
  auto a = connect_to(path);
  ASSERT_EQ(exec(a, "CREATE TABLE t(x)"), "ok");
  ASSERT_EQ(rows(a, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
  auto b = a->db()->connect_capturing_portable_changes().value();
  ASSERT_EQ(exec(b, "INSERT INTO t VALUES (1),(2)"), "ok");
  ASSERT_EQ(exec(b, "CREATE TABLE w(p TEXT PRIMARY KEY, q) WITHOUT ROWID"), "ok");
  EXPECT_EQ(exec(b, "INSERT INTO w VALUES ('a', 1)"), "ok");
  EXPECT_EQ(exec(b, "BEGIN; DELETE FROM t; DROP TABLE t; COMMIT"), "ok");
}
}
}
