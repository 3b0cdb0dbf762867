// How a connection resolves a call of a built-in extension function (UUID, time, regexp, median,
// percentile, stddev; see engine/functions/builtin_extensions.hpp): the engine's own function,
// unless an extension loaded into the connection replaced the name with its own registration or
// removed it.
// Reads the connection's symbol table; used on the compiling thread.
#pragma once

#include <memory>
#include <string_view>

#include "engine/functions/builtin_extensions.hpp"
#include "engine/translate/symbol_table.hpp"

namespace vantu::core {

struct BuiltinExtensionCall {
  enum class Kind { Engine, Removed, Replaced };
  Kind kind = Kind::Engine;
};

// `lower_name` is the called name ASCII lower-cased; a null table leaves every name to the engine.
inline BuiltinExtensionCall builtin_extension_call(const SymbolTable* syms, std::string_view lower_name) {
  using Kind = BuiltinExtensionCall::Kind;
  if (!syms || !functions::is_builtin_extension_function(lower_name)) return {};
  auto it = syms->functions.find(lower_name);
  if (it == syms->functions.end() || !it->second) return {};
  if (it->second == functions::removed_builtin_marker()) return {Kind::Removed};
  return {it->second->ext ? Kind::Replaced : Kind::Engine};
}

}  // namespace vantu::core
