#include "engine/translate/optimizer/or_lift.hpp"

#include "engine/assert.hpp"
#include "engine/translate/expr/utils.hpp"

namespace vantu::core::optimizer {

namespace ast = parser::ast;
using ast::Expr;

namespace {

// The operands of a chain of `op` (left to right); anything else, a parenthesized chain too, is one.
void or_lift_flatten(Expr e, ast::Operator op, std::vector<Expr>& out) {
  if (auto* b = e.get_if<Expr::Binary>(); b && b->op == op) {
    or_lift_flatten(std::move(*b->lhs), op, out);
    or_lift_flatten(std::move(*b->rhs), op, out);
    return;
  }
  out.push_back(std::move(e));
}

Expr join(std::vector<Expr> parts, ast::Operator op) {
  VANTU_ASSERT(!parts.empty(), "joining no expressions");
  Expr out = std::move(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) out = Expr::binary(std::move(out), op, std::move(parts[i]));
  return out;
}

// Removes single-expression parentheses, counting them.
Expr unwrap(Expr e, size_t& levels) {
  while (auto* p = e.get_if<Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) break;
    Expr inner = std::move(p->exprs[0]);
    e = std::move(inner);
    ++levels;
  }
  return e;
}

Expr wrap(Expr e, size_t levels) {
  for (size_t i = 0; i < levels; ++i) {
    Expr::Parenthesized p;
    p.exprs.push_back(std::move(e));
    e = Expr{std::move(p)};
  }
  return e;
}

}  // namespace

void lift_common_subexpressions_from_binary_or_terms(std::vector<plan::WhereTerm>& where) {
  for (size_t w = 0; w < where.size(); ++w) {
    const auto* top = where[w].expr.get_if<Expr::Binary>();
    if (!top || top->op != ast::Operator::Or) continue;
    std::vector<Expr> or_operands;
    or_lift_flatten(where[w].expr, ast::Operator::Or, or_operands);
    VANTU_ASSERT(or_operands.size() > 1, "an OR has two operands");
    std::vector<std::vector<Expr>> conjuncts(or_operands.size());
    std::vector<size_t> levels(or_operands.size(), 0);
    for (size_t i = 0; i < or_operands.size(); ++i)
      or_lift_flatten(unwrap(std::move(or_operands[i]), levels[i]), ast::Operator::And, conjuncts[i]);
    // Conjuncts of the first operand found in every other one, in the first operand's order.
    std::vector<Expr> common = conjuncts[0];
    for (size_t i = 1; i < conjuncts.size(); ++i)
      std::erase_if(common, [&](const Expr& c) {
        for (const Expr& x : conjuncts[i])
          if (exprs_are_equivalent(c, x)) return false;
        return true;
      });
    if (common.empty()) continue;
    std::vector<Expr> rewritten;
    bool emptied = false;
    for (size_t i = 0; i < conjuncts.size() && !emptied; ++i) {
      std::erase_if(conjuncts[i], [&](const Expr& c) {
        for (const Expr& x : common)
          if (c == x) return true;
        return false;
      });
      if (conjuncts[i].empty()) emptied = true;
      else rewritten.push_back(wrap(join(std::move(conjuncts[i]), ast::Operator::And), levels[i]));
    }
    // An operand that was nothing but shared conjuncts makes the OR true whenever they hold.
    if (emptied) {
      where[w].consumed = true;
    } else {
      VANTU_ASSERT(rewritten.size() > 1, "an OR keeps two operands");
      where[w].expr = join(std::move(rewritten), ast::Operator::Or);
    }
    const auto outer_join = where[w].from_outer_join;
    for (Expr& c : common) where.push_back(plan::WhereTerm{std::move(c), outer_join, false});
  }
}

}  // namespace vantu::core::optimizer
