// JSONB to canonical JSON text (compact or pretty), and the decoding of escaped string payloads.
//
// The writer walks containers with an explicit stack, so any nesting depth costs heap, not stack.
// JSON5 forms kept by the parser are converted here: hexadecimal integers to decimal, leading and
// trailing points get a zero, JSON5 string escapes become JSON escapes. Payloads that did not come
// from our parser (foreign blobs) are checked as they are read: every size is bounds-checked and a
// string is always written as valid JSON, whatever escapes its payload holds.
#include <cctype>

#include <fmt/format.h>

#include "engine/json/jsonb.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::json {

namespace {

NerthError write_perr(std::string msg) { return NerthError::ParseError(std::move(msg)); }

bool write_is_hex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_val(uint8_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool write_is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

void append_control(std::string& out, uint8_t c) {
  switch (c) {
    case 0x08: out += "\\b"; break;
    case 0x09: out += "\\t"; break;
    case 0x0A: out += "\\n"; break;
    case 0x0C: out += "\\f"; break;
    case 0x0D: out += "\\r"; break;
    default: out += fmt::format("\\u{:04x}", c);
  }
}

// Payload text with JSON or JSON5 escapes kept as written: writes it as JSON string content.
void write_escaped(std::string& out, std::string_view p) {
  const auto* s = reinterpret_cast<const uint8_t*>(p.data());
  size_t n = p.size();
  for (size_t i = 0; i < n;) {
    uint8_t c = s[i];
    if (c == '"') { out += "\\\""; ++i; continue; }
    if (c < 0x20) { append_control(out, c); ++i; continue; }
    if (c != '\\') { out.push_back(static_cast<char>(c)); ++i; continue; }
    if (i + 1 >= n) { out += "\\\\"; ++i; continue; }
    uint8_t e = s[i + 1];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        out.push_back('\\');
        out.push_back(static_cast<char>(e));
        i += 2;
        continue;
      case 'u':
        if (n - i >= 6 && write_is_hex(s[i + 2]) && write_is_hex(s[i + 3]) && write_is_hex(s[i + 4]) && write_is_hex(s[i + 5])) {
          out.append(p.substr(i, 6));
          i += 6;
          continue;
        }
        break;
      case '\'': out.push_back('\''); i += 2; continue;
      case '0': out += "\\u0000"; i += 2; continue;
      case 'v': out += "\\u000b"; i += 2; continue;
      case 'x':
        if (n - i >= 4 && write_is_hex(s[i + 2]) && write_is_hex(s[i + 3])) {
          out += "\\u00";
          out.append(p.substr(i + 2, 2));
          i += 4;
          continue;
        }
        break;
      case '\n': i += 2; continue;
      case '\r': i += 2; if (i < n && s[i] == '\n') ++i; continue;
      case 0xE2:
        if (n - i >= 4 && s[i + 2] == 0x80 && (s[i + 3] == 0xA8 || s[i + 3] == 0xA9)) { i += 4; continue; }
        break;
      default: break;
    }
    // A backslash that starts no known escape stands for itself.
    out += "\\\\";
    ++i;
  }
}

void write_raw(std::string& out, std::string_view p) {
  size_t run = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(p[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(p.substr(run, i - run));
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else append_control(out, c);
    run = i + 1;
  }
  out.append(p.substr(run));
}

Result<void> write_number(std::string& out, ElementType t, std::string_view p) {
  if (!is_valid_utf8({reinterpret_cast<const uint8_t*>(p.data()), p.size()}))
    return make_error(write_perr("Failed to parse integer"));
  if (t == ElementType::Int || t == ElementType::Float) {
    out.append(p);
    return {};
  }
  if (t == ElementType::Int5) {
    std::string_view body = p;
    bool neg = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) { neg = body[0] == '-'; body.remove_prefix(1); }
    if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
      uint64_t v = 0;
      for (char ch : body.substr(2)) {
        auto c = static_cast<uint8_t>(ch);
        if (!write_is_hex(c)) return make_error(write_perr(fmt::format("Failed to parse hex digit: {}", body.substr(2))));
        if (v >= (1ull << 60)) {
          if (neg) out.push_back('-');
          out += "9.0e999";
          return {};
        }
        v = v * 16 + static_cast<uint64_t>(hex_val(c));
      }
      if (neg && v != 0) out.push_back('-');
      out += fmt::format("{}", v);
      return {};
    }
    if (body.empty()) return make_error(write_perr("malformed JSON"));
    for (char ch : body)
      if (!write_is_digit(static_cast<uint8_t>(ch))) return make_error(write_perr("malformed JSON"));
    if (neg) out.push_back('-');
    out.append(body);
    return {};
  }
  // Float5.
  if (p.size() < 2) return make_error(write_perr(fmt::format("Integer is less then 2 chars: {}", p)));
  if (p == "9.0e+999" || p == "-9.0e+999") {
    out.append(p);
    return {};
  }
  std::string_view rest = p;
  if (rest[0] == '-' || rest[0] == '+') {
    if (rest[0] == '-') out.push_back('-');
    rest.remove_prefix(1);
  }
  if (!rest.empty() && rest[0] == '.') {
    out += "0";
  } else if (rest.empty() || !(write_is_digit(static_cast<uint8_t>(rest[0])) ||
                               std::isalpha(static_cast<unsigned char>(rest[0])))) {
    return make_error(write_perr(fmt::format("Unable to serialize float5: {}", p)));
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    out.push_back(rest[i]);
    if (rest[i] == '.' && (i + 1 >= rest.size() || !write_is_digit(static_cast<uint8_t>(rest[i + 1])))) out.push_back('0');
  }
  return {};
}

