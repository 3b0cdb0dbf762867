// The slow half of decimal_to_f64: a numeral of any length and exponent, read by std::from_chars
// (libstdc++'s is correctly rounded for every input: an Eisel-Lemire step with an exact big-number
// fallback), with the out-of-range answers (which it leaves to the caller) made infinity or zero.
#include "engine/numeric/decimal_to_double.hpp"

#include <charconv>
#include <limits>
#include <system_error>

namespace vantu::core {

namespace {

// Whether a numeral whose value is out of the double range is at least 1 (so it overflowed; an
// underflowed one is below 1): the decimal position of its first non-zero digit plus its exponent.
bool at_least_one(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  int64_t int_len = 0, digits = 0, first_non_zero = -1;
  bool in_fraction = false;
  for (; i < n && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) ++int_len;
    if (first_non_zero < 0 && s[i] != '0') first_non_zero = digits;
    ++digits;
  }
  if (first_non_zero < 0) return false;
  // The exponent, saturated far beyond any numeral's length.
  int64_t exp = 0;
  bool negative = false;
  if (i < n) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    for (; i < n; ++i) exp = exp < (int64_t{1} << 50) ? exp * 10 + (s[i] - '0') : exp;
  }
  return int_len - 1 - first_non_zero + (negative ? -exp : exp) >= 0;
}

}  // namespace

double decimal_numeral_to_f64(std::string_view numeral) {
  double v = 0;
  const auto r = std::from_chars(numeral.data(), numeral.data() + numeral.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range)
    return at_least_one(numeral) ? std::numeric_limits<double>::infinity() : 0.0;
  return v;
}

}  // namespace vantu::core
