// A small extension library the tests load at run time, built against engine/ext/api.hpp alone.
// It registers:
//   ext_add(a, b)     scalar, two arguments, deterministic: a + b as integers
//   ext_echo(...)     scalar, any count: its first argument back (NULL without one); a text comes
//                     back with the JSON subtype when a second argument is 'json'
//   ext_fail(msg)     scalar: an error value carrying msg; with a NULL argument, the code Out of Memory alone
//   ext_nan()         scalar: a real NaN
//   ext_argc(...)     scalar: how many arguments it got and whether the array pointer was null
//   ext_sumsq(x)      aggregate: the sum of the squares; the text 'boom' fails the step
//   ext_wsum(x, w)    aggregate: the sum of x * w
//   ext_live()        scalar: how many aggregate states are allocated and not yet released
//   ext_log()         scalar: the events the virtual tables noted since the last call, then clears them
//   kv                virtual-table module: writable (k TEXT, v INTEGER) tables whose rows live in
//                     the process under the first module argument, so that they survive a reopen
//   mirror            virtual-table module: read-only (a TEXT, b INTEGER) tables that read the table
//                     named by the module argument through the cursor's connection (see mirror_filter)
//   extmem            VFS: files held in the process's memory
// Built with VANTU_TEST_EXTENSION_FAIL, the entry point registers ext_partial and then refuses.
// Built with VANTU_TEST_EXTENSION_OVERRIDE, it replaces and removes functions the connection already
// has: uuid4() becomes a scalar answering 'ext-uuid', MEDIAN(x) the sum-of-squares aggregate; it
// removes regexp, time_now, uuid7_str and ext_add (of an earlier load), tries names that are not
// there, and ovr_codes() answers the result codes of those removals in order.
//
// kv's index selection: an equality on k is filter argument 1, omitted (idx_num bit 1); an ORDER BY
// of k alone is consumed (bit 2 ascending, bit 4 descending); the idx_str is "kv" and the idx_num. The module argument "refuse" makes create fail;
// "failcommit" makes commit fail.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/ext/api.hpp"

#if defined(VANTU_TEST_EXTENSION_FAIL) || defined(VANTU_TEST_EXTENSION_OVERRIDE)
// The refusing and overriding builds register a few functions and stop: the rest goes unused.
#pragma GCC diagnostic ignored "-Wunused-function"
#endif

using namespace vantu::ext;
using vantu::ext::types::Blob;
using vantu::ext::types::TextValue;
using vantu::ext::types::ValueType;

