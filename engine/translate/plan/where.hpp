// WHERE terms and evaluation placement: splitting a condition into AND-conjunct terms, the BETWEEN
// rewrite, the loop at which a term, an expression or a nested plan can first be evaluated, the
// FROM tables an expression touches, outer-scope dependency of nested plans, row-id names and the
// binding of WHERE, LIMIT and OFFSET.
//
// Invariants:
//   1. Terms keep the left-to-right order of their conjuncts in the SQL text; new terms start with
//      from_outer_join absent and consumed false.
//   2. Placements combine by maximum in placement order (EvalAt's explicit comparison), never by
//      the declaration order of its kinds.
// Pure functions over the plan parts they are given.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core {
class Resolver;
}

namespace vantu::core::plan {

// Appends the leaves of the AND tree of `expr` (copies), left to right; one-element parentheses
// around ANDs are looked through, anything else is kept whole.
void break_predicate_at_and_boundaries(const Expr& expr, std::vector<WhereTerm>& out);
void break_predicate_at_and_boundaries(const Expr& expr, std::vector<Expr>& out);

// Rewrites every BETWEEN in `expr`: a BETWEEN s AND e becomes a >= s AND a <= e (NOT BETWEEN:
// a < s OR a > e). Only done when `a` may be read twice with the same result (a column, row id,
// literal or parameter, possibly parenthesised or with COLLATE); any other BETWEEN is left whole so
// that its left side is evaluated once.
void rewrite_between_exprs(Expr& expr);

// Where a term (or an expression) can first be evaluated in the given join order.
Result<EvalAt> determine_where_to_eval_term(const WhereTerm& term, const std::vector<JoinOrderMember>& join_order,
                                            const std::vector<NonFromClauseSubquery>& subqueries,
                                            const TableReferences* tables);
Result<EvalAt> determine_where_to_eval_expr(const Expr& expr, const std::vector<JoinOrderMember>& join_order,
                                            const std::vector<NonFromClauseSubquery>& subqueries,
                                            const TableReferences* tables);

// The FROM positions (joined_tables indexes) of the tables the expression reads.
Result<BitSet> table_mask_from_expr(const Expr& expr, const TableReferences& tables,
                                    const std::vector<NonFromClauseSubquery>& subqueries);

// A row-id expression for "rowid", "_rowid_" or "oid" (any ASCII case) of `table`; none for any
// other name. With `joined_table_count` given, a row-id name is refused unless exactly one table is
// joined ("ROWID is ambiguous").
Result<std::optional<Expr>> parse_row_id(std::string_view name, TableInternalId table,
                                         std::optional<size_t> joined_table_count);

// Where, in the enclosing query's loops, a nested plan can first run.
Result<EvalAt> eval_at_for_plan(const Plan& plan, const std::vector<JoinOrderMember>& join_order,
                                const TableReferences* tables);
Result<EvalAt> eval_at_for_select_plan(const SelectPlan& plan, const std::vector<JoinOrderMember>& join_order,
                                       const TableReferences* tables);

// Whether some reference at any depth names a table declared neither by the plan nor by a query
// nested between it and the reference.
bool plan_has_outer_scope_dependency(const Plan& plan);
bool select_plan_has_outer_scope_dependency_with_tables(const SelectPlan& plan, std::vector<TableInternalId>& visible);

// Splits the WHERE clause into terms appended to `terms`, binding each (TableColumnsFirst) and
// rewriting its BETWEENs; a term that became an AND is split again in place.
Result<void> parse_where(std::optional<Expr> where, TableReferences& tables,
                         const std::vector<ResultSetColumn>* result_columns, std::vector<WhereTerm>& terms,
                         Resolver& resolver);
// Binds LIMIT and OFFSET with no table references (a bare name is an unknown column).
Result<std::pair<Box<Expr>, std::optional<Box<Expr>>>> parse_limit(parser::ast::Limit limit, Resolver& resolver);

}  // namespace vantu::core::plan
