// Connection checks, their failure codes and the stored form of a failure.
#include "app/sessions/validation.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "app/sessions/local_file.hpp"

namespace veldorn::sessions {

namespace {

using Code = ConnectionValidationFailureCode;
using services::BackendError;

constexpr std::array<std::string_view, 11> kCodeTexts{
    "missing-local-path",       "local-path-missing",   "local-permission-denied", "local-mode-failed",
    "local-invalid-database",   "local-unsupported-feature", "local-open-failed",  "missing-encryption-key",
    "invalid-encryption-configuration", "local-decryption-failed", "remote-unsupported"};

ConnectionValidationOutcome remote_unsupported() {
  return ConnectionValidationOutcome::invalid(Code::RemoteUnsupported,
                                              "Remote Vantu connection validation is not implemented yet.");
}

Code code_of(LocalOpenFailureKind kind) {
  switch (kind) {
    case LocalOpenFailureKind::PathMissing: return Code::LocalPathMissing;
    case LocalOpenFailureKind::PermissionDenied: return Code::LocalPermissionDenied;
    case LocalOpenFailureKind::ModeFailed: return Code::LocalModeFailed;
    case LocalOpenFailureKind::InvalidDatabase: return Code::LocalInvalidDatabase;
    case LocalOpenFailureKind::DecryptionFailed: return Code::LocalDecryptionFailed;
    case LocalOpenFailureKind::UnsupportedFeature: return Code::LocalUnsupportedFeature;
    case LocalOpenFailureKind::KeyNeeded: return Code::MissingEncryptionKey;
    case LocalOpenFailureKind::InUse:
    case LocalOpenFailureKind::OpenFailed: break;
  }
  return Code::LocalOpenFailed;
}

}  // namespace

std::string_view code_text(ConnectionValidationFailureCode code) { return kCodeTexts[static_cast<size_t>(code)]; }

std::string ConnectionValidationFailure::persisted_message() const {
  nlohmann::ordered_json j;
  j["code"] = code_text(code);
  j["message"] = message;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return message;  // text that is not UTF-8
  }
}

BackendTask<bool> ConnectionValidationService::has_connection_encryption_key(const SavedConnection& connection) const {
  if (!connection.encryption_secret_key) co_return false;
  co_return co_await keys_->has_secret_of_kind(*connection.encryption_secret_key, kEncryptionKeyKind);
}

BackendTask<std::optional<LocalDatabaseEncryption>> ConnectionValidationService::resolve_connection_encryption(
    const SavedConnection& connection) const {
  const auto& cipher = connection.encryption_cipher;
  const auto& reference = connection.encryption_secret_key;
  if (!cipher && !reference) co_return std::nullopt;
  if (!cipher || !reference)
    co_return std::unexpected(
        services::invalid_input("The saved local database encryption configuration is incomplete.", "encryption_cipher"));
  if (connection.provider == ConnectionProvider::VantuRemote)
    co_return std::unexpected(
        services::invalid_input("Database encryption is supported only for local-file connections.", "encryption_cipher"));
  auto key = co_await keys_->get_secret_of_kind(*reference, kEncryptionKeyKind);
  if (!key) co_return std::unexpected(std::move(key).error());
  if (!*key) co_return std::unexpected(BackendError::Credential{"The saved local database encryption key is missing."});
  auto encryption = validate_local_encryption(*cipher, **key);
  if (!encryption) co_return std::unexpected(std::move(encryption).error());
  co_return std::optional<LocalDatabaseEncryption>(std::move(*encryption));
}

asio::awaitable<ConnectionValidationOutcome> ConnectionValidationService::validate(const SavedConnection& connection) const {
  if (connection.provider == ConnectionProvider::VantuRemote) co_return remote_unsupported();
  auto encryption = co_await resolve_connection_encryption(connection);
  if (!encryption) {
    if (encryption.error().code() == "credential-error")
      co_return ConnectionValidationOutcome::invalid(
          Code::MissingEncryptionKey, "The saved local database encryption key is missing. Enter the key again.");
    co_return ConnectionValidationOutcome::invalid(Code::InvalidEncryptionConfiguration,
                                                   "The saved local database encryption configuration is invalid.");
  }
  co_return co_await validate_with_encryption(connection, *encryption ? &**encryption : nullptr);
}

asio::awaitable<ConnectionValidationOutcome> ConnectionValidationService::validate_with_encryption(
    const SavedConnection& connection, const LocalDatabaseEncryption* encryption) {
  if (connection.provider == ConnectionProvider::VantuRemote) co_return remote_unsupported();
  if (!connection.local_path)
    co_return ConnectionValidationOutcome::invalid(Code::MissingLocalPath,
                                                   "Saved local-file connection is missing a local_path.");
  auto checked = co_await check_local_file(*connection.local_path, encryption, connection.multiprocess_wal_enabled);
  if (checked) co_return ConnectionValidationOutcome::valid();
  const LocalOpenFailure& failure = checked.error();
  if (failure.kind == LocalOpenFailureKind::PathMissing)
    co_return ConnectionValidationOutcome::invalid(Code::LocalPathMissing,
                                                   "Local database file does not exist: " + *connection.local_path);
  auto outcome = ConnectionValidationOutcome::invalid(code_of(failure.kind), failure.message);
  outcome.held_elsewhere = failure.kind == LocalOpenFailureKind::InUse;
  co_return outcome;
}

}  // namespace veldorn::sessions
