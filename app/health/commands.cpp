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

using Decoded = std::expected<HealthCommandInput, wire::Rejection>;
using Decoder = Decoded (*)(const wire::CommandArgs&);

Decoded session_only(const wire::CommandArgs& args) {
  auto id = args.required("sessionId", wire::read_string);
  if (!id) return std::unexpected(std::move(id.error()));
  return HealthCommandInput{HealthSessionArgs{std::move(*id)}};
}

template <typename T, wire::Read<T> (*Reader)(const Json&)>
Decoded request(const wire::CommandArgs& args) {
  auto r = args.required("request", Reader);
  if (!r) return std::unexpected(std::move(r.error()));
  return HealthCommandInput{std::move(*r)};
}

struct HealthCommand {
  std::string_view name;
  Decoder decode;
};

const HealthCommand kHealthCommands[] = {
    {"get_database_health_snapshot", session_only},
    {"record_database_health_sample", session_only},
    {"run_database_integrity_check", request<IntegrityCheckRequest, read_integrity_check_request>},
    {"cancel_database_health_job", session_only},
    {"get_database_health_history", request<DatabaseHealthHistoryRequest, read_history_request>},
    {"preflight_database_checkpoint", session_only},
    {"run_database_checkpoint", request<CheckpointRequest, read_checkpoint_request>},
    {"export_database_diagnostics", request<DiagnosticReportRequest, read_diagnostic_request>},
};

// The decoded input of `command`, of the type its table entry gives it.
template <class T>
std::expected<T, Json> decode(std::string_view command, const Json& args) {
  auto in = decode_health_command(command, args);
  if (!in) return std::unexpected(std::move(in.error()));
  return std::get<T>(std::move(*in));
}

std::expected<std::string, Json> session_arg(std::string_view command, const Json& args) {
  auto in = decode<HealthSessionArgs>(command, args);
  if (!in) return std::unexpected(std::move(in.error()));
  return std::move(in->session_id);
}

}  // namespace

std::expected<HealthCommandInput, wire::Rejection> decode_health_command(std::string_view command, const Json& args) {
  const HealthCommand* found = nullptr;
  for (const HealthCommand& c : kHealthCommands)
    if (c.name == command) found = &c;
  if (found == nullptr) return std::unexpected(wire::missing_argument(command, "sessionId"));
  auto in = wire::CommandArgs::open(command, args);
  if (!in) return std::unexpected(std::move(in.error()));
  return found->decode(*in);
}

const std::string& session_id_of(const HealthCommandInput& input) {
  return std::visit([](const auto& in) -> const std::string& { return in.session_id; }, input);
}

void register_health_commands(shell::Dispatcher& d, DatabaseHealthService service, DiagnosticsSaveDialog save_dialog) {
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
    auto request = decode<IntegrityCheckRequest>("run_database_integrity_check", args);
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
    auto request = decode<DatabaseHealthHistoryRequest>("get_database_health_history", args);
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
    auto request = decode<CheckpointRequest>("run_database_checkpoint", args);
    if (!request) return std::unexpected(request.error());
    return answer(service.run_checkpoint(*request));
  });
  d.register_task_command("export_database_diagnostics", [=](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode<DiagnosticReportRequest>("export_database_diagnostics", args);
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
