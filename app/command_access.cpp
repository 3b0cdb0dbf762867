// The command access table and the caller check (see command_access.hpp).
#include "app/command_access.hpp"

#include "app/commands.hpp"
#include "app/database/command_args.hpp"
#include "app/health/commands.hpp"
#include "app/media/command_args.hpp"
#include "app/services/saved_sql_queries.hpp"
#include "app/sessions/connection_commands.hpp"
#include "app/sessions/session_commands.hpp"

namespace veldorn {

using shell::Json;

namespace {

using SubjectRead = std::expected<std::string, Json>;

// The subject id out of an area's decoder: `decode` is the function the command's handler runs,
// `id_of` picks the id out of what it decoded.
template <auto decode, auto id_of>
SubjectRead decoded(std::string_view command, const Json& args) {
  auto in = decode(command, args);
  if (!in) return std::unexpected(std::move(in.error()));
  return std::string(id_of(*in));
}

SubjectRead session_command(std::string_view command, const Json& args) {
  return sessions::session_command_id(command, args);
}

SubjectRead recovered_connection(std::string_view, const Json& args) { return sessions::recover_connection_id(args); }

constexpr auto table = decoded<database::decode_table_command, database::session_id_of>;
constexpr auto media = decoded<media::decode_media_command, media::session_id_of>;
constexpr auto health = decoded<health::decode_health_command, health::session_id_of>;
constexpr auto saved_query = decoded<services::decode_saved_sql_query_command, services::connection_id_of>;

constexpr Callers kAny = Callers::AnyWindow;
constexpr Callers kManager = Callers::ConnectionManager;
constexpr Callers kDatabase = Callers::DatabaseWindows;

constexpr CommandAccess on_session(std::string_view command, SubjectRead (*read)(std::string_view, const Json&)) {
  return {command, kDatabase, Subject::Session, read};
}
constexpr CommandAccess on_connection(std::string_view command, SubjectRead (*read)(std::string_view, const Json&)) {
  return {command, kDatabase, Subject::SavedConnection, read};
}

constexpr CommandAccess kCommands[] = {
    // Application information, settings and updates: every window's shell and settings view.
    {"get_app_info", kAny},
    {"get_settings", kAny},
    {"set_theme", kAny},
    {"set_language", kAny},
    {"set_window_zoom", kAny},
    {"take_settings_window_target", kAny},
    {"get_update_status", kAny},
    {"check_for_update", kAny},
    {"download_update", kAny},
    {"install_update", kAny},
    {"open_settings_window", kAny},
    {"open_connection_manager_window", kAny},
    // The saved connections: the connection manager's. The start route names the last one opened,
    // with its path.
    {"bootstrap_app", kManager},
    {"list_connections", kManager},
    {"search_connections", kManager},
    {"create_connection", kManager},
    {"update_connection", kManager},
    {"delete_connection", kManager},
    {"validate_connection", kManager},
    {"validate_connection_input", kManager},
    {"open_saved_connection", kManager},
    {"open_database_window_by_connection_id", kManager},
    // A database window without a session, from the connection manager or a database window.
    {"open_database_window", Callers::ConnectionManagerAndDatabaseWindows},
    // A database window's own saved connection: its saved queries and the recovery of its session.
    on_connection("recover_database_window_session", recovered_connection),
    on_connection("list_saved_sql_queries", saved_query),
    on_connection("create_saved_sql_query", saved_query),
    on_connection("update_saved_sql_query", saved_query),
    on_connection("delete_saved_sql_query", saved_query),
    // A database window's own session.
    on_session("hydrate_database_window", session_command),
    on_session("close_database_session", session_command),
    on_session("get_database_session_status", session_command),
    on_session("list_schema", table),
    on_session("get_table_metadata", table),
    on_session("get_table_page", table),
    on_session("count_table_rows", table),
    on_session("export_table_page", table),
    on_session("lookup_referenced_row", table),
    on_session("search_referenced_rows", table),
    on_session("execute_sql", table),
    on_session("export_query_result", table),
    on_session("update_cell", table),
    on_session("apply_cell_updates", table),
    on_session("preview_cell_updates_sql", table),
    on_session("validate_cell_updates", table),
    on_session("insert_row", table),
    on_session("delete_table_rows", table),
    on_session("rename_table", table),
    on_session("drop_table", table),
    on_session("preview_blob", table),
    on_session("download_blob", table),
    on_session("list_blob_media_preferences", media),
    on_session("set_blob_media_preference", media),
    on_session("probe_blob_media", media),
    on_session("read_inline_blob_media", media),
    on_session("get_blob_media_stream_url", media),
    on_session("materialize_blob_media", media),
    on_session("release_blob_media_resource", media),
    on_session("select_blob_media_replacement", media),
    on_session("cancel_blob_media_replacement", media),
    on_session("get_database_health_snapshot", health),
    on_session("record_database_health_sample", health),
    on_session("run_database_integrity_check", health),
    on_session("cancel_database_health_job", health),
    on_session("get_database_health_history", health),
    on_session("preflight_database_checkpoint", health),
    on_session("run_database_checkpoint", health),
    on_session("export_database_diagnostics", health),
};

const CommandAccess* find(std::string_view command) {
  for (const CommandAccess& c : kCommands)
    if (c.command == command) return &c;
  return nullptr;
}

bool allowed(Callers callers, std::string_view label) {
  switch (callers) {
    case Callers::AnyWindow: return true;
    case Callers::ConnectionManager: return label == kConnectionManagerLabel;
    case Callers::DatabaseWindows: return is_database_window(label);
    case Callers::ConnectionManagerAndDatabaseWindows:
      return label == kConnectionManagerLabel || is_database_window(label);
  }
  return false;
}

Json not_available(std::string_view command, const std::string& label, std::string_view why = {}) {
  std::string text = "Command " + std::string(command) + " is not available to window \"" + label + "\"";
  if (!why.empty()) text += ": " + std::string(why);
  return Json(std::move(text));
}

// Whether the window `label` owns the open session `id`; an id that names no open session is the
// command's own answer.
bool owns_session(const sessions::DatabaseSessionManager& manager, const std::string& id, const std::string& label) {
  std::optional<sessions::DatabaseSession> session = manager.get_session(id);
  if (!session) return true;
  // The window opened for a session carries its id in its label; it may be created before the
  // session records it, so that label counts while the session names no window.
  return session->window_label ? *session->window_label == label : label == "database-" + session->id;
}

}  // namespace

std::span<const CommandAccess> command_access() { return kCommands; }

bool is_database_window(std::string_view label) { return label.starts_with("database-") && label.size() > 9; }

std::optional<Json> refuse_call(const sessions::DatabaseSessionManager& manager, std::string_view command,
                                const std::string& label, const Json& args) {
  const CommandAccess* access = find(command);
  if (access == nullptr || !allowed(access->callers, label)) return not_available(command, label);
  if (access->subject == Subject::None) return std::nullopt;
  SubjectRead id = access->read_subject(command, args);
  if (!id) return std::move(id.error());
  if (access->subject == Subject::Session) {
    if (owns_session(manager, *id, label)) return std::nullopt;
    return not_available(command, label, "the session belongs to another window");
  }
  if (manager.connection_id_for_window(label) == *id) return std::nullopt;
  return not_available(command, label, "the saved connection belongs to another window");
}

}  // namespace veldorn
