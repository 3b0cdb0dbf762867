// The shape of a view's SELECT as incremental views and column-rename rewriting need it: the plain
// tables its first SELECT core reads (in FROM order) and its output columns, each tied to the
// table it comes from. Purely syntactic plus one catalog look-up per expanded table; never reads
// data, never binds expressions, never fails.
//
// This is not the column list the catalog gives a loaded view (that follows SQLite's naming and
// looks through subqueries and other views); it records where each output column comes from.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/schema/column.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core::schema {
class Schema;
}

namespace vantu::core::view {

// One plain table reference of the FROM clause; every text ASCII-lower-cased.
struct ViewTable {
  std::string name;
  std::optional<std::string> db_name;
  std::optional<std::string> alias;
  bool operator==(const ViewTable&) const = default;
};

struct ViewColumn {
  static constexpr size_t kNoTable = std::numeric_limits<size_t>::max();
  size_t table_index = kNoTable;  // position in ViewColumnSchema::tables, or kNoTable
  schema::Column column;          // its name is the output name
};

struct ViewColumnSchema {
  std::vector<ViewTable> tables;
  std::vector<ViewColumn> columns;
  // The view's column list: a copy of every column, in output order.
  std::vector<schema::Column> flat_columns() const;
};

// Derives the shape of the first SELECT core of `select` against `schema` (the schema of the
// database the view lives in). Compound members, WITH, ORDER BY and LIMIT are not consulted; a
// VALUES body has no tables and no columns.
ViewColumnSchema extract_view_column_schema(const parser::ast::Select& select, const schema::Schema& schema);

// The lower-cased name a result column exposes to an enclosing query: its written alias, else the
// column part of a column reference, else the name the parser gave the expression; none for * and
// t.* and for expressions without any name.
std::optional<std::string> output_column_alias(const parser::ast::ResultColumn& column);

}  // namespace vantu::core::view
