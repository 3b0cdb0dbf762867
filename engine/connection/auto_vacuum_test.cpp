// Full auto-vacuum files written through the engine: after every commit both our integrity check
// and libsqlite3's find the pointer map in step with the B-trees, including the entries of overflow
// chains whose cells move between pages (index keys moved up by a delete, cells redistributed by a
// balance, pages moved to make room for a new root or to fill a dropped one).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using namespace test_sql;

// A blob literal of `n` bytes drawn from `rng`.
std::string blob(std::mt19937& rng, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out = "x'";
  out.reserve(n * 2 + 3);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t b = rng() & 0xff;
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out + "'";
}

// A full auto-vacuum file made by libsqlite3, its table x holding `rows` rows, every fourth one
// with an overflow chain.
void make_peer_file(const std::string& path, int rows) {
  peer::Db lite(path, false);
  lite.exec(fmt::format(
      "PRAGMA auto_vacuum=FULL; CREATE TABLE x(a INTEGER PRIMARY KEY, b BLOB);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO x SELECT i, randomblob(CASE WHEN i % 4 = 0 THEN 3000 ELSE 100 END) FROM n",
      rows));
}

DatabaseOpts auto_vacuum_opts() {
  DatabaseOpts o;
  o.autovacuum = true;
  return o;
}

// Both integrity checks of the file at `path`, as "ours | libsqlite3's".
std::string both_checks(const std::shared_ptr<Connection>& conn, const std::string& path) {
  std::string ours = rows(conn, "PRAGMA integrity_check");
  peer::Db lite(path, true);
  return ours + " | " + lite.scalar_text("PRAGMA integrity_check");
}

// Random rounds of inserts, updates and deletes on a table with two indexes over overflowing keys,
// with tables and indexes created and dropped between them (which moves pages to keep the roots
// first in the file); every commit leaves a file both checks pass.
TEST(AutoVacuum, RandomWritesKeepThePointerMapIntact) {
  peer::TempDir dir;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    const std::string path = fmt::format("{}/r{}.db", dir.path(), seed);
    make_peer_file(path, 60);
    std::mt19937 rng(seed);
    auto conn = connect(open_db(path, auto_vacuum_opts()));
    ASSERT_TRUE(conn);
    ASSERT_EQ(exec(conn, "CREATE TABLE w(a INTEGER PRIMARY KEY, b BLOB, c TEXT); CREATE INDEX w_b ON w(b);"
                         "CREATE INDEX w_cb ON w(c, b)"),
              "ok");
    auto size = [&] { return size_t(rng() % 4 == 0 ? 1500 + rng() % 4000 : 10 + rng() % 200); };
    int next_id = 1;
    bool extra = false;
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      std::string sql = "BEGIN;";
      const int ops = 5 + int(rng() % 30);
      for (int o = 0; o < ops; ++o) {
        switch (rng() % 6) {
          case 0:
          case 1:
          case 2:
            sql += fmt::format("INSERT INTO w VALUES ({}, {}, '{}');", next_id++, blob(rng, size()),
                               std::string(rng() % 3 == 0 ? 1200 : 5, char('a' + rng() % 26)));
            break;
          case 3: sql += fmt::format("DELETE FROM w WHERE a % {} = {};", 3 + rng() % 5, rng() % 3); break;
          case 4:
            sql += fmt::format("UPDATE w SET b = {} WHERE a = {};", blob(rng, size()), 1 + rng() % uint32_t(next_id));
            break;
          case 5: sql += fmt::format("DELETE FROM x WHERE a % {} = {};", 5 + rng() % 7, rng() % 5); break;
        }
      }
      if (round % 3 == 2) {
        sql += extra ? "DROP TABLE e;" : "CREATE TABLE e(k BLOB); CREATE INDEX e_k ON e(k); INSERT INTO e SELECT b FROM w;";
        extra = !extra;
      }
      sql += "COMMIT";
      ASSERT_EQ(exec(conn, sql), "ok");
      ASSERT_EQ(both_checks(conn, path), "ok; | ok");
    }
  }
}

}  // namespace
}  // namespace vantu::core
