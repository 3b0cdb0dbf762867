// The loopback media stream server (see stream_server.hpp).
#include "app/media/stream_server.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

namespace veldorn::media {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using asio::experimental::as_tuple;

constexpr size_t kHeadReadBytes = 2'048;
constexpr size_t kMaxHeadBytes = 16'384;
constexpr auto kHeadTimeout = 5s;
constexpr auto kWriteTimeout = 10s;
constexpr int kMaxConnections = 32;

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t c = len == 1 ? b0 : b0 & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    const uint32_t min[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < min[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view stream_server_trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool lower_equals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  return true;
}

// A decimal number of 64 bits with an optional leading "+"; nothing else.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool token_text(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

}  // namespace

std::optional<StreamRequest> parse_stream_request_head(std::string_view head) {
  if (!valid_utf8(head)) return std::nullopt;
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    lines.push_back(head.substr(pos, end - pos));
    pos = end + 2;
  }
  if (lines.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view first = lines[0];
  for (size_t i = 0; i < first.size();) {
    while (i < first.size() && is_space(first[i])) ++i;
    size_t j = i;
    while (j < first.size() && !is_space(first[j])) ++j;
    if (j > i) parts.push_back(first.substr(i, j - i));
    i = j;
  }
  if (parts.size() != 3 || !parts[2].starts_with("HTTP/1.")) return std::nullopt;
  StreamRequest r;
  r.method = std::string(parts[0]);
  r.path = std::string(parts[1].substr(0, parts[1].find('?')));
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!r.range && line.size() >= 6 && lower_equals(line.substr(0, 5), "range") && line[5] == ':')
      r.range = std::string(stream_server_trim(line.substr(6)));
    if (!r.host && line.size() >= 5 && lower_equals(line.substr(0, 4), "host") && line[4] == ':')
      r.host = std::string(stream_server_trim(line.substr(5)));
  }
  return r;
}

std::optional<StreamRange> parse_blob_media_http_range(const std::optional<std::string>& header, uint64_t total) {
  if (total == 0) return std::nullopt;
  if (!header) return StreamRange{0, total, false};
  std::string_view v = *header;
  if (!v.starts_with("bytes=") || v.find(',') != std::string_view::npos) return std::nullopt;
  v.remove_prefix(6);
  const size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
  uint64_t start = 0, end = total - 1;
  if (a.empty()) {
    auto suffix = parse_u64(b);
    if (!suffix || *suffix == 0) return std::nullopt;
    start = total - std::min(*suffix, total);
  } else {
    auto s = parse_u64(a);
    if (!s || *s >= total) return std::nullopt;
    start = *s;
    if (!b.empty()) {
      auto e = parse_u64(b);
      if (!e) return std::nullopt;
      end = std::min(*e, total - 1);
      if (*e < start) return std::nullopt;
    }
  }
  return StreamRange{start, std::min<uint64_t>(end - start, kStreamChunkBytes - 1) + 1, true};
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::pair<std::string, std::string>> stream_tokens(std::string_view path, std::string_view path_token) {
  std::vector<std::string_view> segments;
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) segments.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (segments.size() != 3) return std::nullopt;
  const bool token_ok = constant_time_equal(segments[0], path_token);
  if (!token_ok || !token_text(segments[1]) || !token_text(segments[2])) return std::nullopt;
  return std::pair{std::string(segments[1]), std::string(segments[2])};
}

// --- The server ------------------------------------------------------------------------------------

struct StreamServer::Impl {
  BlobMediaService service;
  asio::io_context io;
  asio::thread_pool blocking{4};
  tcp::acceptor acceptor{io};
  std::string token;
  std::string base;
  uint16_t port = 0;
  std::atomic<int> connections{0};
  std::vector<std::thread> threads;
  bool stopped = false;
  // Calls handed to the blocking pool and not yet ended.
  std::mutex busy_mutex;
  std::condition_variable busy_cv;
  int busy = 0;

  explicit Impl(BlobMediaService s) : service(std::move(s)) {}

  template <class F>
  static asio::awaitable<std::invoke_result_t<F>> invoke_on_pool(F f) {
    co_return f();
  }

  // Runs `f` on the blocking pool and resumes with its result. (Temporaries with destructors are
  // kept out of co_await expressions: g++ 12 may destroy them twice.)
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> blocking_call(F f) {
    {
      std::lock_guard lock(busy_mutex);
      ++busy;
    }
    auto counted = [this, f = std::move(f)]() mutable {
      struct Done {
        Impl* impl;
        ~Done() {
          {
            std::lock_guard lock(impl->busy_mutex);
            --impl->busy;
          }
          impl->busy_cv.notify_all();
        }
      } done{this};
      return f();
    };
    auto work = invoke_on_pool(std::move(counted));
    auto result = co_await asio::co_spawn(blocking, std::move(work), asio::use_awaitable);
    co_return result;
  }

