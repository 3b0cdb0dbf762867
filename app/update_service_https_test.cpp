// Tests: the HTTPS updater against a loopback HTTPS server started here, with a certificate authority,
// server certificates and Ed25519 signing keys all made by the test: a newer release is found,
// downloaded, verified and installed; every unsafe answer is refused with its status and text.
#include "app/shell/updater_https.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/shell/test_deb.hpp"
#include "app/shell/test_descriptors.hpp"
#include "app/shell/updater_debian.hpp"
#include "app/update_service.hpp"

namespace veldorn::shell {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "veldorn-updater-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void run(const std::string& command) { ASSERT_EQ(std::system(("(" + command + ") >/dev/null 2>&1").c_str()), 0) << command; }

// A certificate authority and server certificates signed by it, made with the openssl tool.
struct Pki {
  TempDir dir;
  std::string ca() const { return (dir.path / "ca.pem").string(); }
  void make_ca(const std::string& name) {
    run(fmt::format("cd {} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {}.key "
                    "-out {}.pem -subj '/CN=Vel Dorn test {}' -days 2 -addext basicConstraints=critical,CA:TRUE "
                    "-addext keyUsage=critical,keyCertSign",
                    dir.path.string(), name, name, name));
  }
  // A server certificate for `host` (an IP or DNS name) issued by CA `issuer`.
  std::pair<std::string, std::string> server(const std::string& name, const std::string& issuer, const std::string& san) {
    std::ofstream(dir.path / (name + ".ext")) << "subjectAltName=" << san << "\n";
    run(fmt::format("cd {0} && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {1}.key "
                    "-out {1}.csr -subj '/CN={1}' && openssl x509 -req -in {1}.csr -CA {2}.pem -CAkey {2}.key "
                    "-CAcreateserial -out {1}.pem -days 2 -extfile {1}.ext",
                    dir.path.string(), name, issuer));
    return {(dir.path / (name + ".pem")).string(), (dir.path / (name + ".key")).string()};
  }
};

inline constexpr uint64_t kUnannounced = UINT64_MAX;

struct Route {
  Route(std::string body = {}, int status = 200, std::optional<uint64_t> content_length = std::nullopt, bool stall = false)
      : body(std::move(body)), status(status), content_length(content_length), stall(stall) {}
  std::string body;
  int status;
  std::optional<uint64_t> content_length;  // announced; the body's size when absent, none at all when kUnannounced
  bool stall;                              // send the headers, then nothing until the server stops
};

// A loopback HTTPS server: one thread per connection, "Connection: close" answers.
class HttpsServer {
 public:
  HttpsServer(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~HttpsServer() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : connections_) t.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) connections_.emplace_back([this, client] { serve(client); });
    }
  }
  void serve(int client) {
    // A client that gives up closes its end; the server's writes must not end the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    timeval tv{2, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      size_t end = request.find(' ', 4);
      std::string path = request.starts_with("GET ") && end != std::string::npos ? request.substr(4, end - 4) : "";
      Route r;
      {
        std::lock_guard lock(mutex_);
        ++hits_[path];
        auto it = routes_.find(path);
        r = it != routes_.end() ? it->second : Route{"not found", 404};
      }
      uint64_t length = r.content_length.value_or(r.body.size());
      std::string head = fmt::format("HTTP/1.1 {} X\r\n{}Connection: close\r\n\r\n", r.status,
                                     length == kUnannounced ? "" : fmt::format("Content-Length: {}\r\n", length));
      SSL_write(ssl, head.data(), static_cast<int>(head.size()));
      if (r.stall) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        for (size_t at = 0; at < r.body.size(); at += 16384) {
          int n = static_cast<int>(std::min<size_t>(16384, r.body.size() - at));
          if (SSL_write(ssl, r.body.data() + at, n) <= 0) break;
        }
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    close(client);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

struct Keys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  Keys() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  std::string public_base64() const { return base64(pk, sizeof pk); }
  // The key as a minisign public key file (comment line, then "Ed", key id and key), in base64.
  std::string minisign_public_base64() const {
    unsigned char line[2 + 8 + crypto_sign_PUBLICKEYBYTES] = {'E', 'd', 1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(line + 10, pk, sizeof pk);
    const std::string file = "untrusted comment: minisign public key 0807060504030201\n" + base64(line, sizeof line) + "\n";
    return base64(reinterpret_cast<const unsigned char*>(file.data()), file.size());
  }
  std::vector<uint8_t> signature(const std::string& message) const {
    std::vector<uint8_t> sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return sig;
  }
  std::string sign(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return base64(sig, sizeof sig);
  }
  static std::string base64(const unsigned char* data, size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
  }
};

// A Debian package of version 0.7.0, large enough for several chunks.
std::string package_bytes() { return testing::deb_package("0.7.0"); }

nlohmann::json manifest(const std::string& version, const std::string& url, uint64_t size, const std::string& signature) {
  return {{"version", version},     {"notes", "Faster <script>alert(1)</script> queries"},
          {"pub_date", "2026-12-01T09:05:03.250+01:00"}, {"url", url}, {"size", size}, {"signature", signature}};
}

// Records the package manager's command instead of running it.
struct FakeRunner {
  std::vector<std::vector<std::string>> calls;
  int status = 0;
  CommandRunner runner() {
    return [this](const std::vector<std::string>& argv) -> std::expected<int, std::string> {
      calls.push_back(argv);
      return status;
    };
  }
};

class HttpsUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki.make_ca("ca");
    auto [cert, key] = pki.server("server", "ca", "IP:127.0.0.1,DNS:localhost");
    server = std::make_unique<HttpsServer>(cert, key);
    server->route("/pkg.deb", {package});
    server->route("/latest.json", {manifest("0.7.0", server->url("/pkg.deb"), package.size(), keys.sign(package)).dump()});
  }
  HttpsUpdaterConfig config(const std::string& endpoint) {
    HttpsUpdaterConfig c;
    c.endpoint = endpoint;
    c.public_key_base64 = keys.minisign_public_base64();
    c.current_version = "0.6.0";
    c.ca_file = pki.ca();
    c.stall_timeout = std::chrono::seconds(1);
    c.connect_timeout = std::chrono::seconds(5);
    return c;
  }
  std::unique_ptr<ShellUpdater> updater(HttpsUpdaterConfig c) {
    auto installer = std::make_shared<DebianInstaller>(
        DebianInstallerConfig{(downloads.path / "updates").string(), "/usr/bin/pkexec", "/usr/bin/apt-get", runner.runner()});
    return std::make_unique<ShellUpdater>([c, installer] { return make_https_updater(c, installer); },
                                          [this](const std::string&, const nlohmann::json& p) { events.push_back(p); });
  }

  Pki pki;
  Keys keys;
  std::string package = package_bytes();
  std::unique_ptr<HttpsServer> server;
  TempDir downloads;
  FakeRunner runner;
  std::vector<nlohmann::json> events;
};

