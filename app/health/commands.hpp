// The database window's health commands on the shell's dispatcher: the current snapshot and the
// minute sample, the integrity check and its cancel, the checkpoint preflight and run, the history
// and the diagnostics export. Each command's arguments are read by one decoder, which the handler
// and the caller check (command_access.hpp) both run.
//
// Handlers run as tasks on worker threads; they keep no state beyond the shared service.
#pragma once

#include <variant>

#include "app/health/diagnostics.hpp"
#include "app/health/service.hpp"
#include "app/shell/ipc.hpp"
#include "app/wire/command_args.hpp"

namespace veldorn::health {

// The arguments of the commands that take only "sessionId".
struct HealthSessionArgs {
  std::string session_id;
};

// The decoded arguments of one health command, by the command's request type.
using HealthCommandInput = std::variant<HealthSessionArgs, IntegrityCheckRequest, DatabaseHealthHistoryRequest,
                                        CheckpointRequest, DiagnosticReportRequest>;

// Decodes the arguments of health command `command`: "sessionId" or one "request", with the shell's
// rejection texts (a name that is not a health command is refused as missing its "sessionId").
std::expected<HealthCommandInput, wire::Rejection> decode_health_command(std::string_view command, const Json& args);

// The session decoded arguments name: the one the command acts on.
const std::string& session_id_of(const HealthCommandInput& input);

void register_health_commands(shell::Dispatcher& dispatcher, DatabaseHealthService service,
                              DiagnosticsSaveDialog save_dialog);

// Makes the service over app.db (connections from `app_db`), installs its latency observer in the
// session manager and registers the commands.
void register_health_commands(shell::Dispatcher& dispatcher, sessions::DatabaseSessionManager manager,
                              HealthStoreConnector app_db, DiagnosticsSaveDialog save_dialog = {});

}  // namespace veldorn::health
