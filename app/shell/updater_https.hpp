// The updater plugin of this program: reads a small release manifest over HTTPS, downloads the
// package it names over HTTPS and verifies its Ed25519 signature against the public key of the build
// configuration, then hands exactly those bytes to the install strategy.
//
// The manifest is a JSON object:
//   {"version": "0.7.0", "notes": "plain text", "pub_date": "2026-12-01T10:00:00Z",
//    "url": "https://.../vel-dorn_0.7.0_amd64.deb", "size": 12345, "signature": "<base64, 64 bytes>"}
// "notes" and "pub_date" may be absent or null; the signature covers the package bytes. The package
// is a Debian package whose control Version must equal the manifest's "version".
//
// Invariants:
//   1. Only https URLs are fetched, also after redirects; certificates are checked against the
//      system's trusted roots (or the configured CA file) and the host name.
//   2. No response is held beyond its bound: the manifest's and the package's (the size the manifest
//      announces); a body longer than that, or shorter, is refused.
//   3. A release is offered only when its version is newer than the running one.
//   4. A package is returned only when its signature verifies and its own version is the manifest's
//      and newer than the running one; install verifies both again.
// Thread-safe: each call uses its own transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/updater.hpp"

namespace veldorn::shell {

// Takes a verified package and installs it (or says why it cannot).
class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  virtual std::expected<void, std::string> install(const UpdateRecord& record, std::span<const uint8_t> package) = 0;
};

struct HttpsUpdaterConfig {
  std::string endpoint;            // manifest URL
  std::string public_key_base64;   // base64 of a minisign public key file, or of the bare 32-byte Ed25519 key
  std::string current_version;
  std::optional<std::string> ca_file;  // trusted roots; the system store when absent
  std::chrono::seconds connect_timeout{20};
  std::chrono::seconds stall_timeout{30};  // a transfer that moves nothing for this long is given up
  uint64_t max_manifest_bytes = 64u << 10;
  uint64_t max_package_bytes = 512ull << 20;
};

// The Ed25519 key of the configured text: the base64 of a minisign public key file (a comment line,
// then the key line of algorithm "Ed", key id and key), or the base64 of the 32 key bytes themselves.
std::optional<std::vector<uint8_t>> update_public_key(std::string_view configured);

// Fails when the public key is not one of those forms or the current version does not parse.
std::expected<std::shared_ptr<UpdaterPlugin>, std::string> make_https_updater(HttpsUpdaterConfig config,
                                                                             std::shared_ptr<PackageInstaller> installer);

// Version order: MAJOR.MINOR.PATCH with an optional pre-release ("-rc.1", lower than the release) and
// build text ("+...", ignored). Nothing when a text does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// RFC 3339 date-time ("2026-12-01T09:05:03.250+01:00") as status text ("2026-12-01 9:05:03.25 +01:00:00").
std::optional<std::string> pub_date_text(std::string_view rfc3339);

// Whether `signature` is a valid signature of `message` by the 32-byte public key.
bool signature_valid(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature);

}  // namespace veldorn::shell
