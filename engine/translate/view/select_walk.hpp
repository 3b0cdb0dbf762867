// The walk over every expression of a SELECT statement, at every nesting level (common table
// expressions, compound members, FROM subqueries and joins, subqueries inside expressions, window
// definitions), and the checks a view's SELECT must pass before it is stored or loaded.
//
// Invariants:
//   1. Each expression tree is walked pre-order by walk_expr; the SELECTs of EXISTS, scalar and IN
//      subqueries are walked whole after their node is shown to the visitor.
//   2. Nested SELECTs are bounded by the planner's depth limit (kMaxPlanningDepth): deeper nesting
//      is refused as "statement too complex", never a stack overflow.
//   3. The first visitor error ends the whole walk and is returned unchanged.
// Pure functions of the tree they are given; the tree is never changed.
#pragma once

#include <functional>
#include <optional>

#include "engine/error.hpp"
#include "engine/translate/plan/walk.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {
class Resolver;
}

namespace vantu::core::view {

using ExprVisitor = std::function<Result<WalkControl>(const parser::ast::Expr&)>;

Result<void> walk_select_expressions_inner(const parser::ast::Select& select, const ExprVisitor& visit);
Result<void> walk_one_select_expressions(const parser::ast::OneSelect& core, const ExprVisitor& visit);
Result<void> walk_from_clause_expressions(const parser::ast::FromClause& from, const ExprVisitor& visit);
Result<void> walk_select_table_expressions(const parser::ast::SelectTable& item, const ExprVisitor& visit);
Result<void> walk_expr_with_subqueries(const parser::ast::Expr& expr, const ExprVisitor& visit);

// Refuses what the compiler cannot yet store in a view: an ORDER BY inside an aggregate call.
Result<void> validate_select_for_unsupported_features(const parser::ast::Select& select);

// The whole check of a view's SELECT: the unsupported features, then every qualified table
// reference (FROM items and expression subqueries at any depth) must name the view's own database:
// `view_schema` when the view's name is qualified, else main.
Result<void> validate_select_for_views(const parser::ast::Select& select,
                                       const std::optional<parser::ast::Name>& view_schema);

// Whether `expr` (its subqueries included) calls a non-deterministic scalar function.
Result<bool> expr_contains_nondeterministic_scalar_function(const parser::ast::Expr& expr, const Resolver& resolver);

}  // namespace vantu::core::view
