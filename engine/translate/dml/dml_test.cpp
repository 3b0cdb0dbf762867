// INSERT, UPDATE and DELETE end to end: each case builds a database with libsqlite3, runs the same
// statements on a copy through our connection and through libsqlite3, and compares every table's
// rows (with their rowids), changes() and last_insert_rowid() after each statement and whether it
// failed, and the bytes of each tree's records; libsqlite3's integrity check must pass on the file
// we wrote.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/connection/connection.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;

struct Case {
  const char* name;
  const char* setup;                    // run by libsqlite3 on the file both sides start from
  std::vector<const char*> statements;  // run one by one on both sides
};

std::string lite_rows(sqlite3* db) {
  std::string out;
  std::vector<std::string> tables;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name", -1, &q, nullptr);
  while (sqlite3_step(q) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
  sqlite3_finalize(q);
  for (const auto& t : tables) {
    out += t + ":";
    std::string sql = "SELECT rowid, * FROM \"" + t + "\" ORDER BY rowid";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
      sqlite3_finalize(q);
      sql = "SELECT * FROM \"" + t + "\" ORDER BY 1";
      sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr);
    }
    while (sqlite3_step(q) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(q); ++i) {
        const int ty = sqlite3_column_type(q, i);
        const char* txt = reinterpret_cast<const char*>(sqlite3_column_text(q, i));
        out += (i ? "," : "") + std::string(ty == SQLITE_NULL ? "NULL" : ty == SQLITE_TEXT ? "'" : "") +
               (txt ? txt : "") + (ty == SQLITE_TEXT ? "'" : "");
      }
      out += ";";
    }
    sqlite3_finalize(q);
    out += "\n";
  }
  return out;
}

std::string lite_scalar(sqlite3* db, const char* sql) {
  sqlite3_stmt* q = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
  sqlite3_finalize(q);
  return out;
}

// One statement's outcome: "ok changes=N rowid=R" or "error <text>".
struct Outcome {
  bool ok = true;
  std::string error;
  int64_t changes = 0;
  int64_t rowid = 0;
};

std::string show(const Outcome& o) {
  return fmt::format("{} changes={} rowid={}", o.ok ? "ok" : "error", o.changes, o.rowid);
}

void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  peer::TempDir dir;
  const std::string ref = dir.path() + "/ref.db", ours = dir.path() + "/ours.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(ref.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, c.setup, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);
  }
  std::filesystem::copy_file(ref, ours);

  std::vector<Outcome> theirs, mine;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(ref.c_str(), &db), SQLITE_OK);
    for (const char* s : c.statements) {
      Outcome o;
      char* err = nullptr;
      if (sqlite3_exec(db, s, nullptr, nullptr, &err) != SQLITE_OK) {
        o.ok = false;
        o.error = err ? err : "";
        sqlite3_free(err);
      }
      o.changes = sqlite3_changes64(db);
      o.rowid = sqlite3_last_insert_rowid(db);
      theirs.push_back(o);
    }
    sqlite3_close(db);
  }
  {
    auto db = Database::open_file(std::make_shared<UnixIO>(), ours);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = (*db)->connect();
    ASSERT_TRUE(conn) << conn.error().to_string();
    for (const char* s : c.statements) {
      Outcome o;
      auto st = (*conn)->prepare(s);
      if (!st) {
        o.ok = false;
        o.error = st.error().to_string();
      } else {
        for (int guard = 0; guard < 1000000; ++guard) {
          auto r = st->step();
          if (!r) {
            o.ok = false;
            o.error = r.error().to_string();
            break;
          }
          if (*r == StepResult::IO) {
            ASSERT_TRUE((*db)->io()->step());
            continue;
          }
          if (*r == StepResult::Done) break;
        }
      }
      o.changes = (*conn)->counters()->last_change;
      o.rowid = (*conn)->counters()->last_insert_rowid;
      mine.push_back(o);
    }
    auto ck = (*conn)->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt});
    ASSERT_TRUE(ck) << ck.error().to_string();
  }
  for (size_t i = 0; i < c.statements.size(); ++i) {
    SCOPED_TRACE(c.statements[i]);
    EXPECT_EQ(show(mine[i]), show(theirs[i])) << mine[i].error;
    if (!theirs[i].ok && !mine[i].ok) {
      // The same kind of failure ("UNIQUE constraint failed", "datatype mismatch", ...).
      const std::string kind = theirs[i].error.substr(0, theirs[i].error.find(':'));
      EXPECT_NE(mine[i].error.find(kind), std::string::npos) << mine[i].error << " vs " << theirs[i].error;
    }
  }
  sqlite3 *a = nullptr, *b = nullptr;
  sqlite3_open(ref.c_str(), &a);
  sqlite3_open(ours.c_str(), &b);
  EXPECT_EQ(lite_rows(b), lite_rows(a));
  EXPECT_EQ(lite_scalar(b, "PRAGMA integrity_check"), "ok");
  // The records themselves take the bytes libsqlite3's take, tree by tree (the schema's texts
  // aside): a value the reader never shows (the NULL kept in a rowid alias's place) is stored as
  // libsqlite3 stores it.
  const char* payload = "SELECT group_concat(name || ' ' || bytes, ', ') FROM (SELECT name, sum(payload) AS bytes "
                        "FROM dbstat WHERE name <> 'sqlite_schema' GROUP BY name ORDER BY name)";
  EXPECT_EQ(lite_scalar(b, payload), lite_scalar(a, payload));
  sqlite3_close(a);
  sqlite3_close(b);
}

