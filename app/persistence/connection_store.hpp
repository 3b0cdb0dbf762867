// ConnectionStore: every statement on saved_connections (read one or all, search, insert, update,
// delete, record a validation outcome and the last opening, count the rows that name a secret,
// make new ids) and the transaction statements with which one command groups its writes across
// this store and the secret store built over the same connection. Rows become SavedConnection
// values; ConnectionProvider and ValidationStatus have their stored and JSON texts here.
//
// Invariants:
//   1. Reading never fails on an enumeration text: unknown providers read as a local file,
//      unknown statuses as unknown.
//   2. Optional columns read NULL as absent and any text unchanged (empty included).
// Holds only its connection; one task at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/persistence/app_db.hpp"

namespace veldorn::persistence {

enum class ConnectionProvider : uint8_t { LocalFile = 0, VantuRemote = 1 };
enum class ValidationStatus : uint8_t { Unknown = 0, Valid = 1, Invalid = 2 };

std::string_view to_text(ConnectionProvider p);
std::string_view to_text(ValidationStatus s);
// Stored forms: exactly "vantu-remote" is remote, anything else a local file.
ConnectionProvider provider_from_db(std::string_view text);
// Stored forms: exactly "valid" or "invalid", anything else unknown.
ValidationStatus validation_status_from_db(std::string_view text);
// JSON forms: the exact texts only.
std::optional<ConnectionProvider> provider_from_json_text(std::string_view text);
std::optional<ValidationStatus> validation_status_from_json_text(std::string_view text);

struct SavedConnection {
  std::string id;
  std::string display_name;
  ConnectionProvider provider = ConnectionProvider::LocalFile;
  std::optional<std::string> database_url;
  std::optional<std::string> local_path;
  std::optional<std::string> organization;
  std::optional<std::string> database_name;
  std::optional<std::string> credential_key;
  ValidationStatus validation_status = ValidationStatus::Unknown;
  std::optional<std::string> validation_error;
  std::optional<std::string> last_validated_at;
  std::optional<std::string> last_opened_at;
  std::optional<std::string> last_successful_connection_at;
  std::string created_at;
  std::string updated_at;
  bool mvcc_enabled = false;
  bool multiprocess_wal_enabled = false;
  std::optional<std::string> encryption_cipher;
  std::optional<std::string> encryption_secret_key;

  bool operator==(const SavedConnection&) const = default;
};

struct NewSavedConnection {
  std::string display_name;
  ConnectionProvider provider = ConnectionProvider::LocalFile;
  std::optional<std::string> database_url;
  std::optional<std::string> local_path;
  std::optional<std::string> organization;
  std::optional<std::string> database_name;
  std::optional<std::string> credential_key;
  std::optional<std::string> encryption_cipher;
  std::optional<std::string> encryption_secret_key;
  bool mvcc_enabled = false;
  bool multiprocess_wal_enabled = false;
};

class ConnectionStore {
 public:
  explicit ConnectionStore(AppDbConnection conn) : conn_(std::move(conn)) {}
  const AppDbConnection& connection() const { return conn_; }

  PTask<std::optional<SavedConnection>> get_connection(std::string id) const;
  PTask<std::vector<SavedConnection>> list_saved_connections() const;
  // Name, URL, path, organization or database name containing the query, case folded.
  PTask<std::vector<SavedConnection>> search_connections(std::string query) const;
  PTask<std::vector<SavedConnection>> query_connections(std::string sql, vantu::Params params) const;
  static PResult<SavedConnection> map_connection(const vantu::Row& row);

  PTask<std::string> new_connection_id() const;
  PTask<SavedConnection> create_connection_with_id(std::string id, NewSavedConnection input) const;
  PTask<void> update_saved_connection(SavedConnection c) const;
  // Switches foreign keys on first, so the rows that reference the connection go with it.
  PTask<void> delete_connection(std::string id) const;
  PTask<int64_t> count_secret_references(std::string key) const;
  PTask<void> touch_last_opened(std::string id) const;
  PTask<void> record_validation_result(std::string id, ValidationStatus status, std::optional<std::string> error) const;

  PTask<void> begin_immediate() const { return conn_.begin_immediate(); }
  PTask<void> commit() const { return conn_.commit(); }
  // Never fails.
  asio::awaitable<void> rollback() const { return conn_.rollback(); }

 private:
  AppDbConnection conn_;
};

}  // namespace veldorn::persistence
