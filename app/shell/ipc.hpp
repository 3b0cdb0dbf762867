// The IPC bridge's back-end side: the registry of application commands, the shell's own module
// operations (event subscriptions, closing the calling window, opening a URL), and the record of
// which window listens to which event.
//
// A call names a command and carries one JSON object of arguments. Names holding ":" are module
// operations ("event:listen") and are checked against the access-control data; every other name is
// an application command and goes to its registered handler once the caller check (if any) lets the
// calling window call it; an unknown name is answered "Command {name} not found". A call answers a JSON value
// or an error value (a JSON object of the application, or a plain JSON string of the bridge). A page
// receives the answer as JSON text: a text command writes that text itself (a large answer is then
// never held as a document), every other answer is written from its document.
//
// Invariants:
//   1. A module operation runs only when the access-control data grants it to the calling window.
//   2. A listener id is unique for the life of the dispatcher and belongs to one window.
//   3. Page input is bounded before anything else looks at it: a body longer than kMaxBodyBytes or
//      nested deeper than the JSON limits is refused before it is parsed, so no recursive
//      copy or dump ever meets a hostile document.
//   4. A page may emit only the events set with set_page_events (none by default: every event of the
//      program is the back end's), under a valid name and with a payload of at most
//      kMaxEventPayloadBytes of JSON text.
//   5. A window holds at most kMaxListenersPerWindow listeners at once; a registration beyond that is
//      refused, so a page cannot grow the record without bound.
// Commands are registered before the first window opens. invoke() and the event record may be used
// from any thread (task commands run on worker threads); the listener record is guarded by a mutex.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <type_traits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/access_control.hpp"
#include "app/shell/json_limits.hpp"

namespace veldorn::shell {

using Json = nlohmann::json;
using CommandResult = std::expected<Json, Json>;

struct CallContext {
  std::string window_label;
};

using CommandHandler = std::function<CommandResult(const CallContext&, const Json& args)>;
// An answer already written as JSON text, or the error value.
using TextResult = std::expected<std::string, Json>;
using TextCommandHandler = std::function<TextResult(const CallContext&, const Json& args)>;

// What module operations need from the side that owns the windows.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  virtual CommandResult close_window(const std::string& label) = 0;
  virtual CommandResult open_url(const std::string& url) = 0;
  virtual void emit(const std::string& event, const Json& payload) = 0;
  virtual void emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;
};

// The most listeners one window may hold at once: far above what a page of the program registers.
inline constexpr size_t kMaxListenersPerWindow = 1024;

// Who listens to what: window label -> (listener id -> event name).
class EventListeners {
 public:
  // The new listener's id, or nothing when the window already holds kMaxListenersPerWindow.
  std::optional<uint64_t> listen(const std::string& label, const std::string& event);
  bool unlisten(const std::string& label, uint64_t id);
  void forget_window(const std::string& label);
  // The listener ids of `event` in window `label`.
  std::vector<uint64_t> ids(const std::string& label, const std::string& event) const;

 private:
  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::map<std::string, std::map<uint64_t, std::string>> by_window_;
};

// The largest argument body a page may send, and the largest payload of an event a page emits.
inline constexpr size_t kMaxBodyBytes = 32u << 20;
inline constexpr size_t kMaxEventPayloadBytes = 64u << 10;

// Event names are non-empty runs of ASCII letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

class Dispatcher {
 public:
  explicit Dispatcher(const AccessControl& acl) : acl_(acl) {}

