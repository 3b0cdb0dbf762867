// Trivial expression trees and prepared expressions of the circuit operators (expr_compiler.hpp).
#include "engine/incremental/expr_compiler.hpp"

#include <fmt/format.h>

#include <charconv>

#include "engine/assert.hpp"
#include "engine/numeric/numeric.hpp"
#include "engine/vdbe/program.hpp"
#include "engine/util/numeric_text.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::incremental {

namespace ast = parser::ast;

namespace {

// Calls `replace` on every node of `e` (outside subqueries), parents first; a node `replace`
// rewrote (it returns true) is not descended into.
template <class F>
void walk(ast::Expr& e, const F& replace) {
  if (replace(e)) return;
  auto go = [&](ast::Expr& child) { walk(child, replace); };
  auto go_box = [&](ast::Box<ast::Expr>& child) {
    if (child.get()) walk(*child, replace);
  };
  auto go_opt = [&](std::optional<ast::Box<ast::Expr>>& child) {
    if (child) go_box(*child);
  };
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, ast::Expr::Between>) {
          go_box(n.lhs);
          go_box(n.start);
          go_box(n.end);
        } else if constexpr (std::is_same_v<N, ast::Expr::Binary>) {
          go_box(n.lhs);
          go_box(n.rhs);
        } else if constexpr (std::is_same_v<N, ast::Expr::Case>) {
          go_opt(n.base);
          for (auto& [when, then] : n.when_then_pairs) {
            go(when);
            go(then);
          }
          go_opt(n.else_expr);
        } else if constexpr (std::is_same_v<N, ast::Expr::Cast> || std::is_same_v<N, ast::Expr::Collate> ||
                             std::is_same_v<N, ast::Expr::IsNull> || std::is_same_v<N, ast::Expr::NotNull> ||
                             std::is_same_v<N, ast::Expr::Unary>) {
          go_box(n.expr);
        } else if constexpr (std::is_same_v<N, ast::Expr::FieldAccess>) {
          go_box(n.base);
        } else if constexpr (std::is_same_v<N, ast::Expr::FunctionCall>) {
          for (auto& a : n.args) go(a);
          for (auto& o : n.order_by) go(o.expr);
          if (n.filter_over.filter_clause) go_box(*n.filter_over.filter_clause);
        } else if constexpr (std::is_same_v<N, ast::Expr::InList>) {
          go_box(n.lhs);
          for (auto& a : n.rhs) go(a);
        } else if constexpr (std::is_same_v<N, ast::Expr::InSelect>) {
          go_box(n.lhs);
        } else if constexpr (std::is_same_v<N, ast::Expr::InTable>) {
          go_box(n.lhs);
          for (auto& a : n.args) go(a);
        } else if constexpr (std::is_same_v<N, ast::Expr::Like>) {
          go_box(n.lhs);
          go_box(n.rhs);
          go_opt(n.escape);
        } else if constexpr (std::is_same_v<N, ast::Expr::Parenthesized>) {
          for (auto& a : n.exprs) go(a);
        } else if constexpr (std::is_same_v<N, ast::Expr::Array>) {
          for (auto& a : n.elements) go(a);
        } else if constexpr (std::is_same_v<N, ast::Expr::Subscript>) {
          go_box(n.base);
          go_box(n.index);
        }
      },
      e.node);
}

std::optional<size_t> input_position(const ast::Expr::Id& id, std::span<const std::string> names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == id.name.value) return i;
  return std::nullopt;
}

// A decimal floating-point number (digits, point, exponent; no hexadecimal, no inf or nan words).
std::optional<double> parse_decimal_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  double d = 0;
  const char* first = s.data();
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), d, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

// A string literal as the engine unquotes it: the enclosing quotes dropped, '' made one quote.
std::string unquote_string(std::string_view lit) {
  std::string out;
  if (lit.size() < 2) return out;
  std::string_view body = lit.substr(1, lit.size() - 2);
  for (size_t i = 0; i < body.size(); ++i) {
    out += body[i];
    if (body[i] == '\'' && i + 1 < body.size() && body[i + 1] == '\'') ++i;
  }
  return out;
}

