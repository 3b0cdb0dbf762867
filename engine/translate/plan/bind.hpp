// The planner's one door to identifier binding: every expression the planner binds goes through
// bind_expr, which hands it to the expression compiler's binder with the chosen behaviour.
// Owned by the compiling thread.
#pragma once

#include <vector>

#include "engine/error.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core {
class Resolver;
}

namespace vantu::core::plan {

// How binding treats result-column aliases and names when there are no table references.
// Same values as the binder's BindingBehavior.
enum class Binding : uint8_t { ResultColumnsFirst = 0, TableColumnsFirst = 1, TableColumnsOnly = 2, AllowUnboundIdentifiers = 3 };

Result<void> bind_expr(Expr& expr, TableReferences* tables, const std::vector<ResultSetColumn>* result_columns,
                       Resolver& resolver, Binding behavior);

}  // namespace vantu::core::plan
