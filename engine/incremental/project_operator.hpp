// The SELECT-list operator of a view's circuit: each change becomes a row of the computed output
// columns, with the input row's rowid and weight.
//
// The compiled expressions run where they were compiled: trivial trees directly, other
// expressions as statements of the private in-memory connection they were prepared on, never on
// the view's own database. An expression that fails (an integer overflow of abs(), say) fails the
// evaluation with the engine's error.
// Owned by its circuit node; one thread at a time (the tracker is shared).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/incremental/expr_compiler.hpp"
#include "engine/incremental/operator.hpp"

namespace vantu::core::incremental {

struct ProjectColumn {
  CompiledExpression compiled;
};

class ProjectOperator final : public IncrementalOperator {
 public:
  // One compiled expression per output column, in order; the aliases are accepted and dropped.
  static Result<ProjectOperator> from_compiled(std::vector<CompiledExpression> exprs,
                                               std::vector<std::optional<std::string>> aliases,
                                               std::vector<std::string> input_column_names,
                                               std::vector<std::string> output_column_names);

  std::string fmt() const override;
  Result<IOResult<Delta>> eval(EvalState& state, DbspStateCursors& cursors) override;
  Result<IOResult<Delta>> commit(DeltaPair deltas, DbspStateCursors& cursors) override;
  void set_tracker(TrackerHandle tracker) override { tracker_ = std::move(tracker); }

  const std::vector<ProjectColumn>& columns() const { return columns_; }
  const std::vector<std::string>& input_column_names() const { return input_column_names_; }
  const std::vector<std::string>& output_column_names() const { return output_column_names_; }

 private:
  ProjectOperator() = default;
  Result<Delta> project(const Delta& input);

  std::vector<ProjectColumn> columns_;
  std::vector<std::string> input_column_names_;
  std::vector<std::string> output_column_names_;
  TrackerHandle tracker_;
};

}  // namespace vantu::core::incremental
