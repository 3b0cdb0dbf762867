// Tests: the loopback stream server answering raw HTTP requests over real sockets (ranges, bad
// ranges, HEAD, OPTIONS, wrong token, wrong Host, oversized and slow heads, methods), with exact
// statuses and headers, and the pure parsers of the request head, ranges and path tokens.
#include "app/media/stream_server.hpp"
#include "app/media/test_blobs.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/sessions/test_support.hpp"
#include "app/shell/test_descriptors.hpp"

namespace veldorn::media {
namespace {

namespace dt = database::table;
using Bytes = std::vector<uint8_t>;
using testing::put_blob;

TEST(StreamRanges, Selection) {
  struct Case {
    std::optional<std::string> header;
    uint64_t total;
    std::string expected;  // "start+length partial" or "none"
  } cases[] = {
      {std::nullopt, 1'000'000, "0+1000000 whole"},
      {std::nullopt, 5'000'000, "0+5000000 whole"},
      {std::nullopt, 0, "none"},
      {"bytes=0-", 5'000'000, "0+2097152 partial"},
      {"bytes=-500", 100, "0+100 partial"},
      {"bytes=10-19", 100, "10+10 partial"},
      {"bytes=90-1000", 100, "90+10 partial"},
      {"bytes=+5-+6", 100, "5+2 partial"},
      {"bytes=10-5", 100, "none"},
      {"bytes=100-", 100, "none"},
      {"bytes=0-1,4-5", 100, "none"},
      {"Bytes=0-1", 100, "none"},
      {"bytes=-0", 100, "none"},
      {"bytes=-1-2", 100, "none"},
      {"bytes=18446744073709551616-", 100, "none"},
      {"bytes=5", 100, "none"},
  };
  for (const auto& c : cases) {
    auto r = parse_blob_media_http_range(c.header, c.total);
    std::string got = r ? std::to_string(r->start) + "+" + std::to_string(r->length) + (r->partial ? " partial" : " whole")
                        : "none";
    EXPECT_EQ(got, c.expected) << c.header.value_or("(no header)");
  }
}

TEST(StreamRequests, HeadAndTokens) {
  auto head = parse_stream_request_head("GET /a/b/c?x=1 HTTP/1.1\r\nrange:bytes=0-9\r\nRange: bytes=5-\r\nHost: h\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->path, "/a/b/c");
  EXPECT_EQ(head->range, "bytes=0-9");
  EXPECT_EQ(head->host, "h");
  EXPECT_FALSE(parse_stream_request_head("GET /a/b/c HTTP/1.1\r\nRange : bytes=0-9\r\n")->range);
  for (std::string_view bad : {"GET /a\r\n", "GET /a HTTP/2\r\n", "GET /a b HTTP/1.1\r\n", "GET /\xff HTTP/1.1\r\n"})
    EXPECT_FALSE(parse_stream_request_head(bad)) << bad;
  const std::string tok = "0f0e0d0c-0b0a-4908-8706-050403020100";
  EXPECT_EQ(stream_tokens("//" + tok + "//s-1/r_2/", tok), (std::pair<std::string, std::string>{"s-1", "r_2"}));
  for (const std::string& path : std::vector<std::string>{"/x/s/r", "/" + tok + "/s", "/" + tok + "/s/r/4", "/" + tok + "/" + std::string(129, 'a') + "/r",
                           "/" + tok + "/s.1/r"})
    EXPECT_FALSE(stream_tokens(path, tok)) << path;
}

Bytes mp4(size_t total) {
  std::string head("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24);
  Bytes b(head.begin(), head.end());
  for (size_t i = b.size(); i < total; ++i) b.push_back(static_cast<uint8_t>(i * 13 + (i >> 9)));
  return b;
}

struct Response {
  std::string status_line;
  std::map<std::string, std::string> headers;
  std::string body;
  bool closed_without_answer = false;
};

class StreamServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.file("media.db");
    sessions::testing::sqlite_exec(db, "CREATE TABLE media(id INTEGER PRIMARY KEY, b BLOB)");
    put_blob(db, 1, video);
    put_blob(db, 2, small);
    put_blob(db, 3, image);
    sessions::SavedConnection c;
    c.id = "conn";
    c.display_name = "media";
    c.local_path = db;
    auto opened = sessions::block_on(manager.open_or_get_session(c, std::nullopt));
    ASSERT_TRUE(opened);
    session = opened->summary.session_id;
    service.emplace(manager, [] { return persistence::PResult<persistence::AppDbConnection>(
                                      std::unexpected(persistence::PersistenceError::database("none"))); });
    auto started = StreamServer::start(*service);
    ASSERT_TRUE(started) << started.error().display();
    server = std::move(*started);
    video_token = token(1, video);
    small_token = token(2, small);
  }

  std::string token(int64_t id, const Bytes& b) {
    auto r = service->probe({session, TableRef{std::nullopt, "media"}, "b",
                             RowIdentityValue{dt::RowIdentityIntegerPrimaryKey{"id", id}},
                             BlobMediaExpectedRevisionDto{b.size(), hex_encode(std::span(b).first(std::min<size_t>(32, b.size())))}});
    EXPECT_TRUE(r && r->revision_token);
    return r && r->revision_token ? *r->revision_token : "";
  }

  std::string path_of(const std::string& tok) const { return "/" + server->path_token() + "/" + session + "/" + tok; }
  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

  int connect_socket() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // Sends `raw` and reads until the server closes.
  Response send(const std::string& raw) const {
    int fd = connect_socket();
    EXPECT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    std::string in;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
    ::close(fd);
    Response r;
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
      r.closed_without_answer = in.empty();
      return r;
    }
    size_t pos = in.find("\r\n");
    r.status_line = in.substr(0, pos);
    while (pos < end) {
      const size_t next = in.find("\r\n", pos + 2);
      const std::string line = in.substr(pos + 2, next - pos - 2);
      const size_t colon = line.find(": ");
      if (colon != std::string::npos) r.headers[line.substr(0, colon)] = line.substr(colon + 2);
      pos = next;
    }
    r.body = in.substr(end + 4);
    return r;
  }

