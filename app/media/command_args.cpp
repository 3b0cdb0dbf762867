// The media commands, their argument keys and the reader of each.
#include "app/media/command_args.hpp"

namespace veldorn::media {

namespace {

using Decoded = std::expected<MediaCommandInput, wire::Rejection>;
using Decoder = Decoded (*)(const wire::CommandArgs&);

template <typename T, Read<T> (*Reader)(const Json&)>
Decoded request(const wire::CommandArgs& args) {
  auto r = args.required("request", Reader);
  if (!r) return std::unexpected(std::move(r.error()));
  return MediaCommandInput{std::move(*r)};
}

Decoded stream_url(const wire::CommandArgs& args) {
  auto id = args.required("sessionId", wire::read_string);
  if (!id) return std::unexpected(std::move(id.error()));
  auto token = args.required("revisionToken", wire::read_string);
  if (!token) return std::unexpected(std::move(token.error()));
  return MediaCommandInput{StreamUrlArgs{std::move(*id), std::move(*token)}};
}

struct MediaCommand {
  std::string_view name;
  Decoder decode;
};

const MediaCommand kMediaCommands[] = {
    {"list_blob_media_preferences", request<ListBlobMediaPreferencesRequest, read_list_preferences_request>},
    {"set_blob_media_preference", request<SetBlobMediaPreferenceRequest, read_set_preference_request>},
    {"probe_blob_media", request<ProbeBlobMediaRequest, read_probe_request>},
    {"read_inline_blob_media", request<ReadInlineBlobMediaRequest, read_read_inline_request>},
    {"materialize_blob_media", request<MaterializeBlobMediaRequest, read_materialize_request>},
    {"release_blob_media_resource", request<ReleaseBlobMediaResourceRequest, read_release_resource_request>},
    {"select_blob_media_replacement", request<SelectBlobMediaReplacementRequest, read_select_replacement_request>},
    {"cancel_blob_media_replacement", request<CancelBlobMediaReplacementRequest, read_cancel_replacement_request>},
    {"get_blob_media_stream_url", stream_url},
};

const MediaCommand* find(std::string_view command) {
  for (const MediaCommand& c : kMediaCommands)
    if (c.name == command) return &c;
  return nullptr;
}

}  // namespace

bool is_media_command(std::string_view command) { return find(command) != nullptr; }

Decoded decode_media_command(std::string_view command, const Json& args) {
  const MediaCommand* c = find(command);
  if (c == nullptr) return std::unexpected(wire::missing_argument(command, "request"));
  auto in = wire::CommandArgs::open(command, args);
  if (!in) return std::unexpected(std::move(in.error()));
  return c->decode(*in);
}

const std::string& session_id_of(const MediaCommandInput& input) {
  return std::visit([](const auto& in) -> const std::string& { return in.session_id; }, input);
}

}  // namespace veldorn::media
