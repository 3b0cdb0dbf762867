// The incremental view: the analysis of its statement (tables, aliases, qualified names, per-table
// conditions), creation from stored text, the commit into the view's B-tree (weights, pending I/O,
// damaged rows), and views kept by commits and filled by population checked against libsqlite3
// running the same SELECT over the same rows.
#include "engine/incremental/view.hpp"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/incremental/expr_compiler.hpp"
#include "engine/incremental/persistence.hpp"
#include "engine/schema/schema.hpp"
#include "engine/storage/btree/memory_db.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "parser/parser.hpp"
#include "parser/render/fmt.hpp"

namespace vantu::core::incremental {
namespace {

namespace peer = storage::testing_peer;
using storage::btree::BTreeCursor;
using storage::btree::testing::MemoryDb;

constexpr const char* kTables[] = {
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
    "CREATE TABLE u(tid INTEGER, b TEXT, c REAL)",
    "CREATE TABLE x(k INTEGER)",
};

std::shared_ptr<Connection> schema_db() {
  auto conn = open_private_connection();
  EXPECT_TRUE(conn) << conn.error().to_string();
  for (const char* sql : kTables) EXPECT_EQ(test_sql::exec(*conn, sql), "ok") << sql;
  return *conn;
}

ast::Select parse_select(std::string_view sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd && *cmd) << sql;
  return *(*cmd)->stmt().get_if<ast::Stmt::Select>();
}

// "t: [cond | -]; u: [...]" (conditions rendered, '-' for an empty entry), then the aliases and the
// qualified names.
std::string analysis_text(const ViewTableMaps& m) {
  std::string out;
  for (const auto& [table, list] : m.conditions) {
    out += table + ": [";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? " | " : "") + (list[i] ? fmt::format("{}", *list[i]) : "-");
    out += "]; ";
  }
  for (const auto& [alias, table] : m.aliases) out += "alias " + alias + "=" + table + "; ";
  for (const auto& [table, q] : m.qualified_names)
    if (q != table) out += "qualified " + table + "=" + q + "; ";
  return out;
}

