// IncrementalView: one materialized view held in memory: its SELECT, the circuit compiled from it,
// the base tables it reads, and what it needs to fill itself from them (view.cpp: creation and the
// analysis of the statement; view_commit.cpp: merge_delta, the circuit's commit into the view's
// B-tree; view_populate.cpp: population).
//
// Analysis at creation: every plain table named by a FROM item (CTE bodies and compound arms
// included; subqueries not searched) is looked up in the schema and known by the schema's name for
// it; aliases and the text naming each table in a query are recorded; for each analysed SELECT
// core every known table gets one entry in `table_conditions`: the part of that core's WHERE
// clause that tests this table alone, or an empty entry (every row may be needed; always so in a
// core that joins tables, whose join keeps every row it is given). Population restricts its
// per-table queries with these, so that a fresh build keeps the same operator state as upkeep.
//
// merge_delta (the circuit's CommitState):
//   Init --open state cursors--> CommitOperators --root delta--> UpdateView --all rows--> Init
//   UpdateView, per row id:    GetRecord --> Insert{final_weight} --> Done
//                              GetRecord --> Delete --> Done      (stored + changes < 1)
//                              GetRecord --> Done                 (absent, changes < 1)
// The root delta is consolidated first and, for one row id, withdrawals are applied before
// additions, so an old image and its replacement under the same row id end as the new image. The
// changes of one row id are applied in order to the row GetRecord read, in memory, and what they
// leave is written once: a replaced image is one rewrite, not a delete and an insert.
//
// populate_from_table (PopulateState):
//   Start --queries--> ProcessingAllTables{i} --prepare--> ProcessingOneTable{i, stmt, pending row}
//   ProcessingOneTable --statement done--> ProcessingAllTables{i+1} ... ProcessingAllTables{n}
//   --one run over no changes--> Done
//
// Invariants:
//   1. A view row is stored while its weight is at least 1; its record is the row's values
//      followed by the weight.
//   2. A call answering pending I/O keeps its machine where it stopped; the caller repeats the call
//      with the same arguments. A call that failed leaves its machine behind, and the next call
//      starts afresh with its own changes, never finishing the failed one's.
// The object is shared by the connections of a database behind a mutex that callers hold around
// populate_from_table, merge_delta and execute_with_uncommitted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/incremental/circuit.hpp"
#include "engine/incremental/sql_session.hpp"
#include "engine/schema/column.hpp"
#include "engine/types/io_result.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {
namespace schema {
class Schema;
struct BTreeTable;
}  // namespace schema
}  // namespace vantu::core

namespace vantu::core::incremental {

namespace ast = parser::ast;

using TableHandle = std::shared_ptr<const schema::BTreeTable>;
// Per table name, one entry per analysed SELECT core: the condition on that table alone, or none.
using TableConditions = std::map<std::string, std::vector<std::optional<ast::Expr>>>;

// The working maps of the analysis: tables by the schema's name for them; aliases and qualified
// names as written.
struct ViewTableMaps {
  std::map<std::string, TableHandle> tables;              // table name -> table
  std::map<std::string, std::string> aliases;             // alias -> table name
  std::map<std::string, std::string> qualified_names;     // table name -> "db.table" or "table"
  TableConditions conditions;
};

// Progress of the view's population.
struct PopulateState {
  struct Start {};
  struct ProcessingAllTables {
    std::vector<std::string> queries;
    size_t current_idx = 0;
  };
  struct PendingRow {
    int64_t rowid;
    std::vector<Value> values;
  };
  struct ProcessingOneTable {
    std::vector<std::string> queries;
    size_t current_idx = 0;
    std::shared_ptr<SqlStatement> stmt;
    uint64_t rows_processed = 0;
    std::optional<PendingRow> pending_row;
  };
  struct Done {};
  using State = std::variant<Start, ProcessingAllTables, ProcessingOneTable, Done>;
  State state;

  // Start, Done, ProcessingAllTables { current_idx: 1, num_queries: 2 }, ...
  std::string debug_string() const;
};

class IncrementalView {
 public:
  // From the stored text of a CREATE MATERIALIZED VIEW statement (the first command only).
  static Result<std::unique_ptr<IncrementalView>> from_sql(std::string_view sql, const schema::Schema& schema,
                                                           int64_t main_data_root, int64_t internal_state_root,
                                                           int64_t internal_state_index_root);
  static Result<std::unique_ptr<IncrementalView>> from_stmt(const ast::QualifiedName& view_name,
                                                            const ast::Select& select, const schema::Schema& schema,
                                                            int64_t main_data_root, int64_t internal_state_root,
                                                            int64_t internal_state_index_root);
  // Builds the plan and the circuit over the analysed statement.
  static Result<std::unique_ptr<IncrementalView>> create(std::string name, ast::Select select,
                                                         std::vector<TableHandle> referenced_tables,
                                                         std::map<std::string, std::string> table_aliases,
                                                         std::map<std::string, std::string> qualified_table_names,
                                                         TableConditions table_conditions,
                                                         std::vector<schema::Column> column_schema,
                                                         const schema::Schema& schema, int64_t main_data_root,
                                                         int64_t internal_state_root,
                                                         int64_t internal_state_index_root);

