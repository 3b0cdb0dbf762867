// The settings store (see settings_store.hpp).
#include "app/persistence/settings_store.hpp"

#include "app/persistence/rows.hpp"

namespace veldorn::persistence {

PTask<std::optional<nlohmann::json>> SettingsStore::get_setting(std::string key) const {
  auto row = co_await query_first(conn_.sql(), "SELECT value FROM app_settings WHERE key = ?1",
                                  vantu::into_params(std::tuple(key)));
  if (!row) co_return std::unexpected(std::move(row).error());
  if (!*row) co_return std::optional<nlohmann::json>();
  auto text = text_column(**row, 0);
  if (!text) co_return std::unexpected(std::move(text).error());
  try {
    co_return std::optional<nlohmann::json>(nlohmann::json::parse(*text));
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(PersistenceError::json(e.what()));
  }
}

PTask<void> SettingsStore::set_setting(std::string key, nlohmann::json value) const {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(PersistenceError::json(e.what()));
  }
  auto n = co_await execute(conn_.sql(),
                            "INSERT INTO app_settings (key, value)\n"
                            "                 VALUES (?1, ?2)\n"
                            "                 ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                            vantu::into_params(std::tuple(key, text)));
  if (!n) co_return std::unexpected(std::move(n).error());
  co_return PResult<void>();
}

PTask<void> SettingsStore::delete_setting(std::string key) const {
  auto n = co_await execute(conn_.sql(), "DELETE FROM app_settings WHERE key = ?1", vantu::into_params(std::tuple(key)));
  if (!n) co_return std::unexpected(std::move(n).error());
  co_return PResult<void>();
}

PTask<void> SettingsStore::set_last_opened_connection_id(std::string id) const {
  co_return co_await set_setting("last_opened_connection_id", nlohmann::json(std::move(id)));
}

}  // namespace veldorn::persistence
