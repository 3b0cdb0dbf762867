// The shape of a view's SELECT: source tables, output names with their uniqueness rule, the table
// each column comes from, placeholders, and the names result columns expose to enclosing queries.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/io/memory.hpp"
#include "engine/translate/view/view_shape.hpp"
#include "parser/parser.hpp"

namespace vantu::core {
namespace {

namespace ast = parser::ast;

ast::Select parse_select(std::string_view sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd && *cmd) << sql;
  return *(*cmd)->stmt().get_if<ast::Stmt::Select>();
}

// "tables | columns": a table as name[.db][ as alias], a column as name@index:type (index "-" for
// none, the collation code after a slash when there is one).
std::string show(const view::ViewColumnSchema& s) {
  std::string out;
  for (const auto& t : s.tables)
    out += fmt::format("{}{}{} ", t.name, t.db_name ? "." + *t.db_name : "", t.alias ? " as " + *t.alias : "");
  out += "|";
  for (const auto& c : s.columns) {
    out += fmt::format(" {}@{}:{}", c.column.name.value_or("<none>"),
                       c.table_index == view::ViewColumn::kNoTable ? std::string("-") : std::to_string(c.table_index),
                       c.column.ty_str);
    if (c.column.collation_code()) out += fmt::format("/{}", c.column.collation_code());
  }
  return out;
}

TEST(ViewShape, Derivation) {
  auto db = Database::open_file(std::make_shared<MemoryIO>(), ":memory:", OpenFlags::Create, DatabaseOpts{});
  ASSERT_TRUE(db);
  auto conn = *(*db)->connect();
  ASSERT_TRUE(conn->execute("CREATE TABLE t1(id INTEGER, a TEXT COLLATE NOCASE); CREATE TABLE t2(id, b REAL);"
                            "CREATE TABLE t3(id BLOB); CREATE TABLE T(A, B, C); CREATE VIEW some_view AS SELECT 1 AS k"));
  struct C {
    const char* select;
    const char* shape;
  } cases[] = {
      {"SELECT * FROM t1 JOIN t2 JOIN t3",
       "t1 t2 t3 | id@0:INTEGER a@0:TEXT/2 id:1@1: b@1:REAL id:2@2:BLOB"},
      {"SELECT a, a FROM t1", "t1 | a@0:TEXT a@0:TEXT"},
      {"SELECT A, T.B, main.T.C FROM T", "t | A@0:TEXT b@0:TEXT c@-:TEXT"},
      {"SELECT x.* FROM t2 AS X", "t2 as x | id@0: b@0:REAL"},
      {"SELECT * FROM (SELECT 1)", "| *@-:TEXT"},
      {"SELECT * FROM some_view", "some_view |"},
      {"SELECT some_view.* FROM some_view", "some_view | some_view.*@-:TEXT"},
      {"SELECT nosuch.* FROM t1", "t1 |"},
      {"SELECT 1, a + b AS s FROM t1", "t1 | 1@-:TEXT s@-:TEXT"},
      {"VALUES (1, 2)", "|"},
      {"SELECT id FROM t1 UNION SELECT b FROM t2", "t1 | id@0:TEXT"},
      {"SELECT \"Mixed Case\" FROM t1", "t1 | Mixed Case@0:TEXT"},
      {"SELECT id AS [Br Ack], t2.id AS \"Q\" FROM Main.T1 AS One, t2", "t1.main as one t2 | Br Ack@0:TEXT Q@1:TEXT"},
      {"SELECT t1.*, * FROM t1", "t1 | id@0:INTEGER a@0:TEXT/2 id:1@0:INTEGER a:1@0:TEXT/2"},
  };
  for (const C& c : cases) {
    auto shape = view::extract_view_column_schema(parse_select(c.select), *conn->schema());
    EXPECT_EQ(show(shape), c.shape) << c.select;
    EXPECT_EQ(shape.flat_columns().size(), shape.columns.size());
  }
}

TEST(ViewShape, OutputColumnAliases) {
  auto select = parse_select("SELECT *, t.*, a AS \"X Y\", B, T.C, main.t.D, a + 1, a + 1 AS e FROM t");
  const auto& core = *select.body.select.get_if<ast::OneSelect::Select>();
  std::string out;
  for (const auto& rc : core.columns) out += view::output_column_alias(rc).value_or("-") + ",";
  EXPECT_EQ(out, "-,-,x y,b,c,d,a + 1,e,");
}

}  // namespace
}  // namespace vantu::core
