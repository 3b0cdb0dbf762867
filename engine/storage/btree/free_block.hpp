// Taking room for cells out of a B-tree page's free-block list, locating a cell, and dropping or
// replacing a cell already located: shared by the cell operations, the rewriting of pages during a rebalance
// and the cursor's delete and overwrite. Kept apart from cell_ops.hpp so that only those include it.
// Thread-safety: the caller owns the page for writing (its connection's thread).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "engine/error.hpp"
#include "engine/storage/pager/page.hpp"

namespace vantu::core::storage::btree {

// Carves `need` bytes out of the first free block large enough (its tail, or the whole block when
// fewer than 4 bytes would be left, which count as fragmented bytes unless the page already has too
// many); done with their offset, or nothing when no free block serves. Corrupt for a damaged list.
Result<std::optional<size_t>> take_free_block(pager::Page& page, size_t need, size_t usable_space);

// Copies cells [first, first + count) of `cells` into `page`, their pointers going to slots
// start_insert.. (later pointers move right): each takes the first free block that holds it, else
// the gap, and only a cell neither holds makes the page compact first. A cell shorter than 4 bytes
// takes 4. Corrupt when a cell does not fit even then (the cells placed before it stay).
Result<void> page_place_array(pager::Page& page, size_t first, size_t count,
                              std::span<const std::span<const uint8_t>> cells, size_t start_insert,
                              size_t usable_space);

// Where cell `cell_idx` lies on the page ([start, start + len)) and whether its payload goes on in
// an overflow chain, decoded in place; a cell that does not decode cleanly goes through the general
// reader, which reports the damage as Corrupt. The index is below the cell count (a caller contract).
struct CellRegion {
  size_t start = 0;
  size_t len = 0;
  bool overflows = false;
};
Result<CellRegion> locate_cell(const pager::PageInner& c, size_t cell_idx, size_t usable_space);

// Removes cell `cell_idx`, whose bytes [start, start + len) the caller has just read from the page,
// and frees them (drop_cell without locating the cell again).
Result<void> drop_cell_region(pager::Page& page, size_t cell_idx, size_t start, size_t len, size_t usable_space);

// drop_cell_region for a page that keeps other cells and whose free space afterwards is at most
// `max_free_after`: the free space is the one kept beside the page or, when none is, measured by
// the same walk of the free-block list that finds the cell's neighbours. False, with nothing
// written (the page's free space is kept, once known), for a page that would be left with more,
// and for anything drop_cell_region would judge on its checked path (a damaged header, pointer
// array or free-block list among them).
bool drop_cell_region_within(pager::Page& page, size_t cell_idx, size_t start, size_t len, size_t max_free_after,
                             size_t usable_space);

// Puts `cell` in place of cell `cell_idx`, whose bytes [start, start + len) the caller has just
// read from the page, keeping its slot in the pointer array when a free block or the gap takes the
// new cell; otherwise the same as drop_cell_region then insert_into_cell at `cell_idx`.
Result<void> replace_cell(pager::Page& page, size_t cell_idx, size_t start, size_t len, std::span<const uint8_t> cell,
                          size_t usable_space);

// Puts the table leaf cell of `payload` under `rowid` (its payload whole on the page) in place of
// cell `cell_idx`, located at [start, start + len) with its payload whole: a cell of the same length
// is written over the old one where it lies, any other is placed as replace_cell places it (put
// together in `scratch` only where it has to be placed as a new cell).
Result<void> replace_local_table_cell(pager::Page& page, size_t cell_idx, size_t start, size_t len, int64_t rowid,
                                      std::span<const uint8_t> payload, std::vector<uint8_t>& scratch,
                                      size_t usable_space);

}  // namespace vantu::core::storage::btree
