// InputOperator and the input checks shared by the one-input operators.
#include "engine/incremental/input_operator.hpp"

#include <fmt/format.h>

#include "engine/assert.hpp"

namespace vantu::core::incremental {

Delta take_unary_input(EvalState& state, const char* op) {
  VANTU_ASSERT(state.is<EvalState::Init>(),
               "internal error: entered unreachable code: {} doesn't execute the state machine. Should be in Init state", op);
  DeltaPair& pair = state.as<EvalState::Init>().deltas;
  VANTU_ASSERT(pair.right.is_empty(), "{} expects right_delta to be empty", op);
  Delta left = std::move(pair.left);
  state.set_done();
  return left;
}

void check_unary_commit(const DeltaPair& deltas, const char* op) {
  VANTU_ASSERT(deltas.right.is_empty(), "{} expects right delta to be empty in commit", op);
}

std::string InputOperator::fmt() const { return ::fmt::format("InputOperator {{ name: \"{}\" }}", name_); }

Result<IOResult<Delta>> InputOperator::eval(EvalState& state, DbspStateCursors&) {
  return IOResult<Delta>::Done(take_unary_input(state, "InputOperator"));
}

Result<IOResult<Delta>> InputOperator::commit(DeltaPair deltas, DbspStateCursors&) {
  check_unary_commit(deltas, "InputOperator");
  return IOResult<Delta>::Done(std::move(deltas.left));
}

}  // namespace vantu::core::incremental