  // ---- analysis (used at creation; unqualify_expression also by population) ----
  static Result<void> extract_all_tables_inner(const ast::Select& select, const schema::Schema& schema,
                                               ViewTableMaps& maps, const std::set<std::string>& cte_names);
  static Result<void> extract_one_statement(const ast::OneSelect& core, const schema::Schema& schema,
                                            ViewTableMaps& maps, const std::set<std::string>& cte_names);
  static Result<void> process_table_reference(const ast::QualifiedName& name, const std::optional<ast::As>& alias,
                                              const schema::Schema& schema, ViewTableMaps& maps,
                                              const std::set<std::string>& cte_names);
  static std::optional<ast::Expr> extract_conditions_for_table(const ast::Expr& expr, const std::string& table,
                                                               const std::map<std::string, std::string>& aliases,
                                                               const std::vector<std::string>& all_tables,
                                                               const schema::Schema& schema);
  static void collect_tables_in_expr(const ast::Expr& expr, const std::map<std::string, std::string>& aliases,
                                     const std::vector<std::string>& all_tables, const schema::Schema& schema,
                                     std::vector<std::string>& out);
  static bool is_simple_comparison(const ast::Expr& expr);
  static ast::Expr unqualify_expression(const ast::Expr& expr, const std::string& table,
                                        const std::map<std::string, std::string>& aliases);

  // ---- commit ----
  // Runs the changes (base-table name -> delta) through the circuit with the operators' commit and
  // adds the resulting view rows' weights into the view's B-tree. After pending I/O call again with
  // the same changes. Changes that are all empty are skipped unless `run_empty` is set (the run
  // that ends a population, through which a query's row that needs no input row enters the view).
  // The trees are the pager's B-trees, or those `trees` opens (the store's, in MVCC journal mode).
  Result<IOResult<void>> merge_delta(const std::map<std::string, Delta>& changes,
                                     const std::shared_ptr<storage::pager::Pager>& pager, bool run_empty = false);
  Result<IOResult<void>> merge_delta(const std::map<std::string, Delta>& changes, const ViewTrees& trees,
                                     bool run_empty = false);

  // Runs the circuit over `changes` without committing anything and returns the view change.
  // Every call starts the run afresh with `changes`.
  Result<IOResult<Delta>> execute_with_uncommitted(DeltaSet changes, const std::shared_ptr<storage::pager::Pager>& pager,
                                                   ExecuteState& state);

  // ---- population ----
  static Result<std::vector<std::string>> generate_populate_queries(
      const std::vector<TableHandle>& tables, const std::map<std::string, std::string>& table_aliases,
      const std::map<std::string, std::string>& qualified_table_names, const TableConditions& table_conditions);
  // Fills the view from its base tables with one nested SELECT per table on `session`.
  Result<IOResult<void>> populate_from_table(SqlSession& session,
                                             const std::shared_ptr<storage::pager::Pager>& pager);
  Result<IOResult<void>> process_one_row(int64_t rowid, std::vector<Value> values, size_t table_idx,
                                         const std::shared_ptr<storage::pager::Pager>& pager);

  // ---- accessors ----
  const std::string& name() const { return name_; }
  const ast::Select& select_stmt() const { return select_stmt_; }
  DbspCircuit& circuit() { return *circuit_; }
  const std::vector<TableHandle>& referenced_tables() const { return referenced_tables_; }
  const std::map<std::string, std::string>& table_aliases() const { return table_aliases_; }
  const std::map<std::string, std::string>& qualified_table_names() const { return qualified_table_names_; }
  const TableConditions& table_conditions() const { return table_conditions_; }
  const std::vector<schema::Column>& column_schema() const { return column_schema_; }
  const PopulateState& populate_state() const { return populate_state_; }
  const TrackerHandle& tracker() const { return tracker_; }
  int64_t root_page() const { return root_page_; }
  std::mutex& mutex() { return mu_; }

 private:
  IncrementalView() = default;

  std::string name_;
  ast::Select select_stmt_;
  std::unique_ptr<DbspCircuit> circuit_;
  std::vector<TableHandle> referenced_tables_;
  std::map<std::string, std::string> table_aliases_;
  std::map<std::string, std::string> qualified_table_names_;
  TableConditions table_conditions_;
  std::vector<schema::Column> column_schema_;
  PopulateState populate_state_;
  TrackerHandle tracker_;
  int64_t root_page_ = 0;
  std::mutex mu_;
  // Set when a merge_delta call ended in an error: the next call starts again at Init.
  bool commit_abandoned_ = false;
};

}  // namespace vantu::core::incremental
