// The state of a rebalance: after an insert, overwrite or delete, cells are redistributed between a
// page and up to two siblings over one to five pages, the root grows or shrinks by one level, and
// the parent's divider cells are rewritten. The machine is resumable at every step that reads,
// allocates or frees a page; the sibling pages stay pinned for the whole operation.
//
//   Start -> BalanceRoot -> Decide | Start -> Decide
//   Decide -> Quick -> Start
//   Decide -> NonRootPickSiblings -> NonRootDoBalancing -> NonRootDoBalancingAllocate (once per new
//          page) -> NonRootDoBalancingFinish -> FreePages (once per old page left over) -> Start
//   Start returns done, or begins the next level up.
//
// Invariants:
//   1. `balance_info` exists from the choice of siblings until the old pages are freed; while it
//      exists the parent is the top of the cursor's page stack.
//   2. Every cell view in a CellArray points into a pinned sibling's buffer, into a sibling's
//      overflow cells, or into `divider_cell_payloads`; none of these move until the balance ends.
//   3. The views of a page's cells are read only before that page is rewritten: pages are rewritten
//      in an order where every cell leaving a page has already been copied to its new home.
// Owned by one cursor; used on its connection's thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/io/completion.hpp"
#include "engine/storage/pager/page.hpp"

namespace vantu::core::storage::btree {

enum class BalanceSubState : uint8_t {
  Start,
  BalanceRoot,
  Decide,
  Quick,
  NonRootPickSiblings,
  NonRootDoBalancing,
  NonRootDoBalancingAllocate,
  NonRootDoBalancingFinish,
  FreePages,
};

const char* balance_sub_state_name(BalanceSubState s);

// Every cell being redistributed, in key order, with the page boundaries between them. Entry k of
// the cumulative counts is the number of cells belonging to pages 0..k; unless the pages are table
// leaves, the divider following page k sits at that index. A view of a cell on a sibling page has
// length 0 until the cell is measured (only cells that change place ever are).
struct CellArray {
  std::vector<std::span<const uint8_t>> cell_payloads;
  std::array<uint16_t, 5> cell_count_per_page_cumulative{};

  std::string debug_string() const { return "CellArray"; }
};

// The siblings chosen for one redistribution and where the parent points at the last of them.
struct BalanceInfo {
  std::array<std::optional<pager::PinGuard>, 3> pages_to_balance;
  // Absolute offset, in the parent's buffer, of the 4-byte child pointer naming the last sibling.
  size_t rightmost_pointer = 0;
  size_t sibling_count = 0;
  size_t first_divider_cell = 0;
};

struct BalanceContext {
  std::array<std::optional<pager::PinGuard>, 5> pages_to_balance_new;
  size_t sibling_count_new = 0;
  CellArray cell_array;
  std::array<uint16_t, 5> old_cell_count_per_page_cumulative{};
  // The right-most child of the last old sibling (interior pages), read before any page changes.
  uint32_t last_old_rightmost = 0;
};

struct BalanceState {
  BalanceSubState sub_state = BalanceSubState::Start;
  std::optional<BalanceInfo> balance_info;
  // Quick: the leaf being split (already popped off the stack).
  std::optional<pager::PinGuard> quick_leaf;
  // NonRootDoBalancingAllocate: the next new page to provide.
  size_t i = 0;
  // NonRootDoBalancingAllocate and NonRootDoBalancingFinish.
  std::optional<BalanceContext> context;
  // FreePages.
  size_t curr_page = 0;
  size_t sibling_count_new = 0;
  // Kept for reuse across balances.
  std::vector<std::span<const uint8_t>> reusable_cell_payloads;
  std::vector<Completion> pending_completions;
  std::array<std::vector<uint8_t>, 2> divider_cell_payloads;
  // The divider being written into the parent.
  std::vector<uint8_t> new_divider;
  // The new layout of the page being rebuilt, made before it is copied over the page.
  std::vector<uint8_t> rebuild_scratch;
};

// Copies cells [first, first + count) of `cells` into the gap of `page` (which has been compacted),
// their pointers going to slots start_insert.. (later pointers move right). A cell shorter than 4
// bytes takes 4. Corrupt when the gap cannot hold them or the cell count would pass 65535.
Result<void> page_insert_array(pager::Page& page, size_t first, size_t count,
                               std::span<const std::span<const uint8_t>> cells, size_t start_insert);

// Frees the cells of [first, first + count) that lie in `page`'s buffer; done with how many did.
// Neighbouring cells are released as one range.
Result<size_t> page_free_array(pager::Page& page, size_t first, size_t count,
                               std::span<const std::span<const uint8_t>> cells, size_t usable_space);

}  // namespace vantu::core::storage::btree
