// Affinity of type names, conversions by affinity, and the affinity reader of text.
#include "engine/vdbe/affinity.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "engine/numeric/decimal_to_double.hpp"
#include "engine/numeric/float_format.hpp"

namespace vantu::core {

const char* affinity_name(Affinity a) {
  switch (a) {
    case Affinity::Blob: return "Blob";
    case Affinity::Text: return "Text";
    case Affinity::Numeric: return "Numeric";
    case Affinity::Integer: return "Integer";
    case Affinity::Real: return "Real";
  }
  return "Blob";
}

TypeWords scan_type_words(std::string_view name) {
  // One pass over the name: the last four bytes, ASCII upper-cased, sit in `window`; a keyword can
  // only end on its own last letter, so only those bytes compare the window.
  constexpr auto word = [](const char (&w)[5]) {
    return uint32_t(uint8_t(w[0])) << 24 | uint32_t(uint8_t(w[1])) << 16 | uint32_t(uint8_t(w[2])) << 8 | uint8_t(w[3]);
  };
  constexpr uint32_t kInt = uint32_t('I') << 16 | uint32_t('N') << 8 | 'T';
  TypeWords w;
  uint32_t window = 0;
  for (const char ch : name) {
    uint8_t c = static_cast<uint8_t>(ch);
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    window = window << 8 | c;
    switch (c) {
      case 'T':
        if ((window & 0xFFFFFF) == kInt) w.is_int = true;
        else if (window == word("TEXT")) w.is_text = true;
        break;
      case 'R': w.is_text |= window == word("CHAR"); break;
      case 'B':
        if (window == word("CLOB")) w.is_text = true;
        else if (window == word("BLOB")) w.is_blob = true;
        else if (window == word("DOUB")) w.is_real = true;
        break;
      case 'L': w.is_real |= window == word("REAL"); break;
      case 'A': w.is_real |= window == word("FLOA"); break;
      default: break;
    }
  }
  return w;
}

// The flags read in the rules' order of precedence.
Affinity affinity_of_type_words(const TypeWords& w, bool empty_name) {
  if (w.is_int) return Affinity::Integer;
  if (w.is_text) return Affinity::Text;
  if (w.is_blob || empty_name) return Affinity::Blob;
  if (w.is_real) return Affinity::Real;
  return Affinity::Numeric;
}

Affinity affinity_of_type_name(std::string_view name) { return affinity_of_type_words(scan_type_words(name), name.empty()); }

bool affinity_string_needs_conversion(std::string_view affinities) {
  for (char c : affinities)
    if (c >= 'B' && c <= 'E') return true;
  return false;
}

namespace {

bool is_affinity_space(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
bool affinity_is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

Value number_text(const Value& v) {
  if (v.is_integer()) return Value::from_text(fmt::format("{}", v.as_integer()));
  return Value::from_text(format_float(v.as_float_raw()));
}

Value numeric_value(Numeric n) { return Value::numeric(n); }

}  // namespace

ParsedNumber create_result_from_significand(const ScannedDecimal& d, int sign, bool seen_point, bool seen_exponent,
                                            ParsedNumberKind kind) {
  const uint64_t s = d.significand;
  const int32_t e = d.exponent;
  if (s == 0 && d.exact) {
    if (kind == ParsedNumberKind::Integral) return {kind, Numeric::Integer(0)};
    return {kind, Numeric::Float(NonNan::unchecked(0.0))};
  }
  // The smallest 64-bit integer is written with a significand of 2^63: it is still an integer.
  if (sign < 0 && s == (1ULL << 63) && e == 0 && d.exact && !seen_point && !seen_exponent)
    return {kind, Numeric::Integer(std::numeric_limits<int64_t>::min())};
  if (s >= (1ULL << 63) || e != 0 || !d.exact || seen_point || seen_exponent) {
    double v = decimal_to_f64(s, e, d.exact, d.numeral);
    if (sign < 0) v = -v;
    return {kind, Numeric::Float(NonNan::unchecked(v))};
  }
  int64_t i = static_cast<int64_t>(s);
  return {kind, Numeric::Integer(sign < 0 ? -i : i)};
}

ParsedNumber try_for_float(std::span<const uint8_t> t) {
  const ParsedNumber not_number{ParsedNumberKind::NotNumber, std::nullopt};
  size_t i = 0, n = t.size();
  while (i < n && is_affinity_space(t[i])) i++;
  if (i == n) return not_number;
  int sign = 1;
  if (t[i] == '+' || t[i] == '-') {
    if (t[i] == '-') sign = -1;
    i++;
    if (i == n) return not_number;
  }
  constexpr uint64_t kBound = 0x1999999999999999ULL;
  const char* const text = reinterpret_cast<const char*>(t.data());
  const size_t start = i;
  ScannedDecimal d;
  // The numeral read so far (the mantissa, then with its exponent once that is whole).
  const auto upto = [&](size_t end) {
    d.numeral = std::string_view(text + start, end - start);
    return d;
  };
  bool int_digits = false, seen_point = false, seen_exp = false;
  while (i < n && affinity_is_digit(t[i])) {
    int_digits = true;
    if (d.significand < kBound) {
      d.significand = d.significand * 10 + (t[i] - '0');
    } else {
      d.exponent++;
      d.exact = false;
    }
    i++;
  }
  if (i == n) return create_result_from_significand(upto(i), sign, false, false, ParsedNumberKind::Integral);
  if (t[i] == '.') {
    if (i + 1 < n && affinity_is_digit(t[i + 1])) {
      seen_point = true;
      i++;
      while (i < n && affinity_is_digit(t[i])) {
        if (d.significand < kBound) {
          d.significand = d.significand * 10 + (t[i] - '0');
          d.exponent--;
        } else {
          d.exact = false;
        }
        i++;
      }
      if (i == n) return create_result_from_significand(upto(i), sign, true, false, ParsedNumberKind::Real);
    } else if (int_digits) {
      seen_point = true;
      i++;
    } else {
      return not_number;
    }
  } else if (!int_digits) {
    return not_number;
  }
  const size_t mantissa_end = i;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    if (i == n) return create_result_from_significand(upto(mantissa_end), sign, seen_point, true, ParsedNumberKind::Prefix);
    int esign = 1;
    if (t[i] == '+' || t[i] == '-') {
      if (t[i] == '-') esign = -1;
      i++;
    }
    if (i == n || !affinity_is_digit(t[i])) {
      return create_result_from_significand(upto(mantissa_end), sign, seen_point, false, ParsedNumberKind::Prefix);
    }
    int32_t x = 0;
    while (i < n && affinity_is_digit(t[i])) {
      x = x < 10000 ? x * 10 + (t[i] - '0') : 10000;  // beyond, only the numeral is read
      i++;
    }
    seen_exp = true;
    d.exponent += esign * x;
  }
  const size_t numeral_end = i;
  while (i < n && is_affinity_space(t[i])) i++;
  if (i < n) return create_result_from_significand(upto(numeral_end), sign, seen_point, seen_exp, ParsedNumberKind::Prefix);
  ParsedNumberKind k = (seen_point || seen_exp) ? ParsedNumberKind::Real : ParsedNumberKind::Integral;
  return create_result_from_significand(upto(numeral_end), sign, seen_point, seen_exp, k);
}

std::optional<Value> affinity_convert(Affinity a, const Value& v) {
  switch (a) {
    case Affinity::Blob: return std::nullopt;
    case Affinity::Text:
      if (v.is_numeric()) return number_text(v);
      return std::nullopt;
    case Affinity::Numeric:
    case Affinity::Integer: {
      if (!v.is_text()) return std::nullopt;
      ParsedNumber p = try_for_float(v.as_text());
      if (p.kind == ParsedNumberKind::Integral || p.kind == ParsedNumberKind::Real) return numeric_value(*p.value);
      return std::nullopt;
    }
    case Affinity::Real: {
      if (v.is_integer()) return Value::from_f64(static_cast<double>(v.as_integer()));
      if (!v.is_text()) return std::nullopt;
      ParsedNumber p = try_for_float(v.as_text());
      if (p.kind == ParsedNumberKind::Integral || p.kind == ParsedNumberKind::Real)
        return Value::from_f64(p.value->to_f64());
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<Value> affinity_convert_for_compare(Affinity a, const Value& v) {
  switch (a) {
    case Affinity::Numeric:
    case Affinity::Integer:
    case Affinity::Real: {
      if (!v.is_text()) return std::nullopt;
      ParsedNumber p = try_for_float(v.as_text());
      if (p.kind == ParsedNumberKind::Integral || p.kind == ParsedNumberKind::Real) return numeric_value(*p.value);
      return std::nullopt;
    }
    case Affinity::Text: return affinity_convert(Affinity::Text, v);
    case Affinity::Blob: return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// A float that holds an integer exactly, excluding the two doubles at the ends of the 64-bit range.
std::optional<int64_t> exact_float_to_int(double f) {
  if (!(f > -9223372036854775808.0 && f < 9223372036854775808.0)) return std::nullopt;
  if (f == -9223372036854775808.0) return std::nullopt;
  int64_t i = static_cast<int64_t>(f);
  if (static_cast<double>(i) != f) return std::nullopt;
  return i;
}

}  // namespace

void apply_affinity(Value& v, Affinity a) {
  switch (a) {
    case Affinity::Blob: return;
    case Affinity::Text:
      if (v.is_numeric()) v = number_text(v);
      return;
    case Affinity::Real:
      if (v.is_integer()) {
        v = Value::from_f64(static_cast<double>(v.as_integer()));
      } else if (v.is_float()) {
        // A REAL value keeps no negative zero: a whole real stands for the integer it equals, and
        // zero has no sign (-0.0 stored in a REAL column reads back as 0.0).
        if (v.as_float_raw() == 0.0) v = Value::from_f64(0.0);
      } else if (v.is_text()) {
        ParsedNumber p = try_for_float(v.as_text());
        if (p.kind == ParsedNumberKind::Integral || p.kind == ParsedNumberKind::Real)
          v = Value::from_f64(p.value->to_f64());
      }
      return;
    case Affinity::Numeric:
    case Affinity::Integer: {
      if (v.is_float()) {
        if (auto i = exact_float_to_int(v.as_float_raw())) v = Value::integer(*i);
        return;
      }
      if (!v.is_text()) return;
      std::string_view s = v.as_text();
      size_t b = 0, e = s.size();
      while (b < e && is_affinity_space(static_cast<uint8_t>(s[b]))) b++;
      while (e > b && is_affinity_space(static_cast<uint8_t>(s[e - 1]))) e--;
      s = s.substr(b, e - b);
      if (s.starts_with("0x")) return;
      ParsedNumber p = try_for_float(s);
      if (p.kind != ParsedNumberKind::Integral && p.kind != ParsedNumberKind::Real) return;
      Numeric n = *p.value;
      if (n.is_float()) {
        double f = n.as_float_raw();
        if (std::isnan(f)) {
          v = Value::null();
        } else if (auto i = exact_float_to_int(f)) {
          v = Value::integer(*i);
        } else {
          v = Value::real(NonNan::unchecked(f));
        }
      } else {
        v = Value::integer(n.as_integer());
      }
      return;
    }
  }
}

}  // namespace vantu::core
