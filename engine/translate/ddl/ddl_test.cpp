// CREATE and DROP of tables and indexes and the transaction statements, end to end through a
// connection, against libsqlite3 as a peer: the same statements run by both on copies of one
// SQLite-made file must leave files that SQLite's integrity check accepts with the same free-list
// count and the same schema rows; refusals carry their fixed texts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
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

std::string ours_rows(const std::shared_ptr<Connection>& conn, std::string_view sql);
std::string sqlite_rows(const std::string& path, const std::string& sql, bool read_only = true);
std::string ours_rows_at(const std::string& path, std::string_view sql) {
  auto db = Database::open_file(std::make_shared<UnixIO>(), path);
  if (!db) return db.error().to_string();
  return ours_rows(connect(*db), sql);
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

// Runs each script through both engines on copies of one SQLite-made file (kBase) and compares the
// statement outcomes, what SQLite sees in each file and our own integrity verdict.
void run_scripts_on_base(const std::vector<std::vector<std::string>>& scripts, bool compare_free) {
  peer::TempDir dir;
  const std::string base = dir.path() + "/base.db";
  {
    peer::Db lite(base, false);
    lite.exec(kBase);
    lite.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  auto view = [&](const std::string& path) {
    std::string v = sqlite_view(path);
    return compare_free ? v : v.substr(0, 2) + v.substr(v.find(" | "));
  };
  for (const auto& script : scripts) {
    std::string text;
    for (auto& s : script) text += s + "; ";
    SCOPED_TRACE(text);
    const std::string theirs = copy_to(base, dir.path() + "/theirs.db");
    const std::string ours = copy_to(base, dir.path() + "/ours.db");
    const std::string their_results = run_sqlite(theirs, script);
    EXPECT_EQ(run_ours(ours, script), their_results);
    EXPECT_EQ(view(ours), view(theirs));
    EXPECT_EQ(ours_rows_at(ours, "PRAGMA integrity_check"), "ok;");
  }
}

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
      {"PRAGMA foreign_keys = ON", "CREATE TABLE s(id INTEGER PRIMARY KEY, up REFERENCES s)",
       "INSERT INTO s VALUES (1, NULL), (2, 1)", "DROP TABLE s"},
      // A DROP that fails inside a transaction takes back only itself: the transaction commits.
      {"PRAGMA foreign_keys = ON", "CREATE TABLE par(id INTEGER PRIMARY KEY, v UNIQUE)", "CREATE TABLE ch(x REFERENCES par)",
       "INSERT INTO par VALUES (1, 'a')", "INSERT INTO ch VALUES (1)", "BEGIN", "INSERT INTO par VALUES (2, 'b')",
       "DROP TABLE par", "CREATE TABLE after_drop(x)", "COMMIT", "INSERT INTO par VALUES (3, 'b')"},
  };
  run_scripts_on_base(scripts, true);
}

// ROLLBACK TO takes back DROP TABLE, DROP INDEX and DELETE of whole tables (their trees freed or
// emptied) and the trees made since the savepoint: the file returns page for page, so even the
// free-list count is SQLite's, and the rows and schema are back.
TEST(Ddl, RollbackToTakesBackDrops) {
  const std::vector<std::vector<std::string>> scripts = {
      {"BEGIN", "SAVEPOINT s", "DROP TABLE p", "ROLLBACK TO s", "COMMIT"},
      {"SAVEPOINT s", "DROP TABLE Mixed", "DROP INDEX p_v", "ROLLBACK TO S", "DROP TABLE mixed", "RELEASE s"},
      {"BEGIN", "INSERT INTO p VALUES (1000, 'x', 1)", "SAVEPOINT a", "DELETE FROM p", "CREATE TABLE q(x UNIQUE)",
       "SAVEPOINT b", "DROP TABLE mixed", "ROLLBACK TO a", "ROLLBACK TO a", "COMMIT"},
      {"BEGIN", "SAVEPOINT a", "DROP TABLE p", "CREATE TABLE p(z)", "ROLLBACK TO a", "RELEASE a", "COMMIT"},
      {"SAVEPOINT a", "CREATE TABLE q(x)", "SAVEPOINT b", "DROP TABLE q", "DROP TABLE p", "ROLLBACK TO b",
       "INSERT INTO q VALUES (1)", "RELEASE a"},
  };
  run_scripts_on_base(scripts, true);
  peer::TempDir dir;
  const std::string path = dir.path() + "/rows.db";
  {
    peer::Db lite(path, false);
    lite.exec(kBase);
  }
  auto db = *Database::open_file(std::make_shared<UnixIO>(), path);
  auto conn = connect(db);
  const std::string before = ours_rows(conn, "SELECT count(*), sum(length(v)), max(name) FROM p");
  ASSERT_EQ(exec_text(conn, "BEGIN; SAVEPOINT s; DROP TABLE p; ROLLBACK TO s"), "ok");
  EXPECT_EQ(ours_rows(conn, "SELECT count(*), sum(length(v)), max(name) FROM p"), before);
  EXPECT_EQ(ours_rows(conn, "SELECT count(*) FROM p WHERE name = 'name77'"), "1;");
  ASSERT_EQ(exec_text(conn, "COMMIT"), "ok");
  EXPECT_EQ(ours_rows(conn, "PRAGMA integrity_check"), "ok;");
}

// A DROP TABLE that fails part way through freeing a damaged tree, inside a transaction: the
// statement's changes go and the transaction's stay, and it commits. (SQLite loses the whole
// transaction here.) The file is left exactly as damaged as it was, with the new row.
TEST(Ddl, FailedDropInsideATransactionTakesBackOnlyItself) {
  peer::TempDir dir;
  const std::string base = dir.path() + "/base.db";
  {
    peer::Db lite(base, false);
    lite.exec("PRAGMA journal_mode=WAL; CREATE TABLE big(x); CREATE TABLE other(y);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
              "  INSERT INTO big SELECT randomblob(200) FROM n; PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // The root of big is an interior page: its last child pointer is sent past the end of the file.
  std::vector<uint8_t> bytes = peer::read_file(base);
  const size_t root = std::stoul(sqlite_rows(base, "SELECT rootpage FROM sqlite_schema WHERE name = 'big'"));
  const size_t at = (root - 1) * 4096;
  ASSERT_EQ(bytes[at], 5);
  bytes[at + 8] = 0, bytes[at + 9] = 1, bytes[at + 10] = 0x86, bytes[at + 11] = 0x9f;
  const std::string path = dir.path() + "/ours.db";
  peer::write_file(path, bytes);
  EXPECT_EQ(run_ours(path, {"BEGIN", "INSERT INTO other VALUES (1)", "DROP TABLE big", "COMMIT"}), "ok;ok;error;ok;");
  EXPECT_EQ(sqlite_rows(path, "SELECT count(*) FROM other"), "1;");
  EXPECT_EQ(sqlite_rows(path, "SELECT name FROM sqlite_schema ORDER BY name"), "big;other;");
  EXPECT_EQ(sqlite_rows(path, "PRAGMA freelist_count"), "0;");
  // Every page but the header page and other's root is as it was.
  const std::vector<uint8_t> after = peer::read_file(path);
  ASSERT_EQ(after.size(), bytes.size());
  const size_t other = std::stoul(sqlite_rows(path, "SELECT rootpage FROM sqlite_schema WHERE name = 'other'"));
  for (size_t page = 2; page <= bytes.size() / 4096; ++page) {
    if (page == other) continue;
    EXPECT_TRUE(std::equal(after.begin() + ptrdiff_t((page - 1) * 4096), after.begin() + ptrdiff_t(page * 4096),
                           bytes.begin() + ptrdiff_t((page - 1) * 4096)))
        << "page " << page;
  }
}

// CREATE TABLE ... AS SELECT: the column list the query's result columns give (names, repeated
// names numbered, declared types from the expressions' affinities) and the rows, as SQLite makes
// them.
TEST(Ddl, CreateTableAsSelectMatchesSqlite) {
  const std::vector<std::string> script = {
      "CREATE TABLE c AS SELECT id, name, v AS \"the v\" FROM p WHERE id < 50",
      "CREATE TABLE d AS SELECT a, a, b AS A, 1, 'x', 2.5, a + 1 FROM mixed WHERE a % 10 = 0",
      "CREATE TABLE IF NOT EXISTS c AS SELECT 1",
      "CREATE TABLE c AS SELECT 1",
      "CREATE TABLE e AS SELECT * FROM c WHERE 0",
      "CREATE TABLE f AS SELECT id FROM p WHERE id < 3 UNION ALL SELECT 'z'",
  };
  peer::TempDir dir;
  const std::string base = dir.path() + "/base.db";
  {
    peer::Db lite(base, false);
    lite.exec(kBase);
    lite.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::string theirs = copy_to(base, dir.path() + "/theirs.db");
  const std::string ours = copy_to(base, dir.path() + "/ours.db");
  EXPECT_EQ(run_ours(ours, script), run_sqlite(theirs, script));
  EXPECT_EQ(sqlite_view(ours), sqlite_view(theirs));
  // SQLite lays a long column list out over several lines; the columns themselves are compared.
  for (const char* q : {"SELECT name, sql FROM sqlite_schema WHERE name IN ('c', 'e', 'f') ORDER BY name",
                        "SELECT * FROM pragma_table_info('d')",
                        "SELECT rowid, * FROM c", "SELECT rowid, * FROM d", "SELECT count(*) FROM e",
                        "SELECT rowid, * FROM f"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(sqlite_rows(ours, q), sqlite_rows(theirs, q));
  }
}

// Index builds and rebuilds. SQLite packs the pages of an index it fills in key order tighter than
// our B-tree does, so the free-list counts after reusing freed pages are not compared.
TEST(Ddl, IndexBuildsLeaveFilesSqliteAccepts) {
  const std::vector<std::vector<std::string>> scripts = {
      {"CREATE INDEX i ON p(name DESC, v)", "CREATE UNIQUE INDEX u ON mixed(b COLLATE nocase)",
       "CREATE INDEX main.e ON p(name || 'x', id) WHERE id > 10", "CREATE INDEX IF NOT EXISTS i ON mixed(a)",
       "CREATE INDEX i ON mixed(a)"},
      {"CREATE UNIQUE INDEX dup ON mixed(a % 7)", "CREATE UNIQUE INDEX nulls ON p(v + NULL)", "CREATE INDEX q ON p('v')",
       "CREATE UNIQUE INDEX pk ON p(name, id)"},
      {"BEGIN", "CREATE INDEX a1 ON mixed(b, a)", "DROP INDEX p_v", "CREATE INDEX a2 ON p(v)", "COMMIT",
       "DROP INDEX a1", "REINDEX", "REINDEX p", "REINDEX mixed_b", "REINDEX nocase", "REINDEX main.p_v"},
      {"BEGIN", "SAVEPOINT s", "CREATE INDEX a1 ON mixed(b, a)", "ROLLBACK TO s", "CREATE INDEX a1 ON p(v)", "COMMIT"},
      {"REINDEX binary", "REINDEX main.mixed", "REINDEX nosuch"},
  };
  run_scripts_on_base(scripts, false);
}

// An index too large for the sorter's memory (the cache is at its smallest) is built from spilled
// runs; SQLite finds every entry in place. Keys repeat, so the order among equal keys matters too.
TEST(Ddl, LargeIndexBuiltWithATinyCache) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/big.db";
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v, w);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
              "  INSERT INTO t SELECT i, printf('%060d', (i * 7919) % 1000), i % 3 FROM n;"
              "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  EXPECT_EQ(run_ours(path, {"PRAGMA cache_size = 10", "CREATE INDEX big ON t(v, w DESC)", "REINDEX big"}), "ok;ok;ok;");
  EXPECT_EQ(sqlite_view(path), "ok free=0 | table t t | index big t");
  EXPECT_EQ(sqlite_rows(path, "SELECT count(*), count(DISTINCT v) FROM t INDEXED BY big WHERE v > ''"), "20000,1000;");
  EXPECT_EQ(ours_rows_at(path, "PRAGMA integrity_check"), "ok;");
}

// An index build appends its sorted keys and fills its pages as SQLite's build does: for keys of
// every kind (integers, texts of mixed lengths, keys long enough to overflow, NULLs, a descending
// column, a unique index, reals of few values before an integer) the tree SQLite checks is whole
// and has about as many pages as SQLite's own build of the same index, through CREATE INDEX and
// REINDEX alike.
TEST(Ddl, IndexBuildsFillPagesAsSqliteDoes) {
  peer::TempDir dir;
  const std::string base = dir.path() + "/base.db";
  {
    peer::Db lite(base, false);
    lite.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, a, b, c, d REAL);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000)"
              "  INSERT INTO t SELECT i, (i * 2654435761) % 4294967291, substr('abcdefghijklmnop', 1 + i % 16) || i,"
              "    CASE WHEN i % 97 = 0 THEN NULL WHEN i % 50 = 0 THEN printf('%02000d', i) ELSE i % 300 END,"
              "    (i % 997) / 7.0 FROM n;"
              "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const char* const builds[] = {"CREATE INDEX x ON t(a)", "CREATE INDEX x ON t(b)", "CREATE INDEX x ON t(c, b DESC)",
                                "CREATE UNIQUE INDEX x ON t(b, a)", "CREATE INDEX x ON t(c); REINDEX x",
                                "CREATE INDEX x ON t(d, a)"};
  auto index_pages = [](const std::string& path) {
    return std::stol(peer::Db(path, true).scalar_text("SELECT count(*) FROM dbstat WHERE name = 'x'"));
  };
  for (const char* build : builds) {
    SCOPED_TRACE(build);
    const std::string theirs = copy_to(base, dir.path() + "/theirs.db");
    const std::string ours = copy_to(base, dir.path() + "/ours.db");
    std::vector<std::string> statements;
    std::string text = build;
    for (size_t at = 0; at != std::string::npos;) {
      const size_t end = text.find("; ", at);
      statements.push_back(text.substr(at, end == std::string::npos ? end : end - at));
      at = end == std::string::npos ? end : end + 2;
    }
    ASSERT_EQ(run_sqlite(theirs, statements), run_ours(ours, statements));
    EXPECT_EQ(peer::Db(ours, true).scalar_text("PRAGMA integrity_check"), "ok");
    const long mine = index_pages(ours), sqlite = index_pages(theirs);
    EXPECT_LE(mine, sqlite + sqlite / 25 + 1) << "ours " << mine << " pages, SQLite " << sqlite;
    EXPECT_GE(mine, sqlite - sqlite / 25 - 1) << "ours " << mine << " pages, SQLite " << sqlite;
  }
}

