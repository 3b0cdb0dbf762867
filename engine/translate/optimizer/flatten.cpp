#include "engine/translate/optimizer/flatten.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "engine/translate/expr/utils.hpp"
#include "engine/translate/plan/walk.hpp"

namespace vantu::core::optimizer {

namespace ast = parser::ast;
using namespace plan;

namespace {

// Every expression of a query that may name one of its FROM tables.
std::vector<Expr*> flatten_query_exprs(SelectPlan& plan) {
  std::vector<Expr*> out;
  for (auto& t : plan.where_clause) out.push_back(&t.expr);
  for (auto& c : plan.result_columns) out.push_back(&c.expr);
  for (auto& o : plan.order_by) out.push_back(std::get<0>(o).get());
  if (plan.group_by) {
    for (auto& g : plan.group_by->exprs) out.push_back(&g);
    if (plan.group_by->having)
      for (auto& h : *plan.group_by->having) out.push_back(&h);
  }
  for (auto& a : plan.aggregates) {
    for (auto& arg : a.args) out.push_back(&arg);
    out.push_back(&a.original_expr);
    if (a.filter_expr) out.push_back(&*a.filter_expr);
  }
  if (plan.limit) out.push_back(plan.limit->get());
  if (plan.offset) out.push_back(plan.offset->get());
  return out;
}

// Whether a plan, or any query nested in it, reads table `id` of an enclosing query.
bool flatten_plan_reads_outer(const Plan& plan, ast::TableInternalId id) {
  if (plan.is<Plan::Delete>() || plan.is<Plan::Update>()) return true;
  for (const SelectPlan* m : plan.select_members()) {
    for (const auto& r : m->table_references.outer_query_refs)
      if (r.internal_id == id && r.is_used()) return true;
    for (const auto& n : m->non_from_clause_subqueries)
      if (!n.plan() || flatten_plan_reads_outer(*n.plan(), id)) return true;
    for (const auto& jt : m->table_references.joined_tables)
      if (auto* s = jt.table.as_subquery(); s && flatten_plan_reads_outer(*s->plan, id)) return true;
  }
  return false;
}

// The subquery's SELECT when it may be merged on its own terms, else null.
const SelectPlan* flatten_candidate(const FromClauseSubquery& s) {
  if (s.cte || s.recursive_cte_id || s.materialized_cursor_id || s.result_columns_start_reg) return nullptr;
  const auto* sel = s.plan->get_if<Plan::Select>();
  if (!sel) return nullptr;
  const SelectPlan& in = *sel->plan;
  const auto& tables = in.table_references;
  if (tables.joined_tables.empty() || tables.right_join_swapped || in.group_by || !in.aggregates.empty() ||
      in.distinctness.is_distinct() || in.window || !in.values.empty() || in.limit || in.offset ||
      !in.order_by.empty() || in.contains_constant_false_condition || in.simple_aggregate)
    return nullptr;
  if (in.result_columns.size() != s.columns.size()) return nullptr;
  for (const auto& jt : tables.joined_tables) {
    if (jt.join_info && (jt.join_info->join_type != JoinType::Inner || !jt.join_info->using_.empty())) return nullptr;
    if (!jt.table.as_btree() && !jt.table.as_subquery()) return nullptr;
  }
  // Correlated to an enclosing query: its references must stay where they were planned.
  for (const auto& r : tables.outer_query_refs)
    if (r.is_used()) return nullptr;
  for (const auto& t : in.where_clause)
    if (t.from_outer_join) return nullptr;
  // A column is copied wherever the query names it: each copy must give the same value.
  for (const auto& c : in.result_columns)
    if (c.contains_aggregates || expr_references_any_subquery(c.expr) || expr_contains_nondeterministic_call(c.expr))
      return nullptr;
  return &in;
}

// Whether the query's own shape allows merging the subquery at position `pos`.
bool flatten_query_allows(SelectPlan& outer, size_t pos) {
  const auto& tables = outer.table_references;
  if (tables.right_join_swapped || outer.window || !outer.values.empty()) return false;
  for (const auto& jt : tables.joined_tables)
    if (jt.join_info && (jt.join_info->join_type == JoinType::FullOuter || !jt.join_info->using_.empty()))
      return false;
  const JoinedTable& jt = tables.joined_tables[pos];
  if (jt.join_info && jt.join_info->join_type != JoinType::Inner) return false;
  const ast::TableInternalId id = jt.internal_id;
  for (const auto& n : outer.non_from_clause_subqueries)
    if (!n.plan() || flatten_plan_reads_outer(*n.plan(), id)) return false;
  for (size_t i = 0; i < tables.joined_tables.size(); ++i)
    if (auto* s = tables.joined_tables[i].table.as_subquery(); i != pos && s && flatten_plan_reads_outer(*s->plan, id))
      return false;
  // Every reference must name an existing column; the subquery has no rowid to give.
  const size_t columns = jt.table.as_subquery()->columns.size();
  for (Expr* e : flatten_query_exprs(outer)) {
    bool bad = false;
    (void)walk_expr(*e, [&](const Expr& n) {
      if (auto* c = n.get_if<Expr::Column>(); c && c->table == id && c->column >= columns) bad = true;
      if (auto* r = n.get_if<Expr::RowId>(); r && r->table == id) bad = true;
      return WalkControl::Continue;
    });
    if (bad) return false;
  }
  return true;
}

// Merges the subquery at `pos` when it qualifies; whether it did.
bool flatten_at(SelectPlan& outer, size_t pos, size_t max_tables) {
  JoinedTable& jt = outer.table_references.joined_tables[pos];
  const FromClauseSubquery* s = jt.table.as_subquery();
  if (!s) return false;
  const SelectPlan* in = flatten_candidate(*s);
  if (!in || outer.table_references.joined_tables.size() - 1 + in->table_references.joined_tables.size() > max_tables)
    return false;
  if (!flatten_query_allows(outer, pos)) return false;

  const ast::TableInternalId id = jt.internal_id;
  // The result columns keep the names the subquery's columns gave them.
  for (ResultSetColumn& rc : outer.result_columns) {
    const auto* c = rc.expr.get_if<Expr::Column>();
    if (rc.alias || !c || c->table != id) continue;
    if (auto name = rc.name(outer.table_references)) rc.alias = std::string(*name);
  }
  std::optional<JoinInfo> join_info = jt.join_info;
  SelectPlan inner = std::move(*jt.table.subquery_mut()->plan->get_if<Plan::Select>()->plan);
  std::vector<Expr> columns;
  for (const ResultSetColumn& rc : inner.result_columns) columns.push_back(rc.expr);
  for (Expr* e : flatten_query_exprs(outer))
    (void)walk_expr_mut(*e, [&](Expr& n) {
      const auto* c = n.get_if<Expr::Column>();
      if (!c || c->table != id) return WalkControl::Continue;
      n = columns[c->column];
      return WalkControl::SkipChildren;
    });

  auto& joined = outer.table_references.joined_tables;
  auto& moved = inner.table_references.joined_tables;
  if (join_info) {
    if (moved.front().join_info) join_info->no_reorder = join_info->no_reorder || moved.front().join_info->no_reorder;
    moved.front().join_info = join_info;
  } else {
    moved.front().join_info.reset();
  }
  joined.erase(joined.begin() + static_cast<std::ptrdiff_t>(pos));
  joined.insert(joined.begin() + static_cast<std::ptrdiff_t>(pos), std::make_move_iterator(moved.begin()),
                std::make_move_iterator(moved.end()));
  for (auto& t : inner.where_clause) outer.where_clause.push_back(std::move(t));
  for (auto& n : inner.non_from_clause_subqueries) outer.non_from_clause_subqueries.push_back(std::move(n));
  for (auto& v : inner.phantom_params) outer.phantom_params.push_back(std::move(v));
  // Parameters of columns the query never names still count in the statement's numbering.
  for (const Expr& c : columns)
    (void)walk_expr(c, [&](const Expr& n) {
      if (auto* v = n.get_if<Expr::Variable>()) outer.phantom_params.push_back(*v);
      return WalkControl::Continue;
    });
  return true;
}

}  // namespace

void flatten_from_subqueries(SelectPlan& plan, size_t max_tables) {
  // A merged subquery's own tables take its place and are looked at next, so subqueries nested in
  // it are merged too.
  for (size_t i = 0; i < plan.table_references.joined_tables.size();)
    if (!flatten_at(plan, i, max_tables)) ++i;
}

}  // namespace vantu::core::optimizer
