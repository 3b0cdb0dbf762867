// The plan model: what the SQL compiler builds between the syntax tree and the bytecode program.
// A statement that reads rows becomes a Plan (SELECT cores, a compound, a DELETE or an UPDATE);
// every SELECT core is a SelectPlan over TableReferences (its FROM tables and the visible tables of
// enclosing queries), with bound result columns, WHERE terms, grouping, aggregates, windows,
// ordering, limits and the subqueries inside its expressions.
//
// Invariants:
//   1. A plan owns its expressions and sub-plans; schema objects and FROM-clause subquery tables
//      are held through shared handles. Copying a plan is a deep copy that shares those handles and
//      resets nothing.
//   2. A FROM-clause subquery table is shared copy-on-write: a stage that changes one first calls
//      Table::subquery_mut, which makes it private when another holder shares it.
//   3. A TableInternalId names one table reference or expression subquery within the statement;
//      Expr::Column and Expr::RowId name their table by it.
//   4. A NonFromClauseSubquery moves one way, Unevaluated (plan present) to Evaluated, through
//      consume_plan; consuming twice is a programming error.
// Plans belong to the compilation that builds them; never shared between threads.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/schema/column.hpp"
#include "engine/schema/index.hpp"
#include "engine/schema/table.hpp"
#include "engine/translate/collate.hpp"
#include "engine/translate/plan/bitset.hpp"
#include "engine/translate/plan/operation.hpp"
#include "engine/vdbe/affinity.hpp"
#include "engine/vdbe/branch.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {
class ProgramBuilder;
struct CursorKey;
namespace schema {
class Schema;
struct VirtualTable;
}  // namespace schema
namespace functions {
struct ExternalFunc;
}  // namespace functions
}  // namespace vantu::core

namespace vantu::core::plan {

using parser::ast::Box;
using parser::ast::CompoundOperator;
using parser::ast::ResolveType;
using parser::ast::TableInternalId;
using parser::ast::Variable;
using CursorId = uint32_t;
using BTreeTableRef = std::shared_ptr<const schema::BTreeTable>;

struct Plan;
struct FromClauseSubquery;
struct JoinedTable;

// ---------------------------------------------------------------------------------------------
// Tables

// Every kind of table a query reads: a B-tree table, a virtual table or a FROM-clause subquery
// (a subquery, view or CTE in FROM), each a shared handle. Two tables are the same table when
// they are of the same kind and share the same object.
struct Table {
  std::variant<BTreeTableRef, std::shared_ptr<const schema::VirtualTable>, std::shared_ptr<FromClauseSubquery>> node;

  static Table btree(BTreeTableRef t) { return Table{std::move(t)}; }
  static Table subquery(std::shared_ptr<FromClauseSubquery> s) { return Table{std::move(s)}; }

  const schema::BTreeTable* as_btree() const;
  const BTreeTableRef* btree_ref() const { return std::get_if<0>(&node); }
  bool is_virtual() const { return node.index() == 1; }
  const FromClauseSubquery* as_subquery() const;
  // The subquery table, made private first when another holder shares it (copy on write).
  FromClauseSubquery* subquery_mut();

