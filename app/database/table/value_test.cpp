// Tests: table references and cell values, read and written, their display names and logical JSON.
#include "app/database/table/value.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/wire/test_support.hpp"

namespace veldorn::database::table {
namespace {

using wire::testing::outcome;
using wire::testing::ReadCase;

std::string written(const TableValueDto& v) { return wire::to_text(to_json(v)); }

// Reads a value and writes it back; the refusal message when it does not read.
std::string round_trip(std::string_view text) {
  auto r = read_table_value(Json::parse(text));
  return r ? written(*r) : r.error().message;
}

TEST(TableRef, ReadsObjectsAndPairsIgnoringUnknownKeys) {
  ReadCase cases[] = {
      {R"({"name": "orders"})", "ok"},
      {R"({"schema": "main", "name": "orders", "extra": 1})", "ok"},
      {R"({"schema": null, "name": "orders"})", "ok"},
      {R"([null, "orders"])", "ok"},
      {R"(["main", "orders"])", "ok"},
      {R"({"schema": "main"})", "missing field `name`"},
      {R"({"name": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"name": null})", "invalid type: null, expected a string"},
      {R"({"schema": 1, "name": "x"})", "invalid type: integer `1`, expected a string"},
      {R"(["orders"])", "invalid length 1, expected struct TableRef with 2 elements"},
      {R"([null, "orders", 1])", "invalid length 3, expected fewer elements in array"},
      {R"("orders")", "invalid type: string, expected struct TableRef"},
      {R"(null)", "invalid type: null, expected struct TableRef"},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(outcome(read_table_ref, c.json), c.expected) << c.json;
  EXPECT_EQ(*read_table_ref(Json::parse(R"([null, "orders"])")), (TableRef{std::nullopt, "orders"}));
  EXPECT_EQ(*read_table_ref(Json::parse(R"({"name": "orders"})")), (TableRef{std::nullopt, "orders"}));
  EXPECT_EQ(*read_table_ref(Json::parse(R"({"schema": "", "name": "o"})")), (TableRef{"", "o"}));
}

TEST(TableRef, DisplayNameEqualityAndWriting) {
  struct Case {
    std::optional<std::string> schema;
    const char* display;
    const char* json;
  } cases[] = {
      {"main", "main.orders", R"({"schema":"main","name":"orders"})"},
      {std::nullopt, "orders", R"({"name":"orders"})"},
      {"", "orders", R"({"schema":"","name":"orders"})"},
      {" \t\u00a0\u3000", "orders", "{\"schema\":\" \\t\u00a0\u3000\",\"name\":\"orders\"}"},
      {" s ", " s .orders", R"({"schema":" s ","name":"orders"})"},
  };
  for (const Case& c : cases) {
    TableRef ref{c.schema, "orders"};
    EXPECT_EQ(ref.display_name(), c.display);
    EXPECT_EQ(wire::to_text(to_json(ref)), c.json);
  }
  TableRef bare{std::nullopt, "t"};
  EXPECT_NE(bare, (TableRef{"main", "t"}));
  EXPECT_NE(bare, (TableRef{"", "t"}));
  EXPECT_NE(bare, (TableRef{std::nullopt, "T"}));
  EXPECT_EQ(bare, (TableRef{std::nullopt, "t"}));
}

TEST(TableValue, ReadsEveryTagAndRefusesWhatDoesNotFit) {
  constexpr const char* kTags =
      "one of `null`, `integer`, `real`, `text`, `blob`, `blob-preview`, `boolean`, `array`, `struct`, `union`, "
      "`structured-error`";
  ReadCase cases[] = {
      // null: key absent or null; nothing else.
      {R"({"type": "null"})", R"({"type":"null"})"},
      {R"({"type": "null", "value": null})", R"({"type":"null"})"},
      {R"({"type": "null", "value": 0})", "invalid type: integer `0`, expected unit"},
      {R"(["null"])", "invalid length 1, expected adjacently tagged enum TableValueDto"},
      {R"(["null", null])", R"({"type":"null"})"},
      // integer: whole numbers of the signed 64-bit range only.
      {R"({"type": "integer"})", "missing field `value`"},
      {R"({"value": 7, "type": "integer"})", R"({"type":"integer","value":7})"},
      {R"({"type": "integer", "value": 7, "note": "x"})", R"({"type":"integer","value":7})"},
      {R"({"type": "integer", "value": 9223372036854775807})", R"({"type":"integer","value":9223372036854775807})"},
      {R"({"type": "integer", "value": -9223372036854775808})", R"({"type":"integer","value":-9223372036854775808})"},
      {R"({"type": "integer", "value": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type": "integer", "value": 1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"type": "integer", "value": 1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"type": "integer", "value": "7"})", "invalid type: string, expected i64"},
      // real: any number; null refused.
      {R"({"type": "real", "value": 3})", R"({"type":"real","value":3.0})"},
      {R"({"type": "real", "value": 1.5})", R"({"type":"real","value":1.5})"},
      {R"({"type": "real", "value": null})", "invalid type: null, expected f64"},
      // text, blob, boolean.
      {R"(["text", "hi"])", R"({"type":"text","value":"hi"})"},
      {R"({"type": "blob", "value": "zz"})", R"({"type":"blob","value":"zz"})"},
      {R"({"type": "boolean", "value": true})", R"({"type":"boolean","value":true})"},
      {R"({"type": "boolean", "value": 1})", "invalid type: integer `1`, expected a boolean"},
      // records in object and array form.
      {R"({"type": "blob-preview", "value": {"byte_length": 3, "preview_hex": "0a0b0c", "truncated": false}})",
       R"({"type":"blob-preview","value":{"byte_length":3,"preview_hex":"0a0b0c","truncated":false}})"},
      {R"({"type": "blob-preview", "value": [3, "0a", true]})",
       R"({"type":"blob-preview","value":{"byte_length":3,"preview_hex":"0a","truncated":true}})"},
      {R"({"type": "blob-preview", "value": {"byte_length": -1, "preview_hex": "", "truncated": false}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type": "array", "value": {"dimensions": 1, "items": [], "total_items": 0, "truncated": false, "byte_length": 2}})",
       "missing field `revision`"},
      {R"({"type": "array", "value": [1, [{"type": "integer", "value": 1}], 1, false, 9]})",
       "invalid length 5, expected struct TypedArrayValueDto with 6 elements"},
      {R"({"type": "array", "value": [1, [["integer", 1]], 4, true, 9, "r1"]})",
       R"({"type":"array","value":{"dimensions":1,"items":[{"type":"integer","value":1}],"total_items":4,"truncated":true,"byte_length":9,"revision":"r1"}})"},
      {R"({"type": "struct", "value": {"fields": [{"name": "a", "value": {"type": "null"}}], "truncated": false, "byte_length": 1, "revision": "r"}})",
       R"({"type":"struct","value":{"fields":[{"name":"a","value":{"type":"null"}}],"truncated":false,"byte_length":1,"revision":"r"}})"},
      {R"({"type": "union", "value": ["v", {"type": "real", "value": 1.5}, false, 4, "r"]})",
       R"({"type":"union","value":{"variant":"v","value":{"type":"real","value":1.5},"truncated":false,"byte_length":4,"revision":"r"}})"},
      {R"({"type": "structured-error", "value": {"kind": "custom-scalar", "code": "c", "message": "m", "byte_length": 0, "revision": "", "read_only": true}})",
       R"({"type":"structured-error","value":{"kind":"custom-scalar","code":"c","message":"m","byte_length":0,"revision":"","read_only":true}})"},
      {R"({"type": "structured-error", "value": {"kind": {"custom-scalar": null}, "code": "c", "message": "m", "byte_length": 0, "revision": "", "read_only": true}})",
       R"({"type":"structured-error","value":{"kind":"custom-scalar","code":"c","message":"m","byte_length":0,"revision":"","read_only":true}})"},
      {R"({"type": "structured-error", "value": {"kind": "custom_scalar", "code": "c", "message": "m", "byte_length": 0, "revision": "", "read_only": true}})",
       "unknown variant `custom_scalar`, expected one of `builtin`, `domain`, `custom-scalar`, `array`, `struct`, `union`, `unknown`"},
      {R"({"type": "structured-error", "value": {"kind": "Array", "code": "c", "message": "m", "byte_length": 0, "revision": "", "read_only": true}})",
       "unknown variant `Array`, expected one of `builtin`, `domain`, `custom-scalar`, `array`, `struct`, `union`, `unknown`"},
      // tags and shapes.
      {R"({"type": "decimal", "value": 1})", nullptr},
      {R"({"value": 1})", "missing field `type`"},
      {R"({"type": 3, "value": 1})", "invalid type: integer `3`, expected string or map"},
      {R"([])", "invalid length 0, expected adjacently tagged enum TableValueDto"},
      {R"([3, 1])", "invalid type: integer `3`, expected variant identifier"},
      {R"(["text", "a", "b"])", "invalid length 3, expected fewer elements in array"},
      {R"("text")", "invalid type: string, expected adjacently tagged enum TableValueDto"},
      {R"(null)", "invalid type: null, expected adjacently tagged enum TableValueDto"},
  };
  for (const ReadCase& c : cases) {
    std::string expected = c.expected ? c.expected : std::string("unknown variant `decimal`, expected ").append(kTags);
    EXPECT_EQ(round_trip(c.json), expected) << c.json;
  }
  EXPECT_EQ(outcome(read_optional_table_value, "null"), "ok");
  EXPECT_FALSE(read_optional_table_value(Json::parse("null"))->has_value());
  EXPECT_TRUE(read_optional_table_value(Json::parse(R"({"type":"null"})"))->has_value());
}

