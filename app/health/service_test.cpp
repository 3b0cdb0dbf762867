#include "app/health/service.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/health/job_control.hpp"
#include "app/health/test_support.hpp"
#include "app/sessions/local_file.hpp"
#include "app/sessions/test_support.hpp"

namespace veldorn::health {
namespace {

using namespace testing;
using sessions::testing::read_bytes;
using sessions::testing::sqlite_exec;
using sessions::testing::TempDir;

// libsqlite3's answer to a statement: every row's first column, then the error text if it failed.
std::vector<std::string> sqlite_answer(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* t = sqlite3_column_text(st, i);
      line += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out.push_back(line);
    rc = SQLITE_OK;
  }
  if (rc != SQLITE_DONE) out.push_back(sqlite3_errmsg(db));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

void poke(const std::string& path, long offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class HealthServiceTest : public ::testing::Test {
 protected:
  HealthServiceTest() {
    HealthServiceOptions options;
    options.clock = clock;
    options.start_latency_worker = false;
    options.permit_wait_ms = 200;
    service.emplace(db.connector(), manager, options);
  }
  std::string open(const std::string& path, bool mvcc = false) {
    sessions::SavedConnection c;
    c.id = kConnectionId;
    c.display_name = "db";
    c.local_path = path;
    c.mvcc_enabled = mvcc;
    auto r = sessions::block_on(manager.open_or_get_session(c, std::nullopt));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? r->summary.session_id : "";
  }
  std::shared_ptr<const sessions::LocalFileAdapter> adapter(const std::string& id) {
    return std::dynamic_pointer_cast<const sessions::LocalFileAdapter>(manager.get_session(id)->adapter);
  }
  // Writes through the session's own engine: the file is locked against every other open of it.
  void session_exec(const std::string& id, const std::string& sql) {
    auto conn = sessions::block_on(adapter(id)->connect());
    ASSERT_TRUE(conn);
    auto done = sessions::block_on(conn->execute_batch(sql));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  std::string events(const char* table) {
    auto rows = db.rows(std::string("SELECT outcome, coalesce(error_code, '-') FROM ") + table + " ORDER BY rowid");
    std::string out;
    for (auto& r : rows) out += (out.empty() ? "" : ";") + r;
    return out;
  }

  TempDir dir;
  HealthDb db;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  sessions::DatabaseSessionManager manager;
  std::optional<DatabaseHealthService> service;
};

// Runs one statement on an engine connection to its end; false when it fails.
asio::awaitable<bool> run_sql(vantu::Connection c, std::string sql) {
  auto rows = co_await c.query(sql);
  if (!rows) co_return false;
  while (true) {
    auto row = co_await rows->next();
    if (!row || !*row) co_return row.has_value();
  }
}

TEST_F(HealthServiceTest, SnapshotReadsWithoutChangingTheDatabase) {
  const std::string path = dir.file("wal.db");
  sqlite_exec(path, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);");
  const std::string before = read_bytes(path);
  const std::string id = open(path);
  auto s = service->get_snapshot(id);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->journal_mode.value, "wal");
  EXPECT_EQ(s->page_size.value, 4096u);
  EXPECT_EQ(s->logical_bytes.value, *s->page_count.value * 4096);
  EXPECT_EQ(s->partial_errors, std::vector<HealthPartialError>{});
  EXPECT_EQ(read_bytes(path), before);

  // A second refresh collects again; the file's size follows it.
  session_exec(id, "INSERT INTO t SELECT randomblob(5000) FROM t;");
  auto again = service->get_snapshot(id);
  ASSERT_TRUE(again);
  EXPECT_GT(*again->page_count.value, *s->page_count.value);
}

TEST_F(HealthServiceTest, SamplesOncePerMinuteAndAnswersNotFoundForAGoneFile) {
  const std::string path = dir.file("a.db");
  sqlite_exec(path, "CREATE TABLE t(x)");
  const std::string id = open(path);
  ASSERT_TRUE(service->record_sample(id).value());
  EXPECT_FALSE(service->record_sample(id).value());  // within the minute: no new sample
  clock->advance(60000);
  ASSERT_TRUE(service->record_sample(id).value());
  EXPECT_EQ(db.rows("SELECT snapshot_state, journal_mode FROM database_health_samples"),
            std::vector<std::string>(1, R"(Text("complete")|Text("wal"))"));  // the same minute of the wall clock

  std::filesystem::remove(path);
  auto gone = service->get_snapshot(id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "not-found");
  EXPECT_EQ(gone.error().display(), "The database source file is no longer available for this session.");
  auto blank = service->get_snapshot("  ");
  EXPECT_EQ(blank.error().display(), "Database session id is required.");
}

TEST_F(HealthServiceTest, IntegrityResultsMatchSqliteOnDamagedFiles) {
  struct Case {
    const char* name;
    const char* kind;
    std::function<void(const std::string&)> damage;
    IntegrityCheckStatus status;
  } cases[] = {
      {"healthy", "integrity_check", [](const std::string&) {}, IntegrityCheckStatus::Passed},
      // SQLite reports the page's error as a row and then fails with "database disk image is
      // malformed"; the engine's check stops at the damaged page, so only that last text is shared.
      {"table page type", "quick_check", [](const std::string& p) { poke(p, 4096, "\x07"); },
       IntegrityCheckStatus::Failed},
      {"index page type", "integrity_check", [](const std::string& p) { poke(p, 2 * 4096, "\x07"); },
       IntegrityCheckStatus::Failed},
      {"index entry changed", "integrity_check",
       [](const std::string& p) {
         // The last cell of the index's leaf page (page 3) holds "v199"; change its text.
         std::string bytes = read_bytes(p);
         const size_t at = bytes.find("v199", 2 * 4096);
         poke(p, static_cast<long>(at), "w199");
       },
       IntegrityCheckStatus::ProblemsFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".db");
    sqlite_exec(path, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b);"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 199)"
                      " INSERT INTO t SELECT i, 'v' || i FROM n;");
    c.damage(path);
    std::vector<std::string> expected = sqlite_answer(path, std::string("PRAGMA ") + c.kind + "(101)");
    if (c.status == IntegrityCheckStatus::Failed) {
      ASSERT_EQ(expected.back(), "database disk image is malformed");
      expected.erase(expected.begin(), expected.end() - 1);
    }
    const std::string id = open(path);
    auto r = service->run_integrity_check(
        {id, std::string(c.kind) == "quick_check" ? IntegrityCheckKind::Quick : IntegrityCheckKind::Full});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, c.status);
    if (c.status == IntegrityCheckStatus::Failed) {
      EXPECT_EQ(r->error_code, "row-read-error");
    }
    EXPECT_EQ(r->status == IntegrityCheckStatus::Passed ? std::vector<std::string>{"ok"} : r->messages, expected);
    manager.close_session(id);
  }
  EXPECT_EQ(events("database_integrity_events"), R"(Text("passed")|Text("-");Text("failed")|Text("row-read-error");)"
                                                 R"(Text("failed")|Text("row-read-error");Text("problems-found")|Text("-"))");
}

TEST_F(HealthServiceTest, AStoppedCheckEndsAndSaysWhy) {
  const std::string path = dir.file("large.db");
  sqlite_exec(path, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b);"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)"
                    " INSERT INTO t SELECT i, printf('%.200c', 'x') || i FROM n;");
  const std::string id = open(path);
  auto before = service->get_snapshot(id);
  ASSERT_TRUE(before);
  // While the check holds the session's permit, a refresh waits briefly and answers the last snapshot.
  auto running = std::async(std::launch::async, [&] { return service->run_integrity_check({id, IntegrityCheckKind::Full}); });
  while (!service->health_job_running(id)) std::this_thread::yield();
  auto during = service->get_snapshot(id);
  ASSERT_TRUE(during);
  EXPECT_EQ(*during, *before);
  // Another job is refused while the check runs, and the refusal is not recorded.
  auto refused = service->run_integrity_check({id, IntegrityCheckKind::Quick});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "health-job-active");
  // A cancel that reaches the running check.
  EXPECT_TRUE(service->cancel_health_job(id).value());
  auto r = running.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, IntegrityCheckStatus::Failed);
  EXPECT_EQ(r->error_code, "cancelled");
  EXPECT_EQ(r->messages, std::vector<std::string>{"The integrity check was cancelled."});
  EXPECT_FALSE(service->health_job_running(id));
  EXPECT_EQ(events("database_integrity_events"), R"(Text("failed")|Text("cancelled"))");
}

