// The SELECT emission driver: the fixed order in which one SELECT core is emitted, and the entry
// from a finished plan to a program body.
//
// emit_query, in order: main-loop end label; bind parameters; VALUES (and stop); result
// registers; ORDER BY sorter; DISTINCT hash set (HashClear); LIMIT/OFFSET counters; Goto past
// the loops when WHERE is constant false; loop set-up; loops, body, loop close; main-loop end;
// ORDER BY output.
#include <fmt/format.h>

#include "engine/translate/emit/aggregate.hpp"
#include "engine/translate/emit/decl_type.hpp"
#include "engine/translate/emit/emit.hpp"
#include "engine/translate/emit/from_subquery.hpp"
#include "engine/translate/emit/group_by.hpp"
#include "engine/translate/emit/main_loop.hpp"
#include "engine/translate/emit/subquery.hpp"
#include "engine/translate/emit/window.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/plan/select.hpp"
#include "engine/translate/view/equivalence.hpp"
#include "engine/util/ascii.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::emit {

using namespace plan;

namespace {

const parser::ast::Expr* expr_or_null(const std::optional<parser::ast::Box<parser::ast::Expr>>& e) {
  return e ? &**e : nullptr;
}

}  // namespace

namespace {

// The one-row result of a count(*) found in register `r`, as for any one-row aggregate: a LIMIT
// already used up (by earlier members of a compound) delivers nothing, and an OFFSET consumes the row.
Result<void> emit_counted_result(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan, uint32_t r) {
  ctx.resolver.cache_aggregate_reg(plan.aggregates.front().original_expr, r);
  ctx.resolver.expr_to_reg_cache_enabled = true;
  const BranchOffset end = *ctx.label_main_loop_end;
  if (ctx.limit_ctx) program.emit_insn(insn::IfNot{.reg = ctx.limit_ctx->reg_limit, .target_pc = end, .jump_if_null = false});
  if (ctx.reg_offset) program.emit_insn(insn::IfPos{.reg = *ctx.reg_offset, .target_pc = end, .decrement_by = 1});
  TRY(emit_select_result(program, ctx.resolver, plan, end, std::nullopt, false, ctx.reg_offset,
                         *ctx.reg_result_cols_start, ctx.limit_ctx));
  return {};
}

// Whether the query is one count(*) and nothing else over one FROM subquery that would be a
// coroutine (no CTE, no seek into it, a plain SELECT): its rows need not be handed over one by one
// to be counted. Not under EXPLAIN QUERY PLAN, which shows the coroutine.
bool counts_lone_subquery(const ProgramBuilder& program, const SelectPlan& plan) {
  const TableReferences& tables = plan.table_references;
  if (program.query_mode() == QueryMode::ExplainQueryPlan || plan.aggregates.size() != 1 ||
      tables.joined_tables.size() != 1 || plan.result_columns.size() != 1 || plan.group_by || plan.window ||
      plan.contains_constant_false_condition || !plan.where_clause.empty() || plan.limit || plan.offset ||
      plan.distinctness.is_distinct() || !plan.values.empty() || !plan.non_from_clause_subqueries.empty())
    return false;
  const Aggregate& a = plan.aggregates[0];
  if (a.func != AggFunc::Count0 || a.filter_expr || !a.original_expr.is<Expr::FunctionCallStar>() ||
      !expressions_equivalent(plan.result_columns[0].expr, a.original_expr, AggregateCalls::Same))
    return false;
  const JoinedTable& t = tables.joined_tables[0];
  const FromClauseSubquery* s = t.table.as_subquery();
  if (!s || s->cte || s->recursive_cte_id || s->materialized_cursor_id || s->result_columns_start_reg ||
      t.op.get_if<Search>())
    return false;
  const auto* sel = s->plan->get_if<Plan::Select>();
  if (!sel) return false;
  const SelectPlan& in = *sel->plan;
  return !in.window && in.values.empty() && in.query_destination.is<QueryDestination::CoroutineYield>();
}

// count(*) over a lone FROM subquery (counts_lone_subquery): the subquery runs in place and adds
// each row it makes to the count, which starts at 0 on every run.
Result<void> emit_lone_subquery_count(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  FromClauseSubquery& s = *plan.table_references.joined_tables.front().table.subquery_mut();
  SelectPlan& in = *s.plan->get_if<Plan::Select>()->plan;
  const uint32_t r = program.alloc_register();
  program.emit_insn(insn::Integer{.value = 0, .dest = r});
  in.query_destination = QueryDestination{QueryDestination::CountRows{r}};
  EmitCtx nested(program, ctx.resolver.fork(), in.table_references.joined_tables.size(), ctx.carried_flag);
  ++program.nesting_depth;
  auto counted = emit_query(program, in, nested);
  --program.nesting_depth;
  if (!counted) return make_error(std::move(counted).error());
  return emit_counted_result(program, ctx, plan, r);
}

}  // namespace

