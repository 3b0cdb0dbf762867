// The commands' windows over the desktop shell: creating, showing and focusing windows with the
// stored theme's background, zoom of every window, and events to every window.
//
// Every window operation runs on the GTK main thread: called there it runs at once, called from a
// task's thread it is handed to the main loop and waited for. Once close() was called (the main loop
// has ended) such calls fail at once instead of waiting. emit() may be called from any thread.
//
// File dialogs are GTK's native ones (the desktop portal where one runs), shown from the main loop
// without a nested loop; the calling task waits for the user's answer while the loop goes on.
//
// A database window built for a session, asked to close, suspends the session's BLOB media and
// drops the media entries made so far; once it is destroyed the session is closed and its media
// goes. A database window without a session has no such handling.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "app/commands.hpp"
#include "app/shell/webview_app.hpp"

namespace veldorn {

class ShellWindows final : public AppWindows {
 public:
  ShellWindows(shell::WebViewApp& app, services::AppServices state);

  bool has_window(const std::string& label) const override;
  std::expected<void, std::string> show_and_focus(const std::string& label) override;
  std::expected<void, std::string> create_window(const WindowRequest& wanted) override;
  std::expected<std::vector<std::string>, std::string> apply_zoom_to_all(double factor) override;
  void emit(const std::string& event, const shell::Json& payload) override { app_.emit(event, payload); }
  std::expected<std::optional<std::filesystem::path>, std::string> choose_file(const FileDialogRequest& request) override;

  // The main loop no longer turns: window calls from other threads fail from now on.
  void close() { closed_->store(true); }

 private:
  // Runs `work` on the main thread and waits for it; false when the main loop is gone.
  bool on_main(const std::function<void()>& work) const;

  shell::WebViewApp& app_;
  services::AppServices state_;
  // Session windows (label → session id); touched on the main thread only.
  std::map<std::string, std::string> session_windows_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace veldorn
