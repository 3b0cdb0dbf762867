// Which operand of AND, OR, CASE and iif runs: a right operand whose value cannot change the outcome
// is not evaluated, and one that can is. Each right operand here fails with "integer overflow" for
// exactly one value of x (abs of the smallest integer), so an error in the outcome shows that it ran.
// Every case also runs through libsqlite3 and gives what it gives, except where the list says why
// not.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

// Fails when x is k and is NULL when x is NULL (other values give a true number).
std::string fails_at(int k) { return fmt::format("abs(x - 9223372036854775807 - {})", k + 1); }

TEST(ShortCircuit, RightOperandRunsOnlyWhenItDecides) {
  struct Case {
    std::string sql;
    std::string want;
    const char* sqlite;  // libsqlite3's outcome where it differs, with the reason beside the case
  } cases[] = {
      // Branch tests: a false left side of AND, or a true one of OR, settles the test.
      {"SELECT CASE WHEN x AND " + fails_at(0) + " THEN 'y' ELSE 'n' END FROM t WHERE x = 0", "'n';", nullptr},
      {"SELECT CASE WHEN x = 0 OR " + fails_at(0) + " THEN 'y' ELSE 'n' END FROM t WHERE x = 0", "'y';", nullptr},
      {"SELECT CASE WHEN x > 5 AND (x < 9 OR " + fails_at(0) + ") THEN 1 WHEN x = 0 THEN 2 END FROM t WHERE x = 0",
       "2;", nullptr},
      {"SELECT CASE WHEN NOT (x = 1 AND " + fails_at(0) + ") THEN 'y' END FROM t WHERE x = 0", "'y';", nullptr},
      {"SELECT iif(x AND " + fails_at(0) + ", 'y', 'n') FROM t WHERE x = 0", "'n';", nullptr},
      {"SELECT x FROM t WHERE x AND " + fails_at(0), "1;", nullptr},
      // A subquery runs where its result is read: on a skipped side it does not run, correlated or
      // not, and on a side taken it runs (for each row that takes it).
      {"SELECT CASE WHEN x AND (SELECT " + fails_at(0) + ") THEN 'y' ELSE 'n' END FROM t WHERE x = 0", "'n';",
       nullptr},
      {"SELECT x, CASE WHEN x = 0 THEN 'zero' ELSE (SELECT " + fails_at(0) + ") END FROM t WHERE x IS NOT NULL",
       "0,'zero';1,9223372036854775807;", nullptr},
      {"SELECT CASE WHEN x = 0 THEN (SELECT " + fails_at(0) + ") END FROM t WHERE x = 0", "error", nullptr},
      {"SELECT x, iif(x = 0, 'zero', (SELECT u.x FROM t u WHERE u.x = t.x AND " + fails_at(0) + " > 0)) FROM t "
       "WHERE x IS NOT NULL",
       "0,'zero';1,1;", nullptr},
      {"SELECT coalesce(x, (SELECT abs(-9223372036854775807 - 1))) FROM t WHERE x = 1", "1;", nullptr},
      {"SELECT x FROM t WHERE x = 0 OR EXISTS (SELECT 1 FROM t u WHERE u.x = t.x AND " + fails_at(0) + ")", "0;1;",
       nullptr},
      {"SELECT x FROM t WHERE x = 1 OR EXISTS (SELECT 1 FROM t u WHERE u.x = t.x AND " + fails_at(0) + ")", "error",
       nullptr},
      {"SELECT x, CASE WHEN x > 0 THEN (SELECT count(*) FROM t u WHERE u.x <= t.x) ELSE (SELECT max(x) FROM t) END "
       "FROM t",
       "0,1;1,2;NULL,1;", nullptr},
      {"SELECT x FROM t WHERE x IS NULL AND (SELECT abs(-9223372036854775807 - 1)) IS NOT NULL", "error", nullptr},
      // A test of AND needs no right side after a NULL left one either (it cannot be true), but OR
      // does.
      {"SELECT CASE WHEN x AND abs(coalesce(x, -1) - 9223372036854775807) THEN 'y' ELSE 'n' END FROM t "
       "WHERE x IS NULL",
       "'n';", nullptr},
      {"SELECT CASE WHEN x OR abs(coalesce(x, -1) - 9223372036854775807) THEN 'y' ELSE 'n' END FROM t "
       "WHERE x IS NULL",
       "error", nullptr},
      // A left side that does not settle it: the right side runs.
      {"SELECT CASE WHEN x = 0 AND " + fails_at(0) + " THEN 'y' END FROM t WHERE x = 0", "error", nullptr},
      {"SELECT iif(x OR " + fails_at(0) + ", 'y', 'n') FROM t WHERE x = 0", "error", nullptr},
      // Only the branch chosen runs.
      {"SELECT CASE WHEN x = 0 THEN 'zero' ELSE " + fails_at(0) + " END FROM t WHERE x = 0", "'zero';", nullptr},
      {"SELECT CASE x WHEN 1 THEN " + fails_at(0) + " ELSE 'other' END FROM t WHERE x = 0", "'other';", nullptr},
      // Values: three-valued answers, with the right side skipped once the left one decides.
      // libsqlite3 3.40 computes both operands of a value AND/OR, so it fails on these.
      {"SELECT x AND " + fails_at(0) + ", x OR " + fails_at(0) + " FROM t WHERE x = 0", "error", nullptr},
      {"SELECT x AND " + fails_at(0) + " FROM t WHERE x = 0", "0;", "error"},
      {"SELECT x OR " + fails_at(1) + " FROM t WHERE x = 1", "1;", "error"},
      {"SELECT (x - 1) AND " + fails_at(1) + ", (x + 1) OR " + fails_at(1) + " FROM t WHERE x = 1", "0,1;", "error"},
      // A NULL value on the left leaves the answer open: the right side runs.
      {"SELECT x AND abs(coalesce(x, -1) - 9223372036854775807) FROM t WHERE x IS NULL", "error", nullptr},
      {"SELECT x OR abs(coalesce(x, -1) - 9223372036854775807) FROM t WHERE x IS NULL", "error", nullptr},
      {"SELECT x AND 1, x OR 0, x AND 0, x OR 1 FROM t WHERE x IS NULL", "NULL,NULL,0,1;", nullptr},
  };
  auto ours = open_ours();
  auto peer = open_sqlite();
  const char* setup[] = {"CREATE TABLE t(x INTEGER)", "INSERT INTO t VALUES (0), (1), (NULL)"};
  for (const char* s : setup) {
    ASSERT_FALSE(ours->run(s).error) << s;
    ASSERT_FALSE(peer->run(s).error) << s;
  }
  for (const auto& c : cases) {
    const Outcome a = ours->run(c.sql);
    const Outcome b = peer->run(c.sql);
    EXPECT_EQ(rows_text(a), c.want) << c.sql << (a.error ? "\n" + *a.error : "");
    EXPECT_EQ(rows_text(b), c.sqlite ? c.sqlite : c.want) << c.sql;
  }
}