TEST_F(HealthServiceTest, ACheckStopsAtItsDeadline) {
  const std::string path = dir.file("deadline.db");
  sqlite_exec(path, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b);"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)"
                    " INSERT INTO t SELECT i, printf('%.200c', 'x') || i FROM n;");
  const std::string id = open(path);
  HealthServiceOptions options;
  options.clock = clock;
  options.start_latency_worker = false;
  options.integrity_deadline_ms = 0;
  DatabaseHealthService strict(db.connector(), manager, options);
  auto r = strict.run_integrity_check({id, IntegrityCheckKind::Full});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error_code, "timed-out");
  EXPECT_EQ(r->messages, std::vector<std::string>{"The integrity check was stopped at its time limit."});
}

TEST_F(HealthServiceTest, WalCheckpointWithAPinnedReaderIsPartial) {
  const std::string path = dir.file("wal.db");
  sqlite_exec(path, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x);");
  const std::string id = open(path);
  auto pre = service->checkpoint_preflight(id);
  ASSERT_TRUE(pre) << pre.error().display();
  EXPECT_EQ(pre->requested_mode, CheckpointMode::Passive);
  EXPECT_FALSE(pre->confirmation_required);
  EXPECT_FALSE(pre->confirmation_token);

  // A reader of this process holds its snapshot while a writer adds frames after it.
  auto a = adapter(id);
  auto reader = sessions::block_on(a->connect_for_health(true)).value();
  auto writer = sessions::block_on(a->connect_for_health(false)).value();
  ASSERT_TRUE(sessions::block_on(run_sql(writer, "INSERT INTO t VALUES (1)")));
  ASSERT_TRUE(sessions::block_on(run_sql(reader, "BEGIN")));
  ASSERT_TRUE(sessions::block_on(run_sql(reader, "SELECT count(*) FROM t")));
  ASSERT_TRUE(sessions::block_on(run_sql(writer, "INSERT INTO t VALUES (2)")));
  auto partial = service->run_checkpoint({id, "stale token is ignored"});
  ASSERT_TRUE(partial) << partial.error().display();
  EXPECT_EQ(partial->outcome, CheckpointOutcome::PartialBusy);
  EXPECT_LT(partial->checkpointed, partial->log);
  ASSERT_TRUE(sessions::block_on(run_sql(reader, "COMMIT")));
  auto done = service->run_checkpoint({id, std::nullopt});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, CheckpointOutcome::Completed);
  EXPECT_EQ(done->checkpointed, done->log);
  EXPECT_EQ(events("database_maintenance_events"), R"(Text("partial-busy")|Text("-");Text("completed")|Text("-"))");
}

