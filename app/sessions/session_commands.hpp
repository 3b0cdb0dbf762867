// The database window's session commands: hydrate_database_window, close_database_session and
// get_database_session_status, registered on the shell's dispatcher over one session manager.
//
// The dispatcher's answers are unordered JSON values; the records are written in their listed key
// order first (session_wire.hpp) and handed over as such.
// Handlers may run on any thread; they keep no state beyond the shared manager.
#pragma once

#include <functional>
#include <string>

#include "app/sessions/session_manager.hpp"
#include "app/shell/ipc.hpp"

namespace veldorn::sessions {

// The session the arguments of a session command name (its "sessionId"), as the command reads it,
// or the shell's rejection.
std::expected<std::string, shell::Json> session_command_id(std::string_view command, const shell::Json& args);

// `on_closed` runs after close_database_session has closed a session (on the command's thread).
void register_session_commands(shell::Dispatcher& dispatcher, DatabaseSessionManager manager,
                               std::function<void(const std::string&)> on_closed = {});

// The dispatcher's form of a written record: the same value as its JSON text read back (object keys
// in the dispatcher's order, non-negative integers unsigned, non-finite numbers null), its texts
// moved rather than copied and never checked as UTF-8 here (the shell writes the answer with
// replacement characters).
shell::Json command_json(wire::OrderedJson value);
// The rejection of a failed command.
shell::Json command_error(services::BackendError error);

}  // namespace veldorn::sessions
