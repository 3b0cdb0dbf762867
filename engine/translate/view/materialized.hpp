// Materialized views: CREATE MATERIALIZED VIEW, and the upkeep that keeps every materialized view
// equal to its SELECT after each statement that writes a table it reads.
//
// Storage: the view's rows live in its own table B-tree (key: the view row's row id; record: the
// row's values followed by its weight, 1 for every stored copy). The sqlite_schema row has type
// "view", the view's root page and its CREATE MATERIALIZED VIEW text.
//
// Upkeep: each INSERT, UPDATE or DELETE (including those run by trigger bodies and foreign-key
// actions) that writes a table a materialized view reads is followed, in the same program, by the
// view's upkeep; views reading other materialized views follow the views they read.
//   - A view whose SELECT is one core, or cores joined by UNION ALL, each reading one rowid table
//     straight (no join, grouping, DISTINCT, aggregate, window function or subquery) is kept row
//     by row: Insert and Delete record the rowids the statement writes in the table, and the view
//     row of each (row id: base rowid * cores + core) is deleted and derived again from the table.
//   - Every other view is rebuilt from its SELECT by a sub-program (row ids 1 upwards in the
//     SELECT's order).
// The upkeep is part of the statement, so a failing statement, ROLLBACK and ROLLBACK TO take it
// back with the statement's own changes, and the rows and their row ids are the same after a
// reopen and equal to those of the same view created afresh.
//
// Views kept from recorded changes: a view whose SELECT reads only plain tables, alone or under
// inner JOINs with an ON or USING condition (not CROSS, comma or NATURAL joins), and whose circuit
// compiles, keeps its operators' state in its own table (named after the view,
// with an automatic index on its key) and is filled at CREATE by the engine's population. Every
// statement that writes a table records the row images it removes and writes in the tables such
// views read, and merges them into the views before it ends (so failing statements, ROLLBACK and
// ROLLBACK TO take the views' changes back with the rows). In MVCC journal mode (views made before
// the switch) the changes are recorded through the store's cursors alike, and the views take them
// in through the store's cursors of the statement's transaction. A view keeps the upkeep above
// when it has no state table (it was created before, or its SELECT is one the circuit does not take).
//
// Refusals (ParseError, at CREATE): the constructs the view machinery cannot keep exact or does
// not support (ORDER BY and LIMIT at the top, outer joins, joins without an equality or with a
// non-equality condition, table-valued functions, FILTER, ORDER BY and WITHIN GROUP on aggregates,
// window functions, GLOB, MATCH and REGEXP, row values, non-binary collations, aggregates other
// than COUNT, SUM, TOTAL, AVG, MIN and MAX, other databases, MVCC databases, and calls whose value
// may change between two runs over the same rows: random(), changes(), the clock, ...).
// Runs on the preparing thread; keeps no state between statements.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/translate/translate.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core::schema {
class Schema;
}

namespace vantu::core::view {

Result<TranslateOutcome> translate_create_materialized_view(parser::ast::Stmt::CreateMaterializedView&& stmt,
                                                            Resolver& resolver, ProgramBuilder& program,
                                                            const CompilerConnection& connection);

// The tables (lower-cased names) whose rows `select` reads, at any depth: FROM items, subqueries
// in expressions, CTE bodies and the SELECTs of plain views it names. CTE names are not tables.
std::set<std::string> tables_read_by(const parser::ast::Select& select, const schema::Schema& schema);

// The operator-state table of the view kept from recorded changes, and whether `name` is such a
// view of `schema` (it has that table).
std::string incremental_state_table_name(std::string_view view_name);
bool is_incremental_view(const schema::Schema& schema, std::string_view name);
// Whether the state table of view `view` exists with the version this build writes.
bool has_compatible_dbsp_state_table(const schema::Schema& schema, std::string_view view);
// The name of a state table of `view` written with another version than this build's (a file of
// another build), or none. Such a view is neither read nor kept up: reading it, and writing a
// table it reads, are refused until it is dropped and created again.
std::optional<std::string> incompatible_view_state_table(const schema::Schema& schema, std::string_view view);
// The refusal of reading the materialized view `written` (as the statement names it) when its
// state carries another version; none otherwise.
std::optional<NerthError> incompatible_view_read_refusal(const schema::Schema& schema, std::string_view written);
// The materialized views (lower-cased names, sorted) that read `table`.
std::vector<std::string> get_dependent_materialized_views(const schema::Schema& schema, std::string_view table);
// Calls `refuse` with the dependent views of `table` whose state carries another version, when
// there is any, and returns its error; succeeds otherwise.
Result<void> with_incompatible_dependent_views(const schema::Schema& schema, std::string_view table,
                                               const std::function<NerthError(const std::vector<std::string>&)>& refuse);

// DROP of view `view`: removes its state table (of any version), the table's index and their
// schema rows (nothing when the view has no state table).
Result<void> emit_drop_incremental_state(ProgramBuilder& program, Resolver& resolver, size_t db, std::string_view view);

// The checks a materialized view's SELECT must pass (see the refusals above); `syms` answers for
// the functions extensions registered on the connection.
Result<void> validate_materialized_select(const parser::ast::Select& select, const schema::Schema& schema,
                                          const SymbolTable* syms = nullptr);

// After the statement just compiled into `program` wrote `table` of database `db`: emits the
// rebuild of every materialized view of that database that reads it, directly or through
// another materialized view. Emits nothing when there is none.
Result<void> emit_materialized_view_upkeep(ProgramBuilder& program, Resolver& resolver,
                                           const CompilerConnection& connection, size_t db, std::string_view table);

}  // namespace vantu::core::view
