// Definition-time checks of CHECK constraints and column DEFAULT values (check.cpp). CREATE TABLE
// runs them before anything is emitted; ALTER TABLE ADD COLUMN runs the CHECK structure check on
// the new column.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/resolver.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core::ddl {

// The static type of a CHECK operand on a STRICT table.
struct CheckExprType {
  enum class Kind : uint8_t { Integer, Real, Text, Blob, Any, Null, Custom };
  Kind kind = Kind::Any;
  std::string custom_name;  // lower case, for Custom

  static CheckExprType integer() { return {Kind::Integer, {}}; }
  static CheckExprType real() { return {Kind::Real, {}}; }
  static CheckExprType text() { return {Kind::Text, {}}; }
  static CheckExprType blob() { return {Kind::Blob, {}}; }
  static CheckExprType any() { return {Kind::Any, {}}; }
  static CheckExprType null() { return {Kind::Null, {}}; }
  static CheckExprType custom(std::string name) { return {Kind::Custom, std::move(name)}; }
  bool is_null() const { return kind == Kind::Null; }
  bool is_numeric() const { return kind == Kind::Integer || kind == Kind::Real; }
  // The name messages use: INTEGER, REAL, TEXT, BLOB, ANY, NULL, or the custom type's name.
  std::string name() const;
  // NULL and ANY go with anything, INTEGER with REAL, a custom type only with itself.
  bool is_compatible_with(const CheckExprType& other) const;
};

// Column references must name the table's columns (or its rowid); only scalar functions may be
// called; no subqueries, no parameters.
Result<void> validate_check_expr(const parser::ast::Expr& expr, std::string_view table_name,
                                 const std::vector<std::string>& columns);
// Every comparison inside the CHECK compares compatible types (STRICT tables).
Result<void> validate_check_types_in_expr(const parser::ast::Expr& expr,
                                          const std::vector<parser::ast::ColumnDefinition>& columns,
                                          const Resolver& resolver);
Result<CheckExprType> resolve_check_expr_type(const parser::ast::Expr& expr,
                                              const std::vector<parser::ast::ColumnDefinition>& columns,
                                              const Resolver& resolver);
// A default reads nothing but constants; a bare word stands for its own text.
Result<void> validate_default_expr(const parser::ast::Expr& expr, std::string_view column);

// All of the above over a CREATE TABLE body, in the order CREATE TABLE runs them.
Result<void> validate_table_expressions(const parser::ast::CreateTableBody::ColumnsAndConstraints& body,
                                        std::string_view table_name, bool strict, const Resolver& resolver);

}  // namespace vantu::core::ddl