// An index whose entries no longer match its definition (its stored text was changed behind its
// back) is emptied and rebuilt by REINDEX, by index name, table name or collation.
TEST(Ddl, ReindexRebuildsAStaleIndex) {
  peer::TempDir dir;
  const std::string base = dir.path() + "/stale.db";
  {
    peer::Db lite(base, false);
    lite.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a, b); CREATE INDEX ti ON t(a);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
              "  INSERT INTO t SELECT i, -i FROM n;"
              "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX ti ON t(b)' WHERE name = 'ti';"
              "PRAGMA writable_schema = OFF; PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ASSERT_NE(peer::Db(base, true).scalar_text("PRAGMA integrity_check"), "ok");
  for (const char* sql : {"REINDEX ti", "REINDEX T", "REINDEX binary", "REINDEX"}) {
    SCOPED_TRACE(sql);
    const std::string path = copy_to(base, dir.path() + "/ours.db");
    EXPECT_EQ(run_ours(path, {sql}), "ok;");
    EXPECT_EQ(sqlite_view(path), "ok free=0 | table t t | index ti t");
  }
}

// Savepoints around CREATE TABLE: the statements succeed and fail as in SQLite and the file stays
// whole; a rolled-back tree's pages leave the file as they do in SQLite, so the free-list counts
// agree too.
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
  for (const auto& script : scripts) {
    std::string text;
    for (auto& s : script) text += s + "; ";
    SCOPED_TRACE(text);
    const std::string theirs = copy_to(base, dir.path() + "/theirs.db");
    const std::string ours = copy_to(base, dir.path() + "/ours.db");
    EXPECT_EQ(run_ours(ours, script), run_sqlite(theirs, script));
    EXPECT_EQ(sqlite_view(ours), sqlite_view(theirs));
  }
}

// Deferred foreign-key violations made and taken back around savepoints: ROLLBACK TO restores the
// count of violations to what it was when the savepoint opened, so COMMIT succeeds or fails as in
// SQLite.
TEST(Ddl, RollbackToRestoresDeferredForeignKeyViolations) {
  const std::vector<std::vector<std::string>> scripts = {
      {"PRAGMA foreign_keys=ON", "BEGIN", "SAVEPOINT s", "INSERT INTO c VALUES (5)", "ROLLBACK TO s", "COMMIT"},
      {"PRAGMA foreign_keys=ON", "BEGIN", "INSERT INTO c VALUES (5)", "SAVEPOINT s", "INSERT INTO p VALUES (5)",
       "ROLLBACK TO s", "COMMIT", "ROLLBACK"},
      {"PRAGMA foreign_keys=ON", "SAVEPOINT a", "INSERT INTO c VALUES (7)", "SAVEPOINT b", "INSERT INTO c VALUES (8)",
       "RELEASE b", "ROLLBACK TO a", "RELEASE a"},
      {"PRAGMA foreign_keys=ON", "BEGIN", "INSERT INTO c VALUES (5)", "SAVEPOINT a", "DELETE FROM c",
       "ROLLBACK TO a", "COMMIT", "ROLLBACK"},
      {"PRAGMA foreign_keys=ON", "BEGIN", "SAVEPOINT a", "INSERT INTO c VALUES (9)", "SAVEPOINT b",
       "INSERT INTO p VALUES (9)", "ROLLBACK TO b", "COMMIT", "ROLLBACK TO a", "COMMIT"},
      {"PRAGMA foreign_keys=ON", "SAVEPOINT a", "DELETE FROM p WHERE id = 1", "ROLLBACK TO a", "RELEASE a"},
  };
  peer::TempDir dir;
  const std::string base = dir.path() + "/base.db";
  {
    peer::Db lite(base, false);
    lite.exec("PRAGMA journal_mode=WAL; CREATE TABLE p(id INTEGER PRIMARY KEY);"
              "CREATE TABLE c(x REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"
              "INSERT INTO p VALUES (1), (2); INSERT INTO c VALUES (1)");
  }
  for (const auto& script : scripts) {
    std::string text;
    for (auto& s : script) text += s + "; ";
    SCOPED_TRACE(text);
    const std::string theirs = copy_to(base, dir.path() + "/theirs.db");
    const std::string ours = copy_to(base, dir.path() + "/ours.db");
    EXPECT_EQ(run_ours(ours, script), run_sqlite(theirs, script));
    EXPECT_EQ(ours_rows_at(ours, "SELECT group_concat(x) FROM c"), sqlite_rows(theirs, "SELECT group_concat(x) FROM c"));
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
      {"CREATE INDEX ta ON t(a)", "ok"},
      {"CREATE INDEX TA ON t(b)", "Parse error: Error: index with name 'ta' already exists."},
      {"CREATE INDEX i ON nosuch(a)", "Parse error: Error: table 'nosuch' does not exist."},
      {"CREATE INDEX sqlite_x ON t(a)", "Parse error: Object name reserved for internal use: sqlite_x"},
      {"CREATE INDEX i ON sqlite_sequence(name)", "Parse error: table sqlite_sequence may not be indexed"},
      {"CREATE INDEX i ON t(random())", "Parse error: Error: invalid expression in CREATE INDEX: random ()"},
      {"CREATE INDEX i ON t('zz')", "Parse error: Error: invalid expression in CREATE INDEX: 'zz'"},
      {"CREATE INDEX i ON t(a + ?)", "Parse error: Error: invalid expression in CREATE INDEX: a + ?1"},
      {"CREATE INDEX i ON t(u.a + 1)", "Parse error: Error: invalid expression in CREATE INDEX: u.a + 1"},
      {"CREATE INDEX i ON t(a) WHERE count(*) > 1",
       "Parse error: Error: cannot use aggregate, window functions or reference other tables in WHERE clause of "
       "CREATE INDEX:\n count (*) > 1"},
      {"CREATE INDEX i ON t USING fts (a)", "Parse error: index method is an experimental feature. Enable with "
                                           "--experimental-index-method flag"},
      {"REINDEX nosuch", "Parse error: unable to identify the object to be reindexed"},
      {"REINDEX nocase", "ok"},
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

// CREATE TABLE refuses what the database's feature switches leave off, and a statement that breaks
// several rules reports the first in this order: generated columns (with each column's other
// checks), array columns outside STRICT tables, the WITHOUT ROWID key rules, array columns without
// custom types, WITHOUT ROWID without its switch, then reserved names.
TEST(Ddl, CreateTableFeatureGatesInOrder) {
  const std::string generated = "Parse error: Generated columns require --experimental-generated-columns flag";
  const std::string without_rowid =
      "Parse error: WITHOUT ROWID tables are an experimental feature. Enable with --experimental-without-rowid flag";
  const std::string arrays = "Parse error: Array column types require --experimental-custom-types flag";
  const std::string secondary_unique = "Parse error: secondary UNIQUE constraints on WITHOUT ROWID tables are not supported";
  const DatabaseOpts none{}, gen{.generated_columns = true}, wr{.without_rowid = true};
  struct Case {
    DatabaseOpts opts;
    const char* sql;
    std::string want;
  } cases[] = {
      {none, "CREATE TABLE g(a, b AS (a * 2))", generated},
      {none, "CREATE TABLE g(a, b GENERATED ALWAYS AS (a) STORED)", generated},
      {gen, "CREATE TABLE g(a, b AS (a * 2))", "ok"},
      {none, "CREATE TABLE g(a AS (1), A)", generated},
      {gen, "CREATE TABLE g(a AS (1), A)", "Parse error: duplicate column name: A"},
      {none, "CREATE TABLE w(a PRIMARY KEY, b) WITHOUT ROWID", without_rowid},
      {wr, "CREATE TABLE w(a PRIMARY KEY, b) WITHOUT ROWID", "ok"},
      {none, "CREATE TABLE w(a, b) WITHOUT ROWID", "PRIMARY KEY missing on table w"},
      {none, "CREATE TABLE w(a PRIMARY KEY, b UNIQUE) WITHOUT ROWID", secondary_unique},
      {wr, "CREATE TABLE w(a PRIMARY KEY, b UNIQUE) WITHOUT ROWID", secondary_unique},
      {wr, "CREATE TABLE w(a, b, c, PRIMARY KEY(a, b), UNIQUE(c, a)) WITHOUT ROWID", secondary_unique},
      {wr, "CREATE TABLE w(a, b UNIQUE, PRIMARY KEY(b)) WITHOUT ROWID", "ok"},
      {wr, "CREATE TABLE w(a PRIMARY KEY, b UNIQUE)", "ok"},
      {none, "CREATE TABLE sqlite_w(a PRIMARY KEY) WITHOUT ROWID", without_rowid},
      {none, "CREATE TABLE r(a INTEGER[])", "Parse error: array type columns require STRICT tables: r.a"},
      {none, "CREATE TABLE r(a INTEGER[]) STRICT", arrays},
      {none, "CREATE TABLE r(a INTEGER[] PRIMARY KEY) STRICT, WITHOUT ROWID", arrays},
      {none, "CREATE TABLE plain(a INTEGER PRIMARY KEY, b TEXT) STRICT", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto db = *Database::open_file(std::make_shared<MemoryIO>(), "gates.db", OpenFlags::Create, c.opts);
    auto conn = connect(db);
    EXPECT_EQ(exec_text(conn, c.sql), c.want);
    // What was refused left nothing behind.
    if (c.want != "ok") { EXPECT_EQ(test_sql::rows(conn, "SELECT count(*) FROM sqlite_schema"), "0;"); }
  }
}

// A trigger on a view is refused with a text that names the view; INSTEAD OF on a table keeps its
// own refusal. recursive_triggers is not a setting of this engine: it answers as any unknown
// pragma does (an empty program, no rows), in both its query and its assignment form.
TEST(Ddl, TriggersOnViewsAndRecursiveTriggers) {
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "tv.db");
  auto conn = connect(db);
  ASSERT_EQ(exec_text(conn, "CREATE TABLE t(a); CREATE VIEW v AS SELECT a FROM t"), "ok");
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"CREATE TRIGGER tr INSTEAD OF INSERT ON v BEGIN INSERT INTO t VALUES (new.a); END",
       "Parse error: cannot create trigger tr on view v: triggers on views are not supported"},
      {"CREATE TRIGGER tr AFTER DELETE ON V BEGIN SELECT 1; END",
       "Parse error: cannot create trigger tr on view V: triggers on views are not supported"},
      {"CREATE TRIGGER tr INSTEAD OF INSERT ON t BEGIN SELECT 1; END",
       "Parse error: INSTEAD OF triggers are not supported yet"},
      {"CREATE TRIGGER tr AFTER INSERT ON nosuch BEGIN SELECT 1; END", "Parse error: no such table: nosuch"},
  };
  for (const Case& c : cases) EXPECT_EQ(exec_text(conn, c.sql), c.want) << c.sql;
  EXPECT_EQ(test_sql::rows(conn, "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'"), "0;");
  for (const char* sql : {"PRAGMA recursive_triggers", "PRAGMA recursive_triggers = ON", "PRAGMA no_such_setting"}) {
    EXPECT_EQ(exec_text(conn, sql), "ok") << sql;
    EXPECT_EQ(test_sql::rows(conn, sql), "") << sql;
  }
}

