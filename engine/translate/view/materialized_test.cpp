// Materialized views end to end through a connection: creation and population, the upkeep after
// each kind of write, what transactions, savepoints and failing statements take back, reopening,
// and the refusals with their fixed texts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;

// Rows with the value kinds kept apart, and a statement's outcome.
std::string row_text(const std::shared_ptr<Connection>& conn, std::string_view sql) { return test_sql::typed_rows(conn, sql); }
using test_sql::exec;

struct ViewsDb {
  std::string path;
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
  explicit ViewsDb(std::string p, bool views = true) : path(std::move(p)) { reopen(views); }
  void reopen(bool views = true) {
    conn.reset();
    db.reset();
    DatabaseOpts opts;
    opts.views = views;
    auto d = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
    ASSERT_TRUE(d) << d.error().to_string();
    db = *d;
    conn = *db->connect();
  }
  std::string run(std::string_view sql) { return exec(conn, sql); }
  std::string rows(std::string_view sql) { return row_text(conn, sql); }
};

constexpr const char* kBase =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, g TEXT, x);"
    "INSERT INTO t VALUES (1, 'a', 1), (2, 'a', 2.5), (3, 'b', NULL), (4, 'b', '7'), (5, 'c', 10);"
    "CREATE TABLE u(k, name TEXT UNIQUE);"
    "INSERT INTO u VALUES ('a', 'alpha'), ('b', 'beta');";

// Each view is read back with the ORDER BY given; after every statement of the script, the view
// gives what its SELECT gives from scratch.
TEST(MaterializedViews, FollowEveryKindOfWrite) {
  struct View {
    const char* name;
    const char* select;
  } views[] = {
      {"v_filter", "SELECT id, x FROM t WHERE x < 5"},
      {"v_group", "SELECT g, count(*), count(x), sum(x), total(x), avg(x), min(x), max(x) FROM t GROUP BY g"},
      {"v_distinct", "SELECT DISTINCT g FROM t"},
      {"v_join", "SELECT t.id, u.name FROM t JOIN u ON t.g = u.k"},
      {"v_union", "SELECT g FROM t UNION ALL SELECT k FROM u"},
      {"v_sub", "SELECT g, n FROM (SELECT g, count(*) AS n FROM t GROUP BY g) WHERE n > 1"},
  };
  const char* script[] = {
      "INSERT INTO t VALUES (6, 'a', 3)",
      "UPDATE t SET g = 'c' WHERE id = 1",
      "DELETE FROM t WHERE id = 2",
      "INSERT OR REPLACE INTO t VALUES (3, 'a', 4)",
      "INSERT INTO u VALUES ('c', 'gamma') ON CONFLICT DO NOTHING",
      "UPDATE u SET k = 'a' WHERE name = 'gamma'",
      "INSERT INTO t SELECT id + 100, g, x FROM t",
      "UPDATE t SET x = x * 2 WHERE g = 'a' RETURNING id, x",
      "DELETE FROM t",
  };
  peer::TempDir dir;
  ViewsDb d(dir.path() + "/m.db");
  ASSERT_EQ(d.run(kBase), "ok");
  for (const auto& v : views) ASSERT_EQ(d.run(fmt::format("CREATE MATERIALIZED VIEW {} AS {}", v.name, v.select)), "ok");
  auto check = [&](std::string_view when) {
    for (const auto& v : views)
      EXPECT_EQ(d.rows(fmt::format("SELECT * FROM {} ORDER BY 1, 2", v.name)),
                d.rows(fmt::format("SELECT * FROM ({}) ORDER BY 1, 2", v.select)))
          << v.name << " after " << when;
  };
  check("creation");
  for (const char* s : script) {
    ASSERT_EQ(d.run(s), "ok") << s;
    check(s);
  }
}

