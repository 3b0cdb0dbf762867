// Expression utilities: value counts of row values, string literal text, parentheses, comparison
// terms, equivalence, constancy and determinism of calls.
#include "engine/translate/expr/utils.hpp"

#include "engine/translate/view/equivalence.hpp"

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/schema/expr_walk.hpp"
#include "engine/schema/index.hpp"
#include "engine/util/numeric_text.hpp"
#include "parser/render/render.hpp"

namespace vantu::core {

namespace ast = parser::ast;
using ast::Operator;

namespace {

NerthError utils_parse_error(std::string text) { return NerthError::ParseError(std::move(text)); }

[[noreturn]] void array_unreachable() {
  VANTU_PANIC("internal error: entered unreachable code: Array and Subscript are desugared into function calls by the parser");
}

Result<size_t> must_be_one(const Expr& e, std::string_view what) {
  size_t n = TRY(expr_vector_size(e));
  if (n != 1) return make_error(utils_parse_error(fmt::format("{} must return 1 value. Got: ({})", what, n)));
  return 1;
}

}  // namespace

const Expr& skip_single_parens(const Expr& e) {
  const Expr* p = &e;
  while (const auto* par = p->get_if<Expr::Parenthesized>()) {
    if (par->exprs.size() != 1) break;
    p = &par->exprs[0];
  }
  return *p;
}

bool and_with_literal_zero(const Expr& lhs, parser::ast::Operator op, const Expr& rhs) {
  if (op != parser::ast::Operator::And) return false;
  const auto is_zero = [](const Expr& e) {
    const auto* lit = skip_single_parens(e).get_if<Expr::Literal>();
    if (!lit || lit->kind != ast::Literal::Kind::Numeric) return false;
    const auto v = parse_numeric_literal(lit->text);
    return v && v->is_integer() && v->as_integer() == 0;
  };
  return is_zero(rhs) || is_zero(lhs);
}

bool is_comparison_operator(Operator op) {
  switch (op) {
    case Operator::Equals:
    case Operator::NotEquals:
    case Operator::Less:
    case Operator::LessEquals:
    case Operator::Greater:
    case Operator::GreaterEquals:
    case Operator::Is:
    case Operator::IsNot:
      return true;
    default:
      return false;
  }
}

std::string operator_text(Operator op) { return parser::render::to_sql(op); }

Result<size_t> expr_vector_size(const Expr& whole) {
  const Expr& e = skip_single_parens(whole);
  if (const auto* par = e.get_if<Expr::Parenthesized>()) return par->exprs.size();
  return std::visit(
      [&](const auto& n) -> Result<size_t> {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Between>) {
          size_t a = TRY(expr_vector_size(*n.lhs));
          size_t b = TRY(expr_vector_size(*n.start));
          size_t c = TRY(expr_vector_size(*n.end));
          if (a != b || a != c)
            return make_error(utils_parse_error(fmt::format(
                "all arguments to BETWEEN must return the same number of values. Got: ({}) BETWEEN ({}) AND ({})", a, b, c)));
          return 1;
        } else if constexpr (std::is_same_v<N, Expr::Binary>) {
          size_t l = TRY(expr_vector_size(*n.lhs));
          size_t r = TRY(expr_vector_size(*n.rhs));
          if (l != r) {
            std::string op = operator_text(n.op);
            return make_error(utils_parse_error(fmt::format(
                "all arguments to binary operator {} must return the same number of values. Got: ({}) {} ({})", op, l, op, r)));
          }
          if (l >= 2 && !is_comparison_operator(n.op)) return make_error(utils_parse_error("row value misused"));
          return 1;
        } else if constexpr (std::is_same_v<N, Expr::Case>) {
          if (n.base) TRY(must_be_one(**n.base, "base expression in CASE"));
          for (const auto& [w, t] : n.when_then_pairs) {
            (void)TRY(must_be_one(w, "when expression in CASE"));
            (void)TRY(must_be_one(t, "then expression in CASE"));
          }
          if (n.else_expr) TRY(must_be_one(**n.else_expr, "else expression in CASE"));
          return 1;
        } else if constexpr (std::is_same_v<N, Expr::Cast>) {
          return must_be_one(*n.expr, "argument to CAST");
        } else if constexpr (std::is_same_v<N, Expr::Collate>) {
          return must_be_one(*n.expr, "argument to COLLATE");
        } else if constexpr (std::is_same_v<N, Expr::FunctionCall>) {
          for (size_t i = 0; i < n.args.size(); ++i) {
            size_t c = TRY(expr_vector_size(n.args[i]));
            if (c != 1)
              return make_error(utils_parse_error(fmt::format("argument {} to function call {} must return 1 value. Got: ({})",
                                                        i + 1, n.name.value, c)));
          }
          return 1;
        } else if constexpr (std::is_same_v<N, Expr::InList>) {
          size_t l = TRY(expr_vector_size(*n.lhs));
          for (const auto& item : n.rhs) {
            size_t c = TRY(expr_vector_size(item));
            if (c != l)
              return make_error(utils_parse_error(fmt::format(
                  "all arguments to IN list must return the same number of values, got: ({}) IN ({})", l, c)));
          }
          return 1;
        } else if constexpr (std::is_same_v<N, Expr::InSelect>) {
          return make_error(utils_parse_error("InSelect is not supported in this position"));
        } else if constexpr (std::is_same_v<N, Expr::InTable>) {
          return make_error(utils_parse_error("InTable is not supported in this position"));
        } else if constexpr (std::is_same_v<N, Expr::Subquery>) {
          return make_error(utils_parse_error("Scalar subquery is not supported in this context"));
        } else if constexpr (std::is_same_v<N, Expr::IsNull>) {
          return must_be_one(*n.expr, "argument to IS NULL");
        } else if constexpr (std::is_same_v<N, Expr::NotNull>) {
          return must_be_one(*n.expr, "argument to NOT NULL");
        } else if constexpr (std::is_same_v<N, Expr::Like>) {
          if (n.op != ast::LikeOperator::Match) TRY(must_be_one(*n.lhs, "left operand of LIKE"));
          TRY(must_be_one(*n.rhs, "right operand of LIKE"));
          return 1;
        } else if constexpr (std::is_same_v<N, Expr::Unary>) {
          size_t c = TRY(expr_vector_size(*n.expr));
          if (c != 1)
            return make_error(utils_parse_error(fmt::format("argument to unary operator {} must return 1 value. Got: ({})",
                                                      parser::render::to_sql(n.op), c)));
          return 1;
        } else if constexpr (std::is_same_v<N, Expr::SubqueryResult>) {
          if (const auto* rv = n.query_type.template get_if<ast::SubqueryType::RowValue>()) return rv->num_regs;
          return 1;
        } else if constexpr (std::is_same_v<N, Expr::Array> || std::is_same_v<N, Expr::Subscript>) {
          array_unreachable();
        } else {
          return 1;
        }
      },
      e.node);
}

