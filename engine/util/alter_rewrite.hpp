// Rewriting of parsed CREATE statements when ALTER TABLE renames a table or a column, and the
// per-row rewrite of stored schema SQL that the ALTER TABLE programs run.
//
// Invariants:
//   1. Rewriting is scoped: a reference is rewritten only when it resolves to the altered table,
//      or (a column rename) to a subquery, common table expression or view whose visible column
//      took the new name through the rename. Names are resolved innermost scope first; an alias, a
//      common table expression or a schema qualifier naming another database hides the table, and
//      a column reference that an inner FROM item (another table, a subquery) answers is left
//      alone, as is a derived source's column that two items of its scope answer.
//   2. Names are compared with ASCII letters folded, the way stored names of files written by
//      other tools must be compared; no other folding is done.
//   3. Recursion follows the tree and is refused past kMaxRewriteDepth levels with an error.
// Pure functions over the trees they are given; no state between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core::util {

inline constexpr int kMaxRewriteDepth = 256;

// The lower-cased column names of a table named in stored SQL (`db`: its schema qualifier when
// written), or none when no such table is known.
using ColumnsOf = std::function<std::optional<std::vector<std::string>>(std::optional<std::string_view> db,
                                                                        std::string_view table_lower)>;

struct TableRename {
  std::string from_lower;  // the table's current name, lower-cased
  std::string to;          // the new name as written
  std::string db_lower;    // the database whose objects are rewritten ("main", "temp", an alias)
};

// The stored CREATE VIEW text of a view named in stored SQL (`db`: its schema qualifier when
// written), or none when no such view is known.
using ViewSqlOf = std::function<std::optional<std::string>(std::optional<std::string_view> db, std::string_view name_lower)>;

struct ColumnRename {
  std::string table_lower;                 // the altered table, lower-cased
  std::string from_lower;                  // the column's current name, lower-cased
  parser::ast::Name to;                    // the new name as written
  std::vector<std::string> table_columns;  // the altered table's columns, lower-cased, before the rename
  std::string db_lower;                    // the altered table's database
  ColumnsOf columns_of;                    // other tables' columns; may be empty (none known)
  ViewSqlOf view_sql_of;                   // the views' texts; may be empty (views are not followed)
};

// Rewrites the references to the renamed table in `stmt`; answers whether anything changed.
Result<bool> rename_table_in_stmt(parser::ast::Stmt& stmt, const TableRename& rename);

// Rewrites the references to the renamed column in `stmt`; answers whether anything changed. A
// CREATE TABLE of the altered table gets its column definition, key lists, CHECKs, generated
// columns and self-referencing foreign keys renamed; another table's foreign keys to it get
// their parent columns renamed.
Result<bool> rename_column_in_stmt(parser::ast::Stmt& stmt, const ColumnRename& rename);

// A table a statement names: its schema qualifier when written, and its name as written.
struct TableRef {
  std::optional<std::string> db;
  std::string name;
};

// Every table `stmt` names in FROM clauses, as the target of trigger commands, as a trigger's own
// table and on the right of IN, in the order written. Names of common table expressions in scope
// are not tables and are left out.
Result<std::vector<TableRef>> table_refs(const parser::ast::Stmt& stmt);

// One stored schema row as the rewrite functions take and give it.
struct SchemaRowText {
  std::string name;
  std::string tbl_name;
  std::optional<std::string> sql;
};

// The row after renaming table `from` to `to` (as written) in database `db_lower`: the table's own
// row, its automatic indexes (names compared with ASCII case folded), and every table, index,
// trigger and view whose SQL names it.
Result<SchemaRowText> rename_table_in_row(SchemaRowText row, std::string_view from, std::string_view to,
                                          std::string_view db_lower);

// What alter_column_in_row does to column `from` of the altered table: rename it (the definition
// holds the new name), replace its definition, append the definition as a new column (`from` is
// unused), or remove it (the definition is unused).
enum class ColumnChange : uint8_t { Rename, Alter, Add, Drop };

// The row after changing column `from` of table `table` with the column definition text
// `definition`. Only table and index rows change; the texts of triggers and views are rewritten
// by the compiler, which knows the other tables' columns.
Result<SchemaRowText> alter_column_in_row(SchemaRowText row, std::string_view table, std::string_view from,
                                          std::string_view definition, ColumnChange change);

}  // namespace vantu::core::util
