// The connection manager's operations on app.db: listing, searching, creating, updating and deleting
// saved connections with their encryption keys, checking them, opening them into sessions and
// database windows, and giving a database window whose session is gone a session again.
//
// One service is made per command over one new app.db connection, shared by its connection,
// settings and secret stores, so one command's statements form one transaction.
//
// Invariants:
//   1. Writes run between "BEGIN IMMEDIATE" and "COMMIT" on the service's connection; every read
//      that decides what to write happens before "BEGIN IMMEDIATE"; any failure inside leads to
//      "ROLLBACK" and the first error is answered.
//   2. A key entered by the user is stored under a new key reference; a reference that no saved
//      connection names any more is deleted in the transaction that dropped it. The keyring item of
//      a key is written before COMMIT and removed only after COMMIT succeeded (the secret store's
//      journal), so a failed COMMIT or a ROLLBACK never loses the only copy of a key.
//   3. Checking a connection never changes its database file (check_local_file).
//   4. Recovery binds a session only to the calling window's own label, and finds the connection
//      by its id; a display name is never taken for an id.
// A service is used by one task at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/persistence/app_db.hpp"
#include "app/persistence/keyring.hpp"
#include "app/persistence/secret_store.hpp"
#include "app/persistence/settings_store.hpp"
#include "app/sessions/connection_records.hpp"
#include "app/sessions/session_manager.hpp"
#include "app/sessions/validation.hpp"

namespace veldorn::sessions {

struct DatabaseWindowRef {
  std::string label;
  bool focused_existing = false;
};

// How opening reaches database windows; the shell's window layer implements it.
class DatabaseWindowRegistry {
 public:
  virtual ~DatabaseWindowRegistry() = default;
  virtual BackendResult<DatabaseWindowRef> open_database_window(const SavedConnection& connection,
                                                                const std::string& database_name,
                                                                const DatabaseSessionSummary& session) = 0;
  // Fails with not-found for "database window" and the label when no window has that label.
  virtual BackendResult<DatabaseWindowRef> focus_database_window(const std::string& label) = 0;
};

struct OpenDatabaseWindowResult {
  SavedConnectionDto connection;
  DatabaseSessionSummary session;
  DatabaseWindowRef window;
  std::string database_name;
};

struct DeleteConnectionResult {
  std::string id;
  bool deleted = false;
};

struct ConnectionValidationResultDto {
  std::string id;
  ConnectionValidationOutcome outcome;
  SavedConnectionDto connection;
};

// The secret store as the validation service reads it.
class SecretStoreKeys final : public EncryptionKeySource {
 public:
  explicit SecretStoreKeys(persistence::SecretStore store) : store_(std::move(store)) {}
  BackendTask<bool> has_secret_of_kind(const std::string& reference, const std::string& kind) override;
  BackendTask<std::optional<std::string>> get_secret_of_kind(const std::string& reference,
                                                             const std::string& kind) override;
  BackendTask<std::optional<std::string>> get_secret(const std::string& reference) override;

 private:
  persistence::SecretStore store_;
};

class ConnectionManagerService {
 public:
  ConnectionManagerService(persistence::AppDbConnection connection, DatabaseSessionManager sessions,
                           std::shared_ptr<persistence::Keyring> keyring);

  BackendTask<SavedConnection> require_connection(std::string id) const;
  BackendTask<SavedConnectionDto> connection_dto(SavedConnection connection) const;
  BackendTask<std::vector<SavedConnectionDto>> connection_dtos(std::vector<SavedConnection> connections) const;
  BackendTask<void> record_validation(std::string id, const ConnectionValidationOutcome& outcome) const;

  BackendTask<std::vector<SavedConnectionDto>> list_connections() const;
  BackendTask<std::vector<SavedConnectionDto>> search_connections(std::string query) const;
  BackendTask<SavedConnectionDto> create_connection(SaveConnectionInput input) const;
  BackendTask<SavedConnectionDto> update_connection(std::string id, SaveConnectionInput input) const;
  BackendTask<DeleteConnectionResult> delete_connection(std::string id) const;
  BackendTask<void> delete_secret_if_unreferenced(std::string reference) const;

  BackendTask<ConnectionValidationResultDto> validate_connection(std::string id) const;
  BackendTask<ConnectionValidationOutcome> validate_connection_input(std::optional<std::string> id,
                                                                     SaveConnectionInput input) const;

  BackendTask<OpenDatabaseWindowResult> open_saved_connection(DatabaseWindowRegistry& registry, std::string id) const;
  // Gives the window `window_label` a session of the saved connection `connection_id` again.
  BackendTask<DatabaseWindowBootstrap> recover_database_window_session(std::string window_label,
                                                                       std::string connection_id) const;

  const ConnectionValidationService& validation() const { return validation_; }

 private:
  BackendTask<std::optional<LocalDatabaseEncryption>> encryption_for_input_validation(
      const SaveConnectionInput& input, const SavedConnection* saved) const;
  BackendTask<SavedConnection> resolve_recoverable_connection(const std::string& id) const;

  persistence::ConnectionStore connections_;
  persistence::SettingsStore settings_;
  persistence::SecretStore secrets_;
  ConnectionValidationService validation_;
  DatabaseSessionManager sessions_;
};

wire::OrderedJson to_json(const DeleteConnectionResult& result);
wire::OrderedJson to_json(const ConnectionValidationResultDto& result);
wire::OrderedJson outcome_json(const ConnectionValidationOutcome& outcome);
wire::OrderedJson to_json(const OpenDatabaseWindowResult& result);

}  // namespace veldorn::sessions
