// Emission of the subqueries inside expressions (EXISTS, IN (SELECT ...), scalar and row-value
// subqueries) at the point of the program where each is due: before the loops, inside the loop of
// the table it is correlated with, or when a group's row is output.
//
// An uncorrelated subquery runs its body once per statement execution (guarded by Once); a
// correlated one runs every time control reaches it. EXISTS and row-value subqueries run as a
// subroutine that first resets their result registers (0, NULL); an IN subquery first empties its
// ephemeral index. The nested plan writes into the destination the planner gave it.
// Single-threaded: one builder and one resolver of one compilation.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/emit/emit_ctx.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core::emit {

// Emits one subquery's plan. The builder's nesting depth, result-column list and result start
// register are restored afterwards, on success and on error.
// With `deferred`, the subquery is a subroutine jumped over here and entered from where its result
// is read (EXISTS and scalar subqueries only).
Result<void> emit_non_from_clause_subquery(ProgramBuilder& program, Resolver& resolver, plan::Plan plan,
                                           const parser::ast::SubqueryType& query_type, bool is_correlated,
                                           bool use_expr_cache,
                                           std::optional<ProgramBuilder::DeferredSubquery> deferred = std::nullopt);

// Registers in the builder, as deferred, each EXISTS or scalar subquery of the plan whose one use
// lies on a branch that may be skipped (the right operand of AND and OR, a CASE branch after the
// first test, the arguments of iif, coalesce and ifnull after the first), inside the WHERE clause
// or, for a plan that neither groups, aggregates, sorts nor has windows, the result columns.
// Such a subquery then runs only when its branch is taken, as the expression reads it.
void plan_deferred_subqueries(ProgramBuilder& program, const plan::SelectPlan& plan);

using SubqueryFilter = std::function<bool(const plan::NonFromClauseSubquery&)>;

// Emits every still unevaluated subquery of the list that is due in `phase` and that `filter`
// accepts (no filter: all), marking each evaluated. For BeforeLoop and Loop(n) the subquery's
// own phase must be BeforeLoop and its evaluation point (in the given join order) must be that
// position; any other phase must equal the subquery's.
Result<void> emit_non_from_clause_subqueries_for_phase(ProgramBuilder& program, Resolver& resolver,
                                                       std::vector<plan::NonFromClauseSubquery>& subqueries,
                                                       const std::vector<plan::JoinOrderMember>& join_order,
                                                       const plan::TableReferences* tables,
                                                       plan::SubqueryEvalPhase phase, const SubqueryFilter& filter);

// Appends to `out` (without duplicates) every column and row-id reference, at any depth of the
// plan, to one of the tables of `tables`: what a subquery evaluated after the loops (when a
// group is output) reads of the enclosing query's current row.
void collect_outer_column_refs(const plan::Plan& plan, const plan::TableReferences& tables,
                               std::vector<plan::Expr>& out);

// Sets to 0 the result register of every EXISTS in `expr` whose subquery is not evaluated yet,
// so that an aggregate query whose loop yields no row reads 0 there.
void init_exists_result_regs(ProgramBuilder& program, const std::vector<plan::NonFromClauseSubquery>& subqueries,
                             const plan::Expr& expr);

}  // namespace vantu::core::emit
