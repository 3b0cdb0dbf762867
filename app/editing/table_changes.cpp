// Deleting rows, renaming and dropping a table.
//
// A delete names its rows by identity and removes them all or none; deleting every row of a table
// needs the request's explicit flag, which the front end sets only after the user confirmed it, so a
// request that merely lacks its identities never empties a table.
#include <fmt/format.h>

#include <chrono>
#include <unordered_set>

#include "app/editing/metadata_source.hpp"
#include "app/editing/operations.hpp"
#include "app/editing/row_identity.hpp"
#include "app/sessions/session_manager.hpp"
#include "app/sessions/text.hpp"

namespace veldorn::editing {

namespace dt = database::table;

namespace {

uint64_t elapsed_since(std::chrono::steady_clock::time_point started) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

BackendResult<void> require_session(const std::string& session_id) {
  if (is_blank(session_id)) return std::unexpected(services::invalid_input("Database session id is required.", "session_id"));
  return {};
}

BackendTask<SchemaObjectType> object_kind(const vantu::Connection& conn, const std::string& name) {
  co_return co_await load_schema_object_type(conn, name);
}

}  // namespace

BackendResult<void> validate_delete_table_rows_request(const DeleteTableRowsRequest& request) {
  if (auto s = require_session(request.session_id); !s) return s;
  if (auto t = validate_table_ref(request.table); !t) return t;
  const bool all_rows = request.delete_all_rows.value_or(false);
  if (!request.row_identities) {
    if (all_rows) return {};
    return std::unexpected(services::invalid_input(
        "Select the rows to delete, or confirm deleting every row of the table.", "row_identities"));
  }
  if (all_rows)
    return std::unexpected(
        services::invalid_input("A row delete names its rows or deletes every row, not both.", "row_identities"));
  if (request.row_identities->empty())
    return std::unexpected(services::invalid_input("At least one selected row identity is required.", "row_identities"));
  std::unordered_set<std::string> keys;
  for (const RowIdentityValue& identity : *request.row_identities)
    if (!keys.insert(identity_key(identity)).second)
      return std::unexpected(services::invalid_input("Duplicate selected row identity.", "row_identities"));
  return {};
}

BackendTask<DeleteTableRowsResult> delete_table_rows(const LocalFileAdapter& adapter, DeleteTableRowsRequest request) {
  if (auto r = validate_delete_table_rows_request(request); !r) co_return std::unexpected(r.error());
  const auto started = std::chrono::steady_clock::now();
  auto conn = co_await adapter.connect();
  if (!conn) co_return std::unexpected(std::move(conn).error());
  auto kind = co_await object_kind(*conn, request.table.name);
  if (!kind) co_return std::unexpected(std::move(kind).error());
  if (*kind != SchemaObjectType::Table)
    co_return std::unexpected(services::invalid_input(
        "Rows can only be deleted from tables. Dropping views or table schema is not part of this action.", "table"));
  std::vector<RowIdentityWhere> selections;
  if (request.row_identities) {
    auto metadata = co_await load_table_metadata(adapter, request.table);
    if (!metadata) co_return std::unexpected(std::move(metadata).error());
    for (const RowIdentityValue& identity : *request.row_identities) {
      auto where = row_identity_where_clause(identity, *metadata);
      if (!where) co_return std::unexpected(std::move(where).error());
      selections.push_back(std::move(*where));
    }
  }
  if (auto begun = co_await begin_app_write_transaction(*conn, adapter.mvcc_enabled()); !begun)
    co_return std::unexpected(std::move(begun).error());
  const std::string table = table_identifier(request.table);
  uint64_t count = 0;
  auto fail = [&](BackendError error) -> BackendTask<DeleteTableRowsResult> {
    co_await rollback_transaction(*conn);
    co_return std::unexpected(std::move(error));
  };
  if (selections.empty()) {
    auto changed = co_await conn->execute("DELETE FROM " + table);
    if (!changed) co_return co_await fail(sessions::sql_error(std::move(changed).error()));
    count = *changed;
  }
  for (const RowIdentityWhere& where : selections) {
    auto changed = co_await conn->execute(fmt::format("DELETE FROM {} WHERE {} = ?", table, where.expression),
                                          bound(where.value));
    if (!changed) co_return co_await fail(sessions::sql_error(std::move(changed).error()));
    if (*changed == 0)
      co_return co_await fail(services::invalid_input(
          "The selected row delete was not applied because no row matched one provided row identity.", "row_identities"));
    count += *changed;
  }
  if (auto commit = co_await conn->execute("COMMIT"); !commit)
    co_return co_await fail(sessions::sql_error(std::move(commit).error()));
  DeleteTableRowsResult result;
  result.table = std::move(request.table);
  result.deleted_row_count = count;
  result.elapsed_ms = elapsed_since(started);
  result.deleted_at_ms = sessions::wall_clock_ms();
  co_return result;
}

BackendResult<void> validate_rename_table_request(const RenameTableRequest& request) {
  if (auto s = require_session(request.session_id); !s) return s;
  if (auto t = validate_table_ref(request.table); !t) return t;
  const std::string_view name = sessions::trim_unicode(request.new_name);
  auto fail = [](const char* message) { return std::unexpected(services::invalid_input(message, "new_name")); };
  if (name.empty()) return fail("New table name is required.");
  const std::string lower = sessions::ascii_lower(name);
  if (lower == "sqlite_schema" || lower.starts_with("sqlite_")) return fail("SQLite internal table names are reserved.");
  if (name.find('.') != std::string_view::npos) return fail("Moving tables between schemas is not supported.");
  if (name == request.table.name) return fail("Enter a different table name.");
  return {};
}

BackendTask<RenameTableResult> rename_table(const LocalFileAdapter& adapter, RenameTableRequest request) {
  if (auto r = validate_rename_table_request(request); !r) co_return std::unexpected(r.error());
  const auto started = std::chrono::steady_clock::now();
  const std::string new_name(sessions::trim_unicode(request.new_name));
  auto conn = co_await adapter.connect();
  if (!conn) co_return std::unexpected(std::move(conn).error());
  auto kind = co_await object_kind(*conn, request.table.name);
  if (!kind) co_return std::unexpected(std::move(kind).error());
  if (*kind != SchemaObjectType::Table)
    co_return std::unexpected(services::invalid_input("Only tables can be renamed.", "table"));
  {
    auto rows = co_await conn->query(
        "SELECT 1 FROM sqlite_schema WHERE name = ?1 AND type IN ('table', 'view') AND name NOT LIKE "
        "'__vantu_internal_%' LIMIT 1",
        bound(vantu::Value(new_name)));
    if (!rows) co_return std::unexpected(sessions::database_error(std::move(rows).error()));
    auto row = co_await rows->next();
    if (!row) co_return std::unexpected(sessions::database_error(std::move(row).error()));
    if (*row)
      co_return std::unexpected(services::invalid_input("A table or view with that name already exists.", "new_name"));
  }
  if (auto altered = co_await conn->execute("ALTER TABLE " + table_identifier(request.table) + " RENAME TO " +
                                            quote_identifier(new_name));
      !altered)
    co_return std::unexpected(sessions::sql_error(std::move(altered).error()));
  auto schema = co_await adapter.schema_summary();
  if (!schema) co_return std::unexpected(std::move(schema).error());
  RenameTableResult result;
  result.new_table = TableRef{request.table.schema, new_name};
  result.old_table = std::move(request.table);
  result.schema = std::move(*schema);
  result.elapsed_ms = elapsed_since(started);
  result.renamed_at_ms = sessions::wall_clock_ms();
  co_return result;
}

BackendTask<DropTableResult> drop_table(const LocalFileAdapter& adapter, DropTableRequest request) {
  if (auto s = require_session(request.session_id); !s) co_return std::unexpected(s.error());
  if (auto t = validate_table_ref(request.table); !t) co_return std::unexpected(t.error());
  const auto started = std::chrono::steady_clock::now();
  auto conn = co_await adapter.connect();
  if (!conn) co_return std::unexpected(std::move(conn).error());
  auto kind = co_await object_kind(*conn, request.table.name);
  if (!kind) co_return std::unexpected(std::move(kind).error());
  if (*kind != SchemaObjectType::Table)
    co_return std::unexpected(
        services::invalid_input("Only tables can be dropped. Views require a separate drop view action.", "table"));
  if (auto begun = co_await begin_app_write_transaction(*conn, adapter.mvcc_enabled()); !begun)
    co_return std::unexpected(std::move(begun).error());
  if (auto dropped = co_await conn->execute("DROP TABLE " + table_identifier(request.table)); !dropped) {
    co_await rollback_transaction(*conn);
    co_return std::unexpected(sessions::sql_error(std::move(dropped).error()));
  }
  if (auto commit = co_await conn->execute("COMMIT"); !commit) {
    co_await rollback_transaction(*conn);
    co_return std::unexpected(sessions::sql_error(std::move(commit).error()));
  }
  auto schema = co_await adapter.schema_summary();
  if (!schema) co_return std::unexpected(std::move(schema).error());
  DropTableResult result;
  result.table = std::move(request.table);
  result.schema = std::move(*schema);
  result.elapsed_ms = elapsed_since(started);
  result.dropped_at_ms = sessions::wall_clock_ms();
  co_return result;
}

}  // namespace veldorn::editing
