#include "engine/translate/optimizer/predicates.hpp"

#include "engine/assert.hpp"
#include "engine/numeric/str_to_number.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::optimizer {

namespace ast = parser::ast;

const Expr& unparenthesize(const Expr& e) {
  const Expr* cur = &e;
  while (auto* p = cur->get_if<Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) break;
    cur = &p->exprs[0];
  }
  return *cur;
}

bool is_nonnull(const Expr& e, const plan::TableReferences& tables) {
  auto all = [&](const std::vector<Expr>& v) {
    for (const auto& x : v)
      if (!is_nonnull(x, tables)) return false;
    return true;
  };
  if (auto* l = e.get_if<Expr::Literal>()) return l->kind != ast::Literal::Kind::Null;
  // The NULL row of an outer-joined table reads NULL even from its rowid and NOT NULL columns. A
  // table of an enclosing query may stand on its NULL row too: the enclosing plan is not known here.
  auto null_row_possible = [&](TableInternalId id) {
    auto* jt = tables.find_joined_table_by_internal_id(id);
    return jt ? jt->is_outer() : tables.find_outer_query_ref_by_internal_id(id) != nullptr;
  };
  if (auto* c = e.get_if<Expr::Column>()) {
    if (null_row_possible(c->table)) return false;
    if (c->is_rowid_alias) return true;
    const schema::Column* col = nullptr;
    if (auto* jt = tables.find_joined_table_by_internal_id(c->table)) col = jt->table.column(c->column);
    else if (auto* o = tables.find_outer_query_ref_by_internal_id(c->table)) col = o->table.column(c->column);
    else VANTU_PANIC("table not found");
    return col && (col->is_rowid_alias() || col->notnull());
  }
  if (auto* r = e.get_if<Expr::RowId>()) return !null_row_possible(r->table);
  if (e.is<Expr::IsNull>() || e.is<Expr::NotNull>()) return true;
  if (auto* b = e.get_if<Expr::Binary>()) {
    if (b->op == ast::Operator::Divide || b->op == ast::Operator::Modulus) return false;
    return is_nonnull(*b->lhs, tables) && is_nonnull(*b->rhs, tables);
  }
  if (auto* b = e.get_if<Expr::Between>())
    return is_nonnull(*b->lhs, tables) && is_nonnull(*b->start, tables) && is_nonnull(*b->end, tables);
  if (auto* l = e.get_if<Expr::Like>()) return is_nonnull(*l->lhs, tables) && is_nonnull(*l->rhs, tables);
  if (auto* c = e.get_if<Expr::Cast>()) return is_nonnull(*c->expr, tables);
  if (auto* c = e.get_if<Expr::Collate>()) return is_nonnull(*c->expr, tables);
  if (auto* u = e.get_if<Expr::Unary>()) return is_nonnull(*u->expr, tables);
  if (auto* c = e.get_if<Expr::Case>()) {
    if (!c->else_expr || !is_nonnull(**c->else_expr, tables)) return false;
    if (c->base && !is_nonnull(**c->base, tables)) return false;
    for (const auto& [w, t] : c->when_then_pairs)
      if (!is_nonnull(t, tables)) return false;
    return true;
  }
  if (auto* in = e.get_if<Expr::InList>()) return is_nonnull(*in->lhs, tables) && all(in->rhs);
  if (auto* p = e.get_if<Expr::Parenthesized>()) return all(p->exprs);
  return false;
}

namespace {

std::optional<Verdict> of_number(double v) { return v == 0 ? Verdict::AlwaysFalse : Verdict::AlwaysTrue; }

std::optional<Verdict> predicates_numeric_literal(std::string_view text) {
  if (auto i = parse_i64_exact(text)) return of_number(static_cast<double>(*i));
  if (text.empty()) return std::nullopt;
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return std::nullopt;
  auto f = str_to_f64(text);
  if (!f || f->is_prefix()) return std::nullopt;
  return of_number(f->value);
}

std::optional<Verdict> string_literal(std::string_view text) {
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  auto f = str_to_f64(text);
  if (!f) return Verdict::AlwaysFalse;
  if (!f->is_real()) {
    auto i = str_to_i64_checked(text);
    if (!i.overflowed()) return of_number(static_cast<double>(i.value()));
  }
  return of_number(f->value);
}

}  // namespace

