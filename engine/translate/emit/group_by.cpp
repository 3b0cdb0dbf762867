// GROUP BY. Each row is reduced to the GROUP BY terms (the keys) followed by every column the query
// reads of its tables (the leaves; one that is itself a key and that no aggregate reads is not
// stored again: its group's key gives it). When the loops already deliver rows in GROUP BY order (the
// optimizer marked the sort elided) the rows are grouped inside the loop body; otherwise the loops
// write one record per row into a sorter and the sorted records are read back after the loops.
// Either way a change of the key values ends a group, whose row the output subroutine produces,
// and starts the next, whose accumulators the clear subroutine resets.
//
// Per row (sorted record or loop row): keys and leaves in registers (of a sorted record, only the
// leaves the aggregates read); Compare with the previous keys; on a new group Gosub OUTPUT, Move
// the keys, Gosub CLEAR; read the leaves (the aggregate arguments compile against them through the
// expression cache); AggStep per aggregate; on the group's first row copy the leaves into the
// group registers (of a sorted record, read the others there); data flag := 1.
// OUTPUT: no data -> return; AggFinal per aggregate; HAVING; the row (or the ORDER BY sorter).
// Result columns and HAVING compile against the accumulators and the group's first-row leaves.
#include "engine/translate/emit/group_by.hpp"

#include <algorithm>

#include "engine/translate/emit/aggregate.hpp"
#include "engine/translate/emit/emit.hpp"
#include "engine/translate/emit/main_loop.hpp"
#include "engine/translate/emit/subquery.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/custom_type_order.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/plan/expr_props.hpp"
#include "engine/translate/plan/select.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/vdbe/aggregate.hpp"