TEST_F(HttpsUpdaterTest, FindsDownloadsVerifiesAndInstallsANewerRelease) {
  auto u = updater(config(server->url("/latest.json")));
  auto found = u->check_for_update("0.6.0");
  ASSERT_EQ(found.state, services::UpdateState::Available) << found.message.value_or("");
  EXPECT_EQ(found.available_version, "0.7.0");
  EXPECT_EQ(found.notes, "Faster <script>alert(1)</script> queries");
  EXPECT_EQ(found.pub_date, "2026-12-01 9:05:03.25 +01:00:00");
  auto downloaded = u->download_update("0.6.0");
  ASSERT_EQ(downloaded.state, services::UpdateState::Downloaded) << downloaded.message.value_or("");
  EXPECT_EQ(downloaded.downloaded_bytes, package.size());
  // Progress events arrived for the chunks, ending at 100.
  ASSERT_GT(events.size(), 4u);
  EXPECT_EQ(events[events.size() - 2]["progress_percent"], 100);
  EXPECT_EQ(events[events.size() - 2]["content_length"], package.size());

  auto installed = u->install_update("0.6.0");
  EXPECT_EQ(installed.state, services::UpdateInstallState::RestartRequired) << installed.message.value_or("");
  fs::path saved = downloads.path / "updates" / "vel-dorn_0.7.0.deb";
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0],
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/apt-get", "install", "--yes", saved.string()}));
  std::ifstream in(saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package);  // exactly the verified bytes
  EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(saved.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(HttpsUpdaterTest, RefusesUnsafeReleases) {
  Keys other;
  std::string url = server->url("/pkg.deb");
  std::string truncated = package.substr(0, 1000);
  // Signed packages that are not the release the manifest announces.
  const std::string older = testing::deb_package("0.5.0"), script = "#!/bin/sh\nrm -rf ~\n";
  ASSERT_FALSE(older.empty());
  struct Case {
    const char* name;
    nlohmann::json manifest;
    std::optional<Route> package;              // what /pkg.deb serves instead
    services::UpdateState check_state;         // after the check
    std::string message;                       // of the check when it fails, else of the download
  } cases[] = {
      {"bad signature", manifest("0.7.0", url, package.size(), keys.sign(package + "x")), std::nullopt,
       services::UpdateState::Available, "The update package signature does not match the configured public key."},
      {"another key", manifest("0.7.0", url, package.size(), other.sign(package)), std::nullopt,
       services::UpdateState::Available, "The update package signature does not match the configured public key."},
      {"truncated", manifest("0.7.0", url, package.size(), keys.sign(package)), Route{truncated},
       services::UpdateState::Available, fmt::format("The update package is incomplete: received 1000 of {} bytes.", package.size())},
      {"cut off", manifest("0.7.0", url, package.size(), keys.sign(package)), Route{truncated, 200, package.size()},
       services::UpdateState::Available, "Could not reach the update server:"},
      {"oversized", manifest("0.7.0", url, 1000, keys.sign(truncated)), std::nullopt, services::UpdateState::Available,
       "The update package is larger than the 1000 bytes the manifest announced."},
      {"oversized, unannounced", manifest("0.7.0", url, 1000, keys.sign(truncated)),
       Route{package, 200, kUnannounced}, services::UpdateState::Available,
       "The update package is larger than the 1000 bytes the manifest announced."},
      {"too large to allow", manifest("0.7.0", url, 600ull << 20, keys.sign(package)), std::nullopt,
       services::UpdateState::Failed, "The update package is larger than the 536870912 bytes allowed."},
      {"downgrade", manifest("0.5.9", url, package.size(), keys.sign(package)), std::nullopt,
       services::UpdateState::Current, "Vel Dorn is up to date."},
      {"same version", manifest("0.6.0", url, package.size(), keys.sign(package)), std::nullopt,
       services::UpdateState::Current, "Vel Dorn is up to date."},
      {"pre-release of the running version", manifest("0.6.0-rc.1", url, package.size(), keys.sign(package)),
       std::nullopt, services::UpdateState::Current, "Vel Dorn is up to date."},
      {"plain HTTP package", manifest("0.7.0", "http://127.0.0.1:1/pkg.deb", package.size(), keys.sign(package)),
       std::nullopt, services::UpdateState::Failed,
       "Updates are downloaded over HTTPS only; refused http://127.0.0.1:1/pkg.deb."},
      {"signature not base64", manifest("0.7.0", url, package.size(), "not a signature"), std::nullopt,
       services::UpdateState::Failed, "The update manifest is not valid: \"signature\" is not a base64 Ed25519 signature."},
      {"not a version", manifest("seven", url, package.size(), keys.sign(package)), std::nullopt,
       services::UpdateState::Failed, "The update manifest is not valid: \"version\" is not a version number."},
      {"older signed package under a newer version", manifest("0.7.0", url, older.size(), keys.sign(older)),
       Route{older}, services::UpdateState::Available,
       "The update package is version 0.5.0, but the update manifest announced 0.7.0."},
      {"signed package of another version", manifest("0.8.0", url, package.size(), keys.sign(package)), std::nullopt,
       services::UpdateState::Available, "The update package is version 0.7.0, but the update manifest announced 0.8.0."},
      {"signed file that is no package", manifest("0.7.0", url, script.size(), keys.sign(script)), Route{script},
       services::UpdateState::Available, "The update package cannot be installed: it is not a Debian package."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->route("/latest.json", {c.manifest.dump()});
    server->route("/pkg.deb", c.package.value_or(Route{package}));
    auto u = updater(config(server->url("/latest.json")));
    int before = server->hits("/pkg.deb");
    auto checked = u->check_for_update("0.6.0");
    EXPECT_EQ(checked.state, c.check_state) << checked.message.value_or("");
    if (c.check_state != services::UpdateState::Available) {
      EXPECT_EQ(checked.message, c.message);
      EXPECT_EQ(u->download_update("0.6.0").state, c.check_state);  // nothing to download
      EXPECT_EQ(server->hits("/pkg.deb"), before);
      continue;
    }
    auto downloaded = u->download_update("0.6.0");
    EXPECT_EQ(downloaded.state, services::UpdateState::Failed);
    EXPECT_TRUE(downloaded.message.value_or("").starts_with(c.message)) << downloaded.message.value_or("");
    // Nothing unverified is ever installed.
    EXPECT_EQ(u->install_update("0.6.0").message, "Download an update before applying it.");
    EXPECT_TRUE(runner.calls.empty());
  }
}

// Install checks the package again, whatever the download found: a package that is not the announced
// release, or not newer than the running program, never reaches the package manager.
TEST_F(HttpsUpdaterTest, InstallChecksThePackagesOwnVersion) {
  auto installer = std::make_shared<DebianInstaller>(
      DebianInstallerConfig{(downloads.path / "updates").string(), "/usr/bin/pkexec", "/usr/bin/apt-get", runner.runner()});
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(package.data()), package.size());
  auto record = [&](const std::string& version) {
    UpdateRecord r;
    r.version = version;
    r.signature = keys.signature(package);
    return r;
  };
  struct Case {
    const char* running;
    const char* announced;
    std::string message;  // empty: installed
  } cases[] = {
      {"0.6.0", "0.8.0", "The update package is version 0.7.0, but the update manifest announced 0.8.0."},
      {"0.7.0", "0.7.0", "The update package's version 0.7.0 is not newer than the running version 0.7.0."},
      {"0.8.0", "0.7.0", "The update package's version 0.7.0 is not newer than the running version 0.8.0."},
      {"0.6.0", "0.7.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running);
    HttpsUpdaterConfig cfg = config(server->url("/latest.json"));
    cfg.current_version = c.running;
    auto plugin = make_https_updater(cfg, installer);
    ASSERT_TRUE(plugin.has_value()) << plugin.error();
    auto done = (*plugin)->install(record(c.announced), bytes);
    EXPECT_EQ(done.has_value() ? std::string() : done.error(), c.message);
    EXPECT_EQ(runner.calls.size(), c.message.empty() ? 1u : 0u);
  }
}

// The inodes of this process's TCP sockets.
std::set<std::string> tcp_socket_inodes() {
  std::set<std::string> out;
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 10 && fields >> field; ++i) {
    }
    out.insert("socket:[" + field + "]");
  }
  return out;
}

