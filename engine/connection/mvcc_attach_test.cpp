// Attached databases in MVCC journal mode beside an MVCC main database: rows and DDL of several
// databases in one transaction (COMMIT, ROLLBACK, savepoints, failed statements), each database's
// logical log replayed at reopen, a second connection's view, the attached store's checkpoint read
// back by libsqlite3, and DETACH while a transaction holds the database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/unix.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/mvcc/persistent_storage/log_writer.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using test_sql::exec;
using test_sql::connect;
using test_sql::rows;

std::shared_ptr<Database> open_db(const std::string& path) {
  DatabaseOpts opts;
  opts.attach = true;
  return test_sql::open_db(path, opts);
}


// A database switched to MVCC with `setup` run before the switch and `after` run in MVCC mode (its
// rows then live only in the logical log).
void make_mvcc(const std::string& path, std::string_view setup, std::string_view after) {
  auto conn = connect(open_db(path));
  ASSERT_EQ(exec(conn, setup), "ok");
  ASSERT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
  ASSERT_EQ(exec(conn, after), "ok");
  conn->close();
}

std::uintmax_t log_size(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path + "-log", ec);
  return ec ? 0 : n;
}

// main (m.db) in MVCC mode, aux an MVCC file whose newest row is in its log, f a fresh file made in
// MVCC mode by ATTACH.
struct Fixture {
  peer::TempDir dir;
  std::string main_path = dir.path() + "/m.db";
  std::string aux_path = dir.path() + "/a.db";
  std::string fresh_path = dir.path() + "/f.db";

  std::shared_ptr<Connection> open() {
    auto conn = connect(open_db(main_path));
    EXPECT_TRUE(conn->mvcc_enabled());
    EXPECT_EQ(exec(conn, fmt::format("ATTACH '{}' AS aux", aux_path)), "ok");
    EXPECT_EQ(exec(conn, fmt::format("ATTACH '{}' AS f", fresh_path)), "ok");
    return conn;
  }

  Fixture() {
    make_mvcc(main_path, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1, 'm1')");
    make_mvcc(aux_path, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT UNIQUE); INSERT INTO t VALUES (1, 'a1')",
              "INSERT INTO t VALUES (2, 'a2')");
  }
};

// What each database holds, in one text.
std::string contents(const std::shared_ptr<Connection>& conn) {
  return rows(conn, "SELECT id, v FROM main.t ORDER BY id") + "|" + rows(conn, "SELECT id, v FROM aux.t ORDER BY id") +
         "|" + rows(conn, "SELECT id, v FROM f.u ORDER BY id");
}

