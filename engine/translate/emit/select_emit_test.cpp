// SELECT emission end to end: statements are parsed, planned (stand-in optimizer), emitted and run
// on the bytecode machine over a database libsqlite3 made, and their rows are compared with
// libsqlite3's own answer to the same SQL: scans with WHERE, joins (LEFT JOIN included), LIMIT
// and OFFSET, ORDER BY through the sorter (also spilling to a temporary file), DISTINCT, VALUES
// and compound SELECTs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/translate/emit/emit_test_fixture.hpp"

namespace vantu::core {
namespace {

using emit_testing::Fixture;

const char* kScript =
    "CREATE TABLE t(a, b, c);"
    "INSERT INTO t VALUES (3,'c',1.5),(1,'a',NULL),(2,'B',2.5),(NULL,'d',0.5),(2,'b',-1),(5,NULL,3),(1,'A',1.5);"
    "CREATE TABLE u(x, y);"
    "INSERT INTO u VALUES (1,'one'),(2,'two'),(2,'deux'),(4,'four'),(NULL,'none');"
    "CREATE TABLE e(z);";

TEST(SelectEmit, MatchesSqliteRows) {
  Fixture f(kScript);
  struct Case {
    const char* sql;
    bool ordered;
  } cases[] = {
      {"SELECT a, b, c FROM t", false},
      {"SELECT * FROM t WHERE a > 1", false},
      {"SELECT b FROM t WHERE a = 2 OR c IS NULL", false},
      {"SELECT a FROM t WHERE 0", true},
      {"SELECT z FROM e", true},
      {"SELECT a, x, y FROM t, u WHERE a = x", false},
      {"SELECT a, x FROM t JOIN u ON a = x WHERE y <> 'two'", false},
      {"SELECT a, y FROM t LEFT JOIN u ON a = x", false},
      {"SELECT a, y FROM t LEFT JOIN u ON a = x WHERE y IS NULL", false},
      {"SELECT a, y FROM t LEFT JOIN u ON a = x AND y = 'deux'", false},
      // ORDER BY through the sorter: directions, NULL placement, collations, ties, payload columns.
      {"SELECT a, b FROM t ORDER BY a", false},  // ties between equal a: compared as multisets below
      {"SELECT a, b FROM t ORDER BY a, b", true},
      {"SELECT a, b FROM t ORDER BY a DESC, b DESC", true},
      {"SELECT a, b FROM t ORDER BY a DESC NULLS FIRST, b", true},
      {"SELECT a, b FROM t ORDER BY a NULLS LAST, b", true},
      {"SELECT b FROM t ORDER BY b COLLATE NOCASE, a", true},
      {"SELECT c, a FROM t ORDER BY c, a", true},
      {"SELECT a + 1, b FROM t ORDER BY a + 1, b", true},
      {"SELECT b FROM t ORDER BY c DESC, a", true},
      {"SELECT a, y FROM t LEFT JOIN u ON a = x ORDER BY a, y", true},
      // LIMIT and OFFSET.
      {"SELECT a, b FROM t ORDER BY a, b LIMIT 3", true},
      {"SELECT a, b FROM t ORDER BY a, b LIMIT 3 OFFSET 2", true},
      {"SELECT a, b FROM t ORDER BY a, b LIMIT 100 OFFSET 6", true},
      {"SELECT a, b FROM t ORDER BY a, b LIMIT 0", true},
      {"SELECT a, b FROM t ORDER BY a, b LIMIT -1 OFFSET 5", true},
      {"SELECT a, x FROM t, u ORDER BY a, x LIMIT 2 OFFSET 3", true},
      // Bounded top-N sorts: ties at the LIMIT keep scan order, descending keys, collations,
      // expressions, OFFSETs inside and past the rows, LIMIT as an expression, subqueries.
      {"SELECT a, b FROM t ORDER BY a LIMIT 4", true},
      {"SELECT a, b FROM t ORDER BY a DESC LIMIT 3 OFFSET 1", true},
      {"SELECT b FROM t ORDER BY b COLLATE NOCASE DESC LIMIT 4", true},
      {"SELECT a, c FROM t ORDER BY c * -1, a LIMIT 2 OFFSET 2", true},
      {"SELECT a, b FROM t ORDER BY b LIMIT 1 OFFSET 6", true},
      {"SELECT a, b FROM t ORDER BY b LIMIT 3 OFFSET 7", true},
      {"SELECT a, b FROM t ORDER BY a LIMIT 1 + 1 OFFSET (SELECT count(*) FROM e)", true},
      {"SELECT a, (SELECT y FROM u WHERE x = a ORDER BY y DESC LIMIT 1) FROM t ORDER BY a, b LIMIT 5", true},
      {"SELECT a, b FROM t WHERE a IN (SELECT x FROM u ORDER BY y LIMIT 2) ORDER BY b", true},
      // Once full, rows are compared with the kept rows' largest keys: NULLs, equal first keys,
      // collations and mixed directions in those keys.
      {"SELECT c, a FROM t ORDER BY c, a LIMIT 3", true},
      {"SELECT a, c FROM t ORDER BY a DESC, c LIMIT 2", true},
      {"SELECT b, a FROM t ORDER BY b COLLATE NOCASE, a DESC LIMIT 3", true},
      {"SELECT a, b FROM t ORDER BY a, b DESC LIMIT 4 OFFSET 1", true},
      // DISTINCT.
      {"SELECT DISTINCT a FROM t", false},
      {"SELECT DISTINCT a FROM t ORDER BY a", true},
      {"SELECT DISTINCT b COLLATE NOCASE FROM t ORDER BY 1", true},
      {"SELECT DISTINCT a, x FROM t, u WHERE a >= x ORDER BY a DESC, x", true},
      {"SELECT DISTINCT a FROM t ORDER BY a LIMIT 2 OFFSET 1", true},
      // VALUES.
      {"VALUES (1, 'x')", true},
      {"VALUES (1, 'x'), (2, 'y'), (3, NULL)", true},
      // Compound SELECTs.
      {"SELECT a FROM t UNION ALL SELECT x FROM u", false},
      {"SELECT a FROM t UNION SELECT x FROM u", false},
      {"SELECT a FROM t EXCEPT SELECT x FROM u", false},
      {"SELECT a FROM t INTERSECT SELECT x FROM u", false},
      {"SELECT a FROM t UNION SELECT x FROM u ORDER BY 1", true},
      {"SELECT a FROM t UNION ALL SELECT x FROM u ORDER BY 1 DESC LIMIT 4 OFFSET 1", true},
      {"SELECT a, b FROM t UNION ALL SELECT x, y FROM u ORDER BY 2, 1", true},
      {"SELECT a FROM t UNION ALL SELECT x FROM u LIMIT 9", true},
      {"SELECT 1 UNION ALL SELECT 1", true},
      {"SELECT 1 UNION SELECT 1", true},
      {"SELECT b FROM t UNION SELECT y FROM u EXCEPT SELECT 'a'", false},
      {"VALUES (1), (2), (2) UNION SELECT x FROM u", false},
  };
  for (const auto& c : cases) f.check(c.sql, c.ordered);
}

// A sort larger than the cache spills runs to a temporary file; the rows still equal libsqlite3's,
// and the temporary directory is gone once the statement is done.
TEST(SelectEmit, SortLargerThanTheCacheSpills) {
  std::string script = "CREATE TABLE big(k, v);";
  script += "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "INSERT INTO big SELECT (i * 7919) % 5003, printf('%040d', i) FROM n;";
  Fixture f(script);
  f.counters->cache_size = -64;  // 64 KiB
  // A directory of this test's own: other tests running beside it spill into the shared one.
  std::string tmp = (std::filesystem::temp_directory_path() / "select-spill-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmp.data()), nullptr);
  const char* old_env = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old_env ? std::optional<std::string>(old_env) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  struct Restore {
    const std::optional<std::string>& saved;
    const std::string& dir;
    ~Restore() {
      if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
      else ::unsetenv("TMPDIR");
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } restore{saved, tmp};
  auto temp_dirs = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp))
      n += std::filesystem::exists(e.path() / TempFile::kFileName) ? 1 : 0;
    return n;
  };
  size_t before = temp_dirs();
  f.check("SELECT k, v FROM big ORDER BY k DESC, v", true);
  f.check("SELECT v FROM big ORDER BY v LIMIT 5 OFFSET 19990", true);
  // Bounded sorts up to the largest kept in memory (10,000 rows) and just past it (the sorter).
  f.check("SELECT k, v FROM big ORDER BY k, v LIMIT 500 OFFSET 9500", true);
  f.check("SELECT k, v FROM big ORDER BY k DESC LIMIT 500 OFFSET 9501", true);
  f.check("SELECT k FROM big ORDER BY k LIMIT 7", true);
  EXPECT_EQ(temp_dirs(), before);
}

// WITHOUT ROWID tables libsqlite3 made are read through their primary-key trees: columns in
// declaration order whatever the key order, key collations and descending keys, trees of several
// levels.
TEST(SelectEmit, WithoutRowidTablesMadeBySqlite) {
  std::string script =
      "CREATE TABLE w(a, k TEXT PRIMARY KEY COLLATE NOCASE, v) WITHOUT ROWID;"
      "INSERT INTO w VALUES (1,'b',2),(2,'A',1),(3,'c',NULL);"
      "CREATE TABLE w2(x, y, z, PRIMARY KEY(z DESC, x)) WITHOUT ROWID;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO w2 SELECT i, printf('%030d', i), i % 7 FROM n;";
  Fixture f(script);
  struct Case {
    const char* sql;
    bool ordered;
  } cases[] = {
      {"SELECT * FROM w", true},
      {"SELECT v FROM w WHERE k = 'a'", false},
      {"SELECT k, a FROM w ORDER BY k DESC", true},
      {"SELECT * FROM w2", true},
      {"SELECT x, y FROM w2 WHERE z = 3 AND x > 2900", false},
      {"SELECT count(*), sum(x), max(y) FROM w2", false},
      {"SELECT w.k, w2.x FROM w JOIN w2 ON w2.x = w.a ORDER BY 1", true},
  };
  for (const auto& c : cases) f.check(c.sql, c.ordered);
  EXPECT_NE(f.ours("SELECT rowid FROM w").error, "");
}

TEST(SelectEmit, Refusals) {
  Fixture f(kScript);
  EXPECT_EQ(f.ours("SELECT t.a FROM t FULL OUTER JOIN u ON t.a = x FULL OUTER JOIN t AS t2 ON t2.a = x").error.empty(), false);
}

}  // namespace
}  // namespace vantu::core
