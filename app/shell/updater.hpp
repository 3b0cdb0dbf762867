// ShellUpdater: the Updater of a build with update settings. It drives an UpdaterPlugin (which finds a
// newer release, downloads and verifies its package and installs it), turns every outcome into an
// update status, keeps the latest status for the front end, sends every change to all windows as
// "update-status-changed", and keeps the release found by the last check and the downloaded package
// between check, download and install.
//
// Invariants:
//   1. Every failure of the plugin becomes a status with state "failed" and the plugin's text as
//      message; no operation fails. A failed check leaves an "available" status and its release.
//   2. A package is kept only after the plugin has verified it; install hands over exactly that copy.
//   3. The state lock is held only for short copy-and-replace steps, never across a network step, the
//      install or the emission of an event.
// Check, download and install are serialised by AppInfoService; update_status may run at any time on
// any thread, also while a download runs.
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

#include "app/services/app_info.hpp"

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

inline constexpr const char* kUpdateStatusChangedEvent = "update-status-changed";

class ShellUpdater final : public services::Updater {
 public:
  ShellUpdater(UpdaterPluginSource plugin, EventEmitter emit);

  services::UpdateStatusDto update_status(const std::string& v) override;
  services::UpdateStatusDto check_for_update(const std::string& v) override;
  services::UpdateStatusDto download_update(const std::string& v) override;
  services::UpdateInstallResult install_update(const std::string& v) override;

 private:
  struct State {
    std::optional<services::UpdateStatusDto> status;
    std::optional<UpdateRecord> pending_update;
    std::optional<std::vector<uint8_t>> downloaded_package;
  };

  services::UpdateStatusDto update_metadata(const UpdateRecord& record, services::UpdateState state,
                                            std::optional<std::string> message) const;
  services::UpdateStatusDto set_status(services::UpdateStatusDto status);
  services::UpdateStatusDto set_checked_status(services::UpdateStatusDto status, std::optional<UpdateRecord> record);
  services::UpdateStatusDto cached_or_unavailable(const std::string& v);
  services::UpdateStatusDto failed(const std::string& v, std::string message) const;
  void announce(const services::UpdateStatusDto& status) const;

  UpdaterPluginSource plugin_;
  EventEmitter emit_;
  std::mutex mutex_;
  State state_;
};

}  // namespace veldorn::shell
