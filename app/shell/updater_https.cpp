// HTTPS manifest and package transfer (libcurl), Ed25519 verification (libsodium).
#include "app/shell/updater_https.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>

#include <charconv>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/shell/deb_package.hpp"

namespace veldorn::shell {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) std::abort();  // libsodium cannot run without its setup
  });
}

bool is_https(std::string_view url) {
  static constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (static_cast<char>(url[i] | 0x20) != scheme[i] && url[i] != scheme[i]) return false;
  return true;
}

std::optional<std::vector<uint8_t>> base64_bytes(std::string_view text, size_t expected) {
  std::vector<uint8_t> out(expected + 3);
  size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \n\r\t", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != expected)
    return std::nullopt;
  out.resize(length);
  return out;
}

struct Transfer {
  uint64_t limit = 0;
  std::vector<uint8_t> body;
  bool over_limit = false;
  CURL* curl = nullptr;
  const ChunkCallback* on_chunk = nullptr;
};

size_t on_write(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body.size() + n > t->limit) {
    t->over_limit = true;
    return 0;  // ends the transfer
  }
  t->body.insert(t->body.end(), data, data + n);
  if (t->on_chunk != nullptr && *t->on_chunk) {
    curl_off_t announced = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    (*t->on_chunk)(n, announced >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(announced)) : std::nullopt);
  }
  return n;
}

// The transfer's sockets are close-on-exec from their creation, so the package manager (or any other
// program the process starts) never inherits a connection to the update server.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A peer that closes the connection makes the TLS layer's next write raise SIGPIPE, which would end
// the program; the signal is held back on this thread during a transfer and dropped afterwards.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};

class HttpsUpdater final : public UpdaterPlugin {
 public:
  HttpsUpdater(HttpsUpdaterConfig config, std::vector<uint8_t> key, std::shared_ptr<PackageInstaller> installer)
      : config_(std::move(config)), key_(std::move(key)), installer_(std::move(installer)) {}

  std::expected<std::optional<UpdateRecord>, std::string> check() override {
    Transfer t;
    t.limit = config_.max_manifest_bytes;
    if (auto fetched = fetch(config_.endpoint, t); !fetched) return std::unexpected(fetched.error());
    if (t.over_limit) return std::unexpected(fmt::format("The update manifest is larger than {} bytes.", t.limit));
    return parse_manifest(t.body);
  }

  std::expected<std::vector<uint8_t>, std::string> download(const UpdateRecord& record,
                                                            const ChunkCallback& on_chunk) override {
    Transfer t;
    t.limit = record.package_size;
    t.on_chunk = &on_chunk;
    if (auto fetched = fetch(record.package_url, t); !fetched) return std::unexpected(fetched.error());
    if (t.over_limit)
      return std::unexpected(fmt::format("The update package is larger than the {} bytes the manifest announced.",
                                         record.package_size));
    if (t.body.size() != record.package_size)
      return std::unexpected(fmt::format("The update package is incomplete: received {} of {} bytes.", t.body.size(),
                                         record.package_size));
    if (!signature_valid(key_, t.body, record.signature))
      return std::unexpected(std::string(kBadSignature));
    if (auto own = check_package_version(record, t.body); !own) return std::unexpected(own.error());
    return std::move(t.body);
  }

  std::expected<void, std::string> install(const UpdateRecord& record, std::span<const uint8_t> package) override {
    if (!signature_valid(key_, package, record.signature)) return std::unexpected(std::string(kBadSignature));
    if (auto own = check_package_version(record, package); !own) return std::unexpected(own.error());
    if (!installer_) return std::unexpected(std::string("This build of Vel Dorn cannot install updates."));
    return installer_->install(record, package);
  }

 private:
  static constexpr std::string_view kBadSignature =
      "The update package signature does not match the configured public key.";

