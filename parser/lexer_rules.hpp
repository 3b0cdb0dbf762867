// The lexer's rules for the commonest tokens: words (keywords and bare names), one-byte
// punctuation, '=' and '==', plain decimal integers, and quoted strings and names without a
// doubled quote inside, and the rule for line comments. They are
// inline so that the parser's lookahead reads these tokens (and passes over a comment that ends a
// statement's text) without a call into the lexer; Lexer::scan applies the same rules first and
// takes everything they leave through its full set of rules.
//
// Invariants:
//   1. lex_common either takes the whole token at `start`, exactly as the full rules would read
//      it, or takes nothing and writes nothing.
//   2. The byte tables are constant and shared by every thread.
// Private to the lexer and the parser; not part of the parser's interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "parser/keyword_table.hpp"
#include "parser/token.hpp"

namespace vantu::parser::detail {

constexpr bool is_space_byte(unsigned char c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
constexpr bool is_digit_byte(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_id_start_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
constexpr bool is_id_byte(unsigned char c) { return is_id_start_byte(c) || is_digit_byte(c) || c == '$'; }

// What the first byte of a token tells the common rules.
enum class ByteClass : uint8_t {
  Other,    // left to the full rules
  Word,     // starts a word
  Digit,    // starts a number
  Single,   // a token of its own (kSingleByteType)
  Equals,   // '=' or '=='
  Quote,    // starts a string ('...') or a quoted name ("..." or `...`)
};

struct ByteTables {
  std::array<ByteClass, 256> cls{};
  std::array<bool, 256> id{};        // is_id_byte
  std::array<bool, 256> space{};     // is_space_byte
  std::array<bool, 256> ends_int{};  // may follow the digits of a plain integer (not a digit, '.' or a word byte)
  std::array<TokenType, 256> single{};
};

constexpr ByteTables make_byte_tables() {
  ByteTables t;
  for (unsigned c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    t.id[c] = is_id_byte(b);
    t.space[c] = is_space_byte(b);
    t.ends_int[c] = !is_id_byte(b) && b != '.';
    t.single[c] = TokenType::TK_NONE;
    t.cls[c] = is_id_start_byte(b) ? ByteClass::Word : is_digit_byte(b) ? ByteClass::Digit : ByteClass::Other;
  }
  using enum TokenType;
  const std::pair<char, TokenType> singles[] = {{'%', TK_REM},      {'(', TK_LP},       {')', TK_RP},
                                                {',', TK_COMMA},    {';', TK_SEMI},     {'[', TK_LBRACKET},
                                                {']', TK_RBRACKET}, {'~', TK_BITNOT},   {'*', TK_STAR},
                                                {'+', TK_PLUS}};
  for (auto [c, type] : singles) {
    t.cls[static_cast<unsigned char>(c)] = ByteClass::Single;
    t.single[static_cast<unsigned char>(c)] = type;
  }
  t.cls['='] = ByteClass::Equals;
  for (char q : {'\'', '"', '`'}) t.cls[static_cast<unsigned char>(q)] = ByteClass::Quote;
  return t;
}
inline constexpr ByteTables kBytes = make_byte_tables();

// Reads the token at `start` (below in.size()) into `out` when it is a common one, and answers the
// offset just past it; answers 0 (and leaves `out` alone) when the token needs the full rules:
// a blob (X'...'), a number with a fraction, an exponent, a hexadecimal prefix, digit separators
// or a bad tail, a quoted token that holds a doubled quote or is never closed, and every other
// first byte.
[[gnu::always_inline]] inline size_t lex_common(std::string_view in, size_t start, Token& out) {
  const char* const base = in.data();
  const char* const end = base + in.size();
  const unsigned char c = static_cast<unsigned char>(base[start]);
  switch (kBytes.cls[c]) {
    case ByteClass::Word: {
      const char* p = base + start + 1;
      while (p != end && kBytes.id[static_cast<unsigned char>(*p)]) ++p;
      const size_t n = static_cast<size_t>(p - (base + start));
      // X'...' is a blob: the word stops at the quote after one letter.
      if (n == 1 && (c | 0x20) == 'x' && p != end && *p == '\'') return 0;
      out.value = std::string_view(base + start, n);
      out.token_type = keyword_in_input(in, start, n);
      return start + n;
    }
    case ByteClass::Digit: {
      const char* p = base + start + 1;
      while (p != end && is_digit_byte(static_cast<unsigned char>(*p))) ++p;
      if (p != end && !kBytes.ends_int[static_cast<unsigned char>(*p)]) return 0;
      const size_t n = static_cast<size_t>(p - (base + start));
      out.value = std::string_view(base + start, n);
      out.token_type = TokenType::TK_INTEGER;
      return start + n;
    }
    case ByteClass::Single:
      out.value = std::string_view(base + start, 1);
      out.token_type = kBytes.single[c];
      return start + 1;
    case ByteClass::Equals: {
      const size_t n = (base + start + 1 != end && base[start + 1] == '=') ? 2 : 1;
      out.value = std::string_view(base + start, n);
      out.token_type = TokenType::TK_EQ;
      return start + n;
    }
    case ByteClass::Quote: {
      const char* const open = base + start;
      const char* const close =
          static_cast<const char*>(std::memchr(open + 1, c, static_cast<size_t>(end - (open + 1))));
      // Never closed (an error), or a doubled quote that stands for one: the full rules read it.
      if (!close || (close + 1 != end && close[1] == static_cast<char>(c))) return 0;
      const size_t n = static_cast<size_t>(close + 1 - open);
      out.value = std::string_view(open, n);
      out.token_type = c == '\'' ? TokenType::TK_STRING : TokenType::TK_ID;
      return start + n;
    }
    case ByteClass::Other: break;
  }
  return 0;
}

// The offset just past the line comment that starts at `start` ("--" up to and including the next
// newline, or up to the end of the input), or 0 when no line comment starts there.
[[gnu::always_inline]] inline size_t line_comment_end(std::string_view in, size_t start) {
  if (start + 1 >= in.size() || in[start] != '-' || in[start + 1] != '-') return 0;
  const void* nl = std::memchr(in.data() + start + 2, '\n', in.size() - (start + 2));
  return nl ? static_cast<size_t>(static_cast<const char*>(nl) - in.data()) + 1 : in.size();
}

}  // namespace vantu::parser::detail
