// Index methods: index kinds other than the plain B-tree index, plugged into the engine through
// three interfaces. A method (`IndexMethod`, one stateless object per method, registered by name)
// attaches to one index (`IndexMethodAttachment`, kept in the schema's `Index`); an attachment
// describes itself (`IndexMethodDefinition`: the SELECT patterns it answers, whether it is really a
// plain B-tree, whether its query results are gathered before the first row) and makes cursors
// (`IndexMethodCursor`, one per program cursor slot) that the bytecode machine drives.
//
// Invariants:
//   1. Every cursor operation returning an IOResult may answer pending; the caller then runs the
//      I/O back end and calls the same operation again with the same arguments before any other.
//   2. The registry is filled once (register_builtin_index_methods) and only read afterwards.
//   3. An attachment is shared read-only by every schema snapshot that holds its index.
// A cursor is used by the one thread running its statement.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/schema/index.hpp"
#include "engine/types/compare.hpp"
#include "engine/types/io_result.hpp"
#include "engine/types/value.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {
class IO;
namespace storage::pager {
class Pager;
}
namespace storage::btree {
class BTreeCursor;
}
namespace schema {
class Schema;
}
class Register;
}  // namespace vantu::core

namespace vantu::core::index_method {

struct IndexMethodConfiguration {
  std::string table_name;
  std::string index_name;
  std::vector<schema::IndexColumn> columns;
  std::map<std::string, Value> parameters;

  std::string debug_string() const;
};

struct IndexMethodDefinition {
  std::string method_name;
  std::string index_name;
  std::vector<parser::ast::Select> patterns;
  bool backing_btree = false;
  bool results_materialized = false;
};

// What a cursor operation may ask of the connection running its statement.
struct IndexMethodConnection {
  // Runs one SQL statement to its end inside the running statement's transaction; blocks on I/O.
  std::function<Result<void>(std::string_view sql)> run_nested;
  // The pager of database `db`.
  std::function<Result<std::shared_ptr<storage::pager::Pager>>(size_t db)> pager;
  // The current schema of database `db`.
  std::function<std::shared_ptr<const schema::Schema>(size_t db)> schema;
  // The name of database `db` ("main", "temp" or the attach alias); none when unknown.
  std::function<std::optional<std::string>(size_t db)> database_name;
};

class IndexMethodCursor {
 public:
  virtual ~IndexMethodCursor() = default;
  virtual Result<IOResult<void>> create(IndexMethodConnection& conn, size_t db) = 0;
  virtual Result<IOResult<void>> destroy(IndexMethodConnection& conn, size_t db) = 0;
  virtual Result<IOResult<void>> open_read(IndexMethodConnection& conn, size_t db) = 0;
  virtual Result<IOResult<void>> open_write(IndexMethodConnection& conn, size_t db) = 0;
  // The index's key values, the last one the row id.
  virtual Result<IOResult<void>> insert(std::span<const Value> values) = 0;
  virtual Result<IOResult<void>> delete_(std::span<const Value> values) = 0;
  // The pattern index, then the pattern's arguments in placeholder order.
  virtual Result<IOResult<bool>> query_start(std::span<const Value> values) = 0;
  virtual Result<IOResult<bool>> query_next() = 0;
  virtual Result<Value> query_column(size_t column) = 0;
  virtual Result<std::optional<int64_t>> query_rowid() = 0;
  virtual Result<IOResult<void>> pre_commit() = 0;
  virtual Result<IOResult<void>> optimize(IndexMethodConnection& conn, size_t db) = 0;
  // (cost, estimated result rows); none: no estimate.
  virtual std::optional<std::pair<double, uint64_t>> estimate_cost(size_t pattern_idx, double table_rows) = 0;
};

class IndexMethodAttachment {
 public:
  virtual ~IndexMethodAttachment() = default;
  virtual const IndexMethodDefinition& definition() const = 0;
  virtual Result<std::unique_ptr<IndexMethodCursor>> init() const = 0;
  virtual std::string debug_string() const = 0;
};

class IndexMethod {
 public:
  virtual ~IndexMethod() = default;
  virtual Result<std::shared_ptr<const IndexMethodAttachment>> attach(const IndexMethodConfiguration& config) const = 0;
  virtual std::string debug_string() const = 0;
};

// ---- Registry ----------------------------------------------------------------------------------

// Adds (or replaces) a method under `name`.
void register_index_method(std::string name, std::shared_ptr<const IndexMethod> method);
// The method registered under `name` (exact, then ASCII case ignored); null when none.
std::shared_ptr<const IndexMethod> find_index_method(std::string_view name);
// The built-in methods, registered once per process; later calls do nothing.
void register_builtin_index_methods();

// ---- Helpers for methods and the compiler ------------------------------------------------------

// The WITH parameters as values: each must be a constant literal (a signed number included).
Result<std::map<std::string, Value>> parameters_from_with(
    const std::vector<std::pair<parser::ast::Name, parser::ast::Expr>>& with_clause);
// Attaches the method `method_name` to `index` (whose columns are resolved) with the parameters.
Result<std::shared_ptr<const IndexMethodAttachment>> attach_to_index(std::string_view method_name,
                                                                     const schema::Index& index,
                                                                     std::map<std::string, Value> parameters);
// Parses SELECT patterns in order; the first failure stops the parse.
Result<std::vector<parser::ast::Select>> parse_patterns(const std::vector<std::string>& texts);

// A table cursor over `table_name` of database `db`.
Result<std::unique_ptr<storage::btree::BTreeCursor>> open_table_cursor(IndexMethodConnection& conn, size_t db,
                                                                       std::string_view table_name);
// An index cursor over `index_name` of `table_name` in database `db`, comparing by `key_info`
// (one entry per key column, no separate row id).
Result<std::unique_ptr<storage::btree::BTreeCursor>> open_index_cursor(IndexMethodConnection& conn, size_t db,
                                                                       std::string_view table_name,
                                                                       std::string_view index_name,
                                                                       std::vector<KeyInfo> key_info);

}  // namespace vantu::core::index_method
