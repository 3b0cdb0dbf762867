// Expressions: operator precedence and shapes, operands, literals and bind parameters.
#include <gtest/gtest.h>

#include "parser/parse/test_util.hpp"

namespace vantu::parser {
namespace {

using namespace testing;
using enum TokenType;

TEST(Expr, Shapes) {
  struct Case {
    const char* sql;
    const char* tree;
  } cases[] = {
      {"1 + 2 * 3", "Add(1, Multiply(2, 3))"},
      {"1 - 2 - 3", "Subtract(Subtract(1, 2), 3)"},
      {"a = b = c", "Equals(Equals(a, b), c)"},
      {"a || b -> '$.x'", "ArrowRight(Concat(a, b), '$.x')"},
      {"a ->> 'k'", "ArrowRightShift(a, 'k')"},
      {"a = b NOT NULL", "NotNull(Equals(a, b))"},
      {"a ISNULL", "IsNull(a)"},
      {"a NOTNULL", "NotNull(a)"},
      {"a IS NOT DISTINCT FROM b", "Is(a, b)"},
      {"a IS DISTINCT FROM b", "IsNot(a, b)"},
      {"a IS NOT NULL", "IsNot(a, NULL)"},
      {"a IS NULL", "Is(a, NULL)"},
      {"x NOT REGEXP 'a' ESCAPE '\\'", "NotRegexp(x, 'a', '\\')"},
      {"x GlOb 'a*'", "Glob(x, 'a*')"},
      {"x like 'a' || 'b'", "Like(x, Concat('a', 'b'))"},
      {"x MATCH y", "Match(x, y)"},
      {"x BETWEEN 1 AND 2 AND y", "And(Between(x, 1, 2), y)"},
      {"a BETWEEN b = c AND d", "Between(a, Equals(b, c), d)"},
      {"x NOT BETWEEN 1 AND 2", "NotBetween(x, 1, 2)"},
      {"x IN ()", "0"},
      {"x NOT IN ()", "1"},
      {"x IN (1, 2,)", "In(x, [1, 2])"},
      {"x IN (SELECT 1)", "InSelect(x)"},
      {"x IN (VALUES (1))", "InSelect(x)"},
      {"x NOT IN (WITH c AS (SELECT 1) SELECT * FROM c)", "NotInSelect(x)"},
      {"x IN ((SELECT 1))", "In(x, [Subquery])"},
      {"x IN t", "InTable(x, t, [])"},
      {"x IN main.f(1, 2)", "InTable(x, main.f, [1, 2])"},
      {"a[1]", "array_element(a, 1)"},
      {"a[1:2]", "array_slice(a, 1, 2)"},
      {"a[1][2]", "array_element(array_element(a, 1), 2)"},
      {"-a[1]", "Negative(array_element(a, 1))"},
      {"x COLLATE nocase = y", "Equals(Collate(x, nocase), y)"},
      {"-a COLLATE x", "Collate(Negative(a), x)"},
      {"NOT a = b", "Not(Equals(a, b))"},
      {"NOT a AND b", "And(Not(a), b)"},
      {"NOT x LIKE 'a%'", "Not(Like(x, 'a%'))"},
      {"x NOT LIKE 'a%'", "NotLike(x, 'a%')"},
      {"NOT EXISTS (SELECT 1)", "Not(Exists)"},
      {"-1", "Negative(1)"},
      {"~+-x", "BitwiseNot(Positive(Negative(x)))"},
      {"a @> b && c", "ArrayOverlap(ArrayContains(a, b), c)"},
      {"a < b", "Less(a, b)"},
      {"a <> b OR c != d", "Or(NotEquals(a, b), NotEquals(c, d))"},
      {"1 << 2 | 3 & 4 >> 5", "RightShift(BitwiseAnd(BitwiseOr(LeftShift(1, 2), 3), 4), 5)"},
      {"5 % 3 / 2", "Divide(Modulus(5, 3), 2)"},
      {"a OR b AND c", "Or(a, And(b, c))"},
      {"a == b", "Equals(a, b)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dump(select_expr(std::string("SELECT ") + c.sql)), c.tree) << c.sql;
}

TEST(Expr, Operands) {
  struct Case {
    const char* sql;
    const char* tree;
  } cases[] = {
      {"(a)", "(a)"},
      {"(a, b)", "(a, b)"},
      {"(SELECT 1)", "Subquery"},
      {"count(*)", "count(*)"},
      {"count(DISTINCT a)", "count(DISTINCT a)"},
      {"f()", "f()"},
      {"f(a,)", "f(a)"},
      {"group_concat(a ORDER BY b)", "group_concat(a ORDER b)"},
      {"'abc'", "'abc'"},
      {"'abc'.x", "'abc'.x"},
      {"true", "TRUE"},
      {"TRUE", "TRUE"},
      {"tRuE", "TRUE"},
      {"false", "FALSE"},
      {"\"true\"", "\"true\""},
      {"t.true", "t.true"},
      {"key", "key"},
      {"replace", "replace"},
      {"like(a, b)", "like(a, b)"},
      {"ARRAY[1, 2]", "array(1, 2)"},
      {"ARRAY[]", "array()"},
      {"array(1, 2)", "array(1, 2)"},
      {"[my col].x", "my col.x"},
      {"[a].b.c", "a.b.c"},
      {"s.t.c", "s.t.c"},
      {"CASE WHEN a THEN b END", "Case(a->b; )"},
      {"CASE x WHEN 1 THEN 2 WHEN 3 THEN 4 ELSE 5 END", "Case(x; 1->2; 3->4; else 5)"},
      {"RAISE(IGNORE)", "Raise(Ignore)"},
      {"RAISE('boom')", "Raise(Abort, 'boom')"},
      {"RAISE(FAIL, 'x' || y)", "Raise(Fail, Concat('x', y))"},
      {"RAISE(ROLLBACK, 'r')", "Raise(Rollback, 'r')"},
      {"CAST(x AS INTEGER)", "Cast(x AS INTEGER)"},
      {"CAST(x AS)", "Cast(x AS )"},
      {"x'00FF'", "x'00FF'"},
      {"NULL", "NULL"},
      {"CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP"},
      {"current_date", "CURRENT_DATE"},
      {"Current_Time", "CURRENT_TIME"},
      {"0x1F", "0x1F"},
      {"1e10", "1e10"},
      {".5", ".5"},
      {"1_000", "1_000"},
      {"DEFAULT", "DEFAULT"},
      {"count(*) FILTER (WHERE x > 0)", "count(*) FILTER Greater(x, 0)"},
      {"max(x) OVER (PARTITION BY y)", "max(x) OVER"},
      {"percentile(0.5) WITHIN GROUP (ORDER BY x)", "percentile(0.5) WITHIN x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dump(select_expr(std::string("SELECT ") + c.sql)), c.tree) << c.sql;
}

TEST(Expr, Errors) {
  struct Case {
    const char* sql;
    const char* expected;  // TK_ names, or <message> for other errors
  } cases[] = {
      {"SELECT a NOT b", "TK_BETWEEN TK_IN TK_MATCH TK_LIKE_KW TK_NULL"},
      {"SELECT a IS DISTINCT b", "TK_FROM"},
      {"SELECT ()",
       "TK_LP TK_CAST TK_CTIME_KW TK_RAISE TK_ID TK_STRING TK_INDEXED TK_JOIN_KW TK_NULL TK_BLOB TK_FLOAT "
       "TK_INTEGER TK_VARIABLE TK_NOT TK_BITNOT TK_PLUS TK_MINUS TK_EXISTS TK_CASE TK_LBRACKET TK_DEFAULT"},
      {"SELECT f(DEFAULT)", "TK_RP"},
      {"SELECT 'abc'(1)", "TK_ID TK_INDEXED TK_JOIN_KW"},
      {"SELECT CASE x ELSE 1 END", "TK_WHEN"},
      {"SELECT CASE a WHEN 1 THEN 2 ;", "TK_END"},
      {"SELECT CASE a WHEN 1 THEN 2", "<incomplete input>"},
      {"SELECT CASE WHEN 1 2 END", "TK_THEN"},
      {"SELECT RAISE(ROLLBACK 'x')", "TK_COMMA"},
      {"SELECT RAISE(IGNORE, 'x')", "TK_RP"},
      {"SELECT RAISE(x, 'y')", "TK_ROLLBACK TK_ABORT TK_FAIL"},
      {"SELECT RAISE 1", "TK_LP"},
      {"SELECT CAST(x)", "TK_AS"},
      {"SELECT EXISTS 1", "TK_LP"},
      {"SELECT a[:2]", "TK_LP TK_CAST TK_CTIME_KW TK_RAISE TK_ID TK_STRING TK_INDEXED TK_JOIN_KW TK_NULL TK_BLOB "
                       "TK_FLOAT TK_INTEGER TK_VARIABLE TK_NOT TK_BITNOT TK_PLUS TK_MINUS TK_EXISTS TK_CASE "
                       "TK_LBRACKET TK_DEFAULT"},
      {"SELECT a[1:]", "TK_LP TK_CAST TK_CTIME_KW TK_RAISE TK_ID TK_STRING TK_INDEXED TK_JOIN_KW TK_NULL TK_BLOB "
                       "TK_FLOAT TK_INTEGER TK_VARIABLE TK_NOT TK_BITNOT TK_PLUS TK_MINUS TK_EXISTS TK_CASE "
                       "TK_LBRACKET TK_DEFAULT"},
      {"SELECT a[1 2]", "TK_RBRACKET"},
      {"SELECT ARRAY[1 2]", "TK_RBRACKET"},
      {"SELECT x IN (1 2)", "TK_RP"},
      {"SELECT x IN (1,", "<incomplete input>"},
      {"SELECT x IN (1", "<incomplete input>"},
      {"SELECT x BETWEEN 1 OR 2", "TK_AND"},
      {"SELECT x COLLATE 1", "TK_ID TK_STRING"},
      {"SELECT x COLLATE", "<incomplete input>"},
      {"SELECT 1 +", "<incomplete input>"},
      {"SELECT (1", "<incomplete input>"},
      {"SELECT ? , ?0", "<variable number must be between ?1 and ?250000>"},
      {"SELECT ?250001", "<variable number must be between ?1 and ?250000>"},
      {"SELECT ?99999999999", "<non-integer positional variable id: number too large to fit in target type>"},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_names(parse_error(c.sql)), c.expected) << c.sql;
}

// A string followed by '(' names the parenthesis in the message, while its span covers the string.
TEST(Expr, StringCalledAsFunction) {
  Error e = parse_error("SELECT 'abc'(1)");
  EXPECT_EQ(e.to_string(), "near \"(\": syntax error");
  const auto& u = e.unexpected();
  EXPECT_EQ(u.got, TK_STRING);
  EXPECT_EQ(u.offset, 12u);
  EXPECT_EQ(u.parsed_offset, (SourceSpan{7, 5}));
  EXPECT_EQ(u.expected_display, "identifier, INDEXED, or JOIN");
}

TEST(Expr, NamesKeepTheirQuoting) {
  ast::Expr e = select_expr("SELECT \"a\"\"b\"");
  const auto& id = std::get<ast::Expr::Id>(e.node);
  EXPECT_EQ(id.name.value, "a\"b");
  EXPECT_EQ(id.name.quote, '"');
  EXPECT_EQ(select_expr("SELECT \"x\""), select_expr("SELECT x"));
  EXPECT_NE(select_expr("SELECT X"), select_expr("SELECT x"));
}

TEST(Expr, BindParameters) {
  struct Case {
    const char* sql;
    std::vector<std::string> vars;
  } cases[] = {
      {"SELECT ?, ?, ?", {"?#1", "?#2", "?#3"}},
      {"SELECT ?5, ?", {"?#5", "?#6"}},
      {"SELECT :a, :b, :a", {":a#1", ":b#2", ":a#1"}},
      {"SELECT :a, @a", {":a#1", "@a#2"}},
      {"SELECT ?2, :x", {"?#2", ":x#3"}},
      {"SELECT :a, :b, :c, ?3, $d", {":a#1", ":b#2", ":c#3", "?#3", "$d#4"}},
      {"SELECT ?007", {"?#7"}},
      {"SELECT ?250000, ?", {"?#250000", "?#250001"}},
  };
  for (const auto& c : cases) {
    ast::Stmt s = parse_stmt(c.sql);
    const auto& core = std::get<ast::OneSelect::Select>(s.get_if<ast::Select>()->body.select.node);
    std::vector<std::string> got;
    for (const auto& col : core.columns) got.push_back(dump(std::get<ast::ResultColumn::Expr>(col.node).expr));
    EXPECT_EQ(got, c.vars) << c.sql;
  }
  // Numbering starts afresh in every command.
  Parser p("SELECT :a, :b; SELECT :b");
  auto first = p.next_cmd();
  auto second = p.next_cmd();
  ASSERT_TRUE(first && *first && second && *second);
  const auto& core = std::get<ast::OneSelect::Select>((*second)->stmt().get_if<ast::Select>()->body.select.node);
  EXPECT_EQ(dump(std::get<ast::ResultColumn::Expr>(core.columns[0].node).expr), ":b#1");
}

TEST(Expr, TermSignedAndCollateReaders) {
  struct Case {
    const char* sql;
    int reader;  // 0 term, 1 signed, 2 collate
    const char* result;  // dump, or <message>, or TK_ list
  } cases[] = {
      {"'abc'", 0, "'abc'"}, {"X'00'", 0, "x'00'"}, {"1.5", 0, "1.5"}, {"NULL", 0, "NULL"},
      {"CURRENT_TIMESTAMP", 0, "CURRENT_TIMESTAMP"}, {"1 + 2", 0, "1"},
      {"abc", 0, "TK_NULL TK_BLOB TK_STRING TK_FLOAT TK_INTEGER TK_CTIME_KW"},
      {"-1", 0, "TK_NULL TK_BLOB TK_STRING TK_FLOAT TK_INTEGER TK_CTIME_KW"},
      {"-5", 1, "Negative(5)"}, {"+5", 1, "Positive(5)"}, {"5", 1, "5"},
      {"-x", 1, "<Expected a numeric literal after unary operator>"},
      {"- 'a'", 1, "<Expected a numeric literal after unary operator>"},
      {"+-5", 1, "<Expected a numeric literal after unary operator>"},
      {"'a'", 1, "TK_FLOAT TK_INTEGER TK_PLUS TK_MINUS"},
      {"COLLATE nocase", 2, "nocase"}, {"COLLATE \"NoCase\"", 2, "\"NoCase\""}, {"COLLATE [my coll]", 2, "my coll"},
      {"COLLATE 1", 2, "TK_ID TK_STRING"}, {"x", 2, "<none>"},
  };
  for (const auto& c : cases) {
    Parser p(c.sql);
    std::string got;
    if (c.reader == 2) {
      auto r = p.parse_collate();
      got = !r ? expected_names(r.error()) : *r ? dump_name(**r) : "<none>";
    } else {
      auto r = c.reader == 0 ? p.parse_term() : p.parse_signed();
      got = r ? dump(*r) : expected_names(r.error());
      if (!r && r.error().kind() == Error::Kind::Custom) got = "<" + r.error().to_string() + ">";
    }
    EXPECT_EQ(got, c.result) << c.sql;
  }
}

}  // namespace
}  // namespace vantu::parser
