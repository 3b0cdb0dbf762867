// Conversions of syntax-tree lists into the records other subsystems keep: declared-type facts of
// table columns and domain CHECK constraints for the type catalogue, custom-type parameter texts,
// sorter key texts for EXPLAIN, and the key description of a WITHOUT ROWID table.
//
// The record types of the back end (DeclaredColumnMetadata, DeclaredTypeConstraintDto) are
// declared here with exactly the fields these conversions fill; the engine types (CollationSeq,
// BTreeTable, Column, KeyInfo) are reached through templates that read only the members named
// below, so this file depends on nothing outside the parser.
//
// Invariants:
//   1. Every conversion is a pure function of its input (plus CollationSeq::name for collations).
//   2. Expressions, types and names are written with their plain text form (BlankContext).
// Stateless and reentrant.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "parser/ast/ast.hpp"

namespace vantu::parser::render {

// The longest generated-column expression text kept, in characters (Unicode scalar values).
inline constexpr size_t kMaxGenerationExpressionChars = 4096;

// Declared-type facts of one column, keyed by the column's unquoted name.
struct DeclaredColumnMetadata {
  std::optional<std::string> declared_type;
  std::optional<std::string> generation_expression;
  bool generation_expression_truncated = false;
  std::optional<bool> generated_stored;
  bool operator==(const DeclaredColumnMetadata&) const = default;
};

// One constraint of a declared type or domain as the front end receives it.
struct DeclaredTypeConstraintDto {
  std::optional<std::string> name;
  std::string expression;
  bool operator==(const DeclaredTypeConstraintDto&) const = default;
};

// Inserts one entry per definition, in order; a later definition with the same name replaces an
// earlier one. The definitions are consumed.
void collect_column_metadata(std::vector<ast::ColumnDefinition>&& columns,
                             std::unordered_map<std::string, DeclaredColumnMetadata>& out);

// Appends one record per CHECK constraint of a domain, in order.
void collect_domain_checks(const std::vector<ast::DomainConstraint>& constraints,
                           std::vector<DeclaredTypeConstraintDto>& out);

// "name" or "name type" per parameter.
std::vector<std::string> type_param_texts(const std::vector<ast::TypeParam>& params);

// The text of one sorter key: "-" for DESC, the collation's name ("B" when none is given), then
// " NF" / " NL" for an explicit NULLS order. `collation_name` is CollationSeq::name of the key's
// collation, absent when the key has none.
std::string sorter_key_text(ast::SortOrder order, const std::optional<std::string>& collation_name,
                            std::optional<ast::NullsOrder> nulls);

// One text per (SortOrder, optional CollationSeq, optional NullsOrder) triple, in order.
// CollationSeq is any type with a `name()` member returning its name as text.
template <class CollationSeq>
std::vector<std::string> sorter_key_texts(
    std::span<const std::tuple<ast::SortOrder, std::optional<CollationSeq>, std::optional<ast::NullsOrder>>> keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& [order, collation, nulls] : keys) {
    std::optional<std::string> name;
    if (collation) name = std::string(collation->name());
    out.push_back(sorter_key_text(order, name, nulls));
  }
  return out;
}

// The message of the broken guarantee that every primary-key column of a WITHOUT ROWID table is
// one of its columns.
inline constexpr std::string_view kWithoutRowidPkMissing = "WITHOUT ROWID primary key column should exist";

// For each primary-key name, the index of the first named column equal to it under ASCII case
// folding; the error text above when a name matches no column. Unnamed columns are passed over.
std::expected<std::vector<size_t>, std::string> primary_key_column_indexes(
    std::span<const std::string> pk_names, std::span<const std::optional<std::string>> column_names);

// The key description of a WITHOUT ROWID table: one KeyInfo per primary-key column, with the
// column's collation (Column::collation) and no NULLS order. BTreeTable needs
// `primary_key_columns` (pairs of name and SortOrder) and `columns` (each with an optional text
// `name` and a `collation()` member); KeyInfo is built as {sort_order, collation, nulls_order}.
template <class KeyInfo, class BTreeTable>
std::expected<std::vector<KeyInfo>, std::string> without_rowid_key_infos(const BTreeTable& table) {
  std::vector<std::string> pk_names;
  for (const auto& [name, order] : table.primary_key_columns) pk_names.emplace_back(name);
  std::vector<std::optional<std::string>> column_names;
  for (const auto& col : table.columns)
    column_names.push_back(col.name ? std::optional<std::string>(std::string(*col.name)) : std::nullopt);
  auto indexes = primary_key_column_indexes(pk_names, column_names);
  if (!indexes) return std::unexpected(indexes.error());
  std::vector<KeyInfo> out;
  out.reserve(indexes->size());
  size_t i = 0;
  for (const auto& [name, order] : table.primary_key_columns) {
    out.push_back(KeyInfo{order, table.columns[(*indexes)[i++]].collation(), std::nullopt});
  }
  return out;
}

}  // namespace vantu::parser::render
