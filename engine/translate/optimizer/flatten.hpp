// FROM-clause subqueries merged into the query that reads them. A subquery that is a plain inner
// join of tables with WHERE terms gives up its place in the FROM clause to its own tables; its
// WHERE terms join the query's, and every reference to one of its columns becomes a copy of the
// expression that column stands for. The query then plans all the tables as one join, with access
// paths and an order chosen across them, instead of computing the subquery's rows first.
//
// A subquery is merged only where no result can change; it is left alone when it has aggregates,
// GROUP BY, DISTINCT, a window, ORDER BY, LIMIT or OFFSET, VALUES, an outer join, or no table; when
// it is a compound, a CTE or correlated to an enclosing query; when one of its columns holds a
// subquery, an aggregate or a call that may give another value each time; and when the query
// reads it on the right of an outer join, has a FULL or swapped RIGHT join, a USING join, a window,
// a subquery of its own reading the subquery's columns, or reads its rowid.
// Changes the plan in place before anything else is planned for it; single compilation.
#pragma once

#include <cstddef>

#include "engine/translate/plan/plan.hpp"

namespace vantu::core::optimizer {

// Merges every qualifying FROM-clause subquery of `plan` (and those they bring along), stopping
// before the query would join more than `max_tables` tables.
void flatten_from_subqueries(plan::SelectPlan& plan, size_t max_tables);

}  // namespace vantu::core::optimizer
