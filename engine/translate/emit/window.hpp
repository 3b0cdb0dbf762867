// Window functions: planning reshapes a SELECT core with windows into a chain of FROM-clause
// subqueries, one level per window; emission computes one window over the sorted rows of its
// level's subquery.
//
// Planning (window_plan.cpp). For windows W0, W1, ... the statement's plan computes W0 over the
// subquery "window_subquery_0", whose plan computes W1 over "window_subquery_1", and so on; the
// innermost plan keeps the statement's FROM, WHERE, GROUP BY, HAVING and aggregates, the outermost
// keeps LIMIT, OFFSET and DISTINCT. At every level:
//   1. The subquery's first columns are the window's PARTITION BY expressions, duplicates once.
//   2. The subquery's rows arrive sorted by PARTITION BY (ascending), then the window's ORDER BY.
//   3. The plan reads the tables below it only through the subquery's columns.
//
// Emission (window.cpp). Rows are buffered in an ephemeral table until the current peer group or
// partition ends; a flush subroutine then gives each buffered row the current window values and
// produces its result row. Aggregates run from the start of the partition (the frame RANGE BETWEEN
// UNBOUNDED PRECEDING AND CURRENT ROW); row_number counts the rows output in the partition.
// Single-threaded: one builder and one resolver of one compilation.
#pragma once

#include <vector>

#include "engine/error.hpp"
#include "engine/translate/emit/emit_ctx.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core {
struct CompilerConnection;
}

namespace vantu::core::plan {

// Reshapes `plan` for its windows and plans the subqueries of the innermost level. Windows no call
// uses are dropped; with none left the plan's subqueries are planned as usual.
Result<void> plan_windows(ProgramBuilder& builder, SelectPlan& plan, Resolver& resolver,
                          const CompilerConnection& connection, std::vector<Window>&& windows);

}  // namespace vantu::core::plan

namespace vantu::core::emit {

struct EmitWindow {
  // Before the loops: buffer table, registers, labels and expression-cache entries.
  static Result<void> init(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);
  // Once per row of the level's subquery: partition and peer detection, buffering, aggregate steps.
  static Result<void> emit_window_loop_source(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);
};

// After the loops: the flush subroutine and the final flush.
Result<void> emit_window_results(ProgramBuilder& program, EmitCtx& ctx, plan::SelectPlan& plan);

}  // namespace vantu::core::emit
