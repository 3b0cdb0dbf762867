// Tests: Application information, settings and window commands against a fake window set.
#include "app/commands.hpp"

#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/command_access.hpp"
#include "app/context.hpp"
#include "app/persistence/block_on.hpp"
#include "app/persistence/connection_store.hpp"
#include "app/persistence/settings_store.hpp"
#include "app/persistence/test_support.hpp"
#include "app/updates.hpp"

#include <sqlite3.h>

namespace veldorn {
namespace {

using shell::Json;

struct FakeWindows : AppWindows {
  std::set<std::string> open{"connection-manager"};
  std::vector<std::string> log;
  std::optional<std::string> refuse;  // the shell's error text for every request, when set
  std::string refuse_prefix = "\x01";  // the shell's refusal of new windows whose label starts so
  bool has_window(const std::string& label) const override { return open.contains(label); }
  std::expected<void, std::string> show_and_focus(const std::string& label) override {
    if (refuse) return std::unexpected(*refuse);
    log.push_back("focus " + label);
    return {};
  }
  std::expected<void, std::string> create_window(const WindowRequest& w) override {
    if (refuse) return std::unexpected(*refuse);
    if (w.label.starts_with(refuse_prefix)) return std::unexpected("cannot create " + w.label);
    open.insert(w.label);
    log.push_back(fmt::format("open {} {} {} {}x{} min {}x{}", w.label, w.page, w.title, w.width, w.height, w.min_width,
                              w.min_height));
    return {};
  }
  std::expected<std::vector<std::string>, std::string> apply_zoom_to_all(double factor) override {
    if (refuse) return std::unexpected(*refuse);
    log.push_back("zoom " + std::to_string(factor));
    return std::vector<std::string>(open.rbegin(), open.rend());  // the shell's order is not sorted
  }
  void emit(const std::string& event, const Json& payload) override { log.push_back("emit " + event + " " + payload.dump()); }
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_app_db(data.dir / "app.db");
    ASSERT_TRUE(db.has_value());
    state.emplace(make_app_services(std::move(*db), std::make_shared<services::UnavailableUpdater>()));
    register_shell_commands(dispatcher, windows, *state);
  }
  shell::CommandResult call(const std::string& name, Json args = Json::object(), const std::string& caller = "settings") {
    return dispatcher.invoke_json({caller}, name, args);
  }
  shell::AccessControl acl = make_access_control();
  shell::Dispatcher dispatcher{acl};
  FakeWindows windows;
  persistence::testing::TempDir data;
  std::optional<services::AppServices> state;
};

TEST_F(CommandsTest, AppInfoComesFromTheBaseText) {
  auto info = call("get_app_info").value();
  EXPECT_EQ(info["product_name"], "Vel Dorn");
  EXPECT_EQ(info["version"], "0.6.0");
  EXPECT_EQ(info["identifier"], std::string(app_identifier()));
  // Both come from the build configuration.
  EXPECT_EQ(info["release_date"], VELDORN_RELEASE_DATE);
  EXPECT_EQ(info["build_metadata"], VELDORN_BUILD_METADATA);
  EXPECT_NE(info["build_metadata"], "vel-dorn desktop build");
}

TEST_F(CommandsTest, ThemeIsNormalisedStoredThenAnnounced) {
  EXPECT_EQ(call("get_settings").value(), (Json{{"theme", "system"}, {"language", "en"}, {"zoom_percent", 100}}));
  auto r = call("set_theme", {{"theme", "  DaRk "}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["theme"], "dark");
  EXPECT_EQ(windows.log.back(), R"(emit settings-theme-changed {"language":"en","theme":"dark","zoom_percent":100})");
  EXPECT_EQ(call("set_theme", {{"theme", "blue"}}).error(),
            (Json{{"code", "invalid-input"}, {"message", "Theme must be one of system, light, or dark."}, {"field", "theme"}}));
  EXPECT_EQ(call("get_settings").value()["theme"], "dark");
  EXPECT_EQ(call("set_language", {{"language", "de"}}).error()["message"], "Only English (en) is supported right now.");
  EXPECT_TRUE(call("set_theme").error().is_string());
  // The settings live in app.db: a new state over the same file reads them back.
  auto again = open_app_db(data.dir / "app.db");
  ASSERT_TRUE(again.has_value());
  persistence::SettingsStore store(*again->connect());
  EXPECT_EQ(persistence::block_on(store.get_setting("theme"))->value(), Json("dark"));
}

TEST_F(CommandsTest, ZoomIsCheckedAppliedToEveryWindowAndStored) {
  struct Case {
    std::string label;
    int percent;
    const char* error;
  } cases[] = {{"", 100, "Window label is required."},
               {"settings", 74, "Window zoom must be between 75% and 150%."},
               {"settings", 151, "Window zoom must be between 75% and 150%."}};
  for (const Case& c : cases)
    EXPECT_EQ(call("set_window_zoom", {{"windowLabel", c.label}, {"zoomPercent", c.percent}}).error()["message"], c.error);
  EXPECT_TRUE(call("set_window_zoom", {{"windowLabel", "settings"}, {"zoomPercent", 100.5}}).error().is_string());
  EXPECT_TRUE(call("set_window_zoom", {{"windowLabel", "settings"}, {"zoomPercent", 1e300}}).error().is_string());
  EXPECT_TRUE(windows.log.empty());
  // The argument decoding refuses what does not fit 16 bits before the body's range check runs.
  struct Refused {
    Json percent;
    const char* text;
  } refused[] = {
      {70000, "invalid args `zoomPercent` for command `set_window_zoom`: invalid value: integer `70000`, expected u16"},
      {-1, "invalid args `zoomPercent` for command `set_window_zoom`: invalid value: integer `-1`, expected u16"},
      {100.5, "invalid args `zoomPercent` for command `set_window_zoom`: invalid type: floating point `100.5`, expected u16"},
      {1e300, "invalid args `zoomPercent` for command `set_window_zoom`: invalid type: floating point `1e+300`, expected u16"},
      {"125", "invalid args `zoomPercent` for command `set_window_zoom`: invalid type: string, expected u16"},
      {nullptr, "invalid args `zoomPercent` for command `set_window_zoom`: invalid type: null, expected u16"},
  };
  for (const Refused& c : refused)
    EXPECT_EQ(call("set_window_zoom", {{"windowLabel", "settings"}, {"zoomPercent", c.percent}}).error(), c.text);
  EXPECT_EQ(call("set_window_zoom", {{"windowLabel", "settings"}}).error(),
            "invalid args `zoomPercent` for command `set_window_zoom`: command set_window_zoom missing required key "
            "zoomPercent");
  EXPECT_EQ(call("set_window_zoom", {{"windowLabel", "settings"}, {"zoomPercent", 70}}).error()["message"],
            "Window zoom must be between 75% and 150%.");
  EXPECT_TRUE(windows.log.empty());
  // A label no open window carries zooms nothing and stores nothing.
  EXPECT_EQ(call("set_window_zoom", {{"windowLabel", "settings"}, {"zoomPercent", 125}}).error(),
            (Json{{"code", "invalid-input"}, {"message", "No open window is labelled \"settings\"."}, {"field", "window_label"}}));
  EXPECT_TRUE(windows.log.empty());
  EXPECT_EQ(call("get_settings").value()["zoom_percent"], 100);
  auto r = call("set_window_zoom", {{"windowLabel", "connection-manager"}, {"zoomPercent", 125}}).value();
  EXPECT_EQ(r, (Json{{"window_label", "connection-manager"},
                     {"zoom_percent", 125},
                     {"applied", true},
                     {"applied_window_labels", {"connection-manager"}}}));
  EXPECT_EQ(call("get_settings").value()["zoom_percent"], 125);
  EXPECT_EQ(windows.log[0], "zoom 1.250000");
}

TEST_F(CommandsTest, SettingsWindowTargetIsRememberedAndTakenOnce) {
  windows.open.clear();
  // Refused targets touch neither the windows nor the pending target.
  for (const char* bad : {"other", "Update", "about"})
    EXPECT_EQ(call("open_settings_window", {{"target", bad}}).error(),
              (Json{{"code", "invalid-input"}, {"message", "Unsupported settings target."}, {"field", "target"}}))
        << bad;
  EXPECT_EQ(call("open_settings_window", {{"target", 5}}).error(),
            "invalid args `target` for command `open_settings_window`: invalid type: integer `5`, expected a string");
  EXPECT_TRUE(windows.log.empty());
  // Closed: the window is created with the target in its address, and no event is sent.
  EXPECT_EQ(call("open_settings_window", {{"target", "update"}}).value(),
            (Json{{"label", "settings"}, {"focused_existing", false}}));
  EXPECT_EQ(windows.log, std::vector<std::string>{
                             "open settings index.html?view=settings&target=update Settings - Vel Dorn 820x640 min 620x520"});
  EXPECT_EQ(call("take_settings_window_target").value(), "update");
  EXPECT_EQ(call("take_settings_window_target").value(), nullptr);
  // Open: shown, focused, and every window is told once.
  windows.log.clear();
  EXPECT_TRUE(call("open_settings_window", {{"target", "update"}}).value()["focused_existing"]);
  EXPECT_EQ(windows.log, (std::vector<std::string>{"focus settings", R"(emit settings-target-requested {"target":"update"})"}));
  // Without a target: focused, no event, and the pending target stays for the page to collect.
  windows.log.clear();
  EXPECT_EQ(call("open_settings_window", {{"target", "about"}}).error()["field"], "target");
  EXPECT_EQ(call("open_settings_window").value(), (Json{{"label", "settings"}, {"focused_existing", true}}));
  EXPECT_EQ(windows.log, std::vector<std::string>{"focus settings"});
  EXPECT_EQ(call("take_settings_window_target").value(), "update");
  EXPECT_EQ(call("take_settings_window_target").value(), nullptr);
}

TEST_F(CommandsTest, SingletonWindowsOpenOnceThenFocus) {
  windows.open.clear();
  struct Case {
    const char* command;
    const char* created;
  } cases[] = {
      {"open_connection_manager_window",
       "open connection-manager index.html?view=connections Connection Manager - Vel Dorn 960x640 min 760x520"},
      {"open_settings_window", "open settings index.html?view=settings Settings - Vel Dorn 820x640 min 620x520"},
  };
  for (const Case& c : cases) {
    windows.log.clear();
    EXPECT_EQ(call(c.command).value()["focused_existing"], false) << c.command;
    EXPECT_EQ(call(c.command).value()["focused_existing"], true) << c.command;
    ASSERT_EQ(windows.log.size(), 2u);
    EXPECT_EQ(windows.log[0], c.created);
    EXPECT_EQ(windows.log[1].substr(0, 6), "focus ");
  }
  EXPECT_EQ(windows.open, (std::set<std::string>{"connection-manager", "settings"}));
}

TEST_F(CommandsTest, ShellRefusalsAreWindowErrors) {
  windows.refuse = "the display went away";
  Json expected{{"code", "window-error"}, {"message", "the display went away"}};
  EXPECT_EQ(call("open_connection_manager_window").error(), expected);  // open: focusing fails
  EXPECT_EQ(call("open_settings_window").error(), expected);            // closed: creating fails
  EXPECT_EQ(call("set_window_zoom", {{"windowLabel", "connection-manager"}, {"zoomPercent", 110}}).error(), expected);
  // The sessionless database window answers the shell's text as a plain string.
  EXPECT_EQ(call("open_database_window", {{"connectionName", "c"}, {"databaseName", "d"}}, "connection-manager").error(),
            "the display went away");
}

TEST_F(CommandsTest, ZoomAnswersTheWindowLabelsSorted) {
  windows.open = {"settings", "connection-manager", "database-9"};
  auto r = call("set_window_zoom", {{"windowLabel", "settings"}, {"zoomPercent", 125}}).value();
  EXPECT_EQ(r["applied_window_labels"], (Json{"connection-manager", "database-9", "settings"}));
  EXPECT_EQ(r["applied"], true);
  EXPECT_EQ(windows.log.back().substr(0, 26), "emit settings-zoom-changed");
}

TEST(EncodeQueryValue, KeepsUnreservedBytesAndEncodesTheRest) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"a-b_c.d", "a-b_c.d"},
      {"My db & caf\xC3\xA9", "My%20db%20%26%20caf%C3%A9"},
      {"~+/=%?#", "%7E%2B%2F%3D%25%3F%23"},
      {std::string_view("\x00\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_query_value(c.in), c.out) << c.in;
}

// A session's window tells its page the session and the saved connection, after the names.
TEST(DatabaseWindowRequest, CarriesTheSessionAndTheSavedConnection) {
  struct Case {
    std::optional<std::string> session, connection;
    std::string page;
  } cases[] = {
      {std::nullopt, std::nullopt, "index.html?view=database&connection=A%26B&database=x%20y"},
      {"s-1.a_b", std::nullopt, "index.html?view=database&connection=A%26B&database=x%20y&session=s-1.a_b"},
      {"s 2", "c/9", "index.html?view=database&connection=A%26B&database=x%20y&session=s%202&connection_id=c%2F9"},
  };
  for (const Case& c : cases) {
    WindowRequest w = database_window_request("database-x", "A&B", "x y", c.session, c.connection);
    EXPECT_EQ(w.page, c.page);
    EXPECT_EQ(w.title, "x y - A&B");
    EXPECT_EQ(w.session_id, c.session);
  }
}

TEST_F(CommandsTest, DatabaseWindowsWithoutSessionAreAlwaysNew) {
  uint64_t before = now_millis();
  Json args{{"connectionName", "Local & test"}, {"databaseName", "main db"}};
  EXPECT_EQ(call("open_database_window", args, "connection-manager").value(), nullptr);
  EXPECT_EQ(call("open_database_window", args, "connection-manager").value(), nullptr);
  ASSERT_EQ(windows.log.size(), 2u);
  std::vector<uint64_t> stamps;
  for (const std::string& line : windows.log) {
    ASSERT_TRUE(line.starts_with("open database-")) << line;
    size_t space = line.find(' ', 5);
    stamps.push_back(std::stoull(line.substr(14, space - 14)));
    EXPECT_EQ(line.substr(space + 1),
              "index.html?view=database&connection=Local%20%26%20test&database=main%20db main db - Local & test "
              "1240x780 min 900x600");
  }
  EXPECT_GE(stamps[0], before);
  EXPECT_NE(stamps[0], stamps[1]);
  EXPECT_EQ(windows.open.size(), 3u);
  EXPECT_TRUE(call("open_database_window", {{"connectionName", "c"}}, "connection-manager").error().is_string());
}

TEST_F(CommandsTest, UpdateCommandsOfABuildWithoutUpdates) {
  const std::string unavailable =
      R"({"state":"unavailable","current_version":"0.6.0","available_version":null,"notes":null,"pub_date":null,)"
      R"("downloaded_bytes":null,"content_length":null,"progress_percent":null,"message":")" +
      std::string(services::kUpdaterNotConfiguredMessage) + R"("})";
  for (const char* command : {"get_update_status", "check_for_update", "download_update"}) {
    EXPECT_TRUE(dispatcher.is_task_command(command)) << command;
    EXPECT_EQ(call(command).value(), Json::parse(unavailable)) << command;
  }
  Json install = call("install_update").value();
  EXPECT_EQ(install, (Json{{"state", "unavailable"},
                           {"version", nullptr},
                           {"notes", nullptr},
                           {"pub_date", nullptr},
                           {"message", services::kUpdaterNotConfiguredMessage}}));
}

