// The functions every database registers, end to end: the median, percentile and standard-deviation
// aggregates (results, skipped rows, the errors of a percentile group, groups and windows) and
// regexp behind the REGEXP operator.
#include <gtest/gtest.h>

#include "engine/translate/emit/emit_test_fixture.hpp"

namespace vantu::core {
namespace {

using emit_testing::Fixture;

const char* kScript =
    "CREATE TABLE n(g, v, p);"
    "INSERT INTO n VALUES (1,1,0.5),(1,2,0.5),(1,3,0.5),(1,4,0.5),"
    "(2,5,0.5),(2,1,0.5005),(2,3,0.5),"
    "(3,'2',NULL),(3,'x',0.5),(3,NULL,0.5),(3,x'01',0.5),"
    "(4,2,1.5),(4,4,1.5),"
    "(5,1,0.5),(5,2,0.6),"
    "(6,2,0.25),(6,4,0.25),(6,4,0.25),(6,4,0.25),(6,5,0.25),(6,5,0.25),(6,7,0.25),(6,9,0.25),"
    "(7,'-0.0',0),(7,'inf',0),(7,'NaN',0),(7,0.0,0),(7,'-INFINITY',0),(7,'1e2',0);"
    "CREATE TABLE e(v);"
    "CREATE TABLE r(pat, s);"
    "INSERT INTO r VALUES ('^a', 'abc'), ('b$', 'abc'), ('[0-9]+', 'x12'), (NULL, 'x'), ('c', NULL), ('^1', 12);";

TEST(PercentileAggregates, Results) {
  Fixture f(kScript);
  struct Case {
    const char* sql;
    const char* row;
  } cases[] = {
      {"SELECT median(v), percentile_cont(v, 0.5), percentile(v, 50), percentile_disc(v, 0.5) FROM n WHERE g = 1",
       "real 2.5|real 2.5|real 2.5|real 2"},
      {"SELECT median(v), percentile_cont(v, p) FROM n WHERE g = 2", "real 3|real 3"},
      // '2' counts, 'x', NULL and the BLOB are skipped; a NULL percentile skips its row.
      {"SELECT median(v), percentile_disc(v, p), count(*) FROM n WHERE g = 3", "real 2|NULL|int 4"},
      // Every row out of range: no row accepted, so NULL rather than the error.
      {"SELECT percentile_cont(v, p) FROM n WHERE g = 4", "NULL"},
      {"SELECT stddev(v), median(v), percentile_cont(v, 0.25), percentile(v, 75) FROM n WHERE g = 6",
       "real 2.138089935299395|real 4.5|real 4|real 5.5"},
      {"SELECT stddev(v) FROM n WHERE g = 5 AND v = 1", "NULL"},
      {"SELECT median(v), stddev(v), percentile_cont(v, 0.5) FROM e", "NULL|NULL|NULL"},
      // -inf, -0.0, +0.0, 100, +inf, NaN in the total order.
      {"SELECT percentile_disc(v, 0), percentile_disc(v, 0.2), percentile_disc(v, 0.4), percentile_disc(v, 0.6),"
       " percentile_disc(v, 0.8), percentile_disc(v, 1) FROM n WHERE g = 7",
       "real -inf|real -0|real 0|real 100|real inf|NULL"},
  };
  for (const auto& c : cases) {
    auto got = f.ours(c.sql);
    EXPECT_EQ(got.error, "") << c.sql;
    EXPECT_EQ(got.rows, std::vector<std::string>{c.row}) << c.sql;
  }
}

TEST(PercentileAggregates, GroupsAndWindows) {
  Fixture f(kScript);
  auto got = f.ours("SELECT g, median(v), stddev(v) FROM n WHERE g IN (1, 2, 6) GROUP BY g ORDER BY g");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.rows, (std::vector<std::string>{"int 1|real 2.5|real 1.2909944487358056",
                                                "int 2|real 3|real 2", "int 6|real 4.5|real 2.138089935299395"}));
  got = f.ours("SELECT v, median(v) OVER (ORDER BY v) FROM n WHERE g = 1 ORDER BY v");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.rows, (std::vector<std::string>{"int 1|real 1", "int 2|real 1.5", "int 3|real 2", "int 4|real 2.5"}));
}

TEST(PercentileAggregates, Errors) {
  Fixture f(kScript);
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"SELECT percentile_cont(v, p) FROM n WHERE g IN (4, 5)",
       "Extension error: Percentile value must be between 0.0 and 1.0 inclusive"},
      {"SELECT percentile(v, p * 100 + (g = 4) * 51) FROM n WHERE g IN (1, 4)", "Extension error: Invalid percentile value"},
      {"SELECT percentile_disc(v, p) FROM n WHERE g = 4 OR (g = 1 AND v = 1)", "Extension error: Invalid percentile value"},
      {"SELECT percentile_cont(v, p) FROM n WHERE g = 5", "Extension error: Inconsistent percentile values across rows"},
      {"SELECT median(v, 1) FROM n", "Parse error: wrong number of arguments to function median()"},
      {"SELECT percentile(v) FROM n", "Parse error: wrong number of arguments to function percentile()"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.ours(c.sql).error, c.error) << c.sql;
}

TEST(RegexpFunction, OperatorAndCall) {
  Fixture f(kScript);
  auto got = f.ours("SELECT s REGEXP pat, regexp(pat, s), s NOT REGEXP pat FROM r ORDER BY rowid");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.rows, (std::vector<std::string>{"int 1|int 1|int 0", "int 0|int 0|int 1", "int 1|int 1|int 0",
                                                "NULL|NULL|NULL", "NULL|NULL|NULL", "int 1|int 1|int 0"}));
  struct Case {
    const char* sql;
    const char* error;
  } errors[] = {
      {"SELECT 'x' REGEXP '('", "Extension error: invalid regular expression '(': missing ): ("},
      {"SELECT s FROM r WHERE s REGEXP pat || '['", "Extension error: invalid regular expression '^a[': missing ]: ["},
      {"SELECT regexp('a')", "Extension error: wrong number of arguments to function regexp()"},
      {"SELECT regexp('a', 'b', 'c')", "Extension error: wrong number of arguments to function regexp()"},
  };
  for (const auto& c : errors) EXPECT_EQ(f.ours(c.sql).error, c.error) << c.sql;
}

}  // namespace
}  // namespace vantu::core