// DROP INDEX deletes the index's own schema row only: a trigger of the same name (triggers have
// names of their own) keeps its row, as in libsqlite3.
TEST(Ddl, DropIndexLeavesATriggerOfTheSameName) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/same.db";
  {
    auto db = *Database::open_file(std::make_shared<UnixIO>(), path);
    auto conn = connect(db);
    ASSERT_EQ(exec_text(conn, "CREATE TABLE t(b); CREATE TABLE log(x); CREATE INDEX x ON t(b);"
                              "CREATE TRIGGER x AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.b); END"),
              "ok");
    ASSERT_EQ(exec_text(conn, "DROP INDEX x"), "ok");
    EXPECT_EQ(test_sql::rows(conn, "SELECT type, name FROM sqlite_schema ORDER BY rowid"),
              "table,t;table,log;trigger,x;");
    ASSERT_EQ(exec_text(conn, "INSERT INTO t VALUES (7)"), "ok");
    EXPECT_EQ(test_sql::rows(conn, "SELECT x FROM log"), "7;");
    ASSERT_TRUE(conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}));
  }
  peer::Db lite(path, true);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(lite.scalar_text("SELECT group_concat(type || ' ' || name, ', ') FROM sqlite_schema"),
            "table t, table log, trigger x");
}

// A table a materialized view reads cannot be dropped while the view exists (the view would be
// left naming a table that is gone); once the view is dropped the table goes, and the file keeps
// no page of either.
TEST(Ddl, DropTableReadByAMaterializedView) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/mv.db";
  {
    auto db = *Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, DatabaseOpts{.views = true});
    auto conn = connect(db);
    ASSERT_EQ(exec_text(conn, "CREATE TABLE a(id INTEGER PRIMARY KEY, x); CREATE TABLE b(id INTEGER PRIMARY KEY, y);"
                              "CREATE TABLE c(z); INSERT INTO a VALUES (1, 10); INSERT INTO b VALUES (1, 20);"
                              "CREATE MATERIALIZED VIEW j AS SELECT a.x, b.y FROM a JOIN b ON a.id = b.id;"
                              "CREATE MATERIALIZED VIEW s AS SELECT x FROM a"),
              "ok");
    struct Case {
      const char* sql;
      const char* want;
    } cases[] = {
        {"DROP TABLE a", "Parse error: cannot drop table \"a\": it has dependent materialized view(s): j, s"},
        {"DROP TABLE B", "Parse error: cannot drop table \"B\": it has dependent materialized view(s): j"},
        {"DROP TABLE c", "ok"},
        {"DROP VIEW j", "ok"},
        {"DROP TABLE b", "ok"},
        {"DROP TABLE a", "Parse error: cannot drop table \"a\": it has dependent materialized view(s): s"},
        {"DROP VIEW s", "ok"},
        {"DROP TABLE a", "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(exec_text(conn, c.sql), c.want) << c.sql;
    EXPECT_EQ(test_sql::rows(conn, "SELECT type, name FROM sqlite_schema"), "");
    ASSERT_TRUE(conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}));
  }
  peer::Db lite(path, true);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
}

// Materialized views (with their state tables), types, domains and sequences keep their names as
// typed in the file, as tables do, and every later statement finds them whatever the case; a file
// that stored these names lower-cased (as this engine once did) keeps working the same way.
TEST(Ddl, MaterializedViewsTypesAndSequencesKeepTheirNamesAsTyped) {
  const char* kCreate =
      "CREATE TABLE Base(id INTEGER PRIMARY KEY, x);"
      "INSERT INTO Base VALUES (1, 10), (2, 20);"
      "CREATE MATERIALIZED VIEW KeptView AS SELECT id, x FROM Base WHERE x > 5;"
      "CREATE MATERIALIZED VIEW \"Odd View\" AS SELECT count(*) AS n FROM Base GROUP BY x;"
      "CREATE TYPE Money BASE integer;"
      "CREATE DOMAIN Positive AS integer CHECK (value > 0);"
      "CREATE SEQUENCE OrderNo START WITH 5";
  const char* kStored =
      "SELECT name FROM sqlite_schema WHERE type IN ('view', 'table') AND name <> 'Base' "
      "UNION ALL SELECT name FROM __vantu_internal_types ORDER BY 1";
  // Statements naming every object in another case; the last ones drop them all.
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT x FROM keptview ORDER BY id", "10;20;"},
      {"SELECT n FROM \"ODD VIEW\"", "1;1;"},
      {"INSERT INTO Base VALUES (3, 30)", ""},
      {"SELECT count(*) FROM KEPTVIEW", "3;"},
      {"SELECT nextval('ORDERNO'), nextval('orderno'), currval('OrderNo')", "5,6,6;"},
      {"CREATE TABLE typed(m MONEY, p positive) STRICT", ""},
      {"INSERT INTO typed VALUES (7, 1)", ""},
      {"CREATE TYPE money BASE text", "Parse error: type money already exists"},
      {"CREATE SEQUENCE ORDERNO", "Parse error: sequence \"orderno\" already exists"},
      {"CREATE MATERIALIZED VIEW KEPTVIEW AS SELECT x FROM Base", "Parse error: View keptview already exists"},
      {"DROP TABLE typed", ""},
      {"DROP VIEW KEPTVIEW", ""},
      {"DROP VIEW \"odd view\"", ""},
      {"DROP TYPE MONEY", ""},
      {"DROP DOMAIN POSITIVE", ""},
      {"DROP SEQUENCE orderNO", ""},
      {"SELECT name FROM sqlite_schema WHERE name <> 'Base' AND name NOT LIKE '%types%'", ""},
      {"SELECT count(*) FROM __vantu_internal_types", "0;"},
  };
  auto run = [&](const std::shared_ptr<Connection>& conn) {
    for (const Case& c : cases) {
      const bool query = std::string_view(c.sql).starts_with("SELECT");
      const std::string got = query ? test_sql::rows(conn, c.sql) : exec_text(conn, c.sql);
      EXPECT_EQ(got, query || *c.want ? c.want : "ok") << c.sql;
    }
    EXPECT_EQ(test_sql::rows(conn, "PRAGMA integrity_check"), "ok;");
  };
  const DatabaseOpts opts{.views = true, .custom_types = true};
  peer::TempDir dir;
  for (const bool lowered : {false, true}) {
    SCOPED_TRACE(lowered ? "names stored lower-cased" : "names as typed");
    const std::string path = dir.path() + (lowered ? "/lowered.db" : "/typed.db");
    {
      auto conn = test_sql::connect(test_sql::open_db(path, opts));
      ASSERT_EQ(exec_text(conn, kCreate), "ok");
      EXPECT_EQ(test_sql::rows(conn, kStored),
                "KeptView;Money;Odd View;Positive;__vantu_internal_dbsp_state_v1_KeptView;"
                "__vantu_internal_dbsp_state_v1_Odd View;__vantu_internal_seq_OrderNo;__vantu_internal_types;");
      ASSERT_TRUE(conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}));
    }
    if (lowered) {
      peer::Db lite(path, false);
      lite.exec("PRAGMA writable_schema = ON;"
                "UPDATE sqlite_schema SET name = lower(name), tbl_name = lower(tbl_name), sql = "
                "replace(replace(replace(replace(sql, 'KeptView', 'keptview'), 'Odd View', 'odd view'), "
                "'OrderNo', 'orderno'), 'Base', 'base') WHERE name <> 'Base';"
                "UPDATE __vantu_internal_types SET name = lower(name), "
                "sql = replace(replace(sql, 'Money', 'money'), 'Positive', 'positive');");
    }
    run(test_sql::connect(test_sql::open_db(path, opts)));
  }
}

// A materialized view whose state table another build wrote (another state version) is reported
// when the file is loaded, is not read, and the tables it reads refuse writes until the view is
// dropped; DROP VIEW takes that state table with it, and the other views keep working.
TEST(Ddl, ViewStateOfAnotherVersionIsReportedAndRefused) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/state.db";
  const DatabaseOpts opts{.views = true};
  {
    auto conn = test_sql::connect(test_sql::open_db(path, opts));
    ASSERT_EQ(exec_text(conn, "CREATE TABLE a(id INTEGER PRIMARY KEY, k, v); CREATE TABLE b(id INTEGER PRIMARY KEY, w);"
                              "INSERT INTO a VALUES (1, 1, 10), (2, 1, 20); INSERT INTO b VALUES (1, 5);"
                              "CREATE MATERIALIZED VIEW Kept AS SELECT k, count(*) AS n FROM a GROUP BY k;"
                              "CREATE MATERIALIZED VIEW other AS SELECT w FROM b"),
              "ok");
    EXPECT_EQ(test_sql::rows(conn, "SELECT count(*) FROM sqlite_schema WHERE tbl_name LIKE '%dbsp_state_v1_Kept'"), "2;");
    ASSERT_TRUE(conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}));
  }
  {
    // The state table as a build with state version 2 would have named it.
    peer::Db lite(path, false);
    lite.exec("PRAGMA writable_schema = ON;"
              "UPDATE sqlite_schema SET name = replace(name, '_v1_', '_v2_'), tbl_name = replace(tbl_name, '_v1_', "
              "'_v2_'), sql = replace(sql, '_v1_', '_v2_') WHERE tbl_name LIKE '%dbsp_state_v1_Kept'");
  }
  auto conn = test_sql::connect(test_sql::open_db(path, opts));
  ASSERT_TRUE(conn);
  auto report = conn->schema()->unusable_objects.find("kept");
  ASSERT_NE(report, conn->schema()->unusable_objects.end());
  EXPECT_EQ(report->second, "Materialized view 'Kept' has incompatible version or missing DBSP state table");
  const std::string refused =
      " because it has incompatible dependent materialized view(s): kept. \nThese views were created with a different "
      "DBSP version than the current version (1). \nPlease DROP and recreate the view(s) before modifying this table.";
  struct Case {
    const char* sql;
    std::string want;
  } cases[] = {
      {"SELECT * FROM KEPT",
       "Internal error: Materialized view 'KEPT' has an incompatible version. \nThe current version is 1, but the view "
       "was created with a different version. \nPlease DROP and recreate the view to use it."},
      {"INSERT INTO a VALUES (3, 2, 30)", "Parse error: Cannot INSERT into table 'a'" + refused},
      {"UPDATE A SET v = 0", "Parse error: Cannot UPDATE table 'A'" + refused},
      {"DELETE FROM a WHERE id = 1", "Parse error: Cannot DELETE from table 'a'" + refused},
      {"INSERT INTO b VALUES (2, 6)", "ok"},
      {"SELECT w FROM other ORDER BY w", "5;6;"},
      {"SELECT count(*) FROM a", "2;"},
      {"DROP VIEW kept", "ok"},
      {"INSERT INTO a VALUES (3, 2, 30)", "ok"},
      {"SELECT name FROM sqlite_schema WHERE name LIKE '%dbsp_state%' ORDER BY 1",
       "__vantu_internal_dbsp_state_v1_other;sqlite_autoindex___vantu_internal_dbsp_state_v1_other_1;"},
      // libsqlite3 reads no file holding a materialized view: the last one goes before its check.
      {"DROP VIEW other", "ok"},
  };
  for (const Case& c : cases) {
    const bool query = std::string_view(c.sql).starts_with("SELECT");
    EXPECT_EQ(query ? test_sql::rows(conn, c.sql) : exec_text(conn, c.sql), c.want) << c.sql;
  }
  ASSERT_TRUE(conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}));
  // No page of the other version's state table is left behind.
  EXPECT_EQ(peer::Db(path, true).scalar_text("PRAGMA integrity_check"), "ok");
}

