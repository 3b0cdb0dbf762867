// AppServices: the one shared state of the back end. Start-up builds it from the open metadata
// database and an updater; every command takes what it needs from a copy of it. It keeps the
// long-lived parts (the metadata database handle, the database session manager, application
// information and updates, the pending settings-window target); the services that need only
// app.db (start route, connection manager, saved SQL queries, settings) are built per command over
// new connections of their own.
//
// Also here: the start route, where the user lands when the program starts (AppBootstrapService).
//
// Invariants:
//   1. Copies share everything: a session opened or a target requested through one copy is seen
//      by every copy.
//   2. An accessor that builds a service opens exactly the connections it names and releases the
//      ones already opened when a later one fails.
//   3. The start route changes stored state in two ways only: it deletes a remembered connection
//      id that names no saved connection, and records the fresh validation of the remembered one.
// Every accessor may be called from any thread at any time; the settings-window target is behind
// its own mutex, held only to swap one text.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/persistence/app_db.hpp"
#include "app/persistence/connection_store.hpp"
#include "app/persistence/settings_store.hpp"
#include "app/services/app_info.hpp"
#include "app/services/saved_sql_queries.hpp"
#include "app/services/settings.hpp"
#include "app/sessions/connection_manager.hpp"
#include "app/sessions/connection_records.hpp"
#include "app/sessions/session_manager.hpp"

namespace veldorn::services {

enum class BootstrapDestination : uint8_t { DatabaseWindow, ConnectionManager };
std::string_view to_text(BootstrapDestination d);

// The saved connection as the start route shows it: the same fields and keys as the connection
// manager's record, secrets and their references left out.
using SavedConnectionSummary = sessions::SavedConnectionDto;

struct BootstrapRoute {
  BootstrapDestination destination = BootstrapDestination::ConnectionManager;
  std::string status_text;
  std::optional<SavedConnectionSummary> connection;
  std::optional<sessions::ConnectionValidationFailure> validation_failure;
  // "destination", "status_text", "connection", "validation_failure" in that order.
  nlohmann::ordered_json to_json() const;
};

class AppBootstrapService {
 public:
  AppBootstrapService(persistence::AppDbConnection settings, persistence::AppDbConnection connections,
                      persistence::AppDbConnection secrets, std::shared_ptr<persistence::Keyring> keyring);

  BackendTask<BootstrapRoute> bootstrap_app() const;

 private:
  persistence::SettingsStore settings_;
  persistence::ConnectionStore connections_;
  sessions::ConnectionValidationService validation_;
};

class AppServices {
 public:
  // Builds every service over `app_db` (taken over) and `updater`; does not fail.
  static AppServices with_updater(persistence::AppDb app_db, std::shared_ptr<Updater> updater,
                                  AppInfoService::InfoSource info,
                                  std::shared_ptr<persistence::Keyring> keyring = persistence::secret_service_keyring());

  const persistence::AppDb& app_db() const { return *app_db_; }
  const sessions::DatabaseSessionManager& session_manager() const { return session_manager_; }
  const AppInfoService& app_info() const { return app_info_; }
  const std::shared_ptr<persistence::Keyring>& keyring() const { return keyring_; }

  // Three new connections to app.db.
  std::expected<AppBootstrapService, BackendError> bootstrap_service() const;
  BackendTask<BootstrapRoute> bootstrap_app() const;
  // Two new connections.
  std::expected<SavedSqlQueryService, BackendError> saved_sql_query_service() const;
  // One new connection, shared by the service's stores.
  std::expected<sessions::ConnectionManagerService, BackendError> connection_manager_service() const;
  // One new connection.
  std::expected<SettingsService, BackendError> settings_service() const;

  void request_settings_window_target(std::string target) const;
  // The pending target, cleared.
  std::optional<std::string> take_settings_window_target() const;

 private:
  struct Target {
    std::mutex mutex;
    std::optional<std::string> value;
  };
  AppServices(std::shared_ptr<const persistence::AppDb> app_db, sessions::DatabaseSessionManager sessions,
              AppInfoService app_info, std::shared_ptr<persistence::Keyring> keyring)
      : app_db_(std::move(app_db)),
        session_manager_(std::move(sessions)),
        app_info_(std::move(app_info)),
        keyring_(std::move(keyring)),
        settings_window_target_(std::make_shared<Target>()) {}

  std::shared_ptr<const persistence::AppDb> app_db_;
  sessions::DatabaseSessionManager session_manager_;
  AppInfoService app_info_;
  std::shared_ptr<persistence::Keyring> keyring_;
  std::shared_ptr<Target> settings_window_target_;
};

}  // namespace veldorn::services
