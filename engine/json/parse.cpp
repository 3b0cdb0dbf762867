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
//
// Steps answer a position, or kFailed with the error kept in the parser, so that no error object
// travels through the recursion; output goes through a pointer into a buffer the caller may hand
// over (the JSON cache gives the bytes of the document it evicted last), so a new document of a
// size seen before costs no allocation.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/json/jsonb.hpp"

namespace vantu::core::json {

namespace {

// A parser step answers the position after what it read, or kFailed with the error kept in the
// parser: no error object travels through the recursion.
using R = size_t;
constexpr size_t kFailed = SIZE_MAX;

// TRY for the parser's own results.
#define TRY_P(expr)                                  \
  ({                                                 \
    const size_t vantu_p_r_ = (expr);                \
    if (vantu_p_r_ == kFailed) return kFailed;       \
    vantu_p_r_;                                      \
  })

bool is_ws(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_hex(uint8_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ident_start(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}
bool is_ident_part(uint8_t c) { return is_ident_start(c) || is_digit(c); }
uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// The parser's output: the bytes of a vector written through a pointer. The vector is kept at
// least as long as what was written (so a write is a store and a length check, with no call) and
// cut to the written length by `finish`.
class ParseOutput {
 public:
  ParseOutput(std::vector<uint8_t>& v, size_t expect) : v_(v) {
    v_.resize(std::max<size_t>(expect, 16));
    p_ = v_.data();
    cap_ = v_.size();
  }

  size_t len() const { return len_; }
  void put(uint8_t b) {
    if (len_ == cap_) grow(1);
    p_[len_++] = b;
  }
  void put(const uint8_t* a, size_t n) {
    if (cap_ - len_ < n) grow(n);
    std::memcpy(p_ + len_, a, n);
    len_ += n;
  }
  // Appends the header of an element of `size` payload bytes; false for a size no header holds.
  bool put_header(ElementType type, uint64_t size) {
    if (size <= 11) {
      put(static_cast<uint8_t>(static_cast<uint8_t>(type) | (size << 4)));
      return true;
    }
    uint8_t h[5];
    const size_t n = encode_element_header(size, type, h);
    if (n == 0) return false;
    put(h, n);
    return true;
  }
  // Rewrites the one-byte placeholder at `hdr` as the header of everything written after it, the
  // payload moved along when the header is longer; false for a size no header holds.
  bool close_header(size_t hdr, ElementType type) {
    const uint64_t size = len_ - hdr - 1;
    if (size <= 11) {
      p_[hdr] = static_cast<uint8_t>(static_cast<uint8_t>(type) | (size << 4));
      return true;
    }
    uint8_t h[5];
    const size_t n = encode_element_header(size, type, h);
    if (n == 0) return false;
    if (cap_ - len_ < n - 1) grow(n - 1);
    std::memmove(p_ + hdr + n, p_ + hdr + 1, static_cast<size_t>(size));
    std::memcpy(p_ + hdr, h, n);
    len_ += n - 1;
    return true;
  }
  void finish() { v_.resize(len_); }

 private:
  void grow(size_t n) {
    v_.resize(std::max(cap_ * 2, len_ + n));
    p_ = v_.data();
    cap_ = v_.size();
  }

  std::vector<uint8_t>& v_;
  uint8_t* p_ = nullptr;
  size_t cap_ = 0;
  size_t len_ = 0;
};

class Parser {
 public:
  Parser(std::string_view text, ParseOutput& out)
      : s_(reinterpret_cast<const uint8_t*>(text.data())), end_(text.size()), out_(out) {}

  // The error of the step that answered kFailed.
  JsonParseError error() const {
    return JsonParseError{error_message_, error_has_position_ ? std::optional<size_t>(error_position_) : std::nullopt};
  }

  // The position of the first byte at or after `pos` that is neither whitespace nor in a comment.
  R skip_ws(size_t pos) {
    if (pos < end_ && s_[pos] > 0x20 && s_[pos] != '/') return pos;
    return skip_ws_slow(pos);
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
        if (match(pos, "true")) { out_.put(0x01); return pos + 4; }
        return fail("Expected true", pos);
      case 'f':
        if (match(pos, "false")) { out_.put(0x02); return pos + 5; }
        return fail("Expected false", pos);
      case '[': return array(pos, depth);
      case '{': return object(pos, depth);
      default:
        if (is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'i' || c == 'I') return number(pos);
        return fail("Unexpected character", pos);
    }
  }

 private:
  R fail(const char* message, size_t position) {
    error_message_ = message;
    error_position_ = position;
    error_has_position_ = true;
    return kFailed;
  }

  R skip_ws_slow(size_t pos) {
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

  bool match(size_t pos, std::string_view w) const {
    return end_ - pos >= w.size() && std::equal(w.begin(), w.end(), s_ + pos);
  }

  R null_or_nan(size_t pos) {
    if (end_ - pos < 3) return fail("Unexpected end of input", pos);
    if (match(pos, "null")) { out_.put(0x00); return pos + 4; }
    if (lower(s_[pos]) == 'n' && lower(s_[pos + 1]) == 'a' && lower(s_[pos + 2]) == 'n') {
      out_.put(0x00);
      return pos + 3;
    }
    return fail("Expected null or nan", pos);
  }

  // Rewrites a container's placeholder header with its final size; 0 when it fits, kFailed when no
  // header can hold the size.
  R close(size_t hdr, ElementType type) {
    if (out_.close_header(hdr, type)) return 0;
    error_message_ = "Payload size too large for encoding";
    error_has_position_ = false;
    return kFailed;
  }

  R array(size_t pos, size_t depth) {
    ++pos;
    if (depth >= kMaxParseDepth) return fail("Too deep", pos);
    size_t hdr = out_.len();
    out_.put(0x0B);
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
    size_t hdr = out_.len();
    out_.put(0x0C);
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

  // The position of the first byte at or after `i` that is the quote `q`, a backslash or a control
  // byte (or the end). Eight bytes are tested at a time while none of them is one.
  size_t plain_run(size_t i, uint8_t q) const {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    const uint64_t quotes = kOnes * q, backslashes = kOnes * '\\';
    while (end_ - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s_ + i, 8);
      const uint64_t a = w ^ quotes, b = w ^ backslashes;
      // A byte of a, b is zero, or a byte of w is below 0x20: nonzero exactly when one is there.
      const uint64_t special = (((a - kOnes) & ~a) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHigh;
      if (special != 0) break;
      i += 8;
    }
    while (i < end_ && s_[i] != q && s_[i] != '\\' && s_[i] >= 0x20) ++i;
    return i;
  }

  void append_text(ElementType type, size_t a, size_t b) {
    (void)out_.put_header(type, b - a);
    out_.put(s_ + a, b - a);
  }

  R string(size_t pos) {
    uint8_t q = s_[pos];
    size_t start = pos + 1;
    size_t i = plain_run(start, q);
    if (i < end_ && s_[i] == q) {
      append_text(ElementType::Text, start, i);
      return i + 1;
    }
    size_t hdr = out_.len();
    out_.put(0x07);
    ElementType type = ElementType::Text;
    auto raise = [&](ElementType t) { if (t > type) type = t; };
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
            out_.put(s_ + i, 2);
            raise(ElementType::TextJ);
            i += 2;
            continue;
          case 'u':
            if (end_ - (i + 2) < 4) return fail("Incomplete unicode escape sequence", i + 2);
            for (size_t k = 0; k < 4; ++k)
              if (!is_hex(s_[i + 2 + k])) return fail("Invalid unicode escape sequence", i + 2);
            out_.put(s_ + i, 6);
            raise(ElementType::TextJ);
            i += 6;
            continue;
          case '\'': case '0': case 'v': case '\n':
            out_.put(s_ + i, 2);
            raise(ElementType::Text5);
            i += 2;
            continue;
          case 'x':
            if (end_ - (i + 2) < 2) return fail("Incopmlete hex escape sequence", i + 2);
            if (!is_hex(s_[i + 2]) || !is_hex(s_[i + 3])) return fail("Invalid hex escape sequence", i + 2);
            out_.put(s_ + i, 4);
            raise(ElementType::Text5);
            i += 4;
            continue;
          default: return fail("Invalid escape sequence", i + 2);
        }
      }
      // A raw control byte, or a double quote inside a single-quoted string, needs escaping on output.
      if (c < 0x20 || c == '"') raise(ElementType::Text5);
      out_.put(c);
      ++i;
    }
    if (!out_.close_header(hdr, type)) return fail("Payload size too large for encoding", pos);
    return i;
  }

  R number(size_t pos) {
    size_t hdr = out_.len();
    out_.put(0x03);
    bool nonstandard = false, real = false, digits = false;
    if (s_[pos] == '-') { out_.put('-'); ++pos; }
    else if (s_[pos] == '+') { nonstandard = true; ++pos; }
    if (pos >= end_) return fail("Not a digit", pos);
    if (s_[pos] == '0' && pos + 1 < end_) {
      uint8_t n = s_[pos + 1];
      if (n == 'x' || n == 'X') {
        out_.put('0');
        out_.put(n);
        pos += 2;
        if (pos >= end_ || !is_hex(s_[pos])) return fail("Invalid hex digit", pos);
        while (pos < end_ && is_hex(s_[pos])) out_.put(s_[pos++]);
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
      out_.put(reinterpret_cast<const uint8_t*>(kBig.data()), kBig.size());
      return finish_number(hdr, ElementType::Float5, pos + kInf.size());
    }
    bool dot = false, exp = false;
    while (pos < end_) {
      uint8_t c = s_[pos];
      if (is_digit(c)) {
        // A run of digits is copied at once.
        size_t e = pos + 1;
        while (e < end_ && is_digit(s_[e])) ++e;
        out_.put(s_ + pos, e - pos);
        digits = true;
        pos = e;
      } else if ((c == 'e' || c == 'E') && !exp && digits) {
        exp = real = true;
        out_.put(c);
        ++pos;
        if (pos < end_ && (s_[pos] == '+' || s_[pos] == '-')) out_.put(s_[pos++]);
        if (pos >= end_ || !is_digit(s_[pos])) return fail("malformed JSON", pos);
      } else if (c == '.' && !dot && !exp) {
        dot = real = true;
        if (!digits) nonstandard = true;
        out_.put(c);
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
    if (!out_.close_header(hdr, t)) return fail("Payload size too large for encoding", pos);
    return pos;
  }

  const uint8_t* s_;
  size_t end_;
  ParseOutput& out_;
  const char* error_message_ = "";
  size_t error_position_ = 0;
  bool error_has_position_ = false;
};

}  // namespace

// The offset of the first byte that does not belong to a well-formed UTF-8 sequence, if any.
std::optional<size_t> first_invalid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    // ASCII eight bytes at a time: most documents are ASCII throughout.
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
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

std::expected<Jsonb, JsonParseError> Jsonb::parse(std::string_view text) { return parse(text, {}); }

std::expected<Jsonb, JsonParseError> Jsonb::parse(std::string_view text, std::vector<uint8_t> buffer) {
  if (text.empty()) return std::unexpected(JsonParseError{"Unexpected input after json", std::nullopt});
  // Strings are stored as their bytes: text that is not UTF-8 would make JSONB no reader accepts.
  if (auto bad = first_invalid_utf8(text)) return std::unexpected(JsonParseError{"Invalid UTF-8", *bad});
  buffer.clear();
  Jsonb out(std::move(buffer));
  ParseOutput o(out.data_, text.size());
  Parser p(text, o);
  const size_t pos = p.value(0, 0);
  if (pos == kFailed) return std::unexpected(p.error());
  const size_t end = p.skip_ws(pos);
  if (end == kFailed) return std::unexpected(p.error());
  if (end < text.size()) return std::unexpected(JsonParseError{"Unexpected input after json", end});
  o.finish();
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
