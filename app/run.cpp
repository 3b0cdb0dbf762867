// Start routine of the desktop program. The static context is built on a thread of its own with an
// 8 MiB stack before any window exists; everything after that runs on the GTK main thread.
#include "app/run.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/shell/webview_app.hpp"

namespace veldorn {

namespace {

// The commands' view of the windows. Commands are dispatched by the IPC scheme handler, which runs on
// the GTK main thread, so window work is done in place.
class GtkWindows final : public AppWindows {
 public:
  GtkWindows(shell::WebViewApp& app, std::shared_ptr<ShellState> state) : app_(app), state_(std::move(state)) {}
  bool open_or_focus(const std::string& label, const std::string& page, const std::string& title) override {
    if (app_.has_window(label)) return app_.focus_window(label);
    shell::WindowOptions options;
    options.label = label;
    options.page = page;
    options.title = title;
    options.width = 1100;
    options.height = 760;
    {
      std::lock_guard lock(state_->mutex);
      options.background = shell::themed_background(state_->settings.theme);
    }
    app_.open_window(options);
    return false;
  }
  std::vector<std::string> apply_zoom_to_all(double factor) override {
    std::vector<std::string> labels = app_.window_labels();
    for (const std::string& l : labels) app_.set_zoom(l, factor);
    return labels;
  }
  void emit(const std::string& event, const shell::Json& payload) override { app_.emit(event, payload); }
  void emit_to(const std::string& label, const std::string& event, const shell::Json& payload) override {
    app_.emit_to(label, event, payload);
  }

 private:
  shell::WebViewApp& app_;
  std::shared_ptr<ShellState> state_;
};

struct ContextJob {
  shell::AssetSet assets;
  std::optional<std::expected<shell::StaticContext, std::string>> result;
};

}  // namespace

int run(int argc, char** argv) {
  ContextJob job{make_asset_set(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<ContextJob*>(p);
        j->result = make_static_context(std::move(j->assets));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    return 101;
  }
  shell::StaticContext context = std::move(**job.result);

  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display == nullptr || *display == '\0') display = std::getenv("DISPLAY");
    std::fprintf(stderr,
                 "error while running the application: cannot open the display%s%s; Vel Dorn needs a graphical "
                 "session (set DISPLAY or WAYLAND_DISPLAY)\n",
                 display != nullptr && *display != '\0' ? " " : "", display != nullptr ? display : "");
    return 101;
  }
  g_set_application_name(context.config.product_name.c_str());
  g_set_prgname("vel-dorn");

  shell::Dispatcher dispatcher(context.access_control);
  shell::WebViewApp app(context, dispatcher);
  auto state = std::make_shared<ShellState>();
  GtkWindows windows(app, state);
  register_shell_commands(dispatcher, windows, state);

  windows.open_or_focus(kConnectionManagerLabel, "index.html?view=connections", "Connection Manager - Vel Dorn");
  app.run();
  return 0;
}

}  // namespace veldorn
