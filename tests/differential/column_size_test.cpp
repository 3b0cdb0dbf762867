// length(), octet_length() and typeof() of stored columns, beside libsqlite3: the values of every
// storage class, short and spilling to overflow pages, read from table rows, index entries, sorted
// rows and NULL rows of outer joins, and columns that old rows lack. A column read for these
// functions alone is answered from its record header where that suffices; the answers must be
// those of the whole read. (libsqlite3 3.40 has no octet_length: its answer is taken as the length
// of the value cast to a blob, which is the same number.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

const char* const kSetup[] = {
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v, r REAL, n INTEGER, s TEXT, b BLOB)",
    "CREATE INDEX t_s ON t(s)",
    "INSERT INTO t VALUES (1, NULL, NULL, NULL, NULL, NULL)",
    "INSERT INTO t VALUES (2, 0, 1.0, 7, 'abc', x'00ff')",
    "INSERT INTO t VALUES (3, -123456789012, 2.5, 1e3, 'ééé', x'')",
    "INSERT INTO t VALUES (4, 1.5e300, 3, '12', '', zeroblob(3))",
    "INSERT INTO t VALUES (5, CAST(x'41004200' AS TEXT), -0.0, 9223372036854775807, CAST(x'610062' AS TEXT), 'text in "
    "a blob column')",
    // Values spilling to overflow pages: a blob, one-byte and two-byte text, text with a NUL.
    "INSERT INTO t VALUES (6, randomblob(70000), 4.0, 5, replace(hex(zeroblob(9000)), '00', 'x'), randomblob(65536))",
    "INSERT INTO t VALUES (7, replace(replace(hex(zeroblob(6000)), '00', 'x'), 'x', 'é'), 5.5, -1, replace(replace(hex(zeroblob(5000)), "
    "'00', 'x'), 'x', 'ü'), zeroblob(100000))",
    "INSERT INTO t VALUES (8, CAST(x'41' || zeroblob(8000) AS TEXT), 6, 0, replace(hex(zeroblob(7000)), '00', 'aé'), NULL)",
    // A large value before small ones: their bodies lie on overflow pages.
    "INSERT INTO t VALUES (9, randomblob(50000), 7.25, 42, 'tail', x'0102')",
    "ALTER TABLE t ADD COLUMN d DEFAULT 'four'",
    "ALTER TABLE t ADD COLUMN e",
    "INSERT INTO t VALUES (10, 'v', 8, 8, 's', x'08', 'dd', randomblob(9000))",
    "CREATE TABLE u(k INTEGER PRIMARY KEY, b BLOB)",
};

const char* const kColumns[] = {"id", "v", "r", "n", "s", "b", "d", "e"};

TEST(ColumnSize, MatchesLibsqlite) {
  auto ours = open_ours();
  auto peer = open_sqlite();
  for (const char* s : kSetup) {
    ASSERT_FALSE(ours->run(s).error) << s;
    ASSERT_FALSE(peer->run(s).error) << s;
  }
  // {ours, libsqlite3's}: each with $ for the column.
  struct Query {
    std::string ours, peer;
  } shapes[] = {
      {"SELECT id, length($), octet_length($), typeof($) FROM t ORDER BY id",
       "SELECT id, length($), length(CAST($ AS BLOB)), typeof($) FROM t ORDER BY id"},
      // Through the sorter, and as a sort key.
      {"SELECT length($), typeof($), octet_length($) FROM t ORDER BY length($), id",
       "SELECT length($), typeof($), length(CAST($ AS BLOB)) FROM t ORDER BY length($), id"},
      // In a WHERE clause and an aggregate.
      {"SELECT count(*), sum(length($)), total(octet_length($)) FROM t WHERE typeof($) <> 'null'",
       "SELECT count(*), sum(length($)), total(length(CAST($ AS BLOB))) FROM t WHERE typeof($) <> 'null'"},
      // A NULL row of an outer join.
      {"SELECT t.id, length(u.b), typeof(u.b), octet_length(u.b), length(t.$) FROM t LEFT JOIN u ON u.k = t.id "
       "ORDER BY t.id",
       "SELECT t.id, length(u.b), typeof(u.b), length(CAST(u.b AS BLOB)), length(t.$) FROM t LEFT JOIN u ON u.k = "
       "t.id ORDER BY t.id"},
  };
  for (const Query& q : shapes)
    for (const char* col : kColumns) {
      auto with = [&](std::string sql) {
        for (size_t at; (at = sql.find('$')) != std::string::npos;) sql.replace(at, 1, col);
        return sql;
      };
      const Outcome got = ours->run(with(q.ours)), want = peer->run(with(q.peer));
      EXPECT_EQ(cells_text(got), cells_text(want)) << with(q.ours);
    }
  // Read from the index: the entry holds the column.
  const Outcome got = ours->run("SELECT length(s), octet_length(s), typeof(s) FROM t INDEXED BY t_s WHERE s > '' ORDER BY s");
  const Outcome want =
      peer->run("SELECT length(s), length(CAST(s AS BLOB)), typeof(s) FROM t INDEXED BY t_s WHERE s > '' ORDER BY s");
  EXPECT_EQ(cells_text(got), cells_text(want));
}

// The header answers only for a plain stored column: a REAL column (whose whole numbers are stored
// as integers) or an expression reads the value and calls the function.
TEST(ColumnSize, OnlyPlainColumnsReadTheHeader) {
  auto ours = open_ours();
  for (const char* s : kSetup) ASSERT_FALSE(ours->run(s).error) << s;
  struct Case {
    const char* sql;
    bool header;
  } cases[] = {
      {"SELECT length(b) FROM t", true},        {"SELECT octet_length(s) FROM t", true},
      {"SELECT typeof(v) FROM t", true},        {"SELECT length(r) FROM t", false},
      {"SELECT typeof(r) FROM t", false},       {"SELECT length(b || '') FROM t", false},
      {"SELECT upper(b) FROM t", false},
  };
  for (const Case& c : cases) {
    const Outcome o = ours->run(std::string("EXPLAIN ") + c.sql);
    ASSERT_FALSE(o.error) << *o.error;
    bool header = false;
    for (const auto& row : o.rows) header = header || row.at(1).s == "ColumnSize";
    EXPECT_EQ(header, c.header) << c.sql;
  }
}

}  // namespace
}  // namespace vantu::testbench
