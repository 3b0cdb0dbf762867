// CAST AS NUMERIC, numeric literals, signed numbers and literal equivalence.
#include <string>

#include <gtest/gtest.h>

#include "engine/util/numeric_text.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {
namespace {

std::string show(const std::optional<Value>& v) { return v ? v->debug_string() : "not a number"; }

TEST(CheckedCastTextToNumeric, PrefixAndWholeModes) {
  static const std::string kHuge(400, '9');  // an integer beyond the double range
  struct Case { const char* text; const char* prefix; const char* whole; } cases[] = {
      {"12abc", "Numeric(Integer(12))", "not a number"},
      {" 1e3 ", "Numeric(Integer(1000))", "Numeric(Integer(1000))"},
      {"0x10", "Numeric(Integer(0))", "not a number"},
      {"9223372036854775808", "Numeric(Float(NonNan(9.22337203685478e18)))",
       "Numeric(Float(NonNan(9.22337203685478e18)))"},
      {"3.0", "Numeric(Integer(3))", "Numeric(Integer(3))"},
      {"1.5", "Numeric(Float(NonNan(1.5)))", "Numeric(Float(NonNan(1.5)))"},
      {"-0.0", "Numeric(Integer(0))", "Numeric(Integer(0))"},
      {"1e20", "Numeric(Float(NonNan(1e20)))", "Numeric(Float(NonNan(1e20)))"},
      {"1e", "Numeric(Integer(1))", "not a number"},
      {"1e+", "Numeric(Integer(1))", "not a number"},
      {"1.2.3", "Numeric(Float(NonNan(1.2)))", "not a number"},
      {".", "Numeric(Integer(0))", "Numeric(Integer(0))"},
      {"-.", "Numeric(Integer(0))", "Numeric(Integer(0))"},
      {"", "not a number", "not a number"},
      {"+", "not a number", "not a number"},
      {"e5", "not a number", "not a number"},
      {".e5", "not a number", "not a number"},
      {"abc", "not a number", "not a number"},
      {"\xC2\xA0" "5\xE3\x80\x80", "Numeric(Integer(5))", "Numeric(Integer(5))"},  // no-break and ideographic spaces
      {"2251799813685247.0", "Numeric(Integer(2251799813685247))", "Numeric(Integer(2251799813685247))"},
      {"2251799813685248.0", "Numeric(Float(NonNan(2251799813685248.0)))", "Numeric(Float(NonNan(2251799813685248.0)))"},
      {"-2251799813685248", "Numeric(Integer(-2251799813685248))", "Numeric(Integer(-2251799813685248))"},
      {"-99999999999999999999", "Numeric(Float(NonNan(-1e20)))", "Numeric(Float(NonNan(-1e20)))"},
      {"1e400", "Numeric(Float(NonNan(inf)))", "Numeric(Float(NonNan(inf)))"},
      {"1e-400", "Numeric(Integer(0))", "Numeric(Integer(0))"},
      {kHuge.c_str(), "Null", "Null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(checked_cast_text_to_numeric(c.text, false)), c.prefix) << c.text;
    EXPECT_EQ(show(checked_cast_text_to_numeric(c.text, true)), c.whole) << c.text;
  }
}

TEST(ParseNumericLiteral, DecimalAndHexadecimal) {
  struct Case { const char* text; const char* want; } cases[] = {
      {"42", "Numeric(Integer(42))"},
      {"1_000_000", "Numeric(Integer(1000000))"},
      {"9223372036854775808", "Numeric(Float(NonNan(9.223372036854776e18)))"},
      {"1e3", "Numeric(Float(NonNan(1000.0)))"},
      {"0x1F", "Numeric(Integer(31))"},
      {"0XfF", "Numeric(Integer(255))"},
      {"0xFFFFFFFFFFFFFFFF", "Numeric(Integer(-1))"},
      {"0x8000000000000000", "Numeric(Integer(-9223372036854775808))"},
      {"0x00000000000000001", "Numeric(Integer(1))"},
      {"0x+5", "Numeric(Integer(5))"},
      {"-0x10", "Numeric(Integer(-16))"},
      {"-0xFFFFFFFFFFFFFFFF", "Numeric(Integer(1))"},
      {"-9223372036854775808", "Numeric(Integer(-9223372036854775808))"},
      {".5", "Numeric(Float(NonNan(0.5)))"},
      {"0x", "Parse error: cannot parse integer from empty string"},
      {"0xG", "Parse error: invalid digit found in string"},
      {"0x-1", "Parse error: invalid digit found in string"},
      {"0x10000000000000000", "Parse error: number too large to fit in target type"},
      {"-0x8000000000000000", "Runtime error: integer overflow"},
  };
  for (const auto& c : cases) {
    auto r = parse_numeric_literal(c.text);
    EXPECT_EQ(r ? r->debug_string() : r.error().to_string(), c.want) << c.text;
  }
}

TEST(ParseSignedNumber, OnlyASignAndALiteral) {
  using parser::ast::Expr;
  using parser::ast::Literal;
  using parser::ast::UnaryOperator;
  auto lit = [](const char* t) { return Expr::literal(Literal::numeric(t)); };
  auto unary = [](UnaryOperator op, Expr e) { return Expr{Expr::Unary{op, std::move(e)}}; };
  EXPECT_EQ(parse_signed_number(lit("7"))->debug_string(), "Numeric(Integer(7))");
  EXPECT_EQ(parse_signed_number(unary(UnaryOperator::Positive, lit("7")))->debug_string(), "Numeric(Integer(7))");
  EXPECT_EQ(parse_signed_number(unary(UnaryOperator::Negative, lit("0x10")))->debug_string(), "Numeric(Integer(-16))");
  EXPECT_EQ(parse_signed_number(unary(UnaryOperator::Negative, lit("9223372036854775808")))->debug_string(),
            "Numeric(Integer(-9223372036854775808))");
  const std::string err = "signed-number must follow the format: ([+|-] numeric-literal)";
  EXPECT_EQ(parse_signed_number(unary(UnaryOperator::BitwiseNot, lit("1"))).error().text(), err);
  EXPECT_EQ(parse_signed_number(Expr::literal(Literal::string("'1'"))).error().text(), err);
  EXPECT_EQ(parse_signed_number(unary(UnaryOperator::Negative, unary(UnaryOperator::Negative, lit("1")))).error().text(),
            err);
}

TEST(CmpNumericStrings, SameNumber) {
  struct Case { const char* a; const char* b; bool same; } cases[] = {
      {"1", "1.0", false}, {"1.0", "1.00", true}, {"1e2", "100.0", true}, {"1", "01", true},
      {"abc", "abc", true}, {"abc", "abd", false}, {"1", "abc", false}, {" 1", "1", false},
      {"+5", "5", true},   {"0.1", "1e-1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cmp_numeric_strings(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(ParseF64Exact, CorrectlyRounded) {
  EXPECT_EQ(parse_f64_exact("1.5e300"), 1.5e300);
  EXPECT_EQ(parse_f64_exact("2.2250738585072e-308"), 2.2250738585072e-308);
  EXPECT_EQ(parse_f64_exact("5."), 5.0);
  EXPECT_EQ(parse_f64_exact("-.5"), -0.5);
  EXPECT_EQ(parse_f64_exact("1e999"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_f64_exact("-1e-999"), 0.0);
  EXPECT_FALSE(parse_f64_exact("inf").has_value());
  EXPECT_FALSE(parse_f64_exact("1e").has_value());
  EXPECT_FALSE(parse_f64_exact(".").has_value());
}

}  // namespace
}  // namespace vantu::core
