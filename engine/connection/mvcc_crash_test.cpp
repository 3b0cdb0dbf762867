// MVCC journal mode through connections under crashes: a scripted workload (commits, a schema
// change, a TRUNCATE checkpoint, more commits) crashes at each write, each sync and each
// truncation in turn, with the writes not yet synced lost, kept in part (a prefix in issue order)
// or kept in full. The database reopened from what the crash left must hold, under synchronous
// FULL, every commit that answered done (the one in flight may be there or not) and, under NORMAL,
// the state after some prefix of the commits no older than the last finished checkpoint; it passes
// integrity_check, takes new writes, and after a TRUNCATE checkpoint a copy of the file with the
// version bytes set to 1 passes libsqlite3's integrity_check with the same rows. Also: failed
// operations (no crash) whose commits must never come back, and crashes during the switch into
// MVCC mode.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/storage/testing/io_files.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using test_sql::exec;
using test_sql::rows;

constexpr const char* kPath = "c.db";
constexpr const char* kCheckpoint = "checkpoint";

// Each step is one commit, or the checkpoint.
const std::vector<std::string> kSteps = {
    "INSERT INTO t VALUES (10, 'a'), (11, 'b')",
    "UPDATE t SET v = 'c' WHERE id = 10",
    "BEGIN; INSERT INTO t VALUES (12, 'd'); DELETE FROM t WHERE id = 1; COMMIT",
    "CREATE TABLE u(x)",
    "INSERT INTO u VALUES (1), (2)",
    kCheckpoint,
    "INSERT INTO t VALUES (13, 'e')",
    "DELETE FROM t WHERE id = 11",
    "CREATE INDEX u_x ON u(x)",
    "UPDATE u SET x = x + 10",
};

std::string state(const std::shared_ptr<Connection>& conn) {
  return rows(conn, "SELECT id, v FROM t ORDER BY id") + "|" + rows(conn, "SELECT x FROM u ORDER BY x");
}

Result<void> run_step(const std::shared_ptr<Connection>& conn, const std::string& step) {
  if (step != kCheckpoint) return conn->execute(step);
  using storage::wal::CheckpointMode;
  TRY(conn->checkpoint(CheckpointMode{CheckpointMode::Kind::Truncate, std::nullopt}));
  return {};
}

std::vector<uint8_t> file_bytes(MemoryIO& mem, const std::string& path) {
  auto f = mem.open_file(path, OpenFlags::None, false);
  EXPECT_TRUE(f.has_value());
  if (!f) return {};
  const uint64_t n = *(*f)->size();
  if (n == 0) return {};
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(size_t(n))));
  Completion c = *(*f)->pread(0, Completion::new_read(buf, nullptr));
  EXPECT_TRUE(mem.wait_for_completion(c).has_value());
  auto s = buf->as_slice();
  return {s.begin(), s.end()};
}

// A database over a fault back end, set up in MVCC mode with the table the workload writes.
struct CrashDb {
  std::shared_ptr<MemoryIO> mem = std::make_shared<MemoryIO>();
  std::shared_ptr<FaultIO> io = std::make_shared<FaultIO>(mem);
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
  std::string path;

  // The registry knows a file by its path in memory: a database open at the same time as another
  // takes a path of its own.
  explicit CrashDb(const char* sync, std::string path_ = kPath, bool switch_to_mvcc = true) : path(std::move(path_)) {
    io->track_unsynced(true);
    open();
    EXPECT_EQ(exec(conn, fmt::format("PRAGMA synchronous = {}", sync)), "ok");
    EXPECT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v);"
                         "INSERT INTO t VALUES (1, 'x'), (2, 'y')"),
              "ok");
    if (switch_to_mvcc) { EXPECT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;"); }
  }
  void open() {
    DatabaseOpts opts;
    opts.vacuum = true;
    auto d = Database::open_file(io, path, OpenFlags::Create, opts);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    db = *d;
    auto c = db->connect();
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    conn = *c;
  }
  void close() {
    if (conn) conn->close();
    conn.reset();
    db.reset();
  }
};

