// Pre-order walks over the expressions of the syntax tree that schema code inspects or rewrites.
// Subqueries (EXISTS, IN (SELECT), scalar subqueries) are not entered: the visitor sees the node
// and decides. Recursion depth follows the tree, which the parser bounds.
// Pure helpers; no state of their own.
#pragma once

#include <type_traits>

#include "parser/ast/ast.hpp"

namespace vantu::core::schema {

// Calls f(child) for each direct child expression of `e`, in the order written. Works on const
// and mutable expressions alike.
template <class E, class F>
  requires std::is_same_v<std::remove_const_t<E>, parser::ast::Expr>
void for_each_child(E& e, F&& f) {
  using namespace parser::ast;
  std::visit(
      [&](auto& n) {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Between>) {
          f(*n.lhs), f(*n.start), f(*n.end);
        } else if constexpr (std::is_same_v<N, Expr::Binary>) {
          f(*n.lhs), f(*n.rhs);
        } else if constexpr (std::is_same_v<N, Expr::Case>) {
          if (n.base) f(**n.base);
          for (auto& [w, t] : n.when_then_pairs) f(w), f(t);
          if (n.else_expr) f(**n.else_expr);
        } else if constexpr (std::is_same_v<N, Expr::Cast> || std::is_same_v<N, Expr::Collate> ||
                             std::is_same_v<N, Expr::IsNull> || std::is_same_v<N, Expr::NotNull> ||
                             std::is_same_v<N, Expr::Unary>) {
          f(*n.expr);
        } else if constexpr (std::is_same_v<N, Expr::FieldAccess>) {
          f(*n.base);
        } else if constexpr (std::is_same_v<N, Expr::FunctionCall>) {
          for (auto& a : n.args) f(a);
          for (auto& o : n.order_by) f(o.expr);
          if (n.filter_over.filter_clause) f(**n.filter_over.filter_clause);
        } else if constexpr (std::is_same_v<N, Expr::FunctionCallStar>) {
          if (n.filter_over.filter_clause) f(**n.filter_over.filter_clause);
        } else if constexpr (std::is_same_v<N, Expr::InList>) {
          f(*n.lhs);
          for (auto& r : n.rhs) f(r);
        } else if constexpr (std::is_same_v<N, Expr::InSelect>) {
          f(*n.lhs);
        } else if constexpr (std::is_same_v<N, Expr::InTable>) {
          f(*n.lhs);
          for (auto& a : n.args) f(a);
        } else if constexpr (std::is_same_v<N, Expr::Like>) {
          f(*n.lhs), f(*n.rhs);
          if (n.escape) f(**n.escape);
        } else if constexpr (std::is_same_v<N, Expr::Parenthesized>) {
          for (auto& x : n.exprs) f(x);
        } else if constexpr (std::is_same_v<N, Expr::Raise>) {
          if (n.message) f(**n.message);
        } else if constexpr (std::is_same_v<N, Expr::SubqueryResult>) {
          if (n.lhs) f(**n.lhs);
        } else if constexpr (std::is_same_v<N, Expr::Array>) {
          for (auto& x : n.elements) f(x);
        } else if constexpr (std::is_same_v<N, Expr::Subscript>) {
          f(*n.base), f(*n.index);
        }
      },
      e.node);
}

// Pre-order walk: `visit(node)` returns true to descend into the node's children.
template <class E, class V>
void walk_expr(E& e, V&& visit) {
  if (!visit(e)) return;
  for_each_child(e, [&](auto& child) { walk_expr(child, visit); });
}

}  // namespace vantu::core::schema
