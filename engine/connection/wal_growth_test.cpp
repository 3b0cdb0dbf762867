// The log under a steady read load: writers commit small transactions while readers read without
// pause, in threads of one process and in two processes sharing the log through the coordination
// file. The log must be started again from its beginning once its frames are all copied back and
// no reader uses them, so its largest size stays within a small multiple of the frames written
// between two automatic checkpoints; every writer keeps committing and no commit is lost.
//
// Each run lasts a fixed time (a budget, not a measurement): what it checks is the log's largest
// size, the writers' progress and the rows, never how fast anything went.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/storage/wal/shm_file.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using namespace test_sql;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPage = 1024;
// Frames an automatic checkpoint lets wait before it copies them (the log's own default).
constexpr uint64_t kCheckpointFrames = 1000;
// The largest log allowed: a few times the frames written between two automatic checkpoints.
constexpr uint64_t kMaxLogBytes = 32 + 4 * kCheckpointFrames * (kPage + 24);

uint64_t size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// Busy: the write lock or a snapshot was taken by another connection; tried again.
bool busy(const std::string& outcome) {
  return outcome.find("busy") != std::string::npos || outcome.find("locked") != std::string::npos;
}

// What one process's load did.
struct Tally {
  std::vector<uint64_t> commits;       // per writer
  std::vector<uint64_t> late_commits;  // per writer, in the second half of the run
  uint64_t reads = 0;
  uint64_t max_log = 0;
  std::string failure;  // the first unexpected outcome
};

// Writers insert rows (w, n) with n counting each writer's commits from 1; readers count rows.
// Every outcome but success and Busy is a failure. Runs for `budget`.
Tally run_load(const std::string& path, bool multiprocess, int process, int writers, int readers,
               std::chrono::milliseconds budget) {
  Tally t;
  t.commits.assign(size_t(writers), 0);
  t.late_commits.assign(size_t(writers), 0);
  DatabaseOpts opts;
  opts.multiprocess_wal = multiprocess;
  auto db = open_db(path, opts);
  if (!db) {
    t.failure = "open failed";
    return t;
  }
  std::atomic<bool> stop{false};
  std::mutex failure_lock;
  auto fail = [&](std::string what) {
    std::lock_guard g(failure_lock);
    if (t.failure.empty()) t.failure = std::move(what);
  };
  const auto start = Clock::now();
  const auto half = start + budget / 2;
  std::vector<std::thread> threads;
  std::atomic<uint64_t> reads{0};
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      auto conn = connect(db);
      if (!conn || exec(conn, "PRAGMA synchronous = OFF") != "ok") return fail("writer connect");
      const int id = process * 100 + w;
      uint64_t n = 0;
      while (!stop.load()) {
        const std::string r =
            exec(conn, fmt::format("INSERT INTO t(w, n, pad) VALUES ({}, {}, randomblob(200))", id, n + 1));
        if (r == "ok") {
          ++n;
          if (Clock::now() >= half) ++t.late_commits[size_t(w)];
        } else if (busy(r)) {
          std::this_thread::yield();
        } else {
          return fail("writer: " + r);
        }
      }
      t.commits[size_t(w)] = n;
    });
  }
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      auto conn = connect(db);
      if (!conn) return fail("reader connect");
      while (!stop.load()) {
        const std::string got = rows(conn, "SELECT count(*) FROM t");
        if (!got.empty() && got.back() == ';') reads.fetch_add(1);
        else if (!busy(got)) return fail("reader: " + got);
      }
    });
  }
  while (Clock::now() - start < budget) {
    t.max_log = std::max(t.max_log, size_or_zero(path + "-wal"));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  for (auto& th : threads) th.join();
  t.max_log = std::max(t.max_log, size_or_zero(path + "-wal"));
  t.reads = reads.load();
  return t;
}