TEST(MaterializedViews, TransactionsSavepointsFailuresAndReopen) {
  peer::TempDir dir;
  ViewsDb d(dir.path() + "/m.db");
  ASSERT_EQ(d.run(kBase), "ok");
  ASSERT_EQ(d.run("CREATE MATERIALIZED VIEW v AS SELECT g, count(*) AS n, sum(x) AS s FROM t GROUP BY g"), "ok");
  const std::string start = "'a',2,r:3.5;'b',2,7;'c',1,10;";
  EXPECT_EQ(d.rows("SELECT * FROM v ORDER BY g"), start);

  // Inside a transaction the view shows the transaction's own writes; ROLLBACK takes them back.
  ASSERT_EQ(d.run("BEGIN; INSERT INTO t VALUES (10, 'd', 1)"), "ok");
  EXPECT_EQ(d.rows("SELECT * FROM v WHERE g = 'd'"), "'d',1,1;");
  ASSERT_EQ(d.run("ROLLBACK"), "ok");
  EXPECT_EQ(d.rows("SELECT * FROM v ORDER BY g"), start);

  // ROLLBACK TO takes back what followed the savepoint only.
  ASSERT_EQ(d.run("BEGIN; INSERT INTO t VALUES (10, 'd', 1); SAVEPOINT s; DELETE FROM t WHERE g = 'a'"), "ok");
  EXPECT_EQ(d.rows("SELECT g FROM v ORDER BY g"), "'b';'c';'d';");
  ASSERT_EQ(d.run("ROLLBACK TO s; COMMIT"), "ok");
  EXPECT_EQ(d.rows("SELECT * FROM v ORDER BY g"), start + "'d',1,1;");

  // A statement failing half-way leaves the view as it was, inside and outside a transaction.
  EXPECT_EQ(d.run("INSERT INTO t VALUES (20, 'e', 1), (1, 'e', 1)"), "Runtime error: UNIQUE constraint failed: t.id (19)");
  ASSERT_EQ(d.run("BEGIN"), "ok");
  EXPECT_EQ(d.run("INSERT INTO t VALUES (21, 'e', 1), (1, 'e', 1)"), "Runtime error: UNIQUE constraint failed: t.id (19)");
  ASSERT_EQ(d.run("COMMIT"), "ok");
  EXPECT_EQ(d.rows("SELECT * FROM v ORDER BY g"), start + "'d',1,1;");

  // The rows and their row ids survive a reopen, and upkeep goes on after it.
  const std::string with_rowids = d.rows("SELECT rowid, * FROM v ORDER BY rowid");
  d.reopen();
  EXPECT_EQ(d.rows("SELECT rowid, * FROM v ORDER BY rowid"), with_rowids);
  ASSERT_EQ(d.run("DELETE FROM t WHERE g = 'd'"), "ok");
  EXPECT_EQ(d.rows("SELECT * FROM v ORDER BY g"), start);

  // The view is not writable by statements, and DROP VIEW removes it with its rows.
  EXPECT_EQ(d.run("DELETE FROM v"), "Parse error: table v may not be modified: it is a materialized view");
  EXPECT_EQ(d.run("DROP VIEW v"), "ok");
  EXPECT_EQ(d.rows("SELECT * FROM v"), "Parse error: no such table: v");
  EXPECT_EQ(d.run("INSERT INTO t VALUES (30, 'z', 1)"), "ok");
}

// Writes whose view results are edge cases of SQL arithmetic, and a write reading the view of the
// table it writes.
TEST(MaterializedViews, SumEdgesAndSelfFeedingInsert) {
  peer::TempDir dir;
  ViewsDb d(dir.path() + "/m.db");
  ASSERT_EQ(d.run("CREATE TABLE n(g, x); CREATE MATERIALIZED VIEW s AS SELECT g, sum(x) AS s, total(x) AS t FROM n GROUP BY g"),
            "ok");
  // Infinities of both signs make a NaN sum, which SQL reports as NULL: the table stays writable.
  ASSERT_EQ(d.run("INSERT INTO n VALUES (1, 1e308 * 10), (1, -1e308 * 10)"), "ok");
  EXPECT_EQ(d.rows("SELECT * FROM s"), d.rows("SELECT g, sum(x), total(x) FROM n GROUP BY g"));
  ASSERT_EQ(d.run("INSERT INTO n VALUES (2, 1)"), "ok");
  // An integer sum past 64 bits fails as the SELECT itself does, and the write with it.
  ASSERT_EQ(d.run("INSERT INTO n VALUES (3, 9223372036854775807)"), "ok");
  EXPECT_EQ(d.run("INSERT INTO n VALUES (3, 1)"), "Runtime error: integer overflow");
  EXPECT_EQ(d.rows("SELECT g, s FROM s WHERE g >= 2 ORDER BY g"), "2,1;3,9223372036854775807;");

  ASSERT_EQ(d.run("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2); CREATE MATERIALIZED VIEW v AS SELECT x FROM t"), "ok");
  ASSERT_EQ(d.run("INSERT INTO t SELECT * FROM v"), "ok");
  EXPECT_EQ(d.rows("SELECT x FROM v ORDER BY x"), "1;1;2;2;");
  ASSERT_EQ(d.run("UPDATE t SET x = x + 10 WHERE x IN (SELECT x FROM v WHERE x = 1)"), "ok");
  EXPECT_EQ(d.rows("SELECT x FROM v ORDER BY x"), "2;2;11;11;");
}

