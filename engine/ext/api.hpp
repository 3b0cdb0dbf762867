// The extension interface: the C-compatible records through which a shared library loaded at run
// time (or an extension built into the engine) registers scalar functions, aggregates,
// virtual-table modules and VFS modules, and answers the engine's calls.
//
// A library exports `register_extension` (type `ExtensionEntryPoint`): the engine calls it once
// with an `ExtensionApi`, and the library calls back through the record to register what it offers.
// It answers ResultCode::OK, or any other code to refuse the load.
//
// Conventions:
//   1. Every function pointer uses the C calling convention; strings are NUL-terminated UTF-8.
//   2. Values (engine/ext/types.hpp) handed to a callback stay the caller's: the callee copies what
//      it keeps. A value a callback returns becomes the engine's, which releases it (through the
//      registered value destructor when there is one).
//   3. The names given to `register_vtab_module` and `register_vfs` are malloc'ed by the library and
//      freed by the engine; so is a VFS module table. Every other name is borrowed for the call.
//   4. A virtual-table module's `create` answers a malloc'ed CREATE TABLE text the engine frees;
//      `best_idx` answers its usage array and `idx_str` made with `IndexInfo::to_ffi`.
// This header is self-contained so that an extension library can be built against it alone.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/ext/types.hpp"

