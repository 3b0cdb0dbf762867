// Decoding the arguments of the media commands. Each command but get_blob_media_stream_url takes one
// argument "request" read with its record's reader; get_blob_media_stream_url takes the two strings
// "sessionId" and "revisionToken". The first argument that fails ends the decoding with the shell's
// rejection text (a plain JSON string); no command code runs.
// Plain functions; safe from any thread.
#pragma once

#include <variant>

#include "app/media/wire.hpp"
#include "app/wire/command_args.hpp"

namespace veldorn::media {

struct StreamUrlArgs {
  std::string session_id;
  std::string revision_token;
};

using MediaCommandInput =
    std::variant<ListBlobMediaPreferencesRequest, SetBlobMediaPreferenceRequest, ProbeBlobMediaRequest,
                 ReadInlineBlobMediaRequest, MaterializeBlobMediaRequest, ReleaseBlobMediaResourceRequest,
                 SelectBlobMediaReplacementRequest, CancelBlobMediaReplacementRequest, StreamUrlArgs>;

bool is_media_command(std::string_view command);

// Decodes the arguments of media command `command` (a name that is not a media command is refused as
// missing its "request").
std::expected<MediaCommandInput, wire::Rejection> decode_media_command(std::string_view command, const Json& args);

// The session decoded arguments name: the one the command acts on.
const std::string& session_id_of(const MediaCommandInput& input);

}  // namespace veldorn::media
