// Loading an extension library through the embedding interface: the connection's explicit entry
// point works, while the SQL function stays refused on connections of this interface.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>

#include "sdk/connection.hpp"
#include "sdk/test_run.hpp"

namespace vantu {
namespace {

using testing::run;

// The first column of the first row, as its debug text, or the error text.
Task<std::string> first_value(Connection conn, std::string sql) {
  auto rows = co_await conn.query(sql);
  if (!rows) co_return rows.error().to_string();
  auto row = co_await rows->next();
  if (!row) co_return row.error().to_string();
  if (!*row) co_return std::string("no row");
  co_return (*row)->get_value(0)->debug_string();
}

TEST(SdkExtension, LoadThroughTheConnection) {
  const auto dir = std::filesystem::temp_directory_path() / ("vantu_sdk_ext_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto db = run(Builder::new_local((dir / "x.db").string()).build());
  ASSERT_TRUE(db);
  auto conn = db->connect();
  ASSERT_TRUE(conn);
  EXPECT_EQ(run(first_value(*conn, "SELECT ext_add(1, 2)")), "Parse error: no such function: ext_add");
  auto missing = run(conn->load_extension("/nonexistent/lib.so"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Extension error: Extension file not found: /nonexistent/lib.so");
  auto loaded = run(conn->load_extension(VANTU_TEST_EXTENSION));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(run(first_value(*conn, "SELECT ext_add(1, 2)")), "Integer(3)");
  EXPECT_EQ(run(first_value(*conn, std::string("SELECT load_extension('") + VANTU_TEST_EXTENSION + "')")),
            "Parse error: runtime extension loading is disabled");
  std::filesystem::remove_all(dir);
}

// A library can replace or remove the engine's built-in extension functions (UUID, time, regexp,
// median) and functions an earlier library registered, for its connection only; removing a name
// that is not there answers Not Found (6).
TEST(SdkExtension, LoadedLibrariesReplaceAndRemoveFunctions) {
  const auto dir = std::filesystem::temp_directory_path() / ("vantu_sdk_ovr_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto db = run(Builder::new_local((dir / "x.db").string()).build());
  ASSERT_TRUE(db);
  auto conn = db->connect();
  auto other = db->connect();
  ASSERT_TRUE(conn && other);
  const char* kMedian = "SELECT median(x) FROM (SELECT 1 AS x UNION ALL SELECT 2 UNION ALL SELECT 4)";
  struct Case {
    std::string sql;
    std::string before;  // with the test extension loaded
    std::string after;   // once the overriding library is loaded too
  } cases[] = {
      {"SELECT typeof(uuid4())", "Text(\"blob\")", "Text(\"text\")"},
      {"SELECT uuid4()", "", "Text(\"ext-uuid\")"},
      {kMedian, "Real(2)", "Integer(21)"},
      {"SELECT regexp('b+', 'abc')", "Integer(1)", "Parse error: no such function: regexp"},
      {"SELECT typeof(TIME_NOW())", "Text(\"blob\")", "Parse error: no such function: TIME_NOW"},
      {"SELECT length(uuid7_str())", "Integer(36)", "Parse error: no such function: uuid7_str"},
      {"SELECT typeof(uuid7())", "Text(\"blob\")", "Text(\"blob\")"},
      {"SELECT ext_add(1, 2)", "Integer(3)", "Parse error: no such function: ext_add"},
      {"SELECT ovr_codes()", "Parse error: no such function: ovr_codes", "Text(\"0,0,0,6,0,6\")"},
  };
  auto loaded = run(conn->load_extension(VANTU_TEST_EXTENSION));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  for (const Case& c : cases)
    if (!c.before.empty()) { EXPECT_EQ(run(first_value(*conn, c.sql)), c.before) << c.sql; }
  loaded = run(conn->load_extension(VANTU_TEST_EXTENSION_OVERRIDE));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  for (const Case& c : cases) EXPECT_EQ(run(first_value(*conn, c.sql)), c.after) << c.sql;
  // Another connection of the database keeps the engine's functions.
  for (const Case& c : cases)
    if (!c.before.empty() && c.sql.find("ext_add") == std::string::npos) {
      EXPECT_EQ(run(first_value(*other, c.sql)), c.before) << "other connection: " << c.sql;
    }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantu
