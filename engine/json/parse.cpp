// JSON and JSON5 text to JSONB in one pass, without an intermediate tree.
//
// Numbers and string escapes are kept as written; the element type records their flavour (INT5,
// FLOAT5, TEXTJ, TEXT5) so that the writer produces canonical JSON later. Containers open with a
// one-byte placeholder header that is rewritten with the final size when they close.
//
// Accepted beyond JSON: comments, single-quoted strings, identifier object keys, hexadecimal
// integers, leading and trailing decimal points, a leading "+", Infinity and NaN, trailing commas,
// the JSON5 string escapes. Refused: elements or members without a comma between them, keys that are
// not identifiers, a second point or exponent in a number, a number without digits, unterminated
// block comments.
//
// Text that is not well-formed UTF-8 is refused before parsing.
//
// Recursion is bounded: every nested container adds 2 to the depth and depth 1000 is refused, so at
// most 500 containers nest.
#include <fmt/format.h>

#include "engine/json/jsonb.hpp"

namespace vantu::core::json {

namespace {

using R = std::expected<size_t, JsonParseError>;

// TRY for the parser's own results.
#define TRY_P(expr)                                         \
  ({                                                        \
    auto vantu_p_r_ = (expr);                               \
    if (!vantu_p_r_) return std::unexpected(vantu_p_r_.error()); \
    *vantu_p_r_;                                            \
  })

std::unexpected<JsonParseError> fail(const char* msg, size_t pos) {
  return std::unexpected(JsonParseError{msg, pos});
}

bool is_ws(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_hex(uint8_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ident_start(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}
bool is_ident_part(uint8_t c) { return is_ident_start(c) || is_digit(c); }
uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

class Parser {
 public:
  Parser(std::string_view text, Jsonb& out) : s_(reinterpret_cast<const uint8_t*>(text.data())), end_(text.size()), out_(out) {}

  R skip_ws(size_t pos) const {
    while (pos < end_) {
      uint8_t c = s_[pos];
      if (is_ws(c)) { ++pos; continue; }
      if (c == '/' && pos + 1 < end_ && s_[pos + 1] == '*') {
        size_t i = pos + 2;
        while (i + 1 < end_ && !(s_[i] == '*' && s_[i + 1] == '/')) ++i;
        if (i + 1 >= end_) return fail("Unterminated comment", pos);
        pos = i + 2;
        continue;
      }
      if (c == '/' && pos + 1 < end_ && s_[pos + 1] == '/') {
        pos += 2;
        while (pos < end_ && s_[pos] != '\n') ++pos;
        if (pos < end_) ++pos;
        continue;
      }
      break;
    }
    return pos;
  }

  R value(size_t pos, size_t depth) {
    if (depth > kMaxParseDepth) return fail("Too deep", pos);
    pos = TRY_P(skip_ws(pos));
    if (pos >= end_) return fail("Unexpected end of input", end_);
    uint8_t c = s_[pos];
    switch (c) {
      case '"':
      case '\'': return string(pos);
      case 'n':
      case 'N': return null_or_nan(pos);
      case 't':
        if (match(pos, "true")) { out_.data_mut().push_back(0x01); return pos + 4; }
        return fail("Expected true", pos);
      case 'f':
        if (match(pos, "false")) { out_.data_mut().push_back(0x02); return pos + 5; }
        return fail("Expected false", pos);
      case '[': return array(pos, depth);
      case '{': return object(pos, depth);
      default:
        if (is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'i' || c == 'I') return number(pos);
        return fail("Unexpected character", pos);
    }
  }

 private:
  bool match(size_t pos, std::string_view w) const {
    return end_ - pos >= w.size() && std::equal(w.begin(), w.end(), s_ + pos);
  }

  R null_or_nan(size_t pos) {
    if (end_ - pos < 3) return fail("Unexpected end of input", pos);
    if (match(pos, "null")) { out_.data_mut().push_back(0x00); return pos + 4; }
    if (lower(s_[pos]) == 'n' && lower(s_[pos + 1]) == 'a' && lower(s_[pos + 2]) == 'n') {
      out_.data_mut().push_back(0x00);
      return pos + 3;
    }
    return fail("Expected null or nan", pos);
  }

  std::expected<void, JsonParseError> close(size_t hdr, ElementType type) {
    auto r = out_.write_element_header(hdr, type, out_.len() - hdr - 1, false);
    if (!r) return std::unexpected(JsonParseError{r.error().text(), std::nullopt});
    return {};
  }

  R array(size_t pos, size_t depth) {
    ++pos;
    if (depth >= kMaxParseDepth) return fail("Too deep", pos);
    size_t hdr = out_.len();
    out_.data_mut().push_back(0x0B);
    bool empty = true;
    for (;;) {
      pos = TRY_P(skip_ws(pos));
      if (pos >= end_) return fail("Unexpected end of input", end_);
      uint8_t c = s_[pos];
      if (c == ']') {
        ++pos;
        if (!empty) TRY_P(close(hdr, ElementType::Array));
        return pos;
      }
      if (c == ',' && !empty) {
        pos = TRY_P(skip_ws(pos + 1));
        if (pos >= end_) return fail("Unexpected end of input after comma", end_);
        if (s_[pos] == ',') return fail("Two commas in a row", pos);
        if (s_[pos] == ']') continue;
        pos = TRY_P(value(pos, depth + 2));
        continue;
      }
      if (!empty) return fail("Should be , or ]", pos);
      pos = TRY_P(value(pos, depth + 2));
      empty = false;
    }
  }

  R object(size_t pos, size_t depth) {
    ++pos;
    if (depth >= kMaxParseDepth) return fail("Too deep", pos);
    auto& d = out_.data_mut();
    if (!d.empty() && d.capacity() - d.size() < 50) d.reserve(d.capacity() * 2);
    size_t hdr = out_.len();
    d.push_back(0x0C);
    pos = TRY_P(skip_ws(pos));
    if (pos >= end_) return fail("Unexpected end of input", end_);
    if (s_[pos] == '}') return pos + 1;
    for (;;) {
      // One member at pos.
      pos = TRY_P(key(pos));
      pos = TRY_P(skip_ws(pos));
      if (pos >= end_ || s_[pos] != ':') return fail("Expected : after object key", std::min(pos, end_));
      pos = TRY_P(value(pos + 1, depth + 2));
      pos = TRY_P(skip_ws(pos));
      if (pos >= end_) return fail("Unexpected end of input", end_);
      if (s_[pos] == '}') {
        TRY_P(close(hdr, ElementType::Object));
        return pos + 1;
      }
      if (s_[pos] != ',') return fail("Should be , or }", pos);
      pos = TRY_P(skip_ws(pos + 1));
      if (pos >= end_) return fail("Unexpected end of input after comma in object", end_);
      if (s_[pos] == '{' || s_[pos] == ',') return fail("Two commas in a row", pos);
      if (s_[pos] == '}') {
        TRY_P(close(hdr, ElementType::Object));
        return pos + 1;
      }
    }
  }

  R key(size_t pos) {
    uint8_t c = s_[pos];
    if (c == '"' || c == '\'') return string(pos);
    if (!is_ident_start(c)) return fail("Unexpected character", pos);
    size_t e = pos + 1;
    while (e < end_ && is_ident_part(s_[e])) ++e;
    append_text(ElementType::Text, pos, e);
    return e;
  }

  void append_text(ElementType type, size_t a, size_t b) {
    (void)out_.write_element_header(out_.len(), type, b - a, false);
    out_.data_mut().insert(out_.data_mut().end(), s_ + a, s_ + b);
  }

  R string(size_t pos) {
    uint8_t q = s_[pos];
    size_t start = pos + 1;
    size_t i = start;
    while (i < end_ && s_[i] != q && s_[i] != '\\' && s_[i] >= 0x20) ++i;
    if (i < end_ && s_[i] == q) {
      append_text(ElementType::Text, start, i);
      return i + 1;
    }
    size_t hdr = out_.len();
    out_.data_mut().push_back(0x07);
    size_t payload_start = out_.len();
    ElementType type = ElementType::Text;
    auto raise = [&](ElementType t) { if (t > type) type = t; };
    auto& d = out_.data_mut();
    i = start;
    if (i >= end_) return fail("Unexpected end of input", end_);
    for (;;) {
      if (i >= end_) return fail("Unexpected end of input", end_);
      uint8_t c = s_[i];
      if (c == q) { ++i; break; }
      if (c == '\\') {
        if (i + 1 >= end_) return fail("Unexpected end of input", i + 1);
        uint8_t e = s_[i + 1];
        switch (e) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            d.insert(d.end(), s_ + i, s_ + i + 2);
            raise(ElementType::TextJ);
            i += 2;
            continue;
          case 'u':
            if (end_ - (i + 2) < 4) return fail("Incomplete unicode escape sequence", i + 2);
            for (size_t k = 0; k < 4; ++k)
              if (!is_hex(s_[i + 2 + k])) return fail("Invalid unicode escape sequence", i + 2);
            d.insert(d.end(), s_ + i, s_ + i + 6);
            raise(ElementType::TextJ);
            i += 6;
            continue;
          case '\'': case '0': case 'v': case '\n':
            d.insert(d.end(), s_ + i, s_ + i + 2);
            raise(ElementType::Text5);
            i += 2;
            continue;
          case 'x':
            if (end_ - (i + 2) < 2) return fail("Incopmlete hex escape sequence", i + 2);
            if (!is_hex(s_[i + 2]) || !is_hex(s_[i + 3])) return fail("Invalid hex escape sequence", i + 2);
            d.insert(d.end(), s_ + i, s_ + i + 4);
            raise(ElementType::Text5);
            i += 4;
            continue;
          default: return fail("Invalid escape sequence", i + 2);
        }
      }
      // A raw control byte, or a double quote inside a single-quoted string, needs escaping on output.
      if (c < 0x20 || c == '"') raise(ElementType::Text5);
      d.push_back(c);
      ++i;
    }
    size_t n = out_.len() - payload_start;
    auto r = out_.write_element_header(hdr, type, n, false);
    if (!r) return fail("Payload size too large for encoding", pos);
    return i;
  }

  R number(size_t pos) {
    size_t hdr = out_.len();
    auto& d = out_.data_mut();
    d.push_back(0x03);
    bool nonstandard = false, real = false, digits = false;
    if (s_[pos] == '-') { d.push_back('-'); ++pos; }
    else if (s_[pos] == '+') { nonstandard = true; ++pos; }
    if (pos >= end_) return fail("Not a digit", pos);
    if (s_[pos] == '0' && pos + 1 < end_) {
      uint8_t n = s_[pos + 1];
      if (n == 'x' || n == 'X') {
        d.push_back('0');
        d.push_back(n);
        pos += 2;
        if (pos >= end_ || !is_hex(s_[pos])) return fail("Invalid hex digit", pos);
        while (pos < end_ && is_hex(s_[pos])) d.push_back(s_[pos++]);
        return finish_number(hdr, ElementType::Int5, pos);
      }
      if (is_digit(n)) return fail("Leading zero is not allowed", pos + 1);
    }
    if (lower(s_[pos]) == 'i') {
      static constexpr std::string_view kInf = "infinity";
      for (size_t k = 0; k < kInf.size(); ++k) {
        if (pos + k >= end_) return fail("incomplete infinity", pos);
        if (lower(s_[pos + k]) != kInf[k]) return fail("Invalid number", pos);
      }
      static constexpr std::string_view kBig = "9.0e+999";
      d.insert(d.end(), kBig.begin(), kBig.end());
      return finish_number(hdr, ElementType::Float5, pos + kInf.size());
    }
    bool dot = false, exp = false;
    while (pos < end_) {
      uint8_t c = s_[pos];
      if (is_digit(c)) {
        d.push_back(c);
        digits = true;
        ++pos;
      } else if ((c == 'e' || c == 'E') && !exp && digits) {
        exp = real = true;
        d.push_back(c);
        ++pos;
        if (pos < end_ && (s_[pos] == '+' || s_[pos] == '-')) d.push_back(s_[pos++]);
        if (pos >= end_ || !is_digit(s_[pos])) return fail("malformed JSON", pos);
      } else if (c == '.' && !dot && !exp) {
        dot = real = true;
        if (!digits) nonstandard = true;
        d.push_back(c);
        ++pos;
        if (pos >= end_ || !is_digit(s_[pos])) nonstandard = true;
      } else {
        break;
      }
    }
    if (!digits) return fail("Not a digit", pos);
    ElementType t = real ? (nonstandard ? ElementType::Float5 : ElementType::Float)
                         : (nonstandard ? ElementType::Int5 : ElementType::Int);
    return finish_number(hdr, t, pos);
  }

  R finish_number(size_t hdr, ElementType t, size_t pos) {
    auto r = out_.write_element_header(hdr, t, out_.len() - hdr - 1, false);
    if (!r) return fail("Payload size too large for encoding", pos);
    return pos;
  }

  const uint8_t* s_;
  size_t end_;
  Jsonb& out_;
};

}  // namespace

// The offset of the first byte that does not belong to a well-formed UTF-8 sequence, if any.
std::optional<size_t> first_invalid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint8_t c = s[i];
    if (c < 0x80) { ++i; continue; }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || n - i < len) return i;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    else if (c == 0xED) hi = 0x9F;
    else if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return i;
    i += len;
  }
  return std::nullopt;
}

std::expected<Jsonb, JsonParseError> Jsonb::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(JsonParseError{"Unexpected input after json", std::nullopt});
  // Strings are stored as their bytes: text that is not UTF-8 would make JSONB no reader accepts.
  if (auto bad = first_invalid_utf8(text)) return std::unexpected(JsonParseError{"Invalid UTF-8", *bad});
  Jsonb out;
  out.data_.reserve(text.size());
  Parser p(text, out);
  auto pos = p.value(0, 0);
  if (!pos) return std::unexpected(pos.error());
  auto end = p.skip_ws(*pos);
  if (!end) return std::unexpected(end.error());
  if (*end < text.size()) return std::unexpected(JsonParseError{"Unexpected input after json", *end});
  return out;
}

Result<Jsonb> Jsonb::from_str(std::string_view text) {
  auto r = parse(text);
  if (!r) return make_error(NerthError::ParseError(std::move(r.error().message)));
  return std::move(*r);
}

Result<Jsonb> Jsonb::from_str_with_mode(std::string_view text, JsonArgMode mode) {
  if (mode != JsonArgMode::AsString) return from_str(text);
  std::string q;
  q.reserve(text.size() + 2);
  q.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('"');
  return from_str(q);
}

}  // namespace vantu::core::json
