// The operator state a view keeps up step by step equals the state of the same view built afresh.
// Views of every kind (projection, filter, GROUP BY with every kept aggregate, DISTINCT, UNION and
// UNION ALL, two- and three-way and self equi-joins) follow seeded random scripts of writes
// (INSERT, INSERT OR REPLACE, UPDATE, DELETE, statements failing half-way, transactions and
// savepoints, rollbacks); then, for every view holding an operator-state table, the same SELECT is
// made into a second view, and the two state tables (key by key: operator, Z-set, element) and the
// two views (row ids included) must hold the same rows, before and after a reopen, with no state
// row of weight below 1. Group keys, DISTINCT values and join keys are integers, so the value a
// group shows is never a matter of which of 1 and 1.0 came first.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/memory.hpp"

namespace vantu::core {
namespace {

using test_sql::exec;
using test_sql::typed_rows;

constexpr const char* kSchema =
    "CREATE TABLE a(id INTEGER PRIMARY KEY, k INTEGER, v);"
    "CREATE TABLE b(id INTEGER PRIMARY KEY, k INTEGER, w);"
    "CREATE TABLE c(id INTEGER PRIMARY KEY, k INTEGER, z REAL);"
    // REPLACE on c deletes the row holding an equal z, whatever its id.
    "CREATE UNIQUE INDEX cz ON c(z)";

const char* const kViews[] = {
    "SELECT id, k, v FROM a WHERE v < 4",
    "SELECT k, v * 2, v || 'x' FROM a WHERE k IN (0, 2) OR v IS NULL",
    "SELECT k, count(*), count(v), sum(v), total(v), avg(v), min(v), max(v) FROM a GROUP BY k",
    "SELECT k, count(*), min(z), max(z) FROM c WHERE z IS NOT NULL GROUP BY k",
    "SELECT DISTINCT k FROM a",
    "SELECT k FROM a UNION SELECT k FROM b",
    "SELECT k FROM a WHERE v >= '1' UNION ALL SELECT k FROM b",
    "SELECT a.id, b.id, a.v, b.w FROM a JOIN b ON a.k = b.k",
    "SELECT a.id, b.id, c.id FROM a JOIN b ON a.k = b.k JOIN c ON b.k = c.k",
    "SELECT x.id, y.id FROM a AS x JOIN a AS y ON x.k = y.k",
    "SELECT b.k, count(*), sum(a.v), max(b.w) FROM a JOIN b ON a.k = b.k GROUP BY b.k",
    // Through FROM subqueries and WITH.
    "SELECT s.k, s.n FROM (SELECT k, count(*) AS n, sum(v) AS t FROM a WHERE v IS NOT NULL GROUP BY k) AS s WHERE s.n > 1",
    "WITH x AS (SELECT k, w FROM b WHERE k > 0), y AS (SELECT DISTINCT k FROM x) SELECT k FROM y UNION ALL SELECT k FROM x",
    "SELECT count(*), sum(z), min(z) FROM (SELECT z FROM c WHERE k IS NOT NULL)",
    // Joined rows that repeat, self joins under WHERE, and joins under DISTINCT, UNION ALL and USING.
    "SELECT a.k, b.k FROM a JOIN b ON a.k = b.k",
    "SELECT x.k, y.v FROM a AS x JOIN a AS y ON x.k = y.k WHERE y.v < 3",
    "SELECT DISTINCT a.k, c.k FROM a JOIN c ON c.k = a.k",
    "SELECT a.k FROM a JOIN b ON a.k = b.k UNION ALL SELECT k FROM c",
    "SELECT k, a.id, b.id FROM a JOIN b USING (k) WHERE b.w IS NOT NULL",
};

// Random writes over a, b and c, in the manner of the differential harness.
class Script {
 public:
  explicit Script(uint32_t seed) : rng_(seed) {}

