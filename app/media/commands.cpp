// The BLOB media commands (see commands.hpp).
#include "app/media/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "app/database/command_args.hpp"
#include "app/media/cancel_command.hpp"
#include "app/media/command_args.hpp"
#include "app/sessions/session_commands.hpp"
#include "app/wire/command_args.hpp"

namespace veldorn::media {

namespace fs = std::filesystem;
using shell::CallContext;
using shell::CommandResult;

namespace {

template <class T>
CommandResult answer(MediaResult<T> r) {
  if (!r) return std::unexpected(sessions::command_error(std::move(r).error()));
  return sessions::command_json(to_json(*r));
}

template <class T>
std::expected<T, Json> decode(std::string_view command, const Json& args) {
  auto in = decode_media_command(command, args);
  if (!in) return std::unexpected(std::move(in).error());
  return std::get<T>(std::move(*in));
}

// preview_blob and download_blob are table commands: decoded as the caller check decodes them.
template <class T>
std::expected<T, Json> decode_table(std::string_view command, const Json& args) {
  auto in = database::decode_table_command(command, args);
  if (!in) return std::unexpected(std::move(in).error());
  return std::get<T>(std::move(*in));
}

}  // namespace

std::expected<fs::path, std::string> xdg_download_folder() {
  if (const char* dir = std::getenv("XDG_DOWNLOAD_DIR"); dir && *dir == '/') return fs::path(dir);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::unexpected("unknown path");
  fs::path config = std::getenv("XDG_CONFIG_HOME") && *std::getenv("XDG_CONFIG_HOME") == '/'
                        ? fs::path(std::getenv("XDG_CONFIG_HOME"))
                        : fs::path(home) / ".config";
  // Read through a close-on-exec descriptor, at most 64 KiB: the file is the user's, not ours.
  std::string text;
  if (const int fd = ::open((config / "user-dirs.dirs").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char chunk[4096];
    for (ssize_t n; text.size() < (64u << 10) && (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
    ::close(fd);
  }
  std::istringstream dirs(text);
  for (std::string line; std::getline(dirs, line);) {
    static constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(kKey) || !line.ends_with('"')) continue;
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    if (value.starts_with("$HOME")) value = std::string(home) + value.substr(5);
    if (value.starts_with('/')) return fs::path(value);
  }
  return fs::path(home) / "Downloads";
}

void register_media_commands(shell::Dispatcher& d, BlobMediaService service, DownloadFolder download_folder,
                             ReplacementDialog dialog) {
  d.register_task_command("preview_blob", [service](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode_table<BlobPreviewRequest>("preview_blob", args);
    if (!request) return std::unexpected(request.error());
    return answer(service.preview_blob(*request));
  });
  d.register_task_command("download_blob", [service, download_folder](const CallContext&, const Json& args) -> CommandResult {
    auto request =
        decode_table<BlobDownloadRequest>("download_blob", args);
    if (!request) return std::unexpected(request.error());
    auto folder = download_folder();
    if (!folder) return std::unexpected(sessions::command_error(io_error(folder.error())));
    return answer(service.download_blob(*request, *folder));
  });
  d.register_task_command("list_blob_media_preferences", [service](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode<ListBlobMediaPreferencesRequest>("list_blob_media_preferences", args);
    if (!request) return std::unexpected(request.error());
    return answer(service.list_preferences(*request));
  });
  d.register_task_command("set_blob_media_preference", [service](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode<SetBlobMediaPreferenceRequest>("set_blob_media_preference", args);
    if (!request) return std::unexpected(request.error());
    return answer(service.set_preference(*request));
  });
  d.register_task_command("probe_blob_media", [service](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode<ProbeBlobMediaRequest>("probe_blob_media", args);
    if (!request) return std::unexpected(request.error());
    return answer(service.probe(*request));
  });
  d.register_task_command("read_inline_blob_media", [service](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode<ReadInlineBlobMediaRequest>("read_inline_blob_media", args);
    if (!request) return std::unexpected(request.error());
    auto bytes = service.read_inline(*request);
    if (!bytes) return std::unexpected(sessions::command_error(std::move(bytes).error()));
    return Json(std::move(*bytes));
  });
  d.register_task_command("materialize_blob_media", [service](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode<MaterializeBlobMediaRequest>("materialize_blob_media", args);
    if (!request) return std::unexpected(request.error());
    return answer(service.materialize(*request));
  });
  d.register_task_command("release_blob_media_resource", [service](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode<ReleaseBlobMediaResourceRequest>("release_blob_media_resource", args);
    if (!request) return std::unexpected(request.error());
    return answer(service.release_resource(*request));
  });
  d.register_command("get_blob_media_stream_url", [service](const CallContext&, const Json& args) -> CommandResult {
    auto in = decode<StreamUrlArgs>("get_blob_media_stream_url", args);
    if (!in) return std::unexpected(in.error());
    auto url = service.stream_url(in->session_id, in->revision_token);
    if (!url) return std::unexpected(sessions::command_error(std::move(url).error()));
    return Json(std::move(*url));
  });
  d.register_command("cancel_blob_media_replacement", [service](const CallContext&, const Json& args) -> CommandResult {
    auto r = cancel_blob_media_replacement(
        args, [&](const CancelBlobMediaReplacementRequest& request) { return service.cancel_replacement(request); });
    if (!r) return std::unexpected(r.error());
    return sessions::command_json(*r);
  });
  d.register_task_command("select_blob_media_replacement", [service, dialog](const CallContext&, const Json& args) -> CommandResult {
    auto request = decode<SelectBlobMediaReplacementRequest>("select_blob_media_replacement", args);
    if (!request) return std::unexpected(request.error());
    if (!dialog)
      return std::unexpected(sessions::command_error(
          BackendError::Window{"The native replacement dialog could not finish: no file dialog is available"}));
    auto chosen = dialog();
    if (!chosen)
      return std::unexpected(sessions::command_error(
          BackendError::Window{"The native replacement dialog could not finish: " + chosen.error()}));
    return answer(service.select_replacement_from_path(*request, *chosen));
  });
}

}  // namespace veldorn::media
