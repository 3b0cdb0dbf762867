// Array values: stored form, text form, order, lengths, and the array SQL functions (see array.hpp).
#include "engine/vdbe/array.hpp"
#include "engine/util/ascii.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "engine/assert.hpp"
#include "engine/numeric/float_format.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core {

namespace {

// ---- UTF-8 helpers ----------------------------------------------------------------------------------

// Decodes the character at s[i]; returns its length, or 0 for an invalid sequence (then `cp` is the
// byte itself).
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<uint8_t>(s[i]);
  cp = b;
  if (b < 0x80) return 1;
  size_t n;
  uint32_t min;
  if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    cp = b;
    return 0;
  }
  if (i + n > s.size()) {
    cp = b;
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<uint8_t>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = b;
      return 0;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = b;
    return 0;
  }
  return n;
}

// The Unicode White_Space property.
bool is_unicode_whitespace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the Unicode whitespace character at s[i], or 0.
size_t whitespace_at(std::string_view s, size_t i) {
  uint32_t cp;
  size_t n = decode_utf8(s, i, cp);
  return n != 0 && is_unicode_whitespace(cp) ? n : 0;
}

// Length of the Unicode whitespace character ending at s[end - 1], or 0.
size_t whitespace_before(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 4 && n <= end; ++n) {
    size_t start = end - n;
    if ((static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) continue;  // inside a character
    return whitespace_at(s, start) == n ? n : 0;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = whitespace_at(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = whitespace_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// ---- Text form: reading ------------------------------------------------------------------------------

// A decimal 64-bit integer: optional sign, one or more digits, in range.
std::optional<int64_t> parse_integer_token(std::string_view t) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  uint64_t mag = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(t[i] - '0');
    if (mag > (limit - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// A decimal floating-point number: [sign] (digits [. digits] | . digits) [e [sign] digits], or
// inf / infinity / nan in any case. Numbers too large for a double give infinity.
std::optional<double> parse_float_token(std::string_view t) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  std::string_view rest = t.substr(i);
  if (eq_ignore_ascii_case(rest, "inf") || eq_ignore_ascii_case(rest, "infinity"))
    return neg ? -HUGE_VAL : HUGE_VAL;
  if (eq_ignore_ascii_case(rest, "nan")) return std::nan("");
  size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  std::string copy(t);
  return strtod_l(copy.c_str(), nullptr, c_locale());
}

// The value of an unquoted token; none when it is a number that is infinite or NaN.
std::optional<Value> classify_token(std::string_view tok) {
  if (tok.size() == 4 && eq_ignore_ascii_case(tok, "null")) return Value::null();
  if (auto i = parse_integer_token(tok)) return Value::integer(*i);
  if (auto f = parse_float_token(tok)) {
    if (!std::isfinite(*f)) return std::nullopt;
    return Value::from_f64(*f);
  }
  return Value::from_text(tok);
}

// ---- Text form: writing ------------------------------------------------------------------------------

bool text_needs_quotes(std::string_view s) {
  if (s.empty() || eq_ignore_ascii_case(s, "null")) return true;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) {  // an invalid byte is written as it is
      ++i;
      continue;
    }
    if (cp == ' ' || cp == '"' || cp == ',' || cp == '\\' || cp == '{' || cp == '}' || cp < 0x20 ||
        (cp >= 0x7F && cp <= 0x9F) || is_unicode_whitespace(cp))
      return true;
    i += n;
  }
  return false;
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    switch (cp) {
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) out += fmt::format("\\u{:04x}", cp);
        else out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void append_element_text(std::string& out, ValueRef v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: out += "NULL"; return;
    case ValueRef::Kind::Numeric: {
      if (v.is_integer()) {
        out += fmt::format("{}", v.as_integer());
        return;
      }
      double d = v.as_float_raw();
      if (d == 0) d = 0;  // negative zero is written as zero
      if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
      } else if (d == std::trunc(d)) {
        out += fmt::format("{:.1f}", d);  // the exact integer, then ".0"
      } else {
        out += format_float_exact(d);
      }
      return;
    }
    case ValueRef::Kind::Text: {
      std::string_view s = v.as_text();
      if (text_needs_quotes(s)) append_quoted(out, s);
      else out.append(s);
      return;
    }
    case ValueRef::Kind::Blob: {
      out += "\"X'";
      for (uint8_t b : v.as_blob()) out += fmt::format("{:02X}", b);
      out += "'\"";
      return;
    }
  }
}

// ---- Function helpers --------------------------------------------------------------------------------

Result<void> expect_args(std::span<const Value> args, size_t n) {
  if (args.size() != n)
    return make_error(NerthError::InternalError(fmt::format("expected {} argument(s), got {}", n, args.size())));
  return {};
}

Result<Value> array_of(std::span<const Value> values) { return values_to_record_blob(values); }

// The display form a delimiter or null text takes: a text's characters, else the owned display form.
std::string as_text_arg(const Value& v) {
  if (v.is_text()) return std::string(v.as_text());
  return v.to_string();
}

// The first element equal to `needle` in an array value: its 1-based position, 0 when there is
// none, or none when the value is not searchable (a number, a non-array text, a malformed blob).
std::optional<int64_t> find_element(const Value& array, const Value& needle) {
  if (array.is_blob()) {
    auto it = ValueIterator::new_(array.as_blob());
    if (!it) return std::nullopt;
    ValueRef v;
    std::optional<NerthError> err;
    int64_t pos = 0;
    while (it->next_raw(v, err)) {
      if (err) return std::nullopt;
      ++pos;
      if (ValueRef::cmp(v, needle.as_ref()) == 0) return pos;
    }
    return 0;
  }
  if (!array.is_text()) return std::nullopt;
  auto elems = parse_text_array(array.as_text());
  if (!elems) return std::nullopt;
  for (size_t i = 0; i < elems->size(); ++i)
    if ((*elems)[i] == needle) return static_cast<int64_t>(i + 1);
  return 0;
}

// Sorted copy of the elements, for membership lookups under the total order of values.
std::vector<Value> sorted(std::vector<Value> v) {
  std::sort(v.begin(), v.end(), [](const Value& a, const Value& b) { return Value::cmp(a, b) < 0; });
  return v;
}

bool contains_sorted(const std::vector<Value>& set, const Value& v) {
  return std::binary_search(set.begin(), set.end(), v, [](const Value& a, const Value& b) { return Value::cmp(a, b) < 0; });
}

}  // namespace

