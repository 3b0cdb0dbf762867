// Command dispatch, module operations and the listener record of the IPC bridge.
#include "app/shell/ipc.hpp"

namespace veldorn::shell {

namespace {

Json oversized_arguments(std::string_view command, std::string_view reason) {
  return Json("invalid args for command `" + std::string(command) + "`: " + std::string(reason));
}

}  // namespace

std::optional<uint64_t> EventListeners::listen(const std::string& label, const std::string& event) {
  std::lock_guard lock(mutex_);
  auto& window = by_window_[label];
  if (window.size() >= kMaxListenersPerWindow) return std::nullopt;
  uint64_t id = next_id_++;
  window[id] = event;
  return id;
}

bool EventListeners::unlisten(const std::string& label, uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = by_window_.find(label);
  return it != by_window_.end() && it->second.erase(id) > 0;
}

void EventListeners::forget_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  by_window_.erase(label);
}

std::vector<uint64_t> EventListeners::ids(const std::string& label, const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<uint64_t> out;
  if (auto it = by_window_.find(label); it != by_window_.end())
    for (const auto& [id, name] : it->second)
      if (name == event) out.push_back(id);
  return out;
}

std::string ipc_answer_text(const TextResult& result) {
  if (!result)
    return Json{{"ok", false}, {"error", result.error()}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(result->size() + 20);
  out += "{\"ok\":true,\"value\":";
  out += *result;
  out += '}';
  return out;
}

bool ipc_caller_allowed(std::string_view page_uri, const char* origin_header, std::string_view own_origin) {
  if (own_origin.empty() || page_uri.size() <= own_origin.size() || !page_uri.starts_with(own_origin) ||
      page_uri[own_origin.size()] != '/')
    return false;
  return origin_header == nullptr || std::string_view(origin_header) == own_origin;
}

void Dispatcher::register_command(std::string name, CommandHandler handler) {
  commands_[std::move(name)] = Command{std::move(handler), {}};
}

void Dispatcher::register_task_command(std::string name, CommandHandler handler) {
  task_commands_.insert(name);
  commands_[std::move(name)] = Command{std::move(handler), {}};
}

void Dispatcher::register_task_text_command(std::string name, TextCommandHandler handler) {
  task_commands_.insert(name);
  commands_[std::move(name)] = Command{{}, std::move(handler)};
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
          c == ':' || c == '_'))
      return false;
  return true;
}

std::expected<Json, Json> Dispatcher::parse_arguments(std::string_view name, std::string_view body) {
  Json args = Json::object();
  if (body.size() > kMaxBodyBytes)
    return std::unexpected(oversized_arguments(
        name, "the arguments are longer than " + std::to_string(kMaxBodyBytes) + " bytes"));
  if (auto reason = text_exceeds_limits(body)) return std::unexpected(oversized_arguments(name, *reason));
  if (!body.empty()) {
    args = Json::parse(body, nullptr, false);
    if (args.is_discarded() || !args.is_object())
      return std::unexpected(Json(std::string("invalid args for command `") + std::string(name) +
                                  "`: the arguments are not a JSON object"));
  }
  return args;
}

std::expected<const Dispatcher::Command*, Json> Dispatcher::admit(const CallContext& ctx, std::string_view name,
                                                                  const Json& args) const {
  if (auto reason = exceeds_limits(args)) return std::unexpected(oversized_arguments(name, *reason));
  if (name.find(':') != std::string_view::npos) return nullptr;
  auto it = commands_.find(name);
  if (it == commands_.end()) return std::unexpected(Json(std::string("Command ") + std::string(name) + " not found"));
  if (caller_check_)
    if (std::optional<Json> refused = caller_check_(name, ctx.window_label, args))
      return std::unexpected(std::move(*refused));
  return &it->second;
}

CommandResult Dispatcher::invoke(const CallContext& ctx, std::string_view name, std::string_view body) {
  auto args = parse_arguments(name, body);
  if (!args) return std::unexpected(std::move(args).error());
  return invoke_json(ctx, name, *args);
}