std::string sanitize_string(std::string_view quoted) {
  VANTU_ASSERT(quoted.size() >= 2, "string literal without its quotes");
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  // Without a quote inside there is no doubled quote to fold: the text is taken whole.
  if (inner.find('\'') == std::string_view::npos) return std::string(inner);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
  }
  return out;
}

Result<std::pair<Expr, size_t>> unwrap_parens_owned(Expr e) {
  size_t levels = 0;
  while (auto* par = e.get_if<Expr::Parenthesized>()) {
    if (par->exprs.size() != 1) return make_error(utils_parse_error("expected single expression in parentheses"));
    Expr inner = std::move(par->exprs[0]);
    e = std::move(inner);
    ++levels;
  }
  return std::pair<Expr, size_t>{std::move(e), levels};
}

Result<std::optional<BinaryComponents>> as_binary_components(const Expr& whole) {
  const Expr& e = skip_single_parens(whole);
  if (const auto* b = e.get_if<Expr::Binary>()) {
    if (!is_comparison_operator(b->op)) return std::optional<BinaryComponents>{};
    if (TRY(expr_vector_size(*b->lhs)) > 1) return std::optional<BinaryComponents>{};
    if (TRY(expr_vector_size(*b->rhs)) > 1) return std::optional<BinaryComponents>{};
    return std::optional<BinaryComponents>{BinaryComponents{b->lhs.get(), b->op, false, b->rhs.get()}};
  }
  if (const auto* l = e.get_if<Expr::Like>())
    return std::optional<BinaryComponents>{BinaryComponents{l->lhs.get(), std::nullopt, l->not_, l->rhs.get()}};
  return std::optional<BinaryComponents>{};
}

