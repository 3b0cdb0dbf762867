// The ORDER BY sorter of a SELECT core.
//
// Sorter record: the n ORDER BY keys, then a sequence number when grouped rows must keep their
// insertion order among equal keys, then every result column that is not equivalent to a key
// (the payload). Only the keys (and the sequence) are sort keys. A result column equivalent to a
// key is read back from the key's position.
//
// Read-back: SorterSort -> empty: end; loop: [IfPos OFFSET -> next] SorterData, Column per result
// column, destination, [DecrJumpZero LIMIT -> end]; next: SorterNext -> loop; end.
//
// Bounded top-N. A sort under a LIMIT (without DISTINCT, grouping, windows, NULLS placements or
// collations of the connection's own) also opens an ephemeral index over the same record (keys with
// their directions and collations, then an always present sequence, then the payload). Once the
// LIMIT and OFFSET are known, the rows go to that index when OFFSET + LIMIT is at most
// kMaxHeapSortRows, else to the sorter as before (a long OFFSET keeps spilling to disk under the
// cache budget instead of growing the index in memory). The index holds at most OFFSET + LIMIT
// rows: while room is left a row is inserted; once it is full, a row whose keys are not below the
// largest entry's is dropped, any other replaces that entry. The largest entry's keys are copied
// to registers whenever the full index changes, so that a dropped row costs one comparison of
// registers. Its read-back walks the index in
// order with the OFFSET counter and without the LIMIT countdown.
#include "engine/translate/emit/emit.hpp"
#include "engine/translate/emit/main_loop.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/custom_type_order.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/expr/utils.hpp"

#include <fmt/format.h>

#include "engine/schema/index.hpp"

