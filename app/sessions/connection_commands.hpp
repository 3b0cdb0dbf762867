// The connection manager's commands: list_connections, search_connections, create_connection,
// update_connection, delete_connection, validate_connection, validate_connection_input,
// open_saved_connection, open_database_window_by_connection_id and recover_database_window_session.
//
// Each call gets a service of its own from `make_service` (a new app.db connection) and runs one
// service operation; a failure of either is answered as the command's error object.
// Handlers may run on any thread.
#pragma once

#include <functional>

#include "app/sessions/connection_manager.hpp"
#include "app/shell/ipc.hpp"

namespace veldorn::sessions {

struct ConnectionCommandContext {
  std::function<BackendResult<ConnectionManagerService>()> make_service;
  // The window layer through which opening reaches database windows.
  std::function<DatabaseWindowRegistry&()> registry;
};

// The saved connection recover_database_window_session asks for (its "connectionId"), as the
// command reads it, or the shell's rejection.
std::expected<std::string, shell::Json> recover_connection_id(const shell::Json& args);

void register_connection_commands(shell::Dispatcher& dispatcher, ConnectionCommandContext context);

}  // namespace veldorn::sessions
