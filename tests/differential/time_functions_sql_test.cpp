// The time extension's functions reached from SQL text through the embedding interface: every name
// resolves on a fresh database, values round-trip through a table, and the functions' own
// refusals come back as statement errors with their texts.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "engine/functions/time_functions.hpp"
#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

// The single value of a one-row, one-column result, or "error: " and the error's text.
std::string one(Engine& e, const std::string& sql) {
  const Outcome o = e.run(sql);
  if (o.error) return "error: " + *o.error;
  if (o.rows.size() != 1 || o.rows[0].size() != 1) return fmt::format("{} rows", o.rows.size());
  return describe(o.rows[0][0]);
}

TEST(TimeFunctionsSql, ValuesAndErrors) {
  auto ours = open_ours();
  struct Case {
    const char* sql;
    const char* want;  // the value, or the end of the error's text after "error: "
  } cases[] = {
      {"SELECT time_fmt_iso(time_unix(0))", "'1970-01-01T00:00:00Z'"},
      {"SELECT time_fmt_iso(time_unix(0, 5))", "'1970-01-01T00:00:00.000000005Z'"},
      {"SELECT time_fmt_iso(time_unix(0), -3600)", "'1969-12-31T23:00:00-01:00'"},
      {"SELECT time_fmt_iso(time_date(2024, 1, 1, 1, 0, 0, 0, 3600))", "'2024-01-01T00:00:00Z'"},
      {"SELECT time_to_unix(time_parse('2024-05-06 07:08:09')) = time_to_unix(time_parse('2024-05-06T07:08:09Z'))",
       "1"},
      {"SELECT time_fmt_date(make_date(2024, 2, 30))", "'2024-03-01'"},
      {"SELECT time_fmt_datetime(make_timestamp(2024, 5, 6, 7, 8, 9))", "'2024-05-06 07:08:09'"},
      {"SELECT time_get_year(make_date(2024, 1, 1))", "2024"},
      {"SELECT time_get_weekday(time_trunc(make_date(2024, 5, 8), 'week'))", "1"},
      {"SELECT time_to_unix(time_add(time_unix(0), dur_h()))", "3600"},
      {"SELECT dur_s()", "1000000000"},
      {"SELECT DUR_MS()", "1000000"},
      {"SELECT time_compare(time_unix(5), time_unix(5))", "0"},
      {"SELECT time_after(time_unix(6), time_unix(5)) AND time_before(time_unix(5), time_unix(6))", "1"},
      {"SELECT time_sub(time_milli(1500), time_unix(1))", "500000000"},
      {"SELECT length(time_now()) = 13 AND typeof(time_now()) = 'blob'", "1"},
      {"SELECT make_date(2024, 2)", "error: Extension error: Invalid Argument"},
      {"SELECT dur_s(1)", "error: Extension error: Invalid Argument"},
      {"SELECT make_date(2024, 2, '3')", "error: Extension error: all parameters should be integers"},
      {"SELECT time_get(time_unix(0), 'Year')", "error: Extension error: Matching variant not found"},
      {"SELECT time_get(time_unix(0), 5)", "error: Extension error: 2nd parameter: should be a field name"},
      {"SELECT time_get_year(NULL)", "error: Extension error: parameter should be a time blob"},
      {"SELECT time_get_year(x'00')", "error: Extension error: invalid time blob size"},
      {"SELECT time_trunc(time_unix(0), 0)", "error: Extension error: rounding error"},
      {"SELECT time_fmt_date(time_unix(0), 1.5)", "error: Extension error: 2nd parameter: should be an integer"},
      {"SELECT time_parse('yesterday')", "error: Extension error: error parsing datetime string"},
  };
  for (const auto& c : cases) {
    const std::string got = one(*ours, c.sql);
    if (std::string_view(c.want).starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with("error: ") && got.ends_with(std::string_view(c.want).substr(7))) << c.sql << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.sql;
    }
  }
}

TEST(TimeFunctionsSql, EveryNameResolvesAndValuesRoundTripThroughATable) {
  auto ours = open_ours();
  for (std::string_view name : core::time::kFunctionNames) {
    const Outcome o = ours->run(fmt::format("SELECT {}()", name));
    // time_now and the durations take no argument; the others refuse the empty call themselves.
    if (o.error) {
      EXPECT_NE(o.error->find("Extension error"), std::string::npos) << name << ": " << *o.error;
    }
  }
  ASSERT_FALSE(ours->run("CREATE TABLE ev(id INTEGER PRIMARY KEY, at BLOB)").error);
  ASSERT_FALSE(ours->run("INSERT INTO ev(at) VALUES (make_date(2024, 3, 1)), (time_unix(0)), "
                         "(time_add_date(make_date(2024, 3, 1), 0, -1))")
                   .error);
  const Outcome o = ours->run("SELECT time_fmt_date(at) FROM ev ORDER BY time_to_unix(at)");
  ASSERT_FALSE(o.error) << *o.error;
  ASSERT_EQ(o.rows.size(), 3u);
  EXPECT_EQ(describe(o.rows[0][0]), "'1970-01-01'");
  EXPECT_EQ(describe(o.rows[1][0]), "'2024-02-01'");
  EXPECT_EQ(describe(o.rows[2][0]), "'2024-03-01'");
}

}  // namespace
}  // namespace vantu::testbench
