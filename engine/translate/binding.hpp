// Identifier binding: the names of an expression (x, t.x, db.t.x) are bound in place to the
// columns and row ids of a query's table references, to result-column aliases, to fields of STRUCT
// and UNION columns, or (double-quoted, when allowed) to string literals; json_object(*) and
// jsonb_object(*) are expanded into explicit key/value arguments. Every column bound is marked used
// by its table reference.
//
// Invariants:
//   1. Already bound nodes (Column, RowId, FieldAccess) are left as they are, so binding again is
//      harmless.
//   2. A result-column alias is replaced by a copy of the aliased expression, and that copy is
//      bound against the tables only: an alias never expands inside its own copy, so `x + 1 AS x`
//      terminates.
//   3. The first error ends the binding; the tree may then be partly rewritten.
// Used by the one thread compiling a statement.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/error.hpp"
#include "engine/translate/plan/plan.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/resolver.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {

// How result-column aliases and names without table references are treated.
enum class BindingBehavior : uint8_t {
  ResultColumnsFirst = 0,       // aliases before table columns
  TableColumnsFirst = 1,        // aliases after table columns and outer references
  TableColumnsOnly = 2,         // no aliases
  AllowUnboundIdentifiers = 3,  // no aliases; without table references, names stay unbound
};

// Binds the names of `expr` in place. `tables` absent: there are no table references (LIMIT,
// OFFSET); `result_columns` absent: no aliases. Result: Continue, or the first error
// ("no such column: x", "ambiguous column name: x", "ROWID is ambiguous", "no such table: t", ...).
Result<WalkControl> bind_and_rewrite_expr(parser::ast::Expr& expr, plan::TableReferences* tables,
                                          std::optional<std::span<const plan::ResultSetColumn>> result_columns,
                                          const Resolver& resolver, BindingBehavior behavior);

// The binding visitor, for callers that bind many expressions with the same inputs through
// walk_expr_mut.
class IdentifierBinder {
 public:
  IdentifierBinder(plan::TableReferences* tables, std::optional<std::span<const plan::ResultSetColumn>> result_columns,
                   const Resolver& resolver, BindingBehavior behavior)
      : tables_(tables), result_columns_(result_columns), resolver_(resolver), behavior_(behavior) {}

  Result<WalkControl> operator()(parser::ast::Expr& node);

 private:
  Result<WalkControl> bind_id(parser::ast::Expr& node);
  Result<WalkControl> bind_qualified(parser::ast::Expr& node);
  Result<WalkControl> bind_doubly_qualified(parser::ast::Expr& node);
  void expand_star(parser::ast::Expr& node);
  // Replaces `node` by a copy of the expression of the result column aliased `folded`, bound
  // against the tables only; false when no result column has that alias.
  Result<bool> try_alias(parser::ast::Expr& node, std::string_view folded);

  plan::TableReferences* tables_;
  std::optional<std::span<const plan::ResultSetColumn>> result_columns_;
  const Resolver& resolver_;
  BindingBehavior behavior_;
};

}  // namespace vantu::core
