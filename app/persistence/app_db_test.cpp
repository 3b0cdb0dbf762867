// Opening app.db: the folder and file it creates and their modes, every migration recorded with its
// checksum, a second open that changes nothing, a changed checksum refused by name, a failing
// migration rolled back whole with the other migrations of its run, and the file as libsqlite3
// reads it.
#include <sys/stat.h>

#include <regex>

#include "app/persistence/migrations.hpp"
#include "app/persistence/test_support.hpp"

namespace veldorn::persistence {
namespace {

using namespace testing;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(MigrationChecksum, Fnv1a64) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {{"", "cbf29ce484222325"}, {"a", "af63dc4c8601ec8c"}, {"foobar", "85944171f73967e8"}};
  for (auto c : cases) EXPECT_EQ(migration_checksum(c.text), c.want) << c.text;
}

TEST(AppDbOpen, FreshFileGetsEveryMigration) {
  FreshDb f;
  ASSERT_TRUE(f.db);
  EXPECT_EQ(mode_of(f.tmp.dir / "data"), 0700u);
  EXPECT_EQ(mode_of(f.path), 0600u);
  auto recorded = rows_of(f.connect(), "SELECT version, name, checksum FROM schema_migrations ORDER BY version");
  ASSERT_EQ(recorded.size(), 12u);
  const char* names[] = {"migration-tracking", "app-settings", "saved-connections", "connection-recent-items",
                         "saved-sql-queries", "saved-connection-mvcc", "remove-connection-labels-metadata",
                         "saved-connection-multiprocess-wal", "blob-media-preferences",
                         "database-health-observations", "app-secrets", "saved-connection-encryption"};
  for (size_t i = 0; i < 12; ++i)
    EXPECT_EQ(recorded[i], fmt::format("Integer({})|Text(\"{}\")|Text(\"{}\")", i + 1, names[i],
                                       migration_checksum(migrations()[i].sql)));
  // The column order that "SELECT *" readers rely on.
  std::string columns;
  for (const auto& row : rows_of(f.connect(), "PRAGMA table_info(saved_connections)")) {
    auto from = row.find("|Text(\"") + 7;
    columns += (columns.empty() ? "" : ",") + row.substr(from, row.find('"', from) - from);
  }
  EXPECT_EQ(columns,
            "id,display_name,provider,database_url,local_path,organization,database_name,credential_key,"
            "validation_status,validation_error,last_validated_at,last_opened_at,last_successful_connection_at,"
            "created_at,updated_at,mvcc_enabled,multiprocess_wal_enabled,encryption_cipher,encryption_secret_key");
  EXPECT_EQ(rows_of(f.connect(), "SELECT count(*) FROM sqlite_schema WHERE name IN ('connection_labels', "
                                 "'connection_labels_label_idx')"),
            std::vector<std::string>{"Integer(0)"});
}

// libsqlite3 reads the file and its log: every table is in its schema and the engine's types
// table holds the thirteen domains. (libsqlite3 refuses to compile the STRICT tables themselves:
// their custom column types are unknown to it, so only a schema-tolerant reader gets this far.)
TEST(AppDbOpen, SqliteReadsTheFile) {
  FreshDb f;
  ASSERT_TRUE(f.db);
  EXPECT_EQ(rows_of(f.connect(), "PRAGMA integrity_check"), std::vector<std::string>{"Text(\"ok\")"});
  f.db.reset();
  const std::string tolerant = "PRAGMA writable_schema = ON; ";
  EXPECT_EQ(sqlite_rows(f.path, tolerant + "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema "
                                           "WHERE type = 'table' ORDER BY name)"),
            std::vector<std::string>{"__vantu_internal_types,app_secrets,app_settings,blob_media_preferences,"
                                     "connection_recent_items,database_health_samples,database_integrity_events,"
                                     "database_latency_buckets,database_maintenance_events,saved_connections,"
                                     "saved_sql_queries,schema_migrations"});
  EXPECT_EQ(sqlite_rows(f.path, tolerant + "SELECT count(*) FROM __vantu_internal_types WHERE sql LIKE 'CREATE DOMAIN %'"),
            std::vector<std::string>{"13"});
}

TEST(AppDbOpen, SecondOpenChangesNothing) {
  FreshDb f;
  ASSERT_TRUE(f.db);
  auto schema = rows_of(f.connect(), "SELECT type, name, sql FROM sqlite_schema ORDER BY name");
  auto applied = rows_of(f.connect(), "SELECT * FROM schema_migrations ORDER BY version");
  f.db.reset();
  auto again = block_on(AppDb::open_at_path(f.path));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  auto conn = ok(again->connect());
  EXPECT_EQ(rows_of(conn, "SELECT type, name, sql FROM sqlite_schema ORDER BY name"), schema);
  EXPECT_EQ(rows_of(conn, "SELECT * FROM schema_migrations ORDER BY version"), applied);
}

TEST(AppDbOpen, ChangedChecksumIsRefusedByName) {
  FreshDb f;
  ASSERT_TRUE(f.db);
  auto conn = f.connect();
  ASSERT_EQ(exec(conn, "UPDATE schema_migrations SET checksum = '0123456789abcdef' WHERE version = 3;"
                       "INSERT INTO schema_migrations (version, name, checksum) VALUES (13, 'later', 'x')"),
            "ok");
  f.db.reset();
  auto again = block_on(AppDb::open_at_path(f.path));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, PersistenceError::Kind::Migration);
  EXPECT_EQ(again.error().display(), "migration 3 (saved-connections) checksum mismatch: expected 0123456789abcdef, got " +
                                         migration_checksum(migrations()[2].sql));
  // A row of a version the program does not know is never looked at.
  ASSERT_EQ(exec(conn, "UPDATE schema_migrations SET checksum = '" + migration_checksum(migrations()[2].sql) +
                           "' WHERE version = 3"),
            "ok");
  EXPECT_TRUE(block_on(AppDb::open_at_path(f.path)).has_value());
}