  std::vector<std::string> statements(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(statement());
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string value() {
    switch (pick(6)) {
      case 0: return "NULL";
      case 1: return fmt::format("{}.5", pick(6));
      case 2: return fmt::format("'{}'", pick(4));
      default: return std::to_string(pick(10) - 2);
    }
  }
  std::string key() { return pick(8) == 0 ? "NULL" : std::to_string(pick(4)); }

  std::string statement() {
    const char* table = pick(3) == 0 ? "b" : (pick(4) == 0 ? "c" : "a");
    const char* col = std::string(table) == "a" ? "v" : (std::string(table) == "b" ? "w" : "z");
    switch (pick(12)) {
      case 0:
      case 1: return fmt::format("INSERT INTO {} VALUES ({}, {}, {})", table, pick(12), key(), value());
      case 2: return fmt::format("INSERT OR REPLACE INTO {} VALUES ({}, {}, {})", table, pick(12), key(), value());
      case 3: return fmt::format("INSERT INTO {}(k, {}) VALUES ({}, {}), ({}, {})", table, col, key(), value(), key(), value());
      case 4: return fmt::format("UPDATE {} SET {} = {} WHERE id % 3 = {}", table, col, value(), pick(3));
      case 5: return fmt::format("UPDATE {} SET k = {} WHERE k = {}", table, key(), pick(4));
      case 6: return fmt::format("DELETE FROM {} WHERE k = {}", table, pick(4));
      case 7: return fmt::format("DELETE FROM {} WHERE id % 4 = {}", table, pick(4));
      case 8: {
        // Fails half-way on the duplicate key once the first row is in.
        const int id = pick(12) + 20;
        return fmt::format("INSERT INTO {} VALUES ({}, {}, {}), ({}, {}, {})", table, id, key(), value(), id, key(), value());
      }
      case 9: return pick(2) ? "BEGIN" : "COMMIT";
      case 10: return pick(3) == 0 ? "ROLLBACK" : "SAVEPOINT sp";
      default: return pick(2) ? "ROLLBACK TO sp" : "RELEASE sp";
    }
  }

  std::mt19937 rng_;
};

std::string state_table(const std::string& view) { return "__vantu_internal_dbsp_state_v1_" + view; }

struct Db {
  std::shared_ptr<MemoryIO> io = std::make_shared<MemoryIO>();
  std::string path;
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;

  explicit Db(std::string p) : path(std::move(p)) { open(); }
  void open() {
    conn.reset();
    db.reset();
    DatabaseOpts opts;
    opts.views = true;
    auto d = Database::open_file(io, path, OpenFlags::Create, opts);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    db = *d;
    conn = *db->connect();
  }
  bool has_table(const std::string& name) {
    return typed_rows(conn, fmt::format("SELECT count(*) FROM sqlite_schema WHERE name = '{}'", name)) ==
           "1;";
  }
  // The state rows in key order, one a line (so that a failure shows the lines that differ).
  std::string state(const std::string& view) {
    std::string text = typed_rows(conn, fmt::format("SELECT operator_id, zset_id, element_id, value, weight FROM \"{}\" "
                                                    "ORDER BY operator_id, zset_id, element_id",
                                                    state_table(view)));
    for (size_t at = 0; (at = text.find(';', at)) != std::string::npos; at += 2) text.insert(at + 1, "\n");
    return text;
  }
};

TEST(MaterializedViewState, StepByStepEqualsAFreshBuild) {
  bool any_state = false;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    Db d(fmt::format("state{}.db", seed));
    ASSERT_EQ(exec(d.conn, kSchema), "ok");
    std::vector<std::string> names;
    for (size_t i = 0; i < std::size(kViews); ++i) {
      names.push_back(fmt::format("mv{}", i));
      ASSERT_EQ(exec(d.conn, fmt::format("CREATE MATERIALIZED VIEW {} AS {}", names.back(), kViews[i])), "ok") << kViews[i];
    }
    std::vector<size_t> kept;  // the views holding an operator-state table
    for (size_t i = 0; i < names.size(); ++i) {
      if (d.has_table(state_table(names[i]))) kept.push_back(i);
      else EXPECT_NE(std::string(kViews[i]).find(" JOIN "), std::string::npos) << "kept from recorded changes: " << kViews[i];
    }
    if (kept.empty()) {
      if (!any_state) GTEST_SKIP() << "no materialized view keeps an operator-state table";
      ADD_FAILURE() << "no view keeps an operator-state table in this database";
      continue;
    }
    any_state = true;

    const auto script = Script(seed).statements(40);
    for (const auto& sql : script) (void)d.conn->execute(sql);
    (void)d.conn->execute("COMMIT");

    std::vector<std::string> before;
    for (size_t i : kept) before.push_back(d.state(names[i]));
    d.open();
    for (size_t n = 0; n < kept.size(); ++n) {
      const size_t i = kept[n];
      SCOPED_TRACE(kViews[i]);
      const std::string fresh = fmt::format("fresh{}", i);
      EXPECT_EQ(d.state(names[i]), before[n]) << "the state survives a reopen";
      EXPECT_EQ(typed_rows(d.conn, fmt::format("SELECT count(*) FROM \"{}\" WHERE weight < 1", state_table(names[i]))), "0;");
      ASSERT_EQ(exec(d.conn, fmt::format("CREATE MATERIALIZED VIEW {} AS {}", fresh, kViews[i])), "ok");
      ASSERT_TRUE(d.has_table(state_table(fresh)));
      EXPECT_EQ(d.state(names[i]), d.state(fresh));
      EXPECT_EQ(typed_rows(d.conn, fmt::format("SELECT rowid, * FROM {} ORDER BY rowid", names[i])),
                typed_rows(d.conn, fmt::format("SELECT rowid, * FROM {} ORDER BY rowid", fresh)));
    }
  }
}

}  // namespace
}  // namespace vantu::core
