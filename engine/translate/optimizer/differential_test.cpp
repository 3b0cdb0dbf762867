// The optimizer against the stand-in (full scans in FROM order, every term tested, every ORDER BY
// sorted) and libsqlite3 on a generated corpus: joins (inner and LEFT) over tables with rowid
// aliases, single and multi-column indexes (one descending, one NOCASE), and WHERE clauses of
// equalities, ranges, BETWEEN, IN lists, IS NULL and column-to-column comparisons over values of
// every storage class, and correlated [NOT] EXISTS subqueries; a table without indexes gets
// automatic ones. Every statement must give
// libsqlite3's rows; ordered statements in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/translate/optimizer/optimizer_test_fixture.hpp"

namespace vantu::core {
namespace {

using optimizer_testing::IndexedFixture;
using plan::OptimizerChoice;

struct Rng {
  uint64_t s;
  uint64_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 33;
  }
  size_t pick(size_t n) { return static_cast<size_t>(next() % n); }
  template <class T>
  const T& one(const std::vector<T>& v) {
    return v[pick(v.size())];
  }
};

const char* kSchema =
    "CREATE TABLE t1(a INTEGER PRIMARY KEY, b INTEGER, c TEXT, d REAL);"
    "CREATE INDEX t1_b ON t1(b);"
    "CREATE INDEX t1_cb ON t1(c, b DESC);"
    "CREATE TABLE t2(x INTEGER, y TEXT COLLATE NOCASE, z);"
    "CREATE INDEX t2_x ON t2(x);"
    "CREATE INDEX t2_y ON t2(y);"
    "CREATE INDEX t2_zx ON t2(z, x);"
    "CREATE TABLE t3(p, q NUMERIC);"
    "CREATE INDEX t3_q ON t3(q);"
    "CREATE TABLE t4(m INTEGER, n TEXT);";

std::string value(Rng& r) {
  static const std::vector<std::string> odd = {"NULL", "'5'", "'abc'", "'A'", "'a'", "2.5", "x'01'", "-1", "' 7'"};
  if (r.pick(4) == 0) return r.one(odd);
  return std::to_string(static_cast<int64_t>(r.pick(12)));
}

std::string data_script() {
  Rng r{7};
  std::string s = kSchema;
  for (int i = 1; i <= 60; ++i)
    s += fmt::format("INSERT INTO t1 VALUES ({}, {}, {}, {});", i, value(r), value(r), value(r));
  for (int i = 0; i < 60; ++i) s += fmt::format("INSERT INTO t2 VALUES ({}, {}, {});", value(r), value(r), value(r));
  for (int i = 0; i < 40; ++i) s += fmt::format("INSERT INTO t3 VALUES ({}, {});", value(r), value(r));
  for (int i = 0; i < 40; ++i) s += fmt::format("INSERT INTO t4 VALUES ({}, {});", value(r), value(r));
  return s;
}

struct TableDef {
  const char* name;
  std::vector<const char*> cols;
};
const std::vector<TableDef> kTables = {
    {"t1", {"a", "b", "c", "d", "rowid"}},
    {"t2", {"x", "y", "z"}},
    {"t3", {"p", "q"}},
    {"t4", {"m", "n"}},
};

struct Query {
  std::string sql;
  bool ordered = false;
};

// `ors`: WHERE and ON terms may also be ORs of comparisons (operands that are themselves ANDs too).
Query generate(Rng& r, bool ors = false) {
  const size_t n = 1 + r.pick(3);
  std::vector<size_t> tabs;
  std::vector<std::string> aliases;
  for (size_t i = 0; i < n; ++i) {
    tabs.push_back(r.pick(kTables.size()));
    aliases.push_back(fmt::format("s{}", i));
  }
  auto col = [&](size_t i) { return aliases[i] + "." + r.one(kTables[tabs[i]].cols); };
  auto atom = [&](size_t i) -> std::string {
    static const std::vector<std::string> ops = {"=", "=", "<", "<=", ">", ">=", "!=", "IS"};
    switch (r.pick(8)) {
      case 0: return fmt::format("{} BETWEEN {} AND {}", col(i), value(r), value(r));
      case 1: return fmt::format("{} IN ({}, {}, {})", col(i), value(r), value(r), value(r));
      case 2: return fmt::format("{} IS NULL", col(i));
      case 3: return fmt::format("{} {} {}", value(r), r.one(ops), col(i));
      case 4:
        if (i > 0) return fmt::format("{} {} {}", col(i), r.one(ops), col(r.pick(i)));
        [[fallthrough]];
      default: return fmt::format("{} {} {}", col(i), r.one(ops), value(r));
    }
  };
  // An OR of comparisons on one table (its operands may be ANDs), or on two tables.
  // `visible`: the tables the term may read (an ON clause sees only the tables up to its own).
  auto disjunction = [&](size_t i, size_t visible) {
    std::string out = "(" + atom(i);
    const size_t n_ops = 2 + r.pick(2);
    for (size_t k = 1; k < n_ops; ++k) {
      const size_t j = r.pick(4) == 0 ? r.pick(visible) : i;
      out += " OR " + (r.pick(3) == 0 ? "(" + atom(j) + " AND " + atom(r.pick(visible)) + ")" : atom(j));
    }
    return out + ")";
  };
  auto term = [&](size_t i, size_t visible) { return ors && r.pick(2) ? disjunction(i, visible) : atom(i); };
  std::string from = std::string(kTables[tabs[0]].name) + " " + aliases[0];
  std::vector<std::string> where;
  for (size_t i = 1; i < n; ++i) {
    const bool left = r.pick(4) == 0;
    std::string on = fmt::format("{} = {}", col(i), col(r.pick(i)));
    if (ors && r.pick(2)) on = fmt::format("({} OR {} = {})", on, col(i), col(r.pick(i)));
    if (r.pick(3) == 0) on += " AND " + term(i, i + 1);
    from += fmt::format(" {} {} {} ON {}", left ? "LEFT JOIN" : "JOIN", kTables[tabs[i]].name, aliases[i], on);
  }
  const size_t terms = r.pick(4);
  for (size_t k = 0; k < terms; ++k) where.push_back(term(r.pick(n), n));
  if (r.pick(4) == 0) {
    // A correlated [NOT] EXISTS, which may run as a semi or anti join.
    const TableDef& inner = kTables[r.pick(kTables.size())];
    std::string sub = fmt::format("{}EXISTS (SELECT 1 FROM {} e WHERE e.{} = {}", r.pick(2) ? "NOT " : "", inner.name,
                                  r.one(inner.cols), col(r.pick(n)));
    if (r.pick(2)) sub += fmt::format(" AND e.{} {} {}", r.one(inner.cols), r.pick(2) ? ">" : "=", value(r));
    where.push_back(sub + ")");
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i)
    for (const char* c : kTables[tabs[i]].cols) out.push_back(aliases[i] + "." + c);
  Query q;
  q.sql = "SELECT ";
  for (size_t k = 0; k < out.size(); ++k) q.sql += (k ? ", " : "") + out[k];
  q.sql += " FROM " + from;
  for (size_t k = 0; k < where.size(); ++k) q.sql += (k ? " AND " : " WHERE ") + where[k];
  const size_t order = r.pick(3);
  if (order == 1 && n == 1 && tabs[0] == 0) {
    // An index column and the rowid: a total order an index can deliver.
    const char* dir = r.pick(2) ? " DESC" : "";
    q.sql += fmt::format(" ORDER BY {}.{}{}, {}.a{}", aliases[0], r.pick(2) ? "b" : "c", dir, aliases[0], dir);
    q.ordered = true;
  } else if (order == 2) {
    // Every output column: a total order of the rows.
    std::vector<std::string> keys = out;
    for (size_t k = keys.size(); k > 1; --k) std::swap(keys[k - 1], keys[r.pick(k)]);
    // y is NOCASE: ordered by its bytes, rows that differ only in letter case keep a fixed order.
    for (size_t k = 0; k < keys.size(); ++k)
      q.sql += (k ? ", " : " ORDER BY ") + keys[k] + (keys[k].ends_with(".y") ? " COLLATE BINARY" : "") +
               (r.pick(2) ? " DESC" : "");
    q.ordered = true;
  }
  if (q.ordered && r.pick(3) == 0) q.sql += fmt::format(" LIMIT {}", 1 + r.pick(8));
  return q;
}

TEST(OptimizerDifferential, GeneratedJoinsAndWhereClauses) {
  IndexedFixture f(data_script());
  Rng r{static_cast<uint64_t>(std::getenv("DIFF_SEED") ? std::atoll(std::getenv("DIFF_SEED")) : 2026)};
  size_t compared = 0;
  for (int i = 0; i < (std::getenv("DIFF_N") ? std::atoi(std::getenv("DIFF_N")) : 700); ++i) {
    Query q = generate(r);
    auto want = f.theirs(q.sql);
    auto stand_in = f.with(OptimizerChoice::StandIn, q.sql);
    auto got = f.with(OptimizerChoice::Optimizer, q.sql);
    ASSERT_EQ(got.error, stand_in.error) << q.sql;
    if (!stand_in.error.empty()) continue;  // a statement the emitters cannot run yet
    if (!q.ordered) {
      std::sort(want.begin(), want.end());
      std::sort(got.rows.begin(), got.rows.end());
      std::sort(stand_in.rows.begin(), stand_in.rows.end());
    }
    // The stand-in is the oracle of what the emitters produce; where it already differs from
    // libsqlite3 (an emitter matter, not an access-path one) the optimizer must still agree with it.
    EXPECT_EQ(got.rows, stand_in.rows == want ? want : stand_in.rows) << q.sql;
    ++compared;
  }
  EXPECT_GT(compared, 600u);
}

// The same comparison against the stand-in and libsqlite3 with OR terms in WHERE and ON clauses,
// many of which read a table through several indexes (inner tables of joins included).
TEST(OptimizerDifferential, GeneratedOrTerms) {
  IndexedFixture f(data_script());
  Rng r{static_cast<uint64_t>(std::getenv("DIFF_SEED") ? std::atoll(std::getenv("DIFF_SEED")) : 4049)};
  size_t compared = 0, multi = 0;
  for (int i = 0; i < (std::getenv("DIFF_N") ? std::atoi(std::getenv("DIFF_N")) : 500); ++i) {
    Query q = generate(r, true);
    auto want = f.theirs(q.sql);
    auto stand_in = f.with(OptimizerChoice::StandIn, q.sql);
    auto got = f.with(OptimizerChoice::Optimizer, q.sql);
    ASSERT_EQ(got.error, stand_in.error) << q.sql;
    if (!stand_in.error.empty()) continue;
    for (const auto& line : f.eqp(q.sql)) multi += line.starts_with("MULTI-INDEX");
    if (!q.ordered) {
      std::sort(want.begin(), want.end());
      std::sort(got.rows.begin(), got.rows.end());
      std::sort(stand_in.rows.begin(), stand_in.rows.end());
    }
    EXPECT_EQ(got.rows, stand_in.rows == want ? want : stand_in.rows) << q.sql;
    ++compared;
  }
  EXPECT_GT(compared, 400u);
  EXPECT_GT(multi, 50u);
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

// Join search bounds: exhaustive up to 12 tables, greedy beyond, 64 tables at most; a chain of
// rowid links written in a scrambled order must still be read through rowid seeks and give
// libsqlite3's rows.
TEST(OptimizerDifferential, JoinSearchBounds) {
  std::string script;
  for (int i = 0; i < 65; ++i)
    script += fmt::format("CREATE TABLE c{0}(a INTEGER PRIMARY KEY, b INTEGER); INSERT INTO c{0} VALUES (1, 2), "
                          "(2, 3), (3, 1), (4, NULL);",
                          i);
  IndexedFixture f(script);
  auto chain = [](int n) {
    // c0.b = c1.a, c1.b = c2.a, ...: FROM lists the tables backwards.
    std::string from, where;
    for (int i = n - 1; i >= 0; --i) from += fmt::format("{}c{}", i == n - 1 ? "" : ", ", i);
    for (int i = 0; i + 1 < n; ++i) where += fmt::format("{}c{}.b = c{}.a", i ? " AND " : "", i, i + 1);
    return fmt::format("SELECT c0.a, c{}.b FROM {} WHERE {}", n - 1, from, where);
  };
  struct Case {
    int tables;
    const char* error;
  } cases[] = {{2, ""}, {12, ""}, {13, ""}, {40, ""}, {64, ""}, {65, "Parse error: Only up to 64 tables can be joined"}};
  for (const auto& c : cases) {
    const std::string sql = chain(c.tables);
    auto got = f.ours(sql);
    EXPECT_EQ(got.error, c.error) << c.tables;
    if (*c.error) continue;
    auto want = f.theirs(sql);
    std::sort(want.begin(), want.end());
    std::sort(got.rows.begin(), got.rows.end());
    EXPECT_EQ(got.rows, want) << c.tables;
    // Every table but the first of the plan is reached through its rowid.
    auto plan = f.eqp(sql);
    ASSERT_EQ(plan.size(), static_cast<size_t>(c.tables)) << c.tables;
    for (size_t i = 1; i < plan.size(); ++i) EXPECT_NE(plan[i].find("INTEGER PRIMARY KEY"), std::string::npos) << plan[i];
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

// Statements where a seek could go wrong in ways a generated corpus meets rarely.
TEST(OptimizerDifferential, SeekEdgeCases) {
  IndexedFixture f(
      "CREATE TABLE a(id INTEGER PRIMARY KEY, k INTEGER, s TEXT);"
      "CREATE TABLE b(x INTEGER, y TEXT COLLATE NOCASE, z INTEGER);"
      "CREATE INDEX b_x ON b(x); CREATE INDEX b_y ON b(y);"
      "INSERT INTO a VALUES (1, 2, 'A'), (2, 9, 'a'), (3, NULL, 'b'), (4, 1, NULL);"
      "INSERT INTO b VALUES (NULL, 'a', 0), (NULL, 'B', 1), (1, 'A', NULL), (2, NULL, 3), (9, 'b', 4);");
  const char* cases[] = {
      // The NULL row of an outer-joined table keys no seek, even through its rowid.
      "SELECT a1.id, a2.id, b.z FROM a a1 LEFT JOIN a a2 ON a2.id = a1.k LEFT JOIN b ON b.x = a2.id",
      "SELECT a1.id, b.z FROM a a1 LEFT JOIN a a2 ON a2.id = a1.k LEFT JOIN b ON b.x = a2.rowid WHERE b.x IS NULL",
      // WHERE terms on an outer table filter after its NULL row; masking keeps the join outer.
      "SELECT a.id, b.z FROM a LEFT JOIN b ON b.x = a.k WHERE coalesce(b.z, 0) = 0",
      "SELECT a.id, b.z FROM a LEFT JOIN b ON b.x = a.k WHERE b.z > 0",
      "SELECT a.id, b.z FROM a LEFT JOIN b ON b.x = a.k WHERE iif(b.z IS NULL, 1, 0) = 1",
      // The comparison's collation decides whether a NOCASE index may be used.
      "SELECT a.id, b.z FROM a JOIN b ON a.s = b.y",
      "SELECT a.id, b.z FROM a JOIN b ON b.y = a.s",
      "SELECT b.z FROM b WHERE y = 'A'",
      "SELECT b.z FROM b WHERE y = 'A' COLLATE BINARY",
      // NULL and text keys.
      "SELECT z FROM b WHERE x = NULL",
      "SELECT z FROM b WHERE x > NULL",
      "SELECT id FROM a WHERE id < 'abc' ORDER BY id DESC",
      "SELECT id FROM a WHERE id > 'abc'",
      "SELECT id FROM a WHERE id >= '2' AND id < 3.5",
      "SELECT z FROM b WHERE x < 5 ORDER BY x DESC",
      // Literal keys of every kind, converted to the index column's affinity or not.
      "SELECT z FROM b WHERE x = 2.0",
      "SELECT z FROM b WHERE x = '9'",
      "SELECT z FROM b WHERE x = x'01'",
      "SELECT z FROM b WHERE x = TRUE",
      "SELECT z FROM b WHERE x BETWEEN '1' AND 2.5",
      "SELECT z FROM b WHERE x >= FALSE AND x < '9' ORDER BY x",
      "SELECT z FROM b WHERE y = 'b' AND x = 9",
      "SELECT CASE y WHEN 'A' THEN 1 WHEN 'b' THEN 2 ELSE 0 END, CASE z WHEN 1.0 THEN 'one' END FROM b",
  };
  for (const char* sql : cases) f.check(sql, std::string(sql).find("ORDER BY") != std::string::npos);
}

// Chains of equal columns (a = b AND b = c) let the planner key a seek by any member, but only
// where a = c follows: comparisons that convert a value (TEXT against INTEGER), collate
// differently (NOCASE against BINARY), or belong to an outer or anti join must not be chained.
TEST(OptimizerDifferential, ChainsOfEqualColumns) {
  IndexedFixture f(
      "CREATE TABLE p(id INTEGER PRIMARY KEY, ti TEXT, ii INTEGER, nc TEXT COLLATE NOCASE, rr REAL);"
      "CREATE TABLE q(id INTEGER PRIMARY KEY, ti TEXT, ii INTEGER, nc TEXT COLLATE NOCASE, rr REAL);"
      "CREATE TABLE r(id INTEGER PRIMARY KEY, ti TEXT, ii INTEGER, nc TEXT COLLATE NOCASE, rr REAL);"
      "CREATE INDEX r_ti ON r(ti); CREATE INDEX r_ii ON r(ii); CREATE INDEX r_nc ON r(nc); CREATE INDEX r_rr ON r(rr);"
      "INSERT INTO p VALUES (1, '1', 1, 'a', 1.0), (2, 'A', 2, 'B', 2.5), (3, NULL, NULL, NULL, NULL), (4, 'b', 7, 'b', 7);"
      "INSERT INTO q VALUES (1, '1.0', 1, 'A', 1.0), (2, 'a', 2, 'b', 2.5), (3, 'b', NULL, 'B', 7), (4, NULL, 7, NULL, NULL);"
      "INSERT INTO r VALUES (1, '1.0', 1, 'a', 1), (2, 'a', 2, 'B', 2.5), (3, '1', 7, 'b', NULL), (4, 'A', NULL, 'A', 7);");
  const char* cases[] = {
      // Uniform chains: INTEGER and REAL compare without conversion, NOCASE throughout.
      "SELECT p.id, q.id, r.id FROM p, q, r WHERE p.ii = q.ii AND q.ii = r.ii",
      "SELECT p.id, q.id, r.id FROM p, q, r WHERE p.ii = q.rr AND q.rr = r.ii",
      "SELECT p.id, q.id, r.id FROM p, q, r WHERE p.nc = q.nc AND q.nc = r.nc",
      "SELECT p.id, q.id, r.id FROM p, q, r WHERE p.ti = q.ti AND q.ti = r.ti AND p.id < 4",
      // TEXT '1' = INTEGER 1 = TEXT '1.0', yet '1' <> '1.0' (CROSS JOIN keeps r, which only p
      // could key, before q).
      "SELECT p.id, q.id, r.id FROM p CROSS JOIN r CROSS JOIN q WHERE p.ti = q.ii AND q.ii = r.ti",
      "SELECT p.id, q.id, r.id FROM p CROSS JOIN r CROSS JOIN q WHERE q.ii = p.ti AND r.ti = q.ii",
      // 'a' = 'A' under q's NOCASE on both sides, yet 'a' <> 'A' in binary.
      "SELECT p.id, q.id, r.id FROM p CROSS JOIN r CROSS JOIN q WHERE q.nc = p.ti AND q.nc = r.ti",
      "SELECT p.id, q.id, r.id FROM p CROSS JOIN r CROSS JOIN q WHERE p.ti = q.ti COLLATE NOCASE AND q.ti = r.ti",
      // Terms of an outer join's ON clause, of a NOT EXISTS and of an EXISTS.
      "SELECT p.id, q.id, r.id FROM p, r LEFT JOIN q ON q.ii = p.ii AND q.ii = r.ii",
      "SELECT p.id, r.id FROM p, r WHERE NOT EXISTS (SELECT 1 FROM q WHERE q.ii = p.ii AND q.ii = r.ii)",
      "SELECT p.id, r.id FROM p, r WHERE EXISTS (SELECT 1 FROM q WHERE q.ii = p.ii AND q.ii = r.ii)",
      // A chain of four, one link written twice, and a link to a constant.
      "SELECT p.id, q.id, r.id FROM p, q, r, p AS s WHERE p.ii = q.ii AND q.ii = r.ii AND r.ii = s.ii AND q.ii = p.ii",
      "SELECT p.id, q.id, r.id FROM p, q, r WHERE p.ii = q.ii AND q.ii = r.ii AND r.ii = 2",
  };
  for (const char* sql : cases) f.check(sql, false);
}

// An OR whose every operand tests each of several tables gives each table the OR of its own tests
// as a filter of its loop: the rows stay libsqlite3's where the tests meet NULLs, IS NULL, IN lists
// and BETWEEN, for a table joined to itself, and where an outer join's NULL row must keep the
// WHERE term whole (filtering the right table early would let the NULL row through).
TEST(OptimizerDifferential, OrOfAndsFiltersEachTable) {
  IndexedFixture f(
      "CREATE TABLE p(id INTEGER PRIMARY KEY, b TEXT, s INTEGER);"
      "CREATE TABLE l(pk INTEGER, q REAL, m TEXT); CREATE INDEX l_pk ON l(pk);"
      "INSERT INTO p VALUES (1, 'x', 1), (2, 'y', 5), (3, NULL, 2), (4, 'x', NULL), (5, 'z', 9);"
      "INSERT INTO l VALUES (1, 1, 'a'), (1, 30, 'b'), (2, 5, NULL), (3, 12, 'a'), (4, NULL, 'a'), (5, 25, 'b'),"
      " (6, 1, 'a'), (NULL, 3, 'a');");
  const char* cases[] = {
      "SELECT p.id, l.q FROM p, l WHERE p.id = l.pk AND ((p.b = 'x' AND l.q < 10) OR (p.s BETWEEN 4 AND 9 AND l.q > 20))",
      "SELECT p.id, l.q FROM p, l WHERE p.id = l.pk AND ((p.b IS NULL AND l.m = 'a') OR (p.s IN (1, 9) AND l.q IS NULL))",
      "SELECT p.id, l.q FROM p, l WHERE p.id = l.pk AND ((p.b = 'x' AND l.q < 10) OR p.s > 4 OR (l.m IS NULL))",
      "SELECT p.id, l.q FROM p, l WHERE (p.b = 'x' AND l.q < 10 AND p.id = l.pk) OR (p.s = 9 AND l.m = 'b')",
      "SELECT a.id, c.id FROM p a, p c WHERE (a.b = 'x' AND c.s < 3) OR (a.s = 5 AND c.b IS NOT NULL)",
      "SELECT p.id, l.q FROM p LEFT JOIN l ON p.id = l.pk WHERE (p.b = 'x' AND l.q < 10) OR (p.s = 2 AND l.m IS NULL)",
      "SELECT p.id, l.q FROM p LEFT JOIN l ON p.id = l.pk WHERE (p.b = 'x' AND l.q > 10) OR (p.s > 0 AND l.pk IS NULL)",
      "SELECT p.id, l.q FROM l LEFT JOIN p ON p.id = l.pk WHERE (p.b = 'x' AND l.q < 10) OR (p.id IS NULL AND l.m = 'a')",
  };
  for (const char* sql : cases) f.check(sql, false);
}

// The values of an IN subquery or list drive seeks into an index, one seek per distinct value: values
// that differ only until the comparison's affinity is applied (2, '2', 2.0) find their rows once.
TEST(OptimizerDifferential, InValuesEqualUnderTheComparisonsAffinity) {
  IndexedFixture f(
      "CREATE TABLE a(id INTEGER PRIMARY KEY, x INTEGER, t TEXT, n);"
      "CREATE INDEX a_x ON a(x); CREATE INDEX a_t ON a(t); CREATE INDEX a_n ON a(n);"
      "CREATE TABLE b(v); CREATE TABLE c(v TEXT); CREATE TABLE d(v INTEGER);"
      "INSERT INTO a VALUES (1, 2, '2', 2), (2, 3, '3', '2'), (3, NULL, '2.0', 2.0), (4, 2, 'x', NULL);"
      "INSERT INTO b VALUES (2), ('2'), (2.0), (' 2'), ('2.0'), (NULL), (3);"
      "INSERT INTO c VALUES ('2'), ('2.0'), ('3');"
      "INSERT INTO d VALUES (2), (2), (3);");
  const char* cases[] = {
      "SELECT id FROM a WHERE x IN (SELECT v FROM b)",
      "SELECT id FROM a WHERE t IN (SELECT v FROM b)",
      "SELECT id FROM a WHERE n IN (SELECT v FROM b)",
      "SELECT id FROM a WHERE x IN (SELECT v FROM c)",
      "SELECT id FROM a WHERE t IN (SELECT v FROM d)",
      "SELECT id FROM a WHERE n IN (SELECT v FROM c)",
      "SELECT id FROM a WHERE id IN (SELECT v FROM b)",
      "SELECT id FROM a WHERE x IN (2, '2', 2.0, '2.0')",
      "SELECT id FROM a WHERE t IN (2, '2', 2.0, '2.0')",
      "SELECT id FROM a WHERE n IN (2, '2', 2.0, '2.0')",
      "SELECT id FROM a WHERE id IN (1, '1', 1.0, '1.0')",
      "SELECT a.id, b.rowid FROM a, b WHERE a.x IN (SELECT v FROM d) AND b.v = a.x",
      // The operand converted for the probe is the probe's own: the value read again elsewhere is not.
      "SELECT typeof(t || ''), t || '' FROM a WHERE t || '' IN (SELECT v FROM d)",
      "SELECT typeof(t || ''), t || '' FROM a WHERE t || '' IN (SELECT v FROM d) ORDER BY t || ''",
      "SELECT t || '' AS k, typeof(t || '') FROM a WHERE t || '' IN (SELECT v FROM d) GROUP BY t || ''",
      "SELECT typeof(substr(t, 1)), substr(t, 1) FROM a WHERE substr(t, 1) NOT IN (SELECT v FROM d)",
  };
  for (const char* sql : cases) f.check(sql, false);
  // The values do drive seeks.
  for (const char* sql : {cases[0], cases[3], cases[7]}) {
    std::string plan;
    for (const std::string& line : f.eqp(sql)) plan += line + "\n";
    EXPECT_NE(plan.find("SEARCH a USING INDEX a_x (x=?)"), std::string::npos) << sql << "\n" << plan;
  }
}

// FROM-clause subqueries merged into the query that reads them give libsqlite3's rows and column
// names; those left alone (their shape or place could change a result once merged) too.
TEST(OptimizerDifferential, FromSubqueriesMergedOrKept) {
  IndexedFixture f(
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER, c TEXT);"
      "CREATE TABLE u(x INTEGER, y TEXT COLLATE NOCASE);"
      "CREATE INDEX t_b ON t(b); CREATE INDEX u_x ON u(x);"
      "INSERT INTO t VALUES (1, 2, 'ab'), (2, NULL, 'b'), (3, 5, '5'), (4, 2, 'a'), (5, 7, NULL), (6, 0, 'B');"
      "INSERT INTO u VALUES (1, 'a'), (3, 'A'), (3, 'b'), (NULL, 'c'), (9, NULL), (4, 'B');");
  struct Case {
    const char* sql;
    bool ordered;
  } cases[] = {
      // Merged: grouping, joins, nested subqueries, the left side of a LEFT JOIN.
      {"SELECT s.k, count(*), sum(s.v) FROM (SELECT substr(c, 1, 1) AS k, b AS v FROM t WHERE b > 1) s "
       "GROUP BY s.k ORDER BY s.k", true},
      {"SELECT * FROM (SELECT a, c FROM t WHERE b IS NOT NULL) s JOIN u ON u.x = s.a", false},
      {"SELECT s.a, u.x FROM u JOIN (SELECT a, b FROM t WHERE c <> 'q') s ON s.b = u.x + 1", false},
      {"SELECT z FROM (SELECT y AS z FROM (SELECT y FROM u WHERE x > 0) WHERE y <> 'q')", false},
      {"SELECT s.a, u.y FROM (SELECT a FROM t WHERE b < 5) s LEFT JOIN u ON u.x = s.a", false},
      {"SELECT s.a, u.y FROM u CROSS JOIN (SELECT a, b FROM t) s WHERE s.a = u.x", false},
      {"SELECT count(*) FROM (SELECT * FROM t)", false},
      {"SELECT max(s.v), min(s.v) FROM (SELECT b AS v FROM t WHERE a > 1) s", false},
      {"SELECT DISTINCT s.y FROM (SELECT y FROM u) s", false},
      // Constants, affinities and collations travel with the column's expression.
      {"SELECT s.one, s.a FROM (SELECT 1 AS one, a FROM t) s WHERE s.one = 1", false},
      {"SELECT s.c FROM (SELECT c FROM t) s WHERE s.c = 5", false},
      {"SELECT s.e FROM (SELECT b + 0 AS e FROM t) s WHERE s.e = '2'", false},
      {"SELECT s.y FROM (SELECT y FROM u) s WHERE s.y = 'A'", false},
      {"SELECT s.y, count(*) FROM (SELECT y FROM u) s GROUP BY s.y", false},
      {"SELECT s.n FROM (SELECT y COLLATE BINARY AS n FROM u) s WHERE s.n = 'A'", false},
      // The subquery's WHERE holds subqueries of its own: correlated, scalar, IN.
      {"SELECT k, count(*), sum(b) FROM (SELECT substr(c, 1, 1) AS k, b FROM t WHERE b > "
       "(SELECT avg(b) FROM t WHERE b > 0) - 3 AND NOT EXISTS (SELECT 1 FROM u WHERE u.x = t.a)) "
       "GROUP BY k ORDER BY k", true},
      {"SELECT s.a FROM (SELECT a FROM t WHERE a IN (SELECT x FROM u)) s", false},
      // Kept: the right side of a LEFT JOIN (its constant must turn NULL), LIMIT, DISTINCT,
      // aggregates, compounds, an outer join inside, a window outside, a subquery column, a
      // subquery of the query reading the subquery's columns, USING.
      {"SELECT t.a, s.z FROM t LEFT JOIN (SELECT x, 1 AS z FROM u WHERE x > 0) s ON s.x = t.a", false},
      {"SELECT count(*) FROM (SELECT a FROM t ORDER BY a LIMIT 2)", false},
      {"SELECT count(*) FROM (SELECT DISTINCT b FROM t)", false},
      {"SELECT k FROM (SELECT b AS k, count(*) AS n FROM t GROUP BY b) WHERE n > 1", false},
      {"SELECT w FROM (SELECT b AS w FROM t UNION ALL SELECT x FROM u) WHERE w > 2", false},
      {"SELECT s.a, s.x FROM (SELECT t.a, u.x FROM t LEFT JOIN u ON u.x = t.a) s WHERE s.x IS NULL", false},
      {"SELECT a, row_number() OVER (ORDER BY a) FROM (SELECT a FROM t WHERE b > 0)", false},
      {"SELECT m, m FROM (SELECT (SELECT max(x) FROM u) AS m FROM t)", false},
      {"SELECT s.a, (SELECT count(*) FROM u WHERE u.x = s.a) FROM (SELECT a FROM t) s", false},
      {"SELECT s.a FROM (SELECT a FROM t) s WHERE EXISTS (SELECT 1 FROM u WHERE u.x = s.a)", false},
      {"SELECT * FROM (SELECT a AS x, c FROM t) s JOIN u USING (x)", false},
      {"SELECT a FROM (SELECT a FROM t ORDER BY a DESC)", true},
  };
  for (const auto& c : cases) f.check(c.sql, c.ordered);
  // A column whose value may differ each time it is computed is computed once per row (libsqlite3
  // merges it and computes each reference anew).
  const auto once = f.ours("SELECT r = r FROM (SELECT random() AS r FROM t)");
  EXPECT_EQ(once.error, "");
  EXPECT_EQ(once.rows, std::vector<std::string>(6, "int 1"));
  // Column names: the subquery's names, not its expressions'.
  const char* named[] = {
      "SELECT * FROM (SELECT a AS p, c FROM t)",
      "SELECT s.p, p + 1 FROM (SELECT a + 1 AS p FROM t) s",
      "SELECT k FROM (SELECT substr(c, 1, 1) AS k FROM t)",
      // An expression's own text, blanks and comments after it dropped, up to the comma, FROM or
      // the end of the statement.
      "SELECT 1 + 2\t\n\r , 1",
      "SELECT a\r\n, c\t\f FROM t",
      "SELECT a /* one */ , c -- two\n FROM t",
      "SELECT 1 + 1 -- one\n, 'x' /* two */\r\n",
      "SELECT  \t 3\n*\n2 \t;",
      "SELECT (SELECT x FROM u)\n, 'a' || c\r\n\r\n FROM t",
  };
  for (const char* sql : named) {
    parser::Parser p(sql);
    auto cmd = p.next_cmd();
    ASSERT_TRUE(cmd && *cmd) << sql;
    CompilerConnection conn;
    conn.counters = f.counters;
    SymbolTable syms;
    auto program = translate(*f.schema, std::move((*cmd)->stmt()), f.pager, conn, syms, QueryMode::Normal, sql);
    ASSERT_TRUE(program.has_value()) << sql;
    Statement stmt(std::move(*program), f.pager, QueryMode::Normal);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(f.lite->handle(), sql, -1, &st, nullptr), SQLITE_OK) << sql;
    std::vector<std::string> ours, theirs;
    for (size_t i = 0; i < stmt.num_columns(); ++i) ours.push_back(stmt.get_column_name(i));
    for (int i = 0; i < sqlite3_column_count(st); ++i) theirs.push_back(sqlite3_column_name(st, i));
    sqlite3_finalize(st);
    EXPECT_EQ(ours, theirs) << sql;
  }
}

// Grouping without a sort where the loops keep each group's rows together (GROUP BY terms in any
// order, columns fixed by an equality, a table's row fixed by a unique key or a one-row seek), and
// a sort where they do not: a nullable unique key, a collation the index does not sort by, a loop
// inside one whose rows are not fixed by the grouping, an outer join. Every query gives
// libsqlite3's rows; those with a total ORDER BY in its order.
TEST(OptimizerDifferential, GroupingKeptTogetherByTheLoops) {
  IndexedFixture f(
      "CREATE TABLE c(id INTEGER PRIMARY KEY, name TEXT, nk INTEGER);"
      "CREATE TABLE o(id INTEGER PRIMARY KEY, cid INTEGER, d TEXT, price REAL);"
      "CREATE INDEX o_cid ON o(cid);"
      "CREATE TABLE l(oid INTEGER, ln INTEGER, qty INTEGER, tag TEXT COLLATE NOCASE);"
      "CREATE UNIQUE INDEX l_pk ON l(oid, ln); CREATE INDEX l_tag ON l(tag);"
      "CREATE TABLE w(u, v, k NOT NULL);"
      "CREATE UNIQUE INDEX w_u ON w(u); CREATE UNIQUE INDEX w_k ON w(k);"
      "CREATE TABLE m(x);"
      "INSERT INTO c VALUES (1, 'ann', 3), (2, 'bob', 1), (3, 'ann', 2), (4, NULL, 1);"
      "INSERT INTO o VALUES (1, 2, '1994-02-01', 10.5), (2, 1, '1993-01-05', 99), (3, 2, '1994-02-01', 10.5),"
      " (4, 3, NULL, 7), (5, 9, '1995-03-03', 99), (6, 1, '1993-01-05', 12);"
      "INSERT INTO l VALUES (1, 1, 5, 'a'), (1, 2, 3, 'A'), (2, 1, 4, 'b'), (2, 2, 4, 'a'), (2, 3, 1, NULL),"
      " (3, 1, 7, 'B'), (4, 1, 2, 'a'), (4, 2, 9, 'b'), (6, 1, 1, 'A'), (7, 1, 3, 'c');"
      "INSERT INTO w VALUES (NULL, 1, 1), (NULL, 2, 2), (NULL, 1, 3), (5, 1, 4), ('5', 2, 5), (6, 2, 6);"
      "INSERT INTO m VALUES (2), ('2'), (4.0), ('x'), (NULL), (1), (6), (2);");
  struct Case {
    const char* sql;
    bool ordered;
  } cases[] = {
      // An IN seek on the rowid fixes the order's row, a rowid seek the customer's; the ORDER BY sorts
      // the groups.
      {"SELECT c.name, c.id, o.id, o.d, o.price, sum(l.qty) FROM c, o, l "
       "WHERE o.id IN (SELECT oid FROM l GROUP BY oid HAVING sum(qty) > 5) AND c.id = o.cid AND l.oid = o.id "
       "GROUP BY c.name, c.id, o.id, o.d, o.price ORDER BY o.price DESC, o.d, o.id LIMIT 3", true},
      {"SELECT o.id, count(*), sum(l.qty) FROM o, l WHERE o.id IN (SELECT x FROM m) AND l.oid = o.id GROUP BY o.id",
       false},
      {"SELECT oid, ln, count(*) FROM l WHERE oid IN (SELECT x FROM m) GROUP BY oid, ln", false},
      {"SELECT tag, count(*) FROM l WHERE tag IN (SELECT 'A' UNION ALL SELECT 'b' UNION ALL SELECT 'a') GROUP BY tag",
       false},
      // Index columns in another order than the GROUP BY's; an equality-fixed leading column.
      {"SELECT ln, oid, count(*) FROM l GROUP BY ln, oid", false},
      {"SELECT ln, oid, sum(qty) FROM l WHERE oid = 2 GROUP BY ln, oid", false},
      {"SELECT oid, sum(qty) FROM l GROUP BY oid ORDER BY 2 DESC, 1", true},
      // The rowid fixes the other columns of its row; a joined column equal to it is fixed too.
      {"SELECT d, id, count(*) FROM o GROUP BY d, id", false},
      {"SELECT l.oid, o.id, o.d, sum(l.qty) FROM o, l WHERE l.oid = o.id GROUP BY l.oid, o.d, o.id", false},
      {"SELECT c.name, o.id, count(*) FROM o, c WHERE c.id = o.cid GROUP BY o.id, c.name", false},
      // Collations: the index on tag sorts NOCASE.
      {"SELECT tag, count(*) FROM l GROUP BY tag", false},
      {"SELECT tag COLLATE BINARY, count(*) FROM l GROUP BY tag COLLATE BINARY", false},
      {"SELECT tag COLLATE BINARY, count(*) FROM l INDEXED BY l_tag GROUP BY tag COLLATE BINARY", false},
      // A unique key over a nullable column holds several NULL rows; a NOT NULL one fixes the row.
      {"SELECT u, v, count(*) FROM w INDEXED BY w_u GROUP BY u, v", false},
      {"SELECT k, v, count(*) FROM w INDEXED BY w_k GROUP BY k, v", false},
      {"SELECT w.u, o.id FROM w INDEXED BY w_u CROSS JOIN o WHERE o.id < 3 ORDER BY w.u, o.id", true},
      {"SELECT w.k, o.id FROM w INDEXED BY w_k CROSS JOIN o WHERE o.id < 3 ORDER BY w.k, o.id", true},
      // Rows of an inner loop run again for every outer row: the outer rows must be fixed first.
      {"SELECT o.cid, l.ln, count(*) FROM o INDEXED BY o_cid, l WHERE l.oid = o.id GROUP BY o.cid, l.ln", false},
      {"SELECT o.d, l.ln, count(*) FROM o, l WHERE l.oid = o.id GROUP BY o.d, l.ln", false},
      {"SELECT o.id, l.ln, count(*) FROM o, l WHERE l.oid = o.id GROUP BY o.id, l.ln", false},
      // An outer join's NULL row.
      {"SELECT o.id, l.ln, count(*) FROM o LEFT JOIN l ON l.oid = o.id GROUP BY o.id, l.ln", false},
      {"SELECT o.id, c.name, count(*) FROM o LEFT JOIN c ON c.id = o.cid GROUP BY c.name, o.id", false},
  };
  for (const auto& c : cases) f.check(c.sql, c.ordered);
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

// A union reads each OR operand's conjuncts where they stand in the term: every branch must seek
// and filter by its own operand's terms, whatever the operands' lengths, where a conjunct also
// stands in another operand, where a conjunct is itself an OR, where a branch seeks an IN list,
// where the operands read an outer table, and where two OR terms of one table (or of a table and
// itself) are planned side by side. Rows are libsqlite3's, and the plans are those the optimizer
// chose when it copied the operands.
TEST(OptimizerDifferential, UnionBranchesReadTheirOwnOperands) {
  IndexedFixture f(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT, d);"
      "CREATE INDEX ta ON t(a); CREATE INDEX tb ON t(b);"
      "CREATE TABLE u(x INTEGER, y INTEGER, z TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) INSERT INTO t "
      "SELECT i, i % 13, i % 17, 'c' || (i % 5), CASE WHEN i % 7 = 0 THEN NULL ELSE i % 3 END FROM n;"
      "INSERT INTO t VALUES (121, NULL, 5, 'c1', 1), (122, 3, NULL, NULL, 2), (123, 3, 5, 'c1', NULL);"
      "INSERT INTO u VALUES (3, 5, 'c1'), (4, 7, 'c2'), (NULL, 9, NULL), (3, NULL, 'c3'), (12, 16, 'c4');");
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
  } cases[] = {
      // Operands of one, two and three conjuncts; the seek term first, last or in the middle.
      {"SELECT id FROM t WHERE (a = 3 AND d = 1 AND c = 'c1') OR b = 5 OR (d = 2 AND id = 7)",
       {"MULTI-INDEX OR t (ta, tb, PRIMARY KEY)"}},
      {"SELECT id FROM t WHERE b = 5 OR (d = 1 AND c = 'c2' AND a = 3)", {"MULTI-INDEX OR t (tb, ta)"}},
      {"SELECT id FROM t WHERE (c = 'c1' AND b = 5) OR (a = 3 AND c = 'c2')", {"MULTI-INDEX OR t (tb, ta)"}},
      // A conjunct found in two operands, and one index sought by several operands.
      {"SELECT id FROM t WHERE (a = 3 AND d = 1) OR (b = 5 AND d = 1) OR (id = 9 AND d = 1 AND c = 'c4')",
       {"MULTI-INDEX OR t (ta, tb, PRIMARY KEY)"}},
      {"SELECT id FROM t WHERE a = 3 OR (a = 5 AND b = 5) OR a IN (7, 9)", {"MULTI-INDEX OR t (ta, tb, ta)"}},
      // ORs inside an operand: a filter of its branch, or no branch at all.
      {"SELECT id FROM t WHERE a = 3 OR (b = 5 AND (c = 'c1' OR d = 2))", {"MULTI-INDEX OR t (ta, tb)"}},
      {"SELECT id FROM t WHERE a = 3 OR ((b = 5 OR id = 7))", {"SCAN t"}},
      // IN lists: an operand seeking each value, and one filtered after its seek.
      {"SELECT id FROM t WHERE a IN (1, NULL, 3) OR b IN (5, 6) OR id IN (2, '4')",
       {"MULTI-INDEX OR t (ta, tb, PRIMARY KEY)"}},
      {"SELECT id FROM t WHERE (b = 5 AND a IN (1, 3)) OR (a IN (4, 12) AND d = 1)", {"MULTI-INDEX OR t (tb, ta)"}},
      // Two OR terms of one table, and of a table joined to itself.
      {"SELECT id FROM t WHERE (a = 3 OR b = 5) AND (a = 4 OR id = 9 OR b = 6)", {"MULTI-INDEX OR t (ta, tb)"}},
      {"SELECT x.id, y.id FROM t x, t y WHERE (x.a = 1 OR x.b = 2) AND (y.a = x.b OR (y.id = x.a AND y.d = 1))",
       {"MULTI-INDEX OR x (ta, tb)", "MULTI-INDEX OR y (ta, PRIMARY KEY)"}},
      // Operands reading an outer table: filters before or after the seek, ON clauses of inner
      // and outer joins.
      {"SELECT u.x, t.id FROM u, t WHERE (t.a = u.x AND u.y > 6) OR (t.b = u.y AND t.c = u.z)",
       {"SCAN u", "MULTI-INDEX OR t (ta, tb)"}},
      {"SELECT u.x, t.id FROM u JOIN t ON t.a = u.x OR (t.d = 1 AND t.b = u.y)",
       {"SCAN u", "MULTI-INDEX OR t (ta, tb)"}},
      {"SELECT u.x, t.id FROM u LEFT JOIN t ON (t.a = u.x AND t.d = 2) OR t.id = u.y",
       {"SCAN u", "MULTI-INDEX OR t (ta, PRIMARY KEY)"}},
  };
  for (const auto& c : cases) {
    f.check(c.sql, false);
    EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
  }
  // An operand of more than 64 conjuncts: its seek term, and a filter that drops rows, past the 64th.
  std::string wide = "SELECT id FROM t WHERE a = 3 OR (";
  for (int k = 0; k < 66; ++k) wide += fmt::format("id <> {} AND ", 1000 + k);
  wide += "b = 5 AND d <> 1)";
  f.check(wide, false);
  EXPECT_EQ(f.eqp(wide), (std::vector<std::string>{"MULTI-INDEX OR t (ta, tb)"}));
}

// A column compared with both bounds of a range (a BETWEEN, or the two comparisons written out)
// that no index consumes is read once for both comparisons: the rows stay libsqlite3's under
// every affinity and collation of the column and of its bounds, with NULLs, for NOT BETWEEN, for
// bounds read from other tables or from subqueries, in an outer join's ON clause, in HAVING and
// in CASE, and where an index or the rowid takes one of the terms.
TEST(OptimizerDifferential, ColumnRangesReadTheirColumnOnce) {
  IndexedFixture f(
      "CREATE TABLE r(id INTEGER PRIMARY KEY, n REAL, t TEXT, b, c TEXT COLLATE NOCASE, k INT);"
      "CREATE INDEX r_k ON r(k);"
      "CREATE TABLE s(id INTEGER PRIMARY KEY, lo, hi TEXT);"
      "INSERT INTO r VALUES (1, 0.05, '5', 5, 'a', 1), (2, 0.06, '10', '5', 'B', 2), (3, 0.07, 'abc', 0.06, 'c', 3),"
      "  (4, 1, NULL, x'35', NULL, 4), (5, NULL, '0.06', NULL, 'A', NULL), (6, '0.06', '7', '10', 'b', 2),"
      "  (7, 0.0499, 'B', 'abc', 'C', 5), (8, 5, 'a', 7, 'ab', 3);"
      "INSERT INTO s VALUES (1, 0.05, '6'), (2, '5', 'b'), (3, NULL, '9'), (4, 1, NULL), (5, 'a', 'c');");
  const char* cases[] = {
      "SELECT id FROM r WHERE n BETWEEN 0.05 AND 0.07",
      "SELECT id FROM r WHERE n BETWEEN '0.05' AND 1",
      "SELECT id FROM r WHERE t BETWEEN 5 AND '7'",
      "SELECT id FROM r WHERE b BETWEEN 5 AND 6",
      "SELECT id FROM r WHERE b BETWEEN '5' AND t",
      "SELECT id FROM r WHERE b BETWEEN n AND 9",
      "SELECT id FROM r WHERE b BETWEEN b AND 9",
      "SELECT id FROM r WHERE c BETWEEN 'a' AND 'b'",
      "SELECT id FROM r WHERE c BETWEEN 'a' AND 'b' COLLATE BINARY",
      "SELECT id FROM r WHERE t BETWEEN 'A' COLLATE NOCASE AND 'b'",
      "SELECT id FROM r WHERE t BETWEEN c AND 'b'",
      "SELECT id FROM r WHERE n BETWEEN 0.07 AND 0.05",
      "SELECT id FROM r WHERE n BETWEEN NULL AND 1",
      "SELECT id FROM r WHERE n NOT BETWEEN 0.05 AND 0.07",
      "SELECT id FROM r WHERE NOT (b BETWEEN 5 AND 6)",
      "SELECT id FROM r WHERE n >= 0.05 AND n <= 0.07 AND t > '0'",
      "SELECT id FROM r WHERE n >= 0.05 AND b <= 6",
      "SELECT id FROM r WHERE k BETWEEN 2 AND 4 AND n BETWEEN 0 AND 0.07",
      "SELECT id FROM r WHERE id BETWEEN 2 AND 6 AND b BETWEEN 0 AND 6",
      "SELECT id FROM r WHERE abs(n) BETWEEN 0.05 AND 0.07",
      "SELECT id FROM r WHERE n BETWEEN (SELECT min(n) FROM r) AND (SELECT max(lo) FROM s)",
      "SELECT id FROM r WHERE b BETWEEN (SELECT lo FROM s WHERE s.id = r.k) AND 9",
      "SELECT r.id, s.id FROM r, s WHERE r.b BETWEEN s.lo AND s.hi",
      "SELECT r.id, s.id FROM s, r WHERE s.lo BETWEEN r.n AND r.k",
      "SELECT r.id, s.id FROM r LEFT JOIN s ON r.b BETWEEN s.lo AND s.hi",
      "SELECT r.id, s.id FROM r LEFT JOIN s ON s.lo BETWEEN r.n AND 5 WHERE r.k BETWEEN 1 AND 3",
      "SELECT k, count(*) FROM r GROUP BY k HAVING k BETWEEN 1 AND 3",
      "SELECT id, CASE WHEN n BETWEEN 0.05 AND 0.07 THEN 1 ELSE 0 END FROM r",
  };
  for (const char* sql : cases) f.check(sql, false);
  // Read once: the scan's only Column is the range's.
  const auto ops = f.opcodes("SELECT count(*) FROM r WHERE b BETWEEN 0.05 AND 7");
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "Column"), 1);
}

}  // namespace
}  // namespace vantu::core
