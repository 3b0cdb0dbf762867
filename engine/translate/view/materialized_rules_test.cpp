// Views kept from recorded changes follow SQL's own rules: for each case (tables, a view, a script
// of writes with transactions, savepoints and failing statements) the view must take the
// recorded-changes path (its operator-state table exists) and, after every statement and after a
// reopen, hold exactly the rows its SELECT gives from scratch, on our engine and on libsqlite3 fed
// the same statements; at the end its rows, row ids and state equal those of the same view built
// afresh, and no state row has a weight below 1.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/incremental/view.hpp"
#include "engine/io/memory.hpp"

namespace vantu::core {
namespace {

using test_sql::exec;
using test_sql::typed_rows;

std::string state_table(std::string_view view) { return fmt::format("__vantu_internal_dbsp_state_v1_{}", view); }

// Rows in the form of typed_rows, one text per row.
std::vector<std::string> split_rows(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = text.find(';', from)) != std::string::npos; from = at + 1) out.push_back(text.substr(from, at - from));
  if (from < text.size()) out.push_back(text.substr(from));  // an error text
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// libsqlite3 on an in-memory database: the same statements, the view's SELECT run there.
class Twin {
 public:
  Twin() { sqlite3_open(":memory:", &db_); }
  ~Twin() { sqlite3_close(db_); }
  Twin(const Twin&) = delete;
  Twin& operator=(const Twin&) = delete;

  bool run(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  bool in_transaction() { return sqlite3_get_autocommit(db_) == 0; }
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {std::string("error: ") + sqlite3_errmsg(db_)};
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += ",";
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL: row += "NULL"; break;
          case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(st, i)); break;
          case SQLITE_FLOAT: row += fmt::format("r:{:.17g}", sqlite3_column_double(st, i)); break;
          case SQLITE_TEXT: row += fmt::format("'{}'", reinterpret_cast<const char*>(sqlite3_column_text(st, i))); break;
          default: {
            row += "x'";
            const auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
            for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) row += fmt::format("{:02x}", b[k]);
            row += "'";
          }
        }
      }
      out.push_back(row);
    }
    if (rc != SQLITE_DONE) out = {std::string("error: ") + sqlite3_errmsg(db_)};
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

struct Db {
  std::shared_ptr<MemoryIO> io = std::make_shared<MemoryIO>();
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;

  Db() { open(); }
  void open() {
    conn.reset();
    db.reset();
    DatabaseOpts opts;
    opts.views = true;
    opts.attach = true;
    auto d = Database::open_file(io, "rules.db", OpenFlags::Create, opts);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    db = *d;
    conn = *db->connect();
  }
  std::string rows(const std::string& sql) { return typed_rows(conn, sql); }
  // Why the circuit of `select` does not compile ("" when it does).
  std::string circuit_error(const std::string& select) {
    auto v = incremental::IncrementalView::from_sql(fmt::format("CREATE MATERIALIZED VIEW probe AS {}", select),
                                                    *conn->schema(), 0, 0, 0);
    return v ? "" : v.error().to_string();
  }
  bool has_table(const std::string& name) {
    return rows(fmt::format("SELECT count(*) FROM sqlite_schema WHERE name = '{}'", name)) == "1;";
  }
};

struct Case {
  const char* what;
  const char* tables;  // schema and first rows, run on both engines
  const char* select;  // the view's SELECT
  // Statements run on both engines. One marked '!' makes the SELECT fail with an integer overflow:
  // it must fail so on our engine, leaving the tables and the view as they were; libsqlite3 runs it
  // in a savepoint, its SELECT must fail the same way, and it is rolled back.
  std::vector<const char*> script;
};

