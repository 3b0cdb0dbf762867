// Start routine of the desktop program. The static context is built on a thread of its own with an
// 8 MiB stack before any window exists; everything after that runs on the GTK main thread, except
// the update commands and the background update checks, which run on threads of their own.
#include "app/run.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/services/update_checks.hpp"
#include "app/shell/webview_app.hpp"
#include "app/shell_windows.hpp"
#include "app/updates.hpp"

namespace veldorn {

namespace {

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
  // The metadata database: created and migrated before any command is served; its failure stops
  // the start-up.
  auto app_db_path = persistence::app_db_path(context.config.identifier);
  if (!app_db_path) {
    std::fprintf(stderr, "Failed to setup app: %s\n", app_db_path.error().display().c_str());
    return 101;
  }
  if (auto opened = open_app_db(*state, *app_db_path); !opened) {
    std::fprintf(stderr, "Failed to setup app: %s\n", opened.error().c_str());
    return 101;
  }
  ShellWindows windows(app, state);
  std::shared_ptr<services::Updater> updater =
      make_updater(context.config, build_app_info().version, app.app_cache_dir() + "/updates",
                   [&app](const std::string& event, const nlohmann::json& payload) { app.emit(event, payload); });
  services::AppInfoService app_info(updater, build_app_info);
  register_shell_commands(dispatcher, windows, state, app_info);

  if (auto opened = open_connection_manager_window(windows); !opened) {
    std::fprintf(stderr, "Failed to setup app: %s\n", opened.error().dump().c_str());
    return 101;
  }
  // With an updater, one check now and one an hour after each check, for as long as the program runs.
  std::optional<services::BackgroundUpdateChecks> checks;
  if (updater_configured(context.config)) checks.emplace(app_info);
  app.run();
  return 0;
}

}  // namespace veldorn