  // The signature covers the package bytes only, not the manifest: an older signed package served
  // under a newer manifest version would otherwise install a downgrade. The package's own version
  // must be the one the manifest announced and newer than the running one.
  std::expected<void, std::string> check_package_version(const UpdateRecord& record,
                                                         std::span<const uint8_t> package) const {
    std::expected<std::string, std::string> own = deb_package_version(package);
    if (!own) return std::unexpected(fmt::format("The update package cannot be installed: {}.", own.error()));
    if (*own != record.version)
      return std::unexpected(
          fmt::format("The update package is version {}, but the update manifest announced {}.", *own, record.version));
    std::optional<int> order = compare_versions(*own, config_.current_version);
    if (!order || *order <= 0)
      return std::unexpected(fmt::format("The update package's version {} is not newer than the running version {}.",
                                         *own, config_.current_version));
    return {};
  }

  std::expected<void, std::string> fetch(const std::string& url, Transfer& t) {
    if (!is_https(url)) return std::unexpected(fmt::format("Updates are downloaded over HTTPS only; refused {}.", url));
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::unexpected(std::string("Could not start a download."));
    t.curl = curl;
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (config_.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, config_.ca_file->c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(config_.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config_.stall_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.limit));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, ("Vel Dorn/" + config_.current_version).c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    CURLcode rc;
    {
      SigpipeBlock block;
      rc = curl_easy_perform(curl);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    t.curl = nullptr;
    if (t.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
      t.over_limit = true;
      return {};
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(std::string("The update server stopped responding."));
    if (rc != CURLE_OK)
      return std::unexpected(
          fmt::format("Could not reach the update server: {}.", error[0] != '\0' ? error : curl_easy_strerror(rc)));
    if (status != 200) return std::unexpected(fmt::format("The update server answered with HTTP status {}.", status));
    return {};
  }

  std::expected<std::optional<UpdateRecord>, std::string> parse_manifest(const std::vector<uint8_t>& body) const {
    auto invalid = [](std::string_view why) {
      return std::unexpected(fmt::format("The update manifest is not valid: {}.", why));
    };
    nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return invalid("it is not a JSON object");
    auto text = [&](const char* key) -> const std::string* {
      auto it = doc.find(key);
      return it != doc.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    auto optional_text = [&](const char* key, bool& ok) -> std::optional<std::string> {
      auto it = doc.find(key);
      if (it == doc.end() || it->is_null()) return std::nullopt;
      if (!it->is_string()) ok = false;
      return ok ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    };
    const std::string* version = text("version");
    if (version == nullptr) return invalid("\"version\" is missing");
    std::optional<int> order = compare_versions(*version, config_.current_version);
    if (!order) return invalid("\"version\" is not a version number");
    if (*order <= 0) return std::optional<UpdateRecord>();  // never an older or the same release

    UpdateRecord record;
    record.current_version = config_.current_version;
    record.version = *version;
    bool ok = true;
    record.body = optional_text("notes", ok);
    if (!ok) return invalid("\"notes\" is not text");
    std::optional<std::string> date = optional_text("pub_date", ok);
    if (!ok) return invalid("\"pub_date\" is not text");
    if (date) {
      record.date = pub_date_text(*date);
      if (!record.date) return invalid("\"pub_date\" is not an RFC 3339 date and time");
    }
    const std::string* url = text("url");
    if (url == nullptr) return invalid("\"url\" is missing");
    if (!is_https(*url)) return std::unexpected(fmt::format("Updates are downloaded over HTTPS only; refused {}.", *url));
    record.package_url = *url;
    auto size = doc.find("size");
    if (size == doc.end() || !size->is_number_unsigned() || size->get<uint64_t>() == 0)
      return invalid("\"size\" is not a positive whole number");
    record.package_size = size->get<uint64_t>();
    if (record.package_size > config_.max_package_bytes)
      return std::unexpected(fmt::format("The update package is larger than the {} bytes allowed.",
                                         config_.max_package_bytes));
    const std::string* signature = text("signature");
    std::optional<std::vector<uint8_t>> sig =
        signature != nullptr ? base64_bytes(*signature, crypto_sign_BYTES) : std::nullopt;
    if (!sig) return invalid("\"signature\" is not a base64 Ed25519 signature");
    record.signature = std::move(*sig);
    return std::optional<UpdateRecord>(std::move(record));
  }

  HttpsUpdaterConfig config_;
  std::vector<uint8_t> key_;
  std::shared_ptr<PackageInstaller> installer_;
};

struct Version {
  uint64_t core[3] = {0, 0, 0};
  std::vector<std::string_view> pre;
};

std::optional<uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::optional<Version> parse_version(std::string_view text) {
  if (size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  std::string_view core = text;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.pre = split(text.substr(dash + 1), '.');
    for (std::string_view id : v.pre) {
      if (id.empty()) return std::nullopt;
      for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return std::nullopt;
    }
  }
  std::vector<std::string_view> parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    auto n = number(parts[i]);
    if (!n) return std::nullopt;
    v.core[i] = *n;
  }
  return v;
}

bool two_digits(std::string_view s, size_t at, int& out) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (x->core[i] != y->core[i]) return x->core[i] < y->core[i] ? -1 : 1;
  if (x->pre.empty() || y->pre.empty()) return x->pre.empty() == y->pre.empty() ? 0 : (x->pre.empty() ? 1 : -1);
  for (size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    auto nx = number(x->pre[i]), ny = number(y->pre[i]);
    if (nx && ny) {
      if (*nx != *ny) return *nx < *ny ? -1 : 1;
    } else if (nx || ny) {
      return nx ? -1 : 1;  // numeric identifiers sort first
    } else if (x->pre[i] != y->pre[i]) {
      return x->pre[i] < y->pre[i] ? -1 : 1;
    }
  }
  if (x->pre.size() == y->pre.size()) return 0;
  return x->pre.size() < y->pre.size() ? -1 : 1;
}

std::optional<std::string> pub_date_text(std::string_view s) {
  // YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  for (size_t i = 0; i < 4; ++i)
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!two_digits(s, 5, month) || !two_digits(s, 8, day) || !two_digits(s, 11, hour) || !two_digits(s, 14, minute) ||
      !two_digits(s, 17, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  size_t at = 19;
  std::string fraction;
  if (at < s.size() && s[at] == '.') {
    ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') fraction += s[at++];
    if (fraction.empty()) return std::nullopt;
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  std::string offset;
  std::string_view zone = s.substr(at);
  int oh = 0, om = 0;
  if (zone == "Z" || zone == "z") {
    offset = "+00:00:00";
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && two_digits(zone, 1, oh) &&
             two_digits(zone, 4, om) && oh < 24 && om < 60) {
    offset = fmt::format("{}{:02}:{:02}:00", zone[0], oh, om);
  } else {
    return std::nullopt;
  }
  return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} {}", s.substr(0, 4), month, day, hour, minute, second, fraction,
                     offset);
}

bool signature_valid(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature) {
  global_init();
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

std::optional<std::vector<uint8_t>> update_public_key(std::string_view configured) {
  global_init();
  if (auto raw = base64_bytes(configured, crypto_sign_PUBLICKEYBYTES)) return raw;
  // A minisign public key file: an "untrusted comment:" line, then the base64 key line of the
  // algorithm "Ed", an 8-byte key id and the 32-byte Ed25519 key.
  std::vector<uint8_t> file(configured.size());
  size_t length = 0;
  if (sodium_base642bin(file.data(), file.size(), configured.data(), configured.size(), " \n\r\t", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(file.data()), length);
  const size_t newline = text.find('\n');
  if (newline == std::string_view::npos || !text.starts_with("untrusted comment:")) return std::nullopt;
  std::string_view line = text.substr(newline + 1);
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  std::optional<std::vector<uint8_t>> key_line = base64_bytes(line, 2 + 8 + crypto_sign_PUBLICKEYBYTES);
  if (!key_line || (*key_line)[0] != 'E' || (*key_line)[1] != 'd') return std::nullopt;
  return std::vector<uint8_t>(key_line->begin() + 10, key_line->end());
}

std::expected<std::shared_ptr<UpdaterPlugin>, std::string> make_https_updater(HttpsUpdaterConfig config,
                                                                             std::shared_ptr<PackageInstaller> installer) {
  global_init();
  std::optional<std::vector<uint8_t>> key = update_public_key(config.public_key_base64);
  if (!key) return std::unexpected(std::string("The update public key of this build is not a base64 Ed25519 key."));
  if (!compare_versions(config.current_version, config.current_version))
    return std::unexpected(fmt::format("The running version {} is not a version number.", config.current_version));
  return std::make_shared<HttpsUpdater>(std::move(config), std::move(*key), std::move(installer));
}

}  // namespace veldorn::shell
