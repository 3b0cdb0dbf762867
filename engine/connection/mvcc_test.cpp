// MVCC journal mode end to end through connections: the switch from WAL mode, SQL on tables made
// before and after it, statement and transaction rollback, snapshot isolation and write-write
// conflicts between two connections, the logical log replayed at reopen (schema included), and a
// checkpoint whose file libsqlite3 reads back (with the version bytes set to 1 on a copy).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/unix.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/schema/schema.hpp"
#include "engine/storage/pager/journal_mode.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using test_sql::exec;
using test_sql::connect;
using test_sql::rows;

std::shared_ptr<Database> open_db(const std::string& path) {
  DatabaseOpts opts;
  opts.vacuum = true;
  opts.attach = true;
  return test_sql::open_db(path, opts);
}


// A database switched to MVCC with `setup` run before the switch.
std::shared_ptr<Connection> mvcc_conn(const std::string& path, std::string_view setup) {
  auto conn = connect(open_db(path));
  EXPECT_EQ(exec(conn, setup), "ok");
  EXPECT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
  return conn;
}

TEST(MvccConnection, SwitchAndSqlThroughTheStore) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/m.db";
  auto conn = mvcc_conn(path, "CREATE TABLE old(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO old VALUES (1, 'a'), (2, 'b');");
  EXPECT_TRUE(conn->mvcc_enabled());
  EXPECT_EQ(rows(conn, "PRAGMA journal_mode"), "mvcc;");
  EXPECT_EQ(rows(conn, "PRAGMA journal_mode = 'wal'"), "mvcc;") << "there is no way back";

  ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER)"), "ok");
  ASSERT_EQ(exec(conn, "CREATE INDEX t_n ON t(n)"), "ok");
  ASSERT_EQ(exec(conn, "INSERT INTO t(name, n) VALUES ('x', 10), ('y', 20), ('z', 30)"), "ok");
  ASSERT_EQ(exec(conn, "INSERT INTO old VALUES (3, 'c')"), "ok");
  ASSERT_EQ(exec(conn, "UPDATE old SET v = 'B' WHERE id = 2"), "ok");
  ASSERT_EQ(exec(conn, "DELETE FROM old WHERE id = 1"), "ok");
  ASSERT_EQ(exec(conn, "UPDATE t SET n = n + 1 WHERE name = 'y'"), "ok");
  ASSERT_EQ(exec(conn, "DELETE FROM t WHERE n = 30"), "ok");

  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT id, v FROM old ORDER BY id", "2,B;3,c;"},
      {"SELECT id, name, n FROM t ORDER BY id", "1,x,10;2,y,21;"},
      {"SELECT name FROM t WHERE n = 21", "y;"},                 // through the index
      {"SELECT name FROM t WHERE name = 'x'", "x;"},             // through the automatic index
      {"SELECT count(*) FROM t WHERE n > 0", "2;"},
      {"SELECT name FROM sqlite_schema WHERE name IN ('t', 't_n') ORDER BY name", "t;t_n;"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(conn, c.sql), c.want) << c.sql;

  // A failing statement inside a transaction takes back its own rows only; ROLLBACK the rest.
  ASSERT_EQ(exec(conn, "BEGIN"), "ok");
  ASSERT_EQ(exec(conn, "INSERT INTO t(name, n) VALUES ('w', 1)"), "ok");
  EXPECT_NE(exec(conn, "INSERT INTO t(name, n) VALUES ('v', 2), ('x', 3)"), "ok");
  EXPECT_EQ(rows(conn, "SELECT name FROM t ORDER BY name"), "w;x;y;");
  ASSERT_EQ(exec(conn, "ROLLBACK"), "ok");
  EXPECT_EQ(rows(conn, "SELECT name FROM t ORDER BY name"), "x;y;");
  EXPECT_EQ(rows(conn, "SELECT name FROM t WHERE n = 1"), "");
}

// Runs a kept statement to its end and resets it for the next run: its rows as rows() gives them.
std::string run_kept(const std::shared_ptr<Connection>& conn, Statement& st) {
  std::string out;
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = st.step();
    if (!r) {
      out += "error: " + r.error().to_string();
      break;
    }
    if (*r == StepResult::IO) {
      EXPECT_TRUE(conn->db()->io()->step());
      continue;
    }
    if (*r == StepResult::Done) break;
    for (size_t i = 0; i < st.row_size(); ++i) {
      const ValueRef v = st.row_value(i);
      out += (i ? "," : "") + (v.is_null() ? std::string("NULL") : std::to_string(v.as_integer()));
    }
    out += ";";
  }
  EXPECT_TRUE(st.reset().has_value());
  return out;
}

// Statements prepared and run before the database switches to MVCC (by their own connection or by
// another one) go through the store when run again: rows only the store holds are read, and their
// writes reach the other connection's snapshot.
TEST(MvccConnection, StatementsKeptAcrossTheSwitchUseTheStore) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "switched by the statements' connection" : "switched by another connection");
    peer::TempDir dir;
    auto db = open_db(dir.path() + "/m.db");
    auto a = connect(db);
    ASSERT_EQ(exec(a, "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER); INSERT INTO t VALUES (1, 10);"), "ok");
    auto b = own ? a : connect(db);
    auto count = b->prepare("SELECT count(*), sum(v) FROM t");
    auto insert = b->prepare("INSERT INTO t(v) VALUES (7)");
    ASSERT_TRUE(count && insert);
    EXPECT_EQ(run_kept(b, *count), "1,10;");
    EXPECT_EQ(run_kept(b, *insert), "");
    ASSERT_EQ(rows(a, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
    // A connection opened after the switch writes a row the file does not hold yet.
    auto c = connect(db);
    ASSERT_EQ(exec(c, "INSERT INTO t VALUES (10, 100)"), "ok");
    EXPECT_EQ(run_kept(b, *count), "3,117;");
    EXPECT_EQ(run_kept(b, *insert), "");
    EXPECT_EQ(rows(c, "SELECT count(*), sum(v) FROM t"), "4,124;");
    EXPECT_EQ(run_kept(b, *count), "4,124;");
  }
}

