// SettingsStore: one application setting per key in app_settings, its value a JSON document
// stored as compact JSON text (object members in ascending key order). It knows nothing of what
// the keys mean. Each operation is one statement in autocommit mode (or in the caller's open
// transaction).
// Holds only its connection; one task at a time.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "app/persistence/app_db.hpp"

namespace veldorn::persistence {

class SettingsStore {
 public:
  explicit SettingsStore(AppDbConnection conn) : conn_(std::move(conn)) {}

  // The stored value, or none when the key has no row (a stored JSON null is a value).
  PTask<std::optional<nlohmann::json>> get_setting(std::string key) const;
  PTask<void> set_setting(std::string key, nlohmann::json value) const;
  // Removing a key without a row succeeds.
  PTask<void> delete_setting(std::string key) const;
  PTask<void> set_last_opened_connection_id(std::string id) const;

 private:
  AppDbConnection conn_;
};

}  // namespace veldorn::persistence
