// Expression translation: compiles one bound expression of the syntax tree into bytecode that leaves
// its value in a register the caller chose, and a boolean expression into conditional jumps.
//
// Contract of translate_expr:
//   1. The caller allocates the target register (and, for a row value of n components, the n
//      consecutive registers from the target). Scratch registers come from the builder's counter and
//      are never given back.
//   2. A constant expression (see expr_is_constant) is emitted inside a constant span, so that it is
//      hoisted into the program's prologue and runs once per execution; code whose target is written
//      on several paths uses translate_expr_no_constant_opt, which discards the spans it opened.
//   3. After the call the builder's current_collation is the collation the expression carries:
//      (the column's collation, implicit) for a column reference, or a register with a recorded
//      collation, seen through unary + and CAST; (name, explicit) for the first COLLATE met in the
//      expression; none otherwise. A literal never inherits the collation of an earlier expression.
//   4. Errors are ParseError values; instructions already emitted stay in the builder and the caller
//      abandons the whole program.
// Single-threaded: works on one builder and one resolver of one compilation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/vdbe/builder.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {

class Resolver;
namespace plan {
struct TableReferences;
}
using plan::TableReferences;

using parser::ast::Expr;

// Why a caller switched constant hoisting off (shown in the trace event only).
enum class NoConstantOptReason : uint8_t { RegisterReuse, CustomTypeEncode, InListEphemeral };
std::string_view no_constant_opt_reason_name(NoConstantOptReason r);

// Compiles `e` into `target`; returns `target`.
Result<uint32_t> translate_expr(ProgramBuilder& program, const TableReferences* tables, const Expr& e, uint32_t target,
                                Resolver& resolver);
// The same, for a target that other code writes too. RegisterReuse: nothing hoisted writes the
// target (a constant costlier than a literal is computed once elsewhere and copied in), while the
// constants it computes into registers of its own are hoisted; any other reason: nothing it emits
// is hoisted.
Result<uint32_t> translate_expr_no_constant_opt(ProgramBuilder& program, const TableReferences* tables, const Expr& e,
                                                uint32_t target, Resolver& resolver, NoConstantOptReason reason);

// Records that `reg` holds the value of `e` in the resolver's expression cache, with the collation
// `e` carries (its COLLATE, else its column's collation). Lookups happen only while the cache is
// enabled. Fails, adding nothing, when a column of `e` is not among `tables`.
Result<void> cache_scalar_expr_reg(Resolver& resolver, Expr e, uint32_t reg, bool needs_decode,
                                   const TableReferences* tables);

// Emits the value of a literal into `dest`. CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP read
// the clock when the compiled statement runs (once per execution), not when it is compiled.
Result<uint32_t> emit_literal(ProgramBuilder& program, const parser::ast::Literal& lit, uint32_t dest);

// ParseError "insufficient registers allocated ..." when registers start..start+count-1 are not all
// below the builder's next free register.
Result<void> assert_register_range_allocated(const ProgramBuilder& program, uint32_t start, uint32_t count);

// Where a condition jumps. A NULL outcome goes to jump_target_when_null only where the construct
// tells NULL from false (IN lists, comparisons); elsewhere it takes the false route.
struct ConditionMetadata {
  bool jump_if_condition_is_true = false;
  BranchOffset jump_target_when_true;
  BranchOffset jump_target_when_false;
  BranchOffset jump_target_when_null;
};

// A condition that must hold: it falls through to `holds` when true; false and NULL go to `fail`.
inline ConditionMetadata must_hold(BranchOffset holds, BranchOffset fail) {
  return ConditionMetadata{.jump_if_condition_is_true = false,
                           .jump_target_when_true = holds,
                           .jump_target_when_false = fail,
                           .jump_target_when_null = fail};
}

// Compiles a boolean expression into jumps to the targets of `meta`.
Result<void> translate_condition_expr(ProgramBuilder& program, const TableReferences* tables, const Expr& e,
                                      ConditionMetadata meta, Resolver& resolver);
// Membership of `lhs` in `list` (never empty): falls through when found (unless told to jump on
// true), jumps to the false target when not found and to the NULL target when the answer is NULL.
Result<void> translate_in_list(ProgramBuilder& program, const TableReferences* tables, const Expr& lhs,
                               const std::vector<Expr>& list, ConditionMetadata meta, Resolver& resolver);
// x [NOT] BETWEEN a AND b into `target`, evaluating x once.
Result<uint32_t> translate_between_expr(ProgramBuilder& program, const TableReferences* tables, const Expr& between,
                                        uint32_t target, Resolver& resolver);
// If (jump on true) or IfNot (jump on false, NULL counted false) on `reg`.
void emit_cond_jump(ProgramBuilder& program, const ConditionMetadata& meta, uint32_t reg);

}  // namespace vantu::core
