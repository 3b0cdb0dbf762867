// Lifting the conjuncts shared by every operand of an OR out of it: (a AND b) OR (a AND c) becomes
// (b OR c) plus a WHERE term a of its own, which can then key a seek. Runs over a WHERE list before
// its constraints are collected; the list is changed in place.
#pragma once

#include <vector>

#include "engine/translate/plan/plan.hpp"

namespace vantu::core::optimizer {

void lift_common_subexpressions_from_binary_or_terms(std::vector<plan::WhereTerm>& where);

// For an OR whose every operand holds a plain test of one table's columns against constants
// (a comparison, BETWEEN, an IN list, IS [NOT] NULL), the OR of those tests alone is added as a
// WHERE term of its own: (p.a = 1 AND l.b < 5) OR (p.a = 2 AND l.b > 9) gives p.a = 1 OR p.a = 2,
// and l.b < 5 OR l.b > 9. Each added term holds whenever the OR does, so it can drop rows of its
// table in that table's own loop, and the planner can count how few of them are left. Only where
// every table is inner-joined (an outer join's NULL row must not lose the rows its ON clause
// matched) and for terms outside ON clauses. `tables` are the block's tables.
void add_single_table_or_filters(std::vector<plan::WhereTerm>& where, const plan::TableReferences& tables);

}  // namespace vantu::core::optimizer