namespace vantu::core {

struct GroupByMetadata {
  std::vector<Expr> leaves;  // column and rowid references read by the query, without duplicates
  // By leaf: whether an aggregate step reads it (its arguments, its filter), and, for one none
  // reads that is also a GROUP BY term, that term's number: it is not stored again, the group's
  // keys give it.
  std::vector<bool> stepped;
  std::vector<std::optional<size_t>> as_key;
  // By leaf: its column in a row's record after the keys (meaningless for a leaf given by a key).
  std::vector<size_t> column;
  // By leaf: whether the output reads it from the group's first row; one that only aggregates read
  // (their accumulators stand for them there) is not kept.
  std::vector<bool> kept;
  size_t stored = 0;  // leaves the record holds
  CursorID sorter = 0;
  uint32_t reg_record = 0;
  uint32_t reg_output_return = 0, reg_clear_return = 0, reg_data_flag = 0;
  uint32_t reg_compare = 0;      // previous keys, g registers
  uint32_t reg_group_leaves = 0;  // the group's first-row leaves, then the accumulators
  BranchOffset output, skip_row, end, clear;
};

namespace emit {

using namespace plan;
using VmFunc = ::vantu::core::AccumulatorFunc;

namespace {

// The column and rowid references of an expression; with `subquery_results`, also the results of
// subqueries (an aggregate argument's subquery runs in the loop, so its value travels with the row).
void collect_leaves(const Expr& root, std::vector<Expr>& leaves, bool subquery_results = false) {
  (void)walk_expr(root, [&](const Expr& e) -> WalkControl {
    if (e.is<Expr::Column>() || e.is<Expr::RowId>() || (subquery_results && e.is<Expr::SubqueryResult>())) {
      for (const Expr& l : leaves)
        if (l == e) return WalkControl::SkipChildren;
      leaves.push_back(e);
      return WalkControl::SkipChildren;
    }
    return WalkControl::Continue;
  });
}

uint32_t n32(size_t n) { return static_cast<uint32_t>(n); }

// Which leaves a group's output reads: those of its expressions (result columns, HAVING, ORDER BY)
// outside the aggregate calls, which read their accumulators, matched as the output's expression
// cache matches them; and every leaf of the subqueries evaluated on output. With anything else in
// the expression cache, or window functions over the groups, every leaf is taken as read.
std::vector<bool> leaves_read_on_output(const SelectPlan& plan, const std::vector<Expr>& leaves,
                                        const std::vector<Expr>& subquery_leaves, Resolver& resolver) {
  std::vector<bool> read(leaves.size(), true);
  if (plan.window || resolver.expr_cache_len() != 0 || resolver.expr_to_reg_cache_enabled) return read;
  for (const Aggregate& a : plan.aggregates) resolver.cache_aggregate_reg(a.original_expr, 0);
  resolver.expr_to_reg_cache_enabled = true;
  std::vector<Expr> outside;
  auto collect = [&](const Expr& root) {
    (void)walk_expr(root, [&](const Expr& e) -> WalkControl {
      if (resolver.resolve_cached_expr_reg(e)) return WalkControl::SkipChildren;
      if (e.is<Expr::Column>() || e.is<Expr::RowId>()) {
        if (std::find(outside.begin(), outside.end(), e) == outside.end()) outside.push_back(e);
        return WalkControl::SkipChildren;
      }
      return WalkControl::Continue;
    });
  };
  for (const ResultSetColumn& col : plan.result_columns) collect(col.expr);
  if (plan.group_by->having)
    for (const Expr& e : *plan.group_by->having) collect(e);
  for (const auto& [expr, order, nulls] : plan.order_by) collect(*expr);
  resolver.truncate_expr_cache(0);
  resolver.expr_to_reg_cache_enabled = false;
  for (size_t j = 0; j < leaves.size(); ++j)
    read[j] = std::find(outside.begin(), outside.end(), leaves[j]) != outside.end() ||
              std::find(subquery_leaves.begin(), subquery_leaves.end(), leaves[j]) != subquery_leaves.end();
  return read;
}

}  // namespace

Result<void> group_by_init(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  TRY(check_aggregates_supported(plan));
  const GroupBy& gb = *plan.group_by;
  const size_t g = gb.exprs.size();
  auto meta = std::make_shared<GroupByMetadata>();
  for (const ResultSetColumn& col : plan.result_columns) collect_leaves(col.expr, meta->leaves);
  if (gb.having)
    for (const Expr& e : *gb.having) collect_leaves(e, meta->leaves);
  for (const auto& [expr, order, nulls] : plan.order_by) collect_leaves(*expr, meta->leaves);
  for (const Aggregate& a : plan.aggregates) {
    for (const Expr& e : a.args) collect_leaves(e, meta->leaves, true);
    if (a.filter_expr) collect_leaves(*a.filter_expr, meta->leaves, true);
  }
  // Subqueries evaluated when a group is output read the group's row, not the table cursors.
  std::vector<Expr> subquery_leaves;
  for (const NonFromClauseSubquery& s : plan.non_from_clause_subqueries)
    if (s.eval_phase.kind == SubqueryEvalPhase::Kind::GroupedOutput && s.plan())
      collect_outer_column_refs(*s.plan(), plan.table_references, subquery_leaves);
  for (const Expr& e : subquery_leaves)
    if (std::find(meta->leaves.begin(), meta->leaves.end(), e) == meta->leaves.end()) meta->leaves.push_back(e);
  meta->kept = leaves_read_on_output(plan, meta->leaves, subquery_leaves, ctx.resolver);
  {
    std::vector<Expr> stepped;
    for (const Aggregate& a : plan.aggregates) {
      for (const Expr& e : a.args) collect_leaves(e, stepped, true);
      if (a.filter_expr) collect_leaves(*a.filter_expr, stepped, true);
    }
    for (const Expr& leaf : meta->leaves) {
      const bool by_step = std::find(stepped.begin(), stepped.end(), leaf) != stepped.end();
      std::optional<size_t> key;
      for (size_t i = 0; i < g && !by_step && !key; ++i)
        if (gb.exprs[i] == leaf) key = i;
      meta->stepped.push_back(by_step);
      meta->as_key.push_back(key);
      meta->column.push_back(key ? 0 : meta->stored++);
    }
  }
  meta->output = program.allocate_label();
  meta->skip_row = program.allocate_label();
  meta->end = program.allocate_label();
  meta->clear = program.allocate_label();
  meta->reg_output_return = program.alloc_register();
  meta->reg_data_flag = program.alloc_register();
  meta->reg_compare = program.alloc_registers(n32(g));
  // The group's leaves and the accumulators are adjacent: CLEAR resets both with one Null.
  meta->reg_group_leaves = program.alloc_registers(n32(meta->leaves.size() + plan.aggregates.size()));
  ctx.reg_agg_start = meta->reg_group_leaves + n32(meta->leaves.size());
  meta->reg_record = program.alloc_register();
  std::vector<SorterKey> keys;
  std::vector<std::shared_ptr<const SortComparatorType>> comparators;
  bool own_order = false;
  for (size_t i = 0; i < g; ++i) {
    auto coll = TRY(get_collseq_from_expr_with_symbols(gb.exprs[i], &plan.table_references, ctx.resolver.symbol_table()));
    keys.push_back(SorterKey{i < gb.sort_order.size() ? gb.sort_order[i] : SortOrder::Asc, coll,
                             i < gb.nulls_order.size() ? gb.nulls_order[i] : std::nullopt});
    auto cmp = custom_type_comparator(gb.exprs[i], &plan.table_references, ctx.resolver);
    own_order |= cmp.has_value();
    comparators.push_back(cmp ? std::make_shared<const SortComparatorType>(*cmp) : nullptr);
  }
  if (!own_order) comparators.clear();
  if (!gb.sort_elided) {
    meta->sorter = program.alloc_cursor_id(CursorType::Sorter());
    program.emit_insn(insn::SorterOpen{.cursor_id = meta->sorter, .columns = n32(g + meta->stored),
                                       .order_collations_nulls = std::move(keys),
                                       .comparators = std::move(comparators)});
    if (program.query_mode() == QueryMode::ExplainQueryPlan) program.emit_explain("USE SORTER FOR GROUP BY", false);
  }
  program.emit_insn(insn::Null{.dest = meta->reg_compare,
                               .dest_end = g > 1 ? std::optional<uint32_t>(meta->reg_compare + n32(g) - 1) : std::nullopt});
  meta->reg_clear_return = program.alloc_register();
  program.emit_insn(insn::Gosub{.target_pc = meta->clear, .return_reg = meta->reg_clear_return});
  ctx.meta_group_by = std::move(meta);
  return {};
}

namespace {

// Where a group's first-row leaves come from besides the registers: for sorted rows, the leaves
// no aggregate reads are still on the pseudo cursor's row.
struct FirstRowLeaves {
  std::optional<CursorID> pseudo;
};

// One row of the input, its keys and stored leaves in the registers from `keys` (a leaf at
// keys + g + its column): a new group first outputs the previous one and clears the accumulators;
// then the aggregate steps, and on the group's first row the leaves are kept for the output (a
// leaf given by a key from the keys just moved into the compare registers).
Result<void> group_row(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan, uint32_t keys,
                       const FirstRowLeaves& first = {}) {
  const GroupByMetadata& meta = *ctx.meta_group_by;
  const GroupBy& gb = *plan.group_by;
  const size_t g = gb.exprs.size(), nl = meta.leaves.size();
  Resolver& resolver = ctx.resolver;
  BranchOffset fresh = program.allocate_label(), same = program.allocate_label(),
               after_columns = program.allocate_label();
  std::vector<KeyInfo> key_info;
  for (size_t i = 0; i < g; ++i) {
    KeyInfo k;
    auto coll = TRY(get_collseq_from_expr_with_symbols(gb.exprs[i], &plan.table_references, resolver.symbol_table()));
    k.collation = coll.value_or(CollationSeq::Binary());
    key_info.push_back(std::move(k));
  }
  program.emit_insn(insn::Compare{.start_reg_a = meta.reg_compare, .start_reg_b = keys, .count = n32(g),
                                  .key_info = std::move(key_info)});
  program.emit_insn(insn::Jump{.target_pc_lt = fresh, .target_pc_eq = same, .target_pc_gt = fresh});
  program.preassign_label_to_next_insn(fresh);
  program.emit_insn(insn::Gosub{.target_pc = meta.output, .return_reg = meta.reg_output_return});
  program.emit_insn(insn::Move{.source_reg = keys, .dest_reg = meta.reg_compare, .count = n32(g)});
  program.emit_insn(insn::Gosub{.target_pc = meta.clear, .return_reg = meta.reg_clear_return});
  program.preassign_label_to_next_insn(same);
  const size_t cache_len = resolver.expr_cache_len();
  const bool cache_was_enabled = resolver.expr_to_reg_cache_enabled;
  for (size_t j = 0; j < nl; ++j)
    if (meta.stepped[j]) resolver.cache_expr_reg(meta.leaves[j], keys + n32(g + meta.column[j]), false, std::nullopt);
  resolver.expr_to_reg_cache_enabled = true;
  for (size_t i = 0; i < plan.aggregates.size(); ++i)
    TRY(translate_filtered_aggregation_step(program, &plan.table_references, plan.aggregates[i],
                                            *ctx.reg_agg_start + n32(i), resolver, &ctx.distinct_counts_at_end));
  resolver.truncate_expr_cache(cache_len);
  resolver.expr_to_reg_cache_enabled = cache_was_enabled;
  // The group's other values come from its first row.
  program.emit_insn(insn::If{.reg = meta.reg_data_flag, .target_pc = after_columns, .jump_if_null = false});
  for (size_t j = 0; j < nl; ++j) {
    if (!meta.kept[j]) continue;
    const uint32_t dest = meta.reg_group_leaves + n32(j);
    if (meta.as_key[j]) program.emit_insn(insn::Copy{.src_reg = meta.reg_compare + n32(*meta.as_key[j]), .dst_reg = dest});
    else if (meta.stepped[j] || !first.pseudo) program.emit_insn(insn::Copy{.src_reg = keys + n32(g + meta.column[j]), .dst_reg = dest});
    else program.emit_column(*first.pseudo, n32(g + meta.column[j]), dest, std::nullopt);
  }
  program.preassign_label_to_next_insn(after_columns);
  program.emit_insn(insn::Integer{.value = 1, .dest = meta.reg_data_flag});
  return {};
}

}  // namespace

Result<void> group_by_loop_row(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  const GroupByMetadata& meta = *ctx.meta_group_by;
  const GroupBy& gb = *plan.group_by;
  const size_t g = gb.exprs.size(), w = g + meta.stored;
  const uint32_t r = program.alloc_registers(n32(w));
  for (size_t i = 0; i < g; ++i) TRY(translate_expr(program, &plan.table_references, gb.exprs[i], r + n32(i), ctx.resolver));
  for (size_t j = 0; j < meta.leaves.size(); ++j)
    if (!meta.as_key[j])
      TRY(translate_expr(program, &plan.table_references, meta.leaves[j], r + n32(g + meta.column[j]), ctx.resolver));
  if (gb.sort_elided) return group_row(program, ctx, plan, r);
  return sorter_insert(program, r, n32(w), meta.sorter, meta.reg_record);
}

Result<void> group_by_emit(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  const GroupByMetadata& meta = *ctx.meta_group_by;
  const GroupBy& gb = *plan.group_by;
  const size_t g = gb.exprs.size(), nl = meta.leaves.size(), w = g + meta.stored;
  Resolver& resolver = ctx.resolver;

  // Aggregation over the sorted records; rows grouped in the loops need none.
  BranchOffset done = program.allocate_label();
  if (!gb.sort_elided) {
    BranchOffset loop = program.allocate_label();
    CursorID pseudo = program.alloc_cursor_id(CursorType::Pseudo(n32(w)));
    program.emit_insn(insn::OpenPseudo{.cursor_id = pseudo, .content_reg = meta.reg_record, .num_fields = n32(w)});
    program.emit_insn(insn::SorterSort{.cursor_id = meta.sorter, .pc_if_empty = done});
    program.preassign_label_to_next_insn(loop);
    program.emit_insn(insn::SorterData{.cursor_id = meta.sorter, .dest_reg = meta.reg_record, .pseudo_cursor = pseudo});
    // The keys and the aggregates' arguments are read per row; the other leaves on a group's first
    // row only.
    const uint32_t keys = program.alloc_registers(n32(w));
    for (size_t i = 0; i < g; ++i) program.emit_column(pseudo, n32(i), keys + n32(i), std::nullopt);
    for (size_t j = 0; j < nl; ++j)
      if (meta.stepped[j]) program.emit_column(pseudo, n32(g + meta.column[j]), keys + n32(g + meta.column[j]), std::nullopt);
    TRY(group_row(program, ctx, plan, keys, FirstRowLeaves{pseudo}));
    program.emit_insn(insn::SorterNext{.cursor_id = meta.sorter, .pc_if_next = loop});
  }
  program.preassign_label_to_next_insn(done);
  program.emit_insn(insn::Gosub{.target_pc = meta.output, .return_reg = meta.reg_output_return});
  program.emit_insn(insn::Goto{.target_pc = meta.end});

  // The output subroutine.
  const BranchOffset emit_row = program.allocate_label();
  program.preassign_label_to_next_insn(meta.output);
  program.emit_insn(insn::IfPos{.reg = meta.reg_data_flag, .target_pc = emit_row, .decrement_by = 0});
  program.preassign_label_to_next_insn(meta.skip_row);
  if (plan.distinctness.is_distinct()) {
    const auto* d = plan.distinctness.get_if<Distinctness::Distinct>();
    VANTU_ASSERT(d && d->ctx, "distinct context must exist");
    program.preassign_label_to_next_insn(d->ctx->label_on_conflict);
  }
  program.emit_insn(insn::Return{.return_reg = meta.reg_output_return, .can_fallthrough = false});
  program.preassign_label_to_next_insn(emit_row);
  for (size_t j = 0; j < nl; ++j) resolver.cache_expr_reg(meta.leaves[j], meta.reg_group_leaves + n32(j), false, std::nullopt);
  for (size_t i = 0; i < plan.aggregates.size(); ++i) {
    const uint32_t reg = *ctx.reg_agg_start + n32(i);
    emit_distinct_counts_at_end(program, ctx.distinct_counts_at_end, reg);
    program.emit_insn(insn::AggFinal{.reg = reg, .func = TRY(accumulator_desc(plan.aggregates[i]))});
    resolver.cache_aggregate_reg(plan.aggregates[i].original_expr, reg);
  }
  resolver.expr_to_reg_cache_enabled = true;
  const SubqueryEvalPhase grouped{SubqueryEvalPhase::Kind::GroupedOutput, 0};
  auto in_having = [](const NonFromClauseSubquery& s) { return s.origin == SubqueryOrigin::SelectHaving; };
  TRY(emit_non_from_clause_subqueries_for_phase(program, resolver, plan.non_from_clause_subqueries, plan.join_order,
                                                &plan.table_references, grouped, in_having));
  if (gb.having) {
    for (const Expr& cond : *gb.having) {
      BranchOffset t = program.allocate_label();
      TRY(translate_condition_expr(program, &plan.table_references, cond,
                                   ConditionMetadata{.jump_if_condition_is_true = false, .jump_target_when_true = t,
                                                     .jump_target_when_false = meta.skip_row,
                                                     .jump_target_when_null = meta.skip_row},
                                   resolver));
      program.preassign_label_to_next_insn(t);
    }
  }
  TRY(emit_non_from_clause_subqueries_for_phase(program, resolver, plan.non_from_clause_subqueries, plan.join_order,
                                                &plan.table_references, grouped,
                                                [&](const NonFromClauseSubquery& s) { return !in_having(s); }));
  if (!plan.order_by.empty()) {
    TRY(order_by_sorter_insert(program, ctx, plan));
  } else {
    VANTU_ASSERT(ctx.reg_result_cols_start.has_value(), "result column registers must be allocated");
    // Nothing of the row is hoisted: it is computed afresh for every group.
    TRY(emit_select_result(program, resolver, plan, meta.end, meta.skip_row, false, ctx.reg_offset,
                           *ctx.reg_result_cols_start, ctx.limit_ctx));
  }
  program.emit_insn(insn::Return{.return_reg = meta.reg_output_return, .can_fallthrough = false});

  // The clear subroutine.
  program.preassign_label_to_next_insn(meta.clear);
  const uint32_t last = *ctx.reg_agg_start + n32(plan.aggregates.size());
  if (last > meta.reg_group_leaves)
    program.emit_insn(insn::Null{.dest = meta.reg_group_leaves,
                                 .dest_end = last - 1 > meta.reg_group_leaves ? std::optional<uint32_t>(last - 1) : std::nullopt});
  program.emit_insn(insn::Integer{.value = 0, .dest = meta.reg_data_flag});
  program.emit_insn(insn::Return{.return_reg = meta.reg_clear_return, .can_fallthrough = false});
  program.preassign_label_to_next_insn(meta.end);
  return {};
}

}  // namespace emit
}  // namespace vantu::core
