// EXPLAIN QUERY PLAN nodes of subqueries: the numbered SCALAR and LIST subquery nodes (CORRELATED
// when they read the enclosing row, no node for EXISTS but a number taken all the same), FROM
// subqueries and CTEs nested under their table's node, and the constant row of a SELECT without
// FROM. The rows these queries give are compared with libsqlite3 by the differential corpus.
#include <algorithm>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/translate/optimizer/optimizer_test_fixture.hpp"

namespace vantu::core {
namespace {

// Each query answers without error and with libsqlite3's rows (in any order).
template <size_t N>
void expect_rows_as_sqlite(optimizer_testing::IndexedFixture& f, const char* (&cases)[N]) {
  for (const char* sql : cases) {
    auto got = f.ours(sql);
    EXPECT_EQ(got.error, "") << sql;
    auto want = f.theirs(sql);
    std::sort(got.rows.begin(), got.rows.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got.rows, want) << sql;
  }
}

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
      // A plain FROM subquery is merged into the query; one with a LIMIT keeps its node.
      {"SELECT * FROM (SELECT a FROM t) AS s", {"SCAN t"}},
      {"SELECT * FROM (SELECT a FROM t LIMIT 5) AS s", {"SCAN s", "SCAN t"}},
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
    if (std::string(sql).find("count") != std::string::npos && !got.rows.empty()) {
      EXPECT_EQ(got.rows[0], f.theirs(sql).at(0)) << sql;
    }
  }
}

// EXISTS is answered by the first row its subquery finds: the subquery's loop ends there and reads
// none of the columns SELECT * names; OFFSET, DISTINCT, LIMIT, joins and aggregates inside it keep
// their meaning (rows as libsqlite3's).
TEST(ExistsSubquery, StopsAtTheFirstRowWithoutReadingItsColumns) {
  optimizer_testing::IndexedFixture f(
      "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 1), (2, 5), (3, 0), (4, NULL);"
      "CREATE TABLE u(x, y, z); INSERT INTO u VALUES (1, 1, 'p'), (1, 2, 'q'), (2, 2, 'r'), (3, 3, 's'), (3, 3, 't');");
  // Correlated by more than an equality: run as a subquery for each row, not as a join.
  const std::vector<std::string> ops = f.opcodes("SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE x = a AND y <> b)");
  const auto begin = std::find(ops.begin(), ops.end(), "BeginSubrtn");
  const auto end = std::find(begin, ops.end(), "Return");
  ASSERT_TRUE(end != ops.end()) << fmt::format("{}", fmt::join(ops, " "));
  EXPECT_EQ(std::count(begin, end, "Column"), 4) << fmt::format("{}", fmt::join(ops, " "));
  const auto stop = std::find(begin, end, "Goto");
  EXPECT_TRUE(stop != end && std::find(stop, end, "Next") != end) << fmt::format("{}", fmt::join(ops, " "));
  const char* cases[] = {
      "SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE x = a)",
      "SELECT a FROM t WHERE NOT EXISTS (SELECT * FROM u WHERE x = a AND y <> b)",
      "SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE x = a LIMIT 1 OFFSET 1)",
      "SELECT a FROM t WHERE EXISTS (SELECT DISTINCT x, z FROM u WHERE x = a AND y <> b)",
      "SELECT a FROM t WHERE EXISTS (SELECT z FROM u WHERE x = a LIMIT 0)",
      "SELECT a FROM t WHERE EXISTS (SELECT * FROM u, u AS v WHERE u.x = a AND v.y = u.y AND v.z <> u.z)",
      "SELECT a FROM t WHERE EXISTS (SELECT count(*) FROM u WHERE x = a)",
      "SELECT a FROM t WHERE EXISTS (SELECT x FROM u WHERE x = a GROUP BY x HAVING count(*) > 1)",
      "SELECT a, EXISTS (SELECT y FROM u WHERE x = a ORDER BY z DESC) FROM t",
      "SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE x = a) AND EXISTS (SELECT 1 FROM u WHERE y = b)",
  };
  expect_rows_as_sqlite(f, cases);
}

