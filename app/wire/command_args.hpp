// Taking a command's named arguments out of the call's JSON argument object, with the shell's
// rejection texts.
//
// A call's arguments are one JSON object; each named argument is the value under its key, matched
// exactly (letter case included), read with the reader of its type. Keys the command does not take
// are ignored. Before any argument is read the whole object is checked against the argument limits,
// so a huge or deeply nested call is refused before any work. Rejections are plain JSON strings:
//   "invalid args `{key}` for command `{command}`: command {command} missing required key {key}"
//   "invalid args `{key}` for command `{command}`: {reader's message}"
//   "invalid args for command `{command}`: {which limit}"
// Plain functions over immutable values; safe from any thread.
#pragma once

#include "app/wire/json_read.hpp"

namespace veldorn::wire {

using Rejection = Json;  // a JSON string

Rejection missing_argument(std::string_view command, std::string_view key);
Rejection refused_argument(std::string_view command, std::string_view key, const ReadError& error);
Rejection bytes_argument(std::string_view command, std::string_view key);
Rejection oversized_arguments(std::string_view command, std::string_view reason);

class CommandArgs {
 public:
  // Checks `args` against the limits; `args` must outlive the CommandArgs.
  static std::expected<CommandArgs, Rejection> open(std::string_view command, const Json& args,
                                                     const ArgumentLimits& limits = {});

  // A required argument: absent (or arguments that are not an object) is a missing argument; any
  // value, null included, goes to `read`.
  template <typename F>
  auto required(std::string_view key, F&& read) const
      -> std::expected<typename decltype(read(std::declval<const Json&>()))::value_type, Rejection> {
    const Json* value = find(key);
    if (value == nullptr) return std::unexpected(missing_argument(command_, key));
    auto r = read(*value);
    if (!r) return std::unexpected(refused_argument(command_, key, r.error()));
    return std::move(*r);
  }

  // An optional argument: absent or JSON null gives no value.
  template <typename F>
  auto optional(std::string_view key, F&& read) const
      -> std::expected<std::optional<typename decltype(read(std::declval<const Json&>()))::value_type>, Rejection> {
    using T = typename decltype(read(std::declval<const Json&>()))::value_type;
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<T>();
    auto r = read(*value);
    if (!r) return std::unexpected(refused_argument(command_, key, r.error()));
    return std::optional<T>(std::move(*r));
  }

  std::string_view command() const { return command_; }

 private:
  CommandArgs(std::string_view command, const Json& args) : command_(command), args_(&args) {}
  const Json* find(std::string_view key) const;

  std::string command_;
  const Json* args_;
};

}  // namespace veldorn::wire