// Expressions a table stores for later are judged when it is created: what a CHECK may name and
// call, that a DEFAULT is constant, and on STRICT tables that CHECK comparisons meet compatible
// types. The texts SQLite also has are SQLite's.
TEST(Ddl, CheckAndDefaultExpressionsAreJudgedAtCreate) {
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "c.db");
  auto conn = connect(db);
  struct Case {
    const char* sql;
    const char* error;  // nullptr: accepted
    bool sqlite_same = true;
  } cases[] = {
      {"CREATE TABLE t(a CHECK (b > 0))", "no such column: b"},
      {"CREATE TABLE t(a, CHECK (t.a > 0 AND rowid > 0 AND T.OID > 0))", nullptr},
      {"CREATE TABLE t(a, CHECK (other.a > 0))", "no such column: other.a"},
      // SQLite takes a schema-qualified column here; we refuse it.
      {"CREATE TABLE t(a, CHECK (main.t.a > 0))", "no such column: main.t.a", false},
      {"CREATE TABLE t(a CHECK (count(*) > 0))", "misuse of aggregate function count()"},
      {"CREATE TABLE t(a CHECK (sum(a) > 0))", "misuse of aggregate function sum()"},
      {"CREATE TABLE t(a CHECK (nosuchfn(a)))", "no such function: nosuchfn"},
      {"CREATE TABLE t(a CHECK (a > ?1))", "parameters prohibited in CHECK constraints"},
      {"CREATE TABLE t(a CHECK (a IN (SELECT 1)))", "subqueries prohibited in CHECK constraints"},
      {"CREATE TABLE t(a CHECK (random() > 0 AND upper(a) <> 'x'))", nullptr},
      {"CREATE TABLE t(a DEFAULT (random()), b DEFAULT abc, c DEFAULT (1 + 2))", nullptr},
      {"CREATE TABLE t(x, c DEFAULT (x + 1))", "default value of column [c] is not constant"},
      {"CREATE TABLE t(c DEFAULT (?))", "default value of column [c] is not constant"},
      // Only STRICT tables have their CHECK comparisons typed.
      {"CREATE TABLE t(name TEXT CHECK (name > 0))", nullptr},
      {"CREATE TABLE t(price INTEGER CHECK (price > 0)) STRICT", nullptr},
      {"CREATE TABLE t(name TEXT CHECK (name > 0)) STRICT",
       "type mismatch in CHECK constraint: cannot compare TEXT with INTEGER"},
      {"CREATE TABLE t(a INTEGER, b TEXT, CHECK (a + 1.5 > b)) STRICT",
       "type mismatch in CHECK constraint: cannot compare REAL with TEXT"},
      {"CREATE TABLE t(a ANY, b INT, CHECK (a > 'x' AND b IS NOT NULL AND b > NULL AND b < 1e3)) STRICT", nullptr},
      {"CREATE TABLE t(x INTEGER CHECK (x IN (1, 'a'))) STRICT",
       "type mismatch in CHECK IN list: cannot compare INTEGER with TEXT"},
      {"CREATE TABLE t(x INTEGER CHECK (NULL IN (1, 'a'))) STRICT", nullptr},
      {"CREATE TABLE t(x INTEGER CHECK (x BETWEEN 1 AND 'z')) STRICT",
       "type mismatch in CHECK BETWEEN: cannot compare INTEGER with TEXT"},
      {"CREATE TABLE t(x TEXT CHECK (length(x) > 0 AND upper(x) = 'A' AND x || 'b' <> 'c')) STRICT", nullptr},
      {"CREATE TABLE t(x TEXT CHECK (x - 1 > 0)) STRICT", "arithmetic requires numeric types, got TEXT and INTEGER"},
      {"CREATE TABLE t(x INTEGER CHECK (CAST(x AS TEXT) = 1)) STRICT",
       "type mismatch in CHECK constraint: cannot compare TEXT with INTEGER"},
      {"CREATE TABLE t(x INTEGER CHECK ((x, 1) = 2)) STRICT",
       "cannot determine type of expression in CHECK constraint; use CAST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(exec_text(conn, c.sql), c.error ? std::string("Parse error: ") + c.error : "ok");
    exec_text(conn, "DROP TABLE IF EXISTS t");
    // SQLite refuses the same statements of a table that is not STRICT, with the same text.
    if (std::string_view(c.sql).ends_with("STRICT") || !c.sqlite_same) continue;
    sqlite3* lite = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
    const int rc = sqlite3_exec(lite, c.sql, nullptr, nullptr, nullptr);
    EXPECT_EQ(rc == SQLITE_OK ? std::string("ok") : std::string(sqlite3_errmsg(lite)), c.error ? c.error : "ok");
    sqlite3_close(lite);
  }
}

// A query's rows as text, the same form for both engines: values joined with ',', rows with ';'.
std::string ours_rows(const std::shared_ptr<Connection>& conn, std::string_view sql) { return test_sql::rows(conn, sql); }

std::string sqlite_rows(const std::string& path, const std::string& sql, bool read_only) {
  peer::Db lite(path, read_only);
  std::string out;
  for (auto& r : lite.rows(sql)) {
    for (size_t i = 0; i < r.size(); ++i)
      out += (i ? "," : "") + (r[i].type == SQLITE_NULL ? std::string("NULL")
                               : r[i].type == SQLITE_INTEGER ? std::to_string(r[i].i)
                                                             : r[i].bytes);
    out += ";";
  }
  return out;
}

TEST(Pragma, ListingsAndCheckMatchSqliteOnTheSampleDatabase) {
  peer::TempDir dir;
  const std::string path = copy_to(std::string(VANTU_SHARED_DIR) + "/fixtures/chinook.sqlite", dir.path() + "/c.db");
  run_sqlite(path, {"PRAGMA journal_mode=WAL"});
  std::vector<std::string> tables;
  for (auto& r : peer::Db(path, true).rows("SELECT name FROM sqlite_schema WHERE type = 'table'")) tables.push_back(r[0].bytes);
  ASSERT_FALSE(tables.empty());
  auto db = Database::open_file(std::make_shared<UnixIO>(), path);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = connect(*db);
  std::vector<std::string> pragmas = {"PRAGMA integrity_check", "PRAGMA quick_check", "PRAGMA integrity_check(0)",
                                      "PRAGMA user_version", "PRAGMA main.schema_version", "PRAGMA application_id",
                                      "PRAGMA page_size", "PRAGMA page_count", "PRAGMA freelist_count",
                                      "PRAGMA encoding", "PRAGMA journal_mode", "PRAGMA table_xinfo(sqlite_master)"};
  for (const auto& t : tables) {
    pragmas.push_back("PRAGMA table_info(" + t + ")");
    pragmas.push_back("PRAGMA table_xinfo = " + t);
    pragmas.push_back("PRAGMA index_list('" + t + "')");
    pragmas.push_back("PRAGMA foreign_key_list(" + t + ")");
  }
  for (auto& r : peer::Db(path, true).rows("SELECT name FROM sqlite_schema WHERE type = 'index'")) {
    pragmas.push_back("PRAGMA index_info(" + r[0].bytes + ")");
    pragmas.push_back("PRAGMA index_xinfo(" + r[0].bytes + ")");
  }
  pragmas.push_back("PRAGMA table_info(nosuchtable)");
  for (const auto& p : pragmas) {
    SCOPED_TRACE(p);
    EXPECT_EQ(ours_rows(conn, p), sqlite_rows(path, p));
  }
  EXPECT_EQ(exec_text(conn, "PRAGMA user_version = -7"), "ok");
  conn.reset();
  db->reset();
  EXPECT_EQ(sqlite_rows(path, "PRAGMA user_version"), "-7;");
}

// An index of a WITHOUT ROWID table ends with the primary-key columns it lacks (their order and
// collation from the key); the extended listing shows them as non-key columns, as SQLite does.
// The table's own key, which has no sqlite_schema row, is listed by its automatic index's name:
// the key columns, then every other stored column.
TEST(Pragma, IndexListingsOfWithoutRowidTablesMatchSqlite) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/w.db";
  peer::Db(path, false).exec(
      "CREATE TABLE w(a, b COLLATE NOCASE, c COLLATE RTRIM, d, e AS (a + 1), f AS (c || d) STORED,"
      "  PRIMARY KEY(b DESC, a)) WITHOUT ROWID;"
      "CREATE INDEX wc ON w(c, a); CREATE INDEX wd ON w(d DESC, b); CREATE INDEX we ON w(a + c);"
      "CREATE TABLE v(x PRIMARY KEY, y) WITHOUT ROWID; CREATE UNIQUE INDEX vy ON v(y);"
      "CREATE TABLE k(m, n, o, PRIMARY KEY(o, m, o), UNIQUE(n)) WITHOUT ROWID;"
      "CREATE TABLE r(p, q UNIQUE); CREATE INDEX rq ON r(q DESC, p)");
  // libsqlite3 answers first: ours holds the file locked while open.
  std::vector<std::string> names = {"sqlite_autoindex_w_1", "SQLITE_AUTOINDEX_V_1", "sqlite_autoindex_k_1"};
  for (auto& r : peer::Db(path, true).rows("SELECT name FROM sqlite_schema WHERE type = 'index'")) names.push_back(r[0].bytes);
  std::vector<std::pair<std::string, std::string>> want;
  for (const std::string& name : names)
    for (const char* pragma : {"index_info", "index_xinfo"}) {
      const std::string sql = fmt::format("PRAGMA {}({})", pragma, name);
      want.emplace_back(sql, sqlite_rows(path, sql));
    }
  for (const char* table : {"w", "v", "k"}) {
    const std::string sql = fmt::format("PRAGMA index_list({})", table);
    want.emplace_back(sql, sqlite_rows(path, sql));
  }
  ASSERT_EQ(want.size(), 23u);
  DatabaseOpts opts;
  opts.without_rowid = true;
  opts.generated_columns = true;
  auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = connect(*db);
  for (const auto& [sql, lite] : want) {
    EXPECT_FALSE(lite.empty()) << sql;
    EXPECT_EQ(ours_rows(conn, sql), lite) << sql;
  }
}

// A WITHOUT ROWID table with a secondary UNIQUE constraint, which CREATE TABLE refuses, still opens
// and reads from a file libsqlite3 wrote, through its key and through its UNIQUE index.
TEST(Ddl, WithoutRowidTableWithUniqueFromSqliteReads) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/wu.db";
  peer::Db(path, false).exec(
      "CREATE TABLE wu(a PRIMARY KEY, b UNIQUE, c) WITHOUT ROWID;"
      "INSERT INTO wu VALUES (3, 'x', 30), (1, 'z', 10), (2, 'y', 20);");
  const std::vector<std::string> queries = {"SELECT * FROM wu", "SELECT c FROM wu WHERE b = 'y'",
                                            "SELECT a FROM wu WHERE a > 1 ORDER BY a DESC", "SELECT b FROM wu ORDER BY b"};
  std::vector<std::string> want;
  for (const std::string& q : queries) want.push_back(sqlite_rows(path, q));
  DatabaseOpts opts;
  opts.without_rowid = true;
  auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = connect(*db);
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_FALSE(want[i].empty()) << queries[i];
    EXPECT_EQ(ours_rows(conn, queries[i]), want[i]) << queries[i];
  }
  EXPECT_EQ(ours_rows(conn, "PRAGMA integrity_check"), "ok;");
}

