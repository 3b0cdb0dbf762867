// printf and format (see printf.hpp).
#include "engine/functions/printf.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/numeric/float_format.hpp"
#include "engine/numeric/numeric.hpp"
#include "engine/numeric/str_to_number.hpp"
#include "engine/util/utf8.hpp"

namespace vantu::core::functions::printf {
namespace {

constexpr int64_t kMaxWidth = 1000000;
constexpr int kMaxFloatPrecision = 1000;

struct Directive {
  bool minus = false, plus = false, space = false, alt = false, comma = false, bang = false, zero = false;
  std::optional<int64_t> width, precision;
  char conv = 0;
};

std::string blob_text(std::span<const uint8_t> b) { return utf8_lossy(b); }

void apply_width(std::string& out, const Directive& sp, std::string_view prefix, std::string_view body, bool zero,
                 bool numeric) {
  size_t len = sp.bang ? utf8_char_count(prefix) + utf8_char_count(body) : prefix.size() + body.size();
  size_t width = sp.width ? size_t(*sp.width) : 0;
  if (len >= width) {
    out.append(prefix).append(body);
    return;
  }
  size_t n = width - len;
  if (zero && (numeric || !sp.minus)) {
    out.append(prefix).append(n, '0').append(body);
  } else if (sp.minus) {
    out.append(prefix).append(body).append(n, ' ');
  } else {
    out.append(n, ' ').append(prefix).append(body);
  }
}

std::string pad_with_precision(std::string digits, const std::optional<int64_t>& precision) {
  size_t want = precision ? size_t(*precision) : 1;
  if (digits.size() < want) digits.insert(0, want - digits.size(), '0');
  return digits;
}

std::string truncate_to_precision(std::string s, const Directive& sp) {
  if (!sp.precision) return s;
  size_t keep = sp.bang ? utf8_char_prefix(s, size_t(*sp.precision)) : size_t(*sp.precision);
  if (s.size() > keep) s.resize(keep);
  return s;
}

std::string sign_prefix(bool negative, const Directive& sp) {
  if (negative) return "-";
  if (sp.plus) return "+";
  if (sp.space) return " ";
  return "";
}

// Removes trailing zeros; a "." left last is dropped, or keeps one zero after it.
void strip_trailing_zeros(std::string& s, bool keep_one) {
  if (s.find('.') == std::string::npos) return;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') {
    if (keep_one) s.push_back('0');
    else s.pop_back();
  }
}

void ensure_decimal_strip_zeros(std::string& s) {
  if (s.find('.') == std::string::npos) {
    s += ".0";
    return;
  }
  strip_trailing_zeros(s, true);
}

// Commas into the part before "." (the whole text when it has none).
void commas_before_point(std::string& s) {
  size_t dot = s.find('.');
  std::string head = s.substr(0, dot);
  std::string tail = dot == std::string::npos ? "" : s.substr(dot);
  s = insert_commas(head) + tail;
}

// Dekker's exact product of (hi, lo) and (y, yy).
void dekker_mul(double& hi, double& lo, double y, double yy) {
  auto split = [](double a) { return std::bit_cast<double>(std::bit_cast<uint64_t>(a) & ~uint64_t{0x3ffffff}); };
  double hx = split(hi), tx = hi - hx;
  double hy = split(y), ty = y - hy;
  double p = hx * hy;
  double q = hx * ty + tx * hy;
  double c = p + q;
  double cc = p - c + q + tx * ty;
  cc = hi * yy + lo * y + cc;
  double nhi = c + cc;
  lo = (c - nhi) + cc;
  hi = nhi;
}

std::string format_fixed_from_digits(int count, int limit, double x) {
  std::string out;
  if (x == 0) {
    out = "0";
    if (count > 0) out.append(".").append(size_t(count), '0');
    return out;
  }
  FpDigits f = fp_decode(x, -count, limit);
  auto digit = [&](int i) { return i >= 0 && size_t(i) < f.digits.size() ? f.digits[size_t(i)] : '0'; };
  if (f.point < 1) {
    out = "0";
  } else {
    for (int i = 0; i < f.point; ++i) out.push_back(digit(i));
  }
  if (count > 0) {
    out.push_back('.');
    int i = 0;
    if (f.point < 0) {
      int z = std::min(count, -f.point);
      out.append(size_t(z), '0');
      i = z;
    }
    for (int k = std::max(f.point, 0); i < count; ++i, ++k) out.push_back(digit(k));
  }
  return out;
}

std::string build_exp_mantissa(const std::string& digits, int count, bool alt, bool bang) {
  std::string m(1, digits[0]);
  if (!(count == 0 && !alt && !bang)) {
    m.push_back('.');
    for (int i = 1; i <= count; ++i) m.push_back(size_t(i) < digits.size() ? digits[size_t(i)] : '0');
    if (bang) strip_trailing_zeros(m, true);
  }
  return m;
}

std::string exponent_text(char letter, int x) {
  return fmt::format("{}{}{:02d}", letter, x < 0 ? '-' : '+', std::abs(x));
}

double float_arg(const Value& v) {
  if (v.is_float()) return v.as_float_raw();
  std::optional<Numeric> n = Numeric::from_value(v);
  return n ? n->to_f64() : 0.0;
}

void format_float_conv(std::string& out, const Directive& sp, const Value& arg) {
  double x = float_arg(arg);
  bool negative = x < 0;
  double ax = std::fabs(x);
  int limit = sp.bang ? 26 : 16;
  if (std::isinf(ax) && !sp.zero) {
    apply_width(out, sp, sign_prefix(negative, sp), "Inf", false, false);
    return;
  }
  std::string text;
  char c = sp.conv;
  if (c == 'f') {
    int p = sp.precision ? int(std::min<int64_t>(*sp.precision, kMaxFloatPrecision)) : 6;
    text = format_fixed_from_digits(p, limit, ax);
    if (!sp.bang) {
      if (sp.precision && p == 0 && sp.alt) text += ".";
    } else if (sp.precision && p == 0) {
      text += ".0";
    } else {
      ensure_decimal_strip_zeros(text);
    }
    if (sp.comma) commas_before_point(text);
  } else if (c == 'e' || c == 'E') {
    int p = sp.precision ? int(std::min<int64_t>(*sp.precision, kMaxFloatPrecision)) : 6;
    if (ax != 0) {
      FpDigits f = fp_decode(ax, p + 1, limit);
      text = build_exp_mantissa(f.digits, p, sp.alt, sp.bang) + exponent_text(c, f.point - 1);
    } else {
      std::string m = "0";
      if (p > 0 || sp.alt || sp.bang) {
        m.append(".").append(size_t(p), '0');
        if (sp.bang) ensure_decimal_strip_zeros(m);
      }
      text = m + exponent_text(c, 0);
    }
  } else {  // g, G
    int P = sp.precision ? int(std::min<int64_t>(*sp.precision, kMaxFloatPrecision)) : 6;
    if (P == 0) P = 1;
    char letter = c == 'g' ? 'e' : 'E';
    if (ax != 0) {
      FpDigits f = fp_decode(ax, P, limit);
      int X = f.point - 1;
      if (X <= -5 || X > P - 1) {
        std::string m = build_exp_mantissa(f.digits, P - 1, sp.alt, sp.bang);
        if (!sp.alt) strip_trailing_zeros(m, sp.bang);
        text = m + exponent_text(letter, X);
      } else {
        auto digit = [&](int i) { return i >= 0 && size_t(i) < f.digits.size() ? f.digits[size_t(i)] : '0'; };
        if (f.point < 1) text = "0";
        else
          for (int i = 0; i < f.point; ++i) text.push_back(digit(i));
        if (X < P - 1 || sp.alt || sp.bang) {
          text.push_back('.');
          int n = X >= P - 1 ? 0 : P - f.point;
          int i = 0;
          if (f.point < 0) {
            int z = std::min(n, -f.point);
            text.append(size_t(z), '0');
            i = z;
          }
          for (int k = std::max(f.point, 0); i < n; ++i, ++k) text.push_back(digit(k));
        }
        if (!sp.alt) strip_trailing_zeros(text, sp.bang);
      }
    } else {
      text = "0";
      if (P != 1 || sp.alt || sp.bang) text.append(".").append(size_t(P - 1), '0');
      if (!sp.alt) strip_trailing_zeros(text, sp.bang);
    }
    if (sp.comma && !(text.find_first_of("eE") != std::string::npos && text.find('.') == std::string::npos))
      commas_before_point(text);
  }
  std::string prefix = sign_prefix(negative, sp);
  if (negative && c == 'f' && sp.alt && !sp.plus && !sp.space &&
      text.find_first_not_of("0,.") == std::string::npos)
    prefix.clear();
  apply_width(out, sp, prefix, text, sp.zero, false);
}

void format_integer_conv(std::string& out, const Directive& sp, const Value& arg) {
  int64_t v = coerce_to_i64(arg);
  uint64_t pattern = static_cast<uint64_t>(v);
  char c = sp.conv;
  if (c == 'd' || c == 'i' || c == 'u') {
    bool negative = c != 'u' && v < 0;
    uint64_t mag = c == 'u' ? pattern : (negative ? 0 - pattern : pattern);
    std::string digits = pad_with_precision(std::to_string(mag), sp.precision);
    std::string prefix = c == 'u' ? "" : sign_prefix(negative, sp);
    if (sp.comma) {
      if (sp.zero) {
        size_t want = sp.width && size_t(*sp.width) > prefix.size() ? size_t(*sp.width) - prefix.size() : 0;
        if (digits.size() < want) digits.insert(0, want - digits.size(), '0');
        out.append(prefix).append(insert_commas(digits));
        return;
      }
      apply_width(out, sp, prefix, insert_commas(digits), sp.zero, true);
      return;
    }
    apply_width(out, sp, prefix, digits, sp.zero, true);
    return;
  }
  std::string digits;
  std::string prefix;
  if (c == 'o') {
    digits = fmt::format("{:o}", pattern);
    if (sp.alt && pattern != 0) prefix = "0";
  } else {
    digits = c == 'x' ? fmt::format("{:x}", pattern) : fmt::format("{:X}", pattern);
    if (sp.alt && pattern != 0) prefix = c == 'X' ? "0X" : "0x";  // 'p' writes upper-case digits after 0x
  }
  digits = pad_with_precision(digits, sp.precision);
  if (!prefix.empty() && sp.zero) {
    size_t want = sp.width ? size_t(*sp.width) : 0;
    if (digits.size() < want) digits.insert(0, want - digits.size(), '0');
    out.append(prefix).append(digits);
    return;
  }
  apply_width(out, sp, prefix, digits, sp.zero, true);
}

void format_ordinal(std::string& out, const Directive& sp, const Value& arg) {
  int64_t v = coerce_to_i64(arg);
  bool negative = v < 0;
  uint64_t mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const char* suffix = "th";
  if (mag % 100 < 11 || mag % 100 > 13) {
    if (mag % 10 == 1) suffix = "st";
    else if (mag % 10 == 2) suffix = "nd";
    else if (mag % 10 == 3) suffix = "rd";
  }
  std::string digits = std::to_string(mag);
  if (sp.precision && *sp.precision > 2 && digits.size() < size_t(*sp.precision - 2))
    digits.insert(0, size_t(*sp.precision - 2) - digits.size(), '0');
  std::string prefix = sign_prefix(negative, sp);
  if (sp.zero) {
    size_t want = sp.width ? size_t(*sp.width) : 0;
    size_t have = prefix.size() + digits.size() + 2;
    if (have < want) digits.insert(0, want - have, '0');
    out.append(prefix).append(digits).append(suffix);
    return;
  }
  apply_width(out, sp, prefix, digits + suffix, false, false);
}

void format_text_conv(std::string& out, const Directive& sp, const Value& arg) {
  switch (sp.conv) {
    case 'c': {
      std::string t = arg.is_text() ? std::string(arg.as_text()) : coerce_to_string(arg);
      if (t.empty() || t[0] == '\0') return;
      std::string one = t.substr(0, utf8_char_prefix(t, 1));
      std::string body;
      int64_t times = sp.precision && *sp.precision > 1 ? *sp.precision : 1;
      body.reserve(one.size() * size_t(times));
      for (int64_t i = 0; i < times; ++i) body += one;
      apply_width(out, sp, "", body, false, false);
      return;
    }
    case 's':
    case 'z': {
      std::string t;
      if (arg.is_blob()) {
        auto b = arg.as_blob();
        size_t n = 0;
        while (n < b.size() && b[n] != 0) ++n;
        t = blob_text(b.subspan(0, n));
      } else {
        t = coerce_to_string(arg);
      }
      apply_width(out, sp, "", truncate_to_precision(std::move(t), sp), false, false);
      return;
    }
    case 'q':
    case 'w': {
      char quote = sp.conv == 'q' ? '\'' : '"';
      std::string t = truncate_to_precision(arg.is_null() ? "(NULL)" : coerce_to_string(arg), sp);
      std::string d;
      for (char ch : t) {
        d.push_back(ch);
        if (ch == quote) d.push_back(ch);
      }
      if (sp.conv == 'q' && sp.alt) d = escape_control_chars(d);
      apply_width(out, sp, "", d, false, false);
      return;
    }
    case 'Q': {
      if (arg.is_null()) {
        apply_width(out, sp, "", truncate_to_precision("NULL", sp), false, false);
        return;
      }
      std::string t = truncate_to_precision(coerce_to_string(arg), sp);
      std::string d;
      bool control = false;
      for (char ch : t) {
        d.push_back(ch);
        if (ch == '\'') d.push_back(ch);
        control |= static_cast<unsigned char>(ch) < 0x20;
      }
      std::string body = sp.alt && control ? "unistr('" + escape_control_chars(d) + "')" : "'" + d + "'";
      apply_width(out, sp, "", body, false, false);
      return;
    }
  }
}

// Digits from the format, saturating at the width limit; none when no digit is there.
std::optional<int64_t> printf_parse_number(std::string_view f, size_t& i) {
  if (i >= f.size() || f[i] < '0' || f[i] > '9') return std::nullopt;
  int64_t v = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    v = std::min<int64_t>(v * 10 + (f[i] - '0'), kMaxWidth);
    ++i;
  }
  return v;
}

}  // namespace

