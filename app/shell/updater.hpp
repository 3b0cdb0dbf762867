// The mechanism of self-update: the platform plugin that finds a newer release, downloads and
// verifies its package and installs it, and the record of one release. What the application makes
// of the outcomes (its statuses, its events) is the application's.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veldorn::shell {

// A newer release as the plugin describes it.
struct UpdateRecord {
  std::string current_version;    // the running program's version as the plugin knows it
  std::string version;            // the newer release
  std::optional<std::string> body;  // release notes, plain text
  std::optional<std::string> date;  // publication date and time, as status text
  std::string package_url;
  uint64_t package_size = 0;
  std::vector<uint8_t> signature;  // detached signature of the package bytes
};

// Called once per received chunk: its length and the announced total length, if any.
using ChunkCallback = std::function<void(uint64_t chunk_length, std::optional<uint64_t> announced)>;

// The platform side of updating. Errors are texts for the user.
class UpdaterPlugin {
 public:
  virtual ~UpdaterPlugin() = default;
  // Nothing when no newer release exists.
  virtual std::expected<std::optional<UpdateRecord>, std::string> check() = 0;
  // The whole package, already verified against the configured public key.
  virtual std::expected<std::vector<uint8_t>, std::string> download(const UpdateRecord& record,
                                                                    const ChunkCallback& on_chunk) = 0;
  virtual std::expected<void, std::string> install(const UpdateRecord& record, std::span<const uint8_t> package) = 0;
};

// Obtains the plugin (it may fail, e.g. with a malformed key in the build configuration).
using UpdaterPluginSource = std::function<std::expected<std::shared_ptr<UpdaterPlugin>, std::string>()>;
// Delivers an event to every window; failures are the emitter's to ignore.
using EventEmitter = std::function<void(const std::string& event, const nlohmann::json& payload)>;

}  // namespace veldorn::shell