TEST(Dml, MainRoadAgreesWithSqlite) {
  const std::vector<Case> cases = {
      {"values into a table with indexes",
       "CREATE TABLE t(a INTEGER, b TEXT, c); CREATE INDEX tb ON t(b); CREATE UNIQUE INDEX ta ON t(a);",
       {"INSERT INTO t VALUES (1, 'x', 1.5)", "INSERT INTO t(b, a) VALUES ('y', '2'), ('z', 3)",
        "INSERT INTO t DEFAULT VALUES", "INSERT INTO t VALUES (1, 'dup', 0)", "INSERT INTO t(rowid, a) VALUES (10, 10)"}},
      {"integer primary key",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v NOT NULL); CREATE INDEX tv ON t(v);",
       {"INSERT INTO t VALUES (NULL, 'a')", "INSERT INTO t VALUES ('7', 'b')", "INSERT INTO t(v) VALUES ('c')",
        "INSERT INTO t VALUES ('abc', 'd')", "INSERT INTO t VALUES (7, 'e')", "INSERT INTO t VALUES (20, NULL)",
        "INSERT INTO t(v) VALUES ('f')"}},
      {"insert select reads its own target as it was",
       "CREATE TABLE t(k); CREATE TABLE s(k); INSERT INTO s VALUES (1),(1),(2); INSERT INTO t VALUES (5);",
       {"INSERT INTO t SELECT * FROM t", "INSERT INTO t SELECT k FROM s WHERE k > 1", "INSERT INTO t SELECT * FROM t",
        "INSERT INTO t SELECT k, k FROM s"}},
      {"insert select straight from another table into one with indexes",
       "CREATE TABLE s(a, b); INSERT INTO s VALUES (1, 'x'), (2, 'y'), (3, NULL), (4, 'x');"
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT); CREATE INDEX tb ON t(b); CREATE UNIQUE INDEX ta ON t(a);",
       {"INSERT INTO t(a, b) SELECT a, b FROM s", "INSERT INTO t(id, a, b) SELECT a + 10, a * 10, b FROM s ORDER BY b",
        "INSERT INTO t(a) SELECT a FROM s", "INSERT OR IGNORE INTO t(a, b) SELECT a + 100, b FROM s UNION ALL SELECT 1, 'd'",
        "INSERT OR REPLACE INTO t(id, a, b) SELECT a, -a, 'r' FROM s"}},
      {"delete with where",
       "CREATE TABLE t(a, b); CREATE INDEX ta ON t(a); CREATE UNIQUE INDEX tb ON t(b);"
       "INSERT INTO t VALUES (1,1),(2,2),(3,3),(4,4),(5,5);",
       {"DELETE FROM t WHERE a % 2 = 0", "DELETE FROM t WHERE a = 5", "DELETE FROM t WHERE 0",
        "INSERT INTO t VALUES (9, 2)", "DELETE FROM t"}},
      {"update with where",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b); CREATE UNIQUE INDEX ta ON t(a); CREATE INDEX tb ON t(b);"
       "INSERT INTO t VALUES (1,1,'x'),(2,2,'y'),(3,3,'z');",
       {"UPDATE t SET b = id * 10 WHERE id > 1", "UPDATE t SET a = a + 10", "UPDATE t SET a = 11 WHERE id = 3",
        "UPDATE t SET id = id + 100 WHERE id = 2", "UPDATE t SET id = 1 WHERE id = 3", "UPDATE t SET (a, b) = (50, 'w') WHERE id = 1"}},
      {"conflict resolution",
       "CREATE TABLE t(a UNIQUE, b); INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three');",
       {"INSERT OR IGNORE INTO t VALUES (2, 'x'), (4, 'four')", "INSERT OR REPLACE INTO t VALUES (1, 'uno')",
        "REPLACE INTO t VALUES (3, 'tres')", "UPDATE OR IGNORE t SET a = 2 WHERE a = 1", "UPDATE OR REPLACE t SET a = 2 WHERE a = 4",
"INSERT OR ABORT INTO t VALUES (9, 'a'), (2, 'b')"}},
      {"triggers created while the connection is open fire on the next INSERT",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, v); CREATE TABLE log(x);",
       {"INSERT INTO t VALUES (1, 'a')",
        "CREATE TEMP TRIGGER tt AFTER INSERT ON main.t BEGIN INSERT INTO log VALUES (new.id); END", "INSERT INTO t VALUES (2, 'b')", "DROP TRIGGER tt", "INSERT INTO t VALUES (3, 'c')",
        "CREATE TRIGGER mt BEFORE INSERT ON t BEGIN INSERT INTO log VALUES (-new.id); END", "INSERT INTO t VALUES (4, 'd')"}},
      {"statement atomicity",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a UNIQUE); INSERT INTO t VALUES (1, 1), (2, 2), (3, 3);",
       {"UPDATE t SET id = id + 1", "INSERT INTO t VALUES (10, 10), (11, 1)", "INSERT INTO t VALUES (12, 12), ('x', 13)",
        "UPDATE t SET a = 3 - id", "INSERT INTO t VALUES (20, 20)"}},
      {"partial and multi-column unique indexes",
       "CREATE TABLE t(a, b, c); CREATE UNIQUE INDEX tab ON t(a, b) WHERE c > 0; CREATE INDEX tc ON t(c) WHERE c IS NOT NULL;",
       {"INSERT INTO t VALUES (1, 1, 1)", "INSERT INTO t VALUES (1, 1, 0)", "INSERT INTO t VALUES (1, 1, 2)",
        "INSERT INTO t VALUES (1, NULL, 5), (1, NULL, 6)", "UPDATE t SET c = 3 WHERE c = 0", "DELETE FROM t WHERE c > 4",
        "INSERT OR REPLACE INTO t VALUES (1, 1, 9)"}},
      {"expression indexes",
       "CREATE TABLE t(a, b); CREATE UNIQUE INDEX tx ON t(a + b); CREATE INDEX ty ON t(b * 2) WHERE a > 0;",
       {"INSERT INTO t VALUES (1, 2), (2, 2)", "INSERT INTO t VALUES (3, 0)", "INSERT OR IGNORE INTO t VALUES (0, 3), (5, 5)",
        "UPDATE t SET b = b + 1 WHERE a = 1", "UPDATE t SET a = 0 WHERE a = 2", "DELETE FROM t WHERE b = 3",
        "REPLACE INTO t VALUES (4, 6)"}},
      {"check constraints",
       "CREATE TABLE t(a CHECK (a > 0), b, CONSTRAINT sum_small CHECK (a + b < 100));",
       {"INSERT INTO t VALUES (1, 2)", "INSERT INTO t VALUES (0, 2)", "INSERT INTO t VALUES (50, 60)",
        "INSERT OR IGNORE INTO t VALUES (-1, 0), (2, 3)", "UPDATE t SET a = a - 1", "UPDATE OR IGNORE t SET b = 98"}},
      {"refusals",
       "CREATE TABLE t(a, b);",
       {"INSERT INTO nosuch VALUES (1)", "INSERT INTO t VALUES (1)", "INSERT INTO t(a, zz) VALUES (1, 2)",
        "INSERT INTO t(a) SELECT 1, 2", "UPDATE t SET zz = 1", "DELETE FROM nosuch", "UPDATE t SET (a, b) = (1, 2, 3)"}},
      {"autoincrement",
       "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, v); CREATE TABLE \"a.b\"(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
       "CREATE TABLE b(id INTEGER PRIMARY KEY AUTOINCREMENT, v);",
       {"INSERT INTO t(v) VALUES (1), (2), (3)", "DELETE FROM t WHERE id = 3", "INSERT INTO t(v) VALUES (4)",
        "INSERT INTO t VALUES (100, 5)", "INSERT INTO t(v) VALUES (6)", "INSERT INTO t VALUES (50, 7)",
        "INSERT INTO \"a.b\"(v) VALUES (1)", "INSERT INTO b VALUES (-5, 1)", "INSERT INTO b(v) VALUES (2)",
        "INSERT INTO t(v) SELECT v FROM t"}},
      // The next rowid comes from the larger of the sequence and the table's largest rowid; a
      // table already at the largest possible rowid has none left to give.
      {"autoincrement behind the table",
       "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, v); CREATE TABLE m(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
       "CREATE TABLE p(v); INSERT INTO t VALUES (50, 'a'); INSERT INTO m VALUES (9223372036854775807, 'a');"
       "INSERT INTO p(rowid, v) VALUES (9223372036854775806, 'a'); UPDATE sqlite_sequence SET seq = 5;",
       {"INSERT INTO t(v) VALUES ('b')", "INSERT INTO t(v) VALUES ('c'), ('d')", "INSERT INTO m(v) VALUES ('b')",
        "INSERT INTO p(v) VALUES ('b')", "DELETE FROM t WHERE id > 50", "INSERT INTO t(v) VALUES ('e')"}},
      {"or rollback",
       "CREATE TABLE t(a UNIQUE); INSERT INTO t VALUES (1);",
       {"INSERT INTO t VALUES (2)", "INSERT OR ROLLBACK INTO t VALUES (3), (1)", "INSERT INTO t VALUES (4)"}},
      {"not null resolutions",
       "CREATE TABLE t(a NOT NULL DEFAULT 'd', b NOT NULL ON CONFLICT IGNORE, c);",
       {"INSERT INTO t VALUES (NULL, 1, 1)", "INSERT OR REPLACE INTO t VALUES (NULL, 2, 2)", "INSERT INTO t VALUES (1, NULL, 3)",
        "INSERT OR IGNORE INTO t VALUES (NULL, 4, 4)", "UPDATE t SET b = NULL", "UPDATE OR REPLACE t SET a = NULL"}},
      {"or fail keeps the rows before the failure",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a UNIQUE, b NOT NULL); INSERT INTO t VALUES (1, 1, 1);",
       {"INSERT OR FAIL INTO t VALUES (2, 2, 2), (3, 1, 3), (4, 4, 4)", "SELECT * FROM t",
        "UPDATE OR FAIL t SET b = NULL WHERE id > 1", "INSERT OR FAIL INTO t VALUES (5, 5, 5), (1, 6, 6)",
        "BEGIN", "INSERT OR FAIL INTO t VALUES (7, 7, 7), (8, 8, NULL)", "INSERT INTO t VALUES (9, 9, 9), (10, 1, 10)",
        "COMMIT"}},
      {"a constraint's own resolution",
       "CREATE TABLE t(a UNIQUE ON CONFLICT FAIL, b UNIQUE ON CONFLICT ROLLBACK); INSERT INTO t VALUES (1, 1);",
       {"INSERT INTO t VALUES (2, 2), (1, 3), (4, 4)", "BEGIN", "INSERT INTO t VALUES (5, 5)",
        "INSERT INTO t VALUES (6, 6), (7, 1)", "INSERT INTO t VALUES (8, 8)", "COMMIT"}},
      {"or rollback ends the transaction",
       "CREATE TABLE t(a UNIQUE); INSERT INTO t VALUES (1);",
       {"BEGIN", "INSERT INTO t VALUES (2)", "INSERT OR ROLLBACK INTO t VALUES (3), (1)", "INSERT INTO t VALUES (4)",
        "COMMIT", "BEGIN", "UPDATE OR ROLLBACK t SET a = 1 WHERE a = 4", "COMMIT"}},
      {"changes survive reads and failures",
       "CREATE TABLE t(a PRIMARY KEY, b); INSERT INTO t VALUES (1, 1), (2, 2);",
       {"UPDATE t SET b = 5", "SELECT * FROM t", "INSERT INTO t VALUES (1, 1)", "DELETE FROM t WHERE a = 2",
        "SELECT nosuch FROM t", "INSERT INTO t VALUES (3, 3), (4, 4)"}},
      // One subquery gives several columns and runs once per row: the random pair stays equal.
      {"several columns from one subquery",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b TEXT, c); CREATE TABLE s(k, x, y);"
       "CREATE TABLE st(id INTEGER PRIMARY KEY, n INTEGER NOT NULL, r REAL) STRICT;"
       "INSERT INTO t VALUES (1, 0, '', 0), (2, 0, '', 0), (3, 0, '', 0); INSERT INTO st VALUES (1, 0, 0), (2, 0, 0);"
       "INSERT INTO s VALUES (1, 10, 'ten'), (2, 2.5, x'ff'), (2, 7, NULL);",
       {"UPDATE t SET (a, b) = (SELECT x, y FROM s WHERE s.k = t.id ORDER BY 1 DESC)",
        "UPDATE t SET (b, a) = (SELECT y AS w, x FROM s WHERE s.k = t.id ORDER BY w)",
        "UPDATE t SET (c, a) = (SELECT count(*), max(x) FROM s WHERE k <= t.id)",
        "UPDATE t SET (id, b) = (SELECT t.id + 10, 'moved') WHERE id = 3",
        "UPDATE t SET (a, c) = (SELECT r, r FROM (SELECT random() + t.id AS r))", "UPDATE t SET a = (a = c), c = 0",
        "UPDATE st SET (r, n) = (SELECT max(x), count(*) FROM s WHERE k <= st.id)", "SELECT * FROM st",
        "UPDATE st SET (n, r) = (SELECT y, x FROM s WHERE k = 1)", "UPDATE st SET (n, r) = (SELECT NULL, 1)",
        "UPDATE t SET (a, b) = (SELECT x, y, k FROM s)", "UPDATE t SET a = (SELECT x, y FROM s)"}},
      {"strict tables",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b REAL, c TEXT UNIQUE, d ANY, e BLOB) STRICT;",
       {"INSERT INTO t VALUES (1, '5', 2, 3, '4', x'00')", "INSERT INTO t VALUES (2, 'x', 1, 'a', 1, NULL)",
        "INSERT INTO t VALUES (3, 1, 'y', 'b', 1, NULL)", "INSERT INTO t VALUES (4, 1, 1, 2.5, 1, NULL)",
        "INSERT INTO t VALUES (5, 1, 1, 'c', 1, 'blob?')", "INSERT INTO t VALUES (6, NULL, 'z', 'd', 1, NULL)",
        "INSERT INTO t VALUES ('7', 1, 1.5, 'e', 1.5, NULL)", "INSERT INTO t VALUES ('x', 1, 1, 'f', 1, NULL)",
        "INSERT INTO t VALUES (8, 1, 1, 3, 1, NULL)", "UPDATE t SET a = a || '0'", "UPDATE t SET a = 'q' WHERE id = 1",
        "INSERT INTO t(id, a, c) VALUES (9, 1, '3') ON CONFLICT(c) DO UPDATE SET b = 'bad'",
        "INSERT INTO t(id, a, c) VALUES (9, 1, '3') ON CONFLICT(c) DO UPDATE SET b = '7'"}},
  };
  for (const Case& c : cases) run_case(c);
}

