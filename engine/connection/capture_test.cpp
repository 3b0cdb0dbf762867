// The change-capture setting: the grammar of its PRAGMA value, and a connection installing it, which
// makes statements prepared before compile again and read the new setting; the capture rows that
// INSERT, UPDATE, DELETE, REPLACE, UPSERT, triggers and COMMIT write under each mode, and a file
// with a capture table that libsqlite3 accepts.
#include <gtest/gtest.h>

#include "engine/translate/capture_info.hpp"
#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/io/memory.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;

std::string show(const Result<std::optional<CaptureDataChangesInfo>>& r) {
  if (!r) return r.error().to_string();
  if (!*r) return "off";
  return (*r)->mode + "|" + (*r)->table + "|" + ((*r)->version ? std::to_string(*(*r)->version) : "-");
}

TEST(CaptureSetting, PragmaValueGrammar) {
  const std::string refused =
      "Invalid argument supplied: unexpected pragma value: expected '<mode>' or '<mode>,<cdc-table-name>' parameter "
      "where mode is one of off|id|before|after|full";
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {
      {"full", "full|vantu_cdc|2"},  {"after,audit", "after|audit|2"}, {"id,my,table", "id|my,table|2"},
      {"before,", "before||2"},      {"off", "off"},                    {"off,audit", "off"},
      {"Off", refused},              {"FULL", refused},                 {"", refused},
      {" full", refused},            {"full ", refused},                {"none", refused},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_capture_data_changes(c.value, CdcVersion::V2)), c.want) << c.value;
  EXPECT_EQ(show(parse_capture_data_changes("id", std::nullopt)), "id|vantu_cdc|-");
  EXPECT_EQ(cdc_version_text(CdcVersion::V1), "v1");
  EXPECT_EQ(cdc_version_debug(CdcVersion::V2), "V2");
}

TEST(CaptureSetting, InstalledSettingReachesStatementsPreparedBefore) {
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "cdc.db");
  auto conn = *db->connect();
  EXPECT_FALSE(conn->capture_data_changes_info());
  auto stmt = conn->prepare("PRAGMA capture_data_changes_conn");
  ASSERT_TRUE(stmt) << stmt.error().to_string();
  EXPECT_EQ(testing::run_to_end(*stmt).rows, (std::vector<std::vector<std::string>>{{"text 'off'", "NULL", "NULL"}}));
  conn->set_capture_data_changes_info(*parse_capture_data_changes("after,audit", CdcVersion::V2));
  ASSERT_TRUE(stmt->reset());
  EXPECT_EQ(testing::run_to_end(*stmt).rows,
            (std::vector<std::vector<std::string>>{{"text 'after'", "text 'audit'", "text 'v2'"}}));
  conn->set_capture_data_changes_info(std::nullopt);
  ASSERT_TRUE(stmt->reset());
  EXPECT_EQ(testing::run_to_end(*stmt).rows[0][0], "text 'off'");
}


// The capture table's rows, change_time left out (checked apart): change_id, change_txn_id,
// change_type, table_name, id, before, after, updates. Images are records: X'03090F78' is (1, 'x')
// with the rowid alias holding the rowid 1.
constexpr std::string_view kCaptureRows =
    "SELECT change_id, change_txn_id, change_type, table_name, id, quote(before), quote(after), quote(updates) "
    "FROM vantu_cdc ORDER BY change_id";