// PRAGMA index_list names the newest index first, as SQLite does, also when a newer index took
// the page an older one freed, and after our own CREATE INDEX.
TEST(Pragma, IndexListNamesTheNewestIndexFirst) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/l.db";
  const char* made = "PRAGMA journal_mode=WAL; CREATE TABLE t(a UNIQUE, b, c); CREATE INDEX i1 ON t(b);"
                     "CREATE INDEX i2 ON t(c); DROP INDEX i1; CREATE INDEX i3 ON t(b, c);"
                     "CREATE TABLE r(x, y, z, UNIQUE (x, y), PRIMARY KEY (z), UNIQUE (y) ON CONFLICT REPLACE)";
  peer::Db(path, false).exec(made);
  {
    auto db = Database::open_file(std::make_shared<UnixIO>(), path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = connect(*db);
    for (const char* p : {"PRAGMA index_list(t)", "PRAGMA index_list(r)"}) EXPECT_EQ(ours_rows(conn, p), sqlite_rows(path, p)) << p;
    ASSERT_EQ(exec_text(conn, "CREATE INDEX i4 ON t(c, b)"), "ok");
    EXPECT_EQ(ours_rows(conn, "PRAGMA index_list(t)"), sqlite_rows(path, "PRAGMA index_list(t)"));
  }
  const std::string fresh = dir.path() + "/f.db";
  peer::Db(fresh, false).exec(std::string(made) + "; CREATE INDEX i4 ON t(c, b)");
  EXPECT_EQ(sqlite_rows(fresh, "PRAGMA index_list(t)"), sqlite_rows(path, "PRAGMA index_list(t)"));
}

// Connection settings: set while the statement is prepared, read back by the same pragma, and
// acting on later statements.
TEST(Pragma, SettingsReadBackAndAct) {
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "s.db");
  auto conn = connect(db);
  ASSERT_EQ(exec_text(conn, "CREATE TABLE t(a)"), "ok");
  struct Case {
    const char* set;
    const char* read;
    const char* rows;
  } cases[] = {
      {"PRAGMA foreign_keys = ON", "PRAGMA foreign_keys", "1;"},
      {"PRAGMA foreign_keys = off", "PRAGMA foreign_keys", "0;"},
      {"PRAGMA foreign_keys = 2", "PRAGMA foreign_keys", "1;"},
      {"PRAGMA foreign_keys = maybe", "PRAGMA foreign_keys", "0;"},
      {"PRAGMA busy_timeout = 5000", "PRAGMA busy_timeout", "5000;"},
      {"PRAGMA busy_timeout = -3", "PRAGMA busy_timeout", "0;"},
      {"PRAGMA cache_size = -100", "PRAGMA cache_size", "200;"},
      {"PRAGMA cache_size = 5000", "PRAGMA cache_size", "5000;"},
      {"PRAGMA cache_size = -2000", "PRAGMA cache_size", "-2000;"},
      {"PRAGMA synchronous = NORMAL", "PRAGMA synchronous", "1;"},
      {"PRAGMA synchronous = off", "PRAGMA synchronous", "0;"},
      {"PRAGMA synchronous = extra", "PRAGMA synchronous", "2;"},
      {"PRAGMA temp_store = memory", "PRAGMA temp_store", "2;"},
      {"PRAGMA require_where = yes", "PRAGMA i_am_a_dummy", "1;"},
      {"PRAGMA require_where = 0", "PRAGMA require_where", "0;"},
      {"PRAGMA user_version = 0x10", "PRAGMA user_version", "16;"},
      {"PRAGMA application_id = -5", "PRAGMA application_id", "-5;"},
      {"PRAGMA locking_mode = exclusive", "PRAGMA locking_mode", "exclusive;"},
      {"PRAGMA no_such_pragma = 3", "PRAGMA no_such_pragma", ""},
      {"PRAGMA schema_version = 99", "PRAGMA schema_version", "1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(exec_text(conn, c.set), "ok");
    EXPECT_EQ(ours_rows(conn, c.read), c.rows);
  }
  // query_only refuses writes until it is cleared; ON as a keyword is not a value it takes.
  EXPECT_EQ(exec_text(conn, "PRAGMA query_only = 'true'"), "ok");
  EXPECT_NE(exec_text(conn, "INSERT INTO t VALUES (1)"), "ok");
  EXPECT_EQ(exec_text(conn, "PRAGMA query_only = ON"), "Parse error: Invalid value for PRAGMA query_only: ON");
  EXPECT_EQ(exec_text(conn, "PRAGMA query_only = 0"), "ok");
  EXPECT_EQ(exec_text(conn, "INSERT INTO t VALUES (1)"), "ok");
  // A statement prepared before a setting changed is prepared again before it runs.
  auto st = conn->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(st);
  EXPECT_EQ(exec_text(conn, "PRAGMA foreign_keys = 1"), "ok");
  ASSERT_EQ(*st->step(), StepResult::Row);
  EXPECT_EQ(st->row_value(0).as_integer(), 1);
  // Refusals.
  EXPECT_EQ(exec_text(conn, "PRAGMA cache_size = abc"), "Parse error: Invalid value for cache size pragma");
  EXPECT_EQ(exec_text(conn, "PRAGMA temp_store = 7"),
            "Parse error: temp_store must be 0, 1, 2, DEFAULT, FILE, or MEMORY");
  EXPECT_EQ(exec_text(conn, "PRAGMA aux.user_version"), "Invalid argument supplied: no such database: aux");
  EXPECT_EQ(ours_rows(conn, "PRAGMA table_list(T)"), "main,t,table,1,0,0;");
  EXPECT_EQ(ours_rows(conn, "PRAGMA main.table_list('nosuch')"), "");
  EXPECT_EQ(ours_rows(conn, "PRAGMA database_list"), "0,main,s.db;");
  // pragma_list: every pragma name, in one column.
  const std::string names = ours_rows(conn, "PRAGMA pragma_list");
  EXPECT_EQ(std::count(names.begin(), names.end(), ';'), 47);
  EXPECT_TRUE(names.starts_with("application_id;auto_vacuum;")) << names;
  EXPECT_TRUE(names.ends_with("empty_result_callbacks;vdbe_trace;")) << names;
}

// PRAGMA auto_vacuum chooses the mode only while the database has no page in its file: then the
// header the first transaction writes carries it. A database with a table, or a file of one page,
// keeps its mode and the pragma does nothing (libsqlite3 does the same for a WAL file); without the
// database's autovacuum option it is refused whatever the value; incremental mode, which the B-tree
// layer cannot write, is refused rather than accepted and then failing every CREATE.
TEST(Pragma, AutoVacuumIsChosenBeforeTheFirstPageIsWritten) {
  peer::TempDir dir;
  { peer::Db(dir.path() + "/one.db", false).exec("PRAGMA journal_mode=WAL"); }  // page 1 only
  struct Case {
    const char* what;
    bool option;
    const char* before;  // run first ("" for nothing); "one.db": the one-page file instead of a new one
    const char* set;
    const char* outcome;
    const char* mode;  // PRAGMA auto_vacuum afterwards
  } cases[] = {
      {"without the option", false, "", "PRAGMA auto_vacuum = full",
       "Invalid argument supplied: Autovacuum is not enabled. Use --experimental-autovacuum flag to enable it.", "0;"},
      {"without the option, any value", false, "", "PRAGMA auto_vacuum = 7",
       "Invalid argument supplied: Autovacuum is not enabled. Use --experimental-autovacuum flag to enable it.", "0;"},
      {"full", true, "", "PRAGMA auto_vacuum = FULL", "ok", "1;"},
      {"none", true, "", "PRAGMA auto_vacuum = none", "ok", "0;"},
      {"full then none", true, "PRAGMA auto_vacuum = full", "PRAGMA auto_vacuum = 'None'", "ok", "0;"},
      {"incremental", true, "", "PRAGMA auto_vacuum = incremental",
       "Invalid argument supplied: Incremental auto-vacuum is not supported", "0;"},
      {"a number", true, "", "PRAGMA auto_vacuum = 1", "Invalid argument supplied: invalid auto vacuum mode", "0;"},
      {"an unknown word", true, "", "PRAGMA auto_vacuum = sometimes", "Invalid argument supplied: invalid auto vacuum mode",
       "0;"},
      {"a table exists", true, "CREATE TABLE t(x)", "PRAGMA auto_vacuum = full", "ok", "0;"},
      {"a table exists, any value", true, "CREATE TABLE t(x)", "PRAGMA auto_vacuum = sometimes", "ok", "0;"},
      {"a one-page file", true, "one.db", "PRAGMA auto_vacuum = full", "ok", "0;"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path() + "/av" + std::to_string(n++) + ".db";
    if (std::string_view(c.before) == "one.db") copy_to(dir.path() + "/one.db", path);
    {
      DatabaseOpts opts;
      opts.autovacuum = c.option;
      auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
      ASSERT_TRUE(db) << db.error().to_string();
      auto conn = connect(*db);
      if (*c.before && std::string_view(c.before) != "one.db") {
        ASSERT_EQ(exec_text(conn, c.before), "ok");
      }
      EXPECT_EQ(exec_text(conn, c.set), c.outcome);
      EXPECT_EQ(ours_rows(conn, "PRAGMA auto_vacuum"), c.mode);
      // The first write carries the mode into the file.
      EXPECT_EQ(exec_text(conn, "CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES (1)"), "ok");
      EXPECT_EQ(ours_rows(conn, "PRAGMA auto_vacuum"), c.mode);
    }
    EXPECT_EQ(sqlite_rows(path, "PRAGMA integrity_check"), "ok;");
    EXPECT_EQ(sqlite_rows(path, "PRAGMA auto_vacuum"), c.mode);
    EXPECT_EQ(sqlite_rows(path, "SELECT count(*) FROM t"), "1;");
  }
}

// A full auto-vacuum file we made, through CREATE, INSERT (overflow chains, splits), DELETE, UPDATE,
// CREATE INDEX and DROP of indexes and tables, then VACUUM: libsqlite3 finds its pointer map and
// root pages right after every step, reads the same rows, and the mode survives VACUUM.
TEST(Pragma, FullAutoVacuumFilesPassSqlitesCheck) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/full.db";
  DatabaseOpts opts;
  opts.autovacuum = true;
  opts.vacuum = true;
  auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = connect(*db);
  ASSERT_EQ(exec_text(conn, "PRAGMA auto_vacuum = full"), "ok");
  const char* steps[] = {
      "CREATE TABLE a(id INTEGER PRIMARY KEY, v); CREATE TABLE b(k TEXT, w)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
      "  INSERT INTO a SELECT i, randomblob(20 + i * 37 % 6000) FROM n",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)"
      "  INSERT INTO b SELECT 'k' || i, hex(randomblob(i % 90)) FROM n",
      "CREATE INDEX bk ON b(k); CREATE INDEX bw ON b(w, k)",
      "DELETE FROM a WHERE id % 3 = 0",
      "UPDATE a SET v = randomblob(9000) WHERE id % 7 = 1",
      "CREATE TABLE c(x UNIQUE); INSERT INTO c SELECT k FROM b",
      "DROP INDEX bk",
      "DROP TABLE a",
      "DELETE FROM b WHERE rowid % 2 = 0; CREATE INDEX ck ON c(x DESC)",
      "DROP TABLE b",
      "VACUUM",
  };
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    ASSERT_EQ(exec_text(conn, step), "ok");
    EXPECT_EQ(ours_rows(conn, "PRAGMA integrity_check"), "ok;");
    const std::string copy = dir.path() + "/copy.db";
    copy_to(path, copy);
    if (std::filesystem::exists(path + "-wal")) copy_to(path + "-wal", copy + "-wal");
    EXPECT_EQ(sqlite_rows(copy, "PRAGMA integrity_check"), "ok;");
    EXPECT_EQ(sqlite_rows(copy, "PRAGMA auto_vacuum"), "1;");
    const std::string tables = "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name";
    EXPECT_EQ(sqlite_rows(copy, tables), ours_rows(conn, tables));
    for (auto& r : peer::Db(copy, true).rows(tables)) {
      const std::string column = r[0].bytes == "a" ? "v" : r[0].bytes == "b" ? "w" : "x";
      const std::string whole = "SELECT count(*), sum(length(CAST(" + column + " AS BLOB))) FROM " + r[0].bytes;
      EXPECT_EQ(sqlite_rows(copy, whole), ours_rows(conn, whole)) << whole;
    }
    std::filesystem::remove(copy + "-wal");
  }
}

