// Application information, settings and window commands.
#include "app/commands.hpp"

#include <chrono>

#include "app/command_access.hpp"
#include "app/context.hpp"
#include "app/editing/commands.hpp"
#include "app/persistence/block_on.hpp"
#include "app/services/error.hpp"
#include "app/browsing/commands.hpp"
#include "app/health/commands.hpp"
#include "app/sessions/connection_commands.hpp"
#include "app/sessions/session_commands.hpp"
#include "app/services/media_runtime.hpp"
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

std::expected<persistence::AppDb, std::string> open_app_db(const std::filesystem::path& path) {
  auto db = persistence::block_on(persistence::AppDb::open_at_path(path));
  if (!db) return std::unexpected(db.error().display());
  return std::move(*db);
}

services::AppServices make_app_services(persistence::AppDb db, std::shared_ptr<services::Updater> updater) {
  return services::AppServices::with_updater(std::move(db), std::move(updater), build_app_info);
}

shell::Json invalid_input(const std::string& message, const char* field) {
  return services::BackendCommandError::from(services::invalid_input(message, field)).into();
}

static Json window_error(std::string message) {
  return services::BackendCommandError::from(services::BackendError::Window{std::move(message)}).into();
}

WindowRequest connection_manager_window_request() {
  return {kConnectionManagerLabel, "index.html?view=connections", "Connection Manager - Vel Dorn", 960, 640, 760, 520, std::nullopt};
}

WindowRequest settings_window_request(const std::optional<std::string>& target) {
  std::string page = "index.html?view=settings";
  if (target) page += "&target=" + *target;
  return {kSettingsLabel, page, "Settings - Vel Dorn", 820, 640, 620, 520, std::nullopt};
}

