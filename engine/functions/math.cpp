// gcd and lcm (see math.hpp).
#include "engine/functions/math.hpp"

#include <cmath>
#include <limits>

#include "engine/numeric/str_to_number.hpp"

namespace vantu::core::functions::math {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Euclid's algorithm after the smallest integer is reduced by the other value; none when the result
// would be 2^63.
std::optional<int64_t> gcd_of(int64_t a, int64_t b) {
  if (a == kMin || b == kMin) {
    if ((a == kMin && b == kMin) || a == 0 || b == 0) return std::nullopt;
    // The remainder by -1 is 0 but would trap as a division.
    if (a == kMin) a = (b == -1 || b == 1) ? 0 : a % b;
    else b = (a == -1 || a == 1) ? 0 : b % a;
  }
  while (b != 0) {
    int64_t r = a % b;
    a = b;
    b = r;
  }
  return a < 0 ? -a : a;
}

}  // namespace

std::optional<int64_t> value_as_i64(const Value& v) {
  switch (v.value_type()) {
    case ValueType::Integer: return v.as_integer();
    case ValueType::Float: {
      double f = v.as_float_raw();
      if (std::isinf(f)) return std::nullopt;
      if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
      if (f <= -9223372036854775808.0) return kMin;
      return static_cast<int64_t>(f);
    }
    case ValueType::Text: return parse_i64_exact(v.as_text());
    default: return std::nullopt;
  }
}

Result<Value> exec_gcd(const Value& av, const Value& bv) {
  std::optional<int64_t> a = value_as_i64(av), b = value_as_i64(bv);
  if (!a || !b) return Value::null();
  std::optional<int64_t> g = gcd_of(*a, *b);
  if (!g) return std::unexpected(NerthError::IntegerOverflow());
  return Value::integer(*g);
}

Result<Value> exec_lcm(const Value& av, const Value& bv) {
  std::optional<int64_t> a = value_as_i64(av), b = value_as_i64(bv);
  if (!a || !b) return Value::null();
  if (*a == 0 || *b == 0) return Value::integer(0);
  std::optional<int64_t> g = gcd_of(*a, *b);
  if (!g || *b == kMin) return std::unexpected(NerthError::IntegerOverflow());
  int64_t product;
  if (__builtin_mul_overflow(*a / *g, *b < 0 ? -*b : *b, &product) || product == kMin)
    return std::unexpected(NerthError::IntegerOverflow());
  return Value::integer(product < 0 ? -product : product);
}

}  // namespace vantu::core::functions::math
