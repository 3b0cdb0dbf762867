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
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services/app_info.hpp"
#include "app/shell/updater.hpp"

namespace veldorn {

inline constexpr const char* kUpdateStatusChangedEvent = "update-status-changed";

class ShellUpdater final : public services::Updater {
 public:
  ShellUpdater(shell::UpdaterPluginSource plugin, shell::EventEmitter emit);

  services::UpdateStatusDto update_status(const std::string& v) override;
  services::UpdateStatusDto check_for_update(const std::string& v) override;
  services::UpdateStatusDto download_update(const std::string& v) override;
  services::UpdateInstallResult install_update(const std::string& v) override;

 private:
  struct State {
    std::optional<services::UpdateStatusDto> status;
    std::optional<shell::UpdateRecord> pending_update;
    std::optional<std::vector<uint8_t>> downloaded_package;
  };

  services::UpdateStatusDto update_metadata(const shell::UpdateRecord& record, services::UpdateState state,
                                            std::optional<std::string> message) const;
  services::UpdateStatusDto set_status(services::UpdateStatusDto status);
  services::UpdateStatusDto set_checked_status(services::UpdateStatusDto status, std::optional<shell::UpdateRecord> record);
  services::UpdateStatusDto cached_or_unavailable(const std::string& v);
  services::UpdateStatusDto failed(const std::string& v, std::string message) const;
  void announce(const services::UpdateStatusDto& status) const;

  shell::UpdaterPluginSource plugin_;
  shell::EventEmitter emit_;
  std::mutex mutex_;
  State state_;
};

}  // namespace veldorn