CommandResult Dispatcher::invoke_json(const CallContext& ctx, std::string_view name, const Json& args) {
  auto command = admit(ctx, name, args);
  if (!command) return std::unexpected(std::move(command).error());
  if (*command == nullptr) return module_operation(ctx, name, args);
  try {
    if ((*command)->document) return (*command)->document(ctx, args);
    auto text = (*command)->text(ctx, args);
    if (!text) return std::unexpected(std::move(text).error());
    return Json::parse(*text);
  } catch (const std::exception& e) {
    return std::unexpected(Json(std::string("command ") + std::string(name) + " failed: " + e.what()));
  }
}

TextResult Dispatcher::invoke_text(const CallContext& ctx, std::string_view name, std::string_view body) {
  auto written = [](const CommandResult& result) -> TextResult {
    if (!result) return std::unexpected(result.error());
    return result->dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  auto args = parse_arguments(name, body);
  if (!args) return std::unexpected(std::move(args).error());
  auto command = admit(ctx, name, *args);
  if (!command) return std::unexpected(std::move(command).error());
  if (*command == nullptr) return written(module_operation(ctx, name, *args));
  try {
    if ((*command)->text) return (*command)->text(ctx, *args);
    return written((*command)->document(ctx, *args));
  } catch (const std::exception& e) {
    return std::unexpected(Json(std::string("command ") + std::string(name) + " failed: " + e.what()));
  }
}

CommandResult Dispatcher::module_operation(const CallContext& ctx, std::string_view name, const Json& args) {
  if (!acl_.allows(name, ctx.window_label))
    return std::unexpected(Json(std::string(name) + " not allowed on window \"" + ctx.window_label + "\""));
  if (name == "event:listen") {
    auto event = read_arg<std::string>(args, name, "event");
    if (!event) return std::unexpected(event.error());
    std::optional<uint64_t> id = listeners_.listen(ctx.window_label, *event);
    if (!id)
      return std::unexpected(Json("event:listen refused: window \"" + ctx.window_label + "\" already holds " +
                                  std::to_string(kMaxListenersPerWindow) + " listeners"));
    return Json(*id);
  }
  if (name == "event:unlisten") {
    auto id = read_arg<uint64_t>(args, name, "id");
    if (!id) return std::unexpected(id.error());
    listeners_.unlisten(ctx.window_label, *id);
    return Json(nullptr);
  }
  if (host_ == nullptr) return std::unexpected(Json(std::string(name) + " is not available here"));
  if (name == "event:emit" || name == "event:emit_to") {
    auto event = read_arg<std::string>(args, name, "event");
    if (!event) return std::unexpected(event.error());
    if (!valid_event_name(*event))
      return std::unexpected(Json("invalid args `event` for command `" + std::string(name) + "`: not a valid event name"));
    if (!page_events_.contains(*event))
      return std::unexpected(Json("the event " + *event + " cannot be sent from a page"));
    auto found = args.find("payload");
    Json payload = found != args.end() ? *found : Json(nullptr);
    if (payload.dump(-1, ' ', false, Json::error_handler_t::replace).size() > kMaxEventPayloadBytes)
      return std::unexpected(Json("invalid args `payload` for command `" + std::string(name) +
                                  "`: the payload is longer than " + std::to_string(kMaxEventPayloadBytes) + " bytes"));
    if (name == "event:emit") {
      host_->emit(*event, payload);
    } else {
      auto target = read_arg<std::string>(args, name, "target");
      if (!target) return std::unexpected(target.error());
      host_->emit_to(*target, *event, payload);
    }
    return Json(nullptr);
  }
  if (name == "window:close") return host_->close_window(ctx.window_label);
  if (name == "opener:open_url") {
    auto url = read_arg<std::string>(args, name, "url");
    if (!url) return std::unexpected(url.error());
    if (!acl_.opener_allows(*url)) return std::unexpected(Json("Not allowed to open url " + *url));
    return host_->open_url(*url);
  }
  return std::unexpected(Json(std::string(name) + " is not available here"));
}

}  // namespace veldorn::shell