// Our engine writes only a write-ahead log: asking a WAL file for any other journal mode answers
// "wal" and changes nothing (as libsqlite3 answers "memory" for an in-memory database it cannot
// switch); the file stays one libsqlite3 reads as WAL. A rollback-journal file made by libsqlite3
// reports "delete" while opened read-only; opened for writing it becomes a WAL file at once, and
// its first write goes to the log.
TEST(Pragma, JournalModeStaysWal) {
  peer::TempDir dir;
  const std::string wal = dir.path() + "/wal.db";
  { peer::Db(wal, false).exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)"); }
  {
    auto db = Database::open_file(std::make_shared<UnixIO>(), wal);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = connect(*db);
    int64_t i = 0;
    for (const char* mode : {"delete", "TRUNCATE", "persist", "off", "memory", "'delete'", "wal", "bogus"}) {
      SCOPED_TRACE(mode);
      EXPECT_EQ(ours_rows(conn, std::string("PRAGMA journal_mode = ") + mode), "wal;");
      EXPECT_EQ(exec_text(conn, "INSERT INTO t VALUES (" + std::to_string(++i) + ")"), "ok");
      EXPECT_EQ(ours_rows(conn, "PRAGMA journal_mode"), "wal;");
    }
    EXPECT_TRUE(std::filesystem::exists(wal + "-wal"));
  }
  const std::vector<uint8_t> header = peer::read_file(wal);
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);
  EXPECT_EQ(sqlite_rows(wal, "PRAGMA journal_mode"), "wal;");
  EXPECT_EQ(sqlite_rows(wal, "PRAGMA integrity_check"), "ok;");
  EXPECT_EQ(sqlite_rows(wal, "SELECT count(*), sum(x) FROM t"), "8,36;");

  const std::string legacy = dir.path() + "/rollback.db";
  { peer::Db(legacy, false).exec("PRAGMA journal_mode=DELETE; CREATE TABLE t(x); INSERT INTO t VALUES (1)"); }
  {
    auto db = Database::open_file(std::make_shared<UnixIO>(), legacy, OpenFlags::ReadOnly);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = connect(*db);
    EXPECT_EQ(ours_rows(conn, "PRAGMA journal_mode"), "delete;");
    EXPECT_EQ(ours_rows(conn, "PRAGMA journal_mode = wal"), "delete;");
    EXPECT_EQ(ours_rows(conn, "SELECT x FROM t"), "1;");
    EXPECT_NE(exec_text(conn, "INSERT INTO t VALUES (2)"), "ok");
  }
  EXPECT_EQ(peer::read_file(legacy)[18], 1);
  EXPECT_FALSE(std::filesystem::exists(legacy + "-wal"));
  {
    auto db = Database::open_file(std::make_shared<UnixIO>(), legacy);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = connect(*db);
    EXPECT_EQ(peer::read_file(legacy)[18], 2) << "the header changes at open";
    EXPECT_EQ(peer::read_file(legacy)[19], 2);
    EXPECT_EQ(ours_rows(conn, "PRAGMA journal_mode"), "wal;");
    EXPECT_EQ(ours_rows(conn, "PRAGMA journal_mode = delete"), "wal;");
    EXPECT_EQ(exec_text(conn, "INSERT INTO t VALUES (2)"), "ok");
    EXPECT_GT(std::filesystem::file_size(legacy + "-wal"), 0u) << "the first write goes to the log";
  }
  EXPECT_EQ(sqlite_rows(legacy, "PRAGMA journal_mode"), "wal;");
  EXPECT_EQ(sqlite_rows(legacy, "PRAGMA integrity_check"), "ok;");
  EXPECT_EQ(sqlite_rows(legacy, "SELECT group_concat(x) FROM t"), "1,2;");
}

// PRAGMA wal_checkpoint copies the log back into the database file: the three columns count the
// log's frames and those copied; TRUNCATE empties the log, after which the file alone holds every
// row; a reader pinned to an older snapshot makes FULL busy; inside a transaction it is refused.
TEST(Pragma, WalCheckpointCopiesTheLogBack) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/w.db";
  { peer::Db(path, false).exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)"); }
  auto db = Database::open_file(std::make_shared<UnixIO>(), path);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = connect(*db);
  auto reader = connect(*db);
  auto fill = [&] {
    ASSERT_EQ(exec_text(conn, "INSERT INTO t VALUES (1), (2); INSERT INTO t SELECT x + 2 FROM t"), "ok");
  };
  fill();
  const std::string passive = ours_rows(conn, "PRAGMA wal_checkpoint");
  ASSERT_TRUE(passive.starts_with("0,")) << passive;
  const std::string frames = passive.substr(2, passive.find(',', 2) - 2);
  EXPECT_NE(frames, "0");
  EXPECT_EQ(passive, "0," + frames + "," + frames + ";");
  EXPECT_EQ(ours_rows(conn, "PRAGMA main.wal_checkpoint(FULL)"), passive);
  EXPECT_EQ(ours_rows(conn, "PRAGMA wal_checkpoint(bogus)"), passive) << "an unknown mode checkpoints passively";

  // A reader on an older snapshot keeps the newest frames in the log.
  auto pinned = reader->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(pinned);
  auto stepped = pinned->step();
  while (stepped && *stepped == StepResult::IO && (*db)->io()->step()) stepped = pinned->step();
  ASSERT_EQ(*stepped, StepResult::Row);
  fill();
  EXPECT_TRUE(ours_rows(conn, "PRAGMA wal_checkpoint(FULL)").starts_with("1,")) << "a reader pins the log";
  pinned->reset();

  EXPECT_EQ(exec_text(conn, "BEGIN"), "ok");
  EXPECT_NE(ours_rows(conn, "PRAGMA wal_checkpoint").find("error"), std::string::npos);
  EXPECT_EQ(exec_text(conn, "COMMIT"), "ok");

  EXPECT_EQ(ours_rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0,0,0;");
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  // The database file on its own: copied without the log, SQLite sees every row.
  const std::string alone = copy_to(path, dir.path() + "/alone.db");
  EXPECT_EQ(sqlite_rows(alone, "SELECT count(*), sum(x) FROM t"), "12,38;");
  EXPECT_EQ(sqlite_rows(alone, "PRAGMA integrity_check"), "ok;");
}

