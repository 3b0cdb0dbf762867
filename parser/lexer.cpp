// The lexer's rules, one per first byte of a token. Searches for closing quotes and comment ends
// use memchr, which glibc runs a vector at a time.
#include "parser/lexer.hpp"

#include <cstring>

#include "parser/keywords.hpp"

namespace vantu::parser {

namespace {

using enum TokenType;
using Kind = Error::Kind;

inline bool is_space(unsigned char c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_id_start(unsigned char c) { return is_alpha(c) || c == '_' || c >= 0x80; }
inline bool is_id_char(unsigned char c) { return is_id_start(c) || is_digit(c) || c == '$'; }

}  // namespace

Error Lexer::error(Kind kind, size_t start, size_t length) {
  return Error::lexer(kind, SourceSpan{start, length}, to_utf8(input_.substr(start, length)), start);
}

std::optional<std::expected<Token, Error>> Lexer::next() {
  if (offset_ >= input_.size()) return std::nullopt;
  const size_t start = offset_;
  const unsigned char c = at(start);
  auto one = [&](TokenType t, size_t len = 1) -> std::expected<Token, Error> {
    offset_ = start + len;
    return make(start, t);
  };
  // Every rule that breaks out of the switch sets `r`; it starts as a token so that no error is
  // built for the tokens that lex cleanly.
  std::expected<Token, Error> r = Token{input_.substr(start, 0), TK_NONE};
  switch (c) {
    case '\t': case '\n': case '\f': case '\r': case ' ': {
      size_t i = start + 1;
      while (has(i) && is_space(at(i))) ++i;
      offset_ = i;
      return make(start, TK_NONE);
    }
    case '!':
      if (at(start + 1) == '=') return one(TK_NE, 2);
      return std::unexpected(error(Kind::ExpectedEqualsSign, start, 1));
    case '"': case '\'': case '`': r = lex_quoted(start); break;
    case '#': {
      size_t i = start + 1;
      while (has(i) && is_id_char(at(i))) ++i;
      offset_ = i;
      return make(start, TK_ILLEGAL);
    }
    case '%': return one(TK_REM);
    case '&': return at(start + 1) == '&' ? one(TK_ARRAY_OVERLAP, 2) : one(TK_BITAND);
    case '(': return one(TK_LP);
    case ')': return one(TK_RP);
    case ',': return one(TK_COMMA);
    case ';': return one(TK_SEMI);
    case '[': return one(TK_LBRACKET);
    case ']': return one(TK_RBRACKET);
    case '~': return one(TK_BITNOT);
    case '*': return one(TK_STAR);
    case '+': return one(TK_PLUS);
    case '-': {
      unsigned char n = at(start + 1);
      if (n == '>') return at(start + 2) == '>' ? one(TK_PTR, 3) : one(TK_PTR, 2);
      if (n == '-' && has(start + 1)) {
        const void* nl = std::memchr(input_.data() + start + 2, '\n', input_.size() - (start + 2));
        offset_ = nl ? static_cast<size_t>(static_cast<const char*>(nl) - input_.data()) + 1 : input_.size();
        return make(start, TK_NONE);
      }
      return one(TK_MINUS);
    }
    case '.': r = lex_dot(start); break;
    case '/': {
      if (at(start + 1) == '*' && has(start + 1)) {
        size_t i = start + 2;
        offset_ = input_.size();
        while (i < input_.size()) {
          const void* star = std::memchr(input_.data() + i, '*', input_.size() - i);
          if (!star) break;
          size_t s = static_cast<size_t>(static_cast<const char*>(star) - input_.data());
          if (has(s + 1) && at(s + 1) == '/') {
            offset_ = s + 2;
            break;
          }
          i = s + 1;
        }
        return make(start, TK_NONE);
      }
      return one(TK_SLASH);
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      r = lex_number(start);
      break;
    case ':':
      if (has(start + 1) && is_id_start(at(start + 1))) {
        r = lex_variable(start);
        break;
      }
      return one(TK_COLON);
    case '$': case '?': r = lex_variable(start); break;
    case '<': {
      unsigned char n = at(start + 1);
      if (n == '<') return one(TK_LSHIFT, 2);
      if (n == '>') return one(TK_NE, 2);
      if (n == '=') return one(TK_LE, 2);
      return one(TK_LT);
    }
    case '=': return at(start + 1) == '=' ? one(TK_EQ, 2) : one(TK_EQ);
    case '>': {
      unsigned char n = at(start + 1);
      if (n == '>') return one(TK_RSHIFT, 2);
      if (n == '=') return one(TK_GE, 2);
      return one(TK_GT);
    }
    case '@':
      if (at(start + 1) == '>') return one(TK_ARRAY_CONTAINS, 2);
      r = lex_variable(start);
      break;
    case '|': return at(start + 1) == '|' ? one(TK_CONCAT, 2) : one(TK_BITOR);
    default:
      if ((c == 'x' || c == 'X') && at(start + 1) == '\'' && has(start + 1)) {
        r = lex_blob(start);
        break;
      }
      if (is_id_start(c)) {
        size_t i = start + 1;
        while (has(i) && is_id_char(at(i))) ++i;
        offset_ = i;
        Token t = make(start, TK_ID);
        t.token_type = keyword_or_id_token(t.value);
        return t;
      }
      {
        // An unrecognised run of bytes: the lexer moves past it.
        size_t i = start + 1;
        while (has(i) && !is_space(at(i))) ++i;
        offset_ = i;
        return std::unexpected(error(Kind::UnrecognizedToken, start, i - start));
      }
  }
  if (!r) offset_ = start;
  return r;
}

std::expected<Token, Error> Lexer::lex_quoted(size_t start) {
  const char q = input_[start];
  size_t i = start + 1;
  while (true) {
    const void* p = i < input_.size() ? std::memchr(input_.data() + i, q, input_.size() - i) : nullptr;
    if (!p) return std::unexpected(error(Kind::UnterminatedLiteral, start, input_.size() - start));
    size_t at_q = static_cast<size_t>(static_cast<const char*>(p) - input_.data());
    if (has(at_q + 1) && input_[at_q + 1] == q) {
      i = at_q + 2;
      continue;
    }
    offset_ = at_q + 1;
    return make(start, q == '\'' ? TK_STRING : TK_ID);
  }
}

std::expected<void, Error> Lexer::digit_groups(bool hex, bool& any) {
  size_t group = offset_;
  while (true) {
    while (has(offset_) && (hex ? is_hex(at(offset_)) : is_digit(at(offset_)))) {
      ++offset_;
      any = true;
    }
    if (!has(offset_) || at(offset_) != '_') return {};
    if (offset_ == group) return std::unexpected(error(Kind::BadNumber, offset_, 0));
    unsigned char n = at(offset_ + 1);
    if (!has(offset_ + 1) || !(hex ? is_hex(n) : is_digit(n)))
      return std::unexpected(error(Kind::BadNumber, group, offset_ + 1 - group));
    ++offset_;
    group = offset_;
  }
}

std::expected<void, Error> Lexer::exponent(size_t e) {
  offset_ = e + 1;
  if (has(offset_) && (at(offset_) == '+' || at(offset_) == '-')) ++offset_;
  bool any = false;
  if (auto r = digit_groups(false, any); !r) return r;
  if (!any || (has(offset_) && is_id_start(at(offset_))))
    return std::unexpected(error(Kind::BadExponentPart, e, offset_ - e));
  return {};
}

std::expected<Token, Error> Lexer::lex_number(size_t start) {
  offset_ = start;
  if (at(start) == '0' && (at(start + 1) == 'x' || at(start + 1) == 'X') && has(start + 1)) {
    offset_ = start + 2;
    bool any = false;
    if (auto r = digit_groups(true, any); !r) return std::unexpected(r.error());
    if (!any) return std::unexpected(error(Kind::MalformedHexInteger, start, 2));
    if (has(offset_) && is_id_start(at(offset_)))
      return std::unexpected(error(Kind::BadNumber, start, offset_ - start));
    return make(start, TK_INTEGER);
  }
  bool any = false;
  if (auto r = digit_groups(false, any); !r) return std::unexpected(r.error());
  if (!has(offset_)) return make(start, TK_INTEGER);
  unsigned char c = at(offset_);
  if (c == '.') {
    size_t dot = offset_;
    ++offset_;
    bool frac = false;
    if (auto r = digit_groups(false, frac); !r) return std::unexpected(r.error());
    if (has(offset_) && (at(offset_) == 'e' || at(offset_) == 'E')) {
      if (auto r = exponent(offset_); !r) return std::unexpected(r.error());
    } else if (has(offset_) && is_id_start(at(offset_))) {
      return std::unexpected(error(Kind::BadFractionalPart, dot, offset_ - dot));
    }
    return make(start, TK_FLOAT);
  }
  if (c == 'e' || c == 'E') {
    if (auto r = exponent(offset_); !r) return std::unexpected(r.error());
    return make(start, TK_FLOAT);
  }
  if (is_id_start(c)) return std::unexpected(error(Kind::BadNumber, start, offset_ - start));
  return make(start, TK_INTEGER);
}

std::expected<Token, Error> Lexer::lex_dot(size_t start) {
  if (!has(start + 1) || !is_digit(at(start + 1))) {
    offset_ = start + 1;
    return make(start, TK_DOT);
  }
  offset_ = start + 1;
  bool any = false;
  if (auto r = digit_groups(false, any); !r) return std::unexpected(r.error());
  if (has(offset_) && (at(offset_) == 'e' || at(offset_) == 'E')) {
    if (auto r = exponent(offset_); !r) return std::unexpected(r.error());
  } else if (has(offset_) && is_id_start(at(offset_))) {
    return std::unexpected(error(Kind::BadFractionalPart, start, offset_ - start));
  }
  return make(start, TK_FLOAT);
}

std::expected<Token, Error> Lexer::lex_variable(size_t start) {
  size_t i = start + 1;
  if (input_[start] == '?') {
    while (has(i) && is_digit(at(i))) ++i;
    offset_ = i;
    return make(start, TK_VARIABLE);
  }
  while (has(i) && is_id_char(at(i))) ++i;
  if (i == start + 1) return std::unexpected(error(Kind::BadVariableName, start, 1));
  offset_ = i;
  return make(start, TK_VARIABLE);
}

std::expected<Token, Error> Lexer::lex_blob(size_t start) {
  size_t i = start + 2;
  while (has(i) && is_hex(at(i))) ++i;
  if (!has(i) || at(i) != '\'') return std::unexpected(error(Kind::UnterminatedLiteral, start, i - start));
  size_t digits = i - (start + 2);
  if (digits % 2 != 0) return std::unexpected(error(Kind::UnrecognizedToken, start, i + 1 - start));
  offset_ = i + 1;
  return Token{input_.substr(start + 2, digits), TK_BLOB};
}

}  // namespace vantu::parser
