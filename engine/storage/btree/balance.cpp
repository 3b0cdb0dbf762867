// Rebalancing of B-tree pages (see balance.hpp).
#include "engine/storage/btree/balance.hpp"

#include "engine/storage/btree/btree.hpp"

namespace vantu::core::storage::btree {

const char* balance_sub_state_name(BalanceSubState s) {
  switch (s) {
    case BalanceSubState::Start: return "Start";
    case BalanceSubState::BalanceRoot: return "BalanceRoot";
    case BalanceSubState::Decide: return "Decide";
    case BalanceSubState::Quick: return "Quick";
    case BalanceSubState::NonRootPickSiblings: return "NonRootPickSiblings";
    case BalanceSubState::NonRootDoBalancing: return "NonRootDoBalancing";
    case BalanceSubState::NonRootDoBalancingAllocate: return "NonRootDoBalancingAllocate";
    case BalanceSubState::NonRootDoBalancingFinish: return "NonRootDoBalancingFinish";
    case BalanceSubState::FreePages: return "FreePages";
  }
  return "?";
}

Result<IOResult<void>> BTreeCursor::balance(std::optional<size_t> balance_ancestor_at_depth) {
  (void)balance_ancestor_at_depth;
  return make_error(NerthError::InternalError("balance is not available yet"));
}

}  // namespace vantu::core::storage::btree