void create_table(const std::string& path, bool multiprocess) {
  DatabaseOpts opts;
  opts.multiprocess_wal = multiprocess;
  auto conn = connect(open_db(path, opts));
  ASSERT_TRUE(conn);
  ASSERT_EQ(exec(conn, fmt::format("PRAGMA page_size = {}", kPage)), "ok");
  ASSERT_EQ(exec(conn, "PRAGMA journal_mode = WAL"), "ok");
  ASSERT_EQ(exec(conn, "CREATE TABLE t(w INTEGER, n INTEGER, pad BLOB, PRIMARY KEY (w, n))"), "ok");
}

// Every writer's commits are there, each once, and nothing else; libsqlite3 finds the file sound.
void expect_rows(const std::string& path, const std::vector<std::pair<int, uint64_t>>& commits) {
  peer::Db lite(path, true);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
  uint64_t total = 0;
  for (auto [id, n] : commits) {
    total += n;
    auto got = lite.rows(
        fmt::format("SELECT count(*), coalesce(min(n), 0), coalesce(max(n), 0) FROM t WHERE w = {}", id));
    EXPECT_EQ(got[0][0].i, int64_t(n)) << "writer " << id;
    if (n > 0) {
      EXPECT_EQ(got[0][1].i, 1) << "writer " << id;
      EXPECT_EQ(got[0][2].i, int64_t(n)) << "writer " << id;
    }
  }
  EXPECT_EQ(lite.rows("SELECT count(*) FROM t")[0][0].i, int64_t(total));
}

void expect_progress(const Tally& t, const std::string& who) {
  EXPECT_EQ(t.failure, "") << who;
  for (size_t w = 0; w < t.commits.size(); ++w) {
    EXPECT_GT(t.late_commits[w], 0u) << who << " writer " << w << " stopped committing (" << t.commits[w]
                                     << " commits)";
  }
  EXPECT_GT(t.reads, 0u) << who;
  uint64_t commits = 0;
  for (uint64_t c : t.commits) commits += c;
  EXPECT_LE(t.max_log, kMaxLogBytes) << who << ": the log grew to " << t.max_log << " bytes after " << commits
                                     << " commits";
}

