// Affinity, value kinds and collation of bound expressions, as the planner derives the columns of
// FROM-clause subqueries and compound SELECTs. Recursion follows the expression tree, which the
// parser bounds.
#include "engine/translate/plan/expr_props.hpp"

#include "engine/util/ascii.hpp"

namespace vantu::core::plan {

namespace {

const schema::Column* column_of(const TableReferences& tables, TableInternalId id, size_t col, bool* strict) {
  auto found = tables.find_table_by_internal_id(id);
  if (!found) return nullptr;
  if (strict) {
    auto* b = found->table->as_btree();
    *strict = b && b->is_strict;
  }
  return found->table->column(col);
}

const Expr& unwrap(const Expr& e) {
  const Expr* cur = &e;
  for (;;) {
    if (auto* p = cur->get_if<Expr::Parenthesized>(); p && p->exprs.size() == 1) {
      cur = &p->exprs[0];
    } else if (auto* c = cur->get_if<Expr::Collate>()) {
      cur = c->expr.get();
    } else {
      return *cur;
    }
  }
}

uint8_t kinds_of_affinity(std::optional<Affinity> a) {
  if (!a || *a == Affinity::Blob) return kValueNumeric | kValueText | kValueBlob;
  if (*a == Affinity::Text) return kValueText | kValueBlob;
  return kValueNumeric | kValueBlob;
}

}  // namespace

std::optional<Affinity> expr_affinity(const Expr& expr, const TableReferences& tables) {
  const Expr& e = unwrap(expr);
  if (auto* c = e.get_if<Expr::Column>()) {
    bool strict = false;
    auto* col = column_of(tables, c->table, c->column, &strict);
    if (!col) return std::nullopt;
    Affinity a = col->affinity_with_strict(strict);
    if (a == Affinity::Blob) return std::nullopt;
    return a;
  }
  if (e.is<Expr::RowId>()) return Affinity::Integer;
  if (auto* c = e.get_if<Expr::Cast>()) {
    Affinity a = affinity_of_type_name(c->type_name ? c->type_name->name : std::string());
    if (a == Affinity::Blob) return std::nullopt;
    return a;
  }
  return std::nullopt;
}

uint8_t expr_value_kinds(const Expr& expr, const TableReferences& tables) {
  using parser::ast::Literal;
  using parser::ast::Operator;
  using parser::ast::UnaryOperator;
  const Expr& e = expr;
  if (auto* p = e.get_if<Expr::Parenthesized>(); p && p->exprs.size() == 1) return expr_value_kinds(p->exprs[0], tables);
  if (auto* c = e.get_if<Expr::Collate>()) return expr_value_kinds(*c->expr, tables);
  if (auto* b = e.get_if<Expr::Binary>()) return b->op == Operator::Concat ? (kValueText | kValueBlob) : kValueNumeric;
  if (auto* c = e.get_if<Expr::Case>()) {
    uint8_t k = 0;
    for (auto& [w, t] : c->when_then_pairs) k |= expr_value_kinds(t, tables);
    if (c->else_expr) k |= expr_value_kinds(**c->else_expr, tables);
    return k;
  }
  if (e.is<Expr::Column>() || e.is<Expr::RowId>() || e.is<Expr::Cast>() || e.is<Expr::SubqueryResult>())
    return kinds_of_affinity(expr_affinity(e, tables));
  if (auto* u = e.get_if<Expr::Unary>()) return u->op == UnaryOperator::Positive ? expr_value_kinds(*u->expr, tables) : kValueNumeric;
  if (auto* l = e.get_if<Expr::Literal>()) {
    switch (l->kind) {
      case Literal::Kind::Numeric: case Literal::Kind::True: case Literal::Kind::False: return kValueNumeric;
      case Literal::Kind::String: case Literal::Kind::CurrentDate: case Literal::Kind::CurrentTime:
      case Literal::Kind::CurrentTimestamp: return kValueText;
      case Literal::Kind::Blob: return kValueBlob;
      case Literal::Kind::Null: return 0;
      case Literal::Kind::Keyword: return kValueNumeric | kValueText | kValueBlob;
    }
  }
  return kValueNumeric | kValueText | kValueBlob;
}

Result<std::optional<CollationSeq>> expr_collation(const Expr& expr, const TableReferences& tables) {
  const Expr* cur = &expr;
  for (;;) {
    if (auto* c = cur->get_if<Expr::Collate>()) return std::optional<CollationSeq>(TRY(CollationSeq::new_(c->collation.value)));
    if (auto* p = cur->get_if<Expr::Parenthesized>(); p && p->exprs.size() == 1) {
      cur = &p->exprs[0];
      continue;
    }
    break;
  }
  if (auto* c = cur->get_if<Expr::Column>()) {
    auto* col = column_of(tables, c->table, c->column, nullptr);
    if (col) return col->declared_collation();
  }
  return std::optional<CollationSeq>();
}

namespace {

const Expr& strip_one_element_parens(const Expr& e) {
  const Expr* cur = &e;
  while (auto* p = cur->get_if<Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) break;
    cur = &p->exprs[0];
  }
  return *cur;
}

bool commutative(parser::ast::Operator op) {
  using parser::ast::Operator;
  switch (op) {
    case Operator::Add: case Operator::Multiply: case Operator::Equals: case Operator::NotEquals:
    case Operator::And: case Operator::Or: case Operator::BitwiseAnd: case Operator::BitwiseOr:
    case Operator::Is: case Operator::IsNot:
      return true;
    default:
      return false;
  }
}

bool all_equivalent(const std::vector<Expr>& a, const std::vector<Expr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!exprs_are_equivalent(a[i], b[i])) return false;
  return true;
}

}  // namespace

