// The json_each/json_tree modules over the virtual-table interface.
#include "engine/json/module.hpp"

#include "engine/json/vtab.hpp"

namespace vantu::core::json {

namespace {

class JsonCursor final : public vtab::TableCursor {
 public:
  explicit JsonCursor(bool recursive) : cursor_(recursive) {}
  Result<bool> filter(int32_t, const std::optional<std::string>&, std::span<const Value> args) override {
    std::vector<ValueRef> refs;
    refs.reserve(args.size());
    for (const Value& v : args) refs.push_back(v.as_ref());
    return cursor_.filter(refs);
  }
  Result<bool> next() override { return cursor_.next(); }
  Result<Value> column(uint32_t index) override { return cursor_.column(static_cast<int>(index)); }
  Result<int64_t> rowid() override { return cursor_.rowid(); }

 private:
  JsonEachCursor cursor_;
};

class JsonTable final : public vtab::TableInstance {
 public:
  explicit JsonTable(bool recursive) : table_(recursive) {}
  Result<std::optional<vtab::IndexInfo>> best_index(std::span<const vtab::ConstraintInfo> constraints,
                                                    std::span<const vtab::OrderByInfo>) override {
    std::vector<JsonConstraint> offered;
    offered.reserve(constraints.size());
    for (const auto& c : constraints)
      offered.push_back({static_cast<int>(c.column), c.op == vtab::ConstraintOp::Eq, c.usable});
    auto plan = table_.best_index(offered);
    if (!plan) return std::optional<vtab::IndexInfo>();  // a needed argument is not available yet
    vtab::IndexInfo info;
    info.constraint_usages.resize(constraints.size());
    for (size_t i = 0; i < plan->uses.size(); ++i)
      if (const auto& u = plan->uses[i])
        info.constraint_usages[i] = {static_cast<uint32_t>(u->argv_index), u->omit};
    info.estimated_cost = plan->estimated_cost;
    info.estimated_rows = plan->estimated_rows;
    info.idx_num = plan->idx_num;
    info.order_by_consumed = plan->order_by_consumed;
    return std::optional<vtab::IndexInfo>(std::move(info));
  }
  Result<std::unique_ptr<vtab::TableCursor>> open() override {
    return std::unique_ptr<vtab::TableCursor>(new JsonCursor(table_.recursive()));
  }

 private:
  JsonVirtualTable table_;
};

class JsonModule final : public vtab::Module {
 public:
  explicit JsonModule(bool recursive) : recursive_(recursive) {}
  vtab::ModuleKind kind() const override { return vtab::ModuleKind::TableValuedFunction; }
  Result<Created> create(std::span<const Value>) const override {
    return Created{JsonVirtualTable::sql(), std::make_shared<JsonTable>(recursive_)};
  }

 private:
  bool recursive_;
};

}  // namespace

void register_json_modules(vtab::ModuleRegistry& registry) {
  registry.register_module("json_each", std::make_shared<JsonModule>(false));
  registry.register_module("json_tree", std::make_shared<JsonModule>(true));
}

}  // namespace vantu::core::json
