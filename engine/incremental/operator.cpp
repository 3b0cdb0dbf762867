// Names of the evaluation states and the trees of a pager (the interface itself is header-only).
#include "engine/incremental/operator.hpp"

namespace vantu::core::incremental {

const char* EvalState::name() const {
  static constexpr const char* kNames[] = {"Uninitialized", "Init", "Aggregate", "Join", "Done"};
  return kNames[v_.index()];
}

Result<std::unique_ptr<storage::btree::CursorTrait>> PagerTrees::open_table(int64_t root) const {
  auto c = std::make_unique<storage::btree::BTreeCursor>(pager_, root);
  c->register_with_pager();
  return c;
}

Result<std::unique_ptr<storage::btree::CursorTrait>> PagerTrees::open_index(int64_t root,
                                                                            std::shared_ptr<const IndexInfo> info) const {
  auto c = std::make_unique<storage::btree::BTreeCursor>(pager_, root, std::move(info));
  c->register_with_pager();
  return c;
}

}  // namespace vantu::core::incremental
