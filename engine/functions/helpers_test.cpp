// gcd, lcm, repeat, lpad and rpad on the cases their rules single out.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "engine/functions/math.hpp"
#include "engine/functions/string.hpp"

namespace vantu::core::functions {
namespace {

Value T(std::string_view s) { return Value::from_text(s); }
Value I(int64_t i) { return Value::integer(i); }
Value F(double d) { return Value::from_f64(d); }
const Value kNull{};
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::string show(const Result<Value>& r) {
  if (!r) return r.error().to_string();
  if (r->is_null()) return "NULL";
  if (r->is_integer()) return std::to_string(r->as_integer());
  return "'" + std::string(r->as_text()) + "'";
}

TEST(Helpers, GcdLcm) {
  const char* overflow = "Runtime error: integer overflow";
  struct Case { const char* fn; Value a, b; std::string want; } cases[] = {
      {"gcd", I(12), I(18), "6"},     {"gcd", I(-12), I(18), "6"},       {"gcd", I(12), I(-18), "6"},
      {"gcd", I(0), I(0), "0"},       {"gcd", I(0), I(-5), "5"},         {"gcd", I(kMin), I(6), "2"},
      {"gcd", I(6), I(kMin), "2"},    {"gcd", I(kMin), I(0), overflow},  {"gcd", I(0), I(kMin), overflow},
      {"gcd", I(kMin), I(kMin), overflow},
      // The remainder of the smallest integer by -1 would trap.
      {"gcd", I(kMin), I(-1), "1"},   {"gcd", I(-1), I(kMin), "1"},      {"gcd", I(kMin), I(1), "1"},
      {"gcd", T("12"), I(18), "6"},   {"gcd", T(" 12"), I(18), "NULL"},  {"gcd", T("12a"), I(18), "NULL"},
      {"gcd", Value::from_blob(std::vector<uint8_t>{12}), I(18), "NULL"},  {"gcd", kNull, I(18), "NULL"},
      {"gcd", F(12.9), I(18), "6"},   {"gcd", F(HUGE_VAL), I(18), "NULL"},
      // Floats beyond the integer range saturate.
      {"gcd", F(1e300), I(kMax), std::to_string(kMax)},                  {"gcd", F(-1e300), I(2), "2"},
      {"lcm", I(4), I(6), "12"},      {"lcm", I(-4), I(6), "12"},        {"lcm", I(0), I(5), "0"},
      {"lcm", I(4611686018427387904), I(3), overflow},                   {"lcm", I(kMin), I(1), overflow},
      {"lcm", I(1), I(kMin), overflow},                                  {"lcm", I(kMin), I(-1), overflow},
      {"lcm", I(-1), I(kMin), overflow},                                 {"lcm", I(kMin), I(kMin), overflow},
      {"lcm", I(kMax), I(-1), std::to_string(kMax)},                     {"lcm", I(kMin), I(0), "0"},
      {"lcm", I(kMin), I(2), overflow},                                  {"lcm", T("x"), I(2), "NULL"},
  };
  for (auto& c : cases) {
    Result<Value> r = std::string_view(c.fn) == "gcd" ? math::exec_gcd(c.a, c.b) : math::exec_lcm(c.a, c.b);
    EXPECT_EQ(show(r), c.want) << c.fn << "(" << c.a.to_string() << ", " << c.b.to_string() << ")";
  }
}

TEST(Helpers, RepeatAndPad) {
  using string::exec_repeat;
  using string::pad;
  EXPECT_EQ(show(exec_repeat(T("ab"), I(3))), "'ababab'");
  EXPECT_EQ(show(exec_repeat(T("ab"), I(0))), "''");
  EXPECT_EQ(show(exec_repeat(T("ab"), I(-1))), "''");
  EXPECT_EQ(show(exec_repeat(T("ab"), T("3"))), "'ababab'");
  EXPECT_EQ(show(exec_repeat(T("ab"), T(" 3"))), "''");
  EXPECT_EQ(show(exec_repeat(T("ab"), T("3x"))), "''");
  EXPECT_EQ(show(exec_repeat(T("ab"), kNull)), "NULL");
  EXPECT_EQ(show(exec_repeat(kNull, I(3))), "NULL");
  EXPECT_EQ(show(exec_repeat(I(12), I(2))), "'1212'");
  EXPECT_EQ(show(exec_repeat(T("ab"), F(2.9))), "'abab'");
  EXPECT_EQ(show(exec_repeat(T(""), I(kMax))), "''");
  Value fill = T("xy"), none, e = T("\xc3\xa9");
  EXPECT_EQ(show(pad(T("abc"), I(6), &fill, true)), "'xyxabc'");
  EXPECT_EQ(show(pad(T("abc"), I(6), &fill, false)), "'abcxyx'");
  EXPECT_EQ(show(pad(T("abc"), I(5), nullptr, true)), "'  abc'");
  EXPECT_EQ(show(pad(T("abcdef"), I(3), &fill, true)), "'abc'");
  EXPECT_EQ(show(pad(T("abcdef"), I(3), &fill, false)), "'abc'");
  EXPECT_EQ(show(pad(T("abcdef"), I(3), &none, true)), "'abc'");
  EXPECT_EQ(show(pad(T("abc"), I(6), &none, true)), "NULL");
  Value empty = T("");
  EXPECT_EQ(show(pad(T("abc"), I(6), &empty, true)), "'abc'");
  EXPECT_EQ(show(pad(T("abc"), I(0), nullptr, true)), "''");
  EXPECT_EQ(show(pad(T("h\xc3\xa9llo"), I(7), &e, true)), "'\xc3\xa9\xc3\xa9h\xc3\xa9llo'");
  EXPECT_EQ(show(pad(T("h\xc3\xa9llo"), I(2), nullptr, false)), "'h\xc3\xa9'");
  EXPECT_EQ(show(pad(T("abc"), kNull, nullptr, true)), "NULL");
  EXPECT_EQ(show(pad(T("abc"), T("x"), nullptr, true)), "''");
}

// Results past the length limit are refused before anything is allocated for them.
TEST(Helpers, TooBig) {
  const char* too_big = "Runtime error: string or blob too big";
  EXPECT_EQ(show(string::exec_repeat(T("ab"), I(kMax))), too_big);
  EXPECT_EQ(show(string::exec_repeat(T("ab"), I(501), 1000)), too_big);
  EXPECT_EQ(show(string::exec_repeat(T("ab"), I(500), 1000)).size(), 1002u);
  EXPECT_EQ(show(string::pad(T("abc"), I(kMax), nullptr, true)), too_big);
  EXPECT_EQ(show(string::pad(T("abc"), F(1e300), nullptr, false)), too_big);
  EXPECT_EQ(show(string::pad(T("abc"), I(1001), nullptr, false, 1000)), too_big);
  EXPECT_EQ(show(string::pad(T("abc"), I(1000), nullptr, false, 1000)).size(), 1002u);
}

}  // namespace
}  // namespace vantu::core::functions
