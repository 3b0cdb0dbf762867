// The commands' windows over the GTK/WebKit shell.
#include "app/shell_windows.hpp"

namespace veldorn {

std::expected<void, std::string> ShellWindows::show_and_focus(const std::string& label) {
  if (!app_.focus_window(label)) return std::unexpected("window not found: " + label);
  return {};
}

std::expected<void, std::string> ShellWindows::create_window(const WindowSpec& spec) {
  if (app_.has_window(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");
  shell::WindowOptions options;
  options.label = spec.label;
  options.page = spec.page;
  options.title = spec.title;
  options.width = spec.width;
  options.height = spec.height;
  options.min_width = spec.min_width;
  options.min_height = spec.min_height;
  std::string theme;
  {
    std::lock_guard lock(state_->mutex);
    theme = state_->settings.theme;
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
