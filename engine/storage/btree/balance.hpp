// The state of a rebalance: after an insert, overwrite or delete, cells are redistributed between a
// page and up to two siblings over one to five pages, the root grows or shrinks by one level, and
// the parent's divider cells are rewritten. The machine is resumable at every step that reads,
// allocates or frees a page; the sibling pages stay pinned for the whole operation.
// Owned by one cursor; used on its connection's thread.
#pragma once

#include <cstdint>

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

struct BalanceState {
  BalanceSubState sub_state = BalanceSubState::Start;
};

}  // namespace vantu::core::storage::btree