// ---- Stored form -------------------------------------------------------------------------------------

Result<Value> values_to_record_blob(std::span<const Value> values) {
  ImmutableRecord rec = TRY(ImmutableRecord::from_values(values));
  return Value::try_from_blob(rec.get_payload());
}

Result<Value> values_to_record_blob(std::span<const ValueRef> values) {
  ImmutableRecord rec = TRY(ImmutableRecord::from_values(values));
  return Value::try_from_blob(rec.get_payload());
}

Result<std::vector<Value>> array_values_from_blob(std::span<const uint8_t> blob) {
  return record::values_owned(blob);
}

namespace {

// Nesting deeper than an array column may be declared is not read as an array.
constexpr int kMaxTextNesting = 7;

// The position of the brace that closes the one at `open`, skipping quoted elements; npos when it
// is never closed.
size_t matching_brace(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      if (i >= s.size()) return std::string_view::npos;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::optional<std::vector<Value>> parse_text_array_at(std::string_view text, int level);

}  // namespace

std::optional<std::vector<Value>> parse_text_array(std::string_view text) { return parse_text_array_at(text, 1); }

namespace {

std::optional<std::vector<Value>> parse_text_array_at(std::string_view text, int level) {
  std::string_view t = trim_unicode(text);
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return std::nullopt;
  std::string_view s = trim_unicode(t.substr(1, t.size() - 2));
  std::vector<Value> out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && is_ascii_whitespace(s[i])) ++i;
    if (i == s.size()) break;
    if (s[i] == '"') {
      std::string elem;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i == s.size()) return std::nullopt;
          char e = s[i++];
          elem += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        } else {
          elem += c;
        }
      }
      if (!closed) return std::nullopt;
      out.push_back(Value::from_text(elem));
    } else if (s[i] == '{') {
      // A nested array: the element is itself an array value.
      const size_t close = matching_brace(s, i);
      if (close == std::string_view::npos || level >= kMaxTextNesting) return std::nullopt;
      auto inner = parse_text_array_at(s.substr(i, close - i + 1), level + 1);
      if (!inner) return std::nullopt;
      auto nested = values_to_record_blob(*inner);
      if (!nested) return std::nullopt;
      out.push_back(std::move(*nested));
      i = close + 1;
    } else {
      size_t start = i;
      while (i < s.size() && !is_ascii_whitespace(s[i]) && s[i] != ',') ++i;
      auto v = classify_token(s.substr(start, i - start));
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
    }
    while (i < s.size() && is_ascii_whitespace(s[i])) ++i;
    if (i == s.size()) break;
    if (s[i] != ',') return std::nullopt;
    ++i;
    size_t j = i;
    while (j < s.size() && is_ascii_whitespace(s[j])) ++j;
    if (j == s.size()) return std::nullopt;  // a trailing comma
  }
  return out;
}

}  // namespace

