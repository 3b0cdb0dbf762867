// The loopback media stream server: a small HTTP/1.1 server on 127.0.0.1 that lets the web view's
// media element fetch probed video BLOBs by byte ranges. URLs are
// "http://127.0.0.1:{port}/{path token}/{session id}/{revision token}"; the path token is a random
// UUID made at start. One request per connection.
//
// Protocol: GET and HEAD of a stream URL, OPTIONS of any path (204); other methods 405; an unknown
// path or a refused probe 404; a malformed head, one over 16 KiB, one not read within 5 seconds,
// or one whose Host is not "127.0.0.1:{port}" 400. GET with a Range answers 206 with at most 2 MiB;
// GET without a Range answers 200 with the whole BLOB, sent in 2 MiB reads each checked against the
// probe (a change midway closes the connection before the full length). An unsatisfiable range
// answers 416. Streamed answers and the preflight allow the program's own page origin
// ("app://localhost") and no other: the media element loads the stream in CORS mode, so its frames
// may be drawn for posters, and no page of another origin may read it.
//
// Limits: peers other than loopback are closed at once; at most 32 connections, further ones are
// closed at once; each write must finish within 10 seconds. The path token is compared in constant
// time. An accept that fails for lack of descriptors or memory is retried after a short pause; only
// stopping the server ends the accept loop.
// Threads: the server runs its own I/O threads; BLOB reads run on a separate blocking pool. start(),
// stop() and the destructor are called from one owner thread. Stopping never waits past its
// deadline for a BLOB read in flight: a server whose read is stuck is ended by a thread of its own
// once the read returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/media/service.hpp"

namespace veldorn::media {

// The origin of the program's pages, the only one allowed to read streams.
inline constexpr std::string_view kStreamPageOrigin = "app://localhost";

struct StreamRequest {
  std::string method;
  std::string path;
  std::optional<std::string> range;
  std::optional<std::string> host;
};

// The request head (the bytes up to and including the first CR LF CR LF), or none when malformed.
std::optional<StreamRequest> parse_stream_request_head(std::string_view head);

struct StreamRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool partial = false;
};

inline constexpr uint64_t kStreamChunkBytes = 2'097'152;
inline constexpr std::chrono::milliseconds kStopDeadline{3000};

// The range to answer, or none when not satisfiable. Without a Range header the whole BLOB is
// answered (partial false); a ranged answer is cut to 2 MiB.
std::optional<StreamRange> parse_blob_media_http_range(const std::optional<std::string>& header, uint64_t total);

// The session id and revision token of a stream path, or none.
std::optional<std::pair<std::string, std::string>> stream_tokens(std::string_view path, std::string_view path_token);

// Two texts of one length compared without stopping at the first difference.
bool constant_time_equal(std::string_view a, std::string_view b);

class StreamServer {
 public:
  // Binds 127.0.0.1 on a port the system chooses, stores the base URL in the service and starts
  // serving. The io-error of a failed bind.
  static MediaResult<std::unique_ptr<StreamServer>> start(BlobMediaService service);
  // Stops accepting and serving, then waits until `until` for the BLOB reads in flight; false when
  // the deadline came first. The destructor stops within kStopDeadline when stop() was not called.
  bool stop(std::chrono::steady_clock::time_point until);
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  const std::string& base_url() const;
  uint16_t port() const;
  const std::string& path_token() const;

  struct Impl;

 private:
  explicit StreamServer(std::unique_ptr<Impl> impl);
  std::string base_;
  std::string token_;
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veldorn::media
