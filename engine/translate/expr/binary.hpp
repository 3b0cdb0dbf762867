// Binary operators and comparisons, in value form (result in a register: 1, 0 or NULL for a
// comparison) and in condition form (one conditional jump), row-value comparisons, and the
// affinity, collation and array flag of each comparison.
// Works on the caller's builder and resolver; no state of its own beyond the builder's
// current_collation, which it saves, merges and clears.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/translator.hpp"

namespace vantu::core {

// The entry point: both operands, the operator, the target; with `cond`, the condition form.
Result<uint32_t> binary_expr_shared(ProgramBuilder& program, const TableReferences* tables, const Expr& lhs,
                                    const Expr& rhs, parser::ast::Operator op, uint32_t target, Resolver& resolver,
                                    std::optional<ConditionMetadata> cond);

// One scalar operator over operands already in registers (value form).
Result<void> emit_binary_insn(ProgramBuilder& program, parser::ast::Operator op, uint32_t lhs_reg, uint32_t rhs_reg,
                              uint32_t target, const Expr& lhs, const Expr& rhs, const TableReferences* tables,
                              Resolver& resolver);
// The same in condition form.
Result<void> emit_binary_condition_insn(ProgramBuilder& program, parser::ast::Operator op, uint32_t lhs_reg,
                                        uint32_t rhs_reg, uint32_t target, const Expr& lhs, const Expr& rhs,
                                        const TableReferences* tables, const ConditionMetadata& cond,
                                        Resolver& resolver);
// Whether `first` and `second` are comparisons (<, <=, >, >=) of the same plain column with bounds
// of one value each that are not the column itself and no operator of a custom type, as a BETWEEN
// becomes: such a pair, the second tested only after the first, may read the column once (into a
// register of its own by translate_expr, then translate_column_compare for each).
Result<bool> is_column_pair(const Expr& first, const Expr& second, const TableReferences* tables, Resolver& resolver);
// One comparison of such a pair in condition form, from the column's register: a comparison leaves
// its operand registers as they are, and this one takes its affinity and collation from the column
// (read with `column_collation`) and its bound.
Result<void> translate_column_compare(ProgramBuilder& program, const TableReferences* tables, uint32_t column_reg,
                                      const CollationCtx& column_collation, const Expr::Binary& cmp,
                                      const ConditionMetadata& meta, Resolver& resolver);
// Compares two row values of `count` components in consecutive registers; 1, 0 or NULL in target.
Result<void> emit_binary_expr_row_valued(ProgramBuilder& program, parser::ast::Operator op, uint32_t lhs_start,
                                         uint32_t rhs_start, uint32_t count, uint32_t target, const Expr& lhs,
                                         const Expr& rhs, const TableReferences* tables, Resolver& resolver);
// Affinity and collation of component `i` of a row-value comparison.
Result<std::pair<Affinity, std::optional<CollationSeq>>> row_component_affinity_collation(
    const Expr& lhs, const Expr& rhs, size_t i, const TableReferences* tables, const Resolver* resolver);

// Whether the expression yields an array value, and how many dimensions it has. With a resolver a
// scalar subquery whose result is a stored array counts as one.
bool expr_is_array(const Expr& e, const TableReferences* tables, const Resolver* resolver = nullptr);
uint32_t expr_array_dimensions(const Expr& e, const TableReferences* tables);

// translate_expr's handling of a binary node: IS [NOT] TRUE/FALSE, then binary_expr_shared.
Result<uint32_t> translate_binary_value(ProgramBuilder& program, const TableReferences* tables, const Expr::Binary& b,
                                        uint32_t target, Resolver& resolver);

// The test of a branch (CASE WHEN, iif): jumps to `target` when `e` is true (`jump_if_true`) or when
// it is false or NULL (otherwise), and falls through in the other case. AND and OR jump as soon as
// their left operand decides, so the right one runs only when it matters. Constants are computed into
// registers of their own (hoisted as translate_expr hoists them), and any expression translate_expr
// accepts is accepted.
Result<void> translate_branch_test(ProgramBuilder& program, const TableReferences* tables, const Expr& e,
                                   bool jump_if_true, BranchOffset target, Resolver& resolver);

}  // namespace vantu::core
