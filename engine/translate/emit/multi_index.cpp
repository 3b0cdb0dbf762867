// The loop of a table read through several indexes at once, in two phases. First every branch
// runs its own access (an index or rowid seek, or one seek per IN value) and collects the rowids
// it finds: a union adds them all to one row set (which drops duplicates); an intersection keeps,
// branch after branch, only the rowids the previous branches found, moving the survivors between
// two row sets. Then the loop reads the final set in ascending rowid order and positions the table
// cursor on each row. Layout of a union of two index seeks:
//   Null A
//   [pre-filters -> L1] seek on index 1 (L0: range check -> L1); IdxRowId -> u;
//     [DeferredSeek; post-filters -> L2]; RowSetAdd A u; L2: Next -> L0; L1:
//   ... the same on index 2
//   loop_start: RowSetRead A -> loop_end, u; SeekRowid table u; (the rest of the loop)
//   next: Goto loop_start; loop_end:
// The row sets are emptied (Null) on every entry, so an inner table of a join starts afresh for
// each outer row.
#include "engine/translate/emit/multi_index.hpp"

#include "engine/assert.hpp"
#include "engine/translate/emit/in_seek.hpp"
#include "engine/translate/emit/seek.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/optimizer/multi_index.hpp"
#include "engine/translate/optimizer/predicates.hpp"

namespace vantu::core::emit {

using namespace plan;

namespace {

CursorID branch_cursor(const ProgramBuilder& program, const JoinedTable& t, const MultiIndexBranch& b,
                       CursorID table_cursor) {
  if (!b.index) return table_cursor;
  return program.resolve_cursor_id(CursorKey::index_of(static_cast<uint32_t>(t.internal_id.id), b.index));
}

// Each condition must hold, else control goes to `fail`.
Result<void> emit_filters(ProgramBuilder& program, EmitCtx& ctx, const SelectPlan& plan, const std::vector<Expr>& exprs,
                          BranchOffset fail) {
  for (const Expr& e : exprs) {
    BranchOffset t = program.allocate_label();
    TRY(translate_condition_expr(program, &plan.table_references, e, must_hold(t, fail), ctx.resolver));
    program.preassign_label_to_next_insn(t);
  }
  return {};
}

// A branch's filters that read this table: the table cursor is first put on the index entry's row.
Result<void> emit_post_filters(ProgramBuilder& program, EmitCtx& ctx, const SelectPlan& plan,
                               const MultiIndexBranch& b, CursorID cursor, CursorID table_cursor, BranchOffset fail) {
  if (!b.union_residuals || b.union_residuals->post_filter_exprs.empty()) return {};
  if (b.union_residuals->requires_table_cursor && b.index)
    program.emit_insn(insn::DeferredSeek{.index_cursor_id = cursor, .table_cursor_id = table_cursor});
  return emit_filters(program, ctx, plan, b.union_residuals->post_filter_exprs, fail);
}

struct RowSets {
  uint32_t u = 0;        // the rowid register
  uint32_t a = 0, b = 0; // the row sets
  uint32_t current = 0;  // the set a later intersection branch tests
  uint32_t other = 0;    // where its survivors go
  bool intersection = false;
};

// The rowid in `u` joins the set: a union (or the first intersection branch) adds it; a later
// intersection branch keeps it only when the set of the branches before holds it.
void emit_rowset_step(ProgramBuilder& program, const RowSets& s, size_t j, BranchOffset next) {
  if (s.intersection && j > 0) {
    BranchOffset found = program.allocate_label();
    program.emit_insn(insn::RowSetTest{.rowset_reg = s.current, .pc_if_found = found, .value_reg = s.u, .batch = -1});
    program.emit_insn(insn::Goto{.target_pc = next});
    program.preassign_label_to_next_insn(found);
    program.emit_insn(insn::RowSetAdd{.rowset_reg = s.other, .value_reg = s.u});
    return;
  }
  program.emit_insn(insn::RowSetAdd{.rowset_reg = s.a, .value_reg = s.u});
}

const Expr& prefix_value(const SeekRangeConstraint& c, TermList where) {
  VANTU_ASSERT(c.eq.has_value(), "seek prefix term without an equality");
  const Expr& term = optimizer::unparenthesize(where.expr(c.eq->first));
  const auto* b = term.get_if<Expr::Binary>();
  VANTU_ASSERT(b != nullptr, "Expected a valid binary expression");
  return c.eq->second == BinaryExprSide::Lhs ? *b->lhs : *b->rhs;
}

Result<void> emit_seek_branch(ProgramBuilder& program, EmitCtx& ctx, const SelectPlan& plan, const JoinedTable& t,
                              const MultiIndexBranch& b, const SeekDef& def, TermList where,
                              CursorID table_cursor, const RowSets& s, size_t j) {
  const BranchOffset top = program.allocate_label(), done = program.allocate_label(), next = program.allocate_label();
  const CursorID cursor = branch_cursor(program, t, b, table_cursor);
  if (b.union_residuals) TRY(emit_filters(program, ctx, plan, b.union_residuals->pre_filter_exprs, done));
  if (!b.index && !def.prefix.empty()) {
    // rowid = value: at most one row.
    const uint32_t r = program.alloc_register();
    TRY(translate_expr_no_constant_opt(program, &plan.table_references, prefix_value(def.prefix[0], where), r,
                                       ctx.resolver, NoConstantOptReason::RegisterReuse));
    program.emit_insn(insn::SeekRowid{.cursor_id = table_cursor, .src_reg = r, .target_pc = done});
    program.emit_insn(insn::RowId{.cursor_id = table_cursor, .dest = s.u});
    TRY(emit_post_filters(program, ctx, plan, b, cursor, table_cursor, done));
    emit_rowset_step(program, s, j, done);
    program.preassign_label_to_next_insn(next);
    program.preassign_label_to_next_insn(done);
    return {};
  }
  TRY(emit_seek(program, ctx, plan, def, b.index.get(), cursor, top, done, &where));
  if (b.index) program.emit_insn(insn::IdxRowId{.cursor_id = cursor, .dest = s.u});
  else program.emit_insn(insn::RowId{.cursor_id = table_cursor, .dest = s.u});
  TRY(emit_post_filters(program, ctx, plan, b, cursor, table_cursor, next));
  emit_rowset_step(program, s, j, next);
  program.preassign_label_to_next_insn(next);
  if (def.iter_dir == IterationDirection::Forwards)
    program.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = top});
  else
    program.emit_insn(insn::Prev{.cursor_id = cursor, .pc_if_prev = top});
  program.preassign_label_to_next_insn(done);
  return {};
}

