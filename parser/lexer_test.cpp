#include "parser/lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantu::parser {
namespace {

using enum TokenType;
using Kind = Error::Kind;

struct Tok {
  TokenType type;
  std::string text;
  bool operator==(const Tok&) const = default;
};

void PrintTo(const Tok& t, std::ostream* os) { *os << token_type_name(t.type) << " '" << t.text << "'"; }

// All tokens of the input, or the first error.
std::expected<std::vector<Tok>, Error> lex_all(std::string_view in) {
  Lexer lx(in);
  std::vector<Tok> out;
  while (auto r = lx.next()) {
    if (!*r) return std::unexpected(r->error());
    out.push_back({(*r)->token_type, std::string((*r)->value)});
  }
  return out;
}

TEST(Lexer, TokenSequences) {
  struct Case {
    std::string_view in;
    std::vector<Tok> toks;
  } cases[] = {
      {"SELECT 1;", {{TK_SELECT, "SELECT"}, {TK_NONE, " "}, {TK_INTEGER, "1"}, {TK_SEMI, ";"}}},
      {"'it''s'", {{TK_STRING, "'it''s'"}}},
      {"\"a\"\"b\" `c`", {{TK_ID, "\"a\"\"b\""}, {TK_NONE, " "}, {TK_ID, "`c`"}}},
      {"[x]", {{TK_LBRACKET, "["}, {TK_ID, "x"}, {TK_RBRACKET, "]"}}},
      {"x'0A'", {{TK_BLOB, "0A"}}},
      {"X''", {{TK_BLOB, ""}}},
      {"0x1F", {{TK_INTEGER, "0x1F"}}},
      {"0XaB_cD", {{TK_INTEGER, "0XaB_cD"}}},
      {"1_000", {{TK_INTEGER, "1_000"}}},
      {"1.", {{TK_FLOAT, "1."}}},
      {".5", {{TK_FLOAT, ".5"}}},
      {"1.e5", {{TK_FLOAT, "1.e5"}}},
      {".5e3", {{TK_FLOAT, ".5e3"}}},
      {"1e+10 2E-3", {{TK_FLOAT, "1e+10"}, {TK_NONE, " "}, {TK_FLOAT, "2E-3"}}},
      {".e5", {{TK_DOT, "."}, {TK_ID, "e5"}}},
      {"-- c", {{TK_NONE, "-- c"}}},
      {"-- c\nx", {{TK_NONE, "-- c\n"}, {TK_ID, "x"}}},
      {"/* never closed", {{TK_NONE, "/* never closed"}}},
      {"/* a */b", {{TK_NONE, "/* a */"}, {TK_ID, "b"}}},
      {"/*/ x */", {{TK_NONE, "/*/ x */"}}},
      {"a->b", {{TK_ID, "a"}, {TK_PTR, "->"}, {TK_ID, "b"}}},
      {"a->>b", {{TK_ID, "a"}, {TK_PTR, "->>"}, {TK_ID, "b"}}},
      {"a-b", {{TK_ID, "a"}, {TK_MINUS, "-"}, {TK_ID, "b"}}},
      {":", {{TK_COLON, ":"}}},
      {":1", {{TK_COLON, ":"}, {TK_INTEGER, "1"}}},
      {":a @a $a ? ?7", {{TK_VARIABLE, ":a"}, {TK_NONE, " "}, {TK_VARIABLE, "@a"}, {TK_NONE, " "},
                         {TK_VARIABLE, "$a"}, {TK_NONE, " "}, {TK_VARIABLE, "?"}, {TK_NONE, " "},
                         {TK_VARIABLE, "?7"}}},
      {"$1 @2", {{TK_VARIABLE, "$1"}, {TK_NONE, " "}, {TK_VARIABLE, "@2"}}},
      {"@>", {{TK_ARRAY_CONTAINS, "@>"}}},
      {"!= <> == =", {{TK_NE, "!="}, {TK_NONE, " "}, {TK_NE, "<>"}, {TK_NONE, " "}, {TK_EQ, "=="},
                      {TK_NONE, " "}, {TK_EQ, "="}}},
      {"<<>>>=<=<>|||&&&%~", {{TK_LSHIFT, "<<"}, {TK_RSHIFT, ">>"}, {TK_GE, ">="}, {TK_LE, "<="}, {TK_NE, "<>"},
                             {TK_CONCAT, "||"}, {TK_BITOR, "|"}, {TK_ARRAY_OVERLAP, "&&"}, {TK_BITAND, "&"},
                             {TK_REM, "%"}, {TK_BITNOT, "~"}}},
      {"#x", {{TK_ILLEGAL, "#x"}}},
      {"a$b", {{TK_ID, "a$b"}}},
      {"\xC3\xA9", {{TK_ID, "\xC3\xA9"}}},
      // A word runs over letters, digits, '_', '$' and bytes at or above 0x80, to the end of the input.
      {"a1_B$9\xC3\xA9z.Q_(x)", {{TK_ID, "a1_B$9\xC3\xA9z"}, {TK_DOT, "."}, {TK_ID, "Q_"}, {TK_LP, "("},
                                  {TK_ID, "x"}, {TK_RP, ")"}}},
      {"_\x80\xFF", {{TK_ID, "_\x80\xFF"}}},
      {"into,Values", {{TK_INTO, "into"}, {TK_COMMA, ","}, {TK_VALUES, "Values"}}},
      {"\t\n\f\r x", {{TK_NONE, "\t\n\f\r "}, {TK_ID, "x"}}},
      {"TEMPORARY", {{TK_TEMP, "TEMPORARY"}}},
      // Plain integers end at any byte that cannot continue a number.
      {"42,7)", {{TK_INTEGER, "42"}, {TK_COMMA, ","}, {TK_INTEGER, "7"}, {TK_RP, ")"}}},
      {"5==5=6", {{TK_INTEGER, "5"}, {TK_EQ, "=="}, {TK_INTEGER, "5"}, {TK_EQ, "="}, {TK_INTEGER, "6"}}},
      {"12345", {{TK_INTEGER, "12345"}}},
      {"0.5 0e1", {{TK_FLOAT, "0.5"}, {TK_NONE, " "}, {TK_FLOAT, "0e1"}}},
      // X and a quote start a blob; any other word before a quote stays a word.
      {"xy'a' x 'b'", {{TK_ID, "xy"}, {TK_STRING, "'a'"}, {TK_NONE, " "}, {TK_ID, "x"}, {TK_NONE, " "},
                       {TK_STRING, "'b'"}}},
      {"X'0a'x", {{TK_BLOB, "0a"}, {TK_ID, "x"}}},
  };
  for (const auto& c : cases) {
    auto r = lex_all(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.toks) << c.in;
  }
}

TEST(Lexer, Errors) {
  struct Case {
    std::string_view in;
    Kind kind;
    std::string text;
    size_t span_offset, span_length, offset;
  } cases[] = {
      {"'abc", Kind::UnterminatedLiteral, "'abc", 0, 4, 0},
      {"x 'a''", Kind::UnterminatedLiteral, "'a''", 2, 4, 2},
      {"x'0A0'", Kind::UnrecognizedToken, "x'0A0'", 0, 6, 0},
      {"x'0G'", Kind::UnterminatedLiteral, "x'0", 0, 3, 0},
      {"x'0A", Kind::UnterminatedLiteral, "x'0A", 0, 4, 0},
      {"0x", Kind::MalformedHexInteger, "0x", 0, 2, 0},
      {"0xg", Kind::MalformedHexInteger, "0x", 0, 2, 0},
      {"0x1G", Kind::BadNumber, "0x1", 0, 3, 0},
      {"0x_1", Kind::BadNumber, "", 2, 0, 2},
      {"0x1_g", Kind::BadNumber, "1_", 2, 2, 2},
      {"12abc", Kind::BadNumber, "12", 0, 2, 0},
      {"1__0", Kind::BadNumber, "1_", 0, 2, 0},
      {"1_", Kind::BadNumber, "1_", 0, 2, 0},
      {"1_000_x", Kind::BadNumber, "000_", 2, 4, 2},
      {"1e_5", Kind::BadNumber, "", 2, 0, 2},
      {"1e", Kind::BadExponentPart, "e", 1, 1, 1},
      {"1e+x", Kind::BadExponentPart, "e+", 1, 2, 1},
      {"1e5x", Kind::BadExponentPart, "e5", 1, 2, 1},
      {"1.5x", Kind::BadFractionalPart, ".5", 1, 2, 1},
      {".5x", Kind::BadFractionalPart, ".5", 0, 2, 0},
      {"@", Kind::BadVariableName, "@", 0, 1, 0},
      {"$ x", Kind::BadVariableName, "$", 0, 1, 0},
      {"!", Kind::ExpectedEqualsSign, "!", 0, 1, 0},
      {"a \x0B b", Kind::UnrecognizedToken, "\x0B", 2, 1, 2},
      {"Values\x7F", Kind::UnrecognizedToken, "\x7F", 6, 1, 6},
      {"{abc} x", Kind::UnrecognizedToken, "{abc}", 0, 5, 0},
      {"\\", Kind::UnrecognizedToken, "\\", 0, 1, 0},
      {"'\xFF", Kind::UnterminatedLiteral, "'\xEF\xBF\xBD", 0, 2, 0},
      {"x'", Kind::UnterminatedLiteral, "x'", 0, 2, 0},
      {"7$", Kind::BadVariableName, "$", 1, 1, 1},
  };
  for (const auto& c : cases) {
    auto r = lex_all(c.in);
    ASSERT_FALSE(r) << c.in;
    const Error& e = r.error();
    ASSERT_EQ(e.kind(), c.kind) << c.in;
    EXPECT_EQ(e.lexer_fields().token_text, c.text) << c.in;
    EXPECT_EQ(e.lexer_fields().span, (SourceSpan{c.span_offset, c.span_length})) << c.in;
    EXPECT_EQ(e.lexer_fields().offset, c.offset) << c.in;
  }
}

// A word is told a keyword by reading eight of its bytes at once from the input around it: from
// its start, from its end backwards, or byte by byte in an input shorter than eight bytes. Each
// word is read in each of those places, with bytes beside it that must not count.
TEST(Lexer, KeywordsWhereverTheWordStands) {
  struct Case {
    std::string_view word;
    TokenType type;
  } words[] = {
      {"on", TK_ON}, {"Or", TK_OR}, {"SELECT", TK_SELECT}, {"values", TK_VALUES}, {"BeTwEeN", TK_BETWEEN},
      {"distinct", TK_DISTINCT}, {"DATABASE", TK_DATABASE}, {"temporary", TK_TEMP}, {"transaction", TK_TRANSACTION},
      {"current_timestamp", TK_CTIME_KW}, {"CURRENT_DATE", TK_CTIME_KW}, {"autoincrement", TK_AUTOINCR},
      {"o", TK_ID}, {"onn", TK_ID}, {"selec", TK_ID}, {"selectt", TK_ID}, {"databasf", TK_ID},
      {"transactiom", TK_ID}, {"current_timestamq", TK_ID}, {"current_timestampx", TK_ID},
      {"current_t1mestamp", TK_ID}, {"current_ximestamp", TK_ID}, {"t_mp", TK_ID}, {"s\xC5lect", TK_ID},
  };
  const char* contexts[] = {"{}", "{})", "({}", "{}, abcdefghijklmnop", "abcdefghijklmnop.{}", "abcdefghij {}",
                            "abcdefghij {}(x)", "1 {}"};
  for (const auto& w : words) {
    for (const char* ctx : contexts) {
      std::string in = ctx;
      const size_t at = in.find("{}");
      in.replace(at, 2, w.word);
      Lexer lx(in);
      Token t;
      lx.set_offset(at);
      ASSERT_EQ(lx.scan(t), Lexer::Lexed::Token) << in;
      EXPECT_EQ(t.token_type, w.type) << in;
      EXPECT_EQ(t.value, w.word) << in;
      EXPECT_EQ(lx.offset(), at + w.word.size()) << in;
    }
  }
}

TEST(Lexer, ErrorTextsAndRewind) {
  struct Case {
    std::string_view in;
    const char* msg;
  } cases[] = {
      {"{", "unrecognized token '{' at offset 0"},
      {"'abc", "non-terminated literal ''abc' at offset 0"},
      {"@", "bad variable name '@' at offset 0"},
      {"12abc", "bad number '12' at offset 0"},
      {"1.5x", "bad fractional part '.5' at offset 1"},
      {"1e", "bad exponent part 'e' at offset 1"},
      {"!", "expected = sign '!' at offset 0"},
      {"0x", "malformed hex integer '0x' at offset 0"},
  };
  for (const auto& c : cases) {
    auto r = lex_all(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.msg);
  }
  // After an error in a token rule the lexer stands at the token's start again.
  Lexer lx("a 12abc");
  ASSERT_TRUE(*lx.next());
  ASSERT_TRUE(*lx.next());
  auto e1 = lx.next();
  ASSERT_FALSE(*e1);
  EXPECT_EQ(lx.offset(), 2u);
  auto e2 = lx.next();
  EXPECT_EQ(e1->error(), e2->error());
  // After an unrecognised run it stands past the run.
  Lexer ly("{x} y");
  ASSERT_FALSE(*ly.next());
  EXPECT_EQ(ly.offset(), 3u);
}

TEST(Lexer, DebugFormNamesTokenTypes) {
  auto e = Error::unexpected_token({{7, 1}, TK_INTEGER, {TK_SEMI}, "2", 7, ";"});
  EXPECT_EQ(e.debug_string(),
            "ParseUnexpectedToken { parsed_offset: (7, 1), got: TK_INTEGER, expected: [TK_SEMI], token_text: \"2\", "
            "offset: 7, expected_display: \";\" }");
  EXPECT_EQ(Error::unexpected_eof().debug_string(), "ParseUnexpectedEOF");
  EXPECT_EQ(Error::custom("x").debug_string(), "Custom(x)");
  EXPECT_EQ(Error::parse_error("y").to_string(), "Parse error: y");
}

}  // namespace
}  // namespace vantu::parser