// A single VALUES row is written straight into the row's registers: literals of every kind land in
// the columns the column list names (in any order and letter case, the rowid by any of its names,
// DEFAULT taking the column's default), also in a table wider than the column maps kept inline.
TEST(Dml, SingleRowValuesReachTheirColumnsAgreeWithSqlite) {
  std::string wide = "CREATE TABLE w(id INTEGER PRIMARY KEY";
  for (int i = 0; i < 20; ++i) wide += fmt::format(", c{} {} DEFAULT {}", i, i % 2 ? "TEXT" : "INTEGER", 100 + i);
  wide += ");";
  const std::vector<Case> cases = {
      {"literals of every kind",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, r REAL, x TEXT, b BLOB, n NUMERIC, a DEFAULT 'd');",
       {"INSERT INTO t VALUES (1, 42, 1.5, 'it''s', x'00ff', '12', NULL)",
        "INSERT INTO t VALUES (2, 0x1F, 3, 7, X'', 1e3, TRUE)",
        "INSERT INTO t VALUES (3, 9223372036854775808, .5, '', 'text', '0x10', FALSE)",
        "INSERT INTO t VALUES (4, '9', '2.0', 1.25, 5, ' 7 ', -3)",
        "INSERT INTO t VALUES (5, 1000, 2.5e-3, \"q\", NULL, 00012, 'x')",
        "INSERT INTO t(A, X, I) VALUES ('first', 'second', 'third')",
        "INSERT INTO t(rowid, i) VALUES (20, 1)", "INSERT INTO t(OID, r) VALUES (21, 2)",
        "INSERT INTO t(_ROWID_, x) VALUES (22, 3)", "INSERT INTO t(Id, N) VALUES ('30', 'abc')",
        "INSERT INTO t(i, i) VALUES (1, 2)", "INSERT INTO t VALUES (1, 2, 3, 4, 5, 6, 7)",
        "INSERT INTO t(i) VALUES (99999999999999999999)"}},
      {"a table wider than sixteen columns", wide.c_str(),
       {"INSERT INTO w VALUES (1, 0, '1', 2, '3', 4, '5', 6, '7', 8, '9', 10, '11', 12, '13', 14, '15', 16, '17', 18, '19')",
        "INSERT INTO w(c19, c18, c17, c16, c15, c14, c13, c12, c11, c10, c9, c8, c7, c6, c5, c4, c3, c2, c1, c0, id) "
        "VALUES ('a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 2)",
        "INSERT INTO w(c17, c3, rowid) VALUES (17, 'three', 3)",
        "INSERT INTO w(c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15, c16, c17, c18, c19) "
        "VALUES (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19)",
        "INSERT INTO w(c19, c0) VALUES (1, 2, 3)"}},
  };
  for (const Case& c : cases) run_case(c);
}

// The DEFAULT keyword in VALUES (which libsqlite3 does not read) takes the default of the column
// its position names, past the sixteenth column too.
TEST(Dml, DefaultKeywordTakesItsColumnsDefault) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/d.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string wide = "CREATE TABLE w(id INTEGER PRIMARY KEY";
    for (int i = 0; i < 20; ++i) wide += fmt::format(", c{} DEFAULT {}", i, 100 + i);
    wide += ");";
    ASSERT_EQ(sqlite3_exec(db, wide.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  {
    auto db = Database::open_file(std::make_shared<UnixIO>(), path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = (*db)->connect();
    ASSERT_TRUE(conn) << conn.error().to_string();
    for (const char* s :
         {"INSERT INTO w(c19, c18, c17, c16, c15, c14, c13, c12, c11, c10, c9, c8, c7, c6, c5, c4, c3, c2, c1, c0, id) "
          "VALUES (DEFAULT, 1, DEFAULT, 3, DEFAULT, 5, DEFAULT, 7, DEFAULT, 9, DEFAULT, 11, DEFAULT, 13, DEFAULT, 15, "
          "DEFAULT, 17, DEFAULT, 19, 1)",
          "INSERT INTO w(c17, C3, rowid) VALUES (DEFAULT, 'three', 2)"}) {
      auto done = (*conn)->execute(s);
      ASSERT_TRUE(done) << s << ": " << done.error().to_string();
    }
    auto ck = (*conn)->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt});
    ASSERT_TRUE(ck) << ck.error().to_string();
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  EXPECT_EQ(lite_rows(db),
            "w:1,1,19,101,17,103,15,105,13,107,11,109,9,111,7,113,5,115,3,117,1,119;"
            "2,2,100,101,102,'three',104,105,106,107,108,109,110,111,112,113,114,115,116,117,118,119;\n");
  sqlite3_close(db);
}

// UPDATE and DELETE change each row as the SELECT finding the rows reaches it where nothing else can
// change a row ahead of it, and collect the rows first where something can (a subquery reading the
// table, a trigger, RETURNING): both forms over a table of many pages whose rows grow, shrink and
// go while it is being scanned, with failures part way through.
TEST(Dml, UpdateAndDeleteWhileScanningAgreeWithSqlite) {
  const char* many_pages =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a, u UNIQUE, b TEXT); CREATE INDEX tb ON t(b);"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 3000)"
      "INSERT INTO t SELECT i, i % 7, i, printf('%.*c', i % 50, 'x') FROM c;";
  const std::string with_triggers =
      std::string(many_pages) +
      "CREATE TABLE log(x);"
      "CREATE TRIGGER tu AFTER UPDATE ON t BEGIN UPDATE t SET a = a + 100 WHERE id = new.id + 1;"
      "  INSERT INTO t(id, a) SELECT new.id + 10000, 0 WHERE new.id < 300; END;"
      "CREATE TRIGGER td BEFORE DELETE ON t BEGIN DELETE FROM t WHERE id = old.id + 1; INSERT INTO log VALUES (old.id);"
      "  INSERT INTO t(id, a) SELECT old.id + 20000, 3 WHERE old.id < 20000; END;";
  const std::vector<Case> cases = {
      {"rows changed as the scan reaches them", many_pages,
       {"UPDATE t SET b = b || ' grown by enough text to split the pages being scanned' WHERE id BETWEEN 100 AND 2500",
        "UPDATE t SET a = a + 1", "UPDATE t SET b = substr(b, 1, 3) WHERE id % 3 = 0", "UPDATE t SET a = -a WHERE id = 2999",
        "UPDATE t SET u = u % 10", "UPDATE OR IGNORE t SET u = u / 2 WHERE id > 2000", "UPDATE OR FAIL t SET u = 4000 + id % 5",
        "BEGIN", "UPDATE t SET a = 0 WHERE id < 50", "UPDATE t SET u = 1 WHERE id > 10", "COMMIT",
        "DELETE FROM t WHERE id % 2 = 0", "DELETE FROM t WHERE id BETWEEN 500 AND 1800", "DELETE FROM t WHERE id = 7",
        "DELETE FROM t WHERE a > 3 AND id < 2900", "DELETE FROM t"}},
      {"rows collected first where the loop could change rows ahead", many_pages,
       {"DELETE FROM t WHERE a > (SELECT avg(a) FROM t AS o WHERE o.id BETWEEN t.id - 3 AND t.id - 1)",
        "UPDATE t SET a = (SELECT count(*) FROM t AS o WHERE o.id < t.id AND o.a = t.a) WHERE id < 400",
        "UPDATE t SET a = a + 1 WHERE id IN (SELECT id + 1 FROM t WHERE a < 3)",
        "UPDATE t SET a = a + 1 WHERE id < 100 RETURNING id, a", "DELETE FROM t WHERE id > 2900 RETURNING *"}},
      {"rows collected first where triggers change rows ahead",
       with_triggers.c_str(),
       {"UPDATE t SET a = a * 2 + 1 WHERE id < 300 OR id > 10000", "DELETE FROM t WHERE id < 600 OR a = 3",
        "DELETE FROM t WHERE a = 3"}},
  };
  for (const Case& c : cases) run_case(c);
}