WindowRequest database_window_request(std::string label, std::string_view connection_name, std::string_view database_name,
                                      std::optional<std::string> session_id, std::optional<std::string> connection_id) {
  std::string page = "index.html?view=database&connection=" + encode_query_value(connection_name) +
                     "&database=" + encode_query_value(database_name);
  if (session_id) page += "&session=" + encode_query_value(*session_id);
  if (connection_id) page += "&connection_id=" + encode_query_value(*connection_id);
  std::string title = std::string(database_name) + " - " + std::string(connection_name);
  return {std::move(label), std::move(page), std::move(title), 1240, 780, 900, 600, std::move(session_id)};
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
std::expected<services::SettingsService, Json> settings_service(const services::AppServices& state) {
  auto service = state.settings_service();
  if (!service) return std::unexpected(rejection(std::move(service).error()));
  return std::move(*service);
}

// The zoom goes to every open window through the shell.
class ShellWindowZoomController final : public services::WindowZoomController {
 public:
  explicit ShellWindowZoomController(AppWindows& windows) : windows_(windows) {}
  bool has_window(const std::string& label) const override { return windows_.has_window(label); }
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
  ShellDatabaseWindowRegistry(AppWindows& windows, services::AppServices state)
      : windows_(windows), state_(std::move(state)) {}
  sessions::BackendResult<sessions::DatabaseWindowRef> open_database_window(
      const sessions::SavedConnection& connection, const std::string& database_name,
      const sessions::DatabaseSessionSummary& session) override {
    const std::string label = "database-" + session.session_id;
    if (auto created = windows_.create_window(
            database_window_request(label, connection.display_name, database_name, session.session_id, connection.id));
        !created)
      return std::unexpected(services::BackendError::Window{created.error()});
    return sessions::DatabaseWindowRef{label, false};
  }
  sessions::BackendResult<sessions::DatabaseWindowRef> focus_database_window(const std::string& label) override {
    if (!windows_.has_window(label)) return std::unexpected(services::not_found("database window", label));
    // The window's media work resumes (a new epoch) before it is shown again.
    if (auto session = state_.session_manager().session_id_for_window(label))
      services::media_window_resumed(*session, [this](const std::string& event, const Json& payload) {
        windows_.emit(event, payload);
      });
    if (auto shown = windows_.show_and_focus(label); !shown)
      return std::unexpected(services::BackendError::Window{shown.error()});
    return sessions::DatabaseWindowRef{label, true};
  }

 private:
  AppWindows& windows_;
  services::AppServices state_;
};

std::expected<std::string, std::string> open_startup_window(AppWindows& windows, const services::AppServices& state) {
  auto route = persistence::block_on(state.bootstrap_app());
  if (!route) return std::unexpected(route.error().display());
  if (route->destination == services::BootstrapDestination::DatabaseWindow && route->connection) {
    const std::string id = route->connection->id;
    auto service = state.connection_manager_service();
    std::optional<services::BackendError> failed;
    if (!service) {
      failed = std::move(service).error();
    } else {
      ShellDatabaseWindowRegistry registry(windows, state);
      auto opened = persistence::block_on(service->open_saved_connection(registry, id));
      if (opened) return opened->window.label;
      failed = std::move(opened).error();
    }
    // The connection checked out but could not be opened: the connection manager shows why.
    sessions::ConnectionValidationFailure failure{sessions::ConnectionValidationFailureCode::LocalOpenFailed,
                                                  failed->display()};
    if (auto conn = state.app_db().connect()) {
      persistence::ConnectionStore store(std::move(*conn));
      (void)persistence::block_on(
          store.record_validation_result(id, persistence::ValidationStatus::Invalid, failure.persisted_message()));
    }
  }
  auto opened = open_connection_manager_window(windows);
  if (!opened) {
    const Json& e = opened.error();
    return std::unexpected(e.is_object() && e.contains("message") ? e["message"].get<std::string>() : e.dump());
  }
  return std::string(kConnectionManagerLabel);
}

// The sessions of the process and the connection manager over app.db.
static void register_connection_and_session_commands(shell::Dispatcher& d, AppWindows& windows,
                                                     const services::AppServices& state) {
  // A closed session's BLOB media (probes, replacement files, cache files) goes with it.
  sessions::register_session_commands(d, state.session_manager(),
                                      [](const std::string& session_id) { services::media_session_ended(session_id); });
  auto registry = std::make_shared<ShellDatabaseWindowRegistry>(windows, state);
  sessions::register_connection_commands(
      d, {[state]() { return state.connection_manager_service(); },
          [registry]() -> sessions::DatabaseWindowRegistry& { return *registry; }});
}

// The table editing commands; rename and drop also carry the table's BLOB media preferences.
static void register_editing_commands(shell::Dispatcher& d, const services::AppServices& state) {
  editing::register_editing_commands(d, state.session_manager(),
                                     [state]() -> persistence::PResult<persistence::AppDbConnection> {
                                       return state.app_db().connect();
                                     });
}

// The database health commands; the latency worker writes its samples to app.db.
// The diagnostics report is saved where the user chooses in the native save dialog.
static void register_health_commands(shell::Dispatcher& d, const services::AppServices& state, AppWindows& windows) {
  health::register_health_commands(
      d, state.session_manager(),
      [state]() -> std::optional<vantu::Connection> {
        auto conn = state.app_db().connect();
        if (!conn) return std::nullopt;
        return conn->sql();
      },
      [&windows](const std::string& proposed) -> std::expected<std::optional<std::string>, std::string> {
        auto chosen = windows.choose_file(FileDialogRequest{true, proposed, "JSON", {"json"}});
        if (!chosen) return std::unexpected(std::move(chosen).error());
        if (!*chosen) return std::optional<std::string>();
        return std::optional<std::string>((*chosen)->string());
      });
}

// The saved SQL queries of the SQL editor; each call has a service of its own.
static void register_saved_sql_query_commands(shell::Dispatcher& d, const services::AppServices& state) {
  auto command = [&d, state](std::string name, auto run) {
    d.register_task_command(name, [state, name, run](const CallContext&, const Json& args) -> CommandResult {
      auto in = services::decode_saved_sql_query_command(name, args);
      if (!in) return std::unexpected(in.error());
      auto service = state.saved_sql_query_service();
      if (!service) return std::unexpected(rejection(std::move(service).error()));
      return run(*service, std::move(*in));
    });
  };
  using Input = services::SavedSqlQueryCommandInput;
  command("list_saved_sql_queries", [](const services::SavedSqlQueryService& service, Input in) -> CommandResult {
    auto listed = persistence::block_on(
        service.list_saved_sql_queries(std::get<services::ListSavedSqlQueriesArgs>(std::move(in)).connection_id));
    if (!listed) return std::unexpected(rejection(std::move(listed).error()));
    Json out = Json::array();
    for (const auto& q : *listed) out.push_back(Json(q.to_json()));
    return out;
  });
  command("create_saved_sql_query", [](const services::SavedSqlQueryService& service, Input in) -> CommandResult {
    auto created = persistence::block_on(
        service.create_saved_sql_query(std::get<services::CreateSavedSqlQueryRequest>(std::move(in))));
    if (!created) return std::unexpected(rejection(std::move(created).error()));
    return Json(created->to_json());
  });
  command("update_saved_sql_query", [](const services::SavedSqlQueryService& service, Input in) -> CommandResult {
    auto updated = persistence::block_on(
        service.update_saved_sql_query(std::get<services::UpdateSavedSqlQueryRequest>(std::move(in))));
    if (!updated) return std::unexpected(rejection(std::move(updated).error()));
    return Json(updated->to_json());
  });
  command("delete_saved_sql_query", [](const services::SavedSqlQueryService& service, Input in) -> CommandResult {
    if (auto deleted = persistence::block_on(
            service.delete_saved_sql_query(std::get<services::DeleteSavedSqlQueryRequest>(std::move(in))));
        !deleted)
      return std::unexpected(rejection(std::move(deleted).error()));
    return Json(nullptr);
  });
}

void register_shell_commands(shell::Dispatcher& d, AppWindows& windows, services::AppServices state) {
  d.set_caller_check([manager = state.session_manager()](std::string_view name, const std::string& label,
                                                         const Json& args) -> std::optional<Json> {
    return refuse_call(manager, name, label, args);
  });
  const services::AppInfoService& app_info = state.app_info();

  d.register_task_command("bootstrap_app", [state](const CallContext&, const Json&) -> CommandResult {
    auto route = persistence::block_on(state.bootstrap_app());
    if (!route) return std::unexpected(rejection(std::move(route).error()));
    return Json(route->to_json());
  });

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
  d.register_task_command("get_settings", [state](const CallContext&, const Json&) -> CommandResult {
    auto service = settings_service(state);
    if (!service) return std::unexpected(service.error());
    return settings_answer(*service);
  });

  d.register_task_command("set_theme", [state, &windows](const CallContext&, const Json& args) -> CommandResult {
    auto in = wire::CommandArgs::open("set_theme", args);
    if (!in) return std::unexpected(in.error());
    auto theme = in->required("theme", wire::read_string);
    if (!theme) return std::unexpected(theme.error());
    auto service = settings_service(state);
    if (!service) return std::unexpected(service.error());
    if (auto r = persistence::block_on(service->set_theme(*theme)); !r) return std::unexpected(rejection(r.error()));
    auto record = settings_answer(*service);
    if (record) windows.emit("settings-theme-changed", *record);
    return record;
  });

  d.register_task_command("set_language", [state, &windows](const CallContext&, const Json& args) -> CommandResult {
    auto in = wire::CommandArgs::open("set_language", args);
    if (!in) return std::unexpected(in.error());
    auto language = in->required("language", wire::read_string);
    if (!language) return std::unexpected(language.error());
    auto service = settings_service(state);
    if (!service) return std::unexpected(service.error());
    if (auto r = persistence::block_on(service->set_language(*language)); !r)
      return std::unexpected(rejection(r.error()));
    auto record = settings_answer(*service);
    if (record) windows.emit("settings-language-changed", *record);
    return record;
  });

  d.register_task_command("set_window_zoom", [state, &windows](const CallContext&, const Json& args) -> CommandResult {
    auto in = wire::CommandArgs::open("set_window_zoom", args);
    if (!in) return std::unexpected(in.error());
    auto label = in->required("windowLabel", wire::read_string);
    if (!label) return std::unexpected(label.error());
    // A whole number that fits 16 bits; the range of sensible zoom levels is the service's check.
    auto percent = in->required("zoomPercent", wire::read_integer<uint16_t>);
    if (!percent) return std::unexpected(percent.error());
    auto service = settings_service(state);
    if (!service) return std::unexpected(service.error());
    ShellWindowZoomController controller(windows);
    auto result = persistence::block_on(service->set_window_zoom(controller, *label, *percent));
    if (!result) return std::unexpected(rejection(std::move(result).error()));
    Json record = result->to_json();
    windows.emit("settings-zoom-changed", record);
    return record;
  });

  d.register_command("take_settings_window_target", [state](const CallContext&, const Json&) -> CommandResult {
    std::optional<std::string> target = state.take_settings_window_target();
    return target ? Json(*target) : Json(nullptr);
  });

  d.register_command("open_settings_window", [state, &windows](const CallContext&, const Json& args) -> CommandResult {
    auto in = wire::CommandArgs::open("open_settings_window", args);
    if (!in) return std::unexpected(in.error());
    auto target = in->optional("target", wire::read_string);
    if (!target) return std::unexpected(target.error());
    if (*target && **target != "update") return std::unexpected(invalid_input("Unsupported settings target.", "target"));
    if (*target) state.request_settings_window_target(**target);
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

  register_saved_sql_query_commands(d, state);

  // Each area registers its commands here, one line each, over the shared state and the windows.
  register_connection_and_session_commands(d, windows, state);
  browsing::register_browsing_commands(d, state.session_manager());
  register_editing_commands(d, state);
  register_health_commands(d, state, windows);
  services::register_media(d, state, VELDORN_APP_IDENTIFIER,
                           [&windows] { return windows.choose_file(FileDialogRequest{}); });
}

}  // namespace veldorn
