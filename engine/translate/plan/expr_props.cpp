// The planner's equivalence of expressions: the compiler's one test, with aggregate and window
// calls compared (see view/equivalence.hpp).
#include "engine/translate/plan/expr_props.hpp"

#include "engine/translate/view/equivalence.hpp"

namespace vantu::core::plan {

bool exprs_are_equivalent(const Expr& a, const Expr& b) { return expressions_equivalent(a, b, AggregateCalls::Same); }

}  // namespace vantu::core::plan
