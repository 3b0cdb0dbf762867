// CAST AS NUMERIC, numeric literals, literal equivalence and declared-type classes.
#include "engine/util/numeric_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <strings.h>

#include "engine/assert.hpp"
#include "engine/numeric/str_to_number.hpp"

namespace vantu::core {

namespace {

bool numeric_text_is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_unicode_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of a white-space character at the start of s (0 when there is none).
size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return is_unicode_white_space(c) ? 1 : 0;
  if ((c & 0xE0) == 0xC0 && s.size() >= 2 && (b(1) & 0xC0) == 0x80) {
    uint32_t cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return is_unicode_white_space(cp) ? 2 : 0;
  }
  if ((c & 0xF0) == 0xE0 && s.size() >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    uint32_t cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return is_unicode_white_space(cp) ? 3 : 0;
  }
  return 0;
}

// Length of a white-space character at the end of s (0 when there is none).
size_t trailing_space_len(std::string_view s) {
  if (s.empty()) return 0;
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 3 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) start--;
  std::string_view tail = s.substr(start);
  return leading_space_len(tail) == tail.size() ? tail.size() : 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (size_t n = leading_space_len(s)) s.remove_prefix(n);
  while (size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

// 10.0^k by binary powering; negative k gives 1 / 10^|k|.
double pow10_binary(int64_t k) {
  uint64_t e = k < 0 ? static_cast<uint64_t>(-k) : static_cast<uint64_t>(k);
  double result = 1.0, base = 10.0;
  while (e) {
    if (e & 1) result *= base;
    base *= base;
    e >>= 1;
  }
  return k < 0 ? 1.0 / result : result;
}

double round_half_away(double x) { return std::round(x); }

}  // namespace

std::optional<double> parse_f64_exact(std::string_view s) {
  size_t i = 0, n = s.size();
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    i++;
  }
  size_t start = i;
  size_t int_digits = 0, frac_digits = 0;
  int64_t lead_pos = 0;  // decimal exponent of the first non-zero digit, roughly
  bool seen_nonzero = false;
  while (i < n && numeric_text_is_digit(s[i])) {
    if (s[i] != '0' && !seen_nonzero) seen_nonzero = true;
    if (seen_nonzero) lead_pos++;
    int_digits++;
    i++;
  }
  if (i < n && s[i] == '.') {
    i++;
    while (i < n && numeric_text_is_digit(s[i])) {
      if (!seen_nonzero) {
        if (s[i] != '0') seen_nonzero = true;
        else lead_pos--;
      }
      frac_digits++;
      i++;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  int64_t exp = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool eneg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      eneg = s[i] == '-';
      i++;
    }
    if (i == n || !numeric_text_is_digit(s[i])) return std::nullopt;
    while (i < n && numeric_text_is_digit(s[i])) {
      exp = std::min<int64_t>(exp * 10 + (s[i] - '0'), 1000000000);
      i++;
    }
    if (eneg) exp = -exp;
  }
  if (i != n) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(s.data() + start, s.data() + n, v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range || res.ptr != s.data() + n) {
    // Beyond the double range: the position of the leading digit tells overflow from underflow.
    v = (seen_nonzero && lead_pos + exp > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return neg ? -v : v;
}

std::optional<Value> checked_cast_text_to_numeric(std::string_view text, bool whole) {
  std::string_view s = trim_unicode(text);
  if (s.empty() || s[0] == 'e' || s[0] == 'E') return std::nullopt;
  if (s.size() >= 2 && s[0] == '.' && (s[1] == 'e' || s[1] == 'E')) return std::nullopt;
  size_t i = 0, n = s.size();
  if (s[0] == '+' || s[0] == '-') i++;
  bool seen_point = false, seen_marker = false;
  while (i < n) {
    char c = s[i];
    if (numeric_text_is_digit(c)) {
      i++;
    } else if (c == '.' && !seen_point && !seen_marker) {
      seen_point = true;
      i++;
    } else if ((c == 'e' || c == 'E') && !seen_marker) {
      seen_marker = true;
      i++;
      if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    } else {
      break;
    }
  }
  std::string_view cand = s.substr(0, i);
  if (cand.empty() || cand == "+" || cand == "-") return std::nullopt;
  bool real = seen_point || seen_marker;
  if (seen_marker) {
    char last = cand.back();
    if (last == 'e' || last == 'E') cand.remove_suffix(1);
    else if (last == '+' || last == '-') cand.remove_suffix(2);
  }
  if (whole && cand.size() != s.size()) return std::nullopt;
  if (!real) {
    if (auto i64 = parse_i64_exact(cand)) return Value::integer(*i64);
    std::optional<double> v = parse_f64_exact(cand);
    VANTU_ASSERT(v.has_value(), "digits must read as a double");
    if (std::isinf(*v)) return Value::null();
    int64_t k = 15 - static_cast<int64_t>(std::ceil(std::log10(std::fabs(*v))));
    double p = pow10_binary(k);
    double r = round_half_away(*v * p) / p;
    return Value::from_f64(r);
  }
  bool has_digit = false;
  for (char c : cand)
    if (numeric_text_is_digit(c)) {
      has_digit = true;
      break;
    }
  double v = 0.0;
  if (has_digit) {
    std::optional<double> pv = parse_f64_exact(cand);
    VANTU_ASSERT(pv.has_value(), "scanned number must read as a double");
    v = *pv;
  }
  if (v == 0.0) return Value::integer(0);
  if (std::isfinite(v) && v >= -2251799813685248.0 && v < 2251799813685248.0 && v == std::trunc(v))
    return Value::integer(static_cast<int64_t>(v));
  return Value::from_f64(v);
}

namespace {

Result<uint64_t> parse_hex_u64(std::string_view s) {
  if (s.empty()) return make_error(NerthError::ParseIntError(ParseIntError::Empty));
  size_t i = 0;
  if (s[0] == '+') {
    i = 1;
    if (s.size() == 1) return make_error(NerthError::ParseIntError(ParseIntError::InvalidDigit));
  }
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return make_error(NerthError::ParseIntError(ParseIntError::InvalidDigit));
    if (v >> 60) overflow = true;
    v = (v << 4) | d;
  }
  if (overflow) return make_error(NerthError::ParseIntError(ParseIntError::PosOverflow));
  return v;
}

}  // namespace

Result<Value> parse_numeric_literal(std::string_view text) {
  // Plain decimal digits that fit an integer, the usual literal, are read first: such a text has
  // no separator and no hexadecimal prefix, so the rules below would read the same value.
  if (auto i = parse_i64_exact(text)) return Value::integer(*i);
  std::string without_separators;
  if (text.find('_') != std::string_view::npos) {
    without_separators.reserve(text.size());
    for (char c : text)
      if (c != '_') without_separators += c;
    text = without_separators;
  }
  if (text.starts_with("0x") || text.starts_with("0X")) {
    uint64_t v = TRY(parse_hex_u64(text.substr(2)));
    return Value::integer(static_cast<int64_t>(v));
  }
  if (text.starts_with("-0x") || text.starts_with("-0X")) {
    uint64_t v = TRY(parse_hex_u64(text.substr(3)));
    if (v == 0x8000000000000000ULL) return make_error(NerthError::IntegerOverflow());
    return Value::integer(-static_cast<int64_t>(v));
  }
  if (auto i = parse_i64_exact(text)) return Value::integer(*i);
  auto f = str_to_f64(text);
  if (f && (f->kind == ParsedFloat::Kind::Real || f->kind == ParsedFloat::Kind::Integral))
    return Value::from_f64(f->value);
  VANTU_PANIC("internal error: entered unreachable code");
}

bool cmp_numeric_strings(std::string_view a, std::string_view b) {
  struct Num {
    bool is_int;
    int64_t i;
    double f;
  };
  auto read = [](std::string_view s) -> std::optional<Num> {
    if (auto i = parse_i64_exact(s)) return Num{true, *i, 0};
    if (auto f = parse_f64_exact(s)) return Num{false, 0, *f};
    return std::nullopt;
  };
  auto x = read(a), y = read(b);
  if (x && y) {
    if (x->is_int && y->is_int) return x->i == y->i;
    if (!x->is_int && !y->is_int) return x->f == y->f;
    return false;
  }
  return a == b;
}

std::pair<Type, bool> type_from_name(std::string_view name) {
  if (name.empty()) return {Type::Blob, false};
  if (name.size() == 7 && strncasecmp(name.data(), "INTEGER", 7) == 0) return {Type::Integer, true};
  if (name.size() < 3) return {Type::Numeric, false};
  auto eq_at = [&](size_t pos, const char* w, size_t len) {
    return pos + len <= name.size() && strncasecmp(name.data() + pos, w, len) == 0;
  };
  for (size_t i = 0; i + 3 <= name.size(); i++)
    if (eq_at(i, "INT", 3)) return {Type::Integer, false};
  for (size_t i = 0; i + 4 <= name.size(); i++) {
    if (eq_at(i, "BLOB", 4)) return {Type::Blob, false};
    if (eq_at(i, "CLOB", 4) || eq_at(i, "CHAR", 4) || eq_at(i, "TEXT", 4)) return {Type::Text, false};
    if (eq_at(i, "DOUB", 4) || eq_at(i, "FLOA", 4) || eq_at(i, "REAL", 4)) return {Type::Real, false};
  }
  return {Type::Numeric, false};
}

std::optional<int64_t> parse_decimal_int64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t mag = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (mag > (std::numeric_limits<uint64_t>::max() - (c - '0')) / 10) return std::nullopt;
    mag = mag * 10 + static_cast<uint64_t>(c - '0');
  }
  if (neg) {
    if (mag > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(mag);
}

}  // namespace vantu::core