  // True once no call is left on the blocking pool, false when `until` came first.
  bool drained_by(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(busy_mutex);
    return busy_cv.wait_until(lock, until, [&] { return busy == 0; });
  }

  // Writes all of `data` within the write time-out; false when it failed or timed out.
  static asio::awaitable<bool> timed_write(tcp::socket& socket, asio::const_buffer data) {
    asio::steady_timer timer(socket.get_executor(), kWriteTimeout);
    timer.async_wait([&socket](std::error_code ec) {
      if (!ec) socket.cancel();
    });
    auto [ec, n] = co_await asio::async_write(socket, data, as_tuple(asio::use_awaitable));
    timer.cancel();
    co_return !ec;
  }

  static std::string reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 206: return "Partial Content";
      case 400: return "Bad Request";
      case 404: return "Not Found";
      case 405: return "Method Not Allowed";
      default: return "Error";
    }
  }

  static std::string head(int status, std::string_view type, uint64_t length, const std::string* content_range) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    h += "Content-Type: " + std::string(type) + "\r\n";
    h += "Content-Length: " + std::to_string(length) + "\r\n";
    h += "Accept-Ranges: bytes\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    if (status == 200 || status == 206) h += "Access-Control-Allow-Origin: " + std::string(kStreamPageOrigin) + "\r\n";
    if (content_range) h += "Content-Range: " + *content_range + "\r\n";
    h += "\r\n";
    return h;
  }

  static asio::awaitable<void> plain(tcp::socket& socket, int status) {
    std::string h = head(status, "text/plain", 0, nullptr);
    co_await timed_write(socket, asio::buffer(h));
  }

  // The request head, or none (malformed, too long, closed early or too slow).
  static asio::awaitable<std::optional<StreamRequest>> read_head(tcp::socket& socket) {
    asio::steady_timer timer(socket.get_executor(), kHeadTimeout);
    bool expired = false;
    timer.async_wait([&socket, &expired](std::error_code ec) {
      if (ec) return;
      expired = true;
      socket.cancel();
    });
    std::string buffer;
    std::optional<StreamRequest> out;
    char chunk[kHeadReadBytes];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_tuple(asio::use_awaitable));
      if (ec || n == 0 || expired) break;
      buffer.append(chunk, n);
      const size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        out = parse_stream_request_head(std::string_view(buffer).substr(0, end + 2));
        break;
      }
      if (buffer.size() > kMaxHeadBytes) break;
    }
    timer.cancel();
    co_return out;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec || !peer.address().is_loopback()) co_return;
    auto request = co_await read_head(socket);
    if (!request) co_return co_await plain(socket, 400);
    const std::string expected_host = "127.0.0.1:" + std::to_string(port);
    if (!request->host || *request->host != expected_host) co_return co_await plain(socket, 400);
    if (request->method == "OPTIONS") {
      static constexpr std::string_view kPreflight =
          "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: app://localhost\r\nAccess-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
          "Access-Control-Allow-Headers: Range\r\nAccess-Control-Max-Age: 86400\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n";
      co_await timed_write(socket, asio::buffer(kPreflight));
      co_return;
    }
    if (request->method != "GET" && request->method != "HEAD") co_return co_await plain(socket, 405);
    auto tokens = stream_tokens(request->path, token);
    if (!tokens) co_return co_await plain(socket, 404);
    auto describe = [svc = service, t = *tokens] { return svc.describe_stream(t.first, t.second); };
    auto describing = blocking_call(std::move(describe));
    auto described = co_await std::move(describing);
    if (!described) co_return co_await plain(socket, 404);
    const uint64_t total = described->byte_length;
    if (request->method == "HEAD") {
      std::string h = head(200, described->mime_type, total, nullptr);
      co_await timed_write(socket, asio::buffer(h));
      co_return;
    }
    auto range = parse_blob_media_http_range(request->range, total);
    if (!range) {
      std::string h = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(total) +
                      "\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await timed_write(socket, asio::buffer(h));
      co_return;
    }
    auto read = [&](uint64_t start, uint64_t length) {
      auto call = [svc = service, t = *tokens, start, length] {
        return svc.read_stream_range(t.first, t.second, start, length);
      };
      return blocking_call(std::move(call));
    };
    auto first_read = read(range->start, range->length);
    auto first = co_await std::move(first_read);
    if (!first) co_return co_await plain(socket, 404);
    if (range->partial) {
      const uint64_t n = first->bytes.size();
      const std::string content_range = "bytes " + std::to_string(range->start) + "-" +
                                        std::to_string(range->start + n - 1) + "/" + std::to_string(total);
      std::string h = head(206, described->mime_type, n, &content_range);
      if (co_await timed_write(socket, asio::buffer(h))) co_await timed_write(socket, asio::buffer(first->bytes));
      co_return;
    }
    // No Range: the whole BLOB, one bounded read at a time.
    std::string h = head(200, described->mime_type, total, nullptr);
    if (!co_await timed_write(socket, asio::buffer(h))) co_return;
    uint64_t offset = 0;
    auto chunk = std::move(first);
    for (;;) {
      if (!chunk || chunk->bytes.empty()) break;
      if (!co_await timed_write(socket, asio::buffer(chunk->bytes))) break;
      offset += chunk->bytes.size();
      if (offset >= total) break;
      auto next = read(offset, kStreamChunkBytes);
      chunk = co_await std::move(next);
    }
    // A read that failed midway ends the body short; closing tells the client.
  }

  static bool transient_accept_error(const std::error_code& ec) {
    const int v = ec.value();
    return ec.category() == asio::system_category() &&
           (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED || v == EINTR ||
            v == EAGAIN || v == EPROTO || v == EPERM);
  }

  // One accepted connection, close-on-exec from its first instant (accept4): a program the process
  // starts never inherits it. Nothing when no connection is waiting any more.
  std::pair<std::error_code, std::optional<tcp::socket>> accept_one() {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return {std::error_code(errno, asio::system_category()), std::nullopt};
    }
    tcp::socket socket(asio::make_strand(io));
    std::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return {ec, std::nullopt};
    }
    return {std::error_code(), std::move(socket)};
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, as_tuple(asio::use_awaitable));
      std::error_code ec = waited;
      std::optional<tcp::socket> accepted;
      if (!ec) std::tie(ec, accepted) = accept_one();
      if (ec) {
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        if (transient_accept_error(ec) || ec == asio::error::connection_aborted) {
          asio::steady_timer pause(io, 100ms);
          co_await pause.async_wait(as_tuple(asio::use_awaitable));
        }
        continue;
      }
      if (!accepted) continue;
      tcp::socket socket = std::move(*accepted);
      std::error_code peer_ec;
      const auto peer = socket.remote_endpoint(peer_ec);
      if (peer_ec || !peer.address().is_loopback()) continue;
      if (connections.fetch_add(1) >= kMaxConnections) {
        connections.fetch_sub(1);
        continue;
      }
      auto executor = socket.get_executor();
      asio::co_spawn(
          executor,
          [this, s = std::move(socket)]() mutable -> asio::awaitable<void> {
            co_await serve(std::move(s));
            connections.fetch_sub(1);
          },
          asio::detached);
    }
  }
};

