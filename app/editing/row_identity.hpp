// Row identity: which stable identity a table offers (its strategy), how an identity travels (as the
// decimal text of a row id, or as a tagged value), how it becomes a one-column condition, how a
// mutation reports the row it touched through RETURNING, and how a table without a stable identity
// is made read-only for structured values.
//
// Invariants:
//   1. Only row-id and integer-primary-key are stable identities; every identity-based operation on
//      a without-row-id or unknown table is refused.
//   2. A row is always selected by one quoted identity column compared with one bound integer.
//   3. The rowid alias is the first of "rowid", "_rowid_", "oid" that no column (hidden ones
//      included) uses, compared with ASCII case folded.
// Plain functions over table metadata; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/database/table/metadata.hpp"
#include "app/database/table/mutation.hpp"
#include "app/editing/sql_names.hpp"
#include "sdk/value.hpp"

namespace veldorn::editing {

using database::table::RowIdentityStrategy;
using database::table::RowIdentityValue;
using database::table::SchemaObjectType;
using database::table::TableColumnDto;
using database::table::TableMetadataDto;
using database::table::TableRowDto;
using database::table::TableTypeCapabilitiesDto;

// The alias under which read-back queries select the row id.
inline constexpr std::string_view kRowIdColumnAlias = "__vel_dorn_rowid";

struct RowIdentityWhere {
  std::string expression;  // the quoted rowid alias or key column
  vantu::Value value;      // the integer to bind after " = ?"
};

RowIdentityStrategy row_identity_strategy(SchemaObjectType kind, const std::vector<TableColumnDto>& columns,
                                          const std::optional<std::string>& create_sql);
std::optional<std::string_view> accessible_rowid_alias(const std::vector<TableColumnDto>& columns);
std::optional<std::string> row_id_expression(const RowIdentityStrategy& strategy,
                                             const std::vector<TableColumnDto>& columns);
std::optional<std::string> row_id_value(const vantu::Value& value);
// A signed 64-bit decimal with one optional sign and nothing else; none otherwise.
std::optional<int64_t> parse_row_id_text(std::string_view text);
std::optional<RowIdentityValue> row_identity_from_row_id_text(std::string_view text, const RowIdentityStrategy& strategy);
BackendResult<RowIdentityWhere> row_identity_where_clause(const RowIdentityValue& identity,
                                                          const TableMetadataDto& metadata);
// "row-id:V" or "integer-primary-key:C:V".
std::string identity_key(const RowIdentityValue& identity);
BackendResult<std::string> mutation_returning_identity_expression(const TableMetadataDto& metadata);
BackendResult<RowIdentityValue> mutation_returned_identity(const vantu::Value& value, const TableMetadataDto& metadata);
std::optional<RowIdentityValue> row_identity_from_inserted_row(const TableRowDto& row, const TableMetadataDto& metadata);
// The reason a table without a stable identity gives for its read-only structured values.
extern const std::string_view kStableIdentityRequiredReason;
void apply_row_identity_structured_capability(const RowIdentityStrategy& strategy,
                                              TableTypeCapabilitiesDto& capabilities,
                                              std::vector<TableColumnDto>& columns);

}  // namespace veldorn::editing
