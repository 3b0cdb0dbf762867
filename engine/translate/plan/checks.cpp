// The SELECT core checks. The searches are iterative or walker visitors; recursion into nested
// plans follows the statement's nesting, which the parser bounds.
#include "engine/translate/plan/checks.hpp"

#include <fmt/format.h>

#include "engine/translate/expr/utils.hpp"
#include "engine/translate/plan/aggregate.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::plan {

namespace ast = parser::ast;

bool expr_contains_subquery(const Expr& expr) {
  bool found = false;
  (void)walk_expr(expr, [&](const Expr& e) {
    if (e.is<Expr::Exists>() || e.is<Expr::InSelect>() || e.is<Expr::InTable>() || e.is<Expr::Subquery>()) {
      found = true;
      return WalkControl::SkipChildren;
    }
    return found ? WalkControl::SkipChildren : WalkControl::Continue;
  });
  return found;
}

namespace {

NerthError checks_parse_error(std::string t) { return NerthError::ParseError(std::move(t)); }

bool is_aggregate_call(const Expr& e) {
  if (auto* f = e.get_if<Expr::FunctionCall>()) {
    auto r = resolve_function(f->name.value, f->args.size());
    return r && *r && (*r)->kind == ResolvedFunc::Kind::Agg;
  }
  if (auto* s = e.get_if<Expr::FunctionCallStar>()) {
    auto r = resolve_function(s->name.value, 0);
    return r && *r && (*r)->kind == ResolvedFunc::Kind::Agg;
  }
  return false;
}

Result<void> find_aliased_aggregate_ref(const Expr& arg, const std::vector<ResultSetColumn>& result_columns) {
  TRY(walk_expr(arg, [&](const Expr& e) -> Result<WalkControl> {
    if (auto* id = e.get_if<Expr::Id>()) {
      std::string name = id->name.value;
      for (auto& c : name) c = static_cast<char>(fold_ascii_byte(static_cast<uint8_t>(c)));
      for (const auto& rc : result_columns) {
        if (rc.alias && rc.contains_aggregates && eq_ignore_ascii_case(*rc.alias, name))
          return std::unexpected(checks_parse_error("misuse of aliased aggregate " + name));
      }
    }
    return WalkControl::Continue;
  }));
  return {};
}

std::string column_name_of(const Table& t, size_t col) {
  auto* c = t.column(col);
  return c && c->name ? *c->name : std::string();
}

const NonFromClauseSubquery* checks_find_subquery(const SelectPlan& plan, TableInternalId id) {
  for (const auto& s : plan.non_from_clause_subqueries)
    if (s.internal_id == id) return &s;
  return nullptr;
}

}  // namespace

Result<void> check_aliased_aggregate_misuse(const Expr& having_conjunct,
                                            const std::vector<ResultSetColumn>& result_columns) {
  TRY(walk_expr(having_conjunct, [&](const Expr& e) -> Result<WalkControl> {
    if (!is_aggregate_call(e)) return WalkControl::Continue;
    if (auto* f = e.get_if<Expr::FunctionCall>())
      for (const auto& a : f->args) TRY(find_aliased_aggregate_ref(a, result_columns));
    return WalkControl::SkipChildren;
  }));
  return {};
}

Result<void> reject_outer_scope_refs_inside_select_plan(const SelectPlan& s, const TableReferences& grouping) {
  for (const auto& r : s.table_references.outer_query_refs) {
    if (!r.is_used() || !grouping.find_outer_query_ref_by_internal_id(r.internal_id)) continue;
    if (auto lowest = r.col_used_mask.smallest())
      return std::unexpected(checks_parse_error(fmt::format("no such column: {}.{}", r.identifier, column_name_of(r.table, *lowest))));
    return std::unexpected(checks_parse_error(fmt::format("no such column: {}.rowid", r.identifier)));
  }
  for (const auto& jt : s.table_references.joined_tables) {
    if (auto* sub = jt.table.as_subquery())
      for (auto* m : sub->plan->select_members()) TRY(reject_outer_scope_refs_inside_select_plan(*m, grouping));
  }
  for (const auto& nf : s.non_from_clause_subqueries) {
    if (auto* p = nf.plan())
      for (auto* m : p->select_members()) TRY(reject_outer_scope_refs_inside_select_plan(*m, grouping));
  }
  return {};
}

