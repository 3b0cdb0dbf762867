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

TEST(JsonText, StringScanStopsAtEveryKindOfSpecialByte) {
  // A special byte at every offset of a 24-byte string, so that it falls in each lane of the
  // eight-byte scan and in the byte-wise tail.
  struct Special { std::string byte; char quote; ElementType type; } specials[] = {
      {"\t", '"', ElementType::Text5},    // a raw control byte
      {"\x1f", '\'', ElementType::Text5},
      {"\\n", '"', ElementType::TextJ},   // an escape
      {"\\x41", '\'', ElementType::Text5},
      {"'", '"', ElementType::Text},      // the other quote is plain
      {"\"", '\'', ElementType::Text},
      {"\xc3\xa9", '"', ElementType::Text},  // bytes above 0x7F are plain
      {" ", '"', ElementType::Text},
  };
  for (const auto& sp : specials) {
    for (size_t at = 0; at <= 24; ++at) {
      std::string payload = std::string(at, 'a') + sp.byte + std::string(24 - at, 'b');
      std::string text = sp.quote + payload + sp.quote;
      auto j = Jsonb::parse(text);
      ASSERT_TRUE(j.has_value()) << text << ": " << j.error().message;
      EXPECT_EQ(j->data(), element(sp.type, payload)) << text;
    }
  }
  // The closing quote found at every offset ends the string there.
  for (size_t at = 0; at <= 24; ++at) {
    std::string text = "\"" + std::string(at, 'a') + "\"" + std::string(24 - at, 'b') + "\"";
    auto r = Jsonb::parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, "Unexpected input after json") << text;
    EXPECT_EQ(r.error().position, at + 2) << text;
  }
}

TEST(JsonText, ContainerHeadersOfEveryWidth) {
  // Arrays whose payload needs each header width, alone and inside another container, so that the
  // payload moves when the header outgrows its placeholder byte.
  for (size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{6}, size_t{127}, size_t{128}, size_t{30000}, size_t{40000}}) {
    std::string text = "[";
    Bytes payload;
    for (size_t i = 0; i < n; ++i) {
      text += i ? ",\"x\"" : "\"x\"";
      Bytes e = element(ElementType::Text, "x");
      payload.insert(payload.end(), e.begin(), e.end());
    }
    text += "]";
    Bytes arr = *JsonbHeader::into_bytes(payload.size(), ElementType::Array);
    arr.insert(arr.end(), payload.begin(), payload.end());
    auto j = Jsonb::parse(text);
    ASSERT_TRUE(j.has_value()) << n;
    EXPECT_EQ(j->data(), arr) << n;
    // {"k":[...],"z":7}
    Bytes inner = element(ElementType::Text, "k");
    inner.insert(inner.end(), arr.begin(), arr.end());
    for (const Bytes& tail : {element(ElementType::Text, "z"), element(ElementType::Int, "7")})
      inner.insert(inner.end(), tail.begin(), tail.end());
    Bytes obj = *JsonbHeader::into_bytes(inner.size(), ElementType::Object);
    obj.insert(obj.end(), inner.begin(), inner.end());
    auto o = Jsonb::parse("{\"k\":" + text + ",\"z\":7}");
    ASSERT_TRUE(o.has_value()) << n;
    EXPECT_EQ(o->data(), obj) << n;
  }
}

TEST(JsonText, ParsingIntoAUsedBufferGivesTheSameBytes) {
  const char* texts[] = {"1", "{\"n\":12,\"s\":\"name\"}", "[\"" "0123456789012345678901234567890123456789" "\"]", "[]", "x"};
  const Bytes buffers[] = {{}, Bytes(3, 0xEE), Bytes(4096, 0xEE)};
  for (const char* t : texts) {
    auto fresh = Jsonb::parse(t);
    for (const Bytes& b : buffers) {
      auto reused = Jsonb::parse(t, b);
      ASSERT_EQ(reused.has_value(), fresh.has_value()) << t;
      if (fresh) EXPECT_EQ(reused->data(), fresh->data()) << t;
      else EXPECT_EQ(reused.error().message, fresh.error().message) << t;
    }
  }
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
