// CREATE and DROP of tables and indexes and the transaction statements, end to end through a
// connection, against libsqlite3 as a peer: the same statements run by both on copies of one
// SQLite-made file must leave files that SQLite's integrity check accepts with the same free-list
// count and the same schema rows; refusals carry their fixed texts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "engine/connection/connection.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;

std::shared_ptr<Connection> connect(const std::shared_ptr<Database>& db) {
  auto c = db->connect();
  EXPECT_TRUE(c) << c.error().to_string();
  return *c;
}

std::string exec_text(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  auto r = conn->execute(sql);
  return r ? "ok" : r.error().to_string();
}

// Runs `statements` through our engine on the file at `path`, one by one; "ok" or "error" each.
std::string run_ours(const std::string& path, const std::vector<std::string>& statements) {
  auto db = Database::open_file(std::make_shared<UnixIO>(), path);
  if (!db) return "open: " + db.error().to_string();
  auto conn = connect(*db);
  std::string out;
  for (const auto& s : statements) {
    const std::string r = exec_text(conn, s);
    if (std::getenv("DDL_TRACE")) fprintf(stderr, "%s -> %s\n", s.c_str(), r.c_str());
    out += (r == "ok" ? "ok" : "error") + std::string(";");
  }
  if (!conn->get_auto_commit()) exec_text(conn, "ROLLBACK");
  auto ck = conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt});
  if (!ck) out += "checkpoint: " + ck.error().to_string();
  return out;
}

std::string run_sqlite(const std::string& path, const std::vector<std::string>& statements) {
  sqlite3* lite = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &lite), SQLITE_OK);
  std::string out;
  for (const auto& s : statements)
    out += sqlite3_exec(lite, s.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? "ok;" : "error;";
  if (!sqlite3_get_autocommit(lite)) sqlite3_exec(lite, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lite);
  return out;
}

// What SQLite sees in a file: its integrity verdict, free-list count and schema rows (without the
// stored texts, which each engine writes in its own spelling, and the root pages, which come from
// each engine's choice among the free pages).
std::string sqlite_view(const std::string& path) {
  peer::Db lite(path, true);
  std::string out = lite.scalar_text("PRAGMA integrity_check") + " free=" + lite.scalar_text("PRAGMA freelist_count");
  for (auto& r : lite.rows("SELECT type, name, tbl_name FROM sqlite_schema ORDER BY rowid"))
    out += " | " + r[0].bytes + " " + r[1].bytes + " " + r[2].bytes;
  return out;
}

std::string copy_to(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  return to;
}

const char* kBase =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT UNIQUE, v);"
    "CREATE INDEX p_v ON p(v);"
    "CREATE TABLE Mixed(a, b, UNIQUE(a, b));"
    "CREATE INDEX Mixed_B ON Mixed(b);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
    "  INSERT INTO p SELECT i, 'name' || i, randomblob(i % 300) FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
    "  INSERT INTO Mixed SELECT i, hex(randomblob(40)) FROM n;";

