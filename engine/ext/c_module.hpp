// A virtual-table module supplied through the extension interface: `vtab::Module` over the
// module's C function table (engine/ext/api.hpp), so that the compiler and the bytecode machine use
// extension tables through the same front as the built-in ones.
//
// Result codes become engine errors: "Extension error: " and the code's text, or the fixed texts
// "Open returned null", "Next failed", "Begin failed", "Commit failed", "Rollback failed" and
// "Rename failed". A best-index answer of ConstraintViolation means "no plan with these
// constraints", which the planner weighs like any other refusal.
// The function table is copied at registration; instances and cursors are used by the one thread
// running the statement.
#pragma once

#include <memory>

#include "engine/ext/api.hpp"
#include "engine/ext/vtab.hpp"

namespace vantu::core::vtab {

std::shared_ptr<const Module> make_c_module(const ext::VTabModuleImpl& impl, ModuleKind kind);

// "Extension error: <code text>" for a code an extension returned.
NerthError extension_code_error(ext::ResultCode code);

}  // namespace vantu::core::vtab