TEST(WalGrowth, ThreadsOfOneProcessKeepTheLogSmall) {
  struct Case {
    const char* name;
    bool multiprocess;
    int writers, readers;
  } cases[] = {
      {"one writer, one reader", false, 1, 1},
      {"two writers, two readers", false, 2, 2},
      {"one writer, one reader, coordination file", true, 1, 1},
      {"two writers, two readers, coordination file", true, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer::TempDir dir;
    const std::string path = dir.path() + "/g.db";
    create_table(path, c.multiprocess);
    const Tally t = run_load(path, c.multiprocess, 0, c.writers, c.readers, std::chrono::milliseconds(1000));
    expect_progress(t, c.name);
    std::vector<std::pair<int, uint64_t>> commits;
    for (int w = 0; w < c.writers; ++w) commits.push_back({w, t.commits[size_t(w)]});
    expect_rows(path, commits);
  }
}

// The coordination file's frame index is full (made small here) while a reader holds a snapshot
// that keeps the log from being copied back: the writer's process answers from its own frame cache
// from then on, so commits go on and every reader of the process reads them; once the reader has
// gone the log is copied and started again, and the index is in use again.
TEST(WalGrowth, AFullFrameIndexNeverStopsTheWriters) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/g.db";
  create_table(path, true);
  DatabaseOpts opts;
  opts.multiprocess_wal = true;
  auto db = open_db(path, opts);
  ASSERT_TRUE(db && db->wal_coordination());
  const auto& index = db->wal_coordination();
  index->limit_index_for_testing(3000);  // more than a log holds between two restarts here
  auto writer = connect(db);
  auto pinning = connect(db);
  auto reader = connect(db);
  ASSERT_TRUE(writer && pinning && reader);
  ASSERT_EQ(exec(writer, "PRAGMA synchronous = OFF"), "ok");
  ASSERT_EQ(exec(writer, "INSERT INTO t(w, n, pad) VALUES (0, 1, randomblob(200))"), "ok");
  ASSERT_EQ(exec(pinning, "BEGIN"), "ok");
  ASSERT_EQ(rows(pinning, "SELECT count(*) FROM t"), "1;");
  uint64_t n = 1;
  // One more row committed, and every hundredth read back by another connection.
  auto commit_row = [&]() -> ::testing::AssertionResult {
    const std::string r = exec(writer, fmt::format("INSERT INTO t(w, n, pad) VALUES (0, {}, randomblob(200))", n + 1));
    if (r != "ok")
      return ::testing::AssertionFailure() << "commit " << n + 1 << " (frame index overflowed: "
                                           << index->index_overflowed() << "): " << r;
    ++n;
    if (n % 100 == 0 && rows(reader, "SELECT count(*), max(n) FROM t") != fmt::format("{},{};", n, n))
      return ::testing::AssertionFailure() << "a reader after commit " << n << ": "
                                           << rows(reader, "SELECT count(*), max(n) FROM t");
    return ::testing::AssertionSuccess();
  };
  for (int i = 0; i < 5000 && !index->index_overflowed(); ++i) ASSERT_TRUE(commit_row());
  ASSERT_TRUE(index->index_overflowed()) << "the index never filled";
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(commit_row());
  EXPECT_EQ(rows(pinning, "SELECT count(*) FROM t"), "1;") << "the pinned snapshot";
  ASSERT_EQ(exec(pinning, "COMMIT"), "ok");
  const uint32_t pinned_generation = index->snapshot().checkpoint_seq;
  for (int i = 0; i < 3000 && index->snapshot().checkpoint_seq == pinned_generation; ++i) ASSERT_TRUE(commit_row());
  ASSERT_NE(index->snapshot().checkpoint_seq, pinned_generation) << "the log was never started again";
  EXPECT_FALSE(index->index_overflowed());
  EXPECT_LT(index->index_len(), 10u);
  EXPECT_EQ(rows(reader, "SELECT count(*), max(n) FROM t"), fmt::format("{},{};", n, n));
  writer.reset();
  pinning.reset();
  reader.reset();
  db.reset();
  expect_rows(path, {{0, n}});
}

// Two processes, each with a writer and a reader, share the log through the coordination file. The
// child is forked before anything is opened and reports its tally through a pipe; alarm() bounds it.
TEST(WalGrowth, TwoProcessesKeepTheLogSmall) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/g.db";
  create_table(path, true);
  int pipe_fd[2];
  ASSERT_EQ(::pipe(pipe_fd), 0);
  const auto budget = std::chrono::milliseconds(1000);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fd[0]);
    ::alarm(60);
    const Tally t = run_load(path, true, 1, 1, 1, budget);
    const uint64_t words[4] = {t.commits[0], t.late_commits[0], t.reads, t.max_log};
    const int ok = t.failure.empty() ? 0 : 3;
    (void)!::write(pipe_fd[1], words, sizeof words);
    if (!t.failure.empty()) (void)!::write(pipe_fd[1], t.failure.data(), t.failure.size());
    ::close(pipe_fd[1]);
    ::_exit(ok);
  }
  ::close(pipe_fd[1]);
  const Tally mine = run_load(path, true, 0, 1, 1, budget);
  uint64_t words[4] = {};
  std::string child_failure;
  {
    size_t got = 0;
    while (got < sizeof words) {
      const ssize_t n = ::read(pipe_fd[0], reinterpret_cast<char*>(words) + got, sizeof words - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fd[0], buf, sizeof buf)) > 0;) child_failure.append(buf, size_t(n));
    ::close(pipe_fd[0]);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was stopped by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << child_failure;
  Tally child;
  child.commits = {words[0]};
  child.late_commits = {words[1]};
  child.reads = words[2];
  child.max_log = words[3];
  expect_progress(mine, "parent");
  expect_progress(child, "child");
  expect_rows(path, {{0, mine.commits[0]}, {100, child.commits[0]}});
}

}  // namespace
}  // namespace vantu::core
