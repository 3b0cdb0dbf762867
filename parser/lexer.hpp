// Lexer: turns the bytes of an SQL text into tokens, one per call of next().
//
// Invariants:
//   1. Tokens are views into `input`; the lexer owns nothing and allocates only error texts, and
//      those only when error() is asked for.
//   2. `offset` is the only state that steers reading: writing an earlier offset back is a
//      complete rewind. The last error's place is kept beside it for error() alone.
//   3. After an error other than an unrecognised run of bytes, `offset` is back at the start of
//      the offending token, so asking again yields the same error.
// Whitespace and comments come back as TK_NONE tokens; the parser skips them. Bytes at or above
// 0x80 are identifier characters and are never validated. One lexer serves one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "parser/error.hpp"
#include "parser/token.hpp"

namespace vantu::parser {

class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}

  // What scan found.
  enum class Lexed : uint8_t { Token, End, Error };

  // The next token, an error, or nothing at the end of the input.
  std::optional<std::expected<Token, Error>> next();
  // The same without building an error: the token is written to `out`; after Lexed::Error the
  // error is read with error(), until the next scan.
  Lexed scan(Token& out);
  // The error of the last scan that answered Lexed::Error.
  Error error() const;

  std::string_view input() const { return input_; }
  size_t offset() const { return offset_; }
  void set_offset(size_t offset) { offset_ = offset; }

 private:
  // The rules of the tokens that take more than a glance; each writes its token to `out`, or
  // records an error and answers false.
  bool lex_quoted(size_t start, Token& out);
  bool lex_number(size_t start, Token& out);
  bool lex_dot(size_t start, Token& out);
  bool lex_variable(size_t start, Token& out);
  bool lex_blob(size_t start, Token& out);
  // Digit groups at offset_ (decimal or hexadecimal): digits separated by single underscores.
  // `any` tells whether at least one digit was read.
  bool digit_groups(bool hex, bool& any);
  bool exponent(size_t start);

  Token make(size_t start, TokenType type) const { return Token{input_.substr(start, offset_ - start), type}; }
  // Records an error of `kind` over `length` bytes from `start`; always false.
  bool fail(Error::Kind kind, size_t start, size_t length) {
    err_kind_ = kind;
    err_start_ = start;
    err_length_ = length;
    return false;
  }
  unsigned char at(size_t i) const { return i < input_.size() ? static_cast<unsigned char>(input_[i]) : 0; }
  bool has(size_t i) const { return i < input_.size(); }

  std::string_view input_;
  size_t offset_ = 0;
  size_t err_start_ = 0;
  size_t err_length_ = 0;
  Error::Kind err_kind_ = Error::Kind::UnrecognizedToken;
};

}  // namespace vantu::parser
