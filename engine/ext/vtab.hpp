// Virtual tables: tables whose rows a module produces instead of a B-tree. One front serves every
// kind: tables made with CREATE VIRTUAL TABLE over a registered module, table-valued functions
// (generate_series, json_each, json_tree), and the engine's own internal tables. The compiler
// plans with `best_index`; the bytecode machine opens cursors, scans, reads columns and row ids,
// writes rows, and forwards transaction, rename and destroy requests.
//
// How a built-in module registers:
//   - A module implements `vtab::Module`: its kind (a plain virtual table, or a table-valued
//     function named in FROM with arguments) and `create`, which, given the module arguments,
//     answers the declared CREATE TABLE text (hidden columns marked HIDDEN; a table-valued
//     function's arguments fill its hidden columns in order) and a `vtab::TableInstance`.
//   - The instance implements `best_index` (which offered constraints it takes as filter
//     arguments, their 1-based argument positions, which it enforces itself), `open` (a
//     `vtab::TableCursor`: filter / next / column / rowid), and, when writable, `update`.
//   - `ModuleRegistry::register_module(name, module)` on the database-wide registry (built-in
//     modules, see `register_builtin_modules`) or on a connection's registry makes it usable. A
//     table-valued module is then found by name in FROM; a plain module by CREATE VIRTUAL TABLE.
//   - A table that needs no module (json_each, the types table) is wrapped directly with
//     `VirtualTable::wrap_internal`.
//
// Invariants:
//   1. Every table is built from the text its module declares; the columns come from parsing it.
//   2. A usage list answered by `best_index` has one entry per offered constraint, in offer order.
//   3. `vtab_id` is non-zero only for CREATE VIRTUAL TABLE tables and never reused in a process.
// A registry is filled before it is shared and read by one thread at a time per connection; a
// table instance and its cursors are used by the one thread running the statement.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/schema/column.hpp"
#include "engine/types/value.hpp"

namespace vantu::ext {
struct VTabConnection;
}  // namespace vantu::ext

namespace vantu::core::schema {
class Schema;
}  // namespace vantu::core::schema

namespace vantu::core::vtab {

// The operator of an offered constraint (the codes of the extension interface).
enum class ConstraintOp : uint8_t { Eq = 2, Lt = 4, Le = 8, Gt = 16, Ge = 32, Ne = 68 };

// One WHERE constraint offered to `best_index`: `column` of the virtual table compared with `op`
// to a value; `usable` when that value is available for the plan being weighed; `plan_info` the
// planner's own number for the constraint.
struct ConstraintInfo {
  uint32_t column = 0;
  ConstraintOp op = ConstraintOp::Eq;
  bool usable = false;
  uint64_t plan_info = 0;
};

struct OrderByInfo {
  uint32_t column = 0;
  bool desc = false;
};

// The answer for one offered constraint: its value becomes filter argument `argv_index` (1-based)
// when present; `omit`: the module enforces the constraint, the engine need not test it again.
struct ConstraintUsage {
  std::optional<uint32_t> argv_index;
  bool omit = false;
};

struct IndexInfo {
  std::vector<ConstraintUsage> constraint_usages;
  std::optional<std::string> idx_str;
  double estimated_cost = 1000000.0;
  int32_t idx_num = 0;
  int64_t estimated_rows = 1000000;
  bool order_by_consumed = false;
};

enum class ModuleKind : uint32_t { VirtualTable = 0, TableValuedFunction = 1 };

class TableCursor {
 public:
  virtual ~TableCursor() = default;
  // Starts (or restarts) a scan with the filter arguments `best_index` asked for; true when a
  // row is current.
  virtual Result<bool> filter(int32_t idx_num, const std::optional<std::string>& idx_str,
                              std::span<const Value> args) = 0;
  // Moves to the next row; true when one is current.
  virtual Result<bool> next() = 0;
  virtual Result<Value> column(uint32_t index) = 0;
  virtual Result<int64_t> rowid() = 0;
};

// What a cursor may ask of the connection whose statement opened it.
struct CursorHost {
  // The handle through which an extension module runs SQL on the connection (null: none).
  std::shared_ptr<const ext::VTabConnection> handle;
  // The connection's current schema of its main database, as of the call (null result: none).
  std::function<std::shared_ptr<const schema::Schema>()> main_schema;
};

class TableInstance {
 public:
  virtual ~TableInstance() = default;
  // The plan for the offered constraints and ORDER BY terms; none when no plan is possible with
  // this set (an unusable constraint the module needs).
  virtual Result<std::optional<IndexInfo>> best_index(std::span<const ConstraintInfo> constraints,
                                                      std::span<const OrderByInfo> order_by) = 0;
  virtual Result<std::unique_ptr<TableCursor>> open() = 0;
  // A cursor for a statement of the connection `conn` (null: none), for modules that run SQL on it.
  virtual Result<std::unique_ptr<TableCursor>> open_on_connection(std::shared_ptr<const ext::VTabConnection> conn) {
    (void)conn;
    return open();
  }
  // A cursor for a statement of the connection `host` describes.
  virtual Result<std::unique_ptr<TableCursor>> open_for(const CursorHost& host) { return open_on_connection(host.handle); }
  // Writes refused with ReadOnly unless the module accepts them.
  virtual bool readonly() const { return true; }
  // A write. `args`: old rowid (NULL for an insert), new rowid (NULL: the module picks one), then
  // the column values; an array of one value deletes the row with that rowid. Answers the new
  // rowid of an insert when the module chose one.
  virtual Result<std::optional<int64_t>> update(std::span<const Value> args);
  virtual Result<void> begin() { return {}; }
  virtual Result<void> commit() { return {}; }
  virtual Result<void> rollback() { return {}; }
  virtual Result<void> rename(std::string_view new_name);
  // The table is dropped: the module releases its data.
  virtual Result<void> destroy() { return {}; }
};

class Module {
 public:
  virtual ~Module() = default;
  virtual ModuleKind kind() const = 0;
  struct Created {
    std::string schema_sql;  // the declared CREATE TABLE text
    std::shared_ptr<TableInstance> table;
  };
  virtual Result<Created> create(std::span<const Value> args) const = 0;
  // The CREATE TABLE text the module declares for `args` (a table made only to learn it is
  // released again).
  virtual Result<std::string> declared_schema(std::span<const Value> args) const {
    auto created = TRY(create(args));
    return std::move(created.schema_sql);
  }
};

// Modules by name (exact, case kept).
class ModuleRegistry {
 public:
  // Replaces a module of the same name.
  void register_module(std::string name, std::shared_ptr<const Module> module) {
    modules_[std::move(name)] = std::move(module);
  }
  std::shared_ptr<const Module> find(std::string_view name) const {
    auto it = modules_.find(name);
    return it == modules_.end() ? nullptr : it->second;
  }
  const std::map<std::string, std::shared_ptr<const Module>, std::less<>>& modules() const { return modules_; }
  // Adds every module of `other`, replacing those of the same names.
  void extend(const ModuleRegistry& other) {
    for (const auto& [k, v] : other.modules_) modules_[k] = v;
  }