TEST(MvccCrash, EveryWriteSyncAndTruncationOfAWorkload) {
  using Op = FaultIO::Op;
  struct Keep {
    const char* name;
    std::function<uint64_t(uint64_t)> kept;
  };
  const Keep keeps[] = {
      {"none", [](uint64_t) { return uint64_t{0}; }},
      {"half", [](uint64_t n) { return n / 2; }},
      {"all", [](uint64_t n) { return n; }},
  };
  peer::TempDir dir;
  const std::string copy = dir.path() + "/copy.db";
  for (const char* sync : {"FULL", "NORMAL"}) {
    const bool full = std::string(sync) == "FULL";
    // The states after each step, from a run without faults.
    std::vector<std::string> states;
    {
      CrashDb ref(sync);
      states.push_back(state(ref.conn));
      for (const auto& step : kSteps) {
        ASSERT_TRUE(run_step(ref.conn, step).has_value()) << step;
        states.push_back(state(ref.conn));
      }
      ref.close();
    }
    for (Op op : {Op::Write, Op::Sync, Op::Truncate}) {
      for (const Keep& keep : keeps) {
        uint64_t crashes = 0;
        for (uint64_t k = 1;; ++k) {
          SCOPED_TRACE(fmt::format("synchronous={} op={} keep={} k={}", sync, int(op), keep.name, k));
          CrashDb s(sync);
          s.io->reset_counts();
          s.io->crash_at(op, k, keep.kept);
          // `acked`: steps that answered done; `durable_from`: the state a finished checkpoint made
          // durable.
          size_t acked = 0, durable_from = 0;
          bool crashed = false;
          for (const auto& step : kSteps) {
            auto r = run_step(s.conn, step);
            crashed = s.io->crash_count() > 0;
            if (r) {
              ++acked;
              if (step == kCheckpoint) durable_from = acked;
            }
            if (crashed) break;
            ASSERT_TRUE(r.has_value()) << step << ": " << r.error().to_string();
          }
          s.close();
          if (!crashed) break;  // k is past the workload's last operation of this kind
          ++crashes;

          s.open();
          ASSERT_TRUE(s.conn);
          const std::string got = state(s.conn);
          // Under FULL every answered commit is there, and the one in flight may be; under NORMAL
          // a prefix no shorter than the last checkpoint's.
          const size_t lo = full ? acked : durable_from;
          const size_t hi = std::min(acked + 1, kSteps.size());
          bool match = false;
          for (size_t j = lo; j <= hi; ++j) match |= states[j] == got;
          EXPECT_TRUE(match) << "acked " << acked << ", recovered " << got << ", want " << states[lo] << " .. "
                             << states[hi];
          EXPECT_EQ(rows(s.conn, "PRAGMA integrity_check"), "ok;");

          // The reopened database takes writes, and its checkpoint writes a file libsqlite3 reads.
          ASSERT_EQ(exec(s.conn, "INSERT INTO t VALUES (100, 'z')"), "ok");
          const std::string t_rows = rows(s.conn, "SELECT id, v FROM t ORDER BY id");
          const std::string u_rows = rows(s.conn, "SELECT x FROM u ORDER BY x");
          ASSERT_TRUE(run_step(s.conn, kCheckpoint).has_value());
          auto bytes = file_bytes(*s.mem, kPath);
          ASSERT_GE(bytes.size(), 100u);
          EXPECT_EQ(bytes[18], 255);
          EXPECT_EQ(bytes[19], 255);
          bytes[18] = bytes[19] = 1;
          peer::write_file(copy, bytes);
          {
            peer::Db lite(copy, false);
            EXPECT_EQ(lite.rows_text("PRAGMA integrity_check"), "ok;");
            EXPECT_EQ(lite.rows_text("SELECT id, v FROM t ORDER BY id"), t_rows);
            if (u_rows.find("no such table") == std::string::npos) {
              EXPECT_EQ(lite.rows_text("SELECT x FROM u ORDER BY x"), u_rows);
            }
          }
          s.close();
        }
        EXPECT_GT(crashes, 0u) << "synchronous=" << sync << " op=" << int(op) << " keep=" << keep.name;
      }
    }
  }
}

