// Aggregate queries end to end, compared with libsqlite3's answer to the same SQL: count, sum,
// total, avg, min, max and group_concat over mixed values and NULLs, HAVING, LIMIT/OFFSET of the
// single row, the empty table, columns without aggregates, and the errors of the accumulators.
#include <gtest/gtest.h>

#include "engine/translate/emit/emit_test_fixture.hpp"

namespace vantu::core {
namespace {

using emit_testing::Fixture;

const char* kScript =
    "CREATE TABLE t(a, b, c);"
    "INSERT INTO t VALUES (3,'c',1.5),(1,'a',NULL),(2,'B',2.5),(NULL,'d',0.5),(2,'b',-1),(5,NULL,3),(1,'A',1.5);"
    "CREATE TABLE m(v);"
    "INSERT INTO m VALUES (1),('12'),(2.5),(NULL),('abc'),(x'3132'),('7x');"
    "CREATE TABLE f(v);"
    "INSERT INTO f VALUES (0.1),(0.1),(0.1),(0.1),(0.1),(0.1),(0.1),(0.1),(0.1),(0.1);"
    "CREATE TABLE big(v);"
    "INSERT INTO big VALUES (9223372036854775807),(1);"
    "CREATE TABLE bigt(v);"
    "INSERT INTO bigt VALUES ('9223372036854775807'),('1');"
    "CREATE TABLE w(s TEXT COLLATE NOCASE);"
    "INSERT INTO w VALUES ('B'),('b'),('a'),('C');"
    "CREATE TABLE u(x, y);"
    "INSERT INTO u VALUES (1,'one'),(2,'two'),(2,'deux'),(4,'four'),(NULL,'none');"
    "CREATE TABLE k(v);"
    "INSERT INTO k VALUES (1e100),(1.0),(-1e100);"
    "CREATE TABLE e(z);"
    "CREATE TABLE gi(k, v);"
    "CREATE INDEX gi_k ON gi(k);"
    "INSERT INTO gi VALUES (NULL,1),(NULL,2),(2,'x'),(1,5),(2,3),(3,NULL),(1,1.5),('a',4),('a',0);"
    // Groups whose sums change kind part way: integers then a real, a real first, NULLs first, an
    // integer text first, a text that is no number first, a sum that leaves the integer range.
    "CREATE TABLE s(g, v);"
    "INSERT INTO s VALUES (1,1),(1,2),(1,0.5),(1,3),(2,0.5),(2,1),(2,2),(3,NULL),(3,NULL),(3,4),(3,5),"
    "(4,'3'),(4,2),(4,1.5),(5,'abc'),(5,1),(5,2.5),(6,9223372036854775807),(6,1),(6,2),(7,NULL);";

TEST(AggregateEmit, MatchesSqliteRows) {
  Fixture f(kScript);
  const char* cases[] = {
      "SELECT count(*) FROM t",
      "SELECT count(a), count(b), count(c) FROM t",
      "SELECT sum(a), total(a), avg(a) FROM t",
      "SELECT sum(c), total(c), avg(c) FROM t",
      "SELECT min(a), max(a), min(b), max(b), min(c), max(c) FROM t",
      "SELECT max(b COLLATE NOCASE), min(b COLLATE NOCASE) FROM t",
      "SELECT max(s), min(s), max(s COLLATE BINARY), min(s COLLATE BINARY) FROM w",
      "SELECT group_concat(b) FROM t",
      "SELECT group_concat(a, '; '), group_concat(c, NULL) FROM t",
      "SELECT group_concat(b, a) FROM t",
      "SELECT sum(v), total(v), avg(v), count(v), min(v), max(v) FROM m",
      "SELECT total(v), avg(v) FROM big",
      "SELECT sum(a) + 1, count(*) * 2, max(a) - min(a) FROM t WHERE a > 1",
      "SELECT count(*), sum(a), avg(a), total(a), min(a), group_concat(a) FROM e, t WHERE 0",
      "SELECT count(z), sum(z), total(z), avg(z), max(z), group_concat(z) FROM e",
      "SELECT z, count(*) FROM e",
      "SELECT 7, count(*) FROM e",
      "SELECT a, count(*) FROM t WHERE a = 2",
      "SELECT count(*) FROM t HAVING count(*) > 5",
      "SELECT count(*) FROM t HAVING count(*) > 7",
      "SELECT count(*) FROM t LIMIT 0",
      "SELECT count(*) FROM t LIMIT 1 OFFSET 1",
      "SELECT count(*) FROM t LIMIT 1 OFFSET 0",
      "SELECT count(*) FROM t UNION ALL SELECT 99 LIMIT 1",
      "SELECT count(*) FROM t UNION ALL SELECT 99 LIMIT 1 OFFSET 1",
      "SELECT 98 UNION ALL SELECT count(*) FROM t UNION ALL SELECT 99 LIMIT 2",
      "SELECT count(*), max(x) FROM t, u WHERE a = x",
      "SELECT count(y), count(*), max(y), min(y) FROM t LEFT JOIN u ON a = x",
      "SELECT DISTINCT count(*) FROM t",
      // DISTINCT aggregates: each group keeps its own set of seen values.
      "SELECT count(DISTINCT a), sum(DISTINCT a), avg(DISTINCT a), group_concat(DISTINCT b), count(a) FROM t",
      "SELECT count(DISTINCT b), max(DISTINCT b), count(DISTINCT b COLLATE NOCASE) FROM t",
      "SELECT count(DISTINCT z), total(DISTINCT z) FROM e",
      "SELECT a, count(DISTINCT c), sum(DISTINCT c), count(*) FROM t GROUP BY a",
      "SELECT x % 2, count(DISTINCT x), group_concat(DISTINCT y) FROM u GROUP BY x % 2",
      "SELECT sum(a) FROM t ORDER BY 1",
      "SELECT g, sum(v), total(v), avg(v), count(v), count(*) FROM s WHERE g < 6 GROUP BY g",
      "SELECT g, total(v), avg(v), count(v) FROM s GROUP BY g",
      "SELECT total(v), avg(v), count(v), count(*) FROM s",
      "SELECT g, group_concat(v, ''), group_concat(''), group_concat(v), max(v), min(v) FROM s GROUP BY g",
      // GROUP BY through the sorter.
      "SELECT a, count(*) FROM t GROUP BY a",
      "SELECT a, count(*), sum(c), group_concat(b, '+') FROM t GROUP BY a",
      "SELECT count(*), max(c), min(b), max(b) FROM t GROUP BY b COLLATE NOCASE",
      "SELECT a % 2, total(c), avg(c), min(b) FROM t GROUP BY a % 2",
      "SELECT a, b, count(*) FROM t GROUP BY a, b",
      "SELECT count(*) FROM t GROUP BY a",
      "SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1",
      "SELECT a, sum(c) FROM t GROUP BY a HAVING a > 1 AND sum(c) IS NOT NULL",
      "SELECT a, count(*) FROM t GROUP BY a LIMIT 2",
      "SELECT a, count(*) FROM t GROUP BY a LIMIT 2 OFFSET 2",
      "SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1 LIMIT 1 OFFSET 1",
      "SELECT a, count(*) FROM t GROUP BY a ORDER BY a DESC",
      "SELECT a, count(*) AS n FROM t GROUP BY a ORDER BY n DESC, a",
      "SELECT DISTINCT count(*) FROM t GROUP BY a",
      "SELECT z, count(*) FROM e GROUP BY z",
      "SELECT x, count(*), group_concat(a) FROM t JOIN u ON a = x GROUP BY x",
      "SELECT y, count(a) FROM t LEFT JOIN u ON a = x GROUP BY y",
      "SELECT s, count(*) FROM w GROUP BY s",
      "SELECT a + 1, count(*) + a FROM t GROUP BY a + 1, a",
      // GROUP BY terms the row also reads: in another order than the terms, beside bare columns, in
      // an aggregate's argument, in HAVING, ORDER BY and a correlated subquery of the output.
      "SELECT b, c, a, count(*) FROM t GROUP BY a, b ORDER BY b, a",
      "SELECT a, sum(a), count(a), b FROM t GROUP BY a",
      "SELECT x, y, x * 2 FROM u GROUP BY y, x HAVING x IS NOT NULL AND y <> 'two' ORDER BY x DESC, y",
      "SELECT a, (SELECT group_concat(y) FROM u WHERE x = a), max(c) FROM t GROUP BY a HAVING a < 5",
      "SELECT s, upper(s), count(*) FROM w GROUP BY s ORDER BY s",
      // Sorted groups read the columns no aggregate reads on the group's first row only: a column
      // only the output reads, one read by a FILTER, by an aggregate and the output both, by HAVING,
      // ORDER BY or a subquery run per group.
      "SELECT u.y, count(*), sum(t.c) FILTER (WHERE t.b > 'a') FROM u JOIN t ON t.a = u.x GROUP BY u.rowid "
      "ORDER BY u.y",
      "SELECT u.y, upper(u.y), max(u.y), count(*) FROM u JOIN t ON t.a = u.x GROUP BY u.rowid HAVING u.y <> 'one' "
      "ORDER BY 1",
      "SELECT u.x, u.y, (SELECT count(*) FROM t WHERE t.a = u.x), total(t.c) FROM u LEFT JOIN t ON t.a = u.x "
      "GROUP BY u.rowid",
      // A column that is also a GROUP BY term comes from the group's key, unless an aggregate reads it
      // (a NOCASE key's rows keep their own case), sorted or grouped in index order (NULL keys first).
      "SELECT u.rowid, u.y, count(*) FROM u JOIN t ON t.a = u.x GROUP BY u.rowid ORDER BY u.rowid",
      "SELECT b, a, count(*) FROM t GROUP BY a, b HAVING b IS NOT NULL ORDER BY b, a",
      "SELECT a, sum(a), count(*), a * 2 FROM t GROUP BY a",
      "SELECT s, group_concat(s, ''), count(*) FROM w GROUP BY s",
      "SELECT k, count(*), sum(v), k || '!' FROM gi GROUP BY k",
      "SELECT k, max(k), count(v), min(v) FROM gi GROUP BY k ORDER BY k DESC",
      // Arithmetic reads a sorted row's columns and the group's key where they are held: each operand
      // on its own side (a difference, quotient or remainder of two of them, of one and a constant),
      // one operand on both sides, numbers, NULLs and texts.
      "SELECT a, sum(c * (1 - a)), sum(c * (1 - a) * (1 + c)), sum((c - a) / a), sum(a % 2 - c), total(c * c), "
      "sum(a - c), sum(c - a), sum(c / a), sum(a / c), sum(a % c) FROM t GROUP BY a",
      "SELECT a - 1, 1 - a, a * a, a / 2, 2 / a, a % 2, 3 % a, a - a, count(*) FROM t GROUP BY a",
      "SELECT g, sum(v * g), sum(g - v), sum(v - g), sum(v / g), sum(g / v), sum(v % 3), total(v - v) FROM s "
      "GROUP BY g",
      // Each group, and each run of a correlated subquery, starts from empty accumulators: a group
      // of NULLs after one of values, a short text after a long one, a real sum after an integer one.
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
      "SELECT i > 5000, i % 3 = 0, length(group_concat(printf('%08d', i), '.')), max(CASE WHEN i > 5000 THEN NULL "
      "ELSE i END), min(i), sum(CASE WHEN i > 5000 THEN i / 8.0 ELSE i END), avg(i), total(NULL), count(*) "
      "FROM n GROUP BY 1, 2",
      "SELECT a, (SELECT group_concat(y, '/') FROM u WHERE x = a), (SELECT max(y) FROM u WHERE x >= a), "
      "(SELECT sum(x) FROM u WHERE x < a), (SELECT count(*) FROM u WHERE x = a) FROM t",
      // The JSON group aggregates: NULLs kept as null, an empty group an empty container, JSON
      // arguments embedded as JSON, text keys.
      "SELECT json_group_array(a), json_group_array(b), json_group_array(c) FROM t",
      "SELECT json_group_object(b, a), json_group_object(b, c) FROM t WHERE b IS NOT NULL",
      "SELECT a, json_group_array(b), json_group_object(b, c) FROM t WHERE b IS NOT NULL GROUP BY a",
      "SELECT json_group_array(z), json_group_object(z, z) FROM e",
      "SELECT json_group_array(json_array(a, b)), json_group_array(DISTINCT a) FROM t",
      "SELECT json_group_array(v) FROM m WHERE typeof(v) <> 'blob'",
  };
  for (const char* sql : cases) f.check(sql, true);
}

// Sums where this engine is more exact than the libsqlite3 at hand: compensated float sums, and a
// sum of integer texts that leaves the 64-bit range turning into a real instead of failing.
TEST(AggregateEmit, CompensatedSums) {
  Fixture f(kScript);
  struct Case {
    const char* sql;
    const char* row;
  } cases[] = {
      {"SELECT sum(v), total(v), avg(v) FROM f", "real 1|real 1|real 0.1"},
      {"SELECT sum(v), total(v) FROM bigt", "real 9.223372036854776e+18|real 9.223372036854776e+18"},
      {"SELECT sum(v) FROM k", "real 1"},
      // libsqlite3 here predates string_agg: it is group_concat with its separator.
      {"SELECT string_agg(b, '+'), string_agg(a, '') FROM t", "text 'c+a+B+d+b+A'|text '312251'"},
  };
  for (const auto& c : cases) {
    auto got = f.ours(c.sql);
    EXPECT_EQ(got.error, "") << c.sql;
    EXPECT_EQ(got.rows, std::vector<std::string>{c.row}) << c.sql;
  }
}

// Aggregates the libsqlite3 at hand does not have: the JSONB group aggregates, array_agg and the
// WITHIN GROUP aggregates (mode, percentile_cont, percentile_disc) under the collation of their value.
TEST(AggregateEmit, AggregatesBeyondThePeer) {
  Fixture f(kScript +
            std::string("CREATE TABLE o(v, s TEXT COLLATE NOCASE);"
                        "INSERT INTO o VALUES (3,'B'),(1,'a'),(3,'b'),(1,NULL),(2,'x'),(NULL,'A'),(4,'a');"
                        "CREATE TABLE q(v);"
                        "INSERT INTO q VALUES (1),('x'),(3);"));
  f.custom_types = true;  // array_to_string and array_length are array features
  struct Case {
    const char* sql;
    std::vector<std::string> rows;
  } cases[] = {
      {"SELECT hex(jsonb_group_array(a)), hex(jsonb_group_object(b, a)) FROM t WHERE a < 3 AND b IS NOT NULL",
       {"text '8B1331133213321331'|text 'CC1017611331174213321762133217411331'"}},
      {"SELECT hex(jsonb_group_array(z)), hex(jsonb_group_object(z, z)) FROM e", {"text '0B'|text '0C'"}},
      {"SELECT array_to_string(array_agg(a), ','), array_length(array_agg(a)) FROM t",
       {"text '3,1,2,2,5,1'|int 7"}},
      {"SELECT array_agg(z) FROM e", {"NULL"}},
      // mode: the longest run in order; among equally long runs the first in order.
      {"SELECT mode() WITHIN GROUP (ORDER BY v) FROM o", {"int 1"}},
      {"SELECT mode() WITHIN GROUP (ORDER BY s) FROM o", {"text 'a'"}},
      {"SELECT mode() WITHIN GROUP (ORDER BY s COLLATE BINARY) FROM o", {"text 'a'"}},
      {"SELECT mode() WITHIN GROUP (ORDER BY s) FROM o WHERE v <> 4", {"text 'B'"}},
      {"SELECT mode() WITHIN GROUP (ORDER BY z) FROM e", {"NULL"}},
      // percentile_cont interpolates numbers only; percentile_disc picks a value of any kind.
      {"SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY v) FROM o", {"real 2.5"}},
      {"SELECT percentile_cont(0) WITHIN GROUP (ORDER BY v), percentile_cont(1) WITHIN GROUP (ORDER BY v) FROM o",
       {"real 1|real 4"}},
      {"SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY v) FROM q", {"real 2"}},
      {"SELECT percentile_disc(0.5) WITHIN GROUP (ORDER BY v), percentile_disc(0.51) WITHIN GROUP (ORDER BY v) "
       "FROM o WHERE v <> 3",
       {"int 1|int 2"}},
      // Under NOCASE 'a' < 'B' = 'b', and the first stepped of equal values stays first.
      {"SELECT percentile_disc(0.5) WITHIN GROUP (ORDER BY s) FROM o WHERE v > 2", {"text 'B'"}},
      {"SELECT percentile_disc(NULL) WITHIN GROUP (ORDER BY v), percentile_cont(0.5) WITHIN GROUP (ORDER BY z) "
       "FROM o, e",
       {"NULL|NULL"}},
      {"SELECT v % 2, percentile_disc(1) WITHIN GROUP (ORDER BY v), mode() WITHIN GROUP (ORDER BY s) FROM o "
       "WHERE v IS NOT NULL GROUP BY v % 2 ORDER BY 1",
       {"int 0|int 4|text 'a'", "int 1|int 3|text 'B'"}},
      // Groups one after another, each from empty accumulators.
      {"SELECT v, median(v), percentile_cont(0.5) WITHIN GROUP (ORDER BY v), array_to_string(array_agg(s), ','), "
       "json_group_array(s), hex(jsonb_group_array(v)) FROM o GROUP BY v",
       {"NULL|NULL|NULL|text 'A'|text '[\"A\"]'|text '1B00'", "int 1|real 1|real 1|text 'a'|text '[\"a\",null]'|text '4B13311331'",
        "int 2|real 2|real 2|text 'x'|text '[\"x\"]'|text '2B1332'", "int 3|real 3|real 3|text 'B,b'|text '[\"B\",\"b\"]'|text '4B13331333'",
        "int 4|real 4|real 4|text 'a'|text '[\"a\"]'|text '2B1334'"}},
  };
  for (const auto& c : cases) {
    auto got = f.ours(c.sql);
    EXPECT_EQ(got.error, "") << c.sql;
    EXPECT_EQ(got.rows, c.rows) << c.sql;
  }
}

TEST(AggregateEmit, Errors) {
  Fixture f(kScript);
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"SELECT sum(v) FROM big", "Runtime error: integer overflow"},
      {"SELECT sum(v) FROM big GROUP BY 1 + 1", "Runtime error: integer overflow"},
      // A WITHIN GROUP fraction is checked once, before any row, and may not depend on the rows.
      {"SELECT percentile_cont(1.5) WITHIN GROUP (ORDER BY v) FROM big", "Internal error: percentile value is not between 0 and 1"},
      {"SELECT percentile_disc(-0.5) WITHIN GROUP (ORDER BY z) FROM e", "Internal error: percentile value is not between 0 and 1"},
      {"SELECT percentile_disc('abc') WITHIN GROUP (ORDER BY v) FROM big GROUP BY v",
       "Internal error: percentile value is not between 0 and 1"},
      {"SELECT percentile_cont(v) WITHIN GROUP (ORDER BY v) FROM big",
       "Parse error: the fraction argument of percentile_cont() must be a constant expression that does not depend "
       "on the aggregated rows"},
      {"SELECT json_group_object(x'00', 1) FROM big", "Runtime error: json_group_object() labels must be TEXT"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.ours(c.sql).error, c.error) << c.sql;
}

}  // namespace
}  // namespace vantu::core
