// SAVEPOINT, RELEASE and ROLLBACK TO in MVCC journal mode: the same scripts run here and in
// libsqlite3 on a WAL twin give the same outcomes and rows (indexes, header fields, AUTOINCREMENT
// and schema changes included), and a reopen replays only what was committed; a write taken back
// by ROLLBACK TO no longer conflicts with another transaction, while the writes kept still do.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using test_sql::exec;
using test_sql::open_conn;
using test_sql::rows;

constexpr const char* kSetup =
    "CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v);"
    "CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, w TEXT);"
    "INSERT INTO t VALUES (10, 'j'), (11, 'k'); INSERT INTO a(w) VALUES ('first');";

// What a script leaves, read the same way on both sides.
constexpr const char* kViews[] = {
    "SELECT x, v FROM t ORDER BY x",
    "SELECT v FROM t INDEXED BY t_v WHERE v >= 'a'",
    "SELECT id, w FROM a ORDER BY id",
    "SELECT name, seq FROM sqlite_sequence",
    "PRAGMA user_version",
    "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '__vantu%' "
    "ORDER BY name",
};

std::string sqlite_rows(sqlite3* db, const char* sql) {
  std::string out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return "error";
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      out += (i ? "," : "") + (t ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL"));
    }
    out += ";";
  }
  sqlite3_finalize(st);
  return out;
}

