// The connection manager: saved connections with their keys, checks, opening and recovery.
#include "app/sessions/connection_manager.hpp"

#include "app/sessions/session_wire.hpp"
#include "app/sessions/text.hpp"

namespace veldorn::sessions {

namespace {

using services::BackendError;

template <class T>
BackendResult<T> lift(persistence::PResult<T> r) {
  if (!r) return std::unexpected(BackendError(std::move(r).error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

BackendError connection_manager_remote_unsupported() {
  return BackendError::Unsupported{"remote-connections-unsupported",
                                   "Remote connections are not supported in this version of Vel Dorn."};
}

BackendError validation_failed(const ConnectionValidationOutcome& outcome) {
  return BackendError::Validation{outcome.failure ? outcome.failure->message : "Connection validation failed."};
}

bool entered(const std::optional<std::string>& key) { return key && !key->empty(); }

}  // namespace

BackendTask<bool> SecretStoreKeys::has_secret_of_kind(const std::string& reference, const std::string& kind) {
  co_return lift(co_await store_.has_secret_of_kind(reference, kind));
}

BackendTask<std::optional<std::string>> SecretStoreKeys::get_secret_of_kind(const std::string& reference,
                                                                            const std::string& kind) {
  co_return lift(co_await store_.get_secret_of_kind(reference, kind));
}

BackendTask<std::optional<std::string>> SecretStoreKeys::get_secret(const std::string& reference) {
  co_return lift(co_await store_.get_secret(reference));
}

ConnectionManagerService::ConnectionManagerService(persistence::AppDbConnection connection,
                                                   DatabaseSessionManager sessions,
                                                   std::shared_ptr<persistence::Keyring> keyring)
    : connections_(connection),
      settings_(connection),
      secrets_(connection, keyring),
      validation_(std::make_shared<SecretStoreKeys>(persistence::SecretStore(connection, keyring))),
      sessions_(std::move(sessions)) {}

BackendTask<SavedConnection> ConnectionManagerService::require_connection(std::string id) const {
  auto found = co_await connections_.get_connection(id);
  if (!found) co_return std::unexpected(BackendError(std::move(found).error()));
  if (!*found) co_return std::unexpected(services::not_found("saved connection", std::move(id)));
  co_return std::move(**found);
}

BackendTask<SavedConnectionDto> ConnectionManagerService::connection_dto(SavedConnection connection) const {
  auto has_key = co_await validation_.has_connection_encryption_key(connection);
  if (!has_key) co_return std::unexpected(std::move(has_key).error());
  co_return SavedConnectionDto::from_connection(std::move(connection), *has_key);
}

BackendTask<std::vector<SavedConnectionDto>> ConnectionManagerService::connection_dtos(
    std::vector<SavedConnection> connections) const {
  std::vector<SavedConnectionDto> out;
  out.reserve(connections.size());
  for (SavedConnection& c : connections) {
    auto dto = co_await connection_dto(std::move(c));
    if (!dto) co_return std::unexpected(std::move(dto).error());
    out.push_back(std::move(*dto));
  }
  co_return out;
}

BackendTask<void> ConnectionManagerService::record_validation(std::string id,
                                                              const ConnectionValidationOutcome& outcome) const {
  // Another process holding the file says nothing about the connection: its stored state stays.
  if (outcome.held_elsewhere) co_return BackendResult<void>();
  std::optional<std::string> text;
  if (outcome.failure) text = outcome.failure->persisted_message();
  co_return lift(co_await connections_.record_validation_result(std::move(id), outcome.status, std::move(text)));
}

BackendTask<std::vector<SavedConnectionDto>> ConnectionManagerService::list_connections() const {
  auto rows = co_await connections_.list_saved_connections();
  if (!rows) co_return std::unexpected(BackendError(std::move(rows).error()));
  co_return co_await connection_dtos(std::move(*rows));
}

BackendTask<std::vector<SavedConnectionDto>> ConnectionManagerService::search_connections(std::string query) const {
  auto rows = co_await connections_.search_connections(std::move(query));
  if (!rows) co_return std::unexpected(BackendError(std::move(rows).error()));
  co_return co_await connection_dtos(std::move(*rows));
}

BackendTask<SavedConnectionDto> ConnectionManagerService::create_connection(SaveConnectionInput raw) const {
  auto input = normalize_input(std::move(raw));
  if (!input) co_return std::unexpected(std::move(input).error());
  auto id = co_await connections_.new_connection_id();
  if (!id) co_return std::unexpected(BackendError(std::move(id).error()));
  auto encryption = encryption_for_new_connection(*input);
  if (!encryption) co_return std::unexpected(std::move(encryption).error());
  if (auto begun = co_await connections_.begin_immediate(); !begun) co_return std::unexpected(BackendError(begun.error()));

  auto body = [&]() -> BackendTask<SavedConnection> {
    persistence::NewSavedConnection row;
    row.display_name = input->display_name;
    row.provider = ConnectionProvider::LocalFile;
    row.local_path = input->local_path;
    row.database_name = input->database_name;
    row.mvcc_enabled = input->mvcc_enabled;
    row.multiprocess_wal_enabled = input->multiprocess_wal_enabled;
    if (*encryption) {
      std::string reference = new_key_reference(*id);
      auto put = co_await secrets_.put_secret(reference, persistence::kLocalDatabaseEncryptionKey, (*encryption)->key);
      if (!put) co_return std::unexpected(BackendError(std::move(put).error()));
      row.encryption_cipher = (*encryption)->cipher;
      row.encryption_secret_key = std::move(reference);
    }
    auto created = co_await connections_.create_connection_with_id(*id, std::move(row));
    if (!created) co_return std::unexpected(BackendError(std::move(created).error()));
    if (auto committed = co_await connections_.commit(); !committed)
      co_return std::unexpected(BackendError(std::move(committed).error()));
    co_return std::move(*created);
  };
  auto created = co_await body();
  if (!created) {
    co_await connections_.rollback();
    co_return std::unexpected(std::move(created).error());
  }
  co_return co_await connection_dto(std::move(*created));
}

BackendTask<SavedConnectionDto> ConnectionManagerService::update_connection(std::string id,
                                                                            SaveConnectionInput raw) const {
  auto input = normalize_input(std::move(raw));
  if (!input) co_return std::unexpected(std::move(input).error());
  auto saved = co_await require_connection(id);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  if (saved->provider == ConnectionProvider::VantuRemote) co_return std::unexpected(connection_manager_remote_unsupported());
  const std::optional<std::string> old_credential = saved->credential_key;
  const std::optional<std::string> old_reference = saved->encryption_secret_key;

  // The plan for the encryption columns and the secret store, decided before the transaction.
  std::optional<std::string> cipher, reference;
  std::optional<LocalDatabaseEncryption> new_key;
  if (input->encryption_enabled) {
    VANTU_ASSERT(input->encryption_cipher.has_value(), "normalized encrypted input has a cipher");
    if (entered(input->encryption_key)) {
      auto validated = validate_local_encryption(*input->encryption_cipher, *input->encryption_key);
      if (!validated) co_return std::unexpected(std::move(validated).error());
      cipher = validated->cipher;
      new_key = std::move(*validated);
    } else {
      if (!saved->encryption_cipher || !saved->encryption_secret_key || *saved->encryption_cipher != *input->encryption_cipher)
        co_return std::unexpected(services::invalid_input(
            "Enter the encryption key when enabling encryption or changing the cipher.", "encryption_key"));
      auto stored = co_await secrets_.get_secret_of_kind(*saved->encryption_secret_key,
                                                         persistence::kLocalDatabaseEncryptionKey);
      if (!stored) co_return std::unexpected(BackendError(std::move(stored).error()));
      if (!*stored)
        co_return std::unexpected(services::invalid_input(
            "The saved local database encryption key is missing. Enter the key again.", "encryption_key"));
      if (auto checked = validate_local_encryption(*input->encryption_cipher, **stored); !checked)
        co_return std::unexpected(std::move(checked).error());
      cipher = input->encryption_cipher;
      reference = saved->encryption_secret_key;
    }
  }

  if (auto begun = co_await connections_.begin_immediate(); !begun) co_return std::unexpected(BackendError(begun.error()));
  auto body = [&]() -> BackendTask<void> {
    if (new_key) {
      reference = new_key_reference(id);
      auto put = co_await secrets_.put_secret(*reference, persistence::kLocalDatabaseEncryptionKey, new_key->key);
      if (!put) co_return std::unexpected(BackendError(std::move(put).error()));
    }
    SavedConnection row = *saved;
    row.display_name = input->display_name;
    row.provider = ConnectionProvider::LocalFile;
    row.database_url.reset();
    row.local_path = input->local_path;
    row.organization.reset();
    row.database_name = input->database_name;
    row.credential_key.reset();
    row.encryption_cipher = cipher;
    row.encryption_secret_key = reference;
    row.mvcc_enabled = input->mvcc_enabled;
    row.multiprocess_wal_enabled = input->multiprocess_wal_enabled;
    row.validation_status = ValidationStatus::Unknown;
    row.validation_error.reset();
    row.last_validated_at.reset();
    if (auto updated = co_await connections_.update_saved_connection(std::move(row)); !updated)
      co_return std::unexpected(BackendError(std::move(updated).error()));
    for (const auto& candidate : {old_credential, old_reference}) {
      if (!candidate) continue;
      if (auto cleaned = co_await delete_secret_if_unreferenced(*candidate); !cleaned)
        co_return std::unexpected(std::move(cleaned).error());
    }
    co_return lift(co_await connections_.commit());
  };
  if (auto done = co_await body(); !done) {
    co_await connections_.rollback();
    co_return std::unexpected(std::move(done).error());
  }
  auto reread = co_await require_connection(id);
  if (!reread) co_return std::unexpected(std::move(reread).error());
  co_return co_await connection_dto(std::move(*reread));
}

BackendTask<void> ConnectionManagerService::delete_secret_if_unreferenced(std::string reference) const {
  auto count = co_await connections_.count_secret_references(reference);
  if (!count) co_return std::unexpected(BackendError(std::move(count).error()));
  if (*count != 0) co_return BackendResult<void>();
  co_return lift(co_await secrets_.delete_secret(std::move(reference)));
}

BackendTask<DeleteConnectionResult> ConnectionManagerService::delete_connection(std::string id) const {
  auto found = co_await connections_.get_connection(id);
  if (!found) co_return std::unexpected(BackendError(std::move(found).error()));
  if (!*found) co_return DeleteConnectionResult{std::move(id), false};
  const SavedConnection removed = std::move(**found);
  if (auto begun = co_await connections_.begin_immediate(); !begun) co_return std::unexpected(BackendError(begun.error()));
  auto body = [&]() -> BackendTask<void> {
    if (auto deleted = co_await connections_.delete_connection(id); !deleted)
      co_return std::unexpected(BackendError(std::move(deleted).error()));
    for (const auto& candidate : {removed.credential_key, removed.encryption_secret_key}) {
      if (!candidate) continue;
      if (auto cleaned = co_await delete_secret_if_unreferenced(*candidate); !cleaned)
        co_return std::unexpected(std::move(cleaned).error());
    }
    co_return lift(co_await connections_.commit());
  };
  if (auto done = co_await body(); !done) {
    co_await connections_.rollback();
    co_return std::unexpected(std::move(done).error());
  }
  co_return DeleteConnectionResult{std::move(id), true};
}

BackendTask<ConnectionValidationResultDto> ConnectionManagerService::validate_connection(std::string id) const {
  auto saved = co_await require_connection(id);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  ConnectionValidationOutcome outcome = co_await validation_.validate(*saved);
  if (auto recorded = co_await record_validation(saved->id, outcome); !recorded)
    co_return std::unexpected(std::move(recorded).error());
  auto reread = co_await require_connection(saved->id);
  if (!reread) co_return std::unexpected(std::move(reread).error());
  auto dto = co_await connection_dto(std::move(*reread));
  if (!dto) co_return std::unexpected(std::move(dto).error());
  co_return ConnectionValidationResultDto{saved->id, std::move(outcome), std::move(*dto)};
}

BackendTask<std::optional<LocalDatabaseEncryption>> ConnectionManagerService::encryption_for_input_validation(
    const SaveConnectionInput& input, const SavedConnection* saved) const {
  if (!input.encryption_enabled) co_return std::nullopt;
  VANTU_ASSERT(input.encryption_cipher.has_value(), "normalized encrypted input has a cipher");
  const std::string& cipher = *input.encryption_cipher;
  if (entered(input.encryption_key)) {
    auto validated = validate_local_encryption(cipher, *input.encryption_key);
    if (!validated) co_return std::unexpected(std::move(validated).error());
    co_return std::optional<LocalDatabaseEncryption>(std::move(*validated));
  }
  if (!saved)
    co_return std::unexpected(services::invalid_input("Enter the hexadecimal encryption key.", "encryption_key"));
  if (saved->provider == ConnectionProvider::VantuRemote || !saved->encryption_cipher || *saved->encryption_cipher != cipher)
    co_return std::unexpected(services::invalid_input(
        "Enter the encryption key when enabling encryption or changing the cipher.", "encryption_key"));
  const BackendError missing = BackendError::Credential{"The saved local database encryption key is missing."};
  if (!saved->encryption_secret_key) co_return std::unexpected(missing);
  auto stored = co_await secrets_.get_secret(*saved->encryption_secret_key);
  if (!stored) co_return std::unexpected(BackendError(std::move(stored).error()));
  if (!*stored) co_return std::unexpected(missing);
  auto validated = validate_local_encryption(cipher, **stored);
  if (!validated) co_return std::unexpected(std::move(validated).error());
  co_return std::optional<LocalDatabaseEncryption>(std::move(*validated));
}

BackendTask<ConnectionValidationOutcome> ConnectionManagerService::validate_connection_input(
    std::optional<std::string> id, SaveConnectionInput raw) const {
  if (trim_unicode(raw.display_name).empty()) raw.display_name = "Unsaved connection";
  auto input = normalize_input(std::move(raw));
  if (!input) co_return std::unexpected(std::move(input).error());
  std::optional<SavedConnection> saved;
  if (id) {
    auto found = co_await require_connection(*id);
    if (!found) co_return std::unexpected(std::move(found).error());
    saved = std::move(*found);
  }
  auto encryption = co_await encryption_for_input_validation(*input, saved ? &*saved : nullptr);
  if (!encryption) co_return std::unexpected(std::move(encryption).error());
  SavedConnection transient = unsaved_connection_from_normalized_input(std::move(*input), saved ? &*saved : nullptr);
  co_return co_await ConnectionValidationService::validate_with_encryption(transient,
                                                                          *encryption ? &**encryption : nullptr);
}

BackendTask<OpenDatabaseWindowResult> ConnectionManagerService::open_saved_connection(DatabaseWindowRegistry& registry,
                                                                                      std::string id) const {
  auto first = co_await require_connection(id);
  if (!first) co_return std::unexpected(std::move(first).error());
  ConnectionValidationOutcome outcome = co_await validation_.validate(*first);
  if (auto recorded = co_await record_validation(id, outcome); !recorded)
    co_return std::unexpected(std::move(recorded).error());
  if (outcome.status != ValidationStatus::Valid) co_return std::unexpected(validation_failed(outcome));
  auto connection = co_await require_connection(id);
  if (!connection) co_return std::unexpected(std::move(connection).error());
  std::string database_name = database_name_from_connection(*connection);
  auto encryption = co_await validation_.resolve_connection_encryption(*connection);
  if (!encryption) co_return std::unexpected(std::move(encryption).error());
  auto opened = co_await sessions_.open_or_get_session(*connection, std::move(*encryption));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  DatabaseSessionSummary summary = std::move(opened->summary);

  std::optional<DatabaseWindowRef> window;
  if (opened->reused && summary.window_label) {
    const std::string label = *summary.window_label;
    auto focused = registry.focus_database_window(label);
    if (focused) {
      window = std::move(*focused);
    } else {
      const auto* missing = std::get_if<BackendError::NotFound>(&focused.error().value);
      if (!missing || std::string_view(missing->entity) != "database window")
        co_return std::unexpected(std::move(focused).error());
      sessions_.clear_window_label(summary.session_id, label);
      summary.window_label.reset();
    }
  }
  if (!window) {
    auto created = registry.open_database_window(*connection, database_name, summary);
    if (!created) co_return std::unexpected(std::move(created).error());
    sessions_.set_window_label(summary.session_id, created->label);
    summary.window_label = created->label;
    window = std::move(*created);
  }
  if (auto stamped = co_await connections_.touch_last_opened(id); !stamped)
    co_return std::unexpected(BackendError(std::move(stamped).error()));
  if (auto remembered = co_await settings_.set_last_opened_connection_id(id); !remembered)
    co_return std::unexpected(BackendError(std::move(remembered).error()));
  auto last = co_await require_connection(id);
  if (!last) co_return std::unexpected(std::move(last).error());
  auto dto = co_await connection_dto(std::move(*last));
  if (!dto) co_return std::unexpected(std::move(dto).error());
  co_return OpenDatabaseWindowResult{std::move(*dto), std::move(summary), std::move(*window), std::move(database_name)};
}

BackendTask<SavedConnection> ConnectionManagerService::resolve_recoverable_connection(const std::string& id) const {
  auto found = co_await connections_.get_connection(id);
  if (!found) co_return std::unexpected(BackendError(std::move(found).error()));
  if (!*found) co_return std::unexpected(services::not_found("saved connection", id));
  co_return std::move(**found);
}

BackendTask<DatabaseWindowBootstrap> ConnectionManagerService::recover_database_window_session(
    std::string window_label, std::string connection_id) const {
  const std::string id(trim_unicode(connection_id));
  if (id.empty())
    co_return std::unexpected(services::invalid_input(
        "Saved connection id is required to recover the database session.", "connection_id"));
  auto connection = co_await resolve_recoverable_connection(id);
  if (!connection) co_return std::unexpected(std::move(connection).error());
  // Only a window that showed this connection before gets a session of it.
  if (sessions_.connection_id_for_window(window_label) != connection->id)
    co_return std::unexpected(services::invalid_input(
        "This window did not show the saved connection it asks to recover.", "connection_id"));
  ConnectionValidationOutcome outcome = co_await validation_.validate(*connection);
  if (outcome.status != ValidationStatus::Valid) co_return std::unexpected(validation_failed(outcome));
  auto encryption = co_await validation_.resolve_connection_encryption(*connection);
  if (!encryption) co_return std::unexpected(std::move(encryption).error());
  auto opened = co_await sessions_.open_or_get_session(std::move(*connection), std::move(*encryption));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  sessions_.set_window_label(opened->summary.session_id, window_label);
  co_return co_await sessions_.hydrate_session(opened->summary.session_id);
}

wire::OrderedJson to_json(const DeleteConnectionResult& r) {
  wire::OrderedJson j;
  j["id"] = r.id;
  j["deleted"] = r.deleted;
  return j;
}

wire::OrderedJson outcome_json(const ConnectionValidationOutcome& o) {
  wire::OrderedJson j;
  j["status"] = validation_status_text(o.status);
  if (o.failure) {
    wire::OrderedJson f;
    f["code"] = code_text(o.failure->code);
    f["message"] = o.failure->message;
    j["failure"] = std::move(f);
  } else {
    j["failure"] = nullptr;
  }
  return j;
}

wire::OrderedJson to_json(const ConnectionValidationResultDto& r) {
  wire::OrderedJson j;
  j["id"] = r.id;
  wire::OrderedJson o = outcome_json(r.outcome);
  j["status"] = o["status"];
  j["failure"] = o["failure"];
  j["connection"] = to_json(r.connection);
  return j;
}

wire::OrderedJson to_json(const OpenDatabaseWindowResult& r) {
  wire::OrderedJson j;
  j["connection"] = to_json(r.connection);
  j["session"] = to_json(r.session);
  wire::OrderedJson w;
  w["label"] = r.window.label;
  w["focused_existing"] = r.window.focused_existing;
  j["window"] = std::move(w);
  j["database_name"] = r.database_name;
  return j;
}

}  // namespace veldorn::sessions
