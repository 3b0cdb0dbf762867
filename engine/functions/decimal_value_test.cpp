// Exact decimal conversion of every kind of value, with its errors.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "engine/functions/decimal_value.hpp"

namespace vantu::core::functions {
namespace {

// The decimal as "m e-scale" with trailing zeros of m folded into the scale, or the error text.
std::string show(const Result<Decimal>& r) {
  if (!r) return r.error().to_string();
  std::string m = r->m.to_string();
  int64_t s = r->scale;
  while (m.size() > 1 && m.back() == '0') {
    m.pop_back();
    --s;
  }
  if (m == "0" || m == "-0") return "0";
  return m + " e" + std::to_string(-s);
}

TEST(DecimalValue, ConvertsEveryKind) {
  const std::vector<uint8_t> stored = decimal_to_blob(*Decimal::parse("-12.50"));
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value::integer(0), "0"},
      {Value::integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808 e0"},
      {Value::from_f64(0.1), "1 e-1"},  // the shortest digits, not the double's binary expansion
      {Value::from_f64(-2.5e-7), "-25 e-8"},
      {Value::from_f64(1e22), "1 e22"},
      {Value::from_f64(5e-324), "5 e-324"},
      {Value::from_text("123.4500"), "12345 e-2"},
      {Value::from_text("-1e3"), "-1 e3"},
      {Value::from_blob(stored), "-125 e-1"},
      {Value::from_f64(std::numeric_limits<double>::infinity()), "Runtime error: invalid numeric value: Inf"},
      {Value::from_text("x1"), "Runtime error: invalid numeric value: \"x1\""},
      {Value::from_text(" 1"), "Runtime error: invalid numeric value: \" 1\""},
      // Exponents stay within the decimal type's bounds: no giant number is built.
      {Value::from_text("1e999999999"), "Runtime error: invalid numeric value: \"1e999999999\""},
      {Value(), "Runtime error: cannot convert to numeric: \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(show(value_to_bigdecimal(c.v.as_ref())), c.want) << c.v.debug_string();
  EXPECT_FALSE(value_to_bigdecimal(Value::from_blob(std::vector<uint8_t>{9, 9}).as_ref()));
}

}  // namespace
}  // namespace vantu::core::functions
