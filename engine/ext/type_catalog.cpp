// sqlite_vantu_types: the engine's read-only table of the custom types and domains of a schema, so
// that SQL (and the desktop back end's type catalogue) can read them with an ordinary SELECT.
//
// Invariants:
//   1. Every filter reads the connection's main schema as it is at that moment; the rows are a copy,
//      later schema changes show at the next filter only.
//   2. Rows come in ascending byte order of the types' keys, one per definition: a built-in alias
//      (bool for boolean) is the same definition under a second key and is not listed again.
//   3. Row ids are 1..n in that order; any column past the end, or beyond `sql`, reads NULL.
// A cursor is used by the one thread running its statement.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "engine/ext/vtab.hpp"
#include "engine/schema/schema.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::schema {

namespace {

constexpr std::string_view kName = "sqlite_vantu_types";
constexpr std::string_view kSql = "CREATE TABLE sqlite_vantu_types(name TEXT, sql TEXT)";

// "name", or "name(p1 type, p2)" for a type with parameters.
std::string display_name(const TypeDef& def) {
  const auto* custom = std::get_if<TypeDef::Custom>(&def.kind);
  if (!custom || custom->params.empty()) return def.name;
  std::string out = def.name + "(";
  for (size_t i = 0; i < custom->params.size(); ++i) {
    const auto& p = custom->params[i];
    if (i) out += ", ";
    out += p.ty ? fmt::format("{} {}", p.name, *p.ty) : p.name;
  }
  return out + ")";
}

std::vector<std::pair<std::string, std::string>> snapshot(const Schema& s) {
  // One key per definition: the one spelling its name, else the smallest.
  std::map<const TypeDef*, std::string> own_key;
  for (const auto& [key, def] : s.types) {
    if (!def) continue;
    auto [it, fresh] = own_key.try_emplace(def.get(), key);
    if (fresh) continue;
    const bool spells = eq_ignore_ascii_case(key, def->name), kept_spells = eq_ignore_ascii_case(it->second, def->name);
    if ((spells && !kept_spells) || (spells == kept_spells && key < it->second)) it->second = key;
  }
  std::vector<std::pair<std::string, const TypeDef*>> keyed;
  keyed.reserve(own_key.size());
  for (const auto& [def, key] : own_key) keyed.emplace_back(key, def);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(keyed.size());
  for (const auto& [key, def] : keyed) rows.emplace_back(display_name(*def), def->sql);
  return rows;
}

class TypeCatalogCursor final : public vtab::TableCursor {
 public:
  explicit TypeCatalogCursor(std::function<std::shared_ptr<const Schema>()> main_schema)
      : main_schema_(std::move(main_schema)) {}

  Result<bool> filter(int32_t, const std::optional<std::string>&, std::span<const Value>) override {
    rows_.clear();
    if (main_schema_)
      if (auto s = main_schema_()) rows_ = snapshot(*s);
    pos_ = 0;
    return !rows_.empty();
  }
  Result<bool> next() override {
    ++pos_;
    return pos_ < rows_.size();
  }
  Result<Value> column(uint32_t index) override {
    if (pos_ >= rows_.size() || index > 1) return Value::null();
    return Value::from_text(index == 0 ? rows_[pos_].first : rows_[pos_].second);
  }
  Result<int64_t> rowid() override { return int64_t(pos_) + 1; }

 private:
  std::function<std::shared_ptr<const Schema>()> main_schema_;
  std::vector<std::pair<std::string, std::string>> rows_;
  size_t pos_ = 0;
};

class TypeCatalogTable final : public vtab::TableInstance {
 public:
  Result<std::optional<vtab::IndexInfo>> best_index(std::span<const vtab::ConstraintInfo> constraints,
                                                    std::span<const vtab::OrderByInfo>) override {
    vtab::IndexInfo info;
    info.constraint_usages.resize(constraints.size());
    info.estimated_cost = 10.0;
    info.estimated_rows = 20;
    return info;
  }
  // Without a connection there is no schema to read: the scan is empty.
  Result<std::unique_ptr<vtab::TableCursor>> open() override { return std::make_unique<TypeCatalogCursor>(nullptr); }
  Result<std::unique_ptr<vtab::TableCursor>> open_for(const vtab::CursorHost& host) override {
    return std::make_unique<TypeCatalogCursor>(host.main_schema);
  }
};

}  // namespace

Result<std::shared_ptr<const VirtualTable>> VirtualTable::type_catalog() {
  return wrap_internal(std::string(kName), kSql, std::make_shared<TypeCatalogTable>());
}

}  // namespace vantu::core::schema
