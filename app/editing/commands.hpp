// The eight table-editing commands: update_cell, apply_cell_updates, preview_cell_updates_sql,
// validate_cell_updates, insert_row, delete_table_rows, rename_table and drop_table. Each reads its
// one argument "request", finds the session's adapter, runs one adapter operation timed for the
// latency histogram (family "mutation" for writes, "other" for preview and validation) and answers
// the result record or the error object.
//
// Rename and drop then carry the table's saved BLOB media preferences along in app.db. A change of
// the user database is never undone because that bookkeeping failed: the command still succeeds,
// with `metadata_warning` set and one fixed line on standard error.
// Handlers keep no state beyond the shared session manager; they may run on any thread.
#pragma once

#include <functional>

#include "app/database/table/edit.hpp"
#include "app/persistence/app_db.hpp"
#include "app/sessions/session_manager.hpp"
#include "app/shell/ipc.hpp"

namespace veldorn::editing {

// A new connection to app.db for one bookkeeping step.
using AppDbConnector = std::function<persistence::PResult<persistence::AppDbConnection>()>;

void register_editing_commands(shell::Dispatcher& dispatcher, sessions::DatabaseSessionManager manager,
                               AppDbConnector app_db);

// The two commands whose work goes beyond the adapter call.
sessions::BackendTask<database::table::RenameTableResult> rename_table_command(sessions::DatabaseSessionManager manager,
                                                                               AppDbConnector app_db,
                                                                               database::table::RenameTableRequest request);
sessions::BackendTask<database::table::DropTableResult> drop_table_command(sessions::DatabaseSessionManager manager,
                                                                           AppDbConnector app_db,
                                                                           database::table::DropTableRequest request);

inline constexpr const char* kRenamePreferencesWarning =
    "The table was renamed, but its saved BLOB media preferences could not be updated.";
inline constexpr const char* kDropPreferencesWarning =
    "The table was dropped, but its saved BLOB media preferences could not be cleaned.";

}  // namespace veldorn::editing
