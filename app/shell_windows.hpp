// The commands' windows over the desktop shell: creating, showing and focusing windows with the
// stored theme's background, zoom of every window, and events to every window.
// Window calls must run on the GTK main thread; emit() may be called from any thread.
#pragma once

#include <memory>

#include "app/commands.hpp"
#include "app/shell/webview_app.hpp"

namespace veldorn {

class ShellWindows final : public AppWindows {
 public:
  ShellWindows(shell::WebViewApp& app, std::shared_ptr<ShellState> state) : app_(app), state_(std::move(state)) {}

  bool has_window(const std::string& label) const override { return app_.has_window(label); }
  std::expected<void, std::string> show_and_focus(const std::string& label) override;
  std::expected<void, std::string> create_window(const WindowRequest& wanted) override;
  std::expected<std::vector<std::string>, std::string> apply_zoom_to_all(double factor) override;
  void emit(const std::string& event, const shell::Json& payload) override { app_.emit(event, payload); }

 private:
  shell::WebViewApp& app_;
  std::shared_ptr<ShellState> state_;
};

}  // namespace veldorn
