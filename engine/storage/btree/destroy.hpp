// The states of releasing B-tree pages: freeing one cell's overflow chain, and the depth-first walk
// that clears a tree (keeping its root as an empty leaf) or destroys it (freeing every page).
// Owned by one cursor; used on its connection's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "engine/storage/pager/page.hpp"
#include "engine/storage/sqlite3_ondisk/btree_cell.hpp"

namespace vantu::core::storage::btree {

// Freeing one overflow chain: idle, holding the page just read (to be freed), or the next page
// number to read.
struct OverflowClearState {
  std::optional<pager::PageRef> held_page;
  std::optional<uint32_t> next_page;
};

struct DestroyState {
  enum class Step : uint8_t { Start, AwaitPage, VisitNextCell, ClearCellOverflow, ReadChild, ReleasePage };
  Step step = Step::Start;
  std::optional<sqlite3_ondisk::BTreeCell> cell;  // ClearCellOverflow
  uint32_t child_page = 0;                        // ReadChild
};

}  // namespace vantu::core::storage::btree