// A crash at each write, sync and truncation of the switch into MVCC mode: the database reopens in
// WAL mode or in MVCC mode with its rows, passes integrity_check, and (again) switches and commits.
TEST(MvccCrash, SwitchIntoMvccMode) {
  using Op = FaultIO::Op;
  for (Op op : {Op::Write, Op::Sync, Op::Truncate}) {
    for (int keep = 0; keep < 3; ++keep) {
      uint64_t crashes = 0;
      for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE(fmt::format("op={} keep={} k={}", int(op), keep, k));
        CrashDb s("FULL", kPath, false);
        s.io->reset_counts();
        s.io->crash_at(op, k, [keep](uint64_t n) { return keep == 0 ? 0 : keep == 1 ? n / 2 : n; });
        const std::string mode = rows(s.conn, "PRAGMA journal_mode = 'mvcc'");
        s.close();
        if (s.io->crash_count() == 0) {
          EXPECT_EQ(mode, "mvcc;");
          break;
        }
        ++crashes;
        s.open();
        ASSERT_TRUE(s.conn);
        const std::string now = rows(s.conn, "PRAGMA journal_mode");
        EXPECT_TRUE(now == "wal;" || now == "mvcc;") << now;
        EXPECT_EQ(rows(s.conn, "SELECT id, v FROM t ORDER BY id"), "1,x;2,y;");
        EXPECT_EQ(rows(s.conn, "PRAGMA integrity_check"), "ok;");
        EXPECT_EQ(rows(s.conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
        EXPECT_EQ(exec(s.conn, "INSERT INTO t VALUES (3, 'z')"), "ok");
        s.close();
        s.open();
        ASSERT_TRUE(s.conn);
        EXPECT_EQ(rows(s.conn, "SELECT id, v FROM t ORDER BY id"), "1,x;2,y;3,z;");
        s.close();
      }
      EXPECT_GT(crashes, 0u);
    }
  }
}

// The k-th write, sync or truncation fails (without a crash) and the workload goes on; then the
// process crashes, keeping none, half or all of the unsynced writes. A commit that answered an
// error never comes back; under FULL every commit that answered done does, under NORMAL those of a
// prefix no shorter than the last finished checkpoint's.
TEST(MvccCrash, FailedOperationsNeverComeBack) {
  using Op = FaultIO::Op;
  const CompletionError err = CompletionError::IOError{IOErrorKind::Other, "test"};
  const std::function<uint64_t(uint64_t)> keeps[] = {
      [](uint64_t) { return uint64_t{0}; },
      [](uint64_t n) { return n / 2; },
      [](uint64_t n) { return n; },
  };
  // The state after running the given steps alone, without faults.
  auto expected = [](const char* sync, const std::vector<size_t>& steps) {
    CrashDb ref(sync, "ref.db");
    for (size_t i : steps) EXPECT_TRUE(run_step(ref.conn, kSteps[i]).has_value()) << kSteps[i];
    std::string out = state(ref.conn);
    ref.close();
    return out;
  };
  for (const char* sync : {"FULL", "NORMAL"}) {
    const bool full = std::string(sync) == "FULL";
    for (Op op : {Op::Write, Op::Sync, Op::Truncate}) {
      for (size_t keep = 0; keep < std::size(keeps); ++keep) {
        uint64_t failures = 0;
        for (uint64_t k = 1;; ++k) {
          SCOPED_TRACE(fmt::format("synchronous={} op={} keep={} k={}", sync, int(op), keep, k));
          CrashDb s(sync);
          s.io->reset_counts();
          s.io->fail_nth(op, k, err);
          std::vector<size_t> done;
          size_t durable_from = 0;  // steps of `done` a finished checkpoint made durable
          bool failed = false;
          for (size_t i = 0; i < kSteps.size(); ++i) {
            auto r = run_step(s.conn, kSteps[i]);
            if (!r) {
              failed = true;
              // A transaction left open by a failed COMMIT goes before the next step.
              (void)s.conn->execute("ROLLBACK");
              continue;
            }
            if (kSteps[i] == kCheckpoint) durable_from = done.size();
            else done.push_back(i);
          }
          if (!failed && s.io->count(op) < k) {
            s.close();
            break;  // k is past the workload's last operation of this kind
          }
          ++failures;
          s.io->crash_keeping(keeps[keep](s.io->unsynced_count()));
          s.close();
          s.open();
          ASSERT_TRUE(s.conn);
          const std::string got = state(s.conn);
          bool match = false;
          std::string want;
          for (size_t n = full ? done.size() : durable_from; n <= done.size(); ++n) {
            want = expected(sync, std::vector<size_t>(done.begin(), done.begin() + ptrdiff_t(n)));
            match |= want == got;
          }
          EXPECT_TRUE(match) << done.size() << " steps answered done; recovered " << got << ", want (at most) " << want;
          EXPECT_EQ(rows(s.conn, "PRAGMA integrity_check"), "ok;");
          EXPECT_EQ(exec(s.conn, "INSERT INTO t VALUES (100, 'z')"), "ok");
          s.close();
        }
        EXPECT_GT(failures, 0u);
      }
    }
  }
}

// A passive checkpoint that makes the B-trees of a table and an index and frees those of dropped
// tables while a reader's transaction stays open, then a commit into the new table: a crash at
// each write and each sync from the checkpoint on (nothing kept that was not synced, or all of
// it) loses no commit that answered done, and the reopened database passes integrity_check.
TEST(MvccCrash, EveryWriteAndSyncOfAPassiveCheckpointMakingAndFreeingTrees) {
  using Op = FaultIO::Op;
  const auto snapshot = [](const std::shared_ptr<Connection>& c) {
    return rows(c, "SELECT id, v FROM t INDEXED BY t_v") + "|" + rows(c, "SELECT a, b FROM u ORDER BY a") + "|" +
           rows(c, "SELECT count(*) FROM sqlite_schema WHERE name IN ('gone', 'tmp')");
  };
  const std::string before = "1,x;2,y;|1,p;|0;", after = "1,x;2,y;|1,p;2,q;|0;";
  for (Op op : {Op::Write, Op::Sync}) {
    for (bool keep_all : {false, true}) {
      uint64_t crashes = 0;
      for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE(fmt::format("op={} keep_all={} k={}", int(op), keep_all, k));
        auto mem = std::make_shared<MemoryIO>();
        auto io = std::make_shared<FaultIO>(mem);
        io->track_unsynced(true);
        DatabaseOpts opts;
        opts.mvcc_passive_checkpoint = true;
        std::shared_ptr<Database> db = *Database::open_file(io, kPath, OpenFlags::Create, opts);
        auto conn = *db->connect();
        auto reader = *db->connect();
        ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE TABLE gone(x);"
                             "INSERT INTO gone VALUES (7); INSERT INTO t VALUES (1, 'x')"),
                  "ok");
        ASSERT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
        ASSERT_EQ(exec(conn, "CREATE TABLE tmp(y); CREATE INDEX t_v ON t(v); CREATE TABLE u(a INTEGER PRIMARY KEY, b);"
                             "INSERT INTO u VALUES (1, 'p'); DROP TABLE tmp; DROP TABLE gone; INSERT INTO t VALUES (2, 'y')"),
                  "ok");
        ASSERT_EQ(exec(reader, "BEGIN"), "ok");
        ASSERT_EQ(rows(reader, "SELECT count(*) FROM t"), "2;");
        ASSERT_EQ(snapshot(conn), before);

        io->reset_counts();
        io->crash_at(op, k, [&](uint64_t n) { return keep_all ? n : 0; });
        const std::string checkpointed = rows(conn, "PRAGMA wal_checkpoint(PASSIVE)");
        if (io->crash_count() == 0) { EXPECT_EQ(checkpointed, "0,0,0;") << "the checkpoint went on beside the reader"; }
        const bool acked = io->crash_count() == 0 && exec(conn, "INSERT INTO u VALUES (2, 'q')") == "ok";
        const bool crashed = io->crash_count() > 0;
        reader->close();
        conn->close();
        reader.reset();
        conn.reset();
        db.reset();
        if (!crashed) break;  // k is past the last operation of this kind
        ++crashes;

        db = *Database::open_file(io, kPath, OpenFlags::None, opts);
        conn = *db->connect();
        const std::string got = snapshot(conn);
        EXPECT_TRUE(got == after || (!acked && got == before)) << got;
        EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), "ok;");
        EXPECT_EQ(exec(conn, "INSERT INTO u VALUES (3, 'r')"), "ok");
        conn->close();
      }
      EXPECT_GT(crashes, 0u);
    }
  }
}

