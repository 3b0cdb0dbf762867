// parse_signed_number: a numeric literal with at most one unary sign, read from the syntax tree.
#include "engine/util/numeric_text.hpp"

#include <string>

#include "parser/ast/ast.hpp"

namespace vantu::core {

namespace {
const parser::ast::Literal* numeric_literal(const parser::ast::Expr& e) {
  const auto* lit = std::get_if<parser::ast::Literal>(&e.node);
  if (lit && lit->kind == parser::ast::Literal::Kind::Numeric) return lit;
  return nullptr;
}
}  // namespace

Result<Value> parse_signed_number(const parser::ast::Expr& expr) {
  if (const auto* lit = numeric_literal(expr)) return parse_numeric_literal(lit->text);
  if (const auto* u = std::get_if<parser::ast::Expr::Unary>(&expr.node)) {
    if (const auto* lit = numeric_literal(*u->expr)) {
      if (u->op == parser::ast::UnaryOperator::Positive) return parse_numeric_literal(lit->text);
      if (u->op == parser::ast::UnaryOperator::Negative) return parse_numeric_literal("-" + lit->text);
    }
  }
  return make_error(NerthError::InvalidArgument("signed-number must follow the format: ([+|-] numeric-literal)"));
}

}  // namespace vantu::core