// A database migrated up to `upto`, with `setup` run on it, then opened by the program.
struct Partial {
  TempDir tmp;
  std::filesystem::path path = tmp.dir / "app.db";
  PResult<AppDb> opened = std::unexpected(PersistenceError{});
  std::optional<AppDbConnection> conn;
  Partial(size_t upto, const std::string& setup) {
    std::filesystem::create_directories(tmp.dir);
    std::optional<vantu::Result<vantu::Database>> db;
    db = block_on(
        vantu::Builder::new_local(path.string()).experimental_custom_types(true).experimental_multiprocess_wal(true).build());
    if (!*db) {
      ADD_FAILURE() << (*db).error().to_string();
      return;
    }
    {
      AppDbConnection setup_conn(*(*db)->connect());
      auto applied = block_on(apply_migrations(setup_conn.sql(), migrations().first(upto)));
      EXPECT_TRUE(applied.has_value()) << applied.error().display();
      EXPECT_EQ(exec(setup_conn, setup), "ok");
    }
    db.reset();
    opened = block_on(AppDb::open_at_path(path));
    // Read back through the program's database, or a plain open when the program's failed.
    if (opened) {
      conn.emplace(*opened->connect());
    } else {
      auto again = block_on(vantu::Builder::new_local(path.string()).experimental_custom_types(true).build());
      if (again) conn.emplace(*again->connect());
    }
  }
};

TEST(AppDbOpen, LegacySecretSettingsMoveIntoSecrets) {
  Partial p(10, "INSERT INTO app_settings (key, value, updated_at) VALUES "
                "('secret:remote-1', '\"tok en\"', '2024-01-02 03:04:05'), ('theme', '\"dark\"', '2024-01-02 03:04:05')");
  ASSERT_TRUE(p.opened.has_value()) << p.opened.error().display();
  EXPECT_EQ(rows_of(*p.conn, "SELECT key, kind, plaintext_value, created_at, updated_at FROM app_secrets"),
            std::vector<std::string>{"Text(\"remote-1\")|Text(\"remote-auth-token\")|Text(\"tok en\")|"
                                     "Text(\"2024-01-02 03:04:05\")|Text(\"2024-01-02 03:04:05\")"});
  EXPECT_EQ(rows_of(*p.conn, "SELECT key FROM app_settings"), std::vector<std::string>{"Text(\"theme\")"});
}

TEST(AppDbOpen, FailedMigrationIsRolledBackWhole) {
  struct Case {
    const char* setup;
  } cases[] = {
      {"INSERT INTO app_settings (key, value) VALUES ('secret:remote-1', '5')"},
      {"INSERT INTO app_settings (key, value) VALUES ('secret:', '\"tok\"')"},
  };
  for (auto c : cases) {
    Partial p(10, c.setup);
    ASSERT_FALSE(p.opened.has_value()) << c.setup;
    EXPECT_EQ(p.opened.error().kind, PersistenceError::Kind::Migration);
    EXPECT_EQ(p.opened.error().display().find("tok"), std::string::npos) << p.opened.error().display();
    EXPECT_EQ(rows_of(*p.conn, "SELECT max(version), count(*) FROM schema_migrations"),
              std::vector<std::string>{"Integer(10)|Integer(10)"});
    EXPECT_EQ(rows_of(*p.conn, "SELECT count(*) FROM sqlite_schema WHERE name = 'app_secrets'"),
              std::vector<std::string>{"Integer(0)"});
    EXPECT_EQ(rows_of(*p.conn, "SELECT count(*) FROM app_settings"), std::vector<std::string>{"Integer(1)"});
  }
}

