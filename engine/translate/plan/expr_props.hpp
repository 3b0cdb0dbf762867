// What the planner needs to know of a bound expression for the derived columns of FROM-clause
// subqueries and compound SELECTs: its affinity, the kinds of values it may yield and its
// collation. Column and rowid references are looked up in the given table references.
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/translate/collate.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/vdbe/affinity.hpp"

namespace vantu::core::plan {

// The affinity the expression carries when compared: a column's affinity, a CAST's target type's,
// looking through parentheses of one element and COLLATE; none (BLOB, no affinity) otherwise.
std::optional<Affinity> expr_affinity(const Expr& expr, const TableReferences& tables);

// Value kinds the expression may yield: bit 1 numeric, 2 text, 4 blob.
inline constexpr uint8_t kValueNumeric = 1, kValueText = 2, kValueBlob = 4;
uint8_t expr_value_kinds(const Expr& expr, const TableReferences& tables);

// The explicit COLLATE of the expression, else the declared collation of the column it reads.
Result<std::optional<CollationSeq>> expr_collation(const Expr& expr, const TableReferences& tables);

// Structural equivalence: parentheses of one element unwrapped, swapped operands of commutative
// operators accepted, function names compared ignoring ASCII case; otherwise node by node.
bool exprs_are_equivalent(const Expr& a, const Expr& b);

}  // namespace vantu::core::plan
