// The declared type a result column reports to the embedding interface.
// Pure function of a plan; single compilation.
#pragma once

#include <optional>
#include <string>

#include "engine/translate/plan/plan.hpp"

namespace vantu::core::emit {

// A plain reference to a table's column (through FROM-clause subqueries and views) gives that
// column's declared type, the row id "INTEGER"; anything else none.
std::optional<std::string> result_column_decl_type(const plan::SelectPlan& plan, size_t column);

}  // namespace vantu::core::emit
