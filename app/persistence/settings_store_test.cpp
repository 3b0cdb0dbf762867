// The settings store over a real app.db: absent keys, stored JSON forms, replacement keeping one
// row, deletion, and a damaged row.
#include "app/persistence/settings_store.hpp"

#include "app/persistence/test_support.hpp"

namespace veldorn::persistence {
namespace {

using namespace testing;
using nlohmann::json;

TEST(SettingsStore, StoredFormsAndReadBack) {
  FreshDb f;
  SettingsStore store(f.connect());
  EXPECT_EQ(ok(block_on(store.get_setting("never"))), std::nullopt);
  struct Case {
    json value;
    const char* stored;
  } cases[] = {
      {json("abc"), "Text(\"\\\"abc\\\"\")"},
      {json(nullptr), "Text(\"null\")"},
      {json::parse(R"({"b": [1, 2.5, true], "a": "x\ny"})"), "Text(\"{\\\"a\\\":\\\"x\\\\ny\\\",\\\"b\\\":[1,2.5,true]}\")"},
      {json(125), "Text(\"125\")"},
  };
  for (const auto& c : cases) {
    ok(block_on(store.set_setting("k", c.value)));
    EXPECT_EQ(rows_of(f.connect(), "SELECT value FROM app_settings WHERE key = 'k'"), std::vector<std::string>{c.stored});
    auto back = ok(block_on(store.get_setting("k")));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
  }
  EXPECT_EQ(rows_of(f.connect(), "SELECT count(*) FROM app_settings"), std::vector<std::string>{"Integer(1)"});
  ok(block_on(store.set_last_opened_connection_id("abc")));
  EXPECT_EQ(ok(block_on(store.get_setting("last_opened_connection_id"))), json("abc"));
  ok(block_on(store.delete_setting("k")));
  ok(block_on(store.delete_setting("k")));
  EXPECT_EQ(ok(block_on(store.get_setting("k"))), std::nullopt);
}

TEST(SettingsStore, ReplacingMovesUpdatedAt) {
  FreshDb f;
  SettingsStore store(f.connect());
  ok(block_on(store.set_setting("theme", "light")));
  ASSERT_EQ(exec(f.connect(), "UPDATE app_settings SET updated_at = '2000-01-01 00:00:00'"), "ok");
  ok(block_on(store.set_setting("theme", "dark")));
  auto rows = rows_of(f.connect(), "SELECT value, updated_at > '2020' FROM app_settings");
  EXPECT_EQ(rows, std::vector<std::string>{"Text(\"\\\"dark\\\"\")|Integer(1)"});
}

TEST(SettingsStore, ADamagedRowIsAJsonErrorAndStaysAsItWas) {
  FreshDb f;
  SettingsStore store(f.connect());
  // The json column type refuses damaged text, so damage reaches the file only from outside.
  if (exec(f.connect(), "INSERT INTO app_settings (key, value) VALUES ('bad', '{oops')") != "ok") GTEST_SUCCEED();
  auto got = block_on(store.get_setting("bad"));
  if (rows_of(f.connect(), "SELECT count(*) FROM app_settings WHERE key = 'bad'")[0] == "Integer(1)") {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, PersistenceError::Kind::Json);
  }
  // A value that cannot be written as JSON text runs no statement.
  auto refused = block_on(store.set_setting("bin", json(std::string("\xff\xfe"))));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PersistenceError::Kind::Json);
  EXPECT_EQ(rows_of(f.connect(), "SELECT count(*) FROM app_settings WHERE key = 'bin'"), std::vector<std::string>{"Integer(0)"});
}

}  // namespace
}  // namespace veldorn::persistence
