// Appending sorted keys to an index tree, as an index build does: the cursor stands past the last
// entry (SeekEnd) and each key sorts after it, so the insert needs no seek; and while a bulk
// append is under way a rebalance keeps the left pages full, as appends never come back to them.
//
// Invariants:
//   1. `appends_after_last_index_entry` is true only when the insert at the cursor's position is
//      exactly what a seek for the key would have prepared: the position is past the last cell of
//      the right-most leaf, reached through the right-most child of every page above, and the key
//      sorts strictly after that cell (the largest entry of the tree). Anything it cannot see
//      cheaply (a last key on overflow pages, a page not loaded) answers false.
//   2. The bulk-append hint changes only how full the rebalanced pages are, never what they hold.
// One thread at a time per cursor; the hint is per thread and scoped.
#pragma once

#include "engine/storage/btree/btree.hpp"
#include "engine/types/record.hpp"

namespace vantu::core::storage::btree {

// Whether inserting `record` at the current position of `cursor` (an index cursor) is an append
// (invariant 1).
bool appends_after_last_index_entry(const BTreeCursor& cursor, const ImmutableRecord& record);

// The order of two index records under `key_info` read straight from their bytes, when every
// column compared holds an integer on both sides, a real on both sides, or a text on both sides
// under BINARY (as most index keys do); nothing when another value or collation is met, or a record
// does not parse, and the general comparison decides. Equal as soon as either record runs out of
// columns.
std::optional<std::strong_ordering> compare_plain_index_records(std::span<const uint8_t> a, std::span<const uint8_t> b,
                                                                std::span<const KeyInfo> key_info);

// While one lives on this thread, rebalancing fills the left pages as far as they go instead of
// evening the siblings out.
class BulkAppendScope {
 public:
  BulkAppendScope();
  ~BulkAppendScope();
  BulkAppendScope(const BulkAppendScope&) = delete;
  BulkAppendScope& operator=(const BulkAppendScope&) = delete;

 private:
  bool outer_;
};

// Whether a BulkAppendScope is alive on this thread.
bool bulk_append_active();

}  // namespace vantu::core::storage::btree
