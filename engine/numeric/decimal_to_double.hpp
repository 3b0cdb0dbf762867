// The double nearest to a decimal numeral, ties to even: the one conversion behind every reader of
// decimal text (SQL literals, CAST, arithmetic on text, column affinity, JSON numbers).
//
// Each reader checks its own syntax, then hands over what it scanned:
//   1. the significand it accumulated and the decimal exponent that goes with it, and whether that
//      pair is the whole number (no digit dropped while accumulating);
//   2. the numeral itself, unsigned: digits with at most one '.', at least one digit, and an optional
//      exponent ('e' or 'E', an optional sign, at least one digit). "5.", ".5" and "1.e5" are numerals.
// An exact pair small enough for one correctly rounded IEEE operation (a significand up to 2^53 and
// an exponent from -22 to 22) is answered by that operation; any other number is read from the
// numeral by the C++ library's correctly rounded std::from_chars. Magnitudes past the largest
// double give infinity, those below half the smallest subnormal zero.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantu::core {

namespace decimal_detail {
// 10^0 .. 10^22, each exact in a double.
inline constexpr double kExactPowers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
}  // namespace decimal_detail

// The unsigned value of `numeral` (syntax as above, already checked by the caller).
double decimal_numeral_to_f64(std::string_view numeral);

// The unsigned value of the number the caller scanned: `significand` times 10^`exponent` when
// `exact`, else read from `numeral`.
inline double decimal_to_f64(uint64_t significand, int64_t exponent, bool exact, std::string_view numeral) {
  if (exact) {
    if (significand == 0) return 0.0;
    if (significand <= (uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
      const double s = static_cast<double>(significand);
      return exponent >= 0 ? s * decimal_detail::kExactPowers[exponent] : s / decimal_detail::kExactPowers[-exponent];
    }
  }
  return decimal_numeral_to_f64(numeral);
}

}  // namespace vantu::core