 private:
  std::map<std::string, std::shared_ptr<const Module>, std::less<>> modules_;
};

// The modules every database has: generate_series, json_each and json_tree.
void register_builtin_modules(ModuleRegistry& registry);
// A process-wide registry holding only the built-in modules.
const ModuleRegistry& builtin_module_registry();

// The display text of an extension result code ("Error", "Constraint Violation", ...).
const char* result_code_text(int32_t code);

}  // namespace vantu::core::vtab

namespace vantu::core::schema {

// A table of the catalog whose rows a module produces (see the file comment).
struct VirtualTable {
  std::string name;
  std::vector<Column> columns;  // hidden columns included
  vtab::ModuleKind kind = vtab::ModuleKind::VirtualTable;
  std::string module_name;  // empty for an internal table
  std::shared_ptr<vtab::TableInstance> table;
  uint64_t vtab_id = 0;
  bool innocuous = false;

  // A CREATE VIRTUAL TABLE table `name` over module `module_name` of `registry`.
  // ExtensionError "Virtual table module not found: M" / "M is not a virtual table module".
  static Result<std::shared_ptr<const VirtualTable>> table_of(std::string_view name, std::string_view module_name,
                                                              std::span<const Value> args,
                                                              const vtab::ModuleRegistry& registry);
  // The table-valued function `name` of `registry`; ParseError "No such table-valued function: N".
  static Result<std::shared_ptr<const VirtualTable>> function(std::string_view name,
                                                              const vtab::ModuleRegistry& registry);
  // An engine table with no module: `sql` is its declared text.
  static Result<std::shared_ptr<const VirtualTable>> wrap_internal(std::string name, std::string_view sql,
                                                                   std::shared_ptr<vtab::TableInstance> table);
  // The engine's read-only catalogue of custom types and domains, `sqlite_vantu_types(name, sql)`:
  // one row per definition of the reading connection's main schema, by name, read afresh at every
  // filter.
  static Result<std::shared_ptr<const VirtualTable>> type_catalog();
  // The columns of a declared CREATE TABLE text.
  static Result<std::vector<Column>> resolve_columns(std::string_view sql);

  bool is_table_valued() const { return kind == vtab::ModuleKind::TableValuedFunction; }
  // The position of the first hidden column (where a table-valued function's arguments go).
  size_t first_hidden_column() const;
  // The same table under another name (the instance is shared).
  std::shared_ptr<const VirtualTable> renamed(std::string new_name) const;
};

}  // namespace vantu::core::schema
