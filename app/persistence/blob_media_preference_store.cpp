// The BLOB media preference store (see blob_media_preference_store.hpp).
#include "app/persistence/blob_media_preference_store.hpp"

#include "app/persistence/rows.hpp"

namespace veldorn::persistence {

std::string_view to_text(BlobMediaMode mode) { return mode == BlobMediaMode::Auto ? "auto" : "off"; }

BlobMediaMode blob_media_mode_from_db(std::string_view text) {
  return text == "auto" ? BlobMediaMode::Auto : BlobMediaMode::Off;
}

std::optional<BlobMediaMode> blob_media_mode_from_json_text(std::string_view text) {
  if (text == "off") return BlobMediaMode::Off;
  if (text == "auto") return BlobMediaMode::Auto;
  return std::nullopt;
}

namespace {

constexpr const char* kDeleteTable =
    "DELETE FROM blob_media_preferences WHERE connection_id = ?1 AND schema_name = ?2 AND object_name = ?3";

}  // namespace

PResult<BlobMediaPreference> BlobMediaPreferenceStore::map_preference(const vantu::Row& row) {
  BlobMediaPreference p;
  auto mode = text_column(row, 4);
  if (!mode) return std::unexpected(mode.error());
  p.mode = blob_media_mode_from_db(*mode);
  auto format = optional_string(row, 5);
  if (!format) return std::unexpected(format.error());
  p.format_override = std::move(*format);
  std::string* texts[] = {&p.connection_id, &p.schema_name, &p.object_name, &p.column_name};
  for (size_t i = 0; i < 4; ++i) {
    auto v = text_column(row, i);
    if (!v) return std::unexpected(v.error());
    *texts[i] = std::move(*v);
  }
  for (auto [field, index] : {std::pair{&p.created_at, size_t{6}}, std::pair{&p.updated_at, size_t{7}}}) {
    auto v = text_column(row, index);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  return p;
}

PTask<std::vector<BlobMediaPreference>> BlobMediaPreferenceStore::list_for_table(std::string connection_id,
                                                                                 std::string schema_name,
                                                                                 std::string table_name) const {
  auto rows = co_await query_all(conn_.sql(),
                                 "SELECT connection_id, schema_name, object_name, column_name, mode, format_override, "
                                 "created_at, updated_at FROM blob_media_preferences WHERE connection_id = ?1 AND "
                                 "schema_name = ?2 AND object_name = ?3 ORDER BY column_name ASC",
                                 vantu::into_params(std::tuple(connection_id, schema_name, table_name)));
  if (!rows) co_return std::unexpected(std::move(rows).error());
  std::vector<BlobMediaPreference> out;
  for (const vantu::Row& row : *rows) {
    auto p = map_preference(row);
    if (!p) co_return std::unexpected(std::move(p).error());
    out.push_back(std::move(*p));
  }
  co_return out;
}

PTask<void> BlobMediaPreferenceStore::set_mode(std::string connection_id, std::string schema_name,
                                               std::string table_name, std::string column_name,
                                               BlobMediaMode mode) const {
  auto n = co_await execute(
      conn_.sql(),
      "INSERT INTO blob_media_preferences ( connection_id, schema_name, object_name, column_name, mode, "
      "format_override ) VALUES (?1, ?2, ?3, ?4, ?5, NULL) ON CONFLICT (connection_id, schema_name, object_name, "
      "column_name) DO UPDATE SET mode = excluded.mode, format_override = NULL, updated_at = CURRENT_TIMESTAMP",
      vantu::into_params(std::tuple(connection_id, schema_name, table_name, column_name, std::string(to_text(mode)))));
  if (!n) co_return std::unexpected(std::move(n).error());
  co_return PResult<void>();
}

PTask<bool> BlobMediaPreferenceStore::disable(std::string connection_id, std::string schema_name,
                                              std::string table_name, std::string column_name) const {
  auto n = co_await execute(conn_.sql(),
                            "DELETE FROM blob_media_preferences WHERE connection_id = ?1 AND schema_name = ?2 AND "
                            "object_name = ?3 AND column_name = ?4",
                            vantu::into_params(std::tuple(connection_id, schema_name, table_name, column_name)));
  if (!n) co_return std::unexpected(std::move(n).error());
  co_return *n > 0;
}

PTask<void> BlobMediaPreferenceStore::rename_table(std::string connection_id, std::string schema_name,
                                                   std::string old_name, std::string new_name) const {
  if (auto r = co_await execute(conn_.sql(), "BEGIN IMMEDIATE"); !r) co_return std::unexpected(std::move(r).error());
  auto work = [&]() -> PTask<void> {
    auto dropped =
        co_await execute(conn_.sql(), kDeleteTable, vantu::into_params(std::tuple(connection_id, schema_name, new_name)));
    if (!dropped) co_return std::unexpected(std::move(dropped).error());
    auto moved = co_await execute(conn_.sql(),
                                  "UPDATE blob_media_preferences SET object_name = ?1, updated_at = CURRENT_TIMESTAMP "
                                  "WHERE connection_id = ?2 AND schema_name = ?3 AND object_name = ?4",
                                  vantu::into_params(std::tuple(new_name, connection_id, schema_name, old_name)));
    if (!moved) co_return std::unexpected(std::move(moved).error());
    auto committed = co_await execute(conn_.sql(), "COMMIT");
    if (!committed) co_return std::unexpected(std::move(committed).error());
    co_return PResult<void>();
  };
  auto r = co_await work();
  if (!r) {
    (void)co_await execute(conn_.sql(), "ROLLBACK");
    co_return std::unexpected(std::move(r).error());
  }
  co_return PResult<void>();
}

PTask<void> BlobMediaPreferenceStore::delete_for_table(std::string connection_id, std::string schema_name,
                                                       std::string table_name) const {
  auto n = co_await execute(conn_.sql(), kDeleteTable, vantu::into_params(std::tuple(connection_id, schema_name, table_name)));
  if (!n) co_return std::unexpected(std::move(n).error());
  co_return PResult<void>();
}

}  // namespace veldorn::persistence
