// The planner's test of whether two expressions are the same: it decides which aggregate calls
// share one aggregate, which inline windows and window calls are shared, and which ORDER BY terms
// are duplicates. Unlike the expression compiler's test it compares aggregate calls (they are the
// same value within one group); calls of non-deterministic functions are equivalent to nothing.
// Pure functions.
#pragma once

#include "engine/translate/plan/plan.hpp"

namespace vantu::core::plan {

// Structural equivalence: parentheses of one element unwrapped, swapped operands of commutative
// operators accepted, function names compared ignoring ASCII case; otherwise node by node.
bool exprs_are_equivalent(const Expr& a, const Expr& b);

}  // namespace vantu::core::plan
