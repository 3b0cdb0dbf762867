// Index-method access: a SELECT shaped like one of the patterns an index method declares is
// answered through the method. Patterns are SELECTs whose expressions hold numbered parameters;
// matching captures, for each parameter, the query's expression in its place (expression
// templates), and a match becomes the table's IndexMethodQuery operation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/optimizer/constraints.hpp"
#include "engine/translate/plan/plan.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {
class Resolver;
}

namespace vantu::core::optimizer {

// Parameter number -> the query expression captured for it.
using Captures = std::map<int32_t, plan::Expr>;

// ---- Expression templates ----------------------------------------------------------------------

std::optional<Captures> try_capture_parameters(const plan::Expr& templ, const plan::Expr& expr);
// The leading column arguments of a full-text function call (its name compared lower-cased):
// fts_match and fts_score take the query last, fts_highlight the two tags and the query; 0 for any
// other expression. Templates with column arguments capture column-agnostically.
size_t count_fts_column_args(const plan::Expr& e);
// The first `k` arguments of a call are column arguments matched in any order.
std::optional<Captures> try_capture_parameters_column_agnostic(const plan::Expr& templ, const plan::Expr& expr, size_t k);
std::optional<plan::Expr> try_substitute_parameters(const plan::Expr& templ, const Captures& captures);
// Binds the bare identifiers of `expr` to `table`: an alias of `result_columns` becomes a copy of
// its expression, a column name a column reference, a rowid name a rowid reference.
Result<void> simple_bind_expr(const plan::JoinedTable& table, const std::vector<parser::ast::ResultColumn>& result_columns,
                              plan::Expr& expr);

// ---- Matching ----------------------------------------------------------------------------------

struct PatternMatch {
  std::optional<size_t> where_term;
  std::vector<parser::ast::ResultColumn> result_columns;  // bound
  Captures parameters;
  size_t pattern_idx = 0;
  bool covers_order_by = false;
  bool covers_limit = false;
};

// Matches a single-table query (its WHERE terms, ORDER BY, LIMIT and OFFSET) against a pattern.
std::optional<PatternMatch> try_match_index_method_pattern(const parser::ast::Select& pattern, const plan::JoinedTable& table,
                                                           const std::vector<plan::WhereTerm>& where,
                                                           const std::vector<plan::OrderByTerm>& order_by,
                                                           const plan::Expr* limit, const plan::Expr* offset,
                                                           size_t pattern_idx);
// The captured expressions by ascending parameter number.
std::vector<plan::Expr> sorted_arguments_from_parameters(const Captures& captures);

// A table of a join that one of its index methods can read instead: found before the join-order
// search, taken by it at a place where it is cheaper than the table's other access and every table
// its arguments read is already in an outer loop. The method's rows still pass the query's other
// terms, ORDER BY and LIMIT, which stay in place.
struct IndexMethodCandidate {
  size_t table = 0;
  std::shared_ptr<const schema::Index> index;
  size_t pattern_idx = 0;
  std::vector<plan::Expr> arguments;
  std::optional<size_t> where_term;  // the term the method answers
  uint64_t argument_tables = 0;      // the block's tables the arguments read, one bit per position
  // (cost of one query, rows it gives) as the method estimates them for the table's rows; none:
  // the method gave no estimate, and the candidate is not taken.
  std::optional<std::pair<double, uint64_t>> estimate;
  // The pattern's bound result columns and the match's captures: what a result column or ORDER BY
  // term must compute to read the method's output instead.
  std::vector<parser::ast::ResultColumn> result_columns;
  Captures parameters;

  plan::IndexMethodQuery to_query() const;
};

// The operation of a candidate the join-order search took: its query, with the block's result
// columns and ORDER BY terms that the pattern computes rewritten to read the method's output.
plan::IndexMethodQuery take_index_method_candidate(plan::SelectPlan& plan, const IndexMethodCandidate& c);

// Per joined table, its first candidate (none for a table with an index hint); an empty list when
// no table can have one (a single table, a grouped block, a FULL OUTER JOIN). `base_rows`: the
// optimizer's row estimate of each table; `lists`: the tables' `table_index_lists`.
Result<std::vector<std::shared_ptr<const IndexMethodCandidate>>> index_method_candidates(
    const plan::SelectPlan& plan, TableIndexLists lists, const std::vector<double>& base_rows);

// A single-table SELECT answered by one of its table's index methods: the table's operation
// becomes the method's query, the result columns the pattern supplies read the method's output,
// and an ORDER BY the pattern covers is dropped. Answers whether the plan was changed. `lists`:
// the tables' `table_index_lists`.
Result<bool> try_index_method_access(plan::SelectPlan& plan, TableIndexLists lists);

}  // namespace vantu::core::optimizer

namespace vantu::core {
class ProgramBuilder;
}

namespace vantu::core::optimizer {

// The loop head of an index-method query: the pattern index and the arguments into consecutive
// registers, IndexMethodQuery (to `loop_end` when there is no row), then, when the table itself is
// read, its cursor placed on the method's row (a row gone from the table goes to `next`).
Result<void> emit_index_method_query_open(ProgramBuilder& program, const plan::TableReferences& tables,
                                          Resolver& resolver, const plan::IndexMethodQuery& q, const plan::CursorPair& cursors,
                                          uint32_t db, BranchOffset loop_start, BranchOffset loop_end, BranchOffset next);

}  // namespace vantu::core::optimizer
