// PRAGMA wal_checkpoint on an MVCC database: without a mode (or with a name that is no mode) it
// runs the TRUNCATE checkpoint of the store, FULL and RESTART run it too, and PASSIVE is refused
// unless the database was opened with passive store checkpoints. Each run empties the logical log
// and the write-ahead log; a refused one leaves both as they were. A checkpoint that other
// transactions hold off keeps trying until the connection's busy timeout has passed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <shared_mutex>

#include "engine/connection/connection.hpp"
#include "engine/connection/mvcc.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "engine/mvcc/database/checkpoint.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/storage/pager/journal_mode.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using test_sql::exec;
using test_sql::rows;

uintmax_t size_of(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

TEST(MvccWalCheckpoint, ModesOfThePragma) {
  const std::string passive_refused = NerthError::InvalidArgument("PASSIVE checkpoint requires experimental_mvcc_passive_checkpoint").to_string();
  struct Case {
    bool passive_feature;
    const char* sql;
    const char* want;  // the row, or the error
  } cases[] = {
      {false, "PRAGMA wal_checkpoint", "0,0,0;"},
      {false, "PRAGMA wal_checkpoint(TRUNCATE)", "0,0,0;"},
      {false, "PRAGMA wal_checkpoint(full)", "0,0,0;"},
      {false, "PRAGMA wal_checkpoint(RESTART)", "0,0,0;"},
      {false, "PRAGMA wal_checkpoint(bogus)", "0,0,0;"},
      {false, "PRAGMA wal_checkpoint(5)", "0,0,0;"},
      {false, "PRAGMA main.wal_checkpoint", "0,0,0;"},
      {false, "PRAGMA wal_checkpoint(PASSIVE)", nullptr},
      {false, "PRAGMA wal_checkpoint(passive)", nullptr},
      {true, "PRAGMA wal_checkpoint(PASSIVE)", "0,0,0;"},
      {true, "PRAGMA wal_checkpoint(TRUNCATE)", "0,0,0;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + (c.passive_feature ? " (passive checkpoints on)" : ""));
    peer::TempDir dir;
    const std::string path = dir.path() + "/w.db";
    DatabaseOpts opts;
    opts.mvcc_passive_checkpoint = c.passive_feature;
    auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = *(*db)->connect();
    ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT); CREATE INDEX t_k ON t(k)"), "ok");
    ASSERT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
    ASSERT_EQ(exec(conn, "INSERT INTO t(k) VALUES ('a'), ('b'); CREATE TABLE u(x); INSERT INTO u VALUES (1)"), "ok");
    const auto log = size_of(storage::logical_log_path(path));
    ASSERT_GT(log, 0u);

    const std::string got = rows(conn, c.sql);
    if (!c.want) {
      EXPECT_EQ(got, passive_refused);
      EXPECT_EQ(size_of(storage::logical_log_path(path)), log) << "nothing was checkpointed";
      continue;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(size_of(storage::logical_log_path(path)), 0u);
    if (!c.passive_feature) { EXPECT_EQ(size_of(path + "-wal"), 0u) << "the write-ahead log is truncated"; }
    // The file alone holds the rows (every frame was copied back): libsqlite3 reads them from a
    // copy with the version bytes at 1.
    auto bytes = peer::read_file(path);
    bytes[18] = bytes[19] = 1;
    const std::string copy = dir.path() + "/copy.db";
    peer::write_file(copy, bytes);
    peer::Db lite(copy, false);
    EXPECT_EQ(lite.rows_text("PRAGMA integrity_check"), "ok;");
    EXPECT_EQ(lite.rows_text("SELECT id, k FROM t INDEXED BY t_k"), "1,a;2,b;");
    EXPECT_EQ(lite.rows_text("SELECT x FROM u"), "1;");
  }
}

// The files of UnixIO, whose operations finish as they are issued: a caller that drives the back
// end while a statement is pending is a checkpoint waiting out other transactions (it yields
// rather than sleeping). Each such pause runs `on_sleep` first; a sleep does not sleep.
class PauseHookIO final : public IO {
 public:
  Result<std::shared_ptr<File>> open_file(std::string_view path, OpenFlags flags, bool direct) override {
    return files_.open_file(path, flags, direct);
  }
  Result<void> remove_file(std::string_view path) override { return files_.remove_file(path); }
  Result<void> step() override {
    pause();
    return files_.step();
  }
  void sleep(std::chrono::nanoseconds) override { pause(); }
  void pause() {
    ++pauses;
    if (on_sleep) on_sleep();
  }
  std::function<void()> on_sleep;
  int pauses = 0;

 private:
  UnixIO files_;
};

// Another connection's open transaction holds the store's checkpoint off. With a busy timeout the
// checkpoint pauses and tries again, and succeeds once that transaction has ended; without one, or
// when the transaction outlasts the timeout, it answers busy and leaves the logical log as it was.
TEST(MvccWalCheckpoint, WaitsTheBusyTimeoutForOpenTransactions) {
  struct Case {
    const char* name;
    int timeout_ms;
    bool reader_ends_at_first_pause;
    const char* want;
    bool paused;
  } cases[] = {
      {"no busy timeout", 0, true, "1,0,0;", false},
      {"the reader ends while the checkpoint waits", 60000, true, "0,0,0;", true},
      {"the reader outlasts the timeout", 30, false, "1,0,0;", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer::TempDir dir;
    const std::string path = dir.path() + "/w.db";
    auto io = std::make_shared<PauseHookIO>();
    auto db = Database::open_file(io, path, OpenFlags::Create, DatabaseOpts{});
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = *(*db)->connect();
    auto reader = *(*db)->connect();
    ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT)"), "ok");
    ASSERT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
    ASSERT_EQ(exec(conn, "INSERT INTO t(k) VALUES ('a'), ('b')"), "ok");
    const auto log = size_of(storage::logical_log_path(path));
    ASSERT_GT(log, 0u);

    ASSERT_EQ(exec(reader, "BEGIN"), "ok");
    ASSERT_EQ(rows(reader, "SELECT count(*) FROM t"), "2;");
    bool ended = false;
    io->on_sleep = [&] {
      if (!c.reader_ends_at_first_pause || ended) return;
      ended = true;
      EXPECT_EQ(exec(reader, "COMMIT"), "ok");
    };
    ASSERT_EQ(exec(conn, fmt::format("PRAGMA busy_timeout = {}", c.timeout_ms)), "ok");
    io->pauses = 0;
    EXPECT_EQ(rows(conn, "PRAGMA wal_checkpoint"), c.want);
    EXPECT_EQ(io->pauses > 0, c.paused);
    if (std::string_view(c.want) == "0,0,0;")
      EXPECT_EQ(size_of(storage::logical_log_path(path)), 0u);
    else
      EXPECT_EQ(size_of(storage::logical_log_path(path)), log) << "nothing was checkpointed";
    io->on_sleep = nullptr;
    if (!ended) { EXPECT_EQ(exec(reader, "COMMIT"), "ok"); }
  }
}

// Each caller of the store's checkpoint steps it and hands its pending I/O up: the commit that
// fills the logical log (its automatic checkpoint), PRAGMA wal_checkpoint and the connection's
// nonblocking checkpoint. Over a back end that holds every read, write and sync pending until it
// is driven, the caller answers pending while the checkpoint is midway (its lock held) instead of
// waiting in place, and the database ends as the same run over a back end that holds nothing
// leaves it: the same file bytes, the logical log emptied, the same rows, integrity_check ok.
TEST(MvccWalCheckpoint, CallersStepTheCheckpointAndHandPendingIoUp) {
  enum class Caller { Commit, Pragma, Connection };
  const struct {
    Caller caller;
    const char* name;
  } callers[] = {{Caller::Commit, "commit"}, {Caller::Pragma, "pragma"}, {Caller::Connection, "connection"}};
  struct Run {
    std::vector<uint8_t> file;
    uint64_t log_size = 0;
    std::string rows;
    size_t pending = 0, pending_midway = 0;
  };
  auto run = [](Caller caller, bool hold) {
    Run out;
    auto mem = std::make_shared<MemoryIO>();
    auto io = std::make_shared<FaultIO>(mem);
    auto db = *Database::open_file(io, "p.db", OpenFlags::Create, DatabaseOpts{});
    auto conn = *db->connect();
    EXPECT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v);"
                         "INSERT INTO t VALUES (1, 'a')"),
              "ok");
    EXPECT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
    EXPECT_EQ(exec(conn, "PRAGMA mvcc_checkpoint_threshold = -1"), "ok");
    // Rows, a table and an index made since the switch, and sequence values each committed on
    // their own (the checkpoint compacts the sequence's backing table).
    EXPECT_EQ(exec(conn, "CREATE TABLE u(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX u_b ON u(b); CREATE SEQUENCE s;"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                         "INSERT INTO u SELECT i, printf('%050d', i) FROM n;"
                         "UPDATE t SET v = 'b' WHERE id = 1; INSERT INTO t VALUES (2, 'c')"),
              "ok");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rows(conn, "SELECT nextval('s')"), std::to_string(i + 1) + ";");
    auto store = db->mv_store();
    auto midway = [&] { return (store->blocking_checkpoint_lock.word() & 1) != 0; };
    if (caller == Caller::Commit) {
      EXPECT_EQ(exec(conn, "PRAGMA mvcc_checkpoint_threshold = 1"), "ok");
    }
    io->set_pending(hold);
    const char* sql = caller == Caller::Commit ? "INSERT INTO t VALUES (3, 'd')" : "PRAGMA wal_checkpoint(TRUNCATE)";
    if (caller == Caller::Connection) {
      CheckpointProgress progress;
      for (;;) {
        auto r = conn->checkpoint_nonblock({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}, progress);
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        if (!r || r->is_done()) break;
        ++out.pending;
        out.pending_midway += midway();
        EXPECT_TRUE(io->step().has_value());
      }
    } else {
      auto stmt = conn->prepare(sql);
      EXPECT_TRUE(stmt.has_value());
      std::string got;
      for (;;) {
        auto r = stmt->step();
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        if (!r || *r == StepResult::Done) break;
        if (*r == StepResult::Row) {
          for (size_t i = 0; i < stmt->row_size(); ++i) got += (i ? "," : "") + stmt->row_value(i).to_owned().to_string();
          continue;
        }
        EXPECT_EQ(*r, StepResult::IO);
        ++out.pending;
        out.pending_midway += midway();
        EXPECT_TRUE(io->step().has_value());
      }
      if (caller == Caller::Pragma) {
        EXPECT_EQ(got, "0,0,0");
      }
    }
    io->set_pending(false);
    EXPECT_FALSE(midway()) << "the checkpoint finished and let its lock go";
    out.log_size = *(*mem->open_file(storage::logical_log_path("p.db"), OpenFlags::None, false))->size();
    out.rows = rows(conn, "SELECT id, v FROM t ORDER BY id") + rows(conn, "SELECT count(*), min(b), max(b) FROM u INDEXED BY u_b") +
               rows(conn, "SELECT count(*) FROM __vantu_internal_seq_s") + rows(conn, "PRAGMA integrity_check");
    auto f = *mem->open_file("p.db", OpenFlags::None, false);
    auto buf = make_buffer(Buffer(std::vector<uint8_t>(size_t(*f->size()))));
    Completion c = *f->pread(0, Completion::new_read(buf, nullptr));
    EXPECT_TRUE(mem->wait_for_completion(c).has_value());
    out.file.assign(buf->as_slice().begin(), buf->as_slice().end());
    conn->close();
    return out;
  };
  for (const auto& c : callers) {
    SCOPED_TRACE(c.name);
    const Run blocking = run(c.caller, false);
    const Run stepped = run(c.caller, true);
    EXPECT_EQ(blocking.log_size, 0u) << "the checkpoint emptied the logical log";
    EXPECT_EQ(blocking.rows, std::string(c.caller == Caller::Commit ? "1,b;2,c;3,d;" : "1,b;2,c;") +
                                 "300,00000000000000000000000000000000000000000000000001,"
                                 "00000000000000000000000000000000000000000000000300;1;ok;");
    EXPECT_GT(stepped.pending_midway, 10u) << "pending I/O handed up from inside the checkpoint";
    EXPECT_EQ(stepped.log_size, blocking.log_size);
    EXPECT_EQ(stepped.rows, blocking.rows);
    EXPECT_TRUE(stepped.file == blocking.file) << "the same database file";
  }
}

