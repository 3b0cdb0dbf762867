// DISTINCT aggregates and SELECT DISTINCT whose hash sets outgrow their memory budget, compared with
// libsqlite3's answer to the same SQL: NULLs, integers beside equal reals (the first one seen is
// the one kept), texts that look like numbers, blobs, texts equal under NOCASE or RTRIM, one set
// per group, and two-column keys. Every value recurs thousands of rows after it was first seen,
// so that the duplicate of a key is checked after the key itself went to the spill file.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/translate/emit/emit_test_fixture.hpp"
#include "engine/vdbe/hash_table.hpp"

namespace vantu::core {
namespace {

using emit_testing::Fixture;

// 12,000 rows; the columns' values repeat with periods coprime with the row count's factors, so
// equal values lie far apart.
const char* kScript =
    "CREATE TABLE t(g, v, s TEXT COLLATE NOCASE, r);"
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 12000)"
    " INSERT INTO t SELECT i % 7,"
    "  CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN i * 7919 % 3001 WHEN 2 THEN i * 7919 % 3001 + (i % 4) * 0.25"
    "   WHEN 3 THEN '' || (i * 31 % 1499) ELSE CAST('' || (i % 997) AS BLOB) END,"
    "  CASE WHEN i % 2 THEN 'Key-' ELSE 'kEY-' END || (i * 31 % 2003) || CASE WHEN i % 3 = 0 THEN '  ' ELSE '' END,"
    "  CASE WHEN i % 11 = 0 THEN NULL WHEN i % 2 THEN i * 13 % 2503 ELSE (i * 13 % 2503) * 1.0 END"
    " FROM c;";

TEST(DistinctSpill, SameAnswersAsSqliteAcrossTheBudget) {
  Fixture f(kScript);
  const char* queries[] = {
      "SELECT count(DISTINCT v) FROM t",
      "SELECT count(DISTINCT s) FROM t",
      "SELECT count(DISTINCT s COLLATE BINARY) FROM t",
      "SELECT count(DISTINCT s COLLATE RTRIM) FROM t",
      "SELECT count(DISTINCT r), sum(DISTINCT r), typeof(sum(DISTINCT r)) FROM t",
      "SELECT g, count(DISTINCT v), count(DISTINCT s), count(DISTINCT r) FROM t GROUP BY g",
      "SELECT DISTINCT v FROM t",
      "SELECT DISTINCT r FROM t",
      "SELECT DISTINCT g, s FROM t",
      "SELECT count(*) FROM (SELECT DISTINCT v, s COLLATE BINARY FROM t)",
  };
  // No cap (the sets stay in memory), then budgets the sets outgrow many times over.
  for (size_t cap : {size_t(0), size_t(16384), size_t(2048)}) {
    set_hash_table_budget_cap_for_testing(cap);
    for (const char* sql : queries) {
      auto want = f.theirs(sql);
      auto got = f.ours(sql);
      ASSERT_EQ(got.error, "") << sql << " cap " << cap;
      std::sort(want.begin(), want.end());
      std::sort(got.rows.begin(), got.rows.end());
      EXPECT_EQ(got.rows, want) << sql << " cap " << cap;
    }
  }
  set_hash_table_budget_cap_for_testing(0);
}

// count(DISTINCT x) past its budget answers a row only at the group's end: the count is the same
// wherever the count sits (beside other aggregates, behind FILTER, in HAVING and ORDER BY, in a
// correlated subquery run once an outer row, in groups of very different sizes, over no rows or
// only NULLs), over more distinct values than the sets' buckets hold at the end, and with our
// side's spill file I/O answering pending.
TEST(DistinctSpill, CountsMadeAtTheGroupsEndAsSqlite) {
  const char* script =
      "CREATE TABLE u(g, x, n INTEGER, t TEXT COLLATE NOCASE);"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 30000)"
      " INSERT INTO u SELECT CASE WHEN i % 10 < 7 THEN 0 ELSE i % 10 END,"
      "  CASE i % 6 WHEN 0 THEN NULL WHEN 1 THEN i * 7919 % 20011 WHEN 2 THEN (i * 7919 % 20011) * 1.0"
      "   WHEN 3 THEN '' || (i * 7919 % 20011) WHEN 4 THEN (i * 7919 % 20011) + 0.5"
      "   ELSE CAST('b' || (i % 4001) AS BLOB) END,"
      "  i * 104729 % 17011,"
      "  CASE WHEN i % 2 THEN 'T-' ELSE 't-' END || (i * 31 % 9001)"
      " FROM c;";
  const char* queries[] = {
      "SELECT count(DISTINCT x) FROM u",
      "SELECT count(DISTINCT x), count(DISTINCT x) FILTER (WHERE g > 7), count(DISTINCT t), count(*), "
      "sum(DISTINCT n), max(x) FROM u",
      "SELECT g, count(DISTINCT x) AS c FROM u GROUP BY g HAVING count(DISTINCT x) > 2000 ORDER BY c, g",
      "SELECT g % 3, count(DISTINCT x), sum(DISTINCT n), count(DISTINCT t COLLATE BINARY), count(DISTINCT n) "
      "FROM u GROUP BY 1",
      "SELECT count(DISTINCT x) FROM u WHERE x IS NULL",
      "SELECT count(DISTINCT x), count(DISTINCT n) FROM u WHERE g = 42",
      "SELECT w.g, (SELECT count(DISTINCT v.n) FROM u AS v WHERE v.g <= w.g) FROM (SELECT DISTINCT g FROM u) AS w",
      "SELECT count(DISTINCT x) + 1, typeof(count(DISTINCT x)) FROM u GROUP BY g < 5",
  };
  for (bool hold_io : {false, true}) {
    Fixture f(script, hold_io);
    for (size_t cap : {size_t(0), size_t(16384), size_t(2048)}) {
      set_hash_table_budget_cap_for_testing(cap);
      for (const char* sql : queries) {
        auto want = f.theirs(sql);
        auto got = f.ours(sql);
        ASSERT_EQ(got.error, "") << sql << " cap " << cap << " held " << hold_io;
        std::sort(want.begin(), want.end());
        std::sort(got.rows.begin(), got.rows.end());
        EXPECT_EQ(got.rows, want) << sql << " cap " << cap << " held " << hold_io;
      }
    }
  }
  set_hash_table_budget_cap_for_testing(0);
}

}  // namespace
}  // namespace vantu::core
