// The expression side of the circuit compiler: logical expressions back to syntax trees over input
// positions, compiled expressions for projections, filter predicates with SQL's comparison
// affinities, and the rewrite of filter conditions that need computed columns.
//
// A filter condition the predicate form cannot test directly (b + 1 > 2, a IS NULL, b LIKE 'x%')
// has each such part computed into its own temporary column first: the first one is named
// `__temp_filter_expr`, further ones `__temp_filter_expr_1`, `__temp_filter_expr_2`, ...; a
// comparison with a computed operand keeps its operator and tests the temporary column, any other
// computed part is tested as the temporary column being 1 (a part that is not a yes/no test is
// computed as CASE WHEN part THEN 1 ELSE 0 END, so that every true value passes, as in SQL).
//
// Pure functions over immutable plans; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/incremental/expr_compiler.hpp"
#include "engine/incremental/filter_operator.hpp"
#include "engine/translate/logical/logical.hpp"
#include "engine/vdbe/affinity.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core::incremental {

inline constexpr std::string_view kTempFilterColumn = "__temp_filter_expr";

// The name of the i-th temporary filter column (0: `__temp_filter_expr`).
std::string temp_filter_column_name(size_t i);

// The affinity each output column of a plan brings to comparisons, as SQL gives it: a table
// column's declared affinity (BLOB included: it is not "none"), passed on through plain column
// references and grouping keys; CAST's type affinity; none for every other computed value.
std::vector<std::optional<Affinity>> plan_column_affinities(const logical::LogicalPlan& plan);

// The affinity an expression brings to a comparison: a column's, a CAST's type affinity, else none.
std::optional<Affinity> expression_affinity(const logical::LogicalExpr& e, const logical::LogicalSchema& schema,
                                            std::span<const std::optional<Affinity>> affinities);

// The affinity SQL applies to both sides of an equality of values bringing `left` and `right`:
// Numeric when either is numeric, Text when one is TEXT and the other none, else Blob (no change).
Affinity comparison_affinity(std::optional<Affinity> left, std::optional<Affinity> right);

// The expression as a syntax tree whose column references are input positions (Register). Refuses
// what a compiled expression could not evaluate exactly. A compiled expression reads plain values,
// so the conversions SQL applies to the operands of a comparison (=, <, IS, IN, BETWEEN, ...) are
// settled here from the columns' `affinities` (one per schema column; empty when unknown): a
// literal operand is converted in advance, an operand that already has the comparison's affinity
// needs nothing, and any other operand that SQL would convert is refused.
Result<parser::ast::Expr> logical_to_ast_expr_with_schema(const logical::LogicalExpr& expr,
                                                          const logical::LogicalSchema& schema,
                                                          std::span<const std::optional<Affinity>> affinities = {});

// A compiled expression over rows of `schema`, with the alias an Alias node gave it.
Result<std::pair<CompiledExpression, std::optional<std::string>>> compile_expression(
    const logical::LogicalExpr& expr, const logical::LogicalSchema& schema,
    std::span<const std::optional<Affinity>> affinities = {});
// As compile_expression, for a syntax tree already over input positions.
Result<CompiledExpression> compile_ast_expression(const parser::ast::Expr& expr, const logical::LogicalSchema& schema);

// Whether a condition needs computed columns before the filter operator can test it.
bool predicate_needs_projection(const logical::LogicalExpr& expr);

// The parts of a condition to compute into temporary columns (each as the expression to compute)
// and the condition rewritten to test those columns.
struct FilterRewrite {
  std::vector<logical::LogicalExpr> computed;
  // Parts that are no yes/no test and must be computed as CASE WHEN part THEN 1 ELSE 0 END.
  std::vector<bool> as_truth_value;
  logical::LogicalExpr predicate;
};
FilterRewrite replace_complex_with_temp(const logical::LogicalExpr& expr);

// The predicate of a condition over rows of `schema`, whose columns bring `affinities` (one per
// column) to the comparisons.
Result<FilterPredicate> compile_filter_predicate(const logical::LogicalExpr& expr, const logical::LogicalSchema& schema,
                                                 std::span<const std::optional<Affinity>> affinities);

}  // namespace vantu::core::incremental
