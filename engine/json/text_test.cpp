// JSON and JSON5 text to JSONB: accepted forms with their element types and payloads, refused texts
// with their messages and byte positions, comments, nesting limits.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/json/jsonb.hpp"

namespace vantu::core::json {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes element(ElementType t, std::string_view payload) {
  Bytes b = *JsonbHeader::into_bytes(payload.size(), t);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(JsonText, ElementTypesAndPayloadsAsWritten) {
  struct Case { std::string in; ElementType type; std::string payload; } cases[] = {
      {"12", ElementType::Int, "12"},
      {"-0", ElementType::Int, "-0"},
      {"+12", ElementType::Int5, "12"},
      {"0xFF", ElementType::Int5, "0xFF"},
      {"-0x1F", ElementType::Int5, "-0x1F"},
      {"1.5", ElementType::Float, "1.5"},
      {"1e3", ElementType::Float, "1e3"},
      {"1E-3", ElementType::Float, "1E-3"},
      {".5", ElementType::Float5, ".5"},
      {"5.", ElementType::Float5, "5."},
      {"+1.5", ElementType::Float5, "1.5"},
      {"Infinity", ElementType::Float5, "9.0e+999"},
      {"-Infinity", ElementType::Float5, "-9.0e+999"},
      {"\"a\\u00e9\"", ElementType::TextJ, "a\\u00e9"},
      {"\"a\\x41\"", ElementType::Text5, "a\\x41"},
      {"\"\\x41\\n\"", ElementType::Text5, "\\x41\\n"},
      {"\"a\tb\"", ElementType::Text5, "a\tb"},
      {"'a\"b'", ElementType::Text, "a\"b"},
      {"'a\"\\n'", ElementType::Text5, "a\"\\n"},
      {"\"plain\"", ElementType::Text, "plain"},
  };
  for (const auto& c : cases) {
    auto j = Jsonb::from_str(c.in);
    ASSERT_TRUE(j.has_value()) << c.in << ": " << j.error().to_string();
    EXPECT_EQ(j->data(), element(c.type, c.payload)) << c.in;
  }
  for (const char* nan : {"NaN", "nan", "NAN"}) EXPECT_EQ(Jsonb::from_str(nan)->data(), Bytes{0x00});
  // Identifier keys and single-quoted keys are stored as TEXT like quoted ones.
  Bytes want = {0x4C, 0x17, 'a', 0x13, '1'};
  EXPECT_EQ(Jsonb::from_str("{a:1}")->data(), want);
  EXPECT_EQ(Jsonb::from_str("{'a':1}")->data(), want);
  EXPECT_EQ(Jsonb::from_str("{ $_x9 : 1 }")->to_string().value(), "{\"$_x9\":1}");
  // AsString: the whole text is one string, its quotes and backslashes escaped.
  EXPECT_EQ(Jsonb::from_str_with_mode("a\"b\\c", JsonArgMode::AsString)->data(), element(ElementType::TextJ, "a\\\"b\\\\c"));
}

TEST(JsonText, RefusedTextsWithPositions) {
  struct Case { std::string in; std::string msg; std::optional<size_t> pos; } cases[] = {
      {"", "Unexpected input after json", std::nullopt},
      {" ", "Unexpected end of input", 1},
      {"[,1]", "Unexpected character", 1},
      {"[1,,2]", "Two commas in a row", 3},
      {"{\"a\" 1}", "Expected : after object key", 5},
      {"{\"a\":1 \"b\":2}", "Should be , or }", 7},
      {"{\"a\":1,{", "Two commas in a row", 7},
      {"\"abc", "Unexpected end of input", 4},
      {"Null", "Expected null or nan", 0},
      {"nul", "Expected null or nan", 0},
      {"nu", "Unexpected end of input", 0},
      {"Inf", "incomplete infinity", 0},
      {"Infinite", "Invalid number", 0},
      {"01", "Leading zero is not allowed", 1},
      {"0x", "Invalid hex digit", 2},
      {"1e", "malformed JSON", 2},
      {"-", "Not a digit", 1},
      {"tru", "Expected true", 0},
      {"\"\\q\"", "Invalid escape sequence", 3},
      {"\"\\u12zz\"", "Invalid unicode escape sequence", 3},
      {"\"\\u1", "Incomplete unicode escape sequence", 3},
      {"\"\\xZZ\"", "Invalid hex escape sequence", 3},
      {"[1]x", "Unexpected input after json", 3},
      // Refused although a lenient reading would guess a value.
      {"[1 2]", "Should be , or ]", 3},
      {"{1:2}", "Unexpected character", 1},
      {"1.2.3", "Unexpected input after json", 3},
      {"1e5e5", "Unexpected input after json", 3},
      {".", "Not a digit", 1},
      {"-.", "Not a digit", 2},
      {"1 /* open", "Unterminated comment", 2},
      {"1 /* open ", "Unterminated comment", 2},
      {"/*", "Unterminated comment", 0},
      {"{a b:1}", "Expected : after object key", 3},
      {"{'a':1 'b'}", "Should be , or }", 7},
      {"\"2\xFF\xFF\"", "Invalid UTF-8", 2},
      {"[\"\xED\xA0\x80\"]", "Invalid UTF-8", 2},
      {"/* \xC3 */ 1", "Invalid UTF-8", 3},
  };
  for (const auto& c : cases) {
    auto r = Jsonb::parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message, c.msg) << c.in;
    EXPECT_EQ(r.error().position, c.pos) << c.in;
  }
  EXPECT_EQ(Jsonb::from_str("[1 2]").error().to_string(), "Parse error: Should be , or ]");
}

TEST(JsonText, CommentsAndWhitespace) {
  for (const char* t : {"1 // line", "/* block */ 1", "1 /* a */ /* b */", "[1, // x\n 2]", "\t\r\n 1 \n"}) {
    auto j = Jsonb::from_str(t);
    ASSERT_TRUE(j.has_value()) << t;
  }
  EXPECT_EQ(Jsonb::from_str("[/**/1,/**/2/**/]")->to_string().value(), "[1,2]");
}

TEST(JsonText, NestingLimitIsFiveHundredContainers) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Jsonb::from_str(nested(500)).has_value());
  auto r = Jsonb::parse(nested(501));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Too deep");
  std::string objs;
  for (int i = 0; i < 501; ++i) objs += "{\"a\":";
  objs += "1" + std::string(501, '}');
  EXPECT_EQ(Jsonb::parse(objs).error().message, "Too deep");
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_EQ(Jsonb::parse(std::string(1000000, '[')).error().message, "Too deep");
}

}  // namespace
}  // namespace vantu::core::json
