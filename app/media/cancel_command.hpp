// The command cancel_blob_media_replacement: reads its "request", runs the media service's
// cancellation of a staged replacement token, and answers the result as JSON, the shell's plain
// rejection string for an unreadable argument, or a BackendCommandError object. Answered
// synchronously on the thread that receives it.
// Plain function; the service operation decides its own thread-safety.
#pragma once

#include <expected>
#include <functional>

#include "app/media/errors.hpp"

namespace veldorn::media {

// The media service's cancellation: an unknown, foreign or reserved token is `cancelled` false.
using CancelReplacement =
    std::function<MediaResult<BlobMediaReplacementCancelResult>(const CancelBlobMediaReplacementRequest&)>;

// Success: the result's JSON. Failure: the value the call is rejected with.
std::expected<OrderedJson, Json> cancel_blob_media_replacement(const Json& args, const CancelReplacement& cancel);

}  // namespace veldorn::media