const char* operator_name(ast::Operator op) {
  switch (op) {
    case ast::Operator::Add: return "Add";
    case ast::Operator::Subtract: return "Subtract";
    case ast::Operator::Multiply: return "Multiply";
    case ast::Operator::Divide: return "Divide";
    default: return "Other";
  }
}

}  // namespace

Value TrivialExpression::evaluate(std::span<const Value> values) const {
  if (const auto* c = std::get_if<Column>(&node_)) return c->position < values.size() ? values[c->position] : Value::null();
  if (const auto* i = std::get_if<Immediate>(&node_)) return i->value;
  const auto& b = std::get<Binary>(node_);
  const Value l = b.left->evaluate(values);
  const Value r = b.right->evaluate(values);
  std::optional<Numeric> ln = Numeric::from_value(l);
  std::optional<Numeric> rn = Numeric::from_value(r);
  if (!ln || !rn) return Value::null();
  std::optional<Numeric> out;
  switch (b.op) {
    case ast::Operator::Add: out = Numeric::checked_add(*ln, *rn); break;
    case ast::Operator::Subtract: out = Numeric::checked_sub(*ln, *rn); break;
    case ast::Operator::Multiply: out = Numeric::checked_mul(*ln, *rn); break;
    case ast::Operator::Divide: out = Numeric::checked_div(*ln, *rn); break;
    default: VANTU_ASSERT(false, "Unsupported operator in trivial expression: {}", int(b.op));
  }
  return out ? Value::numeric(*out) : Value::null();
}

std::string TrivialExpression::debug_string() const {
  if (const auto* c = std::get_if<Column>(&node_)) return fmt::format("Column({})", c->position);
  if (const auto* i = std::get_if<Immediate>(&node_)) return fmt::format("Immediate({})", i->value.debug_string());
  const auto& b = std::get<Binary>(node_);
  return fmt::format("Binary({} {} {})", b.left->debug_string(), operator_name(b.op), b.right->debug_string());
}

std::optional<TrivialExpression> CompiledExpression::try_get_trivial_expr(const ast::Expr& expr,
                                                                          std::span<const std::string> input_names) {
  if (const auto* r = expr.get_if<ast::Expr::Register>()) return TrivialExpression(TrivialExpression::Column{r->reg});
  if (const auto* id = expr.get_if<ast::Expr::Id>()) {
    auto pos = input_position(*id, input_names);
    if (!pos) return std::nullopt;
    return TrivialExpression(TrivialExpression::Column{*pos});
  }
  if (const auto* lit = expr.get_if<ast::Literal>()) {
    switch (lit->kind) {
      case ast::Literal::Kind::Numeric: {
        if (auto i = parse_decimal_int64(lit->text)) return TrivialExpression(TrivialExpression::Immediate{Value::integer(*i)});
        if (auto f = parse_decimal_float(lit->text))
          return TrivialExpression(TrivialExpression::Immediate{Value::from_f64(*f)});
        return std::nullopt;
      }
      case ast::Literal::Kind::String:
        return TrivialExpression(TrivialExpression::Immediate{Value::from_text(unquote_string(lit->text))});
      case ast::Literal::Kind::Null: return TrivialExpression(TrivialExpression::Immediate{Value::null()});
      default: return std::nullopt;
    }
  }
  if (const auto* p = expr.get_if<ast::Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) return std::nullopt;
    return try_get_trivial_expr(p->exprs[0], input_names);
  }
  if (const auto* b = expr.get_if<ast::Expr::Binary>()) {
    if (b->op != ast::Operator::Add && b->op != ast::Operator::Subtract && b->op != ast::Operator::Multiply &&
        b->op != ast::Operator::Divide)
      return std::nullopt;
    auto l = try_get_trivial_expr(*b->lhs, input_names);
    if (!l) return std::nullopt;
    auto r = try_get_trivial_expr(*b->rhs, input_names);
    if (!r) return std::nullopt;
    auto lt = get_trivial_type(*l);
    auto rt = get_trivial_type(*r);
    // Text arithmetic is left to the engine.
    if (lt && rt && (*lt == TrivialType::Text || *rt == TrivialType::Text)) return std::nullopt;
    return TrivialExpression(TrivialExpression::Binary{std::make_shared<const TrivialExpression>(std::move(*l)), b->op,
                                                       std::make_shared<const TrivialExpression>(std::move(*r))});
  }
  return std::nullopt;
}

