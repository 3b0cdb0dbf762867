// The open database sessions of the process: one per opened saved connection (or more, when the
// connection was edited in a way that needs a new database), each bound to at most one database
// window, and the timing of every adapter call for the health latency histogram.
//
// Session ids are "session-" + wall-clock milliseconds + "-" + a process-wide sequence number that
// starts at 1; database window labels are "database-" + the session id.
//
// Invariants:
//   1. The maps (session id -> session, saved connection id -> session id, window label -> session
//      id) change only under the manager lock, which is held only to read or change them and copy
//      values out: never across a wait, never while an adapter call runs, never with another lock.
//   2. A session's fields never change after it is built except its window label.
//   3. A failed open leaves the maps as they were; closing removes a session from every map that
//      still names it, and its database closes when the last clone of the session is released.
// DatabaseSessionManager is a cheap handle: copies share the state. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/sessions/adapter.hpp"
#include "app/sessions/encryption.hpp"
#include "app/sessions/saved_connection.hpp"

namespace veldorn::sessions {

struct DatabaseSessionSummary {
  std::string session_id;
  std::string saved_connection_id;
  std::string display_name;
  ConnectionProvider provider = ConnectionProvider::LocalFile;
  std::optional<std::string> database_url;
  std::optional<std::string> local_path;
  std::optional<std::string> database_name;
  bool encryption_enabled = false;
  std::optional<std::string> encryption_cipher;
  bool mvcc_enabled = false;
  bool multiprocess_wal_enabled = false;
  DatabaseAdapterKind adapter_kind = DatabaseAdapterKind::LocalFile;
  std::optional<std::string> window_label;
};

// What a database window may know of its saved connection: no key, key reference or credential.
struct DatabaseConnectionMetadata {
  std::string id;
  std::string display_name;
  ConnectionProvider provider = ConnectionProvider::LocalFile;
  std::optional<std::string> database_url;
  std::optional<std::string> local_path;
  std::optional<std::string> organization;
  std::optional<std::string> database_name;
  bool encryption_enabled = false;
  std::optional<std::string> encryption_cipher;
  bool mvcc_enabled = false;
  bool multiprocess_wal_enabled = false;

  static DatabaseConnectionMetadata from(const SavedConnection& connection);
};

struct DatabaseSessionStatus {
  std::string session_id;
  std::string saved_connection_id;
  std::string display_name;
  std::optional<std::string> database_name;
  ConnectionProvider provider = ConnectionProvider::LocalFile;
  DatabaseAdapterKind adapter_kind = DatabaseAdapterKind::LocalFile;
  std::optional<std::string> window_label;
  bool is_open = true;
};

struct CloseSessionResult {
  std::string session_id;
  std::optional<std::string> saved_connection_id;
  std::optional<std::string> window_label;
  bool closed = false;
};

struct DatabaseSession {
  std::string id;
  SavedConnection connection;
  std::optional<std::string> window_label;
  std::shared_ptr<DatabaseAdapter> adapter;

  DatabaseSessionSummary summary() const;
};

// Everything a database window starts with.
struct DatabaseWindowBootstrap {
  DatabaseSessionSummary session;
  DatabaseConnectionMetadata connection;
  SchemaSummary initial_schema;
};

struct DatabaseLatencyObservation {
  uint64_t elapsed_ms = 0;
  uint64_t observed_at_ms = 0;
  std::string family;   // "table-read", "sql-statement", "schema", "mutation" or "other"
  std::string outcome;  // "success" or "failure"
  std::string session_id;
  std::string saved_connection_id;
};

class DatabaseLatencyObserver {
 public:
  virtual ~DatabaseLatencyObserver() = default;
  virtual void record_latency(DatabaseLatencyObservation observation) = 0;
};

// True when the two snapshots open the same database the same way: provider, URL, path, cipher,
// key reference and both mode switches are equal.
bool connection_snapshots_are_compatible(const SavedConnection& existing, const SavedConnection& requested);

// Checks that the given encryption matches the saved connection's cipher and key reference.
BackendResult<void> validate_session_encryption_configuration(const SavedConnection& connection,
                                                              const LocalDatabaseEncryption* encryption);

// The wall clock in milliseconds since the Unix epoch; 0 before it.
uint64_t wall_clock_ms();

class DatabaseSessionManager {
 public:
  struct OpenedSession {
    DatabaseSessionSummary summary;
    bool reused = false;
  };

  DatabaseSessionManager();

  // Hands back the open compatible session of the connection, or opens a new one.
  BackendTask<OpenedSession> open_or_get_session(SavedConnection connection,
                                                 std::optional<LocalDatabaseEncryption> encryption) const;
  std::optional<DatabaseSession> get_session(const std::string& id) const;
  BackendResult<DatabaseSession> session_for_request(const std::string& id) const;
  BackendResult<DatabaseSessionStatus> get_session_status(const std::string& id) const;
  // Removes the session and interrupts the statements its connections are running.
  CloseSessionResult close_session(const std::string& id) const;
  // Interrupts the running statements of every open session (the program is quitting).
  void interrupt_all() const;
  void set_window_label(const std::string& id, const std::string& label) const;
  void clear_window_label(const std::string& id, const std::string& label) const;
  std::optional<std::string> session_id_for_window(const std::string& label) const;
  // The saved connection whose session was last bound to the window `label`, for as long as the
  // process runs (closing the session does not forget it).
  std::optional<std::string> connection_id_for_window(const std::string& label) const;
  void set_latency_observer(std::shared_ptr<DatabaseLatencyObserver> observer) const;

  // Runs `call`, reports its time from its first step to its end under `family`, and yields its
  // result unchanged.
  template <class T>
  BackendTask<T> observe_operation(const DatabaseSession& session, std::string family, BackendTask<T> call) const {
    const auto started = std::chrono::steady_clock::now();
    BackendResult<T> result = co_await std::move(call);
    report(session, std::move(family), result.has_value(), started);
    co_return result;
  }

  // The session, its connection and its schema summary (read timed as "schema"); the answer is
  // taken from one clone of the session, so a close meanwhile does not change it.
  BackendTask<DatabaseWindowBootstrap> hydrate_session(const std::string& id) const;

 private:
  struct State;
  struct ObserverSlot;
  void report(const DatabaseSession& session, std::string family, bool success,
              std::chrono::steady_clock::time_point started) const;

  std::shared_ptr<State> state_;
  std::shared_ptr<ObserverSlot> observer_;
};

}  // namespace veldorn::sessions
