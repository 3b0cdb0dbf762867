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
       "CREATE TABLE log(x); CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.a); END;"
       "INSERT INTO t VALUES (2, 'y')",
       "1,1,1,t,2,NULL,NULL,NULL;2,1,1,log,1,NULL,NULL,NULL;3,1,2,NULL,NULL,NULL,NULL,NULL;"},
  };
  for (const auto& c : cases) {
    auto db = *Database::open_file(std::make_shared<MemoryIO>(), "cdc.db");
    auto conn = capture_connection(db, c.mode);
    EXPECT_EQ(test_sql::exec(conn, c.sql), "ok") << c.name;
    EXPECT_EQ(test_sql::rows(conn, kCaptureRows), c.want) << c.name;
  }
}

TEST(ChangeCapture, ImagesHoldStoredColumnsAndTheRowid) {
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "img.db", OpenFlags::Create,
                                 DatabaseOpts{.generated_columns = true});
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

}  // namespace
}  // namespace vantu::core
