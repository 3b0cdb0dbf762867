// EXPLAIN QUERY PLAN nodes of subqueries: the numbered SCALAR and LIST subquery nodes (CORRELATED
// when they read the enclosing row, no node for EXISTS but a number taken all the same), FROM
// subqueries and CTEs nested under their table's node, and the constant row of a SELECT without
// FROM. The rows these queries give are compared with libsqlite3 by the differential corpus.
#include <gtest/gtest.h>

#include "engine/translate/optimizer/optimizer_test_fixture.hpp"

namespace vantu::core {
namespace {

TEST(SubqueryEqp, NodesAndNumbers) {
  optimizer_testing::IndexedFixture f("CREATE TABLE t(a, b); CREATE TABLE u(x, y);");
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT 1", {"SCAN CONSTANT ROW"}},
      {"SELECT (SELECT max(x) FROM u)", {"SCALAR SUBQUERY 1", "SCAN u", "SCAN CONSTANT ROW"}},
      {"SELECT a, (SELECT y FROM u WHERE u.x = t.a) FROM t", {"SCAN t", "CORRELATED SCALAR SUBQUERY 1", "SCAN u"}},
      {"SELECT a FROM t WHERE a IN (SELECT x FROM u)", {"LIST SUBQUERY 1", "SCAN u", "SCAN t"}},
      // A range keeps the EXISTS a subquery (an equality would make it a semi join).
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.x > t.a) AND a IN (SELECT y FROM u WHERE u.x = t.b)",
       {"SCAN t", "SCAN u", "CORRELATED LIST SUBQUERY 2", "SCAN u"}},
      {"SELECT * FROM (SELECT a FROM t) AS s", {"SCAN s", "SCAN t"}},
      {"WITH c AS (SELECT x FROM u) SELECT * FROM c, c AS d", {"SCAN u", "SCAN c", "SCAN c AS d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
}


// A CTE read both by the query's FROM clause and by a subquery computed before the loops is filled
// once: both read the same rows, even from a body that gives other rows each time it runs.
TEST(SharedCte, FilledOnceForTheQueryAndItsSubqueries) {
  optimizer_testing::IndexedFixture f("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2), (3);");
  const char* cases[] = {
      "WITH c AS (SELECT a, random() AS r FROM t) SELECT a FROM c WHERE r = (SELECT max(r) FROM c)",
      "WITH c AS (SELECT a, random() AS r FROM t) SELECT count(*) FROM c WHERE r IN (SELECT r FROM c)",
      "WITH c AS (SELECT a, random() AS r FROM t) SELECT count(*) FROM c, c AS d WHERE c.r = d.r",
  };
  for (const char* sql : cases) {
    auto got = f.ours(sql);
    EXPECT_EQ(got.error, "") << sql;
    EXPECT_EQ(got.rows.size(), 1u) << sql;
    if (std::string(sql).find("count") != std::string::npos && !got.rows.empty())
      EXPECT_EQ(got.rows[0], f.theirs(sql).at(0)) << sql;
  }
}

}  // namespace
}  // namespace vantu::core
