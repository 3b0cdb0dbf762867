// ProjectOperator: computes the output columns of every change.
#include "engine/incremental/project_operator.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/incremental/input_operator.hpp"

namespace vantu::core::incremental {

Result<ProjectOperator> ProjectOperator::from_compiled(std::vector<CompiledExpression> exprs,
                                                       std::vector<std::optional<std::string>>,
                                                       std::vector<std::string> input_column_names,
                                                       std::vector<std::string> output_column_names) {
  ProjectOperator op;
  for (auto& e : exprs) op.columns_.push_back(ProjectColumn{std::move(e)});
  op.input_column_names_ = std::move(input_column_names);
  op.output_column_names_ = std::move(output_column_names);
  return op;
}

std::string ProjectOperator::fmt() const {
  std::vector<std::string> cols;
  for (const auto& c : columns_) cols.push_back(c.compiled.debug_string());
  return ::fmt::format("ProjectOperator {{ columns: [{}], input_column_names: {}, output_column_names: {} }}",
                       ::fmt::join(cols, ", "), input_column_names_, output_column_names_);
}

Result<Delta> ProjectOperator::project(const Delta& input) {
  Delta out;
  out.changes.reserve(input.changes.size());
  for (const auto& [row, weight] : input.changes) {
    if (tracker_) tracker_->record(&ComputationTracker::project_operations);
    std::vector<Value> values;
    values.reserve(columns_.size());
    for (const auto& c : columns_) values.push_back(TRY(c.compiled.execute(row.values())));
    out.changes.emplace_back(HashableRow(row.rowid(), std::move(values)), weight);
  }
  return out;
}

Result<IOResult<Delta>> ProjectOperator::eval(EvalState& state, DbspStateCursors&) {
  Delta input = take_unary_input(state, "ProjectOperator");
  return IOResult<Delta>::Done(TRY(project(input)));
}

Result<IOResult<Delta>> ProjectOperator::commit(DeltaPair deltas, DbspStateCursors&) {
  check_unary_commit(deltas, "ProjectOperator");
  return IOResult<Delta>::Done(TRY(project(deltas.left)));
}

}  // namespace vantu::core::incremental
