// CREATE and DROP VIEW end to end through a connection, with libsqlite3 as the peer that reads the
// files back (integrity, schema rows, and the rows our stored view texts give), the refusals with
// their fixed texts, and the SELECT expression walks and view checks on parsed statements.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/translate/view/select_walk.hpp"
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

const char* kTables =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c);"
    "CREATE TABLE u(a, d);"
    "INSERT INTO t VALUES (1, 'one', 10), (2, 'two', 20), (3, NULL, 30);"
    "INSERT INTO u VALUES (1, 'x'), (3, 'z'), (4, 'w');";

// The views each engine creates from the same statements must give libsqlite3 the same rows: our
// stored texts read back as the views that were written.
TEST(Views, StoredTextsReadBackInSqlite) {
  struct Case {
    const char* create;
    const char* query;
  } cases[] = {
      {"CREATE VIEW v AS SELECT a, b FROM t WHERE c > 10", "SELECT * FROM v ORDER BY a"},
      {"CREATE VIEW v (x, \"y z\") AS SELECT a, b FROM t", "SELECT x, \"y z\" FROM v ORDER BY x"},
      {"CREATE VIEW \"My View\" AS SELECT * FROM t JOIN u USING (a)", "SELECT * FROM \"my view\" ORDER BY a"},
      {"CREATE VIEW v AS SELECT a FROM t UNION SELECT a FROM u ORDER BY 1 DESC LIMIT 3", "SELECT * FROM v"},
      {"CREATE VIEW v AS WITH w(k) AS (SELECT a * 2 FROM t) SELECT k, 'it''s' FROM w", "SELECT * FROM v ORDER BY 1"},
      {"CREATE VIEW v AS SELECT count(*), max(b) FROM main.t", "SELECT * FROM v"},
      {"CREATE VIEW v AS SELECT a FROM t WHERE a IN (SELECT a FROM u) AND EXISTS (SELECT 1 FROM u)",
       "SELECT * FROM v ORDER BY a"},
  };
  peer::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.create);
    const std::string ours = dir.path() + "/ours.db", theirs = dir.path() + "/theirs.db";
    std::filesystem::remove(ours), std::filesystem::remove(theirs);
    {
      peer::Db a(ours, false), b(theirs, false);
      a.exec(kTables), b.exec(kTables);
      b.exec(c.create);
    }
    {
      auto db = Database::open_file(std::make_shared<UnixIO>(), ours);
      ASSERT_TRUE(db);
      auto conn = (*db)->connect();
      ASSERT_TRUE(conn);
      EXPECT_EQ(exec_text(*conn, c.create), "ok");
    }
    peer::Db a(ours, true), b(theirs, true);
    EXPECT_EQ(a.scalar_text("PRAGMA integrity_check"), "ok");
    // Names are stored lower-cased; libsqlite3 keeps them as typed.
    const std::string rows = "SELECT type, lower(name), lower(tbl_name), rootpage FROM sqlite_schema WHERE type = 'view'";
    EXPECT_EQ(a.rows_text(rows), b.rows_text(rows));
    EXPECT_EQ(a.rows_text(c.query), b.rows_text(c.query));
  }
}

TEST(Views, StoredRowsAndDrop) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/v.db";
  {
    peer::Db lite(path, false);
    lite.exec(kTables);
    lite.exec("CREATE VIEW Theirs AS SELECT b FROM t");  // a row written with capitals
    lite.exec("CREATE VIEW early AS SELECT * FROM later; CREATE TABLE later(x, y)");
  }
  {
    auto db = Database::open_file(std::make_shared<UnixIO>(), path);
    ASSERT_TRUE(db);
    auto conn = *(*db)->connect();
    // A view stored before the table it reads loads like any other.
    EXPECT_NE(conn->schema()->get_view("early"), nullptr);
    EXPECT_FALSE(conn->schema()->unparseable_views.contains("early"));
    for (const char* sql : {"CREATE VIEW MyView AS SELECT 1", "CREATE VIEW w (p, q) AS SELECT a, c FROM t",
                            "CREATE VIEW gone AS SELECT 2", "DROP VIEW Gone", "DROP VIEW theirs",
                            "CREATE VIEW IF NOT EXISTS myview AS SELECT 3", "DROP VIEW IF EXISTS nope"})
      EXPECT_EQ(exec_text(conn, sql), "ok") << sql;
  }
  peer::Db lite(path, true);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(lite.rows_text("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema WHERE type = 'view' "
                            "ORDER BY name"),
            "view,MyView,MyView,0,CREATE VIEW MyView AS SELECT 1;"
            "view,early,early,0,CREATE VIEW early AS SELECT * FROM later;"
            "view,w,w,0,CREATE VIEW w (p, q) AS SELECT a, c FROM t;");
  EXPECT_EQ(lite.rows_text("SELECT * FROM w ORDER BY p"), "1,10;2,20;3,30;");
}

