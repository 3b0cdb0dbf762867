// repeat, lpad and rpad (see string.hpp).
#include "engine/functions/string.hpp"

#include <string>

#include "engine/functions/math.hpp"
#include "engine/util/utf8.hpp"

namespace vantu::core::functions::string {
namespace {

// A count or length argument: none for a NULL or BLOB result; zero for an unreadable text (which gives
// the empty text).
struct Count {
  bool null = false;
  int64_t n = 0;
};

Count read_count(const Value& v) {
  if (v.is_null() || v.is_blob()) return {true, 0};
  return {false, math::value_as_i64(v).value_or(0)};
}

std::string display(const Value& v) {
  if (v.is_text()) return std::string(v.as_text());
  return v.to_string();
}

}  // namespace

Result<Value> exec_repeat(const Value& text, const Value& count, size_t max_length) {
  if (text.is_null()) return Value::null();
  Count c = read_count(count);
  if (c.null) return Value::null();
  std::string t = display(text);
  if (c.n <= 0 || t.empty()) return Value::from_text("");
  if (uint64_t(c.n) > max_length / t.size()) return std::unexpected(NerthError::TooBig());
  std::string out;
  out.reserve(t.size() * size_t(c.n));
  for (int64_t i = 0; i < c.n; ++i) out += t;
  return Value::from_text(out);
}

Result<Value> pad(const Value& value, const Value& length, const Value* fill, bool left, size_t max_length) {
  if (value.is_null()) return Value::null();
  Count c = read_count(length);
  if (c.null) return Value::null();
  if (c.n < 1) return Value::from_text("");
  std::string v = display(value);
  size_t have = utf8_char_count(v);
  if (uint64_t(c.n) <= have) return Value::from_text(std::string_view(v).substr(0, utf8_char_prefix(v, size_t(c.n))));
  std::string f = " ";
  if (fill) {
    if (fill->is_null()) return Value::null();
    f = display(*fill);
  }
  if (f.empty()) return Value::from_text(v);
  // The padding: whole copies of the fill, then the first characters of one more.
  uint64_t need = uint64_t(c.n) - have;
  size_t fill_chars = utf8_char_count(f);
  uint64_t whole = need / fill_chars, rest = need % fill_chars;
  size_t rest_bytes = utf8_char_prefix(f, size_t(rest));
  if (v.size() + rest_bytes > max_length || whole > (max_length - v.size() - rest_bytes) / f.size())
    return std::unexpected(NerthError::TooBig());
  std::string padding;
  padding.reserve(size_t(whole) * f.size() + rest_bytes);
  for (uint64_t i = 0; i < whole; ++i) padding += f;
  padding.append(f, 0, rest_bytes);
  return Value::from_text(left ? padding + v : v + padding);
}

}  // namespace vantu::core::functions::string
