// Emission of finished plans: the entry through which a plan becomes the body of a program
// (emit_program, also behind the planner's plan::emit_program hook), the SELECT driver
// (emit_program_for_select, emit_query), compound SELECTs and result rows.
//
// The program's prologue and epilogue (Init, Transaction, Halt) are the statement entry's; these
// functions emit the body only. Errors are returned as they come; the caller abandons the whole
// program on error.
// Single-threaded: one builder and one resolver of one compilation.
#pragma once

#include <optional>

#include "engine/error.hpp"
#include "engine/translate/emit/emit_ctx.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core::emit {

// The one entry from a plan to a program body. DELETE and UPDATE plans are refused until their
// emitters exist.
Result<void> emit_program(ProgramBuilder& program, Resolver& resolver, plan::Plan plan);

Result<void> emit_program_for_select(ProgramBuilder& program, Resolver& resolver, plan::SelectPlan&& plan);
Result<void> emit_program_for_compound_select(ProgramBuilder& program, Resolver& resolver,
                                              plan::Plan::CompoundSelect compound);
// The collation a compound member gives its result column i, if any: its expression's, or BINARY for
// a plain column reference that declares none. Members compare rows with the first member's (from
// the left) that has one.
Result<std::optional<CollationSeq>> member_column_collation(const plan::SelectPlan& member, size_t i,
                                                            Resolver& resolver);

// Emits one SELECT core with a prepared context; returns its first result register.
Result<uint32_t> emit_query(ProgramBuilder& program, plan::SelectPlan& plan, EmitCtx& ctx);

// Computes the result columns of the current row into the result block, applies DISTINCT,
// OFFSET, the destination and LIMIT.
Result<void> emit_select_result(ProgramBuilder& program, Resolver& resolver, plan::SelectPlan& plan,
                                std::optional<BranchOffset> label_on_limit_reached,
                                std::optional<BranchOffset> offset_jump_to, bool nonagg_emit_once,
                                std::optional<uint32_t> reg_offset, uint32_t reg_result_cols_start,
                                std::optional<LimitCtx> limit_ctx);
// Hands registers first .. first + count - 1 to the destination.
Result<void> emit_columns_to_destination(ProgramBuilder& program, const plan::QueryDestination& dest, uint32_t first,
                                         uint32_t count);

}  // namespace vantu::core::emit