// count(*) over a whole table read through its table cursor, or through an index holding an entry
// for every row: the tree's own count, no loop.
Result<bool> emit_simple_count(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  const JoinedTable& t = plan.table_references.joined_tables.front();
  CursorPair c = t.resolve_cursors(program, OperationMode::select());
  const std::optional<CursorID> cursor = c.index_cursor ? c.index_cursor : c.table_cursor;
  if (!cursor) return false;
  const CursorType::Kind kind = program.cursor_type(*cursor).kind;
  if (kind != CursorType::Kind::BTreeTable && !(t.rowids_from_index && kind == CursorType::Kind::BTreeIndex)) return false;
  const uint32_t r = program.alloc_register();
  program.emit_insn(insn::Count{.cursor_id = *cursor, .target_reg = r, .exact = true});
  // A nested query's cursor may have been opened once for every run: it stays open.
  if (program.nesting_depth == 0) program.emit_insn(insn::Close{.cursor_id = *cursor});
  TRY(emit_counted_result(program, ctx, plan, r));
  if (plan.distinctness.is_distinct())
    program.preassign_label_to_next_insn(plan.distinctness.get_if<Distinctness::Distinct>()->ctx->label_on_conflict);
  return true;
}

static bool has_group_by_terms(const SelectPlan& plan) { return plan.group_by && !plan.group_by->exprs.empty(); }

Result<void> loop_body(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  if (plan.window) return EmitWindow::emit_window_loop_source(program, ctx, plan);
  if (has_group_by_terms(plan)) return group_by_loop_row(program, ctx, plan);
  if (!plan.aggregates.empty()) return ungrouped_aggregation_step(program, ctx, plan);
  if (!plan.order_by.empty()) {
    TRY(order_by_sorter_insert(program, ctx, plan));
    if (plan.distinctness.is_distinct())
      program.preassign_label_to_next_insn(plan.distinctness.get_if<Distinctness::Distinct>()->ctx->label_on_conflict);
    return {};
  }
  // A row still inside the OFFSET continues as a delivered row does: with the next row.
  BranchOffset offset_skip = plan.join_order.empty() ? (*ctx.label_main_loop_end) : program.allocate_label();
  VANTU_ASSERT(ctx.reg_result_cols_start.has_value(), "result column registers must be allocated");
  TRY(emit_select_result(program, ctx.resolver, plan, (*ctx.label_main_loop_end), offset_skip,
                         ctx.reg_nonagg_emit_once_flag.has_value(), ctx.reg_offset, *ctx.reg_result_cols_start,
                         ctx.limit_ctx));
  // EXISTS is answered by the first row delivered: the loops end there.
  if (plan.query_destination.is<QueryDestination::ExistsSubqueryResult>())
    program.emit_insn(insn::Goto{.target_pc = *ctx.label_main_loop_end});
  if (!plan.join_order.empty()) program.preassign_label_to_next_insn(offset_skip);
  if (plan.distinctness.is_distinct())
    program.preassign_label_to_next_insn(plan.distinctness.get_if<Distinctness::Distinct>()->ctx->label_on_conflict);
  return {};
}

