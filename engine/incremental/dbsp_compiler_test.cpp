// The circuit compiler: expressions back to syntax trees, filter rewrites and predicates.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/connection/incremental_session.hpp"
#include "engine/incremental/dbsp_compiler_expr.hpp"
#include "engine/translate/logical/builder.hpp"
#include "parser/parser.hpp"
#include "parser/render/fmt.hpp"

namespace vantu::core::incremental {
namespace {

using logical::LogicalExpr;
using logical::PlanRef;

// A connection to a private database holding the tables the tests read.
std::shared_ptr<Connection> test_db() {
  auto conn = open_private_connection();
  EXPECT_TRUE(conn) << conn.error().to_string();
  for (const char* sql : {"CREATE TABLE t(a INTEGER, b TEXT, c REAL)", "CREATE TABLE w(x INTEGER, b TEXT, z)"})
    EXPECT_EQ(test_sql::exec(*conn, sql), "ok") << sql;
  return *conn;
}

Result<PlanRef> plan_of(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd || !*cmd) return std::unexpected(NerthError::ParseError("does not parse"));
  const auto* sel = (*cmd)->stmt().get_if<parser::ast::Stmt::Select>();
  return logical::build_view_plan(*conn->schema(), *sel);
}

// The WHERE condition of "SELECT * FROM <from> WHERE <cond>", with the plan it filters.
struct Condition {
  PlanRef input;
  LogicalExpr predicate;
};
Condition condition(const std::shared_ptr<Connection>& conn, std::string_view cond, std::string_view from = "t") {
  auto plan = plan_of(conn, fmt::format("SELECT * FROM {} WHERE {}", from, cond));
  EXPECT_TRUE(plan) << cond << ": " << plan.error().to_string();
  const auto& filter = *(*plan)->get_if<logical::Projection>()->input->get_if<logical::Filter>();
  return {filter.input, filter.predicate};
}

TEST(DbspCompilerExpr, ToSyntaxTree) {
  auto conn = test_db();
  struct Case {
    const char* expr;
    const char* sql;  // the rendered tree, or the refusal
  } cases[] = {
      {"a + 1", "$r0 + 1"},
      {"c / 2.0", "$r2 / 2.0"},  // a whole real stays real
      {"c * 1e300", "$r2 * 1e+300"},
      {"-2.5 + a", "(- 2.5) + $r0"},
      // Operands that are operator forms keep their grouping in the text the tree is compiled from.
      {"(a + 1) * -(c - 2)", "($r0 + 1) * (- ($r2 - 2))"},
      {"NOT (a = 1 OR b IS NULL)", "NOT (($r0 = 1) OR ($r1 ISNULL))"},
      {"b || 'it''s'", "$r1 || 'it''s'"},
      {"x'0aff'", "X'0AFF'"},
      {"NULL", "NULL"},
      {"t.b IS NOT NULL", "NOT ($r1 ISNULL)"},
      {"upper(b)", "upper ($r1)"},
      {"a IN (1, 2)", "$r0 IN (1, 2)"},
      {"a NOT BETWEEN 1 AND c", "$r0 NOT BETWEEN 1 AND $r2"},
      {"b LIKE 'x!%' ESCAPE '!'", "$r1 LIKE 'x!%' ESCAPE '!'"},
      {"CAST(a AS TEXT)", "CAST ($r0 AS TEXT)"},
      {"nosuch + 1", "Column 'nosuch' with table None not found in schema"},
      {"q.a", "Column 'a' with table Some(\"q\") not found in schema"},
      {"CASE WHEN a THEN 1 END", "CASE WHEN $r0 THEN 1 END"},
      {"(SELECT 1)", "Cannot convert LogicalExpr to AST Expr: ScalarSubquery("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto plan = plan_of(conn, fmt::format("SELECT {} FROM t", c.expr));
    ASSERT_TRUE(plan) << plan.error().to_string();
    const auto& proj = *(*plan)->get_if<logical::Projection>();
    auto tree = logical_to_ast_expr_with_schema(proj.exprs[0], *proj.input->schema());
    std::string got = tree ? fmt::format("{}", *tree) : tree.error().to_string();
    if (!tree) {
      EXPECT_EQ(tree.error().kind(), NerthError::Kind::ParseError);
      got = got.substr(std::string("Parse error: ").size());
    }
    if (std::string(c.sql).ends_with("(")) {
      EXPECT_TRUE(got.starts_with(c.sql)) << got;
    } else {
      EXPECT_EQ(got, c.sql);
    }
  }
}

TEST(DbspCompilerExpr, CompiledExpressionsEvaluateAsTheEngine) {
  // Every expression, compiled over the row (a, b, c), gives what the engine's SELECT gives.
  auto conn = test_db();
  ASSERT_EQ(test_sql::exec(conn, "INSERT INTO t VALUES (7, 'x''y', 3.0), (NULL, '10', -0.5), (-3, NULL, 1e20)"), "ok");
  const char* exprs[] = {"a + 1",       "c / 2.0",          "a / 2",         "b || 'z'",          "upper(b)",
                         "a IN (7, 3)",  "a BETWEEN 0 - 3 AND 0", "b LIKE 'X%'", "CAST(c AS INTEGER)", "coalesce(a, c)",
                         "c * 2.0 + 1", "a IS NULL",        "a + c",         "x'00ff'",           "a * 1.0",
                         // SQL converts the literal to the column's affinity before comparing.
                         "a = '7'",     "b = 10",           "a IN ('7', 3)", "a BETWEEN '-4' AND '8'", "c = '3.0'",
                         "b > 9",       "a IS '7'",         "c <> a",        "CAST(b AS INTEGER) = '10'"};
  auto rows = test_sql::collect_rows(conn, "SELECT a, b, c FROM t", [](const ValueRef& v) { return v.debug_string(); });
  for (const char* e : exprs) {
    SCOPED_TRACE(e);
    auto plan = plan_of(conn, fmt::format("SELECT {} FROM t", e));
    ASSERT_TRUE(plan);
    const auto& proj = *(*plan)->get_if<logical::Projection>();
    auto compiled = compile_expression(proj.exprs[0], *proj.input->schema(), plan_column_affinities(*proj.input));
    ASSERT_TRUE(compiled) << compiled.error().to_string();
    std::string got;
    auto st = conn->prepare("SELECT a, b, c FROM t");
    ASSERT_TRUE(st);
    while (true) {
      auto r = st->step();
      ASSERT_TRUE(r);
      if (*r == StepResult::IO) {
        conn->db()->io()->step();
        continue;
      }
      if (*r == StepResult::Done) break;
      std::vector<Value> row;
      for (size_t i = 0; i < 3; i++) row.push_back(st->row_value(i).to_owned());
      auto v = compiled->first.execute(row);
      ASSERT_TRUE(v) << v.error().to_string();
      if (v->is_null()) got += "NULL;";
      else if (v->is_integer()) got += std::to_string(v->as_integer()) + ";";
      else if (v->is_float()) got += fmt::format("r:{:.17g};", v->as_float_raw());
      else if (v->is_text()) got += fmt::format("'{}';", v->as_text());
      else {
        got += "x'";
        for (uint8_t b : v->as_blob()) got += fmt::format("{:02x}", b);
        got += "';";
      }
    }
    EXPECT_EQ(got, test_sql::typed_rows(conn, fmt::format("SELECT {} FROM t", e)));
  }
}

TEST(DbspCompilerExpr, ComparisonsSqlWouldConvertAtRunTimeAreRefused) {
  auto conn = test_db();
  struct Case {
    const char* expr;
    bool accepted;
  } cases[] = {
      {"a = b", false},         // INTEGER against TEXT: b's values would be read as numbers
      {"b = a + 0", false},     // TEXT against a number: the number would be read as text
      {"a IN (c, b)", false},   // b against a's INTEGER affinity
      {"a = c", true},          // both numeric
      {"b = upper(b)", false},  // TEXT against a function's value, which SQL would convert to text
      {"b = b || 'x'", true},   // ... but || gives text already
      {"a = b + 0", true},      // and arithmetic gives numbers
      {"z = b", true},          // no affinity against TEXT: w.z is a column of BLOB affinity, nothing converts
      {"a + 1 = c * 2", true},  // two computed values: nothing converts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto plan = plan_of(conn, fmt::format("SELECT {} FROM t JOIN w ON t.a = w.x", c.expr));
    ASSERT_TRUE(plan) << plan.error().to_string();
    const auto& proj = *(*plan)->get_if<logical::Projection>();
    auto tree = logical_to_ast_expr_with_schema(proj.exprs[0], *proj.input->schema(), plan_column_affinities(*proj.input));
    EXPECT_EQ(tree.has_value(), c.accepted) << (tree ? fmt::format("{}", *tree) : tree.error().to_string());
  }
}

std::string show(const LogicalExpr& e) {
  if (const auto* c = e.get_if<logical::Column>()) return c->name;
  if (const auto* l = e.get_if<LogicalExpr::Literal>()) return l->value.to_string();
  if (const auto* b = e.get_if<LogicalExpr::BinaryExpr>())
    return "(" + show(*b->left) + " " + logical::operator_name(b->op) + " " + show(*b->right) + ")";
  return "<" + std::string(e.debug_string().substr(0, e.debug_string().find(' '))) + ">";
}

TEST(DbspCompilerExpr, FilterRewrites) {
  auto conn = test_db();
  struct Case {
    const char* cond;
    bool needs_projection;
    const char* rewritten;
    const char* computed;  // each part, with * when computed as a truth value
    const char* predicate;  // compile_filter_predicate of the rewritten condition, or its refusal
  } cases[] = {
      {"b > 1", false, "(b Greater 1)", "", "GreaterThan { column_idx: 1, value: Numeric(Integer(1)) }"},
      {"a = c", false, "(a Equals c)", "", "ColumnEquals { left_idx: 0, right_idx: 2 }"},
      {"a + 1 > 2", true, "(__temp_filter_expr Greater 2)", "(a Add 1)",
       "GreaterThan { column_idx: 3, value: Numeric(Integer(2)) }"},
      {"a IS NULL", true, "(__temp_filter_expr Equals 1)", "<IsNull>", "Equals { column_idx: 3, value: Numeric(Integer(1)) }"},
      {"a = 1 AND b LIKE 'x%'", true, "((a Equals 1) And (__temp_filter_expr Equals 1))", "<Like>",
       "And(Equals { column_idx: 0, value: Numeric(Integer(1)) }, Equals { column_idx: 3, value: Numeric(Integer(1)) })"},
      // Every computed part gets its own column.
      {"a + 1 > 2 OR c * 2 < b", true, "((__temp_filter_expr Greater 2) Or (__temp_filter_expr_1 Less b))",
       "(a Add 1) (c Multiply 2)",
       "Or(GreaterThan { column_idx: 3, value: Numeric(Integer(2)) }, ColumnLessThan { left_idx: 4, right_idx: 1 })"},
      {"a = c + 1", true, "(a Equals __temp_filter_expr)", "(c Add 1)", "ColumnEquals { left_idx: 0, right_idx: 3 }"},
      // A condition that is no yes/no test is computed as its truth value.
      {"abs(a)", true, "(__temp_filter_expr Equals 1)", "<ScalarFunction>*", "Equals { column_idx: 3, value: Numeric(Integer(1)) }"},
      // A value before the column is the same test the other way round.
      {"5 < a", true, "(5 Less a)", "", "GreaterThan { column_idx: 0, value: Numeric(Integer(5)) }"},
      // Conditions that are no comparison are tested through their truth value.
      {"a + b", true, "(__temp_filter_expr Equals 1)", "(a Add b)*", "Equals { column_idx: 3, value: Numeric(Integer(1)) }"},
      {"a", true, "(__temp_filter_expr Equals 1)", "a*", "Equals { column_idx: 3, value: Numeric(Integer(1)) }"},
      {"a + 1 > c * 2", true, "(__temp_filter_expr Greater __temp_filter_expr_1)", "(a Add 1) (c Multiply 2)",
       "ColumnGreaterThan { left_idx: 3, right_idx: 4 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cond);
    auto [input, pred] = condition(conn, c.cond);
    EXPECT_EQ(predicate_needs_projection(pred), c.needs_projection);
    FilterRewrite rw = replace_complex_with_temp(pred);
    EXPECT_EQ(show(rw.predicate), c.rewritten);
    std::string computed;
    for (size_t i = 0; i < rw.computed.size(); i++)
      computed += (i ? " " : "") + show(rw.computed[i]) + (rw.as_truth_value[i] ? "*" : "");
    EXPECT_EQ(computed, c.computed);

    std::vector<logical::ColumnInfo> cols = input->schema()->columns;
    for (size_t i = 0; i < rw.computed.size(); i++)
      cols.push_back(logical::ColumnInfo{temp_filter_column_name(i), logical::Type::Integer, {}, {}, {}});
    logical::LogicalSchema s2{cols};
    auto aff = plan_column_affinities(*input);
    aff.resize(cols.size());
    auto fp = compile_filter_predicate(rw.predicate, s2, aff);
    std::string got = fp ? fp->debug_string() : fp.error().to_string().substr(std::string("Parse error: ").size());
    EXPECT_EQ(got, c.predicate);
  }
}

TEST(DbspCompilerExpr, FilterColumnsAreFoundWithTheirQualifier) {
  // Over t JOIN w both inputs have a column b: w.b is w's, the fifth column.
  auto conn = test_db();
  auto [input, pred] = condition(conn, "w.b = 'x' AND t.b <> w.b", "t JOIN w ON t.a = w.x");
  auto aff = plan_column_affinities(*input);
  auto fp = compile_filter_predicate(pred, *input->schema(), aff);
  ASSERT_TRUE(fp) << fp.error().to_string();
  EXPECT_EQ(fp->debug_string(),
            "And(Equals { column_idx: 4, value: Text(Text { value: \"x\", subtype: Text }) }, ColumnNotEquals { left_idx: 1, right_idx: 4 })");
}

TEST(DbspCompilerExpr, ComparisonAffinities) {
  // A filter compares as SQL does: the column's affinity applies to the other side. Checked against
  // the engine's own WHERE over the same rows.
  auto conn = test_db();
  ASSERT_EQ(test_sql::exec(conn, "CREATE TABLE m(i INTEGER, t TEXT, r REAL, n NUMERIC, x)"), "ok");
  ASSERT_EQ(test_sql::exec(conn, "INSERT INTO m VALUES (10, '10', 10.0, 10, 10), (9, '9', 9.5, '9', '9'), "
                                 "(NULL, NULL, NULL, NULL, NULL), (11, 'abc', 11, 'abc', x'01')"),
            "ok");
  const char* conds[] = {"i < '10'", "t < 5",  "t = 10",     "r >= '9.5'", "n = '9'",   "x < 5",    "x = '9'",
                         "i = t",    "t = x",  "i <> '9'",   "t > i",      "r = n",     "x > 'a'",  "i > 9.5"};
  auto plan = plan_of(conn, "SELECT * FROM m");
  ASSERT_TRUE(plan);
  const auto& scan = *(*plan)->get_if<logical::Projection>()->input;
  auto aff = plan_column_affinities(scan);
  auto rows = conn->prepare("SELECT rowid, i, t, r, n, x FROM m ORDER BY rowid");
  std::vector<std::pair<int64_t, std::vector<Value>>> data;
  while (true) {
    auto r = rows->step();
    ASSERT_TRUE(r);
    if (*r == StepResult::IO) {
      conn->db()->io()->step();
      continue;
    }
    if (*r == StepResult::Done) break;
    std::vector<Value> v;
    for (size_t i = 1; i < 6; i++) v.push_back(rows->row_value(i).to_owned());
    data.emplace_back(rows->row_value(0).as_integer(), std::move(v));
  }
  for (const char* cond : conds) {
    SCOPED_TRACE(cond);
    auto [input, pred] = condition(conn, cond, "m");
    auto fp = compile_filter_predicate(pred, *input->schema(), aff);
    ASSERT_TRUE(fp) << fp.error().to_string();
    std::string got;
    for (const auto& [rowid, values] : data)
      if (fp->test(values)) got += std::to_string(rowid) + ";";
    EXPECT_EQ(got, test_sql::rows(conn, fmt::format("SELECT rowid FROM m WHERE {} ORDER BY rowid", cond)));
  }
}

}  // namespace
}  // namespace vantu::core::incremental
