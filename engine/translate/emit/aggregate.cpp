// Aggregate queries without GROUP BY: the per-row step of each aggregate call (argument
// evaluation, comparison collation, one AggStep into the call's accumulator), and the single
// result row after the loops (AggFinal of every accumulator, HAVING, LIMIT/OFFSET, and the
// no-rows case where the columns without aggregates are read over NULL rows).
//
// Accumulator registers: aggregate i of the plan owns reg_agg_start + i, NULL before the loops.
#include "engine/translate/emit/aggregate.hpp"

#include "engine/functions/catalogue.hpp"
#include "engine/translate/emit/emit.hpp"
#include "engine/translate/emit/subquery.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/custom_type_order.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/plan/select.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/vdbe/aggregate.hpp"

namespace vantu::core::emit {

using namespace plan;
// The bytecode machine's accumulator descriptor (the planner has its own of the same name).
using VmFunc = ::vantu::core::AccumulatorFunc;

Result<VmFunc::Agg> accumulator_of(const Aggregate& agg) {
  using A = VmFunc::Agg;
  auto argc_is = [&](size_t n, const char* what) -> Result<void> {
    if (agg.args.size() != n) return make_error(NerthError::ParseError(fmt::format("{} bad number of arguments", what)));
    return {};
  };
  switch (agg.func) {
    case AggFunc::Avg: TRY(argc_is(1, "avg")); return A::Avg;
    case AggFunc::Count: TRY(argc_is(1, "count")); return A::Count;
    case AggFunc::Count0: return A::Count0;
    case AggFunc::Max: TRY(argc_is(1, "max")); return A::Max;
    case AggFunc::Min: TRY(argc_is(1, "min")); return A::Min;
    case AggFunc::Sum: TRY(argc_is(1, "sum")); return A::Sum;
    case AggFunc::Total: TRY(argc_is(1, "total")); return A::Total;
    case AggFunc::GroupConcat:
      if (agg.args.size() != 1 && agg.args.size() != 2)
        return make_error(NerthError::ParseError("group_concat bad number of arguments"));
      return A::GroupConcat;
    // string_agg(x, separator) is group_concat with a separator always given.
    case AggFunc::StringAgg: TRY(argc_is(2, "string_agg")); return A::GroupConcat;
    case AggFunc::JsonGroupArray: TRY(argc_is(1, "json_group_array")); return A::JsonGroupArray;
    case AggFunc::JsonbGroupArray: TRY(argc_is(1, "jsonb_group_array")); return A::JsonbGroupArray;
    case AggFunc::JsonGroupObject: TRY(argc_is(2, "json_group_object")); return A::JsonGroupObject;
    case AggFunc::JsonbGroupObject: TRY(argc_is(2, "jsonb_group_object")); return A::JsonbGroupObject;
    case AggFunc::ArrayAgg: TRY(argc_is(1, "array_agg")); return A::ArrayAgg;
    // The WITHIN GROUP aggregates: the ordered value first, then the fraction of the percentiles.
    case AggFunc::Mode: TRY(argc_is(1, "mode")); return A::Mode;
    case AggFunc::PercentileCont: TRY(argc_is(2, "percentile_cont")); return A::OrderedPercentileCont;
    case AggFunc::PercentileDisc: TRY(argc_is(2, "percentile_disc")); return A::OrderedPercentileDisc;
    case AggFunc::External: {
      if (agg.external && agg.external->ext) return A::External;
      struct Named { const char* name; A func; size_t argc; };
      static constexpr Named kBuiltinExtensions[] = {
          {"median", A::Median, 1}, {"percentile", A::Percentile, 2}, {"percentile_cont", A::PercentileCont, 2},
          {"percentile_disc", A::PercentileDisc, 2}, {"stddev", A::StdDev, 1}};
      for (const Named& n : kBuiltinExtensions)
        if (agg.func_name == n.name) {
          TRY(argc_is(n.argc, n.name));
          return n.func;
        }
      break;
    }
    default: break;
  }
  return make_error(NerthError::ParseError(fmt::format("aggregate function {}() is not supported yet", agg.func_name)));
}

Result<std::shared_ptr<const VmFunc>> accumulator_desc(const Aggregate& agg) {
  const VmFunc::Agg f = TRY(accumulator_of(agg));
  if (f == VmFunc::Agg::External)
    return std::make_shared<const VmFunc>(agg.external->ext, static_cast<uint32_t>(agg.args.size()));
  return std::make_shared<const VmFunc>(f);
}

namespace {

// The register holding `e`: a cached register when the resolver has one, else a fresh one.
Result<uint32_t> argument_reg(ProgramBuilder& program, const TableReferences* tables, const Expr& e,
                              Resolver& resolver) {
  if (auto hit = resolver.resolve_cached_expr_reg(e)) return hit->reg;
  uint32_t reg = program.alloc_register();
  TRY(translate_expr(program, tables, e, reg, resolver));
  return reg;
}

// The collation max and min compare under: the argument's COLLATE, else its column's, else BINARY.
Result<void> emit_collseq(ProgramBuilder& program, const TableReferences* tables, const Expr& e, Resolver& resolver) {
  auto coll = TRY(get_collseq_from_expr_with_symbols(e, tables, resolver.symbol_table()));
  program.emit_insn(insn::CollSeq{.reg = std::nullopt, .collation = coll.value_or(CollationSeq::Binary())});
  return {};
}

}  // namespace

Result<void> emit_percentile_fraction_checks(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  for (Aggregate& agg : plan.aggregates) {
    if (agg.func != AggFunc::PercentileCont && agg.func != AggFunc::PercentileDisc) continue;
    if (agg.args.size() != 2) continue;
    const Expr& fraction = agg.args[1];
    const char* name = agg.func == AggFunc::PercentileCont ? "percentile_cont" : "percentile_disc";
    // The fraction is read once for the whole query, so it may not depend on the rows.
    bool depends_on_rows = false;
    TRY(walk_expr(fraction, [&](const Expr& e) -> Result<WalkControl> {
      const auto own = [&](const parser::ast::TableInternalId& id) {
        for (const JoinedTable& t : plan.table_references.joined_tables)
          if (t.internal_id == id) return true;
        return false;
      };
      if (auto* c = e.get_if<Expr::Column>(); c && own(c->table)) depends_on_rows = true;
      if (auto* r = e.get_if<Expr::RowId>(); r && own(r->table)) depends_on_rows = true;
      if (e.is<Expr::Subquery>() || e.is<Expr::Exists>() || e.is<Expr::SubqueryResult>() || e.is<Expr::InSelect>())
        depends_on_rows = true;
      return WalkControl::Continue;
    }));
    if (depends_on_rows)
      return make_error(NerthError::ParseError(fmt::format(
          "the fraction argument of {}() must be a constant expression that does not depend on the aggregated rows",
          name)));
    const uint32_t r = program.alloc_register();
    TRY(translate_expr(program, &plan.table_references, fraction, r, ctx.resolver));
    const BranchOffset ok = program.allocate_label(), bad = program.allocate_label();
    const uint32_t t = program.alloc_register();
    program.emit_insn(insn::IsNull{.reg = r, .target_pc = ok});
    program.emit_insn(insn::Real{.value = 0.0, .dest = t});
    program.emit_insn(insn::Lt{.lhs = r, .rhs = t, .target_pc = bad, .flags = {}, .collation = std::nullopt});
    program.emit_insn(insn::Real{.value = 1.0, .dest = t});
    program.emit_insn(insn::Le{.lhs = r, .rhs = t, .target_pc = ok, .flags = {}, .collation = std::nullopt});
    program.preassign_label_to_next_insn(bad);
    program.emit_insn(insn::Halt{.err_code = 1, .description = "percentile value is not between 0 and 1",
                                   .on_error = std::nullopt, .description_reg = std::nullopt});
    program.preassign_label_to_next_insn(ok);
    agg.fraction_reg = r;
  }
  return {};
}

Result<void> check_aggregates_supported(const SelectPlan& plan) {
  for (const Aggregate& agg : plan.aggregates) TRY(accumulator_of(agg));
  return {};
}

Result<void> translate_filtered_aggregation_step(ProgramBuilder& program, const TableReferences* tables,
                                                 const Aggregate& agg, uint32_t target, Resolver& resolver,
                                                 std::vector<std::pair<uint32_t, uint32_t>>* counted_at_end) {
  // FILTER (WHERE c): a row for which c is false or NULL never reaches the step, nor the
  // DISTINCT set.
  std::optional<BranchOffset> skip;
  if (agg.filter_expr) {
    const uint32_t reg = program.alloc_register();
    TRY(translate_expr(program, tables, *agg.filter_expr, reg, resolver));
    skip = program.allocate_label();
    program.emit_insn(insn::IfNot{.reg = reg, .target_pc = *skip, .jump_if_null = true});
  }
  TRY(translate_aggregation_step(program, tables, agg, target, resolver, counted_at_end));
  if (skip) program.preassign_label_to_next_insn(*skip);
  return {};
}

void emit_distinct_counts_at_end(ProgramBuilder& program, const std::vector<std::pair<uint32_t, uint32_t>>& counted,
                                 uint32_t reg) {
  for (const auto& [acc, table] : counted)
    if (acc == reg) program.emit_insn(insn::HashDistinctCount{.hash_table_id = table, .acc_reg = acc});
}

Result<uint32_t> translate_aggregation_step(ProgramBuilder& program, const TableReferences* tables,
                                            const Aggregate& agg, uint32_t target, Resolver& resolver,
                                            std::vector<std::pair<uint32_t, uint32_t>>* counted_at_end) {
  const VmFunc::Agg f = TRY(accumulator_of(agg));
  uint32_t value = 0, delimiter = 0;
  if (f == VmFunc::Agg::Count0) {
    // count(*) counts rows: its step reads no argument.
  } else if (VmFunc(f).takes_second_argument() && f != VmFunc::Agg::GroupConcat) {
    // A WITHIN GROUP fraction was evaluated and checked once before the loops.
    delimiter = agg.fraction_reg ? static_cast<uint32_t>(*agg.fraction_reg)
                                 : TRY(argument_reg(program, tables, agg.args[1], resolver));
    value = TRY(argument_reg(program, tables, agg.args[0], resolver));
  } else if (f == VmFunc::Agg::GroupConcat) {
    if (agg.args.size() == 2) {
      delimiter = TRY(argument_reg(program, tables, agg.args[1], resolver));
    } else {
      delimiter = program.alloc_register();
      program.emit_insn(insn::String8{.value = ",", .dest = delimiter});
    }
    value = TRY(argument_reg(program, tables, agg.args[0], resolver));
  } else if (f == VmFunc::Agg::External) {
    // An extension's step reads its arguments from consecutive registers.
    const auto n = static_cast<uint32_t>(agg.args.size());
    value = program.alloc_registers(n == 0 ? 1 : n);
    for (uint32_t i = 0; i < n; ++i) TRY(translate_expr(program, tables, agg.args[i], value + i, resolver));
  } else {
    value = TRY(argument_reg(program, tables, agg.args[0], resolver));
  }
  // DISTINCT: a hash set of the argument values seen in the group skips a repeated one. The set is
  // emptied at the group's first step, while the accumulator register still holds NULL.
  std::optional<BranchOffset> skip_step;
  if (agg.distinctness.is_distinct() && f != VmFunc::Agg::Count0) {
    const auto id = static_cast<uint32_t>(program.alloc_distinct_hash_table_id());
    const BranchOffset started = program.allocate_label();
    program.emit_insn(insn::NotNull{.reg = target, .target_pc = started});
    program.emit_insn(insn::HashClear{.hash_table_id = id});
    program.preassign_label_to_next_insn(started);
    auto coll = TRY(get_collseq_from_expr_with_symbols(agg.args[0], tables, resolver.symbol_table()));
    // count(DISTINCT x) needs its count only at the group's end: past its budget the set need not
    // answer each row, and counts at the end instead (HashDistinctCount before the AggFinal).
    HashDistinctData d;
    d.hash_table_id = id;
    d.key_start_reg = value;
    d.num_keys = 1;
    d.collations.emplace_back(coll.value_or(CollationSeq::Binary()));
    d.target_pc = program.allocate_label();
    d.count_at_end = counted_at_end && f == VmFunc::Agg::Count;
    if (d.count_at_end) counted_at_end->emplace_back(target, id);
    skip_step = d.target_pc;
    program.emit_insn(insn::HashDistinct{.data = std::move(d)});
  }
  if (f == VmFunc::Agg::Max || f == VmFunc::Agg::Min || f == VmFunc::Agg::Mode ||
      f == VmFunc::Agg::OrderedPercentileCont || f == VmFunc::Agg::OrderedPercentileDisc)
    TRY(emit_collseq(program, tables, agg.args[0], resolver));
  // max and min of a custom-typed or array value follow its type's order.
  std::shared_ptr<const SortComparatorType> order;
  if (f == VmFunc::Agg::Max || f == VmFunc::Agg::Min)
    if (auto cmp = custom_type_comparator(agg.args[0], tables, resolver))
      order = std::make_shared<const SortComparatorType>(*cmp);
  program.emit_insn(insn::AggStep{.acc_reg = target, .col = value, .delimiter = delimiter,
                                  .func = TRY(accumulator_desc(agg)), .comparator = std::move(order)});
  if (skip_step) program.preassign_label_to_next_insn(*skip_step);
  return target;
}

Result<void> init_ungrouped_aggregation(ProgramBuilder& program, EmitCtx& ctx, const SelectPlan& plan) {
  TRY(check_aggregates_supported(plan));
  const auto n = static_cast<uint32_t>(plan.aggregates.size());
  ctx.reg_agg_start = program.alloc_registers(n);
  program.emit_insn(insn::Null{.dest = *ctx.reg_agg_start,
                               .dest_end = n > 1 ? std::optional<uint32_t>(*ctx.reg_agg_start + n - 1) : std::nullopt});
  bool has_plain_column = false;
  for (const ResultSetColumn& col : plan.result_columns) has_plain_column |= !col.contains_aggregates;
  if (has_plain_column) {
    ctx.reg_nonagg_emit_once_flag = program.alloc_register();
    program.emit_insn(insn::Integer{.value = 0, .dest = *ctx.reg_nonagg_emit_once_flag});
  }
  return {};
}

Result<void> ungrouped_aggregation_step(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  // min/max with the rows arriving in the argument's order: the first row that counts is the answer.
  if (plan.simple_aggregate)
    if (const auto* mm = plan.simple_aggregate->get_if<SimpleAggregate::MinMax>()) {
      const MinMaxDef& def = *mm->def;
      VANTU_ASSERT(ctx.label_main_loop_end.has_value(), "simple min/max requires the main-loop end label");
      const uint32_t m = program.alloc_register();
      TRY(translate_expr(program, &plan.table_references, def.argument, m, ctx.resolver));
      std::optional<BranchOffset> skip;
      if (def.func == AggFunc::Min) {
        skip = program.allocate_label();
        program.emit_insn(insn::IsNull{.reg = m, .target_pc = *skip});
      }
      TRY(emit_collseq(program, &plan.table_references, def.argument, ctx.resolver));
      const VmFunc::Agg f = TRY(accumulator_of(plan.aggregates[0]));
      program.emit_insn(insn::AggStep{.acc_reg = *ctx.reg_agg_start, .col = m, .delimiter = 0,
                                      .func = std::make_shared<const VmFunc>(f), .comparator = nullptr});
      program.emit_insn(insn::Goto{.target_pc = *ctx.label_main_loop_end});
      if (skip) program.preassign_label_to_next_insn(*skip);
      return {};
    }
  for (size_t i = 0; i < plan.aggregates.size(); ++i)
    TRY(translate_filtered_aggregation_step(program, &plan.table_references, plan.aggregates[i],
                                            *ctx.reg_agg_start + static_cast<uint32_t>(i), ctx.resolver,
                                            &ctx.distinct_counts_at_end));
  // The columns without aggregates are taken from the first row.
  if (ctx.reg_nonagg_emit_once_flag) {
    BranchOffset done = program.allocate_label();
    program.emit_insn(insn::If{.reg = *ctx.reg_nonagg_emit_once_flag, .target_pc = done, .jump_if_null = false});
    for (size_t i = 0; i < plan.result_columns.size(); ++i) {
      const ResultSetColumn& col = plan.result_columns[i];
      if (col.contains_aggregates) continue;
      TRY(translate_expr_no_constant_opt(program, &plan.table_references, col.expr,
                                         *ctx.reg_result_cols_start + static_cast<uint32_t>(i), ctx.resolver,
                                         NoConstantOptReason::RegisterReuse));
    }
    program.emit_insn(insn::Integer{.value = 1, .dest = *ctx.reg_nonagg_emit_once_flag});
    program.preassign_label_to_next_insn(done);
  }
  return {};
}

Result<void> emit_ungrouped_aggregation(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  VANTU_ASSERT(ctx.reg_agg_start.has_value(), "aggregate registers must be allocated");
  VANTU_ASSERT(ctx.reg_result_cols_start.has_value(), "result column registers must be allocated");
  const uint32_t agg_start = *ctx.reg_agg_start;
  for (size_t i = 0; i < plan.aggregates.size(); ++i) {
    const uint32_t reg = agg_start + static_cast<uint32_t>(i);
    emit_distinct_counts_at_end(program, ctx.distinct_counts_at_end, reg);
    program.emit_insn(insn::AggFinal{.reg = reg, .func = TRY(accumulator_desc(plan.aggregates[i]))});
    ctx.resolver.cache_aggregate_reg(plan.aggregates[i].original_expr, reg);
  }
  ctx.resolver.expr_to_reg_cache_enabled = true;
  // Subqueries reading this query's aggregates (`(SELECT max(t.a))`) run once they are final.
  TRY(emit_non_from_clause_subqueries_for_phase(program, ctx.resolver, plan.non_from_clause_subqueries, plan.join_order,
                                                &plan.table_references,
                                                SubqueryEvalPhase{SubqueryEvalPhase::Kind::UngroupedAggregateOutput, 0},
                                                nullptr));
  BranchOffset end = program.allocate_label();
  // A LIMIT already used up (LIMIT 0, or by earlier members of a compound) delivers no row.
  if (ctx.limit_ctx) program.emit_insn(insn::IfNot{.reg = ctx.limit_ctx->reg_limit, .target_pc = end, .jump_if_null = false});
  if (plan.group_by && plan.group_by->exprs.empty() && plan.group_by->having) {
    for (const Expr& cond : *plan.group_by->having) {
      BranchOffset t = program.allocate_label();
      TRY(translate_condition_expr(program, &plan.table_references, cond,
                                   ConditionMetadata{.jump_if_condition_is_true = false, .jump_target_when_true = t,
                                                     .jump_target_when_false = end, .jump_target_when_null = end},
                                   ctx.resolver));
      program.preassign_label_to_next_insn(t);
    }
  }
  // The OFFSET consumes the only row.
  if (ctx.reg_offset) program.emit_insn(insn::IfPos{.reg = *ctx.reg_offset, .target_pc = end, .decrement_by = 1});
  if (ctx.reg_nonagg_emit_once_flag) {
    BranchOffset done = program.allocate_label();
    program.emit_insn(insn::If{.reg = *ctx.reg_nonagg_emit_once_flag, .target_pc = done, .jump_if_null = false});
    for (const JoinedTable& t : plan.table_references.joined_tables) {
      CursorPair c = t.resolve_cursors(program, OperationMode::select());
      if (c.table_cursor) program.emit_insn(insn::NullRow{.cursor_id = *c.table_cursor});
      if (c.index_cursor) program.emit_insn(insn::NullRow{.cursor_id = *c.index_cursor});
      // A FROM subquery's columns live in registers, not a cursor: clear them the same way.
      if (const FromClauseSubquery* sub = t.table.as_subquery();
          sub && sub->result_columns_start_reg && !sub->columns.empty()) {
        const auto first = static_cast<uint32_t>(*sub->result_columns_start_reg);
        const uint32_t last = first + static_cast<uint32_t>(sub->columns.size()) - 1;
        program.emit_insn(insn::Null{.dest = first, .dest_end = last > first ? std::optional<uint32_t>(last) : std::nullopt});
      }
    }
    for (size_t i = 0; i < plan.result_columns.size(); ++i) {
      const ResultSetColumn& col = plan.result_columns[i];
      if (col.contains_aggregates) continue;
      TRY(translate_expr_no_constant_opt(program, &plan.table_references, col.expr,
                                         *ctx.reg_result_cols_start + static_cast<uint32_t>(i), ctx.resolver,
                                         NoConstantOptReason::RegisterReuse));
    }
    program.preassign_label_to_next_insn(done);
  }
  TRY(emit_select_result(program, ctx.resolver, plan, end, std::nullopt, ctx.reg_nonagg_emit_once_flag.has_value(),
                         ctx.reg_offset, *ctx.reg_result_cols_start, ctx.limit_ctx));
  if (plan.distinctness.is_distinct()) {
    const auto* d = plan.distinctness.get_if<Distinctness::Distinct>();
    VANTU_ASSERT(d && d->ctx, "distinct context must exist");
    program.preassign_label_to_next_insn(d->ctx->label_on_conflict);
  }
  program.preassign_label_to_next_insn(end);
  return {};
}

}  // namespace vantu::core::emit
