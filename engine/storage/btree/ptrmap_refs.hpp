// Keeping the auto-vacuum pointer map in step with a B-tree page: after cells or children move to
// a page, the entries of everything the page points at name it as their parent.
// Does nothing unless the database is in full auto-vacuum mode.
#pragma once

#include <cstddef>

#include "engine/error.hpp"
#include "engine/storage/pager/page.hpp"
#include "engine/storage/pager/pager.hpp"

namespace vantu::core::storage::btree {

// Writes BTreeNode entries (parent = `page`) for every child of an interior page and Overflow1
// entries (parent = `page`) for the first overflow page of every cell on it, its overflow cells
// included. Waits for the pointer-map pages it reads.
Result<void> ptrmap_refresh_page_refs(pager::Pager& pager, const pager::Page& page, size_t usable_space);

// Writes the entry of `target` (a child when `type` is BTreeNode, else the first page of an overflow
// chain) naming B-tree page `parent`, for a single cell that moved to `parent`.
Result<void> ptrmap_put_ref(pager::Pager& pager, uint32_t target, pager::PtrmapType type, uint32_t parent,
                            size_t usable_space);

}  // namespace vantu::core::storage::btree
