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

std::shared_ptr<Connection> connect_to(const std::string& path, DatabaseOpts opts = {}) {
  auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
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


// A capturing connection's deletions of rows of user tables carry the values of each table's key
// as its schema declares it: an INTEGER PRIMARY KEY or no declared key gives the rowid, a declared
// key its columns in key order (a stored column's place in the record, generated columns left out),
// for tables made before MVCC, under MVCC, and dropped by the deleting transaction.
TEST(MvccPortableChanges, DeletedRowsCarryTheirTablesKey) {
  auto rec = [](std::vector<Value> v) {
    auto r = ImmutableRecord::from_values(std::span<const Value>(v)).value();
    auto p = r.get_payload();
    return std::vector<uint8_t>(p.begin(), p.end());
  };
  struct Deleted {
    int64_t rowid;
    std::vector<uint8_t> pk;
  };
  struct Case {
    const char* name;
    const char* before_mvcc;  // run before the switch to MVCC
    const char* setup;        // run by the other connection under MVCC
    const char* del;          // run by the capturing connection
    std::vector<Deleted> want;
  } cases[] = {
      {"INTEGER PRIMARY KEY", "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (4, 'x'), (9, 'y')", "",
       "DELETE FROM t WHERE id = 9", {{9, rec({Value::integer(9)})}}},
      {"no declared key", "", "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2), (3, 4)", "DELETE FROM t",
       {{1, rec({Value::integer(1)})}, {2, rec({Value::integer(2)})}}},
      {"composite key in key order", "",
       "CREATE TABLE t(a TEXT, b INT, c, PRIMARY KEY (b, a)); INSERT INTO t VALUES ('p', 1, 'c1'), ('q', 2, 'c2')",
       "DELETE FROM t WHERE b = 2", {{2, rec({Value::integer(2), Value::from_text("q")})}}},
      {"generated column before the key", "",
       "CREATE TABLE t(x, v AS (x * 2) VIRTUAL, id TEXT PRIMARY KEY); INSERT INTO t(x, id) VALUES (5, 'k')",
       "DELETE FROM t", {{1, rec({Value::from_text("k")})}}},
      // The checkpoint gives the table and its indexes root pages; the table is then logged under
      // an id one of its indexes had before.
      {"checkpointed table made under MVCC", "",
       "CREATE TABLE t(a, b UNIQUE, PRIMARY KEY (a)); INSERT INTO t VALUES ('r', 1), ('s', 2); PRAGMA wal_checkpoint(TRUNCATE)",
       "DELETE FROM t WHERE a = 's'", {{2, rec({Value::from_text("s")})}}},
      {"deleted and dropped in one transaction", "CREATE TABLE t(a, b PRIMARY KEY); INSERT INTO t VALUES (1, 'd')",
       "INSERT INTO t VALUES (2, 'e')", "BEGIN; DELETE FROM t; DROP TABLE t; COMMIT",
       {{1, rec({Value::from_text("d")})}, {2, rec({Value::from_text("e")})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer::TempDir dir;
    const std::string path = dir.path() + "/k.db";
    DatabaseOpts opts;
    opts.generated_columns = true;
    {
      auto a = connect_to(path, opts);
      if (*c.before_mvcc) { ASSERT_EQ(exec(a, c.before_mvcc), "ok"); }
      ASSERT_EQ(rows(a, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
      if (*c.setup) { ASSERT_EQ(exec(a, c.setup), "ok"); }
      auto b = a->db()->connect_capturing_portable_changes().value();
      ASSERT_EQ(exec(b, c.del), "ok");
    }
    const auto img = file_bytes(storage::logical_log_path(path));
    auto log = mvcc::log::scan_frames(img);
    ASSERT_TRUE(log.has_value()) << log.error().to_string();
    ASSERT_FALSE(log->frames.empty());
    std::vector<Deleted> got;
    for (const auto& op : log->frames.back().ops)
      if (op.tag == mvcc::log::OpTag::DeleteTableRow && op.table_id != -1) got.push_back({op.rowid, op.pk_record});
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].rowid, c.want[i].rowid) << i;
      EXPECT_EQ(got[i].pk, c.want[i].pk) << i;
    }
    EXPECT_TRUE(has(log->frames.back().portable_changes, "t")) << "the frame names the table";
    auto again = connect_to(path, opts);
    EXPECT_EQ(rows(again, "PRAGMA integrity_check"), "ok;");
  }
}

}  // namespace
}  // namespace vantu::core
