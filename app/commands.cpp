// Application information, settings and window commands.
#include "app/commands.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "app/context.hpp"
#include "app/persistence/block_on.hpp"
#include "app/services/error.hpp"
#include "app/browsing/commands.hpp"
#include "app/sessions/connection_commands.hpp"
#include "app/sessions/session_commands.hpp"
#include "app/services/settings.hpp"
#include "app/wire/command_args.hpp"

// Fixed when the program is built (see app/CMakeLists.txt).
#ifndef VELDORN_RELEASE_DATE
#error "VELDORN_RELEASE_DATE must be set by the build"
#endif
#ifndef VELDORN_BUILD_METADATA
#error "VELDORN_BUILD_METADATA must be set by the build"
#endif

namespace veldorn {

using shell::CallContext;
using shell::CommandResult;
using shell::Json;

std::expected<void, std::string> open_app_db(ShellState& state, const std::filesystem::path& path) {
  auto db = persistence::block_on(persistence::AppDb::open_at_path(path));
  if (!db) return std::unexpected(db.error().display());
  state.app_db.emplace(std::move(*db));
  return {};
}

shell::Json invalid_input(const std::string& message, const char* field) {
  return services::BackendCommandError::from(services::invalid_input(message, field)).into();
}

static Json window_error(std::string message) {
  return services::BackendCommandError::from(services::BackendError::Window{std::move(message)}).into();
}

WindowRequest connection_manager_window_request() {
  return {kConnectionManagerLabel, "index.html?view=connections", "Connection Manager - Vel Dorn", 960, 640, 760, 520};
}

WindowRequest settings_window_request(const std::optional<std::string>& target) {
  std::string page = "index.html?view=settings";
  if (target) page += "&target=" + *target;
  return {kSettingsLabel, page, "Settings - Vel Dorn", 820, 640, 620, 520};
}

WindowRequest database_window_request(std::string label, std::string_view connection_name, std::string_view database_name) {
  std::string page = "index.html?view=database&connection=" + encode_query_value(connection_name) +
                     "&database=" + encode_query_value(database_name);
  std::string title = std::string(database_name) + " - " + std::string(connection_name);
  return {std::move(label), std::move(page), std::move(title), 1240, 780, 900, 600};
}

std::string encode_query_value(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

uint64_t now_millis() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Shows and focuses the singleton window when it is open, else creates it; true when it was open.
static std::expected<bool, Json> open_or_focus(AppWindows& windows, const WindowRequest& wanted) {
  if (windows.has_window(wanted.label)) {
    if (auto shown = windows.show_and_focus(wanted.label); !shown) return std::unexpected(window_error(shown.error()));
    return true;
  }
  if (auto created = windows.create_window(wanted); !created) return std::unexpected(window_error(created.error()));
  return false;
}

static Json window_result(const std::string& label, bool focused_existing) {
  return Json{{"label", label}, {"focused_existing", focused_existing}};
}

shell::CommandResult open_connection_manager_window(AppWindows& windows) {
  WindowRequest wanted = connection_manager_window_request();
  auto focused = open_or_focus(windows, wanted);
  if (!focused) return std::unexpected(focused.error());
  return window_result(wanted.label, *focused);
}

services::AppInfoDto build_app_info() {
  AppIdentity id = read_app_identity(base_config_text());
  return {id.product_name, id.version, id.identifier, VELDORN_RELEASE_DATE, VELDORN_BUILD_METADATA};
}

namespace {

Json rejection(services::BackendError e) { return services::BackendCommandError::from(std::move(e)).into(); }

// A settings service over a new connection to app.db.
std::expected<services::SettingsService, Json> settings_service(const ShellState& state) {
  if (!state.app_db)
    return std::unexpected(rejection(persistence::PersistenceError::database("the metadata database is not open")));
  auto conn = state.app_db->connect();
  if (!conn) return std::unexpected(rejection(std::move(conn).error()));
  return services::SettingsService(persistence::SettingsStore(std::move(*conn)));
}

// The zoom goes to every open window through the shell.
class ShellWindowZoomController final : public services::WindowZoomController {
 public:
  explicit ShellWindowZoomController(AppWindows& windows) : windows_(windows) {}
  std::expected<std::vector<std::string>, services::BackendError> set_all_window_zoom(double factor) override {
    auto labels = windows_.apply_zoom_to_all(factor);
    if (!labels) return std::unexpected(services::BackendError::Window{std::move(labels).error()});
    return std::move(*labels);
  }

 private:
  AppWindows& windows_;
};

// get_settings after a set command: the answer and the event's payload.
CommandResult settings_answer(const services::SettingsService& service) {
  auto settings = persistence::block_on(service.get_settings());
  if (!settings) return std::unexpected(rejection(std::move(settings).error()));
  return Json(settings->to_json());
}

}  // namespace

// Database windows for the connection manager's opening: a session's window is labelled
// "database-" + the session id.
class ShellDatabaseWindowRegistry final : public sessions::DatabaseWindowRegistry {
 public:
  explicit ShellDatabaseWindowRegistry(AppWindows& windows) : windows_(windows) {}
  sessions::BackendResult<sessions::DatabaseWindowRef> open_database_window(
      const sessions::SavedConnection& connection, const std::string& database_name,
      const sessions::DatabaseSessionSummary& session) override {
    const std::string label = "database-" + session.session_id;
    if (auto created = windows_.create_window(database_window_request(label, connection.display_name, database_name));
        !created)
      return std::unexpected(services::BackendError::Window{created.error()});
    return sessions::DatabaseWindowRef{label, false};
  }
  sessions::BackendResult<sessions::DatabaseWindowRef> focus_database_window(const std::string& label) override {
    if (!windows_.has_window(label)) return std::unexpected(services::not_found("database window", label));
    if (auto shown = windows_.show_and_focus(label); !shown)
      return std::unexpected(services::BackendError::Window{shown.error()});
    return sessions::DatabaseWindowRef{label, true};
  }

 private:
  AppWindows& windows_;
};

// The sessions of the process and the connection manager over app.db.
static void register_connection_and_session_commands(shell::Dispatcher& d, AppWindows& windows,
                                                     std::shared_ptr<ShellState> state) {
  sessions::DatabaseSessionManager manager;
  sessions::register_session_commands(d, manager);
  browsing::register_browsing_commands(d, manager);
  auto registry = std::make_shared<ShellDatabaseWindowRegistry>(windows);
  sessions::register_connection_commands(
      d, {[state, manager]() -> sessions::BackendResult<sessions::ConnectionManagerService> {
            if (!state->app_db) return std::unexpected(services::BackendError(persistence::PersistenceError{
                                    persistence::PersistenceError::Kind::Database, "app.db is not open"}));
            auto conn = state->app_db->connect();
            if (!conn) return std::unexpected(services::BackendError(std::move(conn).error()));
            return sessions::ConnectionManagerService(std::move(*conn), manager, persistence::secret_service_keyring());
          },
          [registry]() -> sessions::DatabaseWindowRegistry& { return *registry; }});
}

void register_shell_commands(shell::Dispatcher& d, AppWindows& windows, std::shared_ptr<ShellState> state,
                             services::AppInfoService app_info) {
  d.register_command("get_app_info", [app_info](const CallContext&, const Json&) -> CommandResult {
    return Json(services::to_json(app_info.get_app_info()));
  });

  // The update operations may wait for the network: they run as tasks, off the main thread.
  d.register_task_command("get_update_status", [app_info](const CallContext&, const Json&) -> CommandResult {
    return Json(services::to_json(app_info.update_status()));
  });
  d.register_task_command("check_for_update", [app_info](const CallContext&, const Json&) -> CommandResult {
    return Json(services::to_json(app_info.check_for_update()));
  });
  d.register_task_command("download_update", [app_info](const CallContext&, const Json&) -> CommandResult {
    return Json(services::to_json(app_info.download_update()));
  });
  d.register_task_command("install_update", [app_info](const CallContext&, const Json&) -> CommandResult {
    return Json(services::to_json(app_info.install_update()));
  });

  // The settings commands read and write app.db, each over a connection of its own.
  d.register_command("get_settings", [state](const CallContext&, const Json&) -> CommandResult {
    auto service = settings_service(*state);
    if (!service) return std::unexpected(service.error());
    return settings_answer(*service);
  });

  d.register_command("set_theme", [state, &windows](const CallContext&, const Json& args) -> CommandResult {
    auto in = wire::CommandArgs::open("set_theme", args);
    if (!in) return std::unexpected(in.error());
    auto theme = in->required("theme", wire::read_string);
    if (!theme) return std::unexpected(theme.error());
    auto service = settings_service(*state);
    if (!service) return std::unexpected(service.error());
    if (auto r = persistence::block_on(service->set_theme(*theme)); !r) return std::unexpected(rejection(r.error()));
    auto record = settings_answer(*service);
    if (record) windows.emit("settings-theme-changed", *record);
    return record;
  });

  d.register_command("set_language", [state, &windows](const CallContext&, const Json& args) -> CommandResult {
    auto in = wire::CommandArgs::open("set_language", args);
    if (!in) return std::unexpected(in.error());
    auto language = in->required("language", wire::read_string);
    if (!language) return std::unexpected(language.error());
    auto service = settings_service(*state);
    if (!service) return std::unexpected(service.error());
    if (auto r = persistence::block_on(service->set_language(*language)); !r)
      return std::unexpected(rejection(r.error()));
    auto record = settings_answer(*service);
    if (record) windows.emit("settings-language-changed", *record);
    return record;
  });

  d.register_command("set_window_zoom", [state, &windows](const CallContext&, const Json& args) -> CommandResult {
    auto in = wire::CommandArgs::open("set_window_zoom", args);
    if (!in) return std::unexpected(in.error());
    auto label = in->required("windowLabel", wire::read_string);
    if (!label) return std::unexpected(label.error());
    // A whole number that fits 16 bits; the range of sensible zoom levels is the service's check.
    auto percent = in->required("zoomPercent", wire::read_integer<uint16_t>);
    if (!percent) return std::unexpected(percent.error());
    auto service = settings_service(*state);
    if (!service) return std::unexpected(service.error());
    ShellWindowZoomController controller(windows);
    auto result = persistence::block_on(service->set_window_zoom(controller, *label, *percent));
    if (!result) return std::unexpected(rejection(std::move(result).error()));
    Json record = result->to_json();
    windows.emit("settings-zoom-changed", record);
    return record;
  });

  d.register_command("take_settings_window_target", [state](const CallContext&, const Json&) -> CommandResult {
    std::lock_guard lock(state->mutex);
    std::optional<std::string> target = std::exchange(state->pending_settings_target, std::nullopt);
    return target ? Json(*target) : Json(nullptr);
  });

  d.register_command("open_settings_window", [state, &windows](const CallContext&, const Json& args) -> CommandResult {
    auto in = wire::CommandArgs::open("open_settings_window", args);
    if (!in) return std::unexpected(in.error());
    auto target = in->optional("target", wire::read_string);
    if (!target) return std::unexpected(target.error());
    if (*target && **target != "update") return std::unexpected(invalid_input("Unsupported settings target.", "target"));
    if (*target) {
      std::lock_guard lock(state->mutex);
      state->pending_settings_target = **target;
    }
    auto focused = open_or_focus(windows, settings_window_request(*target));
    if (!focused) return std::unexpected(focused.error());
    // An open settings window learns of the request by event; a new one reads it from its address.
    if (*focused && *target) windows.emit("settings-target-requested", Json{{"target", **target}});
    return window_result(kSettingsLabel, *focused);
  });

  d.register_command("open_connection_manager_window", [&windows](const CallContext&, const Json&) -> CommandResult {
    return open_connection_manager_window(windows);
  });

  d.register_command("open_database_window", [&windows](const CallContext&, const Json& args) -> CommandResult {
    auto in = wire::CommandArgs::open("open_database_window", args);
    if (!in) return std::unexpected(in.error());
    auto connection = in->required("connectionName", wire::read_string);
    if (!connection) return std::unexpected(connection.error());
    auto database = in->required("databaseName", wire::read_string);
    if (!database) return std::unexpected(database.error());
    // Always a new window: two opened within one millisecond still get labels of their own.
    uint64_t millis = now_millis();
    while (windows.has_window("database-" + std::to_string(millis))) ++millis;
    auto created = windows.create_window(database_window_request("database-" + std::to_string(millis), *connection, *database));
    if (!created) return std::unexpected(Json(created.error()));
    return Json(nullptr);
  });

  register_connection_and_session_commands(d, windows, state);
}

}  // namespace veldorn