std::optional<Verdict> check_always_true_or_false(const Expr& e) {
  if (auto* l = e.get_if<Expr::Literal>()) {
    if (l->kind == ast::Literal::Kind::Numeric) return predicates_numeric_literal(l->text);
    if (l->kind == ast::Literal::Kind::String) return string_literal(l->text);
    return std::nullopt;
  }
  if (auto* in = e.get_if<Expr::InList>()) {
    if (!in->rhs.empty()) return std::nullopt;
    return in->not_ ? Verdict::AlwaysTrue : Verdict::AlwaysFalse;
  }
  if (auto* b = e.get_if<Expr::Binary>()) {
    if (b->op != ast::Operator::And && b->op != ast::Operator::Or) return std::nullopt;
    auto l = check_always_true_or_false(*b->lhs), r = check_always_true_or_false(*b->rhs);
    if (b->op == ast::Operator::And) {
      if (l == Verdict::AlwaysFalse || r == Verdict::AlwaysFalse) return Verdict::AlwaysFalse;
      if (l == Verdict::AlwaysTrue && r == Verdict::AlwaysTrue) return Verdict::AlwaysTrue;
      return std::nullopt;
    }
    if (l == Verdict::AlwaysTrue || r == Verdict::AlwaysTrue) return Verdict::AlwaysTrue;
    if (l == Verdict::AlwaysFalse && r == Verdict::AlwaysFalse) return Verdict::AlwaysFalse;
    return std::nullopt;
  }
  if (auto* u = e.get_if<Expr::Unary>()) {
    auto v = check_always_true_or_false(*u->expr);
    if (u->op == ast::UnaryOperator::Negative) return v;
    if (u->op == ast::UnaryOperator::Not && v)
      return *v == Verdict::AlwaysTrue ? Verdict::AlwaysFalse : Verdict::AlwaysTrue;
    return std::nullopt;
  }
  return std::nullopt;
}

bool expr_references_table(const Expr& e, TableInternalId id) {
  bool found = false;
  (void)walk_expr(e, [&](const Expr& x) {
    if (auto* c = x.get_if<Expr::Column>(); c && c->table == id) found = true;
    if (auto* r = x.get_if<Expr::RowId>(); r && r->table == id) found = true;
    return found ? WalkControl::SkipChildren : WalkControl::Continue;
  });
  return found;
}

bool is_null_check_on_table(const Expr& e, TableInternalId id) {
  if (auto* n = e.get_if<Expr::IsNull>()) return expr_references_table(*n->expr, id);
  if (auto* n = e.get_if<Expr::NotNull>()) return expr_references_table(*n->expr, id);
  if (auto* b = e.get_if<Expr::Binary>(); b && (b->op == ast::Operator::Is || b->op == ast::Operator::IsNot)) {
    auto is_null = [](const Expr& x) {
      auto* l = x.get_if<Expr::Literal>();
      return l && l->kind == ast::Literal::Kind::Null;
    };
    if (is_null(*b->rhs)) return expr_references_table(*b->lhs, id);
    if (is_null(*b->lhs)) return expr_references_table(*b->rhs, id);
  }
  return false;
}

bool expr_has_null_masking_for_table(const Expr& e, TableInternalId id) {
  bool found = false;
  (void)walk_expr(e, [&](const Expr& x) {
    if (found) return WalkControl::SkipChildren;
    if (auto* f = x.get_if<Expr::FunctionCall>()) {
      const std::string& n = f->name.value;
      if (eq_ignore_ascii_case(n, "iif") && !f->args.empty() && is_null_check_on_table(f->args[0], id)) found = true;
      if (eq_ignore_ascii_case(n, "coalesce") || eq_ignore_ascii_case(n, "ifnull"))
        for (const auto& a : f->args)
          if (expr_references_table(a, id)) found = true;
    } else if (auto* c = x.get_if<Expr::Case>()) {
      for (const auto& [w, t] : c->when_then_pairs)
        if (is_null_check_on_table(w, id)) found = true;
    }
    return WalkControl::Continue;
  });
  return found;
}

}  // namespace vantu::core::optimizer
