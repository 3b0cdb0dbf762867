// ALTER TABLE end to end, differentially against libsqlite3: the same schema (written by
// libsqlite3, names as typed) gets the same ALTER statements on both engines; the statements must
// succeed or fail alike, the stored texts must agree (compared without letter case and spacing),
// the rows must read back the same in libsqlite3, and its integrity check must pass on our file.
// The rewriting of stored SQL is also checked on parsed statements.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <filesystem>

#include "engine/connection/connection.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/util/alter_rewrite.hpp"
#include "parser/parser.hpp"
#include "parser/render/render.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
namespace ast = parser::ast;

std::string exec_text(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  auto r = conn->execute(sql);
  return r ? "ok" : r.error().to_string();
}

// Lower-cased, with runs of spaces removed and no space before or after punctuation. Our
// renderer writes a negative literal as "- 5" where SQLite keeps "-5": the one spelling that
// differs.
std::string normalized(std::string s) {
  for (size_t at; (at = s.find("- ")) != std::string::npos;) s.erase(at + 1, 1);
  std::string out;
  for (char c : s) {
    c = char(std::tolower(uint8_t(c)));
    if (c == '\n' || c == '\t') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ' || out.back() == '(' || out.back() == ',')) continue;
    if ((c == ')' || c == ',' || c == '(') && !out.empty() && out.back() == ' ') out.pop_back();
    out += c;
  }
  return out;
}

std::string schema_texts(peer::Db& lite) {
  std::string out;
  for (auto& r : lite.rows("SELECT type, lower(name), lower(tbl_name), sql FROM sqlite_schema ORDER BY 1, 2")) {
    out += r[0].bytes + "|" + r[1].bytes + "|" + r[2].bytes + "|" + (r[3].type == SQLITE_NULL ? "NULL" : normalized(r[3].bytes));
    out += "\n";
  }
  return out;
}

struct Case {
  const char* schema;                   // run by libsqlite3 on both files
  std::vector<const char*> statements;  // ALTER and other statements, run by each engine
  const char* query;                    // rows compared afterwards, read by libsqlite3
};

const Case kCases[] = {
    // RENAME TO
    {"CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c); CREATE INDEX ic ON t(c);"
     "INSERT INTO t VALUES (1, 'x', 3), (2, 'y', 4);",
     {"ALTER TABLE t RENAME TO u", "INSERT INTO u VALUES (3, 'z', 5)"},
     "SELECT * FROM u ORDER BY a"},
    {"CREATE TABLE MyTable(id INTEGER PRIMARY KEY AUTOINCREMENT, v UNIQUE);"
     "INSERT INTO MyTable(v) VALUES ('a'), ('b'); DELETE FROM MyTable WHERE v = 'b';",
     {"ALTER TABLE mytable RENAME TO Other", "INSERT INTO other(v) VALUES ('c')"},
     "SELECT * FROM other ORDER BY id"},
    {"CREATE TABLE t(a, b); CREATE TABLE log(x); CREATE VIEW v AS SELECT t.a, b FROM t WHERE a > 0;"
     "CREATE VIEW w AS SELECT a FROM (SELECT 1 AS a) AS t;"
     "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log SELECT count(*) FROM t; END;"
     "CREATE TRIGGER tr2 AFTER INSERT ON log BEGIN DELETE FROM t WHERE a IN (SELECT x FROM log); END;"
     "INSERT INTO t VALUES (1, 2);",
     {"ALTER TABLE t RENAME TO u", "INSERT INTO u VALUES (5, 6)"},
     "SELECT * FROM v ORDER BY a"},
    {"CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(pid REFERENCES p(id), x, FOREIGN KEY (x) REFERENCES p);"
     "CREATE VIEW pv AS SELECT 1;",
     {"ALTER TABLE p RENAME TO parent", "ALTER TABLE c RENAME TO pv", "ALTER TABLE c RENAME TO sqlite_c",
      "ALTER TABLE nope RENAME TO x", "ALTER TABLE pv RENAME TO x", "ALTER TABLE sqlite_schema RENAME TO x"},
     "SELECT count(*) FROM c"},
    // Inside a transaction: a rolled back rename leaves the table as it was, a committed one stays.
    {"CREATE TABLE t(a UNIQUE, b); CREATE INDEX ib ON t(b); INSERT INTO t VALUES (1, 2);",
     {"BEGIN", "ALTER TABLE t RENAME TO u", "ALTER TABLE u ADD COLUMN c DEFAULT 3", "ROLLBACK", "INSERT INTO t VALUES (4, 5)",
      "BEGIN", "ALTER TABLE t RENAME COLUMN b TO bb", "INSERT INTO t(a, bb) VALUES (6, 7)", "COMMIT",
      "SELECT bb FROM t"},
     "SELECT * FROM t ORDER BY a"},
    // A trigger naming a missing table stops the statements that store trigger texts again.
    {"CREATE TABLE t(a, b); CREATE TABLE s(x); CREATE TRIGGER tr AFTER INSERT ON s BEGIN INSERT INTO gone VALUES (1); END;",
     {"ALTER TABLE t RENAME TO u", "ALTER TABLE t RENAME COLUMN a TO c", "ALTER TABLE t DROP COLUMN b",
      "ALTER TABLE t ADD COLUMN d", "DROP TRIGGER tr", "ALTER TABLE t RENAME TO u"},
     "SELECT count(*) FROM u"},
    // ADD COLUMN
    {"CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2);",
     {"ALTER TABLE t ADD COLUMN c TEXT DEFAULT 'x'", "ALTER TABLE t ADD COLUMN d INTEGER DEFAULT -5",
      "ALTER TABLE t ADD COLUMN e", "ALTER TABLE t ADD COLUMN f NOT NULL",
      "ALTER TABLE t ADD COLUMN g DEFAULT (CURRENT_TIMESTAMP)", "ALTER TABLE t ADD COLUMN A",
      "ALTER TABLE t ADD COLUMN h UNIQUE", "ALTER TABLE t ADD COLUMN i PRIMARY KEY",
      "INSERT INTO t VALUES (3, 4, 'y', 7, 8)"},
     "SELECT * FROM t ORDER BY a"},
    {"CREATE TABLE e(a);",
     {"ALTER TABLE e ADD COLUMN b NOT NULL", "ALTER TABLE e ADD COLUMN c CHECK (c > 0) REFERENCES e(a)",
      "INSERT INTO e VALUES (1, 2, 3)"},
     "SELECT * FROM e"},
    {"CREATE TABLE g(a, b); INSERT INTO g VALUES (1, 2), (3, NULL);",
     {"ALTER TABLE g ADD COLUMN c AS (a * 2)", "ALTER TABLE g ADD COLUMN d AS (b + 1) NOT NULL",
      "ALTER TABLE g ADD COLUMN e DEFAULT 5 CHECK (e > 10)", "ALTER TABLE g ADD COLUMN f DEFAULT 20 CHECK (f > a)",
      "ALTER TABLE g ADD COLUMN h AS (a + 1) STORED"},
     "SELECT * FROM g ORDER BY a"},
    // The rows' checks read them as SELECT does: a REAL column's whole number is a real, and an
    // added column's default is its value in every old row.
    {"CREATE TABLE r(id INTEGER PRIMARY KEY, c REAL); INSERT INTO r VALUES (1, 3), (2, 4.5);",
     {"ALTER TABLE r ADD COLUMN g AS (typeof(c)) CHECK (g = 'real')", "ALTER TABLE r ADD COLUMN h AS (typeof(c)) CHECK (h = 'integer')",
      "ALTER TABLE r ADD COLUMN k AS (c || '') CHECK (k LIKE '%.%')", "ALTER TABLE r ADD COLUMN d CHECK (typeof(d) = 'blob') DEFAULT X'01'",
      "ALTER TABLE r ADD COLUMN e DEFAULT TRUE CHECK (e = 2)", "ALTER TABLE r ADD COLUMN f DEFAULT TRUE CHECK (f = 1)",
      "ALTER TABLE r ADD COLUMN m AS (quote(d) || f) NOT NULL"},
     "SELECT id, c, g, k, quote(d), f, m FROM r ORDER BY id"},
    {"CREATE TABLE v(a); INSERT INTO v VALUES (1); CREATE TABLE v0(a);",
     {"ALTER TABLE v ADD COLUMN c CHECK (zz > 0)", "ALTER TABLE v ADD COLUMN c DEFAULT (a + 1)",
      "ALTER TABLE v ADD COLUMN c CHECK (c > (SELECT 1))", "ALTER TABLE v ADD COLUMN c CHECK (c > ?)",
      "ALTER TABLE v ADD COLUMN c CHECK (max(c) > 1)", "ALTER TABLE v ADD COLUMN c CHECK (nosuchfn(c))",
      "ALTER TABLE v ADD COLUMN c DEFAULT (abs(-3))", "ALTER TABLE v0 ADD COLUMN c DEFAULT (abs(-3))",
      "ALTER TABLE v ADD COLUMN d DEFAULT 2 CHECK (d > a)", "INSERT INTO v VALUES (2, 3)"},
     "SELECT * FROM v ORDER BY a"},
    {"CREATE TABLE s(a INT, b TEXT) STRICT; CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
     "INSERT INTO s VALUES (1, 'x'); INSERT INTO w VALUES ('k', 1);",
     {"ALTER TABLE s ADD COLUMN c FOO", "ALTER TABLE s ADD COLUMN c INTEGER DEFAULT 4", "INSERT INTO s VALUES (2, 'y', 'z')",
      "ALTER TABLE w RENAME TO w2", "ALTER TABLE w2 ADD COLUMN x DEFAULT 'd'", "ALTER TABLE w2 RENAME COLUMN v TO vv"},
     "SELECT * FROM s, w2 ORDER BY 1, 4"},
    // RENAME COLUMN
    {"CREATE TABLE t(a INTEGER PRIMARY KEY, b, c CHECK (c > b), UNIQUE (b, c)); CREATE INDEX ib ON t(b) WHERE b > 0;"
     "CREATE TABLE o(x, b); CREATE TABLE log(v);"
     "CREATE VIEW v AS SELECT t.b, t.c, o.b AS ob FROM t JOIN o ON o.x = t.a;"
     "CREATE VIEW v2 AS SELECT b, x FROM t, (SELECT x FROM o) AS s;"
     "CREATE VIEW w AS SELECT b FROM o WHERE x IN (SELECT b FROM t);"
     "CREATE VIEW cte AS WITH t(b) AS (SELECT 1) SELECT b FROM t;"
     "CREATE TRIGGER tr AFTER UPDATE OF b ON t BEGIN INSERT INTO log VALUES (new.b); UPDATE o SET b = old.b; END;"
     "INSERT INTO t VALUES (1, 1, 2); INSERT INTO o VALUES (1, 9);",
     {"ALTER TABLE t RENAME COLUMN b TO bb", "ALTER TABLE t RENAME COLUMN zz TO y", "ALTER TABLE t RENAME COLUMN c TO A",
      "UPDATE t SET bb = 0", "INSERT INTO t VALUES (2, 3, 4)"},
     "SELECT * FROM v ORDER BY 1"},
    {"CREATE TABLE p(id, k UNIQUE); CREATE TABLE c(pk REFERENCES p(k)); CREATE TABLE \"Mixed Case\"(\"Col\" INT);",
     {"ALTER TABLE p RENAME COLUMN k TO key2", "ALTER TABLE \"mixed case\" RENAME COLUMN col TO \"New Col\""},
     "SELECT count(*) FROM c"},
    // DROP COLUMN
    {"CREATE TABLE t(a, b, c DEFAULT 7); INSERT INTO t(a, b) VALUES (1, 2);"
     "ALTER TABLE t ADD COLUMN d DEFAULT 'dd'; INSERT INTO t VALUES (3, 4, 5, 6);",
     {"ALTER TABLE t DROP COLUMN b", "INSERT INTO t VALUES (8, 9, 10)"},
     "SELECT * FROM t ORDER BY a"},
    // A column-level CHECK of another column that names the dropped column stops the drop; the
    // dropped column's own CHECK goes with it.
    {"CREATE TABLE q(a, b CHECK (b > a), c CHECK (c > 0)); INSERT INTO q VALUES (1, 2, 3);",
     {"ALTER TABLE q DROP COLUMN a", "ALTER TABLE q DROP COLUMN c", "ALTER TABLE q DROP COLUMN b"},
     "SELECT * FROM q"},
    {"CREATE TABLE t(a INTEGER PRIMARY KEY, b UNIQUE, c, d, e CHECK (e > c), f, g AS (f * 2));"
     "CREATE INDEX id ON t(d); CREATE INDEX ix ON t(a) WHERE f > 0; CREATE VIEW v AS SELECT x FROM (SELECT c AS x FROM t);"
     "CREATE TABLE one(z);",
     {"ALTER TABLE t DROP COLUMN a", "ALTER TABLE t DROP COLUMN b", "ALTER TABLE t DROP COLUMN d",
      "ALTER TABLE t DROP COLUMN c", "ALTER TABLE t DROP COLUMN f", "ALTER TABLE t DROP COLUMN nope",
      "ALTER TABLE one DROP COLUMN z", "ALTER TABLE t DROP COLUMN e", "ALTER TABLE t DROP COLUMN g"},
     "SELECT count(*) FROM t"},
};

TEST(AlterTable, SameAsSqlite) {
  peer::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.schema);
    const std::string ours = dir.path() + "/ours.db", theirs = dir.path() + "/theirs.db";
    std::filesystem::remove(ours), std::filesystem::remove(theirs);
    {
      peer::Db a(ours, false), b(theirs, false);
      a.exec(c.schema), b.exec(c.schema);
    }
    std::vector<bool> their_ok;
    {
      peer::Db b(theirs, false);
      for (const char* sql : c.statements) their_ok.push_back(sqlite3_exec(b.handle(), sql, nullptr, nullptr, nullptr) == SQLITE_OK);
    }
    {
      auto db = Database::open_file(std::make_shared<UnixIO>(), ours, OpenFlags::Create, DatabaseOpts{.generated_columns = true});
      ASSERT_TRUE(db);
      auto conn = *(*db)->connect();
      for (size_t i = 0; i < c.statements.size(); ++i) {
        const std::string got = exec_text(conn, c.statements[i]);
        EXPECT_EQ(got == "ok", their_ok[i]) << c.statements[i] << ": " << got;
      }
    }
    peer::Db a(ours, true), b(theirs, true);
    EXPECT_EQ(a.scalar_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(schema_texts(a), schema_texts(b));
    EXPECT_EQ(a.rows_text(c.query), b.rows_text(c.query));
    if (!b.rows_text("SELECT 1 FROM sqlite_schema WHERE name = 'sqlite_sequence'").empty()) {
      EXPECT_EQ(a.rows_text("SELECT * FROM sqlite_sequence"), b.rows_text("SELECT * FROM sqlite_sequence"));
    }
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

// Runs `statements` through our engine on a file libsqlite3 made from `schema`; answers each
// statement's outcome, then libsqlite3's view of the file.
struct OurRun {
  std::vector<std::string> outcomes;
  std::string integrity, rows, texts;
};

OurRun run_ours(const std::string& path, const char* schema, const std::vector<const char*>& statements, const char* query) {
  std::filesystem::remove(path);
  {
    peer::Db lite(path, false);
    lite.exec(schema);
  }
  OurRun out;
  {
    auto db = Database::open_file(std::make_shared<UnixIO>(), path);
    if (!db) {
      ADD_FAILURE() << db.error().to_string();
      return out;
    }
    auto conn = (*db)->connect();
    if (!conn) {
      ADD_FAILURE() << conn.error().to_string();
      return out;
    }
    for (const char* sql : statements) out.outcomes.push_back(exec_text(*conn, sql));
  }
  peer::Db lite(path, true);
  out.integrity = lite.scalar_text("PRAGMA integrity_check");
  out.rows = lite.rows_text(query);
  out.texts = lite.rows_text("SELECT name, sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY name");
  return out;
}

TEST(AlterTable, Refusals) {
  const char* schema =
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c); CREATE INDEX ib ON t(b); CREATE VIEW v AS SELECT a FROM t;"
      "INSERT INTO t VALUES (1, 2, 3);";
  const std::vector<const char*> statements = {
      "ALTER TABLE sqlite_schema RENAME TO x", "ALTER TABLE t RENAME TO Sqlite_x", "ALTER TABLE t RENAME TO __vantu_internal_x",
      "ALTER TABLE v RENAME TO x", "ALTER TABLE nope ADD COLUMN x", "ALTER TABLE t RENAME TO IB", "ALTER TABLE t RENAME TO V",
      "ALTER TABLE t ADD COLUMN g AS (b + 1)", "ALTER TABLE t ADD COLUMN B", "ALTER TABLE t ADD COLUMN n NOT NULL",
      "ALTER TABLE t ADD COLUMN d DEFAULT (random())", "ALTER TABLE t ADD COLUMN r REFERENCES t(a, b)",
      "ALTER TABLE t ADD COLUMN m INTEGER DEFAULT 'abc'", "ALTER TABLE t ADD COLUMN m2 REAL DEFAULT 'x'",
      "PRAGMA foreign_keys = ON", "ALTER TABLE t ADD COLUMN r REFERENCES t(a) DEFAULT 1",
      "ALTER TABLE t DROP COLUMN a", "ALTER TABLE t DROP COLUMN b", "ALTER TABLE t DROP COLUMN x",
      "ALTER TABLE t RENAME COLUMN b TO C", "ALTER TABLE t ADD COLUMN m3 INTEGER DEFAULT '12'"};
  const std::vector<std::string> expected = {
      "Parse error: table sqlite_schema may not be modified",
      "Parse error: Object name reserved for internal use: Sqlite_x",
      "Parse error: Object name reserved for internal use: __vantu_internal_x",
      "Parse error: view v may not be altered",
      "Parse error: no such table: nope",
      "Parse error: there is already another table or index with this name: IB",
      "Parse error: there is already another table or index with this name: V",
      "Parse error: Generated columns require --experimental-generated-columns flag",
      "Parse error: duplicate column name: B",
      "Internal error: Cannot add a NOT NULL column with default value NULL",
      "Internal error: Cannot add a column with non-constant default",
      "Parse error: foreign key on r should reference only one column of table t",
      "Internal error: type mismatch on DEFAULT",
      "Internal error: type mismatch on DEFAULT",
      "ok",
      "Parse error: Cannot add a REFERENCES column with non-NULL default value",
      "Parse error: cannot drop column \"a\": PRIMARY KEY",
      "Parse error: cannot drop column \"b\": it is referenced in the index ib; position in index is 0, position in table is 1",
      "Parse error: no such column: \"x\"",
      "Parse error: duplicate column name: \"C\"",
      "ok"};
  peer::TempDir dir;
  OurRun r = run_ours(dir.path() + "/refusals.db", schema, statements, "SELECT * FROM t");
  EXPECT_EQ(r.outcomes, expected);
  EXPECT_EQ(r.integrity, "ok");
  EXPECT_EQ(r.rows, "1,2,3,12;");
}

// RENAME COLUMN follows the column through the sources that expose it: a common table expression,
// a FROM subquery and another view take the new name, and so do the references to them, so every
// view still reads (libsqlite3 refuses these renames instead). A view over a view with its own
// column list keeps its names.
TEST(AlterTable, RenameColumnFollowsDerivedSources) {
  const char* schema =
      "CREATE TABLE t(id, a); CREATE TABLE base(a, z); INSERT INTO t VALUES (1, 10); INSERT INTO base VALUES (7, 8);"
      "CREATE VIEW v6 AS WITH w AS (SELECT a FROM t) SELECT a FROM w;"
      "CREATE VIEW vs AS SELECT s.a FROM (SELECT a FROM t) AS s WHERE s.a > 0;"
      "CREATE VIEW vb AS SELECT a FROM base;"
      "CREATE VIEW vbb AS SELECT a, vb.a AS again FROM vb;"
      "CREATE VIEW vl(k) AS SELECT a FROM base;"
      "CREATE VIEW vll AS SELECT k FROM vl;";
  const std::vector<const char*> statements = {
      "ALTER TABLE t RENAME COLUMN a TO b", "ALTER TABLE base RENAME COLUMN a TO \"C c\"",
      "SELECT * FROM v6", "SELECT * FROM vs", "SELECT * FROM vbb", "SELECT * FROM vll"};
  peer::TempDir dir;
  OurRun r = run_ours(dir.path() + "/derived.db", schema, statements,
                      "SELECT (SELECT b FROM v6), (SELECT b FROM vs), (SELECT \"C c\" || ',' || again FROM vbb), (SELECT k FROM vll)");
  EXPECT_EQ(r.outcomes, std::vector<std::string>(statements.size(), "ok"));
  EXPECT_EQ(r.integrity, "ok");
  EXPECT_EQ(r.rows, "10,10,7,7,7;");
  EXPECT_EQ(r.texts,
            "base,CREATE TABLE base (\"C c\", z);"
            "t,CREATE TABLE t (id, b);"
            "v6,CREATE VIEW v6 AS WITH w AS (SELECT b FROM t) SELECT b FROM w;"
            "vb,CREATE VIEW vb AS SELECT \"C c\" FROM base;"
            "vbb,CREATE VIEW vbb AS SELECT \"C c\", vb.\"C c\" AS again FROM vb;"
            "vl,CREATE VIEW vl (k) AS SELECT \"C c\" FROM base;"
            "vll,CREATE VIEW vll AS SELECT k FROM vl;"
            "vs,CREATE VIEW vs AS SELECT s.b FROM (SELECT b FROM t) AS s WHERE s.b > 0;");
}

// The table backing an AUTOINCREMENT table's hidden sequence is renamed with it; the counter in
// sqlite_sequence is kept under the new name.
TEST(AlterTable, RenameKeepsAutoincrementBookkeeping) {
  const char* schema =
      "CREATE TABLE T(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
      "CREATE TABLE __vantu_internal_seq___vantu_internal_autoincrement_t(value INTEGER PRIMARY KEY,is_called INTEGER,"
      "start INTEGER,inc INTEGER,min INTEGER,max INTEGER,cycle INTEGER);"
      "INSERT INTO __vantu_internal_seq___vantu_internal_autoincrement_t VALUES (1, 0, 1, 1, 1, 9223372036854775807, 0);"
      "INSERT INTO T(v) VALUES (1), (2); DELETE FROM T;";
  peer::TempDir dir;
  OurRun r = run_ours(dir.path() + "/seq.db", schema, {"ALTER TABLE t RENAME TO u", "INSERT INTO u(v) VALUES (3)"},
                      "SELECT name, seq FROM sqlite_sequence");
  EXPECT_EQ(r.outcomes, (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(r.integrity, "ok");
  EXPECT_EQ(r.rows, "u,3;");
  EXPECT_EQ(r.texts,
            "__vantu_internal_seq___vantu_internal_autoincrement_u,CREATE TABLE "
            "\"__vantu_internal_seq___vantu_internal_autoincrement_u\"(value INTEGER PRIMARY KEY,is_called INTEGER,"
            "start INTEGER,inc INTEGER,min INTEGER,max INTEGER,cycle INTEGER);"
            "sqlite_sequence,CREATE TABLE sqlite_sequence(name,seq);"
            "u,CREATE TABLE \"u\" (id INTEGER PRIMARY KEY AUTOINCREMENT, v);");
}

// Temporary views and triggers that name a table of main follow its renames, as in libsqlite3:
// both engines run the same statements on copies of one file in a single connection each.
TEST(AlterTable, TemporaryObjectsFollowRenames) {
  const char* schema = "CREATE TABLE t(a, b); CREATE TABLE log(x); INSERT INTO t VALUES (1, 2);";
  const std::vector<const char*> statements = {
      "CREATE TEMP VIEW tv AS SELECT a, b FROM t WHERE a > 0",
      "CREATE TEMP VIEW tq AS SELECT t.a FROM main.t",
      "CREATE TEMP TRIGGER ttr AFTER INSERT ON main.t BEGIN INSERT INTO log VALUES (new.a + new.b); END",
      "ALTER TABLE t RENAME TO u",
      "ALTER TABLE u RENAME COLUMN a TO aa",
      "INSERT INTO u VALUES (5, 6)"};
  const std::vector<const char*> queries = {"SELECT * FROM tv ORDER BY 1", "SELECT * FROM tq ORDER BY 1", "SELECT * FROM log",
                                            "SELECT type, name, tbl_name, sql FROM temp.sqlite_schema ORDER BY name"};
  // Our stored text of a temporary trigger keeps its TEMP keyword; libsqlite3 leaves it out.
  auto text = [](std::string s) {
    s = normalized(std::move(s));
    for (size_t at; (at = s.find("create temp trigger")) != std::string::npos;) s.erase(at + 7, 5);
    return s;
  };
  peer::TempDir dir;
  const std::string theirs = dir.path() + "/theirs.db", ours = dir.path() + "/ours.db";
  for (const std::string& path : {theirs, ours}) {
    peer::Db lite(path, false);
    lite.exec(schema);
  }
  std::string their_out;
  {
    peer::Db lite(theirs, false);
    for (const char* sql : statements) lite.exec(sql);
    for (const char* q : queries) their_out += text(lite.rows_text(q)) + "\n";
  }
  std::string our_out;
  {
    auto db = Database::open_file(std::make_shared<UnixIO>(), ours);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = (*db)->connect();
    ASSERT_TRUE(conn);
    for (const char* sql : statements) EXPECT_EQ(exec_text(*conn, sql), "ok") << sql;
    for (const char* q : queries) {
      auto st = (*conn)->prepare(q);
      ASSERT_TRUE(st) << st.error().to_string();
      std::string rows;
      while (true) {
        auto r = st->step();
        ASSERT_TRUE(r) << r.error().to_string();
        if (*r == StepResult::IO) {
          (*db)->io()->step();
          continue;
        }
        if (*r == StepResult::Done) break;
        for (size_t i = 0; i < st->row_size(); ++i) {
          const ValueRef v = st->row_value(i);
          rows += (i ? "," : "") + (v.is_null() ? std::string("NULL") : v.is_integer() ? std::to_string(v.as_integer())
                                                                                       : std::string(v.as_text()));
        }
        rows += ";";
      }
      our_out += text(rows) + "\n";
    }
  }
  EXPECT_EQ(our_out, their_out);
  peer::Db lite(ours, true);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
}

// DROP COLUMN judges the temporary database's views and triggers that reach the table too: one that
// reads the column refuses the statement (as libsqlite3 does), so the table stays writable; temp
// objects over a temp table of the same name are not the table's.
TEST(AlterTable, DropColumnChecksTemporaryObjects) {
  struct Case {
    const char* temp;
    const char* want;
    const char* after;  // a query run once the ALTER is through, and its rows
    const char* rows;
  } cases[] = {
      {"CREATE TEMP VIEW tv AS SELECT b FROM t", "Parse error: error in view tv after drop column: no such column: b",
       "SELECT count(*) FROM tv", "3;"},
      {"CREATE TEMP TRIGGER ttr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.b); END",
       "Parse error: error in trigger ttr after drop column: no such column: b", "SELECT count(*) FROM log", "2;"},
      {"CREATE TEMP TRIGGER ttr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.a); END", "ok",
       "SELECT x FROM log ORDER BY rowid", "5;3;"},
      {"CREATE TEMP TABLE t(a, b); CREATE TEMP VIEW tv AS SELECT b FROM t", "ok", "SELECT count(*) FROM tv", "0;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.temp);
    peer::TempDir dir;
    const std::string path = dir.path() + "/ours.db";
    {
      sqlite3* lite = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &lite), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(lite, "CREATE TABLE t(a, b); CREATE TABLE log(x); INSERT INTO t VALUES (1, 2)", nullptr,
                             nullptr, nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(lite, c.temp, nullptr, nullptr, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(lite, "INSERT INTO main.t VALUES (5, 6)", nullptr, nullptr, nullptr), SQLITE_OK);
      const bool their_ok = sqlite3_exec(lite, "ALTER TABLE main.t DROP COLUMN b", nullptr, nullptr, nullptr) == SQLITE_OK;
      EXPECT_EQ(their_ok, std::string_view(c.want) == "ok");
      sqlite3_close(lite);
      std::filesystem::remove(path);
    }
    auto db = Database::open_file(std::make_shared<UnixIO>(), path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = *(*db)->connect();
    ASSERT_EQ(exec_text(conn, "CREATE TABLE t(a, b); CREATE TABLE log(x); INSERT INTO t VALUES (1, 2)"), "ok");
    ASSERT_EQ(exec_text(conn, c.temp), "ok");
    ASSERT_EQ(exec_text(conn, "INSERT INTO main.t VALUES (5, 6)"), "ok");
    EXPECT_EQ(exec_text(conn, "ALTER TABLE main.t DROP COLUMN b"), c.want);
    // Either way the table takes rows afterwards.
    const bool dropped = std::string_view(c.want) == "ok";
    EXPECT_EQ(exec_text(conn, dropped ? "INSERT INTO main.t VALUES (3)" : "INSERT INTO main.t VALUES (3, 4)"), "ok");
    auto st = conn->prepare(c.after);
    ASSERT_TRUE(st) << st.error().to_string();
    std::string rows;
    for (;;) {
      auto r = st->step();
      ASSERT_TRUE(r) << r.error().to_string();
      if (*r == StepResult::IO) {
        (*db)->io()->step();
        continue;
      }
      if (*r == StepResult::Done) break;
      const ValueRef v = st->row_value(0);
      rows += (v.is_integer() ? std::to_string(v.as_integer()) : std::string("?")) + ";";
    }
    EXPECT_EQ(rows, c.rows);
  }
}

// The INTEGER PRIMARY KEY column turned into another type keeps its values (the rowids) and its
// key, which gets an automatic index; AUTOINCREMENT goes with the alias, and so does the
// table's sqlite_sequence row.
TEST(AlterTable, AlterColumnLeavingTheRowidAlias) {
  const char* schema =
      "CREATE TABLE t(a INTEGER PRIMARY KEY AUTOINCREMENT, b); CREATE TABLE s(x INTEGER PRIMARY KEY, y);"
      "INSERT INTO t VALUES (5, 'x'), (9, 'y'); INSERT INTO s VALUES (1, 2);";
  peer::TempDir dir;
  OurRun r = run_ours(dir.path() + "/alias.db", schema,
                      {"ALTER TABLE t ALTER COLUMN a TO k TEXT", "INSERT INTO t VALUES ('5', 'z')",
                       "INSERT INTO t VALUES ('7', 'w')", "ALTER TABLE s ALTER COLUMN y TO x2 INTEGER PRIMARY KEY"},
                      "SELECT rowid, k, typeof(k), b, (SELECT count(*) FROM sqlite_sequence) FROM t ORDER BY k");
  EXPECT_EQ(r.outcomes, (std::vector<std::string>{"ok", "Runtime error: UNIQUE constraint failed: t.k (19)", "ok",
                                                  "Cannot add a PRIMARY KEY column in ALTER TABLE statement"}));
  EXPECT_EQ(r.integrity, "ok");
  EXPECT_EQ(r.rows, "5,5,text,x,0;10,7,text,w,0;9,9,text,y,0;");
  EXPECT_EQ(r.texts,
            "s,CREATE TABLE s(x INTEGER PRIMARY KEY, y);sqlite_sequence,CREATE TABLE sqlite_sequence(name,seq);"
            "t,CREATE TABLE t (k TEXT PRIMARY KEY, b);");
}

TEST(AlterTable, AlterColumn) {
  const char* schema =
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c); CREATE INDEX ib ON t(b, c);"
      "CREATE VIEW v AS SELECT b FROM t;"
      "INSERT INTO t VALUES (1, '10', NULL), (2, '2x', 5), (3, 'X', 6);";
  struct Case {
    std::vector<const char*> statements;
    std::vector<std::string> outcomes;
    const char* query;
    const char* rows;
    const char* texts;  // empty: not compared
  } cases[] = {
      // Affinity change: every row is stored again under INTEGER affinity; UNIQUE stays; the view
      // follows the new name.
      {{"ALTER TABLE t ALTER COLUMN b TO bb INTEGER", "INSERT INTO t VALUES (4, 10, 1)"},
       {"ok", "Runtime error: UNIQUE constraint failed: t.bb (19)"},
       "SELECT a, bb, typeof(bb) FROM t ORDER BY a",
       "1,10,integer;2,2x,text;3,X,text;",
       "ib,CREATE INDEX ib ON t (bb, c);t,CREATE TABLE t (a INTEGER PRIMARY KEY, bb INTEGER UNIQUE, c);"
       "v,CREATE VIEW v AS SELECT bb FROM t;"},
      // NOT NULL and CHECK are tested on every row before anything is written.
      {{"ALTER TABLE t ALTER COLUMN c TO cc NOT NULL", "ALTER TABLE t ALTER COLUMN c TO cc CHECK (cc > 5)",
        "ALTER TABLE t ALTER COLUMN a TO aa INTEGER CHECK (aa < 3)"},
       {"Runtime error: NOT NULL constraint failed: t.cc (19)", "Runtime error: CHECK constraint failed: cc > 5 (19)",
        "Runtime error: CHECK constraint failed: aa < 3 (19)"},
       "SELECT * FROM t ORDER BY a", "1,10,NULL;2,2x,5;3,X,6;", ""},
      // A collation change rebuilds the indexes over the column.
      {{"ALTER TABLE t ALTER COLUMN b TO b2 TEXT COLLATE NOCASE", "INSERT INTO t VALUES (4, 'x', 1)"},
       {"ok", "Runtime error: UNIQUE constraint failed: t.b2 (19)"},
       "SELECT a FROM t WHERE b2 = 'x'", "3;", ""},
      {{"ALTER TABLE t ALTER COLUMN b TO b", "ALTER TABLE t ALTER COLUMN b TO c", "ALTER TABLE t ALTER COLUMN b TO d UNIQUE",
        "ALTER TABLE t ALTER COLUMN b TO d PRIMARY KEY", "ALTER TABLE t ALTER COLUMN z TO d"},
       {"Parse error: duplicate column name: \"b\"", "Parse error: duplicate column name: \"c\"",
        "Cannot add a UNIQUE column in ALTER TABLE statement", "Cannot add a PRIMARY KEY column in ALTER TABLE statement",
        "Parse error: no such column: \"z\""},
       "SELECT count(*) FROM t", "3;", ""},
      // The rowid alias of a table with another UNIQUE set: the values stay, the key takes the
      // first automatic index number and the UNIQUE index moves to the second, as a reader of the
      // table text numbers them; both keys are still enforced.
      {{"ALTER TABLE t ALTER COLUMN a TO aa TEXT", "INSERT INTO t VALUES ('1', 'q', 0)", "INSERT INTO t VALUES ('4', '10', 0)",
        "INSERT INTO t VALUES ('4', 'new', 0)"},
       {"ok", "Runtime error: UNIQUE constraint failed: t.aa (19)", "Runtime error: UNIQUE constraint failed: t.b (19)", "ok"},
       "SELECT t.rowid, aa, typeof(aa), b, (SELECT group_concat(name || ':' || (rootpage > 0), ' ') FROM sqlite_schema "
       "WHERE name LIKE 'sqlite_autoindex%') FROM t ORDER BY aa",
       "1,1,text,10,sqlite_autoindex_t_1:1 sqlite_autoindex_t_2:1;2,2,text,2x,sqlite_autoindex_t_1:1 sqlite_autoindex_t_2:1;"
       "3,3,text,X,sqlite_autoindex_t_1:1 sqlite_autoindex_t_2:1;4,4,text,new,sqlite_autoindex_t_1:1 sqlite_autoindex_t_2:1;",
       "ib,CREATE INDEX ib ON t(b, c);t,CREATE TABLE t (aa TEXT PRIMARY KEY, b TEXT UNIQUE, c);"
       "v,CREATE VIEW v AS SELECT b FROM t;"},
  };
  peer::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements.front());
    OurRun r = run_ours(dir.path() + "/alter.db", schema, c.statements, c.query);
    EXPECT_EQ(r.outcomes, c.outcomes);
    EXPECT_EQ(r.integrity, "ok");
    EXPECT_EQ(r.rows, c.rows);
    if (*c.texts) {
      EXPECT_EQ(r.texts, c.texts);
    }
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

ast::Stmt parse(const std::string& sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd && *cmd) << sql;
  return std::move((**cmd).stmt());
}

// Renaming table t to u rewrites what resolves to t and nothing else.
TEST(AlterRewrite, TableRenameIsScoped) {
  struct Case {
    const char* sql;
    const char* expected;  // empty: unchanged
  } cases[] = {
      {"CREATE VIEW v AS SELECT t.a, t.* FROM t WHERE t.b IN t", "CREATE VIEW v AS SELECT \"u\".a, \"u\".* FROM \"u\" WHERE \"u\".b IN \"u\""},
      {"CREATE VIEW v AS SELECT T.a FROM [T]", "CREATE VIEW v AS SELECT \"u\".a FROM \"u\""},
      {"CREATE VIEW v AS SELECT t.a FROM other AS t", ""},
      {"CREATE VIEW v AS WITH t AS (SELECT 1 AS a) SELECT a FROM t", ""},
      {"CREATE VIEW v AS SELECT * FROM aux.t", ""},
      {"CREATE VIEW v AS SELECT * FROM main.t", "CREATE VIEW v AS SELECT * FROM main.\"u\""},
      {"CREATE VIEW v AS SELECT x.a FROM t AS x", "CREATE VIEW v AS SELECT x.a FROM \"u\" AS x"},
      {"CREATE VIEW v AS SELECT (SELECT t.a FROM other AS t) FROM t",
       "CREATE VIEW v AS SELECT (SELECT t.a FROM other AS t) FROM \"u\""},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t SET a = new.a WHERE t.b = 1; END",
       "CREATE TRIGGER tr AFTER INSERT ON \"u\" BEGIN\nUPDATE \"u\" SET a = new.a WHERE \"u\".b = 1;\nEND"},
      {"CREATE TABLE c(x REFERENCES t(a), CHECK (x > 0))", "CREATE TABLE c (x REFERENCES \"u\" (a), CHECK (x > 0))"},
      {"CREATE INDEX i ON other(a)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ast::Stmt stmt = parse(c.sql);
    auto changed = util::rename_table_in_stmt(stmt, util::TableRename{"t", "u", "main"});
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, *c.expected != 0);
    if (*c.expected) {
      EXPECT_EQ(parser::render::to_sql(stmt), c.expected);
    }
  }
}

// Renaming column t.a to aa: a reference is resolved innermost scope first and changes only when
// it resolves to t.
TEST(AlterRewrite, ColumnRenameResolvesInnermostFirst) {
  struct Case {
    const char* sql;
    const char* expected;  // empty: unchanged
  } cases[] = {
      {"CREATE VIEW v AS SELECT a FROM t", "CREATE VIEW v AS SELECT aa FROM t"},
      {"CREATE VIEW v AS SELECT a FROM o", ""},
      {"CREATE VIEW v AS SELECT a FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.a = o.a)",
       "CREATE VIEW v AS SELECT a FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.aa = o.a)"},
      {"CREATE VIEW v AS SELECT b FROM t WHERE b IN (SELECT a FROM o)", ""},
      {"CREATE VIEW v AS SELECT c FROM o WHERE c IN (SELECT a FROM t)",
       "CREATE VIEW v AS SELECT c FROM o WHERE c IN (SELECT aa FROM t)"},
      {"CREATE VIEW v AS SELECT x.a FROM t AS x", "CREATE VIEW v AS SELECT x.aa FROM t AS x"},
      {"CREATE VIEW v AS WITH t AS (SELECT 1 AS a) SELECT a FROM t", ""},
      {"CREATE VIEW v AS SELECT o.a, t.a FROM t JOIN o ON t.b = o.c",
       "CREATE VIEW v AS SELECT o.a, t.aa FROM t JOIN o ON t.b = o.c"},
      {"CREATE VIEW v AS SELECT a FROM (SELECT b AS a FROM t)", ""},
      {"CREATE VIEW v AS SELECT aux.t.a FROM aux.t", ""},
      // Derived sources whose visible column takes the new name: references to them follow.
      {"CREATE VIEW v6 AS WITH w AS (SELECT a FROM t) SELECT a FROM w",
       "CREATE VIEW v6 AS WITH w AS (SELECT aa FROM t) SELECT aa FROM w"},
      {"CREATE VIEW v AS WITH w(k) AS (SELECT a FROM t) SELECT k FROM w WHERE k > 0",
       "CREATE VIEW v AS WITH w (k) AS (SELECT aa FROM t) SELECT k FROM w WHERE k > 0"},
      {"CREATE VIEW v AS SELECT s.a FROM (SELECT a FROM t) AS s ORDER BY a",
       "CREATE VIEW v AS SELECT s.aa FROM (SELECT aa FROM t) AS s ORDER BY aa"},
      {"CREATE VIEW v AS SELECT s.x FROM (SELECT a AS x FROM t) AS s",
       "CREATE VIEW v AS SELECT s.x FROM (SELECT aa AS x FROM t) AS s"},
      {"CREATE VIEW v AS SELECT a FROM (SELECT a FROM t), o", "CREATE VIEW v AS SELECT a FROM (SELECT aa FROM t), o"},
      {"CREATE VIEW vb AS SELECT a FROM base WHERE base.a > 1", "CREATE VIEW vb AS SELECT aa FROM base WHERE base.aa > 1"},
      {"CREATE VIEW vb AS SELECT a FROM listed", ""},
      {"CREATE VIEW vb AS SELECT a FROM base2", "CREATE VIEW vb AS SELECT aa FROM base2"},
      {"CREATE TRIGGER tr AFTER UPDATE OF a ON t BEGIN INSERT INTO o(a) VALUES (new.a); UPDATE t SET a = old.a WHERE a > 0; END",
       "CREATE TRIGGER tr AFTER UPDATE OF aa ON t BEGIN\nINSERT INTO o (a) VALUES (new.aa);\nUPDATE t SET aa = old.aa WHERE aa > 0;\nEND"},
      {"CREATE TRIGGER tr AFTER INSERT ON o BEGIN INSERT INTO t(a) VALUES (new.a) ON CONFLICT DO UPDATE SET a = excluded.a; END",
       "CREATE TRIGGER tr AFTER INSERT ON o BEGIN\nINSERT INTO t (aa) VALUES (new.a) ON CONFLICT DO UPDATE SET aa = excluded.aa;\nEND"},
  };
  util::ColumnRename rename;
  rename.table_lower = "t";
  rename.from_lower = "a";
  rename.to = ast::Name::bare("aa");
  rename.table_columns = {"a", "b"};
  rename.db_lower = "main";
  rename.columns_of = [](std::optional<std::string_view>, std::string_view name) -> std::optional<std::vector<std::string>> {
    if (name == "o") return std::vector<std::string>{"a", "c"};
    if (name == "base" || name == "listed" || name == "base2" || name == "c1" || name == "c2")
      return std::vector<std::string>{"a"};
    return std::nullopt;
  };
  // Views over t (base2 over base), one with its own column list, and two that read each other.
  rename.view_sql_of = [](std::optional<std::string_view>, std::string_view name) -> std::optional<std::string> {
    if (name == "base") return "CREATE VIEW base AS SELECT a FROM t";
    if (name == "base2") return "CREATE VIEW base2 AS SELECT a FROM base";
    if (name == "listed") return "CREATE VIEW listed(a) AS SELECT a FROM t";
    if (name == "c1") return "CREATE VIEW c1 AS SELECT a FROM c2";
    if (name == "c2") return "CREATE VIEW c2 AS SELECT a FROM c1";
    return std::nullopt;
  };
  {
    ast::Stmt stmt = parse("CREATE VIEW c1 AS SELECT a FROM c2");
    auto r = util::rename_column_in_stmt(stmt, rename);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Parse error: view c1 is circularly defined");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ast::Stmt stmt = parse(c.sql);
    auto changed = util::rename_column_in_stmt(stmt, rename);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, *c.expected != 0);
    if (*c.expected) {
      EXPECT_EQ(parser::render::to_sql(stmt), c.expected);
    }
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

// The schema-row functions on single rows.
TEST(AlterRewrite, SchemaRowFunctions) {
  using util::ColumnChange;
  struct Case {
    const char* name;
    const char* tbl_name;
    const char* sql;  // null: a row without SQL
    int change;       // -1: rename table T to U; otherwise a ColumnChange of column a of t
    const char* definition;
    const char* expected;  // name|tbl_name|sql, or the error
  } cases[] = {
      {"sqlite_autoindex_T_2", "T", nullptr, -1, "", "sqlite_autoindex_U_2|U|NULL"},
      {"MyIndex", "t", "CREATE INDEX MyIndex ON t(a)", -1, "", "MyIndex|U|CREATE INDEX MyIndex ON \"U\" (a)"},
      {"other", "other", "CREATE TABLE other(x)", -1, "", "other|other|CREATE TABLE other(x)"},
      {"x", "x", "EXPLAIN CREATE TABLE x(y)", -1, "", "Internal error: Unexpected command during ALTER TABLE RENAME processing"},
      {"t", "t", "CREATE TABLE t(a INTEGER NOT NULL, b)", int(ColumnChange::Rename), "NewName",
       "t|t|CREATE TABLE t (NewName INTEGER NOT NULL, b)"},
      {"t", "t", "CREATE TABLE t(a UNIQUE, b)", int(ColumnChange::Alter), "c TEXT NOT NULL",
       "t|t|CREATE TABLE t (c TEXT NOT NULL UNIQUE, b)"},
      {"t", "t", "CREATE TABLE t(z, b)", int(ColumnChange::Rename), "c", "t|t|CREATE TABLE t(z, b)"},
      {"t", "t", "CREATE TABLE t(a, b)", int(ColumnChange::Add), "c DEFAULT 1", "t|t|CREATE TABLE t (a, b, c DEFAULT 1)"},
      {"t", "t", "CREATE TABLE t(a, b, CHECK (b > 0))", int(ColumnChange::Drop), "", "t|t|CREATE TABLE t (b, CHECK (b > 0))"},
      {"i", "t", "CREATE INDEX i ON t(b, a) WHERE a > 0", int(ColumnChange::Rename), "aa",
       "i|t|CREATE INDEX i ON t (b, aa) WHERE aa > 0"},
      {"v", "v", "CREATE VIEW v AS SELECT a FROM t", int(ColumnChange::Rename), "aa", "v|v|CREATE VIEW v AS SELECT a FROM t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql ? c.sql : c.name);
    util::SchemaRowText row{c.name, c.tbl_name, c.sql ? std::optional<std::string>(c.sql) : std::nullopt};
    auto r = c.change < 0 ? util::rename_table_in_row(row, "T", "U", "main")
                          : util::alter_column_in_row(row, "t", "a", c.definition, ColumnChange(c.change));
    const std::string got =
        r ? fmt::format("{}|{}|{}", r->name, r->tbl_name, r->sql.value_or("NULL")) : r.error().to_string();
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace vantu::core
