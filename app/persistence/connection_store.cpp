// The connection store (see connection_store.hpp).
#include "app/persistence/connection_store.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app/persistence/rows.hpp"
#include "sdk/assert.hpp"

namespace veldorn::persistence {

std::string_view to_text(ConnectionProvider p) { return p == ConnectionProvider::VantuRemote ? "vantu-remote" : "local-file"; }

std::string_view to_text(ValidationStatus s) {
  switch (s) {
    case ValidationStatus::Valid: return "valid";
    case ValidationStatus::Invalid: return "invalid";
    default: return "unknown";
  }
}

ConnectionProvider provider_from_db(std::string_view text) {
  return text == "vantu-remote" ? ConnectionProvider::VantuRemote : ConnectionProvider::LocalFile;
}

ValidationStatus validation_status_from_db(std::string_view text) {
  if (text == "valid") return ValidationStatus::Valid;
  if (text == "invalid") return ValidationStatus::Invalid;
  return ValidationStatus::Unknown;
}

std::optional<ConnectionProvider> provider_from_json_text(std::string_view text) {
  if (text == "local-file") return ConnectionProvider::LocalFile;
  if (text == "vantu-remote") return ConnectionProvider::VantuRemote;
  return std::nullopt;
}

std::optional<ValidationStatus> validation_status_from_json_text(std::string_view text) {
  if (text == "unknown") return ValidationStatus::Unknown;
  if (text == "valid") return ValidationStatus::Valid;
  if (text == "invalid") return ValidationStatus::Invalid;
  return std::nullopt;
}

namespace {

constexpr const char* kSearch =
    "SELECT * FROM saved_connections WHERE lower(display_name) LIKE ?1 OR lower(coalesce(database_url, '')) LIKE ?1 "
    "OR lower(coalesce(local_path, '')) LIKE ?1 OR lower(coalesce(organization, '')) LIKE ?1 "
    "OR lower(coalesce(database_name, '')) LIKE ?1 ORDER BY last_opened_at DESC, display_name ASC";

// Full Unicode lower-casing of UTF-8 text.
std::string lower_unicode(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

PTask<void> run(const AppDbConnection& conn, std::string_view sql, vantu::Params params) {
  auto n = co_await execute(conn.sql(), sql, std::move(params));
  if (!n) co_return std::unexpected(std::move(n).error());
  co_return PResult<void>();
}

}  // namespace

PResult<SavedConnection> ConnectionStore::map_connection(const vantu::Row& row) {
  SavedConnection c;
#define READ(field, how, index)        \
  {                                    \
    auto v = how(row, index);          \
    if (!v) return std::unexpected(v.error()); \
    field = std::move(*v);             \
  }
  READ(c.id, text_column, 0)
  READ(c.display_name, text_column, 1)
  std::string provider, status;
  READ(provider, text_column, 2)
  c.provider = provider_from_db(provider);
  READ(c.database_url, optional_string, 3)
  READ(c.local_path, optional_string, 4)
  READ(c.organization, optional_string, 5)
  READ(c.database_name, optional_string, 6)
  READ(c.credential_key, optional_string, 7)
  READ(status, text_column, 8)
  c.validation_status = validation_status_from_db(status);
  READ(c.validation_error, optional_string, 9)
  READ(c.last_validated_at, optional_string, 10)
  READ(c.last_opened_at, optional_string, 11)
  READ(c.last_successful_connection_at, optional_string, 12)
  READ(c.created_at, text_column, 13)
  READ(c.updated_at, text_column, 14)
  int64_t mvcc = 0, wal = 0;
  READ(mvcc, integer_column, 15)
  READ(wal, integer_column, 16)
  c.mvcc_enabled = mvcc != 0;
  c.multiprocess_wal_enabled = wal != 0;
  READ(c.encryption_cipher, optional_string, 17)
  READ(c.encryption_secret_key, optional_string, 18)
#undef READ
  return c;
}

PTask<std::optional<SavedConnection>> ConnectionStore::get_connection(std::string id) const {
  auto row = co_await query_first(conn_.sql(), "SELECT * FROM saved_connections WHERE id = ?1",
                                  vantu::into_params(std::tuple(id)));
  if (!row) co_return std::unexpected(std::move(row).error());
  if (!*row) co_return std::optional<SavedConnection>();
  auto c = map_connection(**row);
  if (!c) co_return std::unexpected(std::move(c).error());
  co_return std::optional<SavedConnection>(std::move(*c));
}

PTask<std::vector<SavedConnection>> ConnectionStore::query_connections(std::string sql, vantu::Params params) const {
  auto rows = co_await query_all(conn_.sql(), sql, std::move(params));
  if (!rows) co_return std::unexpected(std::move(rows).error());
  std::vector<SavedConnection> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto c = map_connection(row);
    if (!c) co_return std::unexpected(std::move(c).error());
    out.push_back(std::move(*c));
  }
  co_return out;
}

PTask<std::vector<SavedConnection>> ConnectionStore::list_saved_connections() const {
  return query_connections("SELECT * FROM saved_connections ORDER BY last_opened_at DESC, display_name ASC", {});
}

PTask<std::vector<SavedConnection>> ConnectionStore::search_connections(std::string query) const {
  return query_connections(kSearch, vantu::into_params(std::tuple("%" + lower_unicode(query) + "%")));
}

PTask<std::string> ConnectionStore::new_connection_id() const {
  auto row = co_await query_first(conn_.sql(), "SELECT uuid_str(uuid7())");
  if (!row) co_return std::unexpected(std::move(row).error());
  VANTU_ASSERT(row->has_value(), "uuid7 query should return one row");
  co_return text_column(**row, 0);
}

PTask<SavedConnection> ConnectionStore::create_connection_with_id(std::string id, NewSavedConnection in) const {
  auto n = co_await execute(
      conn_.sql(),
      "INSERT INTO saved_connections ( id, display_name, provider, database_url, local_path, organization, "
      "database_name, credential_key, encryption_cipher, encryption_secret_key, mvcc_enabled, multiprocess_wal_enabled "
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      vantu::into_params(std::tuple(id, in.display_name, std::string(to_text(in.provider)), in.database_url,
                                    in.local_path, in.organization, in.database_name, in.credential_key,
                                    in.encryption_cipher, in.encryption_secret_key, in.mvcc_enabled,
                                    in.multiprocess_wal_enabled)));
  if (!n) co_return std::unexpected(std::move(n).error());
  auto c = co_await get_connection(id);
  if (!c) co_return std::unexpected(std::move(c).error());
  VANTU_ASSERT(c->has_value(), "created connection should be readable");
  co_return std::move(**c);
}

PTask<void> ConnectionStore::update_saved_connection(SavedConnection c) const {
  return run(conn_,
             "UPDATE saved_connections SET display_name = ?1, provider = ?2, database_url = ?3, local_path = ?4, "
             "organization = ?5, database_name = ?6, credential_key = ?7, encryption_cipher = ?8, "
             "encryption_secret_key = ?9, mvcc_enabled = ?10, multiprocess_wal_enabled = ?11, validation_status = ?12, "
             "validation_error = ?13, last_validated_at = ?14, last_opened_at = ?15, "
             "last_successful_connection_at = ?16 WHERE id = ?17",
             vantu::into_params(std::tuple(c.display_name, std::string(to_text(c.provider)), c.database_url,
                                           c.local_path, c.organization, c.database_name, c.credential_key,
                                           c.encryption_cipher, c.encryption_secret_key, c.mvcc_enabled,
                                           c.multiprocess_wal_enabled, std::string(to_text(c.validation_status)),
                                           c.validation_error, c.last_validated_at, c.last_opened_at,
                                           c.last_successful_connection_at, c.id)));
}

PTask<void> ConnectionStore::delete_connection(std::string id) const {
  if (auto r = co_await run(conn_, "PRAGMA foreign_keys = ON", {}); !r) co_return r;
  co_return co_await run(conn_, "DELETE FROM saved_connections WHERE id = ?1", vantu::into_params(std::tuple(id)));
}

PTask<int64_t> ConnectionStore::count_secret_references(std::string key) const {
  auto row = co_await query_first(conn_.sql(),
                                  "SELECT count(*) FROM saved_connections WHERE credential_key = ?1 OR "
                                  "encryption_secret_key = ?1",
                                  vantu::into_params(std::tuple(key)));
  if (!row) co_return std::unexpected(std::move(row).error());
  VANTU_ASSERT(row->has_value(), "secret reference count query should return one row");
  co_return integer_column(**row, 0);
}

PTask<void> ConnectionStore::touch_last_opened(std::string id) const {
  return run(conn_, "UPDATE saved_connections SET last_opened_at = CURRENT_TIMESTAMP WHERE id = ?1",
             vantu::into_params(std::tuple(std::move(id))));
}

PTask<void> ConnectionStore::record_validation_result(std::string id, ValidationStatus status,
                                                      std::optional<std::string> error) const {
  return run(conn_,
             "UPDATE saved_connections SET validation_status = ?1, validation_error = ?2, "
             "last_validated_at = CURRENT_TIMESTAMP, last_successful_connection_at = CASE WHEN ?1 = 'valid' THEN "
             "CURRENT_TIMESTAMP ELSE last_successful_connection_at END WHERE id = ?3",
             vantu::into_params(std::tuple(std::string(to_text(status)), std::move(error), std::move(id))));
}

}  // namespace veldorn::persistence
