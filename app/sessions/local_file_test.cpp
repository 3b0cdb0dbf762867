#include "app/sessions/local_file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/sessions/read_pool.hpp"
#include "app/sessions/test_support.hpp"

namespace veldorn::sessions {
namespace {

using namespace testing;
using Kind = LocalOpenFailureKind;

const std::string kKey256 = "b1bbfda4f589dc9daaf004fe21111e00dc00c98237102f5c7002a5669fc76327";
const std::string kOther256 = "a1bbfda4f589dc9daaf004fe21111e00dc00c98237102f5c7002a5669fc76327";

std::expected<std::shared_ptr<LocalFileAdapter>, LocalOpenFailure> open(const std::string& path,
                                                                        const LocalDatabaseEncryption* enc = nullptr,
                                                                        bool mvcc = false, bool mpwal = false) {
  return block_on(LocalFileAdapter::open_classified(path, enc, mvcc, mpwal));
}

std::expected<void, LocalOpenFailure> check(const std::string& path, const LocalDatabaseEncryption* enc = nullptr,
                                            bool mpwal = false) {
  return block_on(check_local_file(path, enc, mpwal));
}

TEST(LocalOpen, FailureKindsAndMessages) {
  TempDir dir;
  const std::string good = dir.file("good.db");
  sqlite_exec(good, "CREATE TABLE t(a)");
  const std::string enc = dir.file("enc.db");
  make_encrypted(enc, "aes256gcm", kKey256);
  write_bytes(dir.file("short.db"), "SQLite form");
  write_bytes(dir.file("text.db"), "this is a text file, not a database at all");
  write_bytes(dir.file("small-enc.db"), std::string(511, 'x'));
  std::filesystem::create_symlink(dir.file("gone.db"), dir.file("dangling.db"));
  const LocalDatabaseEncryption right{"aes256gcm", kKey256}, wrong{"aes256gcm", kOther256};

  const std::string kMissing = "The local database file does not exist.";
  const std::string kInvalid = "The selected file is not a supported Vantu database or is corrupt.";
  struct Case {
    std::string path;
    const LocalDatabaseEncryption* enc;
    std::optional<Kind> kind;  // none: opens
    std::string message;
  } cases[] = {
      {good, nullptr, std::nullopt, ""},
      {dir.file("gone.db"), nullptr, Kind::PathMissing, kMissing},
      {dir.file("dangling.db"), nullptr, Kind::PathMissing, kMissing},
      {dir.file("no-dir/x.db"), nullptr, Kind::PathMissing, kMissing},
      {dir.file("short.db"), nullptr, Kind::InvalidDatabase, kInvalid},
      {dir.file("text.db"), nullptr, Kind::InvalidDatabase, kInvalid},
      {dir.file("small-enc.db"), &right, Kind::InvalidDatabase, kInvalid},
      {enc, nullptr, Kind::KeyNeeded,  // an encrypted file read without a key
       "The selected file looks encrypted. Turn on encryption for this connection and enter its key and cipher."},
      {enc, &wrong, Kind::DecryptionFailed,
       "The encrypted local database could not be opened. Verify its encryption key and cipher."},
      {enc, &right, std::nullopt, ""},
      {dir.path().string(), nullptr, Kind::OpenFailed, "The local database could not be opened or queried."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The session open and the read-only check agree.
    auto r = open(c.path, c.enc);
    auto k = check(c.path, c.enc);
    if (!c.kind) {
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_TRUE(k) << k.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.kind);
    EXPECT_EQ(r.error().message, c.message);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().kind, *c.kind);
  }
}

// Pipes, devices, the system's pseudo-files and paths with a NUL are refused before anything is
// opened: a FIFO with no writer would otherwise block the check for ever.
TEST(LocalOpen, OnlyRegularFilesAreDatabases) {
  TempDir dir;
  const std::string good = dir.file("good.db");
  sqlite_exec(good, "CREATE TABLE t(a)");
  const std::string fifo = dir.file("pipe.db");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.file("zero-link.db"));
  const std::string kSpecial = "The database path must name a regular file, not a device, pipe or system file.";
  const std::string kNul = "The database path must not contain a NUL character.";
  struct Case {
    std::string path, message;
  } cases[] = {
      {fifo, kSpecial},
      {"/dev/null", kSpecial},
      {"/dev/zero", kSpecial},
      {dir.file("zero-link.db"), kSpecial},
      {"/proc/self/status", kSpecial},
      {good + std::string(1, '\0') + "x", kNul},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(database_path_problem(c.path), c.message);
    auto r = open(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::InvalidDatabase);
    EXPECT_EQ(r.error().message, c.message);
    auto k = check(c.path);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message, c.message);
  }
  EXPECT_FALSE(std::filesystem::exists("/dev/null-wal"));
  EXPECT_EQ(database_path_problem(good), std::nullopt);
  EXPECT_EQ(database_path_problem(dir.file("new.db")), std::nullopt);
}

