// Lifting the conjuncts shared by every operand of an OR out of it: (a AND b) OR (a AND c) becomes
// (b OR c) plus a WHERE term a of its own, which can then key a seek. Runs over a WHERE list before
// its constraints are collected; the list is changed in place.
#pragma once

#include <vector>

#include "engine/translate/plan/plan.hpp"

namespace vantu::core::optimizer {

void lift_common_subexpressions_from_binary_or_terms(std::vector<plan::WhereTerm>& where);

}  // namespace vantu::core::optimizer