// A statement reset while the automatic checkpoint after its commit is midway: the commit stands,
// the checkpoint gives back its locks and its pager transaction, and the next checkpoint writes
// everything.
TEST(MvccWalCheckpoint, CommitResetInsideItsCheckpointKeepsTheCommit) {
  auto mem = std::make_shared<MemoryIO>();
  auto io = std::make_shared<FaultIO>(mem);
  auto db = *Database::open_file(io, "r.db", OpenFlags::Create, DatabaseOpts{});
  auto conn = *db->connect();
  ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v)"), "ok");
  ASSERT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
  ASSERT_EQ(exec(conn, "INSERT INTO t VALUES (1, 'a'); PRAGMA mvcc_checkpoint_threshold = 1"), "ok");
  auto store = db->mv_store();
  io->set_pending(true);
  auto stmt = conn->prepare("INSERT INTO t VALUES (2, 'b')");
  ASSERT_TRUE(stmt.has_value());
  bool midway = false;
  for (int i = 0; i < 10000 && !midway; ++i) {
    auto r = stmt->step();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(*r, StepResult::IO) << "the statement ended before its checkpoint was midway";
    midway = (store->blocking_checkpoint_lock.word() & 1) != 0;
    if (!midway) {
      ASSERT_TRUE(io->step().has_value());
    }
  }
  ASSERT_TRUE(midway);
  io->set_pending(false);
  ASSERT_TRUE(stmt->reset().has_value());
  EXPECT_EQ(store->blocking_checkpoint_lock.word(), 0u) << "the checkpoint let its lock go";
  auto other = *db->connect();
  EXPECT_EQ(rows(other, "SELECT id, v FROM t ORDER BY id"), "1,a;2,b;");
  EXPECT_EQ(rows(conn, "SELECT id, v FROM t INDEXED BY t_v"), "1,a;2,b;");
  EXPECT_EQ(exec(conn, "INSERT INTO t VALUES (3, 'c')"), "ok") << "the connection takes new commits";
  EXPECT_EQ(rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0,0,0;");
  EXPECT_EQ(*(*mem->open_file(storage::logical_log_path("r.db"), OpenFlags::None, false))->size(), 0u);
  EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), "ok;");
  other->close();
  conn->close();
}

