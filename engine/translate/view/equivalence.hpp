// Whether two expressions denote the same computation: the one test the compiler uses wherever an
// expression must be recognised again (aggregates already collected, GROUP BY and ORDER BY terms
// matched with result columns and windows, registers reused, index expressions matched).
//
// Invariants:
//   1. Symmetric: swapping the two expressions never changes the answer.
//   2. Only values that cannot change between two evaluations are ever equivalent: calls of
//      non-deterministic or unknown functions, parameters, RAISE and subqueries match nothing.
//   3. Operands of + * & | = != may be swapped; a comparison's operands only when neither side
//      carries a COLLATE, since the left side's collation is the one the comparison uses.
// Pure functions; allocate nothing.
#pragma once

#include <cstdint>

#include "parser/ast/ast.hpp"

namespace vantu::core {

// How aggregate and window calls compare. Within one group an aggregate call has one value, so the
// planner, which collects them per group, matches equal calls (`Same`); evaluated row by row they
// are values of nothing (`Distinct`).
enum class AggregateCalls : uint8_t { Distinct, Same };

bool expressions_equivalent(const parser::ast::Expr& a, const parser::ast::Expr& b, AggregateCalls aggregates);

}  // namespace vantu::core