FpDigits fp_decode(double x, int round, int limit) {
  if (std::isinf(x)) return {"9", 1000};
  double hi = x, lo = 0;
  int E = 0;
  if (hi > 9.223372036854774784e18) {
    while (hi > 9.223372036854774784e118) dekker_mul(hi, lo, 1e-100, -1.99918998026028836196e-117), E += 100;
    while (hi > 9.223372036854774784e28) dekker_mul(hi, lo, 1e-10, -3.6432197315497741579e-27), E += 10;
    while (hi > 9.223372036854774784e18) dekker_mul(hi, lo, 1e-1, -5.5511151231257827021e-18), E += 1;
  } else {
    while (hi < 9.223372036854774784e-83) dekker_mul(hi, lo, 1e100, -1.5902891109759918046e83), E -= 100;
    while (hi < 9.223372036854774784e7) dekker_mul(hi, lo, 1e10, 0), E -= 10;
    while (hi < 9.22337203685477478e17) dekker_mul(hi, lo, 10, 0), E -= 1;
  }
  uint64_t v = static_cast<uint64_t>(hi);
  if (lo >= 0) v += static_cast<uint64_t>(lo);
  else v -= static_cast<uint64_t>(-lo);
  FpDigits f{std::to_string(v), 0};
  int n = int(f.digits.size());
  f.point = n + E;
  int R = round;
  if (R <= 0) {
    R = f.point - R;
    if (R == 0 && f.digits[0] >= '5') {
      f.digits.insert(0, 1, '0');
      ++n;
      ++f.point;
      R = 1;
    }
  }
  if (R > 0 && (R < n || n > limit)) {
    int k = std::min(R, limit);
    if (k < n && f.digits[size_t(k)] >= '5') {
      int j = k - 1;
      while (j >= 0 && f.digits[size_t(j)] == '9') f.digits[size_t(j--)] = '0';
      if (j >= 0) {
        ++f.digits[size_t(j)];
      } else {
        f.digits.insert(0, 1, '1');
        ++f.point;
        ++k;
      }
    }
    f.digits.resize(size_t(std::min(k, int(f.digits.size()))));
  }
  while (f.digits.size() > 1 && f.digits.back() == '0') f.digits.pop_back();
  return f;
}

