// The branches of translate_expr that read rows and statement state: column and rowid references,
// subquery results, RAISE, field access of struct and union values, LIKE-family operators and
// function calls; and the function-call emission the operators share.
// Internal to the expression translator.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/functions/catalogue.hpp"
#include "engine/translate/expr/column_default.hpp"
#include "engine/translate/expr/translator.hpp"

namespace vantu::core {

Result<uint32_t> translate_column(ProgramBuilder& program, const TableReferences* tables, const Expr::Column& c,
                                  uint32_t target, Resolver& resolver);
Result<uint32_t> translate_rowid(ProgramBuilder& program, const TableReferences* tables, const Expr::RowId& r,
                                 uint32_t target, Resolver& resolver);
// A cached stored column value copied into `target` is decoded in place when its custom type
// has a DECODE expression.
Result<void> decode_cached_column(ProgramBuilder& program, const TableReferences* tables, const Expr& e,
                                  uint32_t target, Resolver& resolver);

// Calls the subroutine of a subquery that runs where its result is read (nothing for others).
void emit_deferred_subquery_call(ProgramBuilder& program, const Expr::SubqueryResult& s);
Result<uint32_t> translate_subquery_result(ProgramBuilder& program, const TableReferences* tables,
                                           const Expr::SubqueryResult& s, uint32_t target, Resolver& resolver);
Result<uint32_t> translate_raise(ProgramBuilder& program, const TableReferences* tables, const Expr::Raise& r,
                                 uint32_t target, Resolver& resolver);
Result<uint32_t> translate_field_access(ProgramBuilder& program, const TableReferences* tables,
                                        const Expr::FieldAccess& f, uint32_t target, Resolver& resolver);

// x [NOT] LIKE/GLOB/MATCH/REGEXP y as a value; translate_like_base leaves the match without NOT.
Result<uint32_t> translate_like_value(ProgramBuilder& program, const TableReferences* tables, const Expr::Like& l,
                                      uint32_t target, Resolver& resolver);
Result<uint32_t> translate_like_base(ProgramBuilder& program, const TableReferences* tables, const Expr::Like& l,
                                     uint32_t target, Resolver& resolver);

// A FunctionCall or FunctionCallStar node.
Result<uint32_t> translate_function_call(ProgramBuilder& program, const TableReferences* tables, const Expr& call,
                                         uint32_t target, Resolver& resolver);
// A call of the built-in `name` on `argc` registers from `start`, result into `target`.
Result<void> emit_function_insn(ProgramBuilder& program, std::string_view name, uint32_t start, uint32_t argc,
                                uint32_t target);
Result<void> emit_function_insn(ProgramBuilder& program, const functions::Func& func, uint32_t start, uint32_t argc,
                                uint32_t target);

}  // namespace vantu::core