TEST(MakeUpdater, ABuildWithoutAPublicKeyHasNoUpdates) {
  shell::ShellConfig config = make_config();
  struct Case {
    nlohmann::json settings;  // the updater section, or null for none
    bool shell_updater;
  } cases[] = {
      {nullptr, false},
      {{{"endpoints", {"https://example.invalid/latest.json"}}, {"pubkey", ""}}, false},
      {{{"endpoints", {"https://example.invalid/latest.json"}}}, false},
      {{{"endpoints", {"https://example.invalid/latest.json"}}, {"pubkey", 7}}, false},
      {{{"endpoints", {"https://example.invalid/latest.json"}}, {"pubkey", "not a key"}}, true},
  };
  for (const Case& c : cases) {
    if (c.settings.is_null()) {
      config.plugins.erase("updater");
    } else {
      config.plugins["updater"] = c.settings;
    }
    EXPECT_EQ(updater_configured(config), c.shell_updater) << c.settings;
    auto updater = make_updater(config, "0.6.0", "/nonexistent", nullptr);
    EXPECT_EQ(dynamic_cast<ShellUpdater*>(updater.get()) != nullptr, c.shell_updater) << c.settings;
    if (!c.shell_updater) {
      EXPECT_EQ(updater->check_for_update("0.6.0"), services::unavailable_status("0.6.0"));
    }
  }
  // A configured but malformed key: every check fails with a clear text; nothing is fetched.
  auto broken = make_updater(config, "0.6.0", "/nonexistent", nullptr);
  EXPECT_EQ(broken->check_for_update("0.6.0").message, "The update public key of this build is not a base64 Ed25519 key.");
}

