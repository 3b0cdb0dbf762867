// Rows stored before ALTER TABLE ADD COLUMN, beside libsqlite3: their records are too short to hold
// the new column, and every path that reads such a row must see the column's constant DEFAULT as
// libsqlite3 does (a blob, TRUE, FALSE, a signed number or text, an identifier, under the column's
// affinity): a column read, the old row of UPDATE and UPSERT, a join, index builds (plain,
// expression, partial) and the seeks through them, foreign-key probes from either side, DROP COLUMN,
// and the incremental maintenance of a materialized view. The files are made by each engine, and by
// libsqlite3 then used by ours; libsqlite3 reads every file ours leaves and checks its integrity.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

// The new columns' definitions after their names: each is given to a column of a table with old
// rows, of a parent table and of a child table.
const char* const kDefaults[] = {
    "DEFAULT X'0aFF'",    "DEFAULT TRUE",          "DEFAULT FALSE",           "DEFAULT +4",
    "DEFAULT -4",         "DEFAULT (-5)",          "DEFAULT -9223372036854775808", "DEFAULT 1.5",
    "DEFAULT -x'01'",     "DEFAULT -'12abc'",      "DEFAULT +'x'",            "DEFAULT 'it''s'",
    "DEFAULT abc",        "DEFAULT \"dq\"",        "DEFAULT -NULL",           "DEFAULT 0x10",
    "REAL DEFAULT 3",     "REAL DEFAULT TRUE",     "REAL DEFAULT '3'",        "TEXT DEFAULT 5",
    "TEXT DEFAULT -'1.5'", "INTEGER DEFAULT '7'",  "INTEGER DEFAULT '1e3'",   "INTEGER DEFAULT 3.0",
    "NUMERIC DEFAULT '12'", "NUMERIC DEFAULT '1.0'", "BLOB DEFAULT X''",      "DEFAULT -x''",
};

// The schema with its old rows, then the columns added (libsqlite3 runs these on the file it hands
// to ours).
std::vector<std::string> setup_for(const std::string& d) {
  return {
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b, z)",
      "INSERT INTO t VALUES (1, 'x', 0), (2, 'y', 0)",
      "CREATE TABLE p(id INTEGER PRIMARY KEY)",
      "INSERT INTO p VALUES (1)",
      "CREATE TABLE p2(k UNIQUE)",
      "CREATE TABLE c2(id INTEGER PRIMARY KEY)",
      "INSERT INTO c2 VALUES (1)",
      "CREATE TABLE dr(a INTEGER PRIMARY KEY, z)",
      "INSERT INTO dr VALUES (1, 0)",
      "CREATE TABLE big(a INTEGER PRIMARY KEY, b)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) INSERT INTO big SELECT i, i FROM n",
      "ALTER TABLE t ADD COLUMN c " + d,
      "ALTER TABLE p ADD COLUMN k " + d,
      "ALTER TABLE c2 ADD COLUMN r " + d + " REFERENCES p2(k)",
      "ALTER TABLE dr ADD COLUMN c " + d,
      "ALTER TABLE big ADD COLUMN c " + d,
  };
}

// Every path that reads an old row, each statement's outcome compared.
const char* const kPaths[] = {
    "INSERT INTO t(a, b, z) VALUES (3, 'z', 0)",  // a row that stores the default
    "SELECT a, quote(c), typeof(c) FROM t ORDER BY a",
    "SELECT x.a, y.a FROM t AS x JOIN t AS y ON y.c = x.c ORDER BY 1, 2",
    "SELECT count(*) FROM t JOIN big ON big.c = t.c WHERE t.a = 3",  // an automatic index on big(c)
    "SELECT a FROM t WHERE c = (SELECT c FROM t WHERE a = 3) ORDER BY a",
    "UPDATE t SET b = b || '!' WHERE a = 1",
    "INSERT INTO t(a, b) VALUES (2, 'w') ON CONFLICT(a) DO UPDATE SET b = excluded.b || c",
    "CREATE INDEX tc ON t(c)",
    "CREATE INDEX tq ON t(quote(c))",
    "CREATE INDEX tp ON t(b) WHERE c IS NOT NULL",
    "SELECT a FROM t INDEXED BY tc WHERE c = (SELECT c FROM t WHERE a = 3) ORDER BY a",
    "SELECT a FROM t WHERE quote(c) = (SELECT quote(c) FROM t WHERE a = 3) ORDER BY a",
    "SELECT a, b FROM t WHERE c IS NOT NULL AND b > '' ORDER BY b",
    "PRAGMA integrity_check",
    "CREATE UNIQUE INDEX pk ON p(k)",
    "CREATE TABLE ch(x REFERENCES p(k))",
    "PRAGMA foreign_keys = ON",
    "INSERT INTO ch SELECT k FROM p WHERE k IS NOT NULL",
    "PRAGMA foreign_key_check(c2)",  // the child's old row refers to a missing parent
    "DELETE FROM p",                 // the parent's old row has a child
    "INSERT INTO p2 SELECT r FROM c2 WHERE r IS NOT NULL",
    "PRAGMA foreign_key_check(c2)",
    "DELETE FROM p2",  // a scan of the child's old rows finds one
    "ALTER TABLE t DROP COLUMN z",
    "SELECT a, quote(c), typeof(c) FROM t ORDER BY a",
    "ALTER TABLE dr DROP COLUMN z",  // a row never rewritten before
    "PRAGMA integrity_check",
};

