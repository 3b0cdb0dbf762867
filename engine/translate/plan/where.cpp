// WHERE-term splitting, the BETWEEN rewrite and evaluation placement. Recursion over nested plans
// follows the statement's nesting, which the parser bounds.
#include "engine/translate/plan/where.hpp"

#include <algorithm>

#include "engine/translate/plan/bind.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::plan {

using parser::ast::Operator;

namespace {

const Expr* strip_single_parens(const Expr* e) {
  while (auto* p = e->get_if<Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) break;
    e = &p->exprs[0];
  }
  return e;
}

template <class Out>
void split_and(const Expr& expr, Out&& out) {
  const Expr* e = &expr;
  for (;;) {
    e = strip_single_parens(e);
    auto* b = e->get_if<Expr::Binary>();
    if (!b || b->op != Operator::And) break;
    split_and(*b->lhs, out);
    e = b->rhs.get();
  }
  out(*e);
}

// As split_and, moving each leaf out of an expression the caller gives up instead of copying it.
template <class Out>
void split_and_moving(Expr& expr, Out&& out) {
  Expr* e = &expr;
  for (;;) {
    while (auto* p = e->get_if<Expr::Parenthesized>()) {
      if (p->exprs.size() != 1) break;
      e = &p->exprs[0];
    }
    auto* b = e->get_if<Expr::Binary>();
    if (!b || b->op != Operator::And) break;
    split_and_moving(*b->lhs, out);
    e = b->rhs.get();
  }
  out(std::move(*e));
}

void split_where_terms(Expr&& expr, std::vector<WhereTerm>& out) {
  split_and_moving(expr, [&](Expr&& leaf) { out.push_back(WhereTerm{std::move(leaf), std::nullopt, false}); });
}

// An operand that gives the same value however often it is read.
bool is_stable_operand(const Expr& e) {
  const Expr* cur = &e;
  for (;;) {
    cur = strip_single_parens(cur);
    if (auto* c = cur->get_if<Expr::Collate>()) {
      cur = c->expr.get();
      continue;
    }
    break;
  }
  return cur->is<Expr::Column>() || cur->is<Expr::RowId>() || cur->is<Expr::Literal>() || cur->is<Expr::Variable>() ||
         cur->is<Expr::Register>() || cur->is<Expr::Id>() || cur->is<Expr::Qualified>() ||
         cur->is<Expr::DoublyQualified>();
}

// A node without operands of its own, so one that holds no BETWEEN.
bool is_leaf(const Expr& e) {
  return e.is<Expr::Column>() || e.is<Expr::RowId>() || e.is<Expr::Literal>() || e.is<Expr::Variable>() ||
         e.is<Expr::Register>() || e.is<Expr::Id>() || e.is<Expr::Qualified>() || e.is<Expr::DoublyQualified>();
}

// Combines a placement into `acc` (the later one wins).
void combine(EvalAt& acc, EvalAt candidate) { acc = EvalAt::max(acc, candidate); }

// The join-order position of table t, with the hash-join build fallback.
std::optional<size_t> join_position(TableInternalId t, const std::vector<JoinOrderMember>& join_order,
                                    const TableReferences* tables) {
  for (size_t i = 0; i < join_order.size(); ++i)
    if (join_order[i].table_id == t) return i;
  if (!tables) return std::nullopt;
  for (size_t k = 0; k < join_order.size(); ++k) {
    const auto& jt = tables->joined_tables.at(join_order[k].original_idx);
    if (auto* h = jt.op.get_if<HashJoinOp>()) {
      if (tables->joined_tables.at(h->build_table_idx).internal_id == t) return k;
      // The tables joined into a materialized build input are read at the probe table's matches.
      for (size_t idx : h->build_input_tables)
        if (tables->joined_tables.at(idx).internal_id == t) return k;
    }
  }
  return std::nullopt;
}

const NonFromClauseSubquery* find_subquery(const std::vector<NonFromClauseSubquery>& subqueries, TableInternalId id) {
  for (const auto& s : subqueries)
    if (s.internal_id == id) return &s;
  return nullptr;
}

NerthError subquery_not_found() { return NerthError::ParseError("subquery not found"); }

}  // namespace

void break_predicate_at_and_boundaries(const Expr& expr, std::vector<WhereTerm>& out) {
  split_and(expr, [&](const Expr& leaf) { out.push_back(WhereTerm{leaf, std::nullopt, false}); });
}

