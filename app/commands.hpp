// The command table of the back end: every front-end command whose owner is built, registered on
// the shell's dispatcher over the shared state (AppServices) and the windows, with the rule of which
// windows may call which commands. Commands of owners not built yet are not registered, so they are
// answered "Command {name} not found" like any unknown name.
//
// Invariants:
//   1. A setting is stored before the event that announces it is emitted; events go to every window.
//   2. The pending settings target is "update" or nothing; only a request naming it changes it.
//   3. The connection manager and the settings window exist at most once each: opening an open one
//      shows and focuses it.
//   4. Every call passes the command access check first (command_access.hpp): which windows may call
//      the command, and that the session or saved connection it acts on is the calling window's.
//   5. Only the eight quick commands (application information, the session status and the window
//      commands) run where they are called; every command that reads app.db or a user database is
//      a task, off the main thread.
// Handlers may run on any thread; the state they share locks its own parts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/persistence/app_db.hpp"
#include "app/services/app_info.hpp"
#include "app/services/state.hpp"
#include "app/shell/ipc.hpp"

namespace veldorn {

// A window to create: what it loads, its title and its inner sizes (logical pixels).
struct WindowRequest {
  std::string label;
  std::string page;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  // A database window's session: closing the window pauses the session's media work, destroying it
  // ends the session.
  std::optional<std::string> session_id;
};

// A native file dialog: an open dialog for one existing file, or a save dialog proposing a name
// with one filter (its name and extensions). No parent window and no start folder: the platform's
// defaults apply.
struct FileDialogRequest {
  bool save = false;
  std::string proposed_name;
  std::string filter_name;
  std::vector<std::string> filter_extensions;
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
  // Runs a native file dialog and waits for the user: the chosen local path, nothing when the user
  // dismissed it, or the text of a dialog that could not run. Call it from a task's thread only.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> choose_file(const FileDialogRequest&) {
    return std::unexpected(std::string("no file dialog is available"));
  }
};

// Opens (creating and migrating) app.db at `path`; the failure's text otherwise.
std::expected<persistence::AppDb, std::string> open_app_db(const std::filesystem::path& path);

// The shared state over an open app.db with the updater, as start-up builds it.
services::AppServices make_app_services(persistence::AppDb db, std::shared_ptr<services::Updater> updater);

inline constexpr const char* kConnectionManagerLabel = "connection-manager";
inline constexpr const char* kSettingsLabel = "settings";

WindowRequest connection_manager_window_request();
WindowRequest settings_window_request(const std::optional<std::string>& target);
// A database window; with a session, the page is told the session and the saved connection.
WindowRequest database_window_request(std::string label, std::string_view connection_name, std::string_view database_name,
                                      std::optional<std::string> session_id = std::nullopt,
                                      std::optional<std::string> connection_id = std::nullopt);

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

// Opens the first window from the start route: the remembered connection's database window when
// it validates, else the connection manager. When the remembered connection validates but its
// session or window cannot be opened, the failure is recorded as the connection's validation
// outcome (so the connection manager shows it) and the connection manager opens instead. Answers
// the label of the window opened, or the error text when none could be opened.
// Reads app.db and may open a user database: never call it on the main thread.
std::expected<std::string, std::string> open_startup_window(AppWindows& windows, const services::AppServices& state);

// Registers every built command and installs refuse_call (command_access.hpp) as the dispatcher's
// caller check.
void register_shell_commands(shell::Dispatcher& dispatcher, AppWindows& windows, services::AppServices state);

}  // namespace veldorn
