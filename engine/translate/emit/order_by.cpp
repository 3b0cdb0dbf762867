// The ORDER BY sorter of a SELECT core.
//
// Sorter record: the n ORDER BY keys, then a sequence number when grouped rows must keep their
// insertion order among equal keys, then every result column that is not equivalent to a key
// (the payload). Only the keys (and the sequence) are sort keys. A result column equivalent to a
// key is read back from the key's position.
//
// Read-back: SorterSort -> empty: end; loop: [IfPos OFFSET -> next] SorterData, Column per result
// column, destination, [DecrJumpZero LIMIT -> end]; next: SorterNext -> loop; end.
#include "engine/translate/emit/emit.hpp"
#include "engine/translate/emit/main_loop.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/expr/utils.hpp"

namespace vantu::core::emit {

using namespace plan;

namespace {

size_t record_width(const SortMetadata& m, size_t keys) {
  size_t w = keys + (m.has_sequence ? 1 : 0);
  for (const auto& r : m.remappings) w += r.deduplicated ? 0 : 1;
  return w;
}

}  // namespace

Result<void> sorter_insert(ProgramBuilder& program, uint32_t first, uint32_t count, CursorID cursor,
                           uint32_t record_reg) {
  program.emit_insn(insn::MakeRecord{.start_reg = TRY(u16_operand(first)), .count = TRY(u16_operand(count)),
                                     .dest_reg = TRY(u16_operand(record_reg)), .index_name = std::nullopt,
                                     .affinity_str = std::nullopt});
  program.emit_insn(insn::SorterInsert{.cursor_id = cursor, .record_reg = record_reg});
  return {};
}

Result<void> order_by_init(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  const size_t n = plan.order_by.size();
  const bool has_group_by = plan.group_by && !plan.group_by->exprs.empty();
  bool non_aggregate_term = false;
  for (const auto& [expr, order, nulls] : plan.order_by) {
    bool is_agg = false;
    for (const Aggregate& a : plan.aggregates) is_agg |= exprs_are_equivalent(*expr, a.original_expr);
    if (!is_agg && !expr_is_constant(*expr)) non_aggregate_term = true;
  }
  SortMetadata meta;
  meta.has_sequence = has_group_by && non_aggregate_term;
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

  std::vector<SorterKey> keys;
  for (const auto& [expr, order, nulls] : plan.order_by) {
    auto coll = TRY(get_collseq_from_expr_with_symbols(*expr, &plan.table_references, ctx.resolver.symbol_table()));
    keys.push_back(SorterKey{order, coll, nulls});
  }
  if (meta.has_sequence) keys.push_back(SorterKey{});
  uint32_t columns = static_cast<uint32_t>(keys.size());
  program.emit_insn(insn::SorterOpen{.cursor_id = meta.sort_cursor, .columns = columns,
                                     .order_collations_nulls = std::move(keys), .comparators = {}});
  ctx.meta_sort = std::make_shared<SortMetadata>(std::move(meta));
  return {};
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
  return sorter_insert(program, r, w, meta.sort_cursor, meta.reg_sorter_data);
}

Result<void> order_by_emit(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  BranchOffset loop = program.allocate_label(), next = program.allocate_label(), end = program.allocate_label();
  VANTU_ASSERT(ctx.meta_sort != nullptr, "sort metadata must exist");
  const SortMetadata& meta = *ctx.meta_sort;
  if (program.query_mode() == QueryMode::ExplainQueryPlan) program.emit_explain("USE SORTER FOR ORDER BY", false);
  const uint32_t w = static_cast<uint32_t>(record_width(meta, plan.order_by.size()));
  CursorID pseudo = program.alloc_cursor_id(CursorType::Pseudo(w));
  program.emit_insn(insn::OpenPseudo{.cursor_id = pseudo, .content_reg = meta.reg_sorter_data, .num_fields = w});
  program.emit_insn(insn::SorterSort{.cursor_id = meta.sort_cursor, .pc_if_empty = end});
  program.preassign_label_to_next_insn(loop);
  if (ctx.reg_offset) program.emit_insn(insn::IfPos{.reg = *ctx.reg_offset, .target_pc = next, .decrement_by = 1});
  program.emit_insn(
      insn::SorterData{.cursor_id = meta.sort_cursor, .dest_reg = meta.reg_sorter_data, .pseudo_cursor = pseudo});
  VANTU_ASSERT(ctx.reg_result_cols_start.has_value(), "result column registers must be allocated");
  const uint32_t start = *ctx.reg_result_cols_start;
  for (size_t i = 0; i < plan.result_columns.size(); ++i)
    program.emit_column(pseudo, static_cast<uint32_t>(meta.remappings[i].orderby_sorter_idx),
                        start + static_cast<uint32_t>(i), std::nullopt);
  TRY(emit_array_decode_for_results(program, plan.result_columns, &plan.table_references, start, ctx.resolver));
  TRY(emit_columns_to_destination(program, plan.query_destination, start,
                                  static_cast<uint32_t>(plan.result_columns.size())));
  if (plan.limit) {
    VANTU_ASSERT(ctx.limit_ctx.has_value(), "limit_ctx must be Some if plan.limit is Some");
    program.emit_insn(insn::DecrJumpZero{.reg = ctx.limit_ctx->reg_limit, .target_pc = end});
  }
  program.preassign_label_to_next_insn(next);
  program.emit_insn(insn::SorterNext{.cursor_id = meta.sort_cursor, .pc_if_next = loop});
  program.preassign_label_to_next_insn(end);
  return {};
}

}  // namespace vantu::core::emit