const Case kCases[] = {
    {"a filter compares with affinity and NULL rules",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, x, s TEXT, n INTEGER);"
     "INSERT INTO t VALUES (1, NULL, NULL, NULL), (2, 3, 3, 3), (3, 7, 7, 7), (4, '10', '10', '10')",
     "SELECT id, x FROM t WHERE x < 5",
     {"INSERT INTO t VALUES (5, '4', '4', '4'), (6, 4.5, 4.5, 4.5)", "UPDATE t SET x = NULL WHERE id = 2",
      "DELETE FROM t WHERE id = 6"}},
    {"a TEXT column compares with a number as text",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT);"
     "INSERT INTO t VALUES (1, NULL), (2, 3), (3, 7), (4, '10')",
     "SELECT id, s FROM t WHERE s < 5",
     {"INSERT INTO t VALUES (5, 40), (6, 6)", "UPDATE t SET s = 100 WHERE id = 3"}},
    {"an INTEGER column compares a number given as text as a number",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER);"
     "INSERT INTO t VALUES (1, NULL), (2, 3), (3, 7), (4, '10')",
     "SELECT id, n FROM t WHERE n < '5' AND n <> '7'",
     {"INSERT INTO t VALUES (5, '4'), (6, 'x')", "UPDATE t SET n = 2 WHERE id = 4"}},
    {"conditions of every form",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, x, s TEXT, n INTEGER);"
     "INSERT INTO t VALUES (1, NULL, 'Abc', 1), (2, 3, 'abd', 2), (3, 7, 'x_y', NULL), (4, '10', '1', 4),"
     "(5, 2.5, '', 0), (6, x'01', 'ABC', -1)",
     "SELECT id, x, s FROM t WHERE (x BETWEEN 2 AND 8 OR s LIKE 'ab%' OR s = 1 OR x IN (1, '10')) AND n < 5"
     " AND n IS NOT NULL AND NOT (x IS NULL AND s = '') AND CASE WHEN n < 0 THEN 0 ELSE 1 END AND n + 0"
     " AND CAST(s AS INTEGER) <> '7' AND CASE n WHEN '2' THEN 1 WHEN 1 THEN s <> 'q' ELSE n <> 0 END",
     {"INSERT INTO t VALUES (7, 4, 'ABX', 3), (8, '3', 'x%y', 2), (9, 1.0, 'q', 1)", "UPDATE t SET n = n - 1",
      "UPDATE t SET s = upper(s) WHERE id > 4", "DELETE FROM t WHERE x IS NULL"}},
    {"columns compared with each other under their affinities",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b INTEGER, c);"
     "INSERT INTO t VALUES (1, '5', 5, '5'), (2, '10', 9, 9), (3, NULL, 1, 1), (4, 'x', 0, 'x')",
     "SELECT id, a, b, c FROM t WHERE a > b OR b = c OR a = c OR c < a",
     {"INSERT INTO t VALUES (5, 7, '8', 8.0), (6, '2', 10, '2')", "UPDATE t SET c = b + 1", "UPDATE t SET b = a"}},
    {"projections: arithmetic, text, casts and functions",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b, s TEXT);"
     "INSERT INTO t VALUES (1, 7, 2, 'x'), (2, -3, 0, NULL), (3, NULL, 2.5, 'abc'), (4, 9223372036854775807, 1, '12')",
     "SELECT id, a % 3, a / b, -a, NOT a, a || s, CAST(s AS INTEGER), typeof(b), abs(a), coalesce(s, 'none'),"
     " length(s), a & 5, ~a, b * 1.5, (a + 1) * 2, -(a - 3), NOT (a = 7 OR b = 2), (a IS NULL) + 1,"
     " CASE WHEN a > 0 THEN 'p' WHEN a < 0 THEN 'n' END, CASE b WHEN 2 THEN 'two' WHEN '3' THEN 'three' ELSE b END"
     " FROM t",
     {"INSERT INTO t VALUES (5, 10, '3', '4.5')", "UPDATE t SET b = b + 1", "UPDATE t SET a = a + 1 WHERE id < 3"}},
    {"COUNT, SUM and TOTAL of DISTINCT values, MIN and MAX over mixed kinds",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, g, x);"
     "INSERT INTO t VALUES (1, 1, 1), (2, 1, 1.0), (3, 1, '1'), (4, 1, NULL), (5, 2, 'a'), (6, 2, x'00'), (7, 2, 2.5),"
     "(8, 2, 3)",
     "SELECT g, count(DISTINCT x), total(DISTINCT x), min(x), max(x), count(x) FROM t GROUP BY g HAVING g < 3",
     {"DELETE FROM t WHERE id = 2", "DELETE FROM t WHERE id = 7", "INSERT INTO t VALUES (9, 2, 2), (10, 1, 'a')",
      "DELETE FROM t WHERE id = 6", "UPDATE t SET g = 3 WHERE id IN (2, 3)", "DELETE FROM t WHERE g = 1"}},
    {"GROUP BY an expression and by position",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b);"
     "INSERT INTO t VALUES (1, 1, 'x'), (2, 4, 'x'), (3, 7, 'y'), (4, NULL, NULL)",
     "SELECT a % 3 AS m, b, count(*), sum(a) FROM t GROUP BY 1, b",
     {"INSERT INTO t VALUES (5, 10, 'x')", "UPDATE t SET a = a + 1 WHERE b = 'x'", "DELETE FROM t WHERE a IS NULL"}},
    {"a value changing between 1 and 1.0 changes the view",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, x);"
     "INSERT INTO t VALUES (1, 1), (2, 2.0)",
     "SELECT id, x FROM t WHERE x > 0",
     {"UPDATE t SET x = 1.0 WHERE id = 1", "UPDATE t SET x = 2 WHERE id = 2", "UPDATE t SET x = x * 1.0",
      "UPDATE t SET x = CAST(x AS INTEGER)"}},
    {"whole reals stay real",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, r REAL);"
     "INSERT INTO t VALUES (1, 4, 2), (2, 5, 2.5), (3, NULL, NULL)",
     "SELECT id, a / 2.0, a / 2, r, r * 2, a + 0.0 FROM t WHERE a / 2.0 > 1",
     {"INSERT INTO t VALUES (4, 6, 6)", "UPDATE t SET a = a + 2"}},
    {"SUM, TOTAL, AVG and COUNT of a column",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, g, x);"
     "INSERT INTO t VALUES (1, 'a', 4), (2, 'a', 1), (3, 'b', NULL), (4, 'b', 2.5), (5, 'c', '7')",
     "SELECT g, sum(x), total(x), avg(x), count(x), count(*) FROM t GROUP BY g",
     {"INSERT INTO t VALUES (6, 'b', NULL)", "DELETE FROM t WHERE id = 4", "UPDATE t SET x = -1 WHERE id = 2",
      "INSERT INTO t VALUES (7, 'c', 'abc'), (8, 'c', x'01'), (9, 'c', '2.5e0')", "DELETE FROM t WHERE g = 'a'"}},
    {"integer sums are exact past 2^53",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, g, x);"
     "INSERT INTO t VALUES (1, 'a', 9007199254740993), (2, 'a', 1), (3, 'b', -9007199254740993)",
     "SELECT g, sum(x), count(x) FROM t GROUP BY g",
     {"INSERT INTO t VALUES (4, 'b', -2)", "UPDATE t SET x = 9223372036854775000 WHERE id = 1",
      "UPDATE t SET g = 'a'"}},
    {"aggregates of no rows: SUM and AVG NULL, TOTAL 0.0, COUNT 0",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, x);",
     "SELECT sum(x), total(x), avg(x), count(x), count(*), min(x), max(x) FROM t",
     {"INSERT INTO t VALUES (1, 5)", "DELETE FROM t", "INSERT INTO t VALUES (2, NULL)", "BEGIN", "DELETE FROM t",
      "INSERT INTO t VALUES (3, 2), (4, 3)", "COMMIT", "DELETE FROM t WHERE id > 2", "INSERT INTO t VALUES (5, 7)"}},
    {"an aggregate of no rows read through a subquery and a UNION",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, x); CREATE TABLE u(y);",
     "SELECT n, s FROM (SELECT count(*) AS n, sum(x) AS s FROM t) WHERE n >= 0 UNION ALL SELECT count(y), max(y) FROM u",
     {"INSERT INTO u VALUES (4)", "INSERT INTO t VALUES (1, 2)", "DELETE FROM t", "DELETE FROM u",
      "INSERT INTO t VALUES (2, 5)"}},
    {"a sum leaving the integer range is an error, a sum coming back is exact",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, g, x INTEGER);"
     "INSERT INTO t VALUES (1, 1, 9223372036854775807), (2, 1, -5), (3, 2, 1)",
     "SELECT g, sum(x), avg(x), total(x) FROM t GROUP BY g",
     {"INSERT INTO t VALUES (4, 1, 5)", "!INSERT INTO t VALUES (5, 1, 1)", "!DELETE FROM t WHERE id = 2",
      "UPDATE t SET x = 3 WHERE id = 4", "BEGIN", "UPDATE t SET x = x - 10 WHERE id = 1",
      "!UPDATE t SET x = 9223372036854775807 WHERE id = 4", "UPDATE t SET g = 3 WHERE id = 2", "COMMIT"}},
    {"real sums past the real range, infinite and NaN sums",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, g, x REAL);"
     "INSERT INTO t VALUES (1, 1, 1e308), (2, 1, 1e308), (3, 2, 1)",
     "SELECT g, sum(x), total(x), avg(x), count(x) FROM t GROUP BY g",
     {"UPDATE t SET x = 2 WHERE g = 1", "INSERT INTO t VALUES (4, 1, -1e308), (5, 1, -1e308)",
      "DELETE FROM t WHERE id IN (4, 5)", "INSERT INTO t VALUES (6, 2, 1e999), (7, 2, -1e999)",
      "UPDATE t SET x = 5 WHERE id = 3", "DELETE FROM t WHERE id = 7", "INSERT INTO t VALUES (8, 1, -1e999)",
      "DELETE FROM t WHERE id IN (6, 8)"}},
    {"1 and 1.0 are one group, '1' another",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, k, x);"
     "INSERT INTO t VALUES (1, 1, 10), (2, 1.0, 20), (3, '1', 30), (4, 2.5, 1)",
     "SELECT k * 1.0, typeof(k) = 'text', count(*), sum(x) FROM t GROUP BY k",
     {"INSERT INTO t VALUES (5, 1.0, 1)", "DELETE FROM t WHERE id = 1", "DELETE FROM t WHERE id IN (2, 5)",
      "INSERT INTO t VALUES (6, 2.5, 2), (7, 1, 3)"}},
    {"a group shows 1.0 once only rows holding 1.0 are left, and 1 once only rows holding 1 are",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, k, x);"
     "INSERT INTO t VALUES (1, 1.0, 10), (9, 'a', 0)",
     "SELECT k, count(*), sum(x) FROM t GROUP BY k",
     // With both forms present SQL shows the first row's, which these steps keep equal to the
     // form shown before.
     {"INSERT INTO t VALUES (2, 1, 20)", "DELETE FROM t WHERE id = 1", "INSERT INTO t VALUES (3, 1.0, 5)",
      "DELETE FROM t WHERE id = 2", "UPDATE t SET k = 1 WHERE id < 9", "BEGIN", "UPDATE t SET k = 1.0 WHERE id = 3",
      "INSERT INTO t VALUES (4, 1, 1)", "COMMIT"}},
    {"SELECT DISTINCT shows 1.0 once only rows holding 1.0 are left, and 1 once only rows holding 1 are",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, k);"
     "INSERT INTO t VALUES (1, 1.0), (9, 'a')",
     "SELECT DISTINCT k FROM t",
     {"INSERT INTO t VALUES (2, 1)", "DELETE FROM t WHERE id = 1", "INSERT INTO t VALUES (3, 1.0)",
      "DELETE FROM t WHERE id = 2", "UPDATE t SET k = 1 WHERE id < 9", "BEGIN", "UPDATE t SET k = 1.0 WHERE id = 3",
      "INSERT INTO t VALUES (4, 1)", "COMMIT"}},
    {"MIN and MAX show 3.0 once only rows holding 3.0 are left, and 3 once only rows holding 3 are",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, g, x);"
     "INSERT INTO t VALUES (1, 1, 3.0), (2, 1, 5), (9, 2, 1)",
     "SELECT g, min(x), max(x), count(*) FROM t GROUP BY g",
     {"INSERT INTO t VALUES (3, 1, 3)", "DELETE FROM t WHERE id = 1", "INSERT INTO t VALUES (4, 1, 3.0)",
      "DELETE FROM t WHERE id = 3", "UPDATE t SET x = 5.0 WHERE id = 2", "UPDATE t SET x = 3 WHERE id = 4",
      "UPDATE t SET x = 1.0 WHERE id = 9", "BEGIN", "UPDATE t SET x = 5 WHERE id = 2", "INSERT INTO t VALUES (5, 1, 5.0)",
      "COMMIT"}},
    {"DISTINCT compares values as SQL",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, k);"
     "INSERT INTO t VALUES (1, 1), (2, 1.0), (3, '1'), (4, NULL), (5, NULL)",
     "SELECT DISTINCT k * 1.0, typeof(k) FROM t",
     {"DELETE FROM t WHERE id = 1", "INSERT INTO t VALUES (6, 1)", "DELETE FROM t WHERE id IN (2, 6)",
      "DELETE FROM t WHERE id = 4"}},
    {"GROUP BY resolves a column before an alias",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b);"
     "INSERT INTO t VALUES (1, 1, 'x'), (2, 2, 'x'), (3, 3, 'y')",
     "SELECT count(*) AS b, sum(a), sum(id), sum(a) + 1 FROM t GROUP BY b",
     {"INSERT INTO t VALUES (4, 4, 'y')", "UPDATE t SET b = 'z' WHERE id = 1"}},
    {"a group emptied and refilled in one transaction",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, g, x);"
     "INSERT INTO t VALUES (1, 'a', 1), (2, 'a', 2), (3, 'b', 3)",
     "SELECT g, count(*), sum(x), min(x), max(x) FROM t GROUP BY g",
     {"BEGIN", "DELETE FROM t WHERE g = 'a'", "INSERT INTO t VALUES (4, 'a', 7)", "COMMIT",
      "BEGIN", "DELETE FROM t WHERE g = 'b'", "INSERT INTO t VALUES (5, 'b', 1)", "DELETE FROM t WHERE id = 5",
      "INSERT INTO t VALUES (6, 'b', 9)", "ROLLBACK",
      "UPDATE t SET g = 'c'", "UPDATE t SET g = 'a'"}},
    {"UNION ALL of a table with itself keeps both sides",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, x);"
     "INSERT INTO t VALUES (1, 1), (2, 2)",
     "SELECT x FROM t UNION ALL SELECT x FROM t",
     {"INSERT INTO t VALUES (3, 1)", "DELETE FROM t WHERE id = 1", "UPDATE t SET x = 5"}},
    {"UNION of a table with itself and another",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, x); CREATE TABLE u(x);"
     "INSERT INTO t VALUES (1, 1), (2, 2); INSERT INTO u VALUES (2), (3)",
     "SELECT x FROM t UNION SELECT x FROM u UNION SELECT x + 10 FROM t",
     {"INSERT INTO t VALUES (3, 3)", "DELETE FROM u WHERE x = 3", "DELETE FROM t WHERE id = 3", "DELETE FROM u"}},
    {"table names written in another case, quoted",
     "CREATE TABLE \"MixedCase\"(id INTEGER PRIMARY KEY, x);"
     "INSERT INTO MixedCase VALUES (1, 1), (2, 2)",
     "SELECT x, count(*) FROM mixedcase GROUP BY x",
     {"INSERT INTO MIXEDCASE VALUES (3, 1)", "DELETE FROM \"MixedCase\" WHERE id = 2", "UPDATE mixedCASE SET x = 4"}},
    {"writes undone by ROLLBACK, ROLLBACK TO and failed statements",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, g, x UNIQUE);"
     "INSERT INTO t VALUES (1, 'a', 1), (2, 'b', 2)",
     "SELECT g, count(*), sum(x) FROM t GROUP BY g",
     {"INSERT INTO t VALUES (3, 'a', 3), (4, 'a', 1)", "BEGIN", "INSERT INTO t VALUES (5, 'c', 5)", "SAVEPOINT s",
      "DELETE FROM t WHERE g = 'a'", "INSERT INTO t VALUES (6, 'a', 6), (7, 'a', 2)", "ROLLBACK TO s",
      "INSERT OR FAIL INTO t VALUES (8, 'b', 8), (9, 'b', 2)", "RELEASE s", "ROLLBACK",
      "UPDATE t SET x = x + 1"}},
    {"FROM subqueries, nested and aliased, read through on every table",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, g, x INTEGER); CREATE TABLE u(k, w TEXT);"
     "INSERT INTO t VALUES (1, 'a', 1), (2, 'a', 5), (3, 'b', NULL); INSERT INTO u VALUES (1, '5'), (2, '9')",
     "SELECT q.g, q.n, q.s * 2 FROM (SELECT g, count(*) AS n, sum(x) AS s FROM (SELECT * FROM t WHERE x IS NOT NULL)"
     " GROUP BY g) AS q WHERE q.n > 0 UNION ALL SELECT w, k, w < 6 FROM (SELECT k, w FROM u WHERE k > 1)",
     {"INSERT INTO t VALUES (4, 'b', 2), (5, 'c', 3)", "UPDATE t SET x = NULL WHERE id = 1", "INSERT INTO u VALUES (3, 4)",
      "BEGIN", "DELETE FROM t WHERE g = 'a'", "UPDATE u SET k = k + 1", "ROLLBACK", "DELETE FROM u WHERE k = 2"}},
    {"a WHERE over subquery columns, one of them named like a column of the table",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b);"
     "INSERT INTO t VALUES (1, 1, 10), (2, 20, 2), (3, 7, 7)",
     "SELECT a, n FROM (SELECT b AS a, id AS n FROM t WHERE b > 1) WHERE a > 5 OR n = 1",
     {"INSERT INTO t VALUES (4, 100, 1), (5, 1, 100)", "UPDATE t SET b = a"}},
    {"WITH: CTEs read by others, twice, in any letter case, and shadowing a table",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, g, x); CREATE TABLE c(y);"
     "INSERT INTO t VALUES (1, 'a', 1), (2, 'a', 2), (3, 'b', 3); INSERT INTO c VALUES (100)",
     "WITH c AS (SELECT g, x FROM t WHERE x > 1), d AS (SELECT g, sum(x) AS s FROM C GROUP BY g)"
     " SELECT g, s FROM d UNION ALL SELECT g, x FROM c UNION ALL SELECT e.g, e.s FROM D AS e WHERE e.s > 2",
     {"INSERT INTO t VALUES (4, 'b', 0), (5, 'c', 9)", "INSERT INTO c VALUES (200)", "UPDATE t SET x = x + 1",
      "DELETE FROM t WHERE g = 'b'"}},
    {"a CTE's column list names its columns",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, x, y);"
     "INSERT INTO t VALUES (1, 1, 10), (2, 20, 2)",
     "WITH c(y, x) AS (SELECT x, y FROM t) SELECT x, y FROM c WHERE x > 5",
     {"INSERT INTO t VALUES (3, 3, 30), (4, 40, 4)", "UPDATE t SET y = x"}},
    {"INSERT reading the view into its own table ends",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, x);"
     "INSERT INTO t VALUES (1, 1), (2, 2)",
     "SELECT id, x FROM t WHERE x > 0",
     {"INSERT INTO t(x) SELECT x + 10 FROM v", "INSERT INTO t(x) SELECT x FROM v WHERE x > 10",
      "INSERT INTO t SELECT id + 100, x FROM v"}},
    {"a star qualified by a subquery's alias",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, x, s);"
     "INSERT INTO t VALUES (1, 1, 'a'), (2, 2, 'b')",
     "SELECT q.*, q.x + 1 FROM (SELECT x, s FROM t WHERE x > 1) AS q",
     {"INSERT INTO t VALUES (3, 3, 'c')", "UPDATE t SET x = 0 WHERE id = 2"}},
};

