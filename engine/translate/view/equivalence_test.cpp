// Expression equivalence in both of its modes, on parsed expressions.
#include <gtest/gtest.h>

#include "engine/translate/view/equivalence.hpp"
#include "parser/parser.hpp"

namespace vantu::core {
namespace {

namespace ast = parser::ast;

ast::Expr parse_expr(const std::string& text) {
  parser::Parser p(text);
  auto e = p.parse_expr();
  EXPECT_TRUE(e) << text;
  return e ? std::move(*e) : ast::Expr::literal(ast::Literal::of(ast::Literal::Kind::Null));
}

TEST(Equivalence, Cases) {
  struct Case {
    const char* a;
    const char* b;
    bool values;      // AggregateCalls::Distinct
    bool aggregates;  // AggregateCalls::Same
  } cases[] = {
      {"a + b", "b + a", true, true},
      {"a * b", "b * a", true, true},
      {"a = b", "b = a", true, true},
      {"a - b", "b - a", false, false},
      {"a AND b", "b AND a", false, false},
      {"a IS b", "b IS a", false, false},
      {"a < b", "b > a", false, false},
      {"a COLLATE nocase = b", "b = a COLLATE nocase", false, false},
      {"a = b COLLATE nocase", "a = b COLLATE NOCASE", true, true},
      {"(a)", "((a))", true, true},
      {"((a)) + 1", "a + 1", true, true},
      {"(a, b)", "a", false, false},
      {"(a, b)", "((a), b)", true, true},
      {"\"Col\"", "col", true, true},
      {"t.a", "\"T\".\"A\"", true, true},
      {"'x'", "'X'", false, false},
      {"lower(a)", "LOWER(a)", true, true},
      {"lower(a)", "lower(b)", false, false},
      {"CAST(x AS TEXT)", "cast(x as text)", true, true},
      {"CAST(x AS VARCHAR(10))", "CAST(x AS varchar(20))", true, true},
      {"x COLLATE NOCASE", "x collate nocase", true, true},
      {"CASE WHEN (a) THEN b END", "CASE WHEN a THEN b END", true, true},
      {"-(-(-a))", "-(-(-a))", true, true},
      {"-(-(-a))", "-(-(+a))", false, false},
      {"random()", "random()", false, false},
      {"abs(random())", "abs(random())", false, false},
      {"no_such_function(a)", "no_such_function(a)", false, false},
      {"?1", "?1", false, false},
      {"(SELECT 1)", "(SELECT 1)", false, false},
      {"count(*)", "COUNT(*)", false, true},
      {"sum(a)", "SUM(a)", false, true},
      {"sum(a)", "sum(DISTINCT a)", false, false},
      {"count(*) FILTER (WHERE a)", "count(*) FILTER (WHERE a)", false, true},
  };
  for (const auto& c : cases) {
    const ast::Expr a = parse_expr(c.a), b = parse_expr(c.b);
    EXPECT_EQ(expressions_equivalent(a, b, AggregateCalls::Distinct), c.values) << c.a << " vs " << c.b;
    EXPECT_EQ(expressions_equivalent(b, a, AggregateCalls::Distinct), c.values) << c.b << " vs " << c.a;
    EXPECT_EQ(expressions_equivalent(a, b, AggregateCalls::Same), c.aggregates) << c.a << " vs " << c.b << " (aggregates)";
  }
}

}  // namespace
}  // namespace vantu::core