TEST(MvccConnection, ConcurrentTransactionsKeepSnapshotsAndConflictOnTheSameRow) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/c.db";
  auto a = mvcc_conn(path, "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER); INSERT INTO t VALUES (1, 100), (2, 200);");
  auto b = connect(a->db());
  ASSERT_TRUE(b->mvcc_enabled());

  ASSERT_EQ(exec(a, "BEGIN CONCURRENT"), "ok");
  ASSERT_EQ(exec(b, "BEGIN CONCURRENT"), "ok");
  EXPECT_EQ(rows(b, "SELECT v FROM t WHERE id = 1"), "100;");
  ASSERT_EQ(exec(a, "UPDATE t SET v = 101 WHERE id = 1"), "ok");
  ASSERT_EQ(exec(a, "INSERT INTO t VALUES (3, 300)"), "ok");
  ASSERT_EQ(exec(a, "COMMIT"), "ok");
  // b keeps the snapshot it began with.
  EXPECT_EQ(rows(b, "SELECT id, v FROM t ORDER BY id"), "1,100;2,200;");
  // The first committer wins: b's write of the row a changed fails, and b's transaction is gone.
  const std::string update = exec(b, "UPDATE t SET v = 102 WHERE id = 1");
  if (update == "ok") {
    EXPECT_EQ(exec(b, "COMMIT"), NerthError::WriteWriteConflict().to_string());
  } else {
    EXPECT_EQ(update, NerthError::WriteWriteConflict().to_string());
  }
  (void)exec(b, "ROLLBACK");
  EXPECT_EQ(rows(b, "SELECT id, v FROM t ORDER BY id"), "1,101;2,200;3,300;");

  // Writers of different rows both commit.
  ASSERT_EQ(exec(a, "BEGIN CONCURRENT"), "ok");
  ASSERT_EQ(exec(b, "BEGIN CONCURRENT"), "ok");
  ASSERT_EQ(exec(a, "UPDATE t SET v = 1 WHERE id = 1"), "ok");
  ASSERT_EQ(exec(b, "UPDATE t SET v = 2 WHERE id = 2"), "ok");
  ASSERT_EQ(exec(b, "COMMIT"), "ok");
  ASSERT_EQ(exec(a, "COMMIT"), "ok");
  EXPECT_EQ(rows(a, "SELECT id, v FROM t ORDER BY id"), "1,1;2,2;3,300;");
}

TEST(MvccConnection, ReopenReplaysTheLogSchemaIncluded) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/r.db";
  {
    auto conn = mvcc_conn(path, "CREATE TABLE old(a); INSERT INTO old VALUES (1); CREATE SEQUENCE s START WITH 7;");
    ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT)"), "ok");
    ASSERT_EQ(exec(conn, "CREATE INDEX t_k ON t(k)"), "ok");
    ASSERT_EQ(exec(conn, "INSERT INTO t(k) VALUES ('b'), ('a'), ('c')"), "ok");
    ASSERT_EQ(exec(conn, "INSERT INTO old VALUES (2)"), "ok");
    ASSERT_EQ(exec(conn, "BEGIN"), "ok");
    ASSERT_EQ(exec(conn, "INSERT INTO old VALUES (99)"), "ok");  // never committed
    conn->close();
  }
  ASSERT_TRUE(std::filesystem::file_size(storage::logical_log_path(path)) > 0);
  auto conn = connect(open_db(path));
  ASSERT_TRUE(conn->mvcc_enabled());
  EXPECT_EQ(rows(conn, "SELECT a FROM old ORDER BY a"), "1;2;");
  EXPECT_EQ(rows(conn, "SELECT id, k FROM t ORDER BY k"), "2,a;1,b;3,c;");
  EXPECT_EQ(rows(conn, "SELECT id FROM t WHERE k = 'c'"), "3;");
  // The schema read again through the store keeps the sequences their backing tables define.
  EXPECT_EQ(rows(conn, "SELECT nextval('s')"), "7;");
  // New rows and tables after the reopen take fresh ids and rowids.
  ASSERT_EQ(exec(conn, "INSERT INTO t(k) VALUES ('d')"), "ok");
  ASSERT_EQ(exec(conn, "CREATE TABLE u(x)"), "ok");
  ASSERT_EQ(exec(conn, "INSERT INTO u VALUES ('u1')"), "ok");
  EXPECT_EQ(rows(conn, "SELECT id, k FROM t WHERE k = 'd'"), "4,d;");
  EXPECT_EQ(rows(conn, "SELECT x FROM u"), "u1;");
  EXPECT_EQ(rows(conn, "SELECT count(*) FROM t"), "4;");
}

// The database file after a TRUNCATE checkpoint, with version bytes 18 and 19 set to 1 on a copy,
// as libsqlite3 reads it.
std::string sqlite_view(const std::string& path, const std::string& copy) {
  auto bytes = peer::read_file(path);
  EXPECT_GE(bytes.size(), 100u);
  EXPECT_EQ(bytes[18], 255);
  EXPECT_EQ(bytes[19], 255);
  bytes[18] = bytes[19] = 1;
  peer::write_file(copy, bytes);
  peer::Db db(copy, false);
  std::string out = db.rows_text("PRAGMA integrity_check") + "|";
  out += db.rows_text("SELECT id, k FROM t ORDER BY id") + "|";
  out += db.rows_text("SELECT id FROM t INDEXED BY t_k WHERE k >= 'b'") + "|";
  out += db.rows_text("SELECT a FROM old ORDER BY a") + "|";
  out += db.rows_text("SELECT k, v FROM __vantu_internal_mvcc_meta");
  return out;
}