// An UPDATE that changes its rows in one pass stores each new value with its column's affinity,
// whether the record applies the affinities as it packs the row or an Affinity instruction does so
// first for the readers of the new values (a CHECK, a unique index's probe, an index entry, a
// default replacing a NULL).
TEST(Dml, UpdateInOnePassStoresValuesWithTheirAffinities) {
  const char* setup =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, r REAL, x TEXT, n NUMERIC, b BLOB, c);"
      "INSERT INTO t VALUES (1, 1, 1.5, 'a', 1, x'00', 1), (2, 2, 2.5, 'b', 2, x'01', 2), (3, 3, 3.5, 'c', 3, x'02', 3);"
      "CREATE TABLE k(id INTEGER PRIMARY KEY, i INTEGER CHECK (typeof(i) = 'integer'), r REAL CHECK (typeof(r) = 'real'));"
      "INSERT INTO k VALUES (1, 1, 1.0), (2, 2, 2.0);"
      "CREATE TABLE q(id INTEGER PRIMARY KEY, u INTEGER UNIQUE, v TEXT);"
      "INSERT INTO q VALUES (1, 5, 'a'), (2, 6, 'b'), (3, 7, 'c');"
      "CREATE TABLE w(id INTEGER PRIMARY KEY, i INTEGER, x TEXT); CREATE INDEX w_i ON w(i); CREATE INDEX w_x ON w(x);"
      "INSERT INTO w VALUES (1, 10, 'p'), (2, 20, 'q'), (3, 30, 'r');"
      "CREATE TABLE d(id INTEGER PRIMARY KEY, v INTEGER NOT NULL ON CONFLICT REPLACE DEFAULT '9', r REAL);"
      "INSERT INTO d VALUES (1, 1, 1), (2, 2, 2);";
  const std::vector<Case> cases = {
      {"no reader before the record", setup,
       {"UPDATE t SET i = '12', r = 3, x = 45, n = '7.0', b = '8', c = '9' WHERE id BETWEEN 1 AND 2",
        "UPDATE t SET i = i || '0', r = '2.50', x = r * 2, n = ' 4 ', c = i + 0.5",
        "UPDATE t SET r = 1e300 * 10, n = '1e3', i = '0x10' WHERE id = 3"}},
      {"a CHECK reads the new values", setup,
       {"UPDATE k SET i = '3', r = 4 WHERE id = 1", "UPDATE k SET i = '3.5' WHERE id = 2", "UPDATE k SET r = 'x'"}},
      {"a unique index probes the new values", setup,
       {"UPDATE q SET u = '5' WHERE id = 2", "UPDATE OR IGNORE q SET u = '6' WHERE id = 3", "UPDATE q SET u = '8', v = 1"}},
      {"index entries take the stored values", setup,
       {"UPDATE w SET i = '11', x = 5 WHERE id = 1", "UPDATE w SET i = i || '', x = x || 1",
        "DELETE FROM w WHERE i = 11", "UPDATE w SET i = '20' WHERE x = '201'"}},
      {"a default replaces a NULL", setup, {"UPDATE d SET v = NULL, r = '5' WHERE id = 1", "UPDATE d SET v = NULL"}},
  };
  for (const Case& c : cases) run_case(c);
}

// An INSERT stores each value with its column's affinity, and everything that reads the new row
// sees it converted: the index entries (plain, partial, on an expression), AFTER triggers, foreign
// keys, and before the record CHECK constraints, unique probes, upserts and BEFORE triggers.
TEST(Dml, InsertStoresValuesWithTheirAffinities) {
  const char* setup =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, r REAL, x TEXT, n NUMERIC, b BLOB, c);"
      "CREATE TABLE w(id INTEGER PRIMARY KEY, i INTEGER, x TEXT, r REAL); CREATE INDEX w_i ON w(i);"
      "CREATE INDEX w_x ON w(x) WHERE x > '4'; CREATE INDEX w_e ON w(typeof(i), r * 2);"
      "CREATE TABLE k(id INTEGER PRIMARY KEY, i INTEGER CHECK (typeof(i) = 'integer'), r REAL CHECK (typeof(r) = 'real'));"
      "CREATE TABLE q(id INTEGER PRIMARY KEY, u INTEGER UNIQUE, v TEXT); INSERT INTO q VALUES (1, 5, 'a');"
      "CREATE TABLE g(id INTEGER PRIMARY KEY, i INTEGER, x TEXT, r REAL); CREATE TABLE glog(w, ty, v);"
      "CREATE TRIGGER g_a AFTER INSERT ON g BEGIN INSERT INTO glog VALUES ('after', typeof(new.i) || typeof(new.x) || typeof(new.r), new.i || new.x); END;"
      "CREATE TABLE h(id INTEGER PRIMARY KEY, i INTEGER, x TEXT); CREATE TABLE hlog(ty);"
      "CREATE TRIGGER h_b BEFORE INSERT ON h BEGIN INSERT INTO hlog VALUES (typeof(new.i) || typeof(new.x)); END;"
      "CREATE TABLE p(id INTEGER PRIMARY KEY); INSERT INTO p VALUES (1), (2);"
      "CREATE TABLE f(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id));"
      "CREATE TABLE d(id INTEGER PRIMARY KEY, v INTEGER NOT NULL ON CONFLICT REPLACE DEFAULT '9', r REAL);";
  const std::vector<Case> cases = {
      {"no reader before the record", setup,
       {"INSERT INTO t VALUES (1, '12', 3, 45, '7.0', '8', '9')",
        "INSERT INTO t(i, r, x, n, b, c) VALUES ('0x10', '2.50', 2.5, ' 4 ', 5, 6), ('1e3', 1e300 * 10, -0.0, '1e3', x'01', NULL)",
        "INSERT INTO t(i, r, x, n) SELECT x, i, r, n || '' FROM t"}},
      {"index entries take the stored values", setup,
       {"INSERT INTO w(i, x, r) VALUES ('11', 5, '3'), ('x', 40, 2), (' 7 ', '3', '1.5')",
        "INSERT INTO w(i, x, r) SELECT i || '', x || 1, r || '' FROM w", "DELETE FROM w WHERE i = 11",
        "DELETE FROM w WHERE x = '51'", "UPDATE w SET r = r + 1 WHERE typeof(i) = 'integer'"}},
      {"AFTER triggers and foreign keys read the stored values", setup,
       {"INSERT INTO g(i, x, r) VALUES ('3', 4, '5'), ('a', 1.5, 2)", "PRAGMA foreign_keys = ON",
        "INSERT INTO f(pid) VALUES ('1'), (' 2 ')"}},
      {"a CHECK reads the new values", setup,
       {"INSERT INTO k(i, r) VALUES ('3', 4)", "INSERT INTO k(i) VALUES ('3.5')", "INSERT INTO k(r) VALUES ('x')"}},
      {"a unique index probes the new values", setup,
       {"INSERT INTO q(u) VALUES ('5')", "INSERT OR IGNORE INTO q(u, v) VALUES (' 5', 1)",
        "INSERT OR REPLACE INTO q(u, v) VALUES ('5.0', 2)",
        "INSERT INTO q(u, v) VALUES ('5', 3) ON CONFLICT(u) DO UPDATE SET v = typeof(excluded.u)"}},
      {"a BEFORE trigger sees the new values", setup, {"INSERT INTO h(i, x) VALUES ('4', 5), ('y', 6.0)"}},
      {"a default replaces a NULL", setup, {"INSERT INTO d(v, r) VALUES (NULL, '5')", "INSERT INTO d(v) VALUES ('6')"}},
  };
  for (const Case& c : cases) run_case(c);
}

