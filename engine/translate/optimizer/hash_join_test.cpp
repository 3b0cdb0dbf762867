// Hash joins against the nested-loop plan of the stand-in and against libsqlite3: keys holding
// NULLs, numbers of both kinds, texts that look like numbers, letter case under NOCASE, trailing
// spaces, blobs; build-table filters, three-table nests that probe again for every outer row, ON
// terms of another join, correlated subqueries. Every statement must run as a hash join and give
// the same multiset of rows as both.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/translate/optimizer/optimizer_test_fixture.hpp"
#include "engine/vdbe/hash_table.hpp"

namespace vantu::core {
namespace {

using optimizer_testing::IndexedFixture;
using plan::OptimizerChoice;

const char* kScript =
    "CREATE TABLE h1(id INTEGER PRIMARY KEY, k, t TEXT, i INTEGER);"
    "CREATE TABLE h2(k, t TEXT COLLATE NOCASE, i INTEGER, r REAL);"
    "CREATE TABLE h3(k, v);"
    "INSERT INTO h1 VALUES (1, 1, '1', 1), (2, '1', 'abc', 2), (3, 1.0, 'ABC', NULL), (4, NULL, NULL, 3),"
    " (5, 'abc', 'abc ', 1), (6, x'01', 'x', 4), (7, 2, '2.0', 2), (8, 1, 'Abc', 1);"
    "INSERT INTO h2 VALUES (1, 'abc', 1, 1.0), ('1', 'ABC', 2, 2.5), (NULL, NULL, NULL, NULL), (2.0, '1', 1, 1),"
    " ('ABC', 'aBc', 3, 3.0), (x'01', 'abc ', 4, 0.0), (1, 'x', '1', -0.0), (3, 'X', 2, 2.0);"
    "INSERT INTO h3 VALUES (1, 1), (2, 2), (NULL, 3), ('1', 4), (1.0, 5), (3, 1), (4, 8);";

void same_rows_as_nested_loop_and_sqlite(size_t budget_cap) {
  set_hash_table_budget_cap_for_testing(budget_cap);
  IndexedFixture f(kScript);
  struct Case {
    const char* sql;
    int hash_joins;  // HASH JOIN lines expected in the plan (-1: either)
  } cases[] = {
      // Keys of every storage class, NULLs never matching.
      {"SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h1.k = h2.k", 1},
      {"SELECT h1.id, h2.rowid FROM h2 JOIN h1 ON h2.k = h1.k", 1},
      // TEXT '1' against INTEGER 1: the comparison's numeric affinity applies to both sides.
      {"SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h1.t = h2.i", 1},
      {"SELECT h1.id, h2.rowid FROM h2 JOIN h1 ON h1.t = h2.i", 1},
      {"SELECT h1.id, h2.rowid FROM h2 JOIN h1 ON h1.k = h2.r", 1},
      {"SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h2.r = h1.k", 1},
      // NOCASE from the left operand's column, BINARY from the left, and an explicit COLLATE.
      {"SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h2.t = h1.t", 1},
      {"SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h1.t = h2.t", 1},
      {"SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h1.t = h2.t COLLATE NOCASE", 1},
      {"SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h1.t = h2.t COLLATE RTRIM", 1},
      // Two keys, a key over an expression, a filter on the build table, a residual term.
      {"SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h1.k = h2.k AND h1.i = h2.i", 1},
      {"SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h1.i + 1 = h2.i", 1},
      {"SELECT h1.id, h2.rowid FROM h1, h2 WHERE h1.k = h2.k AND h1.i > 1 AND h2.r >= 1", 1},
      {"SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h1.k = h2.k AND h1.i < h2.i", 1},
      // A filtered build table: probe keys pass a Bloom filter first (integers against reals, text
      // keys as bytes; NOCASE keys bypass it).
      {"SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h1.k = h2.k WHERE h1.i = 1", 1},
      {"SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h2.r = h1.k WHERE h1.i = 1", 1},
      {"SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h2.t = h1.t WHERE h1.i = 1", 1},
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k WHERE h1.i = 1", 1},
      // Three tables: the probe loop runs again under an outer loop.
      {"SELECT h1.id, h2.rowid, h3.rowid FROM h1 JOIN h2 ON h1.k = h2.k JOIN h3 ON h3.k = h2.i", 2},
      {"SELECT h1.id, h3.rowid FROM h1, h2, h3 WHERE h3.v = h2.i AND h1.i = h3.k", 1},
      // Another join's ON term never keys this join.
      {"SELECT h1.id, h2.rowid, h3.rowid FROM h1 JOIN h2 LEFT JOIN h3 ON h1.k = h2.k", 0},
      {"SELECT h1.id, h2.rowid, h3.rowid FROM h1 JOIN h2 ON h1.i = h2.i LEFT JOIN h3 ON h3.k = h2.k", 1},
      // A correlated subquery: the build never keeps a term of the outer query.
      {"SELECT h1.id, (SELECT count(*) FROM h2 JOIN h3 ON h2.k = h3.k WHERE h3.v > h1.i) FROM h1", 1},
      {"SELECT h1.id FROM h1 WHERE EXISTS (SELECT 1 FROM h2 JOIN h3 ON h2.i = h3.v WHERE h2.k = h1.k)", 1},
      // LEFT JOIN: the build table is the preserved side; its unmatched rows come after the probe
      // loop, through the terms of the level and the body.
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k", 1},
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.t = h2.t", 1},
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k AND h2.i > 1", 1},
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k AND h1.i > 1", 1},
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k WHERE h2.r IS NULL", 1},
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k WHERE h1.i > 1 OR h2.i = 2", 1},
      {"SELECT h1.id, h2.rowid, h3.rowid FROM h3 JOIN h1 ON h3.v = h1.i LEFT JOIN h2 ON h1.k = h2.k", -1},
      {"SELECT h1.id, h2.rowid, h3.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k JOIN h3 ON h3.k = h1.i", -1},
      {"SELECT h1.id, count(h2.rowid) FROM h1 LEFT JOIN h2 ON h1.k = h2.k GROUP BY h1.id", 1},
      {"SELECT DISTINCT h1.k FROM h1 LEFT JOIN h2 ON h1.k = h2.k", 1},
      {"SELECT count(*) FROM (SELECT h1.id FROM h1 LEFT JOIN h2 ON h1.k = h2.k LIMIT 5)", 1},
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k WHERE EXISTS (SELECT 1 FROM h3 WHERE h3.k = h1.id)", -1},
      // Aggregates and DISTINCT over a hash join.
      // (lower(): which of the NOCASE-equal texts names a group depends on the row order.)
      {"SELECT lower(h2.t), count(*) FROM h1 JOIN h2 ON h1.k = h2.k GROUP BY h2.t", 1},
      {"SELECT DISTINCT h1.t FROM h1 JOIN h2 ON h1.k = h2.k", 1},
  };
  for (const auto& c : cases) {
    auto plan = f.eqp(c.sql);
    size_t n = std::count_if(plan.begin(), plan.end(), [](const std::string& l) { return l.starts_with("HASH JOIN"); });
    if (c.hash_joins > 0) {
      EXPECT_GE(n, 1u) << c.sql;
    } else if (c.hash_joins == 0) {
      EXPECT_EQ(n, 0u) << c.sql;
    }
    auto want = f.theirs(c.sql);
    auto stand_in = f.with(OptimizerChoice::StandIn, c.sql);
    auto got = f.with(OptimizerChoice::Optimizer, c.sql);
    ASSERT_EQ(got.error, "") << c.sql;
    std::sort(want.begin(), want.end());
    std::sort(got.rows.begin(), got.rows.end());
    std::sort(stand_in.rows.begin(), stand_in.rows.end());
    EXPECT_EQ(got.rows, want) << c.sql;
    EXPECT_EQ(got.rows, stand_in.rows) << c.sql;
  }
  set_hash_table_budget_cap_for_testing(0);
}

TEST(HashJoin, SameRowsAsNestedLoopAndSqlite) { same_rows_as_nested_loop_and_sqlite(0); }

// FULL OUTER JOIN runs only as a hash join: rows of either side without a partner come NULL-extended
// (NULL keys, mixed types, NOCASE, ON terms on either side, WHERE terms after the join, no key at
// all, a self-join, USING, an inner join after it), compared with libsqlite3.
void full_outer_same_rows_as_sqlite(size_t budget_cap) {
  set_hash_table_budget_cap_for_testing(budget_cap);
  IndexedFixture f(std::string(kScript) + "CREATE TABLE h4(k, v); CREATE TABLE h5(k, v); CREATE INDEX h5k ON h5(k);"
                                          "INSERT INTO h5 VALUES (1, 1), ('1', 2), (NULL, 3), (9, 4);");
  const char* cases[] = {
      "SELECT h1.id, h2.rowid FROM h1 FULL JOIN h2 ON h1.k = h2.k",
      "SELECT h1.id, h2.rowid FROM h2 FULL OUTER JOIN h1 ON h2.k = h1.k",
      "SELECT h1.id, h2.rowid FROM h1 FULL JOIN h2 ON h1.t = h2.i",
      "SELECT h1.id, h2.rowid FROM h1 FULL JOIN h2 ON h2.t = h1.t",
      "SELECT h1.id, h2.rowid FROM h1 FULL JOIN h2 ON h1.t = h2.t",
      "SELECT h1.id, h2.rowid FROM h1 FULL JOIN h2 ON h1.k = h2.k AND h1.i = h2.i",
      // ON terms on either side only decide matching; a WHERE term filters after the join.
      "SELECT h1.id, h2.rowid FROM h1 FULL JOIN h2 ON h1.k = h2.k AND h2.i > 1",
      "SELECT h1.id, h2.rowid FROM h1 FULL JOIN h2 ON h1.k = h2.k AND h1.i > 1",
      "SELECT h1.id, h2.rowid FROM h1 FULL JOIN h2 ON h1.k = h2.k AND h1.i < h2.i",
      "SELECT h1.id, h2.rowid FROM h1 FULL JOIN h2 ON h1.k = h2.k WHERE h1.i > 1 OR h1.i IS NULL",
      "SELECT h1.id, h2.rowid FROM h1 FULL JOIN h2 ON h1.k = h2.k WHERE h1.id IS NULL",
      "SELECT h1.id, h2.rowid FROM h1 FULL JOIN h2 ON h1.k = h2.k WHERE h2.r IS NULL",
      "SELECT h1.id, h2.rowid FROM h1 FULL JOIN h2 ON h1.k = h2.k WHERE h1.i = 1",
      // No equality: every pair is tried.
      "SELECT h1.id, h2.rowid FROM h1 FULL JOIN h2 ON h1.i < h2.i",
      "SELECT h1.id, h2.rowid FROM h1 FULL JOIN h2 ON 0",
      // A self-join, an empty side, an inner join after it, aggregates.
      "SELECT a.id, b.id FROM h1 AS a FULL JOIN h1 AS b ON a.k = b.i",
      "SELECT * FROM h3 FULL JOIN h4 ON h4.k = h3.k",
      "SELECT h1.id, h4.rowid FROM h1 FULL JOIN h4 ON h1.k = h4.k",
      "SELECT h1.id, h4.rowid FROM h4 FULL JOIN h1 ON h1.k = h4.k",
      "SELECT h1.id, h2.rowid, h3.rowid FROM h1 FULL JOIN h2 ON h1.k = h2.k JOIN h3 ON h3.k = h2.i",
      "SELECT h1.id, h2.rowid, h3.rowid FROM h1 FULL JOIN h2 ON h1.k = h2.k JOIN h3 ON h3.v = h1.i OR h3.k IS NULL",
      "SELECT count(*), count(h1.id), count(h2.rowid), sum(h1.i), sum(h2.i) FROM h1 FULL JOIN h2 ON h1.k = h2.k",
      "SELECT h2.i, count(*) FROM h1 FULL JOIN h2 ON h1.k = h2.k GROUP BY h2.i",
      "SELECT DISTINCT h1.k, h2.k FROM h1 FULL JOIN h2 ON h1.k = h2.k",
      "SELECT h1.id, h2.rowid FROM h1 FULL JOIN h2 ON h1.k = h2.k ORDER BY 1, 2 LIMIT 5",
      // The right side could be sought on its key (its rowid, an index): the join is hashed all
      // the same.
      "SELECT h1.id, h2.rowid FROM h2 FULL JOIN h1 ON h2.k = h1.id",
      "SELECT h1.id, h5.rowid FROM h1 FULL JOIN h5 ON h1.k = h5.k",
      // RIGHT JOIN keeps the right side's rows.
      "SELECT h1.id, h2.rowid FROM h1 RIGHT JOIN h2 ON h1.k = h2.k",
      // USING and NATURAL: the merged key column reads whichever side is not NULL, wherever it is
      // named.
      "SELECT k, h2.rowid, h3.rowid FROM h2 FULL JOIN h3 USING (k)",
      "SELECT * FROM h3 FULL JOIN h2 USING (k)",
      "SELECT k, h3.v FROM h2 NATURAL FULL JOIN h3",
      "SELECT h2.rowid, h3.rowid FROM h2 FULL JOIN h3 USING (k) WHERE k = 3 OR k = '1'",
      "SELECT k, count(*) FROM h2 FULL JOIN h3 USING (k) GROUP BY k",
      "SELECT k FROM h2 FULL JOIN h3 USING (k) ORDER BY k LIMIT 3",
  };
  for (const char* sql : cases) {
    auto plan = f.eqp(sql);
    if (std::string_view(sql).find("FULL") != std::string_view::npos) {
      EXPECT_TRUE(std::any_of(plan.begin(), plan.end(), [](const std::string& l) { return l.starts_with("HASH JOIN"); }))
          << sql;
    }
    f.check(sql, false);
  }
  set_hash_table_budget_cap_for_testing(0);
}

TEST(HashJoin, FullOuterSameRowsAsSqlite) { full_outer_same_rows_as_sqlite(0); }
TEST(HashJoin, FullOuterSameRowsWhenSpilling) { full_outer_same_rows_as_sqlite(64); }

// The build rows carry every column the query reads of the build table (the rowid alias, long
// texts and blobs) into the match, the NULL-extended rows of outer joins and the grace pass;
// nothing reads the build table again. (Generated columns: the differential corpus.)
void build_columns_same_as_sqlite(size_t budget_cap) {
  set_hash_table_budget_cap_for_testing(budget_cap);
  std::string script =
      "CREATE TABLE g1(id INTEGER PRIMARY KEY, k, a TEXT, b TEXT, c INTEGER, w BLOB);"
      "CREATE TABLE g2(k, v);"
      "INSERT INTO g1(id, k, a, w) VALUES (1, 1, 'one', x'00ff'), (2, 2, NULL, NULL), (3, NULL, 'three', x''),"
      " (4, 4, 'four', zeroblob(300)), (5, '1', 'uno', x'01'), (6, 1.0, 'x', NULL);"
      "UPDATE g1 SET b = a || '!', c = k * 2;"
      "INSERT INTO g2 VALUES (1, 'p'), (1, 'q'), (3, 'r'), (NULL, 's'), (4.0, 't'), ('4', 'u');";
  for (int i = 0; i < 40; ++i)
    script += fmt::format("INSERT INTO g1(k, a, b, w) VALUES ({}, '{}', 'b{}', randomblob({}));", i % 7,
                          std::string(50 + i, 'z'), i, i);
  IndexedFixture f(script);
  const char* cases[] = {
      "SELECT g1.id, g1.k, g1.a, g1.b, g1.c, length(g1.w), g2.v FROM g1 JOIN g2 ON g1.k = g2.k",
      "SELECT g1.*, g2.v FROM g2 JOIN g1 ON g2.k = g1.k",
      "SELECT g1.rowid, g1.b, hex(g1.w), g2.v FROM g1 LEFT JOIN g2 ON g1.k = g2.k",
      "SELECT g1.id, g1.b, g1.c, g2.v FROM g1 LEFT JOIN g2 ON g1.k = g2.k WHERE g2.v IS NULL OR g1.c > 2",
      "SELECT g1.id, g1.a, g1.c, g2.rowid, g2.v FROM g1 FULL JOIN g2 ON g1.k = g2.k",
      "SELECT g1.b, g2.v FROM g1 FULL JOIN g2 ON g1.k = g2.k AND g1.a <> 'uno' WHERE g1.id IS NULL OR g1.b IS NOT NULL",
      "SELECT g1.a, count(*), max(g1.c), group_concat(g2.v) FROM g1 JOIN g2 ON g1.k = g2.k GROUP BY g1.a",
      "SELECT g2.v, g1.b FROM g1 JOIN g2 ON g1.k = g2.k WHERE g2.v IN (SELECT v FROM g2 WHERE v > 'p')",
  };
  for (const char* sql : cases) {
    auto plan = f.eqp(sql);
    EXPECT_TRUE(std::any_of(plan.begin(), plan.end(), [](const std::string& l) { return l.starts_with("HASH JOIN"); }))
        << sql;
    f.check(sql, false);
  }
  set_hash_table_budget_cap_for_testing(0);
}

TEST(HashJoin, BuildRowsCarryTheirColumns) { build_columns_same_as_sqlite(0); }
TEST(HashJoin, BuildRowsCarryTheirColumnsWhenSpilling) { build_columns_same_as_sqlite(256); }

// A build table sought through the tables before it, or linked to them by a term other than an
// equality, has its rows joined with them first into a materialized input; the hash join stands
// in for all of those tables, whose columns come with the build rows. Inside a correlated
// subquery the input never keeps a term of the outer query (it is built once per execution).
void materialized_build_input_same_as_sqlite(size_t budget_cap) {
  set_hash_table_budget_cap_for_testing(budget_cap);
  IndexedFixture f(
      "CREATE TABLE ma(id INTEGER PRIMARY KEY, x, g TEXT);"
      "CREATE TABLE mb(id INTEGER PRIMARY KEY, y, k, w TEXT);"
      "CREATE TABLE mc(k, v);"
      "CREATE TABLE md(y, z);"
      "CREATE INDEX md_y ON md(y);"
      "CREATE TABLE me(id INTEGER PRIMARY KEY, y, k, w TEXT);"
      "CREATE INDEX me_y ON me(y);"
      "INSERT INTO ma VALUES (1, 1, 'a'), (2, 5, 'b'), (3, NULL, 'c'), (4, 3, 'd'), (5, '2', 'e');"
      "INSERT INTO mb VALUES (1, 2, 1, 'p'), (2, 6, 2, 'q'), (3, 4, NULL, 'r'), (4, 1, 3, 's'), (5, 9, 1, 't'), (6, 3, '1', 'u'), (7, NULL, 2, 'v');"
      "INSERT INTO mc VALUES (1, 'one'), (2, 'two'), (3, 'three'), (1.0, 'uno'), (NULL, 'nul'), ('2', 'dos');"
      "INSERT INTO md VALUES (1, 'z1'), (2, 'z2'), (3, 'z3'), (4, 'z4'), (5, 'z5'), (6, 'z6');"
      "INSERT INTO me SELECT * FROM mb;"
  );
  struct Case {
    const char* sql;
    bool materialized;
  } cases[] = {
      // (+mc.k: a key no automatic index serves.)
      {"SELECT ma.id, me.id, mc.v FROM ma, me, mc WHERE ma.x = me.y AND me.k = mc.k + 0 AND ma.g = 'b'", true},
      {"SELECT ma.g, me.w, mc.v, me.rowid, ma.rowid FROM ma JOIN me ON ma.x = me.y JOIN mc ON mc.k || '' = me.k", true},
      {"SELECT ma.g, me.w, mc.v FROM ma JOIN me ON ma.x = me.y AND me.w <> 'q' JOIN mc ON +mc.k = me.k AND mc.v <> ma.g WHERE ma.id > 1", true},
      // Cheaper without: the build table's own hash join, or a seek keyed by the outer row.
      {"SELECT count(*), sum(ma.id), sum(length(mc.v)) FROM ma, mb, mc WHERE ma.x <= mb.y AND mb.k = +mc.k AND mc.v > 'a' AND ma.id IN (1, 4)", false},
      {"SELECT ma.id, mb.id, mc.v FROM ma, mb, mc WHERE ma.x < mb.y AND mb.k = +mc.k AND ma.id = 2", false},
      {"SELECT md.z, me.w, mc.v FROM md, me, mc WHERE md.y = me.y AND me.k = +mc.k AND md.z = 'z3'", true},
      // Inside a correlated subquery: the terms reading the outer row are tested after the match.
      {"SELECT ma.id, (SELECT count(*) FROM md, me, mc WHERE md.y = me.y AND me.k = +mc.k AND md.z > ma.g) FROM ma", true},
      {"SELECT ma.id, (SELECT count(*) FROM md, me, mc WHERE md.y = me.y AND me.k = +mc.k AND me.y < ma.x) FROM ma", true},
      {"SELECT ma.id, (SELECT count(*) FROM md, me, mc WHERE md.y = me.y + ma.x AND me.k = +mc.k) FROM ma", false},
  };
  for (const auto& c : cases) {
    auto plan = f.eqp(c.sql);
    const bool m = std::any_of(plan.begin(), plan.end(),
                               [](const std::string& l) { return l.starts_with("MATERIALIZE hash build input"); });
    EXPECT_EQ(m, c.materialized) << c.sql << "\n" << fmt::format("{}", fmt::join(plan, "\n"));
    f.check(c.sql, false);
  }
  set_hash_table_budget_cap_for_testing(0);
}

TEST(HashJoin, MaterializedBuildInput) { materialized_build_input_same_as_sqlite(0); }
TEST(HashJoin, MaterializedBuildInputWhenSpilling) { materialized_build_input_same_as_sqlite(128); }

// A LEFT JOIN's hash join inside the loop nest: the tables after the probe table run again, as a
// subroutine, for the build rows no probe row matched; under an outer loop each pass keeps its
// own matched flags. A semi or anti join after it that abandons the probe row returns from the
// subroutine (the unmatched build rows run it too: jumping to the probe loop's next row from there
// looped for ever); subqueries anywhere in the query keep their values for the unmatched rows.
void left_hash_join_in_the_nest(size_t budget_cap) {
  set_hash_table_budget_cap_for_testing(budget_cap);
  IndexedFixture f(std::string(kScript) + "CREATE TABLE h4(k, v); INSERT INTO h4 VALUES (1, 'a'), (2, 'b'), (NULL, 'c'), (3, 'd');");
  struct Case {
    const char* sql;
    int hashed;  // 1: the plan must hash, 0: it must not, -1: either
  } cases[] = {
      {"SELECT h1.id, h2.rowid, h3.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k JOIN h3 ON h3.k = h1.i", 1},
      {"SELECT h1.id, h2.rowid, h3.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k JOIN h3 ON h3.v = h2.i", 1},
      {"SELECT h1.id, h2.rowid, h3.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k LEFT JOIN h3 ON h3.k = h2.i", 1},
      {"SELECT h1.id, h2.rowid, h3.rowid, h4.v FROM h1 LEFT JOIN h2 ON h1.k = h2.k JOIN h3 ON h3.k = h1.i "
       "LEFT JOIN h4 ON h4.k = h3.v", 1},
      {"SELECT h3.rowid, h1.id, h2.rowid, h4.v FROM h3 JOIN h1 ON h3.v = h1.i LEFT JOIN h2 ON h1.k = h2.k "
       "JOIN h4 ON h4.k = h3.k", 1},
      {"SELECT h1.id, count(h2.rowid), count(h3.rowid) FROM h1 LEFT JOIN h2 ON h1.k = h2.k JOIN h3 ON h3.k = h1.i "
       "GROUP BY h1.id", 1},
      {"SELECT h1.id, h2.rowid, h3.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k JOIN h3 ON h3.k = h1.i "
       "ORDER BY 3, 1, 2 LIMIT 4", 1},
      // Semi and anti joins after the probe table, abandoning the build row's or the probe row's
      // turn; the unmatched build rows (probe row NULL) go through them too.
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k WHERE EXISTS (SELECT 1 FROM h3 WHERE h3.k = h1.i)", 1},
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k WHERE NOT EXISTS (SELECT 1 FROM h3 WHERE h3.v = h1.i)", 1},
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k WHERE NOT EXISTS (SELECT 1 FROM h3 WHERE h3.k = h2.i)", -1},
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k WHERE EXISTS (SELECT 1 FROM h3 WHERE h3.k = h2.i)", -1},
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k "
       "WHERE EXISTS (SELECT 1 FROM h3 WHERE h3.v = h1.i) AND NOT EXISTS (SELECT 1 FROM h4 WHERE h4.k = h2.i)", -1},
      {"SELECT h1.id, h2.rowid, h3.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k JOIN h3 ON h3.k = h1.i "
       "WHERE NOT EXISTS (SELECT 1 FROM h4 WHERE h4.k = h3.v)", 1},
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k "
       "WHERE NOT EXISTS (SELECT 1 FROM h3 WHERE h3.k = h2.i) ORDER BY 1, 2 LIMIT 3", -1},
      // Subqueries: uncorrelated ones in the probe level's terms, a correlated one reading a later
      // table, one in the result columns.
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k WHERE h2.i IS NULL OR h2.i < (SELECT max(v) FROM h3)", 1},
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k WHERE coalesce(h2.i, 4) IN (SELECT v FROM h3)", 1},
      {"SELECT h1.id, h2.rowid, (SELECT count(*) FROM h4) FROM h1 LEFT JOIN h2 ON h1.k = h2.k", 1},
      {"SELECT h1.id, h2.rowid, h3.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k JOIN h3 ON h3.k = h1.i "
       "WHERE h3.v > (SELECT count(*) FROM h4 WHERE h4.k = h3.k)", -1},
      // A correlated subquery reading the build or probe table keeps the nested loop.
      {"SELECT h1.id, h2.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k WHERE h1.i >= (SELECT count(*) FROM h4 WHERE h4.k = h1.k)", 0},
      {"SELECT h1.id, h2.rowid, (SELECT h4.v FROM h4 WHERE h4.k = h2.i) FROM h1 LEFT JOIN h2 ON h1.k = h2.k", 0},
  };
  for (const auto& c : cases) {
    auto plan = f.eqp(c.sql);
    const bool hashed = std::any_of(plan.begin(), plan.end(), [](const std::string& l) { return l.starts_with("HASH JOIN"); });
    if (c.hashed >= 0) { EXPECT_EQ(hashed, c.hashed == 1) << c.sql << "\n" << fmt::format("{}", fmt::join(plan, "\n")); }
    if (std::string_view(c.sql).find("LIMIT") != std::string_view::npos) {
      f.check(c.sql, true);
      continue;
    }
    f.check(c.sql, false);
    auto stand_in = f.with(OptimizerChoice::StandIn, c.sql);
    auto got = f.with(OptimizerChoice::Optimizer, c.sql);
    std::sort(got.rows.begin(), got.rows.end());
    std::sort(stand_in.rows.begin(), stand_in.rows.end());
    EXPECT_EQ(got.rows, stand_in.rows) << c.sql;
  }
  set_hash_table_budget_cap_for_testing(0);
}