TEST(MvccConnection, CheckpointWritesAFileSqliteReads) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/k.db";
  auto conn = mvcc_conn(path, "CREATE TABLE old(a); INSERT INTO old VALUES (1), (2);");
  ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT)"), "ok");
  ASSERT_EQ(exec(conn, "CREATE INDEX t_k ON t(k)"), "ok");
  ASSERT_EQ(exec(conn, "INSERT INTO t(k) VALUES ('a'), ('b'), ('c')"), "ok");
  ASSERT_EQ(exec(conn, "DELETE FROM old WHERE a = 1"), "ok");
  ASSERT_EQ(exec(conn, "UPDATE t SET k = 'bb' WHERE id = 2"), "ok");
  EXPECT_EQ(rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0,0,0;");
  EXPECT_EQ(std::filesystem::file_size(storage::logical_log_path(path)), 0u) << "the log is emptied";

  const std::string copy = dir.path() + "/copy.db";
  const std::string first = sqlite_view(path, copy);
  EXPECT_EQ(first.substr(0, first.find('|')), "ok;") << first;
  EXPECT_NE(first.find("|1,a;2,bb;3,c;|2;3;|2;|"), std::string::npos) << first;

  // The trees the checkpoint made serve the statements compiled before it and after it, and the
  // next checkpoint writes into them.
  ASSERT_EQ(exec(conn, "INSERT INTO t(k) VALUES ('d')"), "ok");
  EXPECT_EQ(rows(conn, "SELECT id, k FROM t ORDER BY id"), "1,a;2,bb;3,c;4,d;");
  EXPECT_EQ(rows(conn, "SELECT id FROM t WHERE k = 'd'"), "4;");
  EXPECT_EQ(rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0,0,0;");
  const std::string second = sqlite_view(path, copy);
  EXPECT_NE(second.find("ok;|1,a;2,bb;3,c;4,d;|2;3;4;|2;|"), std::string::npos) << second;

  // Reopened, the file alone holds everything.
  conn->close();
  conn.reset();
  auto again = connect(open_db(path));
  EXPECT_EQ(rows(again, "SELECT id, k FROM t ORDER BY id"), "1,a;2,bb;3,c;4,d;");
  EXPECT_EQ(rows(again, "SELECT a FROM old"), "2;");
}

// Reopened after a checkpoint emptied the log, the clock starts above the checkpointed timestamp
// the file records: later commits are checkpointed (and found after the next reopen) rather than
// taken for rows the file already holds.
TEST(MvccConnection, CommitsAfterReopeningWithAnEmptyLogReachTheFile) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/e.db";
  {
    auto conn = mvcc_conn(path, "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT);");
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(exec(conn, fmt::format("INSERT INTO t VALUES ({}, 'a{}')", i, i)), "ok");
    EXPECT_EQ(rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0,0,0;");
    conn->close();
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto conn = connect(open_db(path));
    ASSERT_EQ(std::filesystem::file_size(storage::logical_log_path(path)), 0u);
    const std::string before = rows(conn, "SELECT v FROM __vantu_internal_mvcc_meta");
    ASSERT_EQ(exec(conn, fmt::format("INSERT INTO t VALUES ({}, 'b')", 10 + round)), "ok");
    ASSERT_EQ(exec(conn, "UPDATE t SET k = 'c' WHERE id = 1"), "ok");
    EXPECT_EQ(rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0,0,0;");
    const std::string after = rows(conn, "SELECT v FROM __vantu_internal_mvcc_meta");
    EXPECT_GT(std::stoll(after), std::stoll(before)) << "the checkpointed timestamp only moves up";
    EXPECT_EQ(rows(conn, "SELECT count(*), max(id) FROM t"), fmt::format("{},{};", 6 + round, 10 + round));
    conn->close();
  }
  auto conn = connect(open_db(path));
  EXPECT_EQ(rows(conn, "SELECT id, k FROM t ORDER BY id"), "1,c;2,a2;3,a3;4,a4;5,a5;10,b;11,b;");
}

// ATTACH needs both databases in the same journal mode: a WAL main database refuses an MVCC file
// (whose logged rows a plain pager would read past and write around) and an MVCC main database a
// WAL file. An MVCC main database attaches MVCC files, new files (made in MVCC mode) and in-memory
// databases (which keep no logical log and run as the temporary database does).
TEST(MvccConnection, AttachRefusesMvccOnEitherSide) {
  peer::TempDir dir;
  const std::string mv = dir.path() + "/mv.db", wal = dir.path() + "/wal.db";
  {
    auto c = mvcc_conn(mv, "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
    ASSERT_EQ(exec(c, "INSERT INTO t VALUES (2)"), "ok");  // in the logical log only
    c->close();
  }
  {
    auto c = connect(open_db(wal));
    ASSERT_EQ(exec(c, "CREATE TABLE w(a); INSERT INTO w VALUES (1)"), "ok");
    c->close();
  }
  auto plain = connect(open_db(dir.path() + "/plain.db"));
  auto mvcc = mvcc_conn(dir.path() + "/main.db", "");
  const std::string other_mvcc = dir.path() + "/mv2.db";
  mvcc_conn(other_mvcc, "CREATE TABLE t2(a);")->close();
  struct Case {
    std::shared_ptr<Connection> conn;
    std::string file;
    std::string want;
  } cases[] = {
      {plain, mv, "main database uses WAL journal mode but attached database uses MVCC. Both must use the same journal mode."},
      {mvcc, wal, "main database uses MVCC journal mode but attached database uses WAL. Both must use the same journal mode."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string got = exec(c.conn, fmt::format("ATTACH '{}' AS aux", c.file));
    EXPECT_NE(got.find("cannot attach database 'aux': " + c.want), std::string::npos) << got;
    EXPECT_EQ(rows(c.conn, "PRAGMA database_list").find("aux"), std::string::npos);
  }
  // MVCC beside MVCC attaches, and so do a new file and an in-memory database; each takes rows.
  struct Attachable {
    std::string file;
    const char* mode;
  } attachable[] = {{other_mvcc, "mvcc;"}, {dir.path() + "/fresh.db", "mvcc;"}, {":memory:", "wal;"}};
  for (const auto& a : attachable) {
    SCOPED_TRACE(a.file);
    ASSERT_EQ(exec(mvcc, fmt::format("ATTACH '{}' AS aux", a.file)), "ok");
    EXPECT_EQ(rows(mvcc, "PRAGMA aux.journal_mode"), a.mode);
    ASSERT_EQ(exec(mvcc, "CREATE TABLE IF NOT EXISTS aux.t2(a); BEGIN; INSERT INTO aux.t2 VALUES (7); COMMIT"), "ok");
    EXPECT_EQ(rows(mvcc, "SELECT a FROM aux.t2"), "7;");
    ASSERT_EQ(exec(mvcc, "DETACH aux"), "ok");
  }
  // WAL beside WAL attaches as before.
  ASSERT_EQ(exec(plain, fmt::format("ATTACH '{}' AS aux", wal)), "ok");
  EXPECT_EQ(rows(plain, "SELECT a FROM aux.w"), "1;");
  // The refused MVCC file still holds its logged row.
  plain->close();
  mvcc->close();
  auto again = connect(open_db(mv));
  EXPECT_TRUE(again->mvcc_enabled());
  EXPECT_EQ(rows(again, "SELECT a FROM t ORDER BY a"), "1;2;");
}

// A checkpoint meets a reader that holds its snapshot: the statement form answers busy at once;
// the connection's form tries again until its busy timeout has passed, holding nothing meanwhile,
// so writers still commit, and it runs as soon as the reader ends.
TEST(MvccConnection, CheckpointWithAPinnedReaderWaitsForItsBusyTimeout) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/p.db";
  auto conn = mvcc_conn(path, "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT); CREATE INDEX t_k ON t(k);");
  ASSERT_EQ(exec(conn, "INSERT INTO t(k) VALUES ('a'), ('b')"), "ok");
  auto reader = connect(conn->db());
  auto writer = connect(conn->db());
  ASSERT_EQ(exec(reader, "BEGIN"), "ok");
  ASSERT_EQ(rows(reader, "SELECT count(*) FROM t"), "2;");
  const auto truncate = storage::wal::CheckpointMode{storage::wal::CheckpointMode::Kind::Truncate, std::nullopt};
  const auto passive = storage::wal::CheckpointMode{storage::wal::CheckpointMode::Kind::Passive, std::nullopt};

  EXPECT_EQ(rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "1,0,0;");
  for (auto mode : {truncate, passive}) {
    auto r = conn->checkpoint(mode);
    ASSERT_FALSE(r) << "the store is checkpointed whatever the mode";
    EXPECT_EQ(r.error(), NerthError::Busy());
  }
  conn->set_busy_timeout(std::chrono::milliseconds(20));
  EXPECT_EQ(conn->checkpoint(truncate).error(), NerthError::Busy());
  ASSERT_GT(std::filesystem::file_size(storage::logical_log_path(path)), 0u) << "nothing was checkpointed";

  conn->set_busy_timeout(std::chrono::seconds(60));
  std::promise<Result<storage::wal::CheckpointResult>> ran;
  std::thread checkpointer([&] { ran.set_value(conn->checkpoint(truncate)); });
  // While it waits, a writer commits and the reader keeps its snapshot.
  EXPECT_EQ(exec(writer, "INSERT INTO t(k) VALUES ('c')"), "ok");
  EXPECT_EQ(rows(reader, "SELECT count(*) FROM t"), "2;");
  ASSERT_EQ(exec(reader, "COMMIT"), "ok");
  auto r = ran.get_future().get();
  checkpointer.join();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->wal_total_backfilled, r->wal_max_frame);
  EXPECT_EQ(std::filesystem::file_size(storage::logical_log_path(path)), 0u);
  const std::string copy = dir.path() + "/copy.db";
  auto bytes = peer::read_file(path);
  bytes[18] = bytes[19] = 1;
  peer::write_file(copy, bytes);
  peer::Db db(copy, false);
  EXPECT_EQ(db.rows_text("PRAGMA integrity_check"), "ok;");
  EXPECT_EQ(db.rows_text("SELECT id, k FROM t INDEXED BY t_k ORDER BY k"), "1,a;2,b;3,c;") << "the writer's row included";

  // The connection's own open transaction is never waited for.
  ASSERT_EQ(exec(conn, "BEGIN"), "ok");
  ASSERT_EQ(rows(conn, "SELECT count(*) FROM t"), "3;");
  EXPECT_EQ(conn->checkpoint(truncate).error(), NerthError::Busy());
  ASSERT_EQ(exec(conn, "COMMIT"), "ok");
}

// A copy of the database file as libsqlite3 sees it (version bytes 18 and 19 set to 1): its
// integrity check, then the answer to `sql`.
std::string sqlite_copy_answer(const std::string& path, const std::string& copy, const std::string& sql) {
  auto bytes = peer::read_file(path);
  bytes[18] = bytes[19] = 1;
  peer::write_file(copy, bytes);
  peer::Db db(copy, false);
  return db.rows_text("PRAGMA integrity_check") + "|" + db.rows_text(sql);
}

// DROP TABLE and DROP INDEX under MVCC: the trees stay while a transaction that began before the
// drop may read them; the checkpoint frees the trees the file has (libsqlite3's integrity check
// finds no page left unused and none freed twice), gives none to a table created and dropped
// between two checkpoints, and its pages serve a later table. A drop replayed from the log at open
// is checkpointed the same way.
TEST(MvccConnection, DroppedTreesAreFreedAtTheCheckpoint) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/d.db";
  const std::string copy = dir.path() + "/copy.db";
  const std::string schema = "SELECT type, name FROM sqlite_schema WHERE name NOT LIKE '__vantu%' ORDER BY name";
  {
    auto conn = mvcc_conn(path,
                          "CREATE TABLE keep(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX keep_v ON keep(v);"
                          "CREATE TABLE old(id INTEGER PRIMARY KEY, v TEXT UNIQUE);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                          "INSERT INTO old SELECT i, printf('%0300d', i) FROM n;"
                          "INSERT INTO keep SELECT id, substr(v, 296) FROM old WHERE id <= 20;");
    EXPECT_EQ(sqlite_copy_answer(path, copy,
                                 "SELECT count(*) FROM dbstat WHERE name IN ('old', 'sqlite_autoindex_old_1', 'keep_v')"),
              "ok;|37;")
        << "the pages the drops below free";
    ASSERT_EQ(exec(conn, "CREATE TABLE brief(x); CREATE INDEX brief_x ON brief(x); INSERT INTO brief VALUES (1), (2)"), "ok");
    ASSERT_EQ(exec(conn, "INSERT INTO old VALUES (201, 'late')"), "ok");
    auto reader = connect(conn->db());
    ASSERT_EQ(exec(reader, "BEGIN"), "ok");
    ASSERT_EQ(rows(reader, "SELECT count(*) FROM old"), "201;");

    for (const char* drop : {"DROP TABLE brief", "DROP INDEX keep_v", "DROP TABLE old"}) ASSERT_EQ(exec(conn, drop), "ok") << drop;
    EXPECT_EQ(rows(conn, "SELECT count(*) FROM old"), NerthError::ParseError("no such table: old").to_string());
    EXPECT_EQ(rows(conn, "SELECT v FROM keep WHERE v = '00016'"), "00016;") << "read without the dropped index";
    // The reader keeps its snapshot of the dropped table, and keeps the checkpoint from running.
    EXPECT_EQ(rows(reader, "SELECT count(*), max(id) FROM old"), "201,201;");
    EXPECT_EQ(rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "1,0,0;");
    ASSERT_EQ(exec(reader, "COMMIT"), "ok");
    EXPECT_EQ(rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0,0,0;");
    EXPECT_EQ(sqlite_copy_answer(path, copy, schema), "ok;|table,keep;");
    EXPECT_EQ(peer::Db(copy).rows_text("PRAGMA freelist_count"), "37;") << "the dropped table's and indexes' pages are free";
    auto store = conn->mv_store_for_db(0);
    size_t chains = 0;
    for (auto it = store->rows.iter(); it.next();) ++chains;
    EXPECT_EQ(chains, 0u) << "the store holds nothing of the dropped tables";
    EXPECT_TRUE(store->index_rows.is_empty());

    // A table made after the checkpoint takes freed pages, and the same name serves again.
    const auto pages = peer::Db(copy).rows_text("PRAGMA page_count");
    ASSERT_EQ(exec(conn, "CREATE TABLE old(a, b); CREATE INDEX old_b ON old(b); INSERT INTO old VALUES (1, 'x'), (2, 'y')"), "ok");
    EXPECT_EQ(rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0,0,0;");
    EXPECT_EQ(sqlite_copy_answer(path, copy, "SELECT a, b FROM old INDEXED BY old_b"), "ok;|1,x;2,y;");
    EXPECT_EQ(peer::Db(copy).rows_text("PRAGMA page_count"), pages);

    // Dropped without a checkpoint: the log carries the drop.
    ASSERT_EQ(exec(conn, "DROP TABLE old"), "ok");
    conn->close();
  }
  auto conn = connect(open_db(path));
  ASSERT_TRUE(conn->mvcc_enabled());
  EXPECT_EQ(rows(conn, schema), "table,keep;");
  ASSERT_EQ(exec(conn, "CREATE TABLE after(z)"), "ok");
  ASSERT_EQ(exec(conn, "INSERT INTO after VALUES ('z1')"), "ok");
  EXPECT_EQ(rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0,0,0;");
  EXPECT_EQ(sqlite_copy_answer(path, copy, schema), "ok;|table,after;table,keep;");
  EXPECT_EQ(peer::Db(copy).rows_text("SELECT z FROM after"), "z1;");
}

// The number of versions the store holds for one row of the table with id `table`.
size_t versions_of(const mvcc::MvStore& store, mvcc::MVTableId table, int64_t rowid) {
  auto e = store.rows.get(mvcc::RowID{table, rowid});
  if (!e) return 0;
  std::shared_lock l(e->value()->lock);
  return e->value()->versions.size();
}

TEST(MvccConnection, GcThresholdStartsIncrementalCollection) {
  peer::TempDir dir;
  auto wal = connect(open_db(dir.path() + "/w.db"));
  EXPECT_EQ(rows(wal, "PRAGMA mvcc_gc_threshold"), NerthError::InternalError("MVCC not enabled").to_string());
  EXPECT_EQ(exec(wal, "PRAGMA mvcc_checkpoint_threshold = 5"), NerthError::InternalError("MVCC not enabled").to_string());

  auto conn = mvcc_conn(dir.path() + "/g.db", "");
  const std::string gc_refused = NerthError::ParseError("mvcc_gc_threshold must be -1 (disabled) or a positive integer").to_string();
  const std::string ckpt_refused = NerthError::ParseError("mvcc_checkpoint_threshold must be -1, 0, or a positive integer").to_string();
  struct Case {
    const char* sql;
    std::string want;
  } cases[] = {
      {"PRAGMA mvcc_gc_threshold", "16384;"},
      {"PRAGMA mvcc_gc_threshold = 0", gc_refused},
      {"PRAGMA mvcc_gc_threshold = 1.5", gc_refused},
      {"PRAGMA mvcc_gc_threshold = -2", gc_refused},
      {"PRAGMA mvcc_gc_threshold = 7", ""},
      {"PRAGMA mvcc_gc_threshold", "7;"},
      {"PRAGMA mvcc_checkpoint_threshold = 1.5", ckpt_refused},
      {"PRAGMA mvcc_checkpoint_threshold = -2", ckpt_refused},
      {"PRAGMA mvcc_checkpoint_threshold = 0", ""},
      {"PRAGMA mvcc_checkpoint_threshold", "0;"},
      {"PRAGMA mvcc_checkpoint_threshold = -1", ""},
      {"PRAGMA mvcc_gc_threshold = -1", ""},
      {"PRAGMA mvcc_gc_threshold", "-1;"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(conn, c.sql), c.want) << c.sql;

  // No checkpoint and no collection: every update of a row leaves a version behind.
  ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER)"), "ok");
  ASSERT_EQ(exec(conn, "INSERT INTO t VALUES (1, 0)"), "ok");
  auto reader = connect(conn->db());
  ASSERT_EQ(exec(conn, "UPDATE t SET n = n + 1"), "ok");
  ASSERT_EQ(exec(reader, "BEGIN"), "ok");
  ASSERT_EQ(rows(reader, "SELECT n FROM t"), "1;");
  for (int i = 0; i < 40; ++i) ASSERT_EQ(exec(conn, "UPDATE t SET n = n + 1"), "ok");
  auto store = conn->mv_store_for_db(0);
  const auto table = *store->try_get_table_id_from_root_page_at(
      conn->schema()->get_btree_table("t")->root_page, UINT64_MAX);
  EXPECT_EQ(versions_of(*store, table, 1), 42u);

  // Collection after the next commit: of the 43 versions only the one ended before the reader began
  // goes; the reader's and every later one stay while it runs.
  ASSERT_EQ(exec(conn, "PRAGMA mvcc_gc_threshold = 1"), "ok");
  ASSERT_EQ(exec(conn, "UPDATE t SET n = n + 1"), "ok");
  EXPECT_EQ(versions_of(*store, table, 1), 42u);
  EXPECT_EQ(rows(reader, "SELECT n FROM t"), "1;");
  ASSERT_EQ(exec(reader, "COMMIT"), "ok");
  ASSERT_EQ(exec(conn, "UPDATE t SET n = n + 1"), "ok");
  EXPECT_EQ(versions_of(*store, table, 1), 1u);
  EXPECT_EQ(rows(reader, "SELECT n FROM t"), "43;");
}

TEST(MvccConnection, VacuumWaitsForTheLogAndForOtherTransactions) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/v.db";
  auto conn = mvcc_conn(path, "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT); CREATE INDEX t_k ON t(k);");
  ASSERT_EQ(exec(conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                       "INSERT INTO t(k) SELECT printf('%0200d', i) FROM n"),
            "ok");
  ASSERT_EQ(exec(conn, "DELETE FROM t WHERE id % 2 = 0"), "ok");
  EXPECT_EQ(exec(conn, "VACUUM"),
            NerthError::TxError("cannot VACUUM an MVCC database with uncheckpointed changes; run PRAGMA "
                                "wal_checkpoint(TRUNCATE) first")
                .to_string());
  EXPECT_EQ(rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0,0,0;");

  auto other = connect(conn->db());
  ASSERT_EQ(exec(other, "BEGIN CONCURRENT"), "ok");
  EXPECT_EQ(rows(other, "SELECT count(*) FROM t"), "150;");
  EXPECT_EQ(exec(conn, "VACUUM"), NerthError::Busy().to_string()) << "refused beside a live transaction";
  ASSERT_EQ(exec(other, "COMMIT"), "ok");
  // The refusals leave both connections working through the store.
  ASSERT_EQ(exec(other, "INSERT INTO t(k) VALUES ('new')"), "ok");
  EXPECT_EQ(rows(conn, "SELECT count(*), max(id) FROM t"), "151,301;");
  EXPECT_EQ(rows(conn, "SELECT id FROM t WHERE k = 'new'"), "301;");
}

// Materialized views made before the switch stay current under MVCC: every kind of view (kept
// from recorded changes, kept row by row, rebuilt whole) follows inserts, updates and deletes of
// its tables, a rolled-back transaction leaves it as it was, another connection reads what was
// committed, and the views read the same after the database is reopened.
TEST(MvccConnection, MaterializedViewsMadeBeforeTheSwitchFollowWrites) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/mv.db";
  const std::string views =
      "SELECT 'agg', g, s FROM agg UNION ALL SELECT 'keyed', id, v FROM keyed UNION ALL "
      "SELECT 'joined', k, v FROM joined ORDER BY 1, 2, 3";
  DatabaseOpts opts;
  opts.views = true;
  std::string expected;
  {
    auto conn = connect(test_sql::open_db(path, opts));
    ASSERT_EQ(exec(conn, "CREATE TABLE b(id INTEGER PRIMARY KEY, g TEXT, n INTEGER);"
                         "CREATE TABLE names(g TEXT PRIMARY KEY, v TEXT);"
                         "INSERT INTO b VALUES (1, 'x', 1), (2, 'y', 2), (3, 'x', 3);"
                         "INSERT INTO names VALUES ('x', 'ex'), ('y', 'why');"
                         "CREATE MATERIALIZED VIEW agg AS SELECT g, sum(n) AS s FROM b GROUP BY g;"
                         "CREATE MATERIALIZED VIEW keyed AS SELECT id, n * 10 AS v FROM b WHERE n > 1;"
                         "CREATE MATERIALIZED VIEW joined AS SELECT b.id AS k, names.v AS v FROM b JOIN names "
                         "ON b.g = names.g;"),
              "ok");
    EXPECT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
    auto other = connect(conn->db());
    const std::string before = rows(other, views);
    ASSERT_EQ(exec(conn, "BEGIN; INSERT INTO b VALUES (9, 'y', 100); ROLLBACK"), "ok");
    EXPECT_EQ(rows(conn, views), before) << "a rolled-back write leaves the views alone";
    struct Step {
      const char* sql;
      const char* views;
    } steps[] = {
        {"INSERT INTO b VALUES (4, 'y', 5)",
         "agg,x,4;agg,y,7;joined,1,ex;joined,2,why;joined,3,ex;joined,4,why;keyed,2,20;keyed,3,30;keyed,4,50;"},
        {"UPDATE b SET g = 'x', n = 0 WHERE id = 2",
         "agg,x,4;agg,y,5;joined,1,ex;joined,2,ex;joined,3,ex;joined,4,why;keyed,3,30;keyed,4,50;"},
        {"DELETE FROM b WHERE id IN (1, 4); UPDATE names SET v = 'EX' WHERE g = 'x'",
         "agg,x,3;joined,2,EX;joined,3,EX;keyed,3,30;"},
    };
    for (const Step& st : steps) {
      ASSERT_EQ(exec(conn, st.sql), "ok") << st.sql;
      EXPECT_EQ(rows(conn, views), st.views) << st.sql;
      EXPECT_EQ(rows(other, views), st.views) << "committed, seen by another connection: " << st.sql;
    }
    expected = rows(conn, views);
    conn->close();
    other->close();
  }
  auto again = connect(test_sql::open_db(path, opts));
  EXPECT_EQ(rows(again, "PRAGMA journal_mode"), "mvcc;");
  EXPECT_EQ(rows(again, views), expected);
  ASSERT_EQ(exec(again, "INSERT INTO b VALUES (5, 'z', 1)"), "ok");
  EXPECT_EQ(rows(again, "SELECT g, s FROM agg ORDER BY g"), "x,3;z,1;");
}

// Sequences under concurrent MVCC writers: a value taken inside BEGIN CONCURRENT is committed at
// once in a transaction of its own, so a second concurrent writer takes the next one (no
// write-write conflict), a rolled-back transaction's values are never handed out again, and the
// watermark keeps the smallest value an unfinished transaction holds in view.
TEST(MvccSequences, ConcurrentWritersNeverShareAValue) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/s.db";
  auto a = mvcc_conn(path, "CREATE SEQUENCE s; CREATE TABLE t(x);");
  auto b = connect(a->db());
  struct Step {
    std::shared_ptr<Connection> conn;
    const char* sql;
    const char* want;
  } steps[] = {
      {a, "BEGIN CONCURRENT", "ok"},
      {b, "BEGIN CONCURRENT", "ok"},
      {a, "SELECT nextval('s')", "1;"},
      {b, "SELECT nextval('s')", "2;"},
      {a, "INSERT INTO t VALUES (nextval('s'))", ""},
      {b, "SELECT sequence_watermark_experimental('s')", "1;"},
      {a, "ROLLBACK", "ok"},
      {b, "SELECT sequence_watermark_experimental('s')", "2;"},
      {a, "SELECT nextval('s')", "4;"},
      {b, "SELECT nextval('s'), currval('s')", "5,5;"},
      {b, "COMMIT", "ok"},
      {a, "SELECT sequence_watermark_experimental('s')", "6;"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.sql);
    EXPECT_EQ(std::string_view(st.want) == "ok" ? exec(st.conn, st.sql) : rows(st.conn, st.sql), st.want);
  }
  EXPECT_EQ(rows(a, "SELECT count(*) FROM t"), "0;");
}

// Random interleavings of BEGIN CONCURRENT, nextval, COMMIT and ROLLBACK over three connections,
// checked against the history: every value handed out is new and larger than all before it (none
// twice, committed or not), and after the database is reopened from its log without a checkpoint
// the sequence goes on above every value handed out.
TEST(MvccSequences, RandomInterleavingsHandOutEachValueOnce) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    peer::TempDir dir;
    const std::string path = dir.path() + "/r.db";
    int64_t highest = 0;
    std::set<int64_t> seen;
    {
      auto first = mvcc_conn(path, "CREATE SEQUENCE s START WITH 5 INCREMENT BY 3;");
      std::vector<std::shared_ptr<Connection>> conns{first, connect(first->db()), connect(first->db())};
      std::vector<bool> open(conns.size(), false);
      std::mt19937 rng(seed);
      for (int i = 0; i < 60; ++i) {
        const size_t c = rng() % conns.size();
        const uint32_t op = rng() % 6;
        if (!open[c] && op < 2) {
          ASSERT_EQ(exec(conns[c], "BEGIN CONCURRENT"), "ok");
          open[c] = true;
        } else if (open[c] && op == 0) {
          ASSERT_EQ(exec(conns[c], rng() % 2 ? "COMMIT" : "ROLLBACK"), "ok");
          open[c] = false;
        } else {
          const std::string got = rows(conns[c], "SELECT nextval('s')");
          ASSERT_FALSE(got.empty()) << got;
          const int64_t v = std::stoll(got);
          EXPECT_GT(v, highest) << "handed out at step " << i;
          EXPECT_TRUE(seen.insert(v).second) << v << " twice";
          highest = std::max(highest, v);
        }
      }
      for (size_t c = 0; c < conns.size(); ++c)
        if (open[c]) { ASSERT_EQ(exec(conns[c], "ROLLBACK"), "ok"); }
    }
    auto again = connect(open_db(path));
    const std::string got = rows(again, "SELECT nextval('s')");
    ASSERT_FALSE(got.empty()) << got;
    EXPECT_EQ(std::stoll(got), highest + 3) << "the next value after the highest ever handed out";
  }
}

