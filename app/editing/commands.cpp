// The table-editing commands and the preference bookkeeping of rename and drop.
#include "app/editing/commands.hpp"
#include "app/editing/media_hooks.hpp"

#include <cstdio>

#include "app/database/command_args.hpp"
#include "app/editing/requests.hpp"
#include "app/persistence/blob_media_preference_store.hpp"
#include "app/sessions/block_on.hpp"
#include "app/sessions/session_commands.hpp"
#include "app/sessions/text.hpp"

namespace veldorn::editing {

namespace dt = database::table;
using sessions::BackendTask;
using sessions::DatabaseSession;
using sessions::DatabaseSessionManager;
using shell::CallContext;
using shell::CommandResult;
using shell::Json;

namespace {

// The session lookup, then the adapter operation timed under `family`.
template <class Result, class Request, class Call>
BackendTask<Result> timed(DatabaseSessionManager manager, std::string family, Request request, Call call) {
  auto session = manager.session_for_request(request.session_id);
  if (!session) co_return std::unexpected(std::move(session).error());
  co_return co_await manager.observe_operation<Result>(*session, std::move(family), call(*session->adapter, std::move(request)));
}

// The schema name of the preference key: the table's schema when it is not blank, else "main".
std::string preference_schema(const dt::TableRef& table) {
  if (table.schema && !sessions::trim_unicode(*table.schema).empty()) return *table.schema;
  return "main";
}

template <class T>
CommandResult answer(sessions::BackendResult<T> result) {
  if (!result) return std::unexpected(sessions::command_error(std::move(result).error()));
  return sessions::command_json(dt::to_json(*result));
}

// The decoded request of `command`, or the shell's rejection.
template <class Request>
std::expected<Request, Json> decode(std::string_view command, const Json& args) {
  auto input = database::decode_table_command(command, args);
  if (!input) return std::unexpected(input.error());
  return std::get<Request>(std::move(*input));
}

}  // namespace

BackendTask<dt::RenameTableResult> rename_table_command(DatabaseSessionManager manager, AppDbConnector app_db,
                                                        dt::RenameTableRequest request) {
  auto live = manager.session_for_request(request.session_id);
  if (!live) co_return std::unexpected(std::move(live).error());
  const std::string connection_id = live->connection.id;
  const std::string schema = preference_schema(request.table);
  const std::string old_name = request.table.name;
  const dt::TableRef former = request.table;
  const std::string session_id = request.session_id;
  auto renamed = co_await timed<dt::RenameTableResult>(
      manager, "mutation", std::move(request),
      [](const sessions::DatabaseAdapter& a, dt::RenameTableRequest r) { return a.rename_table(std::move(r)); });
  if (!renamed) co_return renamed;
  notify_table_changed(session_id, former);
  auto moved = [&]() -> persistence::PTask<void> {
    auto conn = app_db();
    if (!conn) co_return std::unexpected(std::move(conn).error());
    co_return co_await persistence::BlobMediaPreferenceStore(std::move(*conn))
        .rename_table(connection_id, schema, old_name, renamed->new_table.name);
  };
  if (auto r = co_await moved(); !r) {
    std::fputs("BLOB media preference metadata could not be updated after table rename.\n", stderr);
    renamed->metadata_warning = kRenamePreferencesWarning;
  }
  co_return renamed;
}

BackendTask<dt::DropTableResult> drop_table_command(DatabaseSessionManager manager, AppDbConnector app_db,
                                                    dt::DropTableRequest request) {
  auto live = manager.session_for_request(request.session_id);
  if (!live) co_return std::unexpected(std::move(live).error());
  const std::string connection_id = live->connection.id;
  const std::string schema = preference_schema(request.table);
  const dt::TableRef former = request.table;
  const std::string session_id = request.session_id;
  auto dropped = co_await timed<dt::DropTableResult>(
      manager, "mutation", std::move(request),
      [](const sessions::DatabaseAdapter& a, dt::DropTableRequest r) { return a.drop_table(std::move(r)); });
  if (!dropped) co_return dropped;
  notify_table_changed(session_id, former);
  auto removed = [&]() -> persistence::PTask<void> {
    auto conn = app_db();
    if (!conn) co_return std::unexpected(std::move(conn).error());
    co_return co_await persistence::BlobMediaPreferenceStore(std::move(*conn))
        .delete_for_table(connection_id, schema, dropped->table.name);
  };
  if (auto r = co_await removed(); !r) {
    std::fputs("BLOB media preference metadata could not be cleaned after table drop.\n", stderr);
    dropped->metadata_warning = kDropPreferencesWarning;
  }
  co_return dropped;
}

void register_editing_commands(shell::Dispatcher& d, DatabaseSessionManager manager, AppDbConnector app_db) {
  using sessions::block_on;
  d.register_task_command("update_cell", [manager](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode<dt::UpdateCellRequest>("update_cell", args);
    if (!request) return std::unexpected(request.error());
    return answer(block_on(timed<dt::UpdateCellResult>(
        manager, "mutation", std::move(*request),
        [](const sessions::DatabaseAdapter& a, dt::UpdateCellRequest r) { return a.update_cell(std::move(r)); })));
  });
  d.register_task_command("insert_row", [manager](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode<dt::InsertRowRequest>("insert_row", args);
    if (!request) return std::unexpected(request.error());
    return answer(block_on(timed<dt::InsertRowResult>(
        manager, "mutation", std::move(*request),
        [](const sessions::DatabaseAdapter& a, dt::InsertRowRequest r) { return a.insert_row(std::move(r)); })));
  });
  // The staged-edit commands resolve their values first; media file tokens go to the media
  // service (their bytes for an apply, their descriptions for the preview and the validation).
  d.register_task_command("apply_cell_updates", [manager](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode<dt::ApplyCellUpdatesRequest>("apply_cell_updates", args);
    if (!request) return std::unexpected(request.error());
    if (auto live = manager.session_for_request(request->session_id); !live)
      return std::unexpected(sessions::command_error(std::move(live).error()));
    auto resolved = resolve_for_apply(std::move(*request));
    if (!resolved) return std::unexpected(sessions::command_error(std::move(resolved).error()));
    auto applied = block_on(timed<dt::ApplyCellUpdatesResult>(
        manager, "mutation", std::move(resolved->request),
        [](const sessions::DatabaseAdapter& a, ResolvedApplyCellUpdatesRequest r) {
          return a.apply_resolved_cell_updates(std::move(r));
        }));
    resolved->finish(applied.has_value());
    return answer(std::move(applied));
  });
  d.register_task_command("preview_cell_updates_sql", [manager](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode<dt::ApplyCellUpdatesRequest>("preview_cell_updates_sql", args);
    if (!request) return std::unexpected(request.error());
    if (auto live = manager.session_for_request(request->session_id); !live)
      return std::unexpected(sessions::command_error(std::move(live).error()));
    auto resolved = resolve_for_preview(std::move(*request));
    if (!resolved) return std::unexpected(sessions::command_error(std::move(resolved).error()));
    return answer(block_on(timed<dt::CellUpdatesSqlPreview>(
        manager, "other", std::move(*resolved), [](const sessions::DatabaseAdapter& a, ResolvedApplyCellUpdatesRequest r) {
          return a.preview_resolved_cell_updates_sql(std::move(r));
        })));
  });
  d.register_task_command("validate_cell_updates", [manager](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode<dt::ApplyCellUpdatesRequest>("validate_cell_updates", args);
    if (!request) return std::unexpected(request.error());
    if (auto live = manager.session_for_request(request->session_id); !live)
      return std::unexpected(sessions::command_error(std::move(live).error()));
    auto resolved = resolve_for_preview(std::move(*request));
    if (!resolved) return std::unexpected(sessions::command_error(std::move(resolved).error()));
    return answer(block_on(timed<dt::CellUpdatesValidationResult>(
        manager, "other", std::move(*resolved), [](const sessions::DatabaseAdapter& a, ResolvedApplyCellUpdatesRequest r) {
          return a.validate_resolved_cell_updates(std::move(r));
        })));
  });
  d.register_task_command("delete_table_rows", [manager](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode<dt::DeleteTableRowsRequest>("delete_table_rows", args);
    if (!request) return std::unexpected(request.error());
    return answer(block_on(timed<dt::DeleteTableRowsResult>(
        manager, "mutation", std::move(*request),
        [](const sessions::DatabaseAdapter& a, dt::DeleteTableRowsRequest r) { return a.delete_table_rows(std::move(r)); })));
  });
  d.register_task_command("rename_table", [manager, app_db](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode<dt::RenameTableRequest>("rename_table", args);
    if (!request) return std::unexpected(request.error());
    return answer(block_on(rename_table_command(manager, app_db, std::move(*request))));
  });
  d.register_task_command("drop_table", [manager, app_db](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode<dt::DropTableRequest>("drop_table", args);
    if (!request) return std::unexpected(request.error());
    return answer(block_on(drop_table_command(manager, app_db, std::move(*request))));
  });
}

}  // namespace veldorn::editing
