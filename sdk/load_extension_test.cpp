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

}  // namespace
}  // namespace vantu
