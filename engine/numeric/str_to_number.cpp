// The arithmetic readers of text: str_to_f64 and str_to_i64_checked.
#include "engine/numeric/str_to_number.hpp"

#include <cmath>
#include <limits>

#include "engine/numeric/decimal_to_double.hpp"

namespace vantu::core {

namespace {
std::string_view trim_f64_space(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_f64_space(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && is_f64_space(static_cast<unsigned char>(s[e - 1]))) e--;
  return s.substr(b, e - b);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<ParsedFloat> str_to_f64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Most texts have no space at either end: two tests, and no call.
  std::string_view s = text;
  if (is_f64_space(static_cast<unsigned char>(s.front())) || is_f64_space(static_cast<unsigned char>(s.back()))) {
    s = trim_f64_space(s);
    if (s.empty()) return std::nullopt;
  }
  size_t i = 0, n = s.size();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i++;
    if (i == n) return std::nullopt;
  }
  // The significand of the first 19 or so digits and its decimal exponent; `exact` while no digit
  // has been left out of it. A text of at most 19 characters past the sign has at most 19 digits,
  // which all fit: its loops need not ask.
  constexpr uint64_t kBound = 0x1999999999999999ULL;  // below it, ten times plus a digit fits
  const size_t start = i;
  uint64_t sig = 0;
  int64_t d = 0;
  bool int_digits = false, exact = true, real = false;
  const auto digits = [&]<bool kFits>() __attribute__((always_inline)) {
    while (i < n && is_digit(s[i])) {
      if (kFits || sig < kBound) {
        sig = sig * 10 + static_cast<uint64_t>(s[i] - '0');
      } else {
        exact = false;
        d++;
      }
      i++;
    }
    int_digits = i > start;
    if (i < n && s[i] == '.') {
      i++;
      if (int_digits || (i < n && is_digit(s[i]))) real = true;
      while (i < n && is_digit(s[i])) {
        if (kFits || sig < kBound) {
          sig = sig * 10 + static_cast<uint64_t>(s[i] - '0');
          d--;
        } else {
          exact = false;
        }
        i++;
      }
    }
  };
  if (n - start <= 19) digits.template operator()<true>();
  else digits.template operator()<false>();
  if (!int_digits && !real) return std::nullopt;
  size_t numeral_end = i;
  bool exp_valid = true;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    int64_t esign = 1;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      if (s[i] == '-') esign = -1;
      i++;
    }
    if (i < n && is_digit(s[i])) {
      int64_t x = 0;
      while (i < n && is_digit(s[i])) {
        x = std::min<int64_t>(x * 10 + (s[i] - '0'), 1000);  // beyond, only the numeral is read
        i++;
      }
      d += esign * x;
      real = true;
      numeral_end = i;
    } else {
      exp_valid = false;
    }
  }
  const double magnitude = decimal_to_f64(sig, d, exact, s.substr(start, numeral_end - start));
  const double v = negative ? -magnitude : magnitude;
  bool whole = exp_valid && i == n;
  ParsedFloat::Kind k = whole ? (real ? ParsedFloat::Kind::Real : ParsedFloat::Kind::Integral)
                              : (real ? ParsedFloat::Kind::RealPrefix : ParsedFloat::Kind::IntegralPrefix);
  return ParsedFloat{k, v};
}

int64_t CheckedI64::clamped() const {
  if (!overflowed()) return value();
  return sign() == OverflowSign::Positive ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

CheckedI64 str_to_i64_checked(std::string_view text) {
  std::string_view s = trim_f64_space(text);
  if (s.empty()) return {int64_t{0}};
  size_t i = 0, n = s.size();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i++;
  } else if (!is_digit(s[0])) {
    return {int64_t{0}};
  }
  if (i == n || !is_digit(s[i])) return {int64_t{0}};
  // Accumulate the magnitude as a negative number so that the smallest integer is reachable.
  int64_t acc = 0;
  for (; i < n && is_digit(s[i]); i++) {
    int64_t digit = s[i] - '0';
    if (__builtin_mul_overflow(acc, int64_t{10}, &acc) || __builtin_sub_overflow(acc, digit, &acc)) {
      return {neg ? OverflowSign::Negative : OverflowSign::Positive};
    }
  }
  if (!neg) {
    if (acc == std::numeric_limits<int64_t>::min()) return {OverflowSign::Positive};
    return {-acc};
  }
  return {acc};
}

std::optional<int64_t> parse_i64_exact(std::string_view s) {
  size_t i = 0, n = s.size();
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    i++;
  }
  if (i == n) return std::nullopt;
  int64_t acc = 0;
  for (; i < n; i++) {
    if (!is_digit(s[i])) return std::nullopt;
    if (__builtin_mul_overflow(acc, int64_t{10}, &acc) || __builtin_sub_overflow(acc, int64_t{s[i] - '0'}, &acc))
      return std::nullopt;
  }
  if (!neg) {
    if (acc == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return -acc;
  }
  return acc;
}

}  // namespace vantu::core
