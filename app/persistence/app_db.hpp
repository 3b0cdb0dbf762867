// The metadata database "app.db": where it lives, how it is opened (the engine database with the
// custom_types and multiprocess_wal features, every migration applied), and AppDbConnection, one
// connection to it that the stores of one service or command share.
//
// Invariants:
//   1. An AppDb holds no connection: every service and command opens its own with connect().
//   2. Copies of an AppDbConnection are the same connection: one transaction state, one record of
//      the keyring work that waits for the end of its transaction (see secret_journal.hpp).
//   3. A folder the open creates is made 0700 and a new app.db file 0600, before the engine opens it.
// AppDb may be shared by any number of threads; one AppDbConnection is used by one task at a time.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/persistence/error.hpp"
#include "sdk/connection.hpp"

namespace veldorn::persistence {

template <class T>
using PResult = std::expected<T, PersistenceError>;
template <class T>
using PTask = asio::awaitable<PResult<T>>;

// The engine error's text as a PersistenceError::Database.
PersistenceError db_error(const vantu::Error& e);

struct SecretJournal;

class AppDbConnection {
 public:
  explicit AppDbConnection(vantu::Connection conn);
  const vantu::Connection& sql() const { return conn_; }
  SecretJournal& journal() const { return *journal_; }

  // "BEGIN IMMEDIATE", "COMMIT" and "ROLLBACK" on this connection. Keyring removals asked for inside
  // the transaction happen only after COMMIT succeeded; after ROLLBACK the keyring items written for
  // the transaction are undone. rollback() never fails.
  PTask<void> begin_immediate() const;
  PTask<void> commit() const;
  asio::awaitable<void> rollback() const;

 private:
  vantu::Connection conn_;
  std::shared_ptr<SecretJournal> journal_;
};

struct AppDb {
  std::filesystem::path path;
  vantu::Database database;

  // A new connection to app.db.
  PResult<AppDbConnection> connect() const;

  // Creates the missing folders of the path (0700), then opens it.
  static PTask<AppDb> open_at_path(std::filesystem::path path);
  // Opens (creating when absent, 0600) without encryption and applies every migration.
  static PTask<AppDb> open_plaintext_at_path(std::filesystem::path path);
};

// The per-user data folder of the application named `identifier`, joined with "app.db":
// $XDG_DATA_HOME, else $HOME/.local/share. AppDataDir when neither is set to an absolute path.
PResult<std::filesystem::path> app_db_path(const std::string& identifier);

}  // namespace veldorn::persistence