TEST(IncrementalViewRules, ViewsEqualTheirSelect) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Db d;
    Twin twin;
    ASSERT_EQ(exec(d.conn, c.tables), "ok");
    ASSERT_TRUE(twin.run(c.tables));
    ASSERT_TRUE(twin.run(fmt::format("CREATE VIEW v AS {}", c.select)));  // for statements reading v
    ASSERT_EQ(exec(d.conn, fmt::format("CREATE MATERIALIZED VIEW v AS {}", c.select)), "ok");
    ASSERT_TRUE(d.has_table(state_table("v"))) << "the view keeps no operator state: " << d.circuit_error(c.select);
    const std::string scratch = fmt::format("SELECT * FROM ({})", c.select);
    auto check = [&](const std::string& when) {
      const auto want = sorted(twin.rows(c.select));
      EXPECT_EQ(sorted(split_rows(d.rows(scratch))), want) << "our SELECT after " << when;
      EXPECT_EQ(sorted(split_rows(d.rows("SELECT * FROM v"))), want) << "the view after " << when;
    };
    check("CREATE");
    for (const char* step : c.script) {
      const char* sql = step[0] == '!' ? step + 1 : step;
      if (step[0] == '!') {
        ASSERT_TRUE(twin.run(std::string("SAVEPOINT overflow; ") + sql));
        EXPECT_EQ(twin.rows(c.select), std::vector<std::string>{"error: integer overflow"}) << sql;
        ASSERT_TRUE(twin.run("ROLLBACK TO overflow; RELEASE overflow"));
        EXPECT_EQ(exec(d.conn, sql), "Runtime error: integer overflow") << sql;
        check(sql);
        continue;
      }
      const bool ok = twin.run(sql);
      EXPECT_EQ(exec(d.conn, sql) == "ok", ok) << sql;
      check(sql);
    }
    if (twin.in_transaction()) {
      twin.run("COMMIT");
      (void)exec(d.conn, "COMMIT");
    }
    d.open();
    check("reopen");
    ASSERT_EQ(exec(d.conn, fmt::format("CREATE MATERIALIZED VIEW fresh AS {}", c.select)), "ok");
    EXPECT_EQ(d.rows("SELECT rowid, * FROM v ORDER BY rowid"), d.rows("SELECT rowid, * FROM fresh ORDER BY rowid"));
    constexpr const char* kState = "SELECT operator_id, zset_id, element_id, value, weight FROM \"{}\" ORDER BY 1, 2, 3";
    EXPECT_EQ(d.rows(fmt::format(fmt::runtime(kState), state_table("v"))), d.rows(fmt::format(fmt::runtime(kState), state_table("fresh"))));
    EXPECT_EQ(d.rows(fmt::format("SELECT count(*) FROM \"{}\" WHERE weight < 1", state_table("v"))), "0;");
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