namespace vantu::ext {

using types::ResultCode;
using types::Value;

extern "C" {

// ---- Functions and aggregates ----
using ContextDestructor = void (*)(void* context);
using ValueDestructor = void (*)(Value* value);
using ScalarFunction = Value (*)(void* context, int32_t argc, const Value* argv, ContextDestructor,
                                 ValueDestructor);
using AggInit = void* (*)(void* context);
// Folds one row into `state`; an error value fails the statement, any other value is discarded.
using AggStep = Value (*)(void* context, void* state, int32_t argc, const Value* argv);
using AggFinalize = Value (*)(void* context, void* state);
using AggDestructor = void (*)(void* state);

// ---- Virtual tables ----
enum class VTabKind : int32_t { VirtualTable = 0, TableValuedFunction = 1 };

// One constraint offered to `best_idx` (16 bytes). `op`: 2 =, 4 <, 8 <=, 16 >, 32 >=, 68 !=.
struct ConstraintInfo {
  uint32_t column_index;
  uint8_t op;
  bool usable;
  uint64_t plan_info;  // the engine's number for the constraint
};
static_assert(sizeof(ConstraintInfo) == 16);

struct OrderByInfo {
  uint32_t column_index;
  bool desc;
};

// The answer for one constraint (12 bytes): its value becomes filter argument `argv_index`
// (1-based) when `has_argv_index` is 1; `omit`: the engine need not test it again.
struct ConstraintUsage {
  uint32_t has_argv_index;
  uint32_t argv_index;
  bool omit;
};
static_assert(sizeof(ConstraintUsage) == 12);

// The C form of an index-selection answer (64 bytes).
struct IndexInfo {
  ResultCode code;  // OK, or the reason no plan is offered (ConstraintViolation: not with this set)
  int32_t idx_num;
  char* idx_str;  // malloc'ed, NUL-terminated, or null
  uint64_t idx_str_len;
  bool order_by_consumed;
  double estimated_cost;
  int32_t estimated_rows;
  ConstraintUsage* constraint_usages;  // malloc'ed
  uint64_t constraint_usage_count;
};
static_assert(sizeof(IndexInfo) == 64);

struct VTabConnection;

struct VTabCreateResult {
  ResultCode code;
  char* schema;  // malloc'ed CREATE TABLE text
  void* table;
};

// A module's function table, copied by the engine at registration.
struct VTabModuleImpl {
  const char* name;
  bool readonly;
  VTabCreateResult (*create)(const Value* argv, int32_t argc);
  void* (*open)(void* table, const VTabConnection* conn);  // a cursor, or null
  ResultCode (*close)(void* cursor);
  // OK: a row is current; Eof: none.
  ResultCode (*filter)(void* cursor, int32_t argc, const Value* argv, const char* idx_str, int32_t idx_num);
  Value (*column)(void* cursor, uint32_t index);
  ResultCode (*next)(void* cursor);  // OK or Eof
  bool (*eof)(void* cursor);
  // argv: old rowid (NULL for an insert), new rowid (NULL: the module picks), the column values;
  // argc 1 deletes the row with that rowid. Answers OK, or RowId with `*rowid` set.
  ResultCode (*update)(void* table, int32_t argc, const Value* argv, int64_t* rowid);
  int64_t (*rowid)(void* cursor);
  ResultCode (*destroy)(void* table);
  IndexInfo (*best_idx)(const ConstraintInfo* constraints, int32_t n_constraints, const OrderByInfo* order_by,
                        int32_t n_order_by);
  ResultCode (*begin)(void* table);
  ResultCode (*commit)(void* table);
  ResultCode (*rollback)(void* table);
  ResultCode (*rename)(void* table, const char* new_name);
};

// A statement prepared on a cursor's connection (`VTabConnection::prepare_stmt`). The record
// belongs to the extension until it passes it to `close`.
//   bind_args_fn  binds a value (taken over by the engine) to parameter `index` (from 1): OK or Error
//   step          Row, Eof, Busy, Interrupt or Error
//   get_row       fills `current_row` with the current row's values (releasing the previous row);
//                 `current_row_len` is 0 when there is no row
//   get_column_names  a malloc'ed array of malloc'ed names, `*count` of them (null when none);
//                 the extension frees them
//   free_current_row  releases the row array (use `release_current_row`, which also resets it)
//   close         releases the statement and the record
struct Stmt {
  void* conn;
  void* statement;
  ResultCode (*bind_args_fn)(Stmt* stmt, int32_t index, Value value);
  ResultCode (*step)(Stmt* stmt);
  void (*get_row)(Stmt* stmt);
  char** (*get_column_names)(Stmt* stmt, int32_t* count);
  void (*free_current_row)(Stmt* stmt);
  void (*close)(Stmt* stmt);
  Value* current_row;       // the values of the last row read, or null
  int32_t current_row_len;  // -1: no row read (or released); 0: the last read found none

  // Releases the row of the last `get_row`, once.
  void release_current_row() {
    if (!current_row || current_row_len < 1) return;
    free_current_row(this);
    current_row = nullptr;
    current_row_len = -1;
  }
};

// The connection a cursor was opened on, for the cursor's lifetime (it does not keep the connection
// open). `prepare_stmt` prepares the first statement of `sql` (null on failure). `execute` runs one
// SQL statement that yields no row, its values bound to ?1.. (taken over by the engine; the slots
// become NULL), and writes the last inserted row id. Answers OK, Busy, Interrupt or Error.
struct VTabConnection {
  void* ctx;
  Stmt* (*prepare_stmt)(const VTabConnection* conn, const char* sql);
  ResultCode (*execute)(const VTabConnection* conn, const char* sql, Value* argv, int32_t argc, int64_t* last_rowid);
};

// ---- VFS modules ----
// Completes one accepted operation: `result` is the byte count of a read or write, 0 for sync and
// truncate, negative on failure. Called exactly once per accepted call, from any thread.
using CompletionCallback = void (*)(int32_t result, void* ctx);

struct VfsModuleImpl {
  const char* name;
  void* vfs;  // the module's own context, passed to run_once
  void* (*open)(const VfsModuleImpl* table, const char* path, int32_t flags, bool direct);  // null: failure
  ResultCode (*remove)(const VfsModuleImpl* table, const char* path);
  void (*close)(void* file);
  ResultCode (*read)(void* file, uint8_t* buf, size_t len, uint64_t offset, CompletionCallback cb, void* cb_ctx);
  ResultCode (*write)(void* file, const uint8_t* buf, size_t len, uint64_t offset, CompletionCallback cb,
                      void* cb_ctx);
  ResultCode (*sync)(void* file, CompletionCallback cb, void* cb_ctx);
  ResultCode (*lock)(void* file, bool exclusive);
  ResultCode (*unlock)(void* file);
  int64_t (*size)(void* file);  // negative on failure
  ResultCode (*run_once)(void* vfs);
  void* reserved;
  int64_t (*gen_random_number)();
  ResultCode (*truncate)(void* file, uint64_t len, CompletionCallback cb, void* cb_ctx);
};

// ---- Registration ----
struct ExtensionApi {
  void* ctx;
  ResultCode (*register_scalar_function)(void* ctx, const char* name, int32_t argc, uint8_t deterministic,
                                         void* context, ScalarFunction callback, ContextDestructor,
                                         ValueDestructor);
  ResultCode (*register_aggregate_function)(void* ctx, const char* name, int32_t argc, void* context, AggInit init,
                                            AggStep step, AggFinalize finalize, ContextDestructor,
                                            AggDestructor, ValueDestructor);
  ResultCode (*unregister_function)(void* ctx, const char* name);
  ResultCode (*register_vtab_module)(void* ctx, char* name, const VTabModuleImpl* module, int32_t kind);
  ResultCode (*register_vfs)(char* name, VfsModuleImpl* vfs);
  const VfsModuleImpl* const* builtin_vfs;
  int32_t builtin_vfs_count;
};
using ExtensionApiRef = const ExtensionApi*;
using ExtensionEntryPoint = ResultCode (*)(ExtensionApiRef api);

}  // extern "C"

// Builds the C form of an index-selection answer (the module side). An `idx_str` holding a NUL
// byte is dropped.
struct IndexAnswer {
  std::vector<ConstraintUsage> usages;
  std::optional<std::string> idx_str;
  double estimated_cost = 1000000.0;
  int32_t idx_num = 0;
  int32_t estimated_rows = -1;
  bool order_by_consumed = false;