namespace {

std::string g_log;

std::string text_of(const Value& v) {
  if (v.value_type == ValueType::Integer) return std::to_string(v.payload.i);
  if (v.value_type != ValueType::Text || !v.payload.ptr) return std::string();
  const auto* t = static_cast<const TextValue*>(v.payload.ptr);
  return t->len ? std::string(t->text, t->len) : std::string();
}

int64_t int_of(const Value& v) {
  if (v.value_type == ValueType::Integer) return v.payload.i;
  if (v.value_type == ValueType::Float) return static_cast<int64_t>(v.payload.f);
  return std::atoll(text_of(v).c_str());
}

Value copy_of(const Value& v) {
  switch (v.value_type) {
    case ValueType::Integer: return Value::from_integer(v.payload.i);
    case ValueType::Float: return Value::from_float(v.payload.f);
    case ValueType::Text: return Value::from_text(text_of(v));
    case ValueType::Blob: {
      const auto* b = static_cast<const Blob*>(v.payload.ptr);
      return Value::from_blob(std::string_view(reinterpret_cast<const char*>(b->data), b->len));
    }
    default: return Value::null();
  }
}

char* dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// ---- scalar functions ----
Value ext_add(void*, int32_t, const Value* argv, ContextDestructor, ValueDestructor) {
  return Value::from_integer(int_of(argv[0]) + int_of(argv[1]));
}
Value ext_echo(void*, int32_t argc, const Value* argv, ContextDestructor, ValueDestructor) {
  if (argc == 0) return Value::null();
  if (argc > 1 && text_of(argv[1]) == "json" && argv[0].value_type == ValueType::Text)
    return Value::from_text_with_subtype(text_of(argv[0]), 1);
  return copy_of(argv[0]);
}
Value ext_fail(void*, int32_t, const Value* argv, ContextDestructor, ValueDestructor) {
  if (argv[0].value_type == ValueType::Null) return Value::error(ResultCode::OutOfMemory);
  return Value::error_with_message(text_of(argv[0]));
}
Value ext_nan(void*, int32_t, const Value*, ContextDestructor, ValueDestructor) { return Value::from_float(std::nan("")); }
Value ext_argc(void*, int32_t argc, const Value* argv, ContextDestructor, ValueDestructor) {
  return Value::from_text(std::to_string(argc) + (argv ? " array" : " null"));
}
Value ext_log(void*, int32_t, const Value*, ContextDestructor, ValueDestructor) {
  std::string s = g_log;
  g_log.clear();
  return Value::from_text(s);
}

// ---- aggregates ----
int g_live_states = 0;
struct SumSq {
  SumSq() { ++g_live_states; }
  ~SumSq() { --g_live_states; }
  int64_t total = 0;
};
void* sumsq_init(void*) { return new SumSq(); }
Value sumsq_step(void*, void* state, int32_t, const Value* argv) {
  if (argv[0].value_type == ValueType::Text && text_of(argv[0]) == "boom") return Value::error_with_message("boom");
  const int64_t x = int_of(argv[0]);
  static_cast<SumSq*>(state)->total += x * x;
  return Value::null();
}
Value sumsq_final(void*, void* state) { return Value::from_integer(static_cast<SumSq*>(state)->total); }
void sumsq_free(void* state) { delete static_cast<SumSq*>(state); }
Value wsum_step(void*, void* state, int32_t argc, const Value* argv) {
  if (argc != 2) return Value::error(ResultCode::InvalidArgument);
  static_cast<SumSq*>(state)->total += int_of(argv[0]) * int_of(argv[1]);
  return Value::null();
}
Value ext_live(void*, int32_t, const Value*, ContextDestructor, ValueDestructor) {
  return Value::from_integer(g_live_states);
}

// ---- kv virtual tables ----
struct Row {
  std::string k;
  int64_t v;
};
std::map<std::string, std::map<int64_t, Row>>& kv_data() {
  static std::map<std::string, std::map<int64_t, Row>> data;
  return data;
}
struct KvTable {
  std::string name;
};
struct KvCursor {
  KvTable* table;
  std::vector<std::pair<int64_t, Row>> rows;
  size_t pos = 0;
};

VTabCreateResult kv_create(const Value* argv, int32_t argc) {
  if (argc > 0 && text_of(argv[0]) == "refuse") return {ResultCode::InvalidArgument, nullptr, nullptr};
  auto* t = new KvTable{argc > 0 ? text_of(argv[0]) : std::string("kv")};
  g_log += "create " + t->name + ";";
  return {ResultCode::OK, dup("CREATE TABLE x(k TEXT, v INTEGER)"), t};
}
void* kv_open(void* table, const VTabConnection*) { return new KvCursor{static_cast<KvTable*>(table), {}, 0}; }
ResultCode kv_close(void* cursor) {
  delete static_cast<KvCursor*>(cursor);
  return ResultCode::OK;
}
ResultCode kv_filter(void* cursor, int32_t argc, const Value* argv, const char* idx_str, int32_t idx_num) {
  auto* c = static_cast<KvCursor*>(cursor);
  g_log += "filter " + std::to_string(idx_num) + " " + (idx_str ? idx_str : "-") + " [";
  for (int32_t i = 0; i < argc; ++i) g_log += (i ? "," : "") + text_of(argv[i]);
  g_log += "];";
  c->rows.clear();
  c->pos = 0;
  for (const auto& [rowid, row] : kv_data()[c->table->name])
    if (!(idx_num & 1) || row.k == text_of(argv[0])) c->rows.emplace_back(rowid, row);
  if (idx_num & 6)
    std::stable_sort(c->rows.begin(), c->rows.end(), [&](const auto& x, const auto& y) {
      return (idx_num & 4) ? x.second.k > y.second.k : x.second.k < y.second.k;
    });
  return c->rows.empty() ? ResultCode::Eof : ResultCode::OK;
}
Value kv_column(void* cursor, uint32_t i) {
  auto* c = static_cast<KvCursor*>(cursor);
  const Row& r = c->rows.at(c->pos).second;
  return i == 0 ? Value::from_text(r.k) : Value::from_integer(r.v);
}
ResultCode kv_next(void* cursor) {
  auto* c = static_cast<KvCursor*>(cursor);
  return ++c->pos < c->rows.size() ? ResultCode::OK : ResultCode::Eof;
}
bool kv_eof(void* cursor) {
  auto* c = static_cast<KvCursor*>(cursor);
  return c->pos >= c->rows.size();
}
int64_t kv_rowid(void* cursor) {
  auto* c = static_cast<KvCursor*>(cursor);
  return c->rows.at(c->pos).first;
}
ResultCode kv_update(void* table, int32_t argc, const Value* argv, int64_t* rowid) {
  auto& rows = kv_data()[static_cast<KvTable*>(table)->name];
  if (argc == 1) {
    g_log += "delete " + text_of(argv[0]) + ";";
    rows.erase(int_of(argv[0]));
    return ResultCode::OK;
  }
  if (argc != 4) return ResultCode::InvalidArgument;
  if (argv[3].value_type == ValueType::Integer && argv[3].payload.i < 0) return ResultCode::ConstraintViolation;
  const bool insert = argv[0].value_type == ValueType::Null;
  int64_t id;
  if (argv[1].value_type == ValueType::Null) id = rows.empty() ? 1 : rows.rbegin()->first + 1;
  else id = int_of(argv[1]);
  if (insert) {
    g_log += "insert " + std::to_string(id) + ";";
  } else {
    g_log += "update " + text_of(argv[0]) + "->" + std::to_string(id) + ";";
    rows.erase(int_of(argv[0]));
  }
  rows[id] = Row{text_of(argv[2]), int_of(argv[3])};
  *rowid = id;
  return ResultCode::RowId;
}
ResultCode kv_destroy(void* table) {
  auto* t = static_cast<KvTable*>(table);
  g_log += "destroy " + t->name + ";";
  kv_data().erase(t->name);
  delete t;
  return ResultCode::OK;
}
IndexInfo kv_best_idx(const ConstraintInfo* cs, int32_t n, const OrderByInfo* order_by, int32_t n_order_by) {
  IndexAnswer a;
  a.usages.resize(static_cast<size_t>(n));
  g_log += "best [";
  bool taken = false;
  for (int32_t i = 0; i < n; ++i) {
    g_log += (i ? "," : "") + std::to_string(cs[i].column_index) + ":" + std::to_string(cs[i].op) + ":" +
             (cs[i].usable ? "1" : "0");
    if (!taken && cs[i].usable && cs[i].column_index == 0 && cs[i].op == 2) {
      a.usages[static_cast<size_t>(i)] = ConstraintUsage{1, 1, true};
      a.idx_num |= 1;
      taken = true;
    }
  }
  g_log += "];";
  // An ORDER BY of k alone is delivered by the scan itself.
  if (n_order_by > 0) {
    g_log += "order [";
    for (int32_t i = 0; i < n_order_by; ++i)
      g_log += (i ? "," : "") + std::to_string(order_by[i].column_index) + (order_by[i].desc ? "d" : "a");
    g_log += "];";
    if (n_order_by == 1 && order_by[0].column_index == 0) {
      a.idx_num |= order_by[0].desc ? 4 : 2;
      a.order_by_consumed = true;
    }
  }
  a.idx_str = "kv" + std::to_string(a.idx_num);
  a.estimated_cost = taken ? 1 : 1000;
  return a.to_ffi();
}
ResultCode kv_begin(void*) {
  g_log += "begin;";
  return ResultCode::OK;
}
ResultCode kv_commit(void* table) {
  g_log += "commit;";
  return static_cast<KvTable*>(table)->name == "failcommit" ? ResultCode::Error : ResultCode::OK;
}
ResultCode kv_rollback(void*) {
  g_log += "rollback;";
  return ResultCode::OK;
}
ResultCode kv_rename(void* table, const char* name) {
  g_log += std::string("rename ") + name + ";";
  (void)table;
  return ResultCode::OK;
}

// ---- mirror virtual tables: rows read through the cursor's connection ----
struct MirrorTable {
  std::string source;
};
struct MirrorCursor {
  MirrorTable* table;
  const VTabConnection* conn;
  std::vector<std::pair<std::string, int64_t>> rows;
  size_t pos = 0;
};
VTabCreateResult mirror_create(const Value* argv, int32_t argc) {
  return {ResultCode::OK, dup("CREATE TABLE x(a TEXT, b INTEGER)"), new MirrorTable{argc > 0 ? text_of(argv[0]) : ""}};
}
ResultCode mirror_destroy(void* table) {
  delete static_cast<MirrorTable*>(table);
  return ResultCode::OK;
}
void* mirror_open(void* table, const VTabConnection* conn) {
  return new MirrorCursor{static_cast<MirrorTable*>(table), conn, {}, 0};
}
ResultCode mirror_close(void* cursor) {
  delete static_cast<MirrorCursor*>(cursor);
  return ResultCode::OK;
}
std::string joined(const Value* values, int32_t n) {
  std::string out;
  for (int32_t i = 0; i < n; ++i) out += (i ? "|" : "") + (values[i].value_type == ValueType::Null ? "NULL" : text_of(values[i]));
  return out;
}
// Notes an execute of a row-less statement with one bound value, then an execute of a query, then
// reads "SELECT * FROM <source> WHERE rowid >= 2": first a row of the column names, then one per row.
ResultCode mirror_filter(void* cursor, int32_t, const Value*, const char*, int32_t) {
  auto* c = static_cast<MirrorCursor*>(cursor);
  c->rows.clear();
  c->pos = 0;
  const VTabConnection* conn = c->conn;
  Value arg = Value::from_text("filter");
  int64_t rowid = -1;
  const ResultCode ins = conn->execute(conn, "INSERT INTO mirror_log VALUES (?1)", &arg, 1, &rowid);
  g_log += "execute " + std::to_string(static_cast<int>(ins)) + " " + std::to_string(rowid) + " " +
           std::to_string(static_cast<int>(arg.value_type)) + ";";
  g_log += "query " + std::to_string(static_cast<int>(conn->execute(conn, "SELECT 1", nullptr, 0, &rowid))) + ";";
  Stmt* bad = conn->prepare_stmt(conn, "SELECT * FROM no_such_table");
  g_log += std::string("bad ") + (bad ? "stmt" : "null") + ";";
  Stmt* st = conn->prepare_stmt(conn, ("SELECT * FROM " + c->table->source + " WHERE rowid >= ?1").c_str());
  if (!st) return ResultCode::Error;
  g_log += "bind0 " + std::to_string(static_cast<int>(st->bind_args_fn(st, 0, Value::from_integer(1)))) + ";";
  st->bind_args_fn(st, 1, Value::from_integer(2));
  int32_t n = 0;
  char** names = st->get_column_names(st, &n);
  std::string header;
  for (int32_t i = 0; i < n; ++i) {
    header += (i ? "|" : "") + std::string(names[i]);
    std::free(names[i]);
  }
  std::free(names);
  c->rows.emplace_back(header, n);
  ResultCode rc;
  while ((rc = st->step(st)) == ResultCode::Row) {
    st->get_row(st);
    c->rows.emplace_back(joined(st->current_row, st->current_row_len), st->current_row_len);
  }
  st->get_row(st);
  g_log += "end " + std::to_string(static_cast<int>(rc)) + " " + std::to_string(st->current_row_len) + ";";
  st->close(st);
  return ResultCode::OK;
}
Value mirror_column(void* cursor, uint32_t i) {
  auto* c = static_cast<MirrorCursor*>(cursor);
  const auto& r = c->rows.at(c->pos);
  return i == 0 ? Value::from_text(r.first) : Value::from_integer(r.second);
}
ResultCode mirror_next(void* cursor) {
  auto* c = static_cast<MirrorCursor*>(cursor);
  return ++c->pos < c->rows.size() ? ResultCode::OK : ResultCode::Eof;
}
bool mirror_eof(void* cursor) {
  auto* c = static_cast<MirrorCursor*>(cursor);
  return c->pos >= c->rows.size();
}
int64_t mirror_rowid(void* cursor) { return static_cast<int64_t>(static_cast<MirrorCursor*>(cursor)->pos) + 1; }
IndexInfo mirror_best_idx(const ConstraintInfo*, int32_t n, const OrderByInfo*, int32_t) {
  IndexAnswer a;
  a.usages.resize(static_cast<size_t>(n));
  return a.to_ffi();
}

// ---- extmem VFS ----
std::map<std::string, std::vector<uint8_t>>& files() {
  static std::map<std::string, std::vector<uint8_t>> f;
  return f;
}
struct MemFile {
  std::vector<uint8_t>* data;
};
void* vfs_open(const VfsModuleImpl*, const char* path, int32_t, bool) {
  if (std::strncmp(path, "/missing", 8) == 0) return nullptr;
  return new MemFile{&files()[path]};
}
ResultCode vfs_remove(const VfsModuleImpl*, const char* path) {
  return files().erase(path) ? ResultCode::OK : ResultCode::NotFound;
}
void vfs_close(void* file) { delete static_cast<MemFile*>(file); }
ResultCode vfs_read(void* file, uint8_t* buf, size_t len, uint64_t offset, CompletionCallback cb, void* ctx) {
  auto& d = *static_cast<MemFile*>(file)->data;
  size_t n = offset >= d.size() ? 0 : std::min<size_t>(len, d.size() - offset);
  if (n) std::memcpy(buf, d.data() + offset, n);
  cb(static_cast<int32_t>(n), ctx);
  return ResultCode::OK;
}
ResultCode vfs_write(void* file, const uint8_t* buf, size_t len, uint64_t offset, CompletionCallback cb, void* ctx) {
  auto& d = *static_cast<MemFile*>(file)->data;
  if (d.size() < offset + len) d.resize(offset + len);
  std::memcpy(d.data() + offset, buf, len);
  cb(static_cast<int32_t>(len), ctx);
  return ResultCode::OK;
}
ResultCode vfs_sync(void*, CompletionCallback cb, void* ctx) {
  cb(0, ctx);
  return ResultCode::OK;
}
ResultCode vfs_lock(void*, bool) { return ResultCode::OK; }
ResultCode vfs_unlock(void*) { return ResultCode::OK; }
int64_t vfs_size(void* file) { return static_cast<int64_t>(static_cast<MemFile*>(file)->data->size()); }
ResultCode vfs_run_once(void*) { return ResultCode::OK; }
int64_t vfs_random() { return 4; }
ResultCode vfs_truncate(void* file, uint64_t len, CompletionCallback cb, void* ctx) {
  static_cast<MemFile*>(file)->data->resize(len);
  cb(0, ctx);
  return ResultCode::OK;
}

}  // namespace