// NOT EXISTS in a condition jumps on the subquery's result itself, the other way round from EXISTS,
// with no Not (and no copy) before the jump: in WHERE, HAVING and ON, inside AND, OR (both the
// jump-when-true and the jump-when-false side) and NOT NOT, correlated or not (rows as libsqlite3's).
TEST(ExistsSubquery, NotExistsJumpsOnTheSubqueryResult) {
  optimizer_testing::IndexedFixture f(
      "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 1), (2, 5), (3, 0), (4, NULL), (NULL, 2);"
      "CREATE TABLE u(x, y, z); INSERT INTO u VALUES (1, 1, 'p'), (1, 2, 'q'), (2, 2, 'r'), (3, 3, 's'), (3, 3, 't');");
  for (const char* sql : {"SELECT a FROM t WHERE NOT EXISTS (SELECT * FROM u WHERE x = a AND y <> b)",
                          "SELECT a FROM t WHERE NOT EXISTS (SELECT * FROM u WHERE x = a AND y <> b) OR b = 0"}) {
    const std::vector<std::string> ops = f.opcodes(sql);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "Not"), 0) << sql << ": " << fmt::format("{}", fmt::join(ops, " "));
  }
  const char* cases[] = {
      "SELECT a FROM t WHERE NOT EXISTS (SELECT * FROM u WHERE x = a AND y <> b)",
      "SELECT a FROM t WHERE NOT (EXISTS (SELECT * FROM u WHERE x = a AND y <> b))",
      "SELECT a FROM t WHERE NOT NOT EXISTS (SELECT * FROM u WHERE x = a AND y <> b)",
      "SELECT a FROM t WHERE NOT EXISTS (SELECT * FROM u WHERE x = a AND y <> b) OR b = 0",
      "SELECT a FROM t WHERE b = 0 OR NOT EXISTS (SELECT * FROM u WHERE x = a AND y <> b)",
      "SELECT a FROM t WHERE b IS NOT NULL AND NOT EXISTS (SELECT * FROM u WHERE x = a AND y > b)",
      "SELECT a FROM t WHERE NOT EXISTS (SELECT * FROM u WHERE x = a AND y <> b) "
      "AND NOT EXISTS (SELECT * FROM u WHERE y = b AND x <> a)",
      "SELECT a FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE z > 's')",
      "SELECT a FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE z > 'z')",
      "SELECT t.a, u.z FROM t LEFT JOIN u ON u.x = t.a AND NOT EXISTS (SELECT 1 FROM u AS v WHERE v.y = u.y AND v.z > u.z)",
      "SELECT b, count(*) FROM t GROUP BY b HAVING NOT EXISTS (SELECT 1 FROM u WHERE y = b AND x <> 2)",
      "SELECT a, CASE WHEN NOT EXISTS (SELECT 1 FROM u WHERE x = a AND y <> b) THEN 'none' ELSE 'some' END FROM t",
  };
  expect_rows_as_sqlite(f, cases);
}

