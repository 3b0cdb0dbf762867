// Window emission: one window over the rows of its level's subquery S (see window.hpp).
//
// Per row of S (in the loop body):
//   [Copy ORDER BY values] [Compare partition; new partition: Gosub FLUSH, Integer 1 new, Copy key]
//   IfNot new -> KEEP; [Copy peer values] Null accumulators; Integer 0 new; KEEP:
//   [Compare peer; new peer group: Gosub FLUSH, Copy peer values]
//   MakeRecord; AddImm row 1; Insert into the buffer; AggStep of each aggregate call (FILTER: IfNot)
// After the loops:
//   Null return;  FLUSH: SeekGE read first -> END; AggValue of each aggregate call
//   LOOP: Column of each collected column; AggStep/AggValue of each row_number call;
//         ORDER BY sorter insert, or the result row (LIMIT reached -> LIMIT_REACHED);
//   NEXT_ROW: Next read -> LOOP
//   END: first = row + 1; Lt row, clear_at -> RET; ResetSorter read; clear_at = row + ROOM
//   RET: Return (falls through when the return register is NULL); ResetSorter read; Goto AFTER_FLUSH
//   LIMIT_REACHED: ResetSorter read;  AFTER_FLUSH:
//
// Invariants:
//   1. The new-partition flag is 1 at the start and at every new partition; it starts a
//      partition: the accumulators are reset and the peer values taken from the row.
//   2. A flush runs before the current row is buffered, so it outputs exactly the rows of the
//      group that just ended, with the accumulators as they stood at its end.
//   3. Buffered rows take the rowids 1, 2, 3 ... of the row register, never reused; the rows from
//      rowid `first` on are the ones no flush has output yet. Rows already output stay behind
//      until the rowid passes `clear_at`, when a flush empties the buffer: clearing the buffer at
//      every flush cost more than the rest of a short group's work, and this bounds what stays
//      behind to ROOM rows besides the group just output. The last flush and LIMIT leave the buffer
//      empty.
#include "engine/translate/emit/window.hpp"

#include <fmt/format.h>

#include "engine/schema/table.hpp"
#include "engine/translate/emit/aggregate.hpp"
#include "engine/translate/emit/emit.hpp"
#include "engine/translate/emit/main_loop.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/util/ascii.hpp"
#include "engine/vdbe/aggregate.hpp"

