// Seek emission: positions a cursor on the first entry of a seek range of an index or of a rowid
// table, and inside the loop leaves the loop once the entries run past the range (seek.cpp).
#pragma once

#include "engine/translate/emit/emit_ctx.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/plan/term_list.hpp"

namespace vantu::core::emit {

// Emits the positioning of `cursor` (an index cursor when `index` is given, else the table cursor
// of a rowid seek) for `seek`; binds `loop_start` before the in-loop end check. An empty range or
// a NULL key jumps to `loop_end`.
// `where` is the term list the seek definition's positions index (default: the plan's WHERE list;
// an OR operand's own conjuncts for a branch of a multi-index scan).
// Gives the register into which a rowid seek's end check reads the row's rowid on every entry
// (valid for the loop body until the cursor moves), when it has one.
Result<std::optional<uint32_t>> emit_seek(ProgramBuilder& program, EmitCtx& ctx, const plan::SelectPlan& plan,
                       const plan::SeekDef& seek, const schema::Index* index, CursorID cursor,
                       BranchOffset loop_start, BranchOffset loop_end,
                       const plan::TermList* where = nullptr);

// Opens and fills the automatic index `index` of table cursor `table_cursor` (its key columns and
// the rowid of every row), once per execution of the statement.
void emit_automatic_index_build(ProgramBuilder& program, const schema::BTreeTable& table, const schema::Index& index,
                                CursorID table_cursor, CursorID index_cursor);

// The affinity letters of a seek key (prefix values, then the key's last component when present):
// 'A' where no conversion can change the value.
std::string index_seek_affinities(const plan::SeekDef& seek, const plan::SeekKey& key, plan::TermList where);

}  // namespace vantu::core::emit
