// The database window's health commands on the shell's dispatcher: the current snapshot and the
// minute sample, the integrity check and its cancel, the checkpoint preflight and run, the history
// and the diagnostics export.
//
// Handlers run as tasks on worker threads; they keep no state beyond the shared service.
#pragma once

#include "app/health/diagnostics.hpp"
#include "app/health/service.hpp"
#include "app/shell/ipc.hpp"

namespace veldorn::health {

void register_health_commands(shell::Dispatcher& dispatcher, DatabaseHealthService service,
                              DiagnosticsSaveDialog save_dialog);

// Makes the service over app.db (connections from `app_db`), installs its latency observer in the
// session manager and registers the commands.
void register_health_commands(shell::Dispatcher& dispatcher, sessions::DatabaseSessionManager manager,
                              HealthStoreConnector app_db, DiagnosticsSaveDialog save_dialog = {});

}  // namespace veldorn::health
