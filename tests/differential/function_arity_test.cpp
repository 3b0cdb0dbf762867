// Every function the engine knows, called from SQL text with argument counts it accepts and counts it
// does not, plainly, as a window function, with a FILTER clause and in the (*) form, over literals
// and over a table's columns. A wrong call is an error of the statement, never an abort of the
// process: the desktop program runs whatever a user types in its SQL editor.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/functions/catalogue.hpp"
#include "engine/functions/time_functions.hpp"
#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

// The names the function list leaves out (internal, special forms, aliases, window-only and the
// built-in extensions' functions), besides the ones it prints.
std::set<std::string> every_function_name() {
  std::set<std::string> names;
  for (const auto& e : core::functions::Func::builtin_function_list()) names.insert(e.name);
  for (const char* n :
       {"cast", "array", "array_element", "array_set_element", "struct_pack", "struct_extract", "union_value",
        "union_tag", "union_extract", "attach", "detach", "stat_init", "stat_push", "stat_get", "conn_txn_id",
        "is_autocommit", "table_columns_json_array", "bin_record_json_object", "nextval", "currval", "setval",
        "if", "chr", "strpos", "btrim", "character_length", "char_length", "reverse", "format", "array_upper",
        "array_overlaps", "rank", "dense_rank", "percent_rank", "cume_dist", "ntile", "lag", "lead",
        "first_value", "last_value", "nth_value", "mode", "median", "percentile", "percentile_cont",
        "percentile_disc", "stddev", "uuid4_str", "gen_random_uuid", "uuid4", "uuid7_str", "uuid7",
        "uuid7_timestamp_ms", "uuid_str", "uuid_blob", "regexp", "match", "nerth_rename_table",
        "nerth_alter_column", "nerth_rename_column", "->", "->>"})
    names.insert(n);
  for (auto n : core::time::kFunctionNames) names.insert(std::string(n));
  return names;
}

std::string argument_list(size_t n, bool columns) {
  std::vector<std::string> args;
  const char* const kLiterals[] = {"1", "'a'", "2", "x'01'", "NULL", "3.5", "'b'"};
  for (size_t i = 0; i < n; ++i) args.push_back(columns ? fmt::format("c{}", i % 3) : kLiterals[i % std::size(kLiterals)]);
  return fmt::format("{}", fmt::join(args, ", "));
}

TEST(FunctionArity, NoCallAbortsTheProcess) {
  // Arrays and custom types are on, as the desktop program has them on every local file.
  auto ours = open_ours("custom_types,generated_columns");
  ASSERT_FALSE(ours->run("CREATE TABLE t(c0, c1, c2)").error);
  ASSERT_FALSE(ours->run("INSERT INTO t VALUES (1, 'x', 2), (NULL, 'y', 3)").error);
  const std::set<std::string> names = every_function_name();
  ASSERT_GT(names.size(), 250u);
  size_t errors = 0, statements = 0;
  for (const std::string& name : names) {
    // The name quoted: every name reaches the function lookup, the punctuated ones too.
    const std::string callee = fmt::format("\"{}\"", name);
    for (size_t n : {0, 1, 2, 3, 7}) {
      for (bool columns : {false, true}) {
        const std::string call = fmt::format("{}({})", callee, argument_list(n, columns));
        const std::string from = columns ? " FROM t" : "";
        for (const std::string& sql :
             {fmt::format("SELECT {}{}", call, from), fmt::format("SELECT {} OVER (){}", call, from),
              fmt::format("SELECT {} FILTER (WHERE 1){}", call, from),
              fmt::format("SELECT {} FILTER (WHERE 0) OVER (ORDER BY 1){}", call, from),
              fmt::format("SELECT 1{} GROUP BY {}", from, call), fmt::format("SELECT 1{} ORDER BY {}", from, call)}) {
          const Outcome o = ours->run(sql);
          ++statements;
          errors += o.error.has_value();
        }
      }
    }
    for (const std::string& sql : {fmt::format("SELECT {}(*)", callee), fmt::format("SELECT {}(*) FROM t", callee),
                                   fmt::format("SELECT {}(*) OVER () FROM t", callee),
                                   fmt::format("SELECT {}(*) FILTER (WHERE c0) FROM t", callee)}) {
      const Outcome o = ours->run(sql);
      ++statements;
      errors += o.error.has_value();
    }
  }
  // Reaching this line is the test; most of these calls are refused.
  EXPECT_GT(errors, statements / 2);
  EXPECT_LT(errors, statements);
}

// The refusals of the calls that used to abort, and of the functions whose bodies read the
// arguments their declared count promises, with their texts.
TEST(FunctionArity, WrongCountsOfSpecialFormsAreErrors) {
  auto ours = open_ours("custom_types");
  struct Case {
    const char* sql;
    const char* error;  // nullptr: the statement runs
  } cases[] = {
      {"SELECT array_element(ARRAY[1,2])", "wrong number of arguments to function array_element()"},
      {"SELECT array_element()", "wrong number of arguments to function array_element()"},
      {"SELECT array_element(ARRAY[1,2], 1, 2)", "wrong number of arguments to function array_element()"},
      {"SELECT array_set_element(ARRAY[1,2], 1)", "wrong number of arguments to function array_set_element()"},
      {"SELECT array_set_element(ARRAY[1,2], 1, 2, 3)", "wrong number of arguments to function array_set_element()"},
      {"SELECT gcd(12)", "wrong number of arguments to function gcd()"},
      {"SELECT reverse('ab', 'c')", "wrong number of arguments to function reverse()"},
      {"SELECT array_append(ARRAY[1])", "wrong number of arguments to function array_append()"},
      {"SELECT numeric_add(1, 2, 3)", "wrong number of arguments to function numeric_add()"},
      {"SELECT gcd(12, 18), reverse('ab'), array_length(array_append(ARRAY[1], 2))", nullptr},
      {"SELECT array_element(ARRAY[1,2], 1)", nullptr},
      {"SELECT array_set_element(ARRAY[1,2], 1, 5)", nullptr},
  };
  for (const auto& c : cases) {
    const Outcome o = ours->run(c.sql);
    if (c.error) {
      ASSERT_TRUE(o.error.has_value()) << c.sql;
      EXPECT_NE(o.error->find(c.error), std::string::npos) << c.sql << ": " << *o.error;
    } else {
      EXPECT_FALSE(o.error.has_value()) << c.sql << ": " << o.error.value_or("");
    }
  }
}

}  // namespace
}  // namespace vantu::testbench