TEST_F(HealthServiceTest, RollbackFilesAreCheckpointedOnceTheSessionRunsThemInWal) {
  const std::string path = dir.file("rollback.db");
  sqlite_exec(path, "CREATE TABLE t(x)");
  // SQLite answers (0, -1, -1) for a WAL checkpoint of a rollback-journal database.
  EXPECT_EQ(sqlite_answer(path, "PRAGMA wal_checkpoint(PASSIVE)"), std::vector<std::string>{"0|-1|-1"});
  const std::string id = open(path);
  // The engine opens a rollback-journal file in WAL mode (header bytes 18 and 19 become 2): the
  // session's checkpoint is a passive one that completes.
  EXPECT_EQ(read_bytes(path).substr(18, 2), std::string("\x02\x02", 2));
  auto pre = service->checkpoint_preflight(id);
  ASSERT_TRUE(pre) << pre.error().display();
  EXPECT_EQ(pre->active_journal_mode, "wal");
  auto r = service->run_checkpoint({id, std::nullopt});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->outcome, CheckpointOutcome::Completed);
  EXPECT_EQ(r->busy, 0u);
  EXPECT_EQ(r->checkpointed, r->log);
}

TEST(CheckpointConfirmation, TokensAreUsedOnceAndExpire) {
  std::optional<CheckpointConfirmation> slot = CheckpointConfirmation{"tok-2", 1000};
  struct Step {
    std::optional<std::string> token;
    uint64_t now;
    const char* refusal;  // nullptr: the run goes on
    bool slot_after;
  } steps[] = {
      {std::nullopt, 0, "A current MVCC checkpoint confirmation token is required.", true},
      {"   ", 0, "A current MVCC checkpoint confirmation token is required.", true},
      {"tok-1", 0, "The MVCC checkpoint confirmation does not match this session.", true},
      {"tok-22", 0, "The MVCC checkpoint confirmation does not match this session.", true},
      {"  tok-2 ", 999, nullptr, false},
      {"tok-2", 999, "The MVCC checkpoint confirmation is missing or no longer current.", false},
  };
  for (const auto& s : steps) {
    auto r = consume_confirmation(slot, s.token, s.now);
    EXPECT_EQ(r ? r->display() : "", s.refusal ? s.refusal : "") << s.token.value_or("(none)");
    if (r) {
      EXPECT_EQ(r->code(), "invalid-input");
    }
    EXPECT_EQ(slot.has_value(), s.slot_after);
  }
  slot = CheckpointConfirmation{"tok-3", 1000};
  EXPECT_EQ(consume_confirmation(slot, "tok-3", 1000)->display(), "The MVCC checkpoint confirmation expired. Run preflight again.");
  EXPECT_FALSE(slot);
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

TEST_F(HealthServiceTest, MvccSessionCheckpointsAfterConfirmation) {
  const std::string path = dir.file("mvcc.db");
  sqlite_exec(path, "CREATE TABLE t(x)");
  const std::string id = open(path, true);
  // The session runs the file in MVCC: its checkpoint truncates and needs the preflight's token.
  auto pre = service->checkpoint_preflight(id);
  ASSERT_TRUE(pre) << pre.error().display();
  EXPECT_EQ(pre->active_journal_mode, "mvcc");
  EXPECT_TRUE(pre->confirmation_required);
  ASSERT_TRUE(pre->confirmation_token);
  EXPECT_EQ(service->run_checkpoint({id, "not the token"}).error().code(), "invalid-input");
  auto r = service->run_checkpoint({id, *pre->confirmation_token});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->outcome, CheckpointOutcome::Completed);
  EXPECT_EQ(r->active_journal_mode, "mvcc");
}

