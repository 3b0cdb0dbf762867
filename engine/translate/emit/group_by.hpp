// GROUP BY emission: set-up before the loops, each row's grouping (through a sorter, or at once
// when the loops deliver GROUP BY order), and after the loops the grouping of the sorted records
// with the output and clear subroutines.
#pragma once

#include "engine/translate/emit/emit_ctx.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core::emit {

Result<void> group_by_init(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);
// Per loop row: the row's keys and leaves go into the sorter, or, when the loops deliver rows in
// GROUP BY order, are grouped at once.
Result<void> group_by_loop_row(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);
Result<void> group_by_emit(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);

}  // namespace vantu::core::emit
