// Custom-typed values in expressions: running a type's ENCODE or DECODE expression on a register,
// the user-facing (decoded) value of a stored column value, a type's own operators, and the NOT NULL
// and CHECK tests of a domain a value is cast to.
//
// Type expressions read the value being converted as the identifier "value" and the type's
// parameters by their names, through the builder's named registers; emit_type_expr leaves that map
// empty afterwards, whatever happened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/schema/column.hpp"
#include "engine/schema/objects.hpp"
#include "engine/translate/expr/translator.hpp"

namespace vantu::core {

// Translates `type_expr` with "value" bound to `value_reg` (and the type's parameters bound to the
// column's type arguments) into `target`; the two registers may be the same.
Result<void> emit_type_expr(ProgramBuilder& program, const Expr& type_expr, uint32_t value_reg, uint32_t target,
                            const schema::Column& column, const schema::TypeDef& type, Resolver& resolver);

// "integer", "real", "text", "blob" for a literal, else none.
std::optional<std::string> literal_type_name(const Expr& e);

struct ExprCustomTypeInfo {
  std::string type_name;  // lower case
  schema::Column column;
  std::shared_ptr<const schema::TypeDef> type;
};
// The custom type of a column reference of a STRICT table, if any.
std::optional<ExprCustomTypeInfo> expr_custom_type_info(const Expr& e, const TableReferences* tables,
                                                        const Resolver& resolver);

struct ResolvedOperator {
  std::string function;
  std::optional<schema::Column> column;  // set when only one operand is custom-typed
  std::shared_ptr<const schema::TypeDef> type;
  bool custom_on_left = false;
  bool swap = false;
  bool negate = false;
};
std::optional<ResolvedOperator> find_custom_type_operator(const Expr& lhs, const Expr& rhs, parser::ast::Operator op,
                                                          const TableReferences* tables, const Resolver& resolver);
// Returns the register holding the operator's value.
Result<uint32_t> emit_custom_type_operator(ProgramBuilder& program, const TableReferences* tables, const Expr& lhs,
                                           const Expr& rhs, const ResolvedOperator& op, Resolver& resolver);

// HaltIfNull for a NOT NULL domain of the chain, and each CHECK of each domain.
Result<void> emit_domain_cast_constraints(ProgramBuilder& program,
                                          const std::vector<std::shared_ptr<const schema::TypeDef>>& domains,
                                          uint32_t value_reg, Resolver& resolver);

// Whether a stored value of `column` differs from the value queries show: a column of a STRICT
// table whose type (or a base of it) has a DECODE expression.
bool column_has_decode(const schema::Column& column, bool table_is_strict, const Resolver& resolver);

// Copies the stored value to `target` and, for a custom-typed column of a STRICT table, decodes it
// (deepest base type first); NULL is never decoded.
Result<void> emit_user_facing_column_value(ProgramBuilder& program, uint32_t stored_reg, uint32_t target,
                                           const schema::Column& column, bool table_is_strict, Resolver& resolver);

}  // namespace vantu::core
