// The session manager: opening or reusing sessions, lookups, window bindings, closing and timing.
#include "app/sessions/session_manager.hpp"

#include "app/sessions/local_file.hpp"
#include "app/sessions/text.hpp"

namespace veldorn::sessions {

namespace {

using services::BackendError;

std::atomic<uint64_t> g_session_sequence{1};

BackendError session_id_required() { return services::invalid_input("Database session id is required.", "session_id"); }

BackendError encryption_mismatch() {
  return services::invalid_input("The local database encryption configuration does not match the saved connection.",
                                 "encryption_cipher");
}

}  // namespace

struct DatabaseSessionManager::State {
  std::mutex mutex;
  std::unordered_map<std::string, DatabaseSession> sessions;
  std::unordered_map<std::string, std::string> connection_sessions;
  std::unordered_map<std::string, std::string> window_sessions;
  std::unordered_map<std::string, std::string> window_connections;
};

struct DatabaseSessionManager::ObserverSlot {
  std::mutex mutex;
  std::shared_ptr<DatabaseLatencyObserver> observer;
};

uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

DatabaseConnectionMetadata DatabaseConnectionMetadata::from(const SavedConnection& c) {
  return {c.id,           c.display_name,
          c.provider,     c.database_url,
          c.local_path,   c.organization,
          c.database_name, c.encryption_cipher.has_value(),
          c.encryption_cipher, c.mvcc_enabled,
          c.multiprocess_wal_enabled};
}

DatabaseSessionSummary DatabaseSession::summary() const {
  const SavedConnection& c = connection;
  return {id,
          c.id,
          c.display_name,
          c.provider,
          c.database_url,
          c.local_path,
          c.database_name,
          c.encryption_cipher.has_value(),
          c.encryption_cipher,
          c.mvcc_enabled,
          c.multiprocess_wal_enabled,
          DatabaseAdapterKind::LocalFile,
          window_label};
}

bool connection_snapshots_are_compatible(const SavedConnection& a, const SavedConnection& b) {
  return a.provider == b.provider && a.database_url == b.database_url && a.local_path == b.local_path &&
         a.encryption_cipher == b.encryption_cipher && a.encryption_secret_key == b.encryption_secret_key &&
         a.mvcc_enabled == b.mvcc_enabled && a.multiprocess_wal_enabled == b.multiprocess_wal_enabled;
}

BackendResult<void> validate_session_encryption_configuration(const SavedConnection& connection,
                                                              const LocalDatabaseEncryption* encryption) {
  const bool cipher = connection.encryption_cipher.has_value();
  const bool reference = connection.encryption_secret_key.has_value();
  if (cipher != reference)
    return std::unexpected(
        services::invalid_input("The saved local database encryption configuration is incomplete.", "encryption_cipher"));
  if (!cipher) {
    if (encryption) return std::unexpected(encryption_mismatch());
    return {};
  }
  if (!encryption) return std::unexpected(BackendError::Credential{"The saved local database encryption key is missing."});
  if (encryption->cipher != *connection.encryption_cipher) return std::unexpected(encryption_mismatch());
  return {};
}

DatabaseSessionManager::DatabaseSessionManager()
    : state_(std::make_shared<State>()), observer_(std::make_shared<ObserverSlot>()) {}

BackendTask<DatabaseSessionManager::OpenedSession> DatabaseSessionManager::open_or_get_session(
    SavedConnection connection, std::optional<LocalDatabaseEncryption> encryption) const {
  const LocalDatabaseEncryption* enc = encryption ? &*encryption : nullptr;
  if (auto ok = validate_session_encryption_configuration(connection, enc); !ok)
    co_return std::unexpected(std::move(ok).error());
  {
    std::lock_guard lock(state_->mutex);
    auto entry = state_->connection_sessions.find(connection.id);
    if (entry != state_->connection_sessions.end()) {
      auto session = state_->sessions.find(entry->second);
      if (session != state_->sessions.end() && connection_snapshots_are_compatible(session->second.connection, connection))
        co_return OpenedSession{session->second.summary(), true};
    }
  }
  if (connection.provider == ConnectionProvider::VantuRemote)
    co_return std::unexpected(BackendError::Validation{"Remote Vantu database sessions are not implemented yet."});
  if (!connection.local_path)
    co_return std::unexpected(
        services::invalid_input("Local file database sessions require a local path.", "local_path"));
  auto adapter = co_await LocalFileAdapter::open_classified(*connection.local_path, enc, connection.mvcc_enabled,
                                                            connection.multiprocess_wal_enabled);
  if (!adapter) co_return std::unexpected(BackendError::Validation{adapter.error().message});

  const uint64_t sequence = g_session_sequence.fetch_add(1, std::memory_order_relaxed);
  DatabaseSession session{"session-" + std::to_string(wall_clock_ms()) + "-" + std::to_string(sequence),
                          std::move(connection), std::nullopt, std::move(*adapter)};
  DatabaseSessionSummary summary = session.summary();
  {
    std::lock_guard lock(state_->mutex);
    state_->connection_sessions[session.connection.id] = session.id;
    std::string id = session.id;
    state_->sessions.insert_or_assign(std::move(id), std::move(session));
  }
  co_return OpenedSession{std::move(summary), false};
}

std::optional<DatabaseSession> DatabaseSessionManager::get_session(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(id);
  if (it == state_->sessions.end()) return std::nullopt;
  return it->second;
}

BackendResult<DatabaseSession> DatabaseSessionManager::session_for_request(const std::string& id) const {
  if (trim_unicode(id).empty()) return std::unexpected(session_id_required());
  auto session = get_session(id);
  if (!session) return std::unexpected(services::not_found("database session", id));
  return std::move(*session);
}

BackendResult<DatabaseSessionStatus> DatabaseSessionManager::get_session_status(const std::string& id) const {
  auto session = session_for_request(id);
  if (!session) return std::unexpected(std::move(session).error());
  const SavedConnection& c = session->connection;
  return DatabaseSessionStatus{session->id,     c.id,
                               c.display_name,  c.database_name,
                               c.provider,      DatabaseAdapterKind::LocalFile,
                               session->window_label, true};
}

CloseSessionResult DatabaseSessionManager::close_session(const std::string& id) const {
  if (trim_unicode(id).empty()) return {id, std::nullopt, std::nullopt, false};
  std::optional<DatabaseSession> removed;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->sessions.find(id);
    if (it == state_->sessions.end()) return {id, std::nullopt, std::nullopt, false};
    removed = std::move(it->second);
    state_->sessions.erase(it);
    auto entry = state_->connection_sessions.find(removed->connection.id);
    if (entry != state_->connection_sessions.end() && entry->second == id) state_->connection_sessions.erase(entry);
    if (removed->window_label) {
      auto window = state_->window_sessions.find(*removed->window_label);
      if (window != state_->window_sessions.end() && window->second == id) state_->window_sessions.erase(window);
    }
  }
  // The session (and its database, when no clone holds it) is released outside the lock; what
  // its connections still run is stopped first.
  if (removed->adapter) removed->adapter->interrupt_running();
  return {id, removed->connection.id, removed->window_label, true};
}