bool function_is_nondeterministic(std::string_view name, size_t argc) {
  schema::SchemaFunctionInfo info = schema::schema_function_info(name, argc);
  return !info.known || info.aggregate || info.window_only || !info.deterministic || info.datetime;
}

namespace {

bool call_is_nondeterministic(const Expr::FunctionCall& f) {
  schema::SchemaFunctionInfo info = schema::schema_function_info(f.name.value, f.args.size());
  if (!info.known || info.aggregate || info.window_only || f.filter_over.over_clause) return true;
  // Only the clock-reading words depend on their arguments; the others are as the table says.
  if (!info.datetime) return !info.deterministic;
  return !schema::is_deterministic_schema_function_call(f.name.value, f.args);
}

}  // namespace

bool expr_contains_nondeterministic_call(const Expr& e) {
  if (const auto* f = e.get_if<Expr::FunctionCall>()) {
    if (call_is_nondeterministic(*f)) return true;
  } else if (e.is<Expr::FunctionCallStar>()) {
    return true;
  } else if (e.is<Expr::Subquery>() || e.is<Expr::Exists>() || e.is<Expr::InSelect>() || e.is<Expr::SubqueryResult>()) {
    return true;  // not examined: treated as changing
  }
  bool found = false;
  schema::for_each_child(e, [&](const Expr& c) { found = found || expr_contains_nondeterministic_call(c); });
  return found;
}


bool exprs_are_equivalent(const Expr& a, const Expr& b) { return expressions_equivalent(a, b, AggregateCalls::Distinct); }

bool expr_is_constant(const Expr& e) {
  bool constant = std::visit(
      [&](const auto& n) -> bool {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Literal> || std::is_same_v<N, Expr::Variable>) {
          return true;
        } else if constexpr (std::is_same_v<N, Expr::FunctionCall>) {
          return true;  // when every argument is and the call is deterministic
        } else if constexpr (std::is_same_v<N, Expr::Between> || std::is_same_v<N, Expr::Binary> ||
                             std::is_same_v<N, Expr::Case> || std::is_same_v<N, Expr::Cast> ||
                             std::is_same_v<N, Expr::Collate> || std::is_same_v<N, Expr::IsNull> ||
                             std::is_same_v<N, Expr::NotNull> || std::is_same_v<N, Expr::Unary> ||
                             std::is_same_v<N, Expr::InList> || std::is_same_v<N, Expr::Like> ||
                             std::is_same_v<N, Expr::Parenthesized>) {
          return true;  // when every operand is
        } else {
          return false;
        }
      },
      e.node);
  if (!constant) return false;
  bool all = true;
  schema::for_each_child(e, [&](const Expr& c) { all = all && expr_is_constant(c); });
  if (!all) return false;
  // The arguments first: a call over a column is told apart without looking its name up.
  if (const auto* f = e.get_if<Expr::FunctionCall>()) return !call_is_nondeterministic(*f);
  return true;
}

}  // namespace vantu::core