// UPDATE and DELETE find each index entry they replace by its whole key, value and rowid: texts
// equal under NOCASE or RTRIM and duplicate values told apart by their rowids, descending columns,
// NULLs, and texts spilling to overflow pages that share a long start; entries move to far leaves
// and back, and whole runs of them go.
TEST(Dml, UpdateAndDeleteFindTheirIndexEntriesAgreeWithSqlite) {
  const char* setup =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c);"
      "CREATE INDEX tb ON t(b); CREATE INDEX tbn ON t(b COLLATE NOCASE); CREATE INDEX tbr ON t(b COLLATE RTRIM DESC);"
      "CREATE INDEX tba ON t(b, a DESC); CREATE INDEX tab ON t(a, b COLLATE NOCASE);"
      "CREATE INDEX tab2 ON t(a, b); CREATE INDEX tc ON t(c);"
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 3000)"
      "INSERT INTO t SELECT i, i % 5, CASE WHEN i % 17 = 0 THEN NULL WHEN i % 101 = 0 THEN printf('%.*c', 3000, 'L') || i"
      "  WHEN i % 3 = 0 THEN upper(printf('key%03d', i % 200)) WHEN i % 3 = 1 THEN printf('key%03d  ', i % 200)"
      "  ELSE printf('key%03d', i % 200) END, CASE i % 4 WHEN 0 THEN NULL WHEN 1 THEN i % 7 ELSE 'c' || (i % 9) END FROM s;";
  const std::vector<Case> cases = {
      {"index entries found by value and rowid", setup,
       {"UPDATE t SET b = b || 'u', a = a + 1 WHERE id BETWEEN 300 AND 900", "UPDATE t SET b = upper(b) WHERE id % 7 = 0",
        "UPDATE t SET b = 'zz' || b WHERE id % 11 = 0", "UPDATE t SET b = 'a' || b WHERE id % 13 = 0",
        "UPDATE t SET b = NULL WHERE id % 19 = 0", "UPDATE t SET b = printf('%.*c', 2500 + id % 7, 'L') WHERE id % 23 = 0",
        "UPDATE t SET a = -a, c = NULL WHERE id % 2 = 0", "DELETE FROM t WHERE id % 5 = 0",
        "DELETE FROM t WHERE b IS NULL AND id < 2000", "DELETE FROM t WHERE id BETWEEN 1000 AND 1500",
        "DELETE FROM t WHERE b LIKE 'L%'", "UPDATE t SET b = rtrim(b), c = c || 'x'", "DELETE FROM t WHERE a < 0",
        "DELETE FROM t"}},
      // Keys spread over every leaf of a small-page index, each update's new entry one byte longer
      // than the old one beside it: the freed cells pile up as free blocks until the leaf is
      // compacted, splits follow, then ranges of rows go and the table is emptied.
      {"entries rewritten beside themselves on small pages",
       "PRAGMA page_size = 1024; CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT); CREATE INDEX tb ON t(b);"
       "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 3000)"
       "INSERT INTO t SELECT i, i * 7 % 1000, printf('%016x-row-%d-%.*c', (i * 40503) % 65521 * 2654435761, i, i % 16, 'x')"
       " FROM s;",
       {"UPDATE t SET a = a + 1, b = b || 'u' WHERE id BETWEEN 300 AND 1500", "UPDATE t SET b = b || 'v' WHERE id % 3 = 0",
        "UPDATE t SET b = b || 'w' WHERE id % 3 = 1", "UPDATE t SET b = substr(b, 2) WHERE id % 5 = 0",
        "DELETE FROM t WHERE id BETWEEN 1500 AND 1650", "UPDATE t SET b = b || 'xyz' WHERE id % 2 = 0",
        "DELETE FROM t WHERE id % 4 = 1", "DELETE FROM t"}},
      // Rows taken in rowid order from two indexes, one whose order follows the rowid's and one
      // whose keys are spread over all its leaves: each index's old entries are sought now beside
      // the last one, now far from it, and the runs switch from one to the other.
      {"old entries sought in order and in no order",
       "PRAGMA page_size = 1024; CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT);"
       "CREATE INDEX ta ON t(a); CREATE INDEX tb ON t(b);"
       "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 4000)"
       "INSERT INTO t SELECT i, CASE WHEN i % 500 < 250 THEN i ELSE (i * 7919) % 4001 END,"
       " printf('%08x-%d', (i * 40503) % 65521 * 2654435761 % 4294967291, i) FROM s;",
       {"UPDATE t SET a = a + 1, b = b || 'u' WHERE id BETWEEN 100 AND 1400", "DELETE FROM t WHERE id % 3 = 0",
        "UPDATE t SET b = substr(b, 3), a = -a WHERE id % 2 = 1", "DELETE FROM t WHERE id BETWEEN 1800 AND 2600",
        "DELETE FROM t WHERE a < 0 AND id % 5 = 1", "DELETE FROM t"}},
      // Without triggers or foreign keys an old key reads a column that it alone reads straight
      // from the row, and the registers only what else reads it: a partial index's WHERE over its
      // own key column or over another one, an expression and a plain key over one column, a
      // column twice in one key, a column of two keys; a column one key alone reads (h) beside them.
      {"old keys read from the row beside the registers",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT, c TEXT, d, e TEXT, f INTEGER, g, h TEXT);"
       "CREATE INDEX tb ON t(b) WHERE b > 'm'; CREATE INDEX tc ON t(c, f); CREATE INDEX tcx ON t(lower(c));"
       "CREATE INDEX td ON t(d, d DESC); CREATE INDEX te ON t(e) WHERE g IS NOT NULL; CREATE INDEX tf ON t(f, e);"
       "CREATE INDEX tg ON t(g); CREATE INDEX th ON t(h) WHERE f > 3;"
       "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 800)"
       "INSERT INTO t SELECT i, printf('%c-b-%d', 97 + i * 7 % 26, i), printf('C%03d', i % 300), i % 9,"
       " printf('%08x-e', i * 2654435761 % 4294967291), i % 13, CASE WHEN i % 3 = 0 THEN NULL ELSE i % 5 END,"
       " printf('h%d', i % 37) FROM s;",
       {"UPDATE t SET b = b || 'u', g = NULL, h = h || 'u' WHERE id BETWEEN 100 AND 300",
        "UPDATE t SET e = 'x' || e WHERE id % 4 = 0", "UPDATE t SET c = upper(c), d = d + 1 WHERE id % 3 = 1",
        "UPDATE t SET g = id % 7 WHERE g IS NULL AND id % 2 = 0", "UPDATE t SET b = substr(b, 3), f = f * 2 WHERE id > 500",
        "UPDATE t SET h = NULL WHERE id % 6 = 0", "DELETE FROM t WHERE id BETWEEN 200 AND 260",
        "DELETE FROM t WHERE b > 'm' AND id % 5 = 0", "DELETE FROM t WHERE g IS NULL AND id % 3 = 2", "DELETE FROM t"}},
      // Index keys taken from the row's registers while other writes of the same row run between
      // reading the row and seeking or packing its keys: REPLACE victims, a BEFORE trigger that
      // rewrites the row, foreign-key actions, partial and expression indexes, columns swapped.
      {"keys of rows that other writes touch first",
       "CREATE TABLE p(k TEXT PRIMARY KEY, n INTEGER); CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT, c TEXT,"
       " k TEXT REFERENCES p(k) ON UPDATE CASCADE ON DELETE SET NULL);"
       "CREATE UNIQUE INDEX tb ON t(b); CREATE INDEX tc ON t(c) WHERE c > 'm'; CREATE INDEX tx ON t(substr(b, 3), c);"
       "CREATE INDEX tk ON t(k, b); CREATE TABLE log(x);"
       "CREATE TRIGGER tr BEFORE UPDATE OF b ON t WHEN new.id % 4 = 0 BEGIN"
       "  UPDATE t SET c = c || 'T' WHERE id = new.id; INSERT INTO log VALUES (old.b || '>' || new.b); END;"
       "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 40)"
       "INSERT INTO p SELECT printf('parent-%02d', i), i FROM s;"
       "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 600)"
       "INSERT INTO t SELECT i, printf('%08x-b-%d', i * 2654435761 % 4294967291, i), printf('%c-c-%d', 97 + i % 26, i),"
       " printf('parent-%02d', 1 + i % 40) FROM s;",
       {"PRAGMA foreign_keys = ON", "UPDATE OR REPLACE t SET b = 'key-' || (id % 50) WHERE id % 3 = 0",
        "UPDATE t SET c = b, b = c WHERE id % 5 = 1", "UPDATE t SET b = b || '+' || k WHERE id % 2 = 0",
        "UPDATE p SET k = k || '-renamed' WHERE n % 3 = 0", "DELETE FROM p WHERE n % 7 = 0",
        "UPDATE OR REPLACE t SET c = upper(c), b = substr(b, 1, 6) WHERE id > 300", "DELETE FROM t WHERE c > 'm'",
        "DELETE FROM t WHERE k IS NULL OR id % 4 = 0", "UPDATE t SET k = NULL, b = NULL WHERE id % 3 = 2",
        "DELETE FROM t"}},
  };
  for (const Case& c : cases) run_case(c);
}

