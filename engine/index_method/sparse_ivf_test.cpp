// The sparse vector index: its statistics and posting entries after INSERT, UPDATE and DELETE,
// its parameters, queries through SQL against a brute-force scan on generated data, and the plan
// that shows the method.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "engine/connection/test_sql.hpp"
#include "engine/index_method/test_support.hpp"

namespace vantu::core::index_method {
namespace {

using test_sql::exec;
using test_sql::rows;
using testing_support::Db;
using testing_support::index_entries;

// The method's entries only (the engine's own plain entries start with the vector BLOB).
std::string method_entries(Db& d, std::string_view index, size_t n) {
  std::string all = index_entries(d, "t", index, n), out;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find(';', pos);
    std::string entry = all.substr(pos, end - pos + 1);
    if (entry.rfind("blob", 0) != 0) out += entry;
    pos = end + 1;
  }
  return out;
}

TEST(SparseVectorIndex, StatisticsAndPostingsFollowWrites) {
  Db d;
  ASSERT_EQ(exec(d.conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, e BLOB)"), "ok");
  ASSERT_EQ(exec(d.conn, "INSERT INTO t VALUES (1, vector32_sparse('[0, 2, 0, 1]'))"), "ok");
  ASSERT_EQ(exec(d.conn, "CREATE INDEX v ON t USING toy_vector_sparse_ivf (e)"), "ok");
  EXPECT_EQ(rows(d.conn, "SELECT name, rootpage > 0 FROM sqlite_schema WHERE type = 'index' ORDER BY name"),
            "v,0;v_inverted_index,1;v_stats,1;");
  struct Step {
    const char* sql;
    const char* stats;     // component, cnt, min, max
    const char* postings;  // component, sum, row id
  } steps[] = {
      {"SELECT 1", "1,1,2,2;3,1,1,1;", "1,3,1;3,3,1;"},
      {"INSERT INTO t VALUES (2, vector32_sparse('[0, 5, 0, 0]'))", "1,2,2,5;3,1,1,1;", "1,3,1;1,5,2;3,3,1;"},
      {"DELETE FROM t WHERE id = 2", "1,1,2,5;3,1,1,1;", "1,3,1;3,3,1;"},
      {"UPDATE t SET e = vector32_sparse('[0, 0, 4, 0]') WHERE id = 1", "1,0,2,5;2,1,4,4;3,0,1,1;", "2,4,1;"},
      {"INSERT INTO t VALUES (3, vector32_sparse('[0, 0, 0, 0]'))", "1,0,2,5;2,1,4,4;3,0,1,1;", "2,4,1;"},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(exec(d.conn, s.sql), "ok") << s.sql;
    EXPECT_EQ(method_entries(d, "v_stats", 1), s.stats) << s.sql;
    EXPECT_EQ(method_entries(d, "v_inverted_index", 3), s.postings) << s.sql;
  }
  // Bad values are refused and leave the index as it was.
  struct Bad {
    const char* sql;
    const char* error;
  } bad[] = {
      {"INSERT INTO t VALUES (4, NULL)", "first value must be sparse vector"},
      {"INSERT INTO t VALUES (4, vector32('[1, 2]'))", "first value must be sparse vector"},
  };
  for (const Bad& b : bad) EXPECT_NE(exec(d.conn, b.sql).find(b.error), std::string::npos) << b.sql;
  EXPECT_EQ(method_entries(d, "v_inverted_index", 3), "2,4,1;");
  EXPECT_EQ(rows(d.conn, "PRAGMA integrity_check"), "ok;");
  // REINDEX would rebuild the backing trees from the table and lose the method's entries, whether
  // it names the index, a backing index, the table or everything.
  for (const char* sql : {"REINDEX v", "REINDEX v_stats", "REINDEX t", "REINDEX"})
    EXPECT_EQ(exec(d.conn, sql), "Parse error: REINDEX is not supported for custom index methods without a backing btree")
        << sql;
  EXPECT_EQ(method_entries(d, "v_inverted_index", 3), "2,4,1;");
  ASSERT_EQ(exec(d.conn, "DROP INDEX v"), "ok");
  EXPECT_EQ(rows(d.conn, "SELECT count(*) FROM sqlite_schema WHERE type = 'index'"), "0;");
  EXPECT_EQ(rows(d.conn, "PRAGMA integrity_check"), "ok;");
}

// Rows with a few non-negative components out of 24; some share none with a query.
std::string random_vector(std::mt19937& rng) {
  std::vector<int> v(24, 0);
  std::uniform_int_distribution<int> pos(0, 23), val(1, 9), count(0, 4);
  for (int k = count(rng); k > 0; --k) v[size_t(pos(rng))] = val(rng);
  std::string text = "[";
  for (size_t i = 0; i < v.size(); ++i) text += (i ? "," : "") + std::to_string(v[i]);
  return text + "]";
}

TEST(SparseVectorIndex, QueriesEqualBruteForce) {
  Db d;
  ASSERT_EQ(exec(d.conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, e BLOB, note TEXT)"), "ok");
  std::mt19937 rng(58);
  ASSERT_EQ(exec(d.conn, "BEGIN"), "ok");
  for (int i = 1; i <= 300; ++i)
    ASSERT_EQ(exec(d.conn, fmt::format("INSERT INTO t VALUES ({}, vector32_sparse('{}'), 'n{}')", i, random_vector(rng), i)), "ok");
  ASSERT_EQ(exec(d.conn, "COMMIT"), "ok");
  ASSERT_EQ(exec(d.conn, "CREATE INDEX v ON t USING toy_vector_sparse_ivf (e)"), "ok");
  ASSERT_EQ(exec(d.conn, "DELETE FROM t WHERE id % 7 = 0"), "ok");

  const char* shapes[] = {
      "SELECT id, vector_distance_jaccard(e, vector32_sparse('{0}')) AS distance FROM t ORDER BY distance LIMIT {1}",
      "SELECT id, vector_distance_jaccard(vector32_sparse('{0}'), e) AS distance FROM t ORDER BY distance LIMIT {1}",
  };
  for (int q = 0; q < 20; ++q) {
    const std::string vec = random_vector(rng);
    const int limit = q % 4 == 0 ? 1 : 3 + q;
    for (const char* shape : shapes) {
      const std::string sql = fmt::format(fmt::runtime(shape), vec, limit);
      // The same query with an ORDER BY the index cannot answer scans the table; rows sharing no
      // component with the query (distance 1) are never found by the index.
      const std::string brute = rows(d.conn, fmt::format(
          "SELECT id, CAST(distance AS TEXT) FROM ({}) WHERE distance < 1 ORDER BY distance, id LIMIT {}",
          fmt::format("SELECT id, vector_distance_jaccard(e, vector32_sparse('{}')) AS distance FROM t", vec), limit));
      std::string got = rows(d.conn, "SELECT id, CAST(distance AS TEXT) FROM (" + sql + ")");
      std::string kept;
      for (size_t pos = 0; pos < got.size();) {
        size_t end = got.find(';', pos);
        std::string row = got.substr(pos, end - pos + 1);
        if (row.find(",1.0;") == std::string::npos) kept += row;
        pos = end + 1;
      }
      EXPECT_EQ(kept, got) << "the index returned a row sharing no component: " << sql;
      EXPECT_EQ(got, brute) << sql;
    }
  }
  EXPECT_NE(rows(d.conn, "EXPLAIN QUERY PLAN SELECT id FROM t ORDER BY vector_distance_jaccard(e, vector32_sparse('[1,0]')) LIMIT 2")
                .find("QUERY INDEX METHOD toy_vector_sparse_ivf"),
            std::string::npos);
}

TEST(SparseVectorIndex, PatternMatchingRules) {
  Db d;
  ASSERT_EQ(exec(d.conn, "CREATE TABLE \"my t\"(\"my e\" BLOB, k INTEGER, other BLOB)"), "ok");
  ASSERT_EQ(exec(d.conn, "CREATE INDEX \"my v\" ON \"my t\" USING toy_vector_sparse_ivf (\"my e\")"), "ok");
  ASSERT_EQ(exec(d.conn, "INSERT INTO \"my t\"(\"my e\", k) VALUES (vector32_sparse('[1,0,0]'), 1), (vector32_sparse('[1,1,0]'), 2), "
                         "(vector32_sparse('[1,0,0]'), 3), (vector32_sparse('[0,0,1]'), 4)"),
            "ok");
  ASSERT_EQ(exec(d.conn, "UPDATE \"my t\" SET other = vector32_sparse('[0,0,1]')"), "ok");
  const std::string q = "vector32_sparse('[1,0,0]')";
  struct Case {
    std::string sql;
    bool method;
    const char* want;
  } cases[] = {
      // Ties in row-id order.
      {"SELECT k FROM \"my t\" ORDER BY vector_distance_jaccard(\"my e\", " + q + ") LIMIT 3", true, "1;3;2;"},
      {"SELECT k, CAST(vector_distance_jaccard(" + q + ", \"my e\") AS TEXT) AS d FROM \"my t\" ORDER BY vector_distance_jaccard(" + q + ", \"my e\") LIMIT 1", true, "1,0.0;"},
      // OFFSET is applied (the index is not used for it).
      {"SELECT k FROM \"my t\" ORDER BY vector_distance_jaccard(\"my e\", " + q + ") LIMIT 2 OFFSET 1", false, "3;2;"},
      // Without LIMIT every row comes back.
      {"SELECT k FROM \"my t\" ORDER BY vector_distance_jaccard(\"my e\", " + q + "), k", false, "1;3;2;4;"},
      // A filter the pattern does not cover keeps the scan.
      {"SELECT k FROM \"my t\" WHERE k > 1 ORDER BY vector_distance_jaccard(\"my e\", " + q + ") LIMIT 2", false, "3;2;"},
      // Another column of the table is not the index's.
      {"SELECT k FROM \"my t\" ORDER BY vector_distance_jaccard(other, " + q + ") LIMIT 2", false, "1;2;"},
      // Descending order is not the pattern's.
      {"SELECT k FROM \"my t\" ORDER BY vector_distance_jaccard(\"my e\", " + q + ") DESC LIMIT 1", false, "4;"},
      // The query vector may not read the row.
      {"SELECT count(*) FROM (SELECT k FROM \"my t\" ORDER BY vector_distance_jaccard(\"my e\", \"my e\") LIMIT 3)", false,
       "3;"},
      {"SELECT k FROM \"my t\" ORDER BY vector_distance_jaccard(\"my e\", " + q + ") LIMIT 0", true, ""},
      // A negative LIMIT is no limit: every row the index finds.
      {"SELECT k FROM \"my t\" ORDER BY vector_distance_jaccard(\"my e\", " + q + ") LIMIT -1", true, "1;3;2;"},
      // The highest component's list is the last of the method's entries: its scan ends there.
      {"SELECT k FROM \"my t\" ORDER BY vector_distance_jaccard(\"my e\", vector32_sparse('[0,1,1]')) LIMIT 5", true,
       "4;2;"},
      // The same cursor answers a new query for each outer row.
      {"SELECT o.k, (SELECT i.k FROM \"my t\" AS i ORDER BY vector_distance_jaccard(i.\"my e\", o.\"my e\") LIMIT 1) "
       "FROM \"my t\" AS o ORDER BY o.k",
       true, "1,1;2,2;3,1;4,4;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows(d.conn, c.sql), c.want) << c.sql;
    const bool uses = rows(d.conn, "EXPLAIN QUERY PLAN " + c.sql).find("INDEX METHOD") != std::string::npos;
    EXPECT_EQ(uses, c.method) << c.sql;
  }
  // Names that need quotes still open.
  d.close();
  d.open();
  EXPECT_EQ(rows(d.conn, cases[0].sql), cases[0].want);
}

TEST(SparseVectorIndex, SurvivesReopenAndSqliteChecksTheFile) {
  Db d;
  ASSERT_EQ(exec(d.conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, e BLOB)"), "ok");
  ASSERT_EQ(exec(d.conn, "INSERT INTO t VALUES (1, vector32_sparse('[1,0,2]')), (2, vector32_sparse('[0,3,0]'))"), "ok");
  ASSERT_EQ(exec(d.conn, "CREATE INDEX v ON t USING toy_vector_sparse_ivf (e) WITH (delta = 0.5, scan_order = 'dataset_frequency_asc')"), "ok");
  ASSERT_EQ(exec(d.conn, "CREATE INDEX b ON t USING backing_btree (id)"), "ok");
  d.close();
  d.open();
  const std::string q = "SELECT id FROM t ORDER BY vector_distance_jaccard(e, vector32_sparse('[1,0,0]')) LIMIT 5";
  EXPECT_EQ(rows(d.conn, q), "1;");
  ASSERT_EQ(exec(d.conn, "INSERT INTO t VALUES (3, vector32_sparse('[1,0,0]'))"), "ok");
  EXPECT_EQ(rows(d.conn, q), "3;1;");
  EXPECT_EQ(rows(d.conn, "PRAGMA integrity_check"), "ok;");
  ASSERT_EQ(exec(d.conn, "DROP INDEX v"), "ok");
  ASSERT_EQ(exec(d.conn, "DROP INDEX b"), "ok");
  d.close();
  EXPECT_EQ(storage::testing_peer::Db(d.path, true).scalar_text("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace vantu::core::index_method
