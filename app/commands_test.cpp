// Tests: Application information, settings and window commands against a fake window set.
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include "app/context.hpp"

namespace veldorn {
namespace {

using shell::Json;

struct FakeWindows : AppWindows {
  std::set<std::string> open{"connection-manager"};
  std::vector<std::string> log;
  bool open_or_focus(const std::string& label, const std::string& page, const std::string& title) override {
    bool existed = !open.insert(label).second;
    log.push_back((existed ? "focus " : "open ") + label + " " + page + " " + title);
    return existed;
  }
  std::vector<std::string> apply_zoom_to_all(double factor) override {
    log.push_back("zoom " + std::to_string(factor));
    return {open.begin(), open.end()};
  }
  void emit(const std::string& event, const Json& payload) override { log.push_back("emit " + event + " " + payload.dump()); }
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    log.push_back("emit_to " + label + " " + event + " " + payload.dump());
  }
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { register_shell_commands(dispatcher, windows, state); }
  shell::CommandResult call(const std::string& name, Json args = Json::object()) {
    return dispatcher.invoke_json({"settings"}, name, args);
  }
  shell::AccessControl acl = make_access_control();
  shell::Dispatcher dispatcher{acl};
  FakeWindows windows;
  std::shared_ptr<ShellState> state = std::make_shared<ShellState>();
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
            (Json{{"code", "invalid-input"}, {"message", "Theme must be one of system, light, or dark."}}));
  EXPECT_EQ(call("get_settings").value()["theme"], "dark");
  EXPECT_EQ(call("set_language", {{"language", "de"}}).error()["message"], "Only English (en) is supported right now.");
  EXPECT_TRUE(call("set_theme").error().is_string());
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
  auto r = call("set_window_zoom", {{"windowLabel", "connection-manager"}, {"zoomPercent", 125}}).value();
  EXPECT_EQ(r, (Json{{"window_label", "connection-manager"},
                     {"zoom_percent", 125},
                     {"applied", true},
                     {"applied_window_labels", {"connection-manager"}}}));
  EXPECT_EQ(call("get_settings").value()["zoom_percent"], 125);
  EXPECT_EQ(windows.log[0], "zoom 1.250000");
}

TEST_F(CommandsTest, SettingsWindowTargetIsRememberedAndTakenOnce) {
  EXPECT_EQ(call("open_settings_window", {{"target", "other"}}).error(),
            (Json{{"code", "invalid-input"}, {"message", "Unsupported settings target."}, {"field", "target"}}));
  EXPECT_EQ(call("open_settings_window", {{"target", 5}}).error(),
            "invalid args `target` for command `open_settings_window`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(call("open_settings_window", {{"target", "update"}}).value(),
            (Json{{"label", "settings"}, {"focused_existing", false}}));
  EXPECT_EQ(windows.log.back(), "open settings index.html?view=settings&target=update Settings - Vel Dorn");
  EXPECT_EQ(call("take_settings_window_target").value(), "update");
  EXPECT_EQ(call("take_settings_window_target").value(), nullptr);
  EXPECT_TRUE(call("open_settings_window", {{"target", "update"}}).value()["focused_existing"]);
  EXPECT_EQ(windows.log.back(), R"(emit_to settings settings-target-requested {"target":"update"})");
  EXPECT_TRUE(call("open_settings_window").value()["focused_existing"]);
  EXPECT_EQ(call("take_settings_window_target").value(), nullptr);
  EXPECT_TRUE(call("open_connection_manager_window").value()["focused_existing"]);
}

}  // namespace
}  // namespace veldorn