// Writers on threads, each in BEGIN CONCURRENT, take values while others commit and roll back:
// none is handed out twice and no statement fails.
TEST(MvccSequences, WritersOnThreadsNeverShareAValue) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/th.db";
  auto first = mvcc_conn(path, "CREATE SEQUENCE s;");
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::vector<int64_t>> taken(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto conn = connect(first->db());
      for (int r = 0; r < kRounds && errors[size_t(t)].empty(); ++r) {
        if (auto e = exec(conn, "BEGIN CONCURRENT"); e != "ok") errors[size_t(t)] = e;
        for (int k = 0; k < 2; ++k) {
          const std::string got = rows(conn, "SELECT nextval('s')");
          if (got.empty() || !std::isdigit(static_cast<unsigned char>(got[0]))) {
            errors[size_t(t)] = got;
            break;
          }
          taken[size_t(t)].push_back(std::stoll(got));
        }
        (void)exec(conn, (r + t) % 3 ? "COMMIT" : "ROLLBACK");
      }
      conn->close();
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  size_t n = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[size_t(t)], "") << "thread " << t;
    for (int64_t v : taken[size_t(t)]) {
      ++n;
      all.insert(v);
    }
  }
  EXPECT_EQ(all.size(), n) << "a value was handed out twice";
  EXPECT_EQ(n, size_t(kThreads * kRounds * 2));
}

