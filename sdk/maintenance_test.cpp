// What hosts use beside statements: checkpoints with a mode and their counts (checked against the
// file libsqlite3 reads afterwards), the log's counts as they stand, a checkpoint refused by a
// reader, interrupt handles, the read-only open of the core layer, and a kept statement on a file
// that held no page yet.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sdk/connection.hpp"
#include "sdk/test_run.hpp"
#include "sdk/maintenance.hpp"

namespace vantu {
namespace {

using testing::run;

template <class T>
std::string text_of(const Result<T>& r) {
  return r ? "ok" : r.error().to_string();
}

// A database file libsqlite3 makes in a directory of its own.
struct TempDir {
  std::filesystem::path dir;
  TempDir() {
    static int n = 0;
    dir = std::filesystem::temp_directory_path() / ("vantu_sdk_maint_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::create_directories(dir);
  }
  ~TempDir() { std::filesystem::remove_all(dir); }
  std::string make(const char* name, const char* sql) const {
    const std::string path = (dir / name).string();
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    return path;
  }
};

// The row count libsqlite3 reads from the database file alone (a copy without its log).
int64_t rows_in_file_alone(const std::string& path) {
  const std::string copy = path + ".alone";
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
  const int64_t n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  std::filesystem::remove(copy);
  return n;
}

// A connection with its database handle, which must outlive it.
struct Opened {
  std::optional<Database> db;
  std::optional<Connection> conn;
};

Opened open_conn(const std::string& path) {
  Opened o;
  auto db = run(Builder::new_local(path).build());
  EXPECT_TRUE(db) << text_of(db);
  o.db.emplace(std::move(*db));
  auto conn = o.db->connect();
  EXPECT_TRUE(conn) << text_of(conn);
  o.conn.emplace(std::move(*conn));
  return o;
}

Task<uint64_t> exec(Connection conn, std::string sql) { co_return co_await conn.execute(sql); }
Task<void> batch(Connection conn, std::string sql) { co_return co_await conn.execute_batch(sql); }
Task<CheckpointResult> run_checkpoint(Connection conn, CheckpointMode mode) { co_return co_await checkpoint(conn, mode); }
Task<std::optional<Row>> first_row(Connection conn, std::string sql) {
  auto rows = co_await conn.query(sql);
  if (!rows) co_return std::unexpected(rows.error());
  co_return co_await rows->next();
}

TEST(SdkMaintenance, CheckpointsCopyTheLogIntoTheFile) {
  TempDir dir;
  const std::string path = dir.make("t.db", "PRAGMA journal_mode=WAL; CREATE TABLE t(x);");
  Opened opened = open_conn(path);
  Connection& conn = *opened.conn;
  EXPECT_EQ(wal_counts(conn), CheckpointResult{});
  ASSERT_EQ(text_of(run(batch(conn, "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);"))), "ok");
  const CheckpointResult before = wal_counts(conn);
  EXPECT_GT(before.log_frames, 0u);
  EXPECT_EQ(before.checkpointed_frames, 0u);

  // A passive checkpoint with nobody in the way copies every frame and keeps the log.
  auto passive = run(run_checkpoint(conn, CheckpointMode::Passive));
  ASSERT_TRUE(passive) << text_of(passive);
  EXPECT_EQ(*passive, (CheckpointResult{before.log_frames, before.log_frames}));
  EXPECT_EQ(wal_counts(conn), *passive);

  // A truncating one empties the log as well.
  ASSERT_EQ(text_of(run(exec(conn, "INSERT INTO t VALUES (3)"))), "ok");
  EXPECT_GT(wal_counts(conn).log_frames, 0u);
  auto truncate = run(run_checkpoint(conn, CheckpointMode::Truncate));
  ASSERT_TRUE(truncate) << text_of(truncate);
  EXPECT_EQ(wal_counts(conn), CheckpointResult{});
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  // Every row is in the database file itself.
  opened = {};
  EXPECT_EQ(rows_in_file_alone(path), 3);
}

TEST(SdkMaintenance, ATruncatingCheckpointMeetingAReaderIsBusy) {
  TempDir dir;
  const std::string path = dir.make("t.db", "PRAGMA journal_mode=WAL; CREATE TABLE t(x);");
  Opened w = open_conn(path), r = open_conn(path);
  Connection &writer = *w.conn, &reader = *r.conn;
  ASSERT_EQ(text_of(run(exec(writer, "INSERT INTO t VALUES (1)"))), "ok");
  ASSERT_EQ(text_of(run(batch(reader, "BEGIN"))), "ok");
  ASSERT_EQ(text_of(run(first_row(reader, "SELECT count(*) FROM t"))), "ok");  // the reader's snapshot
  ASSERT_EQ(text_of(run(exec(writer, "INSERT INTO t VALUES (2)"))), "ok");
  auto busy = run(run_checkpoint(writer, CheckpointMode::Truncate));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), Error::Kind::Busy) << busy.error().to_string();
  ASSERT_EQ(text_of(run(batch(reader, "COMMIT"))), "ok");
  auto done = run(run_checkpoint(writer, CheckpointMode::Truncate));
  EXPECT_TRUE(done) << text_of(done);
}

TEST(SdkMaintenance, InterruptHandles) {
  TempDir dir;
  const std::string path = dir.make("t.db", "CREATE TABLE t(x); INSERT INTO t VALUES (7);");
  InterruptHandle none;
  EXPECT_FALSE(none);
  none.interrupt();  // nothing to stop

  InterruptHandle handle;
  {
    Opened opened = open_conn(path);
    Connection& conn = *opened.conn;
    handle = interrupt_handle(conn);
    ASSERT_TRUE(handle);
    // Asked while nothing runs: the next statement stops at its first step, and only that one.
    handle.interrupt();
    auto stopped = run(first_row(conn, "SELECT x FROM t"));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), Error::Kind::Interrupt) << stopped.error().to_string();
    auto next = run(first_row(conn, "SELECT x FROM t"));
    ASSERT_TRUE(next && *next) << text_of(next);
    EXPECT_EQ((*next)->get<int64_t>(0), 7);
    // A second handle of the same connection reaches the same statements.
    interrupt_handle(conn).interrupt();
    EXPECT_EQ(run(first_row(conn, "SELECT x FROM t")).error().kind(), Error::Kind::Interrupt);
  }
  handle.interrupt();  // the connection is gone; the handle stays safe to use
}