// The dispatcher's table: exact names only, unbuilt owners answered like unknown names, and the
// window rule for database-window commands and sessionless database windows.
TEST_F(CommandsTest, NamesAndCallingWindows) {
  struct Case {
    const char* name;
    const char* caller;
    Json args;
    std::string want;  // "ok", or the rejection's text (a JSON string) or code (an object)
  } cases[] = {
      {"get_app_info", "settings", Json::object(), "ok"},
      {"GET_APP_INFO", "settings", Json::object(), "Command GET_APP_INFO not found"},
      {"get_app_info ", "settings", Json::object(), "Command get_app_info  not found"},
      {"get_app", "settings", Json::object(), "Command get_app not found"},
      // Names that no owner registered are not in the table.
      {"no_such_command", "database-1", Json::object(), "Command no_such_command not found"},
      {"get_table_page", "database-1", Json::object(),
       "invalid args `request` for command `get_table_page`: command get_table_page missing required key request"},
      {"close_database_session", "database-1", Json::object(),
       "invalid args `sessionId` for command `close_database_session`: command close_database_session missing "
       "required key sessionId"},
      {"close_database_session", "connection-manager", {{"sessionId", "s"}},
       "Command close_database_session is not available to window \"connection-manager\""},
      {"recover_database_window_session", "settings", {{"connectionId", "c"}},
       "Command recover_database_window_session is not available to window \"settings\""},
      {"list_saved_sql_queries", "database-", {{"connectionId", "c"}},
       "Command list_saved_sql_queries is not available to window \"database-\""},
      {"list_saved_sql_queries", "database-7", {{"connectionId", "c"}},
       "Command list_saved_sql_queries is not available to window \"database-7\": the saved connection belongs to another "
       "window"},
      {"open_database_window", "settings", {{"connectionName", "c"}, {"databaseName", "d"}},
       "Command open_database_window is not available to window \"settings\""},
      {"open_database_window", "database-5", {{"connectionName", "c"}, {"databaseName", "d"}}, "ok"},
      {"set_window_zoom", "settings", {{"windowLabel", "settings"}, {"zoomPercent", 70000}},
       "invalid args `zoomPercent` for command `set_window_zoom`: invalid value: integer `70000`, expected u16"},
      {"set_window_zoom", "settings", {{"windowLabel", "settings"}, {"zoomPercent", 70}}, "invalid-input"},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args, c.caller);
    std::string got = r ? "ok" : r.error().is_string() ? r.error().get<std::string>() : r.error().value("code", "?");
    EXPECT_EQ(got, c.want) << c.name << " from " << c.caller;
  }
}

