// Table metadata kept by a session for the reads that need it again and again (every table page,
// row count and referenced-row lookup), so that a page does not read the schema row, the type
// catalogue and the column and foreign-key pragmas each time.
//
// Invariants:
//   1. Every entry was read under the one schema version the cache holds; a reader asks with the
//      schema version it has just read and gets nothing when the versions differ. Keeping an entry
//      read under another version drops every other entry first, so a schema change (which moves
//      the version) empties the cache.
//   2. A reader reads the version before the metadata, so an entry is never newer than its version
//      claims: a change between the two reads only makes the next reader read the metadata again.
//   3. At most kMaxTables entries; past that the cache starts empty again.
// Thread-safety: every call takes the cache's mutex; the entries handed out are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app/database/table/metadata.hpp"

namespace veldorn::sessions {

class TableMetadataCache {
 public:
  using Metadata = database::table::TableMetadataDto;
  static constexpr size_t kMaxTables = 64;

  // The metadata of `table` read under `schema_version`, or none.
  std::shared_ptr<const Metadata> find(const database::table::TableRef& table, int64_t schema_version) const {
    std::lock_guard g(mutex_);
    if (schema_version != version_) return nullptr;
    auto it = entries_.find(key(table));
    return it == entries_.end() ? nullptr : it->second;
  }

  void keep(const database::table::TableRef& table, int64_t schema_version, std::shared_ptr<const Metadata> metadata) {
    std::lock_guard g(mutex_);
    if (schema_version != version_ || entries_.size() >= kMaxTables) {
      entries_.clear();
      version_ = schema_version;
    }
    entries_.insert_or_assign(key(table), std::move(metadata));
  }

 private:
  static std::string key(const database::table::TableRef& table) {
    std::string k = table.schema.value_or("");
    k += '\0';
    k += table.name;
    return k;
  }

  mutable std::mutex mutex_;
  int64_t version_ = INT64_MIN;
  std::unordered_map<std::string, std::shared_ptr<const Metadata>> entries_;
};

}  // namespace veldorn::sessions