// What the circuit could not evaluate exactly is refused at CREATE, and nothing is created.
TEST(IncrementalViewRules, ConstructsRefusedAtCreate) {
  struct Case {
    const char* select;
    const char* error;  // a part of the refusal's text
  } cases[] = {
      {"SELECT count(*) FILTER (WHERE x > 1) FROM t", "FILTER"},
      {"SELECT sum(x) FILTER (WHERE x > 1) FROM t GROUP BY s", "FILTER"},
      {"SELECT group_concat(s ORDER BY s) FROM t", "ORDER BY"},
      {"SELECT min(x ORDER BY s) FROM t", "ORDER BY"},
      {"SELECT x FROM t WHERE s GLOB 'a*'", "GLOB"},
      {"SELECT x FROM t WHERE s REGEXP 'a'", "REGEXP"},
      {"SELECT x FROM t WHERE (x, s) = (1, 'a')", "Row values"},
      {"SELECT x FROM t WHERE (x, s) IN (SELECT x, s FROM t)", "Row values"},
      {"SELECT x FROM other.o", "attached database"},
      {"SELECT x FROM (SELECT x FROM other.o)", "attached database"},
      {"SELECT q.* FROM t", "no such table: q"},
      {"SELECT s FROM n", "Collation NoCase"},
      {"SELECT x FROM t WHERE s = 'a' COLLATE NOCASE", "NOCASE"},
      {"SELECT s, count(*) FROM (SELECT s FROM n) GROUP BY s", "Collation NoCase"},
      {"WITH c AS (SELECT s FROM n) SELECT DISTINCT s FROM c", "Collation NoCase"},
      {"SELECT * FROM t NATURAL LEFT JOIN w", "LEFT"},
  };
  Db d;
  ASSERT_EQ(exec(d.conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, x, s TEXT); CREATE TABLE n(id INTEGER PRIMARY KEY, "
                         "s TEXT COLLATE NOCASE); CREATE TABLE w(id INTEGER PRIMARY KEY, x); ATTACH ':memory:' AS other; CREATE TABLE other.o(x)"),
            "ok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    const std::string r = exec(d.conn, fmt::format("CREATE MATERIALIZED VIEW v AS {}", c.select));
    EXPECT_NE(r.find(c.error), std::string::npos) << r;
    EXPECT_EQ(d.rows("SELECT count(*) FROM sqlite_schema WHERE name LIKE '%v'"), "0;");
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

// A recursive CTE named like a table reads its own rows, not the table's: whatever path such a
// view takes, it equals its SELECT.
TEST(IncrementalViewRules, RecursiveCteNamedLikeATable) {
  Db d;
  const char* select =
      "WITH RECURSIVE r(n) AS (SELECT x AS n FROM t UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT n FROM r";
  ASSERT_EQ(exec(d.conn, "CREATE TABLE t(x); CREATE TABLE r(n); INSERT INTO t VALUES (1); INSERT INTO r VALUES (0)"),
            "ok");
  ASSERT_EQ(exec(d.conn, fmt::format("CREATE MATERIALIZED VIEW v AS {}", select)), "ok");
  for (const char* sql : {"", "INSERT INTO t VALUES (2)", "INSERT INTO r VALUES (-5)", "DELETE FROM t WHERE x = 1"}) {
    SCOPED_TRACE(sql);
    if (*sql) { ASSERT_EQ(exec(d.conn, sql), "ok"); }
    EXPECT_EQ(sorted(split_rows(d.rows("SELECT * FROM v"))), sorted(split_rows(d.rows(select))));
  }
}

}  // namespace
}  // namespace vantu::core