// Rows whose index keys grow row by row (a UNIQUE pair, a UNIQUE text, a DESC index of a falling
// column): each entry, and the UNIQUE probe made for it first, lands past the last entry of the
// last leaf while the trees grow new levels. In the same statements, a row repeating the last key
// is still a conflict (failing the statement, ignored, replaced, or taken by an upsert), and keys
// just before the last entry or below the first go where they sort.
TEST(Dml, KeysWrittenInAscendingOrderAgreeWithSqlite) {
  const char* setup =
      "PRAGMA page_size = 1024; CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c INTEGER);"
      "CREATE UNIQUE INDEX tab ON t(a, b); CREATE UNIQUE INDEX tb ON t(b); CREATE INDEX tc ON t(c DESC);";
  // An INSERT (`verb`) of the rows i in [from, to], in ascending key order, then the rows of `tail`.
  auto rows = [](const char* verb, int from, int to, const char* tail) {
    return fmt::format("{} INTO t(a, b, c) SELECT * FROM (WITH RECURSIVE s(i) AS (SELECT {} UNION ALL SELECT i + 1 "
                       "FROM s WHERE i < {}) SELECT i / 3, printf('k%06d', i), -i FROM s){}",
                       verb, from, to, tail);
  };
  const std::vector<std::string> sql = {
      rows("INSERT", 1, 3000, ""),
      rows("INSERT", 3001, 3500, " UNION ALL SELECT 1166, 'k003500', 0"),
      rows("INSERT OR IGNORE", 3001, 3500, " UNION ALL SELECT 1166, 'k003500', 0"),
      rows("INSERT OR REPLACE", 3501, 3600, " UNION ALL SELECT 1200, 'k003600', 7"),
      rows("INSERT", 3601, 3700, " UNION ALL SELECT 1233, 'k003699a', 8 UNION ALL SELECT -1, 'a', 9"),
      "INSERT INTO t(a, b, c) VALUES (1233, 'k003700', 5) ON CONFLICT(a, b) DO UPDATE SET c = c + 100",
      "DELETE FROM t WHERE id > 3650",
      rows("INSERT", 3651, 4200, " UNION ALL SELECT 1400, 'k004200', 0"),
      rows("INSERT", 3651, 4200, ""),
  };
  Case c{"keys past the last entry", setup, {}};
  for (const std::string& s : sql) c.statements.push_back(s.c_str());
  run_case(c);
}

// Rows checked against UNIQUE indexes before their entries are written, keys in no particular order
// on small pages: a new key's entry goes where its check found no equal entry, also when the row
// conflicts on a later UNIQUE index and its REPLACE victim's entries (the one just before the new
// key's place among them) go first, when an upsert takes the conflict instead, and for pairs with
// NULLs (never a conflict), texts and reals.
TEST(Dml, UniqueChecksAndTheirEntriesAgreeWithSqlite) {
  const char* setup =
      "PRAGMA page_size = 1024; CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT, d);"
      "CREATE UNIQUE INDEX ta ON t(a); CREATE UNIQUE INDEX tb ON t(b); CREATE UNIQUE INDEX tcd ON t(c, d);"
      "CREATE INDEX tdc ON t(d, c);"
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 2000)"
      "INSERT INTO t SELECT i, (i * 7919) % 20011 * 2, i, printf('c%05d', (i * 104729) % 2003), i % 13 FROM s;";
  const std::vector<Case> cases = {
      {"checks before the entries", setup,
       {"INSERT INTO t SELECT 3000 + i, (i * 7919) % 20011 * 2 + 1, 3000 + i, printf('n%05d', i), i * 0.5 FROM "
        "(WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 600) SELECT i FROM s)",
        // Each row's a is one past its source row's, whose b it takes: the source row goes, its
        // entry in ta just before the new entry's place.
        "INSERT OR REPLACE INTO t SELECT 6000 + id, a + 1, b, 'r' || id, NULL FROM t WHERE id % 9 = 4 AND id < 2000",
        "INSERT OR REPLACE INTO t SELECT 7000 + id, a + 1, 5000 - id * 2, 's' || id, NULL FROM t WHERE id % 7 = 2 "
        "AND id < 2000",
        "INSERT OR IGNORE INTO t SELECT 8000 + id, a + 1, 9000 + id, c, d FROM t WHERE id % 5 = 0",
        "INSERT INTO t(id, a, b, c, d) SELECT 12000 + id, -a, -b, c, NULL FROM t WHERE id % 4 = 1",
        "INSERT INTO t SELECT 20000 + id, a + 1, b + 100000, 'u' || id, 1 FROM t WHERE id % 6 = 2 "
        "ON CONFLICT(a) DO UPDATE SET d = excluded.d + 1000",
        "INSERT INTO t VALUES (30000, 7, 7, 'c00001', 1)", "INSERT INTO t VALUES (30001, 8, 8, 'c00001', 1.0)",
        "REPLACE INTO t SELECT id, a, b + 1, c, d FROM t WHERE id % 11 = 0", "DELETE FROM t WHERE id % 3 = 0",
        "INSERT INTO t SELECT 40000 + id, a + 3, b + 200000, c || 'x', d FROM t WHERE id % 2 = 0"}},
  };
  for (const Case& c : cases) run_case(c);
}

// The table a written name means: folded case, a temp table of the same name searched first, the
// schema table refused, an unknown name; and statements prepared inside a transaction after its
// schema changed, or after a rollback took a schema change back, see the schema as it now is.
TEST(Dml, TargetTableAndSchemaInsideTransactionsAgreeWithSqlite) {
  const std::vector<Case> cases = {
      {"the table a name means",
       "CREATE TABLE t(a); CREATE TABLE seen(src, n); CREATE TABLE \"Mixed Case\"(a);",
       {"INSERT INTO T VALUES (1)", "INSERT INTO \"mixed CASE\" VALUES (2)", "CREATE TEMP TABLE t(a)",
        "INSERT INTO t VALUES (3)", "INSERT INTO main.t VALUES (4)", "UPDATE t SET a = a + 10",
        "INSERT INTO seen SELECT 'temp', sum(a) FROM temp.t", "DELETE FROM t", "INSERT INTO seen SELECT 'temp', count(*) FROM temp.t",
        "DROP TABLE temp.t", "INSERT INTO t VALUES (5)", "INSERT INTO sqlite_master VALUES ('table', 'x', 'x', 0, '')",
        "INSERT INTO nosuch VALUES (1)", "INSERT INTO main.nosuch VALUES (1)"}},
      {"schema changes inside a transaction",
       "CREATE TABLE t(a); CREATE TABLE log(x); INSERT INTO t VALUES (1);",
       {"BEGIN", "INSERT INTO t VALUES (2)", "ALTER TABLE t ADD COLUMN b DEFAULT 'x'", "INSERT INTO t VALUES (3, 'y')",
        "INSERT INTO t(a) VALUES (4)", "CREATE TABLE u(x)", "INSERT INTO u VALUES (5)", "COMMIT",
        "BEGIN", "CREATE TABLE v(x)", "INSERT INTO v VALUES (6)", "INSERT INTO t VALUES (7, 'z')",
        "ROLLBACK", "INSERT INTO v VALUES (8)", "INSERT INTO t VALUES (9, 'w')", "INSERT INTO u VALUES (10)",
        "BEGIN", "DROP TABLE u", "INSERT INTO u VALUES (11)", "INSERT INTO log VALUES (12)", "ROLLBACK",
        "INSERT INTO u VALUES (13)"}},
  };
  for (const Case& c : cases) run_case(c);
}