TEST(MvccAttach, TransactionsSpanTheAttachedStoresAndEachLogReplays) {
  Fixture fx;
  auto conn = fx.open();
  EXPECT_EQ(rows(conn, "PRAGMA aux.journal_mode"), "mvcc;");
  EXPECT_EQ(rows(conn, "PRAGMA f.journal_mode"), "mvcc;");
  EXPECT_NE(conn->mv_store_for_db(2), nullptr);
  EXPECT_NE(conn->mv_store_for_db(3), nullptr);
  EXPECT_NE(conn->mv_store_for_db(2), conn->mv_store_for_db(0));
  // The attached file's logged row is read through its store.
  EXPECT_EQ(rows(conn, "SELECT id, v FROM aux.t ORDER BY id"), "1,a1;2,a2;");
  // DDL on the fresh database goes through its store.
  ASSERT_EQ(exec(conn, "CREATE TABLE f.u(id INTEGER PRIMARY KEY, v TEXT)"), "ok");
  ASSERT_EQ(exec(conn, "CREATE INDEX f.u_v ON u(v)"), "ok");

  struct Case {
    const char* what;
    const char* sql;
    const char* want;
  } cases[] = {
      {"commit in three stores",
       "BEGIN; INSERT INTO main.t VALUES (2, 'm2'); INSERT INTO aux.t VALUES (3, 'a3'); INSERT INTO f.u VALUES (1, 'f1'); "
       "COMMIT",
       "1,m1;2,m2;|1,a1;2,a2;3,a3;|1,f1;"},
      {"rollback in three stores",
       "BEGIN; INSERT INTO main.t VALUES (9, 'x'); INSERT INTO aux.t VALUES (9, 'x'); INSERT INTO f.u VALUES (9, 'x'); "
       "DELETE FROM aux.t WHERE id = 1; ROLLBACK",
       "1,m1;2,m2;|1,a1;2,a2;3,a3;|1,f1;"},
      {"rollback to a savepoint taken before the attached transactions began",
       "BEGIN; SAVEPOINT s; INSERT INTO aux.t VALUES (8, 'x'); INSERT INTO f.u VALUES (8, 'x'); "
       "INSERT INTO main.t VALUES (8, 'x'); ROLLBACK TO s; INSERT INTO aux.t VALUES (4, 'a4'); RELEASE s; COMMIT",
       "1,m1;2,m2;|1,a1;2,a2;3,a3;4,a4;|1,f1;"},
      {"rollback to an inner savepoint keeps the outer one's rows",
       "BEGIN; INSERT INTO f.u VALUES (2, 'f2'); SAVEPOINT a; UPDATE aux.t SET v = 'A4' WHERE id = 4; SAVEPOINT b; "
       "DELETE FROM f.u; UPDATE main.t SET v = 'M2' WHERE id = 2; ROLLBACK TO b; COMMIT",
       "1,m1;2,m2;|1,a1;2,a2;3,a3;4,A4;|1,f1;2,f2;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(exec(conn, c.sql), "ok");
    EXPECT_EQ(contents(conn), c.want);
  }

  // A statement that fails in an attached store takes back its own rows there only; the
  // transaction's earlier rows in every store stay.
  ASSERT_EQ(exec(conn, "BEGIN"), "ok");
  ASSERT_EQ(exec(conn, "INSERT INTO main.t VALUES (3, 'm3')"), "ok");
  ASSERT_EQ(exec(conn, "INSERT INTO f.u VALUES (3, 'f3')"), "ok");
  EXPECT_NE(exec(conn, "INSERT INTO aux.t VALUES (5, 'a5'), (6, 'a1')").find("UNIQUE"), std::string::npos);
  EXPECT_NE(exec(conn, "INSERT INTO f.u SELECT id + 10, v FROM aux.t UNION ALL SELECT 1, 'dup'").find("UNIQUE"),
            std::string::npos);
  ASSERT_EQ(exec(conn, "COMMIT"), "ok");
  const std::string committed = "1,m1;2,m2;3,m3;|1,a1;2,a2;3,a3;4,A4;|1,f1;2,f2;3,f3;";
  EXPECT_EQ(contents(conn), committed);
  // The same in a transaction that never touches main.
  ASSERT_EQ(exec(conn, "BEGIN; INSERT INTO aux.t VALUES (5, 'a5'); INSERT INTO f.u VALUES (105, 'f5')"), "ok");
  EXPECT_NE(exec(conn, "INSERT INTO aux.t VALUES (6, 'a6'), (7, 'a1')").find("UNIQUE"), std::string::npos);
  EXPECT_NE(exec(conn, "INSERT INTO f.u SELECT id + 200, v FROM aux.t UNION ALL SELECT 105, 'dup'").find("UNIQUE"),
            std::string::npos);
  ASSERT_EQ(exec(conn, "COMMIT"), "ok");
  EXPECT_EQ(rows(conn, "SELECT id FROM aux.t WHERE id >= 5") + "|" + rows(conn, "SELECT id FROM f.u WHERE id >= 100"),
            "5;|105;");
  ASSERT_EQ(exec(conn, "DELETE FROM aux.t WHERE id = 5; DELETE FROM f.u WHERE id = 105"), "ok");
  // A failed auto-commit statement leaves nothing, and nothing stays open.
  EXPECT_NE(exec(conn, "INSERT INTO aux.t VALUES (7, 'a7'), (8, 'a1')").find("UNIQUE"), std::string::npos);
  EXPECT_TRUE(conn->has_no_open_transaction_state());
  EXPECT_EQ(contents(conn), committed);

  // A second connection sees what was committed, through the same stores.
  auto other = connect(conn->db());
  ASSERT_EQ(exec(other, fmt::format("ATTACH '{}' AS aux", fx.aux_path)), "ok");
  ASSERT_EQ(exec(other, fmt::format("ATTACH '{}' AS f", fx.fresh_path)), "ok");
  EXPECT_EQ(contents(other), committed);
  EXPECT_EQ(other->mv_store_for_db(2), conn->mv_store_for_db(2));
  // ... and not what is uncommitted.
  ASSERT_EQ(exec(conn, "BEGIN; INSERT INTO aux.t VALUES (20, 'x'); INSERT INTO f.u VALUES (20, 'x')"), "ok");
  EXPECT_EQ(contents(other), committed);
  ASSERT_EQ(exec(conn, "ROLLBACK"), "ok");
  other->close();

  // Every commit went to its own store's log; the files hold none of them yet.
  EXPECT_GT(log_size(fx.aux_path), 0u);
  EXPECT_GT(log_size(fx.fresh_path), 0u);
  conn->close();
  conn.reset();
  other.reset();
  // Reopened, each log is replayed into its own database (schema included).
  auto again = fx.open();
  EXPECT_EQ(contents(again), committed);
  EXPECT_EQ(rows(again, "SELECT name FROM f.sqlite_schema WHERE name NOT LIKE '%vantu%' ORDER BY name"), "u;u_v;");
  EXPECT_EQ(rows(again, "SELECT id FROM f.u INDEXED BY u_v WHERE v >= 'f2'"), "2;3;");
  EXPECT_NE(exec(again, "INSERT INTO aux.t VALUES (30, 'a2')").find("UNIQUE"), std::string::npos);
  // Each attached database also opens on its own as an MVCC database with its rows.
  auto alone = connect(open_db(fx.aux_path));
  EXPECT_TRUE(alone->mvcc_enabled());
  EXPECT_EQ(rows(alone, "SELECT id, v FROM t ORDER BY id"), "1,a1;2,a2;3,a3;4,A4;");
}

// Each database commits on its own (the attached ones first, then main), durable in its own log:
// a commit that fails in an attached store takes back what is not committed yet, main included; one
// that fails on main leaves the attached databases' commits in place. Either way the connection
// leaves the transaction and writes again.
TEST(MvccAttach, ACommitFailingInOneStore) {
  struct Case {
    const char* conflict;  // the schema change another connection commits meanwhile
    const char* want;      // main.t and aux.t afterwards
  } cases[] = {
      {"CREATE TABLE aux.z(a)", "1;|1;2;"},
      {"CREATE TABLE main.z(a)", "1;|1;2;5;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conflict);
    Fixture fx;
    auto conn = fx.open();
    auto other = connect(conn->db());
    ASSERT_EQ(exec(other, fmt::format("ATTACH '{}' AS aux", fx.aux_path)), "ok");
    ASSERT_EQ(exec(conn, "BEGIN CONCURRENT; INSERT INTO main.t VALUES (5, 'm5'); INSERT INTO aux.t VALUES (5, 'a5')"), "ok");
    ASSERT_EQ(exec(other, c.conflict), "ok");
    EXPECT_NE(exec(conn, "COMMIT").find("schema"), std::string::npos);
    EXPECT_TRUE(conn->has_no_open_transaction_state());
    EXPECT_TRUE(conn->get_auto_commit());
    EXPECT_EQ(rows(conn, "SELECT id FROM main.t ORDER BY id") + "|" + rows(conn, "SELECT id FROM aux.t ORDER BY id"), c.want);
    EXPECT_EQ(rows(other, "SELECT id FROM main.t ORDER BY id") + "|" + rows(other, "SELECT id FROM aux.t ORDER BY id"), c.want);
    ASSERT_EQ(exec(conn, "INSERT INTO main.t VALUES (6, 'm6'); INSERT INTO aux.t VALUES (6, 'a6')"), "ok");
    EXPECT_EQ(rows(other, "SELECT count(*) FROM main.t WHERE id = 6") + rows(other, "SELECT count(*) FROM aux.t WHERE id = 6"),
              "1;1;");
  }
}

// DDL of an attached MVCC database inside transactions: made, changed and dropped objects follow
// COMMIT and ROLLBACK, and a commit of the attached schema is seen by a reopen.
TEST(MvccAttach, SchemaChangesOfAnAttachedStore) {
  const std::string kAuxNames =
      "SELECT name FROM aux.sqlite_schema WHERE name NOT LIKE '%vantu%' AND name NOT LIKE 'sqlite%' ORDER BY name";
  Fixture fx;
  auto conn = fx.open();
  struct Case {
    const char* sql;
    const char* want;  // the attached schema's names afterwards
  } cases[] = {
      {"BEGIN; CREATE TABLE aux.n(a, b); INSERT INTO aux.n VALUES (1, 2); ROLLBACK", "t;"},
      {"BEGIN; CREATE TABLE aux.n(a, b); INSERT INTO aux.n VALUES (1, 2); CREATE INDEX aux.n_b ON n(b); COMMIT",
       "n;n_b;t;"},
      {"ALTER TABLE aux.n ADD COLUMN c DEFAULT 7", "n;n_b;t;"},
      {"BEGIN; DROP TABLE aux.t; ROLLBACK", "n;n_b;t;"},
      {"BEGIN; SAVEPOINT s; DROP INDEX aux.n_b; ROLLBACK TO s; COMMIT", "n;n_b;t;"},
      {"DROP TABLE aux.t", "n;n_b;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_EQ(exec(conn, c.sql), "ok");
    EXPECT_EQ(rows(conn, kAuxNames), c.want);
  }
  EXPECT_EQ(rows(conn, "SELECT a, b, c FROM aux.n"), "1,2,7;");
  EXPECT_EQ(rows(conn, "SELECT a FROM aux.n INDEXED BY n_b WHERE b = 2"), "1;");
  EXPECT_NE(rows(conn, "SELECT * FROM aux.t").find("no such table"), std::string::npos);
  conn->close();
  conn.reset();
  auto again = fx.open();
  EXPECT_EQ(rows(again, "SELECT a, b, c FROM aux.n"), "1,2,7;");
  EXPECT_EQ(rows(again, kAuxNames), "n;n_b;");
}

// A copy of a database file as libsqlite3 sees it (version bytes 18 and 19 set to 1): its integrity
// check, then the answer to `sql`.
std::string sqlite_copy_answer(const std::string& path, const std::string& copy, const std::string& sql) {
  auto bytes = peer::read_file(path);
  EXPECT_GE(bytes.size(), 100u);
  if (bytes.size() < 100) return "short file";
  EXPECT_EQ(bytes[18], 255);
  EXPECT_EQ(bytes[19], 255);
  bytes[18] = bytes[19] = 1;
  peer::write_file(copy, bytes);
  peer::Db db(copy, false);
  return db.rows_text("PRAGMA integrity_check") + "|" + db.rows_text(sql);
}

TEST(MvccAttach, CheckpointOfAnAttachedStoreWritesAFileSqliteReads) {
  Fixture fx;
  auto conn = fx.open();
  ASSERT_EQ(exec(conn, "CREATE TABLE f.u(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX f.u_v ON u(v)"), "ok");
  ASSERT_EQ(exec(conn, "BEGIN; INSERT INTO aux.t VALUES (3, 'a3'); INSERT INTO f.u VALUES (1, 'f1'), (2, 'f2'); "
                       "DELETE FROM aux.t WHERE id = 1; COMMIT"),
            "ok");
  // Inside a transaction the checkpoint would wait for the connection itself: busy.
  ASSERT_EQ(exec(conn, "BEGIN"), "ok");
  ASSERT_EQ(rows(conn, "SELECT count(*) FROM aux.t"), "2;");
  EXPECT_NE(rows(conn, "PRAGMA aux.wal_checkpoint(TRUNCATE)").find("locked"), std::string::npos);
  ASSERT_EQ(exec(conn, "COMMIT"), "ok");

  EXPECT_EQ(rows(conn, "PRAGMA aux.wal_checkpoint(TRUNCATE)"), "0,0,0;");
  EXPECT_EQ(log_size(fx.aux_path), 0u) << "the checkpoint empties the attached store's log";
  EXPECT_GT(log_size(fx.fresh_path), 0u) << "another database's log is left alone";
  EXPECT_EQ(sqlite_copy_answer(fx.aux_path, fx.dir.path() + "/a-copy.db", "SELECT id, v FROM t ORDER BY id"),
            "ok;|2,a2;3,a3;");
  // Rows keep coming through the store after the checkpoint, and the next checkpoint writes them.
  ASSERT_EQ(exec(conn, "INSERT INTO aux.t VALUES (4, 'a4')"), "ok");
  EXPECT_EQ(rows(conn, "SELECT id FROM aux.t ORDER BY id"), "2;3;4;");

  // The automatic checkpoint after a commit runs on the attached store's own threshold and pager.
  auto store = conn->mv_store_for_db(3);
  ASSERT_NE(store, nullptr);
  ASSERT_NE(store->durable, nullptr);
  store->durable->set_checkpoint_threshold(1);
  ASSERT_EQ(exec(conn, "INSERT INTO f.u VALUES (3, 'f3')"), "ok");
  EXPECT_EQ(log_size(fx.fresh_path), 0u);
  EXPECT_EQ(sqlite_copy_answer(fx.fresh_path, fx.dir.path() + "/f-copy.db",
                               "SELECT id, v FROM u INDEXED BY u_v ORDER BY v"),
            "ok;|1,f1;2,f2;3,f3;");
  EXPECT_EQ(rows(conn, "PRAGMA aux.wal_checkpoint"), "0,0,0;");
  EXPECT_EQ(sqlite_copy_answer(fx.aux_path, fx.dir.path() + "/a-copy2.db", "SELECT id, v FROM t ORDER BY id"),
            "ok;|2,a2;3,a3;4,a4;");
  // Reopened from the checkpointed files, every row is there once.
  conn->close();
  conn.reset();
  store.reset();
  auto again = fx.open();
  EXPECT_EQ(rows(again, "SELECT id FROM aux.t ORDER BY id"), "2;3;4;");
  EXPECT_EQ(rows(again, "SELECT id FROM f.u ORDER BY id"), "1;2;3;");
  EXPECT_EQ(rows(again, "PRAGMA aux.integrity_check"), "ok;");
}

// DETACH is refused while the open transaction holds the database (as for a WAL database), and
// the transaction's work there is neither lost nor stranded.
TEST(MvccAttach, DetachWhileATransactionHoldsTheDatabaseIsRefused) {
  Fixture fx;
  auto conn = fx.open();
  struct Case {
    const char* holds;  // run after BEGIN
    bool commit;
    const char* want;  // aux.t afterwards
  } cases[] = {
      {"SELECT count(*) FROM aux.t", true, "1;2;"},
      {"INSERT INTO aux.t VALUES (3, 'a3')", true, "1;2;3;"},
      {"DELETE FROM aux.t WHERE id = 3", false, "1;2;3;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holds);
    ASSERT_EQ(exec(conn, "BEGIN"), "ok");
    ASSERT_EQ(exec(conn, c.holds), "ok");
    EXPECT_NE(exec(conn, "DETACH aux").find("database aux is locked"), std::string::npos);
    ASSERT_EQ(exec(conn, c.commit ? "COMMIT" : "ROLLBACK"), "ok");
    EXPECT_EQ(rows(conn, "SELECT id FROM aux.t ORDER BY id"), c.want);
  }
  // Outside a transaction DETACH goes through; attached again, the database has its rows.
  ASSERT_EQ(exec(conn, "DETACH aux"), "ok");
  EXPECT_NE(rows(conn, "SELECT * FROM aux.t").find("no such database: aux"), std::string::npos);
  ASSERT_EQ(exec(conn, fmt::format("ATTACH '{}' AS aux", fx.aux_path)), "ok");
  EXPECT_EQ(rows(conn, "SELECT id FROM aux.t ORDER BY id"), "1;2;3;");
}

// AUTOINCREMENT tables of two attached MVCC databases take their keys from their hidden sequences,
// as main's do: one made before the switch to MVCC (continuing from its sqlite_sequence counter)
// and one created in a database ATTACH made. Two concurrent writers both commit; keys of a
// rolled-back transaction are not handed out again; an explicit key moves the sequence past it;
// sqlite_sequence follows; the counters carry over a reopen.
TEST(MvccAttach, AutoincrementOfAttachedStoresComesFromTheirHiddenSequences) {
  peer::TempDir dir;
  const std::string m = dir.path() + "/m.db", a1 = dir.path() + "/a1.db", a2 = dir.path() + "/a2.db";
  make_mvcc(m, "CREATE TABLE x(y)", "");
  make_mvcc(a1, "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, v); INSERT INTO t(v) VALUES ('pre')", "");
  auto open = [&] {
    auto conn = connect(open_db(m));
    EXPECT_EQ(exec(conn, fmt::format("ATTACH '{}' AS a1; ATTACH '{}' AS a2", a1, a2)), "ok");
    return conn;
  };
  const char* contents =
      "SELECT 'a1', id, v FROM a1.t UNION ALL SELECT 'a2', id, v FROM a2.t UNION ALL "
      "SELECT 'a1s', name, seq FROM a1.sqlite_sequence UNION ALL SELECT 'a2s', name, seq FROM a2.sqlite_sequence";
  {
    auto c1 = open();
    auto c2 = open();
    struct Step {
      std::shared_ptr<Connection> conn;
      const char* sql;
      const char* want;
    } steps[] = {
        {c1, "CREATE TABLE a2.t(id INTEGER PRIMARY KEY AUTOINCREMENT, v)", "ok"},
        {c1, "BEGIN CONCURRENT", "ok"},
        {c2, "BEGIN CONCURRENT", "ok"},
        {c1, "INSERT INTO a1.t(v) VALUES ('gone'); INSERT INTO a2.t(v) VALUES ('gone')", "ok"},
        {c2, "INSERT INTO a1.t(v) VALUES ('c2'); INSERT INTO a2.t(v) VALUES ('c2')", "ok"},
        {c2, "COMMIT", "ok"},
        {c1, "ROLLBACK", "ok"},
        {c1, "INSERT INTO a1.t(v) VALUES ('c1'); INSERT INTO a2.t(v) VALUES ('c1')", "ok"},
        {c1, "INSERT INTO a2.t VALUES (10, 'ten'); INSERT INTO a2.t(v) VALUES ('after')", "ok"},
        {c1, "INSERT INTO a2.t VALUES (5, 'five')", "ok"},
        {c1, contents, "a1,1,pre;a1,3,c2;a1,4,c1;a2,2,c2;a2,3,c1;a2,5,five;a2,10,ten;a2,11,after;a1s,t,4;a2s,t,11;"},
        {c2, "SELECT sequence_watermark_experimental('a1.__vantu_internal_autoincrement_t'), "
             "sequence_watermark_experimental('A2.__vantu_internal_autoincrement_t')",
         "5,12;"},
        {c1, "SELECT count(*) FROM a2.__vantu_internal_seq___vantu_internal_autoincrement_t", "1;"},
    };
    for (const Step& st : steps) {
      SCOPED_TRACE(st.sql);
      EXPECT_EQ(std::string_view(st.want) == "ok" ? exec(st.conn, st.sql) : rows(st.conn, st.sql), st.want);
    }
    c1->close();
    c2->close();
  }
  auto again = open();
  ASSERT_EQ(exec(again, "INSERT INTO a1.t(v) VALUES ('re'); INSERT INTO a2.t(v) VALUES ('re')"), "ok");
  EXPECT_EQ(rows(again, "SELECT max(id) FROM a1.t UNION ALL SELECT max(id) FROM a2.t"), "5;12;");
  EXPECT_EQ(rows(again, "SELECT seq FROM a1.sqlite_sequence UNION ALL SELECT seq FROM a2.sqlite_sequence"), "5;12;");
}

}  // namespace
}  // namespace vantu::core