Result<void> emit_in_seek_branch(ProgramBuilder& program, EmitCtx& ctx, const SelectPlan& plan, const JoinedTable& t,
                                 const MultiIndexBranch& b, const InSeekSource& source, CursorID table_cursor,
                                 const RowSets& s, size_t j) {
  const CursorID values =
      TRY(open_in_seek_source_cursor(program, &plan.table_references, ctx.resolver, b.index.get(), source));
  const BranchOffset end = program.allocate_label();
  if (b.union_residuals) TRY(emit_filters(program, ctx, plan, b.union_residuals->pre_filter_exprs, end));
  program.emit_insn(insn::NullRow{.cursor_id = values});
  program.emit_insn(insn::Rewind{.cursor_id = values, .pc_if_empty = end});
  const BranchOffset value_loop = program.allocate_label();
  program.preassign_label_to_next_insn(value_loop);
  const uint32_t r = program.alloc_register();
  program.emit_insn(insn::Column{.cursor_id = values, .column = 0, .dest = r, .default_ = std::nullopt});
  const BranchOffset next_value = program.allocate_label();
  program.emit_insn(insn::IsNull{.reg = r, .target_pc = next_value});  // NULL matches nothing
  if (b.index) {
    const CursorID cursor = branch_cursor(program, t, b, table_cursor);
    const BranchOffset entry = program.allocate_label(), next_entry = program.allocate_label();
    program.emit_insn(insn::SeekGE{.is_index = true, .cursor_id = cursor, .start_reg = r, .num_regs = 1,
                                   .target_pc = next_value, .eq_only = false});
    program.preassign_label_to_next_insn(entry);
    program.emit_insn(insn::IdxGT{.cursor_id = cursor, .start_reg = r, .num_regs = 1, .target_pc = next_value});
    program.emit_insn(insn::IdxRowId{.cursor_id = cursor, .dest = s.u});
    TRY(emit_post_filters(program, ctx, plan, b, cursor, table_cursor, next_entry));
    emit_rowset_step(program, s, j, next_entry);
    program.preassign_label_to_next_insn(next_entry);
    program.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = entry});
  } else {
    program.emit_insn(insn::SeekRowid{.cursor_id = table_cursor, .src_reg = r, .target_pc = next_value});
    program.emit_insn(insn::RowId{.cursor_id = table_cursor, .dest = s.u});
    TRY(emit_post_filters(program, ctx, plan, b, table_cursor, table_cursor, next_value));
    emit_rowset_step(program, s, j, next_value);
  }
  program.preassign_label_to_next_insn(next_value);
  program.emit_insn(insn::Next{.cursor_id = values, .pc_if_next = value_loop});
  program.preassign_label_to_next_insn(end);
  return {};
}

}  // namespace

