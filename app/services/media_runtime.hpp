// The program's BLOB media at start and at exit. Start: the media service over the shared state,
// its cache root made and locked under "{cache}/{identifier}/veldorn-media" (the folder the asset
// scheme serves) with the roots of ended processes swept away, the loopback stream server started,
// and the media commands registered. Exit: the stream server stopped, then the service's clean-up
// with a deadline, so a read stuck on a locked database never holds the program open; a root left
// behind then is swept at the next start.
// One runtime per process, made and stopped on the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/media/commands.hpp"
#include "app/media/service.hpp"
#include "app/media/stream_server.hpp"
#include "app/services/state.hpp"
#include "app/shell/ipc.hpp"

namespace veldorn::services {

class MediaRuntime {
 public:
  // Never fails: a cache or stream server that cannot start leaves media work answering its errors
  // ("media-stream-unavailable" for stream URLs; materialisation then writes to a private
  // temporary root).
  static std::shared_ptr<MediaRuntime> start(const AppServices& state, const std::filesystem::path& cache_base);

  const media::BlobMediaService& service() const { return service_; }
  // Stops the server and cleans up; false when the deadline passed first.
  bool shutdown(std::chrono::milliseconds deadline);

 private:
  explicit MediaRuntime(media::BlobMediaService service) : service_(std::move(service)) {}
  media::BlobMediaService service_;
  std::unique_ptr<media::StreamServer> server_;
};

// "$XDG_CACHE_HOME/{identifier}/veldorn-media" (or "$HOME/.cache/..."); empty when neither is set.
std::filesystem::path media_cache_base(std::string_view identifier);

// Starts the process's runtime (once) and registers the media commands over it; `dialog` chooses
// replacement files.
void register_media(shell::Dispatcher& dispatcher, const AppServices& state, std::string_view identifier,
                    media::ReplacementDialog dialog = {});

using MediaEventSink = std::function<void(const std::string&, const nlohmann::json&)>;
// A database window of `session_id` is asked to close: the event "blob-media-window-suspended"
// {"session_id"} goes to every window through `emit`, the session's media counts as suspended
// (streams and new probes are refused), and the cache entries made before are removed on `spawn`'s
// thread.
void media_window_closing(const std::string& session_id, const MediaEventSink& emit,
                          const std::function<void(std::function<void()>)>& spawn);
// The session's window is brought forward again: its media work resumes under a new epoch, and
// "blob-media-window-resumed" {"session_id"} goes to every window.
void media_window_resumed(const std::string& session_id, const MediaEventSink& emit);
// The session ended (closed, or its window destroyed): all its media state and cache files go, and
// nothing can be registered for it again. Blocks until a materialisation in flight has finished.
void media_session_ended(const std::string& session_id);
// The exit step: the process's runtime shut down within `deadline`; nothing when none was started.
void shutdown_media(std::chrono::milliseconds deadline = std::chrono::milliseconds(3000));

}  // namespace veldorn::services