// AUTOINCREMENT under MVCC: keys come from the table's hidden sequence, advanced in transactions of
// their own, so concurrent writers of one table both commit, a rolled-back key is not handed out
// again, a key given explicitly moves the counter past it, and sqlite_sequence follows. A table
// made before the switch continues from its counter. The checkpoint leaves one state row per
// sequence and the counters carry over a reopen.
TEST(MvccSequences, AutoincrementKeysComeFromTheHiddenSequence) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/ai.db";
  {
    auto a = mvcc_conn(path,
                       "CREATE TABLE old(id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
                       "INSERT INTO old(v) VALUES ('a'), ('b'); DELETE FROM old WHERE id = 2;");
    auto b = connect(a->db());
    struct Step {
      std::shared_ptr<Connection> conn;
      const char* sql;
      const char* want;
    } steps[] = {
        {a, "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, v)", "ok"},
        {a, "BEGIN CONCURRENT", "ok"},
        {b, "BEGIN CONCURRENT", "ok"},
        {a, "INSERT INTO t(v) VALUES ('a1')", "ok"},
        {b, "INSERT INTO t(v) VALUES ('b1')", "ok"},
        {b, "INSERT INTO old(v) VALUES ('x')", "ok"},
        {b, "COMMIT", "ok"},
        {a, "COMMIT", "ok"},
        {a, "SELECT id, v FROM t ORDER BY id", "1,a1;2,b1;"},
        {a, "SELECT id, v FROM old ORDER BY id", "1,a;3,x;"},
        {a, "BEGIN CONCURRENT", "ok"},
        {a, "INSERT INTO t(v) VALUES ('gone')", "ok"},
        {a, "ROLLBACK", "ok"},
        {a, "SELECT name, seq FROM sqlite_sequence ORDER BY name", "old,3;t,3;"},
        {a, "PRAGMA wal_checkpoint", "0,0,0;"},
        {a, "SELECT value, is_called FROM __vantu_internal_seq___vantu_internal_autoincrement_t", "3,1;"},
        {b, "INSERT INTO t(v) VALUES ('c')", "ok"},
        {b, "INSERT INTO t VALUES (50, 'e')", "ok"},
        {b, "INSERT INTO t(v) VALUES ('f')", "ok"},
        {b, "INSERT INTO t VALUES (10, 'g')", "ok"},
        {b, "INSERT INTO t(v) VALUES ('h')", "ok"},
        {a, "SELECT id, v FROM t WHERE id > 2 ORDER BY id", "4,c;10,g;50,e;51,f;52,h;"},
        {a, "SELECT name, seq FROM sqlite_sequence ORDER BY name", "old,3;t,52;"},
        {a, "PRAGMA wal_checkpoint", "0,0,0;"},
        {a, "SELECT value FROM __vantu_internal_seq___vantu_internal_autoincrement_t", "52;"},
        {a, "SELECT value FROM __vantu_internal_seq___vantu_internal_autoincrement_old", "3;"},
        {b, "INSERT INTO t(v) VALUES ('i')", "ok"},
        {a, "CREATE TABLE u(id INTEGER PRIMARY KEY AUTOINCREMENT)", "ok"},
        {a, "INSERT INTO u VALUES (NULL), (NULL)", "ok"},
        {a, "DROP TABLE u", "ok"},
        {a, "CREATE TABLE u(id INTEGER PRIMARY KEY AUTOINCREMENT)", "ok"},
        {a, "INSERT INTO u VALUES (NULL)", "ok"},
        {a, "SELECT id FROM u", "1;"},
    };
    for (const Step& st : steps) {
      SCOPED_TRACE(st.sql);
      EXPECT_EQ(std::string_view(st.want) == "ok" ? exec(st.conn, st.sql) : rows(st.conn, st.sql), st.want);
    }
  }
  auto again = connect(open_db(path));
  ASSERT_EQ(exec(again, "INSERT INTO t(v) VALUES ('j'); INSERT INTO old(v) VALUES ('y')"), "ok");
  EXPECT_EQ(rows(again, "SELECT max(id) FROM t"), "54;");
  EXPECT_EQ(rows(again, "SELECT max(id) FROM old"), "4;");
  EXPECT_EQ(rows(again, "SELECT name, seq FROM sqlite_sequence ORDER BY name"), "old,4;t,54;u,1;");
}

