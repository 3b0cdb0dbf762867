// The operator through which a base table's changes enter a view's circuit: it passes its input
// delta on unchanged.
// Owned by its circuit node; one thread at a time.
#pragma once

#include <string>

#include "engine/incremental/operator.hpp"

namespace vantu::core::incremental {

class InputOperator final : public IncrementalOperator {
 public:
  explicit InputOperator(std::string name) : name_(std::move(name)) {}

  std::string fmt() const override;
  Result<IOResult<Delta>> eval(EvalState& state, DbspStateCursors& cursors) override;
  Result<IOResult<Delta>> commit(DeltaPair deltas, DbspStateCursors& cursors) override;
  void set_tracker(TrackerHandle) override {}

  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The left delta of an Init state for a one-input operator named `op` (fatal assertions when the
// state is not Init or the right delta is not empty); leaves the state Done.
Delta take_unary_input(EvalState& state, const char* op);
// The same check for commit's input pair.
void check_unary_commit(const DeltaPair& deltas, const char* op);

}  // namespace vantu::core::incremental
