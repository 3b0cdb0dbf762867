// SymbolTable: what extensions registered on one connection and the compiler must know by name.
// That is the functions and aggregates by lower-cased name, the virtual-table modules by name and
// the collations registered under their collation keys (nothing in the engine registers a
// collation yet).
//
// Owned by its connection; read by the one thread compiling a statement on that connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/ext/vtab.hpp"
#include "engine/functions/catalogue.hpp"
#include "engine/util/ascii.hpp"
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
  // Extension functions and aggregates under their lower-cased names.
  std::map<std::string, std::shared_ptr<const functions::ExternalFunc>, std::less<>> functions;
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

  // The extension function `name` (exact, then ASCII lower-cased) when it takes `argc` arguments.
  std::shared_ptr<const functions::ExternalFunc> resolve_function(std::string_view name, size_t argc) const {
    auto it = functions.find(name);
    if (it == functions.end()) {
      std::string lower(name);
      for (char& c : lower) c = static_cast<char>(fold_ascii_byte(static_cast<uint8_t>(c)));
      it = functions.find(lower);
    }
    if (it == functions.end()) return nullptr;
    const int32_t declared = it->second->argc;
    if (declared >= 0 && static_cast<size_t>(declared) != argc) return nullptr;
    return it->second;
  }
};

}  // namespace vantu::core
