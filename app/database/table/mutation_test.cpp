// Tests: row identities, typed mutation values and insert values, and the operations on them.
#include "app/database/table/mutation.hpp"

#include <gtest/gtest.h>

#include "app/wire/test_support.hpp"

namespace veldorn::database::table {
namespace {

using wire::testing::outcome;
using wire::testing::ReadCase;

TEST(RowIdentity, ReadsBothVariantsInAnyKeyOrder) {
  ReadCase cases[] = {
      {R"({"type": "row-id", "value": 5})", R"({"type":"row-id","value":5})"},
      {R"({"value": 3, "column": "id", "type": "integer-primary-key"})",
       R"({"type":"integer-primary-key","column":"id","value":3})"},
      {R"({"type": "row-id", "value": -5, "clientKey": "x"})", R"({"type":"row-id","value":-5})"},
      {R"({"type": "row-id", "value": 9223372036854775807})", R"({"type":"row-id","value":9223372036854775807})"},
      {R"({"type": "row-id", "value": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type": "row-id", "value": 5.0})", "invalid type: floating point `5.0`, expected i64"},
      {R"({"type": "row-id", "value": 1e300})", "invalid type: floating point `1e+300`, expected i64"},
      {R"({"type": "row-id", "value": "5"})", "invalid type: string, expected i64"},
      {R"({"type": "row-id"})", "missing field `value`"},
      {R"({"type": "integer-primary-key", "value": 1})", "missing field `column`"},
      {R"({"type": "integer-primary-key", "column": 1, "value": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"value": 1})", "missing field `type`"},
      {R"({"type": "rowid", "value": 1})", "unknown variant `rowid`, expected `integer-primary-key` or `row-id`"},
      {R"(["row-id", 7])", R"({"type":"row-id","value":7})"},
      {R"(["integer-primary-key", "id", 7])", R"({"type":"integer-primary-key","column":"id","value":7})"},
      {R"(["row-id"])", "invalid length 0, expected struct variant RowIdentityValue::RowId with 1 element"},
      {R"(["row-id", 7, 8])", "invalid length 3, expected fewer elements in array"},
      {R"(["integer-primary-key", "id"])",
       "invalid length 1, expected struct variant RowIdentityValue::IntegerPrimaryKey with 2 elements"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum RowIdentityValue"},
  };
  for (const ReadCase& c : cases) {
    auto r = read_row_identity(Json::parse(c.json));
    EXPECT_EQ(r ? wire::to_text(to_json(*r)) : r.error().message, c.expected) << c.json;
  }
}

TEST(RowIdentity, Equality) {
  RowIdentityValue row{RowIdentityValue::RowId{5}}, pk{RowIdentityValue::IntegerPrimaryKey{"id", 5}};
  EXPECT_NE(row, pk);
  EXPECT_EQ(row, (RowIdentityValue{RowIdentityValue::RowId{5}}));
  EXPECT_NE(pk, (RowIdentityValue{RowIdentityValue::IntegerPrimaryKey{"ID", 5}}));
  EXPECT_EQ(pk, (RowIdentityValue{RowIdentityValue::IntegerPrimaryKey{"id", 5}}));
  EXPECT_NE(pk, (RowIdentityValue{RowIdentityValue::IntegerPrimaryKey{"id", 6}}));
}

TEST(TypedMutation, ReadsOnlyTypeAndValue) {
  constexpr const char* kTags = "one of `null`, `scalar`, `json`, `array`, `struct`, `union`";
  ReadCase cases[] = {
      {R"({"type": "null"})", "ok"},
      {R"({"type": "null", "value": null})", "ok"},
      {R"({"type": "null", "value": 0})", "invalid type: integer `0`, expected unit"},
      {R"({"type": "scalar"})", "missing field `value`"},
      {R"({"type": "scalar", "value": {"type": "integer", "value": 1}})", "ok"},
      {R"({"value": {"type": "text", "value": "a"}, "type": "scalar"})", "ok"},
      {R"({"type": "scalar", "value": {"type": "integer", "value": 1}, "note": 1})",
       "invalid value: field `note`, expected `type` or `value`"},
      {R"({"type": "json", "value": "{not json"})", "ok"},
      {R"({"type": "json", "value": {"a": 1}})", "invalid type: map, expected a string"},
      {R"({"type": "array", "value": {"items": [{"type": "null"}]}})", "ok"},
      {R"({"type": "array", "value": [[["null", null]]]})", "ok"},
      {R"({"type": "array", "value": {"items": [], "extra": 1}})", "unknown field `extra`, expected `items`"},
      {R"({"type": "array", "value": {}})", "missing field `items`"},
      {R"({"type": "array", "value": [[], []]})", "invalid length 2, expected fewer elements in array"},
      {R"({"type": "struct", "value": {"fields": [{"name": "a", "value": {"type": "json", "value": "1"}}]}})", "ok"},
      {R"({"type": "struct", "value": {"fields": [["a", ["null", null]]]}})", "ok"},
      {R"({"type": "struct", "value": {"fields": [{"name": "a"}]}})", "missing field `value`"},
      {R"({"type": "struct", "value": {"fields": [{"name": "a", "value": {"type": "null"}, "x": 1}]}})",
       "unknown field `x`, expected `name` or `value`"},
      {R"({"type": "union", "value": {"variant": "v", "value": {"type": "null"}}})", "ok"},
      {R"({"type": "union", "value": ["v", ["scalar", ["integer", 2]]]})", "ok"},
      {R"({"type": "union", "value": {"variant": 1, "value": {"type": "null"}}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type": "map", "value": 1})", nullptr},
      {R"({})", "missing field `type`"},
      {R"({"value": 1})", "missing field `type`"},
      {R"(["null"])", "invalid length 1, expected adjacently tagged enum TypedMutationValueDto"},
      {R"(["null", null])", "ok"},
      {R"(["json", "1", 2])", "invalid length 3, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected adjacently tagged enum TypedMutationValueDto"},
  };
  for (const ReadCase& c : cases) {
    std::string expected = c.expected ? c.expected : std::string("unknown variant `map`, expected ") + kTags;
    EXPECT_EQ(outcome(read_typed_mutation, c.json), expected) << c.json;
  }
  auto v = *read_typed_mutation(Json::parse(R"(["union", ["v", ["struct", [[["f", ["json", "[1]"]]]]]]])"));
  const auto& u = std::get<TypedUnionMutationDto>(v.value);
  EXPECT_EQ(u.variant, "v");
  const auto& s = std::get<TypedStructMutationDto>(u.value->value);
  EXPECT_EQ(s.fields.at(0).name, "f");
  EXPECT_EQ(std::get<TypedMutationValueDto::JsonText>(s.fields.at(0).value->value).source, "[1]");
  TypedMutationValueDto copy = v;  // deep copy of the boxed inner value
  std::get<TypedUnionMutationDto>(copy.value).variant = "w";
  std::get<TypedStructMutationDto>(std::get<TypedUnionMutationDto>(copy.value).value->value).fields.clear();
  EXPECT_EQ(s.fields.size(), 1u);
}

TEST(InsertValue, ReadsItsFourTagsIgnoringOtherKeys) {
  ReadCase cases[] = {
      {R"({"type": "default"})", "ok"},
      {R"({"type": "default", "value": 5})", "ok"},
      {R"({"type": "null", "other": true})", "ok"},
      {R"({"type": "value", "value": {"type": "text", "value": "a"}})", "ok"},
      {R"({"type": "value"})", "missing field `value`"},
      {R"({"type": "value", "value": 5})", "invalid type: integer `5`, expected adjacently tagged enum TableValueDto"},
      {R"({"type": "typed", "value": {"type": "json", "value": "1"}})", "ok"},
      {R"({"type": "typed", "value": {"type": "json"}})", "missing field `value`"},
      {R"({"type": "skip"})", "unknown variant `skip`, expected one of `default`, `null`, `value`, `typed`"},
      {R"(["default"])", "ok"},
      {R"(["default", null])", "invalid length 2, expected fewer elements in array"},
      {R"(["value", ["integer", 1]])", "ok"},
      {R"(["value"])", "invalid length 0, expected tuple variant InsertValueInput with 1 element"},
      {R"("default")", "invalid type: string, expected internally tagged enum InsertValueInput"},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(outcome(read_insert_value, c.json), c.expected) << c.json;
  EXPECT_EQ(read_insert_value(Json::parse(R"({"type": "default", "value": 5})"))->value.index(), 0u);

  ReadCase columns[] = {
      {R"({"column": "a", "value": {"type": "null"}})", "ok"},
      {R"(["a", ["default"]])", "ok"},
      {R"({"column": "a"})", "missing field `value`"},
      {R"({"column": "a", "value": {"type": "null"}, "x": 0})", "unknown field `x`, expected `column` or `value`"},
      {R"({"column": null, "value": {"type": "null"}})", "invalid type: null, expected a string"},
  };
  for (const ReadCase& c : columns) EXPECT_EQ(outcome(read_insert_column_value, c.json), c.expected) << c.json;
}

TEST(TypedMutation, UnionLookupComparableFormsAndParameterRendering) {
  struct Member {
    std::string name;
  };
  std::vector<Member> members{{"Int"}, {"text"}, {"int"}};
  EXPECT_EQ(find_union_member(members, "int"), &members[2]);
  EXPECT_EQ(find_union_member(members, "TEXT"), nullptr);

  auto form = [](const TypedMutationValueDto& v) -> std::optional<Json> {
    if (const auto* j = std::get_if<TypedMutationValueDto::JsonText>(&v.value)) return Json(j->source);
    return std::nullopt;
  };
  auto s = *read_typed_mutation(Json::parse(R"(["struct", [[["b", ["json", "1"]], ["a", ["json", "2"]], ["b", ["json", "3"]]]]])"));
  EXPECT_EQ(comparable_struct(std::get<TypedStructMutationDto>(s.value), form)->dump(), R"({"a":"2","b":"3"})");
  EXPECT_EQ(comparable_struct(TypedStructMutationDto{}, form)->dump(), "{}");
  EXPECT_EQ(comparable_array(TypedArrayMutationDto{}, form)->dump(), "[]");
  auto a = *read_typed_mutation(Json::parse(R"(["array", [[["json", "1"], ["null", null]]]])"));
  EXPECT_EQ(comparable_array(std::get<TypedArrayMutationDto>(a.value), form), std::nullopt);

  struct Case {
    std::vector<std::string> texts;
    std::optional<std::vector<std::string>> rendered;
  } cases[] = {
      {{"10", "+02"}, std::vector<std::string>{"10", "2"}},
      {{"-0"}, std::vector<std::string>{"0"}},
      {{"-9223372036854775808", "9223372036854775807"},
       std::vector<std::string>{"-9223372036854775808", "9223372036854775807"}},
      {{"9223372036854775808"}, std::nullopt},
      {{"10", " 1"}, std::nullopt},
      {{"1e3"}, std::nullopt},
      {{""}, std::nullopt},
      {{"-"}, std::nullopt},
      {{"+-1"}, std::nullopt},
      {{"12345678901234567890"}, std::nullopt},
      {{}, std::vector<std::string>{}},
  };
  for (const Case& c : cases) EXPECT_EQ(render_type_parameters(c.texts), c.rendered);
}

}  // namespace
}  // namespace veldorn::database::table