Result<uint32_t> emit_values(ProgramBuilder& program, EmitCtx& ctx, SelectPlan& plan) {
  const size_t n = plan.values.front().size();
  auto deliver = [&](uint32_t first, BranchOffset end) -> Result<void> {
    TRY(emit_columns_to_destination(program, plan.query_destination, first, static_cast<uint32_t>(n)));
    if (plan.query_destination.is<QueryDestination::ResultRows>() && ctx.limit_ctx)
      program.emit_insn(insn::DecrJumpZero{.reg = ctx.limit_ctx->reg_limit, .target_pc = end});
    return {};
  };
  auto row_regs = [&] {
    if (!ctx.reg_result_cols_start) ctx.reg_result_cols_start = program.alloc_registers(static_cast<uint32_t>(n));
    return *ctx.reg_result_cols_start;
  };
  if (plan.values.size() == 1) {
    BranchOffset e = program.allocate_label();
    if (ctx.reg_offset) program.emit_insn(insn::IfPos{.reg = *ctx.reg_offset, .target_pc = e, .decrement_by = 1});
    uint32_t start = row_regs();
    for (size_t i = 0; i < n; ++i) {
      ValueTargetScope scope(program, destination_value_type(plan.query_destination, i, ctx.resolver));
      TRY(translate_expr_no_constant_opt(program, &plan.table_references, plan.values[0][i],
                                         start + static_cast<uint32_t>(i), ctx.resolver,
                                         NoConstantOptReason::RegisterReuse));
    }
    TRY(deliver(start, e));
    program.preassign_label_to_next_insn(e);
    return start;
  }
  if (plan.query_destination.is<QueryDestination::RowSet>())
    VANTU_PANIC("internal error: entered unreachable code: RowSet query destination should not be used in values emission");
  // Several rows: a coroutine computes and yields each; a loop reads them back.
  auto body = [&](uint32_t y) -> Result<uint32_t> {
    uint32_t start = row_regs();
    for (const auto& row : plan.values) {
      for (size_t i = 0; i < n; ++i) {
        ValueTargetScope scope(program, destination_value_type(plan.query_destination, i, ctx.resolver));
        TRY(translate_expr_no_constant_opt(program, nullptr, row[i], start + static_cast<uint32_t>(i), ctx.resolver,
                                           NoConstantOptReason::RegisterReuse));
      }
      program.emit_insn(insn::Yield{.yield_reg = y, .end_offset = BranchOffset::Offset(0),
                                    .subtype_clear_start_reg = start, .subtype_clear_count = static_cast<uint32_t>(n)});
    }
    return start;
  };
  if (const auto* co = plan.query_destination.get_if<QueryDestination::CoroutineYield>())
    return body(static_cast<uint32_t>(co->yield_reg));
  BranchOffset a = program.allocate_label(), b = program.allocate_label();
  uint32_t y = program.alloc_register();
  program.emit_insn(insn::InitCoroutine{.yield_reg = y, .jump_on_definition = a, .start_offset = b});
  program.preassign_label_to_next_insn(b);
  uint32_t s = TRY(body(y));
  program.emit_insn(insn::EndCoroutine{.yield_reg = y});
  program.preassign_label_to_next_insn(a);
  program.emit_insn(insn::InitCoroutine{.yield_reg = y, .jump_on_definition = BranchOffset::Offset(0), .start_offset = b});
  BranchOffset c = program.allocate_label(), d = program.allocate_label(), e = program.allocate_label();
  program.preassign_label_to_next_insn(d);
  program.emit_insn(insn::Yield{.yield_reg = y, .end_offset = c, .subtype_clear_start_reg = 0, .subtype_clear_count = 0});
  if (ctx.reg_offset) program.emit_insn(insn::IfPos{.reg = *ctx.reg_offset, .target_pc = e, .decrement_by = 1});
  uint32_t r = program.alloc_registers(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i)
    program.emit_insn(insn::Copy{.src_reg = s + static_cast<uint32_t>(i), .dst_reg = r + static_cast<uint32_t>(i),
                                 .extra_amount = 0});
  TRY(deliver(r, c));
  program.preassign_label_to_next_insn(e);
  program.emit_insn(insn::Goto{.target_pc = d});
  program.preassign_label_to_next_insn(c);
  return r;
}