TEST(Views, Refusals) {
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"CREATE VIEW v AS SELECT 2", "Parse error: View v already exists"},
      {"CREATE VIEW V AS SELECT 2", "Parse error: View v already exists"},
      {"CREATE VIEW IF NOT EXISTS v AS SELECT 2", "ok"},
      {"CREATE VIEW t AS SELECT 2", "Parse error: table t already exists"},
      {"CREATE VIEW IF NOT EXISTS t AS SELECT 2", "ok"},
      {"CREATE VIEW i AS SELECT 2", "Parse error: index i already exists"},
      {"CREATE VIEW IF NOT EXISTS i AS SELECT 2", "Parse error: index i already exists"},
      {"CREATE VIEW sqlite_v AS SELECT 2", "Parse error: Object name reserved for internal use: sqlite_v"},
      {"CREATE VIEW __VANTU_internal_x AS SELECT 2", "Parse error: Object name reserved for internal use: __vantu_internal_x"},
      {"CREATE VIEW w AS SELECT * FROM aux.t", "Parse error: view cannot reference table in attached database: aux.t"},
      {"CREATE VIEW main.w AS SELECT * FROM t JOIN Aux.u", "Parse error: view cannot reference table in attached database: Aux.u"},
      {"CREATE VIEW w AS SELECT (SELECT 1 FROM x.t)", "Parse error: view cannot reference table in attached database: x.t"},
      {"CREATE VIEW w AS SELECT group_concat(a ORDER BY a) FROM t",
       "Parse error: ORDER BY clause is not supported yet in aggregate functions"},
      {"CREATE VIEW w AS SELECT 1 FROM aux.t WHERE a IN (SELECT group_concat(a ORDER BY a) FROM t)",
       "Parse error: ORDER BY clause is not supported yet in aggregate functions"},
      {"CREATE VIEW w AS SELECT * FROM MAIN.t", "ok"},
      {"CREATE MATERIALIZED VIEW m AS SELECT 1",
       "Parse error: CREATE MATERIALIZED VIEW is an experimental feature. Enable with --experimental-views flag"},
      {"CREATE MATERIALIZED VIEW IF NOT EXISTS v AS SELECT 1", "ok"},
      {"DROP VIEW t", "Parse error: no such view: t"},
      {"DROP VIEW Nope", "Parse error: no such view: nope"},
      {"DROP VIEW IF EXISTS nope", "ok"},
      {"DROP VIEW V", "ok"},
      {"DROP VIEW v", "Parse error: no such view: v"},
      {"CREATE VIEW v AS SELECT 3", "ok"},
  };
  peer::TempDir dir;
  const std::string path = dir.path() + "/r.db";
  {
    peer::Db lite(path, false);
    lite.exec("CREATE TABLE t(a, b UNIQUE); CREATE INDEX i ON t(a)");
  }
  auto db = Database::open_file(std::make_shared<UnixIO>(), path);
  ASSERT_TRUE(db);
  auto conn = *(*db)->connect();
  ASSERT_EQ(exec_text(conn, "CREATE VIEW v AS SELECT 1"), "ok");
  for (const auto& c : cases) EXPECT_EQ(exec_text(conn, c.sql), c.error) << c.sql;
}

ast::Select parse_select(std::string_view sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd && *cmd) << sql;
  return *(*cmd)->stmt().get_if<ast::Stmt::Select>();
}

