// The connection manager's commands.
#include "app/sessions/connection_commands.hpp"

#include "app/sessions/block_on.hpp"
#include "app/sessions/session_commands.hpp"
#include "app/sessions/session_wire.hpp"
#include "app/wire/command_args.hpp"

namespace veldorn::sessions {

using shell::CallContext;
using shell::CommandResult;
using shell::Json;

namespace {

template <class T, class F>
CommandResult answer(BackendResult<T> result, F&& write) {
  if (!result) return std::unexpected(command_error(std::move(result).error()));
  return command_json(write(*result));
}

wire::OrderedJson list_json(const std::vector<SavedConnectionDto>& list) {
  wire::OrderedJson j = wire::OrderedJson::array();
  for (const auto& dto : list) j.push_back(to_json(dto));
  return j;
}

}  // namespace

std::expected<std::string, Json> recover_connection_id(const Json& args) {
  auto in = wire::CommandArgs::open("recover_database_window_session", args);
  if (!in) return std::unexpected(in.error());
  return in->required("connectionId", wire::read_string);
}

void register_connection_commands(shell::Dispatcher& d, ConnectionCommandContext ctx) {
  // Reads the arguments, makes the service and runs `run(service, args)`.
  auto command = [&d, ctx](std::string name, auto run) {
    d.register_task_command(name, [ctx, name, run](const CallContext& call, const Json& args) -> CommandResult {
      auto in = wire::CommandArgs::open(name, args);
      if (!in) return std::unexpected(in.error());
      auto service = ctx.make_service();
      if (!service) return std::unexpected(command_error(std::move(service).error()));
      return run(*service, *in, call);
    });
  };
  auto input_arg = [](const wire::CommandArgs& in) { return in.required("input", read_save_connection_input); };

  command("list_connections", [](ConnectionManagerService& s, const wire::CommandArgs&, const CallContext&) {
    return answer(block_on(s.list_connections()), list_json);
  });
  command("search_connections", [](ConnectionManagerService& s, const wire::CommandArgs& in, const CallContext&) -> CommandResult {
    auto query = in.required("query", wire::read_string);
    if (!query) return std::unexpected(query.error());
    return answer(block_on(s.search_connections(*query)), list_json);
  });
  command("create_connection", [input_arg](ConnectionManagerService& s, const wire::CommandArgs& in, const CallContext&) -> CommandResult {
    auto input = input_arg(in);
    if (!input) return std::unexpected(input.error());
    return answer(block_on(s.create_connection(std::move(*input))), [](const auto& v) { return to_json(v); });
  });
  command("update_connection", [input_arg](ConnectionManagerService& s, const wire::CommandArgs& in, const CallContext&) -> CommandResult {
    auto id = in.required("id", wire::read_string);
    if (!id) return std::unexpected(id.error());
    auto input = input_arg(in);
    if (!input) return std::unexpected(input.error());
    return answer(block_on(s.update_connection(*id, std::move(*input))), [](const auto& v) { return to_json(v); });
  });
  command("delete_connection", [](ConnectionManagerService& s, const wire::CommandArgs& in, const CallContext&) -> CommandResult {
    auto id = in.required("id", wire::read_string);
    if (!id) return std::unexpected(id.error());
    return answer(block_on(s.delete_connection(*id)), [](const auto& v) { return to_json(v); });
  });
  command("validate_connection", [](ConnectionManagerService& s, const wire::CommandArgs& in, const CallContext&) -> CommandResult {
    auto id = in.required("id", wire::read_string);
    if (!id) return std::unexpected(id.error());
    return answer(block_on(s.validate_connection(*id)), [](const auto& v) { return to_json(v); });
  });
  command("validate_connection_input", [input_arg](ConnectionManagerService& s, const wire::CommandArgs& in, const CallContext&) -> CommandResult {
    auto id = in.optional("id", wire::read_string);
    if (!id) return std::unexpected(id.error());
    auto input = input_arg(in);
    if (!input) return std::unexpected(input.error());
    return answer(block_on(s.validate_connection_input(*id, std::move(*input))), outcome_json);
  });
  for (auto [name, key] : {std::pair{"open_saved_connection", "id"}, std::pair{"open_database_window_by_connection_id", "connectionId"}}) {
    command(name, [ctx, key](ConnectionManagerService& s, const wire::CommandArgs& in, const CallContext&) -> CommandResult {
      auto id = in.required(key, wire::read_string);
      if (!id) return std::unexpected(id.error());
      return answer(block_on(s.open_saved_connection(ctx.registry(), *id)), [](const auto& v) { return to_json(v); });
    });
  }
  d.register_task_command("recover_database_window_session", [ctx](const CallContext& call, const Json& args) -> CommandResult {
    auto id = recover_connection_id(args);
    if (!id) return std::unexpected(id.error());
    auto service = ctx.make_service();
    if (!service) return std::unexpected(command_error(std::move(service).error()));
    return answer(block_on(service->recover_database_window_session(call.window_label, *id)),
                  [](const auto& v) { return to_json(v); });
  });
}

}  // namespace veldorn::sessions
