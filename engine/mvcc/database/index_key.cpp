// Comparison, prefix match and NULL test of index keys, decoding the records in place.
#include "engine/mvcc/database/index_key.hpp"

#include <algorithm>

#include "engine/assert.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core::mvcc {

Result<std::strong_ordering> SortableIndexKey::compare(const SortableIndexKey& other) const {
  // Only columns with a key description order keys: a WITHOUT ROWID table's rows are keyed by their
  // primary-key columns, and the columns after them are the row's other values.
  const size_t n = std::min({metadata->num_cols, other.metadata->num_cols, metadata->key_info.size(),
                             other.metadata->key_info.size()});
  // (Every key carries at least its index's columns: the store checks the records it keys by.) Both
  // records are read in place, so a search of the store's maps builds no value of either.
  return compare_stored_records(key.get_payload(), other.key.get_payload(), std::span(metadata->key_info).first(n));
}

Result<bool> SortableIndexKey::matches_prefix(const SortableIndexKey& other, size_t n) const {
  ValueIterator a = TRY(ValueIterator::new_(key.get_payload()));
  ValueIterator b = TRY(ValueIterator::new_(other.key.get_payload()));
  for (size_t i = 0; i < n; i++) {
    auto va = TRY(a.next());
    auto vb = TRY(b.next());
    if (!va || !vb) return false;
    VANTU_ASSERT(i < metadata->key_info.size(), "index out of bounds: the len is {} but the index is {}",
                 metadata->key_info.size(), i);
    if (compare_immutable_single(*va, *vb, metadata->key_info[i].collation) != std::strong_ordering::equal) return false;
  }
  return true;
}

Result<bool> SortableIndexKey::contains_null(size_t n) const {
  ValueIterator a = TRY(ValueIterator::new_(key.get_payload()));
  for (size_t i = 0; i < n; i++) {
    auto v = TRY(a.next());
    if (!v) return false;
    if (v->is_null()) return true;
  }
  return false;
}

std::string SortableIndexKey::debug_string() const {
  return fmt::format("SortableIndexKey {{ key: {} bytes, metadata: {} }}", key.get_payload().size(),
                     metadata ? metadata->debug_string() : "None");
}

std::strong_ordering index_key_order(const SortableIndexKey& a, const SortableIndexKey& b) {
  auto r = a.compare(b);
  VANTU_ASSERT(r.has_value(), "Failed to compare IndexKeys");
  return *r;
}

std::strong_ordering operator<=>(const SortableIndexKey& a, const SortableIndexKey& b) { return index_key_order(a, b); }

}  // namespace vantu::core::mvcc
