// GROUP BY emission through a sorter: set-up before the loops, the sorter insertion of each row,
// and after the loops the grouping of the sorted records with the output and clear subroutines.
#pragma once

#include "engine/translate/emit/emit_ctx.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core::emit {

Result<void> group_by_init(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);
Result<void> group_by_sorter_insert(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);
Result<void> group_by_emit(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);

}  // namespace vantu::core::emit