// Views kept row by row (each core reads one table, cores joined by UNION ALL) through the writes
// that reach a table other than by its own INSERT, UPDATE or DELETE rows: REPLACE deleting the
// row holding a UNIQUE value, an UPDATE moving a rowid, trigger bodies, foreign-key actions and
// UPSERT. After each statement the view equals its SELECT, and its rows with their row ids equal
// those of the same view built afresh.
TEST(MaterializedViews, RowByRowUpkeepFollowsEveryWritePath) {
  struct View {
    const char* name;
    const char* select;
  } views[] = {
      {"v_where", "SELECT id, u, x FROM c WHERE x < 6"},
      {"v_arms",
       "SELECT u * 2 AS d, x || '!' AS s, pid FROM c UNION ALL SELECT id, tag, NULL FROM p "
       "UNION ALL SELECT u, x, pid FROM c AS cc WHERE cc.pid IS NULL"},
  };
  const char* script[] = {
      "INSERT OR REPLACE INTO c VALUES (9, 1, 4, 2)",
      "UPDATE c SET id = id + 10 WHERE id = 2",
      "INSERT INTO log VALUES (3)",
      "DELETE FROM p WHERE id = 1",
      "UPDATE p SET id = 5 WHERE id = 2",
      "INSERT INTO c VALUES (20, 103, 0, NULL) ON CONFLICT(u) DO UPDATE SET x = excluded.x + 7",
      "BEGIN; UPDATE c SET x = 1; SAVEPOINT s; DELETE FROM c WHERE u > 100; ROLLBACK TO s; COMMIT",
      "INSERT INTO c(u, x) VALUES (50, 2), (50, 3)",
  };
  peer::TempDir dir;
  ViewsDb d(dir.path() + "/m.db");
  ASSERT_EQ(d.run("PRAGMA foreign_keys = ON;"
                  "CREATE TABLE p(id INTEGER PRIMARY KEY, tag TEXT);"
                  "CREATE TABLE c(id INTEGER PRIMARY KEY, u INTEGER UNIQUE, x,"
                  "  pid REFERENCES p(id) ON DELETE CASCADE ON UPDATE SET NULL);"
                  "CREATE TABLE log(n);"
                  "CREATE TRIGGER tr AFTER INSERT ON log BEGIN"
                  "  INSERT INTO c(u, x) VALUES (new.n + 100, new.n); UPDATE c SET x = x + 1 WHERE u = new.n; END;"
                  "INSERT INTO p VALUES (1, 'a'), (2, 'b');"
                  "INSERT INTO c VALUES (1, 1, 5, 1), (2, 2, 'x', 2), (3, 3, NULL, 1), (4, 4, 2.5, 2)"),
            "ok");
  for (const auto& v : views) ASSERT_EQ(d.run(fmt::format("CREATE MATERIALIZED VIEW {} AS {}", v.name, v.select)), "ok");
  auto check = [&](std::string_view when) {
    for (const auto& v : views) {
      EXPECT_EQ(d.rows(fmt::format("SELECT * FROM {} ORDER BY 1, 2, 3", v.name)),
                d.rows(fmt::format("SELECT * FROM ({}) ORDER BY 1, 2, 3", v.select)))
          << v.name << " after " << when;
      ASSERT_EQ(d.run(fmt::format("CREATE MATERIALIZED VIEW fresh AS {}", v.select)), "ok");
      EXPECT_EQ(d.rows(fmt::format("SELECT rowid, * FROM {} ORDER BY rowid", v.name)),
                d.rows("SELECT rowid, * FROM fresh ORDER BY rowid"))
          << v.name << " after " << when;
      ASSERT_EQ(d.run("DROP VIEW fresh"), "ok");
    }
  };
  check("creation");
  for (const char* s : script) {
    (void)d.run(s);  // the last one fails half-way on purpose
    check(s);
  }
  d.reopen();
  ASSERT_EQ(d.run("DELETE FROM c WHERE x = 1"), "ok");
  check("reopen");
}