namespace vantu::core::emit {

using namespace plan;

namespace {

// The most rows a bounded top-N sort keeps in its in-memory index.
constexpr int64_t kMaxHeapSortRows = 10000;

size_t record_width(const SortMetadata& m, size_t keys) {
  size_t w = keys + (m.has_sequence ? 1 : 0);
  for (const auto& r : m.remappings) w += r.deduplicated ? 0 : 1;
  return w;
}

// The result columns of one sorted row, read from `cursor` at their record positions, handed to
// the destination.
Result<void> emit_sorted_row(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan, const SortMetadata& meta,
                             CursorID cursor) {
  VANTU_ASSERT(ctx.reg_result_cols_start.has_value(), "result column registers must be allocated");
  const uint32_t start = *ctx.reg_result_cols_start;
  for (size_t i = 0; i < plan.result_columns.size(); ++i)
    program.emit_column(cursor, static_cast<uint32_t>(meta.remappings[i].orderby_sorter_idx),
                        start + static_cast<uint32_t>(i), std::nullopt);
  if (!scalar_subquery_keeps_stored_array(plan, ctx.resolver))
    TRY(emit_array_decode_for_results(program, plan.result_columns, &plan.table_references, start, ctx.resolver));
  return emit_columns_to_destination(program, plan.query_destination, start,
                                     static_cast<uint32_t>(plan.result_columns.size()));
}

}  // namespace

Result<void> sorter_insert(ProgramBuilder& program, uint32_t first, uint32_t count, CursorID cursor,
                           uint32_t record_reg) {
  // The operands a MakeRecord of the registers would take, within the same limits.
  const uint16_t start = TRY(u16_operand(first)), n = TRY(u16_operand(count));
  TRY(u16_operand(record_reg));
  if (n == 0) {
    program.emit_insn(insn::MakeRecord{.start_reg = start, .count = n, .dest_reg = static_cast<uint16_t>(record_reg),
                                       .index_name = std::nullopt, .affinity_str = std::nullopt});
    program.emit_insn(insn::SorterInsert{.cursor_id = cursor, .record_reg = record_reg});
    return {};
  }
  // The sorter writes the record of the registers straight into its buffer: no record is made in
  // a register and copied.
  program.emit_insn(insn::SorterInsert{.cursor_id = cursor, .record_reg = 0, .start_reg = start, .count = n});
  return {};
}

Result<void> order_by_init(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  const size_t n = plan.order_by.size();
  const bool has_group_by = plan.group_by && !plan.group_by->exprs.empty();
  bool non_aggregate_term = false;
  bool nulls_placed = false;
  for (const auto& [expr, order, nulls] : plan.order_by) {
    bool is_agg = false;
    for (const Aggregate& a : plan.aggregates) is_agg |= exprs_are_equivalent(*expr, a.original_expr);
    if (!is_agg && !expr_is_constant(*expr)) non_aggregate_term = true;
    nulls_placed |= nulls.has_value();
  }
  for (const auto& [expr, order, nulls] : plan.order_by)
    TRY(check_custom_type_orderable(*expr, &plan.table_references, ctx.resolver));
  std::vector<SorterKey> keys;
  std::vector<std::shared_ptr<const SortComparatorType>> comparators;
  bool own_collation = false, own_order = false;
  for (const auto& [expr, order, nulls] : plan.order_by) {
    auto coll = TRY(get_collseq_from_expr_with_symbols(*expr, &plan.table_references, ctx.resolver.symbol_table()));
    own_collation |= coll && coll->kind() == CollationSeq::Kind::Custom;
    keys.push_back(SorterKey{order, coll, nulls});
    auto cmp = custom_type_comparator(*expr, &plan.table_references, ctx.resolver);
    own_order |= cmp.has_value();
    comparators.push_back(cmp ? std::make_shared<const SortComparatorType>(*cmp) : nullptr);
  }
  SortMetadata meta;
  // The bounded sort's index orders by value and collation only: a key with an order of its own
  // goes to the sorter.
  meta.use_heap_sort = plan.limit && !has_group_by && !plan.distinctness.is_distinct() && !plan.window &&
                       !nulls_placed && !own_collation && !own_order;
  // With a bounded sort both structures hold the same record, sequence included: equal keys keep
  // their scan order and every index entry is distinct.
  meta.has_sequence = meta.use_heap_sort || (has_group_by && non_aggregate_term);
  size_t m = 0;
  for (const ResultSetColumn& col : plan.result_columns) {
    std::optional<size_t> k;
    for (size_t i = 0; i < n && !k; ++i)
      if (exprs_are_equivalent(*std::get<0>(plan.order_by[i]), col.expr)) k = i;
    if (k) {
      meta.remappings.push_back({*k, true});
    } else {
      meta.remappings.push_back({n + (meta.has_sequence ? 1 : 0) + m, false});
      ++m;
    }
  }
  meta.sort_cursor = program.alloc_cursor_id(CursorType::Sorter());
  meta.reg_sorter_data = program.alloc_register();

  if (meta.use_heap_sort) {
    auto index = std::make_shared<schema::Index>();
    index->name = fmt::format("heap_sort_{}", program.insn_count());
    index->ephemeral = true;
    index->has_rowid = false;
    const size_t width = record_width(meta, n);
    for (size_t i = 0; i < width; ++i) {
      schema::IndexColumn col;
      col.name = std::to_string(i);
      col.pos_in_table = i;
      if (i < n) {
        col.order = keys[i].order;
        col.collation = keys[i].collation;
      }
      index->columns.push_back(std::move(col));
    }
    meta.heap_cursor = program.alloc_cursor_id(CursorType::BTreeIndex(std::shared_ptr<const schema::Index>(std::move(index))));
    meta.reg_heap_room = program.alloc_register();
    meta.reg_use_heap = program.alloc_register();
    meta.reg_heap_bound = program.alloc_registers(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i)
      meta.heap_keys.push_back(KeyInfo{keys[i].order, keys[i].collation.value_or(CollationSeq::Binary()), std::nullopt});
    program.emit_insn(insn::OpenEphemeral{.cursor_id = meta.heap_cursor, .is_table = false});
  }

  if (meta.has_sequence) keys.push_back(SorterKey{});
  if (!own_order) comparators.clear();
  uint32_t columns = static_cast<uint32_t>(keys.size());
  program.emit_insn(insn::SorterOpen{.cursor_id = meta.sort_cursor, .columns = columns,
                                     .order_collations_nulls = std::move(keys), .comparators = std::move(comparators)});
  ctx.meta_sort = std::make_shared<SortMetadata>(std::move(meta));
  return {};
}

void order_by_init_bound(ProgramBuilder& program, EmitCtx& ctx) {
  if (!ctx.meta_sort || !ctx.meta_sort->use_heap_sort) return;
  const SortMetadata& meta = *ctx.meta_sort;
  VANTU_ASSERT(ctx.limit_ctx.has_value(), "limit_ctx must be Some for a bounded ORDER BY");
  // The room: OFFSET + LIMIT when there is an OFFSET (-1 for no limit), else the LIMIT itself (a
  // negative LIMIT is none); a counter of its own, so the LIMIT still counts the rows read back.
  const uint32_t from = ctx.reg_limit_offset_sum.value_or(ctx.limit_ctx->reg_limit);
  program.emit_insn(insn::Copy{.src_reg = from, .dst_reg = meta.reg_heap_room, .extra_amount = 0});
  // The index holds the rows exactly when 0 < room <= kMaxHeapSortRows. Otherwise the room is
  // made too large to run out, so that each row's first test (room left?) sends it on to the
  // sorter without a test of its own.
  const BranchOffset done = program.allocate_label(), unbounded = program.allocate_label();
  const uint32_t cap = program.alloc_register();
  program.emit_insn(insn::Integer{.value = 0, .dest = meta.reg_use_heap});
  program.emit_insn(insn::Integer{.value = kMaxHeapSortRows, .dest = cap});
  program.emit_insn(insn::Gt{.lhs = meta.reg_heap_room, .rhs = cap, .target_pc = unbounded, .flags = CmpInsFlags(),
                             .collation = std::nullopt});
  const BranchOffset bounded = program.allocate_label();
  program.emit_insn(insn::IfPos{.reg = meta.reg_heap_room, .target_pc = bounded, .decrement_by = 0});
  program.preassign_label_to_next_insn(unbounded);
  program.emit_insn(insn::Integer{.value = INT64_MAX, .dest = meta.reg_heap_room});
  program.emit_insn(insn::Goto{.target_pc = done});
  program.preassign_label_to_next_insn(bounded);
  program.emit_insn(insn::Integer{.value = 1, .dest = meta.reg_use_heap});
  program.preassign_label_to_next_insn(done);
}

Result<void> order_by_sorter_insert(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  VANTU_ASSERT(ctx.meta_sort != nullptr, "sort metadata must exist");
  const SortMetadata& meta = *ctx.meta_sort;
  const size_t n = plan.order_by.size();
  const uint32_t w = static_cast<uint32_t>(record_width(meta, n));
  const uint32_t r = program.alloc_registers(w);
  for (size_t i = 0; i < n; ++i) {
    const Expr& e = *std::get<0>(plan.order_by[i]);
    std::optional<size_t> agg;
    for (size_t j = 0; j < plan.aggregates.size() && !agg; ++j)
      if (exprs_are_equivalent(e, plan.aggregates[j].original_expr)) agg = j;
    if (agg) {
      VANTU_ASSERT(ctx.reg_agg_start.has_value(), "aggregate registers must be initialized");
      program.emit_insn(insn::Copy{.src_reg = *ctx.reg_agg_start + static_cast<uint32_t>(*agg),
                                   .dst_reg = r + static_cast<uint32_t>(i), .extra_amount = 0});
    } else {
      TRY(translate_expr(program, &plan.table_references, e, r + static_cast<uint32_t>(i), ctx.resolver));
    }
  }
  std::optional<BranchOffset> heap_skip;
  if (meta.use_heap_sort) {
    // Into the index: with room left, insert. Full: drop the row unless its keys sort before the
    // largest entry's (kept in registers, so that a dropped row reads nothing from the index),
    // which it then replaces. Rows bound for the sorter always find room.
    const BranchOffset insert = program.allocate_label(), replace = program.allocate_label();
    heap_skip = program.allocate_label();
    program.emit_insn(insn::IfPos{.reg = meta.reg_heap_room, .target_pc = insert, .decrement_by = 1});
    program.emit_insn(insn::Compare{.start_reg_a = r, .start_reg_b = meta.reg_heap_bound,
                                    .count = static_cast<uint32_t>(n), .key_info = meta.heap_keys});
    program.emit_insn(insn::Jump{.target_pc_lt = replace, .target_pc_eq = *heap_skip, .target_pc_gt = *heap_skip});
    program.preassign_label_to_next_insn(replace);
    program.emit_insn(insn::Last{.cursor_id = meta.heap_cursor, .pc_if_empty = insert});
    program.emit_insn(insn::Delete{.cursor_id = meta.heap_cursor, .table_name = "", .is_part_of_update = false});
    program.preassign_label_to_next_insn(insert);
  }
  if (meta.has_sequence)
    program.emit_insn(insn::Sequence{.cursor_id = meta.sort_cursor, .target_reg = r + static_cast<uint32_t>(n)});
  uint32_t next = r + static_cast<uint32_t>(n) + (meta.has_sequence ? 1 : 0);
  VANTU_ASSERT(meta.remappings.size() == plan.result_columns.size(), "remapping must exist for all result columns");
  for (size_t i = 0; i < plan.result_columns.size(); ++i) {
    if (meta.remappings[i].deduplicated) continue;
    TRY(translate_expr(program, &plan.table_references, plan.result_columns[i].expr, next++, ctx.resolver));
  }
  if (plan.distinctness.is_distinct()) {
    const auto* d = plan.distinctness.get_if<Distinctness::Distinct>();
    VANTU_ASSERT(d && d->ctx, "distinct context must exist");
    bool consecutive = true;
    for (size_t i = 1; i < meta.remappings.size(); ++i)
      consecutive &= meta.remappings[i].orderby_sorter_idx == meta.remappings[i - 1].orderby_sorter_idx + 1;
    const size_t cols = plan.result_columns.size();
    if (consecutive && cols > 0) {
      d->ctx->emit_deduplication_insns(program, cols, r + meta.remappings[0].orderby_sorter_idx);
    } else {
      uint32_t fresh = program.alloc_registers(static_cast<uint32_t>(cols));
      for (size_t j = 0; j < cols; ++j)
        program.emit_insn(insn::Copy{.src_reg = r + static_cast<uint32_t>(meta.remappings[j].orderby_sorter_idx),
                                     .dst_reg = fresh + static_cast<uint32_t>(j), .extra_amount = 0});
      d->ctx->emit_deduplication_insns(program, cols, fresh);
    }
  }
  if (!meta.use_heap_sort) return sorter_insert(program, r, w, meta.sort_cursor, meta.reg_sorter_data);
  program.emit_insn(insn::MakeRecord{.start_reg = TRY(u16_operand(r)), .count = TRY(u16_operand(w)),
                                     .dest_reg = TRY(u16_operand(meta.reg_sorter_data)), .index_name = std::nullopt,
                                     .affinity_str = std::nullopt});
  const BranchOffset into_sorter = program.allocate_label();
  program.emit_insn(insn::IfNot{.reg = meta.reg_use_heap, .target_pc = into_sorter, .jump_if_null = true});
  program.emit_insn(insn::IdxInsert{.cursor_id = meta.heap_cursor, .record_reg = meta.reg_sorter_data,
                                    .unpacked_start = std::nullopt, .unpacked_count = std::nullopt, .flags = 0});
  // Full now: the largest entry's keys become the bound.
  program.emit_insn(insn::IfPos{.reg = meta.reg_heap_room, .target_pc = *heap_skip, .decrement_by = 0});
  program.emit_insn(insn::Last{.cursor_id = meta.heap_cursor, .pc_if_empty = *heap_skip});
  for (size_t i = 0; i < n; ++i)
    program.emit_column(meta.heap_cursor, static_cast<uint32_t>(i), meta.reg_heap_bound + static_cast<uint32_t>(i),
                        std::nullopt);
  program.emit_insn(insn::Goto{.target_pc = *heap_skip});
  program.preassign_label_to_next_insn(into_sorter);
  program.emit_insn(insn::SorterInsert{.cursor_id = meta.sort_cursor, .record_reg = meta.reg_sorter_data});
  program.preassign_label_to_next_insn(*heap_skip);
  return {};
}

Result<void> order_by_emit(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  BranchOffset loop = program.allocate_label(), next = program.allocate_label(), end = program.allocate_label();
  VANTU_ASSERT(ctx.meta_sort != nullptr, "sort metadata must exist");
  const SortMetadata& meta = *ctx.meta_sort;
  if (program.query_mode() == QueryMode::ExplainQueryPlan)
    program.emit_explain(meta.use_heap_sort ? "USE TEMP B-TREE FOR ORDER BY" : "USE SORTER FOR ORDER BY", false);
  std::optional<BranchOffset> from_heap;
  if (meta.use_heap_sort) {
    from_heap = program.allocate_label();
    program.emit_insn(insn::If{.reg = meta.reg_use_heap, .target_pc = *from_heap, .jump_if_null = false});
  }
  const uint32_t w = static_cast<uint32_t>(record_width(meta, plan.order_by.size()));
  CursorID pseudo = program.alloc_cursor_id(CursorType::Pseudo(w));
  program.emit_insn(insn::OpenPseudo{.cursor_id = pseudo, .content_reg = meta.reg_sorter_data, .num_fields = w});
  program.emit_insn(insn::SorterSort{.cursor_id = meta.sort_cursor, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  if (ctx.reg_offset) program.emit_insn(insn::IfPos{.reg = *ctx.reg_offset, .target_pc = next, .decrement_by = 1});
  program.emit_insn(
      insn::SorterData{.cursor_id = meta.sort_cursor, .dest_reg = meta.reg_sorter_data, .pseudo_cursor = pseudo});
  TRY(emit_sorted_row(program, ctx, plan, meta, pseudo));
  if (plan.limit) {
    VANTU_ASSERT(ctx.limit_ctx.has_value(), "limit_ctx must be Some if plan.limit is Some");
    program.emit_insn(insn::DecrJumpZero{.reg = ctx.limit_ctx->reg_limit, .target_pc = end});
  }
  program.preassign_label_to_next_insn(next);
  program.emit_insn(insn::SorterNext{.cursor_id = meta.sort_cursor, .pc_if_next = loop});
  if (from_heap) {
    // The index holds no more than OFFSET + LIMIT rows: no LIMIT countdown.
    BranchOffset heap_loop = program.allocate_label(), heap_next = program.allocate_label();
    program.emit_insn(insn::Goto{.target_pc = end});
    program.preassign_label_to_next_insn(*from_heap);
    program.emit_insn(insn::Rewind{.cursor_id = meta.heap_cursor, .pc_if_empty = end});
    program.preassign_label_to_next_insn(heap_loop);
    if (ctx.reg_offset) program.emit_insn(insn::IfPos{.reg = *ctx.reg_offset, .target_pc = heap_next, .decrement_by = 1});
    TRY(emit_sorted_row(program, ctx, plan, meta, meta.heap_cursor));
    program.preassign_label_to_next_insn(heap_next);
    program.emit_insn(insn::Next{.cursor_id = meta.heap_cursor, .pc_if_next = heap_loop});
  }
  program.preassign_label_to_next_insn(end);
  return {};
}

}  // namespace vantu::core::emit
