// The shell updater's state machine over its plugin.
#include "app/update_service.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace veldorn {

using shell::UpdateRecord;
using shell::ChunkCallback;
using shell::UpdaterPlugin;
using services::UpdateInstallResult;
using services::UpdateInstallState;
using services::UpdateState;
using services::UpdateStatusDto;

ShellUpdater::ShellUpdater(shell::UpdaterPluginSource plugin, shell::EventEmitter emit)
    : plugin_(std::move(plugin)), emit_(std::move(emit)) {}

UpdateStatusDto ShellUpdater::update_metadata(const UpdateRecord& record, UpdateState state,
                                              std::optional<std::string> message) const {
  UpdateStatusDto s;
  s.state = state;
  s.current_version = record.current_version;
  s.available_version = record.version;
  s.notes = record.body;
  s.pub_date = record.date;
  s.message = std::move(message);
  return s;
}

void ShellUpdater::announce(const UpdateStatusDto& status) const {
  if (emit_) emit_(kUpdateStatusChangedEvent, nlohmann::json(services::to_json(status)));
}

UpdateStatusDto ShellUpdater::set_status(UpdateStatusDto status) {
  {
    std::lock_guard lock(mutex_);
    state_.status = status;
  }
  announce(status);
  return status;
}

UpdateStatusDto ShellUpdater::set_checked_status(UpdateStatusDto status, std::optional<UpdateRecord> record) {
  {
    std::lock_guard lock(mutex_);
    state_.status = status;
    state_.pending_update = std::move(record);
    state_.downloaded_package.reset();
  }
  announce(status);
  return status;
}

UpdateStatusDto ShellUpdater::cached_or_unavailable(const std::string& v) {
  std::lock_guard lock(mutex_);
  return state_.status ? *state_.status : services::unavailable_status(v);
}

UpdateStatusDto ShellUpdater::failed(const std::string& v, std::string message) const {
  UpdateStatusDto s;
  s.state = UpdateState::Failed;
  s.current_version = v;
  s.message = std::move(message);
  return s;
}

UpdateStatusDto ShellUpdater::update_status(const std::string& v) { return cached_or_unavailable(v); }

UpdateStatusDto ShellUpdater::check_for_update(const std::string& v) {
  {
    std::lock_guard lock(mutex_);
    if (state_.status) {
      UpdateState s = state_.status->state;
      // A download, a downloaded package or an install in progress is never replaced by a check.
      if (s == UpdateState::Downloading || s == UpdateState::Downloaded || s == UpdateState::Installing ||
          s == UpdateState::RestartRequired)
        return *state_.status;
    }
  }
  std::string error;
  if (auto plugin = plugin_()) {
    auto found = (*plugin)->check();
    if (found) {
      if (!*found) {
        UpdateStatusDto s;
        s.state = UpdateState::Current;
        s.current_version = v;
        s.message = "Vel Dorn is up to date.";
        return set_checked_status(std::move(s), std::nullopt);
      }
      UpdateRecord record = std::move(**found);
      UpdateStatusDto s = update_metadata(record, UpdateState::Available, std::nullopt);
      return set_checked_status(std::move(s), std::move(record));
    }
    error = found.error();
  } else {
    error = plugin.error();
  }
  UpdateStatusDto cached = cached_or_unavailable(v);
  if (cached.state == UpdateState::Available) return cached;  // an update found earlier stays offered
  return set_checked_status(failed(v, std::move(error)), std::nullopt);
}

UpdateStatusDto ShellUpdater::download_update(const std::string& v) {
  std::optional<UpdateRecord> record;
  {
    std::lock_guard lock(mutex_);
    if (state_.status && state_.downloaded_package) return *state_.status;
    record = state_.pending_update;
  }
  if (!record) {
    UpdateStatusDto checked = check_for_update(v);
    if (checked.state != UpdateState::Available) return checked;
    std::lock_guard lock(mutex_);
    if (!state_.pending_update) {
      std::fputs("available update should be cached\n", stderr);
      std::abort();
    }
    record = state_.pending_update;
  }
  set_status(update_metadata(*record, UpdateState::Downloading, "Downloading update."));

  auto plugin = plugin_();
  if (!plugin) return set_status(failed(v, plugin.error()));
  uint64_t total = 0;
  ChunkCallback on_chunk = [&](uint64_t length, std::optional<uint64_t> announced) {
    total = length > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + length;
    std::optional<uint8_t> progress;
    if (announced && *announced != 0) {
      unsigned __int128 scaled = static_cast<unsigned __int128>(total) * 100u / *announced;
      progress = static_cast<uint8_t>(scaled > 100 ? 100 : static_cast<unsigned>(scaled));
    }
    std::optional<UpdateStatusDto> copy;
    {
      std::lock_guard lock(mutex_);
      if (state_.status) {
        UpdateStatusDto& s = *state_.status;
        s.state = UpdateState::Downloading;
        s.downloaded_bytes = total;
        s.content_length = announced;
        s.progress_percent = progress;
        s.message = "Downloading update.";
        copy = s;
      }
    }
    if (copy) announce(*copy);
  };
  auto package = (*plugin)->download(*record, on_chunk);
  if (!package) return set_status(failed(v, package.error()));

  UpdateStatusDto s = update_metadata(*record, UpdateState::Downloaded, "Update downloaded and ready to apply.");
  s.downloaded_bytes = package->size();
  s.content_length = package->size();
  s.progress_percent = 100;
  {
    std::lock_guard lock(mutex_);
    state_.pending_update = *record;
    state_.downloaded_package = std::move(*package);
    state_.status = s;
  }
  announce(s);
  return s;
}

UpdateInstallResult ShellUpdater::install_update(const std::string&) {
  std::optional<UpdateRecord> record;
  std::optional<std::vector<uint8_t>> package;
  {
    std::lock_guard lock(mutex_);
    record = state_.pending_update;
    if (record) package = state_.downloaded_package;
  }
  static constexpr const char* kDownloadFirst = "Download an update before applying it.";
  if (!record) return {UpdateInstallState::Failed, std::nullopt, std::nullopt, std::nullopt, kDownloadFirst};
  if (!package) return {UpdateInstallState::Failed, record->version, record->body, record->date, kDownloadFirst};

  UpdateStatusDto installing = update_metadata(*record, UpdateState::Installing, "Installing update.");
  installing.progress_percent = 100;
  set_status(std::move(installing));

  auto plugin = plugin_();
  std::expected<void, std::string> done =
      plugin ? (*plugin)->install(*record, *package) : std::expected<void, std::string>(std::unexpected(plugin.error()));
  if (!done) {
    set_status(failed(record->current_version, done.error()));
    return {UpdateInstallState::Failed, record->version, record->body, record->date, done.error()};
  }
  static constexpr const char* kRestart = "Update installed. Restart Vel Dorn to finish.";
  set_status(update_metadata(*record, UpdateState::RestartRequired, kRestart));
  return {UpdateInstallState::RestartRequired, record->version, record->body, record->date, kRestart};
}

}  // namespace veldorn