TEST(SdkMaintenance, ReadOnlyOpenCreatesAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.make("t.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  auto open = [](std::string file) {
    coreapi::VantuDatabaseConfig config;
    config.path = std::move(file);
    config.read_only = true;
    auto db = coreapi::VantuDatabase::create(std::move(config));
    auto opened = db->open();
    return opened ? std::optional(db) : std::nullopt;
  };
  const std::string missing = (dir.dir / "missing.db").string();
  EXPECT_EQ(open(missing), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(missing));

  auto db = open(path);
  ASSERT_TRUE(db);
  auto conn = (*db)->connect();
  ASSERT_TRUE(conn);
  auto read = (*conn)->prepare_single("SELECT x FROM t");
  ASSERT_TRUE(read);
  auto step = read->step();
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, coreapi::StepOutcome::Row);
  auto write = (*conn)->prepare_single("INSERT INTO t VALUES (2)");
  const auto written = write ? write->step() : coreapi::VResult<coreapi::StepOutcome>(std::unexpected(write.error()));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), coreapi::VantuError::Code::Readonly) << written.error().debug_string();
}

// The names a kept statement over the schema reads in one run; the statement is reset after it.
Task<std::vector<std::string>> names_of(Statement& st) {
  auto rows = co_await st.query();
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = co_await rows->next();
    if (!row) co_return std::unexpected(row.error());
    if (!*row) break;
    auto name = (*row)->get<std::string>(0);
    if (!name) co_return std::unexpected(name.error());
    out.push_back(std::move(*name));
  }
  if (auto r = st.reset(); !r) co_return std::unexpected(r.error());
  co_return out;
}

// An empty file is an empty database on every run of a statement kept between runs, and a run
// after another connection has written the file's first page sees what it wrote.
TEST(SdkStatements, AKeptSchemaReadOnAnEmptyFile) {
  TempDir dir;
  const std::string path = (dir.dir / "empty.db").string();
  { std::ofstream(path, std::ios::binary); }
  Opened o = open_conn(path);
  auto writer = o.db->connect();
  ASSERT_TRUE(writer) << text_of(writer);
  auto st = run(o.conn->prepare("SELECT name FROM sqlite_schema ORDER BY name"));
  ASSERT_TRUE(st) << text_of(st);
  const std::vector<std::string> none;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto names = run(names_of(*st));
    ASSERT_TRUE(names) << text_of(names);
    EXPECT_EQ(*names, none);
  }
  ASSERT_TRUE(run(batch(*writer, "CREATE TABLE t(x)"))) << "create";
  auto names = run(names_of(*st));
  ASSERT_TRUE(names) << text_of(names);
  EXPECT_EQ(*names, std::vector<std::string>{"t"});
}

}  // namespace
}  // namespace vantu