// A saved connection over a new file with one table "secret" (id, v, b) of one row, opened from the
// connection manager in a database window of its own.
struct OpenedWindow {
  std::string session, window, connection, file;
};

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WindowsTest : public CommandsTest {
 protected:
  OpenedWindow open_window(const std::string& name) {
    const std::string file = (data.dir / name).string();
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string sql = "CREATE TABLE secret (id INTEGER PRIMARY KEY, v TEXT, b BLOB);"
                            "INSERT INTO secret VALUES (1, 'owned by " + name + "', x'00ff')";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    persistence::ConnectionStore connections(*state->app_db().connect());
    const std::string id = *persistence::block_on(connections.new_connection_id());
    persistence::NewSavedConnection c;
    c.display_name = name;
    c.local_path = file;
    EXPECT_TRUE(persistence::block_on(connections.create_connection_with_id(id, c)).has_value());
    auto r = call("open_saved_connection", {{"id", id}}, kConnectionManagerLabel);
    EXPECT_TRUE(r.has_value()) << r.error().dump();
    if (!r) return {};
    return {(*r)["session"]["session_id"].get<std::string>(), (*r)["window"]["label"].get<std::string>(), id, file};
  }
};

// Every command that takes a session answers only the window the session was opened for: from
// another window it is refused before it runs, whichever JSON form carries the id (the object form
// of its request, the array form, or the caller's own id on top and the other session's inside),
// and nothing of the other session is read or written.
TEST_F(WindowsTest, SessionsAnswerOnlyTheirOwnWindow) {
  const OpenedWindow a = open_window("a.db");
  const OpenedWindow b = open_window("b.db");
  ASSERT_EQ(a.window, "database-" + a.session);
  const std::string before = file_bytes(a.file);
  const Json table = {{"schema", "main"}, {"name", "secret"}};
  const Json row = {{"type", "row-id"}, {"value", 1}};
  const Json text = {{"type", "text"}, {"value", "owned by b"}};
  const Json revision = {{"byteLength", 2}, {"previewHex", "00ff"}};
  const Json staged = {{"clientChangeId", "1"}, {"column", "v"}, {"rowIdentity", row},
                       {"newValue", {{"type", "literal-value"}, {"value", {"text", "x"}}}}};
  const std::string s = a.session;
  struct Case {
    const char* name;
    Json request;  // the object form under "request"; for a command that takes "sessionId", its arguments
    Json array;    // the array form of the request (null: the record has none)
  } cases[] = {
      {"hydrate_database_window", {{"sessionId", s}}, nullptr},
      {"close_database_session", {{"sessionId", s}}, nullptr},
      {"get_database_session_status", {{"sessionId", s}}, nullptr},
      {"list_schema", {{"sessionId", s}}, nullptr},
      {"get_table_metadata", {{"sessionId", s}, {"table", table}}, nullptr},
      {"get_blob_media_stream_url", {{"sessionId", s}, {"revisionToken", "r"}}, nullptr},
      {"get_database_health_snapshot", {{"sessionId", s}}, nullptr},
      {"record_database_health_sample", {{"sessionId", s}}, nullptr},
      {"cancel_database_health_job", {{"sessionId", s}}, nullptr},
      {"preflight_database_checkpoint", {{"sessionId", s}}, nullptr},
      {"get_table_page",
       {{"sessionId", s}, {"table", table}, {"page", 1}, {"pageSize", 10}},
       {s, table, nullptr, Json::array(), 1, 10, nullptr}},
      {"count_table_rows", {{"sessionId", s}, {"table", table}}, {s, table, nullptr}},
      {"export_table_page", {{"sessionId", s}, {"table", table}, {"page", 1}, {"pageSize", 10}}, nullptr},
      {"lookup_referenced_row",
       {{"sessionId", s}, {"table", table}, {"column", "id"}, {"value", {{"type", "integer"}, {"value", 1}}}},
       {s, table, "id", {{"type", "integer"}, {"value", 1}}}},
      {"search_referenced_rows", {{"sessionId", s}, {"table", table}, {"column", "id"}}, {s, table, "id"}},
      {"execute_sql",
       {{"sessionId", s}, {"sql", "UPDATE secret SET v = 'owned by b'"}},
       {s, "UPDATE secret SET v = 'owned by b'", nullptr, nullptr, "script", nullptr}},
      {"export_query_result", {{"sessionId", s}, {"sql", "SELECT * FROM secret"}}, nullptr},
      {"update_cell",
       {{"sessionId", s}, {"table", table}, {"column", "v"}, {"rowIdentity", row}, {"newValue", text}},
       {s, table, "v", row, text, nullptr}},
      {"apply_cell_updates", {{"sessionId", s}, {"table", table}, {"updates", {staged}}}, {s, table, {staged}}},
      {"preview_cell_updates_sql", {{"sessionId", s}, {"table", table}, {"updates", {staged}}}, {s, table, {staged}}},
      {"validate_cell_updates", {{"sessionId", s}, {"table", table}, {"updates", {staged}}}, {s, table, {staged}}},
      {"insert_row",
       {{"sessionId", s}, {"table", table}, {"values", Json::array()}, {"returnInsertedRow", true}},
       {s, table, Json::array(), true}},
      {"delete_table_rows",
       {{"sessionId", s}, {"table", table}, {"deleteAllRows", true}},
       {s, table, nullptr, true}},
      {"rename_table", {{"sessionId", s}, {"table", table}, {"newName", "gone"}}, {s, table, "gone"}},
      {"drop_table", {{"sessionId", s}, {"table", table}}, {s, table}},
      {"preview_blob", {{"sessionId", s}, {"table", table}, {"column", "b"}, {"rowIdentity", row}}, {s, table, "b", row}},
      {"download_blob", {{"sessionId", s}, {"table", table}, {"column", "b"}, {"rowIdentity", row}}, {s, table, "b", row}},
      {"list_blob_media_preferences", {{"sessionId", s}, {"table", table}}, {s, table}},
      {"set_blob_media_preference",
       {{"sessionId", s}, {"table", table}, {"column", "b"}, {"mode", "auto"}},
       {s, table, "b", "auto"}},
      {"probe_blob_media",
       {{"sessionId", s}, {"table", table}, {"column", "b"}, {"rowIdentity", row}, {"expectedRevision", revision}},
       {s, table, "b", row, revision}},
      {"read_inline_blob_media", {{"sessionId", s}, {"revisionToken", "r"}}, {s, "r"}},
      {"materialize_blob_media", {{"sessionId", s}, {"revisionToken", "r"}, {"purpose", "detail"}}, {s, "r", "detail"}},
      {"release_blob_media_resource", {{"sessionId", s}, {"resourceId", "r"}}, {s, "r"}},
      {"select_blob_media_replacement",
       {{"sessionId", s}, {"table", table}, {"column", "b"}, {"rowIdentity", row}, {"expectedRevision", revision}},
       {s, table, "b", row, revision}},
      {"cancel_blob_media_replacement", {{"sessionId", s}, {"token", "t"}}, {s, "t"}},
      {"run_database_integrity_check", {{"sessionId", s}, {"checkKind", "full"}}, {s, "full"}},
      {"get_database_health_history", {{"sessionId", s}, {"range", "1h"}}, {s, "1h"}},
      {"run_database_checkpoint", {{"sessionId", s}}, {s}},
      {"export_database_diagnostics", {{"sessionId", s}, {"range", "1h"}}, {s, "1h"}},
  };
  const std::string refused = "Command {} is not available to window \"{}\": the session belongs to another window";
  std::set<std::string> covered;
  for (const Case& c : cases) {
    covered.insert(c.name);
    std::vector<std::pair<std::string, Json>> forms;
    if (c.request.contains("sessionId") && !c.array.is_null()) {
      forms.emplace_back("object", Json{{"request", c.request}});
      forms.emplace_back("array", Json{{"request", c.array}});
      forms.emplace_back("split", Json{{"sessionId", b.session}, {"request", c.request}});
    } else if (c.array.is_null() && std::string_view(c.name).find("export_") == 0) {
      forms.emplace_back("object", Json{{"request", c.request}});
      forms.emplace_back("split", Json{{"sessionId", b.session}, {"request", c.request}});
    } else {
      // The id travels on top: the caller's own id inside a "request" beside it changes nothing.
      Json split = c.request;
      split["request"] = {{"sessionId", b.session}};
      forms.emplace_back("object", c.request);
      forms.emplace_back("split", split);
    }
    for (const auto& [form, args] : forms)
      for (const std::string& caller : {b.window, std::string("database-") + "1", std::string("database-") + b.session}) {
        auto r = call(c.name, args, caller);
        if (r) {
          ADD_FAILURE() << c.name << " " << form << " from " << caller << " answered";
          continue;
        }
        EXPECT_EQ(r.error(), Json(fmt::format(fmt::runtime(refused), c.name, caller))) << c.name << " " << form;
      }
  }
  // The table covers every command that acts on a session.
  for (const CommandAccess& access : command_access())
    if (access.subject == Subject::Session) {
      EXPECT_TRUE(covered.contains(std::string(access.command))) << access.command;
    }

  // Nothing of it happened: A's file is as it was, and its window reads its row and its settings.
  EXPECT_EQ(file_bytes(a.file), before);
  auto status = call("get_database_session_status", {{"sessionId", a.session}}, a.window);
  ASSERT_TRUE(status.has_value()) << status.error().dump();
  EXPECT_EQ((*status)["window_label"], a.window);
  auto page = call("get_table_page", {{"request", cases[10].request}}, a.window);
  ASSERT_TRUE(page.has_value()) << page.error().dump();
  EXPECT_EQ((*page)["rows"][0]["values"][1]["value"], "owned by a.db") << page->dump();
  // No BLOB media preference, health sample or integrity and maintenance event was written.
  auto app = state->app_db().connect();
  ASSERT_TRUE(app.has_value());
  for (const char* t : {"blob_media_preferences", "database_health_samples", "database_integrity_events",
                        "database_maintenance_events"})
    EXPECT_EQ(persistence::testing::rows_of(*app, std::string("SELECT count(*) FROM ") + t),
              std::vector<std::string>{"Integer(0)"})
        << t;
  // Each window closes its own session; an unknown id is the command's own answer.
  EXPECT_EQ(call("close_database_session", {{"sessionId", b.session}}, b.window).value()["closed"], true);
  EXPECT_EQ(call("close_database_session", {{"sessionId", a.session}}, a.window).value()["closed"], true);
  EXPECT_EQ(call("close_database_session", {{"sessionId", a.session}}, b.window).value()["closed"], false);
}

