// The one error type of the lexer and the parser: fourteen variants, ten raised by the lexer with
// the offending text and its byte span, and four raised by the parser.
//
// Values are immutable once built and safe to copy between threads. Display texts are what users
// see; the debug form names the variant and every field, token types by their TK_ names.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vantu::parser {

// Declared in full by the token types of the lexer.
enum class TokenType : uint16_t;

struct SourceSpan {
  size_t offset = 0;
  size_t length = 0;
  bool operator==(const SourceSpan&) const = default;
};

class Error {
 public:
  enum class Kind : uint8_t {
    UnrecognizedToken,
    UnterminatedLiteral,
    UnterminatedBracket,
    UnterminatedBlockComment,
    BadVariableName,
    BadNumber,
    BadFractionalPart,
    BadExponentPart,
    ExpectedEqualsSign,
    MalformedHexInteger,
    ParseUnexpectedEOF,
    ParseUnexpectedToken,
    Custom,
    ParseError,
  };

  // Fields of the ten lexer variants.
  struct Lexer {
    SourceSpan span;
    std::string token_text;
    size_t offset = 0;
    bool operator==(const Lexer&) const = default;
  };
  struct UnexpectedToken {
    SourceSpan parsed_offset;
    TokenType got;
    std::vector<TokenType> expected;
    std::string token_text;
    size_t offset = 0;
    std::string expected_display;
    bool operator==(const UnexpectedToken&) const = default;
  };

  static Error lexer(Kind kind, SourceSpan span, std::string token_text, size_t offset);
  static Error unexpected_eof() { return Error(Kind::ParseUnexpectedEOF); }
  static Error unexpected_token(UnexpectedToken t) { return Error(Kind::ParseUnexpectedToken, std::move(t)); }
  static Error custom(std::string text) { return Error(Kind::Custom, std::move(text)); }
  static Error parse_error(std::string text) { return Error(Kind::ParseError, std::move(text)); }

  Kind kind() const { return kind_; }
  const Lexer& lexer_fields() const { return std::get<Lexer>(payload_); }
  const UnexpectedToken& unexpected() const { return std::get<UnexpectedToken>(payload_); }
  const std::string& text() const { return std::get<std::string>(payload_); }

  // The text shown to users.
  std::string to_string() const;
  // Variant name and fields, for traces.
  std::string debug_string() const;

  bool operator==(const Error&) const = default;

 private:
  using Payload = std::variant<std::monostate, Lexer, UnexpectedToken, std::string>;
  Error(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  // A variant without fields: nothing to move in.
  explicit Error(Kind k) : kind_(k) {}
  Kind kind_;
  Payload payload_;
};

}  // namespace vantu::parser