// With passive store checkpoints, a PASSIVE checkpoint beside a reader's open transaction writes
// the committed rows and empties the logical log; the reader keeps its snapshot, and the rows are
// there after a reopen.
TEST(MvccWalCheckpoint, PassiveCheckpointGoesOnBesideAReader) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/p.db";
  {
    DatabaseOpts opts;
    opts.mvcc_passive_checkpoint = true;
    auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = *(*db)->connect();
    auto reader = *(*db)->connect();
    ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT)"), "ok");
    ASSERT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
    ASSERT_EQ(exec(conn, "INSERT INTO t(k) VALUES ('a'), ('b')"), "ok");
    ASSERT_EQ(exec(reader, "BEGIN"), "ok");
    ASSERT_EQ(rows(reader, "SELECT count(*) FROM t"), "2;");
    ASSERT_EQ(exec(conn, "INSERT INTO t(k) VALUES ('c')"), "ok");
    EXPECT_EQ(rows(conn, "PRAGMA wal_checkpoint(PASSIVE)"), "0,0,0;");
    EXPECT_EQ(size_of(storage::logical_log_path(path)), 0u);
    EXPECT_EQ(rows(reader, "SELECT count(*) FROM t"), "2;");
    ASSERT_EQ(exec(reader, "COMMIT"), "ok");
    EXPECT_EQ(rows(reader, "SELECT k FROM t ORDER BY id"), "a;b;c;");
  }
  auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::None, DatabaseOpts{});
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(rows(*(*db)->connect(), "SELECT k FROM t ORDER BY id"), "a;b;c;");
}