std::shared_ptr<Connection> capture_connection(const std::shared_ptr<Database>& db, std::string_view mode) {
  auto conn = *db->connect();
  EXPECT_EQ(test_sql::exec(conn, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); INSERT INTO t VALUES (1, 'x')"), "ok");
  EXPECT_EQ(test_sql::exec(conn, fmt::format("PRAGMA capture_data_changes_conn = '{}'", mode)), "ok");
  return conn;
}

TEST(ChangeCapture, RowsByModeAndStatement) {
  struct Case {
    const char* name;
    const char* mode;
    const char* sql;
    const char* want;
  } cases[] = {
      {"insert, id mode", "id", "INSERT INTO t VALUES (2, 'y')",
       "1,1,1,t,2,NULL,NULL,NULL;2,1,2,NULL,NULL,NULL,NULL,NULL;"},
      {"insert, after image", "after", "INSERT INTO t VALUES (2, 'y')",
       "1,1,1,t,2,NULL,X'03010F0279',NULL;2,1,2,NULL,NULL,NULL,NULL,NULL;"},
      {"update in place, full", "full", "UPDATE t SET b = 'y' WHERE a = 1",
       "1,1,0,t,1,X'03090F78',X'03090F79',X'05000F080979';2,1,2,NULL,NULL,NULL,NULL,NULL;"},
      // A moved row is a delete of the old rowid and an insert of the new one.
      {"update of the rowid, full", "full", "UPDATE t SET a = 5 WHERE a = 1",
       "1,1,-1,t,1,X'03090F78',NULL,NULL;2,1,1,t,5,NULL,X'03010F0578',NULL;3,1,2,NULL,NULL,NULL,NULL,NULL;"},
      {"update to the same rowid, full", "full", "UPDATE t SET a = 1, b = 'y' WHERE a = 1",
       "1,1,0,t,1,X'03090F78',X'03090F79',X'05090F090979';2,1,2,NULL,NULL,NULL,NULL,NULL;"},
      {"delete, before image", "before", "DELETE FROM t WHERE a = 1",
       "1,1,-1,t,1,X'03090F78',NULL,NULL;2,1,2,NULL,NULL,NULL,NULL,NULL;"},
      // A statement that changes nothing still ends its autocommit transaction, whose id is unset.
      {"no row changed", "full", "DELETE FROM t WHERE a = 9", "1,-1,2,NULL,NULL,NULL,NULL,NULL;"},
      // The REPLACE victim is captured as deleted before the new row is captured.
      {"replace", "full", "INSERT OR REPLACE INTO t VALUES (1, 'z')",
       "1,1,-1,t,1,X'03090F78',NULL,NULL;2,1,1,t,1,NULL,X'03090F7A',NULL;3,1,2,NULL,NULL,NULL,NULL,NULL;"},
      {"upsert", "full", "INSERT INTO t VALUES (1, 'z') ON CONFLICT (a) DO UPDATE SET b = excluded.b",
       "1,1,0,t,1,X'03090F78',X'03090F7A',NULL;2,1,2,NULL,NULL,NULL,NULL,NULL;"},
      // Explicit transaction: every row carries the first change's id, and one commit row ends it.
      {"explicit transaction", "id", "BEGIN; INSERT INTO t VALUES (2, 'y'); DELETE FROM t WHERE a = 1; COMMIT",
       "1,1,1,t,2,NULL,NULL,NULL;2,1,-1,t,1,NULL,NULL,NULL;3,1,2,NULL,NULL,NULL,NULL,NULL;"},
      {"transaction without changes", "id", "BEGIN; SELECT * FROM t; COMMIT", ""},
      {"transaction rolled back", "id", "BEGIN; INSERT INTO t VALUES (2, 'y'); ROLLBACK", ""},
      // Writes into the capture tables are never captured.
      {"capture tables", "id", "DELETE FROM vantu_cdc; UPDATE vantu_cdc_version SET version = version", ""},
      // A trigger body's changes belong to the statement that fired it: one commit row.
      {"trigger", "id",
       "PRAGMA capture_data_changes_conn = 'off';"
       "CREATE TABLE log(x); CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.a); END;"
       "PRAGMA capture_data_changes_conn = 'id'; INSERT INTO t VALUES (2, 'y')",
       "1,1,1,t,2,NULL,NULL,NULL;2,1,1,log,1,NULL,NULL,NULL;3,1,2,NULL,NULL,NULL,NULL,NULL;"},
  };
  for (const auto& c : cases) {
    auto db = *Database::open_file(std::make_shared<MemoryIO>(), "cdc.db");
    auto conn = capture_connection(db, c.mode);
    EXPECT_EQ(test_sql::exec(conn, c.sql), "ok") << c.name;
    EXPECT_EQ(test_sql::rows(conn, kCaptureRows), c.want) << c.name;
  }
}

// Schema changes are recorded as changes of sqlite_schema rows: a CREATE inserts the object's row
// (its record as the after image, whatever the mode), a DROP deletes it (a DROP TABLE records the
// table's row only, not those of its indexes and triggers), an ALTER updates the rows whose text it
// rewrites (in mode full the updates record holds the statement as the new sql). Images show as
// JSON objects of the five schema columns.
TEST(ChangeCapture, SchemaChangesByStatement) {
  constexpr std::string_view kSchemaRows =
      "SELECT change_type, coalesce(table_name, ''), coalesce(id, ''), "
      "coalesce(bin_record_json_object('[\"type\",\"name\",\"tbl_name\",\"rootpage\",\"sql\"]', before), ''), "
      "coalesce(bin_record_json_object('[\"type\",\"name\",\"tbl_name\",\"rootpage\",\"sql\"]', after), ''), "
      "coalesce(bin_record_json_object('[\"type\",\"name\",\"tbl_name\",\"rootpage\",\"sql\",\"1\",\"2\","
      "\"3\",\"4\",\"5\"]', updates), '') FROM vantu_cdc ORDER BY change_id";
  struct Case {
    const char* name;
    const char* mode;
    const char* setup;
    const char* sql;
    const char* want;
  } cases[] = {
      {"create table, id mode: the table's row, not its automatic index's", "id", "", "CREATE TABLE u(x UNIQUE)",
       "1,sqlite_schema,6,,{\"type\":\"table\",\"name\":\"u\",\"tbl_name\":\"u\",\"rootpage\":7,\"sql\":"
       "\"CREATE TABLE u (x UNIQUE)\"},;2,,,,,;"},
      {"create index", "after", "", "CREATE INDEX ib ON t(b)", "1,sqlite_schema,6,,{\"type\":\"index\",\"name\":\"ib\",\"tbl_name\":\"t\",\"rootpage\":7,\"sql\":"
       "\"CREATE INDEX ib ON t (b)\"},;2,,,,,;"},
      {"drop index, before image", "before", "CREATE INDEX ib ON t(b)", "DROP INDEX ib", "-1,sqlite_schema,2,{\"type\":\"index\",\"name\":\"ib\",\"tbl_name\":\"t\",\"rootpage\":3,\"sql\":"
       "\"CREATE INDEX ib ON t (b)\"},,;2,,,,,;"},
      {"drop index, id mode", "id", "CREATE INDEX ib ON t(b)", "DROP INDEX ib", "-1,sqlite_schema,2,,,;2,,,,,;"},
      {"drop table: only the table's row", "before",
       "CREATE TABLE d(x UNIQUE); CREATE INDEX dx ON d(x); CREATE TRIGGER dt AFTER INSERT ON d BEGIN SELECT 1; END",
       "DROP TABLE d", "-1,sqlite_schema,2,{\"type\":\"table\",\"name\":\"d\",\"tbl_name\":\"d\",\"rootpage\":3,\"sql\":"
       "\"CREATE TABLE d (x UNIQUE)\"},,;2,,,,,;"},
      {"add column, full", "full", "", "ALTER TABLE t ADD COLUMN c", "0,sqlite_schema,1,{\"type\":\"table\",\"name\":\"t\",\"tbl_name\":\"t\",\"rootpage\":2,\"sql\":"
       "\"CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)\"},{\"type\":\"table\",\"name\":\"t\",\"tbl_name\":\"t\","
       "\"rootpage\":2,\"sql\":\"CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT, c)\"},{\"type\":null,\"name\":null,"
       "\"tbl_name\":null,\"rootpage\":null,\"sql\":\"ALTER TABLE t ADD COLUMN c\",\"1\":0,\"2\":0,\"3\":0,\"4\":0,"
       "\"5\":1};2,,,,,;"},
      {"rename column rewrites the view", "id", "CREATE VIEW v AS SELECT b FROM t",
       "ALTER TABLE t RENAME COLUMN b TO bb", "0,sqlite_schema,1,,,;0,sqlite_schema,2,,,;2,,,,,;"},
      {"explicit transaction: one commit row", "id", "",
       "BEGIN; CREATE TABLE x(a); DROP TABLE x; COMMIT", "1,sqlite_schema,6,,{\"type\":\"table\",\"name\":\"x\",\"tbl_name\":\"x\",\"rootpage\":7,\"sql\":"
       "\"CREATE TABLE x (a)\"},;-1,sqlite_schema,6,,,;2,,,,,;"},
      {"create if not exists of an existing table records nothing", "id", "", "CREATE TABLE IF NOT EXISTS t(z)", ""},
  };
  for (const auto& c : cases) {
    auto db = *Database::open_file(std::make_shared<MemoryIO>(), "ddl.db");
    auto conn = *db->connect();
    ASSERT_EQ(test_sql::exec(conn, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)"), "ok");
    if (*c.setup) { ASSERT_EQ(test_sql::exec(conn, c.setup), "ok") << c.name; }
    ASSERT_EQ(test_sql::exec(conn, fmt::format("PRAGMA capture_data_changes_conn = '{}'", c.mode)), "ok");
    EXPECT_EQ(test_sql::exec(conn, c.sql), "ok") << c.name;
    EXPECT_EQ(test_sql::rows(conn, kSchemaRows), c.want) << c.name;
  }
}

// DROP TABLE takes the dropped table's row out of the version table: a capture table made again
// under that name starts in the current format.
TEST(ChangeCapture, DropTableForgetsItsCaptureVersion) {
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "ver.db");
  auto conn = *db->connect();
  ASSERT_EQ(test_sql::exec(conn, "PRAGMA capture_data_changes_conn = 'id,audit'"), "ok");
  ASSERT_EQ(test_sql::exec(conn, "PRAGMA capture_data_changes_conn = 'id'"), "ok");
  EXPECT_EQ(test_sql::rows(conn, "SELECT table_name, version FROM vantu_cdc_version ORDER BY 1"), "audit,v2;vantu_cdc,v2;");
  ASSERT_EQ(test_sql::exec(conn, "DROP TABLE Audit"), "ok");
  EXPECT_EQ(test_sql::rows(conn, "SELECT table_name, version FROM vantu_cdc_version ORDER BY 1"), "vantu_cdc,v2;");
  ASSERT_EQ(test_sql::exec(conn, "PRAGMA capture_data_changes_conn = 'off'; CREATE TABLE audit(change_id INTEGER "
                                 "PRIMARY KEY AUTOINCREMENT, change_time INTEGER, change_type INTEGER, table_name TEXT, "
                                 "id, before BLOB, after BLOB, updates BLOB)"),
            "ok");
  // With its version row gone, the table's shape decides its format again.
  ASSERT_EQ(test_sql::exec(conn, "PRAGMA capture_data_changes_conn = 'id,audit'"), "ok");
  EXPECT_EQ(test_sql::rows(conn, "PRAGMA capture_data_changes_conn"), "id,audit,v1;");
}

TEST(ChangeCapture, ImagesHoldStoredColumnsAndTheRowid) {
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "img.db", OpenFlags::Create,
                                 DatabaseOpts{.generated_columns = true, .without_rowid = true});
  auto conn = capture_connection(db, "full");
  // A virtual generated column takes no place in the images; the stored columns keep their order.
  ASSERT_EQ(test_sql::exec(conn, "CREATE TABLE g(a INTEGER PRIMARY KEY, c AS (b * 2), b); INSERT INTO g VALUES (1, 3)"),
            "ok");
  EXPECT_EQ(test_sql::rows(conn, "SELECT quote(after) FROM vantu_cdc WHERE table_name = 'g'"), "X'03090103';");
  // Capture rows neither count as changes nor move last_insert_rowid.
  ASSERT_EQ(test_sql::exec(conn, "INSERT INTO t VALUES (7, 'q')"), "ok");
  EXPECT_EQ(test_sql::rows(conn, "SELECT last_insert_rowid(), changes()"), "7,1;");
  EXPECT_EQ(test_sql::rows(conn, "SELECT count(*) FROM vantu_cdc WHERE change_time BETWEEN unixepoch() - 60 AND "
                                 "unixepoch() + 60"),
            test_sql::rows(conn, "SELECT count(*) FROM vantu_cdc"));
  // A WITHOUT ROWID table cannot be captured.
  ASSERT_EQ(test_sql::exec(conn, "CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID"), "ok");
  EXPECT_EQ(test_sql::exec(conn, "INSERT INTO w VALUES (1, 2)"), "Parse error: CDC on WITHOUT ROWID tables is not supported");
}