  std::string request(const std::string& method, const std::string& path, const std::string& extra = "") const {
    return method + " " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n";
  }

  sessions::testing::TempDir dir;
  std::string db;
  Bytes video = mp4(5'000'000);
  Bytes small = mp4(1000);
  Bytes image = [] {
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0", 29);
    return Bytes(png.begin(), png.end());
  }();
  sessions::DatabaseSessionManager manager;
  std::string session;
  std::optional<BlobMediaService> service;
  std::unique_ptr<StreamServer> server;
  std::string video_token, small_token;
};

// Nothing the server or a session opens leaks into a program the process starts (the web view's
// helper processes among them): the listening socket, an accepted connection and the database's
// files are all close-on-exec.
TEST_F(StreamServerTest, StartedProgramsInheritNoDescriptorOfTheServerOrTheDatabase) {
  const auto before = shell::testing::own_descriptors();
  const std::string other_db = dir.file("other.db");
  sessions::testing::sqlite_exec(other_db, "CREATE TABLE t(a)");
  sessions::SavedConnection c;
  c.id = "other";
  c.display_name = "other";
  c.local_path = other_db;
  auto opened = sessions::block_on(manager.open_or_get_session(c, std::nullopt));
  ASSERT_TRUE(opened);
  auto second = StreamServer::start(*service);
  ASSERT_TRUE(second) << second.error().display();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((*second)->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The process's new descriptors, once the server holds the accepted connection.
  std::map<int, std::string> opened_now;
  auto sockets = [&] {
    opened_now.clear();
    for (const auto& [fd, target] : shell::testing::own_descriptors())
      if (fd != client && (!before.contains(fd) || before.at(fd) != target)) opened_now[fd] = target;
    return std::count_if(opened_now.begin(), opened_now.end(), [](const auto& e) { return e.second.starts_with("socket:"); });
  };
  for (int i = 0; i < 1000 && sockets() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(sockets(), 2) << "the listener and the accepted connection";
  ASSERT_TRUE(std::any_of(opened_now.begin(), opened_now.end(), [](const auto& e) { return e.second.ends_with("other.db"); }));
  const std::set<std::string> inherited = shell::testing::descriptors_a_child_inherits();
  ASSERT_FALSE(inherited.empty());  // the child's standard streams at least
  for (const auto& [fd, target] : opened_now) EXPECT_FALSE(inherited.contains(target)) << fd << " -> " << target;
  ::close(client);
}

TEST_F(StreamServerTest, RequestTable) {
  auto range = [](const std::string& r) { return "Range: " + r + "\r\n"; };
  struct Case {
    const char* name;
    std::string raw;
    std::string status;
    std::map<std::string, std::string> headers;  // checked exactly when present; "-" means absent
    size_t body;
  } cases[] = {
      {"whole small video", request("GET", path_of(small_token)), "HTTP/1.1 200 OK",
       {{"Content-Type", "video/mp4"}, {"Content-Length", "1000"}, {"Content-Range", "-"},
        {"Access-Control-Allow-Origin", "app://localhost"}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}},
       1000},
      {"whole large video without a range", request("GET", path_of(video_token)), "HTTP/1.1 200 OK",
       {{"Content-Length", "5000000"}, {"Content-Range", "-"}}, 5'000'000},
      {"open range", request("GET", path_of(video_token), range("bytes=0-")), "HTTP/1.1 206 Partial Content",
       {{"Content-Range", "bytes 0-2097151/5000000"}, {"Content-Length", "2097152"}}, 2'097'152},
      {"suffix", request("GET", path_of(small_token), range("bytes=-500")), "HTTP/1.1 206 Partial Content",
       {{"Content-Range", "bytes 500-999/1000"}}, 500},
      {"lower-case header", request("GET", path_of(small_token), "range:bytes=0-9\r\n"), "HTTP/1.1 206 Partial Content",
       {{"Content-Range", "bytes 0-9/1000"}}, 10},
      {"reversed range", request("GET", path_of(small_token), range("bytes=10-5")), "HTTP/1.1 416 Range Not Satisfiable",
       {{"Content-Range", "bytes */1000"}, {"Content-Length", "0"}, {"Content-Type", "-"}, {"Access-Control-Allow-Origin", "-"}}, 0},
      {"two ranges", request("GET", path_of(small_token), range("bytes=0-1,4-5")), "HTTP/1.1 416 Range Not Satisfiable",
       {{"Content-Range", "bytes */1000"}}, 0},
      {"HEAD ignores the range", request("HEAD", path_of(video_token), range("bytes=0-9")), "HTTP/1.1 200 OK",
       {{"Content-Length", "5000000"}, {"Content-Type", "video/mp4"}}, 0},
      {"OPTIONS anywhere", request("OPTIONS", "/anything"), "HTTP/1.1 204 No Content",
       {{"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"}, {"Access-Control-Allow-Origin", "app://localhost"}}, 0},
      {"POST", request("POST", path_of(small_token)), "HTTP/1.1 405 Method Not Allowed",
       {{"Content-Type", "text/plain"}, {"Content-Length", "0"}, {"Access-Control-Allow-Origin", "-"}}, 0},
      {"wrong path token", request("GET", "/" + std::string(36, 'a') + "/" + session + "/" + small_token),
       "HTTP/1.1 404 Not Found", {{"Content-Length", "0"}}, 0},
      {"unknown revision token", request("GET", path_of("nope")), "HTTP/1.1 404 Not Found", {}, 0},
      {"image probe", request("GET", path_of(token(3, image))), "HTTP/1.1 404 Not Found", {}, 0},
      {"wrong Host", "GET " + path_of(small_token) + " HTTP/1.1\r\nHost: evil.example:80\r\n\r\n",
       "HTTP/1.1 400 Bad Request", {}, 0},
      {"no Host", "GET " + path_of(small_token) + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, 0},
      {"HTTP/2 version", "GET " + path_of(small_token) + " HTTP/2\r\nHost: " + host() + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", {}, 0},
      {"oversized head", request("GET", path_of(small_token), "X-Pad: " + std::string(20'000, 'x') + "\r\n"),
       "HTTP/1.1 400 Bad Request", {}, 0},
  };
  for (const auto& c : cases) {
    Response r = send(c.raw);
    EXPECT_EQ(r.status_line, c.status) << c.name;
    for (const auto& [k, v] : c.headers) {
      if (v == "-")
        EXPECT_FALSE(r.headers.contains(k)) << c.name << ": " << k;
      else
        EXPECT_EQ(r.headers[k], v) << c.name << ": " << k;
    }
    EXPECT_EQ(r.body.size(), c.body) << c.name;
  }
  // The bytes are the BLOB's.
  Response part = send(request("GET", path_of(video_token), range("bytes=4000000-4000009")));
  EXPECT_EQ(part.body, std::string(video.begin() + 4'000'000, video.begin() + 4'000'010));
  Response whole = send(request("GET", path_of(video_token)));
  EXPECT_TRUE(whole.body == std::string(video.begin(), video.end()));
}

TEST_F(StreamServerTest, ChangedCellsClosedSessionsAndSlowClients) {
  // A client that never finishes its head gets 400 after the time-out, and others are served meanwhile.
  int slow = connect_socket();
  ASSERT_EQ(::write(slow, "GET / HTTP/1.1\r\n", 16), 16);
  EXPECT_EQ(send(request("GET", path_of(small_token))).status_line, "HTTP/1.1 200 OK");
  std::string in;
  char buf[1024];
  for (ssize_t n; (n = ::read(slow, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(slow);
  EXPECT_TRUE(in.starts_with("HTTP/1.1 400 Bad Request\r\n")) << in;

  Bytes changed = small;
  changed[900] ^= 1;
  put_blob(manager, session, 2, changed);
  EXPECT_EQ(send(request("GET", path_of(small_token), "Range: bytes=0-9\r\n")).status_line, "HTTP/1.1 404 Not Found");
  service->suspend_window(session);
  EXPECT_EQ(send(request("HEAD", path_of(video_token))).status_line, "HTTP/1.1 404 Not Found");
}

// Holds every timed BLOB read at its end (the read is done, its locks are held) while armed: a
// read that does not come back, as on a database that stopped answering.
class StuckReads final : public sessions::DatabaseLatencyObserver {
 public:
  void record_latency(sessions::DatabaseLatencyObservation o) override {
    std::unique_lock lock(mutex_);
    if (!armed_ || o.family != "other") return;
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !armed_; });
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void wait_until_stuck() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return entered_ > 0; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool armed_ = false;
  int entered_ = 0;
};

TEST_F(StreamServerTest, AStuckReadNeverHoldsExitPastItsDeadline) {
  ASSERT_TRUE(service->initialize_cache(dir.path() / "cache"));
  const std::filesystem::path root = service->cache_root();
  auto stuck = std::make_shared<StuckReads>();
  manager.set_latency_observer(stuck);
  stuck->arm();
  Response answer;
  std::thread client([&] { answer = send(request("GET", path_of(video_token), "Range: bytes=0-9\r\n")); });
  stuck->wait_until_stuck();
  // Both exit steps give up at their deadline while the read is still stuck.
  EXPECT_FALSE(server->stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  EXPECT_FALSE(service->cleanup_all(std::chrono::milliseconds(200)));
  EXPECT_TRUE(std::filesystem::exists(root));
  stuck->release();
  client.join();
  EXPECT_TRUE(answer.closed_without_answer);
  // Once the read came back, the clean-up finishes and no new read starts.
  EXPECT_TRUE(service->cleanup_all(std::chrono::milliseconds(10'000)));
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_FALSE(service->read_stream_range(session, video_token, 0, 10));
}

TEST_F(StreamServerTest, ExitWaitsForAReadInFlight) {
  ASSERT_TRUE(service->initialize_cache(dir.path() / "cache"));
  const std::filesystem::path root = service->cache_root();
  auto stuck = std::make_shared<StuckReads>();
  manager.set_latency_observer(stuck);
  stuck->arm();
  MediaResult<BlobMediaStreamChunk> chunk = std::unexpected(BackendError(BackendError::Window{"not read"}));
  std::thread reader([&] { chunk = service->read_stream_range(session, video_token, 5, 10); });
  stuck->wait_until_stuck();
  std::atomic<bool> cleaned{false};
  std::thread exiting([&] { cleaned = service->cleanup_all(std::chrono::milliseconds(60'000)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(std::filesystem::exists(root)) << "the clean-up did not wait for the read";
  stuck->release();
  reader.join();
  exiting.join();
  ASSERT_TRUE(chunk) << chunk.error().display();
  EXPECT_EQ(chunk->bytes, Bytes(video.begin() + 5, video.begin() + 15));
  EXPECT_TRUE(cleaned.load());
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace veldorn::media