// Row versions of table and index entries the store holds.
size_t stored_versions(mvcc::MvStore& s) {
  size_t n = 0;
  auto count = [&](const mvcc::VersionChain& c) {
    std::shared_lock l(c.lock);
    n += c.versions.size();
  };
  auto it = s.rows.iter();
  while (auto e = it.next()) count(*e->value());
  auto indexes = s.index_rows.iter();
  while (auto ie = indexes.next()) {
    auto entries = ie->value()->iter();
    while (auto e = entries.next()) count(*e->value());
  }
  return n;
}

// Passive checkpoints drop the versions they wrote once every open transaction reads the log at or
// after the checkpoint's commit: a transaction that began before it keeps its snapshot (the file it
// reads does not hold the changes yet), one that began after it does not hold anything back.
TEST(MvccWalCheckpoint, PassiveCheckpointCollectsBelowTheOldestReader) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/f.db";
  DatabaseOpts opts;
  opts.mvcc_passive_checkpoint = true;
  auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = *(*db)->connect();
  auto old_reader = *(*db)->connect();
  auto new_reader = *(*db)->connect();
  ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT); CREATE INDEX t_k ON t(k)"), "ok");
  ASSERT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
  ASSERT_EQ(exec(conn, "INSERT INTO t(k) VALUES ('a'), ('b'), ('c')"), "ok");
  ASSERT_EQ(rows(conn, "PRAGMA wal_checkpoint(PASSIVE)"), "0,0,0;");
  auto store = (*db)->mv_store();
  ASSERT_TRUE(store);
  EXPECT_EQ(stored_versions(*store), 0u) << "nobody reads: the file holds everything";

  const char* scan = "SELECT k FROM t INDEXED BY t_k";
  ASSERT_EQ(exec(old_reader, "BEGIN"), "ok");
  ASSERT_EQ(rows(old_reader, scan), "a;b;c;");
  ASSERT_EQ(exec(conn, "DELETE FROM t WHERE k = 'b'; UPDATE t SET k = 'z' WHERE k = 'c'; INSERT INTO t(k) VALUES ('d')"), "ok");
  const size_t written = stored_versions(*store);
  ASSERT_GT(written, 0u);
  (void)rows(conn, "PRAGMA wal_checkpoint(PASSIVE)");
  EXPECT_EQ(size_of(storage::logical_log_path(path)), 0u);
  EXPECT_EQ(stored_versions(*store), written) << "the old reader's file does not hold the changes";
  EXPECT_EQ(rows(old_reader, scan), "a;b;c;");
  EXPECT_EQ(rows(old_reader, "SELECT k FROM t ORDER BY id"), "a;b;c;");

  ASSERT_EQ(exec(old_reader, "COMMIT"), "ok");
  ASSERT_EQ(exec(new_reader, "BEGIN"), "ok");
  ASSERT_EQ(rows(new_reader, scan), "a;d;z;");
  (void)rows(conn, "PRAGMA wal_checkpoint(PASSIVE)");
  EXPECT_EQ(stored_versions(*store), 0u) << "the open transaction reads the file as the checkpoint left it";
  EXPECT_EQ(rows(new_reader, scan), "a;d;z;");
  EXPECT_EQ(rows(new_reader, "SELECT k FROM t ORDER BY id"), "a;z;d;");
  ASSERT_EQ(exec(new_reader, "COMMIT"), "ok");

  // A passive checkpoint that finds another one running ends at once, having done nothing.
  ASSERT_EQ(exec(conn, "INSERT INTO t(k) VALUES ('e')"), "ok");
  const auto log = size_of(storage::logical_log_path(path));
  store->checkpoint_in_progress.store(true);
  EXPECT_EQ(rows(conn, "PRAGMA wal_checkpoint(PASSIVE)"), "0,0,0;");
  EXPECT_EQ(size_of(storage::logical_log_path(path)), log);
  store->checkpoint_in_progress.store(false);
  EXPECT_EQ(rows(conn, "PRAGMA wal_checkpoint(PASSIVE)"), "0,0,0;");
  EXPECT_EQ(size_of(storage::logical_log_path(path)), 0u);
  EXPECT_EQ(rows(conn, "SELECT k FROM t ORDER BY id"), "a;z;d;e;");
}