int64_t coerce_to_i64(const Value& v) {
  switch (v.value_type()) {
    case ValueType::Null: return 0;
    case ValueType::Integer: return v.as_integer();
    case ValueType::Float: {
      double f = v.as_float_raw();
      if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
      if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(f);
    }
    case ValueType::Text: return str_to_i64_checked(v.as_text()).clamped();
    default: return str_to_i64_checked(blob_text(v.as_blob())).clamped();
  }
}

std::string coerce_to_string(const Value& v) {
  switch (v.value_type()) {
    case ValueType::Null: return "";
    case ValueType::Integer: return std::to_string(v.as_integer());
    case ValueType::Float: return format_float(v.as_float_raw());
    case ValueType::Text: return std::string(v.as_text());
    default: return blob_text(v.as_blob());
  }
}

std::string insert_commas(std::string_view digits) {
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string escape_control_chars(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) out += fmt::format("\\u{:04x}", u);
    else if (ch == '\\') out += "\\\\";
    else out.push_back(ch);
  }
  return out;
}

Result<Value> exec_printf(std::span<const Value> args, size_t max_length) {
  if (args.empty() || args[0].is_null()) return Value::null();
  std::string format = args[0].is_text() ? std::string(args[0].as_text()) : coerce_to_string(args[0]);
  if (format.empty()) return Value::null();
  size_t next_arg = 1;
  static const Value kNull{};
  auto take = [&]() -> const Value& { return next_arg < args.size() ? args[next_arg++] : kNull; };
  std::string out;
  bool first = true;
  for (size_t i = 0; i < format.size(); first = false) {
    if (out.size() > max_length) return std::unexpected(NerthError::TooBig());
    char ch = format[i];
    if (ch != '%') {
      out.push_back(ch);
      ++i;
      continue;
    }
    if (i + 1 == format.size()) {
      out.push_back('%');
      ++i;
      continue;
    }
    if (format[i + 1] == '%') {
      out.push_back('%');
      i += 2;
      continue;
    }
    ++i;
    Directive sp;
    for (bool more = true; more && i < format.size(); ) {
      switch (format[i]) {
        case '-': sp.minus = true; break;
        case '+': sp.plus = true, sp.space = false; break;
        case ' ': sp.space = true, sp.plus = false; break;
        case '#': sp.alt = true; break;
        case ',': sp.comma = true; break;
        case '!': sp.bang = true; break;
        case '0': sp.zero = true; break;
        default: more = false; continue;
      }
      ++i;
    }
    auto star = [&](bool precision) -> int64_t {
      int32_t w = static_cast<int32_t>(static_cast<uint64_t>(coerce_to_i64(take())));
      if (w == std::numeric_limits<int32_t>::min()) return 0;
      if (w < 0) {
        if (!precision) sp.minus = true;
        return std::min<int64_t>(-int64_t(w), kMaxWidth);
      }
      return std::min<int64_t>(w, kMaxWidth);
    };
    if (i < format.size() && format[i] == '*') {
      ++i;
      sp.width = star(false);
    } else {
      sp.width = printf_parse_number(format, i);
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        ++i;
        sp.precision = star(true);
      } else {
        sp.precision = printf_parse_number(format, i).value_or(0);
      }
    }
    while (i < format.size() && (format[i] == 'l' || format[i] == 'h')) ++i;
    if (i == format.size()) return first ? Value::null() : Value::from_text(out);
    sp.conv = format[i++];
    switch (sp.conv) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'p': format_integer_conv(out, sp, take()); break;
      case 'r': format_ordinal(out, sp, take()); break;
      case 'f': case 'e': case 'E': case 'g': case 'G': format_float_conv(out, sp, take()); break;
      case 'c': case 's': case 'z': case 'q': case 'Q': case 'w': format_text_conv(out, sp, take()); break;
      case 'n': break;
      case '%': apply_width(out, sp, "", "%", false, false); break;
      default: return first ? Value::null() : Value::from_text(out);
    }
  }
  if (out.size() > max_length) return std::unexpected(NerthError::TooBig());
  return Value::from_text(out);
}

}  // namespace vantu::core::functions::printf
