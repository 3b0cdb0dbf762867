// Materialized views kept from recorded row changes, end to end through SQL: which views take
// that path at CREATE (their state table and its index), DROP, and the views after every kind of
// write, transactions, savepoints, failing statements and reopen; the state left by step-by-step
// upkeep equals a fresh build's.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>

#include <fmt/format.h>

#include "engine/connection/database.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using test_sql::exec;
using test_sql::typed_rows;

std::string state_table(std::string_view view) { return fmt::format("__vantu_internal_dbsp_state_v1_{}", view); }

struct ViewsDb {
  std::string path;
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
  explicit ViewsDb(std::string p) : path(std::move(p)) { reopen(); }
  void reopen() {
    conn.reset();
    db.reset();
    DatabaseOpts opts;
    opts.views = true;
    opts.generated_columns = true;
    opts.without_rowid = true;
    auto d = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
    ASSERT_TRUE(d) << d.error().to_string();
    db = *d;
    conn = *db->connect();
  }
  std::string run(std::string_view sql) { return exec(conn, sql); }
  std::string rows(std::string_view sql) { return typed_rows(conn, sql); }
  // The schema rows of the view's state table and its index.
  // libsqlite3's integrity check of the file, with our connection closed.
  std::string sqlite_integrity() {
    conn.reset();
    db.reset();
    sqlite3* peer = nullptr;
    sqlite3_open(path.c_str(), &peer);
    std::string out;
    // libsqlite3 does not know CREATE MATERIALIZED VIEW: it checks the file with the schema's
    // parse errors set aside.
    sqlite3_exec(peer, "PRAGMA writable_schema = ON", nullptr, nullptr, nullptr);
    sqlite3_exec(
        peer, "PRAGMA integrity_check",
        [](void* o, int, char** v, char**) {
          *static_cast<std::string*>(o) += v[0] ? v[0] : "NULL";
          return 0;
        },
        &out, nullptr);
    if (out.empty()) out = sqlite3_errmsg(peer);
    sqlite3_close(peer);
    reopen();
    return out;
  }
  std::string state_rows(std::string_view view) {
    return rows(fmt::format("SELECT type, name FROM sqlite_schema WHERE tbl_name = '{}' ORDER BY type", state_table(view)));
  }
};

constexpr const char* kBase =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, g TEXT, x);"
    "INSERT INTO t VALUES (1, 'a', 1), (2, 'a', 2.5), (3, 'b', NULL), (4, 'b', '7'), (5, 'c', 10);"
    "CREATE TABLE u(k, name TEXT UNIQUE);"
    "INSERT INTO u VALUES ('a', 'alpha'), ('b', 'beta');";

