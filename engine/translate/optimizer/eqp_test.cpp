// EXPLAIN QUERY PLAN texts of the optimizer's choices on the chinook sample database: seeks on the
// rowid and on indexes, scans where nothing helps, join order following the join predicates, and
// ORDER BY and GROUP BY delivered by an index without a sorter.
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "engine/translate/optimizer/optimizer_test_fixture.hpp"

namespace vantu::core {
namespace {

using optimizer_testing::IndexedFixture;

// The chinook database rebuilt by libsqlite3 from its own schema and rows.
std::string chinook_script() {
  const std::string path = std::string(VANTU_SHARED_DIR) + "/fixtures/chinook.sqlite";
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string tables, indexes, copies;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT type, name, sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid", -1, &st,
                     nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    if (type == "table") {
      tables += sql + ";\n";
      copies += "INSERT INTO main.\"" + name + "\" SELECT * FROM src.\"" + name + "\";\n";
    } else if (type == "index") {
      indexes += sql + ";\n";
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return tables + "ATTACH '" + path + "' AS src;\n" + copies + "DETACH src;\n" + indexes;
}

TEST(OptimizerEqp, ChinookPlans) {
  IndexedFixture f(chinook_script());
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT Title FROM Album WHERE AlbumId = 5", {"SEARCH Album USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"SELECT Name FROM Track WHERE AlbumId = 5", {"SEARCH Track USING INDEX IFK_TrackAlbumId (AlbumId=?)"}},
      {"SELECT Name FROM Track WHERE Milliseconds > 5000", {"SCAN Track"}},
      {"SELECT Name FROM Track WHERE AlbumId > 300", {"SEARCH Track USING INDEX IFK_TrackAlbumId (AlbumId>?)"}},
      {"SELECT Name FROM Track WHERE AlbumId BETWEEN 3 AND 7",
       {"SEARCH Track USING INDEX IFK_TrackAlbumId (AlbumId>=? AND AlbumId<=?)"}},
      {"SELECT Title FROM Album WHERE AlbumId > 340", {"SEARCH Album USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"SELECT t.Name FROM Album a JOIN Track t ON t.AlbumId = a.AlbumId WHERE a.Title = 'Facelift'",
       {"SCAN Album AS a", "SEARCH t USING INDEX IFK_TrackAlbumId (AlbumId=?)"}},
      {"SELECT t.Name FROM Track t JOIN Album a ON t.AlbumId = a.AlbumId WHERE a.Title = 'Facelift'",
       {"SCAN Album AS a", "SEARCH t USING INDEX IFK_TrackAlbumId (AlbumId=?)"}},
      {"SELECT a.Title, r.Name FROM Album a JOIN Artist r ON r.ArtistId = a.ArtistId",
       {"SCAN Album AS a", "SEARCH r USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"SELECT Name FROM Track ORDER BY AlbumId", {"SCAN Track USING INDEX IFK_TrackAlbumId"}},
      {"SELECT Name FROM Track ORDER BY AlbumId DESC", {"SCAN Track USING INDEX IFK_TrackAlbumId"}},
      {"SELECT Name FROM Track ORDER BY Name", {"SCAN Track", "USE SORTER FOR ORDER BY"}},
      {"SELECT Title FROM Album ORDER BY AlbumId DESC", {"SCAN Album"}},
      {"SELECT AlbumId FROM Track WHERE AlbumId = 3 ORDER BY AlbumId",
       {"SEARCH Track USING INDEX IFK_TrackAlbumId (AlbumId=?)"}},
      {"SELECT Name FROM Track WHERE AlbumId = 3 ORDER BY Name",
       {"SEARCH Track USING INDEX IFK_TrackAlbumId (AlbumId=?)", "USE SORTER FOR ORDER BY"}},
      {"SELECT Name FROM Track NOT INDEXED WHERE AlbumId = 5", {"SCAN Track"}},
      {"SELECT Name FROM Track INDEXED BY IFK_TrackGenreId WHERE AlbumId = 5",
       {"SCAN Track USING INDEX IFK_TrackGenreId"}},
      {"SELECT Name FROM Track INDEXED BY nosuch", {"Parse error: no such index: nosuch"}},
      {"SELECT a.Title, t.Name FROM Album a LEFT JOIN Track t ON t.AlbumId = a.AlbumId",
       {"SCAN Album AS a", "SEARCH t USING INDEX IFK_TrackAlbumId (AlbumId=?)"}},
      {"SELECT Name FROM Track WHERE 0", {"SCAN Track"}},
      // GROUP BY in index order groups inside the loop; an ORDER BY over the grouping terms is served
      // by the same order.
      {"SELECT AlbumId, count(*) FROM Track GROUP BY AlbumId", {"SCAN Track USING COVERING INDEX IFK_TrackAlbumId"}},
      {"SELECT AlbumId, count(*) FROM Track GROUP BY AlbumId ORDER BY AlbumId DESC",
       {"SCAN Track USING COVERING INDEX IFK_TrackAlbumId"}},
      {"SELECT Composer, count(*) FROM Track GROUP BY Composer ORDER BY Composer",
       {"SCAN Track", "USE SORTER FOR GROUP BY"}},
      {"SELECT AlbumId, count(*) FROM Track GROUP BY AlbumId ORDER BY count(*)",
       {"SCAN Track USING COVERING INDEX IFK_TrackAlbumId", "USE SORTER FOR ORDER BY"}},
      // IN lists: one seek per value, on an index or on the rowid; NOT IN scans.
      {"SELECT Name FROM Track WHERE AlbumId IN (1, 2, 3)", {"SEARCH Track USING INDEX IFK_TrackAlbumId (AlbumId=?)"}},
      {"SELECT Title FROM Album WHERE AlbumId IN (1, 5)", {"SEARCH Album USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"SELECT Title FROM Album WHERE AlbumId NOT IN (1, 5)", {"SCAN Album"}},
      // An OR whose operands each seek an index: the rows of both, each read once.
      {"SELECT Name FROM Track WHERE AlbumId = 5 OR GenreId = 3",
       {"MULTI-INDEX OR Track (IFK_TrackAlbumId, IFK_TrackGenreId)"}},
      {"SELECT Name FROM Track WHERE AlbumId = 5 OR Milliseconds > 5000", {"SCAN Track"}},
      // No index on the join column: the smaller table is loaded into a hash table once instead of
      // building an automatic index, and the other table probes it.
      {"SELECT e.LastName, c.LastName FROM Employee e JOIN Customer c ON c.City = e.City",
       {"HASH JOIN Customer AS c", "SCAN Employee AS e"}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
  f.check("SELECT TrackId, Name FROM Track WHERE AlbumId = 5 OR GenreId = 3", false);
}

// libsqlite3's EXPLAIN QUERY PLAN details of `sql`, one per plan line.
std::vector<std::string> sqlite_eqp(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr) != SQLITE_OK)
    return {std::string("error: ") + sqlite3_errmsg(db)};
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
  sqlite3_finalize(st);
  return out;
}

// Tables whose names have capitals or spaces show by their names as stored, also where the query
// writes them in other letter case; an alias shows after " AS ". Where the query names the tables
// as stored and libsqlite3 takes the same accesses, the texts are libsqlite3's.
TEST(OptimizerEqp, TableNamesShowAsStored) {
  IndexedFixture f(
      "CREATE TABLE Orders(OrderId INTEGER PRIMARY KEY, CustomerId INTEGER, Placed TEXT);\n"
      "CREATE INDEX OrdersByCustomer ON Orders(CustomerId);\n"
      "CREATE TABLE \"Order Details\"(OrderId INTEGER, ProductId INTEGER, Quantity INTEGER);\n"
      "CREATE INDEX DetailsByOrder ON \"Order Details\"(OrderId);\n");
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
    bool as_sqlite;  // libsqlite3 shows the same texts
  } cases[] = {
      {"SELECT * FROM Orders", {"SCAN Orders"}, true},
      {"SELECT * FROM Orders WHERE OrderId = 3", {"SEARCH Orders USING INTEGER PRIMARY KEY (rowid=?)"}, true},
      {"SELECT * FROM Orders WHERE CustomerId = 3", {"SEARCH Orders USING INDEX OrdersByCustomer (CustomerId=?)"}, true},
      {"SELECT CustomerId FROM Orders ORDER BY CustomerId", {"SCAN Orders USING COVERING INDEX OrdersByCustomer"}, true},
      {"SELECT Quantity FROM \"Order Details\"", {"SCAN Order Details"}, true},
      {"SELECT Quantity FROM \"Order Details\" WHERE OrderId = 3",
       {"SEARCH Order Details USING INDEX DetailsByOrder (OrderId=?)"}, true},
      {"SELECT Placed, Quantity FROM Orders, \"Order Details\" WHERE \"Order Details\".OrderId = Orders.OrderId AND "
       "CustomerId = 5",
       {"SEARCH Orders USING INDEX OrdersByCustomer (CustomerId=?)",
        "SEARCH Order Details USING INDEX DetailsByOrder (OrderId=?)"},
       true},
      // libsqlite3 shows the name as the query writes it, and an alias alone.
      {"SELECT * FROM orders", {"SCAN Orders"}, false},
      {"SELECT * FROM ORDERS WHERE CUSTOMERID = 3", {"SEARCH Orders USING INDEX OrdersByCustomer (CustomerId=?)"}, false},
      {"SELECT * FROM \"order details\" WHERE OrderId = 3",
       {"SEARCH Order Details USING INDEX DetailsByOrder (OrderId=?)"}, false},
      {"SELECT * FROM Orders AS O", {"SCAN Orders AS o"}, false},
      {"SELECT * FROM Orders AS orders WHERE OrderId = 3", {"SEARCH Orders USING INTEGER PRIMARY KEY (rowid=?)"}, false},
      {"SELECT * FROM Orders AS o WHERE OrderId = 3", {"SEARCH o USING INTEGER PRIMARY KEY (rowid=?)"}, false},
      {"SELECT * FROM Orders WHERE OrderId = 1 OR CustomerId = 2",
       {"MULTI-INDEX OR Orders (PRIMARY KEY, OrdersByCustomer)"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
    if (c.as_sqlite) {
      EXPECT_EQ(sqlite_eqp(f.lite->handle(), c.sql), c.plan) << c.sql;
    }
  }
}

// A join on a key: the rows of the other table per key value are its rows divided by the key's
// distinct values, so a filtered key side read first and seeking the other side's index beats
// scanning the other side and seeking the key once per row; without a key the join keeps the plan
// that seeks the existing index.
TEST(OptimizerEqp, JoinOnAKeyReadsTheFilteredKeySideFirst) {
  IndexedFixture f(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, v TEXT);\n"
      "CREATE INDEX t_k ON t(k);\n"
      "CREATE TABLE u(id INTEGER PRIMARY KEY, t_id INTEGER, w TEXT);\n"
      "CREATE INDEX u_t ON u(t_id);\n"
      "CREATE TABLE p(id INTEGER PRIMARY KEY, tag INTEGER, note TEXT);\n"
      // A first column that refers to another table's key; its own key comes later.
      "CREATE TABLE line(part INTEGER, id INTEGER PRIMARY KEY, qty INTEGER);\n");
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT t.v, u.w FROM t JOIN u ON u.t_id = t.id WHERE t.k < 500",
       {"SEARCH t USING INDEX t_k (k<?)", "SEARCH u USING INDEX u_t (t_id=?)"}},
      {"SELECT t.v, u.w FROM u JOIN t ON t.rowid = u.t_id WHERE t.k = 5",
       {"SEARCH t USING INDEX t_k (k=?)", "SEARCH u USING INDEX u_t (t_id=?)"}},
      {"SELECT t.v, u.w FROM u CROSS JOIN t ON t.id = u.t_id WHERE t.k < 500",
       {"SCAN u", "SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"SELECT t.v, p.note FROM t JOIN p ON p.tag = t.k", {"SCAN p", "SEARCH t USING INDEX t_k (k=?)"}},
      // No index on the referring column: an automatic index would be built from all of line on
      // every run, which costs more than seeking the key once per row of line.
      {"SELECT t.v, line.qty FROM line JOIN t ON line.part = t.id WHERE t.k < 500",
       {"SCAN line", "SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
}

// A star join: a fact table refers by unindexed columns to the keys of small dimension tables,
// some filtered. Reading a filtered dimension first would need an automatic index over the whole
// fact table on every run (and a fetch of each fact row it finds); the fact table is scanned once
// instead and every dimension sought by its key, the filtered ones first, as libsqlite3 plans it.
TEST(OptimizerEqp, StarJoinScansTheFactTableAndSeeksEachDimension) {
  std::string script;
  for (int j = 1; j <= 4; ++j)
    script += fmt::format(
        "CREATE TABLE d{0}(id INTEGER PRIMARY KEY, name TEXT, grp INTEGER);\n"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
        "INSERT INTO d{0} SELECT i, 'd{0}-' || i, i % 10 FROM n;\n",
        j, 5 * j + 3);
  script +=
      "CREATE TABLE fact(id INTEGER PRIMARY KEY, k1 INTEGER, k2 INTEGER, k3 INTEGER, k4 INTEGER, amount INTEGER);\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
      "INSERT INTO fact SELECT i, i % 8 + 1, i * 7 % 13 + 1, i * 11 % 18 + 1, i * 13 % 23 + 1, i % 100 FROM n;\n";
  IndexedFixture f(script);
  const std::string star =
      "SELECT d1.name, d2.name, count(*), sum(f.amount) FROM fact f JOIN d1 ON d1.id = f.k1 JOIN d2 ON d2.id = f.k2 "
      "JOIN d3 ON d3.id = f.k3 JOIN d4 ON d4.id = f.k4";
  struct Case {
    std::string sql;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT sum(f.amount) FROM fact f JOIN d3 ON d3.id = f.k3 WHERE d3.grp < 6",
       {"SCAN fact AS f", "SEARCH d3 USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"SELECT sum(f.amount) FROM d3 JOIN fact f ON d3.id = f.k3 WHERE d3.name = 'd3-4'",
       {"SCAN fact AS f", "SEARCH d3 USING INTEGER PRIMARY KEY (rowid=?)"}},
      {star + " WHERE d3.grp < 6 GROUP BY d1.name, d2.name",
       {"SCAN fact AS f", "SEARCH d3 USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH d4 USING INTEGER PRIMARY KEY (rowid=?)", "SEARCH d2 USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH d1 USING INTEGER PRIMARY KEY (rowid=?)", "USE SORTER FOR GROUP BY"}},
      {star + " WHERE d4.grp = 2 AND d2.grp > 3 GROUP BY d1.name, d2.name",
       {"SCAN fact AS f", "SEARCH d4 USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH d2 USING INTEGER PRIMARY KEY (rowid=?)", "SEARCH d3 USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH d1 USING INTEGER PRIMARY KEY (rowid=?)", "USE SORTER FOR GROUP BY"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
    f.check(c.sql, false);
  }
}

// Five tables joined on keys, the filtered one first in the FROM clause: the search keeps, for each
// set of tables, the cheapest order found, and the filtered table leads the seeks on its key.
TEST(OptimizerEqp, FiveTableJoinKeepsTheCheapestOrderOfEachSet) {
  IndexedFixture f(
      "CREATE TABLE part(p_partkey INTEGER PRIMARY KEY, p_name TEXT);\n"
      "CREATE TABLE supplier(s_suppkey INTEGER PRIMARY KEY, s_nationkey INTEGER);\n"
      "CREATE TABLE lineitem(l_orderkey INTEGER, l_partkey INTEGER, l_suppkey INTEGER, l_linenumber INTEGER, "
      "l_price REAL);\n"
      "CREATE UNIQUE INDEX lineitem_pk ON lineitem(l_orderkey, l_linenumber);\n"
      "CREATE INDEX lineitem_partkey ON lineitem(l_partkey);\n"
      "CREATE INDEX lineitem_suppkey ON lineitem(l_suppkey);\n"
      "CREATE TABLE orders(o_orderkey INTEGER PRIMARY KEY, o_orderdate TEXT);\n"
      "CREATE TABLE nation(n_nationkey INTEGER PRIMARY KEY, n_name TEXT);\n");
  EXPECT_EQ(f.eqp("SELECT n_name, sum(l_price) FROM part, supplier, lineitem, orders, nation "
                  "WHERE s_suppkey = l_suppkey AND p_partkey = l_partkey AND o_orderkey = l_orderkey "
                  "AND s_nationkey = n_nationkey AND p_name LIKE '%green%' GROUP BY 1"),
            (std::vector<std::string>{"SCAN part", "SEARCH lineitem USING INDEX lineitem_partkey (l_partkey=?)",
                                      "SEARCH supplier USING INTEGER PRIMARY KEY (rowid=?)",
                                      "SEARCH nation USING INTEGER PRIMARY KEY (rowid=?)",
                                      "SEARCH orders USING INTEGER PRIMARY KEY (rowid=?)", "USE SORTER FOR GROUP BY"}));
}

// Without ANALYZE an indexed equality is expected to keep about ten rows, one range bound a quarter
// of the rows and a closed range 1/64: a closed date range on an index drives the join from the
// outside (rather than a scan of the other table), a sorter after a closed range beats an ordered
// scan of a whole index, and an indexed equality beats a closed range.
TEST(OptimizerEqp, RangeEstimatesOnUnanalysedIndexes) {
  IndexedFixture f(
      "CREATE TABLE orders(id INTEGER PRIMARY KEY, cust INTEGER, odate TEXT);\n"
      "CREATE INDEX orders_date ON orders(odate);\n"
      "CREATE TABLE lines(orderkey INTEGER, linenumber INTEGER, supp INTEGER, ship TEXT, flag TEXT, qty REAL);\n"
      "CREATE UNIQUE INDEX lines_pk ON lines(orderkey, linenumber);\n"
      "CREATE INDEX lines_supp ON lines(supp);\n"
      "CREATE INDEX lines_ship ON lines(ship);\n");
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT sum(qty) FROM lines, orders WHERE orderkey = id AND odate >= '1993-10-01' AND odate < '1994-01-01' "
       "AND flag = 'R'",
       {"SEARCH orders USING INDEX orders_date (odate>=? AND odate<?)",
        "SEARCH lines USING INDEX lines_pk (orderkey=?)"}},
      {"SELECT sum(qty) FROM lines, orders WHERE orderkey = id AND odate >= '1993-10-01' AND flag = 'R'",
       {"SCAN lines", "SEARCH orders USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"SELECT supp, sum(qty) FROM lines WHERE ship >= '1996-01-01' AND ship < '1996-04-01' GROUP BY supp",
       {"SEARCH lines USING INDEX lines_ship (ship>=? AND ship<?)", "USE SORTER FOR GROUP BY"}},
      {"SELECT qty FROM lines WHERE supp = 5 AND ship BETWEEN 'a' AND 'b'",
       {"SEARCH lines USING INDEX lines_supp (supp=?)"}},
      {"SELECT qty FROM lines WHERE supp > 5 AND ship BETWEEN 'a' AND 'b'",
       {"SEARCH lines USING INDEX lines_ship (ship>=? AND ship<=?)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
}

// An OR of ANDs over two tables filters each table by its own tests in its own loop: after ANALYZE
// (a small part table, many lines per part) the few parts the OR can keep drive the join, though the
// test both operands share is lifted onto line as a filter of its own.
TEST(OptimizerEqp, OrOfAndsFiltersEachTableInItsOwnLoop) {
  IndexedFixture f(
      "CREATE TABLE part(id INTEGER PRIMARY KEY, brand TEXT, size INTEGER);\n"
      "CREATE TABLE line(partkey INTEGER, qty INTEGER, mode TEXT);\n"
      "CREATE INDEX line_part ON line(partkey);\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
      "INSERT INTO part SELECT i, 'B' || (i % 25), i % 50 FROM n;\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
      "INSERT INTO line SELECT 1 + i % 400, i % 50, CASE i % 7 WHEN 0 THEN 'AIR' ELSE 'RAIL' END FROM n;\n"
      "ANALYZE;\n");
  const std::string sql =
      "SELECT sum(qty) FROM line, part WHERE id = partkey AND ((brand = 'B1' AND size BETWEEN 1 AND 5 AND qty < 10 "
      "AND mode IN ('AIR', 'SEA')) OR (brand = 'B2' AND size IN (2, 4, 6) AND qty > 40 AND mode IN ('AIR', 'SEA')))";
  EXPECT_EQ(f.eqp(sql), (std::vector<std::string>{"SCAN part", "SEARCH line USING INDEX line_part (partkey=?)"}));
  f.check(sql, false);
}

// Each value of an IN list keeps what an equality with it keeps: on a column whose values repeat
// (here every row of t holds one of the two values listed) the list does not leave a handful of
// rows, so t is not taken for a small outer loop, scanned whole with a seek into u for every row;
// the small table u drives instead, each of its rows finding its one t row through t_y. The same
// holds for an IN list on an indexed column and for an IN subquery.
TEST(OptimizerEqp, InListOnRepeatedValuesKeepsWhatEachEqualityKeeps) {
  IndexedFixture f(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, kind TEXT, grp INTEGER, y INTEGER);\n"
      "CREATE INDEX t_y ON t(y);\n"
      "CREATE INDEX t_grp ON t(grp);\n"
      "CREATE TABLE u(id INTEGER PRIMARY KEY, k INTEGER, w INTEGER);\n"
      "CREATE INDEX u_k ON u(k);\n"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
      "INSERT INTO t SELECT i, CASE i % 2 WHEN 0 THEN 'a' ELSE 'b' END, i % 3, i FROM n;\n"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99) "
      "INSERT INTO u SELECT i, i * 7, i FROM n;\n"
      "ANALYZE;\n");
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT sum(w) FROM t, u WHERE t.kind IN ('a', 'b') AND t.y = u.k",
       {"SCAN u", "SEARCH t USING INDEX t_y (y=?)"}},
      {"SELECT sum(w) FROM t, u WHERE t.grp IN (0, 1) AND t.y = u.k", {"SCAN u", "SEARCH t USING INDEX t_y (y=?)"}},
      {"SELECT sum(w) FROM t, u WHERE t.grp IN (SELECT w % 3 FROM u) AND t.y = u.k",
       {"LIST SUBQUERY 1", "SCAN u", "SCAN u", "SEARCH t USING INDEX t_y (y=?)"}},
      // A list of the outer table's values: one seek per value once that table is read.
      {"SELECT sum(t.kind = 'a') FROM u, t WHERE t.y IN (u.k, u.w) AND u.id < 5",
       {"SCAN u", "SEARCH t USING INDEX t_y (y=?)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
    f.check(c.sql, false);
  }
}

// Without ANALYZE an equality of two indexed columns of different tables, neither a key, that is
// checked once both tables are read rather than keying a seek keeps a quarter of the rows (ten
// rows per value is what a seek on such an index expects, and would make every table read after
// the check look free): from the date range, customer, nation and region are read before lineitem,
// as libsqlite3 does, not lineitem and supplier for every order.
TEST(OptimizerEqp, LeftoverEqualityOfIndexedColumnsKeepsAQuarter) {
  IndexedFixture f(
      "CREATE TABLE region(r_regionkey INTEGER PRIMARY KEY, r_name TEXT);\n"
      "CREATE TABLE nation(n_nationkey INTEGER PRIMARY KEY, n_name TEXT, n_regionkey INTEGER);\n"
      "CREATE TABLE supplier(s_suppkey INTEGER PRIMARY KEY, s_name TEXT, s_nationkey INTEGER);\n"
      "CREATE INDEX supplier_nation ON supplier(s_nationkey);\n"
      "CREATE TABLE customer(c_custkey INTEGER PRIMARY KEY, c_name TEXT, c_nationkey INTEGER);\n"
      "CREATE INDEX customer_nation ON customer(c_nationkey);\n"
      "CREATE TABLE orders(o_orderkey INTEGER PRIMARY KEY, o_custkey INTEGER, o_orderdate TEXT);\n"
      "CREATE INDEX orders_cust ON orders(o_custkey);\n"
      "CREATE INDEX orders_date ON orders(o_orderdate);\n"
      "CREATE TABLE lineitem(l_orderkey INTEGER, l_linenumber INTEGER, l_suppkey INTEGER, l_price REAL);\n"
      "CREATE UNIQUE INDEX lineitem_pk ON lineitem(l_orderkey, l_linenumber);\n"
      "CREATE INDEX lineitem_supp ON lineitem(l_suppkey);\n");
  EXPECT_EQ(f.eqp("SELECT n_name, sum(l_price) FROM customer, orders, lineitem, supplier, nation, region "
                  "WHERE c_custkey = o_custkey AND l_orderkey = o_orderkey AND l_suppkey = s_suppkey "
                  "AND c_nationkey = s_nationkey AND s_nationkey = n_nationkey AND n_regionkey = r_regionkey "
                  "AND r_name = 'ASIA' AND o_orderdate >= '1994-01-01' AND o_orderdate < '1995-01-01' GROUP BY n_name"),
            (std::vector<std::string>{"SEARCH orders USING INDEX orders_date (o_orderdate>=? AND o_orderdate<?)",
                                      "SEARCH customer USING INTEGER PRIMARY KEY (rowid=?)",
                                      "SEARCH nation USING INTEGER PRIMARY KEY (rowid=?)",
                                      "SEARCH region USING INTEGER PRIMARY KEY (rowid=?)",
                                      "SEARCH lineitem USING INDEX lineitem_pk (l_orderkey=?)",
                                      "SEARCH supplier USING INTEGER PRIMARY KEY (rowid=?)",
                                      "USE SORTER FOR GROUP BY"}));
}

// A seek on the leading column of a unique key of several columns finds the lines of one order,
// not one row, even though the other side of the equality is a key: the lines are read once the
// region has filtered the orders, not right after the order.
TEST(OptimizerEqp, SeekOnAPartOfAKeyIsNotUnique) {
  IndexedFixture f(
      "CREATE TABLE region(r_regionkey INTEGER PRIMARY KEY, r_name TEXT);\n"
      "CREATE TABLE nation(n_nationkey INTEGER PRIMARY KEY, n_name TEXT, n_regionkey INTEGER);\n"
      "CREATE TABLE customer(c_custkey INTEGER PRIMARY KEY, c_nationkey INTEGER);\n"
      "CREATE TABLE part(p_partkey INTEGER PRIMARY KEY, p_type TEXT);\n"
      "CREATE TABLE orders(o_orderkey INTEGER PRIMARY KEY, o_custkey INTEGER, o_orderdate TEXT);\n"
      "CREATE INDEX orders_date ON orders(o_orderdate);\n"
      "CREATE TABLE lineitem(l_orderkey INTEGER, l_linenumber INTEGER, l_partkey INTEGER, l_price REAL);\n"
      "CREATE UNIQUE INDEX lineitem_pk ON lineitem(l_orderkey, l_linenumber);\n");
  EXPECT_EQ(f.eqp("SELECT sum(l_price) FROM part, lineitem, orders, customer, nation, region "
                  "WHERE p_partkey = l_partkey AND l_orderkey = o_orderkey AND o_custkey = c_custkey "
                  "AND c_nationkey = n_nationkey AND n_regionkey = r_regionkey AND r_name = 'AMERICA' "
                  "AND o_orderdate BETWEEN '1995-01-01' AND '1996-12-31' AND p_type = 'ECONOMY'"),
            (std::vector<std::string>{"SEARCH orders USING INDEX orders_date (o_orderdate>=? AND o_orderdate<=?)",
                                      "SEARCH customer USING INTEGER PRIMARY KEY (rowid=?)",
                                      "SEARCH nation USING INTEGER PRIMARY KEY (rowid=?)",
                                      "SEARCH region USING INTEGER PRIMARY KEY (rowid=?)",
                                      "SEARCH lineitem USING INDEX lineitem_pk (l_orderkey=?)",
                                      "SEARCH part USING INTEGER PRIMARY KEY (rowid=?)"}));
}

// Every index of a table and its rowid are candidates, however many indexes it has: the first and
// the last index and the rowid are sought, named by INDEXED BY, or left out by NOT INDEXED, on a
// table of 7 indexes and on one of 9.
TEST(OptimizerEqp, EveryIndexOfAManyIndexedTableIsACandidate) {
  std::string schema;
  for (auto [table, count] : {std::pair{"s", 7}, std::pair{"m", 9}}) {
    schema += fmt::format("CREATE TABLE {}(id INTEGER PRIMARY KEY, c0, c1, c2, c3, c4, c5, c6, c7, c8);\n", table);
    for (int i = 0; i < count; ++i) schema += fmt::format("CREATE INDEX {0}{1} ON {0}(c{1});\n", table, i);
  }
  IndexedFixture f(schema);
  struct Case {
    const char* sql;
    const char* plan;
  } cases[] = {
      {"SELECT c0 FROM s WHERE c6 = 1", "SEARCH s USING INDEX s6 (c6=?)"},
      {"SELECT c0 FROM m WHERE c8 = 1", "SEARCH m USING INDEX m8 (c8=?)"},
      {"SELECT c1 FROM m WHERE c0 = 1", "SEARCH m USING INDEX m0 (c0=?)"},
      {"SELECT c0 FROM m WHERE id = 5", "SEARCH m USING INTEGER PRIMARY KEY (rowid=?)"},
      {"SELECT id FROM m NOT INDEXED WHERE c8 = 1", "SCAN m"},
      {"SELECT id FROM m INDEXED BY m8 WHERE c8 = 1 AND c0 = 1", "SEARCH m USING INDEX m8 (c8=?)"},
      {"SELECT id FROM m INDEXED BY m7 WHERE c8 = 1", "SCAN m USING INDEX m7"},
      {"SELECT id FROM s INDEXED BY s6 WHERE c0 = 1", "SCAN s USING INDEX s6"},
      {"SELECT id FROM m INDEXED BY m9 WHERE c8 = 1", "Parse error: no such index: m9"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.eqp(c.sql), std::vector<std::string>{c.plan}) << c.sql;
}

// A comparison of two columns of one table narrows that table's rows once, not once per side: the
// table it filters is not taken for a smaller outer loop than a table filtered by an equality.
// A subquery's FROM item names a table of the schema even where an enclosing query reads a table
// of that name or calls another table by it: the subquery keeps its own NOT INDEXED or INDEXED BY,
// reads the named table rather than the enclosing query's, and its columns bind to its own rows.
TEST(OptimizerEqp, SubqueryTableOfAnEnclosingTablesName) {
  IndexedFixture f(
      "CREATE TABLE o(id INTEGER PRIMARY KEY, c INTEGER);\n"
      "CREATE TABLE l(k INTEGER, n INTEGER, q INTEGER);\n"
      "CREATE UNIQUE INDEX l_kn ON l(k, n);\n"
      "CREATE INDEX l_q ON l(q);\n"
      "INSERT INTO o VALUES (1, 10), (2, 20), (3, 30), (4, 5);\n"
      "INSERT INTO l VALUES (1, 1, 5), (2, 1, 300), (2, 2, 7), (3, 1, 5), (5, 1, 30);\n");
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT o.id, l.q FROM o, l WHERE o.id IN (SELECT k FROM l NOT INDEXED GROUP BY k HAVING sum(q) > 250) "
       "AND l.k = o.id",
       {"LIST SUBQUERY 1", "SCAN l", "USE SORTER FOR GROUP BY", "SEARCH o USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INDEX l_kn (k=?)"}},
      {"SELECT o.id, l.q FROM o, l WHERE o.id IN (SELECT k FROM l INDEXED BY l_q WHERE q > 6) AND l.k = o.id",
       {"LIST SUBQUERY 1", "SEARCH l USING INDEX l_q (q>?)", "SEARCH o USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH l USING INDEX l_kn (k=?)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
  for (const char* sql : {
           "SELECT o.id, l.q FROM o, l WHERE o.id IN (SELECT k FROM l NOT INDEXED GROUP BY k HAVING sum(q) > 250) "
           "AND l.k = o.id",
           "SELECT id FROM o AS l WHERE id IN (SELECT k FROM l)",
           "SELECT id FROM o AS l WHERE c IN (SELECT q FROM l NOT INDEXED)",
           "SELECT id, (SELECT count(*) FROM l WHERE l.q = 5) FROM o AS l",
           "SELECT k, n FROM l WHERE EXISTS (SELECT 1 FROM l AS m WHERE m.k = l.k AND m.n > l.n)",
           "SELECT k, n FROM l WHERE q = (SELECT max(q) FROM l WHERE k = 2)",
       })
    f.check(sql, false);
}

TEST(OptimizerEqp, ColumnComparisonNarrowsOnce) {
  IndexedFixture f(
      "CREATE TABLE orders(id INTEGER PRIMARY KEY, status TEXT);\n"
      "CREATE TABLE lines(orderkey INTEGER, linenumber INTEGER, commitd TEXT, receiptd TEXT);\n"
      "CREATE UNIQUE INDEX lines_pk ON lines(orderkey, linenumber);\n");
  EXPECT_EQ(f.eqp("SELECT count(*) FROM lines, orders WHERE id = orderkey AND status = 'F' AND receiptd > commitd"),
            (std::vector<std::string>{"SCAN orders", "SEARCH lines USING INDEX lines_pk (orderkey=?)"}));
}

// A chain of equal columns keys a seek by any member of it: with r kept before q, r is sought by
// p's value through p.k = q.id = r.k; not when the chain mixes TEXT with INTEGER.
TEST(OptimizerEqp, ChainOfEqualColumnsKeysASeek) {
  IndexedFixture f(
      "CREATE TABLE p(id INTEGER PRIMARY KEY, k INTEGER, t TEXT);\n"
      "CREATE TABLE q(id INTEGER PRIMARY KEY, v TEXT);\n"
      "CREATE TABLE r(id INTEGER PRIMARY KEY, k INTEGER);\n"
      "CREATE INDEX r_k ON r(k);\n");
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT count(*) FROM p CROSS JOIN r CROSS JOIN q WHERE p.k = q.id AND q.id = r.k",
       {"SCAN p", "SEARCH r USING INDEX r_k (k=?)", "SEARCH q USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"SELECT count(*) FROM p CROSS JOIN r CROSS JOIN q WHERE p.t = q.id AND q.id = r.k",
       {"SCAN p", "SCAN r", "SEARCH q USING INTEGER PRIMARY KEY (rowid=?)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
}

// x IN (SELECT ...): the subquery's values, gathered once, are looked up one at a time on the
// rowid or on an index led by x; not when the values compare under another collation or affinity
// than the column's, nor for NOT IN or a correlated subquery.
TEST(OptimizerEqp, InSubquerySeeks) {
  IndexedFixture f(
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c TEXT COLLATE NOCASE, d INTEGER, e TEXT);\n"
      "CREATE INDEX tc ON t(c);\n"
      "CREATE INDEX td ON t(d);\n"
      "CREATE INDEX te ON t(e);\n"
      "CREATE TABLE u(x, y TEXT, w INTEGER);\n");
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT b FROM t WHERE d IN (SELECT w FROM u)",
       {"LIST SUBQUERY 1", "SCAN u", "SEARCH t USING INDEX td (d=?)"}},
      {"SELECT b FROM t WHERE a IN (SELECT w FROM u)",
       {"LIST SUBQUERY 1", "SCAN u", "SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"SELECT b FROM t WHERE c IN (SELECT y FROM u)",
       {"LIST SUBQUERY 1", "SCAN u", "SEARCH t USING INDEX tc (c=?)"}},
      {"SELECT b FROM t WHERE e IN (SELECT y FROM u)",
       {"LIST SUBQUERY 1", "SCAN u", "SEARCH t USING INDEX te (e=?)"}},
      {"SELECT b FROM t WHERE e IN (SELECT w FROM u)", {"LIST SUBQUERY 1", "SCAN u", "SCAN t"}},
      {"SELECT b FROM t WHERE e IN (SELECT y COLLATE NOCASE FROM u)", {"LIST SUBQUERY 1", "SCAN u", "SCAN t"}},
      {"SELECT b FROM t WHERE d NOT IN (SELECT w FROM u)", {"LIST SUBQUERY 1", "SCAN u", "SCAN t"}},
      {"SELECT b FROM t WHERE d IN (SELECT w FROM u WHERE u.y = t.e)",
       {"SCAN t", "CORRELATED LIST SUBQUERY 1", "SCAN u"}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
}

// Where the loops keep each group's rows together the groups are made as the rows come, without a
// sorter: GROUP BY terms in another order than the index's, an order's columns fixed by its rowid
// and a customer's by the one-row seek on its key; an ORDER BY then sorts only the groups. A
// unique index over a nullable column does not fix its row.
TEST(OptimizerEqp, GroupingWithoutASorterWhereTheLoopsKeepGroupsTogether) {
  IndexedFixture f(
      "CREATE TABLE customer(c_custkey INTEGER PRIMARY KEY, c_name TEXT);\n"
      "CREATE TABLE orders(o_orderkey INTEGER PRIMARY KEY, o_custkey INTEGER, o_orderdate TEXT, o_totalprice REAL);\n"
      "CREATE TABLE lineitem(l_orderkey INTEGER, l_linenumber INTEGER, l_quantity REAL);\n"
      "CREATE UNIQUE INDEX lineitem_pk ON lineitem(l_orderkey, l_linenumber);\n"
      "CREATE TABLE w(u, v);\n"
      "CREATE UNIQUE INDEX w_u ON w(u);\n");
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice, sum(l_quantity) FROM customer, orders, lineitem "
       "WHERE o_orderkey IN (SELECT l_orderkey FROM lineitem GROUP BY l_orderkey HAVING sum(l_quantity) > 250) "
       "AND c_custkey = o_custkey AND o_orderkey = l_orderkey "
       "GROUP BY c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice ORDER BY o_totalprice DESC, o_orderdate, "
       "o_orderkey LIMIT 100",
       {"LIST SUBQUERY 1", "SCAN lineitem USING INDEX lineitem_pk", "SEARCH orders USING INTEGER PRIMARY KEY (rowid=?)",
        "SEARCH customer USING INTEGER PRIMARY KEY (rowid=?)", "SEARCH lineitem USING INDEX lineitem_pk (l_orderkey=?)",
        "USE SORTER FOR ORDER BY"}},
      {"SELECT l_linenumber, l_orderkey, count(*) FROM lineitem GROUP BY l_linenumber, l_orderkey",
       {"SCAN lineitem USING COVERING INDEX lineitem_pk"}},
      {"SELECT o_orderdate, o_orderkey, count(*) FROM orders GROUP BY o_orderdate, o_orderkey", {"SCAN orders"}},
      {"SELECT u, v, count(*) FROM w INDEXED BY w_u GROUP BY u, v",
       {"SCAN w USING INDEX w_u", "USE SORTER FOR GROUP BY"}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
}

// After ANALYZE, a customer table read for its key alone, each customer with its orders (a LEFT
// JOIN, customer first), grouped by that key: the table's own scan delivers the groups, and the
// narrower index of another column, which would leave every joined row to a sorter, is not read.
TEST(OptimizerEqp, GroupingOrderOfTheOuterScanOutweighsANarrowerIndex) {
  IndexedFixture f(
      "CREATE TABLE customer(c_custkey INTEGER PRIMARY KEY, c_name TEXT, c_nationkey INTEGER, c_comment TEXT);\n"
      "CREATE INDEX customer_nation ON customer(c_nationkey);\n"
      "CREATE TABLE orders(o_orderkey INTEGER PRIMARY KEY, o_custkey INTEGER, o_comment TEXT);\n"
      "CREATE INDEX orders_cust ON orders(o_custkey);\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO customer SELECT i, 'c' || i, i % 25, 'comment ' || i FROM n;\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO orders SELECT i, 1 + i * 7 % 200, CASE i % 9 WHEN 0 THEN 'special requests' ELSE 'x' END FROM n;\n"
      "ANALYZE;\n");
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT c_custkey, count(o_orderkey) FROM customer LEFT JOIN orders ON c_custkey = o_custkey "
       "AND o_comment NOT LIKE '%special%' GROUP BY c_custkey",
       {"SCAN customer", "SEARCH orders USING INDEX orders_cust (o_custkey=?)"}},
      {"SELECT c_count, count(*) FROM (SELECT c_custkey, count(o_orderkey) AS c_count FROM customer "
       "LEFT JOIN orders ON c_custkey = o_custkey GROUP BY c_custkey) GROUP BY c_count ORDER BY 2 DESC, 1 DESC",
       {"SCAN (subquery-0)", "SCAN customer", "SEARCH orders USING INDEX orders_cust (o_custkey=?)",
        "USE SORTER FOR GROUP BY", "USE SORTER FOR ORDER BY"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
    f.check(c.sql, false);
  }
}

// A correlated EXISTS or NOT EXISTS over one table, correlated by equalities, joins the query as
// a semi or anti join (no subquery runs per row); the rest stay subqueries.
TEST(OptimizerEqp, ExistsBecomesASemiOrAntiJoin) {
  IndexedFixture f(
      "CREATE TABLE o(id INTEGER PRIMARY KEY, k, n INTEGER);\n"
      "CREATE TABLE i(a, b INTEGER);\n"
      "CREATE INDEX i_a ON i(a);\n"
      "CREATE TABLE j(x INTEGER, y);\n");
  // A subquery left alone runs as a subroutine.
  auto unnested = [&](const std::string& sql) {
    auto ops = f.opcodes(sql);
    return std::find(ops.begin(), ops.end(), "BeginSubrtn") == ops.end();
  };
  struct Case {
    const char* sql;
    bool unnested;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.a = o.k)", true,
       {"SCAN o", "SEARCH i USING INDEX i_a (a=?)"}},
      {"SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE i.a = o.k AND i.b > 5)", true,
       {"SCAN o", "SEARCH i USING INDEX i_a (a=?)"}},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM j WHERE j.x = o.k + 1)", true,
       {"SCAN o", "SEARCH j USING INDEX ephemeral_j_3 (x=?)"}},
      {"SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE i.a = o.k AND o.n > 3)", false,
       {"SCAN o", "SEARCH i USING INDEX i_a (a=?)"}},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.a > o.k)", false,
       {"SCAN o", "SEARCH i USING INDEX i_a (a>?)"}},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.a = o.k LIMIT 1)", false,
       {"SCAN o", "SEARCH i USING INDEX i_a (a=?)"}},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.a = o.k) OR n = 1", false,
       {"SCAN o", "SEARCH i USING INDEX i_a (a=?)"}},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.a = o.k AND random() > 0)", false,
       {"SCAN o", "SEARCH i USING INDEX i_a (a=?)"}},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i, j WHERE i.a = o.k AND j.x = i.b)", false,
       {"SCAN o", "SEARCH i USING INDEX i_a (a=?)", "SEARCH j USING INDEX ephemeral_j_4 (x=?)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unnested(c.sql), c.unnested) << c.sql;
    EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
  }
}

// A FROM-clause subquery of plain joined tables is merged into the query: its tables are planned
// with the query's (a seek keyed by the query's table, a NOT EXISTS as an anti join, the grouping
// read straight from the table) instead of running first as a co-routine or a filled table.
TEST(OptimizerEqp, FromSubqueryMergedIntoTheQuery) {
  IndexedFixture f(
      "CREATE TABLE c(id INTEGER PRIMARY KEY, phone TEXT, bal REAL);\n"
      "CREATE TABLE o(id INTEGER PRIMARY KEY, cust INTEGER, d TEXT);\n"
      "CREATE INDEX o_cust ON o(cust);\n"
      "CREATE INDEX o_d ON o(d);\n");
  auto merged = [&](const std::string& sql) {
    auto ops = f.opcodes(sql);
    return std::find(ops.begin(), ops.end(), "InitCoroutine") == ops.end() &&
           std::find(ops.begin(), ops.end(), "OpenEphemeral") == ops.end();
  };
  struct Case {
    const char* sql;
    bool merged;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT k, count(*), sum(bal) FROM (SELECT substr(phone, 1, 2) AS k, bal FROM c "
       "WHERE substr(phone, 1, 2) IN ('13', '31') AND bal > (SELECT avg(bal) FROM c WHERE bal > 0) "
       "AND NOT EXISTS (SELECT 1 FROM o WHERE o.cust = c.id)) GROUP BY k ORDER BY k",
       true,
       {"SCALAR SUBQUERY 1", "SCAN c", "SCAN c", "SEARCH o USING INDEX o_cust (cust=?)", "USE SORTER FOR GROUP BY"}},
      {"SELECT s.d, c.phone FROM (SELECT cust, d FROM o WHERE d > '1995-03-01') s JOIN c ON c.id = s.cust",
       true, {"SEARCH o USING INDEX o_d (d>?)", "SEARCH c USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"SELECT c.phone, s.d FROM c LEFT JOIN (SELECT cust, d FROM o WHERE d > '1995') s ON s.cust = c.id",
       false, {"SCAN c", "SCAN s", "SEARCH o USING INDEX o_d (d>?)"}},
      {"SELECT s.cust FROM (SELECT DISTINCT cust FROM o) s JOIN c ON c.id = s.cust", false,
       {"SCAN s", "SCAN o USING COVERING INDEX o_cust", "USE HASH TABLE FOR DISTINCT",
        "SEARCH c USING INTEGER PRIMARY KEY (rowid=?)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merged(c.sql), c.merged) << c.sql;
    EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
  }
}

// A scan of a table inside another loop runs as an automatic index on the join columns; where a
// real index answers the same equality its seek is taken instead (the same probes without the
// build), also on a small analysed table whose rescan looks cheap. Without a real index the
// automatic index stays.
TEST(OptimizerEqp, RealIndexBeforeAnAutomaticOneOnTheSameTerms) {
  IndexedFixture f(
      "CREATE TABLE n(id INTEGER PRIMARY KEY, name TEXT, rk INTEGER);\n"
      "CREATE TABLE s(id INTEGER PRIMARY KEY, nk INTEGER, name TEXT, bal REAL);\n"
      "CREATE INDEX s_nk ON s(nk);\n"
      "CREATE TABLE r(id INTEGER PRIMARY KEY, name TEXT);\n");
  for (auto [table, rows] : {std::pair{"n", 25}, {"s", 100}, {"r", 5}})
    f.schema->analyze_stats.table_stats_mut(table).row_count = rows;
  f.schema->analyze_stats.table_stats_mut("s").index_stats_mut("s_nk") = schema::IndexStat{100, {4}};
  EXPECT_EQ(f.eqp("SELECT s.name, s.bal FROM n JOIN s ON s.nk = n.id WHERE n.name = 'X'"),
            (std::vector<std::string>{"SCAN n", "SEARCH s USING INDEX s_nk (nk=?)"}));
  EXPECT_EQ(f.eqp("SELECT n.name FROM r JOIN n ON n.rk = r.id WHERE r.name = 'X'"),
            (std::vector<std::string>{"SCAN r", "SEARCH n USING INDEX ephemeral_n_2 (rk=?)"}));
}

// count(*) of a whole table asks the tree for its count; min and max read one row in the
// argument's order when an index (or the rowid) delivers it, and visit every row otherwise.
TEST(OptimizerEqp, SimpleAggregatesSkipTheLoop) {
  IndexedFixture f(chinook_script());
  enum class Path { Count, FirstRow, Loop };
  auto path_of = [](const std::vector<std::string>& ops) {
    if (std::find(ops.begin(), ops.end(), "Count") != ops.end()) return Path::Count;
    for (size_t i = 0; i + 1 < ops.size(); ++i)
      if (ops[i] == "AggStep" && ops[i + 1] == "Goto") return Path::FirstRow;
    return Path::Loop;
  };
  struct Case {
    const char* sql;
    Path path;
  } cases[] = {
      {"SELECT count(*) FROM Track", Path::Count},
      {"SELECT count(*) FROM Track WHERE AlbumId > 3", Path::Loop},
      {"SELECT count(Composer) FROM Track", Path::Loop},
      {"SELECT max(AlbumId) FROM Track", Path::FirstRow},
      {"SELECT min(AlbumId) FROM Track WHERE Milliseconds > 1000", Path::FirstRow},
      // An indexed equality is expected to keep about ten rows: seeking them beats the ordered scan.
      {"SELECT min(AlbumId) FROM Track WHERE GenreId = 1", Path::Loop},
      {"SELECT max(TrackId) FROM Track", Path::FirstRow},
      {"SELECT max(Milliseconds) FROM Track", Path::Loop},
      {"SELECT max(AlbumId), 1 FROM Track", Path::Loop},
      {"SELECT max(AlbumId) FILTER (WHERE GenreId = 1) FROM Track", Path::Loop},
  };
  for (const auto& c : cases) EXPECT_EQ(path_of(f.opcodes(c.sql)), c.path) << c.sql;
}

// A WHERE term on an indexed expression seeks the expression index, unless it compares under a
// collation the index does not order by.
TEST(OptimizerEqp, ExpressionIndexSeeks) {
  IndexedFixture f(
      "CREATE TABLE t(a TEXT, b INTEGER, c);\n"
      "CREATE INDEX t_lower ON t(lower(a));\n"
      "CREATE INDEX t_sum ON t(b + 1, c);\n");
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT b FROM t AS x WHERE lower(x.a) = 'q'", {"SEARCH x USING INDEX t_lower (<expr>=?)"}},
      {"SELECT b FROM t WHERE 'q' = lower(a)", {"SEARCH t USING INDEX t_lower (<expr>=?)"}},
      {"SELECT b FROM t WHERE lower(a) > 'q'", {"SEARCH t USING INDEX t_lower (<expr>>?)"}},
      {"SELECT b FROM t WHERE b + 1 = 3 AND c = 'y'", {"SEARCH t USING INDEX t_sum (<expr>=? AND c=?)"}},
      {"SELECT b FROM t WHERE lower(a) = 'Q' COLLATE NOCASE", {"SCAN t"}},
      {"SELECT b FROM t WHERE upper(a) = 'Q'", {"SCAN t"}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
}

// A partial index is read only when the WHERE clause states its predicate (each conjunct, in any
// order, BETWEEN as its two comparisons); a stronger range or a mirrored comparison does not count.
// On the right of a LEFT JOIN its ON terms count.
TEST(OptimizerEqp, PartialIndexUsability) {
  IndexedFixture f(
      "CREATE TABLE t(a INTEGER, b INTEGER, Deleted INTEGER);\n"
      "CREATE TABLE u(k INTEGER);\n"
      "CREATE INDEX t_big ON t(b) WHERE a > 5;\n"
      "CREATE INDEX t_live ON t(b) WHERE deleted = 0 AND a IS NOT NULL;\n"
      "CREATE INDEX t_mid ON t(b) WHERE a BETWEEN 1 AND 5;\n");
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT * FROM t WHERE a > 5 AND b = 1", {"SEARCH t USING INDEX t_big (b=?)"}},
      {"SELECT * FROM t WHERE a > 10 AND b = 1", {"SCAN t"}},
      {"SELECT * FROM t WHERE 5 < a AND b = 1", {"SCAN t"}},
      {"SELECT * FROM t WHERE a IS NOT NULL AND t.DELETED = 0 AND b = 2", {"SEARCH t USING INDEX t_live (b=?)"}},
      {"SELECT * FROM t WHERE deleted = 0 AND b = 2", {"SCAN t"}},
      {"SELECT * FROM t WHERE a >= 1 AND a <= 5 AND b = 3", {"SEARCH t USING INDEX t_mid (b=?)"}},
      {"SELECT * FROM u LEFT JOIN t ON t.b = u.k AND t.a > 5", {"SCAN u", "SEARCH t USING INDEX t_big (b=?)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
}

// An OR whose every operand seeks on its own (an index, the rowid or an IN list) reads the table
// through all of them; one operand without a seek, a subquery left over in an operand, or an
// operand that is itself a parenthesized OR keeps the scan. On the right of a LEFT JOIN only the
// join's ON terms may pick its rows.
TEST(OptimizerEqp, MultiIndexOrScans) {
  IndexedFixture f(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c INTEGER, d);\n"
      "CREATE INDEX ta ON t(a);\n"
      "CREATE INDEX tb ON t(b);\n"
      "CREATE TABLE u(x INTEGER, y INTEGER);\n");
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT d FROM t WHERE a = 1 OR b = 2", {"MULTI-INDEX OR t (ta, tb)"}},
      {"SELECT d FROM t WHERE a = 1 OR (b = 2 AND c > 5)", {"MULTI-INDEX OR t (ta, tb)"}},
      {"SELECT d FROM t WHERE a = 1 OR b IN (3, 4, 5)", {"MULTI-INDEX OR t (ta, tb)"}},
      {"SELECT d FROM t WHERE a = 1 OR id = 7 OR b > 3", {"MULTI-INDEX OR t (ta, PRIMARY KEY, tb)"}},
      {"SELECT d FROM t WHERE a = 1 OR c = 2", {"SCAN t"}},
      {"SELECT d FROM t WHERE (a = 1 OR b = 2) OR c = 3", {"SCAN t"}},
      {"SELECT d FROM t WHERE a = 1 OR b = 2 OR c = 3", {"SCAN t"}},
      {"SELECT d FROM t WHERE a = 1 OR (b = 2 AND d IN (SELECT x FROM u))", {"LIST SUBQUERY 1", "SCAN u", "SCAN t"}},
      {"SELECT t.d FROM u JOIN t ON t.a = u.x OR t.b = u.y", {"SCAN u", "MULTI-INDEX OR t (ta, tb)"}},
      {"SELECT t.d FROM u LEFT JOIN t ON t.a = u.x OR t.b = u.y", {"SCAN u", "MULTI-INDEX OR t (ta, tb)"}},
      {"SELECT t.d FROM u LEFT JOIN t ON t.id = u.x WHERE t.a = 1 OR t.b = 2",
       {"SCAN u", "SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"SELECT d FROM t NOT INDEXED WHERE a = 1 OR b = 2", {"SCAN t"}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
}

// Whether an index covers what a table's reads need is judged per reference to the table: of two
// references seeking through one index, which one runs outer follows which one must also read the
// table row, whichever comes first in FROM; each OR operand reads its own table's answer.
TEST(OptimizerEqp, CoveringIsJudgedPerTableReference) {
  IndexedFixture f(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, d);\n"
      "CREATE INDEX tab ON t(a, b);\n"
      "CREATE INDEX tb ON t(b);\n");
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT x.b, y.d FROM t x, t y WHERE x.a = 1 AND y.a = 2",
       {"SEARCH y USING INDEX tab (a=?)", "SEARCH x USING INDEX tab (a=?)"}},
      {"SELECT x.d, y.b FROM t x, t y WHERE x.a = 1 AND y.a = 2",
       {"SEARCH x USING INDEX tab (a=?)", "SEARCH y USING INDEX tab (a=?)"}},
      {"SELECT x.b, y.d FROM t x, t y WHERE x.a > 1 AND y.a > 2",
       {"SEARCH y USING INDEX tab (a>?)", "SEARCH x USING INDEX tab (a>?)"}},
      {"SELECT x.d, y.b FROM t x, t y WHERE x.a > 1 AND y.a > 2",
       {"SEARCH x USING INDEX tab (a>?)", "SEARCH y USING INDEX tab (a>?)"}},
      {"SELECT b FROM t WHERE a > 1", {"SEARCH t USING INDEX tab (a>?)"}},
      {"SELECT d FROM t WHERE a > 1", {"SEARCH t USING INDEX tab (a>?)"}},
      {"SELECT b FROM t WHERE a = 1 OR b = 2", {"MULTI-INDEX OR t (tab, tb)"}},
      {"SELECT d FROM t WHERE a = 1 OR b = 2", {"MULTI-INDEX OR t (tab, tb)"}},
      {"SELECT x.b, y.d FROM t x, t y WHERE (x.a = 1 OR x.b = 2) AND (y.a = 3 OR y.b = 4)",
       {"MULTI-INDEX OR x (tab, tb)", "MULTI-INDEX OR y (tab, tb)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
}

// A MATCH on a table without a full-text index is refused wherever it stands in the WHERE clause,
// also beside terms plain enough to be passed over without a walk.
TEST(OptimizerEqp, MatchWithoutAFullTextIndexIsRefused) {
  IndexedFixture f("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, d TEXT);\n");
  for (const char* sql : {"SELECT d FROM t WHERE d MATCH 'x'", "SELECT d FROM t WHERE a = 1 AND d MATCH 'x'",
                          "SELECT d FROM t WHERE d MATCH 'x' AND a = 1", "SELECT d FROM t WHERE a = 1 OR d MATCH 'x'",
                          "SELECT d FROM t WHERE a = (d MATCH 'x')", "SELECT d FROM t WHERE (a = 1) + (d MATCH 'x')"}) {
    const std::vector<std::string> out = f.eqp(sql);
    ASSERT_EQ(out.size(), 1u) << sql;
    EXPECT_NE(out[0].find("unable to use function MATCH"), std::string::npos) << sql << ": " << out[0];
  }
}

// The filters an OR operand leaves for after its seek scale the rows it reads. On the right of a
// LEFT JOIN a filter from the ON clause is estimated on its own, outside the clause, where it gathers
// no constraint of that table and keeps 0.9 of the rows (not an equality's 0.1): with many rows per
// key the union then costs more than the scan.
TEST(OptimizerEqp, MultiIndexOrOnClauseFilters) {
  struct Case {
    uint64_t rows_per_key;
    std::vector<std::string> plan;
  } cases[] = {
      {20000, {"SCAN u", "MULTI-INDEX OR t (ta, tb)"}},
      {160000, {"SCAN u", "SCAN t"}},
  };
  for (const auto& c : cases) {
    IndexedFixture f(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c INTEGER, e INTEGER, d);\n"
        "CREATE INDEX ta ON t(a);\nCREATE INDEX tb ON t(b);\nCREATE TABLE u(x INTEGER, y INTEGER);\n");
    schema::TableStat& ts = f.schema->analyze_stats.table_stats_mut("t");
    ts.row_count = 1000000;
    for (const char* ix : {"ta", "tb"}) ts.index_stats_mut(ix) = schema::IndexStat{1000000, {c.rows_per_key}};
    f.schema->analyze_stats.table_stats_mut("u").row_count = 10;
    EXPECT_EQ(f.eqp("SELECT t.d FROM u LEFT JOIN t ON (t.a = u.x AND t.c = 5) OR (t.b = u.y AND t.e = 6)"), c.plan)
        << c.rows_per_key;
  }
}

// Comparisons with constants on columns each indexed on its own are answered by intersecting the
// indexes' rowids when the statistics make that cheaper than the best single index; not when one
// index applies two of them, when a value comes from another table, or when the comparison's
// affinity or collation keeps an index from finding the rows.
TEST(OptimizerEqp, MultiIndexAndScans) {
  std::string script =
      "CREATE TABLE w(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT, d TEXT COLLATE NOCASE, e, f, g, h, i, j, "
      "k, l, m, n, o, p, q, r, s);\n"
      "CREATE INDEX wa ON w(a);\nCREATE INDEX wb ON w(b);\nCREATE INDEX wc ON w(c);\nCREATE INDEX wd ON w(d);\n"
      "CREATE INDEX wcb ON w(c, b);\nCREATE TABLE u(x INTEGER);\n"
      "INSERT INTO w(id, a, b, c, d) VALUES (1, 5, 6, '5', '6'), (2, 5, 7, '5', 'x'), (3, 4, 6, 'X', 'X');\n";
  IndexedFixture f(script);
  schema::TableStat& ts = f.schema->analyze_stats.table_stats_mut("w");
  ts.row_count = 1000000;
  for (const char* ix : {"wa", "wb", "wc", "wd"}) ts.index_stats_mut(ix) = schema::IndexStat{1000000, {50000}};
  ts.index_stats_mut("wcb") = schema::IndexStat{1000000, {50000, 2000}};
  struct Case {
    const char* sql;
    std::vector<std::string> plan;
  } cases[] = {
      {"SELECT id FROM w WHERE a = 5 AND b = 6", {"MULTI-INDEX AND w (wa, wb)"}},
      {"SELECT id FROM w WHERE a = 5 AND e IS NULL AND b = 6", {"MULTI-INDEX AND w (wa, wb)"}},
      {"SELECT id FROM w WHERE c = '5' AND b = 6", {"SEARCH w USING INDEX wcb (c=? AND b=?)"}},
      {"SELECT id FROM w WHERE a > 3 AND a < 9", {"SEARCH w USING INDEX wa (a>? AND a<?)"}},
      {"SELECT w.id FROM u JOIN w ON w.a = 5 AND w.b = u.x",
       {"SEARCH w USING INDEX wa (a=?)", "SEARCH u USING INDEX ephemeral_u_1 (x=?)"}},
      // Priced first after u, the intersection still leads the join where w is read first.
      {"SELECT w.id FROM u, w WHERE w.a = 5 AND w.b = 6 AND u.x = w.e",
       {"MULTI-INDEX AND w (wa, wb)", "SEARCH u USING INDEX ephemeral_u_1 (x=?)"}},
      {"SELECT id FROM w WHERE a = 5 AND d = 'x'", {"MULTI-INDEX AND w (wa, wd)"}},
      {"SELECT id FROM w WHERE a = 5 AND d = 'x' COLLATE BINARY", {"SEARCH w USING INDEX wa (a=?)"}},
      {"SELECT id FROM w WHERE c = CAST(5 AS INTEGER) AND d = CAST(6 AS INTEGER)", {"SCAN w"}},
      {"SELECT id FROM w WHERE a = 5 AND b LIKE '6'", {"SEARCH w USING INDEX wa (a=?)"}},
      {"SELECT id FROM w WHERE a = 5 AND b != 6", {"SEARCH w USING INDEX wa (a=?)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eqp(c.sql), c.plan) << c.sql;
  // TEXT columns compared with INTEGER values compare numerically: their rows are still found.
  f.check("SELECT id FROM w WHERE c = CAST(5 AS INTEGER) AND d = CAST(6 AS INTEGER)", false);
  f.check("SELECT id FROM w WHERE a = 5 AND b = 6", false);
}


// Our plan of `sql` is libsqlite3's on the same database, line for line.
void expect_libsqlite_plan(IndexedFixture& f, const char* sql) {
  std::vector<std::string> peer;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(f.lite->handle(), (std::string("EXPLAIN QUERY PLAN ") + sql).c_str(), -1, &st, nullptr),
            SQLITE_OK)
      << sql;
  while (sqlite3_step(st) == SQLITE_ROW) peer.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
  sqlite3_finalize(st);
  EXPECT_EQ(f.eqp(sql), peer) << sql;
}

// A whole-table read wanting nothing but rowids (count(*), the rowid, nothing at all) scans the
// index of the narrowest entries, as libsqlite3 does: the newest of equally narrow ones, none as wide
// as the table's rows, no partial index; the table itself where its order is asked for, for a
// WITHOUT ROWID table and under NOT INDEXED. The plans are libsqlite3's own on the same database.
TEST(OptimizerEqp, RowidOnlyScansReadTheNarrowestIndex) {
  IndexedFixture f(
      "CREATE TABLE s(id INTEGER PRIMARY KEY, name TEXT, b INT, c BLOB, d);\n"
      "CREATE INDEX s_name ON s(name);\n"
      "CREATE INDEX s_b ON s(b);\n"
      "CREATE INDEX s_nb ON s(name, b);\n"
      "CREATE INDEX s_d ON s(d) WHERE d > 0;\n"
      "CREATE TABLE e(p TEXT, q TEXT);\n"
      "CREATE INDEX e_lower ON e(lower(p));\n"
      "CREATE INDEX e_q ON e(q);\n"
      "CREATE TABLE v(p, q);\n"
      "CREATE INDEX v_q ON v(q);\n"
      "CREATE INDEX v_p ON v(p);\n"
      "CREATE TABLE z(p TEXT, q INT);\n"
      "CREATE INDEX z_q ON z(q);\n"
      "CREATE INDEX z_p ON z(p);\n"
      "CREATE TABLE m(p, q);\n"
      "CREATE INDEX m_q ON m(q);\n"
      "CREATE INDEX m_pq ON m(p, q);\n"
      "CREATE TABLE k(id INTEGER PRIMARY KEY, p);\n"
      "CREATE INDEX k_p ON k(p);\n"
      "CREATE TABLE pk(p INT, q, PRIMARY KEY(p, q));\n"
      "CREATE TABLE w(a PRIMARY KEY, b) WITHOUT ROWID;\n"
      "CREATE INDEX w_b ON w(b);\n"
      "CREATE TABLE part(p, q);\n"
      "CREATE INDEX part_p ON part(p) WHERE p > 0;\n");
  const char* cases[] = {
      "SELECT count(*) FROM s",
      "SELECT count(id) FROM s",
      "SELECT id FROM s",
      "SELECT rowid FROM s",
      "SELECT 1 FROM s",
      "SELECT id FROM s WHERE id % 2 = 0",
      "SELECT * FROM (SELECT id FROM s)",
      "SELECT id FROM s ORDER BY id",
      "SELECT count(*) FROM s NOT INDEXED",
      "SELECT count(*) FROM s WHERE c IS NULL",
      "SELECT count(*) FROM e",
      "SELECT count(*) FROM v",
      "SELECT count(*) FROM z",
      "SELECT count(*) FROM m",
      "SELECT count(*) FROM k",
      "SELECT count(*) FROM pk",
      "SELECT count(*) FROM w",
      "SELECT count(*) FROM part",
  };
  for (const char* sql : cases) expect_libsqlite_plan(f, sql);
}


// In a join, a table read for nothing but its rowids (or for nothing at all) is scanned through an
// index when its entries are narrower than the table's rows, as libsqlite3 does; not where a column
// the index lacks is read, where only a partial index whose predicate the WHERE clause does not
// imply exists, under NOT INDEXED, where an indexed expression is read, and not where the scan's
// rowid order serves the ORDER BY. INDEXED BY names the index read. The plans are libsqlite3's own.
TEST(OptimizerEqp, RowidOnlyJoinedTablesReadAnIndex) {
  IndexedFixture f(
      "CREATE TABLE s(id INTEGER PRIMARY KEY, name TEXT, b INT, c BLOB, d);\n"
      "CREATE INDEX s_name ON s(name);\n"
      "CREATE INDEX s_b ON s(b);\n"
      "CREATE INDEX s_nb ON s(name, b);\n"
      "CREATE TABLE e(p TEXT, q TEXT);\n"
      "CREATE INDEX e_lower ON e(lower(p));\n"
      "CREATE TABLE k(id INTEGER PRIMARY KEY, p);\n"
      "CREATE INDEX k_p ON k(p);\n"
      "CREATE TABLE part(p, q);\n"
      "CREATE INDEX part_p ON part(p) WHERE p > 0;\n"
      "CREATE TABLE n(x, y);\n");
  const char* cases[] = {
      "SELECT count(*) FROM s, n",
      "SELECT s.id, n.x FROM s, n",
      "SELECT s.rowid, n.x FROM n, s",
      "SELECT s.c, n.x FROM s, n",
      "SELECT n.x FROM n, s WHERE s.id = n.y",
      "SELECT count(*) FROM part, n",
      "SELECT count(*) FROM s INDEXED BY s_nb, n",
      "SELECT count(*) FROM s NOT INDEXED, n",
      "SELECT count(*) FROM e, n",
      "SELECT lower(e.p), n.x FROM e, n",
      "SELECT s.id, n.x FROM s, n ORDER BY s.id",
      "SELECT count(*) FROM n, k",
  };
  for (const char* sql : cases) expect_libsqlite_plan(f, sql);
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

using optimizer_testing::IndexedFixture;

// Each EXPLAIN row of the statement as "opcode p1 p2 p3".
std::vector<std::string> program_rows(IndexedFixture& f, const std::string& sql) {
  std::vector<std::string> out = f.explained(sql, QueryMode::Explain, 1);
  for (size_t column = 2; column <= 4; ++column) {
    std::vector<std::string> operand = f.explained(sql, QueryMode::Explain, column);
    if (operand.size() != out.size()) return {"operand count differs"};
    for (size_t i = 0; i < out.size(); ++i) out[i] += " " + operand[i];
  }
  return out;
}

// The search keeps its working lists for the next search on the thread: a statement's plan and
// program must not depend on what was planned before it (more tables, more indexes, more terms).
TEST(OptimizerEqp, PlansDoNotDependOnTheStatementsPlannedBefore) {
  IndexedFixture f(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b INT, c TEXT);\n"
      "CREATE INDEX t_a ON t(a);\n"
      "CREATE INDEX t_ab ON t(a, b);\n"
      "CREATE INDEX t_c ON t(c);\n"
      "CREATE TABLE u(id INTEGER PRIMARY KEY, t_id INT, w TEXT);\n"
      "CREATE INDEX u_t ON u(t_id);\n"
      "CREATE TABLE v(x, y);\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 80)\n"
      "  INSERT INTO t SELECT i, i % 7, i % 5, 'c' || (i % 3) FROM n WHERE i <= 50;\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 80)\n"
      "  INSERT INTO u SELECT i, i % 50, 'w' FROM n;\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)\n"
      "  INSERT INTO v SELECT i, i % 4 FROM n;\n");
  const std::vector<std::string> statements = {
      "SELECT t.c, u.w, v.x FROM t JOIN u ON u.t_id = t.id JOIN v ON v.y = t.b WHERE t.a = 3 AND t.b > 1 AND "
      "t.c < 'c2' AND u.w = 'w' AND v.x BETWEEN 2 AND 9",
      "SELECT c FROM t WHERE a = 2",
      "SELECT c FROM t WHERE id = 4",
      "SELECT x FROM v WHERE y = 1",
      "SELECT c FROM t WHERE a = 2 OR id = 9",
      "SELECT c FROM t WHERE a IN (1, 3) AND b > 2",
      "SELECT t.c, u.w FROM u JOIN t ON t.id = u.t_id WHERE t.a < 3",
      "SELECT count(*) FROM t",
  };
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> first;
  for (const std::string& sql : statements) first[sql] = {f.eqp(sql), program_rows(f, sql)};
  // Again in the other order, each one right after the largest statement.
  for (auto it = statements.rbegin(); it != statements.rend(); ++it) {
    (void)f.eqp(statements[0]);
    EXPECT_EQ(f.eqp(*it), first[*it].first) << *it;
    EXPECT_EQ(program_rows(f, *it), first[*it].second) << *it;
  }
}

// A table's equalities come before its other constraints, each kind in WHERE order: of two lower
// bounds on one key column the seek takes the later one, whatever the place of the equality.
TEST(OptimizerEqp, ConstraintsKeepTheirWhereOrderBehindTheEqualities) {
  IndexedFixture f(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b INT, c TEXT);\n"
      "CREATE INDEX t_ab ON t(a, b);\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 80)\n"
      "  INSERT INTO t SELECT i, i % 7, i % 11, 'c' FROM n;\n");
  struct Case {
    const char* sql;
    const char* same_as;  // the terms already in the order the constraints take
  } cases[] = {
      {"SELECT c FROM t WHERE b > 1 AND b > 5 AND a = 3", "SELECT c FROM t WHERE a = 3 AND b > 1 AND b > 5"},
      {"SELECT c FROM t WHERE b > 5 AND a = 3 AND b > 1", "SELECT c FROM t WHERE a = 3 AND b > 5 AND b > 1"},
      {"SELECT c FROM t WHERE b < 9 AND b > 1 AND b < 4 AND a = 3 AND b > 5",
       "SELECT c FROM t WHERE a = 3 AND b < 9 AND b > 1 AND b < 4 AND b > 5"},
  };
  auto seek_operands = [&](const std::string& sql) {
    // The Integer constants in program order: the seek's key values among them.
    std::vector<std::string> out;
    for (const std::string& row : program_rows(f, sql))
      if (row.rfind("Integer ", 0) == 0) out.push_back(row.substr(0, row.find(' ', 8)));
    return out;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.eqp(c.sql), f.eqp(c.same_as)) << c.sql;
    EXPECT_EQ(f.with(plan::OptimizerChoice::Optimizer, c.sql).rows, f.with(plan::OptimizerChoice::Optimizer, c.same_as).rows);
    EXPECT_EQ(seek_operands(c.sql), seek_operands(c.same_as)) << c.sql;
  }
}

}  // namespace
}  // namespace vantu::core
