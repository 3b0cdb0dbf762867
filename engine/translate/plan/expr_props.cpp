// The planner's structural equivalence of expressions. Recursion follows the expression tree,
// which the parser bounds.
#include "engine/translate/plan/expr_props.hpp"

#include "engine/schema/index.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::plan {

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
    auto info = schema::schema_function_info(x->name.value, x->args.size());
    if (info.known && !info.aggregate && !info.window_only &&
        !schema::is_deterministic_schema_function_call(x->name.value, x->args))
      return false;
    return eq_ignore_ascii_case(x->name.value, y->name.value) && x->distinctness == y->distinctness &&
           all_equivalent(x->args, y->args) && x->order_by == y->order_by && x->within_group == y->within_group &&
           x->filter_over == y->filter_over;
  }
  if (auto* x = a.get_if<Expr::FunctionCallStar>()) {
    auto* y = b.get_if<Expr::FunctionCallStar>();
    auto info = schema::schema_function_info(x->name.value, 0);
    if (info.known && !info.aggregate && !info.deterministic) return false;
    return eq_ignore_ascii_case(x->name.value, y->name.value) && x->filter_over == y->filter_over;
  }
  return a == b;
}

}  // namespace vantu::core::plan
