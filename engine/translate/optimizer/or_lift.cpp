#include "engine/translate/optimizer/or_lift.hpp"

#include <algorithm>

#include "engine/assert.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/optimizer/predicates.hpp"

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

// A plain test of the columns of one table against constants, which can neither fail nor depend
// on anything but the row: `id` receives the table (the first one read, if none yet).
bool plain_operand(const Expr& x, std::optional<parser::ast::TableInternalId>& id) {
  const Expr& e = unparenthesize(x);
  auto table = [&](parser::ast::TableInternalId t) {
    if (!id) id = t;
    return *id == t;
  };
  if (auto* c = e.get_if<Expr::Column>()) return table(c->table);
  if (auto* r = e.get_if<Expr::RowId>()) return table(r->table);
  if (e.is<Expr::Literal>() || e.is<Expr::Variable>()) return true;
  if (auto* u = e.get_if<Expr::Unary>())
    return (u->op == ast::UnaryOperator::Negative || u->op == ast::UnaryOperator::Positive) &&
           unparenthesize(*u->expr).is<Expr::Literal>();
  return false;
}

// Calls `f` on each operand of a chain of `op`, in order, as `or_lift_flatten` splits a copy;
// stops early (and answers false) once `f` answers false.
template <class F>
bool each_operand(const Expr& e, ast::Operator op, F&& f) {
  if (auto* b = e.get_if<Expr::Binary>(); b && b->op == op)
    return each_operand(*b->lhs, op, f) && each_operand(*b->rhs, op, f);
  return f(e);
}

// Whether some conjunct of the OR's first operand is found in every other operand: the test the
// lifting makes on copies, made on the term itself (without gathering its operands), so that a
// term with nothing to lift (most of them) is not copied apart.
bool has_common_conjunct(const Expr& or_term) {
  const Expr* first = nullptr;
  each_operand(or_term, ast::Operator::Or, [&](const Expr& o) {
    first = &o;
    return false;
  });
  bool found = false;
  each_operand(unparenthesize(*first), ast::Operator::And, [&](const Expr& c) {
    bool everywhere = true, is_first = true;
    each_operand(or_term, ast::Operator::Or, [&](const Expr& o) {
      if (is_first) {
        is_first = false;
        return true;
      }
      bool any = false;
      each_operand(unparenthesize(o), ast::Operator::And, [&](const Expr& x) {
        any = exprs_are_equivalent(c, x);
        return !any;
      });
      everywhere = any;
      return everywhere;
    });
    found = everywhere;
    return !found;
  });
  return found;
}

bool plain_test(const Expr& x, std::optional<parser::ast::TableInternalId>& id) {
  const Expr& e = unparenthesize(x);
  if (auto* b = e.get_if<Expr::Binary>())
    return is_comparison_operator(b->op) && plain_operand(*b->lhs, id) && plain_operand(*b->rhs, id);
  if (auto* b = e.get_if<Expr::Between>())
    return plain_operand(*b->lhs, id) && plain_operand(*b->start, id) && plain_operand(*b->end, id);
  if (auto* in = e.get_if<Expr::InList>()) {
    if (!plain_operand(*in->lhs, id)) return false;
    for (const Expr& v : in->rhs)
      if (!plain_operand(v, id)) return false;
    return true;
  }
  if (auto* n = e.get_if<Expr::IsNull>()) return plain_operand(*n->expr, id);
  if (auto* n = e.get_if<Expr::NotNull>()) return plain_operand(*n->expr, id);
  return false;
}

}  // namespace

void add_single_table_or_filters(std::vector<plan::WhereTerm>& where, const plan::TableReferences& tables) {
  if (tables.joined_tables.size() < 2) return;
  for (const plan::JoinedTable& jt : tables.joined_tables)
    if (jt.join_info && jt.join_info->join_type != plan::JoinType::Inner) return;
  const size_t original = where.size();
  for (size_t w = 0; w < original; ++w) {
    if (where[w].from_outer_join || where[w].consumed) continue;
    const auto* top = unparenthesize(where[w].expr).get_if<Expr::Binary>();
    if (!top || top->op != ast::Operator::Or) continue;
    std::vector<Expr> operands;
    or_lift_flatten(unparenthesize(where[w].expr), ast::Operator::Or, operands);
    // Per operand, its conjuncts and the table each plain test reads (none: anything else).
    std::vector<std::vector<Expr>> conjuncts(operands.size());
    std::vector<std::vector<std::optional<parser::ast::TableInternalId>>> table_of(operands.size());
    std::vector<parser::ast::TableInternalId> seen;
    bool other = false;  // some conjunct is not a plain test of one table
    for (size_t i = 0; i < operands.size(); ++i) {
      size_t levels = 0;
      or_lift_flatten(unwrap(std::move(operands[i]), levels), ast::Operator::And, conjuncts[i]);
      for (const Expr& c : conjuncts[i]) {
        std::optional<parser::ast::TableInternalId> id;
        if (!plain_test(c, id) || !id) id.reset();
        table_of[i].push_back(id);
        if (!id) other = true;
        else if (std::find(seen.begin(), seen.end(), *id) == seen.end()) seen.push_back(*id);
      }
    }
    // A term on one table alone already filters that table in its loop.
    if (!other && seen.size() < 2) continue;
    for (parser::ast::TableInternalId id : seen) {
      std::vector<Expr> implied;
      for (size_t i = 0; i < conjuncts.size(); ++i) {
        std::vector<Expr> mine;
        for (size_t k = 0; k < conjuncts[i].size(); ++k)
          if (table_of[i][k] == id) mine.push_back(conjuncts[i][k]);
        if (mine.empty()) break;
        Expr::Parenthesized p;
        p.exprs.push_back(join(std::move(mine), ast::Operator::And));
        implied.push_back(Expr{std::move(p)});
      }
      if (implied.size() != conjuncts.size()) continue;
      Expr term = join(std::move(implied), ast::Operator::Or);
      bool present = false;
      for (const plan::WhereTerm& t : where) present = present || exprs_are_equivalent(t.expr, term);
      if (!present) where.push_back(plan::WhereTerm{std::move(term), std::nullopt, false});
    }
  }
}

void lift_common_subexpressions_from_binary_or_terms(std::vector<plan::WhereTerm>& where) {
  for (size_t w = 0; w < where.size(); ++w) {
    const auto* top = where[w].expr.get_if<Expr::Binary>();
    if (!top || top->op != ast::Operator::Or || !has_common_conjunct(where[w].expr)) continue;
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