// libsqlite3's view of a file afterwards.
const char* const kAfter[] = {
    "PRAGMA integrity_check",
    "SELECT a, b, quote(c), typeof(c) FROM t ORDER BY a",
    "SELECT id, quote(k), typeof(k) FROM p",
    "SELECT quote(x) FROM ch",
    "SELECT count(*) FROM t INDEXED BY tc WHERE c IS NOT NULL",
    "SELECT a, quote(c), typeof(c) FROM dr",
};

std::vector<std::string> run_all(Engine& db, const std::vector<std::string>& statements) {
  std::vector<std::string> out;
  for (const std::string& s : statements) out.push_back(rows_text(db.run(s)));
  return out;
}

// Each statement commits on its own: without waiting for the disk each time.
std::unique_ptr<Engine> unsynced(std::unique_ptr<Engine> db) {
  EXPECT_FALSE(db->run("PRAGMA synchronous = OFF").error);
  return db;
}

void fresh(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-journal", "-shm"}) std::filesystem::remove(path + suffix);
}

TEST(ShortRecordDefaults, EveryPathAgreesWithLibsqlite) {
  const std::string ours_path = ::testing::TempDir() + "short_defaults_ours.db";
  const std::string mixed_path = ::testing::TempDir() + "short_defaults_mixed.db";
  const std::string peer_path = ::testing::TempDir() + "short_defaults_peer.db";
  const std::vector<std::string> paths(std::begin(kPaths), std::end(kPaths));
  for (const char* d : kDefaults) {
    SCOPED_TRACE(d);
    const std::vector<std::string> setup = setup_for(d);
    for (const std::string* p : {&ours_path, &mixed_path, &peer_path}) fresh(*p);
    std::vector<std::string> want;
    {
      auto peer = unsynced(open_sqlite_at(peer_path));
      for (const std::string& s : setup) ASSERT_EQ(rows_text(peer->run(s)), "") << s;
      want = run_all(*peer, paths);
    }
    {
      auto maker = unsynced(open_sqlite_at(mixed_path));
      for (const std::string& s : setup) ASSERT_EQ(rows_text(maker->run(s)), "") << s;
    }
    // Ours alters its own file, and uses the file libsqlite3 altered.
    for (const std::string* p : {&ours_path, &mixed_path}) {
      SCOPED_TRACE(*p == ours_path ? "ours from the start" : "file altered by libsqlite3");
      {
        auto ours = unsynced(open_ours_at(*p, ""));
        if (*p == ours_path) {
          for (const std::string& s : setup) ASSERT_EQ(rows_text(ours->run(s)), "") << s;
        }
        const std::vector<std::string> got = run_all(*ours, paths);
        for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(got[i], want[i]) << paths[i];
        ASSERT_FALSE(ours->run("PRAGMA wal_checkpoint(TRUNCATE)").error);
      }
      const std::vector<Outcome> theirs = sqlite_answers_at(peer_path, kAfter);
      const std::vector<Outcome> read = sqlite_answers_at(*p, kAfter);
      for (size_t i = 0; i < std::size(kAfter); ++i) EXPECT_EQ(rows_text(read[i]), rows_text(theirs[i])) << kAfter[i];
    }
  }
}

// A materialized view over the table follows the old rows' changes: each row an UPDATE or DELETE
// removes from it is the row as it read, default included.
TEST(ShortRecordDefaults, MaterializedViewSeesTheDefault) {
  const char* const kViewed[] = {"DEFAULT X'0aFF'", "DEFAULT TRUE", "DEFAULT +4", "DEFAULT -'12abc'", "REAL DEFAULT 3",
                                 "TEXT DEFAULT 5"};
  const char* const kQuery = "SELECT quote(c), count(*) FROM t GROUP BY c ORDER BY 1";
  for (const char* d : kViewed) {
    SCOPED_TRACE(d);
    auto ours = open_ours("views");
    const std::string statements[] = {
        "CREATE TABLE t(a INTEGER PRIMARY KEY, b)",
        "INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z')",
        "ALTER TABLE t ADD COLUMN c " + std::string(d),
        "CREATE MATERIALIZED VIEW v AS SELECT quote(c) AS q, count(*) AS n FROM t GROUP BY c",
        "UPDATE t SET b = 'q' WHERE a = 1",
        "DELETE FROM t WHERE a = 2",
        "INSERT INTO t(a, b) VALUES (4, 'w')",
    };
    for (const std::string& s : statements) {
      const Outcome o = ours->run(s);
      ASSERT_FALSE(o.error) << s << ": " << *o.error;
    }
    // Rows 1 and 3 (old) and 4 (new) all hold the default: one group of three.
    EXPECT_EQ(rows_text(ours->run(kQuery)), rows_text(ours->run("SELECT quote(c), 3 FROM t LIMIT 1")));
    EXPECT_EQ(rows_text(ours->run("SELECT q, n FROM v ORDER BY 1")), rows_text(ours->run(kQuery)));
  }
}

}  // namespace
}  // namespace vantu::testbench