// A program the process starts while a download runs (the web view's helpers, the package manager)
// does not inherit the connection to the update server.
TEST_F(HttpsUpdaterTest, StartedProgramsDoNotInheritTheTransfer) {
  server->route("/pkg.deb", Route{package, 200, std::nullopt, true});  // the headers, then nothing
  auto u = updater(config(server->url("/latest.json")));
  ASSERT_EQ(u->check_for_update("0.6.0").state, services::UpdateState::Available);
  const auto before = testing::own_descriptors();
  std::thread downloading([&] { u->download_update("0.6.0"); });
  std::map<int, std::string> sockets;
  for (int i = 0; i < 1000 && server->hits("/pkg.deb") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::set<std::string> tcp = tcp_socket_inodes();
  for (const auto& [fd, target] : testing::own_descriptors())
    if (tcp.contains(target) && (!before.contains(fd) || before.at(fd) != target)) sockets[fd] = target;
  const std::set<std::string> inherited = testing::descriptors_a_child_inherits();
  downloading.join();
  ASSERT_FALSE(sockets.empty());
  for (const auto& [fd, target] : sockets) EXPECT_FALSE(inherited.contains(target)) << fd << " -> " << target;
}

TEST_F(HttpsUpdaterTest, RefusesUnsafeServers) {
  Pki elsewhere;
  elsewhere.make_ca("other");
  auto [untrusted_cert, untrusted_key] = elsewhere.server("untrusted", "other", "IP:127.0.0.1,DNS:localhost");
  auto [misnamed_cert, misnamed_key] = pki.server("misnamed", "ca", "DNS:updates.example.org");
  HttpsServer untrusted(untrusted_cert, untrusted_key), misnamed(misnamed_cert, misnamed_key);
  std::string big(70000, ' ');
  server->route("/big.json", {"{\"version\": \"0.7.0\"}" + big});
  server->route("/stall.json", {"", 200, 100, true});
  server->route("/gone.json", {"gone", 404});
  struct Case {
    std::string endpoint;
    std::string message;  // the status message starts with it
  } cases[] = {
      {"http://127.0.0.1:1/latest.json", "Updates are downloaded over HTTPS only; refused http://127.0.0.1:1/latest.json."},
      {untrusted.url("/latest.json"), "Could not reach the update server: SSL certificate problem"},
      {misnamed.url("/latest.json"), "Could not reach the update server: SSL: no alternative certificate subject name"},
      {server->url("/stall.json"), "The update server stopped responding."},
      {server->url("/big.json"), "The update manifest is larger than 65536 bytes."},
      {server->url("/gone.json"), "The update server answered with HTTP status 404."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto u = updater(config(c.endpoint));
    auto checked = u->check_for_update("0.6.0");
    EXPECT_EQ(checked.state, services::UpdateState::Failed);
    EXPECT_TRUE(checked.message.value_or("").starts_with(c.message)) << checked.message.value_or("");
    EXPECT_EQ(checked.available_version, std::nullopt);
  }
  EXPECT_EQ(untrusted.hits("/latest.json") + misnamed.hits("/latest.json"), 0);  // no request was sent
}

// The key is accepted as a minisign public key file or as the bare key; anything else is refused.
TEST(HttpsUpdater, PublicKeyForms) {
  Keys keys;
  const std::vector<uint8_t> want(keys.pk, keys.pk + sizeof keys.pk);
  EXPECT_EQ(update_public_key(keys.minisign_public_base64()), want);
  EXPECT_EQ(update_public_key(keys.public_base64()), want);
  auto file = [](const std::string& text) {
    return Keys::base64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  };
  unsigned char line[42] = {'E', 'd'};
  std::memcpy(line + 10, keys.pk, sizeof keys.pk);
  const std::string key_line = Keys::base64(line, sizeof line);
  line[1] = 'D';
  const std::string other_algorithm = Keys::base64(line, sizeof line);
  EXPECT_EQ(update_public_key(file("untrusted comment: k\r\n" + key_line)), want);
  for (const std::string& bad : {file(key_line), file("comment: k\n" + key_line + "\n"),
                                 file("untrusted comment: k\n" + other_algorithm + "\n"),
                                 file("untrusted comment: k\n" + key_line.substr(4) + "\n"),
                                 file("untrusted comment: k\n" + key_line + "\n" + key_line + "\n"), key_line})
    EXPECT_EQ(update_public_key(bad), std::nullopt) << bad;
}

TEST(HttpsUpdater, AKeyThatIsNotAnEd25519KeyMakesEveryCheckFail) {
  for (const std::string& key : std::vector<std::string>{"", "c2hvcnQ=", std::string(44, '*')}) {
    HttpsUpdaterConfig c;
    c.endpoint = "https://127.0.0.1:1/latest.json";
    c.public_key_base64 = key;
    c.current_version = "0.6.0";
    auto plugin = make_https_updater(c, nullptr);
    ASSERT_FALSE(plugin.has_value()) << key;
    ShellUpdater u([c] { return make_https_updater(c, nullptr); }, nullptr);
    EXPECT_EQ(u.check_for_update("0.6.0").message, "The update public key of this build is not a base64 Ed25519 key.");
  }
}

TEST(HttpsUpdater, VersionOrder) {
  struct Case {
    const char *a, *b;
    std::optional<int> order;
  } cases[] = {
      {"0.7.0", "0.6.0", 1},        {"0.6.0", "0.6.0", 0},           {"0.5.10", "0.5.9", 1},
      {"1.0.0", "0.99.99", 1},      {"0.6.0-rc.1", "0.6.0", -1},     {"0.6.0-rc.2", "0.6.0-rc.10", -1},
      {"0.6.0-alpha", "0.6.0-1", 1}, {"0.6.0-rc.1.1", "0.6.0-rc.1", 1}, {"0.6.0+build.5", "0.6.0", 0},
      {"0.6", "0.6.0", std::nullopt}, {"01.0.0", "1.0.0", std::nullopt}, {"0.6.0-", "0.6.0", std::nullopt},
      {"0.6.x", "0.6.0", std::nullopt}, {"99999999999999999999.0.0", "0.6.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(HttpsUpdater, PublicationDateText) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"2026-12-01T09:05:03Z", "2026-12-01 9:05:03.0 +00:00:00"},
      {"2026-12-01T19:05:03.250-05:30", "2026-12-01 19:05:03.25 -05:30:00"},
      {"2026-12-01t00:00:00.000000001+00:00", "2026-12-01 0:00:00.000000001 +00:00:00"},
      {"2026-12-01 09:05:03.000Z", "2026-12-01 9:05:03.0 +00:00:00"},
      {"2026-13-01T09:05:03Z", std::nullopt},
      {"2026-12-01T09:05:03", std::nullopt},
      {"2026-12-01T09:05:03.Z", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pub_date_text(c.in), c.out) << c.in;
}

TEST(DebianInstaller, NeverInstallsSilently) {
  TempDir dir;
  UpdateRecord record;
  record.version = "0.7.0/../../evil";
  std::string bytes = package_bytes();
  std::span<const uint8_t> package(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::string saved = (dir.path / "u" / "vel-dorn_0.7.0_.._.._evil.deb").string();
  struct Case {
    std::optional<std::string> pkexec;
    int status;
    std::string message;  // empty: installed
  } cases[] = {
      {std::nullopt, 0,
       "Vel Dorn cannot install system packages by itself. The verified update was saved to " + saved +
           "; install it with \"sudo apt install " + saved + "\", then restart Vel Dorn."},
      {"/usr/bin/pkexec", 126,
       "Installing the update was not authorised. The verified update was saved to " + saved +
           "; install it with \"sudo apt install " + saved + "\", then restart Vel Dorn."},
      {"/usr/bin/pkexec", 100,
       "The package manager could not install the update (exit status 100). The verified update was saved to " + saved +
           "."},
      {"/usr/bin/pkexec", 0, ""},
  };
  for (const Case& c : cases) {
    FakeRunner runner;
    runner.status = c.status;
    DebianInstaller installer({(dir.path / "u").string(), c.pkexec, "/usr/bin/apt-get", runner.runner()});
    auto done = installer.install(record, package);
    EXPECT_EQ(done.has_value() ? std::string() : done.error(), c.message);
    EXPECT_EQ(runner.calls.size(), c.pkexec ? 1u : 0u);  // only ever through the authentication dialog
    EXPECT_TRUE(fs::exists(saved));
  }
  // Not a Debian package: refused before anything is written.
  FakeRunner runner;
  DebianInstaller installer({(dir.path / "v").string(), "/usr/bin/pkexec", "/usr/bin/apt-get", runner.runner()});
  std::string text = "#!/bin/sh\nrm -rf ~\n";
  EXPECT_EQ(installer.install(record, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).error(),
            "The update package is not a Debian package.");
  EXPECT_FALSE(fs::exists(dir.path / "v"));
  EXPECT_TRUE(runner.calls.empty());
}

}  // namespace
}  // namespace veldorn::shell