// A checkpoint cut off right after its pager commit leaves its pages in the write-ahead log only.
// The next open copies them into the database file and empties the write-ahead log before it
// replays the logical log, so the file alone (as libsqlite3 reads it) holds every row. A crash at
// each write, sync and truncation of that open (nothing kept that was not synced, or all of it)
// loses nothing either: the open after it finishes the work.
TEST(MvccCrash, OpenFinishesACheckpointCutOffAfterItsPagerCommit) {
  using Op = FaultIO::Op;
  const std::vector<std::string> steps = {"INSERT INTO t VALUES (10, 'a'), (11, 'b')", "CREATE TABLE u(x)",
                                          "INSERT INTO u VALUES (1), (2)", "DELETE FROM t WHERE id = 1"};
  const std::string want = "2,y;10,a;11,b;|1;2;";
  peer::TempDir dir;
  const std::string copy = dir.path() + "/copy.db";
  // The workload, then a checkpoint crashing at its k-th write with nothing unsynced kept.
  auto interrupted = [&](uint64_t k) {
    auto s = std::make_unique<CrashDb>("FULL");
    for (const auto& step : steps) EXPECT_EQ(exec(s->conn, step), "ok") << step;
    s->io->reset_counts();
    s->io->crash_at(Op::Write, k, [](uint64_t) { return uint64_t{0}; });
    (void)run_step(s->conn, kCheckpoint);
    s->close();
    return s;
  };
  // The first write after the pager commit's sync: the write-ahead log then holds frames beyond
  // its 32-byte header, the commit's.
  uint64_t cut = 0;
  for (uint64_t k = 1; k < 500 && !cut; ++k) {
    auto s = interrupted(k);
    ASSERT_GT(s->io->crash_count(), 0u) << "the checkpoint ended before its pager commit was copied";
    if (file_bytes(*s->mem, std::string(kPath) + "-wal").size() > 32) cut = k;
  }
  ASSERT_GT(cut, 0u);
  {
    auto s = interrupted(cut);
    s->open();
    ASSERT_TRUE(s->conn);
    EXPECT_TRUE(file_bytes(*s->mem, std::string(kPath) + "-wal").empty());
    EXPECT_EQ(state(s->conn), want);
    auto bytes = file_bytes(*s->mem, kPath);
    ASSERT_GE(bytes.size(), 100u);
    bytes[18] = bytes[19] = 1;
    peer::write_file(copy, bytes);
    peer::Db lite(copy, false);
    EXPECT_EQ(lite.rows_text("PRAGMA integrity_check"), "ok;");
    EXPECT_EQ(lite.rows_text("SELECT id, v FROM t ORDER BY id") + "|" + lite.rows_text("SELECT x FROM u ORDER BY x"),
              want);
    s->close();
  }
  for (Op op : {Op::Write, Op::Sync, Op::Truncate}) {
    for (bool keep_all : {false, true}) {
      uint64_t crashes = 0;
      for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE(fmt::format("op={} keep_all={} k={}", int(op), keep_all, k));
        auto s = interrupted(cut);
        const uint64_t before = s->io->crash_count();
        s->io->reset_counts();
        s->io->crash_at(op, k, [&](uint64_t n) { return keep_all ? n : 0; });
        if (auto d = Database::open_file(s->io, kPath, OpenFlags::None)) {
          if (auto c = (*d)->connect()) (*c)->close();
        }
        s->io->clear_faults();
        if (s->io->crash_count() == before) break;  // k is past the open's last operation of this kind
        ++crashes;
        s->open();
        ASSERT_TRUE(s->conn);
        EXPECT_EQ(state(s->conn), want);
        EXPECT_EQ(rows(s->conn, "PRAGMA integrity_check"), "ok;");
        EXPECT_TRUE(file_bytes(*s->mem, std::string(kPath) + "-wal").empty());
        EXPECT_EQ(exec(s->conn, "INSERT INTO t VALUES (100, 'z')"), "ok");
        s->close();
      }
      EXPECT_GT(crashes, 0u);
    }
  }
}

