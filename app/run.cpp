// Start routine of the desktop program, in this order:
//   1. the static context, built on a thread of its own with an 8 MiB stack;
//   2. the display (GTK) and the shell application, which starts the web content process for the
//      first window at once (it gets ready while the steps below run); meanwhile app.db is opened
//      and migrated on a thread of its own;
//   3. set-up on the main thread: app.db's open waited for, the shared state (AppServices) built,
//      the commands registered;
//   4. the first window, chosen by the start route on a task thread (it may open a user database,
//      which never happens on the main thread), opened through the main loop;
//   5. the main loop, until the last window closes or SIGTERM/SIGINT asks the program to end;
//   6. exit clean-up within 3 seconds: the media service's reads in flight and cache folder, then
//      the running tasks are waited for, then the sessions and app.db are closed with the last copies
//      of the shared state. Work still running at the deadline is not waited for: the process ends.
// A failure before the first window is shown prints "Failed to setup app: " and the reason on
// standard error and ends the process with status 101; nothing aborts.
#include "app/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/services/media_runtime.hpp"
#include "app/services/update_checks.hpp"
#include "app/shell/webview_app.hpp"
#include "app/shell_windows.hpp"
#include "app/updates.hpp"

namespace veldorn {

namespace {

constexpr std::chrono::milliseconds kExitDeadline{3000};

// Reports a set-up failure; the process's exit status.
int fail(const std::string& reason) {
  std::fprintf(stderr, "Failed to setup app: %s\n", reason.c_str());
  return 101;
}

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

  // The metadata database needs nothing of the display: it is created and migrated while GTK starts
  // and the web content process is launched, and waited for before any command is served.
  auto app_db_path = persistence::app_db_path(context.config.identifier);
  std::optional<std::expected<persistence::AppDb, std::string>> app_db;
  std::jthread app_db_open;
  if (app_db_path) app_db_open = std::jthread([&app_db, path = *app_db_path] { app_db.emplace(open_app_db(path)); });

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

  // Destroyed in reverse order: the app first (it waits for running tasks), then the commands with
  // their copies of the shared state, then the state itself, which closes the sessions and app.db.
  shell::Dispatcher dispatcher(context.access_control);
  std::optional<services::AppServices> state;
  std::optional<ShellWindows> shell_windows;
  shell::WebViewApp app(context, dispatcher);
  // The web content process takes longest to get ready and needs nothing of the set-up below:
  // it starts first with the page of the window a start usually opens (the connection manager),
  // and the first window takes it over.
  const WindowRequest first = connection_manager_window_request();
  app.prepare_first_view(first.label, first.page);
  // The metadata database: created and migrated before any command is served.
  if (!app_db_path) return fail(app_db_path.error().display());
  app_db_open.join();
  if (!*app_db) return fail(app_db->error());
  std::shared_ptr<services::Updater> updater =
      make_updater(context.config, build_app_info().version, app.app_cache_dir() + "/updates",
                   [&app](const std::string& event, const nlohmann::json& payload) { app.emit(event, payload); });
  state.emplace(make_app_services(std::move(**app_db), updater));
  ShellWindows& windows = shell_windows.emplace(app, *state);
  register_shell_commands(dispatcher, windows, *state);

  // The first window. Until it is open no window exists, so the loop must not end when none is left.
  std::atomic<int> status{0};
  app.set_exit_on_last_window_closed(false);
  app.spawn_task([&app, &windows, &status, services = *state] {
    auto opened = open_startup_window(windows, services);
    app.post([&app, &status, opened] {
      if (opened) {
        // The window may already be gone again; then the program ends as it would on closing it.
        app.set_exit_on_last_window_closed(true);
        if (app.window_labels().empty()) app.quit();
        return;
      }
      status = fail(opened.error());
      app.quit();
    });
  });
  // SIGTERM and SIGINT end the program the way closing its last window does.
  auto quit = [](gpointer p) -> gboolean {
    static_cast<shell::WebViewApp*>(p)->quit();
    return G_SOURCE_CONTINUE;
  };
  const guint term = g_unix_signal_add(SIGTERM, quit, &app);
  const guint intr = g_unix_signal_add(SIGINT, quit, &app);
  // With an updater, one check now and one an hour after each check, for as long as the program runs.
  std::optional<services::BackgroundUpdateChecks> checks;
  if (updater_configured(context.config)) checks.emplace(state->app_info());
  app.run();
  g_source_remove(term);
  g_source_remove(intr);
  // Window calls from tasks still running fail from now on instead of waiting for the loop.
  windows.close();
  // Statements still running (a query the user left going) stop at once instead of holding the exit.
  state->session_manager().interrupt_all();
  // Exit never waits past one deadline for work in flight: the media clean-up and then the command
  // tasks share it. A task still running then (a read on a database that stopped answering) is not
  // waited for: the program ends at once, its files as their last commit left them.
  const auto until = std::chrono::steady_clock::now() + kExitDeadline;
  services::shutdown_media(kExitDeadline);
  if (!app.wait_for_tasks(until)) {
    std::fputs("A command was still running at exit; the program ends without waiting for it.\n", stderr);
    std::fflush(nullptr);
    std::_Exit(status.load());
  }
  return status.load();
}

}  // namespace veldorn