// An UPSERT whose DO UPDATE moves a row to a new key of an AUTOINCREMENT table moves the hidden
// sequence past that key under MVCC, so later keys follow it as libsqlite3's (and ours without
// MVCC) follow the largest key.
TEST(MvccSequences, UpsertMovingAKeyAdvancesTheHiddenSequence) {
  peer::TempDir dir;
  const char* setup = "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT UNIQUE)";
  const char* steps[] = {
      "INSERT INTO t(k) VALUES ('a')",
      "INSERT INTO t(k) VALUES ('a') ON CONFLICT(k) DO UPDATE SET id = 100",
      "INSERT INTO t(k) VALUES ('b')",
      "INSERT INTO t(k) VALUES ('b') ON CONFLICT(k) DO UPDATE SET id = id + 50 WHERE id > 100",
      "INSERT INTO t(k) VALUES ('c')",
      "INSERT INTO t(k) VALUES ('c') ON CONFLICT(k) DO UPDATE SET id = 7",
      "INSERT INTO t(k) VALUES ('d')",
  };
  const char* query = "SELECT id, k FROM t ORDER BY id";
  peer::Db lite(dir.path() + "/lite.db", false);
  lite.exec(setup);
  auto mvcc = mvcc_conn(dir.path() + "/m.db", setup);
  auto wal = connect(open_db(dir.path() + "/w.db"));
  ASSERT_EQ(exec(wal, setup), "ok");
  for (const char* sql : steps) {
    SCOPED_TRACE(sql);
    lite.exec(sql);
    ASSERT_EQ(exec(mvcc, sql), "ok");
    ASSERT_EQ(exec(wal, sql), "ok");
    const std::string want = lite.rows_text(query);
    EXPECT_EQ(rows(mvcc, query), want);
    EXPECT_EQ(rows(wal, query), want);
  }
  EXPECT_EQ(lite.rows_text(query), "7,c;100,a;151,b;154,d;");
}

