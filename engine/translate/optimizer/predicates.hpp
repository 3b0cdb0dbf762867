// Structural tests the optimizer and the seek emitter ask of expression trees: whether a value can
// never be NULL, whether a condition is constant true or false, whether an expression reads a
// table, and whether it turns a NULL of a table into a definite outcome (which keeps a LEFT JOIN
// outer).
// Pure functions over the trees and table references they are given.
#pragma once

#include <optional>

#include "engine/error.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core::optimizer {

using parser::ast::Expr;
using parser::ast::TableInternalId;

// The expression can never yield NULL (columns: the rowid alias or a NOT NULL column).
bool is_nonnull(const Expr& e, const plan::TableReferences& tables);

enum class Verdict : uint8_t { AlwaysTrue, AlwaysFalse };
// Used as a condition, the expression is always true, always false, or neither (none).
std::optional<Verdict> check_always_true_or_false(const Expr& e);

// The expression reads a column or the rowid of table `id`.
bool expr_references_table(const Expr& e, TableInternalId id);
// The expression itself is IS NULL / NOT NULL / IS [NOT] NULL over table `id`.
bool is_null_check_on_table(const Expr& e, TableInternalId id);
// Some part of the expression maps a NULL of table `id` to a non-NULL outcome: coalesce or ifnull
// over the table, iif or CASE WHEN testing the table for NULL.
bool expr_has_null_masking_for_table(const Expr& e, TableInternalId id);

// Removes any number of parentheses around a single expression.
const Expr& unparenthesize(const Expr& e);

}  // namespace vantu::core::optimizer
