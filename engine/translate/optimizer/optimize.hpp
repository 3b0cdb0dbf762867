// The query optimizer's entry: rewrites a planned SELECT (and every SELECT nested in it) in place,
// folds constant WHERE terms, turns LEFT JOINs that cannot produce their NULL row into inner joins,
// chooses the join order and every table's access (scan, rowid or index seek), marks the WHERE
// terms the chosen seeks guarantee as consumed, drops an ORDER BY the access order delivers, and
// drops the GROUP BY sort where the loops keep each group's rows together.
// Runs on the compiling thread over the plan of one statement.
#pragma once

#include "engine/error.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core {
class Resolver;
class ProgramBuilder;
}  // namespace vantu::core

namespace vantu::core::optimizer {

// Optimizes every SELECT of a SELECT or compound plan; DELETE and UPDATE plans are left as they are.
Result<void> optimize_plan(ProgramBuilder& builder, plan::Plan& plan, Resolver& resolver);
// One SELECT core, with the FROM-clause and expression subqueries inside it.
Result<void> optimize_select_plan(plan::SelectPlan& plan, Resolver& resolver);

}  // namespace vantu::core::optimizer