TEST(Dml, UpsertAgreesWithSqlite) {
  const std::vector<Case> cases = {
      {"do update with excluded, where and the table's own columns",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a UNIQUE, b INTEGER, c TEXT); CREATE INDEX tb ON t(b);"
       "INSERT INTO t VALUES (1, 'x', 0, 'one');",
       {"INSERT INTO t VALUES (2, 'x', 5, 'two') ON CONFLICT(a) DO UPDATE SET b = excluded.b + t.b + b, c = c || excluded.c",
        "INSERT INTO t(a, b) VALUES ('x', 1), ('y', 2) ON CONFLICT(a) DO NOTHING",
        "INSERT INTO t(a, b) VALUES ('x', 100) ON CONFLICT(a) DO UPDATE SET b = b + 1 WHERE b > 10",
        "INSERT INTO t(a, b) VALUES ('x', 100) ON CONFLICT(a) DO UPDATE SET b = b + 1 WHERE excluded.b > '99'",
        "INSERT INTO t VALUES (1, 'q', 7, 'p') ON CONFLICT(id) DO UPDATE SET (b, c) = (excluded.b, excluded.rowid)",
        "INSERT INTO t VALUES (1, 'q', 7, 'p') ON CONFLICT DO UPDATE SET b = NULL WHERE rowid = 1"}},
      {"rowid changes and conflicts of the updated row",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a UNIQUE, b NOT NULL ON CONFLICT IGNORE);"
       "INSERT INTO t VALUES (1, 'x', 0), (7, 'y', 1);",
       {"INSERT INTO t(a, b) VALUES ('x', 9) ON CONFLICT(a) DO UPDATE SET id = 3",
        "INSERT INTO t(a, b) VALUES ('x', 9) ON CONFLICT(a) DO UPDATE SET id = 3",
        "INSERT INTO t(a, b) VALUES ('x', 9) ON CONFLICT(a) DO UPDATE SET id = 7",
        "INSERT INTO t(a, b) VALUES ('x', 9) ON CONFLICT(a) DO UPDATE SET a = 'y'",
        "INSERT INTO t(a, b) VALUES ('x', 9) ON CONFLICT(a) DO UPDATE SET id = 'abc'",
        "INSERT INTO t(a, b) VALUES ('x', 9) ON CONFLICT(a) DO UPDATE SET b = NULL",
        "INSERT INTO t(a, b) VALUES ('z', 1), ('x', 2), ('w', 3) ON CONFLICT(a) DO UPDATE SET a = 'z'",
        "INSERT INTO t(a, b) VALUES ('z', 1), ('x', 2) ON CONFLICT(a) DO UPDATE SET b = b + 10"}},
      {"several clauses and the order of the probes",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a UNIQUE, b UNIQUE, c);"
       "INSERT INTO t VALUES (1, 'a1', 'b1', 0), (2, 'a2', 'b2', 0);",
       {"INSERT INTO t VALUES (1, 'a2', 'b9', 0) ON CONFLICT(a) DO UPDATE SET c = 1 ON CONFLICT DO NOTHING",
        "INSERT INTO t VALUES (1, 'a9', 'b9', 0) ON CONFLICT(a) DO UPDATE SET c = 2 ON CONFLICT DO NOTHING",
        "INSERT INTO t VALUES (3, 'a1', 'b2', 0) ON CONFLICT(b) DO UPDATE SET c = 3 ON CONFLICT(a) DO UPDATE SET c = 4",
        "INSERT INTO t VALUES (3, 'a9', 'b1', 0) ON CONFLICT(a) DO UPDATE SET c = 5",
        "INSERT INTO t VALUES (2, 'a9', 'b9', 0) ON CONFLICT(a) DO NOTHING",
        "INSERT OR REPLACE INTO t VALUES (4, 'a1', 'b7', 0) ON CONFLICT(b) DO NOTHING",
        "INSERT OR IGNORE INTO t VALUES (1, 'q', 'r', 0) ON CONFLICT(a) DO UPDATE SET c = 9"}},
      {"composite, partial, expression and collated targets",
       "CREATE TABLE t(a, b, c TEXT COLLATE NOCASE, d, UNIQUE(a, b), UNIQUE(c));"
       "CREATE UNIQUE INDEX td ON t(d || '!'); CREATE UNIQUE INDEX tp ON t(b) WHERE a > 0;"
       "INSERT INTO t VALUES (1, 1, 'x', 'D');",
       {"INSERT INTO t VALUES (1, 1, 'y', 'e') ON CONFLICT(b, a) DO UPDATE SET d = 'f'",
        "INSERT INTO t VALUES (2, 2, 'X', 'g') ON CONFLICT(c COLLATE nocase) DO UPDATE SET a = 5",
        "INSERT INTO t VALUES (3, 3, 'z', 'f') ON CONFLICT((d || '!')) DO UPDATE SET b = 30",
        "INSERT INTO t VALUES (4, 30, 'w', 'q') ON CONFLICT(b) WHERE a > 0 DO UPDATE SET a = 0",
        "INSERT INTO t VALUES (6, 6, 'v', 'h') ON CONFLICT(a) DO NOTHING",
        "INSERT INTO t VALUES (6, 6, 'v', 'h') ON CONFLICT(d) DO NOTHING",
        "INSERT INTO t VALUES (6, 6, 'v', 'h') ON CONFLICT(c COLLATE binary) DO NOTHING",
        "INSERT INTO t VALUES (6, 6, 'v', 'h') ON CONFLICT(b) DO NOTHING",
        "INSERT INTO t VALUES (6, 6, 'v', 'h') ON CONFLICT(a, b) DO UPDATE SET nosuch = 1",
        "INSERT INTO t VALUES (6, 6, 'v', 'h') ON CONFLICT(a, b) DO UPDATE SET a = excluded.nosuch",
        "INSERT INTO t VALUES (6, 6, 'v', 'h') ON CONFLICT(a, b) DO UPDATE SET a = other.a",
        "INSERT INTO t VALUES (0, 30, 'v', 'h') ON CONFLICT(a, b) DO UPDATE SET (c, d) = ('X', 'e')"}},
      {"partial indexes follow the updated row",
       "CREATE TABLE t(id INTEGER PRIMARY KEY, a UNIQUE, b); CREATE UNIQUE INDEX tp ON t(b) WHERE b > 0;"
       "CREATE INDEX tq ON t(a) WHERE b > 0; INSERT INTO t VALUES (1, 'x', 0), (2, 'y', 1);",
       {"INSERT INTO t(a, b) VALUES ('x', 0) ON CONFLICT(a) DO UPDATE SET b = 5",
        "INSERT INTO t(a, b) VALUES ('y', 0) ON CONFLICT(a) DO UPDATE SET b = 0",
        "INSERT INTO t(a, b) VALUES ('y', 0) ON CONFLICT(a) DO UPDATE SET b = 5"}},
      {"autoincrement counters and upsert",
       "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, a UNIQUE); INSERT INTO t(a) VALUES ('x');",
       {"INSERT INTO t(a) VALUES ('x') ON CONFLICT(a) DO NOTHING", "INSERT OR IGNORE INTO t(a) VALUES ('x')",
        "INSERT INTO t(a) VALUES ('y')", "INSERT INTO t(a) VALUES ('y') ON CONFLICT(a) DO UPDATE SET a = 'z'",
        "INSERT INTO t(a) VALUES ('z') ON CONFLICT(a) DO UPDATE SET id = 50"}},
  };
  for (const Case& c : cases) run_case(c);
}

// The error of preparing `sql` through our connection on a database `setup` made (empty: none).
std::string prepare_error(const char* setup, const char* sql) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/t.db";
  sqlite3* lite = nullptr;
  sqlite3_open(path.c_str(), &lite);
  sqlite3_exec(lite, setup, nullptr, nullptr, nullptr);
  sqlite3_close(lite);
  auto db = Database::open_file(std::make_shared<UnixIO>(), path);
  if (!db) return db.error().to_string();
  auto conn = (*db)->connect();
  if (!conn) return conn.error().to_string();
  auto st = (*conn)->prepare(sql);
  return st ? std::string() : st.error().to_string();
}

// The error of running `sql` to its end through our connection on a database `setup` made, and
// libsqlite3's message for the same statement on a database of its own made by `setup`.
std::pair<std::string, std::string> run_errors(const char* setup, const char* sql) {
  peer::TempDir dir;
  const std::string ours = dir.path() + "/ours.db", ref = dir.path() + "/ref.db";
  std::string theirs;
  for (const std::string& path : {ours, ref}) {
    sqlite3* lite = nullptr;
    sqlite3_open(path.c_str(), &lite);
    sqlite3_exec(lite, setup, nullptr, nullptr, nullptr);
    if (path == ref && sqlite3_exec(lite, sql, nullptr, nullptr, nullptr) != SQLITE_OK) theirs = sqlite3_errmsg(lite);
    sqlite3_close(lite);
  }
  auto db = Database::open_file(std::make_shared<UnixIO>(), ours);
  if (!db) return {db.error().to_string(), theirs};
  auto conn = (*db)->connect();
  if (!conn) return {conn.error().to_string(), theirs};
  auto st = (*conn)->prepare(sql);
  if (!st) return {st.error().to_string(), theirs};
  for (;;) {
    auto r = st->step();
    if (!r) return {r.error().to_string(), theirs};
    if (*r == StepResult::Done) return {std::string(), theirs};
    if (*r == StepResult::IO && !(*db)->io()->step()) return {"I/O failed", theirs};
  }
}

// A constraint failure names the table and column as libsqlite3 does: the rowid by its alias (or
// as "rowid"), a NOT NULL column, a UNIQUE column, on INSERT and UPDATE, whatever the conflict
// resolution declared.
TEST(Dml, ConstraintFailuresNameTheColumn) {
  struct Case {
    const char* setup;
    const char* sql;
    const char* message;
  } cases[] = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, b); INSERT INTO t VALUES (1, 1);", "INSERT INTO t VALUES (1, 2)",
       "UNIQUE constraint failed: t.id"},
      {"CREATE TABLE Tab(Id INTEGER PRIMARY KEY); INSERT INTO Tab VALUES (1), (2);", "UPDATE Tab SET Id = 2 WHERE Id = 1",
       "UNIQUE constraint failed: Tab.Id"},
      {"CREATE TABLE t(b); INSERT INTO t(rowid, b) VALUES (1, 1);", "INSERT INTO t(rowid, b) VALUES (1, 2)",
       "UNIQUE constraint failed: t.rowid"},
      {"CREATE TABLE t(id INTEGER PRIMARY KEY ON CONFLICT FAIL); INSERT INTO t VALUES (1);", "INSERT INTO t VALUES (1)",
       "UNIQUE constraint failed: t.id"},
      {"CREATE TABLE t(a, b NOT NULL);", "INSERT INTO t VALUES (1, NULL)", "NOT NULL constraint failed: t.b"},
      {"CREATE TABLE t(a UNIQUE); INSERT INTO t VALUES (1);", "INSERT INTO t VALUES (1)", "UNIQUE constraint failed: t.a"},
  };
  for (const Case& c : cases) {
    const auto [ours, theirs] = run_errors(c.setup, c.sql);
    EXPECT_EQ(theirs, c.message) << c.sql;
    EXPECT_NE(ours.find(c.message), std::string::npos) << c.sql << ": " << ours;
  }
}

