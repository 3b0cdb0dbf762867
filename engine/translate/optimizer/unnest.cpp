#include "engine/translate/optimizer/unnest.hpp"

#include <algorithm>

#include "engine/translate/expr/utils.hpp"
#include "engine/translate/optimizer/predicates.hpp"
#include "engine/translate/plan/walk.hpp"

namespace vantu::core::optimizer {

namespace ast = parser::ast;
using namespace plan;

namespace {

using Ids = std::vector<ast::TableInternalId>;

bool contains(const Ids& ids, ast::TableInternalId id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// The distinct tables of the column and rowid references in `e`.
Ids tables_of(const Expr& e) {
  Ids out;
  (void)walk_expr(e, [&](const Expr& n) {
    std::optional<ast::TableInternalId> id;
    if (auto* c = n.get_if<Expr::Column>()) id = c->table;
    if (auto* r = n.get_if<Expr::RowId>()) id = r->table;
    if (id && !contains(out, *id)) out.push_back(*id);
    return WalkControl::Continue;
  });
  return out;
}

bool all_in(const Ids& ids, const Ids& set) {
  return std::all_of(ids.begin(), ids.end(), [&](auto id) { return contains(set, id); });
}

// A correlation the join can take: an equality whose one side reads only the query's tables and
// whose other side reads only the subquery's, each reading at least one.
bool is_correlating_equality(const Expr& term, const Ids& outer, const Ids& inner) {
  const auto* b = unparenthesize(term).get_if<Expr::Binary>();
  if (!b || b->op != ast::Operator::Equals) return false;
  const Ids l = tables_of(*b->lhs), r = tables_of(*b->rhs);
  if (l.empty() || r.empty()) return false;
  return (all_in(l, outer) && all_in(r, inner)) || (all_in(l, inner) && all_in(r, outer));
}

bool plan_mentions_subquery(const SelectPlan& plan, ast::TableInternalId id, size_t except_term) {
  auto in = [&](const Expr& e) { return expr_references_subquery_id(e, id); };
  for (size_t i = 0; i < plan.where_clause.size(); ++i)
    if (i != except_term && in(plan.where_clause[i].expr)) return true;
  for (const auto& c : plan.result_columns)
    if (in(c.expr)) return true;
  for (const auto& [e, order, nulls] : plan.order_by)
    if (in(*e)) return true;
  if (plan.group_by) {
    for (const auto& e : plan.group_by->exprs)
      if (in(e)) return true;
    if (plan.group_by->having)
      for (const auto& e : *plan.group_by->having)
        if (in(e)) return true;
  }
  for (const auto& a : plan.aggregates)
    if (in(a.original_expr)) return true;
  return false;
}

// Unnests the subquery at `pos` when it qualifies; whether it did.
bool try_unnest(SelectPlan& outer, size_t pos) {
  NonFromClauseSubquery& sub = outer.non_from_clause_subqueries[pos];
  if (!sub.query_type.is<ast::SubqueryType::Exists>() || !sub.correlated || !sub.plan()) return false;
  const auto* sel = sub.plan()->get_if<Plan::Select>();
  if (!sel) return false;
  const SelectPlan& s = *sel->plan;
  if (s.table_references.joined_tables.size() != 1 || s.contains_constant_false_condition || s.limit || s.offset || s.group_by || !s.order_by.empty() ||
      !s.distinctness.is<Distinctness::NonDistinct>() || s.window || !s.values.empty() || !s.aggregates.empty())
    return false;
  const JoinedTable& inner_table = s.table_references.joined_tables[0];
  if (!inner_table.table.as_btree()) return false;
  for (const auto& nested : s.non_from_clause_subqueries)
    if (nested.correlated) return false;
  for (const auto& t : s.where_clause)
    if (expr_contains_nondeterministic_call(t.expr)) return false;

  // The EXISTS term: a bare EXISTS (semi join) or NOT EXISTS (anti join) of the WHERE clause.
  std::optional<size_t> term;
  bool anti = false;
  for (size_t i = 0; i < outer.where_clause.size() && !term; ++i) {
    const WhereTerm& w = outer.where_clause[i];
    if (w.from_outer_join) continue;
    const Expr* e = &w.expr;
    bool negated = false;
    if (auto* u = e->get_if<Expr::Unary>(); u && u->op == ast::UnaryOperator::Not) {
      e = &*u->expr;
      negated = true;
    }
    auto* r = e->get_if<Expr::SubqueryResult>();
    if (r && r->subquery_id == sub.internal_id && r->query_type.is<ast::SubqueryType::Exists>()) {
      term = i;
      anti = negated;
    }
  }
  if (!term || plan_mentions_subquery(outer, sub.internal_id, *term)) return false;

  Ids outer_ids, inner_ids{inner_table.internal_id}, nullable;
  for (const auto& jt : outer.table_references.joined_tables) outer_ids.push_back(jt.internal_id);
  const auto& tables = outer.table_references.joined_tables;
  for (size_t i = 0; i < tables.size(); ++i) {
    if (!tables[i].join_info) continue;
    if (tables[i].join_info->is_outer()) nullable.push_back(tables[i].internal_id);
    if (tables[i].join_info->join_type == JoinType::FullOuter && i > 0) nullable.push_back(tables[i - 1].internal_id);
  }
  for (const auto& t : s.where_clause) {
    const Ids refs = tables_of(t.expr);
    // Every table a term reads is the subquery's or one of this query's own.
    for (auto id : refs)
      if (!contains(inner_ids, id) && !contains(outer_ids, id)) return false;
    const bool correlated = std::any_of(refs.begin(), refs.end(), [&](auto id) { return contains(outer_ids, id); });
    if (correlated && !is_correlating_equality(t.expr, outer_ids, inner_ids)) return false;
    // NOT EXISTS: a term that does not read the subquery's table cannot become a join condition.
    if (anti && !contains(refs, inner_table.internal_id)) return false;
    for (auto id : nullable)
      if (contains(refs, id)) return false;
  }

  Box<Plan> taken = sub.consume_plan(EvalAt::BeforeLoop());
  SelectPlan& moved = *taken->get_if<Plan::Select>()->plan;
  JoinedTable jt = std::move(moved.table_references.joined_tables[0]);
  jt.join_info = JoinInfo{anti ? JoinType::Anti : JoinType::Semi, {}, false};
  outer.table_references.joined_tables.push_back(std::move(jt));
  for (auto& t : moved.where_clause) outer.where_clause.push_back(std::move(t));
  for (auto& n : moved.non_from_clause_subqueries) outer.non_from_clause_subqueries.push_back(std::move(n));
  // Parameters of the discarded select list still count in the statement's numbering.
  for (const auto& c : moved.result_columns)
    (void)walk_expr(c.expr, [&](const Expr& n) {
      if (auto* v = n.get_if<Expr::Variable>()) outer.phantom_params.push_back(*v);
      return WalkControl::Continue;
    });
  outer.where_clause[*term].expr = Expr::literal(ast::Literal::numeric("1"));
  outer.non_from_clause_subqueries.erase(outer.non_from_clause_subqueries.begin() + static_cast<std::ptrdiff_t>(pos));
  return true;
}

}  // namespace

void unnest_exists_subqueries(SelectPlan& plan, size_t max_tables) {
  for (size_t i = 0; i < plan.non_from_clause_subqueries.size();)
    if (plan.table_references.joined_tables.size() >= max_tables || !try_unnest(plan, i)) ++i;
}

}  // namespace vantu::core::optimizer
