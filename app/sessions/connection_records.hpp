// The connection form as the front end sends it, its normalisation and refusals, the transient
// record an unsaved form is checked through, the database name shown for a connection, and the
// saved connection as every connection command answers it.
//
// Invariants of a normalised input:
//   1. provider is local-file; display_name is trimmed and not empty; local_path is present,
//      trimmed, absolute and holds no "://"; database_name is absent or trimmed and not empty.
//   2. Not both MVCC and multi-process WAL.
//   3. With encryption on, the cipher is a supported name in canonical form and the key is exactly
//      as sent (possibly absent or empty); with it off, both are absent.
// SavedConnectionDto never carries the credential key, the key reference, the key or the row's
// creation and update times.
// Plain functions and values; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "app/sessions/adapter.hpp"
#include "app/sessions/encryption.hpp"
#include "app/sessions/saved_connection.hpp"
#include "app/wire/json_read.hpp"

namespace veldorn::sessions {

struct SaveConnectionInput {
  std::string display_name;
  ConnectionProvider provider = ConnectionProvider::LocalFile;
  std::optional<std::string> local_path;
  std::optional<std::string> database_name;
  bool mvcc_enabled = false;
  bool multiprocess_wal_enabled = false;
  bool encryption_enabled = false;
  std::optional<std::string> encryption_cipher;
  std::optional<std::string> encryption_key;
};

// The value of the argument "input": an object with the form's snake_case keys, or an array of the
// nine values in order (the last five may be left off).
wire::Read<SaveConnectionInput> read_save_connection_input(const wire::Json& value);

std::optional<std::string> trim_optional(const std::optional<std::string>& text);
BackendResult<SaveConnectionInput> normalize_input(SaveConnectionInput input);
// No encryption, or the validated cipher and key of a new connection.
BackendResult<std::optional<LocalDatabaseEncryption>> encryption_for_new_connection(const SaveConnectionInput& input);
// The record an unsaved form is checked through (id "unsaved").
SavedConnection unsaved_connection_from_normalized_input(SaveConnectionInput input, const SavedConnection* existing);
std::string database_name_from_connection(const SavedConnection& connection);

// A new key reference: "vel-dorn:connection:{id}:encryption-key:{random UUID v4}".
std::string new_key_reference(const std::string& connection_id);

struct SavedConnectionDto {
  std::string id;
  std::string display_name;
  ConnectionProvider provider = ConnectionProvider::LocalFile;
  std::optional<std::string> database_url;
  std::optional<std::string> local_path;
  std::optional<std::string> organization;
  std::optional<std::string> database_name;
  bool encryption_enabled = false;
  std::optional<std::string> encryption_cipher;
  bool has_encryption_key = false;
  bool mvcc_enabled = false;
  bool multiprocess_wal_enabled = false;
  ValidationStatus validation_status = ValidationStatus::Unknown;
  std::optional<std::string> validation_error;
  std::optional<std::string> last_validated_at;
  std::optional<std::string> last_opened_at;
  std::optional<std::string> last_successful_connection_at;

  static SavedConnectionDto from_connection(SavedConnection connection, bool has_encryption_key);
};

wire::OrderedJson to_json(const SavedConnectionDto& dto);

}  // namespace veldorn::sessions
