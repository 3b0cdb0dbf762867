// New cell values as SQL: a typed value tree (scalar, JSON, array, struct, union) becomes one SQL
// expression with positional parameters and their display copies, checked against the column's
// declared type and against fixed limits; a literal value becomes one engine parameter; and the
// column guards and declared-type queries the plan builders use.
//
// Limits (inclusive): tree depth 8 (the top value is depth 0); 256 nodes and 262144 bytes of bound
// text per budget; JSON source 262144 bytes at the top, 1024 deeper; nested text 1024 bytes; array
// dimensions 1 to 8; a multidimensional level at depth 6 at most; a parsed JSON tree 48 deep and
// 10000 values.
//
// Invariants:
//   1. The parameters of an expression are in the order of its question marks, and there is one
//      display copy per parameter.
//   2. Raw BLOB bytes never enter a typed tree; a literal BLOB reaches only a column whose storage
//      accepts raw bytes.
//   3. JSON is checked with an explicit stack, never by recursion.
// Everything is synchronous and touches no database; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/database/table/edit.hpp"
#include "app/database/table/metadata.hpp"
#include "app/editing/sql_names.hpp"
#include "sdk/value.hpp"

namespace veldorn::editing {

using database::table::CellUpdateSqlPreviewParamDto;
using database::table::DeclaredTypeDescriptorDto;
using database::table::DeclaredTypeKind;
using database::table::Json;
using database::table::TableColumnDto;
using database::table::TableMetadataDto;
using database::table::TableValueDto;
using database::table::TypedMutationValueDto;

inline constexpr uint32_t kTypedMutationMaxDepth = 8;
inline constexpr uint32_t kTypedMutationMaxNodes = 256;
inline constexpr uint64_t kTypedMutationMaxPayloadBytes = 262144;
inline constexpr uint64_t kNestedTextMaxBytes = 1024;
inline constexpr uint32_t kMaxArrayDimensions = 8;
inline constexpr uint32_t kMultidimensionalMaxDepth = 6;
inline constexpr uint32_t kJsonTreeMaxDepth = 48;
inline constexpr uint32_t kJsonTreeMaxNodes = 10000;

struct TypedMutationExpression {
  std::string sql;
  std::vector<vantu::Value> params;
  std::vector<CellUpdateSqlPreviewParamDto> preview_params;
};

struct TypedMutationValueBudget {
  uint64_t payload_bytes = 0;
  uint32_t nodes = 0;
};

BackendResult<TypedMutationExpression> build_typed_mutation_expression(const TypedMutationValueDto& value,
                                                                       const DeclaredTypeDescriptorDto& descriptor,
                                                                       uint32_t depth, TypedMutationValueBudget& budget);
BackendResult<TypedMutationExpression> mutation_leaf(const TableValueDto& value, TypedMutationValueBudget& budget);
BackendResult<vantu::Value> value_to_mutation_sql(TableValueDto value);

// The descriptor reached by following domains to their base; none when a domain has no base.
const DeclaredTypeDescriptorDto* resolved_descriptor(const DeclaredTypeDescriptorDto& descriptor);
// The resolved kind is array, struct or union.
bool is_structured_descriptor(const DeclaredTypeDescriptorDto& descriptor);
bool is_null_typed_value(const TypedMutationValueDto& value);

BackendResult<void> ensure_structured_mutation_capability(const TableColumnDto& column, const TableMetadataDto& metadata);
BackendError raw_composite_mutation_error(std::string_view column_name);
BackendResult<void> ensure_raw_blob_value_allowed(const TableValueDto& value, const TableColumnDto& column);
bool descriptor_allows_raw_blob(const DeclaredTypeDescriptorDto& descriptor);
bool descriptor_disallows_null(const DeclaredTypeDescriptorDto& descriptor);
std::optional<std::string> descriptor_domain_default(const DeclaredTypeDescriptorDto& descriptor);
std::optional<std::string> render_validation_type(const DeclaredTypeDescriptorDto& descriptor);

}  // namespace veldorn::editing