  IndexInfo to_ffi() const {
    IndexInfo out{};
    out.code = ResultCode::OK;
    out.idx_num = idx_num;
    out.order_by_consumed = order_by_consumed;
    out.estimated_cost = estimated_cost;
    out.estimated_rows = estimated_rows;
    out.constraint_usage_count = usages.size();
    out.constraint_usages =
        static_cast<ConstraintUsage*>(std::malloc(usages.empty() ? 1 : usages.size() * sizeof(ConstraintUsage)));
    if (!out.constraint_usages) std::abort();
    if (!usages.empty()) std::memcpy(out.constraint_usages, usages.data(), usages.size() * sizeof(ConstraintUsage));
    if (idx_str && idx_str->find('\0') == std::string::npos) {
      out.idx_str = static_cast<char*>(std::malloc(idx_str->size() + 1));
      if (!out.idx_str) std::abort();
      std::memcpy(out.idx_str, idx_str->c_str(), idx_str->size() + 1);
      out.idx_str_len = idx_str->size();
    }
    return out;
  }
  // Takes the C form back (the engine side): the arrays are freed; a refusal code is returned as is.
  static std::optional<IndexAnswer> from_ffi(IndexInfo info, ResultCode* refusal) {
    if (info.code != ResultCode::OK) {
      *refusal = info.code;
      return std::nullopt;
    }
    IndexAnswer a;
    if (info.constraint_usages) {
      a.usages.assign(info.constraint_usages, info.constraint_usages + info.constraint_usage_count);
      std::free(info.constraint_usages);
    }
    if (info.idx_str) {
      a.idx_str = std::string(info.idx_str, info.idx_str_len);
      std::free(info.idx_str);
    }
    a.estimated_cost = info.estimated_cost;
    a.idx_num = info.idx_num;
    a.estimated_rows = info.estimated_rows;
    a.order_by_consumed = info.order_by_consumed;
    return a;
  }
};

}  // namespace vantu::ext
