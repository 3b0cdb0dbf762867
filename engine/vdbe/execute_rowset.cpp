// The row-set instructions: RowSetAdd collects a rowid, RowSetRead takes the smallest remaining one
// (or jumps when none is left), RowSetTest probes membership by batch and adds when absent. The
// register a row set is named by is only its key; its contents are never read or written.
// ViewChanges follows the writes of a table for its materialized views and hands the rowids
// written so far over as a row set.
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/program.hpp"

namespace vantu::core {

using namespace vdbe_detail;

InsnResult op_rowset_add(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::RowSetAdd>(insn);
  const ValueRef v = state.reg(o.value_reg).get_value();
  if (!v.is_integer()) return std::unexpected(NerthError::InternalError("RowSetAdd: P2 must be an integer"));
  state.rowsets[o.rowset_reg].insert(v.as_integer());
  return next(state);
}

InsnResult op_rowset_read(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::RowSetRead>(insn);
  VANTU_ASSERT(o.pc_if_empty.is_offset(), "assertion failed: pc_if_empty.is_offset()");
  RowSet* set = state.rowsets.find(o.rowset_reg);
  if (set == nullptr || set->empty()) return jump(state, o.pc_if_empty);
  auto r = set->smallest();
  if (!r) return jump(state, o.pc_if_empty);
  state.reg(o.dest_reg).set_int(*r);
  return next(state);
}

InsnResult op_rowset_test(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::RowSetTest>(insn);
  VANTU_ASSERT(o.pc_if_found.is_offset(), "assertion failed: pc_if_found.is_offset()");
  const ValueRef v = state.reg(o.value_reg).get_value();
  if (!v.is_integer()) return std::unexpected(NerthError::InternalError("RowSetTest: P3 must be an integer"));
  RowSet& set = state.rowsets[o.rowset_reg];
  const int64_t rowid = v.as_integer();
  if (o.batch != 0) {
    if (set.test(rowid, o.batch)) return jump(state, o.pc_if_found);
    if (o.batch == -1) return next(state);
  }
  set.insert(rowid);
  return next(state);
}

// Mode 0: from now on Insert and Delete record the rowids they write in the tree rooted at `root`
// (a table of the main database). Mode 1: the rowids recorded so far become the row set named by
// `dest_reg` (replacing what it held). Mode 2: the record starts empty again.
// Mode 3: from now on Insert and Delete record the row images they remove and write in the tree
// rooted at `root` in the connection's record of row changes. Mode 4: the recorded changes are
// merged into the materialized views that read them (again after pending I/O); the statement
// itself (not a trigger's sub-program) then stops recording.
InsnResult op_view_changes(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::ViewChanges>(insn);
  if (o.mode == 3) {
    program.connection().recorded_roots.insert(o.root);
    return next(state);
  }
  if (o.mode == 4) {
    ConnectionCounters& conn = program.connection();
    // The views' trees change outside the statement's undo log.
    if (!conn.recorded_changes.empty() && state.undo_active) state.undo_complete = false;
    if (conn.merge_recorded_changes) {
      IOResult<void> r = TRY(conn.merge_recorded_changes());
      if (!r.is_done()) return InsnFunctionStepResult::IO(std::move(r).take_io());
    }
    conn.recorded_changes.clear();
    if (!program.prepared().is_subprogram) conn.recorded_roots.clear();
    return next(state);
  }
  if (o.mode == 0) {
    state.view_changes[o.root];
    return next(state);
  }
  std::vector<int64_t>* written = state.view_changes.find(o.root);
  if (o.mode == 2) {
    if (written != nullptr) written->clear();
    return next(state);
  }
  RowSet& set = state.rowsets[o.dest_reg] = RowSet{};
  if (written != nullptr)
    for (int64_t rowid : *written) set.insert(rowid);
  return next(state);
}

// Fills each named materialized view from its tables (the view keeps its progress across pending
// I/O; the instruction is run again until every view is done).
InsnResult op_populate_materialized_views(const Program& program, ProgramState& state, const Insn& insn,
                                          const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::PopulateMaterializedViews>(insn);
  ConnectionCounters& conn = program.connection();
  if (state.undo_active) state.undo_complete = false;
  if (!conn.populate_view)
    return std::unexpected(NerthError::InternalError("PopulateMaterializedViews: the connection keeps no materialized views"));
  for (const auto& [view, cursor] : o.cursors) {
    (void)cursor;
    IOResult<void> r = TRY(conn.populate_view(view));
    if (!r.is_done()) return InsnFunctionStepResult::IO(std::move(r).take_io());
  }
  return next(state);
}

}  // namespace vantu::core