// Constants inside branches (CASE, iif, coalesce, ifnull) are computed once, before the rows, into
// registers of their own: a branch's result register is written by the other branches too, so each
// row must still see the value of the branch it takes, and a constant that fails (abs of the
// smallest integer) fails only where a row reaches it. The rows alternate between branches.
TEST(ShortCircuit, ConstantsInBranchesHoldOnEveryRow) {
  const std::string boom = "abs(-9223372036854775807 - 1)";
  const std::string cases[] = {
      "SELECT CASE WHEN x = 1 THEN 'a' || 'b' ELSE x END FROM t",
      "SELECT CASE x WHEN 1 THEN upper('y') WHEN 0 THEN lower('N') WHEN 1 + 1 THEN abs(-7) END FROM t",
      "SELECT CASE WHEN x IS NULL THEN 'none' ELSE CASE WHEN x + 0 = 1 THEN 10 * 10 ELSE x END END FROM t",
      "SELECT coalesce(x, 2 * 21), ifnull(nullif(x, 1), 'a' || 'b'), iif(x, 1 + 1, 'n' || 'o') FROM t",
      "SELECT x, CASE WHEN x THEN 'a' || x ELSE 'b' || 'c' END || CASE x WHEN 0 THEN 1.5 * 2 END FROM t",
      "SELECT CASE WHEN x = '1' THEN 'one' WHEN x > '0' THEN 'big' END, CASE WHEN typeof(x) = 'integer' AND "
      "length(CAST(x AS BLOB)) > 0 THEN hex(substr(x || 'zz', 1, 2)) END FROM t",
      "SELECT CASE WHEN x = 5 THEN " + boom + " ELSE 'ok' END FROM t",
      "SELECT CASE WHEN x = 2 THEN " + boom + " ELSE 'ok' END FROM t",
      "SELECT CASE WHEN x = 5 AND " + boom + " > 0 THEN 'y' ELSE 'n' END FROM t",
      "SELECT CASE x WHEN 1 THEN 'one' WHEN " + boom + " THEN 'boom' ELSE 'other' END FROM t WHERE x = 1",
      "SELECT CASE x WHEN 1 THEN 'one' WHEN " + boom + " THEN 'boom' ELSE 'other' END FROM t",
      "SELECT count(CASE WHEN x > 0 THEN 'a' || 'b' END), group_concat(CASE WHEN x = 1 THEN upper('p') ELSE x END, '') "
      "FROM t",
  };
  auto ours = open_ours();
  auto peer = open_sqlite();
  const char* setup[] = {"CREATE TABLE t(x INTEGER)", "INSERT INTO t VALUES (1), (0), (1), (NULL), (2)"};
  for (const char* s : setup) {
    ASSERT_FALSE(ours->run(s).error) << s;
    ASSERT_FALSE(peer->run(s).error) << s;
  }
  for (const auto& sql : cases) {
    const Outcome a = ours->run(sql);
    const Outcome b = peer->run(sql);
    EXPECT_EQ(rows_text(a), rows_text(b)) << sql << (a.error ? "\n" + *a.error : "");
  }
}

}  // namespace
}  // namespace vantu::testbench