Result<uint32_t> emit_query(ProgramBuilder& program, SelectPlan& plan, EmitCtx& ctx) {
  // Aggregates of an enclosing query that no enclosing query took (a subquery of a statement that
  // aggregates nothing, such as an UPDATE): they have no rows to aggregate here.
  if (!plan.outer_aggregates.empty())
    return make_error(NerthError::ParseError(fmt::format("misuse of aggregate: {}()", plan.outer_aggregates.front().name)));
  ctx.label_main_loop_end = program.allocate_label();
  // Each of these steps looks only at the query's tables or at its subqueries outside FROM: a query
  // without them (a constant SELECT) skips their calls.
  if (!plan.table_references.joined_tables.empty())
    TRY(pre_materialize_shared_ctes(program, ctx, plan.table_references));
  if (!plan.non_from_clause_subqueries.empty()) {
    plan_deferred_subqueries(program, plan);
    TRY(emit_non_from_clause_subqueries_for_phase(program, ctx.resolver, plan.non_from_clause_subqueries,
                                                  plan.join_order, &plan.table_references, SubqueryEvalPhase{},
                                                  nullptr));
  }
  if (!plan.values.empty()) {
    TRY(init_limit(program, ctx, expr_or_null(plan.limit), expr_or_null(plan.offset)));
    uint32_t r = TRY(emit_values(program, ctx, plan));
    program.preassign_label_to_next_insn((*ctx.label_main_loop_end));
    return r;
  }
  const bool lone_subquery_count = counts_lone_subquery(program, plan);
  // Without tables only EXPLAIN QUERY PLAN has something to show there (the constant row).
  if (!lone_subquery_count &&
      (!plan.table_references.joined_tables.empty() || program.query_mode() == QueryMode::ExplainQueryPlan))
    TRY(emit_from_clause_subqueries(program, ctx, plan.table_references, plan.join_order));
  if (!ctx.reg_result_cols_start) {
    VANTU_ASSERT(plan.result_columns.size() < (1u << 31), "result column count");
    ctx.reg_result_cols_start = program.alloc_registers(static_cast<uint32_t>(plan.result_columns.size()));
  }
  const bool grouped = has_group_by_terms(plan);
  // Without GROUP BY an aggregate query delivers one row: its ORDER BY has nothing to sort.
  const bool ungrouped = !grouped && !plan.aggregates.empty();
  if (ungrouped) plan.order_by.clear();
  if (!plan.order_by.empty()) TRY(order_by_init(program, ctx, plan));
  if (plan.distinctness.is_distinct()) {
    DistinctCtx d;
    for (const ResultSetColumn& col : plan.result_columns) {
      auto coll = TRY(get_collseq_from_expr_with_symbols(col.expr, &plan.table_references, ctx.resolver.symbol_table()));
      d.collations.push_back(coll.value_or(CollationSeq::Binary()));
    }
    d.hash_table_id = program.alloc_distinct_hash_table_id();
    d.label_on_conflict = program.allocate_label();
    program.emit_insn(insn::HashClear{.hash_table_id = static_cast<uint32_t>(d.hash_table_id)});
    if (program.query_mode() == QueryMode::ExplainQueryPlan) program.emit_explain("USE HASH TABLE FOR DISTINCT", false);
    plan.distinctness = Distinctness{Distinctness::Distinct{std::move(d)}};
  }
  if (ungrouped) {
    TRY(init_ungrouped_aggregation(program, ctx, plan));
    if (ctx.reg_nonagg_emit_once_flag)
      for (const ResultSetColumn& col : plan.result_columns)
        if (!col.contains_aggregates) init_exists_result_regs(program, plan.non_from_clause_subqueries, col.expr);
  }
  if (grouped) TRY(group_by_init(program, ctx, plan));
  if (ungrouped || grouped) TRY(emit_percentile_fraction_checks(program, ctx, plan));
  if (plan.window) TRY(EmitWindow::init(program, ctx, plan));
  // Without a LIMIT (or a counter set up before) init_limit has nothing to do, and a bound on the
  // ORDER BY needs a sort.
  if (ctx.limit_ctx || plan.limit) TRY(init_limit(program, ctx, expr_or_null(plan.limit), expr_or_null(plan.offset)));
  if (ctx.meta_sort) order_by_init_bound(program, ctx);
  if (plan.contains_constant_false_condition) program.emit_insn(insn::Goto{.target_pc = (*ctx.label_main_loop_end)});
  TRY(init_loop(program, ctx, plan));
  if (lone_subquery_count) TRY(emit_lone_subquery_count(program, ctx, plan));
  if (lone_subquery_count || (plan.simple_aggregate && plan.simple_aggregate->is<SimpleAggregate::Count>() &&
                              TRY(emit_simple_count(program, ctx, plan)))) {
    program.preassign_label_to_next_insn(*ctx.label_main_loop_end);
    return *ctx.reg_result_cols_start;
  }
  TRY(open_loop(program, ctx, plan));
  TRY(loop_body(program, ctx, plan));
  TRY(close_loop(program, ctx, plan));
  program.preassign_label_to_next_insn((*ctx.label_main_loop_end));
  if (ungrouped) TRY(emit_ungrouped_aggregation(program, ctx, plan));
  if (grouped) TRY(group_by_emit(program, ctx, plan));
  if (plan.window) TRY(emit_window_results(program, ctx, plan));
  if (!plan.order_by.empty() && !plan.contains_constant_false_condition) TRY(order_by_emit(program, ctx, plan));
  return *ctx.reg_result_cols_start;
}

