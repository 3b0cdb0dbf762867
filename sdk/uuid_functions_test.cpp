// The UUID SQL functions reached from SQL text through the asynchronous handles: every name
// resolves, results have the documented forms, errors carry their texts, and a column default
// made of them gives every row an identifier of its own.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "sdk/connection.hpp"
#include "sdk/test_run.hpp"

namespace vantu {
namespace {

using testing::run;

// Every row of one statement, each column in its debug form, or the error's text.
Task<std::vector<std::vector<std::string>>> all_rows(Connection conn, std::string sql) {
  auto rows = co_await conn.query(sql);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<std::vector<std::string>> out;
  for (;;) {
    auto row = co_await rows->next();
    if (!row) co_return std::unexpected(row.error());
    if (!*row) break;
    std::vector<std::string> cols;
    for (size_t i = 0; i < (*row)->size(); ++i) cols.push_back((*row)->get_value(i)->debug_string());
    out.push_back(std::move(cols));
  }
  co_return out;
}

Connection memory_connection() {
  auto db = run(Builder::new_local(":memory:").build());
  EXPECT_TRUE(db.has_value());
  auto conn = db->connect();
  EXPECT_TRUE(conn.has_value());
  return *conn;
}

std::string one(Connection conn, std::string sql) {
  auto rows = run(all_rows(conn, sql));
  if (!rows) return "error: " + rows.error().to_string();
  if (rows->size() != 1 || (*rows)[0].size() != 1) return "not one value";
  return (*rows)[0][0];
}

TEST(UuidSql, ValuesAndErrors) {
  Connection conn = memory_connection();
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT uuid7_timestamp_ms(uuid7(1700000000))", "Integer(1700000000000)"},
      {"SELECT uuid7_timestamp_ms(uuid7_str('1700000000'))", "Integer(1700000000000)"},
      {"SELECT uuid7_timestamp_ms(uuid7_str('+7'))", "Integer(7000)"},
      {"SELECT uuid7('1700000000') IS NULL AND uuid7(1.5) IS NULL", "Integer(1)"},
      {"SELECT uuid_str(uuid_blob('0123456789ABCDEF0123456789ABCDEF'))", "Text(\"01234567-89ab-cdef-0123-456789abcdef\")"},
      {"SELECT uuid_blob('{01234567-89ab-cdef-0123-456789abcdef}') = uuid_blob('urn:uuid:01234567-89AB-CDEF-0123-456789ABCDEF')",
       "Integer(1)"},
      {"SELECT uuid7_timestamp_ms('01020304-0506-4000-8000-000000000000')", "Integer(1108152157446)"},
      {"SELECT uuid_str(x'0102') IS NULL AND uuid_str('a') IS NULL AND uuid_blob(x'00') IS NULL", "Integer(1)"},
      {"SELECT typeof(uuid4()) || length(uuid4('x', 2)) || length(gen_random_uuid()) || length(UUID4_STR())",
       "Text(\"blob163636\")"},
      {"SELECT uuid7_str() <> uuid7_str() AND uuid4_str() <> uuid4_str() AND uuid7() <> uuid7()", "Integer(1)"},
      {"SELECT uuid7_str(1.5)", "error: Extension error: Invalid Argument"},
      {"SELECT uuid7_str('0')", "error: Extension error: Invalid timestamp"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(conn, c.sql), c.want) << c.sql;
  // The functions that read their first argument refuse a call without one.
  for (const char* name : {"uuid_str", "uuid_blob", "uuid7_timestamp_ms"})
    EXPECT_EQ(one(conn, fmt::format("SELECT {}()", name)),
              fmt::format("error: Extension error: wrong number of arguments to function {}()", name));
}

TEST(UuidSql, TextFormOfVersion7) {
  Connection conn = memory_connection();
  std::string v = one(conn, "SELECT uuid_str(uuid7())");
  ASSERT_EQ(v.size(), std::string("Text(\"\")").size() + 36) << v;
  std::string id = v.substr(6, 36);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(id[i], '-') << id;
    else EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
  }
  EXPECT_EQ(id[14], '7') << id;
}

TEST(UuidSql, EveryCallMakesANewIdentifier) {
  Connection conn = memory_connection();
  auto made = run(conn.execute_batch("CREATE TABLE t(id TEXT PRIMARY KEY DEFAULT (uuid_str(uuid7())), n INTEGER)"));
  ASSERT_TRUE(made) << made.error().to_string();
  auto filled = run(conn.execute("INSERT INTO t(n) VALUES (1), (2), (3)"));
  ASSERT_TRUE(filled) << filled.error().to_string();
  auto rows = run(all_rows(conn, "SELECT id, uuid4_str() FROM t"));
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 3u);
  std::set<std::string> seen;
  for (const auto& r : *rows) {
    EXPECT_EQ(r[0].size(), 44u) << r[0];
    seen.insert(r[0]);
    seen.insert(r[1]);
  }
  EXPECT_EQ(seen.size(), 6u);
}

}  // namespace
}  // namespace vantu
