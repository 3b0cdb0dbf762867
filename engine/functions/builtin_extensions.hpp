// The functions the engine's own extensions give every connection: the UUID functions, the time
// extension, regexp, and the median, percentile and standard-deviation aggregates. They resolve by
// name, unless an extension loaded into the connection registered its own function under the
// name (which then replaces them) or removed the name through `unregister_function` (after which
// a call is an unknown function). A removal is kept in the connection's symbol table as the
// marker below.
// Stateless; safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "engine/functions/catalogue.hpp"

namespace vantu::core::functions {

// Whether `lower_name` (ASCII lower-cased) names one of those functions.
bool is_builtin_extension_function(std::string_view lower_name);

// The symbol-table entry that stands for a removed built-in extension function.
const std::shared_ptr<const ExternalFunc>& removed_builtin_marker();

}  // namespace vantu::core::functions
