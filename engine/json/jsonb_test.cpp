// JSONB encoding: header forms, element types, validation of untrusted bytes, iteration, container
// building, and text -> JSONB -> text round trips.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/json/jsonb.hpp"

namespace vantu::core::json {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes parse_bytes(std::string_view text) {
  auto j = Jsonb::from_str(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? j->data() : Bytes{};
}

std::string err(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }

// n arrays, each holding the next, the innermost holding `inner`; built in one pass.
Jsonb nested_arrays(size_t n, const Bytes& inner = {}) {
  std::vector<Bytes> headers(n);
  uint64_t size = inner.size();
  for (size_t i = n; i-- > 0;) {
    headers[i] = *JsonbHeader::into_bytes(size, ElementType::Array);
    size += headers[i].size();
  }
  Bytes out;
  for (const auto& h : headers) out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), inner.begin(), inner.end());
  return Jsonb(out);
}

TEST(Jsonb, EncodesScalarsAndHeaderForms) {
  struct Case { std::string text; Bytes head; size_t total; } cases[] = {
      {"[]", {0x0B}, 1},
      {"{}", {0x0C}, 1},
      {"null", {0x00}, 1},
      {"true", {0x01}, 1},
      {"false", {0x02}, 1},
      {"1", {0x13, 0x31}, 2},
      {"\"abc\"", {0x37, 'a', 'b', 'c'}, 4},
      {"\"" + std::string(12, 'x') + "\"", {0xC7, 0x0C}, 14},
      {"\"" + std::string(300, 'x') + "\"", {0xD7, 0x01, 0x2C}, 303},
      {"\"" + std::string(70000, 'x') + "\"", {0xE7, 0x00, 0x01, 0x11, 0x70}, 70005},
  };
  for (const auto& c : cases) {
    Bytes b = parse_bytes(c.text);
    ASSERT_EQ(b.size(), c.total) << c.text.substr(0, 20);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(c.head.size())), c.head) << c.text.substr(0, 20);
  }
}

TEST(Jsonb, HeaderReadingRefusesReservedTypesAndShortSizes) {
  struct Case { Bytes bytes; std::string want; } cases[] = {
      {{0x0D}, "Parse error: Invalid element type: 13"},
      {{0x0E}, "Parse error: Invalid element type: 14"},
      {{0x0F}, "Parse error: Invalid element type: 15"},
      {{0xC7}, "Parse error: Failed to read 1-byte size"},
      {{0xD7, 0x01}, "Parse error: Failed to read header size"},
      {{0xE7, 0, 0, 0}, "Parse error: Failed to read header size"},
      {{0xF7, 0, 0, 0, 0, 0, 0, 0}, "Parse error: Failed to read header size"},
      {{}, "Parse error: Failed to read header byte"},
  };
  for (const auto& c : cases) {
    auto r = JsonbHeader::from_slice(0, c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.want);
  }
  auto nine = JsonbHeader::from_slice(0, Bytes{0xF3, 0, 0, 0, 0, 0, 0, 0, 2, '1', '2'});
  ASSERT_TRUE(nine.has_value());
  EXPECT_EQ(nine->first.size, 2u);
  EXPECT_EQ(nine->second, 9u);
  EXPECT_EQ(element_type_try_from(16).error().to_string(), "Parse error: Failed to recognize jsonvalue type");
}

TEST(Jsonb, HeaderPeekAgreesWithTheFullDecoder) {
  // Every header form, whole and cut short, at the start and further in.
  const Bytes forms[] = {{0x0D}, {0x0E}, {0x0F}, {0xC7}, {0xD7, 0x01}, {0xE7, 0, 0, 0}, {0xF7, 0, 0, 0, 0, 0, 0, 0},
                         {}, {0xBC}, {0x13, '1'}, {0xC7, 0x0C}, {0xD7, 0x01, 0x2C}, {0xE7, 0x00, 0x01, 0x11, 0x70},
                         {0xF3, 0, 0, 0, 0, 0, 0, 0, 2, '1', '2'}, {0x0C}};
  for (const Bytes& form : forms) {
    for (size_t cut = 0; cut <= form.size(); ++cut) {
      Bytes b(form.begin(), form.begin() + static_cast<ptrdiff_t>(cut));
      for (size_t pos = 0; pos <= b.size() + 1; ++pos) {
        auto full = JsonbHeader::from_slice(pos, b);
        JsonbHeader h{ElementType::Array, 99};
        size_t len = 99;
        ASSERT_EQ(JsonbHeader::peek(pos, b, h, len), full.has_value()) << "form " << form.size() << " cut " << cut << " at " << pos;
        if (!full) continue;
        EXPECT_EQ(h.type, full->first.type);
        EXPECT_EQ(h.size, full->first.size);
        EXPECT_EQ(len, full->second);
      }
    }
  }
}