TEST(Ddl, CreateAndDropLeaveFilesSqliteAccepts) {
  const std::vector<std::vector<std::string>> scripts = {
      {"CREATE TABLE t(a, b, c, UNIQUE(a, b), UNIQUE(c))"},
      {"CREATE TABLE t(a TEXT PRIMARY KEY, b UNIQUE, c, UNIQUE(c, a), UNIQUE(b))"},
      {"CREATE TABLE t(x INTEGER PRIMARY KEY, y)", "CREATE TABLE u(k PRIMARY KEY, y)", "DROP TABLE t"},
      {"DROP TABLE p"},
      {"DROP TABLE MIXED", "CREATE TABLE mixed(z)"},
      {"DROP INDEX p_v", "DROP INDEX mixed_b"},
      {"CREATE TABLE s(x INTEGER PRIMARY KEY AUTOINCREMENT, y)", "CREATE TABLE s2(x INTEGER PRIMARY KEY AUTOINCREMENT)",
       "DROP TABLE s"},
      {"BEGIN", "DROP TABLE p", "CREATE TABLE q(a UNIQUE)", "ROLLBACK"},
      {"BEGIN IMMEDIATE", "DROP TABLE p", "SAVEPOINT a", "CREATE TABLE q(a UNIQUE)", "RELEASE A", "COMMIT",
       "COMMIT"},
      {"BEGIN EXCLUSIVE", "BEGIN", "CREATE TABLE q(x)", "END TRANSACTION", "BEGIN DEFERRED TRANSACTION", "DROP TABLE q",
       "ROLLBACK TRANSACTION"},
      {"DROP TABLE IF EXISTS nope", "CREATE TABLE IF NOT EXISTS p(z)", "DROP TABLE nope"},
  };
  peer::TempDir dir;
  const std::string base = dir.path() + "/base.db";
  {
    peer::Db lite(base, false);
    lite.exec(kBase);
    lite.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  for (const auto& script : scripts) {
    std::string text;
    for (auto& s : script) text += s + "; ";
    SCOPED_TRACE(text);
    const std::string theirs = copy_to(base, dir.path() + "/theirs.db");
    const std::string ours = copy_to(base, dir.path() + "/ours.db");
    const std::string their_results = run_sqlite(theirs, script);
    EXPECT_EQ(run_ours(ours, script), their_results);
    EXPECT_EQ(sqlite_view(ours), sqlite_view(theirs));
  }
}

// Savepoints around CREATE TABLE: the statements succeed and fail as in SQLite and the file stays
// whole. (A rolled-back tree's pages stay on our free list where SQLite shortens the file, so the
// free-list counts are not compared here.)
TEST(Ddl, SavepointsAroundCreate) {
  const std::vector<std::vector<std::string>> scripts = {
      {"SAVEPOINT Outer", "CREATE TABLE q(x)", "SAVEPOINT inner", "CREATE TABLE r(y)", "ROLLBACK TO OUTER",
       "CREATE TABLE s(z)", "RELEASE outer", "COMMIT", "ROLLBACK", "END"},
      {"RELEASE x", "ROLLBACK TO x", "BEGIN", "SAVEPOINT Abc", "CREATE TABLE q(x)", "RELEASE aBC", "ROLLBACK"},
      {"BEGIN", "SAVEPOINT a", "CREATE TABLE q(x)", "ROLLBACK TO a", "CREATE TABLE q(y)", "ROLLBACK TO a",
       "RELEASE a", "COMMIT"},
  };
  peer::TempDir dir;
  const std::string base = dir.path() + "/base.db";
  {
    peer::Db lite(base, false);
    lite.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)");
  }
  auto without_free = [](std::string v) { return v.substr(0, 2) + v.substr(v.find(" | ")); };
  for (const auto& script : scripts) {
    std::string text;
    for (auto& s : script) text += s + "; ";
    SCOPED_TRACE(text);
    const std::string theirs = copy_to(base, dir.path() + "/theirs.db");
    const std::string ours = copy_to(base, dir.path() + "/ours.db");
    EXPECT_EQ(run_ours(ours, script), run_sqlite(theirs, script));
    EXPECT_EQ(without_free(sqlite_view(ours)), without_free(sqlite_view(theirs)));
  }
}

// The shared sample database: a capitalised table is dropped with its indexes and rows, whatever
// case the statement writes its name in.
TEST(Ddl, DropOnTheSampleDatabase) {
  peer::TempDir dir;
  const std::string fixture = std::string(VANTU_SHARED_DIR) + "/fixtures/chinook.sqlite";
  for (const char* sql : {"DROP TABLE Album", "DROP TABLE playlisttrack", "DROP INDEX IFK_TrackAlbumId"}) {
    SCOPED_TRACE(sql);
    const std::string theirs = copy_to(fixture, dir.path() + "/theirs.db");
    const std::string ours = copy_to(fixture, dir.path() + "/ours.db");
    const std::vector<std::string> script = {"PRAGMA foreign_keys = OFF", sql};
    run_sqlite(theirs, {"PRAGMA journal_mode=WAL"});
    run_sqlite(ours, {"PRAGMA journal_mode=WAL"});
    EXPECT_EQ(run_ours(ours, {sql}), run_sqlite(theirs, script).substr(3));
    EXPECT_EQ(sqlite_view(ours), sqlite_view(theirs));
  }
}

TEST(Ddl, Refusals) {
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "r.db");
  auto conn = connect(db);
  ASSERT_EQ(exec_text(conn, "CREATE TABLE t(a UNIQUE, b)"), "ok");
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"CREATE TABLE T(x)", "Parse error: table t already exists"},
      {"CREATE TABLE u(a, b, A)", "Parse error: duplicate column name: A"},
      {"CREATE TABLE sqlite_x(a)", "Parse error: Object name reserved for internal use: sqlite_x"},
      {"CREATE TABLE __VANTU_INTERNAL_x(a)", "Parse error: Object name reserved for internal use: __VANTU_INTERNAL_x"},
      {"DROP TABLE Missing", "Parse error: No such table: Missing"},
      {"DROP INDEX missing", "Parse error: No such index: missing"},
      {"DROP INDEX sqlite_autoindex_t_1",
       "Parse error: index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped"},
      {"COMMIT", "error"},
      {"RELEASE nothing", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string r = exec_text(conn, c.sql);
    if (std::string_view(c.error) == "error")
      EXPECT_NE(r, "ok");
    else
      EXPECT_EQ(r, c.error);
  }
  EXPECT_EQ(exec_text(conn, "CREATE TABLE IF NOT EXISTS t(z); DROP TABLE IF EXISTS gone"), "ok");
}

}  // namespace
}  // namespace vantu::core