TEST(MvccSavepoints, ScriptsAgreeWithSqliteOnAWalTwin) {
  // Each script ends with the connection closed: a transaction still open is rolled back.
  const std::vector<std::vector<std::string>> scripts = {
      {"BEGIN", "INSERT INTO t VALUES (1, 'a')", "SAVEPOINT s", "INSERT INTO t VALUES (2, 'b')", "ROLLBACK TO s",
       "INSERT INTO t VALUES (3, 'c')", "RELEASE s", "COMMIT"},
      // A SAVEPOINT outside a transaction begins one; its RELEASE commits.
      {"SAVEPOINT a", "INSERT INTO t VALUES (1, 'a')", "RELEASE a", "INSERT INTO t VALUES (2, 'b')"},
      {"SAVEPOINT a", "INSERT INTO t VALUES (1, 'a')", "SAVEPOINT b", "INSERT INTO t VALUES (2, 'b')", "ROLLBACK TO a",
       "INSERT INTO t VALUES (3, 'c')", "ROLLBACK TO a", "RELEASE a"},
      {"BEGIN", "SAVEPOINT a", "SAVEPOINT b", "SAVEPOINT a", "INSERT INTO t VALUES (4, 'd')", "RELEASE a",
       "ROLLBACK TO b", "RELEASE a", "RELEASE a", "COMMIT"},
      {"RELEASE x", "ROLLBACK TO x", "BEGIN", "SAVEPOINT Abc", "INSERT INTO t VALUES (5, 'e')", "RELEASE aBC", "ROLLBACK"},
      // Rows the file holds, changed before and inside the savepoint.
      {"BEGIN", "UPDATE t SET v = 'J' WHERE x = 10", "SAVEPOINT s", "DELETE FROM t WHERE x = 11",
       "UPDATE t SET v = 'JJ' WHERE x = 10", "INSERT INTO t VALUES (12, 'l')", "ROLLBACK TO s",
       "UPDATE t SET v = 'K' WHERE x = 11", "COMMIT"},
      // RELEASE of an outer savepoint takes the inner one with it.
      {"BEGIN", "INSERT INTO t VALUES (1, 'a')", "SAVEPOINT a", "INSERT INTO t VALUES (2, 'b')", "SAVEPOINT b",
       "DELETE FROM t WHERE x = 10", "RELEASE a", "ROLLBACK TO b", "COMMIT"},
      {"SAVEPOINT a", "INSERT INTO t VALUES (1, 'a')", "SAVEPOINT b", "INSERT INTO t VALUES (2, 'b')", "ROLLBACK TO b",
       "INSERT INTO t VALUES (3, 'c')", "RELEASE b", "SAVEPOINT c", "DELETE FROM t WHERE x = 1", "UPDATE t SET v = 'z'",
       "ROLLBACK TO c", "RELEASE a"},
      // A failing statement inside a savepoint takes back its own rows only.
      {"BEGIN", "SAVEPOINT s", "INSERT INTO t VALUES (1, 'a')", "INSERT INTO t VALUES (2, 'b'), (1, 'dup')",
       "INSERT INTO t VALUES (3, 'c')", "RELEASE s", "SAVEPOINT r", "INSERT INTO t VALUES (4, 'd')", "ROLLBACK TO r",
       "COMMIT"},
      // The transaction began reading.
      {"BEGIN", "SELECT count(*) FROM t", "SAVEPOINT s", "INSERT INTO t VALUES (1, 'a')", "ROLLBACK TO s",
       "INSERT INTO t VALUES (2, 'b')", "COMMIT"},
      {"SAVEPOINT a", "INSERT INTO t VALUES (1, 'a')", "ROLLBACK", "INSERT INTO t VALUES (2, 'b')"},
      // Schema changes and header fields go back with the savepoint.
      {"BEGIN", "SAVEPOINT s", "CREATE TABLE u(y)", "INSERT INTO u VALUES (1)", "ROLLBACK TO s", "SELECT * FROM u",
       "CREATE TABLE w(z)", "INSERT INTO w VALUES (2)", "COMMIT", "SELECT * FROM w"},
      {"BEGIN", "SAVEPOINT s", "DROP TABLE a", "ROLLBACK TO s", "INSERT INTO a(w) VALUES ('kept')", "COMMIT"},
      {"BEGIN", "PRAGMA user_version = 3", "SAVEPOINT s", "PRAGMA user_version = 7", "ROLLBACK TO s", "COMMIT"},
      {"SAVEPOINT s", "PRAGMA user_version = 9", "SAVEPOINT r", "INSERT INTO t VALUES (1, 'a')", "RELEASE s"},
      // AUTOINCREMENT's counter row is taken back with the row.
      {"BEGIN", "INSERT INTO a(w) VALUES ('p')", "SAVEPOINT s", "INSERT INTO a(w) VALUES ('q')", "ROLLBACK TO s",
       "RELEASE s", "COMMIT"},
      // Left open at the close: only the released-and-committed part survives.
      {"SAVEPOINT a", "INSERT INTO t VALUES (1, 'a')", "RELEASE a", "SAVEPOINT b", "INSERT INTO t VALUES (2, 'b')",
       "SAVEPOINT c", "UPDATE t SET v = 'x'"},
  };
  for (const auto& script : scripts) {
    std::string text;
    for (const auto& s : script) text += s + "; ";
    SCOPED_TRACE(text);
    peer::TempDir dir;
    // libsqlite3 on a WAL file.
    std::string theirs, theirs_after;
    {
      const std::string path = dir.path() + "/lite.db";
      sqlite3* lite = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &lite), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(lite, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(lite, kSetup, nullptr, nullptr, nullptr), SQLITE_OK);
      for (const auto& s : script) theirs += sqlite3_exec(lite, s.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? "ok;" : "error;";
      for (const char* v : kViews) theirs += std::string("|") + sqlite_rows(lite, v);
      sqlite3_close(lite);
      ASSERT_EQ(sqlite3_open(path.c_str(), &lite), SQLITE_OK);
      for (const char* v : kViews) theirs_after += std::string("|") + sqlite_rows(lite, v);
      sqlite3_close(lite);
    }
    // Ours in MVCC mode, then reopened: the logical log replayed.
    const std::string path = dir.path() + "/m.db";
    std::string ours, ours_after;
    {
      auto conn = open_conn(path);
      ASSERT_EQ(exec(conn, kSetup), "ok");
      ASSERT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
      for (const auto& s : script) ours += exec(conn, s) == "ok" ? "ok;" : "error;";
      for (const char* v : kViews) ours += "|" + rows(conn, v);
      conn->close();
    }
    {
      auto conn = open_conn(path);
      ASSERT_TRUE(conn->mvcc_enabled());
      for (const char* v : kViews) ours_after += "|" + rows(conn, v);
    }
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours_after, theirs_after);
  }
}

