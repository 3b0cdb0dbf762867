// Window planning: one FROM-clause subquery level per window (see window.hpp).
//
// At one level, with plan P, window W and the new subquery table S:
//   1. The first deduplicated_partition_by_len columns of S are W's PARTITION BY expressions.
//   2. Every PARTITION BY and ORDER BY expression of W is a column of S.
//   3. S's ORDER BY is W's PARTITION BY (ascending) then W's ORDER BY, equivalent terms once.
//   4. P's result columns and ORDER BY reach the tables below only through S: columns, rowids,
//      subqueries and aggregate calls become columns of S, calls over W are rewritten to read S,
//      calls over later windows become columns of S (computed one level deeper).
//   5. S has at least one column.
#include <fmt/format.h>

#include <algorithm>

#include "engine/translate/emit/window.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/plan/aggregate.hpp"
#include "engine/translate/plan/checks.hpp"
#include "engine/translate/plan/expr_props.hpp"
#include "engine/translate/plan/subquery.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::plan {

namespace ast = parser::ast;

namespace {

NerthError window_plan_parse_error(std::string t) { return NerthError::ParseError(std::move(t)); }

// What one level builds while it rewrites the plan above it.
struct LevelCtx {
  TableInternalId subquery_id;
  std::vector<ResultSetColumn> inner_columns;
  std::vector<OrderByTerm> inner_order_by;
};

Expr subquery_column(TableInternalId s, size_t k) { return Expr{Expr::Column{std::nullopt, s, k, false}}; }

void rewrite_expr_as_subquery_column(Expr& e, LevelCtx& lc, bool contains_aggregates, bool always_new) {
  size_t k = lc.inner_columns.size();
  if (!always_new) {
    for (size_t i = 0; i < lc.inner_columns.size(); ++i)
      if (exprs_are_equivalent(lc.inner_columns[i].expr, e)) {
        k = i;
        break;
      }
  }
  if (k == lc.inner_columns.size())
    lc.inner_columns.push_back(ResultSetColumn{std::move(e), std::nullopt, std::nullopt, contains_aggregates});
  e = subquery_column(lc.subquery_id, k);
}

Result<bool> scan_aggregates(const Expr& e, std::vector<Aggregate>& aggregates, const Resolver& resolver) {
  return resolve_window_and_aggregate_functions(e, &resolver, aggregates, nullptr);
}

Result<void> append_order_by(std::vector<Aggregate>& aggregates, Expr& e, SortOrder order,
                             std::optional<NullsOrder> nulls, LevelCtx& lc, const Resolver& resolver) {
  bool listed = std::any_of(lc.inner_order_by.begin(), lc.inner_order_by.end(),
                            [&](const OrderByTerm& t) { return exprs_are_equivalent(*std::get<0>(t), e); });
  if (!listed) lc.inner_order_by.emplace_back(Box<Expr>(e), order, nulls);
  bool agg = TRY(scan_aggregates(e, aggregates, resolver));
  rewrite_expr_as_subquery_column(e, lc, agg, false);
  return {};
}

Result<void> push_into_source_subquery(Expr& e, std::vector<Aggregate>& aggregates, LevelCtx& lc,
                                       const Resolver& resolver) {
  bool agg = TRY(scan_aggregates(e, aggregates, resolver));
  // Two calls of a non-deterministic function are two values: never share a column.
  rewrite_expr_as_subquery_column(e, lc, agg, vantu::core::expr_contains_nondeterministic_call(e));
  return {};
}

Result<RewrittenWindowCall> rewrite_expr_referencing_current_window(std::vector<Aggregate>& aggregates,
                                                                    const std::string& window_name, LevelCtx& lc,
                                                                    Expr& call, const Resolver& resolver) {
  ast::FunctionTail* tail = nullptr;
  if (auto* f = call.get_if<Expr::FunctionCall>()) {
    if (!f->order_by.empty()) return std::unexpected(window_plan_parse_error("ORDER BY in window functions is not supported"));
    for (Expr& a : f->args) TRY(push_into_source_subquery(a, aggregates, lc, resolver));
    tail = &f->filter_over;
  } else if (auto* s = call.get_if<Expr::FunctionCallStar>()) {
    tail = &s->filter_over;
  } else {
    VANTU_PANIC("only functions can reference windows");
  }
  std::optional<Expr> filter;
  if (tail->filter_clause) {
    TRY(push_into_source_subquery(**tail->filter_clause, aggregates, lc, resolver));
    filter = **tail->filter_clause;
  }
  tail->over_clause = ast::Over{ast::Over::Name{ast::Name::bare(window_name)}};
  return RewrittenWindowCall{call, std::move(filter)};
}

bool is_windowed_call(const Expr& e) {
  if (auto* f = e.get_if<Expr::FunctionCall>()) return f->filter_over.over_clause.has_value();
  if (auto* s = e.get_if<Expr::FunctionCallStar>()) return s->filter_over.over_clause.has_value();
  return false;
}

bool is_plain_call(const Expr& e) { return e.is<Expr::FunctionCall>() || e.is<Expr::FunctionCallStar>(); }

// A call matches one of the window's entries when it is equivalent to the entry's call, or, for
// calls that are equivalent to nothing (non-deterministic arguments), when it is the same tree.
bool same_call(const Expr& a, const Expr& b) { return exprs_are_equivalent(a, b) || a == b; }

Result<void> rewrite_terminal_expr(Expr& root, std::vector<Aggregate>& aggregates, Window& w, LevelCtx& lc,
                                   const Resolver& resolver) {
  VANTU_ASSERT(w.name.has_value(), "current_window must always have a name here");
  TRY(walk_expr_mut(root, [&](Expr& e) -> Result<WalkControl> {
    if (e.is<Expr::Column>() || e.is<Expr::RowId>() || e.is<Expr::Subquery>() || e.is<Expr::InSelect>() ||
        e.is<Expr::Exists>() || e.is<Expr::SubqueryResult>()) {
      rewrite_expr_as_subquery_column(e, lc, false, false);
      return WalkControl::SkipChildren;
    }
    if (!is_plain_call(e)) return WalkControl::Continue;
    if (!is_windowed_call(e)) {
      for (const Aggregate& a : aggregates)
        if (exprs_are_equivalent(a.original_expr, e)) {
          rewrite_expr_as_subquery_column(e, lc, true, false);
          return WalkControl::SkipChildren;
        }
      return WalkControl::Continue;
    }
    WindowFunction* first_match = nullptr;
    for (WindowFunction& f : w.functions) {
      if (!same_call(f.original_expr, e)) continue;
      if (!first_match) first_match = &f;
      if (!f.rewritten) {
        f.rewritten = TRY(rewrite_expr_referencing_current_window(aggregates, *w.name, lc, e, resolver));
        return WalkControl::SkipChildren;
      }
    }
    if (first_match) {
      e = first_match->rewritten->expr;
    } else {
      // A call over a later window: computed one level deeper.
      rewrite_expr_as_subquery_column(e, lc, false, false);
    }
    return WalkControl::SkipChildren;
  }));
  return {};
}

// A level with no window left to place (`depth` levels below the statement's own): its subqueries
// planned and its GROUP BY checked.
Result<void> plan_level_without_windows(ProgramBuilder& builder, SelectPlan& plan, Resolver& resolver,
                                        const CompilerConnection& connection, size_t depth) {
  // Rows a statement writes (an UPDATE's new values, INSERT ... SELECT) are not aggregated
  // from a subquery: there such an aggregate stays refused.
  const bool writes_rows = std::holds_alternative<QueryDestination::EphemeralTable>(plan.query_destination.node);
  TRY(plan_subqueries_from_select_plan(builder, plan, resolver, connection, depth == 0 && !writes_rows));
  TRY(validate_group_by_outer_scope_refs(plan));
  // The statement's own level is checked by its planner once the windows are placed.
  if (depth == 0) return {};
  return validate_expr_correct_column_counts(plan);
}

Result<void> prepare_window_subquery(ProgramBuilder& builder, SelectPlan& plan, Resolver& resolver,
                                     const CompilerConnection& connection, std::vector<Window> windows,
                                     size_t depth) {
  if (windows.empty()) return plan_level_without_windows(builder, plan, resolver, connection, depth);
  Window w = std::move(windows.front());
  windows.erase(windows.begin());
  LevelCtx lc{TableInternalId{builder.next_table_internal_id()}, {}, {}};
  if (!w.name) w.name = fmt::format("window_{}", depth);

  for (Expr& p : w.partition_by) TRY(append_order_by(plan.aggregates, p, SortOrder::Asc, std::nullopt, lc, resolver));
  w.deduplicated_partition_by_len = lc.inner_columns.size();
  for (auto& [e, order, nulls] : w.order_by) TRY(append_order_by(plan.aggregates, e, order, nulls, lc, resolver));

  for (ResultSetColumn& rc : plan.result_columns) TRY(rewrite_terminal_expr(rc.expr, plan.aggregates, w, lc, resolver));
  for (auto& term : plan.order_by) TRY(rewrite_terminal_expr(*std::get<0>(term), plan.aggregates, w, lc, resolver));

  if (lc.inner_columns.empty())
    lc.inner_columns.push_back(ResultSetColumn{Expr{ast::Literal::numeric("0")}, std::nullopt, std::nullopt, false});

  SelectPlan inner;
  inner.table_references.joined_tables = std::move(plan.table_references.joined_tables);
  inner.table_references.outer_query_refs = plan.table_references.outer_query_refs;
  inner.table_references.right_join_swapped = plan.table_references.right_join_swapped;
  inner.join_order = std::move(plan.join_order);
  inner.where_clause = std::move(plan.where_clause);
  inner.group_by = std::move(plan.group_by);
  inner.aggregates = std::move(plan.aggregates);
  inner.result_columns = std::move(lc.inner_columns);
  inner.order_by = std::move(lc.inner_order_by);
  inner.query_destination = QueryDestination{QueryDestination::CoroutineYield{0, BranchOffset::Placeholder()}};

  plan.table_references.joined_tables.clear();
  plan.table_references.right_join_swapped = false;
  plan.where_clause.clear();
  plan.group_by.reset();
  plan.aggregates.clear();
  plan.join_order = {JoinOrderMember{lc.subquery_id, 0, false}};

  TRY(prepare_window_subquery(builder, inner, resolver, connection, std::move(windows), depth + 1));

  JoinedTable s = TRY(JoinedTable::new_subquery(fmt::format("window_subquery_{}", depth), std::move(inner),
                                                std::nullopt, lc.subquery_id));
  if (const auto* cols = s.table.columns())
    for (size_t i = 0; i < cols->size(); ++i) s.mark_column_used(i);
  plan.table_references.joined_tables.push_back(std::move(s));
  plan.window = std::move(w);
  return {};
}

// Calls over a window that the engine does not compute are refused here, before any reshaping.
Result<void> check_window_calls(const std::vector<Window>& windows) {
  for (const Window& w : windows)
    for (const WindowFunction& f : w.functions)
      if (!f.func.agg && f.func.window_func_name != "row_number")
        return std::unexpected(window_plan_parse_error(fmt::format("no such function: {}", f.func.window_func_name)));
  return {};
}

}  // namespace

Result<void> plan_windows(ProgramBuilder& builder, SelectPlan& plan, Resolver& resolver,
                          const CompilerConnection& connection, std::vector<Window>&& windows) {
  // A statement without a window (most are) only has its subqueries planned.
  if (windows.empty()) return plan_level_without_windows(builder, plan, resolver, connection, 0);
  windows.erase(std::remove_if(windows.begin(), windows.end(), [](const Window& w) { return w.functions.empty(); }),
                windows.end());
  if (!windows.empty() && !plan.values.empty())
    return std::unexpected(window_plan_parse_error("VALUES clause with windows is not supported"));
  TRY(check_window_calls(windows));
  const bool reshaped = !windows.empty();
  TRY(prepare_window_subquery(builder, plan, resolver, connection, std::move(windows), 0));
  // The statement's own level keeps LIMIT and OFFSET, whose subqueries are planned here.
  if (reshaped) TRY(plan_subqueries_from_select_plan(builder, plan, resolver, connection, false));
  return {};
}

}  // namespace vantu::core::plan