TEST(LocalOpen, SymlinkResolvesAndEmptyFileOpens) {
  TempDir dir;
  const std::string target = dir.file("real.db");
  sqlite_exec(target, "CREATE TABLE t(a)");
  std::filesystem::create_symlink(target, dir.file("link.db"));
  auto a = open(dir.file("link.db"));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ((*a)->path(), target);
  EXPECT_EQ((*a)->kind(), DatabaseAdapterKind::LocalFile);
  // An empty file is an empty database: it passes the check, opens, and has a schema without tables.
  write_bytes(dir.file("empty.db"), "");
  EXPECT_TRUE(check(dir.file("empty.db")));
  auto empty = open(dir.file("empty.db"));
  ASSERT_TRUE(empty) << empty.error().message;
  // Read again, as the window's first refresh does: the pooled connections that read the empty
  // file the first time read it the same way.
  for (int read = 0; read < 3; ++read) {
    SCOPED_TRACE(read);
    auto schema = block_on((*empty)->schema_summary());
    ASSERT_TRUE(schema) << schema.error().display();
    EXPECT_TRUE(schema->tables.empty());
  }
}

// Another process holding the file: the file is in use, whatever the connection's mode.
TEST(LocalOpen, FileHeldBySqliteIsInUse) {
  TempDir dir;
  const std::string path = dir.file("held.db");
  sqlite_exec(path, "PRAGMA journal_mode=DELETE; CREATE TABLE t(a)");
  SqliteHolder holder(path, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);", dir.file("marker"));
  for (bool mpwal : {false, true}) {
    auto r = open(path, nullptr, false, mpwal);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::InUse);
    EXPECT_EQ(r.error().message,
              "The local database file is in use by another process. Close it there, then try again.");
    auto k = check(path, nullptr, mpwal);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().kind, Kind::InUse);
  }
}

