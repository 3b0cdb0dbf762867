// SymbolTable: what extensions registered on one connection and the compiler must know by name.
// That is the virtual-table modules by name and the collations registered under their collation
// keys (nothing in the engine registers a collation yet).
//
// Owned by its connection; read by the one thread compiling a statement on that connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/ext/vtab.hpp"
#include "engine/translate/collate.hpp"

namespace vantu::core {

// The number under which maps keyed by number file a collation: Unset 0, Binary 1, NoCase 2,
// Rtrim 3, Locale n as n + 4, Custom n as n.
constexpr uint32_t collation_key(CollationSeq c) {
  switch (c.kind()) {
    case CollationSeq::Kind::Unset: return 0;
    case CollationSeq::Kind::Binary: return 1;
    case CollationSeq::Kind::NoCase: return 2;
    case CollationSeq::Kind::Rtrim: return 3;
    case CollationSeq::Kind::Locale: return uint32_t{c.locale_id()} + 4;
    case CollationSeq::Kind::Custom: return c.custom_id();
  }
  return 0;
}

class SymbolTable {
 public:
  // Virtual-table modules: the built-in ones and those extensions registered on the connection.
  std::shared_ptr<vtab::ModuleRegistry> vtab_modules = std::make_shared<vtab::ModuleRegistry>();
  // Extension collations by collation key, with the name they were registered under.
  std::map<uint32_t, std::string> collations;

  // The extension collation registered under `name`: the custom collation of that name, when the
  // table holds one under its key.
  std::optional<CollationSeq> resolve_collation(std::string_view name) const {
    auto custom = CollationSeq::known_custom(name);
    if (!custom || !collations.contains(collation_key(*custom))) return std::nullopt;
    return custom;
  }
  bool has_collation(CollationSeq c) const { return collations.contains(collation_key(c)); }
};

}  // namespace vantu::core
