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
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/schema/column.hpp"
#include "engine/schema/objects.hpp"
#include "engine/translate/expr/translator.hpp"

namespace vantu::core {

namespace plan {
struct ResultSetColumn;
struct QueryDestination;
struct SelectPlan;
}  // namespace plan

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

// ---- Struct, union and array values ----

// The text of a string literal argument: its surrounding single quotes removed and doubled quotes
// inside read once ('it''s' names it's); any other expression is refused with "expected a string
// literal argument".
Result<std::string> extract_string_literal(const Expr& e);

// The struct or union type a value written to `column` is built as: union_value names its
// variants and struct_pack its fields through it (the builder's target type while the value is
// compiled). None for other columns, array columns and tables that are not STRICT.
std::shared_ptr<const schema::TypeDef> value_target_type(const schema::Column& column, bool table_is_strict,
                                                         const Resolver& resolver);
// The same for the values of result column `i` of a row written into an ephemeral table whose
// layout names the columns the values are for (INSERT sources, UPDATE write sets); none otherwise.
std::shared_ptr<const schema::TypeDef> destination_value_type(const plan::QueryDestination& destination, size_t i,
                                                              const Resolver& resolver);

// A struct field or union variant as a column of its declared type: the type text, with the
// array dimensions its trailing "[]" pairs give.
schema::Column member_column(std::string_view type_name);

// Sets the builder's target type for one value and restores the previous one when it ends.
class ValueTargetScope {
 public:
  ValueTargetScope(ProgramBuilder& program, std::shared_ptr<const schema::TypeDef> type)
      : program_(program), saved_(std::move(program.target_union_type)) {
    program_.target_union_type = std::move(type);
  }
  ~ValueTargetScope() { program_.target_union_type = std::move(saved_); }
  ValueTargetScope(const ValueTargetScope&) = delete;
  ValueTargetScope& operator=(const ValueTargetScope&) = delete;

 private:
  ProgramBuilder& program_;
  std::shared_ptr<const schema::TypeDef> saved_;
};

// The type definition named by the declared type of a column reference (or the type a bind
// parameter carries); none for anything else or a type text that names no definition.
std::shared_ptr<const schema::TypeDef> resolve_typedef_from_column(const Expr& e, const TableReferences* tables,
                                                                   const Resolver& resolver);
// The union type an expression yields: a union column, or a struct_extract / union_extract call
// whose field or variant has a union type (followed through nested calls).
std::shared_ptr<const schema::TypeDef> resolve_union_from_column(const Expr& e, const TableReferences* tables,
                                                                 const Resolver& resolver);
// The struct type an expression yields: a struct column, or a struct_extract / union_extract call
// whose field or variant has a struct type (followed through nested calls).
std::shared_ptr<const schema::TypeDef> resolve_struct_from_expr(const Expr& e, const TableReferences* tables,
                                                                const Resolver& resolver);

// The checks on a call of an array, struct or union function: the custom-types option, the argument
// count and the string literal some of them need. Other names pass.
Result<void> validate_custom_type_function_call(std::string_view name, std::span<const Expr> args,
                                                const Resolver& resolver);

// Encodes the written values of a STRICT table's custom-typed and array columns in place, before
// the record is made: each type of the column's chain runs its ENCODE (named type first), arrays are
// checked element by element and stored as array records. `reg_of` gives a column's register, or
// none for a column to leave alone. NULL is never encoded unless a NOT NULL domain is in the chain.
Result<void> emit_custom_type_encode_columns(ProgramBuilder& program, Resolver& resolver,
                                             std::span<const schema::Column> columns,
                                             const std::function<std::optional<uint32_t>(size_t)>& reg_of,
                                             std::string_view table_name);

// Runs a custom type's expression over every element of the array in `array_reg` (at most 1,024
// elements; more stop the statement) and rebuilds the array in its register.
Result<void> emit_array_element_loop(ProgramBuilder& program, uint32_t array_reg, const Expr& type_expr,
                                     const schema::Column& column, const schema::TypeDef& type, Resolver& resolver);

// A stored array of `column` into its text form: elements decoded by the element type first.
Result<void> emit_array_decode(ProgramBuilder& program, uint32_t reg, const schema::Column& column, Resolver& resolver);

// A one-column scalar subquery whose result is an array without a custom element DECODE hands its
// value on in the stored form, so that comparisons see an array; the query around it shows it as
// text.
bool scalar_subquery_keeps_stored_array(const plan::SelectPlan& plan, const Resolver& resolver);

// Array-typed result columns (array columns and array expressions) of a row in `first`.. into their
// text form; NULL stays NULL.
Result<void> emit_array_decode_for_results(ProgramBuilder& program, std::span<const plan::ResultSetColumn> columns,
                                           const TableReferences* tables, uint32_t first, Resolver& resolver);

}  // namespace vantu::core