void break_predicate_at_and_boundaries(const Expr& expr, std::vector<Expr>& out) {
  split_and(expr, [&](const Expr& leaf) { out.push_back(leaf); });
}

void rewrite_between_exprs(Expr& expr) {
  // A leaf, or a comparison of two leaves (the commonest terms), holds no BETWEEN: no walk.
  if (is_leaf(expr)) return;
  if (auto* b = expr.get_if<Expr::Binary>(); b && is_leaf(*b->lhs) && is_leaf(*b->rhs)) return;
  (void)walk_expr_mut(expr, [](Expr& e) {
    auto* b = e.get_if<Expr::Between>();
    if (!b || !is_stable_operand(*b->lhs)) return WalkControl::Continue;
    // The operands keep their boxes; only the copy of the operand and the two comparisons are new.
    const bool not_ = b->not_;
    parser::ast::Box<Expr> lhs = std::move(b->lhs);
    parser::ast::Box<Expr> copy = lhs;
    Expr low{Expr::Binary{std::move(copy), not_ ? Operator::Less : Operator::GreaterEquals, std::move(b->start)}};
    Expr high{Expr::Binary{std::move(lhs), not_ ? Operator::Greater : Operator::LessEquals, std::move(b->end)}};
    e = Expr{Expr::Binary{std::move(low), not_ ? Operator::Or : Operator::And, std::move(high)}};
    return WalkControl::Continue;
  });
}

Result<EvalAt> determine_where_to_eval_term(const WhereTerm& term, const std::vector<JoinOrderMember>& join_order,
                                            const std::vector<NonFromClauseSubquery>& subqueries,
                                            const TableReferences* tables) {
  if (term.from_outer_join) {
    for (size_t i = 0; i < join_order.size(); ++i)
      if (join_order[i].table_id == *term.from_outer_join) return EvalAt::Loop(i);
    return EvalAt::Loop(static_cast<size_t>(-1));
  }
  return determine_where_to_eval_expr(term.expr, join_order, subqueries, tables);
}

Result<EvalAt> determine_where_to_eval_expr(const Expr& expr, const std::vector<JoinOrderMember>& join_order,
                                            const std::vector<NonFromClauseSubquery>& subqueries,
                                            const TableReferences* tables) {
  EvalAt acc = EvalAt::BeforeLoop();
  auto table_ref = [&](TableInternalId t) {
    if (auto p = join_position(t, join_order, tables)) combine(acc, EvalAt::Loop(*p));
  };
  TRY(walk_expr(expr, [&](const Expr& e) -> Result<WalkControl> {
    if (auto* c = e.get_if<Expr::Column>()) {
      table_ref(c->table);
    } else if (auto* r = e.get_if<Expr::RowId>()) {
      table_ref(r->table);
    } else if (auto* s = e.get_if<Expr::SubqueryResult>()) {
      auto* sq = find_subquery(subqueries, s->subquery_id);
      if (!sq) return std::unexpected(subquery_not_found());
      if (auto* ev = sq->state.get_if<SubqueryState::Evaluated>()) {
        combine(acc, ev->evaluated_at);
      } else if (auto* p = sq->plan()) {
        for (auto id : p->used_outer_query_ref_ids()) table_ref(id);
      }
    }
    return WalkControl::Continue;
  }));
  return acc;
}