// A reader of the MVCC database holds its snapshot: the checkpoint waits its busy timeout, then
// reports partial-busy without having changed anything; once the reader is done the next run
// moves the store's rows into the file and empties the logical log.
TEST_F(HealthServiceTest, MvccCheckpointWithAPinnedReaderIsPartial) {
  const std::string path = dir.file("pinned.db");
  sqlite_exec(path, "CREATE TABLE t(x)");
  const std::string id = open(path, true);
  auto a = adapter(id);
  auto reader = sessions::block_on(a->connect_for_health(true)).value();
  auto writer = sessions::block_on(a->connect_for_health(false)).value();
  ASSERT_TRUE(sessions::block_on(run_sql(writer, "INSERT INTO t VALUES (1), (2)")));
  const std::string log = path + "-log";
  ASSERT_GT(std::filesystem::file_size(log), 0u);
  ASSERT_TRUE(sessions::block_on(run_sql(reader, "BEGIN")));
  ASSERT_TRUE(sessions::block_on(run_sql(reader, "SELECT count(*) FROM t")));

  auto pre = service->checkpoint_preflight(id);
  ASSERT_TRUE(pre && pre->confirmation_token);
  auto partial = service->run_checkpoint({id, *pre->confirmation_token});
  ASSERT_TRUE(partial) << partial.error().display();
  EXPECT_EQ(partial->outcome, CheckpointOutcome::PartialBusy);
  EXPECT_EQ(partial->busy, 1u);
  EXPECT_GT(std::filesystem::file_size(log), 0u) << "a busy checkpoint changes nothing";

  ASSERT_TRUE(sessions::block_on(run_sql(reader, "COMMIT")));
  pre = service->checkpoint_preflight(id);
  ASSERT_TRUE(pre && pre->confirmation_token);
  auto done = service->run_checkpoint({id, *pre->confirmation_token});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->outcome, CheckpointOutcome::Completed);
  EXPECT_EQ(done->busy, 0u);
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  EXPECT_EQ(events("database_maintenance_events"), R"(Text("partial-busy")|Text("-");Text("completed")|Text("-"))");

  // The file alone holds the rows: libsqlite3 reads them from a copy with the version bytes set to 1.
  std::string bytes = read_bytes(path);
  bytes[18] = bytes[19] = 1;
  const std::string copy = dir.file("pinned-copy.db");
  std::ofstream(copy, std::ios::binary) << bytes;
  EXPECT_EQ(sqlite_answer(copy, "SELECT count(*) FROM t"), std::vector<std::string>{"2"});
}

TEST_F(HealthServiceTest, HistoryShowsTheRecordedRows) {
  const std::string path = dir.file("h.db");
  sqlite_exec(path, "CREATE TABLE t(x)");
  const std::string id = open(path);
  ASSERT_TRUE(service->get_snapshot(id));
  ASSERT_TRUE(service->run_integrity_check({id, IntegrityCheckKind::Quick}));
  clock->wall = sessions::wall_clock_ms() + 1000;
  auto h = service->get_history({id, DatabaseHealthHistoryRange::OneHour});
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ(h->range_ended_at_ms - h->range_started_at_ms, 3600000);
  ASSERT_EQ(h->samples.size(), 1u);
  EXPECT_EQ(h->samples[0].logical_bytes.value, *h->samples[0].page_count.value * *h->samples[0].page_size.value);
  ASSERT_EQ(h->integrity_events.size(), 1u);
  EXPECT_EQ(h->integrity_events[0].outcome, IntegrityCheckOutcome::Passed);
  EXPECT_EQ(h->latency_recording, "recording");
}

}  // namespace
}  // namespace veldorn::health
