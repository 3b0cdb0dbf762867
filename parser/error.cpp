// Display and debug texts of parse errors. The display texts are the messages users see.
#include "parser/error.hpp"

#include <fmt/format.h>

#include "parser/token.hpp"

namespace vantu::parser {

namespace {
const char* lexer_kind_text(Error::Kind k) {
  switch (k) {
    case Error::Kind::UnrecognizedToken: return "unrecognized token";
    case Error::Kind::UnterminatedLiteral: return "non-terminated literal";
    case Error::Kind::UnterminatedBracket: return "non-terminated bracket";
    case Error::Kind::UnterminatedBlockComment: return "non-terminated block comment";
    case Error::Kind::BadVariableName: return "bad variable name";
    case Error::Kind::BadNumber: return "bad number";
    case Error::Kind::BadFractionalPart: return "bad fractional part";
    case Error::Kind::BadExponentPart: return "bad exponent part";
    case Error::Kind::ExpectedEqualsSign: return "expected = sign";
    case Error::Kind::MalformedHexInteger: return "malformed hex integer";
    default: return nullptr;
  }
}

const char* kind_name(Error::Kind k) {
  static const char* const names[] = {
      "UnrecognizedToken", "UnterminatedLiteral", "UnterminatedBracket", "UnterminatedBlockComment",
      "BadVariableName",   "BadNumber",           "BadFractionalPart",   "BadExponentPart",
      "ExpectedEqualsSign", "MalformedHexInteger", "ParseUnexpectedEOF", "ParseUnexpectedToken",
      "Custom",            "ParseError"};
  return names[static_cast<int>(k)];
}
}  // namespace

Error Error::lexer(Kind kind, SourceSpan span, std::string token_text, size_t offset) {
  return Error(kind, Lexer{span, std::move(token_text), offset});
}

std::string Error::to_string() const {
  if (const char* k = lexer_kind_text(kind_)) {
    const auto& l = lexer_fields();
    return fmt::format("{} '{}' at offset {}", k, l.token_text, l.offset);
  }
  switch (kind_) {
    case Kind::ParseUnexpectedEOF: return "incomplete input";
    case Kind::ParseUnexpectedToken: return fmt::format("near \"{}\": syntax error", unexpected().token_text);
    case Kind::Custom: return text();
    case Kind::ParseError: return fmt::format("Parse error: {}", text());
    default: return {};
  }
}

std::string Error::debug_string() const {
  if (lexer_kind_text(kind_)) {
    const auto& l = lexer_fields();
    return fmt::format("{} {{ span: ({}, {}), token_text: {:?}, offset: {} }}", kind_name(kind_), l.span.offset,
                       l.span.length, l.token_text, l.offset);
  }
  switch (kind_) {
    case Kind::ParseUnexpectedEOF: return kind_name(kind_);
    case Kind::ParseUnexpectedToken: {
      const auto& u = unexpected();
      std::string expected = "[";
      for (size_t i = 0; i < u.expected.size(); ++i) {
        if (i) expected += ", ";
        expected += token_type_name(u.expected[i]);
      }
      expected += "]";
      return fmt::format("ParseUnexpectedToken {{ parsed_offset: ({}, {}), got: {}, expected: {}, "
                         "token_text: {:?}, offset: {}, expected_display: {:?} }}",
                         u.parsed_offset.offset, u.parsed_offset.length, token_type_name(u.got), expected,
                         u.token_text, u.offset, u.expected_display);
    }
    default: return fmt::format("{}({})", kind_name(kind_), text());
  }
}

}  // namespace vantu::parser