Result<BitSet> table_mask_from_expr(const Expr& expr, const TableReferences& tables,
                                    const std::vector<NonFromClauseSubquery>& subqueries) {
  BitSet mask;
  // A constant or a parameter, the commonest other side of a comparison, reads no table.
  if (expr.is<Expr::Literal>() || expr.is<Expr::Variable>()) return mask;
  auto set_joined = [&](TableInternalId t) -> Result<bool> {
    for (size_t i = 0; i < tables.joined_tables.size(); ++i) {
      if (tables.joined_tables[i].internal_id == t) {
        TRY(mask.set(i));
        return true;
      }
    }
    return false;
  };
  auto set_table = [&](TableInternalId t) -> Result<void> {
    if (!TRY(set_joined(t)) && !tables.find_outer_query_ref_by_internal_id(t))
      return std::unexpected(NerthError::ParseError("table not found in joined_tables"));
    return {};
  };
  // A column, a rowid, a constant or a parameter: what it reads is known without a walk. So is
  // what the commonest WHERE terms read, a comparison of such leaves and comparisons joined by AND
  // and OR (a tree of binary operators over leaves, a few levels deep): they are read directly,
  // left to right as the walk reads them, and the first node of another kind hands the term to the
  // walk, as does an unknown table (the walk meets it first, with its error).
  // (A leaf read before the walk sets a bit the walk sets again.)
  Result<void> status;
  auto direct = [&](auto& self, const Expr& e, int levels) -> bool {
    const TableInternalId* t = nullptr;
    if (auto* c = e.get_if<Expr::Column>()) t = &c->table;
    else if (auto* r = e.get_if<Expr::RowId>()) t = &r->table;
    else if (e.is<Expr::Literal>() || e.is<Expr::Variable>()) return true;
    else if (auto* b = e.get_if<Expr::Binary>(); b && levels > 0)
      return self(self, *b->lhs, levels - 1) && self(self, *b->rhs, levels - 1);
    else return false;
    status = set_table(*t);
    return status.has_value();
  };
  if (direct(direct, expr, 8)) return mask;
  TRY(walk_expr(expr, [&](const Expr& e) -> Result<WalkControl> {
    const TableInternalId* t = nullptr;
    if (auto* c = e.get_if<Expr::Column>()) t = &c->table;
    if (auto* r = e.get_if<Expr::RowId>()) t = &r->table;
    if (t) {
      TRY(set_table(*t));
    } else if (auto* s = e.get_if<Expr::SubqueryResult>()) {
      auto* sq = find_subquery(subqueries, s->subquery_id);
      if (!sq) return std::unexpected(subquery_not_found());
      std::vector<TableInternalId> ids;
      if (auto* ev = sq->state.get_if<SubqueryState::Evaluated>()) ids = ev->outer_ref_ids;
      else if (auto* p = sq->plan()) ids = p->used_outer_query_ref_ids();
      for (auto id : ids) TRY(set_joined(id));
    }
    return WalkControl::Continue;
  }));
  return mask;
}

Result<std::optional<Expr>> parse_row_id(std::string_view name, TableInternalId table,
                                         std::optional<size_t> joined_table_count) {
  if (!eq_ignore_ascii_case(name, "rowid") && !eq_ignore_ascii_case(name, "_rowid_") &&
      !eq_ignore_ascii_case(name, "oid"))
    return std::optional<Expr>();
  if (joined_table_count && *joined_table_count != 1)
    return std::unexpected(NerthError::ParseError("ROWID is ambiguous"));
  return std::optional<Expr>(Expr{Expr::RowId{std::nullopt, table}});
}

Result<EvalAt> eval_at_for_plan(const Plan& plan, const std::vector<JoinOrderMember>& join_order,
                                const TableReferences* tables) {
  EvalAt acc = EvalAt::BeforeLoop();
  for (auto* m : plan.select_members()) combine(acc, TRY(eval_at_for_select_plan(*m, join_order, tables)));
  return acc;
}

Result<EvalAt> eval_at_for_select_plan(const SelectPlan& plan, const std::vector<JoinOrderMember>& join_order,
                                       const TableReferences* tables) {
  EvalAt acc = EvalAt::BeforeLoop();
  if (!join_order.empty()) {
    for (const auto& r : plan.table_references.outer_query_refs) {
      if (!r.is_used()) continue;
      if (auto p = join_position(r.internal_id, join_order, tables)) combine(acc, EvalAt::Loop(*p));
    }
  }
  for (const auto& s : plan.non_from_clause_subqueries) {
    if (auto* ev = s.state.get_if<SubqueryState::Evaluated>()) combine(acc, ev->evaluated_at);
    else if (auto* p = s.plan()) combine(acc, TRY(eval_at_for_plan(*p, join_order, tables)));
  }
  for (const auto& jt : plan.table_references.joined_tables)
    if (auto* sub = jt.table.as_subquery()) combine(acc, TRY(eval_at_for_plan(*sub->plan, join_order, tables)));
  return acc;
}