std::optional<TrivialType> CompiledExpression::get_trivial_type(const TrivialExpression& expr) {
  const auto& node = expr.node();
  if (std::holds_alternative<TrivialExpression::Column>(node)) return std::nullopt;
  if (const auto* i = std::get_if<TrivialExpression::Immediate>(&node)) {
    if (i->value.is_null()) return TrivialType::Null;
    if (i->value.is_integer()) return TrivialType::Integer;
    if (i->value.is_float()) return TrivialType::Float;
    if (i->value.is_text()) return TrivialType::Text;
    return std::nullopt;
  }
  const auto& b = std::get<TrivialExpression::Binary>(node);
  auto l = get_trivial_type(*b.left);
  auto r = get_trivial_type(*b.right);
  if (l && r && *l == *r) return l;
  return std::nullopt;
}

ast::Expr transform_expr_for_dbsp(const ast::Expr& expr, std::span<const std::string> input_names) {
  ast::Expr out = expr;
  walk(out, [&](ast::Expr& e) {
    const auto* id = e.get_if<ast::Expr::Id>();
    if (!id) return false;
    auto pos = input_position(*id, input_names);
    if (!pos) return false;
    e = ast::Expr{ast::Expr::Register{*pos}};
    return true;
  });
  return out;
}

Result<CompiledExpression> CompiledExpression::compile(const ast::Expr& expr, std::span<const std::string> input_names,
                                                       const std::shared_ptr<SqlSession>& session) {
  if (auto trivial = try_get_trivial_expr(expr, input_names)) return CompiledExpression(std::move(*trivial), input_names.size());
  // Input columns become the parameters ?1, ?2, ... of a one-column SELECT.
  ast::Expr rewritten = transform_expr_for_dbsp(expr, input_names);
  bool out_of_range = false;
  walk(rewritten, [&](ast::Expr& e) {
    const auto* r = e.get_if<ast::Expr::Register>();
    if (!r) return false;
    if (r->reg >= input_names.size()) out_of_range = true;
    ast::Variable v;
    v.index = uint32_t(r->reg + 1);
    e = ast::Expr{v};
    return true;
  });
  if (out_of_range) return std::unexpected(NerthError::ParseError("expression reads a column its input does not have"));
  std::string sql = "SELECT " + parser::render::to_sql(rewritten);
  std::shared_ptr<SqlStatement> stmt = TRY(session->prepare(sql));
  Prepared p{session, std::move(stmt), std::move(sql)};
  return CompiledExpression(std::move(p), input_names.size());
}

Result<Value> CompiledExpression::execute(std::span<const Value> values) const {
  if (const auto* t = std::get_if<TrivialExpression>(&executor_)) return t->evaluate(values);
  VANTU_ASSERT(values.size() == input_count_, "Mismatch in number of registers! Got {}, expected {}", values.size(),
               input_count_);
  const Prepared& p = std::get<Prepared>(executor_);
  SqlStatement& st = *p.stmt;
  TRY(st.reset());
  for (size_t i = 0; i < values.size(); ++i) TRY(st.bind(i + 1, values[i]));
  std::optional<Value> result;
  for (;;) {
    auto r = st.step();
    if (!r) {
      (void)st.reset();
      return std::unexpected(std::move(r).error());
    }
    if (*r == StepResult::IO) {
      p.session->run_io();
      continue;
    }
    if (*r == StepResult::Row) {
      if (!result) result = st.column(0);
      continue;
    }
    break;
  }
  (void)st.reset();
  return result ? std::move(*result) : Value::null();
}

std::string CompiledExpression::debug_string() const {
  if (const auto* t = std::get_if<TrivialExpression>(&executor_))
    return fmt::format("CompiledExpression {{ input_count: {}, executor: Trivial({}) }}", input_count_, t->debug_string());
  return fmt::format("CompiledExpression {{ input_count: {}, executor: Compiled({}) }}", input_count_,
                     std::get<Prepared>(executor_).sql);
}

}  // namespace vantu::core::incremental
