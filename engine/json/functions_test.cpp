// The JSON SQL function bodies: results with their kinds and subtypes, error texts, the editing
// rules (only "not found" is a no-op), conversions of SQL values, group aggregates and the cache.
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/json/ops.hpp"

namespace vantu::core::json {
namespace {

using Bytes = std::vector<uint8_t>;

Value T(std::string_view s) { return Value::from_text(s); }
Value J(std::string_view s) { return Value::from_text(s, TextSubtype::Json); }
Value I(int64_t i) { return Value::integer(i); }
Value R(double d) { return Value::from_f64(d); }
Value N() { return Value::null(); }
Value B(Bytes b) { return Value::from_blob(b); }

// "json:[1]" for JSON-subtype text, "text:a", "int:1", "real:2.5", "null", "blob:0B", or "error: <text>".
std::string show(const Result<Value>& r) {
  if (!r) return "error: " + r.error().to_string();
  const Value& v = *r;
  switch (v.value_type()) {
    case ValueType::Null: return "null";
    case ValueType::Integer: return "int:" + std::to_string(v.as_integer());
    case ValueType::Float: return "real:" + v.to_string();
    case ValueType::Text: return (v.subtype() == TextSubtype::Json ? "json:" : "text:") + std::string(v.as_text());
    default: {
      std::string s = "blob:";
      for (uint8_t b : v.as_blob()) s += fmt::format("{:02X}", b);
      return s;
    }
  }
}

std::vector<ValueRef> refs(const std::vector<Value>& v) {
  std::vector<ValueRef> r;
  for (const auto& x : v) r.push_back(x.as_ref());
  return r;
}

using Fn = Result<Value> (*)(Args, JsonCacheCell&);

std::string call(Fn f, const std::vector<Value>& args) {
  JsonCacheCell cache;
  auto r = refs(args);
  return show(f(r, cache));
}

TEST(JsonFunctions, Construction) {
  auto arr = [](std::vector<Value> a) { auto r = refs(a); return show(json_array(r)); };
  auto obj = [](std::vector<Value> a) { auto r = refs(a); return show(json_object(r)); };
  EXPECT_EQ(arr({}), "json:[]");
  EXPECT_EQ(show(jsonb_array(Args{})), "blob:0B");
  EXPECT_EQ(obj({}), "json:{}");
  EXPECT_EQ(arr({I(1), T("a"), N(), R(2.5), J("[3]")}), "json:[1,\"a\",null,2.5,[3]]");
  EXPECT_EQ(arr({T("abc")}), "json:[\"abc\"]");
  EXPECT_EQ(arr({B({0})}), "error: Runtime error: JSON cannot hold BLOB values");
  EXPECT_EQ(arr({J("[1,")}), "error: Parse error: malformed JSON");
  EXPECT_EQ(obj({T("a"), B(Jsonb::from_str("[1]")->data())}), "json:{\"a\":[1]}");
  EXPECT_EQ(obj({I(1), I(2)}), "error: Runtime error: json_object() labels must be TEXT");
  EXPECT_EQ(obj({T("a"), I(1), T("a"), I(2)}), "json:{\"a\":1,\"a\":2}");
  EXPECT_EQ(obj({J("[1]"), I(1)}), "json:{\"[1]\":1}");
  EXPECT_EQ(obj({T("a")}), "error: Runtime error: json_object() requires an even number of arguments");
  EXPECT_EQ(show(jsonb_object(refs({T("a"), I(1)}))), "blob:4C17611331");
}

TEST(JsonFunctions, Quote) {
  struct Case { Value v; std::string want; } cases[] = {
      {T("a\"b"), "text:\"a\\\"b\""},
      {J("[1]"), "json:[1]"},
      {N(), "text:null"},
      {I(-5), "text:-5"},
      {R(1e30), "text:1.0e+30"},
      {T("\\"), "text:\"\\\\\""},
      {T("\x01\x02\b\t\n\f\r\x1f\x7f\xC3\xA9"), "text:\"\\u0001\\u0002\\b\\t\\n\\f\\r\\u001f\x7f\xC3\xA9\""},
      {B({1}), "error: Runtime error: JSON cannot hold BLOB values"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(json_quote(c.v.as_ref())), c.want);
}

TEST(JsonFunctions, JsonAndJsonbConversions) {
  JsonCacheCell cache;
  struct Case { Value v; std::string want; } cases[] = {
      {N(), "null"},
      {T(" [1, 2] "), "json:[1,2]"},
      {J(" [1, 2] "), "json: [1, 2] "},  // already JSON: returned unchanged
      {T("abc"), "error: Parse error: malformed JSON"},
      {R(1e30), "json:1.0e+30"},
      {R(0.5), "json:0.5"},
      {R(100.0), "json:100.0"},
      {R(1.234e-7), "json:1.234e-7"},
      {R(std::numeric_limits<double>::infinity()), "json:9e999"},
      {R(-std::numeric_limits<double>::infinity()), "json:-9e999"},
      {T("[\"9.0e+999\",Infinity]"), "json:[\"9.0e+999\",9e999]"},
      {B({'[', '1', ',', '2', ']'}), "json:[1,2]"},
      {B({0x2B, 0x13, '1'}), "json:[1]"},
      {B({' ', 0x2B, 0x13, '1'}), "json:[1]"},
      // A small array with a corrupt child is not JSONB; as text it is not UTF-8.
      {B({0x2B, 0x1D, 0xFF}), "error: Parse error: malformed JSON"},
      {B({'[', '1'}), "error: Parse error: Unexpected end of input"},
      {I(7), "json:7"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(get_json(c.v.as_ref(), std::nullopt)), c.want) << c.v.debug_string();
  EXPECT_EQ(show(jsonb(N().as_ref(), cache)), "blob:00");
  EXPECT_EQ(show(jsonb(T("[1]").as_ref(), cache)), "blob:2B1331");
  EXPECT_EQ(show(jsonb(T("[1").as_ref(), cache)), "error: Parse error: malformed JSON");
  // A large JSONB blob is used only after full validation: a crafted child deep inside is caught.
  Bytes big = Jsonb::from_str("[\"" + std::string(40, 'x') + "\",1]")->data();
  big.back() = 0x0D;  // the number's payload byte becomes a reserved type where a child would be
  big[big.size() - 2] = 0x1B;
  // Read as text (its first byte is no UTF-8), never as JSONB whose child is a reserved type.
  EXPECT_EQ(show(get_json(B(big).as_ref(), std::nullopt)), "error: Parse error: malformed JSON");
  EXPECT_EQ(show(get_json(T("{\"a\":[1,2]}").as_ref(), "    ")), "json:{\n    \"a\": [\n        1,\n        2\n    ]\n}");
  EXPECT_EQ(json_pretty_indent(std::nullopt), "    ");
  EXPECT_EQ(json_pretty_indent(N().as_ref()), "    ");
  EXPECT_EQ(json_pretty_indent(I(2).as_ref()), "2");
  EXPECT_EQ(json_pretty_indent(B({'a', 0xFF}).as_ref()), "a\xEF\xBF\xBD");
}

TEST(JsonFunctions, Extraction) {
  JsonCacheCell cache;
  auto ex = [&](std::vector<Value> a) {
    auto r = refs(a);
    return show(json_extract(r[0], Args(r).subspan(1), cache));
  };
  EXPECT_EQ(ex({T("{\"a\":[1,2]}"), T("$.a")}), "json:[1,2]");
  EXPECT_EQ(ex({T("{\"a\":[1,2]}"), T("$.a[1]")}), "int:2");
  EXPECT_EQ(ex({T("{\"a\":[1,2]}"), T("$.b")}), "null");
  EXPECT_EQ(ex({T("{\"a\":[1,2]}"), T("$.a"), T("$.b")}), "json:[[1,2],null]");
  EXPECT_EQ(ex({T("{\"a\":\"x\"}"), T("$.a"), N()}), "null");
  EXPECT_EQ(ex({T("[1]")}), "null");
  EXPECT_EQ(ex({T("[1]"), I(1)}), "error: Runtime error: JSON path error near: \"1\"");
  EXPECT_EQ(ex({T("[1"), T("$")}), "error: Parse error: malformed JSON");
  EXPECT_EQ(ex({T("[true,false,null,1.5,\"a\\u0062\",12345678901234567890,1e400]"), T("$[0]")}), "int:1");
  EXPECT_EQ(ex({T("[\"a\\u0062\"]"), T("$[0]")}), "text:ab");
  EXPECT_EQ(ex({T("[12345678901234567890]"), T("$[0]")}), "real:1.23456789012346e+19");
  EXPECT_EQ(ex({T("[1e400]"), T("$[0]")}), "real:Inf");
  EXPECT_EQ(ex({T("[-1e400]"), T("$[0]")}), "real:-Inf");
  auto arrow = [&](Value d, Value p) { return show(json_arrow_extract(d.as_ref(), p.as_ref(), cache)); };
  auto arrow2 = [&](Value d, Value p) { return show(json_arrow_shift_extract(d.as_ref(), p.as_ref(), cache)); };
  EXPECT_EQ(arrow(T("{\"a\":\"x\"}"), T("$.a")), "json:\"x\"");
  EXPECT_EQ(arrow2(T("{\"a\":\"x\"}"), T("a")), "text:x");
  EXPECT_EQ(arrow(T("[10,20]"), I(1)), "json:20");
  EXPECT_EQ(arrow2(T("[10,20]"), I(-1)), "int:20");
  EXPECT_EQ(arrow(T("{\"a\":null}"), T("a")), "json:null");
  EXPECT_EQ(arrow2(T("{\"a\":null}"), T("a")), "null");
  EXPECT_EQ(arrow(T("[1]"), B({1})), "error: Runtime error: JSON path error near: \"\\u0001\"");
  EXPECT_EQ(arrow(N(), T("a")), "null");
  EXPECT_EQ(arrow2(T("{\"1\":5}"), R(1.0)), "int:5");
}

TEST(JsonFunctions, Inspection) {
  JsonCacheCell cache;
  auto type = [](Value d, std::optional<Value> p) {
    return show(json_type(d.as_ref(), p ? std::optional(p->as_ref()) : std::nullopt));
  };
  EXPECT_EQ(type(T("{\"a\":1.5}"), T("$.a")), "text:real");  // plain text, not JSON
  EXPECT_EQ(type(T("[]"), std::nullopt), "text:array");
  EXPECT_EQ(type(T("[1]"), T("$[5]")), "null");
  EXPECT_EQ(type(T("0x1F"), std::nullopt), "text:integer");
  EXPECT_EQ(type(T("[1]"), T("x")), "error: Parse error: Bad json path: x");
  // json_array(json_type('[1]')) is ["array"]: the type name is a string, not JSON.
  auto t = json_type(T("[1]").as_ref(), std::nullopt);
  std::vector<ValueRef> a = {t->as_ref()};
  EXPECT_EQ(show(json_array(a)), "json:[\"array\"]");

  auto len = [&](Value d, std::optional<Value> p) {
    return show(json_array_length(d.as_ref(), p ? std::optional(p->as_ref()) : std::nullopt, cache));
  };
  EXPECT_EQ(len(T("[1,2,3]"), std::nullopt), "int:3");
  EXPECT_EQ(len(T("{\"a\":1}"), std::nullopt), "int:0");
  EXPECT_EQ(len(T("{\"a\":[1]}"), T("$.b")), "null");
  EXPECT_EQ(len(T("{\"a\":[1,2]}"), T("$.a")), "int:2");

  struct Valid { Value v; std::string want; } valid[] = {
      {T("{a:1}"), "int:1"}, {T("{"), "int:0"}, {B({0x2B, 0x13, '1'}), "int:0"}, {B({'[', '1', ']'}), "int:1"},
      {I(5), "int:1"}, {N(), "null"}, {T("[1 2]"), "int:0"},
  };
  for (const auto& c : valid) EXPECT_EQ(show(is_json_valid(c.v.as_ref())), c.want);
  struct Pos { Value v; std::string want; } pos[] = {
      {T("[1,"), "int:4"}, {T("[1]"), "int:0"}, {I(3), "int:0"}, {N(), "null"},
      {T(""), "error: Internal error: failed to determine json error position"},
      {B({0}), "error: Parse error: Unsupported"},
  };
  for (const auto& c : pos) EXPECT_EQ(show(json_error_position(c.v.as_ref())), c.want);
}

TEST(JsonFunctions, EditingFunctions) {
  struct Case { Fn f; std::vector<Value> args; std::string want; } cases[] = {
      {json_set, {T("{\"a\":1}"), T("$.a"), I(2), T("$.b"), I(3)}, "json:{\"a\":2,\"b\":3}"},
      {json_insert, {T("{\"a\":1}"), T("$.a"), I(2), T("$.b"), I(3)}, "json:{\"a\":1,\"b\":3}"},
      {json_replace, {T("{\"a\":1}"), T("$.a"), I(2), T("$.b"), I(3)}, "json:{\"a\":2}"},
      {json_set, {T("{\"a\":1}"), T("$.a")}, "error: Runtime error: json_set() needs an odd number of arguments"},
      {jsonb_set, {T("{}"), T("$.a"), I(1), T("$.b")}, "error: Runtime error: json_set() needs an odd number of arguments"},
      {json_set, {}, "error: Runtime error: json_set() needs an odd number of arguments"},
      {json_insert, {}, "null"},
      {json_insert, {T("{\"a\":1}"), T("$.b")}, "json:{\"a\":1}"},
      {json_set, {T("{}"), T("$.a"), T("x")}, "json:{\"a\":\"x\"}"},
      {json_set, {T("{}"), T("$.a"), J("[1]")}, "json:{\"a\":[1]}"},
      {json_set, {T("{}"), T("$.a"), B({0})}, "error: Runtime error: JSON cannot hold BLOB values"},
      {jsonb_set, {T("{}"), T("$.a"), B({0})}, "blob:3C176100"},
      {json_set, {T("{}"), T("$.a"), I(1), T("bad"), I(2)}, "error: Parse error: Bad json path: bad"},
      {json_set, {N(), T("$"), I(5)}, "json:5"},
      {json_set, {N(), T("$.a"), I(5)}, "null"},
      {json_set, {T("[1]"), N(), I(5)}, "json:[1]"},
      // Malformed documents and paths are errors for insert, replace and remove too: never NULL.
      {json_replace, {T("{}"), T("bad"), I(2)}, "error: Parse error: Bad json path: bad"},
      {json_insert, {T("{\"a\":"), T("$.b"), I(2)}, "error: Parse error: malformed JSON"},
      {json_remove, {T("[1"), T("$[0]")}, "error: Parse error: malformed JSON"},
      {json_remove, {T("[1]"), I(0)}, "error: Runtime error: JSON path error near: \"0\""},
      {json_replace, {T("{\"a\":1}"), T("$.a"), J("{")}, "error: Parse error: malformed JSON"},
      // A JSON null document stays the JSON text null.
      {json_insert, {T("null"), T("$.a"), I(1)}, "json:null"},
      {json_replace, {T("null"), T("$.a"), I(1)}, "json:null"},
      {json_remove, {T("null")}, "json:null"},
      {jsonb_remove, {T("null")}, "blob:00"},
      {json_remove, {T("{\"a\":1,\"b\":2}"), T("$.a")}, "json:{\"b\":2}"},
      {json_remove, {T("[1,2]"), T("$")}, "null"},
      {json_remove, {T("[1,2]"), T("$[5]")}, "json:[1,2]"},
      {json_remove, {T("[1,2]")}, "json:[1,2]"},
      {json_remove, {T(" [ 1 ] "), N()}, "json:[1]"},
      {jsonb_insert, {T("[1]"), T("$[#]"), I(2)}, "blob:4B13311332"},
      {jsonb_replace, {T("[1]"), T("$[0]"), T("x")}, "blob:2B1778"},
  };
  for (const auto& c : cases) {
    std::string args;
    for (const auto& a : c.args) args += a.debug_string() + " ";
    EXPECT_EQ(call(c.f, c.args), c.want) << args;
  }
}

TEST(JsonFunctions, ResultsAlwaysReadBack) {
  const std::string deep500 = std::string(500, '[') + std::string(500, ']');
  const std::string deep250 = std::string(250, '[') + std::string(250, ']');
  const std::string deep251 = std::string(251, '[') + std::string(251, ']');
  // Replacing the innermost of 250 arrays by 251 more gives 500 nested arrays: readable as text.
  std::string path = "$";
  for (int i = 0; i < 249; ++i) path += "[0]";
  EXPECT_EQ(call(json_set, {T(deep250), T(path), J(deep251)}), "json:" + deep500);
  // Appending them inside it instead gives 501: refused as text, accepted as JSONB (read up to 1000).
  EXPECT_EQ(call(json_set, {T(deep250), T(path + "[#]"), J(deep251)}), "error: Parse error: Too deep");
  EXPECT_EQ(call(jsonb_set, {T(deep250), T(path + "[#]"), J(deep251)}).substr(0, 5), "blob:");
  std::vector<Value> one = {J(deep500)};
  EXPECT_EQ(show(json_array(refs(one))), "error: Parse error: Too deep");
  EXPECT_EQ(show(jsonb_array(refs(one))).substr(0, 5), "blob:");
  std::vector<uint8_t> acc;
  ASSERT_TRUE(json_group_array_step(acc, J(deep500).as_ref()));
  EXPECT_EQ(show(json_group_finish(acc, false, false)), "error: Parse error: Too deep");
}

TEST(JsonFunctions, Patch) {
  JsonCacheCell cache;
  auto p = [&](Value t, Value q) { return show(json_patch(t.as_ref(), q.as_ref(), cache)); };
  EXPECT_EQ(p(T("{\"a\":1,\"b\":2}"), T("{\"a\":null,\"c\":3}")), "json:{\"b\":2,\"c\":3}");
  EXPECT_EQ(p(T("[1]"), T("{\"a\":1}")), "json:{\"a\":1}");
  EXPECT_EQ(p(T("{\"a\":1}"), T("[2]")), "json:[2]");
  EXPECT_EQ(p(T("{\"a\":1}"), T("null")), "text:null");
  EXPECT_EQ(p(T("{\"a\":1}"), J(" null")), "json:null");
  EXPECT_EQ(p(T("{}"), B({0x0C})), "error: Runtime error: blob is not supported!");
  EXPECT_EQ(p(B({0x0C}), T("{}")), "error: Runtime error: blob is not supported!");
  EXPECT_EQ(p(N(), T("{}")), "null");
  EXPECT_EQ(p(T("{"), T("{}")), "error: Parse error: malformed JSON");
  EXPECT_EQ(show(jsonb_patch(T("{}").as_ref(), T("{\"a\":1}").as_ref(), cache)), "blob:4C17611331");
}

TEST(JsonFunctions, GroupAggregates) {
  std::vector<uint8_t> arr, obj;
  for (const auto& v : {I(1), T("x"), N()}) ASSERT_TRUE(json_group_array_step(arr, v.as_ref()));
  EXPECT_EQ(show(json_group_finish(arr, false, false)), "json:[1,\"x\",null]");
  ASSERT_TRUE(json_group_object_step(obj, T("a").as_ref(), I(1).as_ref()));
  ASSERT_TRUE(json_group_object_step(obj, I(2).as_ref(), T("b").as_ref()));
  EXPECT_EQ(show(json_group_finish(obj, true, false)), "json:{\"a\":1,\"2\":\"b\"}");
  EXPECT_EQ(json_group_object_step(obj, N().as_ref(), I(1).as_ref()).error().to_string(),
            "Runtime error: json_group_object() labels must be TEXT");
  // No rows: an empty container, not an error.
  EXPECT_EQ(show(json_group_finish({}, false, false)), "json:[]");
  EXPECT_EQ(show(json_group_finish({}, true, false)), "json:{}");
  EXPECT_EQ(show(json_group_finish({}, false, true)), "blob:0B");
  EXPECT_EQ(json_from_raw_bytes_agg({}, false).error().to_string(), "Parse error: malformed JSON");
  // An array whose elements reach 12 payload bytes gets a two-byte header when finished.
  std::vector<uint8_t> wide;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(json_group_array_step(wide, I(i).as_ref()));
  auto b = json_group_finish(wide, false, true);
  EXPECT_EQ(b->as_blob()[0], 0xCB);
  EXPECT_EQ(b->as_blob()[1], 12);
  EXPECT_TRUE(Jsonb::from_bytes(b->as_blob()).validate().has_value());
}

TEST(JsonFunctions, RecordToJson) {
  std::vector<std::string> cols = {"a", "b"};
  EXPECT_EQ(show(table_columns_json_array(cols)), "json:[\"a\",\"b\"]");
  // The record (1, 'x'): header size 3, serial types 1 (one-byte integer) and 15 (one-byte text).
  Value rec = B({0x03, 0x01, 0x0F, 0x01, 'x'});
  EXPECT_EQ(show(bin_record_json_object(T("[\"a\",\"b\"]").as_ref(), rec.as_ref())), "json:{\"a\":1,\"b\":\"x\"}");
  EXPECT_EQ(show(bin_record_json_object(T("[\"a\"]").as_ref(), rec.as_ref())), "json:{\"a\":1}");
  EXPECT_EQ(show(bin_record_json_object(T("[\"a\",\"b\",\"c\"]").as_ref(), rec.as_ref())),
            "error: Invalid argument supplied: bin_record_json_object: binary record has fewer columns than specified in "
            "the columns argument");
  EXPECT_EQ(show(bin_record_json_object(T("[\"a\"]").as_ref(), N().as_ref())), "null");
  EXPECT_EQ(show(bin_record_json_object(I(1).as_ref(), B({0}).as_ref())),
            "error: Invalid argument supplied: bin_record_json_object: function arguments must be of type TEXT and BLOB "
            "correspondingly");
  Value with_blob = B({0x03, 0x01, 0x0E, 0x01, 0xAA});
  EXPECT_EQ(show(bin_record_json_object(T("[\"a\",\"b\"]").as_ref(), with_blob.as_ref())),
            "error: Invalid argument supplied: bin_record_json_object: formatting of BLOB values stored in binary record is "
            "not supported");
  EXPECT_EQ(bin_record_json_object(T("[\"a\"]").as_ref(), B({0x09, 0x01}).as_ref()).error().kind(),
            NerthError::Kind::Corrupt);
}

TEST(JsonCache, KeysOnKindAndExactBits) {
  JsonCacheCell cell;
  int conversions = 0;
  auto get = [&](Value v) {
    return cell.get_or_insert_with(v.as_ref(), [&](ValueRef r) {
      ++conversions;
      return convert_ref_dbtype_to_jsonb(r, JsonArgMode::Parse);
    });
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(get(T("[1]")));
  EXPECT_EQ(conversions, 1);
  // 1 and 1.0 convert to different JSON numbers, so they are different keys; so are 0.0 and -0.0.
  EXPECT_EQ(get(I(1))->data(), (std::vector<uint8_t>{0x13, '1'}));
  EXPECT_EQ(get(R(1.0))->data(), (std::vector<uint8_t>{0x35, '1', '.', '0'}));
  EXPECT_EQ(get(R(-0.0))->to_string().value(), "-0.0");
  EXPECT_EQ(get(R(0.0))->to_string().value(), "0.0");
  EXPECT_EQ(conversions, 5);
  EXPECT_FALSE(cache::same_key(T("1").as_ref(), I(1).as_ref()));
  EXPECT_FALSE(cache::same_key(T("1").as_ref(), J("1").as_ref()));
  // A malformed argument fails every time and is never stored.
  EXPECT_FALSE(get(T("[")));
  EXPECT_FALSE(get(T("[")));
  EXPECT_EQ(conversions, 7);
  // A hit hands out a copy: editing it leaves the cached bytes alone.
  auto c = get(T("[1]"));
  c->data_mut()[1] = 0x00;
  EXPECT_EQ(get(T("[1]"))->data(), (std::vector<uint8_t>{0x2B, 0x13, '1'}));
}

TEST(JsonCache, TextKeysMatchOnEveryByte) {
  JsonCacheCell cell;
  int conversions = 0;
  auto get = [&](Value v) {
    return cell.get_or_insert_ref(v.as_ref(), [&](ValueRef r, std::vector<uint8_t> buffer) {
      ++conversions;
      return convert_ref_dbtype_to_jsonb(r, JsonArgMode::Parse, std::move(buffer));
    });
  };
  // Keys alike in their first and last eight bytes that differ in between, or only in kind or
  // subtype, are different keys; an equal text in other storage is the same key.
  const std::string a = "[\"abcdefgh\",1,\"stuvwxyz\"]", b = "[\"abcdefgh\",2,\"stuvwxyz\"]";
  struct Case { Value key; bool converts; } cases[] = {
      {T(a), true}, {T(b), true}, {T(std::string(a)), false}, {J(a), true}, {B(Bytes(a.begin(), a.end())), true},
      {T(b), false}, {T("[1]"), true},
  };
  for (auto& c : cases) {
    const int before = conversions;
    auto r = get(c.key);
    ASSERT_TRUE(r.has_value()) << c.key.to_string();
    EXPECT_EQ(conversions - before, c.converts ? 1 : 0) << c.key.to_string();
    EXPECT_EQ((*r)->data(), Jsonb::parse(c.key.is_blob() ? a : std::string(c.key.as_text()))->data());
  }
  EXPECT_FALSE(cache::same_key(T(a).as_ref(), T(b).as_ref()));
  EXPECT_TRUE(cache::same_key(T(a).as_ref(), T(std::string(a)).as_ref()));
  EXPECT_FALSE(cache::same_key(T("ab").as_ref(), T("ac").as_ref()));
}

TEST(JsonCache, EvictedBytesAreReusedWithoutTouchingLiveSlots) {
  // Documents of growing and shrinking sizes through a full cache: every conversion parses into
  // the bytes an eviction freed, and every slot still answers its own document.
  JsonCacheCell cell;
  std::vector<std::string> docs;
  for (size_t n : {40, 3, 200, 1, 90, 7, 300, 2, 60, 5}) docs.push_back("[\"" + std::string(n, static_cast<char>('a' + n % 26)) + "\"]");
  int conversions = 0;
  auto get = [&](const std::string& d) {
    return cell.get_or_insert_ref(T(d).as_ref(), [&](ValueRef r, std::vector<uint8_t> buffer) {
      ++conversions;
      return convert_ref_dbtype_to_jsonb(r, JsonArgMode::Parse, std::move(buffer));
    });
  };
  for (size_t i = 0; i < docs.size(); ++i) {
    // The three documents before it are still cached, with their own bytes (oldest first, so
    // that the insert below evicts the one before them).
    for (size_t k = i >= 3 ? i - 3 : 0; k < i; ++k) {
      auto hit = get(docs[k]);
      ASSERT_TRUE(hit.has_value());
      EXPECT_EQ((*hit)->data(), Jsonb::parse(docs[k])->data()) << i << " " << k;
    }
    EXPECT_EQ(conversions, static_cast<int>(i));
    auto r = get(docs[i]);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->data(), Jsonb::parse(docs[i])->data()) << i;
  }
}

// One cell across rows whose paths change from row to row (close texts, more texts than the path
// cache holds, bad paths, several paths a call): every answer is the one a fresh cell gives.
TEST(JsonCache, PathsParsedOnceAnswerAsNew) {
  const Value doc = T("{\"a\":1,\"A\":2,\"ab\":3,\"a \":4,\"b\":[10,20,30],\"c\":{\"a\":5}}");
  std::vector<std::vector<Value>> rows;
  for (const char* p : {"$.a", "$.A", "$.ab", "$.\"a \"", "$.a", "$.b[0]", "$.b[1]", "$.b[2]", "$.b[#-1]", "$.c.a",
                        "$.c", "$", "$.a", "$.A", "$.b[0]", "$.b[1]", "$.x", "$.b[", "$.a", "a", "$.b[0]", "$.ab"})
    rows.push_back({doc, T(p)});
  rows.push_back({doc, T("$.a"), T("$.A"), T("$.b[1]")});
  rows.push_back({doc, T("$.A"), T("$.a"), T("$.b[1]")});
  rows.push_back({doc, T("$.a"), T("$.b["), T("$.c")});
  rows.push_back({doc, T("$.a"), I(1)});
  JsonCacheCell shared;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& row : rows) {
      auto r = refs(row);
      JsonCacheCell fresh;
      const std::string want = show(json_extract(r[0], Args(r).subspan(1), fresh));
      EXPECT_EQ(show(json_extract(r[0], Args(r).subspan(1), shared)), want) << row[1].to_string();
    }
  // The answers themselves, so that both sides cannot agree on a wrong one.
  auto ex = [&](const char* p) {
    const std::vector<Value> row{doc, T(p)};
    auto r = refs(row);
    return show(json_extract(r[0], Args(r).subspan(1), shared));
  };
  EXPECT_EQ(ex("$.a"), "int:1");
  EXPECT_EQ(ex("$.A"), "int:2");
  EXPECT_EQ(ex("$.ab"), "int:3");
  EXPECT_EQ(ex("$.b[#-1]"), "int:30");
  EXPECT_EQ(ex("a"), "error: Parse error: Bad json path: a");
}

TEST(JsonCache, EvictsLeastRecentlyUsed) {
  JsonCacheCell cell;
  std::vector<std::string> converted;
  auto get = [&](const char* t) {
    (void)cell.get_or_insert_with(T(t).as_ref(), [&](ValueRef r) {
      converted.emplace_back(r.as_text());
      return convert_ref_dbtype_to_jsonb(r, JsonArgMode::Parse);
    });
  };
  for (const char* t : {"1", "2", "3", "4", "5", "1"}) get(t);
  EXPECT_EQ(converted, (std::vector<std::string>{"1", "2", "3", "4", "5", "1"}));
  converted.clear();
  cell.clear();
  for (const char* t : {"10", "20", "30", "40", "10", "50", "10", "30", "20"}) get(t);
  // The hit on 10 refreshed it, so 50 evicted 20; 20 is converted again at the end.
  EXPECT_EQ(converted, (std::vector<std::string>{"10", "20", "30", "40", "50", "20"}));
  cell.clear();
  converted.clear();
  get("10");
  EXPECT_EQ(converted, (std::vector<std::string>{"10"}));
}

}  // namespace
}  // namespace vantu::core::json

namespace vantu::core::json {
namespace {

TEST(JsonDispatch, NamesAndSpecialCases) {
  EXPECT_STREQ(json_func_name(JsonFunc::Json), "json");
  EXPECT_STREQ(json_func_name(JsonFunc::JsonArrowExtract), "->");
  EXPECT_STREQ(json_func_name(JsonFunc::JsonArrowShiftExtract), "->>");
  EXPECT_STREQ(json_func_name(JsonFunc::JsonErrorPosition), "json_error_position");
  EXPECT_STREQ(json_func_name(JsonFunc::JsonQuote), "json_quote");
  JsonCacheCell cache;
  auto run = [&](JsonFunc f, std::vector<Value> a) {
    auto r = refs(a);
    return show(call_json_func(f, r, cache));
  };
  EXPECT_EQ(run(JsonFunc::JsonSet, {T("{}"), T("$.a")}), "error: Runtime error: json_set() needs an odd number of arguments");
  EXPECT_EQ(run(JsonFunc::JsonbSet, {T("{}"), T("$.a"), I(1), T("$.b")}),
            "error: Runtime error: json_set() needs an odd number of arguments");
  EXPECT_EQ(run(JsonFunc::JsonExtract, {}), "null");
  EXPECT_EQ(run(JsonFunc::JsonPretty, {T("[1]"), N()}), "json:[\n    1\n]");
  EXPECT_EQ(run(JsonFunc::JsonPretty, {T("[1]"), I(2)}), "json:[\n21\n]");
  EXPECT_EQ(run(JsonFunc::JsonPretty, {T("[1]")}), "json:[\n    1\n]");
  EXPECT_EQ(run(JsonFunc::Json, {T("[1]")}), "json:[1]");
  // The editing functions report their errors instead of storing NULL.
  EXPECT_EQ(run(JsonFunc::JsonInsert, {T("{"), T("$.a"), I(1)}), "error: Parse error: malformed JSON");
  EXPECT_EQ(run(JsonFunc::JsonbRemove, {T("[1]"), T("x")}), "error: Parse error: Bad json path: x");
  EXPECT_EQ(run(JsonFunc::JsonReplace, {T("{\"a\":1}"), T("$.b"), I(1)}), "json:{\"a\":1}");
}

}  // namespace
}  // namespace vantu::core::json