Result<void> validate_group_by_outer_scope_refs(const SelectPlan& plan) {
  const auto& refs = plan.table_references;
  if (refs.outer_query_refs.empty() || !plan.group_by) return {};
  for (const auto& g : plan.group_by->exprs) {
    TRY(walk_expr(g, [&](const Expr& e) -> Result<WalkControl> {
      if (auto* c = e.get_if<Expr::Column>()) {
        if (auto* r = refs.find_outer_query_ref_by_internal_id(c->table))
          return std::unexpected(checks_parse_error(fmt::format("no such column: {}.{}", r->identifier, column_name_of(r->table, c->column))));
      } else if (auto* rid = e.get_if<Expr::RowId>()) {
        if (auto* r = refs.find_outer_query_ref_by_internal_id(rid->table))
          return std::unexpected(checks_parse_error(fmt::format("no such column: {}.rowid", r->identifier)));
      } else if (auto* sr = e.get_if<Expr::SubqueryResult>()) {
        auto* sq = checks_find_subquery(plan, sr->subquery_id);
        if (sq && sq->plan())
          for (auto* m : sq->plan()->select_members()) TRY(reject_outer_scope_refs_inside_select_plan(*m, refs));
      }
      return WalkControl::Continue;
    }));
  }
  return {};
}

namespace {

// Fails unless `e` is one value, not a row value. Out of line with its error text, so that each
// list below is a short loop of calls.
[[gnu::noinline]] Result<void> check_single_value_expr(const Expr& e, const char* prefix) {
  // A literal or a column is one value: there is nothing to count.
  if (e.is<Expr::Literal>() || e.is<Expr::Column>() || e.is<Expr::RowId>()) return {};
  size_t n = TRY(expr_vector_size(e));
  if (n != 1) return std::unexpected(checks_parse_error(fmt::format("{}{}", prefix, n)));
  return {};
}

// The clauses but the result columns, for validate_expr_correct_column_counts.
[[gnu::noinline]] Result<void> check_clause_value_counts(const SelectPlan& plan) {
  for (const auto& [e, o, n] : plan.order_by) TRY(check_single_value_expr(*e, "order by expression must return 1 value, got "));
  if (plan.group_by) {
    for (const auto& e : plan.group_by->exprs) TRY(check_single_value_expr(e, "group by expression must return 1 value, got "));
    if (plan.group_by->having)
      for (const auto& e : *plan.group_by->having) TRY(check_single_value_expr(e, "having expression must return 1 value, got "));
  }
  for (const auto& a : plan.aggregates)
    for (const auto& e : a.args) TRY(check_single_value_expr(e, "aggregate argument must return 1 value, got "));
  for (const auto& t : plan.where_clause) TRY(check_single_value_expr(t.expr, "where clause expression must return 1 value, got "));
  for (const auto& row : plan.values)
    for (const auto& e : row) TRY(check_single_value_expr(e, "value must return 1 value, got "));
  if (plan.limit) TRY(check_single_value_expr(**plan.limit, "limit expression must return 1 value, got "));
  if (plan.offset) TRY(check_single_value_expr(**plan.offset, "offset expression must return 1 value, got "));
  return {};
}

}  // namespace

Result<void> validate_expr_correct_column_counts(const SelectPlan& plan) {
  size_t row_values_from = SIZE_MAX;
  if (const auto* into = std::get_if<QueryDestination::EphemeralTable>(&plan.query_destination.node))
    row_values_from = into->row_values_from;
  for (size_t i = 0; i < plan.result_columns.size() && i < row_values_from; ++i)
    TRY(check_single_value_expr(plan.result_columns[i].expr, "result column must return 1 value, got "));
  // Most queries have no other clause to check: one run of tests passes them all.
  if (plan.order_by.empty() && !plan.group_by && plan.aggregates.empty() && plan.where_clause.empty() &&
      plan.values.empty() && !plan.limit && !plan.offset)
    return {};
  return check_clause_value_counts(plan);
}

}  // namespace vantu::core::plan
