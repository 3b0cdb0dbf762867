// A saved connection as the session and validation code read it: one row of saved_connections in
// the metadata database, with its provider and validation status.
// Plain values; copies are independent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veldorn::sessions {

enum class ConnectionProvider { LocalFile, VantuRemote };
enum class ValidationStatus { Unknown, Valid, Invalid };

inline std::string_view provider_text(ConnectionProvider p) {
  return p == ConnectionProvider::LocalFile ? "local-file" : "vantu-remote";
}
inline std::string_view validation_status_text(ValidationStatus s) {
  return s == ValidationStatus::Unknown ? "unknown" : s == ValidationStatus::Valid ? "valid" : "invalid";
}

struct SavedConnection {
  std::string id;
  std::string display_name;
  ConnectionProvider provider = ConnectionProvider::LocalFile;
  std::optional<std::string> database_url;
  std::optional<std::string> local_path;
  std::optional<std::string> organization;
  std::optional<std::string> database_name;
  std::optional<std::string> credential_key;
  std::optional<std::string> encryption_cipher;
  std::optional<std::string> encryption_secret_key;
  ValidationStatus validation_status = ValidationStatus::Unknown;
  std::optional<std::string> validation_error;
  std::optional<std::string> last_validated_at;
  std::optional<std::string> last_opened_at;
  std::optional<std::string> last_successful_connection_at;
  std::string created_at;
  std::string updated_at;
  bool mvcc_enabled = false;
  bool multiprocess_wal_enabled = false;
};

}  // namespace veldorn::sessions
