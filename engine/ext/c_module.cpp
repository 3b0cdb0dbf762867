// Extension virtual-table modules over their C function tables.
#include "engine/ext/c_module.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

namespace vantu::core::vtab {

namespace {

using ext::ResultCode;
using ext::types::OwnedValue;

std::vector<OwnedValue> to_interface(std::span<const Value> args) {
  std::vector<OwnedValue> out;
  out.reserve(args.size());
  for (const auto& a : args) out.emplace_back(a.to_ffi());
  return out;
}

// The argument array of a call: never null, even when empty.
const ext::Value* array_of(const std::vector<OwnedValue>& v) {
  static const ext::Value kNone{};
  return v.empty() ? &kNone : v.data();
}

using Impl = std::shared_ptr<const ext::VTabModuleImpl>;

class CCursor final : public TableCursor {
 public:
  CCursor(Impl impl, void* cursor, std::shared_ptr<const ext::VTabConnection> conn)
      : impl_(std::move(impl)), cursor_(cursor), conn_(std::move(conn)) {}
  ~CCursor() override {
    // The connection handle goes first; the module's close must not use it.
    conn_.reset();
    if (impl_->close) (void)impl_->close(cursor_);
  }
  Result<bool> filter(int32_t idx_num, const std::optional<std::string>& idx_str,
                      std::span<const Value> args) override {
    if (idx_str && idx_str->find('\0') != std::string::npos)
      return make_error(NerthError::InternalError(fmt::format("failed to convert idx_str string: {}", *idx_str)));
    auto argv = to_interface(args);
    const ResultCode rc = impl_->filter(cursor_, static_cast<int32_t>(argv.size()), array_of(argv),
                                        idx_str ? idx_str->c_str() : nullptr, idx_num);
    if (rc == ResultCode::OK) return true;
    if (rc == ResultCode::Eof) return false;
    return make_error(extension_code_error(rc));
  }
  Result<bool> next() override {
    const ResultCode rc = impl_->next(cursor_);
    if (rc == ResultCode::OK) return true;
    if (rc == ResultCode::Eof) return false;
    return make_error(NerthError::ExtensionError("Next failed"));
  }
  Result<Value> column(uint32_t index) override {
    OwnedValue v = impl_->column(cursor_, index);
    return Value::from_ffi_ref(v);
  }
  Result<int64_t> rowid() override { return impl_->rowid(cursor_); }

 private:
  Impl impl_;
  void* cursor_;
  std::shared_ptr<const ext::VTabConnection> conn_;
};

class CTable final : public TableInstance {
 public:
  CTable(Impl impl, void* table) : impl_(std::move(impl)), table_(table) {}

  Result<std::optional<IndexInfo>> best_index(std::span<const ConstraintInfo> constraints,
                                              std::span<const OrderByInfo> order_by) override {
    std::vector<ext::ConstraintInfo> cs;
    cs.reserve(constraints.size());
    for (const auto& c : constraints)
      cs.push_back(ext::ConstraintInfo{c.column, static_cast<uint8_t>(c.op), c.usable, c.plan_info});
    std::vector<ext::OrderByInfo> ob;
    for (const auto& o : order_by) ob.push_back(ext::OrderByInfo{o.column, o.desc});
    ResultCode refusal = ResultCode::OK;
    auto answer = ext::IndexAnswer::from_ffi(
        impl_->best_idx(cs.data(), static_cast<int32_t>(cs.size()), ob.data(), static_cast<int32_t>(ob.size())),
        &refusal);
    if (!answer) {
      if (refusal == ResultCode::ConstraintViolation) return std::optional<IndexInfo>{};
      return make_error(extension_code_error(refusal));
    }
    IndexInfo info;
    info.constraint_usages.resize(constraints.size());
    for (size_t i = 0; i < constraints.size() && i < answer->usages.size(); ++i) {
      const auto& u = answer->usages[i];
      if (u.has_argv_index) info.constraint_usages[i].argv_index = u.argv_index;
      info.constraint_usages[i].omit = u.omit;
    }
    info.idx_str = std::move(answer->idx_str);
    info.estimated_cost = answer->estimated_cost;
    info.idx_num = answer->idx_num;
    info.estimated_rows = answer->estimated_rows < 0 ? 4294967295 : answer->estimated_rows;
    info.order_by_consumed = answer->order_by_consumed;
    return std::optional<IndexInfo>(std::move(info));
  }