bool is_well_formed_array(std::span<const uint8_t> blob) {
  auto it = ValueIterator::new_(blob);
  if (!it) return false;
  ValueRef v;
  std::optional<NerthError> err;
  while (it->next_raw(v, err))
    if (err) return false;
  return true;
}

namespace {

// Whether an array holds arrays: every element is NULL or a well-formed array value, and at least
// one is an array. Such an array is written nested, as the text form reads nesting back.
bool holds_arrays(std::span<const uint8_t> blob) {
  auto it = ValueIterator::new_(blob);
  if (!it) return false;
  ValueRef v;
  std::optional<NerthError> err;
  bool any = false;
  while (it->next_raw(v, err)) {
    if (err) return false;
    if (v.is_null()) continue;
    if (!v.is_blob() || !is_well_formed_array(v.as_blob())) return false;
    any = true;
  }
  return any;
}

// Written nested as deep as the text form reads nesting; deeper arrays are written as BLOBs.
Result<std::string> serialize_array_at(std::span<const uint8_t> blob, int level) {
  ValueIterator it = TRY(ValueIterator::new_(blob));
  const bool nested = level < kMaxTextNesting && holds_arrays(blob);
  std::string out = "{";
  ValueRef v;
  std::optional<NerthError> err;
  bool first = true;
  while (it.next_raw(v, err)) {
    if (err) return make_error(std::move(*err));
    if (!first) out += ',';
    first = false;
    if (nested && v.is_blob()) out += TRY(serialize_array_at(v.as_blob(), level + 1));
    else append_element_text(out, v);
  }
  out += '}';
  return out;
}

}  // namespace

Result<std::string> serialize_array_from_blob(std::span<const uint8_t> blob) { return serialize_array_at(blob, 1); }

Result<std::strong_ordering> compare_arrays(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  ValueIterator ia = TRY(ValueIterator::new_(a));
  ValueIterator ib = TRY(ValueIterator::new_(b));
  while (true) {
    ValueRef va, vb;
    std::optional<NerthError> ea, eb;
    bool ha = ia.next_raw(va, ea);
    bool hb = ib.next_raw(vb, eb);
    if (ha && ea) return make_error(std::move(*ea));
    if (hb && eb) return make_error(std::move(*eb));
    if (!ha || !hb) return ha <=> hb;  // the array that ran out first is the smaller
    std::strong_ordering o = ValueRef::cmp(va, vb);
    if (o != 0) return o;
  }
}

