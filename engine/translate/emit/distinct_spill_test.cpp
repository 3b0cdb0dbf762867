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

}  // namespace
}  // namespace vantu::core
