// The commands' windows over the GTK/WebKit shell.
#include "app/shell_windows.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/persistence/block_on.hpp"
#include "app/services/settings.hpp"

namespace veldorn {

namespace {
constexpr const char* kGone = "the window system is shutting down";
}  // namespace

bool ShellWindows::on_main(const std::function<void()>& work) const {
  // The work runs under the mutex, so a caller that gives up (abandoned) never leaves it running
  // on references into a frame that has returned.
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
  };
  auto state = std::make_shared<Done>();
  const auto closed = closed_;
  // post() runs the task at once on the main thread; elsewhere it queues it for the main loop.
  app_.post([&work, state] {
    std::lock_guard lock(state->mutex);
    if (state->abandoned) return;
    work();
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mutex);
  while (!state->done) {
    if (closed->load()) {
      state->abandoned = true;
      return false;
    }
    state->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

bool ShellWindows::has_window(const std::string& label) const {
  bool found = false;
  on_main([&] { found = app_.has_window(label); });
  return found;
}

std::expected<void, std::string> ShellWindows::show_and_focus(const std::string& label) {
  bool focused = false;
  if (!on_main([&] { focused = app_.focus_window(label); })) return std::unexpected(kGone);
  if (!focused) return std::unexpected("window not found: " + label);
  return {};
}

std::expected<void, std::string> ShellWindows::create_window(const WindowRequest& wanted) {
  shell::WindowOptions options;
  options.label = wanted.label;
  options.page = wanted.page;
  options.title = wanted.title;
  options.width = wanted.width;
  options.height = wanted.height;
  options.min_width = wanted.min_width;
  options.min_height = wanted.min_height;
  // The stored theme paints the window before its page has loaded; an unreadable one paints the
  // system default. Read here, before the main thread is asked for anything.
  std::string theme = "system";
  if (auto settings = state_.settings_service())
    if (auto stored = persistence::block_on(settings->get_settings())) theme = std::string(services::to_text(stored->theme));
  options.background = shell::themed_background(theme);
  bool exists = false;
  if (!on_main([&] {
        exists = app_.has_window(wanted.label);
        if (!exists) app_.open_window(options);
      }))
    return std::unexpected(kGone);
  if (exists) return std::unexpected("a window labelled " + wanted.label + " already exists");
  return {};
}

std::expected<std::vector<std::string>, std::string> ShellWindows::apply_zoom_to_all(double factor) {
  std::expected<std::vector<std::string>, std::string> out;
  if (!on_main([&] {
        std::vector<std::string> zoomed;
        for (const std::string& label : app_.window_labels()) {
          if (!app_.set_zoom(label, factor)) {
            out = std::unexpected("window not found: " + label);
            return;
          }
          zoomed.push_back(label);
        }
        out = std::move(zoomed);
      }))
    return std::unexpected(kGone);
  return out;
}

}  // namespace veldorn