// A new file given each page size before its first write keeps that size through automatic and
// manual checkpoints, a second connection, VACUUM INTO and a reopen, and SQLite reads every copy
// as sound with the same rows. Once written, the size no longer changes.
TEST(Pragma, PageSizeOfANewFileHoldsThroughCheckpoints) {
  for (uint32_t size = 512; size <= 65536; size *= 2) {
    const std::string n = std::to_string(size);
    SCOPED_TRACE("page size " + n);
    peer::TempDir dir;
    const std::string path = dir.path() + "/p.db";
    const std::string all_rows = "SELECT a, b FROM t ORDER BY a";
    std::string rows;
    {
      auto db = Database::open_file(std::make_shared<UnixIO>(), path);
      ASSERT_TRUE(db) << db.error().to_string();
      auto conn = connect(*db);
      auto early = connect(*db);      // made before the size changed; writes page 1
      auto bystander = connect(*db);  // made before it too; reads only after page 1 is written
      ASSERT_EQ(exec_text(conn, "PRAGMA page_size = " + n + "; PRAGMA synchronous = OFF"), "ok");
      EXPECT_EQ(ours_rows(conn, "PRAGMA page_size"), n + ";");
      auto late = connect(*db);  // made after the size changed, before the first write
      ASSERT_EQ(exec_text(late, "PRAGMA synchronous = OFF"), "ok");
      EXPECT_EQ(ours_rows(early, "SELECT count(*) FROM sqlite_schema"), "0;");
      EXPECT_EQ(ours_rows(early, "PRAGMA page_size"), n + ";");
      // Any connection of the file may write page 1; the size set on another one holds.
      ASSERT_EQ(exec_text(early, "CREATE TABLE t(a INTEGER PRIMARY KEY, b); CREATE INDEX t_b ON t(b)"), "ok");
      // Commits until the log has been copied back on its own: the file then holds more than page 1.
      int commits = 0;
      while (std::filesystem::file_size(path) <= size && commits < 2000) {
        const auto& who = commits % 2 ? late : conn;
        ASSERT_EQ(exec_text(who, "INSERT INTO t(b) SELECT hex(randomblob(150)) FROM generate_series(1, 50)"), "ok");
        ++commits;
      }
      ASSERT_GT(std::filesystem::file_size(path), size) << "no automatic checkpoint after " << commits << " commits";
      EXPECT_EQ(std::filesystem::file_size(path) % size, 0u);
      for (const auto& c : {conn, early, late, bystander}) {
        EXPECT_EQ(exec_text(c, "PRAGMA page_size = 4096"), "ok");
        EXPECT_EQ(ours_rows(c, "PRAGMA page_size"), n + ";") << (c == conn ? "conn" : c == early ? "early" : c == late ? "late" : "bystander");
      }
      ASSERT_EQ(exec_text(bystander, "INSERT INTO t(b) VALUES ('bystander')"), "ok");
      const std::string passive = ours_rows(conn, "PRAGMA wal_checkpoint(PASSIVE)");
      EXPECT_TRUE(passive.starts_with("0,")) << passive;
      ASSERT_EQ(exec_text(late, "UPDATE t SET b = b || 'x' WHERE a % 7 = 0; DELETE FROM t WHERE a % 11 = 0"), "ok");
      EXPECT_EQ(ours_rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0,0,0;");
      EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
      EXPECT_EQ(ours_rows(conn, "PRAGMA integrity_check"), "ok;");
      rows = ours_rows(bystander, all_rows);
      EXPECT_EQ(ours_rows(late, all_rows), rows);
      const std::string count = ours_rows(conn, "SELECT count(*) FROM t");
      EXPECT_EQ(count, std::to_string(commits * 50 + 1 - (commits * 50 + 1) / 11) + ";");
      ASSERT_EQ(exec_text(conn, "VACUUM INTO '" + dir.path() + "/v.db'"), "ok");
      EXPECT_EQ(sqlite_rows(dir.path() + "/v.db", "PRAGMA page_size"), n + ";");
      EXPECT_EQ(sqlite_rows(dir.path() + "/v.db", "PRAGMA integrity_check"), "ok;");
      EXPECT_TRUE(sqlite_rows(dir.path() + "/v.db", all_rows) == rows) << "VACUUM INTO copy differs";
    }
    // The file alone, as SQLite sees it, and as we see it opened again.
    const std::string copy = copy_to(path, dir.path() + "/copy.db");
    EXPECT_EQ(sqlite_rows(copy, "PRAGMA page_size"), n + ";");
    EXPECT_EQ(sqlite_rows(copy, "PRAGMA integrity_check"), "ok;");
    EXPECT_TRUE(sqlite_rows(copy, all_rows) == rows) << "SQLite reads other rows";
    auto db = Database::open_file(std::make_shared<UnixIO>(), path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = connect(*db);
    EXPECT_EQ(ours_rows(conn, "PRAGMA page_size"), n + ";");
    EXPECT_EQ(ours_rows(conn, "PRAGMA integrity_check"), "ok;");
    EXPECT_TRUE(ours_rows(conn, all_rows) == rows) << "the reopened file holds other rows";
  }
}

// Damaged copies of a file SQLite wrote: our check never answers "ok" for them.
TEST(Pragma, IntegrityCheckFindsDamage) {
  peer::TempDir dir;
  const std::string base = dir.path() + "/base.db";
  {
    peer::Db lite(base, false);
    lite.exec(kBase);
    lite.exec("DELETE FROM p WHERE id % 3 = 0; DROP INDEX p_v; PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ASSERT_GT(std::stoi(sqlite_rows(base, "PRAGMA freelist_count")), 2);
  struct Mutant {
    const char* what;
    const char* finding;
    std::function<void(std::vector<uint8_t>&)> damage;
  } mutants[] = {
      {"free-list count in the header", "Main freelist: size is", [](std::vector<uint8_t>& b) { b[39] = uint8_t(b[39] + 3); }},
      {"the free list's first leaf past the end", "Main freelist: invalid page number 99999", [](std::vector<uint8_t>& b) {
         const size_t trunk = (size_t(b[32]) << 24 | size_t(b[33]) << 16 | size_t(b[34]) << 8 | b[35]) - 1;
         const size_t at = trunk * (size_t(b[16]) << 8 | b[17]) + 8;
         b[at] = 0, b[at + 1] = 1, b[at + 2] = 0x86, b[at + 3] = 0x9f;
       }},
      {"a free page listed twice", "Main freelist: 2nd reference to page", [](std::vector<uint8_t>& b) {
         const size_t trunk = (size_t(b[32]) << 24 | size_t(b[33]) << 16 | size_t(b[34]) << 8 | b[35]) - 1;
         const size_t at = trunk * (size_t(b[16]) << 8 | b[17]) + 8;
         std::copy(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at) + 4, b.begin() + ptrdiff_t(at) + 4);
       }},
      {"a page never used", "is never used", [](std::vector<uint8_t>& b) {
         const size_t page = size_t(b[16]) << 8 | b[17];
         b.resize(b.size() + page, 0);
         const uint32_t n = uint32_t(b.size() / page);
         b[28] = uint8_t(n >> 24), b[29] = uint8_t(n >> 16), b[30] = uint8_t(n >> 8), b[31] = uint8_t(n);
       }},
  };
  for (const Mutant& m : mutants) {
    SCOPED_TRACE(m.what);
    std::vector<uint8_t> bytes = peer::read_file(base);
    m.damage(bytes);
    const std::string path = dir.path() + "/m.db";
    peer::write_file(path, bytes);
    const std::string theirs = sqlite_rows(path, "PRAGMA integrity_check");
    ASSERT_NE(theirs, "ok;");
    auto db = Database::open_file(std::make_shared<UnixIO>(), path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = connect(*db);
    // One row headed by the database line, in SQLite's words.
    const std::string found = ours_rows(conn, "PRAGMA integrity_check");
    EXPECT_NE(found.find(m.finding), std::string::npos) << found;
    EXPECT_EQ(found, theirs);
    EXPECT_NE(ours_rows(conn, "PRAGMA integrity_check(0)"), "ok;");
    EXPECT_NE(ours_rows(conn, "PRAGMA quick_check"), "ok;");
  }
}

// Damage SQLite's own check finds, made in copies of SQLite-made files (one plain, one in full
// auto-vacuum mode): our check finds the same thing, in SQLite's words where `same` says so,
// else naming the same finding.
TEST(Pragma, IntegrityCheckFindsWhatSqliteFinds) {
  peer::TempDir dir;
  const std::string plain = dir.path() + "/plain.db", av = dir.path() + "/av.db";
  {
    peer::Db lite(plain, false);
    lite.exec("CREATE TABLE t(a, b); CREATE INDEX ti ON t(a);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
              "  INSERT INTO t SELECT i, hex(randomblob(20)) FROM n;"
              "CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID;"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
              "  INSERT INTO w SELECT i, hex(randomblob(20)) FROM n;"
              "CREATE TABLE e(x)");
  }
  {
    peer::Db lite(av, false);
    lite.exec("PRAGMA auto_vacuum = FULL; CREATE TABLE t(a, b); CREATE INDEX ti ON t(b);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
              "  INSERT INTO t SELECT i, randomblob(30 + i % 1500) FROM n;"
              "CREATE TABLE e(x)");
  }
  auto root = [](const std::string& path, const char* name) {
    return uint32_t(std::stoul(sqlite_rows(path, std::string("SELECT rootpage FROM sqlite_schema WHERE name = '") + name + "'")));
  };
  const size_t page = 4096;
  auto at = [&](uint32_t pgno) { return (pgno - 1) * page; };
  auto put32 = [](std::vector<uint8_t>& b, size_t pos, uint32_t v) {
    b[pos] = uint8_t(v >> 24), b[pos + 1] = uint8_t(v >> 16), b[pos + 2] = uint8_t(v >> 8), b[pos + 3] = uint8_t(v);
  };
  // The first index leaf page at or after `from`: two of its cells swap places.
  auto swap_leaf_cells = [&](std::vector<uint8_t>& b, uint32_t from) {
    for (uint32_t p = from;; ++p)
      if (b[at(p)] == 10) {
        std::swap_ranges(b.begin() + at(p) + 10, b.begin() + at(p) + 12, b.begin() + at(p) + 12);
        return;
      }
  };
  // Pointer-map page 2 holds the entries of pages 3, 4, ...: five bytes each.
  auto set_ptrmap = [&](std::vector<uint8_t>& b, uint32_t pgno, uint8_t type, uint32_t parent) {
    const size_t off = at(2) + 5 * (pgno - 3);
    b[off] = type;
    put32(b, off + 1, parent);
  };
  struct Mutant {
    const char* what;
    const std::string* file;
    bool same;  // false: ours names the finding, SQLite's line from `finding` on when `whole_line`
    std::string finding;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool whole_line = false;
  } mutants[] = {
      {"an empty page whose content area starts past the page", &plain, true,
       "*** in database main ***\nPage " + std::to_string(root(plain, "e")) + ": free space corruption",
       [&](std::vector<uint8_t>& b) { b[at(root(plain, "e")) + 5] = 0x10, b[at(root(plain, "e")) + 6] = 0x68; }},
      {"index entries out of order", &plain, true, "row 3 missing from index ti",
       [&](std::vector<uint8_t>& b) { swap_leaf_cells(b, root(plain, "ti")); }},
      {"WITHOUT ROWID rows out of order", &plain, true, "row not in PRIMARY KEY order for w",
       [&](std::vector<uint8_t>& b) { swap_leaf_cells(b, root(plain, "w")); }},
      {"largest root page below the schema's", &av, true,
       "*** in database main ***\nmax rootpage (5) disagrees with header (3)",
       [&](std::vector<uint8_t>& b) { put32(b, 52, 3); }},
      {"a root's pointer-map entry", &av, true, "*** in database main ***\nBad ptr map entry key=5 expected=(1,0) got=(5,3)",
       [&](std::vector<uint8_t>& b) { set_ptrmap(b, 5, 5, 3); }},
      {"a child page's pointer-map entry", &av, true, "at right child: Bad ptr map entry key=30 expected=(5,",
       [&](std::vector<uint8_t>& b) { set_ptrmap(b, 30, 2, 0); }},
      {"a page never used in an auto-vacuum file", &av, true, "is never used", [&](std::vector<uint8_t>& b) {
         b.resize(b.size() + page, 0);
         put32(b, 28, uint32_t(b.size() / page));
       }},
  };
  ASSERT_EQ(root(av, "e"), 5u);
  ASSERT_EQ(sqlite_rows(av, "PRAGMA page_size"), "4096;");
  for (const Mutant& m : mutants) {
    SCOPED_TRACE(m.what);
    std::vector<uint8_t> bytes = peer::read_file(*m.file);
    m.damage(bytes);
    const std::string path = dir.path() + "/m.db";
    peer::write_file(path, bytes);
    const std::string theirs = sqlite_rows(path, "PRAGMA integrity_check");
    const size_t found_at = theirs.find(m.finding);
    ASSERT_NE(found_at, std::string::npos) << theirs;
    const std::string finding =
        m.whole_line ? theirs.substr(found_at, theirs.find_first_of(";\n", found_at) - found_at) : m.finding;
    auto db = Database::open_file(std::make_shared<UnixIO>(), path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = connect(*db);
    const std::string ours = ours_rows(conn, "PRAGMA integrity_check");
    if (m.same)
      EXPECT_EQ(ours, theirs);
    else
      EXPECT_NE(ours.find(finding), std::string::npos) << ours << "\nwant: " << finding;
  }
}

// Index entries that do not match their table rows, made by changing an index's stored definition
// behind SQLite's back: our findings are SQLite's, word for word and row for row.
TEST(Pragma, IntegrityCheckComparesIndexesWithRows) {
  struct Case {
    const char* declared;
    const char* stored;
  } cases[] = {
      {"CREATE INDEX ti ON t(a)", "CREATE INDEX ti ON t(b)"},
      {"CREATE INDEX ti ON t(a)", "CREATE INDEX ti ON t(a) WHERE a > 2"},
      {"CREATE INDEX ti ON t(a) WHERE a > 2", "CREATE INDEX ti ON t(a)"},
      {"CREATE INDEX ti ON t(a + 10)", "CREATE INDEX ti ON t(a + 20)"},
      {"CREATE INDEX ti ON t(a, b)", "CREATE INDEX ti ON t(a, b)"},
  };
  peer::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string path = dir.path() + "/i.db";
    std::filesystem::remove(path);
    {
      peer::Db lite(path, false);
      lite.exec(std::string("PRAGMA journal_mode=WAL; CREATE TABLE t(a, b);") + c.declared +
                "; INSERT INTO t VALUES (1, 'p'), (2, 'q'), (3, 'r'), (4, 's'); PRAGMA writable_schema = ON;"
                "UPDATE sqlite_schema SET sql = '" + c.stored + "' WHERE name = 'ti'; PRAGMA writable_schema = OFF;"
                "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    auto db = Database::open_file(std::make_shared<UnixIO>(), path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = connect(*db);
    for (const char* pragma : {"PRAGMA integrity_check", "PRAGMA integrity_check(2)", "PRAGMA quick_check"})
      EXPECT_EQ(ours_rows(conn, pragma), sqlite_rows(path, pragma)) << pragma;
  }
}

// Rows that break the table's own declarations, made by changing the stored definitions behind
// SQLite's back: NOT NULL columns holding NULL, CHECK constraints that fail, unique indexes with a
// repeated key, and index entries missing for rows whose rowids are not their places in the scan.
// Our findings are SQLite's, row for row, for each form of the check.
TEST(Pragma, IntegrityCheckJudgesRowsAgainstTheirDeclarations) {
  struct Case {
    const char* made;    // run by SQLite before the definitions change
    const char* table;   // the stored CREATE TABLE of t afterwards
    const char* index;   // the stored text of index ti afterwards
  } cases[] = {
      {"CREATE TABLE t(a, b, c); CREATE INDEX ti ON t(c);"
       "INSERT INTO t VALUES (NULL, 1, 1), (2, 2, 1), (3, 0, 3), (NULL, -1, 4), (5, NULL, 4)",
       "CREATE TABLE t(a NOT NULL, b CHECK (b > 0), c)", "CREATE UNIQUE INDEX ti ON t(c)"},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b, c); CREATE INDEX ti ON t(b, c);"
       "INSERT INTO t VALUES (10, 1, NULL), (20, 1, NULL), (30, 2, 'x'), (40, 2, 'x')",
       "CREATE TABLE t(a INTEGER PRIMARY KEY NOT NULL, b, c, CHECK (a < 35))", "CREATE UNIQUE INDEX ti ON t(b, c)"},
      {"CREATE TABLE t(a, b); CREATE INDEX ti ON t(a);"
       "INSERT INTO t VALUES (1, 1), (2, 5), (3, 3); UPDATE t SET rowid = rowid * 10",
       "CREATE TABLE t(a, b)", "CREATE INDEX ti ON t(b)"},
  };
  peer::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.made);
    const std::string path = dir.path() + "/r.db";
    std::filesystem::remove(path);
    {
      peer::Db lite(path, false);
      lite.exec(std::string("PRAGMA journal_mode=WAL;") + c.made + "; PRAGMA writable_schema = ON;" +
                "UPDATE sqlite_schema SET sql = '" + c.table + "' WHERE name = 't';" +
                "UPDATE sqlite_schema SET sql = '" + c.index + "' WHERE name = 'ti'; PRAGMA writable_schema = OFF;" +
                "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // SQLite leaves CHECK constraints out of its check on a read-only connection: it reads a copy
    // of the file (ours holds it) opened for writing.
    auto theirs = [&](const char* pragma) { return sqlite_rows(path, pragma, true); };
    ASSERT_NE(theirs("PRAGMA integrity_check"), "ok;");
    auto db = Database::open_file(std::make_shared<UnixIO>(), path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = connect(*db);
    for (const char* pragma : {"PRAGMA integrity_check", "PRAGMA integrity_check(3)", "PRAGMA quick_check"})
      EXPECT_EQ(ours_rows(conn, pragma), theirs(pragma)) << pragma;
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

// The rows of a check, then "error: malformed" when it ended on corruption (any other error in
// its own words), from our engine and from SQLite.
std::string check_rows_ours(const std::string& path, const std::string& sql) {
  auto db = Database::open_file(std::make_shared<UnixIO>(), path);
  if (!db) return "open: " + db.error().to_string();
  auto conn = connect(*db);
  auto st = conn->prepare(sql);
  if (!st) return st.error().to_string();
  std::string out;
  for (;;) {
    auto r = st->step();
    if (!r) return out + "error: " + (r.error().kind() == NerthError::Kind::Corrupt ? "malformed" : r.error().to_string());
    if (*r == StepResult::IO) {
      conn->db()->io()->step();
      continue;
    }
    if (*r == StepResult::Done) return out;
    out += std::string(st->row_value(0).as_text()) + ";";
  }
}

std::string check_rows_sqlite(const std::string& path, const std::string& sql) {
  sqlite3* lite = nullptr;
  sqlite3_open_v2(path.c_str(), &lite, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(lite, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out = sqlite3_errmsg(lite);
  } else {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + ";";
    if (rc != SQLITE_DONE) out += "error: " + std::string(rc == SQLITE_CORRUPT ? "malformed" : sqlite3_errmsg(lite));
  }
  sqlite3_finalize(st);
  sqlite3_close(lite);
  return out;
}

// Damaged copies of SQLite-made files, one kind of damage each: our check gives SQLite's rows word
// for word (the page findings as one row under the database line, in SQLite's order) and ends with
// corruption exactly where SQLite's does.
TEST(Pragma, IntegrityCheckTextsOnDamagedFilesEqualSqlites) {
  peer::TempDir dir;
  const std::string two = dir.path() + "/two.db", three = dir.path() + "/three.db";
  {
    // Page 2: t's interior root over leaves; page 3: big's leaf with a three-page overflow chain;
    // a free list left by the dropped table.
    peer::Db lite(two, false);
    lite.exec("PRAGMA page_size=1024; PRAGMA journal_mode=DELETE; CREATE TABLE t(x); CREATE TABLE big(x); BEGIN;"
              "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300)"
              "  INSERT INTO t SELECT zeroblob(20) FROM c;"
              "INSERT INTO big VALUES (zeroblob(4000)); CREATE TABLE gone(x);"
              "INSERT INTO gone SELECT zeroblob(900) FROM t LIMIT 20; COMMIT; DROP TABLE gone");
  }
  {
    // Three levels of table pages, an index beside them, and free pages.
    peer::Db lite(three, false);
    lite.exec("PRAGMA page_size=512; PRAGMA journal_mode=DELETE; CREATE TABLE t(x, y);"
              "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 3000)"
              "  INSERT INTO t SELECT zeroblob(50), i FROM c;"
              "CREATE INDEX ty ON t(y); CREATE TABLE g(x); INSERT INTO g SELECT zeroblob(400) FROM t LIMIT 10;"
              "DROP TABLE g");
  }
  using Bytes = std::vector<uint8_t>;
  auto get32 = [](const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
  };
  auto put32 = [](Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8), b[at + 3] = uint8_t(v);
  };
  auto get16 = [](const Bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); };
  auto put16 = [](Bytes& b, size_t at, uint16_t v) { b[at] = uint8_t(v >> 8), b[at + 1] = uint8_t(v); };
  const Bytes clean2 = peer::read_file(two), clean3 = peer::read_file(three);
  // Offsets into the first file: t's root (an interior page), its first leaf, big's cell and its
  // overflow chain, the free-list trunk.
  const size_t root = 1024, trunk = (get32(clean2, 32) - 1) * size_t(1024);
  auto cell_at = [&](const Bytes& b, size_t page, size_t header, size_t i) { return page + get16(b, page + header + 2 * i); };
  const uint32_t leaf0 = get32(clean2, cell_at(clean2, root, 12, 0));
  const size_t leaf = (leaf0 - 1) * size_t(1024), big = 2048;
  const size_t big_cell = cell_at(clean2, big, 8, 0);
  // The cell holds two one-byte... varints (payload size 4003 takes two bytes, rowid 1 one byte),
  // 943 bytes in the page, then the first overflow page.
  const size_t first_ovfl_at = big_cell + 3 + 943;
  const uint32_t ovfl1 = get32(clean2, first_ovfl_at);
  const size_t ovfl1_at = (ovfl1 - 1) * size_t(1024);
  const size_t ovfl2_at = (get32(clean2, ovfl1_at) - 1) * size_t(1024);
  const size_t ovfl3_at = (get32(clean2, ovfl2_at) - 1) * size_t(1024);
  // The second file: the interior page below the root's cell 1, and an index leaf page.
  const size_t root3 = 512;
  const size_t mid = (get32(clean3, cell_at(clean3, root3, 12, 1)) - 1) * size_t(512);
  struct Damage {
    const char* what;
    bool three_levels;
    std::function<void(Bytes&)> damage;
    // SQLite also decodes the record the damaged cell points at (bytes past the page, so not
    // always the same) and may add a row naming the corruption; our row layer does not decode
    // records it has no column to read from.
    bool record_row = false;
  } damages[] = {
      {"leaf cells out of order", false, [&](Bytes& b) {
         const uint16_t a = get16(b, leaf + 8);
         put16(b, leaf + 8, get16(b, leaf + 10)), put16(b, leaf + 10, a);
       }},
      {"two cells name one child", false, [&](Bytes& b) { put32(b, cell_at(b, root, 12, 1), leaf0); }},
      {"right child names a child already named", false, [&](Bytes& b) { put32(b, root + 8, leaf0); }},
      {"child past the end", false, [&](Bytes& b) { put32(b, cell_at(b, root, 12, 0), 9999); }},
      {"child zero", false, [&](Bytes& b) { put32(b, cell_at(b, root, 12, 0), 0); }},
      {"right child past the end", false, [&](Bytes& b) { put32(b, root + 8, 8888); }},
      {"child is another tree's root", false, [&](Bytes& b) { put32(b, cell_at(b, root, 12, 0), 3); }},
      {"overlapping cells", false, [&](Bytes& b) { put16(b, leaf + 10, get16(b, leaf + 8)); }},
      {"cell before the content area", false, [&](Bytes& b) { put16(b, leaf + 8, 100); }},
      {"content area past the page", false, [&](Bytes& b) { put16(b, leaf + 5, 1030); }},
      {"free blocks in a loop", false, [&](Bytes& b) {
         const uint16_t content = get16(b, leaf + 5);
         put16(b, leaf + 1, content), put16(b, leaf + content, content), put16(b, leaf + content + 2, 4);
       }},
      {"overflow chain cut short", false, [&](Bytes& b) { put32(b, ovfl1_at, 0); }},
      {"overflow chain loops", false, [&](Bytes& b) { put32(b, ovfl2_at, ovfl1); }},
      {"overflow chain runs past the end", false, [&](Bytes& b) { put32(b, ovfl1_at, 77777); }},
      {"overflow chain too long", false, [&](Bytes& b) { put32(b, ovfl3_at, 77777); }},
      {"first overflow page zero", false, [&](Bytes& b) { put32(b, first_ovfl_at, 0); }},
      {"free-list leaf count too big", false, [&](Bytes& b) { put32(b, trunk + 4, 300); }},
      {"free-list leaf past the end", false, [&](Bytes& b) { put32(b, trunk + 8, 77777); }},
      {"free-list trunk past the end", false, [&](Bytes& b) { put32(b, trunk, 55555); }},
      {"free-list count wrong", false, [&](Bytes& b) { put32(b, 36, get32(b, 36) + 1); }},
      {"cell past the usable end", false, [&](Bytes& b) { put16(b, leaf + 8 + 10, 1022); }, true},
      {"cell below the content area", false, [&](Bytes& b) { put16(b, leaf + 8 + 10, 50); }, true},
      {"cell running off the page", false, [&](Bytes& b) { put16(b, leaf + 8 + 10, 1010); }},
      {"interior cells overlapping", false, [&](Bytes& b) { put16(b, root + 12 + 2, get16(b, root + 12)); }},
      {"interior cell below the content area", false, [&](Bytes& b) { put16(b, root + 12 + 10, 50); }},
      {"fragment count wrong", false, [&](Bytes& b) { b[leaf + 7] = 5; }},
      // A row of t is a 22-byte record: header size 2, serial type 52 (a 20-byte blob), the blob.
      // Its cell starts with the payload size and the rowid, one byte each.
      {"record header names a longer body", false, [&](Bytes& b) { b[cell_at(b, leaf, 8, 0) + 3] = 54; }},
      {"record header names a shorter body", false, [&](Bytes& b) { b[cell_at(b, leaf, 8, 3) + 3] = 50; }},
      {"record header longer than the payload", false, [&](Bytes& b) { b[cell_at(b, leaf, 8, 1) + 2] = 40; }},
      {"record header's serial types run past it", false, [&](Bytes& b) { b[cell_at(b, leaf, 8, 2) + 3] = 0x81; }},
      {"index entry's rowid changed", true, [&](Bytes& b) {
         // The last byte of an index leaf's first cell is the low byte of its rowid.
         for (size_t p = 1;; ++p)
           if (b[p * 512] == 10) {
             const size_t cell = p * 512 + get16(b, p * 512 + 8);
             b[cell + b[cell]] ^= 1;
             return;
           }
       }},
      {"child one level too shallow", true, [&](Bytes& b) {
         // A copy of a leaf, put in the last free page, replaces the root's first child, an
         // interior page.
         const size_t c0 = cell_at(b, root3, 12, 0);
         const size_t first_mid = (get32(b, c0) - 1) * size_t(512);
         const size_t leaf_at = (get32(b, cell_at(b, first_mid, 12, 0)) - 1) * size_t(512);
         const size_t trunk_at = (get32(b, 32) - 1) * size_t(512);
         const uint32_t n = get32(b, trunk_at + 4);
         const uint32_t free_page = get32(b, trunk_at + 8 + 4 * (n - 1));
         std::copy_n(b.begin() + ptrdiff_t(leaf_at), 512, b.begin() + ptrdiff_t(free_page - 1) * 512);
         put32(b, trunk_at + 4, n - 1);
         put32(b, 36, get32(b, 36) - 1);
         put32(b, c0, free_page);
       }},
      {"inner right child past the end", true, [&](Bytes& b) { put32(b, mid + 8, 99999); }},
      {"inner cell's child past the end", true, [&](Bytes& b) { put32(b, cell_at(b, mid, 12, 2), 99999); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    Bytes bytes = d.three_levels ? clean3 : clean2;
    d.damage(bytes);
    const std::string path = dir.path() + "/m.db";
    peer::write_file(path, bytes);
    for (const char* pragma : {"PRAGMA integrity_check", "PRAGMA integrity_check(2)"}) {
      std::string theirs = check_rows_sqlite(path, pragma);
      ASSERT_NE(theirs, "ok;") << pragma;
      const std::string record_row = "database disk image is malformed;";
      if (d.record_row && theirs.ends_with(record_row)) theirs.resize(theirs.size() - record_row.size());
      EXPECT_EQ(check_rows_ours(path, pragma), theirs) << pragma;
    }
  }
}

}  // namespace
}  // namespace vantu::core