// The check and the open agree on a file the user may read but not write (its own mode, or its
// folder's). As root the pair runs in a child process that gave up its privileges; the child
// reports whether both succeeded, or both failed with the same failure.
TEST(LocalOpen, CheckAndOpenAgreeOnReadOnlyFiles) {
  TempDir dir;
  const std::filesystem::path writable = dir.path() / "rw", readonly = dir.path() / "ro";
  std::filesystem::create_directory(writable);
  std::filesystem::create_directory(readonly);
  const std::string own_mode = (writable / "a.db").string(), folder = (readonly / "b.db").string();
  sqlite_exec(own_mode, "PRAGMA journal_mode=DELETE; CREATE TABLE t(a)");
  sqlite_exec(folder, "PRAGMA journal_mode=DELETE; CREATE TABLE t(a)");
  std::filesystem::permissions(writable, std::filesystem::perms(0777));
  std::filesystem::permissions(own_mode, std::filesystem::perms(0444));
  std::filesystem::permissions(folder, std::filesystem::perms(0666));
  std::filesystem::permissions(readonly, std::filesystem::perms(0555));
  for (const std::string& path : {own_mode, folder}) {
    SCOPED_TRACE(path);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(101);
      auto k = check(path);
      auto o = open(path);
      if (k && o) ::_exit(0);
      if (!k && !o && k.error().kind == o.error().kind && k.error().kind == Kind::PermissionDenied) ::_exit(0);
      ::_exit(k ? 1 : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the check passed and the open failed; 2: they failed differently";
  }
}

// A file whose first bytes are damaged while its log holds a good page 1 is what libsqlite3 reads
// through the log: the shape check leaves it to the engine instead of refusing it by the file's
// own header. Without the log the same file is refused.
TEST(LocalOpen, ShapeCheckDefersToTheLog) {
  TempDir dir;
  const std::string live = dir.file("live.db"), copy = dir.file("copy.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(a); "
                             "INSERT INTO t VALUES (1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The file and its log as they are while the writer still holds them (nothing checkpointed).
  std::filesystem::copy_file(live, copy);
  std::filesystem::copy_file(live + "-wal", copy + "-wal");
  sqlite3_close(db);
  std::string bytes = read_bytes(copy);
  ASSERT_GE(bytes.size(), 16u);
  bytes.replace(0, 16, std::string(16, 'x'));
  write_bytes(copy, bytes);
  EXPECT_TRUE(validate_local_file_shape(copy, false));
  std::filesystem::remove(copy + "-wal");
  auto alone = validate_local_file_shape(copy, false);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().kind, Kind::InvalidDatabase);
}

TEST(LocalOpen, ModeFailureSentences) {
  EXPECT_EQ(local_open_failure(Kind::ModeFailed, false).message,
            "The local database could not be opened with its configured connection mode. Vel Dorn is not configured "
            "with multi-process WAL for this connection. Every process opening this file concurrently must use the "
            "same multi-process WAL mode.");
  EXPECT_EQ(local_open_failure(Kind::ModeFailed, true).message,
            "The local database could not be opened with its configured connection mode. Vel Dorn is configured with "
            "multi-process WAL for this connection. Every process opening this file concurrently must use the same "
            "multi-process WAL mode.");
}

TEST(LocalOpen, EngineErrorClassification) {
  using E = vantu::Error::Kind;
  struct Case {
    vantu::Error error;
    bool encrypted, mpwal;
    Kind want;
  } cases[] = {
      {{E::Busy, "database is locked"}, false, false, Kind::InUse},
      {{E::Busy, "busy"}, false, false, Kind::OpenFailed},
      {{E::Busy, "busy"}, false, true, Kind::InUse},
      {{E::BusySnapshot, "anything"}, false, true, Kind::InUse},
      {{E::Busy, "the file uses multi-process WAL"}, false, false, Kind::ModeFailed},
      {{E::Readonly, "attempt to write a readonly database"}, false, false, Kind::PermissionDenied},
      {vantu::Error::io_error(vantu::core::IOErrorKind::PermissionDenied, "open"), false, false, Kind::PermissionDenied},
      {vantu::Error::io_error(vantu::core::IOErrorKind::NotFound, "open"), false, false, Kind::OpenFailed},
      {{E::NotAdb, "file is not a database"}, true, false, Kind::InvalidDatabase},
      {{E::Corrupt, "database disk image is malformed"}, false, false, Kind::InvalidDatabase},
      {{E::Error, "Parse error: Stored generated columns are not supported"}, false, false, Kind::UnsupportedFeature},
      {{E::Error, "GENERATED COLUMN x is NOT SUPPORTED here"}, false, false, Kind::UnsupportedFeature},
      {{E::Error, "Database is open in another process that does not use experimental multiprocess WAL"}, false, false,
       Kind::InUse},
      {{E::Error, "experimental multiprocess WAL is not supported on the filesystem"}, false, true, Kind::ModeFailed},
      {{E::Error, "cannot switch WAL mode"}, false, false, Kind::ModeFailed},
      {{E::Error, "Locking error: Failed locking file"}, false, false, Kind::InUse},
      {{E::Error, "File is locked by another process"}, false, true, Kind::InUse},
      {{E::Error, "unknown cipher"}, false, false, Kind::OpenFailed},
      {{E::Error, "unknown cipher"}, true, false, Kind::DecryptionFailed},
      {{E::Error, "Decryption failed for page 1"}, true, false, Kind::DecryptionFailed},
      {{E::Error, "no such table: x"}, true, false, Kind::OpenFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    EXPECT_EQ(classify_vantu_open_failure(c.error, c.encrypted, c.mpwal).kind, c.want);
  }
}

TEST(EngineErrors, BackendMapping) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
  } cases[] = {
      {"Database is busy", "retryable-write-conflict"},
      {"DATABASE IS BUSY now", "retryable-write-conflict"},
      {"BusySnapshot", "retryable-write-conflict"},
      {"write-write conflict on row 3", "retryable-write-conflict"},
      {"database is locked", std::nullopt},
      {"no such table: t", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(retryable_sql_code(c.text), c.code);
    auto plain = services::BackendCommandError::from(sql_error(vantu::Error(vantu::Error::Kind::Error, c.text)));
    EXPECT_EQ(plain.code, "sql-error");
    EXPECT_EQ(plain.message, c.text);
    EXPECT_EQ(plain.sql_code, c.code);
    auto ctx = services::BackendCommandError::from(
        sql_error_for_context(vantu::Error(vantu::Error::Kind::Error, c.text), "Insert row"));
    EXPECT_EQ(ctx.message, "Insert row failed: " + c.text);
    EXPECT_EQ(ctx.sql_code, c.code);
  }
  // The context is not searched for the retryable texts.
  EXPECT_EQ(services::BackendCommandError::from(
                sql_error_for_context(vantu::Error(vantu::Error::Kind::Error, "x"), "conflict check"))
                .sql_code,
            std::nullopt);
  auto db = services::BackendCommandError::from(database_error(vantu::Error(vantu::Error::Kind::Busy, "database is busy")));
  EXPECT_EQ(db.code, "validation-error");
  EXPECT_EQ(db.message, "database is busy");
}

// A session open may change the file (the engine's WAL header, the MVCC journal mode); a check
// never writes it, whatever the file holds.
TEST(LocalOpen, CheckLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string rollback = dir.file("rollback.db");
  sqlite_exec(rollback, "PRAGMA journal_mode=DELETE; CREATE TABLE t(a); INSERT INTO t VALUES (1)");
  const std::string wal = dir.file("wal.db");
  sqlite_exec(wal, "PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES (1)");
  const std::string hot = dir.file("hot.db");
  make_hot_journal(hot);
  write_bytes(dir.file("empty.db"), "");
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {{rollback, true}, {wal, true}, {hot, false}, {dir.file("empty.db"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = read_bytes(c.path);
    EXPECT_EQ(bool(check(c.path)), c.ok);
    EXPECT_TRUE(read_bytes(c.path) == before);
  }
  EXPECT_TRUE(std::filesystem::exists(hot + "-journal"));
  const std::string before = read_bytes(rollback);
  ASSERT_TRUE(open(rollback, nullptr, true, false));
  EXPECT_FALSE(read_bytes(rollback) == before);
}

TEST(LocalOpen, SchemaSummaryOfChinookAndOfASqliteWalFile) {
  TempDir dir;
  auto chinook = open(chinook_copy(dir));
  ASSERT_TRUE(chinook) << chinook.error().message;
  auto s = block_on((*chinook)->schema_summary());
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->schema_name, "main");
  std::vector<std::string> names;
  for (const auto& t : s->tables) names.push_back(t.name + ":" + std::to_string(t.column_count));
  EXPECT_EQ(names, (std::vector<std::string>{"Album:3", "Artist:2", "Customer:13", "Employee:15", "Genre:2",
                                             "Invoice:9", "InvoiceLine:5", "MediaType:2", "Playlist:2",
                                             "PlaylistTrack:2", "Track:9"}));

  const std::string wal = dir.file("wal.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(wal.c_str(), &db), SQLITE_OK);
  // Left with frames that were never checkpointed: the schema lives in the WAL only.
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, price REAL);"
                         "CREATE UNIQUE INDEX items_name ON items(name);"
                         "CREATE INDEX cheap ON items(price) WHERE price < 10;"
                         "CREATE VIEW named AS SELECT name FROM items;"
                         "CREATE TRIGGER audit AFTER DELETE ON items BEGIN SELECT 1; END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto adapter = open(wal);
  ASSERT_TRUE(adapter) << adapter.error().message;
  auto w = block_on((*adapter)->schema_summary());
  sqlite3_close(db);
  ASSERT_TRUE(w) << w.error().display();
  ASSERT_EQ(w->tables.size(), 2u);
  EXPECT_EQ(w->tables[0].name, "items");
  EXPECT_EQ(w->tables[0].column_count, 3u);
  EXPECT_EQ(w->tables[1].name, "named");
  EXPECT_EQ(w->tables[1].table_type, database::table::SchemaObjectType::View);
  ASSERT_EQ(w->indexes.size(), 2u);
  EXPECT_EQ(w->indexes[0].name, "cheap");
  EXPECT_TRUE(w->indexes[0].partial);
  EXPECT_FALSE(w->indexes[0].unique);
  EXPECT_TRUE(w->indexes[1].unique);
  ASSERT_EQ(w->triggers.size(), 1u);
  EXPECT_EQ(w->triggers[0].timing, "AFTER");
  EXPECT_EQ(w->triggers[0].event, "DELETE");
}

// A row held on a pooled connection keeps that connection's read snapshot: a change committed
// elsewhere meanwhile stays unseen by every read made on the connection (cached statements and
// fresh ones, before and after the change, also when one of them runs to its end or fails) until
// the hold ends; then the next read sees it, and the connection goes back to the pool.
TEST(PooledReads, AHeldRowKeepsOneSnapshotUntilItEnds) {
  TempDir dir;
  const std::string path = dir.file("held.db");
  sqlite_exec(path, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER); INSERT INTO t VALUES(1), (2);");
  auto adapter = open(path);
  ASSERT_TRUE(adapter);
  auto count = [](ReadConnection reader, const char* sql) -> std::string {
    auto rows = block_on(reader.rows(sql, {}));
    if (!rows) return "error: " + rows.error().to_string();
    if (rows->size() != 1) return "rows: " + std::to_string(rows->size());
    auto n = rows->front().get<int64_t>(0);
    return n ? std::to_string(*n) : "error: " + n.error().to_string();
  };
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "through the statement cache" : "without a cache");
    auto lease = block_on((*adapter)->lend_reader());
    ASSERT_TRUE(lease);
    const ReadConnection reader = cached ? lease->reader() : ReadConnection(lease->connection());
    const std::string before = count(reader, "SELECT count(*) FROM t");
    {
      auto held = block_on(reader.first_row_held("SELECT count(*) FROM t", {}));
      ASSERT_TRUE(held);
      ASSERT_TRUE(held->row());
      EXPECT_EQ(held->row()->get<int64_t>(0).value_or(-1), std::stoll(before));
      auto writer = block_on((*adapter)->connect());
      ASSERT_TRUE(writer);
      ASSERT_TRUE(block_on(writer->execute("INSERT INTO t VALUES(3)")));
      EXPECT_EQ(count(reader, "SELECT count(*) FROM t"), before);
      EXPECT_EQ(count(reader, "SELECT count(*) FROM t WHERE a > 0"), before);
      EXPECT_EQ(count(reader, "SELECT count(*) FROM t"), before);
      const std::string failed = count(reader, "SELECT abs(-9223372036854775807 - 1) FROM t");
      EXPECT_NE(failed.find("overflow"), std::string::npos) << failed;
      EXPECT_EQ(count(reader, "SELECT count(*) FROM t WHERE a > 0"), before);
      EXPECT_TRUE(lease->connection().is_autocommit());
    }
    EXPECT_EQ(count(reader, "SELECT count(*) FROM t"), std::to_string(std::stoll(before) + 1));
  }
  auto again = block_on((*adapter)->lend_reader());
  ASSERT_TRUE(again);
  EXPECT_EQ(count(*again, "SELECT count(*) FROM t"), "4");
}

}  // namespace
}  // namespace veldorn::sessions