// Schema changes beside passive checkpoints, with a reader's transaction open throughout: a table
// and an index created and a table dropped while a checkpoint runs step by step (their commits go
// through at once), then a checkpoint that makes and frees their B-trees beside the reader. The
// reader keeps its snapshot, later writes to the new table reach the log under the name the next
// open knows it by, and the reopened database holds every commit.
TEST(MvccWalCheckpoint, SchemaChangesBesideSteppedPassiveCheckpoints) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/s.db", copy = dir.path() + "/crashed.db";
  const std::string after = "a;b;late;|1,x;2,y;|Parse error: no such table: gone";
  {
    DatabaseOpts opts;
    opts.mvcc_passive_checkpoint = true;
    // Every read, write and sync of the stepped checkpoint waits for the test.
    auto io = std::make_shared<FaultIO>(std::make_shared<UnixIO>());
    auto db = Database::open_file(io, path, OpenFlags::Create, opts);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = *(*db)->connect();
    auto ddl = *(*db)->connect();
    auto reader = *(*db)->connect();
    ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT); CREATE TABLE gone(x);"
                         "INSERT INTO gone VALUES (7)"),
              "ok");
    ASSERT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
    ASSERT_EQ(exec(conn, "INSERT INTO t(k) VALUES ('a'), ('b')"), "ok");
    ASSERT_EQ(exec(reader, "BEGIN"), "ok");
    ASSERT_EQ(rows(reader, "SELECT k FROM t ORDER BY id"), "a;b;");
    ASSERT_EQ(rows(reader, "SELECT x FROM gone"), "7;");

    auto store = (*db)->mv_store();
    ASSERT_TRUE(store);
    auto pager = conn->get_pager();
    const mvcc::CheckpointOptions copts{storage::wal::CheckpointMode::Kind::Passive, mvcc_meta_root(*conn->schema())};
    {
      mvcc::CheckpointStateMachine m(*store, *pager, copts);
      bool changed = false;
      io->set_pending(true);
      for (;;) {
        auto r = m.step();
        ASSERT_TRUE(r) << r.error().to_string();
        if (r->is_done()) break;
        Completion c = std::move(*r).take_io().completion;
        while (!c.finished()) ASSERT_TRUE(io->step().has_value());
        if (!changed && m.state() < mvcc::CheckpointStateMachine::State::Publish) {
          // While the checkpoint's pager commit is being written.
          changed = true;
          io->set_pending(false);
          // (tmp comes and goes before any B-tree is made for it; its id is not minus any root page
          // the new trees get.)
          ASSERT_EQ(exec(ddl, "CREATE TABLE tmp(x); INSERT INTO tmp VALUES (1); CREATE INDEX t_k ON t(k);"
                              "CREATE TABLE u(a INTEGER PRIMARY KEY, b TEXT); INSERT INTO u VALUES (1, 'x');"
                              "DROP TABLE tmp; DROP TABLE gone; INSERT INTO t(k) VALUES ('late')"),
                    "ok");
          io->set_pending(true);
        }
      }
      io->set_pending(false);
      ASSERT_TRUE(changed) << "the checkpoint never waited before its publication";
    }
    EXPECT_GT(size_of(storage::logical_log_path(path)), 0u) << "the commits after the snapshot stay in the log";
    EXPECT_EQ(rows(ddl, "SELECT k FROM t INDEXED BY t_k"), "a;b;late;");

    // This one makes u's and t_k's B-trees and frees gone's, the reader still open.
    EXPECT_EQ(rows(conn, "PRAGMA wal_checkpoint(PASSIVE)"), "0,0,0;");
    EXPECT_EQ(size_of(storage::logical_log_path(path)), 0u);
    EXPECT_EQ(rows(reader, "SELECT k FROM t ORDER BY id"), "a;b;");
    EXPECT_EQ(rows(reader, "SELECT x FROM gone"), "7;");
    ASSERT_EQ(exec(reader, "COMMIT"), "ok");
    ASSERT_EQ(exec(ddl, "INSERT INTO u VALUES (2, 'y')"), "ok");
    for (const auto& c : {conn, ddl, reader})
      EXPECT_EQ(rows(c, "SELECT k FROM t INDEXED BY t_k") + "|" + rows(c, "SELECT * FROM u") + "|" +
                    rows(c, "SELECT * FROM gone"),
                after);
    // The files as a crash would leave them: the last insert is only in the logical log.
    ASSERT_GT(size_of(storage::logical_log_path(path)), 0u);
    for (const auto& [from, to] : {std::pair{path, copy}, std::pair{path + "-wal", copy + "-wal"},
                                   std::pair{storage::logical_log_path(path), storage::logical_log_path(copy)}})
      std::filesystem::copy_file(from, to);
  }
  for (const std::string& p : {copy, path}) {
    SCOPED_TRACE(p);
    auto db = Database::open_file(std::make_shared<UnixIO>(), p, OpenFlags::None, DatabaseOpts{});
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = *(*db)->connect();
    EXPECT_EQ(rows(conn, "SELECT k FROM t INDEXED BY t_k") + "|" + rows(conn, "SELECT * FROM u") + "|" +
                  rows(conn, "SELECT * FROM gone"),
              after);
    EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), "ok;");
  }
}

}  // namespace
}  // namespace vantu::core