  // The table's name.
  const std::string& name() const;
  // The columns: a B-tree table's, or a subquery's derived columns; null for a virtual table
  // (whose column list the extension layer keeps).
  const std::vector<schema::Column>* columns() const;
  const schema::Column* column(size_t i) const;
  bool same_table(const Table& o) const;
};

struct FromClauseSubqueryCteMetadata {
  size_t id = 0;
  bool shared_materialization = false;
  bool materialize_hint = false;
};

// ---------------------------------------------------------------------------------------------
// Joined tables and table references

enum class JoinType : uint8_t { Inner, LeftOuter, FullOuter, Semi, Anti };

struct JoinInfo {
  JoinType join_type = JoinType::Inner;
  std::vector<parser::ast::Name> using_;  // the USING column names
  bool no_reorder = false;                // CROSS JOIN: the optimizer must not move the table
  bool is_outer() const { return join_type == JoinType::LeftOuter || join_type == JoinType::FullOuter; }
};

struct ExpressionIndexUsage {
  Box<Expr> normalized_expr;
  BitSet columns_mask;
};

// The statement mode handed to cursor opening.
struct OperationMode {
  enum class Kind : uint8_t { Select, Insert, Update, Delete, Other };
  Kind kind = Kind::Select;
  std::shared_ptr<const JoinedTable> update_target;  // Update: the table being updated
  static OperationMode select() { return {}; }
  static OperationMode update(std::shared_ptr<const JoinedTable> target = nullptr) {
    return {Kind::Update, std::move(target)};
  }
  static OperationMode delete_() { return {Kind::Delete, nullptr}; }
};

struct CursorPair {
  std::optional<CursorId> table_cursor;
  std::optional<CursorId> index_cursor;
};

struct SelectPlan;

// One table of a FROM clause.
struct JoinedTable {
  Operation op = Operation::default_scan();
  Table table;
  std::string identifier;  // the name the query refers to it by
  TableInternalId internal_id;
  std::optional<JoinInfo> join_info;  // none for the first table of a FROM clause
  BitSet col_used_mask;
  std::vector<size_t> column_use_counts;
  std::vector<ExpressionIndexUsage> expression_index_usages;
  size_t database_id = 0;
  std::optional<parser::ast::Indexed> indexed;
  // Nothing but rowids is read, through a full scan of op's index: its entries answer every read.
  bool rowids_from_index = false;
  // The table whose rows a DELETE or UPDATE changes: read in its own order (a scan in rowid order
  // or a seek), never through a full scan of an index, so that where the order of the changes
  // shows (a REPLACE, a trigger, RETURNING) the rows change in the order SQLite changes them.
  bool rows_to_change = false;

  // The joined table of a FROM-clause subquery planned from one SELECT core (no CTE).
  static Result<JoinedTable> new_subquery(std::string identifier, SelectPlan plan, std::optional<JoinInfo> join_info,
                                          TableInternalId internal_id);
  // The joined table of a FROM-clause subquery, view or CTE: derived columns named by
  // `explicit_columns` where given, else by the source SELECT's result columns.
  static Result<JoinedTable> new_subquery_from_plan(std::string identifier, Plan plan,
                                                    std::optional<JoinInfo> join_info, TableInternalId internal_id,
                                                    std::vector<std::string> explicit_columns,
                                                    std::optional<size_t> cte_id, bool materialize_hint);

  void mark_column_used(size_t column);
  bool is_outer() const { return join_info && join_info->is_outer(); }

  // Cursors: opened (allocated or reused) for loop initialisation, or found again.
  Result<CursorPair> open_cursors(ProgramBuilder& builder, OperationMode mode, const schema::Schema& schema) const;
  CursorPair resolve_cursors(const ProgramBuilder& builder, const OperationMode& mode) const;

  bool index_is_covering(const schema::Index& index) const;
  // The primary key of a WITHOUT ROWID table is the table's own tree: its entries hold every column.
  static bool is_table_key_tree(const schema::Index& index, const schema::BTreeTable& table) {
    return !table.has_rowid && index.root_page == table.root_page;
  }
  static bool index_covers_columns(const std::vector<schema::IndexColumn>& index_columns,
                                   const schema::BTreeTable& table, const BitSet& columns);
  bool utilizes_covering_index() const;
  void register_expression_index_usage(Expr normalized_expr, BitSet columns);
  // `expr` in the form expression-index key columns are stored in: its column references by name.
  Expr normalized_for_index(const Expr& expr) const;
  // The columns hidden from * because a USING join already shows them.
  Result<ColumnMask> using_dedup_hidden_cols() const;
};

// A table of an enclosing query, or a CTE, visible to a nested query.
struct OuterQueryReference {
  std::string identifier;
  TableInternalId internal_id;
  Table table;
  ColumnMask using_dedup_hidden_cols;
  BitSet col_used_mask;
  std::optional<parser::ast::Select> cte_select;
  std::vector<std::string> cte_explicit_columns;
  std::optional<size_t> cte_id;
  bool cte_definition_only = false;  // name lookup must not return it as a table
  bool rowid_referenced = false;
  size_t scope_depth = 0;
  // The database the table lives in (a FROM item naming this reference reads that database).
  size_t database_id = 0;

  bool is_used() const { return !col_used_mask.is_empty() || rowid_referenced; }
};

struct FoundTable {
  const Table* table = nullptr;
  bool is_outer = false;
};

struct TableReferences {
  std::vector<JoinedTable> joined_tables;
  std::vector<OuterQueryReference> outer_query_refs;
  bool right_join_swapped = false;

