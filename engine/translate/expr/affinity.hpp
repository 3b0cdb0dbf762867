// What an expression contributes to comparisons: its affinity (and the rule combining two), the
// kinds of value it can produce, and the collations it carries (explicit COLLATE, column collation).
//
// Rules (those of SQLite's type system):
//   1. Only column references (through parentheses, COLLATE and registers holding column values),
//      rowids and CASTs with a type name have an affinity.
//   2. Comparison affinity: both sides have one -> NUMERIC when either is numeric-class, else BLOB;
//      one side -> that one; neither -> BLOB (no conversion).
//   3. Collation of a comparison: the first explicit COLLATE (left operand first), else the left
//      operand's column collation, else the right operand's.
// Pure functions over the tree; the walks that look columns up fail with "table not found" or
// "column not found" for a reference outside the given tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/error.hpp"
#include "engine/translate/collate.hpp"
#include "engine/vdbe/affinity.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {

class Resolver;
class SymbolTable;
namespace plan {
struct TableReferences;
}
using plan::TableReferences;
namespace schema {
class Column;
}

using parser::ast::Expr;

struct ExprAffinityInfo {
  Affinity affinity = Affinity::Blob;
  bool has_affinity = false;
  static ExprAffinityInfo none() { return {}; }
  static ExprAffinityInfo of(Affinity a) { return {a, true}; }
  friend bool operator==(const ExprAffinityInfo&, const ExprAffinityInfo&) = default;
};

ExprAffinityInfo get_expr_affinity_info(const Expr& e, const TableReferences* tables, const Resolver* resolver);
// The affinity a comparison of the two operands applies.
Affinity comparison_affinity(ExprAffinityInfo l, ExprAffinityInfo r);

// The kinds of value the expression can produce: bit 1 numeric, 2 text, 4 blob; 0 only NULL.
uint8_t expr_data_type(const Expr& e, const TableReferences* tables);

// A COLLATE name: an extension collation of the symbol table, else a built-in or locale name, else
// Binary (callers that must refuse unknown names use Resolver::resolve_collation).
CollationSeq resolve_collation_name(std::string_view name, const SymbolTable* symbols);

// A collation with whether it was explicit: the form of ProgramBuilder::current_collation.
using CollationCtx = std::optional<std::pair<CollationSeq, bool>>;

struct CollationParts {
  std::optional<CollationSeq> explicit_collation;
  std::optional<CollationSeq> column_collation;
  // The collation of the first table column standing in the value's place (through parentheses,
  // unary + and CAST), BINARY when it declares none; none when no column stands there.
  std::optional<CollationSeq> value_column_collation;
};
Result<CollationParts> get_collseq_parts_from_expr_with_symbols(const Expr& e, const TableReferences* tables,
                                                                const SymbolTable* symbols);
// The explicit collation, else the column collation, else none.
Result<std::optional<CollationSeq>> get_collseq_from_expr_with_symbols(const Expr& e, const TableReferences* tables,
                                                                       const SymbolTable* symbols);
// As the parts walk, but self-table columns and rowids are passed over.
Result<CollationCtx> get_expr_collation_ctx_with_symbols(const Expr& e, const TableReferences* tables,
                                                         const SymbolTable* symbols);
// The collation an operand brings to a comparison: its explicit COLLATE, else the collation of the
// column that is its value (BINARY when the column declares none), else none. Two operands' merge
// (merge_collations) is the comparison's collation, as for the binary comparison operators.
Result<CollationCtx> comparison_operand_collation(const Expr& e, const TableReferences* tables,
                                                  const SymbolTable* symbols);
// The first COLLATE of the expression in pre-order (subqueries not entered), resolved.
std::optional<CollationSeq> explicit_collation(const Expr& e, const Resolver* resolver);

// Merges the collations of a comparison's two operands (explicit left, explicit right, left, right).
CollationCtx merge_collations(const CollationCtx& left, const CollationCtx& right);

// The column a bound reference names, or null when the table is not among the references or the
// index is past its columns. `strict` tells whether the table is a STRICT B-tree table.
struct FoundColumn {
  const schema::Column* column = nullptr;
  bool table_found = false;
  bool btree = false;
  bool strict = false;
};
FoundColumn find_referenced_column(const TableReferences* tables, size_t table_id, size_t column);

}  // namespace vantu::core
