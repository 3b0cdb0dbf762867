// The key of an index entry in the MVCC store: the entry's record (the indexed columns, then the
// rowid when the index has one) together with the index's key description, so that two keys order
// themselves without any outside help. Keys are immutable once built and shared between versions,
// write sets and cursors through reference-counted pointers.
//
//   compare          column by column over the smaller column count of the two keys' descriptions,
//                    under this key's collations and sort orders; columns beyond are not looked at.
//   matches_prefix   whether the first n columns are equal (collation only, no sort order).
//   contains_null    whether one of the first n columns is NULL.
// The three decode the records in place, one column at a time, and stop at the first column that
// decides. A record whose header cannot be read gives Corrupt ("Invalid varint", "Payload too small
// for indicated header size"); the ordering used by the store's maps treats any error as a broken
// invariant.
// Thread-safety: immutable; any thread may read a key.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/types/compare.hpp"
#include "engine/types/record.hpp"

namespace vantu::core::mvcc {

struct SortableIndexKey {
  ImmutableRecord key;
  std::shared_ptr<const IndexInfo> metadata;

  Result<std::strong_ordering> compare(const SortableIndexKey& other) const;
  Result<bool> matches_prefix(const SortableIndexKey& other, size_t n) const;
  Result<bool> contains_null(size_t n) const;
  std::string debug_string() const;
  // The order of the store's index maps (index_key_order).
  friend std::strong_ordering operator<=>(const SortableIndexKey& a, const SortableIndexKey& b);
  friend bool operator==(const SortableIndexKey& a, const SortableIndexKey& b) { return (a <=> b) == 0; }
};

// The total order of the store's index maps: compare(), where a key that cannot be compared stops
// the process.
std::strong_ordering index_key_order(const SortableIndexKey& a, const SortableIndexKey& b);

}  // namespace vantu::core::mvcc