  void add_joined_table(JoinedTable t) { joined_tables.push_back(std::move(t)); }
  void add_outer_query_reference(OuterQueryReference r) { outer_query_refs.push_back(std::move(r)); }
  // Appends the other's joined tables, then its outer references; right_join_swapped is kept.
  void extend(TableReferences other);

  std::optional<FoundTable> find_table_by_internal_id(TableInternalId id) const;
  const JoinedTable* find_joined_table_by_internal_id(TableInternalId id) const;
  JoinedTable* find_joined_table_by_internal_id(TableInternalId id);
  const OuterQueryReference* find_outer_query_ref_by_internal_id(TableInternalId id) const;
  OuterQueryReference* find_outer_query_ref_by_internal_id(TableInternalId id);
  const OuterQueryReference* find_outer_query_ref_by_identifier(std::string_view identifier) const;
  OuterQueryReference* find_outer_query_ref_by_identifier(std::string_view identifier);
  // The first joined table with this identifier (byte for byte), else the first outer reference
  // with it that is not a CTE definition only.
  std::optional<std::pair<TableInternalId, const Table*>> find_table_and_internal_id_by_identifier(
      std::string_view identifier) const;
  // Marks column `column` of table `id` as read; an id in neither list is a programming error.
  void mark_column_used(TableInternalId id, size_t column);
  bool contains_table(const Table& table) const;
  void reset_expression_index_usages();
  void register_expression_index_usage(const Expr& expr);
  TableReferences clone() const { return *this; }
};

// ---------------------------------------------------------------------------------------------
// Evaluation placement

// Where an expression can first be evaluated: before any loop, or inside the loop at a join-order
// position. Placement order: BeforeLoop, then Loop 0, Loop 1, ... (not the declaration order).
struct EvalAt {
  enum class Kind : uint8_t { Loop, BeforeLoop };
  Kind kind = Kind::BeforeLoop;
  size_t loop_idx = 0;

  static constexpr EvalAt Loop(size_t i) { return {Kind::Loop, i}; }
  static constexpr EvalAt BeforeLoop() { return {Kind::BeforeLoop, 0}; }
  bool is_loop() const { return kind == Kind::Loop; }
  friend constexpr bool operator==(EvalAt a, EvalAt b) {
    return a.kind == b.kind && (a.kind == Kind::BeforeLoop || a.loop_idx == b.loop_idx);
  }
  // Placement order, compared explicitly.
  friend constexpr std::strong_ordering operator<=>(EvalAt a, EvalAt b) {
    if (a.kind == Kind::BeforeLoop) return b.kind == Kind::BeforeLoop ? std::strong_ordering::equal : std::strong_ordering::less;
    if (b.kind == Kind::BeforeLoop) return std::strong_ordering::greater;
    return a.loop_idx <=> b.loop_idx;
  }
  // The later of two placements.
  static constexpr EvalAt max(EvalAt a, EvalAt b) { return (a <=> b) < 0 ? b : a; }
};

// ---------------------------------------------------------------------------------------------
// Plan parts

struct ResultSetColumn {
  Expr expr;
  std::optional<std::string> alias;
  std::optional<std::string> implicit_column_name;
  bool contains_aggregates = false;