#ifdef VANTU_TEST_EXTENSION_OVERRIDE
namespace {

// ---- the overriding build ----
std::string g_codes;

Value ovr_uuid(void*, int32_t, const Value*, ContextDestructor, ValueDestructor) { return Value::from_text("ext-uuid"); }
Value ovr_codes(void*, int32_t, const Value*, ContextDestructor, ValueDestructor) { return Value::from_text(g_codes); }

ResultCode register_overrides(ExtensionApiRef api) {
  api->register_scalar_function(api->ctx, "UUID4", 0, 0, nullptr, ovr_uuid, nullptr, nullptr);
  api->register_aggregate_function(api->ctx, "MEDIAN", 1, nullptr, sumsq_init, sumsq_step, sumsq_final, nullptr,
                                   sumsq_free, nullptr);
  for (const char* name : {"regexp", "Time_Now", "uuid7_str", "uuid7_str", "ext_add", "no_such_function"}) {
    if (!g_codes.empty()) g_codes += ",";
    g_codes += std::to_string(static_cast<int>(api->unregister_function(api->ctx, name)));
  }
  api->register_scalar_function(api->ctx, "ovr_codes", 0, 0, nullptr, ovr_codes, nullptr, nullptr);
  return ResultCode::OK;
}

}  // namespace
#endif

