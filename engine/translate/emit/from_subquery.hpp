// FROM-clause subqueries, views and CTE references made readable before the loops of a SELECT:
// each runs as a coroutine that yields one row per loop iteration, or is written into an ephemeral
// table (a CTE referenced more than once, or one hinted MATERIALIZED) or into the ephemeral index
// the optimizer chose to seek. A shared CTE is filled once per program; its other references open
// duplicate cursors on the same table.
//
// Every subquery table leaves here with its first result register (FromClauseSubquery and the
// builder's result-register map); a materialized one also with its cursor. The loops read them.
// Single-threaded: one builder of one compilation.
#pragma once

#include <optional>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/emit/emit_ctx.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core::emit {

// Emits the EXPLAIN QUERY PLAN node of every table of the join order and the code of every
// subquery table.
Result<void> emit_from_clause_subqueries(ProgramBuilder& program, EmitCtx& ctx, plan::TableReferences& tables,
                                         const std::vector<plan::JoinOrderMember>& join_order);

// Fills, once, every CTE that the tables (or queries nested in them) read more than once; a CTE
// already filled is left alone. The SELECT emitter calls it before the subqueries due before the
// loops, so that a reference inside one of them reads the same rows instead of computing them again.
Result<void> pre_materialize_shared_ctes(ProgramBuilder& program, EmitCtx& ctx, plan::TableReferences& tables);

// When `s` is a recursive step's reference to its CTE: the first of the registers holding the one
// row the step expands, which the reference's loop copies once. None for any other subquery table.
std::optional<uint32_t> held_row_reg(const ProgramBuilder& program, const plan::FromClauseSubquery& s);

}  // namespace vantu::core::emit
