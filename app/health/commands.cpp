// The health commands (see commands.hpp).
#include "app/health/commands.hpp"

#include "app/sessions/session_commands.hpp"
#include "app/wire/command_args.hpp"

namespace veldorn::health {

namespace {

using shell::CallContext;
using shell::CommandResult;
using sessions::command_error;
using sessions::command_json;

template <class T>
CommandResult answer(BackendResult<T> r) {
  if (!r) return std::unexpected(command_error(std::move(r).error()));
  return command_json(to_json(*r));
}

}  // namespace

void register_health_commands(shell::Dispatcher& d, DatabaseHealthService service, DiagnosticsSaveDialog save_dialog) {
  auto session_arg = [](std::string_view command, const Json& args) -> std::expected<std::string, Json> {
    auto in = wire::CommandArgs::open(command, args);
    if (!in) return std::unexpected(in.error());
    return in->required("sessionId", wire::read_string);
  };
  auto request_arg = [](std::string_view command, const Json& args, auto read) {
    auto in = wire::CommandArgs::open(command, args);
    using T = typename decltype(read(args))::value_type;
    if (!in) return std::expected<T, Json>(std::unexpected(in.error()));
    return in->required("request", read);
  };

  d.register_task_command("get_database_health_snapshot", [=](const CallContext&, const Json& args) -> CommandResult {
    auto id = session_arg("get_database_health_snapshot", args);
    if (!id) return std::unexpected(id.error());
    return answer(service.get_snapshot(*id));
  });
  d.register_task_command("record_database_health_sample", [=](const CallContext&, const Json& args) -> CommandResult {
    auto id = session_arg("record_database_health_sample", args);
    if (!id) return std::unexpected(id.error());
    auto r = service.record_sample(*id);
    if (!r) return std::unexpected(command_error(std::move(r).error()));
    return *r ? command_json(to_json(**r)) : Json(nullptr);
  });
  d.register_task_command("run_database_integrity_check", [=](const CallContext&, const Json& args) -> CommandResult {
    auto request = request_arg("run_database_integrity_check", args, read_integrity_check_request);
    if (!request) return std::unexpected(request.error());
    return answer(service.run_integrity_check(*request));
  });
  d.register_task_command("cancel_database_health_job", [=](const CallContext&, const Json& args) -> CommandResult {
    auto id = session_arg("cancel_database_health_job", args);
    if (!id) return std::unexpected(id.error());
    auto r = service.cancel_health_job(*id);
    if (!r) return std::unexpected(command_error(std::move(r).error()));
    return Json{{"cancelled", *r}};
  });
  d.register_task_command("get_database_health_history", [=](const CallContext&, const Json& args) -> CommandResult {
    auto request = request_arg("get_database_health_history", args, read_history_request);
    if (!request) return std::unexpected(request.error());
    auto r = service.get_history(*request);
    if (!r) return std::unexpected(command_error(std::move(r).error()));
    return command_json(to_json(reduce_for_panel(std::move(*r))));
  });
  d.register_task_command("preflight_database_checkpoint", [=](const CallContext&, const Json& args) -> CommandResult {
    auto id = session_arg("preflight_database_checkpoint", args);
    if (!id) return std::unexpected(id.error());
    return answer(service.checkpoint_preflight(*id));
  });
  d.register_task_command("run_database_checkpoint", [=](const CallContext&, const Json& args) -> CommandResult {
    auto request = request_arg("run_database_checkpoint", args, read_checkpoint_request);
    if (!request) return std::unexpected(request.error());
    return answer(service.run_checkpoint(*request));
  });
  d.register_task_command("export_database_diagnostics", [=](const CallContext&, const Json& args) -> CommandResult {
    auto request = request_arg("export_database_diagnostics", args, read_diagnostic_request);
    if (!request) return std::unexpected(request.error());
    auto r = export_database_diagnostics(service, *request, save_dialog);
    if (!r) return std::unexpected(command_error(std::move(r).error()));
    return command_json(*r);
  });
}

void register_health_commands(shell::Dispatcher& d, sessions::DatabaseSessionManager manager,
                              HealthStoreConnector app_db, DiagnosticsSaveDialog save_dialog) {
  DatabaseHealthService service(std::move(app_db), manager);
  manager.set_latency_observer(service.latency_observer());
  register_health_commands(d, std::move(service), std::move(save_dialog));
}

}  // namespace veldorn::health