StreamServer::StreamServer(std::unique_ptr<Impl> impl)
    : base_(impl->base), token_(impl->token), port_(impl->port), impl_(std::move(impl)) {}

MediaResult<std::unique_ptr<StreamServer>> StreamServer::start(BlobMediaService service) {
  auto impl = std::make_unique<Impl>(std::move(service));
  std::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  // The listening socket is close-on-exec from its creation: the web view's helper processes (and
  // any other program the process starts) never inherit it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(io_error(std::error_code(errno, asio::system_category())));
  impl->acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = impl->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(io_error(ec));
  impl->port = bound.port();
  impl->token = random_uuid_text();
  impl->base = "http://127.0.0.1:" + std::to_string(impl->port) + "/" + impl->token;
  impl->service.set_stream_base_url(impl->base);
  Impl* raw = impl.get();
  asio::co_spawn(raw->io, raw->accept_loop(), asio::detached);
  for (int i = 0; i < 2; ++i) raw->threads.emplace_back([raw] { raw->io.run(); });
  return std::unique_ptr<StreamServer>(new StreamServer(std::move(impl)));
}

bool StreamServer::stop(std::chrono::steady_clock::time_point until) {
  if (!impl_) return true;
  if (!impl_->stopped) {
    impl_->stopped = true;
    // The I/O threads only wait on sockets, timers and the blocking pool: they end at once.
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
    std::error_code ec;
    impl_->acceptor.close(ec);
  }
  if (impl_->drained_by(until)) {
    impl_->blocking.join();
    impl_.reset();
    return true;
  }
  // A BLOB read is stuck (a slow disk, a database that does not answer): the server is handed to a
  // thread of its own that ends it once the read returns, so the caller goes on at its deadline.
  std::thread([impl = std::move(impl_)] {
    impl->drained_by(std::chrono::steady_clock::time_point::max());
    impl->blocking.join();
  }).detach();
  return false;
}

StreamServer::~StreamServer() { stop(std::chrono::steady_clock::now() + kStopDeadline); }

const std::string& StreamServer::base_url() const { return base_; }
uint16_t StreamServer::port() const { return port_; }
const std::string& StreamServer::path_token() const { return token_; }

}  // namespace veldorn::media