Result<void> parse_where(std::optional<Expr> where, TableReferences& tables,
                         const std::vector<ResultSetColumn>* result_columns, std::vector<WhereTerm>& terms,
                         Resolver& resolver) {
  if (!where) return {};
  size_t start = terms.size();
  split_where_terms(std::move(*where), terms);
  for (size_t i = start; i < terms.size(); ++i) {
    TRY(bind_expr(terms[i].expr, &tables, result_columns, resolver, Binding::TableColumnsFirst));
    // A term that is itself a BETWEEN of a stable operand becomes its two comparisons as two terms at
    // once: the same terms as rewriting it to an AND and splitting that, without the AND node.
    if (auto* b = terms[i].expr.get_if<Expr::Between>(); b && !b->not_ && is_stable_operand(*b->lhs)) {
      rewrite_between_exprs(*b->start);
      rewrite_between_exprs(*b->end);
      parser::ast::Box<Expr> lhs = std::move(b->lhs), low = std::move(b->start), high = std::move(b->end);
      parser::ast::Box<Expr> copy = lhs;
      const std::optional<TableInternalId> outer = terms[i].from_outer_join;
      terms[i].expr.node.emplace<Expr::Binary>(Expr::Binary{std::move(copy), Operator::GreaterEquals, std::move(low)});
      terms.insert(terms.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                   WhereTerm{Expr{Expr::Binary{std::move(lhs), Operator::LessEquals, std::move(high)}}, outer, false});
      ++i;
      continue;
    }
    rewrite_between_exprs(terms[i].expr);
  }
  for (size_t i = start; i < terms.size();) {
    auto* b = terms[i].expr.get_if<Expr::Binary>();
    if (!b || b->op != Operator::And) {
      ++i;
      continue;
    }
    WhereTerm removed = std::move(terms[i]);
    terms.erase(terms.begin() + static_cast<std::ptrdiff_t>(i));
    std::vector<WhereTerm> pieces;
    split_where_terms(std::move(removed.expr), pieces);
    for (auto& p : pieces) p.from_outer_join = removed.from_outer_join;
    size_t n = pieces.size();
    terms.insert(terms.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(pieces.begin()),
                 std::make_move_iterator(pieces.end()));
    i += n;
  }
  return {};
}

Result<std::pair<Box<Expr>, std::optional<Box<Expr>>>> parse_limit(parser::ast::Limit limit, Resolver& resolver) {
  Expr l = std::move(limit.expr);
  TRY(bind_expr(l, nullptr, nullptr, resolver, Binding::ResultColumnsFirst));
  std::optional<Box<Expr>> offset;
  if (limit.offset) {
    Expr o = std::move(*limit.offset);
    TRY(bind_expr(o, nullptr, nullptr, resolver, Binding::ResultColumnsFirst));
    offset = Box<Expr>(std::move(o));
  }
  return std::pair{Box<Expr>(std::move(l)), std::move(offset)};
}

bool plan_has_outer_scope_dependency(const Plan& plan) {
  for (auto* m : plan.select_members()) {
    std::vector<TableInternalId> visible;
    if (select_plan_has_outer_scope_dependency_with_tables(*m, visible)) return true;
  }
  return false;
}

bool select_plan_has_outer_scope_dependency_with_tables(const SelectPlan& plan, std::vector<TableInternalId>& visible) {
  size_t mark = visible.size();
  auto answer = [&](bool v) {
    visible.resize(mark);
    return v;
  };
  auto is_visible = [&](TableInternalId id) { return std::find(visible.begin(), visible.end(), id) != visible.end(); };
  for (const auto& jt : plan.table_references.joined_tables) visible.push_back(jt.internal_id);
  for (const auto& r : plan.table_references.outer_query_refs)
    if (r.is_used() && !is_visible(r.internal_id)) return answer(true);
  for (const auto& s : plan.non_from_clause_subqueries) {
    if (auto* ev = s.state.get_if<SubqueryState::Evaluated>()) {
      for (auto id : ev->outer_ref_ids)
        if (!is_visible(id)) return answer(true);
    } else if (auto* p = s.plan()) {
      for (auto* m : p->select_members())
        if (select_plan_has_outer_scope_dependency_with_tables(*m, visible)) return answer(true);
    }
  }
  for (const auto& jt : plan.table_references.joined_tables) {
    if (auto* sub = jt.table.as_subquery())
      for (auto* m : sub->plan->select_members())
        if (select_plan_has_outer_scope_dependency_with_tables(*m, visible)) return answer(true);
  }
  return answer(false);
}

}  // namespace vantu::core::plan