TEST(HashJoin, LeftJoinInsideTheNest) { left_hash_join_in_the_nest(0); }
TEST(HashJoin, LeftJoinInsideTheNestWhenSpilling) { left_hash_join_in_the_nest(64); }

// What a FULL OUTER JOIN cannot run as: a clear error, never wrong rows.
TEST(HashJoin, FullOuterRefusals) {
  IndexedFixture f(kScript);
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"SELECT h1.id FROM h1 FULL JOIN h2 ON h1.k = h2.k LEFT JOIN h3 ON h3.k = h2.k",
       "FULL OUTER JOIN chaining is not yet supported"},
      {"SELECT h1.id FROM h1 FULL JOIN h2 ON h1.k = h2.k FULL JOIN h3 ON h3.k = h2.k",
       "FULL OUTER JOIN chaining is not yet supported"},
      // The left side of a FULL OUTER JOIN is the whole join before it, not one table of it.
      {"SELECT h1.id FROM h3 JOIN h1 ON h3.v = h1.i FULL JOIN h2 ON h1.k = h2.k",
       "FULL OUTER JOIN chaining is not yet supported"},
      {"SELECT h1.id FROM h1 FULL JOIN h2 ON h1.k = h2.k WHERE h1.i = (SELECT max(v) FROM h3 WHERE h3.k = h2.k)",
       "FULL OUTER JOIN is not supported with correlated subqueries that reference the joined tables"},
  };
  for (const auto& c : cases) {
    auto got = f.ours(c.sql);
    EXPECT_NE(got.error.find(c.error), std::string::npos) << c.sql << ": " << got.error;
  }
}

