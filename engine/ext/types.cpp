// The extension interface's result-code texts and the conversions that read interface values.
#include "engine/ext/types.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "engine/util/numeric_text.hpp"

namespace vantu::ext::types {

const char* result_code_text(ResultCode rc) {
  static constexpr const char* kTexts[] = {
      "OK",           "Error",          "Invalid Argument",  "Unknown",       "Out of Memory", "Corrupt",
      "Not Found",    "Already Exists", "Permission Denied", "Aborted",       "Out of Range",  "Unimplemented",
      "Internal Error", "Unavailable",  "Error ",            "EOF",           "Read Only",     "RowID",
      "Row",          "Interrupt",      "Busy",              "Constraint Violation"};
  const auto i = static_cast<int32_t>(rc);
  if (i < 0 || i >= static_cast<int32_t>(std::size(kTexts))) return nullptr;
  return kTexts[i];
}

namespace {

std::string_view text_of(const TextValue* t) {
  if (!t->text || t->len == 0) return {};
  return std::string_view(t->text, t->len);
}


std::optional<double> parse_float(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return neg ? -d : d;
}

// The shortest decimal that reads back as `f`, never with an exponent.
std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::optional<int64_t> Value::to_integer() const {
  switch (value_type) {
    case ValueType::Integer: return payload.i;
    case ValueType::Float: {
      const double f = payload.f;
      if (std::isnan(f)) return 0;
      if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(f);
    }
    case ValueType::Text: {
      const auto* t = text_record();
      if (!t) return std::nullopt;
      return core::parse_decimal_int64(text_of(t)).value_or(0);
    }
    default: return std::nullopt;
  }
}

std::optional<double> Value::to_float() const {
  switch (value_type) {
    case ValueType::Integer: return static_cast<double>(payload.i);
    case ValueType::Float: return payload.f;
    case ValueType::Text: {
      const auto* t = text_record();
      if (!t || !t->text || t->len == 0) return std::nullopt;
      return parse_float(text_of(t));
    }
    default: return std::nullopt;
  }
}

std::optional<std::string> Value::to_text_coerced() const {
  switch (value_type) {
    case ValueType::Null: return std::nullopt;
    case ValueType::Integer: return std::to_string(payload.i);
    case ValueType::Float: return float_text(payload.f);
    case ValueType::Text: {
      const auto* t = text_record();
      if (!t) return std::nullopt;
      return std::string(text_of(t));
    }
    case ValueType::Blob: {
      const auto* b = static_cast<const Blob*>(payload.ptr);
      if (!b) return std::nullopt;
      if (!b->data || b->len == 0) return std::string();
      std::string_view s(reinterpret_cast<const char*>(b->data), b->len);
      if (!valid_utf8(s)) return std::nullopt;
      return std::string(s);
    }
    case ValueType::Error: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> Value::to_blob() const {
  if (value_type != ValueType::Blob || !payload.ptr) return std::nullopt;
  const auto* b = static_cast<const Blob*>(payload.ptr);
  if (!b->data || b->len == 0) return std::vector<uint8_t>();
  return std::vector<uint8_t>(b->data, b->data + b->len);
}

std::optional<std::pair<ResultCode, std::optional<std::string>>> Value::to_error_details() const {
  if (value_type != ValueType::Error || !payload.ptr) return std::nullopt;
  const auto* e = static_cast<const ErrorValue*>(payload.ptr);
  std::optional<std::string> msg;
  if (e->message) msg = std::string(text_of(e->message));
  return std::make_pair(e->code, std::move(msg));
}

}  // namespace vantu::ext::types
