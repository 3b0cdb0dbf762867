// The settings store over a real app.db: absent keys, stored JSON forms, replacement keeping one
// row, deletion, and a damaged row.
#include "app/persistence/settings_store.hpp"

#include <fstream>
#include <iterator>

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
  TempDir tmp;
  const auto path = tmp.dir / "app.db";
  // The json column type refuses damaged text, so the damage is made from outside: a stored value
  // is overwritten in the file, byte for byte, after the log was checkpointed into it.
  const std::string good = "\"damage-target-0123456789\"";
  const std::string damaged = "{oops" + std::string(good.size() - 5, 'x');
  {
    auto db = block_on(AppDb::open_at_path(path));
    ASSERT_TRUE(db.has_value()) << db.error().display();
    SettingsStore store(ok(db->connect()));
    ok(block_on(store.set_setting("bad", json("damage-target-0123456789"))));
    ok(block_on(store.set_setting("fine", json(7))));
    rows_of(ok(db->connect()), "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t at = bytes.find(good);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(good, at + 1), std::string::npos);
    file.seekp(static_cast<std::streamoff>(at));
    file.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
  }
  auto db = block_on(AppDb::open_at_path(path));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  SettingsStore store(ok(db->connect()));
  auto got = block_on(store.get_setting("bad"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, PersistenceError::Kind::Json) << got.error().display();
  // The damaged row stays as it was, and the other rows still read.
  EXPECT_EQ(rows_of(ok(db->connect()), "SELECT count(*) FROM app_settings WHERE key = 'bad'"),
            std::vector<std::string>{"Integer(1)"});
  EXPECT_EQ(ok(block_on(store.get_setting("fine"))), json(7));
  // A value that cannot be written as JSON text runs no statement.
  auto refused = block_on(store.set_setting("bin", json(std::string("\xff\xfe"))));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PersistenceError::Kind::Json);
  EXPECT_EQ(rows_of(ok(db->connect()), "SELECT count(*) FROM app_settings WHERE key = 'bin'"),
            std::vector<std::string>{"Integer(0)"});
}

}  // namespace
}  // namespace veldorn::persistence
