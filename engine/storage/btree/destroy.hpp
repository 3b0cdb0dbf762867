// The states of releasing B-tree pages: freeing one cell's overflow chain, and the depth-first walk
// that clears a tree (keeping its root as an empty leaf) or destroys it (freeing every page).
//
// Invariants:
//   1. A held overflow page is loaded; it leaves the state only once the pager has freed it.
//   2. A chain is never followed for more pages than the payload needs (`pages_left`), so a chain
//      that loops in a damaged file ends with Corrupt instead of freeing pages forever.
//   3. During a walk every page reached (B-tree and overflow) is recorded in `reached`; a page
//      reached twice is Corrupt and is never freed twice.
// Owned by one cursor; used on its connection's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <variant>

#include "engine/storage/pager/page.hpp"
#include "engine/storage/sqlite3_ondisk/btree_cell.hpp"

namespace vantu::core::storage::btree {

// Freeing one overflow chain: idle, holding the page just read (to be freed), or the next page
// number to read.
struct OverflowClearState {
  std::optional<pager::PageRef> held_page;
  std::optional<uint32_t> next_page;
  uint64_t pages_left = 0;  // pages of the chain not yet read
  bool idle() const { return !held_page && !next_page; }
};

struct DestroyState {
  enum class Step : uint8_t { Start, AwaitPage, VisitNextCell, ClearCellOverflow, ReadChild, ReleasePage };
  Step step = Step::Start;
  std::optional<sqlite3_ondisk::BTreeCell> cell;  // ClearCellOverflow
  uint32_t child_page = 0;                        // ReadChild
  std::unordered_set<uint32_t> reached;           // pages met by the walk so far
};

}  // namespace vantu::core::storage::btree
