// Update wire types and the serialisation of update operations.
#include "app/services/app_info.hpp"

namespace veldorn::services {

namespace {
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json to_json(const AppInfoDto& info) {
  nlohmann::ordered_json j;
  j["product_name"] = info.product_name;
  j["version"] = info.version;
  j["identifier"] = info.identifier;
  j["release_date"] = or_null(info.release_date);
  j["build_metadata"] = or_null(info.build_metadata);
  return j;
}

std::string_view update_state_text(UpdateState state) {
  switch (state) {
    case UpdateState::Unavailable: return "unavailable";
    case UpdateState::Current: return "current";
    case UpdateState::Available: return "available";
    case UpdateState::Downloading: return "downloading";
    case UpdateState::Downloaded: return "downloaded";
    case UpdateState::Installing: return "installing";
    case UpdateState::Failed: return "failed";
    case UpdateState::RestartRequired: return "restart-required";
  }
  return "unavailable";
}

std::string_view update_install_state_text(UpdateInstallState state) {
  switch (state) {
    case UpdateInstallState::Unavailable: return "unavailable";
    case UpdateInstallState::Installing: return "installing";
    case UpdateInstallState::Failed: return "failed";
    case UpdateInstallState::RestartRequired: return "restart-required";
  }
  return "unavailable";
}

nlohmann::ordered_json to_json(const UpdateStatusDto& s) {
  nlohmann::ordered_json j;
  j["state"] = update_state_text(s.state);
  j["current_version"] = s.current_version;
  j["available_version"] = or_null(s.available_version);
  j["notes"] = or_null(s.notes);
  j["pub_date"] = or_null(s.pub_date);
  j["downloaded_bytes"] = or_null(s.downloaded_bytes);
  j["content_length"] = or_null(s.content_length);
  j["progress_percent"] = s.progress_percent ? nlohmann::ordered_json(int{*s.progress_percent}) : nullptr;
  j["message"] = or_null(s.message);
  return j;
}

nlohmann::ordered_json to_json(const UpdateInstallResult& r) {
  nlohmann::ordered_json j;
  j["state"] = update_install_state_text(r.state);
  j["version"] = or_null(r.version);
  j["notes"] = or_null(r.notes);
  j["pub_date"] = or_null(r.pub_date);
  j["message"] = or_null(r.message);
  return j;
}

UpdateStatusDto unavailable_status(std::string current_version) {
  UpdateStatusDto s;
  s.state = UpdateState::Unavailable;
  s.current_version = std::move(current_version);
  s.message = kUpdaterNotConfiguredMessage;
  return s;
}

AppInfoService::AppInfoService(std::shared_ptr<Updater> updater, InfoSource info)
    : updater_(std::move(updater)), coordinator_(std::make_shared<Coordinator>()), info_(std::move(info)) {}

UpdateStatusDto AppInfoService::update_status() const { return updater_->update_status(get_app_info().version); }

UpdateStatusDto AppInfoService::check_for_update() const {
  const auto started = std::chrono::steady_clock::now();
  std::lock_guard operation(coordinator_->operation_lock);
  std::optional<std::chrono::steady_clock::time_point> last;
  {
    std::lock_guard lock(coordinator_->last_lock);
    last = coordinator_->last_completed_check;
  }
  // A check finished while this call waited: its status is the answer.
  if (last && *last >= started) return update_status();
  UpdateStatusDto status = updater_->check_for_update(get_app_info().version);
  {
    std::lock_guard lock(coordinator_->last_lock);
    coordinator_->last_completed_check = std::chrono::steady_clock::now();
  }
  return status;
}

UpdateStatusDto AppInfoService::download_update() const {
  std::lock_guard operation(coordinator_->operation_lock);
  return updater_->download_update(get_app_info().version);
}

UpdateInstallResult AppInfoService::install_update() const {
  std::lock_guard operation(coordinator_->operation_lock);
  return updater_->install_update(get_app_info().version);
}

}  // namespace veldorn::services
