// B-tree page types, the four cell kinds and the cell decoder of the SQLite 3 file format.
//
// Invariants:
//   1. Nothing read from a page is trusted: every offset, varint and length taken from the bytes is
//      checked against the buffer before use; a cell that does not fit is Corrupt, never a read
//      outside the buffer.
//   2. Decoded cells are views into the page buffer (no copies, no allocation except error texts):
//      they stay valid while the buffer lives and is not changed.
//   3. The local/overflow split is the file format's: max local U-35 on table pages,
//      (U-12)*64/255-23 on index pages, min local (U-12)*32/255-23.
// Stateless functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "engine/error.hpp"

namespace vantu::core::storage::sqlite3_ondisk {

enum class PageType : uint8_t { IndexInterior = 2, TableInterior = 5, IndexLeaf = 10, TableLeaf = 13 };

// The page type of a type byte, or Corrupt "Invalid page type: {}".
Result<PageType> page_type_from_u8(uint8_t byte);
const char* page_type_name(PageType t);
inline bool page_type_is_table(PageType t) { return t == PageType::TableInterior || t == PageType::TableLeaf; }
// The same for a raw type byte; any byte that is not a table page type answers false.
inline bool page_type_byte_is_table(uint8_t b) {
  return b == uint8_t(PageType::TableInterior) || b == uint8_t(PageType::TableLeaf);
}
inline bool page_type_is_leaf(PageType t) { return t == PageType::IndexLeaf || t == PageType::TableLeaf; }

// Smallest usable size the format allows (512-byte pages with 32 reserved bytes).
inline constexpr uint32_t kMinUsableSize = 480;

// Largest payload kept whole on a page of type `t` with usable size `usable`.
inline size_t payload_overflow_threshold_max(PageType t, size_t usable) {
  if (page_type_is_table(t)) return usable - 35;
  return (usable - 12) * 64 / 255 - 23;
}
// Smallest local part of an overflowing payload.
inline size_t payload_overflow_threshold_min(PageType /*t*/, size_t usable) { return (usable - 12) * 32 / 255 - 23; }

// Bytes of a payload of `payload_size` kept on the page (the rest goes to overflow pages).
inline size_t payload_local_size(size_t payload_size, size_t max_local, size_t min_local, size_t usable) {
  if (payload_size <= max_local) return payload_size;
  size_t surplus = min_local + (payload_size - min_local) % (usable - 4);
  return surplus <= max_local ? surplus : min_local;
}

struct TableInteriorCell {
  uint32_t left_child_page;
  int64_t rowid;
};
struct TableLeafCell {
  int64_t rowid;
  std::span<const uint8_t> payload;  // local part, a view into the page
  uint64_t payload_size;             // whole payload, overflow included
  std::optional<uint32_t> first_overflow_page;
};
struct IndexInteriorCell {
  uint32_t left_child_page;
  std::span<const uint8_t> payload;
  uint64_t payload_size;
  std::optional<uint32_t> first_overflow_page;
};
struct IndexLeafCell {
  std::span<const uint8_t> payload;
  uint64_t payload_size;
  std::optional<uint32_t> first_overflow_page;
};
using BTreeCell = std::variant<TableInteriorCell, TableLeafCell, IndexInteriorCell, IndexLeafCell>;

// Decodes the cell at absolute offset `pos` of `page`, whose B-tree header starts at `page_offset`
// (100 on page 1, else 0); `usable` is the usable page size.
Result<BTreeCell> read_btree_cell(std::span<const uint8_t> page, size_t page_offset, size_t pos, size_t usable);

// (start, length) of the whole cell at absolute offset `pos` on a page of type byte `type_byte`.
Result<std::pair<size_t, size_t>> cell_raw_region(std::span<const uint8_t> page, uint8_t type_byte, size_t pos,
                                                  size_t usable);

// Row id of the table-leaf cell at absolute offset `pos`.
Result<int64_t> table_leaf_cell_rowid(std::span<const uint8_t> page, size_t pos);

}  // namespace vantu::core::storage::sqlite3_ondisk
