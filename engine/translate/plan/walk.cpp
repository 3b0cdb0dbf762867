// The two subquery queries built on the expression walker, and its one internal error.
#include "engine/translate/plan/walk.hpp"

namespace vantu::core {

namespace walk_detail {
NerthError unreachable_array_or_subscript() {
  return NerthError::InternalError(
      "internal error: entered unreachable code: Array and Subscript are desugared into function calls by the parser");
}
}  // namespace walk_detail

bool expr_references_subquery_id(const parser::ast::Expr& expr, parser::ast::TableInternalId subquery_id) {
  bool hit = false;
  (void)walk_expr(expr, [&](const parser::ast::Expr& e) {
    if (auto* s = e.get_if<parser::ast::Expr::SubqueryResult>()) {
      if (s->subquery_id == subquery_id) {
        hit = true;
        return WalkControl::SkipChildren;
      }
    }
    return WalkControl::Continue;
  });
  return hit;
}

bool expr_references_any_subquery(const parser::ast::Expr& expr) {
  bool hit = false;
  (void)walk_expr(expr, [&](const parser::ast::Expr& e) {
    if (e.is<parser::ast::Expr::SubqueryResult>()) {
      hit = true;
      return WalkControl::SkipChildren;
    }
    return WalkControl::Continue;
  });
  return hit;
}

}  // namespace vantu::core
