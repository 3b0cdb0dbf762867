// Text, numeric, CAST and encoding bodies of the built-in scalar functions (see scalar.hpp).
#include "engine/functions/scalar.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "engine/assert.hpp"

#include "engine/numeric/float_format.hpp"
#include "engine/numeric/str_to_number.hpp"
#include "engine/util/numeric_text.hpp"
#include "engine/vdbe/affinity.hpp"

namespace vantu::core::functions {

namespace {

constexpr int64_t kMaxBlob = 1000000000;

// The code point at s[i] and its byte length; a malformed or cut sequence reads as U+FFFD of one byte.
std::pair<char32_t, size_t> decode_utf8(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, len};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view cut_at_nul(std::string_view s) {
  auto p = s.find('\0');
  return p == std::string_view::npos ? s : s.substr(0, p);
}

Value text(std::string_view s) { return Value::from_text(s); }

int64_t saturating_trunc(double f) {
  if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// The strict numeric reading: NULL and blobs none; a text only when it is wholly one number.
std::optional<Numeric> strict_number(ValueRef v) {
  if (v.is_numeric()) return v.as_numeric();
  if (!v.is_text()) return std::nullopt;
  auto f = str_to_f64(v.as_text());
  if (!f || f->is_prefix()) return std::nullopt;
  if (f->kind == ParsedFloat::Kind::Integral) {
    auto i = str_to_i64_checked(v.as_text());
    if (!i.overflowed()) return Numeric::Integer(i.value());
  }
  return Numeric::from_f64(f->value);
}

Value from_double(double d) { return Value::from_f64(d); }

}  // namespace

std::string text_form(ValueRef v) {
  if (v.is_null()) return {};
  if (v.is_integer()) return std::to_string(v.as_integer());
  if (v.is_float()) return format_float(v.as_float_raw());
  if (v.is_text()) return std::string(v.as_text());
  return v.to_string();
}

namespace {

// The text form, except that a blob gives its bytes unchanged: concatenation and a CAST to TEXT keep
// bytes that are not UTF-8, as they do in a blob || text.
std::string scalar_bytes_form(ValueRef v) {
  if (v.is_blob()) return std::string(reinterpret_cast<const char*>(v.as_blob().data()), v.as_blob().size());
  return text_form(v);
}

}  // namespace

Value exec_cast(ValueRef v, std::string_view type_name) { return exec_cast(v, affinity_of_type_name(type_name)); }

Value exec_cast(ValueRef v, Affinity affinity) {
  if (v.is_null()) return Value();
  switch (affinity) {
    case Affinity::Blob: {
      if (v.is_blob()) return Value::from_blob(v.as_blob());
      // A text's bytes go into the blob as they lie, with no copy on the way.
      if (v.is_text()) {
        const std::string_view t = v.as_text();
        return Value::from_blob(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
      }
      std::string t = text_form(v);
      return Value::from_blob(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    }
    case Affinity::Text: return text(scalar_bytes_form(v));
    case Affinity::Numeric: {
      if (v.is_numeric()) return v.to_owned();
      // A text is read where it lies; only a blob is turned into text first.
      auto n = checked_cast_text_to_numeric(v.is_text() ? v.as_text() : text_form(v), false);
      if (!n || n->is_null()) return Value::integer(0);
      return std::move(*n);
    }
    case Affinity::Integer: {
      if (v.is_integer()) return v.to_owned();
      if (v.is_float()) return Value::integer(saturating_trunc(v.as_float_raw()));
      return Value::integer(str_to_i64_checked(v.is_text() ? v.as_text() : text_form(v)).clamped());
    }
    case Affinity::Real: {
      if (v.is_float()) return v.to_owned();
      if (v.is_integer()) return from_double(static_cast<double>(v.as_integer()));
      auto f = str_to_f64(v.is_text() ? v.as_text() : text_form(v));
      return from_double(f ? f->value : 0.0);
    }
  }
  return Value();
}

Value exec_length(ValueRef v) {
  if (v.is_null()) return Value();
  if (v.is_blob()) return Value::integer(static_cast<int64_t>(v.as_blob().size()));
  if (v.is_text()) {
    std::string_view s = cut_at_nul(v.as_text());
    int64_t n = 0;
    for (size_t i = 0; i < s.size(); i += decode_utf8(s, i).second) ++n;
    return Value::integer(n);
  }
  return Value::integer(static_cast<int64_t>(text_form(v).size()));
}

Value exec_octet_length(ValueRef v) {
  if (v.is_null()) return Value();
  if (v.is_text() || v.is_blob()) return Value::integer(static_cast<int64_t>(v.as_bytes().size()));
  return Value::integer(static_cast<int64_t>(text_form(v).size()));
}

std::optional<Value> exec_lower(ValueRef v) {
  if (v.is_null()) return std::nullopt;
  std::string s = text_form(v);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return text(s);
}

std::optional<Value> exec_upper(ValueRef v) {
  if (v.is_null()) return std::nullopt;
  std::string s = text_form(v);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return text(s);
}

Value exec_trim(ValueRef v, std::optional<ValueRef> chars, int side) {
  if (v.is_null() || (chars && chars->is_null())) return Value();
  const std::string subject = text_form(v);
  const std::string set = chars ? text_form(*chars) : std::string(" ");
  // The set's characters as byte strings.
  std::vector<std::string_view> members;
  for (size_t i = 0; i < set.size();) {
    size_t len = decode_utf8(set, i).second;
    members.push_back(std::string_view(set).substr(i, len));
    i += len;
  }
  std::string_view s = subject;
  auto strip_front = [&] {
    for (bool again = true; again && !s.empty();) {
      again = false;
      for (auto m : members)
        if (s.starts_with(m)) {
          s.remove_prefix(m.size());
          again = true;
          break;
        }
    }
  };
  auto strip_back = [&] {
    for (bool again = true; again && !s.empty();) {
      again = false;
      for (auto m : members)
        if (s.ends_with(m)) {
          s.remove_suffix(m.size());
          again = true;
          break;
        }
    }
  };
  if (side != 2) strip_front();
  if (side != 1) strip_back();
  return text(s);
}

Value exec_instr(ValueRef x, ValueRef y) {
  if (x.is_null() || y.is_null()) return Value();
  if (x.is_blob() && y.is_blob()) {
    auto h = x.as_blob();
    auto n = y.as_blob();
    if (n.empty()) return Value::integer(1);
    auto it = std::search(h.begin(), h.end(), n.begin(), n.end());
    return Value::integer(it == h.end() ? 0 : (it - h.begin()) + 1);
  }
  const std::string hs = text_form(x), ns = text_form(y);
  if (ns.empty()) return Value::integer(1);
  auto pos = hs.find(ns);
  if (pos == std::string::npos) return Value::integer(0);
  int64_t chars = 0;
  for (size_t i = 0; i < pos; i += decode_utf8(hs, i).second) ++chars;
  return Value::integer(chars + 1);
}

Value exec_substring(ValueRef x, ValueRef y, std::optional<ValueRef> z) {
  auto as_int = [](ValueRef v) { return v.is_integer() ? Value::integer(v.as_integer()) : exec_cast(v, "INT"); };
  Value start = as_int(y);
  std::optional<Value> len;
  if (z) {
    len = as_int(*z);
    if (len->is_null()) return Value();
  }
  if (!start.is_integer() || x.is_null()) return Value();
  // Units: bytes of a blob, characters of the text form otherwise (cut at U+0000). A text is read
  // where it lies; only a number is turned into text first.
  std::string owned;
  std::string_view s;
  if (x.is_blob()) {
    s = std::string_view(reinterpret_cast<const char*>(x.as_blob().data()), x.as_blob().size());
  } else if (x.is_text()) {
    s = cut_at_nul(x.as_text());
  } else {
    owned = text_form(x);
    s = cut_at_nul(owned);
  }
  // The byte length of the character at i: an ASCII byte is one without decoding.
  const auto char_len = [&](size_t i) {
    return static_cast<unsigned char>(s[i]) < 0x80 ? size_t(1) : decode_utf8(s, i).second;
  };
  int64_t n = static_cast<int64_t>(s.size());
  if (!x.is_blob()) {
    n = 0;
    for (size_t i = 0; i < s.size(); i += char_len(i)) ++n;
  }
  // The start and the length are read whole, as 64-bit integers (no sum below overflows): without a
  // length the count is 1,000,000,000 units.
  const int64_t sv = start.as_integer();
  int64_t j = 0, k = 0;
  constexpr int64_t kBig = 1000000000;
  // n + s never overflows on the negative side: n is at most the length of a text.
  if (!len) {
    if (sv > 0) j = sv - 1, k = kBig;
    else if (sv == 0) j = 0, k = kBig;
    else if (n + sv >= 0) j = n + sv, k = kBig;
    else j = 0, k = n + sv + kBig;
  } else {
    const int64_t l = len->as_integer();
    if (sv > 0) j = sv - 1, k = l;
    else if (sv == 0) j = 0, k = l > 0 ? l - 1 : l;
    else if (n + sv >= 0) j = n + sv, k = l;
    else j = 0, k = l < 0 ? 0 : (n + sv > std::numeric_limits<int64_t>::max() - l ? std::numeric_limits<int64_t>::max() : l + (n + sv));
  }
  if (k < 0) {
    const int64_t kk = (k < -j) ? j : -k;
    j -= kk;
    k = kk;
  }
  int64_t end = (j > std::numeric_limits<int64_t>::max() - k) ? std::numeric_limits<int64_t>::max() : j + k;
  if (end < 0) end = 0;
  const int64_t from = std::min(j, n), to = std::min(end, n);
  if (to <= from) return x.is_blob() ? Value::from_blob({}) : text("");
  if (x.is_blob())
    return Value::from_blob(x.as_blob().subspan(static_cast<size_t>(from), static_cast<size_t>(to - from)));
  // The byte offsets of characters `from` and `to`.
  size_t at = 0, from_byte = 0;
  for (int64_t c = 0; c < to; ++c) {
    if (c == from) from_byte = at;
    at += char_len(at);
  }
  return text(s.substr(from_byte, at - from_byte));
}

std::optional<std::string_view> substring_of_text(ValueRef x, ValueRef y, std::optional<ValueRef> z) {
  if (!x.is_text() || !y.is_integer() || y.as_integer() < 1) return std::nullopt;
  if (z && (!z->is_integer() || z->as_integer() < 0)) return std::nullopt;
  const std::string_view raw = x.as_text();
  // Characters [from, end) of the text up to its first NUL, both counted from 0; the walk stops at
  // the end of either. ASCII bytes are walked one by one with no search for the NUL first (a cut
  // from the start of a longer text reads only the bytes it keeps); from the first byte of a longer
  // character on, the text cut at its NUL is walked by decoding.
  const uint64_t from = static_cast<uint64_t>(y.as_integer()) - 1;
  const uint64_t end = z ? from + std::min<uint64_t>(static_cast<uint64_t>(z->as_integer()), UINT64_MAX - from) : UINT64_MAX;
  size_t at = 0, from_byte = 0;
  bool started = false;
  for (uint64_t c = 0; c < end && at < raw.size(); ++c) {
    const unsigned char b = static_cast<unsigned char>(raw[at]);
    if (b >= 0x80) {
      const std::string_view s = cut_at_nul(raw);
      for (; c < end && at < s.size(); ++c) {
        if (c == from) {
          from_byte = at;
          started = true;
        }
        at += static_cast<unsigned char>(s[at]) < 0x80 ? size_t(1) : decode_utf8(s, at).second;
      }
      break;
    }
    if (b == 0) break;
    if (c == from) {
      from_byte = at;
      started = true;
    }
    ++at;
  }
  if (!started) return std::string_view();
  return raw.substr(from_byte, at - from_byte);
}

Value exec_replace(ValueRef x, ValueRef y, ValueRef z) {
  if (x.is_null() || y.is_null()) return Value();
  const std::string ys = text_form(y);
  // An empty pattern (or one that starts with U+0000) replaces nothing, whatever Z holds: X comes
  // back as it is (a number keeps its type), a blob as a text of the same bytes.
  if (ys.empty() || ys[0] == '\0') {
    if (!x.is_blob()) return x.to_owned();
    const auto b = x.as_blob();
    return text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  if (z.is_null()) return Value();
  const std::string xs = text_form(x), zs = text_form(z);
  std::string out;
  size_t i = 0;
  for (size_t p; (p = xs.find(ys, i)) != std::string::npos; i = p + ys.size()) {
    out.append(xs, i, p - i);
    out += zs;
  }
  out.append(xs, i, std::string::npos);
  return text(out);
}

Value exec_unicode(ValueRef v) {
  if (v.is_null()) return Value();
  const std::string s = text_form(v);
  if (s.empty()) return Value();
  char32_t cp = decode_utf8(s, 0).first;
  if (cp == 0) return Value();
  return Value::integer(cp);
}

Value exec_soundex(ValueRef v) {
  static const char kCodes[] = "01230120022455012623010202";  // a..z
  if (!v.is_text() || v.as_text().empty()) return Value::from_static_text("?000");
  std::string_view s = v.as_text();
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return Value::from_static_text("?000");
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  std::string out(1, static_cast<char>(lower(s[0]) - 32));
  char last = kCodes[lower(s[0]) - 'a'];
  for (size_t i = 1; i < s.size() && out.size() < 4; ++i) {
    const char c = lower(s[i]);
    if (c == 'h' || c == 'w') continue;
    const char d = kCodes[c - 'a'];
    if (d == '0') {
      last = '0';
      continue;
    }
    if (d != last) out.push_back(d);
    last = d;
  }
  out.resize(4, '0');
  return text(out);
}

Value exec_concat(ValueRef a, ValueRef b) {
  if (a.is_null()) return Value();
  if (a.is_blob() && b.is_blob()) {
    std::vector<uint8_t> out(a.as_blob().begin(), a.as_blob().end());
    out.insert(out.end(), b.as_blob().begin(), b.as_blob().end());
    return Value::from_blob(out);
  }
  if (b.is_null()) return Value();
  return text(scalar_bytes_form(a) + scalar_bytes_form(b));
}

Value exec_concat_strings(std::span<const ValueRef> args) {
  std::string out;
  for (ValueRef v : args)
    if (!v.is_null()) out += scalar_bytes_form(v);
  return text(out);
}

Value exec_concat_ws(std::span<const ValueRef> args) {
  if (args.empty() || args[0].is_null() || args[0].is_blob()) return Value();
  const std::string sep = text_form(args[0]);
  std::string out;
  bool first = true;
  for (ValueRef v : args.subspan(1)) {
    if (v.is_null() || v.is_blob()) continue;
    if (!first) out += sep;
    out += text_form(v);
    first = false;
  }
  return text(out);
}

Value exec_char(std::span<const ValueRef> args) {
  std::string out;
  for (ValueRef v : args) {
    if (v.is_null()) {
      out.push_back('\0');
    } else if (v.is_integer()) {
      const int64_t i = v.as_integer();
      uint32_t cp = i < 0 ? 0xFFFD : static_cast<uint32_t>(static_cast<uint64_t>(i));
      if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
      append_utf8(out, cp);
    }
  }
  return text(out);
}

Value exec_string_reverse(ValueRef v) {
  if (v.is_null()) return Value();
  const std::string s = text_form(v);
  std::string out;
  out.reserve(s.size());
  std::vector<std::pair<size_t, size_t>> chars;
  for (size_t i = 0; i < s.size();) {
    size_t len = decode_utf8(s, i).second;
    chars.emplace_back(i, len);
    i += len;
  }
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) out.append(s, it->first, it->second);
  return text(out);
}

Result<Value> exec_abs(ValueRef v) {
  if (v.is_null()) return Value();
  if (v.is_float()) return from_double(std::fabs(v.as_float_raw()));
  if (v.is_integer()) {
    const int64_t i = v.as_integer();
    if (i == std::numeric_limits<int64_t>::min()) return make_error(NerthError::IntegerOverflow());
    return Value::integer(i < 0 ? -i : i);
  }
  auto f = str_to_f64(text_form(v));
  return from_double(f ? std::fabs(f->value) : 0.0);
}

std::optional<Value> exec_sign(ValueRef v) {
  auto n = strict_number(v);
  if (!n) return std::nullopt;
  const double d = n->to_f64();
  return Value::integer(d > 0 ? 1 : d < 0 ? -1 : 0);
}

Value exec_round(ValueRef v, std::optional<ValueRef> digits) {
  auto xn = Numeric::from_value(v);
  if (!xn) return Value();
  const double x = xn->to_f64();
  double d = 0;
  if (digits) {
    auto dn = Numeric::from_value(*digits);
    if (!dn) return Value();
    d = dn->to_f64();
  }
  if (std::fabs(x) > 4503599627370496.0) return from_double(x);
  const int n = d < 1 ? 0 : d > 30 ? 30 : static_cast<int>(d);
  if (n == 0) return from_double(static_cast<double>(saturating_trunc(x + (x < 0 ? -0.5 : 0.5))));
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", n, x);
  auto parsed = str_to_f64(buf);
  VANTU_ASSERT(parsed.has_value(), "formatted float should always parse successfully");
  return from_double(parsed->value);
}

Value exec_math_unary(ValueRef v, MathFunc f) {
  auto n = strict_number(v);
  if (!n) return Value();
  if (n->is_integer() && (f == MathFunc::Ceil || f == MathFunc::Ceiling || f == MathFunc::Floor || f == MathFunc::Trunc))
    return Value::integer(n->as_integer());
  const double x = n->to_f64();
  double r = 0;
  switch (f) {
    case MathFunc::Acos: r = std::acos(x); break;
    case MathFunc::Acosh: r = std::acosh(x); break;
    case MathFunc::Asin: r = std::asin(x); break;
    case MathFunc::Asinh: r = std::asinh(x); break;
    case MathFunc::Atan: r = std::atan(x); break;
    case MathFunc::Atanh: r = 0.5 * std::log1p(2 * x / (1 - x)); break;
    case MathFunc::Ceil:
    case MathFunc::Ceiling: r = std::ceil(x); break;
    case MathFunc::Cos: r = std::cos(x); break;
    case MathFunc::Cosh: r = std::cosh(x); break;
    case MathFunc::Degrees: r = x * 57.29577951308232; break;
    case MathFunc::Exp: r = std::exp(x); break;
    case MathFunc::Floor: r = std::floor(x); break;
    case MathFunc::Ln:
      if (x <= 0) return Value();
      r = std::log(x);
      break;
    case MathFunc::Log10:
      if (x <= 0) return Value();
      r = std::log(x) / 2.302585092994046;
      break;
    case MathFunc::Log2:
      if (x <= 0) return Value();
      r = std::log(x) / 0.6931471805599453;
      break;
    case MathFunc::Radians: r = x * 0.017453292519943295; break;
    case MathFunc::Sin: r = std::sin(x); break;
    case MathFunc::Sinh: r = std::sinh(x); break;
    case MathFunc::Sqrt: r = std::sqrt(x); break;
    case MathFunc::Tan: r = std::tan(x); break;
    case MathFunc::Tanh: r = std::tanh(x); break;
    case MathFunc::Trunc: r = std::trunc(x); break;
    default:
      VANTU_PANIC("internal error: entered unreachable code: Unexpected mathematical unary function {}",
                  Func::math(f).debug_string().substr(5, Func::math(f).debug_string().size() - 6));
  }
  return from_double(r);
}

Value exec_math_binary(ValueRef av, ValueRef bv, MathFunc f) {
  auto an = strict_number(av);
  if (!an) return Value();
  auto bn = strict_number(bv);
  if (!bn) return Value();
  const double a = an->to_f64(), b = bn->to_f64();
  switch (f) {
    case MathFunc::Pow:
    case MathFunc::Power: return from_double(std::pow(a, b));
    case MathFunc::Atan2: return from_double(std::atan2(a, b));
    case MathFunc::Mod: return from_double(std::fmod(a, b));
    default:
      VANTU_PANIC("internal error: entered unreachable code: Unexpected mathematical binary function {}",
                  Func::math(f).debug_string().substr(5, Func::math(f).debug_string().size() - 6));
  }
}

Value exec_math_log(ValueRef xv, std::optional<ValueRef> bv) {
  auto xn = strict_number(xv);
  if (!xn) return Value();
  std::optional<Numeric> bn;
  if (bv) {
    bn = strict_number(*bv);
    if (!bn) return Value();
  }
  const double x = xn->to_f64();
  if (x <= 0) return Value();
  if (!bn) return from_double(std::log10(x));
  const double b = bn->to_f64();
  if (b <= 0 || b == 1) return Value();
  if (b == 2) return from_double(std::log2(x));
  if (b == 10) return from_double(std::log10(x));
  const double lb = std::log(b);
  if (lb <= 0) return Value();
  return from_double(std::log(x) / lb);
}

Value exec_min(std::span<const ValueRef> args) {
  if (args.empty()) return Value();
  ValueRef best = args[0];
  for (ValueRef v : args) {
    if (v.is_null()) return Value();
    if (ValueRef::cmp(v, best) < 0) best = v;
  }
  return best.to_owned();
}

Value exec_max(std::span<const ValueRef> args) {
  if (args.empty()) return Value();
  ValueRef best = args[0];
  for (ValueRef v : args) {
    if (v.is_null()) return Value();
    if (ValueRef::cmp(v, best) > 0) best = v;
  }
  return best.to_owned();
}

Value exec_nullif(ValueRef a, ValueRef b) { return ValueRef::cmp(a, b) == 0 ? Value() : a.to_owned(); }

Value exec_quote(ValueRef v) {
  static const char kHex[] = "0123456789ABCDEF";
  if (v.is_null()) return Value::from_static_text("NULL");
  if (v.is_integer()) return text(std::to_string(v.as_integer()));
  if (v.is_float()) return text(format_float_for_quote(v.as_float_raw()));
  if (v.is_text()) {
    std::string out = "'";
    for (char c : cut_at_nul(v.as_text())) {
      out.push_back(c);
      if (c == '\'') out.push_back('\'');
    }
    out.push_back('\'');
    return text(out);
  }
  std::string out = "X'";
  for (uint8_t b : v.as_blob()) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out.push_back('\'');
  return text(out);
}

Value exec_unistr_quote(ValueRef v) {
  if (!v.is_text()) return exec_quote(v);
  std::string_view s = cut_at_nul(v.as_text());
  if (std::none_of(s.begin(), s.end(), [](char c) { return c >= 0x01 && c <= 0x1F; })) return exec_quote(v);
  std::string out = "unistr('";
  for (char c : s) {
    if (c >= 0x01 && c <= 0x1F) {
      out += fmt::format("\\u00{:02x}", static_cast<int>(c));
    } else {
      out.push_back(c);
      if (c == '\'' || c == '\\') out.push_back(c);
    }
  }
  out += "')";
  return text(out);
}

Result<Value> exec_unistr(ValueRef v) {
  if (v.is_null()) return Value();
  const std::string s = text_form(v);
  auto fail = [] { return make_error(NerthError::ParseError("invalid Unicode escape")); };
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out.push_back(s[i++]);
      continue;
    }
    if (i + 1 >= s.size()) return fail();
    const char b = s[i + 1];
    size_t digits_at, count;
    if (b == '\\') {
      out.push_back('\\');
      i += 2;
      continue;
    }
    if (hex(b) >= 0) digits_at = i + 1, count = 4;
    else if (b == 'u') digits_at = i + 2, count = 4;
    else if (b == 'U') digits_at = i + 2, count = 8;
    else if (b == '+') digits_at = i + 2, count = 6;
    else return fail();
    if (digits_at + count > s.size()) return fail();
    uint32_t cp = 0;
    for (size_t k = 0; k < count; ++k) {
      int h = hex(s[digits_at + k]);
      if (h < 0) return fail();
      cp = cp * 16 + static_cast<uint32_t>(h);
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return fail();
    append_utf8(out, cp);
    i = digits_at + count;
  }
  return text(out);
}

Value exec_hex(ValueRef v) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string t;
  std::span<const uint8_t> bytes;
  if (v.is_blob()) {
    bytes = v.as_blob();
  } else {
    t = text_form(v);
    bytes = std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  }
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return text(out);
}

Value exec_unhex(ValueRef v, std::optional<ValueRef> ignore) {
  if (v.is_null()) return Value();
  auto hex = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const std::string full = text_form(v);
  std::vector<uint8_t> out;
  if (!ignore) {
    std::string_view s = cut_at_nul(full);
    if (s.size() % 2) return Value();
    for (size_t i = 0; i < s.size(); i += 2) {
      int h = hex(s[i]), l = hex(s[i + 1]);
      if (h < 0 || l < 0) return Value();
      out.push_back(static_cast<uint8_t>(h * 16 + l));
    }
    return Value::from_blob(out);
  }
  if (!ignore->is_text()) return Value();
  const std::string set(ignore->as_text());
  auto in_set = [&](std::string_view ch) {
    for (size_t i = 0; i < set.size();) {
      size_t len = decode_utf8(set, i).second;
      if (std::string_view(set).substr(i, len) == ch) return true;
      i += len;
    }
    return false;
  };
  std::string_view s = full;
  for (size_t i = 0; i < s.size();) {
    const size_t len = decode_utf8(s, i).second;
    const int h = len == 1 ? hex(s[i]) : -1;
    if (h < 0) {
      if (!in_set(s.substr(i, len))) return Value();
      i += len;
      continue;
    }
    if (i + 1 >= s.size()) return Value();
    const int l = hex(s[i + 1]);
    if (l < 0) return Value();
    out.push_back(static_cast<uint8_t>(h * 16 + l));
    i += 2;
  }
  return Value::from_blob(out);
}

namespace {

// N of zeroblob and randomblob; none when it cannot be read.
std::optional<int64_t> blob_size(ValueRef n) {
  if (n.is_integer()) return n.as_integer();
  if (n.is_float()) return saturating_trunc(n.as_float_raw());
  if (n.is_text()) return parse_i64_exact(n.as_text());
  return std::nullopt;
}

}  // namespace

Result<Value> exec_zeroblob(ValueRef n) {
  const int64_t size = blob_size(n).value_or(0);
  if (size > kMaxBlob) return make_error(NerthError::TooBig());
  return Value::zero_blob(size <= 0 ? 0 : static_cast<size_t>(size));
}

Result<Value> exec_randomblob(ValueRef n, const std::function<void(std::span<uint8_t>)>& fill) {
  int64_t size = blob_size(n).value_or(1);
  if (size > kMaxBlob) return make_error(NerthError::TooBig());
  if (size < 1) size = 1;
  Value blob = Value::zero_blob(static_cast<size_t>(size));
  fill(blob.bytes_mut());
  return blob;
}

}  // namespace vantu::core::functions
