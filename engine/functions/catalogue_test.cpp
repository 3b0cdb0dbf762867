// The function catalogue: resolution of names and argument counts, display names, determinism and
// the built-in function list.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "engine/functions/builtin_extensions.hpp"
#include "engine/functions/catalogue.hpp"

namespace vantu::core::functions {
namespace {

std::string resolved(std::string_view name, size_t argc) {
  auto r = Func::resolve_function(name, argc);
  if (!r) return "error: " + r.error().to_string();
  return *r ? (*r)->debug_string() : "none";
}

TEST(FunctionCatalogue, Resolution) {
  struct Case {
    const char* name;
    size_t argc;
    const char* want;
  } cases[] = {
      {"COUNT", 0, "Agg(Count0)"},
      {"count", 1, "Agg(Count)"},
      {"count", 2, "error: Parse error: wrong number of arguments to function count()"},
      {"MAX", 1, "Agg(Max)"},
      {"max", 2, "Scalar(Max)"},
      {"max", 3, "Scalar(Max)"},
      {"max", 0, "error: Parse error: wrong number of arguments to function max()"},
      {"min", 0, "error: Parse error: wrong number of arguments to function min()"},
      {"Sum", 2, "error: Parse error: wrong number of arguments to function Sum()"},
      {"group_concat", 3, "error: Parse error: wrong number of arguments to function group_concat()"},
      {"group_concat", 2, "Agg(GroupConcat)"},
      {"string_agg", 1, "error: Parse error: wrong number of arguments to function string_agg()"},
      {"substr", 1, "error: Parse error: wrong number of arguments to function substr()"},
      {"concat", 0, "error: Parse error: wrong number of arguments to function concat()"},
      {"concat_ws", 1, "error: Parse error: wrong number of arguments to function concat_ws()"},
      {"row_number", 0, "Window(RowNumber)"},
      {"row_number", 1, "error: Parse error: wrong number of arguments to function row_number()"},
      {"UUID_STR", 0, "External(uuid_str)"},
      {"gen_random_uuid", 3, "External(gen_random_uuid)"},
      {"uuid7_timestamp_ms", 1, "External(uuid7_timestamp_ms)"},
      {"uuid8", 0, "none"},
      {"nullif", 1, "none"},
      {"nullif", 2, "Scalar(Nullif)"},
      {"IF", 3, "Scalar(Iif)"},
      {"CHR", 1, "Scalar(Char)"},
      {"Array_Upper", 1, "Scalar(ArrayLength)"},
      {"format", 2, "Scalar(Printf)"},
      {"reverse", 1, "Scalar(StringReverse)"},
      {"substring", 2, "Scalar(Substring)"},
      {"log", 2, "Math(Log)"},
      {"vector_distance_cos", 2, "Vector(VectorDistanceCos)"},
      {"json_extract", 2, "Json(JsonExtract)"},
      {"fts_score", 1, "Fts(Score)"},
      {"json_group_object", 2, "Agg(JsonGroupObject)"},
      {"->", 2, "none"},
      {"rank", 0, "none"},
      {"ntile", 1, "none"},
      {"mode", 1, "none"},
      {"percentile_cont", 1, "none"},
      {"cast", 2, "none"},
      {"attach", 1, "none"},
      {"stat_get", 0, "none"},
      {"nerth_rename_table", 1, "none"},
      {"\xc3\x81VG", 1, "none"},
      {"AVG", 1, "Agg(Avg)"},
      {"", 0, "none"},
      {"a", 0, "none"},
      {"abcdefghijklmnopqrstuvwxyzabcdef", 1, "none"},
      {"no_such_function", 1, "none"},
      {"lpad", 1, "error: Parse error: wrong number of arguments to function lpad()"},
      {"rpad", 3, "Scalar(Rpad)"},
      {"string_to_array", 1, "error: Parse error: wrong number of arguments to function string_to_array()"},
      {"array_to_string", 4, "error: Parse error: wrong number of arguments to function array_to_string()"},
      {"array_length", 0, "error: Parse error: wrong number of arguments to function array_length()"},
      {"ARRAY_UPPER", 2, "Scalar(ArrayLength)"},
      {"currval", 2, "error: Parse error: wrong number of arguments to function currval()"},
      {"TimeDiff", 1, "error: Parse error: wrong number of arguments to function TimeDiff()"},
      {"total", 2, "error: Parse error: wrong number of arguments to function total()"},
      {"substring", 4, "error: Parse error: wrong number of arguments to function substring()"},
      {"array_element", 1, "error: Parse error: wrong number of arguments to function array_element()"},
      {"array_set_element", 2, "error: Parse error: wrong number of arguments to function array_set_element()"},
      {"REGEXP", 5, "External(regexp)"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.name, c.argc), c.want) << c.name << "/" << c.argc;
}

// Every function the built-in list offers resolves, with each argument count it lists, to the
// function of that name (an alias to the function it stands for), in upper case too; so does every
// built-in extension function.
TEST(FunctionCatalogue, EveryListedNameResolvesToItsFunction) {
  const std::pair<std::string_view, std::string_view> aliases[] = {
      {"if", "iif"}, {"chr", "char"}, {"strpos", "instr"}, {"btrim", "trim"}, {"character_length", "length"},
      {"char_length", "length"}, {"reverse", "string_reverse"}, {"format", "printf"}, {"array_upper", "array_length"},
      {"array_overlaps", "array_overlap"}};
  size_t checked = 0;
  for (const auto& e : Func::builtin_function_list()) {
    std::string_view want = e.name;
    for (const auto& [alias, target] : aliases)
      if (e.name == alias) want = target;
    std::string upper = e.name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& name : {e.name, upper}) {
      auto r = Func::resolve_function(name, e.narg < 0 ? 2 : static_cast<size_t>(e.narg));
      ASSERT_TRUE(r && *r) << name << "/" << e.narg;
      EXPECT_EQ((*r)->to_string(), want) << name << "/" << e.narg;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2 * Func::builtin_function_list().size());
  for (std::string_view name : {"uuid4_str", "uuid7", "uuid_blob", "time_now", "time_parse", "dur_h"}) {
    auto r = Func::resolve_function(name, 1);
    ASSERT_TRUE(r && *r) << name;
    EXPECT_EQ((*r)->debug_string(), "External(" + std::string(name) + ")");
  }
}

TEST(FunctionCatalogue, NamesAndDeterminism) {
  EXPECT_EQ(Func::agg(AggFunc::Count0).to_string(), "count");
  EXPECT_EQ(Func::agg(AggFunc::Count).to_string(), "count");
  EXPECT_FALSE(Func::agg(AggFunc::Count0) == Func::agg(AggFunc::Count));
  EXPECT_TRUE(Func::agg(AggFunc::JsonGroupArray) == Func::agg(AggFunc::JsonGroupArray));
  auto reg = std::make_shared<const ExternalFunc>(ExternalFunc{"my_fn", false, true});
  auto reg2 = std::make_shared<const ExternalFunc>(ExternalFunc{"my_fn", false, true});
  EXPECT_EQ(Func::external(reg).to_string(), "my_fn");
  EXPECT_EQ(Func::external_agg(reg).to_string(), "extension function");
  EXPECT_TRUE(Func::external_agg(reg) == Func::external_agg(reg));
  EXPECT_FALSE(Func::external_agg(reg) == Func::external_agg(reg2));
  EXPECT_EQ(Func::json(JsonFunc::JsonArrowShiftExtract).to_string(), "->>");

  struct Det {
    Func f;
    bool det;
  } dets[] = {
      {Func::agg(AggFunc::Min), false},         {Func::agg(AggFunc::Max), false},
      {Func::scalar(ScalarFunc::Min), true},    {Func::scalar(ScalarFunc::Max), true},
      {Func::scalar(ScalarFunc::VantuVersion), false}, {Func::scalar(ScalarFunc::Random), false},
      {Func::scalar(ScalarFunc::NextVal), false}, {Func::scalar(ScalarFunc::Abs), true},
      {Func::json(JsonFunc::JsonExtract), true}, {Func::vector(VectorFunc::VectorDistanceCos), true},
      {Func::fts(FtsFunc::Score), true},        {Func::external(reg), true},
      {Func::external_agg(reg), false},
  };
  for (const auto& d : dets) EXPECT_EQ(d.f.is_deterministic(), d.det) << d.f.debug_string();
  EXPECT_EQ(arity(MathFunc::Log), 3);
  EXPECT_EQ(arity(MathFunc::Pi), 0);
}

// The names of the built-in extension functions, as the compiler passes them (lower case): the
// extension's own names and the time functions', first and last of each list, and nothing else.
TEST(FunctionCatalogue, BuiltinExtensionNames) {
  struct Case {
    std::string_view name;
    bool builtin;
  } cases[] = {
      {"uuid4_str", true}, {"stddev", true},   {"median", true},         {"regexp", true},      {"time_now", true},
      {"time_parse", true}, {"dur_h", true},   {"uuid4_st", false},      {"uuid4_strx", false}, {"UUID4", false},
      {"abs", false},      {"", false},        {"time_parsed", false},  {"percentile_con", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_builtin_extension_function(c.name), c.builtin) << c.name;
}

TEST(FunctionCatalogue, BuiltinList) {
  auto list = Func::builtin_function_list();
  ASSERT_EQ(list.size(), 204u);
  EXPECT_EQ(list.front().name, "changes");
  EXPECT_EQ(list.front().narg, 0);
  EXPECT_FALSE(list.front().deterministic);
  EXPECT_EQ(list[list.size() - 2].name, "format");
  EXPECT_EQ(list[list.size() - 2].narg, -1);
  EXPECT_EQ(list.back().name, "if");
  EXPECT_EQ(list.back().narg, 3);
  std::vector<int32_t> counts;
  for (const auto& e : list)
    if (e.name == "count") {
      counts.push_back(e.narg);
      EXPECT_STREQ(e.func_type, "w");
    }
  EXPECT_EQ(counts, (std::vector<int32_t>{1, 0}));
}

}  // namespace
}  // namespace vantu::core::functions