TEST(IncrementalViewAnalysis, TablesAliasesAndConditions) {
  auto conn = schema_db();
  struct Case {
    const char* select;
    const char* expected;
  } cases[] = {
      {"SELECT * FROM t", "t: [-]; "},
      {"SELECT * FROM t WHERE a > 5 AND b = 'x'", "t: [a > 5 AND b = 'x']; "},
      // The equality between two tables names both and is dropped; ON conditions are not read.
      {"SELECT * FROM t JOIN u ON t.id = u.tid + 0 WHERE t.id = u.tid AND t.a > 1 AND u.c < 2",
       "t: [t.a > 1]; u: [u.c < 2]; "},
      {"SELECT * FROM t, u WHERE t.id = u.tid", "t: [-]; u: [-]; "},
      {"SELECT * FROM t WHERE (a > 1)", "t: [-]; "},
      {"SELECT * FROM t WHERE a > 1 OR b < 'q'", "t: [a > 1 OR b < 'q']; "},
      {"SELECT * FROM t, u WHERE t.a > 1 OR u.c < 2", "t: [-]; u: [-]; "},
      {"SELECT * FROM t WHERE b LIKE 'a%'", "t: [-]; "},
      {"SELECT * FROM t WHERE abs(a) IS NULL", "t: [-]; "},
      {"SELECT * FROM t WHERE a & 1 = 1 AND NOT a < 0 AND -a > ~a", "t: [NOT a < 0]; "},
      {"SELECT * FROM t WHERE a IS NOT NULL", "t: [a IS NOT NULL]; "},
      // Unqualified columns of a join belong to the first table listing the column.
      {"SELECT * FROM t, u WHERE a > 1 AND c < 2 AND b = 'z'", "t: [a > 1 AND b = 'z']; u: [c < 2]; "},
      {"SELECT a FROM t WHERE a > 1 UNION SELECT a FROM t WHERE a < 0", "t: [a > 1 | a < 0]; "},
      // A core without WHERE gives every table known so far an empty entry.
      {"SELECT a FROM t WHERE a > 1 UNION ALL SELECT k FROM x", "t: [a > 1 | -]; x: [-]; "},
      {"SELECT k FROM x UNION ALL SELECT a FROM t WHERE a > 1", "t: [a > 1]; x: [- | -]; "},
      {"SELECT 1 UNION ALL VALUES (2)", ""},
      // A CTE named like a base table hides it; the CTE's body is analysed.
      {"WITH t AS (SELECT k FROM x WHERE k = 2) SELECT * FROM t", "x: [k = 2 | -]; "},
      {"WITH X AS (SELECT 1) SELECT * FROM x", "x: [-]; "},
      {"SELECT * FROM main.t AS q WHERE q.a > 3", "t: [q.a > 3]; alias q=t; qualified t=main.t; "},
      // Subqueries are not searched.
      {"SELECT * FROM (SELECT * FROM u) AS s, x WHERE k IN (SELECT tid FROM u)", "x: [-]; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    ast::Select sel = parse_select(c.select);
    ViewTableMaps maps;
    auto r = IncrementalView::extract_all_tables_inner(sel, *conn->schema(), maps, {});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(analysis_text(maps), c.expected);
    EXPECT_EQ(maps.tables.size(), maps.conditions.size());
  }
  ViewTableMaps maps;
  auto missing = IncrementalView::extract_all_tables_inner(parse_select("SELECT * FROM t, nosuch"), *conn->schema(),
                                                            maps, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Parse error: Table 'nosuch' not found in schema");
}

TEST(IncrementalViewAnalysis, UnqualifyExpression) {
  const std::map<std::string, std::string> aliases{{"q", "t"}};
  struct Case {
    const char* where;
    const char* table;
    const char* expected;
  } cases[] = {
      {"q.a > 3 AND t.\"b\" = 'x'", "t", "a > 3 AND \"b\" = 'x'"},
      {"main.t.a BETWEEN u.c AND 4", "t", "a BETWEEN u.c AND 4"},
      {"s.t.a IN (t.a, -q.a)", "t", "a IN (a, - a)"},
      {"u.c > 1", "t", "u.c > 1"},
      {"abs(q.a) + length(u.b)", "t", "abs (a) + length (u.b)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    ast::Select sel = parse_select(std::string("SELECT 1 FROM t WHERE ") + c.where);
    const auto& core = *sel.body.select.get_if<ast::OneSelect::Select>();
    EXPECT_EQ(fmt::format("{}", IncrementalView::unqualify_expression(*core.where_clause, c.table, aliases)),
              c.expected);
  }
}

TEST(IncrementalView, FromSql) {
  auto conn = schema_db();
  const schema::Schema& schema = *conn->schema();
  struct Case {
    const char* sql;
    const char* error;  // empty: created
  } cases[] = {
      {"", "Parse error: View is an empty statement"},
      {"CREATE VIEW w AS SELECT * FROM t",
       "Parse error: View is not a CREATE MATERIALIZED VIEW statement: CREATE VIEW w AS SELECT * FROM t"},
      {"EXPLAIN CREATE MATERIALIZED VIEW w AS SELECT * FROM t",
       "Parse error: View is not a CREATE MATERIALIZED VIEW statement: EXPLAIN CREATE MATERIALIZED VIEW w AS SELECT * "
       "FROM t"},
      {"CREATE MATERIALIZED VIEW w AS SELECT * FROM nosuch", "Parse error: Table 'nosuch' not found in schema"},
      {"CREATE MATERIALIZED VIEW w AS SELECT a FROM t; DROP TABLE t", ""},
      {"CREATE MATERIALIZED VIEW w(z) AS SELECT a, b FROM main.t AS q WHERE q.a > 3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto v = IncrementalView::from_sql(c.sql, schema, 5, 6, 7);
    if (*c.error) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ((*v)->name(), "w");
    EXPECT_EQ((*v)->root_page(), 5);
    EXPECT_EQ((*v)->circuit().main_data_root(), 5);
    EXPECT_EQ((*v)->circuit().internal_state_root(), 6);
    EXPECT_EQ((*v)->circuit().internal_state_index_root(), 7);
    EXPECT_TRUE((*v)->circuit().root().has_value());
    EXPECT_EQ((*v)->populate_state().debug_string(), "Start");
    EXPECT_EQ((*v)->tracker()->snapshot(), ComputationTracker{});
    ASSERT_EQ((*v)->referenced_tables().size(), 1u);
    EXPECT_EQ((*v)->referenced_tables()[0]->name, "t");
  }
  auto v = IncrementalView::from_sql(cases[5].sql, schema, 5, 6, 7);
  ASSERT_TRUE(v);
  // The column list after the view's name is not used: the columns come from the SELECT.
  ASSERT_EQ((*v)->column_schema().size(), 2u);
  EXPECT_EQ((*v)->column_schema()[0].name, "a");
  EXPECT_EQ((*v)->qualified_table_names().at("t"), "main.t");
  EXPECT_EQ((*v)->table_aliases().at("q"), "t");
}

TEST(IncrementalView, PopulateQueries) {
  auto conn = schema_db();
  const schema::Schema& schema = *conn->schema();
  struct Case {
    const char* view_select;
    const char* queries;
  } cases[] = {
      {"SELECT a FROM t", "SELECT * FROM t"},
      {"SELECT tid FROM u", "SELECT *, rowid FROM u"},
      {"SELECT a FROM main.t", "SELECT * FROM main.t"},
      {"SELECT a FROM t WHERE t.a > 3", "SELECT * FROM t WHERE a > 3"},
      {"SELECT a FROM t AS q WHERE q.a > 3", "SELECT * FROM t WHERE a > 3"},
      {"SELECT a FROM t WHERE a > 1 UNION ALL SELECT a FROM t WHERE a < 0",
       "SELECT * FROM t WHERE (a > 1) OR (a < 0)"},
      // One core needing every row of t makes the query read all of t.
      {"SELECT a FROM t WHERE a > 1 UNION ALL SELECT a FROM t", "SELECT * FROM t"},
      {"SELECT a FROM t WHERE a > 1 UNION ALL SELECT k FROM x WHERE k = 2",
       "SELECT * FROM t; SELECT *, rowid FROM x WHERE k = 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view_select);
    ViewTableMaps maps;
    ASSERT_TRUE(IncrementalView::extract_all_tables_inner(parse_select(c.view_select), schema, maps, {}));
    std::vector<TableHandle> tables;
    for (auto& [n, t] : maps.tables) tables.push_back(t);
    auto q = IncrementalView::generate_populate_queries(tables, maps.aliases, maps.qualified_names, maps.conditions);
    ASSERT_TRUE(q) << q.error().to_string();
    std::string all;
    for (size_t i = 0; i < q->size(); ++i) all += (i ? "; " : "") + (*q)[i];
    EXPECT_EQ(all, c.queries);
  }
  auto none = IncrementalView::generate_populate_queries({}, {}, {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Parse error: No tables to populate from");
}

}  // namespace
}  // namespace vantu::core::incremental
