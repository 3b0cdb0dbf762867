// Emission of finished plans: the entry through which a plan becomes the body of a program
// (emit_program), the SELECT driver (emit_program_for_select, emit_query), compound SELECTs,
// result rows and the stand-in optimizer that makes a plan executable without choosing anything.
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

Result<void> emit_program_for_select(ProgramBuilder& program, Resolver& resolver, plan::SelectPlan plan);
Result<void> emit_program_for_compound_select(ProgramBuilder& program, Resolver& resolver,
                                              plan::Plan::CompoundSelect compound);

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

// The LIMIT and OFFSET counters of a context; a LIMIT of 0 jumps to the main-loop end.
Result<void> init_limit(ProgramBuilder& program, EmitCtx& ctx, const std::optional<parser::ast::Box<parser::ast::Expr>>& limit,
                        const std::optional<parser::ast::Box<parser::ast::Expr>>& offset);

// The always-correct stand-in for the optimizer: FROM order, every table scanned forwards in full,
// no WHERE term consumed, ORDER BY always sorted. FULL OUTER JOIN is refused.
Result<void> optimize_plan_standin(plan::Plan& plan);
Result<void> optimize_select_plan_standin(plan::SelectPlan& plan);

}  // namespace vantu::core::emit