// VACUUM under MVCC keeps the store's metadata table, so the checkpoint that later gives B-trees
// to tables and indexes made after the VACUUM records how far the file holds the log. A crash at
// each write of that checkpoint (the unsynced writes lost, half kept or all kept), run by each of
// the callers that step it (the connection, PRAGMA wal_checkpoint, and the commit that fills the
// log, whose own row then survives once the commit answered done) loses no commit: the reopened
// database holds every row, passes integrity_check, and checkpoints again into a file libsqlite3
// reads back with the same rows.
TEST(MvccCrash, EveryWriteOfACheckpointAfterVacuumMakingTrees) {
  using Op = FaultIO::Op;
  const std::vector<std::string> before_vacuum = {
      "INSERT INTO t VALUES (10, 'a'), (11, 'b')", "CREATE TABLE old(x TEXT); CREATE INDEX old_x ON old(x)",
      "INSERT INTO old VALUES ('p'), ('q')", "DELETE FROM t WHERE id = 1", kCheckpoint, "VACUUM"};
  const std::vector<std::string> after_vacuum = {
      "CREATE TABLE n(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX n_b ON n(b)",
      "INSERT INTO n VALUES (1, 'one'), (2, 'two'), (3, 'three')",
      "CREATE TABLE m(k TEXT UNIQUE, w); CREATE INDEX m_w ON m(w)",
      "INSERT INTO m VALUES ('x', 1), ('y', 2); UPDATE t SET v = 'V' WHERE id = 10",
      "INSERT INTO old VALUES ('r')"};
  const auto snapshot = [](const std::shared_ptr<Connection>& c) {
    return rows(c, "SELECT id, v FROM t ORDER BY id") + "|" + rows(c, "SELECT x FROM old INDEXED BY old_x") + "|" +
           rows(c, "SELECT a, b FROM n INDEXED BY n_b") + "|" + rows(c, "SELECT k, w FROM m INDEXED BY m_w");
  };
  const std::string want = "2,y;10,V;11,b;|p;q;r;|1,one;3,three;2,two;|x,1;y,2;";
  const std::string meta = "SELECT count(*) FROM sqlite_schema WHERE name = '__vantu_internal_mvcc_meta'";
  peer::TempDir dir;
  const std::string copy = dir.path() + "/copy.db";
  const std::function<uint64_t(uint64_t)> keeps[] = {
      [](uint64_t) { return uint64_t{0}; },
      [](uint64_t n) { return n / 2; },
      [](uint64_t n) { return n; },
  };
  enum class Caller { Connection, Pragma, Commit };
  const std::string commit_row = "INSERT INTO n VALUES (9, 'nine')";
  // `lost`: instead of the VACUUM, the file loses its metadata table (dropped by another program):
  // the next open makes it again.
  auto prepare = [&](CrashDb& s, bool lost) {
    for (const auto& step : before_vacuum) {
      if (lost && step == "VACUUM") continue;
      ASSERT_TRUE(run_step(s.conn, step).has_value()) << step;
    }
    if (!lost) {
      ASSERT_EQ(rows(s.conn, meta), "1;") << "VACUUM kept the metadata table";
      return;
    }
    s.close();
    auto bytes = file_bytes(*s.mem, kPath);
    ASSERT_GE(bytes.size(), 100u);
    bytes[18] = bytes[19] = 1;
    peer::write_file(copy, bytes);
    {
      peer::Db lite(copy, false);
      lite.exec("DROP TABLE __vantu_internal_mvcc_meta");
    }
    bytes = peer::read_file(copy);
    bytes[18] = bytes[19] = 255;
    peer::put_file(*s.io, kPath, bytes);
    s.open();
    ASSERT_TRUE(s.conn);
    ASSERT_EQ(rows(s.conn, meta), "1;") << "the open made the metadata table again";
  };
  struct Run {
    Caller caller;
    bool lost;
  } runs[] = {{Caller::Connection, false}, {Caller::Pragma, false}, {Caller::Commit, false}, {Caller::Connection, true}};
  for (const Run& run : runs) {
    const Caller caller = run.caller;
    for (size_t keep = 0; keep < std::size(keeps); ++keep) {
      uint64_t crashes = 0;
      for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE(fmt::format("caller={} lost={} keep={} k={}", int(caller), run.lost, keep, k));
        CrashDb s("FULL");
        prepare(s, run.lost);
        if (HasFatalFailure()) return;
        for (const auto& step : after_vacuum) ASSERT_TRUE(run_step(s.conn, step).has_value()) << step;
        ASSERT_EQ(snapshot(s.conn), want);
        if (caller == Caller::Commit) {
          ASSERT_EQ(exec(s.conn, "PRAGMA mvcc_checkpoint_threshold = 1"), "ok");
        }
        s.io->reset_counts();
        s.io->crash_at(Op::Write, k, keeps[keep]);
        bool answered = false;  // the checkpoint (or the commit that ran it) answered done
        switch (caller) {
          case Caller::Connection: answered = run_step(s.conn, kCheckpoint).has_value(); break;
          case Caller::Pragma: answered = rows(s.conn, "PRAGMA wal_checkpoint(TRUNCATE)") == "0,0,0;"; break;
          case Caller::Commit: answered = exec(s.conn, commit_row) == "ok"; break;
        }
        const bool crashed = s.io->crash_count() > 0;
        s.close();
        if (!crashed) {
          EXPECT_TRUE(answered);
          break;  // k is past the checkpoint's last write
        }
        ++crashes;
        s.open();
        ASSERT_TRUE(s.conn);
        EXPECT_EQ(rows(s.conn, meta), "1;");
        const std::string got = snapshot(s.conn);
        const std::string with_commit = "2,y;10,V;11,b;|p;q;r;|9,nine;1,one;3,three;2,two;|x,1;y,2;";
        if (caller == Caller::Commit && answered) {
          EXPECT_EQ(got, with_commit) << "the commit answered done";
        } else if (caller == Caller::Commit) {
          EXPECT_TRUE(got == want || got == with_commit) << got;
        } else {
          EXPECT_EQ(got, want);
        }
        EXPECT_EQ(rows(s.conn, "PRAGMA integrity_check"), "ok;");
        // The log can be emptied again, into a file libsqlite3 reads with the same rows.
        ASSERT_EQ(exec(s.conn, "INSERT INTO n VALUES (4, 'four')"), "ok");
        auto again = run_step(s.conn, kCheckpoint);
        ASSERT_TRUE(again.has_value()) << again.error().to_string();
        const std::string t_rows = rows(s.conn, "SELECT id, v FROM t ORDER BY id");
        const std::string n_rows = rows(s.conn, "SELECT a, b FROM n ORDER BY a");
        EXPECT_TRUE(n_rows == "1,one;2,two;3,three;4,four;" || n_rows == "1,one;2,two;3,three;4,four;9,nine;") << n_rows;
        auto bytes = file_bytes(*s.mem, kPath);
        ASSERT_GE(bytes.size(), 100u);
        bytes[18] = bytes[19] = 1;
        peer::write_file(copy, bytes);
        {
          peer::Db lite(copy, false);
          EXPECT_EQ(lite.rows_text("PRAGMA integrity_check"), "ok;");
          EXPECT_EQ(lite.rows_text("SELECT id, v FROM t ORDER BY id"), t_rows);
          EXPECT_EQ(lite.rows_text("SELECT a, b FROM n ORDER BY a"), n_rows);
          EXPECT_EQ(lite.rows_text("SELECT k, w FROM m ORDER BY k"), "x,1;y,2;");
        }
        s.close();
      }
      EXPECT_GT(crashes, 2u);
    }
  }
}

}  // namespace
}  // namespace vantu::core
