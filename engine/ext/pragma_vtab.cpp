// The listing PRAGMAs read as table-valued functions: pragma_table_info('t'), pragma_index_list,
// pragma_function_list, ... Each table declares the pragma's result columns followed by two
// hidden columns, `arg` (column N) and `schema` (column N+1); a scan runs
// PRAGMA [schema.]name[(arg)] on the connection that opened the cursor and replays its rows.
//
// Invariants:
//   1. The argument and the schema reach the pragma only through equality constraints on the
//      hidden columns; a plan in which one of them is not yet known (it comes from a table read
//      later in the join) is refused, so the planner reads that table first.
//   2. The PRAGMA text quotes the argument and the schema as identifiers: nothing of their values
//      is read as SQL.
//   3. Row ids count the rows of one scan from 1.
// The registry is built once and read-only afterwards; a cursor is used by the thread running the
// statement that opened it.
#include "engine/ext/pragma_vtab.hpp"

#include <fmt/format.h>

#include "engine/ext/api.hpp"
#include "engine/ext/vtab.hpp"

namespace vantu::core::vtab {

namespace {

struct PragmaTable {
  const char* pragma;
  std::vector<const char*> columns;
};

const PragmaTable kPragmaTables[] = {
    {"table_info", {"cid", "name", "type", "notnull", "dflt_value", "pk"}},
    {"table_xinfo", {"cid", "name", "type", "notnull", "dflt_value", "pk", "hidden"}},
    {"index_list", {"seq", "name", "unique", "origin", "partial"}},
    {"index_info", {"seqno", "cid", "name"}},
    {"index_xinfo", {"seqno", "cid", "name", "desc", "coll", "key"}},
    {"foreign_key_list", {"id", "seq", "table", "from", "to", "on_update", "on_delete", "match"}},
    {"table_list", {"schema", "name", "type", "ncol", "wr", "strict"}},
    {"database_list", {"seq", "name", "file"}},
    {"function_list", {"name", "builtin", "type", "enc", "narg", "flags"}},
    {"module_list", {"module_list"}},
};

// idx_num bits: which hidden columns the filter arguments hold, in this order.
constexpr int32_t kHasArg = 1, kHasSchema = 2;

std::string quoted_identifier(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The text a value gives as an argument or schema name; none for NULL.
std::optional<std::string> word_of(const Value& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_text()) return std::string(v.as_text());
  if (v.is_integer()) return std::to_string(v.as_integer());
  if (v.is_float()) return fmt::format("{}", v.as_float_raw());
  auto b = v.as_blob();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Runs `sql` through the connection handle a cursor received and answers every row.
Result<std::vector<std::vector<Value>>> query_rows(const ext::VTabConnection& conn, const std::string& sql) {
  ext::Stmt* st = conn.prepare_stmt(&conn, sql.c_str());
  if (!st) return make_error(NerthError::ExtensionError(fmt::format("cannot run {}", sql)));
  struct Closer {
    ext::Stmt* st;
    ~Closer() { st->close(st); }
  } closer{st};
  std::vector<std::vector<Value>> rows;
  for (;;) {
    const ext::ResultCode rc = st->step(st);
    if (rc == ext::ResultCode::Eof) break;
    if (rc != ext::ResultCode::Row)
      return make_error(NerthError::ExtensionError(ext::types::result_code_text(rc) ? ext::types::result_code_text(rc)
                                                                                     : "Error"));
    st->get_row(st);
    std::vector<Value> row;
    for (int32_t i = 0; i < st->current_row_len; ++i) row.push_back(TRY(Value::from_ffi_ref(st->current_row[i])));
    rows.push_back(std::move(row));
  }
  return rows;
}

class PragmaCursor final : public TableCursor {
 public:
  PragmaCursor(const PragmaTable& table, CursorHost host) : table_(table), host_(std::move(host)) {}

  Result<bool> filter(int32_t idx_num, const std::optional<std::string>&, std::span<const Value> args) override {
    rows_.clear();
    index_ = 0;
    size_t next_arg = 0;
    arg_ = Value::null();
    schema_ = Value::null();
    if ((idx_num & kHasArg) && next_arg < args.size()) arg_ = args[next_arg++];
    if ((idx_num & kHasSchema) && next_arg < args.size()) schema_ = args[next_arg++];
    if (!host_.handle) return make_error(NerthError::InternalError("no connection to run the pragma on"));
    std::string sql = "PRAGMA ";
    if (auto s = word_of(schema_)) sql += quoted_identifier(*s) + ".";
    sql += table_.pragma;
    if (auto a = word_of(arg_)) sql += "(" + quoted_identifier(*a) + ")";
    rows_ = TRY(query_rows(*host_.handle, sql));
    return !rows_.empty();
  }
  Result<bool> next() override {
    ++index_;
    return index_ < rows_.size();
  }
  Result<Value> column(uint32_t i) override {
    const size_t n = table_.columns.size();
    if (i == n) return arg_;
    if (i == n + 1) return schema_;
    if (index_ >= rows_.size() || i >= rows_[index_].size()) return Value::null();
    return rows_[index_][i];
  }
  Result<int64_t> rowid() override { return static_cast<int64_t>(index_ + 1); }

 private:
  const PragmaTable& table_;
  CursorHost host_;
  std::vector<std::vector<Value>> rows_;
  size_t index_ = 0;
  Value arg_, schema_;
};

class PragmaTableInstance final : public TableInstance {
 public:
  explicit PragmaTableInstance(const PragmaTable& table) : table_(table) {}

  Result<std::optional<IndexInfo>> best_index(std::span<const ConstraintInfo> constraints,
                                              std::span<const OrderByInfo>) override {
    const auto n = static_cast<uint32_t>(table_.columns.size());
    std::optional<size_t> arg, schema;
    for (size_t i = 0; i < constraints.size(); ++i) {
      const ConstraintInfo& c = constraints[i];
      if (c.op != ConstraintOp::Eq || c.column < n) continue;
      if (!c.usable) return std::optional<IndexInfo>{};
      (c.column == n ? arg : schema) = i;
    }
    IndexInfo info;
    info.constraint_usages.resize(constraints.size());
    uint32_t position = 0;
    if (arg) {
      info.constraint_usages[*arg] = ConstraintUsage{++position, true};
      info.idx_num |= kHasArg;
    }
    if (schema) {
      info.constraint_usages[*schema] = ConstraintUsage{++position, true};
      info.idx_num |= kHasSchema;
    }
    info.estimated_cost = 1000000.0;
    info.estimated_rows = 4294967295;
    return std::optional<IndexInfo>(std::move(info));
  }
  Result<std::unique_ptr<TableCursor>> open() override { return open_for(CursorHost{}); }
  Result<std::unique_ptr<TableCursor>> open_for(const CursorHost& host) override {
    return std::unique_ptr<TableCursor>(new PragmaCursor(table_, host));
  }

 private:
  const PragmaTable& table_;
};

class PragmaModule final : public Module {
 public:
  explicit PragmaModule(const PragmaTable& table) : table_(table) {}
  ModuleKind kind() const override { return ModuleKind::TableValuedFunction; }
  Result<Created> create(std::span<const Value>) const override {
    std::string sql = fmt::format("CREATE TABLE pragma_{}(", table_.pragma);
    for (const char* c : table_.columns) sql += quoted_identifier(c) + ", ";
    sql += "arg HIDDEN, schema HIDDEN)";
    return Created{std::move(sql), std::make_shared<PragmaTableInstance>(table_)};
  }

 private:
  const PragmaTable& table_;
};

}  // namespace

const ModuleRegistry& pragma_module_registry() {
  static const ModuleRegistry registry = [] {
    ModuleRegistry r;
    for (const PragmaTable& t : kPragmaTables)
      r.register_module(fmt::format("pragma_{}", t.pragma), std::make_shared<PragmaModule>(t));
    return r;
  }();
  return registry;
}

}  // namespace vantu::core::vtab
