// avg, total and sum over integers whose sums pass 2^53 and 2^63, alone and with reals after them:
// our answers, which keep the exact integer sum where libsqlite3 rounds it (the cases where the two
// agree are in corpus/aggregate_number_steps.sql).
#include <gtest/gtest.h>

#include <string>

#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

TEST(AggregateSums, IntegerSumsPastTwoToThe53And63) {
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      // 2^52-1 twice, then 3: past 2^53; then a half, then 1.
      {"SELECT avg(x), total(x) FROM v WHERE g = 2",
       "1801439850948198.8;9007199254740994;"},
      {"SELECT avg(x), total(x) FROM v WHERE g = 3",
       "-1801439850948198.8;-9007199254740994;"},
      {"SELECT avg(x) OVER (ORDER BY id), total(x) OVER (ORDER BY id) FROM v WHERE g = 2",
       "4503599627370495;4503599627370495;4503599627370495;9007199254740990;3002399751580330.5;9007199254740992;"
       "2251799813685248.5;9007199254740994;1801439850948198.8;9007199254740994;"},
      // Addends at and beyond 2^52 that cancel.
      {"SELECT avg(x), total(x) FROM v WHERE g = 4", "0.20000000000000001;1;"},
      {"SELECT avg(x), total(x) FROM v WHERE g = 5",
       "4.6116860184273879e+18;1.8446744073709552e+19;"},
      {"SELECT sum(x) FROM v WHERE g = 5", "error: Runtime error: integer overflow"},
      {"SELECT sum(x) FROM v WHERE g = 5 AND id < 3", "9223372036854775806;"},
      {"SELECT avg(x), total(x), sum(x) FROM v WHERE g IN (2, 4) AND "
       "typeof(x) = 'integer'",
       "1000799917193444;9007199254740996;9007199254740995;"},
      {"SELECT avg(x), sum(x) FROM v WHERE g IN (1, 2, 4, 10) AND typeof(x) = 'integer'",
       "1286742750677285.5;18014398509481996;"},
      // Row after row past 2^53 and 2^63, and a real after them.
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) SELECT avg(4503599627370495), total(4503599627370495), avg(i * 3002399751580331) "
       "FROM n",
       "4503599627370495.5;1.3510798882111486e+19;4.5051008272462868e+18;"},
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) SELECT avg(CASE WHEN i = 3000 THEN 0.5 ELSE 4503599627370495 - i END) FROM n",
       "4502098427493205.5;"},
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) SELECT "
       "sum(4503599627370495) FROM n",
       "error: Runtime error: integer overflow"},
  };
  auto ours = open_ours();
  for (const char* s :
       {"CREATE TABLE v(g INTEGER, id INTEGER, x)",
        "INSERT INTO v VALUES (1, 1, 3), (1, 2, NULL), (1, 3, -7), (1, 4, 12), (1, 5, 0)",
        "INSERT INTO v VALUES (2, 1, 4503599627370495), (2, 2, 4503599627370495), (2, 3, 3), (2, 4, 0.5), (2, 5, 1)",
        "INSERT INTO v VALUES (3, 1, -4503599627370495), (3, 2, -4503599627370495), (3, 3, -3), (3, 4, -0.25), "
        "(3, 5, -1)",
        "INSERT INTO v VALUES (4, 1, 4503599627370496), (4, 2, -4503599627370496), (4, 3, 9007199254740993), "
        "(4, 4, 1), (4, 5, -9007199254740993)",
        "INSERT INTO v VALUES (5, 1, 9223372036854775807), (5, 2, -1), (5, 3, 9223372036854775806), (5, 4, 2)",
        "INSERT INTO v VALUES (10, 1, 9007199254740993)"})
    ASSERT_FALSE(ours->run(s).error) << s;
  for (const auto& c : cases) EXPECT_EQ(cells_text(ours->run(c.sql)), c.want) << c.sql;
}

// Reals whose plain running sum loses bits the compensation keeps, the larger operand on either side.
TEST(AggregateSums, CompensatedRealSums) {
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT g, sum(x), total(x), avg(x), count(x) FROM f GROUP BY g ORDER BY g",
       "1;1;1;0.10000000000000001;10;2;3.75;3.75;0.5357142857142857;7;3;3.6000000000000001;3.6000000000000001;"
       "0.71999999999999997;5;"},
      {"SELECT sum(x) OVER (PARTITION BY g ORDER BY rowid), avg(x) OVER (PARTITION BY g ORDER BY rowid) FROM f "
       "WHERE g > 1 ORDER BY g, rowid",
       "0.5;0.5;10000000000000000;5000000000000000;10000000000000002;3333333333333334;10000000000000002;"
       "2500000000000000.5;10000000000000004;2000000000000000.8;3.5;0.58333333333333337;3.75;0.5357142857142857;"
       "10000000000000000;10000000000000000;10000000000000000;5000000000000000;10000000000000000;3333333333333333.5;"
       "0.59999999999999998;0.14999999999999999;3.6000000000000001;0.71999999999999997;"},
  };
  auto ours = open_ours();
  for (const char* s : {"CREATE TABLE f(g INTEGER, x REAL)",
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) INSERT INTO f "
                        "SELECT 1, 0.1 FROM n",
                        "INSERT INTO f VALUES (2, 0.5), (2, 1e16), (2, 1.0), (2, 1.0), (2, 1.0), (2, -1e16), (2, 0.25)",
                        "INSERT INTO f VALUES (3, 1e16), (3, 0.3), (3, 0.3), (3, -1e16), (3, 3)"})
    ASSERT_FALSE(ours->run(s).error) << s;
  for (const auto& c : cases) EXPECT_EQ(cells_text(ours->run(c.sql)), c.want) << c.sql;
}

}  // namespace
}  // namespace vantu::testbench