// Every expression position is visited, pre-order within a tree, in the walk's order; integer
// literals name the positions.
TEST(SelectWalk, VisitsEveryExpressionInOrder) {
  struct Case {
    const char* sql;
    const char* visited;
  } cases[] = {
      {"WITH c AS (SELECT 1) SELECT 2, * FROM t, (SELECT 3) JOIN f(4) ON 5 WHERE 6 GROUP BY 7 HAVING 8 "
       "WINDOW w AS (PARTITION BY 9 ORDER BY 10 ROWS BETWEEN 11 PRECEDING AND 12 FOLLOWING) "
       "UNION VALUES (13), (14) ORDER BY 15 LIMIT 16 OFFSET 17",
       "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17"},
      {"SELECT 1 WINDOW w AS (ROWS BETWEEN CURRENT ROW AND 2 FOLLOWING)", "1 2"},
      {"SELECT 1 + (SELECT 2 WHERE EXISTS (SELECT 3)) IN (SELECT 4)", "IN 4 1+ 1 (SELECT) 2 EXISTS 3"},
      {"SELECT t.* FROM (t JOIN u ON 1)", "1"},
  };
  for (const auto& c : cases) {
    std::string seen;
    auto r = view::walk_select_expressions_inner(parse_select(c.sql), [&](const ast::Expr& e) -> Result<WalkControl> {
      std::string text;
      if (e.is<ast::Expr::Literal>()) text = parser::render::to_sql(e);
      else if (const auto* b = e.get_if<ast::Expr::Binary>()) text = parser::render::to_sql(*b->lhs) + "+";
      else if (e.is<ast::Expr::Subquery>()) text = "(SELECT)";
      else if (e.is<ast::Expr::Exists>()) text = "EXISTS";
      else if (e.is<ast::Expr::InSelect>()) text = "IN";
      else return WalkControl::Continue;
      seen += (seen.empty() ? "" : " ") + text;
      return WalkControl::Continue;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(seen, c.visited) << c.sql;
  }
}

TEST(SelectWalk, NestingIsBounded) {
  std::string deep = "SELECT 1";
  for (int i = 0; i < 90; ++i) deep = "SELECT * FROM (" + deep + ")";
  auto shallow = view::validate_select_for_views(parse_select(deep), std::nullopt);
  EXPECT_TRUE(shallow) << shallow.error().to_string();
  auto select = parse_select("SELECT 1");
  for (int i = 0; i < 200; ++i) {  // built directly: deeper than the parser would allow
    ast::Select outer = parse_select("SELECT * FROM t");
    auto& core = *outer.body.select.get_if<ast::OneSelect::Select>();
    core.from->select = ast::SelectTable{ast::SelectTable::Select{ast::Box<ast::Select>(std::move(select)), std::nullopt}};
    select = std::move(outer);
  }
  auto r = view::validate_select_for_views(select, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Parse error: statement too complex");
}

TEST(SelectWalk, NondeterministicCalls) {
  struct Case {
    const char* expr;
    bool found;
  } cases[] = {
      {"random()", true}, {"abs(random())", true}, {"date('2020-01-01')", true}, {"x + (SELECT random())", true},
      {"EXISTS (SELECT 1 WHERE random() > 0)", true}, {"abs(x)", false}, {"count(*)", false}, {"max(a)", false},
      {"upper(name)", false}, {"no_such_function(1)", false},
  };
  auto schema = schema::Schema::with_options(false);
  ASSERT_TRUE(schema);
  Resolver resolver(*schema, nullptr, nullptr, false, false);
  for (const auto& c : cases) {
    auto select = parse_select(fmt::format("SELECT {}", c.expr));
    const auto& e = select.body.select.get_if<ast::OneSelect::Select>()->columns[0].get_if<ast::ResultColumn::Expr>()->expr;
    auto r = view::expr_contains_nondeterministic_scalar_function(e, resolver);
    ASSERT_TRUE(r) << c.expr;
    EXPECT_EQ(*r, c.found) << c.expr;
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

struct TypesDb {
  std::string path;
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
  explicit TypesDb(std::string p) : path(std::move(p)) { reopen(); }
  void reopen() {
    conn.reset();
    db.reset();
    DatabaseOpts opts;
    opts.custom_types = true;
    auto d = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
    ASSERT_TRUE(d) << d.error().to_string();
    db = *d;
    conn = *db->connect();
  }
};

// The statements of the type dialect in one running script: each line's result is checked, so
// later lines see what earlier ones registered.
TEST(Types, CreateAndDropStatements) {
  struct Case {
    const char* sql;
    const char* result;
  } cases[] = {
      {"CREATE TYPE INTEGER BASE text", "Parse error: cannot create type \"integer\": name is a built-in type"},
      {"CREATE TYPE IF NOT EXISTS Int BASE text", "Parse error: cannot create type \"int\": name is a built-in type"},
      {"CREATE DOMAIN any AS text", "Parse error: cannot create domain \"any\": name is a built-in type"},
      {"CREATE TYPE json BASE text", "Parse error: type json already exists"},
      {"CREATE TYPE IF NOT EXISTS json BASE text", "ok"},
      {"CREATE TYPE Point AS STRUCT(X INTEGER, y text)", "ok"},
      {"CREATE TYPE t1 BASE text ENCODE random()",
       "Parse error: non-deterministic functions prohibited in ENCODE expressions: random"},
      {"CREATE TYPE t1 BASE text DECODE upper((SELECT 1))", "Parse error: subqueries prohibited in DECODE expressions"},
      {"CREATE TYPE t1 BASE text ENCODE max(value)", "Parse error: aggregate functions prohibited in ENCODE expressions: max"},
      {"CREATE TYPE t1 BASE text ENCODE count(*)", "Parse error: aggregate functions prohibited in ENCODE expressions: count"},
      {"CREATE TYPE t2(value text, p integer) BASE text ENCODE upper(value) DEFAULT random() OPERATOR 'a''b' lower", "ok"},
      {"CREATE DOMAIN d AS ANY", "Parse error: base type \"ANY\" does not exist"},
      {"CREATE DOMAIN d AS Integer", "ok"},
      {"CREATE DOMAIN D AS text", "Parse error: type d already exists"},
      {"CREATE DOMAIN IF NOT EXISTS d AS text", "ok"},
      {"CREATE DOMAIN pos AS d NOT NULL CONSTRAINT positive CHECK (value > 0)", "ok"},
      {"CREATE DOMAIN bad AS text CHECK (value > random())",
       "Parse error: non-deterministic functions prohibited in domain CHECK expressions: random"},
      {"CREATE DOMAIN bad AS text DEFAULT (SELECT 1)", "Parse error: subqueries prohibited in domain DEFAULT expressions"},
      {"CREATE DOMAIN \"odd\"\" AS text; --\" AS text", "ok"},
      {"CREATE TYPE pair AS STRUCT(a pos, b varchar(10))", "ok"},
      {"DROP TYPE d", "Parse error: d is a domain, not a type. Use DROP DOMAIN instead"},
      {"DROP DOMAIN point", "Parse error: point is a type, not a domain. Use DROP TYPE instead"},
      {"DROP DOMAIN d", "Parse error: cannot drop type d: type pos depends on it"},
      {"DROP DOMAIN pos", "Parse error: cannot drop type pos: type pair depends on it"},
      {"DROP TYPE json", "Parse error: cannot drop built-in type: json"},
      {"DROP TYPE nope", "Parse error: no such type: nope"},
      {"DROP DOMAIN nope", "Parse error: no such domain: nope"},
      {"DROP DOMAIN IF EXISTS nope", "ok"},
      {"CREATE TABLE s(k INTEGER PRIMARY KEY, v T2) STRICT", "ok"},
      {"DROP TYPE t2", "Parse error: cannot drop type t2: used by column v in table s"},
      {"DROP TYPE Pair", "ok"},
      {"DROP TYPE pair", "Parse error: no such type: pair"},
      {"DROP TABLE s", "ok"},  // libsqlite3 cannot read a STRICT table of a custom type
  };
  peer::TempDir dir;
  TypesDb t(dir.path() + "/types.db");
  for (const auto& c : cases) EXPECT_EQ(exec_text(t.conn, c.sql), c.result) << c.sql;

  // What was stored reads back: the same names exist after the file is opened again.
  t.reopen();
  const Case again[] = {
      {"CREATE DOMAIN d AS text", "Parse error: type d already exists"},
      {"CREATE TYPE POINT BASE text", "Parse error: type point already exists"},
      {"CREATE DOMAIN \"ODD\"\" AS text; --\" AS text", "Parse error: type odd\" as text; -- already exists"},
  };
  for (const auto& c : again) EXPECT_EQ(exec_text(t.conn, c.sql), c.result) << c.sql;
  EXPECT_EQ(exec_text(t.conn, "DROP DOMAIN \"odd\"\" AS text; --\""), "ok");
  t.conn.reset(), t.db.reset();

  peer::Db lite(t.path, true);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(lite.rows_text("SELECT name, sql FROM __vantu_internal_types ORDER BY rowid"),
            "Point,CREATE TYPE Point AS STRUCT(X INTEGER, y text);"
            "t2,CREATE TYPE t2(value text, p integer) BASE text ENCODE upper (value) DEFAULT random () OPERATOR 'a''b' lower;"
            "d,CREATE DOMAIN d AS Integer;"
            "pos,CREATE DOMAIN pos AS d NOT NULL CONSTRAINT positive CHECK (value > 0);");
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

// The application's own domain statements run twice without error, and a domain a column uses
// stays. (Writing to STRICT tables is not compiled yet: the domain's CHECKs on written values are
// left to the INSERT tests.)
TEST(Types, DomainsGuardTheirColumns) {
  struct Case {
    const char* sql;
    const char* result;
  } cases[] = {
      {"CREATE DOMAIN IF NOT EXISTS validation_status AS text DEFAULT 'unknown' "
       "CHECK (value IN ('unknown', 'valid', 'invalid'))", "ok"},
      {"CREATE DOMAIN IF NOT EXISTS validation_status AS text DEFAULT 'unknown' "
       "CHECK (value IN ('unknown', 'valid', 'invalid'))", "ok"},
      {"CREATE DOMAIN IF NOT EXISTS pos AS integer NOT NULL CHECK (value > 0)", "ok"},
      {"CREATE TABLE IF NOT EXISTS m(k INTEGER PRIMARY KEY, s validation_status, p pos) STRICT", "ok"},
      {"DROP DOMAIN pos", "Parse error: cannot drop type pos: used by column p in table m"},
  };
  peer::TempDir dir;
  TypesDb t(dir.path() + "/domains.db");
  for (const auto& c : cases) EXPECT_EQ(exec_text(t.conn, c.sql), c.result) << c.sql;
  t.reopen();
  for (const auto& c : cases) EXPECT_EQ(exec_text(t.conn, c.sql), c.result) << c.sql << " (again)";
}

// A temporary view lives in the temporary database: it may read any database, shadows nothing
// stored, and is gone once the connection closes.
TEST(Views, TemporaryViewsVanishOnClose) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/tv.db";
  {
    peer::Db lite(path, false);
    lite.exec(kTables);
  }
  {
    auto db = Database::open_file(std::make_shared<UnixIO>(), path);
    ASSERT_TRUE(db);
    auto conn = *(*db)->connect();
    for (const char* sql : {"CREATE TEMP TABLE tt(x)", "INSERT INTO tt VALUES (5)",
                            "CREATE TEMP VIEW tv AS SELECT t.a, tt.x FROM main.t, tt WHERE t.a < 3"})
      ASSERT_EQ(exec_text(conn, sql), "ok") << sql;
    EXPECT_EQ(exec_text(conn, "CREATE TEMP VIEW tv AS SELECT 1"), "Parse error: View tv already exists");
    auto st = conn->query("SELECT group_concat(a || ':' || x) FROM tv");
    ASSERT_TRUE(st && *st);
    std::string seen;
    while (true) {
      auto r = (*st)->step();
      ASSERT_TRUE(r) << r.error().to_string();
      if (*r == StepResult::IO) {
        (*db)->io()->step();
        continue;
      }
      if (*r == StepResult::Done) break;
      seen = std::string((*st)->row_value(0).as_text());
    }
    EXPECT_EQ(seen, "1:5,2:5");
  }
  peer::Db lite(path, true);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(lite.scalar_text("SELECT count(*) FROM sqlite_schema WHERE type = 'view'"), "0");
  auto db = Database::open_file(std::make_shared<UnixIO>(), path);
  ASSERT_TRUE(db);
  auto conn = *(*db)->connect();
  EXPECT_EQ(exec_text(conn, "SELECT * FROM tv"), "Parse error: no such table: tv");
}

}  // namespace
}  // namespace vantu::core
