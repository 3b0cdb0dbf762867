// The shared application state over a real app.db: the start route for each remembered-connection
// case with its exact answer and stored effects, copies sharing state, and the settings-window
// target taken once.
#include "app/services/state.hpp"

#include <sqlite3.h>

#include "app/persistence/test_support.hpp"

namespace veldorn::services {
namespace {

using persistence::block_on;
using persistence::testing::rows_of;
using persistence::testing::TempDir;

struct NoKeys final : persistence::Keyring {
  std::expected<void, std::string> store(const std::string&, const std::string&, const std::string&) override { return {}; }
  std::expected<std::optional<std::string>, std::string> lookup(const std::string&) override { return std::nullopt; }
  std::expected<void, std::string> remove(const std::string&) override { return {}; }
};

struct Fixture {
  TempDir tmp;
  std::optional<AppServices> services;
  Fixture() {
    auto db = block_on(persistence::AppDb::open_at_path(tmp.dir / "data" / "app.db"));
    EXPECT_TRUE(db.has_value());
    services.emplace(AppServices::with_updater(std::move(*db), std::make_shared<UnavailableUpdater>(),
                                               [] { return AppInfoDto{}; }, std::make_shared<NoKeys>()));
  }
  persistence::AppDbConnection connect() const { return *services->app_db().connect(); }
  // A saved connection to a local file (made with libsqlite3 when `make_file`).
  std::string saved(const std::string& name, bool make_file) {
    const auto path = tmp.dir / (name + ".db");
    if (make_file) {
      sqlite3* db = nullptr;
      EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t (a)", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    persistence::ConnectionStore store(connect());
    auto id = *block_on(store.new_connection_id());
    persistence::NewSavedConnection c;
    c.display_name = name;
    c.local_path = path.string();
    EXPECT_TRUE(block_on(store.create_connection_with_id(id, c)).has_value());
    return id;
  }
  void remember(const nlohmann::json& value) {
    persistence::SettingsStore store(connect());
    EXPECT_TRUE(block_on(store.set_setting("last_opened_connection_id", value)).has_value());
  }
  std::string setting() { return rows_of(connect(), "SELECT count(*) FROM app_settings")[0]; }
  nlohmann::ordered_json route() {
    auto r = block_on(services->bootstrap_app());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? r->to_json() : nlohmann::ordered_json();
  }
};

TEST(StartRoute, WithoutAUsableRememberedConnection) {
  Fixture x;
  EXPECT_EQ(x.route().dump(),
            R"({"destination":"connection-manager","status_text":"No last opened connection found.","connection":null,"validation_failure":null})");
  // Values that are not a text are no remembered connection, and stay stored.
  for (const auto& value : {nlohmann::json(5), nlohmann::json(nullptr)}) {
    x.remember(value);
    EXPECT_EQ(x.route()["status_text"], "No last opened connection found.");
    EXPECT_EQ(x.setting(), "Integer(1)");
  }
  // A connection that is gone: the setting goes too.
  x.remember("00000000-0000-7000-8000-000000000000");
  EXPECT_EQ(x.route().dump(),
            R"({"destination":"connection-manager","status_text":"Last opened connection is no longer saved.","connection":null,"validation_failure":null})");
  EXPECT_EQ(x.setting(), "Integer(0)");
}

TEST(StartRoute, ValidAndInvalidRememberedConnections) {
  Fixture x;
  const std::string good = x.saved("Good", true);
  x.remember(good);
  auto route = x.route();
  EXPECT_EQ(route["destination"], "database-window");
  EXPECT_EQ(route["status_text"], "Opening Good.");
  EXPECT_EQ(route["connection"]["id"], good);
  EXPECT_EQ(route["connection"]["validation_status"], "valid");
  EXPECT_EQ(route["connection"]["has_encryption_key"], false);
  EXPECT_EQ(route["validation_failure"], nullptr);
  // The summary carries no key or key reference.
  EXPECT_FALSE(route["connection"].contains("encryption_secret_key"));
  EXPECT_FALSE(route["connection"].contains("credential_key"));

  // The file was removed: the connection manager, the failure, and the recorded invalid status.
  const std::string gone = x.saved("Gone", false);
  x.remember(gone);
  route = x.route();
  EXPECT_EQ(route["destination"], "connection-manager");
  EXPECT_EQ(route["status_text"], "Could not reopen Gone.");
  EXPECT_EQ(route["validation_failure"]["code"], "local-path-missing");
  EXPECT_EQ(route["connection"]["validation_status"], "invalid");
  EXPECT_EQ(route["connection"]["validation_error"],
            nlohmann::ordered_json({{"code", route["validation_failure"]["code"]},
                                    {"message", route["validation_failure"]["message"]}})
                .dump());
  // An invalid remembered connection stays remembered.
  EXPECT_EQ(x.setting(), "Integer(1)");
}

TEST(AppServices, CopiesShareTheSettingsTarget) {
  Fixture x;
  const AppServices copy = *x.services;
  EXPECT_EQ(copy.take_settings_window_target(), std::nullopt);
  x.services->request_settings_window_target("first");
  copy.request_settings_window_target("update");
  EXPECT_EQ(x.services->take_settings_window_target(), std::optional<std::string>("update"));
  EXPECT_EQ(copy.take_settings_window_target(), std::nullopt);
  // Services built per call work over the same file.
  auto queries = copy.saved_sql_query_service();
  ASSERT_TRUE(queries.has_value());
  auto listed = block_on(queries->list_saved_sql_queries("x"));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().display(), "saved connection not found: x");
  ASSERT_TRUE(copy.connection_manager_service().has_value());
  ASSERT_TRUE(copy.settings_service().has_value());
}

}  // namespace
}  // namespace veldorn::services
