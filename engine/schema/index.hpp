// Catalog indexes: Index and IndexColumn, built from stored CREATE INDEX text or for the PRIMARY
// KEY and UNIQUE constraints of a table (the automatic indexes), and the validation of the WHERE
// clause of a partial index.
// Immutable once published in a snapshot; shared read-only between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/schema/table.hpp"

namespace vantu::core::index_method {
class IndexMethodAttachment;
}

namespace vantu::core::schema {

struct IndexColumn {
  std::string name;
  SortOrder order = SortOrder::Asc;
  size_t pos_in_table = 0;
  std::optional<CollationSeq> collation;  // none: the comparison default
  std::optional<parser::ast::Expr> default_;
  std::optional<parser::ast::Expr> expr;  // the indexed expression of an expression index
};

struct Index {
  std::string name;
  std::string table_name;
  int64_t root_page = 0;
  std::vector<IndexColumn> columns;  // key order
  bool unique = false;
  bool ephemeral = false;
  bool has_rowid = true;  // the key ends with the rowid
  std::optional<parser::ast::Expr> where_clause;
  std::optional<ResolveType> on_conflict;
  // CREATE INDEX ... USING: the method's attachment; `method_backing_btree` copies its definition's
  // flag (such an index is a plain B-tree for the engine).
  std::shared_ptr<const index_method::IndexMethodAttachment> index_method;
  bool method_backing_btree = false;

  // Whether programs open index-method cursors (not B-tree cursors) on this index.
  bool uses_method_cursor() const { return index_method && !method_backing_btree; }
  bool has_method() const { return index_method != nullptr; }

  // The index that stored CREATE INDEX text describes, over the already-loaded `table`.
  static Result<Index> from_sql(std::string_view sql, int64_t root_page, const BTreeTable& table);
  static Result<Index> automatic_from_primary_key(const BTreeTable& table, std::string name, int64_t root_page,
                                                  size_t column_count, std::optional<ResolveType> on_conflict,
                                                  const std::vector<std::optional<CollationSeq>>& collations);
  static Result<Index> automatic_from_unique(const BTreeTable& table, std::string name, int64_t root_page,
                                             const std::vector<std::pair<size_t, SortOrder>>& columns,
                                             std::optional<ResolveType> on_conflict,
                                             const std::vector<std::optional<CollationSeq>>& collations);
  // True when there is no WHERE clause or it only reads the table's own columns deterministically.
  bool validate_where_expr(const BTreeTable& table) const;
  // The key position computing `expr` in an expression index.
  std::optional<size_t> expression_to_index_pos(const parser::ast::Expr& expr) const;

  std::optional<Index> try_clone() const { return *this; }
};

// Function words the catalog recognises in schema expressions, until the function registry
// answers for them: whether a call is known, is an aggregate, and is deterministic.
struct SchemaFunctionInfo {
  bool known = false;
  bool aggregate = false;
  bool window_only = false;
  bool deterministic = true;
  bool datetime = false;  // the clock-sensitive date and time functions
};
SchemaFunctionInfo schema_function_info(std::string_view name, size_t arg_count);
// A date/time modifier argument that reads the clock or the local time zone.
bool is_unsafe_datetime_modifier(const parser::ast::Expr& arg);
// Whether a call of a known function gives the same result for the same arguments.
bool is_deterministic_schema_function_call(std::string_view name, const std::vector<parser::ast::Expr>& args);

}  // namespace vantu::core::schema