// Views reading one table straight or inner equi-joins of tables take the recorded-changes path
// (state table and index); CROSS and NATURAL joins and FROM subqueries keep the statement upkeep
// (outer and non-equi joins are refused at CREATE). DROP VIEW takes the state table with it.
TEST(IncrementalViewsSql, CreateAndDropChooseThePath) {
  struct Case {
    const char* select;
    bool recorded;
    int columns = 2;
  } cases[] = {
      {"SELECT id, x FROM t WHERE x < 5", true},
      {"SELECT g, count(*), sum(x), min(x) FROM t GROUP BY g", true},
      {"SELECT DISTINCT g FROM t", true, 1},
      {"SELECT g FROM t UNION ALL SELECT k FROM u", true, 1},
      {"SELECT g FROM t UNION SELECT k FROM u", true, 1},
      {"SELECT t.id, u.name FROM t JOIN u ON t.g = u.k", true},
      {"SELECT t.g, u.k FROM t INNER JOIN u ON u.k = t.g", true},
      {"SELECT p.g, q.x FROM t AS p JOIN t AS q ON p.g = q.g WHERE q.x > 1", true},
      {"SELECT p.g, q.x FROM t AS p JOIN T AS q ON p.g = q.g WHERE p.x > 1", true},
      {"SELECT g FROM t WHERE x > 1 UNION ALL SELECT g FROM T", true, 1},
      {"SELECT t.id, u.name, w.id FROM t JOIN u ON t.g = u.k JOIN t AS w ON u.k = w.g", true, 3},
      {"SELECT u.k, count(*), sum(t.x) FROM t JOIN u ON t.g = u.k GROUP BY u.k", true, 3},
      {"SELECT DISTINCT u.name FROM t JOIN u ON t.g = u.k", true, 1},
      {"SELECT t.g FROM t JOIN u ON t.g = u.k UNION ALL SELECT k FROM u", true, 1},
      {"SELECT t.id, u.name FROM t CROSS JOIN u ON t.g = u.k", false},
      {"SELECT t.id, w.x FROM t NATURAL JOIN t AS w", false},
      // Changes are recorded by row id, as the stored record: views reading a WITHOUT ROWID table
      // or one with virtual generated columns (which the record lacks) keep the upkeep.
      {"SELECT k, note FROM wr", false},
      {"SELECT t.id, wr.note FROM t JOIN wr ON t.g = wr.k", false},
      {"SELECT a, b, c FROM gv", false, 3},
      {"SELECT gv.b, gv.c, t.id FROM t JOIN gv ON t.id = gv.a", false, 3},
      {"SELECT g, n FROM (SELECT g, count(*) AS n FROM t GROUP BY g) WHERE n > 1", true},
  };
  peer::TempDir dir;
  ViewsDb d(dir.path() + "/c.db");
  ASSERT_EQ(d.run(kBase), "ok");
  ASSERT_EQ(d.run("CREATE TABLE wr(k TEXT PRIMARY KEY, note) WITHOUT ROWID; INSERT INTO wr VALUES ('a', 'n'), ('b', 'm');"
                  "CREATE TABLE gv(id INTEGER PRIMARY KEY, a, b AS (a * 2), c); INSERT INTO gv(a, c) VALUES (1, 'p')"),
            "ok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    ASSERT_EQ(d.run(fmt::format("CREATE MATERIALIZED VIEW v AS {}", c.select)), "ok");
    EXPECT_EQ(d.state_rows("v"), c.recorded ? "'index','sqlite_autoindex___vantu_internal_dbsp_state_v1_v_1';'table','__vantu_"
                                              "internal_dbsp_state_v1_v';"
                                            : "");
    const std::string order = c.columns == 3 ? "1, 2, 3" : (c.columns == 1 ? "1" : "1, 2");
    EXPECT_EQ(d.rows("SELECT * FROM v ORDER BY " + order),
              d.rows(fmt::format("SELECT * FROM ({}) ORDER BY {}", c.select, order)));
    d.reopen();
    EXPECT_EQ(d.run("INSERT INTO t VALUES (9, 'a', 0); INSERT OR IGNORE INTO wr VALUES ('a ', 'o');"
                    "INSERT INTO gv(a, c) VALUES (9, 'q'); UPDATE gv SET c = 'r' WHERE a = 1"),
              "ok");
    EXPECT_EQ(d.rows("SELECT * FROM v ORDER BY " + order),
              d.rows(fmt::format("SELECT * FROM ({}) ORDER BY {}", c.select, order)));
    EXPECT_EQ(d.rows("PRAGMA integrity_check"), "'ok';");
    ASSERT_EQ(d.run("DROP VIEW v"), "ok");
    EXPECT_EQ(d.state_rows("v"), "");
    EXPECT_EQ(d.run("DELETE FROM t WHERE id = 9; DELETE FROM gv WHERE a = 9"), "ok");
    EXPECT_EQ(d.rows("PRAGMA integrity_check"), "'ok';");
    EXPECT_EQ(d.sqlite_integrity(), "ok");
  }
}

