// A bare column name inside a subquery that names a column of the enclosing query's FROM clause,
// whatever that FROM item is: a table, a derived table, a CTE, a recursive CTE (also from within
// its own recursive member). A CTE that is only defined, not read, has no column to give.
#include <gtest/gtest.h>

#include <string>

#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

TEST(OuterNames, BareNamesReachEveryKindOfEnclosingFromItem) {
  const std::string kCounter = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3) ";
  const struct {
    std::string sql;
    const char* want;
  } cases[] = {
      {kCounter + "SELECT n, (SELECT count(*) FROM t WHERE x <= n) FROM c", "1,1;2,2;3,3;"},
      {kCounter + "SELECT n FROM c WHERE EXISTS (SELECT 1 FROM t WHERE x = n + 1)", "1;2;"},
      {"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT (SELECT n + 1) FROM c WHERE n < 3) SELECT n FROM c",
       "1;2;3;"},
      {"WITH c AS (SELECT 1 AS n) SELECT (SELECT n) FROM c", "1;"},
      {"SELECT (SELECT n) FROM (SELECT 1 AS n UNION ALL SELECT 2)", "1;2;"},
      {"SELECT x, (SELECT count(*) FROM t AS u WHERE u.x < n) FROM t, (SELECT 2 AS n)", "1,1;2,1;3,1;"},
      // The subquery's own FROM comes first; two enclosing items with the name are ambiguous.
      {"SELECT (SELECT x FROM t AS u WHERE u.x = 1) FROM (SELECT 9 AS x)", "1;"},
      {"SELECT (SELECT x) FROM t, (SELECT 1 AS x)", "error"},
      {"WITH c(n) AS (SELECT 1) SELECT (SELECT n) FROM t", "error"},
  };
  auto ours = open_ours();
  auto peer = open_sqlite();
  for (const char* s : {"CREATE TABLE t(x INTEGER)", "INSERT INTO t VALUES (1), (2), (3)"}) {
    ASSERT_FALSE(ours->run(s).error) << s;
    ASSERT_FALSE(peer->run(s).error) << s;
  }
  for (const auto& c : cases) {
    const Outcome a = ours->run(c.sql);
    EXPECT_EQ(rows_text(a), c.want) << c.sql << (a.error ? "\n" + *a.error : "");
    EXPECT_EQ(rows_text(peer->run(c.sql)), c.want) << c.sql;
  }
}

}  // namespace
}  // namespace vantu::testbench
