// The replacement cancel command.
#include "app/media/cancel_command.hpp"

#include "app/media/command_args.hpp"

namespace veldorn::media {

std::expected<OrderedJson, Json> cancel_blob_media_replacement(const Json& args, const CancelReplacement& cancel) {
  auto in = decode_media_command("cancel_blob_media_replacement", args);
  if (!in) return std::unexpected(std::move(in.error()));
  auto result = cancel(std::get<CancelBlobMediaReplacementRequest>(*in));
  if (!result) return std::unexpected(services::BackendCommandError::from(std::move(result.error())).into());
  return to_json(*result);
}

}  // namespace veldorn::media
