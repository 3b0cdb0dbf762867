// Expression equivalence (see equivalence.hpp). Recursion follows the expression tree, which the
// parser bounds; single-operand chains (parentheses, unary operators, IS NULL) loop instead.
#include "engine/translate/view/equivalence.hpp"

#include "engine/schema/expr_walk.hpp"
#include "engine/schema/index.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core {

namespace {

namespace ast = parser::ast;
using ast::Expr;
using ast::Operator;

bool swappable(Operator op) {
  switch (op) {
    case Operator::Add:
    case Operator::Multiply:
    case Operator::BitwiseAnd:
    case Operator::BitwiseOr:
    case Operator::Equals:
    case Operator::NotEquals:
      return true;
    default:
      return false;
  }
}

bool is_comparison(Operator op) { return op == Operator::Equals || op == Operator::NotEquals; }

bool has_collate(const Expr& e) {
  if (e.is<Expr::Collate>()) return true;
  bool found = false;
  schema::for_each_child(e, [&](const Expr& c) { found = found || has_collate(c); });
  return found;
}

const Expr& skip_view_expr_parens(const Expr& e) {
  const Expr* p = &e;
  while (const auto* par = p->get_if<Expr::Parenthesized>()) {
    if (par->exprs.size() != 1) break;
    p = &par->exprs[0];
  }
  return *p;
}

// Whether a call may be matched with an equal call: deterministic known scalars always, known
// aggregate and window calls only when `aggregates` is Same.
bool call_is_stable(std::string_view name, const std::vector<Expr>& args, bool windowed, AggregateCalls aggregates) {
  const schema::SchemaFunctionInfo info = schema::schema_function_info(name, args.size());
  if (!info.known) return false;
  if (info.aggregate || info.window_only || windowed) return aggregates == AggregateCalls::Same;
  return schema::is_deterministic_schema_function_call(name, args);
}

bool list_equivalent(const std::vector<Expr>& a, const std::vector<Expr>& b, AggregateCalls m) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!expressions_equivalent(a[i], b[i], m)) return false;
  return true;
}

bool opt_equivalent(const std::optional<ast::Box<Expr>>& a, const std::optional<ast::Box<Expr>>& b, AggregateCalls m) {
  if (a.has_value() != b.has_value()) return false;
  return !a || expressions_equivalent(**a, **b, m);
}

bool same_type_name(const std::optional<ast::Type>& a, const std::optional<ast::Type>& b) {
  return a && b && eq_ignore_ascii_case(a->name, b->name);
}

}  // namespace

