// The application commands that the front-end shell needs before the back end's services exist:
// application information, settings (theme, language, window zoom) and the settings and connection
// manager windows. Settings are held in memory for the life of the process.
//
// Invariants:
//   1. A setting is stored before the event that announces it is emitted.
//   2. The pending settings target is "update" or nothing.
// The state is shared by the command handlers and guarded by its mutex; handlers may run on any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/ipc.hpp"

namespace veldorn {

// What the commands need of the windows.
class AppWindows {
 public:
  virtual ~AppWindows() = default;
  // Opens the window or focuses the one already open; true when an open one was focused.
  virtual bool open_or_focus(const std::string& label, const std::string& page, const std::string& title) = 0;
  // Applies a zoom factor to every open window; returns their labels.
  virtual std::vector<std::string> apply_zoom_to_all(double factor) = 0;
  virtual void emit(const std::string& event, const shell::Json& payload) = 0;
  virtual void emit_to(const std::string& label, const std::string& event, const shell::Json& payload) = 0;
};

struct AppSettings {
  std::string theme = "system";
  std::string language = "en";
  int zoom_percent = 100;
};

struct ShellState {
  std::mutex mutex;
  AppSettings settings;
  std::optional<std::string> pending_settings_target;
};

inline constexpr const char* kConnectionManagerLabel = "connection-manager";
inline constexpr const char* kSettingsLabel = "settings";

shell::Json settings_json(const AppSettings& settings);

// The error object of a rejected command: {"code": "invalid-input", "message": ..., "field"?}.
shell::Json invalid_input(const std::string& message, const char* field = nullptr);

void register_shell_commands(shell::Dispatcher& dispatcher, AppWindows& windows, std::shared_ptr<ShellState> state);

}  // namespace veldorn
