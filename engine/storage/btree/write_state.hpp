// The keys and states of writing through a cursor: inserting or overwriting one entry, and
// deleting the entry at the cursor. Each state is resumable: after pending I/O the caller repeats
// the same operation and it continues from the step it kept.
// Owned by one cursor; used on its connection's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "engine/types/record.hpp"

namespace vantu::core::storage::btree {

// The entry to insert: a table row (rowid and record) or an index key (the whole record).
struct BTreeKey {
  enum class Kind : uint8_t { TableRowId, IndexKey };
  Kind kind = Kind::TableRowId;
  int64_t rowid = 0;
  const ImmutableRecord* record = nullptr;

  static BTreeKey table_rowid(int64_t rowid, const ImmutableRecord* record) {
    return BTreeKey{Kind::TableRowId, rowid, record};
  }
  static BTreeKey index_key(const ImmutableRecord* record) { return BTreeKey{Kind::IndexKey, 0, record}; }
};

struct WriteState {};
struct DeleteState {};

}  // namespace vantu::core::storage::btree
