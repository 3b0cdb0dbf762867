// Application information and the front door of self-update: the update wire types the front end
// receives, the Updater interface behind which the update machinery sits, the updater of a build
// without update settings, and AppInfoService, which forwards the update operations one at a time.
//
// Invariants:
//   1. At most one check, download or install runs at any moment across all copies of a service.
//   2. A check that was waiting while another check finished answers that check's status and does
//      not ask the updater again; downloads and installs never count as checks.
//   3. The status and the application information are answered without waiting for a running
//      operation.
// AppInfoService is a cheap handle; copies share the updater and the coordinator. Every operation may
// be called from any thread; update operations block the calling (worker) thread while they run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veldorn::services {

struct AppInfoDto {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> release_date;
  std::optional<std::string> build_metadata;
};
nlohmann::ordered_json to_json(const AppInfoDto& info);

enum class UpdateState { Unavailable, Current, Available, Downloading, Downloaded, Installing, Failed, RestartRequired };
std::string_view update_state_text(UpdateState state);

struct UpdateStatusDto {
  UpdateState state = UpdateState::Unavailable;
  std::string current_version;
  std::optional<std::string> available_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<uint64_t> downloaded_bytes;
  std::optional<uint64_t> content_length;
  std::optional<uint8_t> progress_percent;
  std::optional<std::string> message;
  bool operator==(const UpdateStatusDto&) const = default;
};
nlohmann::ordered_json to_json(const UpdateStatusDto& status);

enum class UpdateInstallState { Unavailable, Installing, Failed, RestartRequired };
std::string_view update_install_state_text(UpdateInstallState state);

struct UpdateInstallResult {
  UpdateInstallState state = UpdateInstallState::Unavailable;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::string> message;
  bool operator==(const UpdateInstallResult&) const = default;
};
nlohmann::ordered_json to_json(const UpdateInstallResult& result);

inline constexpr const char* kUpdaterNotConfiguredMessage = "Updates are not configured for this build of Vel Dorn.";

// State "unavailable" for the given version, with the not-configured message.
UpdateStatusDto unavailable_status(std::string current_version);

// The update machinery. Every failure of a check, download or install is reported inside the
// returned status; none of the operations throws. One object serves all threads.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual UpdateStatusDto update_status(const std::string& current_version) = 0;
  virtual UpdateStatusDto check_for_update(const std::string& current_version) = 0;
  virtual UpdateStatusDto download_update(const std::string& current_version) = 0;
  virtual UpdateInstallResult install_update(const std::string& current_version) = 0;
};

// The updater of a build without update settings: every operation answers "unavailable".
class UnavailableUpdater final : public Updater {
 public:
  UpdateStatusDto update_status(const std::string& v) override { return unavailable_status(v); }
  UpdateStatusDto check_for_update(const std::string& v) override { return unavailable_status(v); }
  UpdateStatusDto download_update(const std::string& v) override { return unavailable_status(v); }
  UpdateInstallResult install_update(const std::string&) override {
    return {UpdateInstallState::Unavailable, std::nullopt, std::nullopt, std::nullopt, kUpdaterNotConfiguredMessage};
  }
};

class AppInfoService {
 public:
  using InfoSource = std::function<AppInfoDto()>;
  AppInfoService(std::shared_ptr<Updater> updater, InfoSource info);

  AppInfoDto get_app_info() const { return info_(); }
  UpdateStatusDto update_status() const;
  UpdateStatusDto check_for_update() const;
  UpdateStatusDto download_update() const;
  UpdateInstallResult install_update() const;

 private:
  struct Coordinator {
    std::mutex operation_lock;  // held for the whole of one check, download or install
    std::mutex last_lock;
    std::optional<std::chrono::steady_clock::time_point> last_completed_check;
  };
  std::shared_ptr<Updater> updater_;
  std::shared_ptr<Coordinator> coordinator_;
  InfoSource info_;
};

}  // namespace veldorn::services
