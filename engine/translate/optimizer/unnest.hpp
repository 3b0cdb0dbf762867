// Correlated EXISTS and NOT EXISTS subqueries of a WHERE clause run as semi and anti joins: the
// subquery's one table joins the query (join type Semi or Anti), its WHERE terms join the query's,
// and the EXISTS term becomes the constant 1. A subquery is left alone unless it is one plain
// table with only WHERE terms, correlated through equalities between its columns and the query's.
// Changes the plan in place before its constraints are collected; single compilation.
#pragma once

#include "engine/translate/plan/plan.hpp"

namespace vantu::core::optimizer {

// Stops before the query would join more than `max_tables` tables.
void unnest_exists_subqueries(plan::SelectPlan& plan, size_t max_tables);

}  // namespace vantu::core::optimizer