// The same with a memory budget of a few rows: build tables and DISTINCT sets write partitions to
// disk and read them back.
TEST(HashJoin, SameRowsWhenSpilling) { same_rows_as_nested_loop_and_sqlite(64); }

// A larger build through a tiny budget: inner and LEFT joins, DISTINCT, and a probe loop run again
// for every outer row.
TEST(HashJoin, LargeBuildSpills) {
  std::string script = "BEGIN; CREATE TABLE big(id INTEGER PRIMARY KEY, k, s TEXT); CREATE TABLE pr(k, v);"
                       "CREATE TABLE o(n);";
  for (int i = 0; i < 600; ++i)
    script += fmt::format("INSERT INTO big VALUES ({}, {}, '{}');", i, i % 97 == 0 ? "NULL" : std::to_string(i % 150),
                          i % 2 ? "Text" + std::to_string(i % 40) : "TEXT" + std::to_string(i % 40));
  for (int i = 0; i < 400; ++i) script += fmt::format("INSERT INTO pr VALUES ({}, {});", (i * 7) % 170, i);
  script += "INSERT INTO o VALUES (1), (2), (3); COMMIT;";
  set_hash_table_budget_cap_for_testing(4096);
  IndexedFixture f(script);
  const char* cases[] = {
      "SELECT big.id, pr.v FROM big JOIN pr ON big.k = pr.k",
      "SELECT big.id, pr.v FROM big LEFT JOIN pr ON big.k = pr.k",
      "SELECT o.n, big.id, pr.v FROM o, big, pr WHERE big.k = pr.k AND pr.v % 3 = o.n - 1",
      "SELECT DISTINCT s FROM big",
      "SELECT DISTINCT s COLLATE NOCASE FROM big",
      "SELECT DISTINCT big.k, pr.v % 5 FROM big JOIN pr ON big.k = pr.k",
  };
  for (const char* sql : cases) {
    f.check(sql, false);
    auto stand_in = f.with(OptimizerChoice::StandIn, sql);
    auto got = f.with(OptimizerChoice::Optimizer, sql);
    std::sort(got.rows.begin(), got.rows.end());
    std::sort(stand_in.rows.begin(), stand_in.rows.end());
    EXPECT_EQ(got.rows, stand_in.rows) << sql;
  }
  for (const char* sql : {cases[0], cases[1], cases[2]}) {
    auto plan = f.eqp(sql);
    EXPECT_TRUE(std::any_of(plan.begin(), plan.end(), [](const std::string& l) { return l.starts_with("HASH JOIN"); }))
        << sql;
  }
  set_hash_table_budget_cap_for_testing(0);
}

