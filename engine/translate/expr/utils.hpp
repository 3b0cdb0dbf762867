// Small services over bound expressions that the expression translators share: how many values an
// expression yields (with the checks that refuse row values where one value is needed), the text of
// a quoted string literal, unwrapping parentheses, splitting a comparison or LIKE term, structural
// equivalence of two expressions, and whether an expression is constant or calls a function whose
// result may change between calls.
//
// Pure functions over the syntax tree; no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/error.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {

using parser::ast::Expr;

// The number of values `e` yields: 1 for a scalar, the element count of a parenthesized list of
// several elements, the register count of a row-value subquery result. ParseError for row values
// where one value is required.
Result<size_t> expr_vector_size(const Expr& e);

// The text of a string literal as the parser delivered it (with its quotes): quotes dropped and
// doubled single quotes undoubled.
std::string sanitize_string(std::string_view quoted);

// The innermost expression under parentheses holding exactly one element, and the number of levels
// removed. "expected single expression in parentheses" for an empty or multi-element list.
Result<std::pair<Expr, size_t>> unwrap_parens_owned(Expr e);

// Looks through parentheses that hold exactly one element.
const Expr& skip_single_parens(const Expr& e);

// An AND with an operand written as the integer literal 0 (in parentheses or not: "x AND 0",
// "(0) AND x", not "-0", "0.0" or FALSE): it is the integer 0 and neither operand is evaluated, so
// an operand that would fail (a malformed LIKE escape, say) never runs.
bool and_with_literal_zero(const Expr& lhs, parser::ast::Operator op, const Expr& rhs);

// A comparison (of scalars) or a LIKE-family term split into its parts.
struct BinaryComponents {
  const Expr* lhs = nullptr;
  // A comparison operator, or none for the LIKE kind.
  std::optional<parser::ast::Operator> op;
  bool like_not = false;
  const Expr* rhs = nullptr;
};
Result<std::optional<BinaryComponents>> as_binary_components(const Expr& e);

bool is_comparison_operator(parser::ast::Operator op);
// The operator as SQL writes it ("=", "!=", "IS NOT", ...).
std::string operator_text(parser::ast::Operator op);

// Whether a call of `name` with `argc` arguments may give different results for the same
// arguments (random(), the clock, connection state), or is unknown. Unknown calls count as
// non-deterministic so that they are never merged or hoisted.
bool function_is_nondeterministic(std::string_view name, size_t argc);

// Whether the expression or any subexpression calls a non-deterministic or unknown function.
bool expr_contains_nondeterministic_call(const Expr& e);

// Structural equality of two expressions that looks through single parentheses and accepts swapped
// operands of commutative operators. Only expressions whose value cannot change between two
// evaluations are ever equivalent: a call of a non-deterministic or unknown function, a parameter, a
// RAISE or a subquery is equivalent to nothing. Comparisons commute only when neither side carries
// a COLLATE, since the left side's collation is the one used.
bool exprs_are_equivalent(const Expr& a, const Expr& b);

// Whether the expression depends on nothing that changes while one program runs (no column,
// rowid, register, identifier, subquery or non-deterministic call), so that it may run once in the
// program's prologue.
bool expr_is_constant(const Expr& e);

}  // namespace vantu::core