TEST(ChangeCapture, PragmaMakesTablesAndInstallsTheSetting) {
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "pragma.db");
  auto conn = *db->connect();
  ASSERT_EQ(test_sql::exec(conn, "CREATE TABLE t(a)"), "ok");
  EXPECT_EQ(test_sql::exec(conn, "PRAGMA capture_data_changes_conn = full"),
            "Invalid argument supplied: string parameter expected, got \"full\" instead");
  EXPECT_EQ(test_sql::exec(conn, "PRAGMA capture_data_changes_conn = 'FULL'"),
            "Invalid argument supplied: unexpected pragma value: expected '<mode>' or '<mode>,<cdc-table-name>' "
            "parameter where mode is one of off|id|before|after|full");
  EXPECT_FALSE(conn->capture_data_changes_info());
  ASSERT_EQ(test_sql::exec(conn, "PRAGMA capture_data_changes_conn = 'after,audit'"), "ok");
  EXPECT_EQ(test_sql::rows(conn, "PRAGMA capture_data_changes_conn"), "after,audit,v2;");
  EXPECT_EQ(test_sql::rows(conn, "SELECT * FROM vantu_cdc_version"), "audit,v2;");
  ASSERT_EQ(test_sql::exec(conn, "INSERT INTO t VALUES (5)"), "ok");
  EXPECT_EQ(test_sql::rows(conn, "SELECT change_id, change_txn_id, change_type, table_name, id, before, quote(after), "
                                 "updates FROM audit"),
            "1,1,1,t,1,NULL,X'020105',NULL;2,1,2,NULL,NULL,NULL,NULL,NULL;");
  // A capture table made in the first format keeps it.
  ASSERT_EQ(test_sql::exec(conn, "CREATE TABLE old_log(change_id INTEGER PRIMARY KEY AUTOINCREMENT, change_time "
                                 "INTEGER, change_type INTEGER, table_name TEXT, id, before BLOB, after BLOB, updates BLOB)"),
            "ok");
  ASSERT_EQ(test_sql::exec(conn, "PRAGMA capture_data_changes_conn = 'id,old_log'"), "ok");
  EXPECT_EQ(test_sql::rows(conn, "PRAGMA capture_data_changes_conn"), "id,old_log,v1;");
  ASSERT_EQ(test_sql::exec(conn, "DELETE FROM t"), "ok");
  EXPECT_EQ(test_sql::rows(conn, "SELECT change_type, table_name, id FROM old_log"), "-1,t,1;");
  ASSERT_EQ(test_sql::exec(conn, "PRAGMA capture_data_changes_conn = 'off'"), "ok");
  EXPECT_EQ(test_sql::rows(conn, "PRAGMA capture_data_changes_conn"), "off,NULL,NULL;");
  ASSERT_EQ(test_sql::exec(conn, "INSERT INTO t VALUES (6)"), "ok");
  EXPECT_EQ(test_sql::rows(conn, "SELECT count(*) FROM old_log"), "1;");
  // A capture table that went away fails the statement instead of losing its changes.
  ASSERT_EQ(test_sql::exec(conn, "PRAGMA capture_data_changes_conn = 'id'"), "ok");
  ASSERT_EQ(test_sql::exec(conn, "DROP TABLE vantu_cdc"), "ok");
  EXPECT_EQ(test_sql::exec(conn, "INSERT INTO t VALUES (7)"), "Parse error: no such table: vantu_cdc");
}

