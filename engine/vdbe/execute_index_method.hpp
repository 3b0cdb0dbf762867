// Index-method cursors in the bytecode machine: the instructions that open, write, query, walk and
// read them share these helpers with the B-tree instructions, which hand over when the slot's
// cursor (or, for the opening instructions, the program's cursor description) is an index method's.
#pragma once

#include <optional>

#include "engine/vdbe/execute.hpp"

namespace vantu::core {
class Cursor;
}

namespace vantu::core::vdbe_detail {

// OpenRead / OpenWrite on an index-method cursor slot: creates the cursor lazily, then opens it.
InsnResult index_method_open(const Program& program, ProgramState& state, const std::shared_ptr<Pager>& pager,
                             CursorID id, uint32_t db, bool write);
// IdxInsert / IdxDelete: the unpacked key registers (the index's values, then the row id).
InsnResult index_method_write(ProgramState& state, Cursor& c, std::optional<uint32_t> start,
                              std::optional<uint32_t> count, bool deleting);
InsnResult index_method_next(ProgramState& state, Cursor& c, BranchOffset pc_if_next);
InsnResult index_method_column(ProgramState& state, Cursor& c, uint32_t column, uint32_t dest);
InsnResult index_method_rowid(ProgramState& state, Cursor& c, uint32_t dest);
// Runs `pre_commit` on every index-method cursor of the program, in slot order. Pending I/O is
// returned; calling again resumes (a cursor with nothing left answers done at once).
Result<IOResult<void>> index_method_pre_commit_all(ProgramState& state);
// The same for one cursor (before Close drops it).
Result<IOResult<void>> index_method_flush(Cursor& c);

}  // namespace vantu::core::vdbe_detail
