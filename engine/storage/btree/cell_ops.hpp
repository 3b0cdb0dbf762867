// Space management inside one B-tree page: initialising an empty page, building the cell of a
// record (spilling its tail into a chain of overflow pages), placing a cell, dropping a cell,
// returning a byte range to the free-block list, computing free space and compacting a page.
//
// Invariants kept on every page these functions touch: free blocks are in ascending order, at least
// 4 bytes long and never closer than 4 bytes to each other; gaps of 1–3 bytes are counted as
// fragmented bytes; every cell occupies at least 4 bytes of the content area. Failures are Corrupt
// and leave the page as it was when the fault was detected.
// Only fill_cell_payload performs I/O (it allocates overflow pages through the pager).
// Thread-safety: the caller owns the page for writing (its connection's thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/error.hpp"
#include "engine/storage/pager/page.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/sqlite3_ondisk/btree_cell.hpp"
#include "engine/types/io_result.hpp"
#include "engine/types/record.hpp"

namespace vantu::core::storage::btree {

using pager::Page;
using pager::PageRef;
using pager::Pager;
using sqlite3_ondisk::PageType;

// The resumable progress of fill_cell_payload, owned by the writing cursor between calls.
struct FillCellPayloadState {
  enum class Kind : uint8_t { Start, CopyData };
  Kind kind = Kind::Start;
  size_t available_space = 0;
  size_t src_data_offset = 0;
  size_t dst_data_offset = 0;
  std::optional<pager::PinGuard> current_overflow_page;  // the chain's last page, pinned
  bool needs_new_overflow_page = false;
};

// One cell of a full defragmentation.
struct CellInfo {
  size_t index = 0;
  size_t offset = 0;
  size_t size = 0;
};

// Makes `page` an empty B-tree page of `type`, dropping its overflow cells.
void btree_init_page(Page& page, PageType type, size_t usable_space);

// Appends to `cell_buffer` the cell holding `record` (with `rowid` on table leaves), allocating its
// overflow chain. Pending: wait and call again with the same state.
Result<IOResult<void>> fill_cell_payload(Page& page, std::optional<int64_t> rowid, std::vector<uint8_t>& cell_buffer,
                                         size_t cell_idx, const ImmutableRecord& record, size_t usable_space,
                                         Pager& pager, FillCellPayloadState& state);

// Places `cell` at `cell_idx`, or appends it to the page's overflow cells when it does not fit.
Result<void> insert_into_cell(Page& page, std::span<const uint8_t> cell, size_t cell_idx, size_t usable_space);

// Writes an index leaf cell holding `payload` whole (none on overflow pages) at `cell_idx` of
// `page` (after its last cell when none is given), where `insert_into_cell` would place it, when it
// goes in the gap between the pointer array and the content area: the page is an index leaf with no
// free blocks and no overflow cells, `cell_idx` is one of its slots, and the gap takes the cell and
// its pointer. Gives the cell's offset and the page's new cell count; nothing (and nothing written)
// when the cell does not go there. The page must be dirty already.
struct AppendedCell {
  uint32_t offset;
  uint32_t cells;
};
std::optional<AppendedCell> insert_local_index_cell(Page& page, std::optional<size_t> cell_idx,
                                                    std::span<const uint8_t> payload, size_t usable_space);

// Whether a table leaf cell for `rowid` holding `payload_len` bytes of payload whole (none on
// overflow pages) can go at `cell_idx` of `page` in the gap between the pointer array and the
// content area: the page is a table leaf with no free blocks and no overflow cells, and the gap
// takes the cell and its pointer.
bool gap_takes_local_table_cell(const Page& page, size_t cell_idx, int64_t rowid, size_t payload_len,
                                size_t usable_space);
// Writes that cell, holding `payload`, at `cell_idx` where `fill_cell_payload` and
// `insert_into_cell` would build and place it; `gap_takes_local_table_cell` must hold.
void insert_local_table_cell(Page& page, size_t cell_idx, int64_t rowid, std::span<const uint8_t> payload,
                             size_t usable_space);

// Removes cell `cell_idx` and frees its bytes.
Result<void> drop_cell(Page& page, size_t cell_idx, size_t usable_space);

// Returns [offset, offset + len) to the free-block list, coalescing with its neighbours.
Result<void> free_cell_range(Page& page, size_t offset, size_t len, size_t usable_space);

// The page's free space: the bytes between the pointer array and the content area, the free blocks
// and the fragmented bytes. Kept beside the page's buffer by the operations above, so only a page
// written some other way since is measured again (and remembered).
Result<size_t> compute_free_space(const Page& page, size_t usable_space);
// The same measured from the page's bytes, every free block walked and checked.
Result<size_t> measure_free_space(const Page& page, size_t usable_space);

// Compacts the page; the fast path (closing one or two free blocks) is taken when the fragmented
// byte count is at most `max_frag_for_fast`.
Result<void> defragment_page(Page& page, size_t usable_space, int64_t max_frag_for_fast);
Result<void> defragment_page_fast(Page& page, size_t usable_space, size_t freeblock_1st, size_t freeblock_2nd);

}  // namespace vantu::core::storage::btree