// The saved connections are the connection manager's; a database window reads and writes only the
// saved queries of the connection it shows, and recovers only its own session.
TEST_F(WindowsTest, ConnectionsAndSavedQueriesAnswerOnlyTheirWindows) {
  const OpenedWindow a = open_window("a.db");
  const OpenedWindow b = open_window("b.db");
  auto not_available = [](const std::string& command, const std::string& caller, std::string why = "") {
    return Json("Command " + command + " is not available to window \"" + caller + "\"" + (why.empty() ? "" : ": " + why));
  };
  const Json input = {{"display_name", "c"}, {"provider", "local-file"}, {"local_path", a.file}};
  struct ManagerCase {
    const char* name;
    Json args;
  } manager_cases[] = {
      {"list_connections", Json::object()},
      {"search_connections", {{"query", "a"}}},
      {"create_connection", {{"input", input}}},
      {"update_connection", {{"id", b.connection}, {"input", input}}},
      {"delete_connection", {{"id", b.connection}}},
      {"validate_connection", {{"id", b.connection}}},
      {"validate_connection_input", {{"input", input}}},
      {"open_saved_connection", {{"id", b.connection}}},
      {"open_database_window_by_connection_id", {{"connectionId", b.connection}}},
      {"bootstrap_app", Json::object()},
  };
  for (const ManagerCase& c : manager_cases)
    for (const std::string& caller : {a.window, std::string(kSettingsLabel), std::string("database-1"), std::string("main")})
      EXPECT_EQ(call(c.name, c.args, caller).error(), not_available(c.name, caller)) << c.name;
  auto listed = call("list_connections", Json::object(), kConnectionManagerLabel);
  ASSERT_TRUE(listed.has_value()) << listed.error().dump();
  EXPECT_EQ(listed->size(), 2u);

  // The saved queries: window A over its own connection, in either form of a request.
  auto created = call("create_saved_sql_query", {{"request", {a.connection, "Q", "SELECT 1"}}}, a.window);
  ASSERT_TRUE(created.has_value()) << created.error().dump();
  const std::string query = (*created)["id"];
  auto theirs = call("create_saved_sql_query", {{"request", {{"connectionId", b.connection}, {"title", "B"}, {"sql", "SELECT 2"}}}}, b.window);
  ASSERT_TRUE(theirs.has_value()) << theirs.error().dump();
  const std::string their_query = (*theirs)["id"];
  const std::string other = "the saved connection belongs to another window";
  struct QueryCase {
    const char* name;
    Json args;
  } foreign[] = {
      {"list_saved_sql_queries", {{"connectionId", b.connection}}},
      {"list_saved_sql_queries", {{"connectionId", " " + a.connection}}},
      {"create_saved_sql_query", {{"request", {{"connectionId", b.connection}, {"title", "X"}, {"sql", "SELECT 3"}}}}},
      {"create_saved_sql_query", {{"connectionId", a.connection}, {"request", {b.connection, "X", "SELECT 3"}}}},
      {"update_saved_sql_query", {{"request", {{"id", their_query}, {"connectionId", b.connection}, {"title", "X"}}}}},
      {"update_saved_sql_query", {{"request", {their_query, b.connection, "X", nullptr}}}},
      {"delete_saved_sql_query", {{"request", {{"id", their_query}, {"connectionId", b.connection}}}}},
      {"delete_saved_sql_query", {{"request", {their_query, b.connection}}}},
      {"recover_database_window_session", {{"connectionId", b.connection}}},
  };
  for (const QueryCase& c : foreign) {
    EXPECT_EQ(call(c.name, c.args, a.window).error(), not_available(c.name, a.window, other)) << c.name << c.args.dump();
    // A window without a connection, or that is no database window, has none of them.
    EXPECT_EQ(call(c.name, c.args, "database-1").error(), not_available(c.name, "database-1", other)) << c.name;
    EXPECT_EQ(call(c.name, c.args, kConnectionManagerLabel).error(), not_available(c.name, kConnectionManagerLabel))
        << c.name;
  }
  // A's own connection id with B's query finds nothing; B's queries are as they were.
  EXPECT_EQ(call("delete_saved_sql_query", {{"request", {their_query, a.connection}}}, a.window).error().value("code", ""),
            "not-found");
  auto mine = call("list_saved_sql_queries", {{"connectionId", a.connection}}, a.window);
  ASSERT_TRUE(mine.has_value()) << mine.error().dump();
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0]["id"], query);
  auto kept = call("list_saved_sql_queries", {{"connectionId", b.connection}}, b.window);
  ASSERT_TRUE(kept.has_value()) << kept.error().dump();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0]["title"], "B");
  EXPECT_TRUE(call("update_saved_sql_query", {{"request", {query, a.connection, "R", nullptr}}}, a.window).has_value());
  EXPECT_TRUE(call("delete_saved_sql_query", {{"request", {{"id", query}, {"connectionId", a.connection}}}}, a.window).has_value());
  // The window recovers the session of the connection it shows.
  ASSERT_EQ(call("close_database_session", {{"sessionId", a.session}}, a.window).value()["closed"], true);
  auto recovered = call("recover_database_window_session", {{"connectionId", a.connection}}, a.window);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().dump();
  EXPECT_EQ((*recovered)["connection"]["id"], a.connection);
}