extern "C" __attribute__((visibility("default"))) ResultCode register_extension(ExtensionApiRef api) {
#ifdef VANTU_TEST_EXTENSION_OVERRIDE
  return register_overrides(api);
#endif
  api->register_scalar_function(api->ctx, "ext_add", 2, 1, nullptr, ext_add, nullptr, nullptr);
#ifdef VANTU_TEST_EXTENSION_FAIL
  api->register_scalar_function(api->ctx, "ext_partial", -1, 0, nullptr, ext_echo, nullptr, nullptr);
  return ResultCode::Error;
#else
  api->register_scalar_function(api->ctx, "EXT_ECHO", -1, 0, nullptr, ext_echo, nullptr, nullptr);
  api->register_scalar_function(api->ctx, "ext_fail", 1, 0, nullptr, ext_fail, nullptr, nullptr);
  api->register_scalar_function(api->ctx, "ext_nan", 0, 0, nullptr, ext_nan, nullptr, nullptr);
  api->register_scalar_function(api->ctx, "ext_argc", -1, 0, nullptr, ext_argc, nullptr, nullptr);
  api->register_scalar_function(api->ctx, "ext_log", 0, 0, nullptr, ext_log, nullptr, nullptr);
  api->register_aggregate_function(api->ctx, "ext_sumsq", 1, nullptr, sumsq_init, sumsq_step, sumsq_final, nullptr,
                                   sumsq_free, nullptr);
  api->register_aggregate_function(api->ctx, "ext_wsum", 2, nullptr, sumsq_init, wsum_step, sumsq_final, nullptr,
                                   sumsq_free, nullptr);
  api->register_scalar_function(api->ctx, "ext_live", 0, 0, nullptr, ext_live, nullptr, nullptr);
  VTabModuleImpl kv{};
  kv.name = "kv";
  kv.readonly = false;
  kv.create = kv_create;
  kv.open = kv_open;
  kv.close = kv_close;
  kv.filter = kv_filter;
  kv.column = kv_column;
  kv.next = kv_next;
  kv.eof = kv_eof;
  kv.update = kv_update;
  kv.rowid = kv_rowid;
  kv.destroy = kv_destroy;
  kv.best_idx = kv_best_idx;
  kv.begin = kv_begin;
  kv.commit = kv_commit;
  kv.rollback = kv_rollback;
  kv.rename = kv_rename;
  if (api->register_vtab_module(api->ctx, dup("kv"), &kv, 0) != ResultCode::OK) return ResultCode::Error;
  VTabModuleImpl mirror{};
  mirror.name = "mirror";
  mirror.readonly = true;
  mirror.create = mirror_create;
  mirror.open = mirror_open;
  mirror.close = mirror_close;
  mirror.filter = mirror_filter;
  mirror.column = mirror_column;
  mirror.next = mirror_next;
  mirror.eof = mirror_eof;
  mirror.rowid = mirror_rowid;
  mirror.destroy = mirror_destroy;
  mirror.best_idx = mirror_best_idx;
  if (api->register_vtab_module(api->ctx, dup("mirror"), &mirror, 0) != ResultCode::OK) return ResultCode::Error;
  auto* vfs = static_cast<VfsModuleImpl*>(std::calloc(1, sizeof(VfsModuleImpl)));
  vfs->name = "extmem";
  vfs->open = vfs_open;
  vfs->remove = vfs_remove;
  vfs->close = vfs_close;
  vfs->read = vfs_read;
  vfs->write = vfs_write;
  vfs->sync = vfs_sync;
  vfs->lock = vfs_lock;
  vfs->unlock = vfs_unlock;
  vfs->size = vfs_size;
  vfs->run_once = vfs_run_once;
  vfs->gen_random_number = vfs_random;
  vfs->truncate = vfs_truncate;
  return api->register_vfs(dup("extmem"), vfs);
#endif
}
