// Ordering of custom-typed and array values through their types' orders: ORDER BY (with and
// without LIMIT, through an index or not), min and max, GROUP BY and a compound's ORDER BY all put
// numeric(p,s) values in numeric order and arrays element by element, never by stored bytes; and
// the refusals for a type that is decoded for queries but declares no '<'.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

std::string column_of(Engine& e, const std::string& sql) {
  const Outcome o = e.run(sql);
  if (o.error) return "error: " + *o.error;
  std::vector<std::string> cells;
  for (const auto& row : o.rows) cells.push_back(row.empty() ? "" : describe(row[0]));
  return fmt::format("{}", fmt::join(cells, " "));
}

void setup(Engine& e, std::initializer_list<const char*> sql) {
  for (const char* s : sql) ASSERT_FALSE(e.run(s).error) << s << ": " << *e.run(s).error;
}

struct Case {
  const char* sql;
  const char* want;
};

void check(Engine& e, std::initializer_list<Case> cases, const char* label) {
  for (const auto& c : cases) EXPECT_EQ(column_of(e, c.sql), c.want) << label << ": " << c.sql;
}

TEST(CustomTypeOrder, NumericValuesSortByNumber) {
  auto ours = open_ours("custom_types");
  setup(*ours, {"CREATE TABLE n(id INTEGER PRIMARY KEY, g INTEGER, v numeric(10, 2)) STRICT",
                "INSERT INTO n VALUES (1, 1, 9.5), (2, 2, 10.25), (3, 1, -3), (4, 2, 100), (5, 1, NULL), (6, 2, 2.5), "
                "(7, 1, 10.25)"});
  // The compound's expected value is read through the plain ORDER BY: check that one stands.
  EXPECT_EQ(column_of(*ours, "SELECT id FROM n WHERE id IN (6, 1, 2, 4) ORDER BY v"), "6 1 2 4");
  const std::string four_sorted = column_of(*ours, "SELECT v FROM n WHERE id IN (6, 1, 2, 4) ORDER BY v");
  const std::initializer_list<Case> cases = {
      {"SELECT id FROM n ORDER BY v, id", "5 3 6 1 2 7 4"},
      {"SELECT id FROM n ORDER BY v DESC, id", "4 2 7 1 6 3 5"},
      {"SELECT id FROM n ORDER BY v LIMIT 3", "5 3 6"},
      {"SELECT id FROM n WHERE v IS NOT NULL ORDER BY v DESC LIMIT 2 OFFSET 1", "2 7"},
      {"SELECT (SELECT id FROM n AS m WHERE m.v IS x.mx LIMIT 1) FROM (SELECT max(v) AS mx FROM n) AS x", "4"},
      {"SELECT (SELECT id FROM n AS m WHERE m.v IS x.mn LIMIT 1) FROM (SELECT min(v) AS mn FROM n) AS x", "3"},
      {"SELECT count(*) FROM n GROUP BY g HAVING max(v) IS (SELECT v FROM n WHERE id = 4)", "3"},
      {"SELECT min(id) FROM n GROUP BY v", "5 3 6 1 2 4"},
      {"SELECT v FROM n WHERE id IN (1, 2) UNION SELECT v FROM n WHERE id IN (4, 6) ORDER BY 1",
       four_sorted.c_str()},
  };
  check(*ours, cases, "without index");
  setup(*ours, {"CREATE INDEX n_v ON n(v)"});
  check(*ours, cases, "with an index on v");
}

TEST(CustomTypeOrder, ArraysSortElementByElement) {
  auto ours = open_ours("custom_types");
  setup(*ours, {"CREATE TABLE a(id INTEGER PRIMARY KEY, x INTEGER[]) STRICT",
                "INSERT INTO a VALUES (1, ARRAY[10]), (2, ARRAY[1, 10]), (3, ARRAY[2]), (4, ARRAY[1, 2]), (5, ARRAY[1]), "
                "(6, NULL)"});
  const std::string largest = column_of(*ours, "SELECT x FROM a WHERE id = 1");
  const std::string smallest = column_of(*ours, "SELECT x FROM a WHERE id = 5");
  const std::initializer_list<Case> cases = {
      {"SELECT id FROM a ORDER BY x", "6 5 4 2 3 1"},
      {"SELECT id FROM a ORDER BY x DESC LIMIT 2", "1 3"},
      {"SELECT max(x) FROM a", largest.c_str()},
      {"SELECT min(x) FROM a", smallest.c_str()},
      {"SELECT min(id) FROM a GROUP BY x", "6 5 4 2 3 1"},
  };
  check(*ours, cases, "without index");
}

TEST(CustomTypeOrder, DecodedTypeWithoutLessThanIsRefused) {
  auto ours = open_ours("custom_types");
  setup(*ours, {"CREATE TYPE code(value text) BASE text ENCODE upper(value) DECODE lower(value)",
                "CREATE TABLE r(id INTEGER PRIMARY KEY, c code) STRICT", "INSERT INTO r VALUES (1, 'b'), (2, 'a')"});
  check(*ours,
        {
            {"SELECT id FROM r ORDER BY c",
             "error: Parse error: cannot ORDER BY column 'c' of type 'code': type does not declare OPERATOR '<'"},
            {"CREATE INDEX r_c ON r(c)",
             "error: Parse error: cannot create index on column 'c' of type 'code': type does not declare OPERATOR '<'"},
            {"SELECT id FROM r ORDER BY id DESC", "2 1"},
            {"CREATE INDEX r_id ON r(id, c COLLATE nocase)",
             "error: Parse error: cannot create index on column 'c' of type 'code': type does not declare OPERATOR '<'"},
        },
        "refusals");
}

TEST(CustomTypeOrder, StructAndUnionColumnsAreNotIndexed) {
  auto ours = open_ours("custom_types");
  setup(*ours, {"CREATE TYPE Point AS STRUCT(x INTEGER, y INTEGER)", "CREATE TYPE shape AS UNION(r REAL, n TEXT)",
                "CREATE TABLE s(id INTEGER PRIMARY KEY, p point, u Shape, t TEXT) STRICT"});
  check(*ours,
        {
            {"CREATE INDEX s_p ON s(p)", "error: Parse error: cannot create index on STRUCT/UNION column 'p'"},
            {"CREATE UNIQUE INDEX s_u ON s(u DESC)", "error: Parse error: cannot create index on STRUCT/UNION column 'u'"},
            {"CREATE INDEX s_tp ON s(t, (p))", "error: Parse error: cannot create index on STRUCT/UNION column 'p'"},
            {"CREATE INDEX s_t ON s(t, id)", ""},
            {"SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = 's'", "'s_t'"},
        },
        "refusals");
}

}  // namespace
}  // namespace vantu::testbench
