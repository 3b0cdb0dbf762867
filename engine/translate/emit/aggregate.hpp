// Aggregate queries without GROUP BY: accumulator set-up before the loops, the per-row steps in
// the loop body, and the single result row after the loops.
#pragma once

#include "engine/translate/emit/emit_ctx.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/vdbe/aggregate.hpp"

namespace vantu::core::emit {

// The accumulator of an aggregate call; a wrong argument count is a parse error.
Result<::vantu::core::AccumulatorFunc::Agg> accumulator_of(const plan::Aggregate& agg);
// The accumulator an AggStep/AggFinal of `agg` names (with an extension aggregate's registration).
Result<std::shared_ptr<const ::vantu::core::AccumulatorFunc>> accumulator_desc(const plan::Aggregate& agg);
// Refuses the aggregate forms not compiled yet (functions without accumulator).
Result<void> check_aggregates_supported(const plan::SelectPlan& plan);
// Before the loops: each WITHIN GROUP percentile's fraction, evaluated once into the register its
// steps read and checked to lie between 0 and 1 (NULL passes); a fraction that depends on the
// query's rows is a parse error.
Result<void> emit_percentile_fraction_checks(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);
// One AggStep of `agg` for the current row into accumulator register `target`. Given
// `counted_at_end` (the caller emits HashDistinctCount before each AggFinal it lists), the set of a
// count(DISTINCT x) is counted at the group's end, and its (target, table) is added to the list.
Result<uint32_t> translate_aggregation_step(ProgramBuilder& program, const plan::TableReferences* tables,
                                            const plan::Aggregate& agg, uint32_t target, Resolver& resolver,
                                            std::vector<std::pair<uint32_t, uint32_t>>* counted_at_end = nullptr);
// The same step behind the aggregate's FILTER condition, when it has one.
Result<void> translate_filtered_aggregation_step(ProgramBuilder& program, const plan::TableReferences* tables,
                                                 const plan::Aggregate& agg, uint32_t target, Resolver& resolver,
                                                 std::vector<std::pair<uint32_t, uint32_t>>* counted_at_end = nullptr);
// The HashDistinctCount of each set counted at the group's end into accumulator `reg`.
void emit_distinct_counts_at_end(ProgramBuilder& program, const std::vector<std::pair<uint32_t, uint32_t>>& counted,
                                 uint32_t reg);
// Before the loops: NULL accumulators, and the once-flag when a column has no aggregate.
Result<void> init_ungrouped_aggregation(ProgramBuilder& program, EmitCtx& ctx, const plan::SelectPlan& plan);
// Loop body: every aggregate's step, then (first row only) the columns without aggregates.
Result<void> ungrouped_aggregation_step(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);
// After the loops: finals, HAVING, LIMIT/OFFSET and the result row.
Result<void> emit_ungrouped_aggregation(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);

}  // namespace vantu::core::emit
