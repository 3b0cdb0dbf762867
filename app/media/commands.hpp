// The BLOB media commands of the database window on the shell's dispatcher: previews and downloads,
// media preferences, probes, inline reads, materialisation and release, stream URLs, replacement
// selection and cancel. Answers are written records (snake_case keys in declaration order);
// read_inline_blob_media answers the BLOB's bytes as a JSON array of numbers 0..255 (the bridge
// carries JSON only). An unreadable argument is rejected with the shell's plain string before any
// work; a failure is a BackendCommandError object.
//
// Handlers of the long commands run as tasks on worker threads; the stream URL and cancel commands
// answer on the calling thread. They keep no state beyond the shared service.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "app/media/service.hpp"
#include "app/shell/ipc.hpp"

namespace veldorn::media {

// The user's download folder, or the path service's error text ("unknown path").
using DownloadFolder = std::function<std::expected<std::filesystem::path, std::string>()>;
// The native single-file open dialog, run where the platform needs it (the GTK main thread): the
// chosen path, none when the user closed it, or the text of a dialog that could not finish.
using ReplacementDialog = std::function<std::expected<std::optional<std::filesystem::path>, std::string>()>;

// The XDG download folder: $XDG_DOWNLOAD_DIR, else the user-dirs.dirs entry, else $HOME/Downloads.
std::expected<std::filesystem::path, std::string> xdg_download_folder();

void register_media_commands(shell::Dispatcher& dispatcher, BlobMediaService service,
                             DownloadFolder download_folder = xdg_download_folder,
                             ReplacementDialog dialog = {});

}  // namespace veldorn::media