bool exprs_are_equivalent(const Expr& a0, const Expr& b0) {
  const Expr& a = strip_one_element_parens(a0);
  const Expr& b = strip_one_element_parens(b0);
  if (a.node.index() != b.node.index()) return false;
  if (auto* x = a.get_if<Expr::Binary>()) {
    auto* y = b.get_if<Expr::Binary>();
    if (x->op != y->op) return false;
    if (exprs_are_equivalent(*x->lhs, *y->lhs) && exprs_are_equivalent(*x->rhs, *y->rhs)) return true;
    return commutative(x->op) && exprs_are_equivalent(*x->lhs, *y->rhs) && exprs_are_equivalent(*x->rhs, *y->lhs);
  }
  if (auto* x = a.get_if<Expr::Parenthesized>()) return all_equivalent(x->exprs, b.get_if<Expr::Parenthesized>()->exprs);
  if (auto* x = a.get_if<Expr::Unary>()) {
    auto* y = b.get_if<Expr::Unary>();
    return x->op == y->op && exprs_are_equivalent(*x->expr, *y->expr);
  }
  if (auto* x = a.get_if<Expr::Collate>()) {
    auto* y = b.get_if<Expr::Collate>();
    return eq_ignore_ascii_case(x->collation.value, y->collation.value) && exprs_are_equivalent(*x->expr, *y->expr);
  }
  if (auto* x = a.get_if<Expr::Cast>()) {
    auto* y = b.get_if<Expr::Cast>();
    return x->type_name == y->type_name && exprs_are_equivalent(*x->expr, *y->expr);
  }
  if (auto* x = a.get_if<Expr::IsNull>()) return exprs_are_equivalent(*x->expr, *b.get_if<Expr::IsNull>()->expr);
  if (auto* x = a.get_if<Expr::NotNull>()) return exprs_are_equivalent(*x->expr, *b.get_if<Expr::NotNull>()->expr);
  if (auto* x = a.get_if<Expr::Between>()) {
    auto* y = b.get_if<Expr::Between>();
    return x->not_ == y->not_ && exprs_are_equivalent(*x->lhs, *y->lhs) && exprs_are_equivalent(*x->start, *y->start) &&
           exprs_are_equivalent(*x->end, *y->end);
  }
  if (auto* x = a.get_if<Expr::InList>()) {
    auto* y = b.get_if<Expr::InList>();
    return x->not_ == y->not_ && exprs_are_equivalent(*x->lhs, *y->lhs) && all_equivalent(x->rhs, y->rhs);
  }
  if (auto* x = a.get_if<Expr::FunctionCall>()) {
    auto* y = b.get_if<Expr::FunctionCall>();
    return eq_ignore_ascii_case(x->name.value, y->name.value) && x->distinctness == y->distinctness &&
           all_equivalent(x->args, y->args) && x->order_by == y->order_by && x->within_group == y->within_group &&
           x->filter_over == y->filter_over;
  }
  if (auto* x = a.get_if<Expr::FunctionCallStar>()) {
    auto* y = b.get_if<Expr::FunctionCallStar>();
    return eq_ignore_ascii_case(x->name.value, y->name.value) && x->filter_over == y->filter_over;
  }
  return a == b;
}

}  // namespace vantu::core::plan