  // The column's name: the alias, the name of the column or rowid it reads, or the implicit name
  // of any other expression; none when there is none.
  std::optional<std::string_view> name(const TableReferences& tables) const;
  // The name, or else the expression's SQL text.
  std::string name_or_expr(const TableReferences& tables) const;
};

struct WhereTerm {
  Expr expr;
  std::optional<TableInternalId> from_outer_join;  // right-hand table of the outer join of its ON clause
  bool consumed = false;
};

struct GroupBy {
  std::vector<Expr> exprs;
  std::vector<SortOrder> sort_order;
  std::vector<std::optional<NullsOrder>> nulls_order;
  bool sort_elided = false;
  std::optional<std::vector<Expr>> having;
};

// The aggregate functions. The function registry owns the full list; this is the part the
// planner names.
enum class AggFunc : uint8_t {
  Avg, Count, Count0, GroupConcat, Max, Min, StringAgg, Sum, Total, JsonbGroupArray, JsonGroupArray,
  JsonbGroupObject, JsonGroupObject, ArrayAgg, Mode, PercentileCont, PercentileDisc, External,
};
const char* agg_func_name(AggFunc f);

struct DistinctCtx {
  size_t hash_table_id = 0;
  std::vector<CollationSeq> collations;
  BranchOffset label_on_conflict{};
  // Emits the HashDistinct that skips a row whose `num_keys` key registers from `first_key_reg`
  // were seen before.
  void emit_deduplication_insns(ProgramBuilder& builder, size_t num_keys, size_t first_key_reg) const;
};

struct Distinctness {
  struct Distinct {
    std::optional<DistinctCtx> ctx;
  };
  struct NonDistinct {};
  std::variant<NonDistinct, Distinct> node;
  VANTU_PLAN_SUM
  static Distinctness distinct() { return {Distinct{}}; }
  static Distinctness non_distinct() { return {NonDistinct{}}; }
  bool is_distinct() const { return node.index() == 1; }
};

struct Aggregate {
  AggFunc func = AggFunc::Count;
  std::string func_name;  // the name as called (External: the extension function's name)
  std::vector<Expr> args;
  Expr original_expr;
  Distinctness distinctness = Distinctness::non_distinct();
  std::optional<Expr> filter_expr;
  std::optional<size_t> fraction_reg;
  // An aggregate an extension registered on the connection.
  std::shared_ptr<const functions::ExternalFunc> external;
};

// A window function: an aggregate used over a window, or one of the window-only functions
// (named by `window_func_name`).
struct AccumulatorFunc {
  std::optional<AggFunc> agg;
  std::string window_func_name;  // row_number, rank, ... when not an aggregate
};

struct RewrittenWindowCall {
  Expr expr;
  std::optional<Expr> filter_expr;
};

struct WindowFunction {
  AccumulatorFunc func;
  Expr original_expr;
  std::optional<RewrittenWindowCall> rewritten;
};

struct Window {
  std::optional<std::string> name;
  std::vector<Expr> partition_by;
  std::optional<size_t> deduplicated_partition_by_len;
  std::vector<std::tuple<Expr, SortOrder, std::optional<NullsOrder>>> order_by;
  std::vector<WindowFunction> functions;
};

struct MinMaxDef {
  AggFunc func = AggFunc::Min;
  Expr argument;
  SortOrder order = SortOrder::Asc;
  std::optional<CollationSeq> collation;
};

struct SimpleAggregate {
  struct Count {};
  struct MinMax {
    Box<MinMaxDef> def;
  };
  std::variant<Count, MinMax> node;
  VANTU_PLAN_SUM
};

enum class EphemeralRowidMode : uint8_t { FromResultColumns, Auto };

struct QueryDestination {
  struct ResultRows {};
  struct CoroutineYield {
    size_t yield_reg = 0;
    BranchOffset coroutine_implementation_start{};
    // Set when the rows are used where they are made: the code using a row (given the register of
    // its first column) is emitted in place of the yield, and no coroutine runs. Owned by the caller
    // of the emission, which outlives it.
    const std::function<Result<void>(uint32_t)>* use_in_place = nullptr;
    // The use reads none of the row's values: columns of the tables and constants among them are
    // not read.
    bool values_unread = false;
  };
  struct EphemeralIndex {
    CursorId cursor_id = 0;
    std::shared_ptr<const schema::Index> index;
    std::shared_ptr<const std::string> affinity_str;
    bool is_delete = false;
  };
  struct EphemeralTable {
    CursorId cursor_id = 0;
    BTreeTableRef table;
    EphemeralRowidMode rowid_mode = EphemeralRowidMode::Auto;
    // Result columns from this position on may be row-value subqueries (several values); the
    // caller replaces them before the plan is emitted.
    size_t row_values_from = SIZE_MAX;
  };
  struct ExistsSubqueryResult {
    size_t result_reg = 0;
  };
  struct RowValueSubqueryResult {
    size_t result_reg_start = 0;
    size_t num_regs = 0;
  };
  struct RowSet {
    size_t rowset_reg = 0;
  };
  // Each row adds 1 to the count register: a lone FROM subquery whose rows its query only counts.
  struct CountRows {
    size_t count_reg = 0;
  };
  struct Unset {};
  std::variant<ResultRows, CoroutineYield, EphemeralIndex, EphemeralTable, ExistsSubqueryResult,
               RowValueSubqueryResult, RowSet, CountRows, Unset>
      node = Unset{};
  VANTU_PLAN_SUM
};

enum class SubqueryOrigin : uint8_t {
  SelectList, SelectWhere, SelectGroupBy, SelectHaving, SelectOrderBy, SelectLimitOffset, DmlWhere, DmlSet,
  DmlReturning, TriggerWhen,
};

struct SubqueryEvalPhase {
  enum class Kind : uint8_t {
    BeforeLoop, Loop, GroupedOutput, UngroupedAggregateOutput, WindowOutput, PreWrite, PostWriteReturning,
  };
  Kind kind = Kind::BeforeLoop;
  size_t loop_idx = 0;  // Loop: the join-order position
  bool operator==(const SubqueryEvalPhase&) const = default;
};

struct SubqueryState {
  struct Unevaluated {
    std::optional<Box<Plan>> plan;  // present until consumed
  };
  struct Evaluated {
    EvalAt evaluated_at;
    std::vector<TableInternalId> outer_ref_ids;
  };
  std::variant<Unevaluated, Evaluated> node;
  VANTU_PLAN_SUM
};

struct NonFromClauseSubquery {
  TableInternalId internal_id;
  parser::ast::SubqueryType query_type{parser::ast::SubqueryType::Exists{}};
  SubqueryState state;
  bool correlated = false;
  SubqueryOrigin origin = SubqueryOrigin::SelectWhere;
  SubqueryEvalPhase eval_phase;
  // Whether the subquery reads aggregates of the query it is written in (`(SELECT max(t.a))` in a
  // query over t): it runs once those are final.
  bool reads_outer_aggregates = false;

