// Subquery planning: EXISTS, IN (SELECT ...) and scalar or row-value subqueries inside expressions
// are planned as nested SELECTs that see the enclosing query's tables as outer query references,
// recorded in the enclosing plan's subquery list, and rewritten in place into SubqueryResult nodes.
// Afterwards the columns nested plans read from the enclosing tables are folded back into those
// tables' column-use masks.
//
// Invariants:
//   1. Every planned subquery is Unevaluated with its optimized plan until emission consumes it.
//   2. Ids, registers and cursors are drawn in walk order: EXISTS id then register then nested
//      planning; scalar id, nested planning, result registers; IN id, nested planning, cursor.
// Runs on the compiling thread.
#pragma once

#include <vector>

#include "engine/error.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core {
class Resolver;
struct CompilerConnection;
}  // namespace vantu::core

namespace vantu::core::plan {

// Plans the subqueries of every clause of a SELECT core and folds column use back. An aggregate
// of this query written in a subquery (`(SELECT max(t.a))` over t) joins the query's aggregates
// where `takes_outer_aggregates`, and is refused otherwise.
Result<void> plan_subqueries_from_select_plan(ProgramBuilder& builder, SelectPlan& plan, Resolver& resolver,
                                              const CompilerConnection& connection, bool takes_outer_aggregates);
// Plans the subqueries of VALUES rows.
Result<void> plan_subqueries_from_values(ProgramBuilder& builder, std::vector<NonFromClauseSubquery>& subqueries,
                                         TableReferences& tables, std::vector<std::vector<Expr>>& rows,
                                         Resolver& resolver, const CompilerConnection& connection);
// Plans the subqueries of DML WHERE terms.
Result<void> plan_subqueries_from_where_clause(ProgramBuilder& builder, std::vector<NonFromClauseSubquery>& subqueries,
                                               TableReferences& tables, std::vector<WhereTerm>& where,
                                               Resolver& resolver, const CompilerConnection& connection);

// Plans the subqueries of RETURNING expressions; a correlated one reads the written row's image.
Result<void> plan_subqueries_from_returning(ProgramBuilder& builder, std::vector<NonFromClauseSubquery>& subqueries,
                                            TableReferences& tables, std::vector<ResultSetColumn>& columns,
                                            Resolver& resolver, const CompilerConnection& connection);

// Plans the subqueries of expressions computed before a row is written (an UPSERT's DO UPDATE
// WHERE and SET values); they read the enclosing row through `tables`.
Result<void> plan_subqueries_from_dml_exprs(ProgramBuilder& builder, std::vector<NonFromClauseSubquery>& subqueries,
                                            TableReferences& tables, const std::vector<Expr*>& exprs,
                                            Resolver& resolver, const CompilerConnection& connection);

// Marks every CTE reference of this query level (nested FROM subqueries and expression
// subqueries included) as shared when the CTE is referenced twice or more at the level and does
// not depend on an enclosing query; such a CTE is filled once and read through duplicate cursors.
void mark_shared_cte_materialization_requirements(TableReferences& tables,
                                                  std::vector<NonFromClauseSubquery>& subqueries);

// Folds the column use of the listed subqueries and of FROM-clause subqueries into `tables`.
Result<void> update_column_used_masks(TableReferences& tables, const std::vector<NonFromClauseSubquery>& subqueries);

}  // namespace vantu::core::plan