void DatabaseSessionManager::interrupt_all() const {
  std::vector<std::shared_ptr<DatabaseAdapter>> adapters;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, session] : state_->sessions)
      if (session.adapter) adapters.push_back(session.adapter);
  }
  for (const auto& a : adapters) a->interrupt_running();
}

void DatabaseSessionManager::set_window_label(const std::string& id, const std::string& label) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(id);
  if (it == state_->sessions.end()) return;
  it->second.window_label = label;
  state_->window_sessions[label] = id;
  state_->window_connections[label] = it->second.connection.id;
}

std::optional<std::string> DatabaseSessionManager::connection_id_for_window(const std::string& label) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->window_connections.find(label);
  if (it == state_->window_connections.end()) return std::nullopt;
  return it->second;
}

void DatabaseSessionManager::clear_window_label(const std::string& id, const std::string& label) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(id);
  if (it == state_->sessions.end()) return;
  if (it->second.window_label == label) it->second.window_label.reset();
  auto window = state_->window_sessions.find(label);
  if (window != state_->window_sessions.end() && window->second == id) state_->window_sessions.erase(window);
}

std::optional<std::string> DatabaseSessionManager::session_id_for_window(const std::string& label) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->window_sessions.find(label);
  if (it == state_->window_sessions.end()) return std::nullopt;
  return it->second;
}

void DatabaseSessionManager::set_latency_observer(std::shared_ptr<DatabaseLatencyObserver> observer) const {
  std::lock_guard lock(observer_->mutex);
  observer_->observer = std::move(observer);
}

void DatabaseSessionManager::report(const DatabaseSession& session, std::string family, bool success,
                                    std::chrono::steady_clock::time_point started) const {
  std::shared_ptr<DatabaseLatencyObserver> observer;
  {
    std::lock_guard lock(observer_->mutex);
    observer = observer_->observer;
  }
  if (!observer) return;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  observer->record_latency(DatabaseLatencyObservation{
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()), wall_clock_ms(),
      std::move(family), success ? "success" : "failure", session.id, session.connection.id});
}

BackendTask<DatabaseWindowBootstrap> DatabaseSessionManager::hydrate_session(const std::string& id) const {
  if (trim_unicode(id).empty()) co_return std::unexpected(session_id_required());
  auto session = get_session(id);
  if (!session) co_return std::unexpected(services::not_found("database session", id));
  auto schema = co_await observe_operation(*session, "schema", session->adapter->schema_summary());
  if (!schema) co_return std::unexpected(std::move(schema).error());
  co_return DatabaseWindowBootstrap{session->summary(), DatabaseConnectionMetadata::from(session->connection),
                                    std::move(*schema)};
}

}  // namespace veldorn::sessions
