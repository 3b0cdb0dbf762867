// MVCC commits through connections when the schema changed under a running transaction: a writer
// that began before another connection's committed schema change fails to commit with
// SchemaConflict and leaves nothing behind, before and after a reopen.
#include <gtest/gtest.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using test_sql::exec;
using test_sql::rows;

std::shared_ptr<Connection> connect_to(const std::string& path) {
  auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, DatabaseOpts{});
  EXPECT_TRUE(db) << db.error().to_string();
  auto c = (*db)->connect();
  EXPECT_TRUE(c) << c.error().to_string();
  return *c;
}

TEST(MvccSchemaConflict, WriterThatBeganBeforeASchemaChangeFailsAndLeavesNothing) {
  struct Case {
    const char* ddl;  // run by the other connection while the writer's transaction is open
  } cases[] = {{"CREATE TABLE u(x)"}, {"CREATE INDEX t_v ON t(v)"}, {"DROP TABLE side"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ddl);
    peer::TempDir dir;
    const std::string path = dir.path() + "/s.db";
    {
      auto a = connect_to(path);
      ASSERT_EQ(exec(a, "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER); CREATE TABLE side(y); INSERT INTO t VALUES (1, 10)"), "ok");
      ASSERT_EQ(rows(a, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
      auto b = a->db()->connect().value();
      ASSERT_EQ(exec(a, "BEGIN CONCURRENT"), "ok");
      ASSERT_EQ(exec(a, "INSERT INTO t VALUES (2, 20)"), "ok");
      ASSERT_EQ(exec(b, c.ddl), "ok");
      EXPECT_EQ(exec(a, "COMMIT"), NerthError::SchemaConflict().to_string());
      (void)exec(a, "ROLLBACK");
      EXPECT_EQ(rows(b, "SELECT id, v FROM t ORDER BY id"), "1,10;");
      // The connection goes on: a new transaction on the new schema commits.
      ASSERT_EQ(exec(a, "INSERT INTO t VALUES (3, 30)"), "ok");
      EXPECT_EQ(rows(b, "SELECT id, v FROM t ORDER BY id"), "1,10;3,30;");
    }
    auto again = connect_to(path);
    EXPECT_EQ(rows(again, "SELECT id, v FROM t ORDER BY id"), "1,10;3,30;");
  }
}

}  // namespace
}  // namespace vantu::core