  bool reads_table(size_t database_id, std::string_view table_name) const;
  // Takes the plan out and records where it was evaluated; a second call is a programming error.
  Box<Plan> consume_plan(EvalAt evaluated_at);
  // The plan while it has not been consumed.
  const Plan* plan() const;
  Plan* plan_mut();
};

struct JoinOrderMember {
  TableInternalId table_id;
  size_t original_idx = 0;
  bool is_outer = false;
};

// ---------------------------------------------------------------------------------------------
// Plans

using OrderByTerm = std::tuple<Box<Expr>, SortOrder, std::optional<NullsOrder>>;

// An aggregate call written in a subquery whose arguments read only an enclosing query's columns:
// it aggregates that query's rows. `scope_depth` 0 is the query the subquery is written in.
struct OuterAggregate {
  Expr expr;
  std::string name;  // the function's name, for errors
  size_t scope_depth = 0;
};

struct SelectPlan {
  TableReferences table_references;
  std::vector<JoinOrderMember> join_order;
  std::vector<ResultSetColumn> result_columns;
  std::vector<WhereTerm> where_clause;
  std::optional<GroupBy> group_by;
  std::vector<OrderByTerm> order_by;
  std::vector<Aggregate> aggregates;
  std::optional<Box<Expr>> limit;
  std::optional<Box<Expr>> offset;
  bool contains_constant_false_condition = false;
  QueryDestination query_destination;
  Distinctness distinctness = Distinctness::non_distinct();
  std::vector<std::vector<Expr>> values;
  std::optional<Window> window;
  std::vector<NonFromClauseSubquery> non_from_clause_subqueries;
  std::optional<double> input_cardinality_hint;
  std::optional<double> estimated_output_rows;
  std::optional<SimpleAggregate> simple_aggregate;
  std::vector<Variable> phantom_params;
  // Aggregates this query hands to enclosing queries; its own expressions read their results.
  std::vector<OuterAggregate> outer_aggregates;

  bool reads_table(size_t database_id, std::string_view table_name) const;
  bool is_correlated() const;
  // Whether the plan groups or aggregates (GROUP BY present or any aggregate).
  bool is_grouped_or_aggregated() const { return group_by.has_value() || !aggregates.empty(); }