// Two CONCURRENT transactions over rows the store holds: a write that ROLLBACK TO took back leaves
// the row to the other transaction (no conflict, neither while both run nor at either commit),
// while a write kept in the transaction, or made again after the ROLLBACK TO, still conflicts.
TEST(MvccSavepoints, RolledBackWritesNoLongerConflict) {
  peer::TempDir dir;
  auto a = open_conn(dir.path() + "/c.db");
  ASSERT_EQ(exec(a, "CREATE TABLE t(x INTEGER PRIMARY KEY, v INTEGER); INSERT INTO t VALUES (1, 0), (2, 0), (3, 0)"), "ok");
  ASSERT_EQ(rows(a, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
  // The rows get versions in the store, where a second writer meets the first at once.
  ASSERT_EQ(exec(a, "UPDATE t SET v = 0"), "ok");
  auto b = a->db()->connect();
  ASSERT_TRUE(b);
  auto& bc = *b;

  ASSERT_EQ(exec(a, "BEGIN CONCURRENT"), "ok");
  ASSERT_EQ(exec(a, "UPDATE t SET v = 1 WHERE x = 1"), "ok");
  ASSERT_EQ(exec(a, "SAVEPOINT s"), "ok");
  ASSERT_EQ(exec(a, "UPDATE t SET v = 1 WHERE x = 2"), "ok");
  ASSERT_EQ(exec(a, "ROLLBACK TO s"), "ok");
  ASSERT_EQ(exec(a, "SAVEPOINT r"), "ok");
  ASSERT_EQ(exec(a, "UPDATE t SET v = 1 WHERE x = 3"), "ok");
  ASSERT_EQ(exec(a, "RELEASE r"), "ok");

  ASSERT_EQ(exec(bc, "BEGIN CONCURRENT"), "ok");
  EXPECT_EQ(exec(bc, "UPDATE t SET v = 2 WHERE x = 2"), "ok") << "a took its write of row 2 back";
  EXPECT_EQ(exec(bc, "UPDATE t SET v = 2 WHERE x = 1"), NerthError::WriteWriteConflict().to_string());
  EXPECT_EQ(exec(bc, "UPDATE t SET v = 2 WHERE x = 3"), NerthError::WriteWriteConflict().to_string())
      << "a released r: its write is a's";
  ASSERT_EQ(exec(bc, "COMMIT"), "ok");
  ASSERT_EQ(exec(a, "COMMIT"), "ok") << "row 2, written by b since a began, is not a's any more";
  EXPECT_EQ(rows(a, "SELECT x, v FROM t ORDER BY x"), "1,1;2,2;3,1;");

  // The other way round: b's write of a row a has taken back and written again conflicts.
  ASSERT_EQ(exec(a, "BEGIN CONCURRENT"), "ok");
  ASSERT_EQ(exec(bc, "BEGIN CONCURRENT"), "ok");
  ASSERT_EQ(exec(a, "SAVEPOINT s"), "ok");
  ASSERT_EQ(exec(a, "UPDATE t SET v = 5 WHERE x = 1"), "ok");
  ASSERT_EQ(exec(a, "ROLLBACK TO s"), "ok");
  ASSERT_EQ(exec(a, "UPDATE t SET v = 6 WHERE x = 1"), "ok");
  EXPECT_EQ(exec(bc, "UPDATE t SET v = 7 WHERE x = 1"), NerthError::WriteWriteConflict().to_string());
  ASSERT_EQ(exec(bc, "ROLLBACK"), "ok");
  ASSERT_EQ(exec(a, "RELEASE s"), "ok");
  ASSERT_EQ(exec(a, "COMMIT"), "ok");
  EXPECT_EQ(rows(bc, "SELECT x, v FROM t ORDER BY x"), "1,6;2,2;3,1;");
}

}  // namespace
}  // namespace vantu::core
namespace vantu::core {
namespace {

// A temporary table beside an MVCC main database: a failing statement inside the transaction takes
// back its own rows there too, and ROLLBACK TO takes back both databases' changes.
TEST(MvccSavepoints, TemporaryTablesFollowStatementsAndSavepoints) {
  peer::TempDir dir;
  auto conn = open_conn(dir.path() + "/tmp.db");
  ASSERT_EQ(exec(conn, "CREATE TABLE t(x INTEGER PRIMARY KEY)"), "ok");
  ASSERT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
  ASSERT_EQ(exec(conn, "CREATE TEMP TABLE x(a UNIQUE)"), "ok");
  ASSERT_EQ(exec(conn, "BEGIN"), "ok");
  ASSERT_EQ(exec(conn, "INSERT INTO x VALUES (1)"), "ok");
  ASSERT_EQ(exec(conn, "INSERT INTO t VALUES (1)"), "ok");
  EXPECT_NE(exec(conn, "INSERT INTO x VALUES (2), (1)"), "ok");
  EXPECT_EQ(rows(conn, "SELECT a FROM x"), "1;");
  ASSERT_EQ(exec(conn, "SAVEPOINT s"), "ok");
  ASSERT_EQ(exec(conn, "INSERT INTO x VALUES (3)"), "ok");
  ASSERT_EQ(exec(conn, "INSERT INTO t SELECT a + 10 FROM x"), "ok");
  ASSERT_EQ(exec(conn, "ROLLBACK TO s"), "ok");
  EXPECT_EQ(rows(conn, "SELECT a FROM x"), "1;");
  EXPECT_EQ(rows(conn, "SELECT x FROM t"), "1;");
  ASSERT_EQ(exec(conn, "INSERT INTO x VALUES (4)"), "ok");
  ASSERT_EQ(exec(conn, "COMMIT"), "ok");
  EXPECT_EQ(rows(conn, "SELECT a FROM x"), "1;4;");
  EXPECT_EQ(rows(conn, "SELECT x FROM t"), "1;");
}

}  // namespace
}  // namespace vantu::core
