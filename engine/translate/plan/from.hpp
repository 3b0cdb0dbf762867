// FROM clause and WITH clause planning: the tables, views, subqueries and common table expressions
// of one SELECT core become the joined tables of its TableReferences, in FROM order, with their
// join information; join conditions become WHERE terms (outer-join terms tagged with their table).
// A WITH clause becomes CTE definitions, planned where FROM names them and, when expressions of the
// query hold subqueries, also as outer query references those subqueries can see.
//
// Invariants:
//   1. Every joined table takes a fresh internal id from the builder; ids are never reused.
//   2. The builder's list of CTE names being defined grows by one entry around each CTE body and
//      shrinks afterwards, also on failure; it is empty while a view is expanded.
//   3. A view's body sees neither the tables nor the CTEs of the query that names it.
// Runs on the compiling thread; schema snapshots are only read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core {
class Resolver;
struct CompilerConnection;
}  // namespace vantu::core

namespace vantu::core::plan {

// One CTE of a WITH clause while its query is planned.
struct CteDefinition {
  std::string name;  // lower case
  parser::ast::Select select;
  std::vector<std::string> explicit_columns;  // lower case
  size_t cte_id = 0;
  std::vector<size_t> dependencies;  // earlier definitions the body reads, ascending
  bool materialize_hint = false;
};

Result<void> parse_from(std::optional<parser::ast::FromClause> from, Resolver& resolver, ProgramBuilder& builder,
                        std::optional<parser::ast::With> with, bool has_subquery, std::vector<WhereTerm>& where,
                        std::vector<Expr>& vtab_predicates, TableReferences& tables,
                        const CompilerConnection& connection);

// Binds the table-valued-function predicates and appends them to the WHERE terms.
Result<void> append_vtab_predicates_to_where_clause(std::vector<Expr>& predicates, TableReferences& tables,
                                                    const std::vector<ResultSetColumn>& result_columns,
                                                    std::vector<WhereTerm>& where, Resolver& resolver);

// The CTE definitions of a WITH clause (recursive clauses and duplicate names refused).
Result<std::vector<CteDefinition>> build_cte_definitions(parser::ast::With with, ProgramBuilder& builder);
Result<JoinedTable> plan_cte(size_t index, const std::vector<CteDefinition>& definitions,
                             const std::vector<OuterQueryReference>& refs, Resolver& resolver, ProgramBuilder& builder,
                             const CompilerConnection& connection, bool check_explicit_columns);
std::vector<OuterQueryReference> base_outer_refs_for_cte_planning(const std::vector<OuterQueryReference>& refs,
                                                                  const std::vector<CteDefinition>& definitions);
// The WITH clause of a VALUES core, DELETE or INSERT: every CTE planned at once as an outer
// query reference.
Result<void> plan_ctes_as_outer_refs(parser::ast::With with, Resolver& resolver, ProgramBuilder& builder,
                                     TableReferences& tables, const CompilerConnection& connection);

// The lower-cased table names a SELECT reads in FROM items, at any depth of subqueries.
void collect_from_clause_table_refs(const parser::ast::Select& select, std::vector<std::string>& out);

}  // namespace vantu::core::plan