TEST_F(WindowsTest, SavedSqlQueriesOverTheBridge) {
  const OpenedWindow opened = open_window("c.db");
  const std::string id = opened.connection;
  const std::string window = opened.window;
  auto created = call("create_saved_sql_query", {{"request", {{"connectionId", id}, {"title", " Q "}, {"sql", "SELECT 1"}}}}, window);
  ASSERT_TRUE(created.has_value()) << created.error().dump();
  EXPECT_EQ((*created)["title"], "Q");
  const std::string query = (*created)["id"];
  auto updated = call("update_saved_sql_query", {{"request", {query, id, "R", nullptr}}}, window);
  ASSERT_TRUE(updated.has_value()) << updated.error().dump();
  EXPECT_EQ((*updated)["sql"], "SELECT 1");
  auto listed = call("list_saved_sql_queries", {{"connectionId", id}}, window);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["title"], "R");
  EXPECT_EQ(call("delete_saved_sql_query", {{"request", {{"id", query}, {"connectionId", id}}}}, window).value(), nullptr);
  EXPECT_EQ(call("delete_saved_sql_query", {{"request", {{"id", query}, {"connectionId", id}}}}, window).error(),
            (Json{{"code", "not-found"}, {"message", "saved SQL query not found: " + query}}));
  EXPECT_EQ(call("create_saved_sql_query", {{"request", {{"connectionId", id}}}}, window).error(),
            Json("invalid args `request` for command `create_saved_sql_query`: missing field `title`"));
}