std::optional<std::vector<Value>> array_elements(ValueRef v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: return std::vector<Value>{};
    case ValueRef::Kind::Numeric: return std::nullopt;
    case ValueRef::Kind::Blob: {
      auto r = array_values_from_blob(v.as_blob());
      if (!r) return std::nullopt;
      return std::move(*r);
    }
    case ValueRef::Kind::Text: return parse_text_array(v.as_text());
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<int64_t> compute_array_length(ValueRef v) {
  if (v.is_text()) {
    auto elems = parse_text_array(v.as_text());
    if (!elems) return std::nullopt;
    return static_cast<int64_t>(elems->size());
  }
  if (!v.is_blob()) return std::nullopt;
  RecordLayout layout;
  if (check_header_raw(v.as_blob(), layout) != HeaderStatus::Ok) return std::nullopt;
  return static_cast<int64_t>(record::column_count(v.as_blob()));
}

std::optional<int64_t> compute_array_length_at_dim(ValueRef v, int64_t dim) {
  if (dim <= 0) return std::nullopt;
  if (dim == 1) return compute_array_length(v);
  // Descend through first elements, one level per dimension, without recursion.
  Value current;
  ValueRef at = v;
  for (; dim > 1; --dim) {
    if (at.is_null() || at.is_numeric()) return std::nullopt;
    auto elems = array_elements(at);
    if (!elems || elems->empty()) return std::nullopt;
    Value first = std::move(elems->front());
    current = std::move(first);
    at = current.as_ref();
  }
  return compute_array_length(at);
}

// ---- SQL functions -----------------------------------------------------------------------------------

Result<Value> exec_array_length(std::span<const Value> args) {
  if (args.empty() || args.size() > 2)
    return make_error(NerthError::InternalError(fmt::format("expected 1 or 2 argument(s), got {}", args.size())));
  if (args[0].is_null()) return Value::null();
  int64_t dim = 1;
  if (args.size() == 2) dim = args[1].is_integer() ? args[1].as_integer() : 0;
  auto n = compute_array_length_at_dim(args[0], dim);
  return n ? Value::integer(*n) : Value::null();
}

Result<Value> exec_array_append(std::span<const Value> args) {
  TRY(expect_args(args, 2));
  auto elems = array_elements(args[0]);
  if (!elems) return Value::null();
  elems->push_back(args[1]);
  return array_of(*elems);
}

Result<Value> exec_array_prepend(std::span<const Value> args) {
  TRY(expect_args(args, 2));
  auto elems = array_elements(args[1]);
  if (!elems) return Value::null();
  elems->insert(elems->begin(), args[0]);
  return array_of(*elems);
}

Result<Value> exec_array_cat(std::span<const Value> args) {
  TRY(expect_args(args, 2));
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  auto a = array_elements(args[0]);
  auto b = array_elements(args[1]);
  if (!a || !b) return Value::null();
  a->insert(a->end(), std::make_move_iterator(b->begin()), std::make_move_iterator(b->end()));
  return array_of(*a);
}

Result<Value> exec_array_remove(std::span<const Value> args) {
  TRY(expect_args(args, 2));
  if (args[0].is_null()) return Value::null();
  auto elems = array_elements(args[0]);
  if (!elems) return Value::null();
  std::erase_if(*elems, [&](const Value& e) { return e == args[1]; });
  return array_of(*elems);
}

Result<Value> exec_array_contains(std::span<const Value> args) {
  TRY(expect_args(args, 2));
  const Value& a = args[0];
  if (a.is_null()) return Value::null();
  auto pos = find_element(a, args[1]);
  if (!pos) return a.is_blob() ? Value::integer(0) : Value::null();
  return Value::integer(*pos > 0 ? 1 : 0);
}

Result<Value> exec_array_position(std::span<const Value> args) {
  TRY(expect_args(args, 2));
  if (args[0].is_null()) return Value::null();
  auto pos = find_element(args[0], args[1]);
  if (!pos || *pos == 0) return Value::null();
  return Value::integer(*pos);
}

Result<Value> array_slice(const Value& array, const Value& from, const Value& to) {
  if (array.is_null()) return Value::null();
  auto elems = array_elements(array);
  if (!elems) return Value::null();
  auto n = static_cast<int64_t>(elems->size());
  int64_t end = to.is_integer() ? std::min(n, std::max<int64_t>(to.as_integer(), 0)) : 0;
  int64_t start = from.is_integer() ? std::min(std::max<int64_t>(from.as_integer(), 1) - 1, end) : 0;
  return array_of(std::span<const Value>(elems->data() + start, static_cast<size_t>(end - start)));
}

Result<Value> exec_array_slice(std::span<const Value> args) {
  TRY(expect_args(args, 3));
  return array_slice(args[0], args[1], args[2]);
}

namespace {
// Whether any (`all` false) or every (`all` true) element of the second array is in the first;
// NULL when either argument is NULL or not an array.
Result<Value> array_membership(std::span<const Value> args, bool all) {
  TRY(expect_args(args, 2));
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  auto a = array_elements(args[0]);
  auto b = array_elements(args[1]);
  if (!a || !b) return Value::null();
  std::vector<Value> set = sorted(std::move(*a));
  for (const Value& v : *b)
    if (contains_sorted(set, v) != all) return Value::integer(all ? 0 : 1);
  return Value::integer(all ? 1 : 0);
}
}  // namespace

Result<Value> exec_array_overlap(std::span<const Value> args) { return array_membership(args, false); }

Result<Value> exec_array_contains_all(std::span<const Value> args) { return array_membership(args, true); }

Result<Value> exec_array_to_string(std::span<const Value> args) {
  if (args.size() < 2 || args.size() > 3)
    return make_error(NerthError::InternalError(fmt::format("expected 2 or 3 argument(s), got {}", args.size())));
  const Value& array = args[0];
  if (array.is_null() || args[1].is_null()) return Value::null();
  std::string delim = as_text_arg(args[1]);
  std::optional<std::string> null_text;
  if (args.size() == 3 && !args[2].is_null()) null_text = as_text_arg(args[2]);
  std::string out;
  bool any = false;
  auto emit = [&](std::string_view piece) {
    if (any) out += delim;
    out.append(piece);
    any = true;
  };
  // NULL elements are written as `null_text`, or left out without one.
  auto emit_element = [&](const auto& v) {
    if (v.is_null()) {
      if (null_text) emit(*null_text);
    } else if (v.is_text()) {
      emit(v.as_text());
    } else {
      emit(v.to_string());
    }
  };
  if (array.is_blob()) {
    auto it = ValueIterator::new_(array.as_blob());
    if (!it) return Value::null();
    ValueRef v;
    std::optional<NerthError> err;
    while (it->next_raw(v, err)) {
      if (err) return Value::null();
      emit_element(v);
    }
  } else if (array.is_text()) {
    auto elems = parse_text_array(array.as_text());
    if (!elems) return Value::null();
    for (const Value& v : *elems) emit_element(v);
  } else {
    return Value::null();
  }
  return Value::try_from_text(out);
}

Result<Value> exec_string_to_array(std::span<const Value> args) {
  if (args.size() < 2 || args.size() > 3)
    return make_error(NerthError::InternalError(fmt::format("expected 2 or 3 argument(s), got {}", args.size())));
  if (args[0].is_null()) return Value::null();
  std::string text = as_text_arg(args[0]);
  std::optional<std::string> null_text;
  if (args.size() == 3 && !args[2].is_null()) null_text = as_text_arg(args[2]);
  std::vector<std::string_view> pieces;
  std::string delim;
  if (args[1].is_null()) {
    // One piece per character.
    for (size_t i = 0; i < text.size();) {
      uint32_t cp;
      size_t n = decode_utf8(text, i, cp);
      if (n == 0) n = 1;
      pieces.push_back(std::string_view(text).substr(i, n));
      i += n;
    }
  } else {
    delim = as_text_arg(args[1]);
    if (delim.empty()) {
      pieces.push_back(text);
    } else {
      std::string_view rest = text;
      while (true) {
        size_t at = rest.find(delim);
        if (at == std::string_view::npos) {
          pieces.push_back(rest);
          break;
        }
        pieces.push_back(rest.substr(0, at));
        rest.remove_prefix(at + delim.size());
      }
    }
  }
  std::vector<Value> elems;
  elems.reserve(pieces.size());
  for (std::string_view p : pieces) {
    if (null_text && p == *null_text) elems.push_back(Value::null());
    else elems.push_back(Value::from_text(p));
  }
  return array_of(elems);
}

}  // namespace vantu::core
