// Arithmetic, exact order and text conversions of numbers.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/numeric/float_format.hpp"
#include "engine/numeric/numeric.hpp"
#include "engine/numeric/str_to_number.hpp"
#include "engine/types/value.hpp"

namespace vantu::core {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const double kInf = std::numeric_limits<double>::infinity();

Numeric I(int64_t i) { return Numeric::Integer(i); }
Numeric F(double f) { return Numeric::Float(NonNan::unchecked(f)); }

// "I:5", "F:2.5" (shortest), or "none".
std::string show(std::optional<Numeric> n) {
  if (!n) return "none";
  if (n->is_integer()) return "I:" + std::to_string(n->as_integer());
  return "F:" + format_float_exact(n->as_float_raw());
}

TEST(Numeric, Arithmetic) {
  enum Op { Add, Sub, Mul, Div };
  struct Case { Numeric l; Op op; Numeric r; const char* want; } cases[] = {
      {I(kMax), Add, I(1), "F:9223372036854776000"},
      {I(kMin), Sub, I(1), "F:-9223372036854776000"},
      {I(3037000500), Mul, I(3037000500), "F:9223372037000250000"},
      {I(kMin), Div, I(-1), "F:9223372036854776000"},
      {I(7), Div, I(2), "I:3"},
      {I(-7), Div, I(2), "I:-3"},
      {I(7), Div, I(-2), "I:-3"},
      {I(1), Div, I(0), "none"},
      {F(1.0), Div, F(0.0), "none"},
      {I(1), Div, F(0.0), "none"},
      {F(1.0), Div, F(-0.0), "none"},
      {I(0), Div, I(0), "none"},
      {F(1e308), Mul, I(10), "F:inf"},
      {F(kInf), Sub, F(kInf), "none"},
      {F(0.0), Mul, F(kInf), "none"},
      {I(2), Add, F(0.5), "F:2.5"},
      {F(2.0), Add, I(2), "F:4"},
      {I(kMax), Sub, I(-1), "F:9223372036854776000"},
      {I(kMax), Mul, I(-1), "I:-9223372036854775807"},
      {I(5), Sub, I(7), "I:-2"},
  };
  for (const auto& c : cases) {
    std::optional<Numeric> got;
    switch (c.op) {
      case Add: got = Numeric::checked_add(c.l, c.r); break;
      case Sub: got = Numeric::checked_sub(c.l, c.r); break;
      case Mul: got = Numeric::checked_mul(c.l, c.r); break;
      case Div: got = Numeric::checked_div(c.l, c.r); break;
    }
    EXPECT_EQ(show(got), c.want) << c.l.debug_string() << " op" << c.op << " " << c.r.debug_string();
  }
}

TEST(Numeric, ExactOrderAcrossIntegersAndFloats) {
  struct Case { Numeric a, b; int want; } cases[] = {
      {I(2), F(2.0), 0},
      {I(2), F(2.5), -1},
      {I(2), F(1.9), 1},
      {I(-1), F(-1.5), 1},
      {I(9007199254740993), F(9007199254740992.0), 1},
      {I(kMax), F(9223372036854775808.0), -1},
      {I(kMin), F(-9223372036854775808.0), 0},
      {I(kMin), F(-9223372036854777856.0), 1},
      {I(kMin), F(-kInf), 1},
      {I(kMax), F(kInf), -1},
      {F(-0.0), F(0.0), 0},
      {F(-0.0), I(0), 0},
      {F(-kInf), F(-1e308), -1},
      {I(3), I(4), -1},
      {F(0.5), I(0), 1},
      {F(-0.5), I(0), -1},
  };
  for (const auto& c : cases) {
    auto o = Numeric::cmp(c.a, c.b);
    int got = o < 0 ? -1 : o > 0 ? 1 : 0;
    EXPECT_EQ(got, c.want) << c.a.debug_string() << " vs " << c.b.debug_string();
    auto back = Numeric::cmp(c.b, c.a);
    EXPECT_EQ(back < 0 ? -1 : back > 0 ? 1 : 0, -c.want);
  }
  EXPECT_TRUE(I(1) == F(1.0));
}

TEST(Numeric, NonNanAndDebugForms) {
  EXPECT_FALSE(NonNan::from(std::nan("")).has_value());
  EXPECT_FALSE(Numeric::from_f64(std::nan("")).has_value());
  struct Case { double x; const char* display; const char* debug; } cases[] = {
      {1.0, "1", "NonNan(1.0)"},
      {1e-7, "0.0000001", "NonNan(1e-7)"},
      {1e21, "1000000000000000000000", "NonNan(1e21)"},
      {-0.0, "-0", "NonNan(-0.0)"},
      {kInf, "inf", "NonNan(inf)"},
      {-kInf, "-inf", "NonNan(-inf)"},
      {2.5, "2.5", "NonNan(2.5)"},
      {123.456, "123.456", "NonNan(123.456)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NonNan::unchecked(c.x).to_string(), c.display);
    EXPECT_EQ(NonNan::unchecked(c.x).debug_string(), c.debug);
  }
  EXPECT_EQ(I(5).debug_string(), "Integer(5)");
  EXPECT_EQ(F(2.5).debug_string(), "Float(NonNan(2.5))");
}

TEST(Numeric, FromText) {
  struct Case { const char* text; const char* want; } cases[] = {
      {"12abc", "I:12"}, {"1e3", "F:1000"}, {"9223372036854775808", "F:9223372036854776000"},
      {"abc", "I:0"},    {"0x10", "I:0"},     {"-0", "I:0"},
      {"", "I:0"},       {"1.5e3x", "F:1500"}, {" 42 ", "I:42"},
      {"-9223372036854775808", "I:-9223372036854775808"}, {"9223372036854775807", "I:9223372036854775807"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(Numeric::from(c.text)), c.want) << c.text;
}

TEST(Numeric, FromValueAndNullableInteger) {
  const uint8_t forty_two[] = {'4', '2'};
  const uint8_t bad_utf8[] = {'7', 0xFF};
  EXPECT_EQ(show(Numeric::from_value(Value::null())), "none");
  EXPECT_EQ(show(Numeric::from_value(Value::from_f64(2.5))), "F:2.5");
  EXPECT_EQ(show(Numeric::from_value(Value::from_text("12abc"))), "I:12");
  EXPECT_EQ(show(Numeric::from_value(Value::from_blob(forty_two))), "I:42");
  EXPECT_EQ(show(Numeric::from_value(Value::from_blob(bad_utf8))), "I:7");

  struct Case { Value v; std::optional<int64_t> want; } cases[] = {
      {Value::null(), std::nullopt},
      {Value::integer(-5), -5},
      {Value::from_f64(-2.9), -2},
      {Value::from_f64(1e300), kMax},
      {Value::from_f64(-1e300), kMin},
      {Value::from_f64(9223372036854775808.0), kMax},
      {Value::from_text("9223372036854775808"), kMax},
      {Value::from_text("-99999999999999999999"), kMin},
      {Value::from_text("0x10"), 0},
      {Value::from_text("12.9"), 12},
      {Value::from_text("1e3"), 1},
      {Value::from_text(" +7 "), 7},
      {Value::from_blob(forty_two), 42},
  };
  for (const auto& c : cases) EXPECT_EQ(NullableInteger::from(c.v).to_optional(), c.want) << c.v.debug_string();
}

TEST(StrToI64Checked, LeadingInteger) {
  struct Case { const char* text; int64_t want; bool overflow; } cases[] = {
      {"  42  ", 42, false}, {"12abc", 12, false}, {"1e3", 1, false}, {"12.9", 12, false}, {"-", 0, false},
      {"abc", 0, false},     {"+7", 7, false},     {"", 0, false},    {"\x0b" "5", 5, false},
      {"-9223372036854775808", kMin, false},      {"9223372036854775808", kMax, true},
      {"-9223372036854775809", kMin, true},       {"0009", 9, false},
  };
  for (const auto& c : cases) {
    CheckedI64 r = str_to_i64_checked(c.text);
    EXPECT_EQ(r.overflowed(), c.overflow) << c.text;
    EXPECT_EQ(r.clamped(), c.want) << c.text;
  }
  EXPECT_EQ(str_to_i64_checked("9223372036854775808").sign(), OverflowSign::Positive);
  EXPECT_EQ(str_to_i64_checked("-9223372036854775809").sign(), OverflowSign::Negative);
}

TEST(FloatFormat, ScientificAndExactRoundTrip) {
  EXPECT_EQ(format_float_scientific(3.141592653589793, 19), "3.141592653589793116e-00");
  EXPECT_EQ(format_float_scientific(1.0, 15), "1.0e-00");
  EXPECT_EQ(format_float_scientific(1e100, 15), "1.0e+100");
  EXPECT_EQ(format_float_scientific(-kInf, 15), "-Inf");
  EXPECT_EQ(format_float(std::nan("")), "");
  std::string s = "x=";
  append_format_float(s, 2.0);
  EXPECT_EQ(s, "x=2.0");
  DecomposedFloat d = decompose_float(9.5, 1);
  EXPECT_STREQ(d.digits, "1");  // carry out of the first digit
  EXPECT_EQ(d.exponent, 1);
  EXPECT_EQ(format_float_shortest(1e16), "1e16");
  EXPECT_EQ(format_float_shortest(1.5e-5), "1.5e-5");
  EXPECT_EQ(format_float_shortest(0.0001), "0.0001");
  EXPECT_EQ(format_float_shortest(123456.0), "123456.0");
}

}  // namespace
}  // namespace vantu::core