  Result<std::unique_ptr<TableCursor>> open() override { return open_on_connection(nullptr); }

  Result<std::unique_ptr<TableCursor>> open_on_connection(std::shared_ptr<const ext::VTabConnection> conn) override {
    // Without a connection the module still gets a handle; its entry points then fail.
    static const ext::VTabConnection kNoConnection{nullptr, nullptr, nullptr};
    void* cursor = impl_->open(table_, conn ? conn.get() : &kNoConnection);
    if (!cursor) return make_error(NerthError::ExtensionError("Open returned null"));
    return std::unique_ptr<TableCursor>(new CCursor(impl_, cursor, std::move(conn)));
  }

  bool readonly() const override { return impl_->readonly || !impl_->update; }

  Result<std::optional<int64_t>> update(std::span<const Value> args) override {
    auto argv = to_interface(args);
    int64_t rowid = 0;
    const ResultCode rc = impl_->update(table_, static_cast<int32_t>(argv.size()), array_of(argv), &rowid);
    if (rc == ResultCode::OK) return std::optional<int64_t>{};
    if (rc == ResultCode::RowId) return std::optional<int64_t>(rowid);
    return make_error(extension_code_error(rc));
  }

  Result<void> begin() override { return simple(impl_->begin, "Begin failed"); }
  Result<void> commit() override { return simple(impl_->commit, "Commit failed"); }
  Result<void> rollback() override { return simple(impl_->rollback, "Rollback failed"); }

  Result<void> rename(std::string_view new_name) override {
    if (!impl_->rename || new_name.find('\0') != std::string_view::npos)
      return make_error(NerthError::ExtensionError("Rename failed"));
    const std::string name(new_name);
    if (impl_->rename(table_, name.c_str()) != ResultCode::OK)
      return make_error(NerthError::ExtensionError("Rename failed"));
    return {};
  }

  Result<void> destroy() override {
    if (!impl_->destroy) return {};
    const ResultCode rc = impl_->destroy(table_);
    if (rc != ResultCode::OK) return make_error(extension_code_error(rc));
    return {};
  }

 private:
  Result<void> simple(ResultCode (*fn)(void*), const char* failure) {
    if (!fn) return {};
    if (fn(table_) != ResultCode::OK) return make_error(NerthError::ExtensionError(failure));
    return {};
  }
  Impl impl_;
  void* table_;
};

class CModule final : public Module {
 public:
  CModule(const ext::VTabModuleImpl& impl, ModuleKind kind)
      : impl_(std::make_shared<const ext::VTabModuleImpl>(impl)), kind_(kind) {}
  ModuleKind kind() const override { return kind_; }

  Result<Created> create(std::span<const Value> args) const override {
    auto made = TRY(call_create(args));
    return Created{std::move(made.first), std::make_shared<CTable>(impl_, made.second)};
  }

  Result<std::string> declared_schema(std::span<const Value> args) const override {
    auto made = TRY(call_create(args));
    if (impl_->destroy) {
      const ResultCode rc = impl_->destroy(made.second);
      if (rc != ResultCode::OK) return make_error(extension_code_error(rc));
    }
    return std::move(made.first);
  }

 private:
  Result<std::pair<std::string, void*>> call_create(std::span<const Value> args) const {
    ext::VTabCreateResult r;
    {
      auto argv = to_interface(args);  // released after the call, whatever it answers
      r = impl_->create(array_of(argv), static_cast<int32_t>(argv.size()));
    }
    if (r.code != ResultCode::OK) return make_error(extension_code_error(r.code));
    std::string schema = r.schema ? std::string(r.schema) : std::string();
    std::free(r.schema);
    return std::make_pair(std::move(schema), r.table);
  }
  Impl impl_;
  ModuleKind kind_;
};

}  // namespace

NerthError extension_code_error(ext::ResultCode code) {
  const char* text = ext::types::result_code_text(code);
  return NerthError::ExtensionError(text ? text : fmt::format("result code {}", static_cast<int32_t>(code)));
}

std::shared_ptr<const Module> make_c_module(const ext::VTabModuleImpl& impl, ModuleKind kind) {
  return std::make_shared<CModule>(impl, kind);
}

}  // namespace vantu::core::vtab