// Under a back end that holds every read and write until it is stepped (spill writes and reads
// included), every hash join and hash DISTINCT that spills stops for its I/O and resumes: the rows
// are those of the back end that completes at once, and libsqlite3's.
TEST(HashJoin, SpillingUnderAPendingBackEndGivesTheSameRows) {
  std::string script = std::string(kScript) + "CREATE TABLE big(id INTEGER PRIMARY KEY, k, s TEXT); CREATE TABLE pr(k, v);"
                       "CREATE TABLE o(n); CREATE TABLE h4(k, v);";
  for (int i = 0; i < 400; ++i)
    script += fmt::format("INSERT INTO big VALUES ({}, {}, '{}');", i, i % 97 == 0 ? "NULL" : std::to_string(i % 150),
                          i % 2 ? "Text" + std::to_string(i % 40) : "TEXT" + std::to_string(i % 40));
  for (int i = 0; i < 300; ++i) script += fmt::format("INSERT INTO pr VALUES ({}, {});", (i * 7) % 170, i);
  script += "INSERT INTO o VALUES (1), (2), (3); INSERT INTO h4 VALUES (1, 'a'), (2, 'b'), (NULL, 'c'), (3, 'd');";
  const char* cases[] = {
      "SELECT big.id, pr.v FROM big JOIN pr ON big.k = pr.k",
      "SELECT big.id, pr.v FROM big LEFT JOIN pr ON big.k = pr.k",
      "SELECT big.id, pr.v FROM big FULL JOIN pr ON big.k = pr.k",
      "SELECT o.n, big.id, pr.v FROM o, big, pr WHERE big.k = pr.k AND pr.v % 3 = o.n - 1",
      "SELECT big.id, pr.v FROM big LEFT JOIN pr ON big.k = pr.k WHERE NOT EXISTS (SELECT 1 FROM o WHERE o.n = big.id % 5)",
      "SELECT DISTINCT s COLLATE NOCASE FROM big",
      "SELECT DISTINCT big.k, pr.v % 5 FROM big JOIN pr ON big.k = pr.k",
      "SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h2.t = h1.t",
      "SELECT h1.id, h2.rowid, h3.rowid FROM h1 LEFT JOIN h2 ON h1.k = h2.k JOIN h3 ON h3.k = h1.i",
      "SELECT h1.id, (SELECT count(*) FROM h2, h3 WHERE h2.i = h3.v AND h3.k > h1.i) FROM h1",
  };
  set_hash_table_budget_cap_for_testing(256);
  IndexedFixture held(script, true), at_once(script);
  for (const char* sql : cases) {
    auto plan = held.eqp(sql);
    auto want = at_once.theirs(sql);
    auto plain = at_once.with(OptimizerChoice::Optimizer, sql);
    auto got = held.with(OptimizerChoice::Optimizer, sql);
    ASSERT_EQ(got.error, "") << sql;
    ASSERT_EQ(plain.error, "") << sql;
    std::sort(want.begin(), want.end());
    std::sort(plain.rows.begin(), plain.rows.end());
    std::sort(got.rows.begin(), got.rows.end());
    EXPECT_EQ(got.rows, plain.rows) << sql << "\n" << fmt::format("{}", fmt::join(plan, "\n"));
    EXPECT_EQ(got.rows, want) << sql;
  }
  auto* fault = dynamic_cast<FaultIO*>(held.run_io.get());
  ASSERT_NE(fault, nullptr);
  EXPECT_GT(fault->count(FaultIO::Op::Write), 20u) << "the only writes are spill writes";
  set_hash_table_budget_cap_for_testing(0);
}