// A subquery run once per outer row opens its cursors once, with the program's constants, and only
// positions them on each run; what it answers is unchanged (rows as libsqlite3's), also where it
// reads by rowid, an index, a scan, a join, a count of a whole table or a nested subquery.
TEST(CorrelatedSubquery, OpensItsCursorsOnceAndAgreesWithSqlite) {
  optimizer_testing::IndexedFixture f(
      "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 1), (2, 5), (3, 0), (4, NULL), (NULL, 2);"
      "CREATE TABLE u(x, y, z); CREATE INDEX ux ON u(x);"
      "INSERT INTO u VALUES (1, 1, 'p'), (1, 2, 'q'), (2, 2, 'r'), (3, 3, 's'), (3, 3, 't');"
      "CREATE TABLE r(id INTEGER PRIMARY KEY, v); INSERT INTO r VALUES (1, 'one'), (2, 'two'), (4, 'four');");
  for (const char* sql : {"SELECT a, (SELECT y FROM u WHERE u.x = t.a AND u.z > 'p') FROM t",
                          "SELECT a, (SELECT v FROM r WHERE r.id = t.a + 1) FROM t"}) {
    const std::vector<std::string> ops = f.opcodes(sql);
    const auto halt = std::find(ops.begin(), ops.end(), "Halt");
    ASSERT_TRUE(halt != ops.end()) << sql;
    EXPECT_EQ(std::count(ops.begin(), halt, "OpenRead"), 1) << sql << ": " << fmt::format("{}", fmt::join(ops, " "));
  }
  const char* cases[] = {
      "SELECT a, (SELECT y FROM u WHERE u.x = t.a AND u.z > 'p') FROM t",
      "SELECT a, (SELECT v FROM r WHERE r.id = t.a + 1) FROM t",
      "SELECT a, (SELECT v FROM r WHERE r.id <= t.b ORDER BY r.id DESC) FROM t",
      "SELECT a, (SELECT group_concat(z, '') FROM u WHERE y >= t.b) FROM t",
      "SELECT a, (SELECT count(*) FROM u LEFT JOIN r ON r.id = u.y WHERE u.x = t.a AND r.v IS NULL) FROM t",
      "SELECT a, (SELECT sum(y + (SELECT count(*) FROM r WHERE r.id > u.x)) FROM u WHERE u.x < t.a) FROM t",
      "SELECT a, (SELECT n + t.a FROM (SELECT count(*) AS n FROM u)) FROM t",
      "SELECT a, (SELECT count(*) FROM u) + (SELECT count(*) FROM r WHERE id > t.b) FROM t",
      "SELECT a FROM t WHERE b IN (SELECT y FROM u WHERE x <> t.a) ORDER BY (SELECT v FROM r WHERE id = t.a)",
      "SELECT a, (SELECT sum(y) FROM (SELECT y FROM u WHERE x = t.a)) FROM t",
  };
  expect_rows_as_sqlite(f, cases);
}

// A loop whose WHERE and ON terms all went into its seeks still runs the correlated subqueries due
// at that loop, and a loop with terms left still tests them, each under its own origin (ON or
// WHERE): rows as libsqlite3's for lookups by rowid and by index, alone and under a LEFT JOIN.
TEST(ConsumedTerms, LoopsStillRunTheirSubqueriesAndRemainingTerms) {
  optimizer_testing::IndexedFixture f(
      "CREATE TABLE r(id INTEGER PRIMARY KEY, v); INSERT INTO r VALUES (1, 'one'), (2, 'two'), (4, 'four');"
      "CREATE TABLE u(x, y, z); CREATE INDEX ux ON u(x);"
      "INSERT INTO u VALUES (1, 1, 'p'), (1, 2, 'q'), (2, 2, 'r'), (3, 3, 's'), (4, NULL, 't');");
  const char* cases[] = {
      "SELECT v, (SELECT count(*) FROM u WHERE u.y = r.id) FROM r WHERE id = 2",
      "SELECT v, (SELECT group_concat(z, '') FROM u WHERE u.y >= r.id) FROM r WHERE id >= 2",
      "SELECT z, (SELECT v FROM r WHERE r.id = u.y + 1) FROM u WHERE x = 1",
      "SELECT v FROM r WHERE id = 1 AND EXISTS (SELECT 1 FROM u WHERE u.y = r.id AND u.z > 'p')",
      "SELECT r.v, u.z FROM r LEFT JOIN u ON u.x = r.id WHERE r.id = 4",
      "SELECT r.v, u.z FROM r LEFT JOIN u ON u.x = r.id AND u.y = 2",
      "SELECT r.v, u.z FROM r LEFT JOIN u ON u.y = r.id WHERE r.id < 4",
      "SELECT r.v, u.z FROM r LEFT JOIN u ON u.x = r.id WHERE u.z > 'p'",
      "SELECT r.v, u.z FROM r LEFT JOIN u ON u.x = r.id WHERE u.z IS NULL",
      "SELECT r.v, (SELECT count(*) FROM u AS w WHERE w.y = u.x) FROM r LEFT JOIN u ON u.x = r.id",
  };
  expect_rows_as_sqlite(f, cases);
}