namespace {

std::optional<std::string> expr_decl_type(const SelectPlan& plan, const Expr& e, int depth) {
  // Each level is a FROM-clause subquery the parser has already bounded; the guard only keeps
  // this walk from trusting that.
  if (depth > 100) return std::nullopt;
  if (const auto* p = e.get_if<Expr::Parenthesized>(); p && p->exprs.size() == 1)
    return expr_decl_type(plan, p->exprs[0], depth + 1);
  const JoinedTable* table = nullptr;
  if (const auto* r = e.get_if<Expr::RowId>()) {
    for (const JoinedTable& t : plan.table_references.joined_tables)
      if (t.internal_id == r->table && t.table.as_btree()) return std::string("INTEGER");
    return std::nullopt;
  }
  const auto* c = e.get_if<Expr::Column>();
  if (!c) return std::nullopt;
  for (const JoinedTable& t : plan.table_references.joined_tables)
    if (t.internal_id == c->table) table = &t;
  if (!table) return std::nullopt;
  if (const schema::BTreeTable* bt = table->table.as_btree()) {
    if (c->column >= bt->columns.size()) return std::nullopt;
    const schema::Column& col = bt->columns[c->column];
    if (col.ty_str.empty()) return std::nullopt;
    // The six standard type names are reported in their canonical spelling, as the schema table
    // of a file written by SQLite keeps them.
    if (col.ty_params.empty())
      for (std::string_view standard : {std::string_view("ANY"), std::string_view("BLOB"), std::string_view("INT"),
                                        std::string_view("INTEGER"), std::string_view("REAL"), std::string_view("TEXT")})
        if (eq_ignore_ascii_case(col.ty_str, standard)) return std::string(standard);
    std::string out = col.ty_str;
    if (!col.ty_params.empty()) {
      out += "(";
      for (size_t i = 0; i < col.ty_params.size(); ++i) out += (i ? "," : "") + parser::render::to_sql(col.ty_params[i]);
      out += ")";
    }
    return out;
  }
  if (const FromClauseSubquery* sub = table->table.as_subquery()) {
    const SelectPlan* inner = nullptr;
    if (const auto* s = sub->plan->get_if<Plan::Select>()) inner = s->plan.get();
    else if (const auto* cs = sub->plan->get_if<Plan::CompoundSelect>(); cs && !cs->left.empty())
      inner = &cs->left.front().first;
    if (!inner || c->column >= inner->result_columns.size()) return std::nullopt;
    return expr_decl_type(*inner, inner->result_columns[c->column].expr, depth + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> result_column_decl_type(const SelectPlan& plan, size_t column) {
  if (column >= plan.result_columns.size()) return std::nullopt;
  return expr_decl_type(plan, plan.result_columns[column].expr, 0);
}

Result<void> emit_program_for_select(ProgramBuilder& program, Resolver& resolver, SelectPlan&& plan) {
  auto start = program.with_scoped_result_cols_start([&]() -> Result<uint32_t> {
    // The fork is made straight in the context: no move at all.
    EmitCtx ctx(program, EmitCtx::ForkOf{resolver}, plan.table_references.joined_tables.size(), false);
    return emit_query(program, plan, ctx);
  });
  if (!start) return make_error(std::move(start).error());
  // The names go into the program's list grown once to its final length. It is the list a spent
  // program left on this thread, with room for a short statement's names: growing it is kept off
  // the common path.
  std::vector<vantu::core::ResultColumn> names = program.take_result_columns();
  if (names.capacity() < names.size() + plan.result_columns.size()) [[unlikely]]
    names.reserve(names.size() + plan.result_columns.size());
  for (size_t i = 0; i < plan.result_columns.size(); ++i)
    names.push_back({plan.result_columns[i].name_or_expr(plan.table_references), result_column_decl_type(plan, i)});
  program.restore_result_columns(std::move(names));
  program.result_columns_start_reg = *start;
  // The plan is spent: its column list's room serves the next plan made on this thread.
  keep_spare_result_set_columns(plan.result_columns);
  return {};
}

Result<void> emit_program(ProgramBuilder& program, Resolver& resolver, Plan plan) {
  if (auto* s = plan.get_if<Plan::Select>()) return emit_program_for_select(program, resolver, std::move(*s->plan));
  if (auto* c = plan.get_if<Plan::CompoundSelect>()) return emit_program_for_compound_select(program, resolver, std::move(*c));
  return make_error(NerthError::ParseError("DELETE and UPDATE are not supported yet"));
}

}  // namespace vantu::core::emit

namespace vantu::core::plan {

// The planner's emission hook.
Result<void> emit_program(const CompilerConnection&, Resolver& resolver, ProgramBuilder& builder, Plan plan) {
  return emit::emit_program(builder, resolver, std::move(plan));
}

}  // namespace vantu::core::plan