// The build runs once per execution, before the probe loop; the probe's next match comes from
// HashNext.
TEST(HashJoin, ProgramShape) {
  IndexedFixture f(kScript);
  auto ops = f.opcodes("SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h1.k = h2.k");
  auto at = [&](const char* name, size_t from = 0) {
    return static_cast<size_t>(std::find(ops.begin() + static_cast<std::ptrdiff_t>(from), ops.end(), name) - ops.begin());
  };
  const size_t once = at("Once"), build = at("HashBuild"), fin = at("HashBuildFinalize"), probe = at("HashProbe");
  ASSERT_LT(probe, ops.size());
  EXPECT_LT(once, build);
  EXPECT_LT(build, fin);
  EXPECT_LT(fin, probe);
  EXPECT_LT(at("Rewind", fin), probe);
  EXPECT_LT(probe, at("HashNext"));
  EXPECT_EQ(at("Filter"), ops.size());
  // A match reads the build row's columns from the hash table: the only SeekRowid is the grace
  // pass's re-read of a set-aside probe row.
  ops = f.opcodes("SELECT h1.t, h1.i, h2.t FROM h1 JOIN h2 ON h1.k = h2.k");
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "SeekRowid"), 1) << fmt::format("{}", fmt::join(ops, " "));
  EXPECT_LT(at("HashGraceNextProbe"), at("SeekRowid"));
  // A filtered build: FilterAdd after HashBuild, Filter right before HashProbe (and the probe
  // rowid it keeps for the grace pass); none for NOCASE keys.
  ops = f.opcodes("SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h1.k = h2.k WHERE h1.i = 1");
  ASSERT_LT(at("FilterAdd"), ops.size());
  EXPECT_EQ(at("FilterAdd"), at("HashBuild") + 1);
  EXPECT_EQ(at("Filter") + 2, at("HashProbe"));
  EXPECT_EQ(at("RowId", at("Filter")), at("Filter") + 1);
  ops = f.opcodes("SELECT h1.id, h2.rowid FROM h1 JOIN h2 ON h2.t = h1.t WHERE h1.i = 1");
  EXPECT_EQ(at("FilterAdd"), ops.size());
}

}  // namespace
}  // namespace vantu::core