  void register_command(std::string name, CommandHandler handler);
  // A command that may take long (network, disk): the shell runs it off the main thread and answers
  // the call when it ends. invoke() runs it in place like any other command.
  void register_task_command(std::string name, CommandHandler handler);
  // A task command that writes its answer as JSON text itself, so a large answer is never held as
  // a document on its way to the page; invoke_json reads the text back.
  void register_task_text_command(std::string name, TextCommandHandler handler);
  bool has_command(std::string_view name) const { return commands_.contains(name); }
  // The names of the registered application commands, in byte order.
  std::vector<std::string> command_names() const {
    std::vector<std::string> names;
    for (const auto& [name, command] : commands_) names.push_back(name);
    return names;
  }
  bool is_task_command(std::string_view name) const { return task_commands_.contains(name); }
  void set_host(ShellHost* host) { host_ = host; }
  // Decides whether the window `label` may call the application command `name` with the arguments
  // `args`: nothing when it may, else the rejection value. Set once before the first window opens;
  // none lets every window call every command.
  using CallerCheck =
      std::function<std::optional<Json>(std::string_view name, const std::string& label, const Json& args)>;
  void set_caller_check(CallerCheck check) { caller_check_ = std::move(check); }
  // The events pages may send with event:emit and event:emit_to.
  void set_page_events(std::set<std::string, std::less<>> names) { page_events_ = std::move(names); }

  // One call from a page: `body` is the JSON text of the argument object (empty means {}).
  CommandResult invoke(const CallContext& ctx, std::string_view name, std::string_view body);
  CommandResult invoke_json(const CallContext& ctx, std::string_view name, const Json& args);
  // The same call answered as the JSON text a page receives (the answer of a document command
  // written compactly, invalid UTF-8 replaced).
  TextResult invoke_text(const CallContext& ctx, std::string_view name, std::string_view body);

  EventListeners& listeners() { return listeners_; }
  const AccessControl& access_control() const { return acl_; }

 private:
  struct Command {
    CommandHandler document;  // one of the two is set
    TextCommandHandler text;
  };
  // The arguments of a call from a page, or the refusal of its body.
  static std::expected<Json, Json> parse_arguments(std::string_view name, std::string_view body);
  // The application command a call may reach: none for a module operation (checked when it runs),
  // else the command, or the refusal.
  std::expected<const Command*, Json> admit(const CallContext& ctx, std::string_view name, const Json& args) const;
  CommandResult module_operation(const CallContext& ctx, std::string_view name, const Json& args);

  const AccessControl& acl_;
  ShellHost* host_ = nullptr;
  CallerCheck caller_check_;
  std::map<std::string, Command, std::less<>> commands_;
  std::set<std::string, std::less<>> task_commands_;
  EventListeners listeners_;
  std::set<std::string, std::less<>> page_events_;
};

// The body of an IPC answer: {"ok":true,"value":answer} or {"error":value,"ok":false}.
std::string ipc_answer_text(const TextResult& result);

// Whether an IPC call may reach the dispatcher: the calling page's address must lie below
// `own_origin` + "/", and the request's Origin header, when it has one, must be `own_origin` itself.
bool ipc_caller_allowed(std::string_view page_uri, const char* origin_header, std::string_view own_origin);

// Reads argument `key` of command `command`; a missing or unreadable value is the bridge's error
// text naming the command and the key.
template <typename T>
std::expected<T, Json> read_arg(const Json& args, std::string_view command, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null())
    return std::unexpected(Json(std::string("invalid args `") + std::string(key) + "` for command `" +
                                std::string(command) + "`: command " + std::string(command) +
                                " missing required key " + std::string(key)));
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // Whole numbers only, and only those the type holds: never a silent truncation or wrap.
    bool fits = false;
    if (it->is_number_unsigned()) {
      fits = it->template get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    } else if (it->is_number_integer()) {
      int64_t v = it->template get<int64_t>();
      fits = std::is_signed_v<T> ? v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                                       v <= static_cast<int64_t>(std::numeric_limits<T>::max())
                                 : v >= 0 && static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    }
    if (!fits)
      return std::unexpected(Json(std::string("invalid args `") + std::string(key) + "` for command `" +
                                  std::string(command) + "`: expected a whole number in range, found " +
                                  it->dump(-1, ' ', false, Json::error_handler_t::replace)));
  }
  try {
    return it->get<T>();
  } catch (const Json::exception& e) {
    return std::unexpected(Json(std::string("invalid args `") + std::string(key) + "` for command `" +
                                std::string(command) + "`: " + e.what()));
  }
}

}  // namespace veldorn::shell