void repeat(std::string& out, const std::string& unit, size_t n) {
  for (size_t i = 0; i < n; ++i) out += unit;
}

}  // namespace

Result<void> serialize_string_payload(std::string& out, std::span<const uint8_t> payload, ElementType type) {
  if (!is_valid_utf8(payload)) return make_error(write_perr("Failed to serialize string!"));
  std::string_view p(reinterpret_cast<const char*>(payload.data()), payload.size());
  out.push_back('"');
  if (type == ElementType::Text || type == ElementType::TextRaw) write_raw(out, p);
  else write_escaped(out, p);
  out.push_back('"');
  return {};
}

std::string quote_json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  write_raw(out, s);
  out.push_back('"');
  return out;
}

Result<size_t> Jsonb::serialize_value(std::string& out, size_t pos, const std::string* indent) const {
  struct Frame { size_t end; bool object; bool started; };
  std::vector<Frame> stack;
  const bool pretty = indent != nullptr;
  const size_t n = data_.size();
  auto bounds = [&](size_t at, size_t hlen, uint64_t size, const char* what) -> Result<size_t> {
    if (size > SIZE_MAX - at - hlen) return make_error(write_perr("Invalid JSONB: payload size overflow"));
    size_t e = at + hlen + size;
    if (e > n) return make_error(write_perr(what));
    return e;
  };
  bool emit = true;
  for (;;) {
    if (emit) {
      emit = false;
      auto [hdr, hlen] = TRY(read_header(pos));
      size_t payload = pos + hlen;
      switch (hdr.type) {
        case ElementType::Null: out += "null"; pos = TRY(bounds(pos, hlen, hdr.size, "Invalid JSONB: payload size overflow")); break;
        case ElementType::True: out += "true"; pos = TRY(bounds(pos, hlen, hdr.size, "Invalid JSONB: payload size overflow")); break;
        case ElementType::False: out += "false"; pos = TRY(bounds(pos, hlen, hdr.size, "Invalid JSONB: payload size overflow")); break;
        case ElementType::Int:
        case ElementType::Int5:
        case ElementType::Float:
        case ElementType::Float5: {
          size_t e = TRY(bounds(pos, hlen, hdr.size, "Invalid JSONB: number extends beyond data"));
          TRY(write_number(out, hdr.type, {reinterpret_cast<const char*>(data_.data()) + payload, hdr.size}));
          pos = e;
          break;
        }
        case ElementType::Array:
        case ElementType::Object: {
          size_t e = TRY(bounds(pos, hlen, hdr.size, "Invalid JSONB: payload size overflow"));
          out.push_back(hdr.type == ElementType::Array ? '[' : '{');
          if (pretty) out.push_back('\n');
          stack.push_back(Frame{e, hdr.type == ElementType::Object, false});
          pos = payload;
          break;
        }
        default: {
          size_t e = TRY(bounds(pos, hlen, hdr.size, "Invalid JSONB: string extends beyond data"));
          TRY(serialize_string_payload(out, std::span(data_).subspan(payload, hdr.size), hdr.type));
          pos = e;
        }
      }
    }
    if (stack.empty()) return pos;
    Frame& f = stack.back();
    if (pos > f.end) return make_error(write_perr("malformed JSON"));
    if (f.started) {
      if (pos < f.end) out.push_back(',');
      if (pretty) out.push_back('\n');
    }
    if (pos == f.end) {
      if (pretty && stack.size() > 1) repeat(out, *indent, stack.size() - 1);
      out.push_back(f.object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    f.started = true;
    if (pretty) repeat(out, *indent, stack.size());
    if (f.object) {
      auto [kh, khlen] = TRY(read_header(pos));
      if (!is_text_type(kh.type)) return make_error(write_perr("malformed JSON"));
      size_t e = TRY(bounds(pos, khlen, kh.size, "Invalid JSONB: string extends beyond data"));
      if (e > f.end) return make_error(write_perr("malformed JSON"));
      TRY(serialize_string_payload(out, std::span(data_).subspan(pos + khlen, kh.size), kh.type));
      pos = e;
      out.push_back(':');
      if (pretty) out.push_back(' ');
      if (pos >= f.end) return make_error(write_perr("malformed JSON"));
    }
    emit = true;
  }
}

Result<std::string> Jsonb::to_string() const {
  std::string out;
  out.reserve(data_.size() * 2);
  TRY(serialize_value(out, 0, nullptr));
  return out;
}

Result<std::string> Jsonb::to_string_pretty(std::optional<std::string_view> indent) const {
  std::string unit(indent.value_or("    "));
  std::string out;
  out.reserve(data_.size() * 2);
  TRY(serialize_value(out, 0, &unit));
  return out;
}

namespace {

void put_utf8(std::string& out, uint32_t cp) {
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

bool hex4(std::string_view s, size_t i, uint32_t& v) {
  if (s.size() < i + 4) return false;
  v = 0;
  for (size_t k = 0; k < 4; ++k) {
    auto c = static_cast<uint8_t>(s[i + k]);
    if (!write_is_hex(c)) return false;
    v = v * 16 + static_cast<uint32_t>(hex_val(c));
  }
  return true;
}

}  // namespace

std::string unescape_string(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    char c = s[i];
    if (c != '\\') { out.push_back(c); ++i; continue; }
    if (i + 1 >= n) { out.push_back('\\'); ++i; continue; }
    char e = s[i + 1];
    switch (e) {
      case '"': out.push_back('"'); i += 2; continue;
      case '\\': out.push_back('\\'); i += 2; continue;
      case '/': out.push_back('/'); i += 2; continue;
      case 'b': out.push_back('\b'); i += 2; continue;
      case 'f': out.push_back('\f'); i += 2; continue;
      case 'n': out.push_back('\n'); i += 2; continue;
      case 'r': out.push_back('\r'); i += 2; continue;
      case 't': out.push_back('\t'); i += 2; continue;
      case '\'': out.push_back('\''); i += 2; continue;
      case '0': out.push_back('\0'); i += 2; continue;
      case 'v': out.push_back('\v'); i += 2; continue;
      case '\n': i += 2; continue;
      case '\r': i += 2; if (i < n && s[i] == '\n') ++i; continue;
      case 'x':
        if (n - i >= 4 && write_is_hex(static_cast<uint8_t>(s[i + 2])) && write_is_hex(static_cast<uint8_t>(s[i + 3]))) {
          put_utf8(out, static_cast<uint32_t>(hex_val(static_cast<uint8_t>(s[i + 2])) * 16 +
                                              hex_val(static_cast<uint8_t>(s[i + 3]))));
          i += 4;
          continue;
        }
        break;
      case 'u': {
        uint32_t v;
        if (!hex4(s, i + 2, v)) break;
        i += 6;
        if (v >= 0xD800 && v <= 0xDBFF) {
          uint32_t lo;
          if (n - i >= 6 && s[i] == '\\' && s[i + 1] == 'u' && hex4(s, i + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
            put_utf8(out, 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00));
            i += 6;
          }
          continue;  // a lone high surrogate stands for nothing
        }
        if (v >= 0xDC00 && v <= 0xDFFF) continue;
        put_utf8(out, v);
        continue;
      }
      default:
        if (static_cast<uint8_t>(e) == 0xE2 && n - i >= 4 && static_cast<uint8_t>(s[i + 2]) == 0x80 &&
            (static_cast<uint8_t>(s[i + 3]) == 0xA8 || static_cast<uint8_t>(s[i + 3]) == 0xA9)) {
          i += 4;
          continue;
        }
        break;
    }
    // Any other pair keeps both characters.
    out.push_back('\\');
    ++i;
  }
  return out;
}

}  // namespace vantu::core::json
