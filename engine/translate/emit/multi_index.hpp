// The loop of a table read through several indexes at once (a multi-index OR or AND scan).
// Compile time only, on the preparing thread.
#pragma once

#include "engine/translate/emit/emit_ctx.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core::emit {

// Opens the index cursor of every branch that reads an index (the table cursor is the table's own).
void open_multi_index_cursors(ProgramBuilder& program, const plan::JoinedTable& t, const plan::MultiIndexScanOp& op);

// Collects the rowids of every branch, then binds `loop_start` where the next rowid is read (none
// left: `loop_end`) and the table cursor put on its row. The loop closes with a Goto `loop_start`.
Result<void> emit_multi_index_scan_loop(ProgramBuilder& program, EmitCtx& ctx, const plan::SelectPlan& plan,
                                        const plan::JoinedTable& t, const plan::MultiIndexScanOp& op,
                                        CursorID table_cursor, BranchOffset loop_start, BranchOffset loop_end);

}  // namespace vantu::core::emit
