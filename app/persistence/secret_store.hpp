// SecretStore: secrets that other rows name by key. The row in app_secrets says that a secret
// exists, of which kind and since when; the value itself lives in the keyring (keyring.hpp), and
// the row keeps the empty string in plaintext_value. Rows written before the keyring was used hold
// their value in plaintext_value; they are read as they are and moved into the keyring by the next
// write of their key, never written in the clear again.
//
// Invariants:
//   1. put_secret writes the keyring item before the row; a failure of the keyring leaves app.db
//      untouched.
//   2. Inside an explicit transaction of the connection (AppDbConnection::begin_immediate), keyring
//      items follow the transaction: removals wait for COMMIT, writes are undone after ROLLBACK.
//   3. has_secret_of_kind looks only at the rows, never at the keyring.
// Holds its connection and the keyring; one task at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/persistence/app_db.hpp"
#include "app/persistence/keyring.hpp"

namespace veldorn::persistence {

inline constexpr const char* kLocalDatabaseEncryptionKey = "local-database-encryption-key";
inline constexpr const char* kRemoteAuthToken = "remote-auth-token";

class SecretStore {
 public:
  explicit SecretStore(AppDbConnection conn, std::shared_ptr<Keyring> keyring = secret_service_keyring())
      : conn_(std::move(conn)), keyring_(std::move(keyring)) {}

  PTask<void> put_secret(std::string key, std::string kind, std::string value) const;
  PTask<std::optional<std::string>> get_secret(std::string key) const;
  // Absent also when the key's row has another kind.
  PTask<std::optional<std::string>> get_secret_of_kind(std::string key, std::string kind) const;
  PTask<bool> has_secret_of_kind(std::string key, std::string kind) const;
  // Deleting a key without a row succeeds.
  PTask<void> delete_secret(std::string key) const;

 private:
  PTask<std::optional<std::string>> read(std::string_view sql, vantu::Params params, std::string key) const;
  AppDbConnection conn_;
  std::shared_ptr<Keyring> keyring_;
};

}  // namespace veldorn::persistence
