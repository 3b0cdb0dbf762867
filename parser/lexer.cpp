// The lexer's rules, one per first byte of a token; the common ones (lexer_rules.hpp) are tried
// first. Searches for closing quotes and comment ends use memchr, which glibc runs a vector at a time.
#include "parser/lexer.hpp"

#include <array>
#include <cstring>

#include "parser/lexer_rules.hpp"

namespace vantu::parser {

namespace {

using enum TokenType;
using Kind = Error::Kind;
using detail::is_digit_byte;
using detail::is_id_byte;
using detail::is_id_start_byte;
using detail::is_space_byte;

constexpr bool is_hex(unsigned char c) {
  return is_digit_byte(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Error Lexer::error() const {
  return Error::lexer(err_kind_, SourceSpan{err_start_, err_length_}, to_utf8(input_.substr(err_start_, err_length_)),
                      err_start_);
}

std::optional<std::expected<Token, Error>> Lexer::next() {
  Token t;
  switch (scan(t)) {
    case Lexed::Token: return std::expected<Token, Error>(t);
    case Lexed::End: return std::nullopt;
    case Lexed::Error: break;
  }
  return std::expected<Token, Error>(std::unexpect, error());
}

Lexer::Lexed Lexer::scan(Token& out) {
  if (offset_ >= input_.size()) return Lexed::End;
  const size_t start = offset_;
  // Words, one-byte punctuation, plain integers and simple quoted tokens first.
  if (const size_t end = detail::lex_common(input_, start, out)) {
    offset_ = end;
    return Lexed::Token;
  }
  const unsigned char c = at(start);
  auto one = [&](TokenType t, size_t len = 1) {
    offset_ = start + len;
    out = make(start, t);
    return Lexed::Token;
  };
  // Every rule that breaks out of the switch sets `ok`.
  bool ok = false;
  switch (c) {
    case '\t': case '\n': case '\f': case '\r': case ' ': {
      size_t i = start + 1;
      while (has(i) && is_space_byte(at(i))) ++i;
      offset_ = i;
      out = make(start, TK_NONE);
      return Lexed::Token;
    }
    case '!':
      if (at(start + 1) == '=') return one(TK_NE, 2);
      fail(Kind::ExpectedEqualsSign, start, 1);
      return Lexed::Error;
    case '"': case '\'': case '`': ok = lex_quoted(start, out); break;
    case '#': {
      size_t i = start + 1;
      while (has(i) && is_id_byte(at(i))) ++i;
      offset_ = i;
      out = make(start, TK_ILLEGAL);
      return Lexed::Token;
    }
    case '&': return at(start + 1) == '&' ? one(TK_ARRAY_OVERLAP, 2) : one(TK_BITAND);
    case '-': {
      unsigned char n = at(start + 1);
      if (n == '>') return at(start + 2) == '>' ? one(TK_PTR, 3) : one(TK_PTR, 2);
      if (const size_t past = detail::line_comment_end(input_, start)) {
        offset_ = past;
        out = make(start, TK_NONE);
        return Lexed::Token;
      }
      return one(TK_MINUS);
    }
    case '.': ok = lex_dot(start, out); break;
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
        out = make(start, TK_NONE);
        return Lexed::Token;
      }
      return one(TK_SLASH);
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      ok = lex_number(start, out);
      break;
    case ':':
      if (has(start + 1) && is_id_start_byte(at(start + 1))) {
        ok = lex_variable(start, out);
        break;
      }
      return one(TK_COLON);
    case '$': case '?': ok = lex_variable(start, out); break;
    case '<': {
      unsigned char n = at(start + 1);
      if (n == '<') return one(TK_LSHIFT, 2);
      if (n == '>') return one(TK_NE, 2);
      if (n == '=') return one(TK_LE, 2);
      return one(TK_LT);
    }
    case '>': {
      unsigned char n = at(start + 1);
      if (n == '>') return one(TK_RSHIFT, 2);
      if (n == '=') return one(TK_GE, 2);
      return one(TK_GT);
    }
    case '@':
      if (at(start + 1) == '>') return one(TK_ARRAY_CONTAINS, 2);
      ok = lex_variable(start, out);
      break;
    case '|': return at(start + 1) == '|' ? one(TK_CONCAT, 2) : one(TK_BITOR);
    default:
      // The one word lex_common leaves here: X'...'.
      if ((c == 'x' || c == 'X') && at(start + 1) == '\'' && has(start + 1)) {
        ok = lex_blob(start, out);
        break;
      }
      {
        // An unrecognised run of bytes: the lexer moves past it.
        size_t i = start + 1;
        while (has(i) && !is_space_byte(at(i))) ++i;
        offset_ = i;
        fail(Kind::UnrecognizedToken, start, i - start);
        return Lexed::Error;
      }
  }
  if (ok) return Lexed::Token;
  offset_ = start;
  return Lexed::Error;
}

bool Lexer::lex_quoted(size_t start, Token& out) {
  const char q = input_[start];
  size_t i = start + 1;
  while (true) {
    const void* p = i < input_.size() ? std::memchr(input_.data() + i, q, input_.size() - i) : nullptr;
    if (!p) return fail(Kind::UnterminatedLiteral, start, input_.size() - start);
    size_t at_q = static_cast<size_t>(static_cast<const char*>(p) - input_.data());
    if (has(at_q + 1) && input_[at_q + 1] == q) {
      i = at_q + 2;
      continue;
    }
    offset_ = at_q + 1;
    out = make(start, q == '\'' ? TK_STRING : TK_ID);
    return true;
  }
}

bool Lexer::digit_groups(bool hex, bool& any) {
  size_t group = offset_;
  while (true) {
    while (has(offset_) && (hex ? is_hex(at(offset_)) : is_digit_byte(at(offset_)))) {
      ++offset_;
      any = true;
    }
    if (!has(offset_) || at(offset_) != '_') return true;
    if (offset_ == group) return fail(Kind::BadNumber, offset_, 0);
    unsigned char n = at(offset_ + 1);
    if (!has(offset_ + 1) || !(hex ? is_hex(n) : is_digit_byte(n))) return fail(Kind::BadNumber, group, offset_ + 1 - group);
    ++offset_;
    group = offset_;
  }
}

bool Lexer::exponent(size_t e) {
  offset_ = e + 1;
  if (has(offset_) && (at(offset_) == '+' || at(offset_) == '-')) ++offset_;
  bool any = false;
  if (!digit_groups(false, any)) return false;
  if (!any || (has(offset_) && is_id_start_byte(at(offset_)))) return fail(Kind::BadExponentPart, e, offset_ - e);
  return true;
}

bool Lexer::lex_number(size_t start, Token& out) {
  offset_ = start;
  if (at(start) == '0' && (at(start + 1) == 'x' || at(start + 1) == 'X') && has(start + 1)) {
    offset_ = start + 2;
    bool any = false;
    if (!digit_groups(true, any)) return false;
    if (!any) return fail(Kind::MalformedHexInteger, start, 2);
    if (has(offset_) && is_id_start_byte(at(offset_))) return fail(Kind::BadNumber, start, offset_ - start);
    out = make(start, TK_INTEGER);
    return true;
  }
  bool any = false;
  if (!digit_groups(false, any)) return false;
  if (!has(offset_)) {
    out = make(start, TK_INTEGER);
    return true;
  }
  unsigned char c = at(offset_);
  if (c == '.') {
    size_t dot = offset_;
    ++offset_;
    bool frac = false;
    if (!digit_groups(false, frac)) return false;
    if (has(offset_) && (at(offset_) == 'e' || at(offset_) == 'E')) {
      if (!exponent(offset_)) return false;
    } else if (has(offset_) && is_id_start_byte(at(offset_))) {
      return fail(Kind::BadFractionalPart, dot, offset_ - dot);
    }
    out = make(start, TK_FLOAT);
    return true;
  }
  if (c == 'e' || c == 'E') {
    if (!exponent(offset_)) return false;
    out = make(start, TK_FLOAT);
    return true;
  }
  if (is_id_start_byte(c)) return fail(Kind::BadNumber, start, offset_ - start);
  out = make(start, TK_INTEGER);
  return true;
}

bool Lexer::lex_dot(size_t start, Token& out) {
  if (!has(start + 1) || !is_digit_byte(at(start + 1))) {
    offset_ = start + 1;
    out = make(start, TK_DOT);
    return true;
  }
  offset_ = start + 1;
  bool any = false;
  if (!digit_groups(false, any)) return false;
  if (has(offset_) && (at(offset_) == 'e' || at(offset_) == 'E')) {
    if (!exponent(offset_)) return false;
  } else if (has(offset_) && is_id_start_byte(at(offset_))) {
    return fail(Kind::BadFractionalPart, start, offset_ - start);
  }
  out = make(start, TK_FLOAT);
  return true;
}

bool Lexer::lex_variable(size_t start, Token& out) {
  size_t i = start + 1;
  if (input_[start] == '?') {
    while (has(i) && is_digit_byte(at(i))) ++i;
    offset_ = i;
    out = make(start, TK_VARIABLE);
    return true;
  }
  while (has(i) && is_id_byte(at(i))) ++i;
  if (i == start + 1) return fail(Kind::BadVariableName, start, 1);
  offset_ = i;
  out = make(start, TK_VARIABLE);
  return true;
}

bool Lexer::lex_blob(size_t start, Token& out) {
  size_t i = start + 2;
  while (has(i) && is_hex(at(i))) ++i;
  if (!has(i) || at(i) != '\'') return fail(Kind::UnterminatedLiteral, start, i - start);
  size_t digits = i - (start + 2);
  if (digits % 2 != 0) return fail(Kind::UnrecognizedToken, start, i + 1 - start);
  offset_ = i + 1;
  out = Token{input_.substr(start + 2, digits), TK_BLOB};
  return true;
}

}  // namespace vantu::parser