// Every registered command has its access entry and every entry names a registered command; a
// command the table does not list answers no window.
TEST_F(CommandsTest, EveryCommandHasOneAccessEntry) {
  std::set<std::string> listed;
  for (const CommandAccess& access : command_access()) {
    EXPECT_TRUE(listed.insert(std::string(access.command)).second) << access.command;
    EXPECT_TRUE(dispatcher.has_command(access.command)) << access.command;
    EXPECT_EQ(access.subject != Subject::None, access.read_subject != nullptr) << access.command;
    if (access.subject != Subject::None) {
      EXPECT_EQ(access.callers, Callers::DatabaseWindows) << access.command;
    }
  }
  const std::vector<std::string> names = dispatcher.command_names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), listed);
  dispatcher.register_command("new_command", [](const shell::CallContext&, const Json&) -> shell::CommandResult {
    return Json(nullptr);
  });
  for (const char* caller : {"connection-manager", "settings", "database-1"})
    EXPECT_EQ(call("new_command", Json::object(), caller).error(),
              Json(std::string("Command new_command is not available to window \"") + caller + "\""));
}

using Opened = std::expected<std::string, std::string>;

// The first window follows the start route; a remembered connection that checks out but cannot be
// opened falls back to the connection manager, which then shows why.
TEST_F(CommandsTest, StartupWindowFollowsTheRoute) {
  windows.open.clear();
  ASSERT_EQ(open_startup_window(windows, *state), Opened("connection-manager"));
  EXPECT_EQ(windows.log, std::vector<std::string>{"open connection-manager index.html?view=connections Connection Manager - "
                                                  "Vel Dorn 960x640 min 760x520"});

  // A remembered connection whose database opens: its window, and only that one.
  const std::string file = (data.dir / "user.db").string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (a)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  persistence::ConnectionStore connections(*state->app_db().connect());
  const std::string id = *persistence::block_on(connections.new_connection_id());
  persistence::NewSavedConnection c;
  c.display_name = "Users";
  c.local_path = file;
  ASSERT_TRUE(persistence::block_on(connections.create_connection_with_id(id, c)).has_value());
  persistence::SettingsStore settings(*state->app_db().connect());
  ASSERT_TRUE(persistence::block_on(settings.set_last_opened_connection_id(id)).has_value());
  windows.open.clear();
  windows.log.clear();
  auto opened = open_startup_window(windows, *state);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->starts_with("database-")) << *opened;
  ASSERT_EQ(windows.log.size(), 1u);
  EXPECT_TRUE(windows.log[0].starts_with("open " + *opened + " index.html?view=database")) << windows.log[0];

  // The same connection whose window cannot be made: the connection manager, and the reason kept.
  windows.open.clear();
  windows.log.clear();
  windows.refuse_prefix = "database-";
  ASSERT_EQ(open_startup_window(windows, *state), Opened("connection-manager"));
  auto saved = *persistence::block_on(connections.get_connection(id));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->validation_status, persistence::ValidationStatus::Invalid);
  EXPECT_NE(saved->validation_error.value_or("").find("cannot create database-"), std::string::npos)
      << saved->validation_error.value_or("");

  // The file is gone: the connection manager; the remembered id stays.
  windows.refuse_prefix = "\x01";
  std::filesystem::remove(file);
  windows.open.clear();
  ASSERT_EQ(open_startup_window(windows, *state), Opened("connection-manager"));
  EXPECT_EQ(persistence::block_on(settings.get_setting("last_opened_connection_id"))->value(), Json(id));

  // Nothing can be opened at all: the error, for start-up to report.
  windows.open.clear();
  windows.refuse = "no display";
  EXPECT_EQ(open_startup_window(windows, *state), Opened(std::unexpected("no display")));
}

}  // namespace
}  // namespace veldorn
