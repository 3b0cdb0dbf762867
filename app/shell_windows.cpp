// The commands' windows over the GTK/WebKit shell.
#include "app/shell_windows.hpp"

#include "app/persistence/block_on.hpp"
#include "app/services/settings.hpp"

namespace veldorn {

std::expected<void, std::string> ShellWindows::show_and_focus(const std::string& label) {
  if (!app_.focus_window(label)) return std::unexpected("window not found: " + label);
  return {};
}

std::expected<void, std::string> ShellWindows::create_window(const WindowRequest& wanted) {
  if (app_.has_window(wanted.label)) return std::unexpected("a window labelled " + wanted.label + " already exists");
  shell::WindowOptions options;
  options.label = wanted.label;
  options.page = wanted.page;
  options.title = wanted.title;
  options.width = wanted.width;
  options.height = wanted.height;
  options.min_width = wanted.min_width;
  options.min_height = wanted.min_height;
  // The stored theme paints the window before its page has loaded; an unreadable one paints the
  // system default.
  std::string theme = "system";
  if (state_->app_db) {
    if (auto conn = state_->app_db->connect()) {
      services::SettingsService settings{persistence::SettingsStore(std::move(*conn))};
      if (auto stored = persistence::block_on(settings.get_settings())) theme = std::string(services::to_text(stored->theme));
    }
  }
  options.background = shell::themed_background(theme);
  app_.open_window(options);
  return {};
}

std::expected<std::vector<std::string>, std::string> ShellWindows::apply_zoom_to_all(double factor) {
  std::vector<std::string> labels = app_.window_labels();
  std::vector<std::string> zoomed;
  for (const std::string& label : labels) {
    if (!app_.set_zoom(label, factor)) return std::unexpected("window not found: " + label);
    zoomed.push_back(label);
  }
  return zoomed;
}

}  // namespace veldorn
