// Lexer: turns the bytes of an SQL text into tokens, one per call of next().
//
// Invariants:
//   1. Tokens are views into `input`; the lexer owns nothing and allocates only error texts.
//   2. `offset` is the only state: writing an earlier offset back is a complete rewind.
//   3. After an error other than an unrecognised run of bytes, `offset` is back at the start of
//      the offending token, so asking again yields the same error.
// Whitespace and comments come back as TK_NONE tokens; the parser skips them. Bytes at or above
// 0x80 are identifier characters and are never validated. One lexer serves one thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "parser/error.hpp"
#include "parser/token.hpp"

namespace vantu::parser {

class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}

  // The next token, an error, or nothing at the end of the input.
  std::optional<std::expected<Token, Error>> next();

  std::string_view input() const { return input_; }
  size_t offset() const { return offset_; }
  void set_offset(size_t offset) { offset_ = offset; }

 private:
  std::expected<Token, Error> lex_quoted(size_t start);
  std::expected<Token, Error> lex_number(size_t start);
  std::expected<Token, Error> lex_dot(size_t start);
  std::expected<Token, Error> lex_variable(size_t start);
  std::expected<Token, Error> lex_blob(size_t start);
  // Digit groups at offset_ (decimal or hexadecimal): digits separated by single underscores.
  // `any` tells whether at least one digit was read.
  std::expected<void, Error> digit_groups(bool hex, bool& any);
  std::expected<void, Error> exponent(size_t start);

  Token make(size_t start, TokenType type) const { return Token{input_.substr(start, offset_ - start), type}; }
  Error error(Error::Kind kind, size_t start, size_t length);
  unsigned char at(size_t i) const { return i < input_.size() ? static_cast<unsigned char>(input_[i]) : 0; }
  bool has(size_t i) const { return i < input_.size(); }

  std::string_view input_;
  size_t offset_ = 0;
};

}  // namespace vantu::parser