TEST(MvccConnection, BookkeepingAndThresholds) {
  peer::TempDir dir;
  auto wal = connect(open_db(dir.path() + "/w.db"));
  ASSERT_EQ(exec(wal, "CREATE TABLE t(a)"), "ok");
  EXPECT_FALSE(wal->mvcc_enabled());
  EXPECT_EQ(wal->mvcc_checkpoint_threshold().error().to_string(), NerthError::InternalError("MVCC not enabled").to_string());
  const uint64_t gen = wal->config_generation();
  EXPECT_FALSE(wal->set_mvcc_checkpoint_threshold(-1));
  EXPECT_EQ(wal->config_generation(), gen) << "a refused change bumps nothing";

  auto conn = mvcc_conn(dir.path() + "/m.db", "CREATE TABLE t(a)");
  EXPECT_EQ(conn->mv_store_for_db(1), nullptr) << "the temporary database is never MVCC";
  EXPECT_NE(conn->mv_store_for_db(0), nullptr);
  const uint64_t before = conn->config_generation();
  ASSERT_TRUE(conn->set_mvcc_checkpoint_threshold(-1));
  EXPECT_EQ(*conn->mvcc_checkpoint_threshold(), -1);
  EXPECT_EQ(conn->config_generation(), before + 1);

  conn->set_mv_tx_for_db(3, std::pair{uint64_t{7}, TransactionMode::Write});
  EXPECT_EQ(conn->get_mv_tx_id_for_db(3), 7u);
  EXPECT_EQ(conn->get_mv_tx_for_db(5), std::nullopt);
  conn->set_mv_tx_for_db(3, std::nullopt);
  EXPECT_EQ(conn->get_mv_tx_for_db(3), std::nullopt);
  EXPECT_EQ(conn->get_mv_tx(), conn->get_mv_tx_for_db(0));

  // Inside a transaction the connection records it; the end clears it.
  ASSERT_EQ(exec(conn, "BEGIN CONCURRENT"), "ok");
  ASSERT_EQ(exec(conn, "INSERT INTO t VALUES (1)"), "ok");
  ASSERT_TRUE(conn->get_mv_tx());
  EXPECT_EQ(conn->get_mv_tx()->second, TransactionMode::Concurrent);
  EXPECT_FALSE(conn->mvcc_tx_should_abort());
  ASSERT_EQ(exec(conn, "COMMIT"), "ok");
  EXPECT_EQ(conn->get_mv_tx(), std::nullopt);

  conn->set_mvcc_bootstrap_connection(true);
  EXPECT_EQ(conn->mv_store_for_db(0), nullptr);
  EXPECT_TRUE(conn->mvcc_enabled());
  conn->set_mvcc_bootstrap_connection(false);
}

}  // namespace
}  // namespace vantu::core