// Copies every row of `table` from one connection to another under its row id.
void copy_rows(Connection& from, Connection& to, const std::string& table) {
  auto read = from.prepare(fmt::format("SELECT rowid, * FROM {}", table));
  ASSERT_TRUE(read) << read.error().to_string();
  std::string columns = "rowid", params = "?";
  for (size_t i = 1; i < read->num_columns(); ++i) {
    columns += ", " + read->get_column_name(i);
    params += ", ?";
  }
  auto step = [](Connection& c, Statement& st) {
    for (;;) {
      auto r = st.step();
      if (!r || *r != StepResult::IO) return r;
      (void)c.db()->io()->step();
    }
  };
  for (;;) {
    auto r = step(from, *read);
    ASSERT_TRUE(r) << r.error().to_string();
    if (*r != StepResult::Row) break;
    const std::vector<Value> values = read->row_values();
    auto write = to.prepare(fmt::format("INSERT INTO {}({}) VALUES ({})", table, columns, params));
    ASSERT_TRUE(write) << write.error().to_string();
    for (size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(write->bind_at(i + 1, values[i]));
    auto w = step(to, *write);
    ASSERT_TRUE(w && *w == StepResult::Done) << table;
  }
}

// After every statement of a script of writes of every kind (triggers, foreign-key actions,
// REPLACE and UPSERT, statements failing half-way with ABORT and FAIL, INSERT reading the view
// it changes, transactions and savepoints), each view equals its SELECT, inside the transaction
// too; after reopen and at the end each view's rows and its operators' state equal those of the
// same view created afresh.
//
// The join views see equal joined rows from different row pairs (they stay duplicates), TEXT
// t.g joining untyped u.k under TEXT affinity ('1' joins 1 but not 1.0), NULL keys, and a left
// row inserted while a trigger deletes its matching right row in the same statement.
//
// In MVCC journal mode (switched to once the views are made, as no view can be made after the
// switch) the same script runs, and after reopen each view's rows and state equal those of the
// same view created afresh over the same script's rows in WAL mode: the views are kept from the
// recorded changes there too, their operator state current.
void every_write_reaches_the_views(bool mvcc) {
  const char* views[][3] = {
      {"v_filter", "SELECT id, g, x FROM t WHERE x < 5", "1, 2"},
      {"v_group", "SELECT g, count(*), count(x), sum(x), total(x), avg(x), min(x), max(x) FROM t GROUP BY g", "1, 2"},
      {"v_distinct", "SELECT DISTINCT g FROM t", "1"},
      {"v_union", "SELECT g FROM t UNION ALL SELECT g FROM log", "1"},
      {"v_child", "SELECT pid, count(*) FROM c GROUP BY pid", "1, 2"},
      {"v_join", "SELECT t.g, u.name, t.x FROM t JOIN u ON t.g = u.k", "1, 2, 3"},
      {"v_self", "SELECT p.g, q.x FROM t AS p JOIN t AS q ON p.g = q.g", "1, 2"},
      {"v_join3", "SELECT u.name, p.x FROM t JOIN u ON t.g = u.k JOIN t AS p ON p.g = u.k WHERE p.x IS NOT NULL",
       "1, 2"},
      {"v_join_group", "SELECT u.k, count(*), sum(t.x) FROM u JOIN t ON u.k = t.g GROUP BY u.k", "1, 2"},
      // pairs has no key: equal rows in it make joined rows equal in every column.
      {"v_pairs", "SELECT t.id, pairs.note FROM t JOIN pairs ON t.g = pairs.k", "1, 2"},
  };
  const char* script[] = {
      "INSERT INTO t VALUES (6, 'a', 3)",
      "UPDATE t SET g = 'c' WHERE id = 1",
      "DELETE FROM t WHERE id = 2",
      "INSERT OR REPLACE INTO t VALUES (3, 'a', 4)",
      "INSERT INTO t VALUES (3, 'z', 0) ON CONFLICT(id) DO UPDATE SET x = excluded.x + 1",
      "BEGIN",
      "INSERT INTO t VALUES (7, 'd', 1)",
      "INSERT INTO t VALUES (10, 'g', 0), (7, 'e', 0)",  // fails on the second row: ABORT
      "SAVEPOINT s1",
      "UPDATE t SET x = 2 WHERE g = 'd'",
      "INSERT INTO t VALUES (8, 'd', 0), (7, 'e', 0)",  // fails on the second row: ABORT
      "INSERT OR FAIL INTO t VALUES (9, 'f', 0), (7, 'e', 0)",  // fails on the second row: the first stays
      "ROLLBACK TO s1",
      "INSERT INTO t SELECT id + 100, g, x FROM v_filter",
      "DELETE FROM p WHERE id = 1",  // cascades into c
      "COMMIT",
      "BEGIN",
      "DELETE FROM t WHERE id > 100",
      "UPDATE t SET id = id + 50 WHERE g = 'a'",
      "ROLLBACK",
      "INSERT INTO t(g, x) SELECT g, count(*) FROM t GROUP BY g",
      "DELETE FROM t WHERE g = 'b'",
      "INSERT INTO u VALUES (1, 'one'), (1.0, 'one real'), ('1', 'one text'), (NULL, 'none'), ('b', 'bis')",
      "INSERT INTO t VALUES (12, '1', 5), (13, NULL, 5), (14, 'b', 2), (15, 'b', 2)",
      "INSERT INTO t VALUES (16, 'b', -1)",  // the trigger deletes u's 'b' rows in the same statement
      "BEGIN",
      "INSERT INTO u VALUES ('c', 'gamma'), ('c', 'gamma2')",
      "INSERT INTO t VALUES (17, 'c', 2)",
      "DELETE FROM u WHERE name = 'gamma'",
      "UPDATE t SET x = 2 WHERE id = 5",
      "COMMIT",
      "UPDATE u SET k = '1' WHERE name = 'one real'",
      "UPDATE t SET g = 'a' WHERE g = '1'",
      "INSERT INTO pairs VALUES ('a', 'x'), ('c', 'z'), ('c', 'z')",
      "DELETE FROM pairs WHERE rowid = (SELECT min(rowid) FROM pairs WHERE k = 'a')",
      "BEGIN",
      "INSERT INTO pairs SELECT k, note FROM pairs WHERE k = 'c'",
      "DELETE FROM pairs WHERE rowid = (SELECT max(rowid) FROM pairs)",
      "COMMIT",
  };
  const std::string tables = std::string(kBase).append(
                             "PRAGMA foreign_keys = ON;"
                             "CREATE TABLE log(n INTEGER PRIMARY KEY, g);"
                             "CREATE TRIGGER tl AFTER INSERT ON t BEGIN INSERT INTO log(g) VALUES (new.g); END;"
                             "CREATE TRIGGER tu AFTER INSERT ON t WHEN new.x = -1 BEGIN DELETE FROM u WHERE k = new.g; END;"
                             "CREATE TABLE pairs(k, note);"
                             "INSERT INTO pairs VALUES ('a', 'x'), ('a', 'x'), ('b', 'y');"
                             "CREATE TABLE p(id INTEGER PRIMARY KEY);"
                             "CREATE TABLE c(id INTEGER PRIMARY KEY, pid REFERENCES p(id) ON DELETE CASCADE);"
                             "INSERT INTO p VALUES (1), (2); INSERT INTO c VALUES (1, 1), (2, 1), (3, 2)");
  peer::TempDir dir;
  ViewsDb d(dir.path() + "/w.db");
  ASSERT_EQ(d.run(tables), "ok");

  // The base tables on libsqlite3, fed the same statements (the views as plain views).
  sqlite3* twin = nullptr;
  sqlite3_open(":memory:", &twin);
  ASSERT_EQ(sqlite3_exec(twin, tables.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  for (const auto& v : views)
    ASSERT_EQ(sqlite3_exec(twin, fmt::format("CREATE VIEW {} AS {}", v[0], v[1]).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  auto twin_ids = [&](const char* table) {
    std::string out;
    sqlite3_exec(
        twin, fmt::format("SELECT group_concat(id) FROM (SELECT rowid AS id FROM {} ORDER BY 1)", table).c_str(),
        [](void* o, int, char** v, char**) {
          *static_cast<std::string*>(o) = v[0] ? v[0] : "";
          return 0;
        },
        &out, nullptr);
    return out;
  };
  for (const auto& v : views) {
    ASSERT_EQ(d.run(fmt::format("CREATE MATERIALIZED VIEW {} AS {}", v[0], v[1])), "ok");
    ASSERT_NE(d.state_rows(v[0]), "") << v[0];
  }
  if (mvcc) {
    ASSERT_EQ(d.rows("PRAGMA journal_mode = 'mvcc'"), "'mvcc';");
  }
  auto check = [&](const std::string& when) {
    // (The store hands out rowids that rolled-back statements took no more: the tables' row ids
    // are libsqlite3's in WAL mode only.)
    for (const char* table : {"t", "log", "c", "pairs"}) {
      if (mvcc) break;
      EXPECT_EQ(d.rows(fmt::format("SELECT group_concat(id) FROM (SELECT rowid AS id FROM {} ORDER BY 1)", table)),
                "'" + twin_ids(table) + "';")
          << table << " after " << when;
    }
    for (const auto& v : views)
      EXPECT_EQ(d.rows(fmt::format("SELECT * FROM {} ORDER BY {}", v[0], v[2])),
                d.rows(fmt::format("SELECT * FROM ({}) ORDER BY {}", v[1], v[2])))
          << v[0] << " after " << when;
  };
  for (const char* sql : script) {
    const bool ok = sqlite3_exec(twin, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    EXPECT_EQ(d.run(sql) == "ok", ok) << sql;
    check(sql);
  }
  d.reopen();
  if (mvcc) {
    ASSERT_EQ(d.rows("PRAGMA journal_mode"), "'mvcc';");
  }
  check("reopen");
  sqlite3_close(twin);
  // The views made afresh: in this database, or (MVCC) in a WAL database holding the same rows
  // under the same row ids.
  std::optional<ViewsDb> copy;
  if (mvcc) {
    copy.emplace(dir.path() + "/copy.db");
    ASSERT_EQ(copy->run(tables), "ok");
    ASSERT_EQ(copy->run("DROP TRIGGER tl; DROP TRIGGER tu; DELETE FROM c; DELETE FROM p; DELETE FROM t; DELETE FROM u;"
                        "DELETE FROM log; DELETE FROM pairs"),
              "ok");
    for (const char* table : {"t", "u", "log", "pairs", "p", "c"}) copy_rows(*d.conn, *copy->conn, table);
    for (const auto& v : views) ASSERT_EQ(copy->run(fmt::format("CREATE MATERIALIZED VIEW {} AS {}", v[0], v[1])), "ok");
  }
  ViewsDb& fresh = copy ? *copy : d;
  for (const auto& v : views) {
    ASSERT_EQ(fresh.run(fmt::format("CREATE MATERIALIZED VIEW fresh_{} AS {}", v[0], v[1])), "ok");
    EXPECT_EQ(d.rows(fmt::format("SELECT rowid, * FROM {} ORDER BY rowid", v[0])),
              fresh.rows(fmt::format("SELECT rowid, * FROM fresh_{} ORDER BY rowid", v[0])))
        << v[0];
    EXPECT_EQ(d.rows(fmt::format("SELECT * FROM \"{}\" ORDER BY 1, 2, 3", state_table(v[0]))),
              fresh.rows(fmt::format("SELECT * FROM \"{}\" ORDER BY 1, 2, 3", state_table(std::string("fresh_") + v[0]))))
        << v[0];
  }
  if (mvcc) return;
  EXPECT_EQ(d.rows("PRAGMA integrity_check"), "'ok';");
  // Without the views (whose trees libsqlite3 does not know) the file is whole to libsqlite3 too.
  for (const auto& v : views) {
    ASSERT_EQ(d.run(fmt::format("DROP VIEW {}", v[0])), "ok");
    ASSERT_EQ(d.run(fmt::format("DROP VIEW fresh_{}", v[0])), "ok");
  }
  EXPECT_EQ(d.sqlite_integrity(), "ok");
}

TEST(IncrementalViewsSql, EveryWriteReachesTheViews) { every_write_reaches_the_views(false); }
TEST(IncrementalViewsSql, EveryWriteReachesTheViewsUnderMvcc) { every_write_reaches_the_views(true); }

// What a read of a view inside a transaction sees, in both journal modes: the view as the
// transaction's own writes leave it (each view equals its SELECT run in the same transaction, on
// the same connection), without what ROLLBACK TO took back, and without another connection's
// uncommitted writes, which that connection's reads see; the other connection sees them once they
// commit. Under MVCC two connections also write at once (BEGIN CONCURRENT): however their commits
// end, each view then equals its SELECT on both.
TEST(IncrementalViewsSql, ReadsInATransactionSeeItsOwnChangesOnly) {
  const char* views[][2] = {
      {"v_filter", "SELECT id, g, x FROM t WHERE x < 5"},
      {"v_group", "SELECT g, count(*), sum(x), min(x) FROM t GROUP BY g"},
      {"v_join", "SELECT t.g, u.name, t.x FROM t JOIN u ON t.g = u.k"},
  };
  struct Step {
    int conn;  // 0: a, 1: b
    const char* sql;
    bool differ;  // a and b read the views differently afterwards
  };
  const Step common[] = {
      {0, "BEGIN", false},
      {0, "INSERT INTO t VALUES (6, 'a', 3)", true},
      {0, "SAVEPOINT s", true},
      {0, "UPDATE t SET g = 'b' WHERE id = 1", true},
      {0, "DELETE FROM t WHERE id = 5", true},
      {0, "INSERT INTO u VALUES ('c', 'gamma'); INSERT INTO t VALUES (7, 'c', 1)", true},
      {0, "ROLLBACK TO s", true},
      {0, "UPDATE t SET x = 0 WHERE id = 2", true},
      {0, "COMMIT", false},
      {1, "BEGIN", false},
      {1, "DELETE FROM t WHERE g = 'a'", true},
      {1, "INSERT INTO u VALUES ('b', 'beta2')", true},
      {1, "ROLLBACK", false},
  };
  const Step concurrent[] = {
      {0, "BEGIN CONCURRENT", false},
      {1, "BEGIN CONCURRENT", false},
      {0, "INSERT INTO t VALUES (8, 'b', 2)", true},
      {1, "INSERT INTO t VALUES (9, 'c', 4)", true},
      {0, "COMMIT", true},
      {1, "COMMIT", false},  // or a conflict, which ends b's transaction
  };
  for (bool mvcc : {false, true}) {
    SCOPED_TRACE(mvcc ? "mvcc" : "wal");
    peer::TempDir dir;
    ViewsDb d(dir.path() + "/r.db");
    ASSERT_EQ(d.run(kBase), "ok");
    for (const auto& v : views) ASSERT_EQ(d.run(fmt::format("CREATE MATERIALIZED VIEW {} AS {}", v[0], v[1])), "ok");
    if (mvcc) {
      ASSERT_EQ(d.rows("PRAGMA journal_mode = 'mvcc'"), "'mvcc';");
    }
    auto b = d.db->connect();
    ASSERT_TRUE(b);
    std::shared_ptr<Connection> conns[] = {d.conn, *b};
    auto shown = [&](int c) {
      std::string out;
      for (const auto& v : views) out += typed_rows(conns[c], fmt::format("SELECT * FROM {} ORDER BY 1, 2, 3", v[0])) + "|";
      return out;
    };
    auto check = [&](const Step& st) {
      SCOPED_TRACE(st.sql);
      for (int c : {0, 1})
        for (const auto& v : views)
          EXPECT_EQ(typed_rows(conns[c], fmt::format("SELECT * FROM {} ORDER BY 1, 2, 3", v[0])),
                    typed_rows(conns[c], fmt::format("SELECT * FROM ({}) ORDER BY 1, 2, 3", v[1])))
              << v[0] << " on " << "ab"[c];
      if (st.differ) {
        EXPECT_NE(shown(0), shown(1));
      } else {
        EXPECT_EQ(shown(0), shown(1));
      }
    };
    for (const Step& st : common) {
      EXPECT_EQ(exec(conns[st.conn], st.sql), "ok") << st.sql;
      check(st);
    }
    if (!mvcc) continue;
    for (const Step& st : concurrent) {
      const std::string r = exec(conns[st.conn], st.sql);
      if (std::string_view(st.sql) != "COMMIT" || st.conn == 0) {
        EXPECT_EQ(r, "ok") << st.sql;
      }
      if (r != "ok") (void)exec(conns[st.conn], "ROLLBACK");
      check(st);
    }
  }
}

// Rows written before ALTER TABLE ADD COLUMN have records too short for the new column, which
// SELECT reads as the column's default: the row images the views take in read it the same way, so
// updating and deleting such rows withdraws exactly the view rows they made.
TEST(IncrementalViewsSql, RowsOlderThanAnAddedColumnReadItsDefault) {
  const char* views[][2] = {
      {"v_one", "SELECT id, z, x FROM t WHERE z > 1"},
      {"v_join", "SELECT t.z, u.name FROM t JOIN u ON t.g = u.k"},
      {"v_key", "SELECT t.id, u.name FROM t JOIN u ON t.z = u.k"},
  };
  peer::TempDir dir;
  ViewsDb d(dir.path() + "/a.db");
  ASSERT_EQ(d.run(kBase), "ok");
  ASSERT_EQ(d.run("ALTER TABLE t ADD COLUMN z DEFAULT 5; INSERT INTO u VALUES (5, 'five')"), "ok");
  for (const auto& v : views) {
    ASSERT_EQ(d.run(fmt::format("CREATE MATERIALIZED VIEW {} AS {}", v[0], v[1])), "ok");
    ASSERT_NE(d.state_rows(v[0]), "") << v[0];
  }
  for (const char* sql : {"UPDATE t SET x = 9 WHERE id = 1", "DELETE FROM t WHERE id = 2", "UPDATE u SET name = 'a2' WHERE k = 'a'",
                          "INSERT INTO t(id, g, x) VALUES (7, 'b', 1)", "UPDATE t SET z = 6 WHERE id = 3", "DELETE FROM t"}) {
    ASSERT_EQ(d.run(sql), "ok") << sql;
    for (const auto& v : views)
      EXPECT_EQ(d.rows(fmt::format("SELECT * FROM {} ORDER BY 1, 2", v[0])),
                d.rows(fmt::format("SELECT * FROM ({}) ORDER BY 1, 2", v[1])))
          << v[0] << " after " << sql;
  }
}

// After a switch to the MVCC journal mode the store holds the rows: a write to a table such a view
// reads keeps the view current in the same transaction, and other tables stay writable.
TEST(IncrementalViewsSql, MvccWritesToTheirTablesKeepTheViewCurrent) {
  peer::TempDir dir;
  ViewsDb d(dir.path() + "/m.db");
  ASSERT_EQ(d.run(kBase), "ok");
  ASSERT_EQ(d.run("CREATE MATERIALIZED VIEW v AS SELECT g, count(*) FROM t GROUP BY g"), "ok");
  ASSERT_EQ(d.rows("PRAGMA journal_mode = 'mvcc'"), "'mvcc';");
  EXPECT_EQ(d.run("INSERT INTO t VALUES (9, 'a', 0)"), "ok");
  EXPECT_EQ(d.run("INSERT INTO u VALUES ('c', 'gamma')"), "ok");
  EXPECT_EQ(d.rows("SELECT * FROM v ORDER BY 1"), d.rows("SELECT g, count(*) FROM t GROUP BY g ORDER BY 1"));
}

}  // namespace
}  // namespace vantu::core
