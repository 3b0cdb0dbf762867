// The loop nest of a SELECT core (internal to emission): see main_loop.cpp.
#pragma once

#include "engine/translate/emit/emit_ctx.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core::emit {

// Opens every cursor of the join and tests the WHERE terms that depend on no loop.
Result<void> init_loop(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);
// One loop per join-order table, outermost first, each followed by the terms of its level.
Result<void> open_loop(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);
// What one row of the innermost loop does.
Result<void> loop_body(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);
// Advances the loops innermost first; the NULL row of LEFT JOIN tables.
Result<void> close_loop(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);

// ORDER BY sorter (order_by.cpp).
Result<void> order_by_init(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);
Result<void> order_by_sorter_insert(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);
// After the LIMIT and OFFSET counters exist: the room of a bounded top-N sort (nothing otherwise).
void order_by_init_bound(ProgramBuilder& program, EmitCtx& ctx);
Result<void> order_by_emit(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);
// SorterInsert into `cursor` of the record of `count` registers from `first` (written by the
// sorter itself; `record_reg`, the register SorterData fills later, is not written).
Result<void> sorter_insert(ProgramBuilder& program, uint32_t first, uint32_t count, CursorID cursor, uint32_t record_reg);
// "statement too complex" when a register number or count does not fit a 16-bit operand.
Result<uint16_t> u16_operand(size_t v);

// VALUES rows (values.cpp); returns the first result register.
Result<uint32_t> emit_values(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);

}  // namespace vantu::core::emit
