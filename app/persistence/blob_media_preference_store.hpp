// BlobMediaPreferenceStore: which BLOB columns of a saved connection's tables are shown as media,
// one row of blob_media_preferences per connection, schema, table and column. Presentation is off
// unless a row says otherwise: turning a column on upserts a row with mode "auto", turning it off
// deletes the row. The store also carries the rows along when a table is renamed or dropped.
//
// Invariants:
//   1. The store never writes mode "off" nor a format override; a stored mode other than exactly
//      "auto" reads as off.
//   2. rename_table moves the rows in one transaction: other connections see the delete of the
//      rows left under the new name and the move of the old name's rows together or not at all.
// Holds only its connection; one task at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/persistence/app_db.hpp"

namespace veldorn::persistence {

enum class BlobMediaMode : uint8_t { Off = 0, Auto = 1 };

std::string_view to_text(BlobMediaMode mode);
// Stored form: exactly "auto" is auto, any other text off.
BlobMediaMode blob_media_mode_from_db(std::string_view text);
// JSON form: exactly "off" or "auto".
std::optional<BlobMediaMode> blob_media_mode_from_json_text(std::string_view text);

struct BlobMediaPreference {
  std::string connection_id;
  std::string schema_name;
  std::string object_name;
  std::string column_name;
  BlobMediaMode mode = BlobMediaMode::Off;
  std::optional<std::string> format_override;
  std::string created_at;
  std::string updated_at;

  bool operator==(const BlobMediaPreference&) const = default;
};

class BlobMediaPreferenceStore {
 public:
  explicit BlobMediaPreferenceStore(AppDbConnection conn) : conn_(std::move(conn)) {}

  // The table's preferences in column-name order.
  PTask<std::vector<BlobMediaPreference>> list_for_table(std::string connection_id, std::string schema_name,
                                                         std::string table_name) const;
  static PResult<BlobMediaPreference> map_preference(const vantu::Row& row);
  // Inserts or replaces the column's row; a replaced row keeps created_at and loses its override.
  PTask<void> set_mode(std::string connection_id, std::string schema_name, std::string table_name,
                       std::string column_name, BlobMediaMode mode) const;
  // True when a row was deleted.
  PTask<bool> disable(std::string connection_id, std::string schema_name, std::string table_name,
                      std::string column_name) const;
  // Moves the rows of `old_name` to `new_name`, dropping rows left under `new_name` first.
  PTask<void> rename_table(std::string connection_id, std::string schema_name, std::string old_name,
                           std::string new_name) const;
  PTask<void> delete_for_table(std::string connection_id, std::string schema_name, std::string table_name) const;

 private:
  AppDbConnection conn_;
};

}  // namespace veldorn::persistence
