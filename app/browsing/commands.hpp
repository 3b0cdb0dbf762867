// The nine browsing commands of the database window: list_schema, get_table_metadata,
// get_table_page, count_table_rows, export_table_page, lookup_referenced_row,
// search_referenced_rows, execute_sql and export_query_result.
//
// Each decodes its arguments (a bad one is the shell's own rejection and nothing else happens),
// finds the session (a blank id is invalid input, an unknown one not-found; neither is timed), runs
// one adapter read timed under the command's operation family, and answers the result's JSON or
// the error's wire form. Commands keep no state beyond the shared session manager.
#pragma once

#include "app/sessions/session_manager.hpp"
#include "app/shell/ipc.hpp"

namespace veldorn::browsing {

void register_browsing_commands(shell::Dispatcher& dispatcher, sessions::DatabaseSessionManager manager);

}  // namespace veldorn::browsing