namespace vantu::core {

using namespace plan;

struct WindowMetadata {
  uint32_t reg_acc_start = 0;
  uint32_t reg_out_start = 0;
  std::vector<std::pair<size_t, uint32_t>> collected;  // (column of S, register)
  BranchOffset label_flush, label_after_flush;
  uint32_t reg_rowid = 0;
  uint32_t reg_first = 0;
  uint32_t reg_clear_at = 0;
  uint32_t reg_new_partition = 0;
  std::optional<uint32_t> reg_partition_start;
  uint32_t reg_flush_return = 0;
  std::optional<uint32_t> reg_prev_peer_start;
  std::optional<uint32_t> reg_cur_order_start;
  uint32_t reg_src_start = 0;
  size_t ncols = 0;
  size_t n_part = 0;
  size_t n_ord = 0;
  CursorID read_cursor = 0;
  CursorID write_cursor = 0;
  std::string buffer_name;
};

namespace emit {

namespace {

using VmFunc = ::vantu::core::AccumulatorFunc;

// How many rows a flush may leave behind in the buffer before one empties it.
constexpr int64_t kBufferRoom = 64;

const Window& window_of(const SelectPlan& plan) {
  VANTU_ASSERT(plan.window.has_value(), "missing window");
  return *plan.window;
}

WindowMetadata& meta_of(EmitCtx& ctx) {
  VANTU_ASSERT(ctx.meta_window != nullptr, "missing window metadata");
  return *ctx.meta_window;
}

const Expr& call_expr(const WindowFunction& f) { return f.rewritten ? f.rewritten->expr : f.original_expr; }

// The call as an aggregate of the planner, for the accumulator and step of an aggregate call.
Aggregate aggregate_of(const WindowFunction& f) {
  const Expr& e = call_expr(f);
  std::vector<Expr> args;
  if (auto* c = e.get_if<Expr::FunctionCall>()) {
    args = c->args;
  } else {
    VANTU_ASSERT(e.is<Expr::FunctionCallStar>(),
                 "All window functions should be either FunctionCall or FunctionCallStar expressions");
  }
  std::string name = agg_func_name(*f.func.agg);
  if (*f.func.agg == AggFunc::External)
    if (auto* c = e.get_if<Expr::FunctionCall>()) {
      name = c->name.value;
      for (auto& ch : name) ch = static_cast<char>(fold_ascii_byte(static_cast<uint8_t>(ch)));
    }
  return Aggregate{*f.func.agg, std::move(name), std::move(args), e, Distinctness::non_distinct(), std::nullopt,
                   std::nullopt, nullptr};
}

// The accumulator of a call: an aggregate's, or the row counter of row_number.
Result<VmFunc::Agg> accumulator_of_call(const WindowFunction& f) {
  if (f.func.agg) {
    // Ordered-set aggregates need a fraction register that a window does not supply.
    if (*f.func.agg == AggFunc::PercentileCont || *f.func.agg == AggFunc::PercentileDisc ||
        *f.func.agg == AggFunc::Mode)
      return make_error(NerthError::ParseError(
          fmt::format("ordered-set aggregate {}() may not be used as a window function", agg_func_name(*f.func.agg))));
    return accumulator_of(aggregate_of(f));
  }
  if (f.func.window_func_name == "row_number") return VmFunc::Agg::RowNumber;
  return make_error(NerthError::ParseError(fmt::format("no such function: {}", f.func.window_func_name)));
}

// The collation a key expression compares under (BINARY when it names none).
Result<CollationSeq> key_collation(const Expr& e, const SelectPlan& plan, const Resolver& resolver) {
  auto coll = TRY(get_collseq_from_expr_with_symbols(e, &plan.table_references, resolver.symbol_table()));
  return coll.value_or(CollationSeq::Binary());
}

bool is_windowed(const Expr& e) {
  if (auto* f = e.get_if<Expr::FunctionCall>()) return f->filter_over.over_clause.has_value();
  if (auto* c = e.get_if<Expr::FunctionCallStar>()) return c->filter_over.over_clause.has_value();
  return false;
}

size_t column_of_subquery(const Expr& e, parser::ast::TableInternalId s) {
  const auto* c = e.get_if<Expr::Column>();
  VANTU_ASSERT(c != nullptr && c->table == s, "expected Column, got {}", e.node.index());
  return c->column;
}

}  // namespace

Result<void> EmitWindow::init(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  const Window& w = window_of(plan);
  VANTU_ASSERT(plan.table_references.joined_tables.size() == 1, "expected only one joined table");
  const JoinedTable& t = plan.table_references.joined_tables[0];
  const FromClauseSubquery* s = t.table.as_subquery();
  VANTU_ASSERT(s != nullptr, "expected source table to be a FromClauseSubquery, but got: {}", t.identifier);
  VANTU_ASSERT(s->result_columns_start_reg.has_value(), "Subquery result_columns_start_reg must be set");
  VANTU_ASSERT(w.name.has_value(), "window name is missing");
  for (const WindowFunction& f : w.functions) TRY(accumulator_of_call(f));

  auto m = std::make_shared<WindowMetadata>();
  m->ncols = s->columns.size();
  m->reg_src_start = static_cast<uint32_t>(*s->result_columns_start_reg);
  m->n_part = w.deduplicated_partition_by_len.value_or(w.partition_by.size());
  m->n_ord = w.order_by.size();
  m->buffer_name = "buffer_" + *w.name;

  auto table = std::make_shared<schema::BTreeTable>();
  table->name = m->buffer_name;
  table->columns = s->columns;
  table->has_rowid = true;
  table->columns_changed();
  std::shared_ptr<const schema::BTreeTable> shared = std::move(table);
  m->read_cursor = program.alloc_cursor_id(CursorType::BTreeTable(shared));
  m->write_cursor = program.alloc_cursor_id(CursorType::BTreeTable(shared));
  program.emit_insn(insn::OpenEphemeral{.cursor_id = m->read_cursor, .is_table = true});
  program.emit_insn(insn::OpenDup{.new_cursor_id = m->write_cursor, .original_cursor_id = m->read_cursor});

  const auto n_fn = static_cast<uint32_t>(w.functions.size());
  m->reg_acc_start = program.alloc_registers(std::max<uint32_t>(n_fn, 1));
  m->reg_out_start = program.alloc_registers(std::max<uint32_t>(n_fn, 1));
  for (uint32_t i = 0; i < n_fn; ++i)
    ctx.resolver.cache_expr_reg(call_expr(w.functions[i]), m->reg_out_start + i, false, std::nullopt);

  // The columns of S read outside window calls.
  std::vector<size_t> positions;
  auto collect = [&](const Expr& root) {
    (void)walk_expr(root, [&](const Expr& e) {
      if (is_windowed(e)) return WalkControl::SkipChildren;
      if (auto* c = e.get_if<Expr::Column>()) {
        VANTU_ASSERT(c->table == t.internal_id, "only subquery columns can be referenced");
        if (std::find(positions.begin(), positions.end(), c->column) == positions.end()) positions.push_back(c->column);
      }
      return WalkControl::Continue;
    });
  };
  for (const ResultSetColumn& rc : plan.result_columns) collect(rc.expr);
  for (const auto& term : plan.order_by) collect(*std::get<0>(term));
  if (!positions.empty()) {
    uint32_t first = program.alloc_registers(static_cast<uint32_t>(positions.size()));
    for (size_t i = 0; i < positions.size(); ++i) {
      uint32_t reg = first + static_cast<uint32_t>(i);
      m->collected.emplace_back(positions[i], reg);
      ctx.resolver.cache_expr_reg(Expr{Expr::Column{std::nullopt, t.internal_id, positions[i], false}}, reg, false,
                                  std::nullopt);
    }
  }

  m->label_flush = program.allocate_label();
  m->label_after_flush = program.allocate_label();
  m->reg_rowid = program.alloc_register();
  program.emit_insn(insn::Integer{.value = 0, .dest = m->reg_rowid});
  m->reg_first = program.alloc_register();
  program.emit_insn(insn::Integer{.value = 1, .dest = m->reg_first});
  m->reg_clear_at = program.alloc_register();
  program.emit_insn(insn::Integer{.value = kBufferRoom, .dest = m->reg_clear_at});
  m->reg_new_partition = program.alloc_register();
  program.emit_insn(insn::Integer{.value = 1, .dest = m->reg_new_partition});
  if (m->n_part >= 1) {
    m->reg_partition_start = program.alloc_registers(static_cast<uint32_t>(m->n_part));
    program.emit_insn(insn::Null{.dest = *m->reg_partition_start,
                                 .dest_end = *m->reg_partition_start + static_cast<uint32_t>(m->n_part) - 1});
  }
  m->reg_flush_return = program.alloc_register();
  if (m->n_ord >= 1) {
    m->reg_prev_peer_start = program.alloc_registers(static_cast<uint32_t>(m->n_ord));
    m->reg_cur_order_start = program.alloc_registers(static_cast<uint32_t>(m->n_ord));
  }
  ctx.meta_window = std::move(m);
  return {};
}

Result<void> EmitWindow::emit_window_loop_source(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  const Window& w = window_of(plan);
  WindowMetadata& m = meta_of(ctx);
  const parser::ast::TableInternalId s = plan.table_references.joined_tables[0].internal_id;
  const uint32_t r0 = m.reg_src_start;

  std::vector<KeyInfo> order_keys;
  for (size_t j = 0; j < m.n_ord; ++j) {
    const Expr& e = std::get<0>(w.order_by[j]);
    program.emit_insn(insn::Copy{.src_reg = r0 + static_cast<uint32_t>(column_of_subquery(e, s)),
                                 .dst_reg = *m.reg_cur_order_start + static_cast<uint32_t>(j), .extra_amount = 0});
    order_keys.push_back(KeyInfo{SortOrder::Asc, TRY(key_collation(e, plan, ctx.resolver)), std::nullopt});
  }

  if (m.n_part >= 1) {
    VANTU_ASSERT(w.deduplicated_partition_by_len.has_value(), "deduplicated_partition_by_len must exist");
    std::vector<KeyInfo> keys;
    for (size_t i = 0; i < m.n_part; ++i) {
      const Expr* key = i < w.partition_by.size() ? &w.partition_by[i] : nullptr;
      for (const Expr& p : w.partition_by)
        if (auto* c = p.get_if<Expr::Column>(); c && c->table == s && c->column == i) key = &p;
      VANTU_ASSERT(key != nullptr, "partition key {} has no expression", i);
      keys.push_back(KeyInfo{SortOrder::Asc, TRY(key_collation(*key, plan, ctx.resolver)), std::nullopt});
    }
    const BranchOffset new_partition = program.allocate_label(), same_partition = program.allocate_label();
    program.add_comment("compare partition keys to detect new partition");
    program.emit_insn(insn::Compare{.start_reg_a = r0, .start_reg_b = *m.reg_partition_start,
                                    .count = static_cast<uint32_t>(m.n_part), .key_info = std::move(keys)});
    program.emit_insn(insn::Jump{.target_pc_lt = new_partition, .target_pc_eq = same_partition,
                                 .target_pc_gt = new_partition});
    program.preassign_label_to_next_insn(new_partition);
    program.add_comment("detected new partition");
    program.emit_insn(insn::Gosub{.target_pc = m.label_flush, .return_reg = m.reg_flush_return});
    program.emit_insn(insn::Integer{.value = 1, .dest = m.reg_new_partition});
    program.emit_insn(insn::Copy{.src_reg = r0, .dst_reg = *m.reg_partition_start,
                                 .extra_amount = static_cast<uint32_t>(m.n_part) - 1});
    program.preassign_label_to_next_insn(same_partition);
  }

  const BranchOffset keep_state = program.allocate_label();
  program.emit_insn(insn::IfNot{.reg = m.reg_new_partition, .target_pc = keep_state, .jump_if_null = false});
  if (m.n_ord >= 1) {
    program.add_comment("initialize previous peer register for new partition");
    program.emit_insn(insn::Copy{.src_reg = *m.reg_cur_order_start, .dst_reg = *m.reg_prev_peer_start,
                                 .extra_amount = static_cast<uint32_t>(m.n_ord) - 1});
  }
  const auto n_fn = static_cast<uint32_t>(w.functions.size());
  if (n_fn > 0) {
    program.add_comment("reset accumulator registers");
    program.emit_insn(insn::Null{.dest = m.reg_acc_start,
                                 .dest_end = n_fn > 1 ? std::optional<uint32_t>(m.reg_acc_start + n_fn - 1) : std::nullopt});
  }
  program.emit_insn(insn::Integer{.value = 0, .dest = m.reg_new_partition});
  program.preassign_label_to_next_insn(keep_state);

  if (m.n_ord >= 1) {
    VANTU_ASSERT(m.reg_prev_peer_start.has_value(), "prev_order_by_columns_start must exist");
    const BranchOffset non_peer = program.allocate_label(), peer = program.allocate_label();
    program.add_comment("compare ORDER BY columns to detect peer");
    program.emit_insn(insn::Compare{.start_reg_a = *m.reg_prev_peer_start, .start_reg_b = *m.reg_cur_order_start,
                                    .count = static_cast<uint32_t>(m.n_ord), .key_info = std::move(order_keys)});
    program.emit_insn(insn::Jump{.target_pc_lt = non_peer, .target_pc_eq = peer, .target_pc_gt = non_peer});
    program.preassign_label_to_next_insn(non_peer);
    program.add_comment("detected non-peer row");
    program.emit_insn(insn::Gosub{.target_pc = m.label_flush, .return_reg = m.reg_flush_return});
    program.emit_insn(insn::Copy{.src_reg = *m.reg_cur_order_start, .dst_reg = *m.reg_prev_peer_start,
                                 .extra_amount = static_cast<uint32_t>(m.n_ord) - 1});
    program.preassign_label_to_next_insn(peer);
  }

  const uint32_t rec = program.alloc_register();
  program.emit_insn(insn::MakeRecord{.start_reg = TRY(u16_operand(r0)), .count = TRY(u16_operand(m.ncols)),
                                     .dest_reg = TRY(u16_operand(rec)), .index_name = std::nullopt,
                                     .affinity_str = std::nullopt});
  program.emit_insn(insn::AddImm{.reg = m.reg_rowid, .value = 1});
  program.emit_insn(insn::Insert{.cursor = m.write_cursor, .key_reg = m.reg_rowid, .record_reg = rec,
                                 .flag = InsertFlags(0), .table_name = m.buffer_name});

  for (uint32_t i = 0; i < n_fn; ++i) {
    const WindowFunction& f = w.functions[i];
    if (!f.func.agg) continue;
    std::optional<BranchOffset> filter_skip;
    if (f.rewritten && f.rewritten->filter_expr) {
      const uint32_t reg = program.alloc_register();
      TRY(translate_expr(program, &plan.table_references, *f.rewritten->filter_expr, reg, ctx.resolver));
      filter_skip = program.allocate_label();
      program.emit_insn(insn::IfNot{.reg = reg, .target_pc = *filter_skip, .jump_if_null = true});
    }
    TRY(translate_aggregation_step(program, &plan.table_references, aggregate_of(f), m.reg_acc_start + i,
                                   ctx.resolver));
    if (filter_skip) program.preassign_label_to_next_insn(*filter_skip);
  }
  return {};
}

Result<void> emit_window_results(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  const Window& w = window_of(plan);
  WindowMetadata& m = meta_of(ctx);
  const auto n_fn = static_cast<uint32_t>(w.functions.size());

  const BranchOffset end = program.allocate_label(), loop = program.allocate_label(),
                     next_row = program.allocate_label(), limit_reached = program.allocate_label();
  program.add_comment("return remaining buffered rows");
  program.emit_insn(insn::Null{.dest = m.reg_flush_return, .dest_end = std::nullopt});
  program.preassign_label_to_next_insn(m.label_flush);
  program.emit_insn(insn::SeekGE{.is_index = false, .cursor_id = m.read_cursor, .start_reg = m.reg_first, .num_regs = 1,
                                 .target_pc = end, .eq_only = false});
  for (uint32_t i = 0; i < n_fn; ++i) {
    const WindowFunction& f = w.functions[i];
    if (!f.func.agg) continue;
    program.emit_insn(insn::AggValue{.acc_reg = m.reg_acc_start + i, .dest_reg = m.reg_out_start + i,
                                     .func = std::make_shared<const VmFunc>(TRY(accumulator_of_call(f)))});
  }
  program.preassign_label_to_next_insn(loop);
  for (const auto& [pos, reg] : m.collected)
    program.emit_insn(insn::Column{.cursor_id = m.read_cursor, .column = static_cast<uint32_t>(pos), .dest = reg,
                                   .default_ = std::nullopt});
  for (uint32_t i = 0; i < n_fn; ++i) {
    const WindowFunction& f = w.functions[i];
    if (f.func.agg) continue;
    auto func = std::make_shared<const VmFunc>(TRY(accumulator_of_call(f)));
    program.emit_insn(insn::AggStep{.acc_reg = m.reg_acc_start + i, .col = 0, .delimiter = 0, .func = func,
                                    .comparator = nullptr});
    program.emit_insn(insn::AggValue{.acc_reg = m.reg_acc_start + i, .dest_reg = m.reg_out_start + i, .func = func});
  }
  ctx.resolver.expr_to_reg_cache_enabled = true;
  if (!plan.order_by.empty()) {
    TRY(order_by_sorter_insert(program, ctx, plan));
  } else {
    VANTU_ASSERT(ctx.reg_result_cols_start.has_value(), "result column registers must be allocated");
    TRY(emit_select_result(program, ctx.resolver, plan, limit_reached, next_row,
                           ctx.reg_nonagg_emit_once_flag.has_value(), ctx.reg_offset, *ctx.reg_result_cols_start,
                           ctx.limit_ctx));
  }
  program.preassign_label_to_next_insn(next_row);
  if (plan.distinctness.is_distinct()) {
    const auto* d = plan.distinctness.get_if<Distinctness::Distinct>();
    VANTU_ASSERT(d && d->ctx, "distinct context must exist");
    program.preassign_label_to_next_insn(d->ctx->label_on_conflict);
  }
  program.emit_insn(insn::Next{.cursor_id = m.read_cursor, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  const BranchOffset ret = program.allocate_label();
  program.emit_insn(insn::Copy{.src_reg = m.reg_rowid, .dst_reg = m.reg_first, .extra_amount = 0});
  program.emit_insn(insn::AddImm{.reg = m.reg_first, .value = 1});
  program.emit_insn(insn::Lt{.lhs = m.reg_rowid, .rhs = m.reg_clear_at, .target_pc = ret, .flags = CmpInsFlags(),
                             .collation = std::nullopt});
  program.emit_insn(insn::ResetSorter{.cursor_id = m.read_cursor});
  program.emit_insn(insn::Copy{.src_reg = m.reg_rowid, .dst_reg = m.reg_clear_at, .extra_amount = 0});
  program.emit_insn(insn::AddImm{.reg = m.reg_clear_at, .value = kBufferRoom});
  program.preassign_label_to_next_insn(ret);
  program.emit_insn(insn::Return{.return_reg = m.reg_flush_return, .can_fallthrough = true});
  // The last flush empties the buffer, so that a run of the query again (a subquery's) starts
  // from an empty one.
  program.emit_insn(insn::ResetSorter{.cursor_id = m.read_cursor});
  // LIMIT ends the rows, also from a flush entered inside the loops: the buffer is left empty.
  program.emit_insn(insn::Goto{.target_pc = m.label_after_flush});
  program.preassign_label_to_next_insn(limit_reached);
  program.emit_insn(insn::ResetSorter{.cursor_id = m.read_cursor});
  program.preassign_label_to_next_insn(m.label_after_flush);
  return {};
}

}  // namespace emit
}  // namespace vantu::core