bool expressions_equivalent(const Expr& a0, const Expr& b0, AggregateCalls m) {
  const Expr* pa = &a0;
  const Expr* pb = &b0;
  while (true) {
    const Expr& a = skip_view_expr_parens(*pa);
    const Expr& b = skip_view_expr_parens(*pb);
    if (a.node.index() != b.node.index()) return false;
    // Single-operand nodes continue the loop with their operands.
    if (const auto* x = a.get_if<Expr::Unary>()) {
      const auto* y = b.get_if<Expr::Unary>();
      if (x->op != y->op) return false;
      pa = &*x->expr, pb = &*y->expr;
      continue;
    }
    if (const auto* x = a.get_if<Expr::IsNull>()) {
      pa = &*x->expr, pb = &*b.get_if<Expr::IsNull>()->expr;
      continue;
    }
    if (const auto* x = a.get_if<Expr::NotNull>()) {
      pa = &*x->expr, pb = &*b.get_if<Expr::NotNull>()->expr;
      continue;
    }
    return std::visit(
        [&](const auto& x) -> bool {
          using N = std::decay_t<decltype(x)>;
          const N& y = *b.template get_if<N>();
          if constexpr (std::is_same_v<N, Expr::Binary>) {
            if (x.op != y.op) return false;
            if (expressions_equivalent(*x.lhs, *y.lhs, m) && expressions_equivalent(*x.rhs, *y.rhs, m)) return true;
            if (!swappable(x.op)) return false;
            if (is_comparison(x.op) && (has_collate(*x.lhs) || has_collate(*x.rhs) || has_collate(*y.lhs) || has_collate(*y.rhs)))
              return false;
            return expressions_equivalent(*x.lhs, *y.rhs, m) && expressions_equivalent(*x.rhs, *y.lhs, m);
          } else if constexpr (std::is_same_v<N, Expr::FunctionCall>) {
            const bool windowed_x = x.filter_over.over_clause.has_value(), windowed_y = y.filter_over.over_clause.has_value();
            if (!call_is_stable(x.name.value, x.args, windowed_x, m) || !call_is_stable(y.name.value, y.args, windowed_y, m))
              return false;
            if (!x.name.eq_ignore_ascii_case(y.name) || x.distinctness != y.distinctness) return false;
            if (x.order_by != y.order_by || x.within_group != y.within_group || x.filter_over != y.filter_over) return false;
            return list_equivalent(x.args, y.args, m);
          } else if constexpr (std::is_same_v<N, Expr::FunctionCallStar>) {
            const bool windowed_x = x.filter_over.over_clause.has_value(), windowed_y = y.filter_over.over_clause.has_value();
            if (!call_is_stable(x.name.value, {}, windowed_x, m) || !call_is_stable(y.name.value, {}, windowed_y, m)) return false;
            return x.name.eq_ignore_ascii_case(y.name) && x.filter_over == y.filter_over;
          } else if constexpr (std::is_same_v<N, Expr::Variable> || std::is_same_v<N, Expr::Raise> ||
                               std::is_same_v<N, Expr::Subquery> || std::is_same_v<N, Expr::Exists> ||
                               std::is_same_v<N, Expr::InSelect> || std::is_same_v<N, Expr::InTable> ||
                               std::is_same_v<N, Expr::Default>) {
            return false;
          } else if constexpr (std::is_same_v<N, Expr::Between>) {
            return x.not_ == y.not_ && expressions_equivalent(*x.lhs, *y.lhs, m) &&
                   expressions_equivalent(*x.start, *y.start, m) && expressions_equivalent(*x.end, *y.end, m);
          } else if constexpr (std::is_same_v<N, Expr::Case>) {
            if (!opt_equivalent(x.base, y.base, m) || !opt_equivalent(x.else_expr, y.else_expr, m)) return false;
            if (x.when_then_pairs.size() != y.when_then_pairs.size()) return false;
            for (size_t i = 0; i < x.when_then_pairs.size(); ++i)
              if (!expressions_equivalent(x.when_then_pairs[i].first, y.when_then_pairs[i].first, m) ||
                  !expressions_equivalent(x.when_then_pairs[i].second, y.when_then_pairs[i].second, m))
                return false;
            return true;
          } else if constexpr (std::is_same_v<N, Expr::Cast>) {
            return same_type_name(x.type_name, y.type_name) && expressions_equivalent(*x.expr, *y.expr, m);
          } else if constexpr (std::is_same_v<N, Expr::Collate>) {
            return x.collation.eq_ignore_ascii_case(y.collation) && expressions_equivalent(*x.expr, *y.expr, m);
          } else if constexpr (std::is_same_v<N, Expr::InList>) {
            return x.not_ == y.not_ && expressions_equivalent(*x.lhs, *y.lhs, m) && list_equivalent(x.rhs, y.rhs, m);
          } else if constexpr (std::is_same_v<N, Expr::Like>) {
            return x.not_ == y.not_ && x.op == y.op && expressions_equivalent(*x.lhs, *y.lhs, m) &&
                   expressions_equivalent(*x.rhs, *y.rhs, m) && opt_equivalent(x.escape, y.escape, m);
          } else if constexpr (std::is_same_v<N, Expr::Parenthesized>) {
            return list_equivalent(x.exprs, y.exprs, m);
          } else if constexpr (std::is_same_v<N, Expr::Id>) {
            return x.name.eq_ignore_ascii_case(y.name);
          } else if constexpr (std::is_same_v<N, Expr::Qualified>) {
            return x.table.eq_ignore_ascii_case(y.table) && x.column.eq_ignore_ascii_case(y.column);
          } else if constexpr (std::is_same_v<N, Expr::DoublyQualified>) {
            return x.db.eq_ignore_ascii_case(y.db) && x.table.eq_ignore_ascii_case(y.table) &&
                   x.column.eq_ignore_ascii_case(y.column);
          } else if constexpr (std::is_same_v<N, Expr::Column>) {
            return x.table == y.table && x.column == y.column;
          } else if constexpr (std::is_same_v<N, Expr::RowId>) {
            return x.table == y.table;
          } else if constexpr (std::is_same_v<N, Expr::FieldAccess>) {
            return x.field.eq_ignore_ascii_case(y.field) && expressions_equivalent(*x.base, *y.base, m);
          } else {
            return x == y;
          }
        },
        a.node);
  }
}

}  // namespace vantu::core
