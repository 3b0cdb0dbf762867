// The declared type a prepared statement reports for each result column, beside libsqlite3's:
// plain column references (also through subqueries, views and the left-most member of a compound)
// and the row id report one, expressions none.
#include <gtest/gtest.h>

#include <string>

#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

TEST(DeclTypes, AgreeWithLibsqlite) {
  auto ours = open_ours();
  auto peer = open_sqlite();
  for (const char* sql : {"CREATE TABLE t(a INTEGER PRIMARY KEY, b varchar(10), c, d REAL, e Text, g int, h Blob)",
                          "CREATE VIEW v AS SELECT b, a + 1 AS f, d FROM t"}) {
    ASSERT_FALSE(ours->run(sql).error) << sql;
    ASSERT_FALSE(peer->run(sql).error) << sql;
  }
  const char* const kQueries[] = {
      "SELECT a, b, c, d, e, g, h, rowid, a + 1, t.b AS x, (b) FROM t",
      "SELECT * FROM v",
      "SELECT * FROM (SELECT d, b FROM t) AS s",
      "SELECT b, d FROM t UNION SELECT 1, 2",
      "SELECT 1, 2 UNION SELECT b, d FROM t ORDER BY 1",
      "SELECT max(b), b COLLATE nocase, CAST(b AS INT), count(*) FROM t",
      "SELECT x.b, y.d FROM t AS x JOIN t AS y ON x.a = y.a",
      "SELECT e FROM t GROUP BY e ORDER BY e",
      "SELECT 1, 'a', NULL",
  };
  for (const char* sql : kQueries) {
    const Outcome a = ours->run(sql), b = peer->run(sql);
    ASSERT_FALSE(a.error) << sql << ": " << *a.error;
    EXPECT_EQ(a.decl_types, b.decl_types) << sql;
  }
  // The check above can fail: a column reference reports its type.
  EXPECT_EQ(ours->run("SELECT b FROM t").decl_types, (std::vector<std::optional<std::string>>{"varchar(10)"}));
}

}  // namespace
}  // namespace vantu::testbench