// A view of several cores stores core i's row for base rowid r under r * cores + i: a rowid whose
// key would not fit fails the write (nothing changes) instead of sharing a key with another row.
TEST(MaterializedViews, RowByRowKeysNeverCollide) {
  peer::TempDir dir;
  ViewsDb d(dir.path() + "/m.db");
  ASSERT_EQ(d.run("CREATE TABLE r(x); CREATE MATERIALIZED VIEW one AS SELECT x FROM r"), "ok");
  ASSERT_EQ(d.run("INSERT INTO r(rowid, x) VALUES (9223372036854775807, 1), (-9223372036854775808, 2)"), "ok");
  EXPECT_EQ(d.rows("SELECT rowid, x FROM one ORDER BY rowid"), "-9223372036854775808,2;9223372036854775807,1;");
  // The comparison of n with x, which converts x at run time, keeps the view off the path of
  // recorded changes and on the row-by-row one (n is NULL: the second core gives -x).
  ASSERT_EQ(d.run("DELETE FROM r; ALTER TABLE r ADD COLUMN n INTEGER;"
                  "CREATE MATERIALIZED VIEW two AS SELECT x FROM r UNION ALL SELECT coalesce(n = x, 0) - x FROM r"),
            "ok");
  ASSERT_EQ(d.rows("SELECT count(*) FROM sqlite_schema WHERE name LIKE '__vantu_internal_dbsp_state%two'"), "0;");
  struct Case {
    const char* rowid;
    bool fits;
  } cases[] = {
      {"4611686018427387903", true},     {"4611686018427387904", false}, {"-4611686018427387904", true},
      {"-4611686018427387905", false}, {"9223372036854775807", false}, {"-9223372036854775808", false},
  };
  for (const auto& c : cases) {
    const std::string before = d.rows("SELECT rowid, x FROM two ORDER BY rowid");
    const std::string r = d.run(fmt::format("INSERT INTO r(rowid, x) VALUES ({}, 7)", c.rowid));
    if (c.fits) {
      EXPECT_EQ(r, "ok") << c.rowid;
      EXPECT_EQ(d.rows("SELECT count(*), count(DISTINCT rowid) FROM two WHERE abs(x) = 7"), "2,2;") << c.rowid;
      ASSERT_EQ(d.run("DELETE FROM r"), "ok");
      EXPECT_EQ(d.rows("SELECT count(*) FROM two"), "0;") << c.rowid;
    } else {
      EXPECT_EQ(r, "Runtime error: rowid out of range for a materialized view") << c.rowid;
      EXPECT_EQ(d.rows("SELECT rowid, x FROM two ORDER BY rowid"), before) << c.rowid;
      EXPECT_EQ(d.rows("SELECT count(*) FROM r"), "0;") << c.rowid;
    }
  }
}

// Only an attached database keeps a view (main has none): a write to its table, named with the
// database or found by its bare name, still brings the view up to date.
TEST(MaterializedViews, ViewOfAnAttachedDatabaseFollowsItsWrites) {
  peer::TempDir dir;
  const std::string other_path = dir.path() + "/o.db";
  {
    ViewsDb other(other_path);
    ASSERT_EQ(other.run("CREATE TABLE s(x); INSERT INTO s VALUES (1);"
                        "CREATE MATERIALIZED VIEW vs AS SELECT count(*) AS n, sum(x) AS total FROM s"),
              "ok");
  }
  DatabaseOpts opts;
  opts.views = true;
  opts.attach = true;
  auto db = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/m.db", OpenFlags::Create, opts);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = *(*db)->connect();
  ASSERT_EQ(exec(conn, fmt::format("CREATE TABLE t(x); ATTACH '{}' AS other", other_path)), "ok");
  struct Step {
    const char* sql;
    const char* view;
  } steps[] = {
      {"INSERT INTO other.s VALUES (2)", "2,3;"},
      {"INSERT INTO s VALUES (3)", "3,6;"},
      {"UPDATE s SET x = x * 10 WHERE x = 3", "3,33;"},
      {"DELETE FROM other.s WHERE x = 1", "2,32;"},
  };
  for (const auto& s : steps) {
    ASSERT_EQ(exec(conn, s.sql), "ok") << s.sql;
    EXPECT_EQ(row_text(conn, "SELECT n, total FROM other.vs"), s.view) << s.sql;
  }
}

