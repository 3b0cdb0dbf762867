// Catalog tables: BTreeTable (an ordinary table with its columns, keys and constraints), the
// generated-column dependency graph cached per table, the Table sum under which the catalog
// shares every kind of table, and the conversions between CREATE TABLE text and a BTreeTable.
//
// Invariants:
//   1. `logical_to_physical_map` always matches `columns`, `primary_key_columns` and `has_rowid`
//      (rebuilt by every builder and by ColumnsMut on release).
//   2. The dependency graph cache is empty in a fresh or copied table and is filled at most once.
// Immutable once published in a snapshot; the graph cache is the one lazily filled part and is
// safe to fill from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/schema/column.hpp"

namespace vantu::core::schema {

// The reserved table id of a schema expression's own row.
inline constexpr size_t SELF_TABLE = 0;

// A set of column positions with a separate mark for the rowid.
class ColumnMask {
 public:
  static constexpr size_t ROWID = static_cast<size_t>(-1);
  void set(size_t pos) {
    if (pos == ROWID) {
      rowid_ = true;
      return;
    }
    if (pos / 64 >= words_.size()) words_.resize(pos / 64 + 1);
    words_[pos / 64] |= uint64_t(1) << (pos % 64);
  }
  bool get(size_t pos) const {
    if (pos == ROWID) return rowid_;
    return pos / 64 < words_.size() && (words_[pos / 64] >> (pos % 64) & 1);
  }
  bool rowid() const { return rowid_; }
  void or_with(const ColumnMask& o) {
    if (o.words_.size() > words_.size()) words_.resize(o.words_.size());
    for (size_t i = 0; i < o.words_.size(); ++i) words_[i] |= o.words_[i];
    rowid_ = rowid_ || o.rowid_;
  }
  // The positions set, ascending (the rowid mark not included).
  std::vector<size_t> positions() const;
  bool operator==(const ColumnMask& o) const { return positions() == o.positions() && rowid_ == o.rowid_; }

 private:
  std::vector<uint64_t> words_;
  bool rowid_ = false;
};

struct GeneratedColGraph {
  std::vector<ColumnMask> dependencies;  // per column: what its value needs, transitively
  std::vector<ColumnMask> dependents;    // per column: what depends on it, transitively
  std::vector<size_t> topological_sort;  // every column once, after all it depends on
};

// A once-filled cell whose copy starts empty.
class GraphCache {
 public:
  GraphCache() = default;
  GraphCache(const GraphCache&) {}
  GraphCache& operator=(const GraphCache&) {
    reset();
    return *this;
  }
  std::shared_ptr<const GeneratedColGraph> get() const {
    std::lock_guard g(mu_);
    return graph_;
  }
  // Stores `g` unless a graph is already there; returns the stored one.
  std::shared_ptr<const GeneratedColGraph> set_if_empty(std::shared_ptr<const GeneratedColGraph> g) const {
    std::lock_guard lk(mu_);
    if (!graph_) graph_ = std::move(g);
    return graph_;
  }
  void reset() {
    std::lock_guard g(mu_);
    graph_.reset();
  }

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const GeneratedColGraph> graph_;
};

struct BTreeTable {
  int64_t root_page = 0;
  std::string name;
  std::vector<std::pair<std::string, SortOrder>> primary_key_columns;
  std::vector<Column> columns;
  bool has_rowid = true;
  bool is_strict = false;
  bool has_autoincrement = false;
  std::vector<UniqueSet> unique_sets;
  std::vector<std::shared_ptr<const ForeignKey>> foreign_keys;
  std::vector<CheckConstraint> check_constraints;
  std::optional<ResolveType> rowid_alias_conflict_clause;
  bool has_virtual_columns = false;
  std::vector<size_t> logical_to_physical_map;
  GraphCache column_dependencies;

  // The first column whose name equals `name` under ASCII case folding, with its position.
  std::optional<std::pair<size_t, const Column*>> get_column(std::string_view name) const;
  // Position of the first rowid-alias column, if any.
  std::optional<size_t> rowid_alias_position() const;

  static std::vector<size_t> build_logical_to_physical_map(const std::vector<Column>& columns,
                                                           const std::vector<std::pair<std::string, SortOrder>>& pk,
                                                           bool has_rowid);
  // Recomputes the fields derived from `columns` and empties the graph cache (what releasing
  // ColumnsMut does).
  void columns_changed();

  // Builds a table from CREATE TABLE text.
  static Result<BTreeTable> from_sql(std::string_view sql, int64_t root_page);
  // The canonical CREATE TABLE text of the table (every column must have a name).
  std::string to_sql() const;

  // Fallible deep copy; none when memory runs out. Foreign keys are shared, the graph is not copied.
  std::optional<BTreeTable> try_clone() const;

  // Generated columns.
  Result<std::shared_ptr<const GeneratedColGraph>> column_graph() const;
  Result<std::vector<size_t>> columns_topo_sort() const;
  Result<ColumnMask> dependencies_of_columns(const std::vector<size_t>& positions) const;
  Result<ColumnMask> columns_affected_by_update(const ColumnMask& updated) const;
  Result<void> prepare_generated_columns();
  // After the column at `dropped` was removed: references to later columns move down by one.
  Result<void> shift_generated_column_indices_after_drop(size_t dropped);
};

struct VirtualTable;  // the virtual-table wrapper of the extension layer

// Every kind of table the catalog names.
struct Table {
  std::variant<std::shared_ptr<const BTreeTable>, std::shared_ptr<const VirtualTable>> node;

  static Table btree(std::shared_ptr<const BTreeTable> t) { return Table{std::move(t)}; }
  const BTreeTable* as_btree() const {
    auto* p = std::get_if<0>(&node);
    return p ? p->get() : nullptr;
  }
  Result<int64_t> get_root_page() const;
  Result<std::shared_ptr<const BTreeTable>> require_btree() const;
};

struct BTreeTableBuildOptions {
  // Loading a stored row written by another tool: a STORED generated column is read as an ordinary
  // stored column and generated expressions are not validated. The table is then flagged by the
  // loader so that writes to it are refused.
  bool lenient_generated = false;
};

// The table a CREATE TABLE statement declares.
Result<BTreeTable> create_table(std::string_view tbl_name, const parser::ast::CreateTableBody& body, int64_t root_page,
                                const BTreeTableBuildOptions& options = {});

// One column built from its definition (ALTER TABLE ADD COLUMN, virtual-table declarations).
Result<Column> column_from_definition(const parser::ast::ColumnDefinition& def);

// Generated-expression helpers.
// The SQL text of a bound generated expression with each own-row reference written as the
// column's current name.
Result<std::string> render_gencol_expr_sql_with_new_names(const parser::ast::Expr& expr,
                                                          const std::vector<Column>& columns);
Result<void> validate_generated_expr(const parser::ast::Expr& expr);
std::optional<parser::ast::Expr> translate_ident_to_string_literal(const parser::ast::Expr& expr);
void collect_column_dependencies_of_expr(const parser::ast::Expr& expr, const std::vector<Column>& columns,
                                         std::vector<std::string>& out);

// The collation a COLLATE name stands for in a schema definition (custom collations refused).
Result<CollationSeq> schema_collation(std::string_view name);

}  // namespace vantu::core::schema
