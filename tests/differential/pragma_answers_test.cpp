// The answers of the listing and setting PRAGMAs a client reads to learn what a database offers:
// function_list, module_list, list_types, cache_spill and table_list, through the embedding
// interface and beside libsqlite3 where it answers the same question.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

std::vector<std::string> rows_of(const Outcome& o) {
  std::vector<std::string> out;
  for (const auto& row : o.rows) {
    std::vector<std::string> cells;
    for (const auto& c : row) cells.push_back(describe(c));
    out.push_back(fmt::format("{}", fmt::join(cells, "|")));
  }
  return out;
}

std::vector<std::string> sorted_rows(Engine& e, const char* sql) {
  const Outcome o = e.run(sql);
  EXPECT_FALSE(o.error) << sql << ": " << o.error.value_or("");
  auto rows = rows_of(o);
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(PragmaAnswers, TableListAlwaysHasTempAsLibsqliteDoes) {
  auto ours = open_ours();
  auto peer = open_sqlite();
  const char* const kScript[] = {
      "PRAGMA table_list",
      "CREATE TABLE t(a, b)",
      "CREATE VIEW v AS SELECT a FROM t",
      "PRAGMA table_list",
      "CREATE TEMP TABLE tt(x)",
      "PRAGMA table_list",
      "PRAGMA temp.table_list",
      "PRAGMA table_list(tt)",
  };
  for (const char* sql : kScript) EXPECT_EQ(sorted_rows(*ours, sql), sorted_rows(*peer, sql)) << sql;
  const auto fresh = sorted_rows(*open_ours(), "PRAGMA table_list");
  EXPECT_EQ(fresh, (std::vector<std::string>{"'main'|'sqlite_schema'|'table'|5|0|0",
                                             "'temp'|'sqlite_temp_schema'|'table'|5|0|0"}));
}

TEST(PragmaAnswers, FunctionListRowsAgreeWithLibsqlite) {
  auto ours = open_ours();
  auto peer = open_sqlite();
  // Functions both engines have, with the same argument counts and flags.
  const std::vector<std::string> names = {"'abs'", "'substr'", "'random'", "'max'", "'count'", "'group_concat'",
                                          "'round'", "'sum'", "'instr'"};
  auto pick = [&](Engine& e) {
    const Outcome o = e.run("PRAGMA function_list");
    EXPECT_FALSE(o.error) << o.error.value_or("");
    EXPECT_EQ(o.columns, 6u);
    std::vector<std::string> out;
    for (const auto& row : rows_of(o))
      if (std::find(names.begin(), names.end(), row.substr(0, row.find('|'))) != names.end()) out.push_back(row);
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto mine = pick(*ours);
  EXPECT_EQ(mine, pick(*peer));
  EXPECT_NE(std::find(mine.begin(), mine.end(), "'abs'|1|'s'|'utf8'|1|2099200"), mine.end());
}

TEST(PragmaAnswers, ModuleListNamesTheBuiltInModules) {
  auto ours = open_ours();
  const auto rows = sorted_rows(*ours, "PRAGMA module_list");
  for (const char* m : {"'generate_series'", "'json_each'", "'json_tree'"})
    EXPECT_NE(std::find(rows.begin(), rows.end(), m), rows.end()) << m;
}

TEST(PragmaAnswers, CacheSpillReadsWhatWasSet) {
  auto ours = open_ours();
  struct Case {
    const char* sql;
    const char* want;  // the value PRAGMA cache_spill answers after it
  } cases[] = {
      {"PRAGMA cache_spill", "1"},        {"PRAGMA cache_spill = 0", "0"},   {"PRAGMA cache_spill = ON", "1"},
      {"PRAGMA cache_spill = false", "0"}, {"PRAGMA cache_spill = 2", "1"},
  };
  for (const auto& c : cases) {
    const Outcome set = ours->run(c.sql);
    ASSERT_FALSE(set.error) << c.sql << ": " << *set.error;
    EXPECT_EQ(sorted_rows(*ours, "PRAGMA cache_spill"), std::vector<std::string>{c.want}) << c.sql;
  }
}

TEST(PragmaAnswers, ListTypesPrimitivesThenTypesByName) {
  auto ours = open_ours("custom_types");
  ASSERT_FALSE(ours->run("CREATE TYPE cents(value integer) BASE integer ENCODE value * 100 DECODE value / 100 "
                         "OPERATOR '<'")
                   .error);
  const Outcome o = ours->run("PRAGMA list_types");
  ASSERT_FALSE(o.error) << *o.error;
  ASSERT_EQ(o.columns, 6u);
  const auto rows = rows_of(o);
  ASSERT_GT(rows.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 5),
            (std::vector<std::string>{"'INTEGER'|NULL|NULL|NULL|NULL|NULL", "'REAL'|NULL|NULL|NULL|NULL|NULL",
                                      "'TEXT'|NULL|NULL|NULL|NULL|NULL", "'BLOB'|NULL|NULL|NULL|NULL|NULL",
                                      "'ANY'|NULL|NULL|NULL|NULL|NULL"}));
  EXPECT_TRUE(std::is_sorted(rows.begin() + 5, rows.end())) << fmt::format("{}", fmt::join(rows, "\n"));
  EXPECT_NE(std::find(rows.begin(), rows.end(), "'cents(value integer)'|'integer'|'value * 100'|'value / 100'|NULL|''<''"),
            rows.end())
      << fmt::format("{}", fmt::join(rows, "\n"));
  EXPECT_TRUE(ours->run("PRAGMA list_types = 1").error);
}

}  // namespace
}  // namespace vantu::testbench
