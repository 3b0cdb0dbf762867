// The shared application state and the start route (see state.hpp).
#include "app/services/state.hpp"

#include <fmt/format.h>

namespace veldorn::services {

std::string_view to_text(BootstrapDestination d) {
  return d == BootstrapDestination::DatabaseWindow ? "database-window" : "connection-manager";
}

nlohmann::ordered_json BootstrapRoute::to_json() const {
  nlohmann::ordered_json j;
  j["destination"] = std::string(to_text(destination));
  j["status_text"] = status_text;
  j["connection"] = connection ? sessions::to_json(*connection) : nlohmann::ordered_json(nullptr);
  if (validation_failure) {
    nlohmann::ordered_json f;
    f["code"] = std::string(sessions::code_text(validation_failure->code));
    f["message"] = validation_failure->message;
    j["validation_failure"] = std::move(f);
  } else {
    j["validation_failure"] = nullptr;
  }
  return j;
}

AppBootstrapService::AppBootstrapService(persistence::AppDbConnection settings, persistence::AppDbConnection connections,
                                         persistence::AppDbConnection secrets,
                                         std::shared_ptr<persistence::Keyring> keyring)
    : settings_(std::move(settings)),
      connections_(std::move(connections)),
      validation_(std::make_shared<sessions::SecretStoreKeys>(persistence::SecretStore(std::move(secrets), std::move(keyring)))) {}

BackendTask<BootstrapRoute> AppBootstrapService::bootstrap_app() const {
  auto setting = co_await settings_.get_setting("last_opened_connection_id");
  if (!setting) co_return std::unexpected(BackendError(std::move(setting).error()));
  BootstrapRoute route;
  if (!*setting || !(*setting)->is_string()) {
    route.status_text = "No last opened connection found.";
    co_return route;
  }
  const std::string id = (*setting)->get<std::string>();
  auto found = co_await connections_.get_connection(id);
  if (!found) co_return std::unexpected(BackendError(std::move(found).error()));
  if (!*found) {
    if (auto r = co_await settings_.delete_setting("last_opened_connection_id"); !r)
      co_return std::unexpected(BackendError(std::move(r).error()));
    route.status_text = "Last opened connection is no longer saved.";
    co_return route;
  }
  sessions::ConnectionValidationOutcome outcome = co_await validation_.validate(**found);
  std::optional<std::string> message;
  if (outcome.failure) message = outcome.failure->persisted_message();
  if (auto r = co_await connections_.record_validation_result(id, outcome.status, message); !r)
    co_return std::unexpected(BackendError(std::move(r).error()));
  auto again = co_await connections_.get_connection(id);
  if (!again) co_return std::unexpected(BackendError(std::move(again).error()));
  persistence::SavedConnection connection = *again ? std::move(**again) : std::move(**found);
  auto has_key = co_await validation_.has_connection_encryption_key(connection);
  if (!has_key) co_return std::unexpected(std::move(has_key).error());
  route.connection = SavedConnectionSummary::from_connection(std::move(connection), *has_key);
  const bool valid = outcome.status == persistence::ValidationStatus::Valid;
  route.destination = valid ? BootstrapDestination::DatabaseWindow : BootstrapDestination::ConnectionManager;
  route.status_text = (valid ? "Opening " : "Could not reopen ") + route.connection->display_name + ".";
  route.validation_failure = std::move(outcome.failure);
  co_return route;
}

AppServices AppServices::with_updater(persistence::AppDb app_db, std::shared_ptr<Updater> updater,
                                      AppInfoService::InfoSource info, std::shared_ptr<persistence::Keyring> keyring) {
  return AppServices(std::make_shared<const persistence::AppDb>(std::move(app_db)), sessions::DatabaseSessionManager(),
                     AppInfoService(std::move(updater), std::move(info)), std::move(keyring));
}

namespace {
// `n` new connections to app.db; none when one of them fails.
std::expected<std::vector<persistence::AppDbConnection>, BackendError> connect(const persistence::AppDb& db, size_t n) {
  std::vector<persistence::AppDbConnection> out;
  for (size_t i = 0; i < n; ++i) {
    auto c = db.connect();
    if (!c) return std::unexpected(BackendError(std::move(c).error()));
    out.push_back(std::move(*c));
  }
  return out;
}
}  // namespace

std::expected<AppBootstrapService, BackendError> AppServices::bootstrap_service() const {
  auto c = connect(*app_db_, 3);
  if (!c) return std::unexpected(std::move(c).error());
  return AppBootstrapService((*c)[0], (*c)[1], (*c)[2], keyring_);
}

BackendTask<BootstrapRoute> AppServices::bootstrap_app() const {
  auto service = bootstrap_service();
  if (!service) co_return std::unexpected(std::move(service).error());
  co_return co_await service->bootstrap_app();
}

std::expected<SavedSqlQueryService, BackendError> AppServices::saved_sql_query_service() const {
  auto c = connect(*app_db_, 2);
  if (!c) return std::unexpected(std::move(c).error());
  return SavedSqlQueryService(persistence::SavedSqlQueryStore((*c)[0]), persistence::ConnectionStore((*c)[1]));
}

std::expected<sessions::ConnectionManagerService, BackendError> AppServices::connection_manager_service() const {
  auto c = connect(*app_db_, 1);
  if (!c) return std::unexpected(std::move(c).error());
  return sessions::ConnectionManagerService((*c)[0], session_manager_, keyring_);
}

std::expected<SettingsService, BackendError> AppServices::settings_service() const {
  auto c = connect(*app_db_, 1);
  if (!c) return std::unexpected(std::move(c).error());
  return SettingsService(persistence::SettingsStore((*c)[0]));
}

void AppServices::request_settings_window_target(std::string target) const {
  std::lock_guard lock(settings_window_target_->mutex);
  settings_window_target_->value = std::move(target);
}

std::optional<std::string> AppServices::take_settings_window_target() const {
  std::lock_guard lock(settings_window_target_->mutex);
  return std::exchange(settings_window_target_->value, std::nullopt);
}

}  // namespace veldorn::services
