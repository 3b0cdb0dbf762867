// The session commands of the database window.
#include "app/sessions/session_commands.hpp"

#include <cmath>

#include "app/sessions/block_on.hpp"
#include "app/sessions/session_wire.hpp"
#include "app/sessions/text.hpp"
#include "app/wire/command_args.hpp"

namespace veldorn::sessions {

using shell::CallContext;
using shell::CommandResult;
using shell::Json;

shell::Json command_json(wire::OrderedJson value) {
  using Type = wire::OrderedJson::value_t;
  switch (value.type()) {
    case Type::object: {
      Json out = Json::object();
      auto& fields = out.get_ref<Json::object_t&>();
      for (auto& [key, field] : value.get_ref<wire::OrderedJson::object_t&>())
        fields.insert_or_assign(key, command_json(std::move(field)));
      return out;
    }
    case Type::array: {
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      auto& in = value.get_ref<wire::OrderedJson::array_t&>();
      items.reserve(in.size());
      for (auto& item : in) items.push_back(command_json(std::move(item)));
      return out;
    }
    case Type::string: return Json(std::move(value.get_ref<std::string&>()));
    case Type::boolean: return Json(value.get<bool>());
    case Type::number_integer: {
      const int64_t n = value.get<int64_t>();
      return n >= 0 ? Json(static_cast<uint64_t>(n)) : Json(n);
    }
    case Type::number_unsigned: return Json(value.get<uint64_t>());
    case Type::number_float: {
      const double d = value.get<double>();
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case Type::null: return Json(nullptr);
    default: return Json::parse(value.dump(-1, ' ', false, wire::OrderedJson::error_handler_t::replace));
  }
}

shell::Json command_error(services::BackendError error) {
  return services::BackendCommandError::from(std::move(error)).into();
}

std::expected<std::string, Json> session_command_id(std::string_view command, const Json& args) {
  auto in = wire::CommandArgs::open(command, args);
  if (!in) return std::unexpected(in.error());
  return in->required("sessionId", wire::read_string);
}

void register_session_commands(shell::Dispatcher& d, DatabaseSessionManager manager,
                               std::function<void(const std::string&)> on_closed) {
  d.register_task_command("hydrate_database_window", [manager](const CallContext&, const Json& args) -> CommandResult {
    auto id = session_command_id("hydrate_database_window", args);
    if (!id) return std::unexpected(id.error());
    auto bootstrap = block_on(manager.hydrate_session(*id));
    if (!bootstrap) return std::unexpected(command_error(std::move(bootstrap).error()));
    return command_json(to_json(*bootstrap));
  });
  d.register_task_command("close_database_session", [manager, on_closed](const CallContext&, const Json& args) -> CommandResult {
    auto id = session_command_id("close_database_session", args);
    if (!id) return std::unexpected(id.error());
    if (trim_unicode(*id).empty())
      return std::unexpected(command_error(services::invalid_input("Database session id is required.", "session_id")));
    auto closed = manager.close_session(*id);
    if (on_closed) on_closed(*id);
    return command_json(to_json(closed));
  });
  d.register_command("get_database_session_status", [manager](const CallContext&, const Json& args) -> CommandResult {
    auto id = session_command_id("get_database_session_status", args);
    if (!id) return std::unexpected(id.error());
    auto status = manager.get_session_status(*id);
    if (!status) return std::unexpected(command_error(std::move(status).error()));
    return command_json(to_json(*status));
  });
}

}  // namespace veldorn::sessions
