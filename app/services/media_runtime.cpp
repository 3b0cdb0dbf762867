// The program's BLOB media at start and exit (see media_runtime.hpp).
#include "app/services/media_runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/media/commands.hpp"
#include "app/media/editing_hooks.hpp"

namespace veldorn::services {

namespace fs = std::filesystem;

namespace {

std::mutex g_runtime_mutex;
std::shared_ptr<MediaRuntime> g_runtime;

}  // namespace

std::shared_ptr<MediaRuntime> MediaRuntime::start(const AppServices& state, const fs::path& cache_base) {
  media::BlobMediaService service(state.session_manager(), [state] { return state.app_db().connect(); });
  auto runtime = std::shared_ptr<MediaRuntime>(new MediaRuntime(service));
  if (!cache_base.empty())
    if (auto ok = service.initialize_cache(cache_base); !ok)
      std::fprintf(stderr, "BLOB media cache could not be prepared: %s\n", ok.error().display().c_str());
  if (auto server = media::StreamServer::start(service); server)
    runtime->server_ = std::move(*server);
  else
    std::fprintf(stderr, "BLOB media stream server could not start: %s\n", server.error().display().c_str());
  return runtime;
}

bool MediaRuntime::shutdown(std::chrono::milliseconds deadline) {
  // One deadline for both steps: a read stuck in the server also holds the service's clean-up.
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool done = true;
  if (server_) {
    done = server_->stop(until);
    server_.reset();
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return service_.cleanup_all(std::max(left, std::chrono::milliseconds(0))) && done;
}

fs::path media_cache_base(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  fs::path cache;
  if (xdg && *xdg == '/') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    cache = fs::path(home) / ".cache";
  } else {
    return {};
  }
  return cache / std::string(identifier) / "veldorn-media";
}

void register_media(shell::Dispatcher& dispatcher, const AppServices& state, std::string_view identifier,
                    media::ReplacementDialog dialog) {
  std::shared_ptr<MediaRuntime> runtime;
  {
    std::lock_guard lock(g_runtime_mutex);
    if (!g_runtime) g_runtime = MediaRuntime::start(state, media_cache_base(identifier));
    runtime = g_runtime;
  }
  media::register_media_commands(dispatcher, runtime->service(), media::xdg_download_folder, std::move(dialog));
  media::install_editing_hooks(runtime->service());
}

namespace {

std::shared_ptr<MediaRuntime> current_runtime() {
  std::lock_guard lock(g_runtime_mutex);
  return g_runtime;
}

}  // namespace

void media_window_closing(const std::string& session_id, const MediaEventSink& emit,
                          const std::function<void(std::function<void()>)>& spawn) {
  auto runtime = current_runtime();
  if (!runtime) return;
  emit("blob-media-window-suspended", nlohmann::json{{"session_id", session_id}});
  const uint64_t epoch = runtime->service().suspend_window(session_id);
  spawn([runtime, session_id, epoch] { runtime->service().cleanup_session_resources(session_id, epoch, false); });
}

void media_window_resumed(const std::string& session_id, const MediaEventSink& emit) {
  auto runtime = current_runtime();
  if (!runtime) return;
  runtime->service().resume_window(session_id);
  emit("blob-media-window-resumed", nlohmann::json{{"session_id", session_id}});
}

void media_session_ended(const std::string& session_id) {
  if (auto runtime = current_runtime()) runtime->service().cleanup_session(session_id);
}

void shutdown_media(std::chrono::milliseconds deadline) {
  std::shared_ptr<MediaRuntime> runtime;
  {
    std::lock_guard lock(g_runtime_mutex);
    runtime = std::move(g_runtime);
  }
  if (runtime && !runtime->shutdown(deadline))
    std::fputs("BLOB media clean-up did not finish before the exit deadline.\n", stderr);
}

}  // namespace veldorn::services
