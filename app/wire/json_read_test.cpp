// Tests: the wire JSON reader's scalars, enumerations, records, messages and limits.
#include "app/wire/json_read.hpp"

#include <gtest/gtest.h>

#include "app/wire/command_args.hpp"
#include "app/wire/test_support.hpp"

namespace veldorn::wire {
namespace {

using testing::outcome;
using testing::ReadCase;

TEST(WireRead, IntegersMustFitTheirTypeExactly) {
  struct Case {
    const char* json;
    const char* u16;
    const char* u32;
    const char* i64;
  } cases[] = {
      {"0", "ok", "ok", "ok"},
      {"-0", "ok", "ok", "ok"},
      {"65535", "ok", "ok", "ok"},
      {"65536", "invalid value: integer `65536`, expected u16", "ok", "ok"},
      {"70000", "invalid value: integer `70000`, expected u16", "ok", "ok"},
      {"4294967295", "invalid value: integer `4294967295`, expected u16", "ok", "ok"},
      {"4294967296", "invalid value: integer `4294967296`, expected u16",
       "invalid value: integer `4294967296`, expected u32", "ok"},
      {"-1", "invalid value: integer `-1`, expected u16", "invalid value: integer `-1`, expected u32", "ok"},
      {"9223372036854775807", "invalid value: integer `9223372036854775807`, expected u16",
       "invalid value: integer `9223372036854775807`, expected u32", "ok"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u16",
       "invalid value: integer `-9223372036854775808`, expected u32", "ok"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected u16",
       "invalid value: integer `9223372036854775808`, expected u32",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"100.5", "invalid type: floating point `100.5`, expected u16", "invalid type: floating point `100.5`, expected u32",
       "invalid type: floating point `100.5`, expected i64"},
      {"5.0", "invalid type: floating point `5.0`, expected u16", "invalid type: floating point `5.0`, expected u32",
       "invalid type: floating point `5.0`, expected i64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u16",
       "invalid type: floating point `1000.0`, expected u32", "invalid type: floating point `1000.0`, expected i64"},
      {"1e300", "invalid type: floating point `1e+300`, expected u16",
       "invalid type: floating point `1e+300`, expected u32", "invalid type: floating point `1e+300`, expected i64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u16",
       "invalid type: floating point `1.8446744073709552e+19`, expected u32",
       "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
      {"\"12\"", "invalid type: string, expected u16", "invalid type: string, expected u32",
       "invalid type: string, expected i64"},
      {"null", "invalid type: null, expected u16", "invalid type: null, expected u32", "invalid type: null, expected i64"},
      {"true", "invalid type: boolean `true`, expected u16", "invalid type: boolean `true`, expected u32",
       "invalid type: boolean `true`, expected i64"},
      {"[1]", "invalid type: sequence, expected u16", "invalid type: sequence, expected u32",
       "invalid type: sequence, expected i64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read_integer<uint16_t>, c.json), c.u16) << c.json;
    EXPECT_EQ(outcome(read_integer<uint32_t>, c.json), c.u32) << c.json;
    EXPECT_EQ(outcome(read_integer<int64_t>, c.json), c.i64) << c.json;
  }
  EXPECT_EQ(*read_integer<int64_t>(Json::parse("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*read_integer<uint64_t>(Json::parse("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(*read_integer<uint32_t>(Json::parse("4294967295")), 4294967295u);
}

TEST(WireRead, EnumerationsTakeAStringOrASingleKeyMap) {
  static constexpr std::array<std::string_view, 3> names{"detail", "thumbnail", "custom-scalar"};
  auto read = [](const Json& v) { return read_enum_index(v, names); };
  ReadCase cases[] = {
      {R"("detail")", "ok"},
      {R"({"thumbnail": null})", "ok"},
      {R"("preview")", "unknown variant `preview`, expected one of `detail`, `thumbnail`, `custom-scalar`"},
      {R"("Detail")", "unknown variant `Detail`, expected one of `detail`, `thumbnail`, `custom-scalar`"},
      {R"("custom_scalar")", "unknown variant `custom_scalar`, expected one of `detail`, `thumbnail`, `custom-scalar`"},
      {R"({"detail": null, "thumbnail": null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"detail": 1})", "invalid type: integer `1`, expected unit variant"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(outcome(read, c.json), c.expected) << c.json;
  EXPECT_EQ(*read(Json::parse(R"({"custom-scalar": null})")), 2u);
  static constexpr std::array<std::string_view, 2> two{"asc", "desc"};
  EXPECT_EQ(outcome([](const Json& v) { return read_enum_index(v, two); }, R"("up")"),
            "unknown variant `up`, expected `asc` or `desc`");
}

TEST(WireRead, MessagesNeverCarryStringContentAndShortenEchoedNames) {
  // A secret sent where a number belongs is described, never echoed.
  EXPECT_EQ(outcome(read_integer<uint32_t>, R"("hunter2-passphrase")"), "invalid type: string, expected u32");
  EXPECT_EQ(outcome(read_bool, R"("hunter2-passphrase")"), "invalid type: string, expected a boolean");
  std::string long_name(300, 'k');
  static constexpr std::array<std::string_view, 1> names{"csv"};
  auto msg = outcome([](const Json& v) { return read_enum_index(v, names); }, "\"" + long_name + "\"");
  EXPECT_EQ(msg, "unknown variant `" + std::string(kMaxEchoedName, 'k') + "...`, expected `csv`");
  EXPECT_EQ(echo_name("a\nb`c"), "a\\x0ab\\x60c");
}

struct Sample {
  std::string name;
  std::optional<uint32_t> limit;
  std::vector<std::string> tags;
};

const Field<Sample> kSampleFields[] = {
    {"name", Presence::Required, [](const Json& v, Sample& o) { return assign(o.name, read_string(v)); }},
    {"limit", Presence::Optional,
     [](const Json& v, Sample& o) { return assign(o.limit, read_nullable(v, read_integer<uint32_t>)); }},
    {"tags", Presence::Default, [](const Json& v, Sample& o) { return assign(o.tags, read_list(v, read_string)); }},
};

TEST(WireRead, RecordsFollowTheirKeyPolicyAndArrayForm) {
  Record<Sample> refuse{"Sample", UnknownKeys::Refuse, kSampleFields};
  Record<Sample> ignore{"Sample", UnknownKeys::Ignore, kSampleFields};
  auto r = [&](const Json& v) { return read_record(v, refuse); };
  auto i = [&](const Json& v) { return read_record(v, ignore); };
  ReadCase refusing[] = {
      {R"({"name": "a"})", "ok"},
      {R"({"name": "a", "limit": null, "tags": []})", "ok"},
      {R"({"limit": 3})", "missing field `name`"},
      {R"({"name": "a", "extra": 1})", "unknown field `extra`, expected one of `name`, `limit`, `tags`"},
      // Keys are met in byte order: "extra" before "name", "limit" before "name".
      {R"({"name": 5, "extra": 1})", "unknown field `extra`, expected one of `name`, `limit`, `tags`"},
      {R"({"name": 5, "limit": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name": "a", "tags": null})", "invalid type: null, expected a sequence"},
      {R"(["a", 1, ["x"]])", "ok"},
      {R"(["a", null])", "ok"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 3 elements"},
      {R"([])", "invalid length 0, expected struct Sample with 3 elements"},
      {R"(["a", 1, [], 4])", "invalid length 4, expected fewer elements in array"},
      {R"(["a", 1.5, [], 4])", "invalid type: floating point `1.5`, expected u32"},
      {R"("a")", "invalid type: string, expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
  };
  for (const ReadCase& c : refusing) EXPECT_EQ(outcome(r, c.json), c.expected) << c.json;
  EXPECT_EQ(outcome(i, R"({"name": "a", "extra": 1})"), "ok");
  Sample s = *i(Json::parse(R"({"tags": ["x", "y"], "limit": 7, "name": "n", "zzz": {}})"));
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.limit, 7u);
  EXPECT_EQ(s.tags, (std::vector<std::string>{"x", "y"}));
}

TEST(WireLimits, HugeOrDeepDocumentsAreRefused) {
  ArgumentLimits small{.max_depth = 4, .max_values = 10, .max_text_bytes = 16};
  EXPECT_EQ(exceeds_limits(Json::parse(R"({"a": [[1]]})"), small), std::nullopt);
  EXPECT_EQ(exceeds_limits(Json::parse(R"({"a": [[[1]]]})"), small), std::nullopt);
  EXPECT_EQ(exceeds_limits(Json::parse(R"({"a": [[[[1]]]]})"), small), "the arguments are nested deeper than 4 levels");
  EXPECT_EQ(exceeds_limits(Json::parse("[1,2,3,4,5,6,7,8,9]"), small), std::nullopt);
  EXPECT_EQ(exceeds_limits(Json::parse("[1,2,3,4,5,6,7,8,9,10]"), small), "the arguments hold more than 10 values");
  EXPECT_EQ(exceeds_limits(Json::parse(R"({"abcdefgh": "12345678"})"), small), std::nullopt);
  EXPECT_EQ(exceeds_limits(Json::parse(R"({"abcdefgh": "123456789"})"), small),
            "the arguments hold more than 16 bytes of text");

  // The default limits, on a document far deeper than any request and one far wider.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_EQ(text_exceeds_limits(deep), "the arguments are nested deeper than 128 levels");
  Json parsed = Json::parse(deep);  // the parser itself does not recurse
  EXPECT_EQ(exceeds_limits(parsed), "the arguments are nested deeper than 128 levels");
  EXPECT_EQ(text_exceeds_limits(R"({"a": "[[[[[[[["})", small), std::nullopt);
  EXPECT_EQ(text_exceeds_limits(R"({"a": "\"[[[[[[[["})", small), std::nullopt);
  Json wide = Json::array();
  for (int k = 0; k < 1'000'001; ++k) wide.push_back(0);
  EXPECT_EQ(exceeds_limits(wide), "the arguments hold more than 1000000 values");
}

TEST(CommandArgs, MissingRefusedAndOversizedArgumentsGiveTheShellTexts) {
  Json args = Json::parse(R"({"name": "x", "n": -1, "Request": {}, "nothing": null})");
  auto a = CommandArgs::open("probe_blob_media", args);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->required("request", read_string).error(),
            "invalid args `request` for command `probe_blob_media`: command probe_blob_media missing required key request");
  EXPECT_EQ(a->required("n", read_integer<uint16_t>).error(),
            "invalid args `n` for command `probe_blob_media`: invalid value: integer `-1`, expected u16");
  EXPECT_EQ(a->required("nothing", read_string).error(),
            "invalid args `nothing` for command `probe_blob_media`: invalid type: null, expected a string");
  EXPECT_EQ(*a->required("name", read_string), "x");
  EXPECT_EQ(*a->optional("nothing", read_string), std::nullopt);
  EXPECT_EQ(*a->optional("absent", read_string), std::nullopt);
  EXPECT_EQ(*a->optional("name", read_string), "x");
  EXPECT_EQ(bytes_argument("download_blob", "request"),
            "invalid args `request` for command `download_blob`: command download_blob expected a value for key "
            "request but the IPC call used a bytes payload");

  Json not_object = Json::array();
  EXPECT_EQ(CommandArgs::open("list_schema", not_object)->required("sessionId", read_string).error(),
            "invalid args `sessionId` for command `list_schema`: command list_schema missing required key sessionId");

  Json deep = Json::parse(std::string(200, '[') + std::string(200, ']'));
  Json nested{{"request", deep}};
  EXPECT_EQ(CommandArgs::open("get_table_page", nested).error(),
            "invalid args for command `get_table_page`: the arguments are nested deeper than 128 levels");
}

}  // namespace
}  // namespace veldorn::wire
