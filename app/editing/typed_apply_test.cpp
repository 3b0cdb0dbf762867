// Typed values written into columns of custom declared types on a database whose types the engine
// created: a custom scalar through insert and apply, and a STRUCT the browser reports read-only.
#include <gtest/gtest.h>

#include "app/editing/operations.hpp"
#include "app/editing/test_database.hpp"
#include "app/editing/test_types.hpp"

namespace veldorn::editing {
namespace {

using namespace testing;
using V = dt::TableValueDto;

TEST(TypedApply, CustomTypesThroughInsertAndApply) {
  TempDir dir;
  const std::string path = dir.file("typed.db");
  sqlite_exec(path, "CREATE TABLE z(a)");
  auto adapter = open_adapter(path);
  ASSERT_TRUE(adapter);
  auto conn = block_on(adapter->connect());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(block_on(conn->execute_batch(
      "CREATE TYPE money BASE text; CREATE TYPE pt AS STRUCT(x INTEGER, y TEXT); "
      "CREATE TABLE s(id INTEGER PRIMARY KEY, m money, p pt) STRICT;")));
  // The table browser reports this engine's STRUCT columns read-only; the refusal carries its reason
  // and writes nothing.
  auto refused = block_on(insert_row(
      *adapter, dt::InsertRowRequest{"s",
                                     {std::nullopt, "s"},
                                     {{"p", {typed_struct({{"y", scalar(V::text("a"))}, {"x", scalar(V::integer(1))}})}}},
                                     false}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().find("read-only") != std::string::npos) << refused.error().display();
  auto inserted = block_on(insert_row(
      *adapter, dt::InsertRowRequest{"s", {std::nullopt, "s"}, {{"m", {scalar(V::text("1.00"))}}}, false}));
  ASSERT_TRUE(inserted) << inserted.error().display();
  EXPECT_EQ(dt::to_json(*inserted->inserted_row_identity).dump(), R"({"type":"integer-primary-key","column":"id","value":1})");
  dt::ApplyCellUpdatesRequest batch{
      "s", {std::nullopt, "s"}, {{"m", "m", key_id("id", 1), {scalar(V::text("12.50"))}, std::nullopt}}};
  auto applied = block_on(apply_cell_updates(*adapter, batch));
  ASSERT_TRUE(applied) << applied.error().display();
  auto rows = block_on(conn->query("SELECT m, typeof(p) FROM s"));
  ASSERT_TRUE(rows);
  auto row = block_on(rows->next());
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->get_value(0)->debug_string(), "Text(\"12.50\")");
  EXPECT_EQ((*row)->get_value(1)->debug_string(), "Text(\"null\")");
}

}  // namespace
}  // namespace veldorn::editing