TEST(TableValue, NonFiniteRealsAreWrittenAsNullAndRefusedWhenReadBack) {
  std::string text = written(TableValueDto::real(INFINITY));
  EXPECT_EQ(text, R"({"type":"real","value":null})");
  EXPECT_EQ(round_trip(text), "invalid type: null, expected f64");
  EXPECT_EQ(written(TableValueDto::real(NAN)), R"({"type":"real","value":null})");
}

TEST(TableValue, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += R"({"type":"union","value":["v",)";
  deep += R"({"type":"null"})";
  for (int i = 0; i < 200; ++i) deep += R"(,false,0,""]})";
  EXPECT_EQ(round_trip(deep), "nesting limit exceeded");
}

TEST(TableValue, LogicalJson) {
  auto logical = [](std::string_view text) { return read_table_value(Json::parse(text))->logical_json().dump(); };
  struct Case {
    const char* value;
    const char* logical;
  } cases[] = {
      {R"({"type":"null"})", "null"},
      {R"({"type":"integer","value":0})", "0"},
      {R"({"type":"real","value":0})", "0.0"},
      {R"({"type":"text","value":"a"})", R"("a")"},
      {R"({"type":"blob","value":"00fF"})", R"("0x00fF")"},
      {R"({"type":"boolean","value":false})", "false"},
      {R"({"type":"blob-preview","value":[9,"0102",true]})", R"({"byteLength":9,"truncated":true,"type":"blob-preview"})"},
      {R"({"type":"array","value":[1,[],0,false,0,""]})", "[]"},
      {R"({"type":"array","value":[1,[["integer",1],["text","x"]],9,true,5,"r"]})", R"([1,"x"])"},
      {R"({"type":"struct","value":[[],false,0,""]})", "{}"},
      {R"({"type":"struct","value":[[["b",["integer",1]],["a",["integer",2]],["b",["integer",3]]],false,0,""]})",
       R"({"a":2,"b":3})"},
      {R"({"type":"union","value":["v",["real",1.5],false,0,""]})", R"({"value":1.5,"variant":"v"})"},
      {R"({"type":"structured-error","value":["array","too-deep","Too deep.",3,"r",true]})",
       R"({"error":"too-deep","message":"Too deep.","readOnly":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(logical(c.value), c.logical) << c.value;

  Json int0 = TableValueDto::integer(0).logical_json(), real0 = TableValueDto::real(0.0).logical_json();
  EXPECT_FALSE(logical_json_equal(int0, real0));
  EXPECT_FALSE(logical_json_equal(TableValueDto::integer(5).logical_json(), TableValueDto::real(5.0).logical_json()));
  EXPECT_TRUE(logical_json_equal(TableValueDto::real(NAN).logical_json(), TableValueDto::null().logical_json()));
  EXPECT_TRUE(logical_json_equal(Json::parse(R"({"a":[1,2.5]})"), Json::parse(R"({"a":[1,2.5]})")));
  EXPECT_FALSE(logical_json_equal(Json::parse(R"({"a":[1,2]})"), Json::parse(R"({"a":[1,2.0]})")));
  // Previews with the same length and flag are equal whatever their bytes.
  EXPECT_EQ(logical(R"(["blob-preview",[9,"01",true]])"), logical(R"(["blob-preview",[9,"ff",true]])"));
}

TEST(TableRow, RowIdIsLeftOutWhenAbsent) {
  TableRowDto row{std::nullopt, {TableValueDto::integer(1), TableValueDto::null()}};
  EXPECT_EQ(wire::to_text(to_json(row)), R"({"values":[{"type":"integer","value":1},{"type":"null"}]})");
  row.row_id = "42";
  EXPECT_EQ(wire::to_text(to_json(row)), R"({"row_id":"42","values":[{"type":"integer","value":1},{"type":"null"}]})");
}

}  // namespace
}  // namespace veldorn::database::table