// The migrations a run finds missing commit together: when one fails, those before it in the same
// run are rolled back with it (those committed by an earlier run stay), and the next run applies
// them all.
TEST(AppDbOpen, MigrationsOfOneRunCommitTogether) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.dir);
  const auto path = tmp.dir / "app.db";
  auto db = block_on(vantu::Builder::new_local(path.string())
                         .experimental_custom_types(true)
                         .experimental_multiprocess_wal(true)
                         .build());
  ASSERT_TRUE(db) << db.error().to_string();
  AppDbConnection conn(*db->connect());
  ASSERT_TRUE(block_on(apply_migrations(conn.sql(), migrations().first(2))).has_value());
  std::vector<Migration> list(migrations().begin(), migrations().end());
  list.push_back({13, "later", "CREATE TABLE later (a INTEGER); CREATE TABLE broken ("});
  auto failed = block_on(apply_migrations(conn.sql(), list));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(rows_of(conn, "SELECT max(version), count(*) FROM schema_migrations"),
            std::vector<std::string>{"Integer(2)|Integer(2)"});
  EXPECT_EQ(rows_of(conn, "SELECT count(*) FROM sqlite_schema WHERE name IN ('saved_connections', 'later')"),
            std::vector<std::string>{"Integer(0)"});
  auto applied = block_on(apply_migrations(conn.sql(), migrations()));
  ASSERT_TRUE(applied.has_value()) << applied.error().display();
  EXPECT_EQ(rows_of(conn, "SELECT max(version), count(*) FROM schema_migrations"),
            std::vector<std::string>{"Integer(12)|Integer(12)"});
}

TEST(AppDbOpen, VersionFiveDatabaseKeepsItsRows) {
  Partial p(5,
            "INSERT INTO saved_connections (id, display_name, provider, local_path, metadata) VALUES "
            "('01890000-0000-7000-8000-000000000001', 'Old', 'local-file', '/tmp/old.db', '{\"a\":1}');"
            "INSERT INTO connection_labels (connection_id, label) VALUES ('01890000-0000-7000-8000-000000000001', 'x');"
            "INSERT INTO saved_sql_queries (connection_id, title, sql) VALUES "
            "('01890000-0000-7000-8000-000000000001', 'q', 'SELECT 1');"
            "INSERT INTO app_settings (key, value) VALUES ('theme', '\"dark\"')");
  ASSERT_TRUE(p.opened.has_value()) << p.opened.error().display();
  const AppDbConnection& conn = *p.conn;
  EXPECT_EQ(rows_of(conn, "SELECT display_name, mvcc_enabled, multiprocess_wal_enabled, encryption_cipher "
                             "FROM saved_connections"),
            std::vector<std::string>{"Text(\"Old\")|Integer(0)|Integer(0)|Null"});
  EXPECT_EQ(rows_of(conn, "SELECT title, sql FROM saved_sql_queries"),
            std::vector<std::string>{"Text(\"q\")|Text(\"SELECT 1\")"});
  EXPECT_EQ(rows_of(conn, "SELECT count(*) FROM sqlite_schema WHERE sql LIKE '%metadata json%' OR name = "
                          "'connection_labels'"),
            std::vector<std::string>{"Integer(1)"});  // connection_recent_items keeps its own metadata column
}

// Connections of one database write in turn, each after another changed the schema.
TEST(AppDbOpen, ConnectionsWriteInTurn) {
  FreshDb f;
  ASSERT_TRUE(f.db);
  auto first = f.connect();
  auto second = f.connect();
  EXPECT_EQ(exec(first, "CREATE TABLE extra (a INTEGER)"), "ok");
  EXPECT_EQ(exec(second, "INSERT INTO app_settings (key, value) VALUES ('k', '1')"), "ok");
  EXPECT_EQ(exec(first, "CREATE TABLE extra2 (a INTEGER)"), "ok");
  EXPECT_EQ(exec(second, "INSERT INTO extra VALUES (1)"), "ok");
  EXPECT_EQ(rows_of(first, "SELECT count(*) FROM extra"), std::vector<std::string>{"Integer(1)"});
}

// The program writes app.db for as long as it runs (settings, health samples every minute): the
// log must be checkpointed and reused on the way, whatever other connections sit idle beside the
// writer, so that its size stays bounded.
TEST(AppDbOpen, WalStaysBoundedAfterManySmallCommits) {
  FreshDb f;
  ASSERT_TRUE(f.db);
  auto writer = f.connect();
  auto idle = f.connect();
  EXPECT_EQ(rows_of(idle, "SELECT count(*) FROM app_settings"), std::vector<std::string>{"Integer(0)"});
  const auto wal = std::filesystem::path(f.path.string() + "-wal");
  uintmax_t largest = 0;
  for (int i = 0; i < 4000; ++i) {
    ASSERT_EQ(exec(writer, "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('k" + std::to_string(i % 50) +
                               "', '" + std::to_string(i) + "')"),
              "ok");
    if (std::filesystem::exists(wal)) largest = std::max(largest, std::filesystem::file_size(wal));
  }
  // Each commit appends a few frames of 4096 bytes; without checkpoints 4000 of them pass 16 MB.
  EXPECT_GT(largest, 0u);
  EXPECT_LT(largest, 8u << 20) << "largest log: " << largest;
}

TEST(AppDbPath, FromTheDataHome) {
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(ok(app_db_path("dev.veldorn.app")), std::filesystem::path("/data/home/dev.veldorn.app/app.db"));
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(ok(app_db_path("x")), std::filesystem::path("/home/u/.local/share/x/app.db"));
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace veldorn::persistence
