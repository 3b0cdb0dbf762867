// SELECT planning and the SELECT translation driver: one SELECT core (or VALUES list) becomes a
// SelectPlan; a SELECT statement becomes a Plan (one core, or a compound with its ORDER BY, LIMIT
// and OFFSET), which is optimized and handed to program emission.
//
// Invariants:
//   1. Planning is one pass; the first refusal ends it and nothing of the plan survives.
//   2. Nested planning (views, FROM subqueries, CTEs, expression subqueries) is bounded: deeper
//      than kMaxPlanningDepth nested SELECTs is refused as "statement too complex".
// Runs on the compiling thread; plans belong to the one compilation.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core {
class Resolver;
struct CompilerConnection;
struct TranslateOutcome;
}  // namespace vantu::core

namespace vantu::core::plan {

inline constexpr size_t kMaxPlanningDepth = 128;
inline constexpr size_t kMaxResultColumns = 2000;

Result<Plan> prepare_select_plan(parser::ast::Select&& select, Resolver& resolver, ProgramBuilder& builder,
                                 const std::vector<OuterQueryReference>& outer_refs,
                                 const QueryDestination& destination, const CompilerConnection& connection);

Result<SelectPlan> prepare_one_select_plan(parser::ast::OneSelect core, Resolver& resolver, ProgramBuilder& builder,
                                           std::optional<parser::ast::Limit> limit,
                                           std::vector<parser::ast::SortedColumn> order_by,
                                           std::optional<parser::ast::With> with,
                                           const std::vector<OuterQueryReference>& outer_refs,
                                           const QueryDestination& destination, const CompilerConnection& connection);

// Splits, checks and binds HAVING; aggregates found in it join `aggregates`.
Result<std::vector<Expr>> process_having_clause(const Expr& having, TableReferences& tables,
                                                const std::vector<ResultSetColumn>& result_columns,
                                                Resolver& resolver, std::vector<Aggregate>& aggregates);
// Replaces a result-column number in GROUP BY or ORDER BY by a copy of that result column. An AND
// with an integer 0 operand is the integer 0, as SQLite folds it, and so a column number out of
// range (reported as "1st", as every out-of-range number of these clauses is).
Result<void> replace_column_number_with_copy_of_column_expr(Expr& expr, const std::vector<ResultSetColumn>& columns,
                                                            const char* clause);

// Compiles a SELECT statement into the builder; the number of result columns.
Result<size_t> translate_select(parser::ast::Select&& select, Resolver& resolver, ProgramBuilder& builder,
                                const QueryDestination& destination, const CompilerConnection& connection);
// The statement translator of SELECT for the compiler's dispatch table: rows to the caller.
Result<TranslateOutcome> translate_select_statement(parser::ast::Stmt&& stmt, Resolver& resolver,
                                                   ProgramBuilder& builder, const CompilerConnection& connection,
                                                   std::string_view input);
// Optimizes and emits a plan; the number of result columns.
Result<size_t> emit_select_plan(Plan plan, Resolver& resolver, ProgramBuilder& builder,
                                const CompilerConnection& connection);

// The optimizer that is always correct: FROM order, full scans of every table, no WHERE term
// consumed (every ORDER BY is sorted by the emitter); FULL OUTER JOIN refused.
Result<void> optimize_plan_stand_in(ProgramBuilder& builder, Plan& plan, Resolver& resolver);
// Which optimizer emit_select_plan runs: the query optimizer, or the stand-in that differential
// tests keep as the oracle of its results.
enum class OptimizerChoice : uint8_t { StandIn, Optimizer };
inline std::atomic<OptimizerChoice> optimizer_choice{OptimizerChoice::Optimizer};
// The optimizer optimizer_choice names.
Result<void> optimize_plan_chosen(ProgramBuilder& builder, Plan& plan, Resolver& resolver);

// Program emission of an optimized SELECT or compound plan (defined by the SELECT emitters).
Result<void> emit_program(const CompilerConnection& connection, Resolver& resolver, ProgramBuilder& builder,
                          Plan plan);

// The first virtual table of the plan that may not be read inside a trigger body.
std::optional<std::string> plan_first_virtual_table_name(const Plan& plan);

// Builder capacity estimates.
size_t count_required_cursors_for_simple_select(const SelectPlan& plan);
size_t count_required_cursors_for_simple_or_compound_select(const Plan& plan);
size_t estimate_num_instructions_for_simple_or_compound_select(const Plan& plan);
size_t estimate_num_labels_for_simple_or_compound_select(const Plan& plan);

}  // namespace vantu::core::plan
