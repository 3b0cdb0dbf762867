// The shell's argument rejections and argument lookup.
#include "app/wire/command_args.hpp"

#include <fmt/format.h>

namespace veldorn::wire {

Rejection missing_argument(std::string_view command, std::string_view key) {
  return Json(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                          command, key));
}

Rejection refused_argument(std::string_view command, std::string_view key, const ReadError& error) {
  return Json(fmt::format("invalid args `{}` for command `{}`: {}", key, command, error.message));
}

Rejection bytes_argument(std::string_view command, std::string_view key) {
  return Json(fmt::format(
      "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used a bytes payload",
      key, command, command, key));
}

Rejection oversized_arguments(std::string_view command, std::string_view reason) {
  return Json(fmt::format("invalid args for command `{}`: {}", command, reason));
}

std::expected<CommandArgs, Rejection> CommandArgs::open(std::string_view command, const Json& args,
                                                        const ArgumentLimits& limits) {
  if (auto reason = exceeds_limits(args, limits)) return std::unexpected(oversized_arguments(command, *reason));
  return CommandArgs(command, args);
}

const Json* CommandArgs::find(std::string_view key) const {
  if (!args_->is_object()) return nullptr;
  auto it = args_->find(key);
  return it == args_->end() ? nullptr : &*it;
}

}  // namespace veldorn::wire
