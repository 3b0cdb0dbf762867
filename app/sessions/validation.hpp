// Checking a connection by opening its database once, read-only, with the settings a database
// window would use, and the answer of the check.
//
// What is wrong with the connection itself (a remote provider, no path, no key, a broken encryption
// setting, a file that does not open) is a ConnectionValidationFailure inside the outcome, never an
// error; only the lookups around a check fail with a BackendError.
//
// Invariants:
//   1. An outcome's status is Valid exactly when it carries no failure.
//   2. A check leaves the database file as it was and nothing open behind it (check_local_file).
//   3. The key is read only to be handed to the engine for the one check; no text carries it.
// The service holds a key source shared with the service around it; one check at a time per
// source. Failure values are plain and safe to move between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/sessions/adapter.hpp"
#include "app/sessions/encryption.hpp"
#include "app/sessions/saved_connection.hpp"

namespace veldorn::sessions {

inline constexpr const char* kEncryptionKeyKind = "local-database-encryption-key";

enum class ConnectionValidationFailureCode {
  MissingLocalPath,
  LocalPathMissing,
  LocalPermissionDenied,
  LocalModeFailed,
  LocalInvalidDatabase,
  LocalUnsupportedFeature,
  LocalOpenFailed,
  MissingEncryptionKey,
  InvalidEncryptionConfiguration,
  LocalDecryptionFailed,
  RemoteUnsupported
};

std::string_view code_text(ConnectionValidationFailureCode code);

struct ConnectionValidationFailure {
  ConnectionValidationFailureCode code;
  std::string message;

  // The compact JSON object {"code":…,"message":…} stored in validation_error.
  std::string persisted_message() const;
};

struct ConnectionValidationOutcome {
  ValidationStatus status = ValidationStatus::Valid;
  std::optional<ConnectionValidationFailure> failure;
  // The check failed only because another process holds the file: the saved connection is not to
  // be marked invalid for it.
  bool held_elsewhere = false;

  static ConnectionValidationOutcome valid() { return {ValidationStatus::Valid, std::nullopt}; }
  static ConnectionValidationOutcome invalid(ConnectionValidationFailureCode code, std::string message) {
    return {ValidationStatus::Invalid, ConnectionValidationFailure{code, std::move(message)}};
  }
};

// Where encryption keys are read from: the secret store of the metadata database.
class EncryptionKeySource {
 public:
  virtual ~EncryptionKeySource() = default;
  virtual BackendTask<bool> has_secret_of_kind(const std::string& reference, const std::string& kind) = 0;
  virtual BackendTask<std::optional<std::string>> get_secret_of_kind(const std::string& reference,
                                                                     const std::string& kind) = 0;
  virtual BackendTask<std::optional<std::string>> get_secret(const std::string& reference) = 0;
};

class ConnectionValidationService {
 public:
  explicit ConnectionValidationService(std::shared_ptr<EncryptionKeySource> keys) : keys_(std::move(keys)) {}

  BackendTask<bool> has_connection_encryption_key(const SavedConnection& connection) const;
  BackendTask<std::optional<LocalDatabaseEncryption>> resolve_connection_encryption(const SavedConnection& connection) const;
  // Checks a saved connection, finding its key itself. Never an error.
  asio::awaitable<ConnectionValidationOutcome> validate(const SavedConnection& connection) const;
  // Checks a record with the encryption the caller worked out; reads no key. Never an error.
  static asio::awaitable<ConnectionValidationOutcome> validate_with_encryption(const SavedConnection& connection,
                                                                             const LocalDatabaseEncryption* encryption);

 private:
  std::shared_ptr<EncryptionKeySource> keys_;
};

}  // namespace veldorn::sessions
