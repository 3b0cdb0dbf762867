// The application commands of the shell: application information and update operations, settings
// (theme, language, window zoom, kept in app.db through the settings service), and the connection
// manager, settings and sessionless database windows.
//
// Invariants:
//   1. A setting is stored before the event that announces it is emitted; events go to every window.
//   2. The pending settings target is "update" or nothing; only a request naming it changes it.
//   3. The connection manager and the settings window exist at most once each: opening an open one
//      shows and focuses it.
// The state is shared by the command handlers and guarded by its mutex; handlers may run on any thread
// (the update commands run on worker threads, the window commands on the main thread).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/persistence/app_db.hpp"
#include "app/services/app_info.hpp"
#include "app/shell/ipc.hpp"

namespace veldorn {

// A window to create: what it loads, its title and its inner sizes (logical pixels).
struct WindowRequest {
  std::string label;
  std::string page;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
};

// What the commands need of the windows. A failure is the shell's error text.
class AppWindows {
 public:
  virtual ~AppWindows() = default;
  virtual bool has_window(const std::string& label) const = 0;
  // Shows the open window and gives it the input focus.
  virtual std::expected<void, std::string> show_and_focus(const std::string& label) = 0;
  virtual std::expected<void, std::string> create_window(const WindowRequest& wanted) = 0;
  // Applies a zoom factor to every open web-view window; returns their labels in any order.
  virtual std::expected<std::vector<std::string>, std::string> apply_zoom_to_all(double factor) = 0;
  // Delivers an event to every open window.
  virtual void emit(const std::string& event, const shell::Json& payload) = 0;
};

struct ShellState {
  std::mutex mutex;
  // The metadata database; every settings command opens its own connection to it. Set once before
  // the first command.
  std::optional<persistence::AppDb> app_db;
  std::optional<std::string> pending_settings_target;
};

// Opens (creating and migrating) app.db at `path` into the state; the failure's text otherwise.
std::expected<void, std::string> open_app_db(ShellState& state, const std::filesystem::path& path);

inline constexpr const char* kConnectionManagerLabel = "connection-manager";
inline constexpr const char* kSettingsLabel = "settings";

WindowRequest connection_manager_window_request();
WindowRequest settings_window_request(const std::optional<std::string>& target);
WindowRequest database_window_request(std::string label, std::string_view connection_name, std::string_view database_name);

// Percent-encoding of a URL query value: ASCII letters, digits, "-", "." and "_" stay, every other
// byte becomes "%" and two upper-case hexadecimal digits.
std::string encode_query_value(std::string_view value);

// The error object of a rejected command: {"code": "invalid-input", "message": ..., "field"?}.
shell::Json invalid_input(const std::string& message, const char* field = nullptr);

// Opens the connection manager or brings the open one to the front; answers the window result
// ({"label", "focused_existing"}) or a window error object.
shell::CommandResult open_connection_manager_window(AppWindows& windows);

// Application information as the build knows it.
services::AppInfoDto build_app_info();

// The milliseconds since the Unix epoch.
uint64_t now_millis();

void register_shell_commands(shell::Dispatcher& dispatcher, AppWindows& windows, std::shared_ptr<ShellState> state,
                             services::AppInfoService app_info);

}  // namespace veldorn
