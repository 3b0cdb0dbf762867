// Taking room for a cell out of a B-tree page's free-block list: shared by the cell insert and by
// the rewriting of pages during a rebalance. Kept apart from cell_ops.hpp so that only those two
// include it.
// Thread-safety: the caller owns the page for writing (its connection's thread).
#pragma once

#include <cstddef>
#include <optional>

#include "engine/error.hpp"
#include "engine/storage/pager/page.hpp"

namespace vantu::core::storage::btree {

// Carves `need` bytes out of the first free block large enough (its tail, or the whole block when
// fewer than 4 bytes would be left, which count as fragmented bytes unless the page already has too
// many); done with their offset, or nothing when no free block serves. Corrupt for a damaged list.
Result<std::optional<size_t>> take_free_block(pager::Page& page, size_t need, size_t usable_space);

}  // namespace vantu::core::storage::btree