TEST(ChangeCapture, FileWithCaptureRowsPassesSqlitesCheck) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/main.db";
  {
    auto db = *Database::open_file(std::make_shared<UnixIO>(), path);
    auto conn = *db->connect();
    ASSERT_EQ(test_sql::exec(conn, "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL)"), "ok");
    ASSERT_EQ(test_sql::exec(conn, "PRAGMA capture_data_changes_conn = 'full'"), "ok");
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(test_sql::exec(conn, fmt::format("INSERT INTO t VALUES ({}, '{}', {}.5)", i, std::string(i % 50, 'v'), i)),
                "ok");
    ASSERT_EQ(test_sql::exec(conn, "UPDATE t SET b = 'w' WHERE a % 3 = 0; DELETE FROM t WHERE a % 5 = 0"), "ok");
  }
  peer::Db lite(path, true);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(lite.scalar_text("SELECT count(*) || ',' || sum(change_type = 2) FROM vantu_cdc"), "509,202");
}

TEST(ChangeCapture, FileAfterCapturedSchemaChangesPassesSqlitesCheck) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/ddl.db";
  {
    auto db = *Database::open_file(std::make_shared<UnixIO>(), path);
    auto conn = *db->connect();
    ASSERT_EQ(test_sql::exec(conn, "PRAGMA capture_data_changes_conn = 'full'"), "ok");
    ASSERT_EQ(test_sql::exec(conn, "CREATE TABLE a(x INTEGER PRIMARY KEY AUTOINCREMENT, y UNIQUE, z);"
                                   "CREATE INDEX az ON a(z); INSERT INTO a(y, z) VALUES (1, 2), (3, 4);"
                                   "CREATE VIEW av AS SELECT y FROM a; ALTER TABLE a ADD COLUMN w;"
                                   "ALTER TABLE a RENAME COLUMN y TO yy; ALTER TABLE a RENAME TO b;"
                                   "ALTER TABLE b DROP COLUMN w; DROP INDEX az; CREATE TABLE c(k);"
                                   "DROP TABLE c"),
              "ok");
  }
  peer::Db lite(path, true);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
  // Inserts for CREATE TABLE a and CREATE INDEX az (the view is no schema change captured here);
  // updates for ADD COLUMN (the table), RENAME COLUMN (the table and the view), RENAME TO (the
  // table, its two indexes and the view) and DROP COLUMN (the table); then DROP INDEX, CREATE and
  // DROP TABLE.
  EXPECT_EQ(lite.scalar_text("SELECT group_concat(change_type, '') FROM (SELECT change_type FROM vantu_cdc WHERE "
                             "table_name = 'sqlite_schema' ORDER BY change_id)"),
            "1100000000-11-1");
}

}  // namespace
}  // namespace vantu::core
