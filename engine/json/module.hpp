// json_each and json_tree as table-valued functions: the modules that put the row walk of
// engine/json/vtab.hpp behind the virtual-table interface, so that
//   SELECT ... FROM json_each(doc [, root]) / json_tree(doc [, root])
// and laterally joined calls (FROM t, json_each(t.doc)) read their rows.
//
// The arguments fill the hidden columns json and root in order; the plan takes equality constraints
// on them as filter arguments 1 and 2 and enforces them itself. A plan without a usable json
// argument while one is offered is refused, so the planner orders the call after the table whose
// column it reads.
// Modules are stateless and shared; a cursor belongs to the one statement running it.
#pragma once

#include "engine/ext/vtab.hpp"

namespace vantu::core::json {

// Registers "json_each" and "json_tree".
void register_json_modules(vtab::ModuleRegistry& registry);

}  // namespace vantu::core::json