TEST(Jsonb, ValidationChecksEverySizeAndKey) {
  struct Case { Bytes bytes; std::string want; } cases[] = {
      {{0x13, '1'}, "ok"},
      {{0x13, '1', 0x00}, "Parse error: Size mismatch"},
      {{0x10, 0x00}, "Parse error: Invalid payload for primitive"},
      {{0x03}, "Parse error: Empty number payload"},
      {{0x33, 'a', 'b', 'c'}, "ok"},  // number texts are not checked
      {{0x27, 0xC3, 0x28}, "Parse error: Invalid UTF-8 in text payload"},
      {{0x2C, 0x13, '1'}, "Parse error: Object key must be text"},
      {{0x5C, 0x17, 'a', 0x00, 0x17, 'b'}, "Parse error: Object must have even number of elements"},
      {{0x2B, 0x23, '1'}, "Parse error: Array element exceeds bounds"},
      {{0x3C, 0x17, 'a', 0x27}, "Parse error: Object element exceeds bounds"},
      {{0x1B, 0x0D}, "Parse error: Invalid element type: 13"},
      {{0x5B, 0x00}, "Parse error: Size mismatch"},
      // A size near 2^64 must not wrap around into a plausible end.
      {{0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, "Parse error: Size mismatch"},
      {{}, "Parse error: Empty element"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(Jsonb(c.bytes).validate()), c.want);
}

TEST(Jsonb, ValidationBoundsNestingWithoutRecursion) {
  EXPECT_EQ(err(nested_arrays(1001).validate()), "ok");
  EXPECT_EQ(err(nested_arrays(1002).validate()), "Parse error: Too deep");
  EXPECT_EQ(err(nested_arrays(1001, {0x13, '1'}).validate()), "Parse error: Too deep");
  // A hundred thousand levels: an error, not a stack overflow.
  EXPECT_EQ(err(nested_arrays(100000).validate()), "Parse error: Too deep");
}

TEST(Jsonb, HeaderRewritesGrowAndShrinkInPlace) {
  struct Case { size_t payload; size_t header; } cases[] = {{11, 1}, {12, 2}, {255, 2}, {256, 3}, {65535, 3}, {65536, 5}};
  for (auto [payload, header] : cases) {
    Jsonb j = Jsonb::make_empty_array(payload + 1);
    j.append_bytes(Bytes(payload, 0x00));
    ASSERT_TRUE(j.finalize_unsafe(ElementType::Array));
    EXPECT_EQ(j.len(), payload + header);
    EXPECT_EQ(err(j.validate()), "ok") << payload;
  }
  Jsonb j(Bytes{0xD7, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e'});
  ASSERT_EQ(*j.write_element_header(0, ElementType::Text, 5, true), 1u);
  EXPECT_EQ(j.data(), (Bytes{0x57, 'a', 'b', 'c', 'd', 'e'}));
  EXPECT_EQ(JsonbHeader::into_bytes(uint64_t{1} << 32, ElementType::Text).error().to_string(),
            "Parse error: Payload size too large for encoding");
}

TEST(Jsonb, IteratorsAndArrayLength) {
  Jsonb arr = *Jsonb::from_str("[1,\"a\",[2]]");
  auto st = *arr.array_iterator();
  std::vector<std::string> got;
  while (auto item = arr.array_iterator_next(st)) {
    got.push_back(*item->element.to_string());
    st = item->next;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "\"a\"", "[2]"}));
  EXPECT_EQ(*arr.array_len(), 3u);
  Jsonb obj = *Jsonb::from_str("{\"a\":1,\"b\":[2]}");
  EXPECT_EQ(*obj.array_len(), 0u);
  EXPECT_EQ(*Jsonb::from_str("5")->array_len(), 0u);
  EXPECT_EQ(obj.array_iterator().error().to_string(), "Parse error: jsonb.array_iterator(): not an array");
  auto os = *obj.object_iterator();
  std::vector<std::string> members;
  while (auto m = obj.object_iterator_next(os)) {
    members.push_back(*m->key.to_string() + "=" + *m->value.to_string());
    os = m->next;
  }
  EXPECT_EQ(members, (std::vector<std::string>{"\"a\"=1", "\"b\"=[2]"}));
  EXPECT_EQ(arr.object_iterator().error().to_string(), "Parse error: jsonb.object_iterator(): not an object");
}

// Text -> JSONB -> text: each document writes back exactly as given (canonical JSON), or as the
// canonical form of its JSON5 spelling.
TEST(Jsonb, RoundTripsThroughText) {
  struct Case { std::string in, out; } cases[] = {
      {"[1,\"a\",null]", "[1,\"a\",null]"},
      {"{\"a\":[1,2]}", "{\"a\":[1,2]}"},
      {"{a:'x',b:+1,c:.5,d:5.,e:0x1F,f:Infinity,g:-Infinity,h:NaN}",
       "{\"a\":\"x\",\"b\":1,\"c\":0.5,\"d\":5.0,\"e\":31,\"f\":9.0e+999,\"g\":-9.0e+999,\"h\":null}"},
      {"'say \"hi\"'", "\"say \\\"hi\\\"\""},
      {"0xFFFFFFFFFFFFFFFF", "18446744073709551615"},
      {"0x10000000000000000", "9.0e999"},
      {"-0x10", "-16"},
      {"\"\\x41\"", "\"\\u0041\""},
      {"\"\\v\"", "\"\\u000b\""},
      {"\"a\\\nb\"", "\"ab\""},
      {"\"\\'\\0\"", "\"'\\u0000\""},
      {"\"\\u00e9\\n\\\"\"", "\"\\u00e9\\n\\\"\""},
      {"[1,2,]", "[1,2]"},
      {"{\"a\":1,}", "{\"a\":1}"},
      {" /* c */ [1 // line\n, 2]", "[1,2]"},
      {"-0", "-0"},
      {"1.5e3", "1.5e3"},
      {"5.e3", "5.0e3"},
      {"-.5", "-0.5"},
      {"+1.5", "1.5"},
      {"{\"a\":{\"b\":[true,false,{}]},\"c\":\"" + std::string(300, 'q') + "\"}",
       "{\"a\":{\"b\":[true,false,{}]},\"c\":\"" + std::string(300, 'q') + "\"}"},
      {"\"tab\there\"", "\"tab\\there\""},
  };
  for (const auto& c : cases) {
    auto j = Jsonb::from_str(c.in);
    ASSERT_TRUE(j.has_value()) << c.in << ": " << j.error().to_string();
    EXPECT_EQ(err(j->validate()), "ok") << c.in;
    auto s = j->to_string();
    ASSERT_TRUE(s.has_value()) << c.in;
    EXPECT_EQ(*s, c.out) << c.in;
    // The canonical text parses to a value that writes the same text again.
    EXPECT_EQ(*Jsonb::from_str(*s)->to_string(), c.out);
  }
}

TEST(Jsonb, TextPayloadBytesAreWrittenEscaped) {
  EXPECT_EQ(*Jsonb(Bytes{0x17, 0x01}).to_string(), "\"\\u0001\"");
  EXPECT_EQ(*Jsonb(Bytes{0x37, '"', '\\', 0x1F}).to_string(), "\"\\\"\\\\\\u001f\"");
  // A foreign TEXTJ holding a raw quote and a stray backslash still writes valid JSON.
  EXPECT_EQ(*Jsonb(Bytes{0x38, '"', '\\', 'q'}).to_string(), "\"\\\"\\\\q\"");
  EXPECT_EQ(Jsonb(Bytes{0x16, '.'}).to_string().error().to_string(), "Parse error: Integer is less then 2 chars: .");
  EXPECT_EQ(Jsonb(Bytes{0x44, '0', 'x', 'G', '1'}).to_string().error().to_string(),
            "Parse error: Failed to parse hex digit: G1");
  EXPECT_EQ(Jsonb(Bytes{0x2B, 0x53, '1'}).to_string().error().to_string(),
            "Parse error: Invalid JSONB: number extends beyond data");
}

TEST(Jsonb, PrettyLayout) {
  EXPECT_EQ(*Jsonb::from_str("[]")->to_string_pretty(std::nullopt), "[\n]");
  EXPECT_EQ(*Jsonb::from_str("[1]")->to_string_pretty(std::nullopt), "[\n    1\n]");
  EXPECT_EQ(*Jsonb::from_str("{\"a\":[1,2]}")->to_string_pretty(std::nullopt),
            "{\n    \"a\": [\n        1,\n        2\n    ]\n}");
  EXPECT_EQ(*Jsonb::from_str("[1,{}]")->to_string_pretty("2"), "[\n21,\n2{\n2}\n]");
}

TEST(Jsonb, WriterHandlesAnyDepthWithoutRecursion) {
  // Deeper than any parser accepts: built by hand, written by the iterative writer.
  auto s = nested_arrays(100000).to_string();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->size(), 200000u);
}

TEST(Jsonb, UnescapeString) {
  struct Case { std::string in, out; } cases[] = {
      {"a\\u0062", "ab"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\x41\\'\\v", "A'\v"},
      {"x\\\ny", "xy"},
      {"x\\\r\ny", "xy"},
      {"end\\", "end\\"},
      {"\\q", "\\q"},
      {"\\ud83dz", "z"},
      {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_string(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantu::core::json