void open_multi_index_cursors(ProgramBuilder& program, const JoinedTable& t, const MultiIndexScanOp& op) {
  for (const MultiIndexBranch& b : op.branches) {
    if (!b.index) continue;
    const CursorKey key = CursorKey::index_of(static_cast<uint32_t>(t.internal_id.id), b.index);
    if (program.resolve_cursor_id_safe(key)) continue;
    const CursorID c = program.alloc_cursor_id_keyed_if_not_exists(key, CursorType::BTreeIndex(b.index));
    program.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(b.index->root_page),
                                     .db = static_cast<uint32_t>(t.database_id)});
  }
}

Result<void> emit_multi_index_scan_loop(ProgramBuilder& program, EmitCtx& ctx, const SelectPlan& plan,
                                        const JoinedTable& t, const MultiIndexScanOp& op, CursorID table_cursor,
                                        BranchOffset loop_start, BranchOffset loop_end) {
  RowSets s;
  s.intersection = op.set_op.is<SetOperation::Intersection>();
  s.u = program.alloc_register();
  s.a = program.alloc_register();
  program.emit_insn(insn::Null{.dest = s.a, .dest_end = std::nullopt});
  if (s.intersection) {
    s.b = program.alloc_register();
    program.emit_insn(insn::Null{.dest = s.b, .dest_end = std::nullopt});
  }
  s.current = s.a;
  s.other = s.intersection ? s.b : s.a;
  optimizer::OrOperands operands;
  const size_t n = op.branches.size();
  if (!s.intersection) {
    // The positions in a union branch's seek index its operand's own conjuncts.
    operands = optimizer::or_operands(plan.where_clause.at(op.where_term_idx));
    VANTU_ASSERT(operands.size() == n, "a multi-index OR scan has one branch per operand of its OR term");
  }
  for (size_t j = 0; j < n; ++j) {
    const MultiIndexBranch& b = op.branches[j];
    const TermList where = s.intersection ? TermList(plan.where_clause) : operands.operand(j);
    if (const auto* seek = b.access.get_if<MultiIndexBranchAccess::Seek>())
      TRY(emit_seek_branch(program, ctx, plan, t, b, seek->seek_def, where, table_cursor, s, j));
    else
      TRY(emit_in_seek_branch(program, ctx, plan, t, b, b.access.get_if<MultiIndexBranchAccess::InSeek>()->source,
                              table_cursor, s, j));
    if (s.intersection && j > 0 && j + 1 < n) {
      // The survivors become the set the next branch tests; the set just tested starts empty.
      program.emit_insn(insn::Null{.dest = s.current, .dest_end = std::nullopt});
      std::swap(s.current, s.other);
    }
  }
  const uint32_t final_set = !s.intersection || n % 2 == 1 ? s.a : s.b;
  program.preassign_label_to_next_insn(loop_start);
  program.emit_insn(insn::RowSetRead{.rowset_reg = final_set, .pc_if_empty = loop_end, .dest_reg = s.u});
  const BranchOffset on_row = program.allocate_label();
  program.emit_insn(insn::SeekRowid{.cursor_id = table_cursor, .src_reg = s.u, .target_pc = on_row});
  program.preassign_label_to_next_insn(on_row);
  return {};
}

}  // namespace vantu::core::emit
