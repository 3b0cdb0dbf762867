// The commands' windows over the GTK/WebKit shell.
#include "app/shell_windows.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtk/gtk.h>

#include "app/persistence/block_on.hpp"
#include "app/services/media_runtime.hpp"
#include "app/services/settings.hpp"

namespace veldorn {

namespace {
constexpr const char* kGone = "the window system is shutting down";

using DialogAnswer = std::expected<std::optional<std::filesystem::path>, std::string>;

// A dialog's answer, handed from the main loop to the waiting task.
struct DialogWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  DialogAnswer answer;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* wait = static_cast<std::shared_ptr<DialogWait>*>(data);
  DialogAnswer answer = std::optional<std::filesystem::path>();
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      answer = std::optional<std::filesystem::path>(file);
      g_free(file);
    } else {
      answer = std::unexpected(std::string("the chosen location is not a local file"));
    }
  }
  {
    std::lock_guard lock((*wait)->mutex);
    (*wait)->answer = std::move(answer);
    (*wait)->done = true;
  }
  (*wait)->cv.notify_all();
  delete wait;
  g_object_unref(dialog);
}

}  // namespace

ShellWindows::ShellWindows(shell::WebViewApp& app, services::AppServices state) : app_(app), state_(std::move(state)) {
  app_.set_close_request_handler([this](const std::string& label) {
    auto it = session_windows_.find(label);
    if (it != session_windows_.end() && !closed_->load())
      services::media_window_closing(
          it->second, [this](const std::string& event, const nlohmann::json& payload) { app_.emit(event, payload); },
          [this](std::function<void()> task) { app_.spawn_task(std::move(task)); });
    return true;
  });
  app_.set_window_closed_handler([this](const std::string& label) {
    auto it = session_windows_.find(label);
    if (it == session_windows_.end()) return;
    const std::string session = it->second;
    session_windows_.erase(it);
    if (closed_->load()) return;
    // The page closes its session itself when it goes; closing a closed session does nothing.
    app_.spawn_task([manager = state_.session_manager(), session] {
      (void)manager.close_session(session);
      services::media_session_ended(session);
    });
  });
}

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
        if (exists) return;
        app_.open_window(options);
        if (wanted.session_id) session_windows_[wanted.label] = *wanted.session_id;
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

namespace veldorn {

std::expected<std::optional<std::filesystem::path>, std::string> ShellWindows::choose_file(const FileDialogRequest& request) {
  auto wait = std::make_shared<DialogWait>();
  app_.post([request, wait] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, nullptr, request.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (request.save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!request.proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
    }
    if (!request.filter_extensions.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, request.filter_name.c_str());
      for (const std::string& ext : request.filter_extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), new std::shared_ptr<DialogWait>(wait));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  std::unique_lock lock(wait->mutex);
  while (!wait->done) {
    if (closed_->load()) return std::unexpected(std::string(kGone));
    wait->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  return std::move(wait->answer);
}

}  // namespace veldorn