  // A plan made on the heap (every statement makes one) takes a block a freed plan left on this
  // thread, when there is one.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size) noexcept;
};

// The room of a spent plan's result-column list, kept per thread for the next plan's list: `take`
// answers an empty list (with room when one was kept), `keep` empties `list` and keeps its room
// when none is kept and it is not too large.
std::vector<ResultSetColumn> take_spare_result_set_columns();
void keep_spare_result_set_columns(std::vector<ResultSetColumn>& list);

enum class DmlSafetyReason : uint8_t {
  UpdateFrom, Trigger, SubqueryInWhere, MultiIndexScan, ReplaceMode, KeyMutation, IndexMethodNotMaterialized,
  FkCascade,
};

struct DmlSafety {
  std::vector<DmlSafetyReason> reasons;  // first-insertion order, no duplicates
  void require(DmlSafetyReason r);
  bool is_safe() const { return reasons.empty(); }
};

struct DeletePlan {
  TableReferences table_references;
  std::vector<ResultSetColumn> result_columns;
  std::vector<WhereTerm> where_clause;
  std::vector<OrderByTerm> order_by;
  std::optional<Box<Expr>> limit;
  std::optional<Box<Expr>> offset;
  bool contains_constant_false_condition = false;
  std::vector<std::shared_ptr<const schema::Index>> indexes;
  std::optional<SelectPlan> rowset_plan;
  std::optional<size_t> rowset_reg;
  std::vector<NonFromClauseSubquery> non_from_clause_subqueries;
  DmlSafety safety;
};

struct UpdateSetClause {
  size_t column_index = 0;
  Box<Expr> expr;
  std::optional<Box<Expr>> update_from_result;
};

struct WriteSetPlan {
  SelectPlan select;
  TableInternalId scratch_table_id;
};

struct UpdatePlan {
  JoinedTable target_table;
  TableReferences from_tables;
  std::optional<ResolveType> or_conflict;
  std::vector<UpdateSetClause> set_clauses;
  std::vector<WhereTerm> where_clause;
  std::optional<Box<Expr>> limit;
  std::optional<Box<Expr>> offset;
  std::optional<std::vector<ResultSetColumn>> returning;
  bool contains_constant_false_condition = false;
  std::vector<std::shared_ptr<const schema::Index>> indexes_to_update;
  std::optional<WriteSetPlan> write_set_plan;
  std::optional<std::string> cdc_update_alter_statement;
  std::vector<NonFromClauseSubquery> non_from_clause_subqueries;
  DmlSafety safety;

  // The target table followed by the FROM tables, with the FROM clause's outer references.
  TableReferences build_read_scope_tables() const;
};

struct Plan {
  struct Select {
    Box<SelectPlan> plan;
  };
  struct CompoundSelect {
    std::vector<std::pair<SelectPlan, CompoundOperator>> left;
    Box<SelectPlan> right_most;
    std::optional<Box<Expr>> limit;
    std::optional<Box<Expr>> offset;
    std::optional<std::vector<std::tuple<size_t, SortOrder, std::optional<NullsOrder>>>> order_by;
  };
  struct Delete {
    Box<DeletePlan> plan;
  };
  struct Update {
    Box<UpdatePlan> plan;
  };
  std::variant<Select, CompoundSelect, Delete, Update> node;
  VANTU_PLAN_SUM

  static Plan select(SelectPlan p) { return Plan{Select{Box<SelectPlan>(std::move(p))}}; }

  bool reads_table(size_t database_id, std::string_view table_name) const;
  bool select_contains_table(const Table& table) const;
  // The result columns of a SELECT or compound plan (the right-most member's).
  const std::vector<ResultSetColumn>& select_result_columns() const;
  std::vector<TableInternalId> used_outer_query_ref_ids() const;
  // Every member SELECT: the one of a Select; the members of `left` then right_most of a compound.
  std::vector<const SelectPlan*> select_members() const;
  std::vector<SelectPlan*> select_members_mut();
};

struct FromClauseSubquery {
  std::string name;
  Box<Plan> plan;
  std::vector<schema::Column> columns;
  std::optional<size_t> result_columns_start_reg;
  std::optional<CursorId> materialized_cursor_id;
  std::optional<FromClauseSubqueryCteMetadata> cte;
  // A recursive CTE: its plan is a compound whose last member is the recursive step, the other
  // members the initial rows; the step's references to the CTE read the row being expanded, which
  // emission registers as the materialized CTE of this id.
  std::optional<size_t> recursive_cte_id;
};

// The affinity of column `i` of a compound SELECT whose members are given in order.
Affinity compound_column_affinity(const std::vector<const SelectPlan*>& members, size_t i);

}  // namespace vantu::core::plan
