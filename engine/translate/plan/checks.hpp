// Checks of one planned SELECT core: the subquery search that tells FROM planning whether
// expressions outside FROM hold subqueries, the aliased-aggregate check of HAVING, the GROUP BY
// check against the enclosing query, and the one-value-per-position check.
// Pure functions; they change nothing.
#pragma once

#include <vector>

#include "engine/error.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core::plan {

// Whether the expression holds an EXISTS, IN (SELECT ...), IN table or scalar subquery anywhere, FILTER and
// inline OVER parts included. Iterative.
bool expr_contains_subquery(const Expr& expr);

// Refuses, in one HAVING conjunct, an aggregate whose argument names an aggregate result column's
// alias ("misuse of aliased aggregate NAME").
Result<void> check_aliased_aggregate_misuse(const Expr& having_conjunct,
                                            const std::vector<ResultSetColumn>& result_columns);

// Refuses a GROUP BY of a nested query that depends on the enclosing query.
Result<void> validate_group_by_outer_scope_refs(const SelectPlan& plan);
Result<void> reject_outer_scope_refs_inside_select_plan(const SelectPlan& subquery, const TableReferences& grouping);

// Every scalar position of the plan yields exactly one value.
Result<void> validate_expr_correct_column_counts(const SelectPlan& plan);

}  // namespace vantu::core::plan