TEST(MaterializedViews, Refusals) {
  struct Case {
    const char* select;
    const char* error;
  } cases[] = {
      {"SELECT * FROM t ORDER BY id",
       "Unsupported operator in DBSP compiler: only Filter, Projection, Join, Aggregate, and Union are supported, got: \"Sort\""},
      {"SELECT * FROM t LIMIT 2",
       "Unsupported operator in DBSP compiler: only Filter, Projection, Join, Aggregate, and Union are supported, got: \"Limit\""},
      {"SELECT * FROM t LEFT JOIN u ON t.g = u.k", "LEFT OUTER JOIN is not yet supported in incremental views"},
      {"SELECT * FROM t NATURAL LEFT JOIN u", "LEFT OUTER JOIN is not yet supported in incremental views"},
      {"SELECT * FROM t JOIN u ON t.g < u.k",
       "Non-equijoin conditions are not supported in materialized views. Only equality joins (=) are allowed."},
      {"SELECT * FROM t, u", "Joins in materialized views must have at least one equality condition."},
      {"SELECT count(*) FILTER (WHERE x > 1) FROM t", "FILTER clauses are not supported in materialized views"},
      {"SELECT group_concat(g) FROM t", "Unsupported aggregate function in DBSP compiler: GroupConcat"},
      {"SELECT * FROM t WHERE g GLOB 'a*'", "GLOB, MATCH and REGEXP are not supported in materialized views"},
      {"SELECT * FROM t WHERE (id, g) = (1, 'a')", "Row values are not supported in materialized views"},
      {"SELECT DISTINCT g COLLATE NOCASE FROM t", "Collation NOCASE is not supported in materialized views"},
      {"SELECT * FROM nope", "Table 'nope' not found in schema"},
      {"SELECT q.* FROM t", "no such table: q"},
      {"SELECT * FROM generate_series(1, 3)", "Table-valued functions are not supported in logical plans"},
      {"SELECT 1", "No tables to populate from"},
      {"SELECT * FROM other.t", "view cannot reference table in attached database: other.t"},
  };
  peer::TempDir dir;
  ViewsDb d(dir.path() + "/m.db");
  ASSERT_EQ(d.run(kBase), "ok");
  for (const auto& c : cases)
    EXPECT_EQ(d.run(fmt::format("CREATE MATERIALIZED VIEW vm AS {}", c.select)), std::string("Parse error: ") + c.error)
        << c.select;
  ASSERT_EQ(d.run("CREATE TABLE n(s TEXT COLLATE NOCASE)"), "ok");
  EXPECT_EQ(d.run("CREATE MATERIALIZED VIEW vm AS SELECT s FROM n"),
            "Parse error: Collation NoCase of column n.s is not supported in materialized views");
  // Without the option the statement is refused; IF NOT EXISTS on an existing view is quiet.
  ASSERT_EQ(d.run("CREATE MATERIALIZED VIEW vm AS SELECT id FROM t"), "ok");
  EXPECT_EQ(d.run("CREATE MATERIALIZED VIEW vm AS SELECT id FROM t"), "Parse error: View vm already exists");
  d.reopen(false);
  EXPECT_EQ(d.run("CREATE MATERIALIZED VIEW IF NOT EXISTS vm AS SELECT id FROM t"), "ok");
  EXPECT_EQ(d.run("CREATE MATERIALIZED VIEW v2 AS SELECT id FROM t"),
            "Parse error: CREATE MATERIALIZED VIEW is an experimental feature. Enable with --experimental-views flag");
  // A database opened without the option still keeps its views current.
  ASSERT_EQ(d.run("INSERT INTO t VALUES (9, 'z', 0)"), "ok");
  EXPECT_EQ(d.rows("SELECT count(*) FROM vm"), "6;");
}

}  // namespace
}  // namespace vantu::core