// Conflict targets resolve to the INTEGER PRIMARY KEY by the alias column's own name only, and to
// a UNIQUE index by exactly its column set.
TEST(Dml, UpsertTargets) {
  const char* setup = "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b, UNIQUE(a, b));";
  const std::string none = "Parse error: ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"INSERT INTO t VALUES (1, 2, 3) ON CONFLICT(id) DO NOTHING", ""},
      {"INSERT INTO t VALUES (1, 2, 3) ON CONFLICT(ID) DO NOTHING", ""},
      {"INSERT INTO t VALUES (1, 2, 3) ON CONFLICT(t.id) DO NOTHING", ""},
      {"INSERT INTO t VALUES (1, 2, 3) ON CONFLICT((id)) DO NOTHING", ""},
      {"INSERT INTO t VALUES (1, 2, 3) ON CONFLICT(rowid) DO NOTHING", none},
      {"INSERT INTO t VALUES (1, 2, 3) ON CONFLICT(b, a) DO NOTHING", ""},
      {"INSERT INTO t VALUES (1, 2, 3) ON CONFLICT(a) DO NOTHING", none},
      {"INSERT INTO t VALUES (1, 2, 3) ON CONFLICT(a, a) DO NOTHING", none},
      {"INSERT INTO t VALUES (1, 2, 3) ON CONFLICT(a, b, id) DO NOTHING", none},
      {"INSERT INTO t VALUES (1, 2, 3) ON CONFLICT DO NOTHING", ""},
      {"INSERT INTO t VALUES (1, 2, 3) ON CONFLICT(id) DO UPDATE SET (a, b) = (1, 2, 3)",
       "Parse error: 2 columns assigned 3 values"},
      {"INSERT INTO t VALUES (1, 2, 3) ON CONFLICT(id) DO UPDATE SET a = t.nosuch", "Parse error: no such column: t.nosuch"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(prepare_error(setup, sql), want) << sql;
}

// A derived table inside a RETURNING subquery is compiled without the written row's registers: one
// that reads the row is refused (it once stopped the process); one that does not still runs.
TEST(Dml, ReturningDerivedTablesThatReadTheRowAreRefused) {
  const char* setup = "CREATE TABLE t(id INTEGER PRIMARY KEY, v);";
  const std::string refused = "Parse error: a subquery in the FROM clause of a RETURNING subquery cannot read the written row";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"INSERT INTO t VALUES (1, 'a') RETURNING (SELECT r FROM (SELECT t.id + 1 AS r))", refused},
      {"UPDATE t SET v = 'b' RETURNING (SELECT count(*) FROM (SELECT 1 WHERE t.id > 0))", refused},
      {"DELETE FROM t RETURNING (SELECT r FROM (SELECT 5 AS r) WHERE r > t.id)", ""},
      {"INSERT INTO t VALUES (2, 'c') RETURNING (SELECT max(x) FROM (SELECT 1 AS x UNION ALL SELECT 2)), id", ""},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(prepare_error(setup, sql), want) << sql;
}

// A table whose definition this engine reads but cannot write faithfully is refused to DML; the
// message names the table lower-cased however the statement writes it.
TEST(Dml, ReadOnlyTableRefusesWrites) {
  const char* setup = "CREATE TABLE g(a, b AS (a + 1) STORED); INSERT INTO g(a) VALUES (1);";
  const std::string want = "Parse error: table g may not be modified: Stored generated columns are not supported";
  for (const char* sql : {"INSERT INTO g(a) VALUES (2)", "UPDATE g SET a = 3", "DELETE FROM g", "INSERT INTO G(a) VALUES (2)",
                          "UPDATE \"G\" SET a = 3"})
    EXPECT_EQ(prepare_error(setup, sql), want) << sql;
}

// A single-row INSERT that cannot write twice runs without a statement journal; anything that may
// fail after a first write keeps it.
TEST(Dml, StatementJournalOnlyWhereAStatementCanFailPartWay) {
  const char* setup =
      "CREATE TABLE t(a, b UNIQUE); CREATE TABLE r(a UNIQUE ON CONFLICT REPLACE);"
      "CREATE TABLE ai(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
      "CREATE TABLE tr(a); CREATE TRIGGER tr_i AFTER INSERT ON tr BEGIN SELECT 1; END;";
  const std::vector<std::pair<const char*, bool>> cases = {
      {"INSERT INTO t VALUES (1, 2)", false},
      {"INSERT INTO t DEFAULT VALUES", false},
      {"INSERT INTO t VALUES (1, 2), (3, 4)", true},
      {"INSERT INTO t SELECT 1, 2", true},
      {"INSERT INTO t VALUES (1, (SELECT 2))", true},
      {"INSERT OR REPLACE INTO t VALUES (1, 2)", true},
      {"INSERT INTO r VALUES (1)", true},
      {"INSERT INTO ai(v) VALUES (1)", true},
      {"INSERT INTO tr VALUES (1)", true},
      {"INSERT INTO t VALUES (1, 2) ON CONFLICT DO NOTHING", true},
      {"UPDATE t SET a = 1", true},
      {"DELETE FROM t", true},
  };
  peer::TempDir dir;
  const std::string path = dir.path() + "/t.db";
  sqlite3* lite = nullptr;
  sqlite3_open(path.c_str(), &lite);
  sqlite3_exec(lite, setup, nullptr, nullptr, nullptr);
  sqlite3_close(lite);
  auto db = Database::open_file(std::make_shared<UnixIO>(), path);
  ASSERT_TRUE(db);
  auto conn = (*db)->connect();
  ASSERT_TRUE(conn);
  for (const auto& [sql, journal] : cases) {
    auto st = (*conn)->prepare(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().to_string();
    EXPECT_EQ(st->program().prepared().needs_stmt_subtransactions, journal) << sql;
  }
}

// Where nothing but the statement's own write can touch a row ahead of the scan, the rows are changed
// through the scan's cursor where it stands: no second lookup of the row by its rowid, and no read
// of a column that neither a new value nor a changed index entry needs. Elsewhere the rows are
// collected first and each is found again.
TEST(Dml, InPlaceWritesNeitherSeekAgainNorReadUnusedColumns) {
  const char* setup =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c);"
      "CREATE TABLE u(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c); CREATE INDEX u_b ON u(b);"
      "CREATE TABLE g(id INTEGER PRIMARY KEY, a); CREATE TABLE glog(x);"
      "CREATE TRIGGER g_d AFTER DELETE ON g BEGIN INSERT INTO glog VALUES (old.id); END;";
  struct C {
    const char* sql;
    bool seeks_again;
    int columns;  // Column instructions on the table (-1: not counted)
  };
  const std::vector<C> cases = {
      {"DELETE FROM t WHERE id BETWEEN 5 AND 9", false, 0},
      {"DELETE FROM t", false, 0},
      {"DELETE FROM t WHERE a % 2 = 0", false, 1},
      {"DELETE FROM u WHERE id > 100", false, 1},  // the index key's column only
      {"UPDATE t SET a = a + 1, b = b || 'u' WHERE id BETWEEN 10 AND 20", false, 3},
      {"UPDATE t SET c = 0", false, 2},
      {"UPDATE u SET b = b || 'u' WHERE id < 10", false, 4},  // its old index key read once more
      {"UPDATE u SET a = 1 WHERE id < 10", false, 2},
      {"UPDATE u SET a = 1 WHERE b = 'x'", true, -1},
      {"UPDATE u SET b = 'y' WHERE b > 'x'", true, -1},
      {"DELETE FROM t WHERE a > (SELECT avg(a) FROM t)", true, -1},
      {"UPDATE t SET a = (SELECT max(a) FROM t AS o WHERE o.id < t.id)", true, -1},
      {"DELETE FROM t WHERE id < 5 RETURNING *", true, -1},
      {"DELETE FROM g WHERE id < 5", true, -1},
      {"UPDATE t SET id = id + 1 WHERE id < 5", true, -1},
  };
  peer::TempDir dir;
  const std::string path = dir.path() + "/t.db";
  sqlite3* lite = nullptr;
  sqlite3_open(path.c_str(), &lite);
  ASSERT_EQ(sqlite3_exec(lite, setup, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(lite);
  auto db = Database::open_file(std::make_shared<UnixIO>(), path);
  ASSERT_TRUE(db);
  auto conn = (*db)->connect();
  ASSERT_TRUE(conn);
  for (const C& c : cases) {
    SCOPED_TRACE(c.sql);
    auto st = (*conn)->prepare(std::string("EXPLAIN ") + c.sql);
    ASSERT_TRUE(st) << st.error().to_string();
    bool seeks = false;
    int columns = 0;
    while (true) {
      auto r = st->step();
      ASSERT_TRUE(r) << r.error().to_string();
      if (*r == StepResult::IO) {
        ASSERT_TRUE((*db)->io()->step());
        continue;
      }
      if (*r == StepResult::Done) break;
      const std::string op = st->row_value(1).to_string();
      seeks |= op == "NotExists";
      columns += op == "Column";
    }
    EXPECT_EQ(seeks, c.seeks_again);
    if (c.columns >= 0) { EXPECT_EQ(columns, c.columns); }
  }
}

}  // namespace
}  // namespace vantu::core