// An aggregate in a subquery whose arguments read only an enclosing query's columns aggregates
// that query's rows: the enclosing query becomes an aggregate query (one row, or one per group) and
// the subquery reads the final value. Rows and refusals as libsqlite3's.
TEST(OuterAggregateInSubquery, AggregatesTheEnclosingQuerysRows) {
  optimizer_testing::IndexedFixture f(
      "CREATE TABLE c(n, g); INSERT INTO c VALUES (3, 'a'), (5, 'b'), (7, 'a'), (NULL, 'b');"
      "CREATE TABLE t(x); CREATE INDEX tx ON t(x); INSERT INTO t VALUES (1), (4), (6), (8);");
  const char* cases[] = {
      "SELECT count(*), (SELECT max(x) FROM t WHERE x < max(c.n)) FROM c",
      "SELECT (SELECT max(c.n) FROM t) FROM c",
      "SELECT (SELECT max(c.n)) FROM c",
      "SELECT (SELECT max(c.n) FROM t WHERE 0) FROM c",
      "SELECT (SELECT max(c.n + t.x) FROM t) FROM c",
      "SELECT (SELECT count(*) FROM t WHERE x < max(c.n)) FROM c WHERE n < 7",
      "SELECT (SELECT count(*) FROM t WHERE x < sum(c.n) - 10) + 1, count(c.n) FROM c",
      "SELECT (SELECT (SELECT max(c.n)) FROM t) FROM c",
      "SELECT (SELECT count(c.n)) FROM c WHERE n > 100",
      "SELECT (SELECT group_concat(c.n, '-') FROM t) FROM c",
      "SELECT (SELECT max(c.n) FILTER (WHERE c.n < 6)) FROM c",
      "SELECT (SELECT count(DISTINCT c.g)) FROM c",
      "SELECT g, (SELECT sum(c.n) FROM t) FROM c GROUP BY g",
      "SELECT g, (SELECT max(x) FROM t WHERE x < max(c.n)) FROM c GROUP BY g",
      "SELECT g, (SELECT count(*) FROM t GROUP BY x HAVING x < min(c.n)) FROM c GROUP BY g",
      "SELECT g FROM c GROUP BY g HAVING (SELECT count(*) FROM t WHERE x < sum(c.n)) > 3",
      "SELECT count(*) FROM c HAVING (SELECT max(c.n)) > 5",
      "SELECT count(*) FROM c HAVING (SELECT max(c.n)) > 9",
      "SELECT g FROM c GROUP BY g ORDER BY (SELECT max(c.n)) DESC",
      "SELECT * FROM (SELECT (SELECT max(c.n)) AS m FROM c)",
      "SELECT 9 UNION ALL SELECT (SELECT max(c.n)) FROM c",
      "SELECT (SELECT max(t.x) FROM t WHERE t.x < c.n) FROM c",
      "SELECT g, (SELECT max(c.n) || c.g) FROM c GROUP BY g",
  };
  expect_rows_as_sqlite(f, cases);
  // Refused where libsqlite3 refuses them too (the texts differ)...
  for (const char* sql : {
           "SELECT (SELECT x FROM t WHERE x < max(c.n)) FROM c",
           "SELECT (SELECT max(c.n) FROM t WHERE x < min(c.n)) FROM c",
           "SELECT n FROM c WHERE (SELECT max(c.n)) > 1",
           "SELECT (SELECT m FROM (SELECT max(c.n) AS m)) FROM c",
           "SELECT (SELECT max(c.n) FROM t), row_number() OVER () FROM c",
           "UPDATE c SET n = (SELECT count(c.g) FROM t)",
           "UPDATE c SET n = (SELECT max(c.n) FROM t WHERE x > 5) WHERE g = 'a'",
       }) {
    sqlite3_stmt* st = nullptr;
    EXPECT_NE(sqlite3_prepare_v2(f.lite->handle(), sql, -1, &st, nullptr), SQLITE_OK) << sql;
    sqlite3_finalize(st);
    EXPECT_NE(f.ours(sql).error, "") << sql;
  }
  // ...and where a bare column of the enclosing query sits beside its aggregate: libsqlite3 reads
  // it from the row holding the maximum, an answer this engine does not give.
  for (const char* sql : {"SELECT (SELECT max(c.n) FROM t WHERE t.x > c.n) FROM c",
                          "SELECT g, (SELECT max(c.n) + c.n) FROM c GROUP BY g"})
    EXPECT_NE(f.ours(sql).error, "") << sql;
}

}  // namespace
}  // namespace vantu::core
