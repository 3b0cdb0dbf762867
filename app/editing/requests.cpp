// Staged batch checks and literal resolution.
#include "app/editing/requests.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace veldorn::editing {

namespace dt = database::table;
using dt::RowIdentityStrategy;

namespace {

struct UpdateShape {
  const std::string& client_change_id;
  const std::string& column;
};

template <class Updates, class Shape>
BackendResult<void> validate_batch(const std::string& session_id, const TableRef& table, const Updates& updates,
                                   Shape shape) {
  if (is_blank(session_id)) return std::unexpected(services::invalid_input("Database session id is required.", "session_id"));
  if (auto t = validate_table_ref(table); !t) return t;
  if (updates.empty())
    return std::unexpected(services::invalid_input("At least one staged cell update is required.", "updates"));
  if (updates.size() > kMaxStagedUpdates)
    return std::unexpected(services::invalid_input(
        fmt::format("A cell update batch cannot contain more than {} staged changes.", kMaxStagedUpdates), "updates"));
  std::unordered_set<std::string_view> seen;
  for (const auto& update : updates) {
    UpdateShape u = shape(update);
    if (is_blank(u.client_change_id))
      return std::unexpected(services::invalid_input("Staged cell updates require a client change id.", "updates"));
    if (u.client_change_id.size() > kMaxClientChangeIdBytes)
      return std::unexpected(services::invalid_input(
          fmt::format("A staged client change id cannot exceed {} bytes.", kMaxClientChangeIdBytes), "updates"));
    if (!seen.insert(u.client_change_id).second)
      return std::unexpected(services::invalid_input("Duplicate staged client change id: " + u.client_change_id, "updates"));
    if (is_blank(u.column)) return std::unexpected(services::invalid_input("Cell edit column is required.", "column"));
    if (u.column.size() > kMaxStagedColumnBytes)
      return std::unexpected(services::invalid_input(
          fmt::format("A staged column name cannot exceed {} bytes.", kMaxStagedColumnBytes), "column"));
  }
  return {};
}

}  // namespace

BackendResult<void> validate_apply_cell_updates_request(const ApplyCellUpdatesRequest& request) {
  return validate_batch(request.session_id, request.table, request.updates,
                        [](const dt::StagedCellUpdate& u) { return UpdateShape{u.client_change_id, u.column}; });
}

BackendResult<void> validate_resolved_cell_updates_request(const ResolvedApplyCellUpdatesRequest& request) {
  return validate_batch(request.session_id, request.table, request.updates,
                        [](const ResolvedStagedCellUpdate& u) { return UpdateShape{u.client_change_id, u.column}; });
}

BackendResult<ResolvedApplyCellUpdatesRequest> resolve_literal_cell_updates(ApplyCellUpdatesRequest request) {
  ResolvedApplyCellUpdatesRequest out{std::move(request.session_id), std::move(request.table), {}};
  out.updates.reserve(request.updates.size());
  for (dt::StagedCellUpdate& u : request.updates) {
    ResolvedStagedCellValue value;
    if (auto* literal = std::get_if<TableValueDto>(&u.new_value.value))
      value.value = std::move(*literal);
    else if (auto* typed = std::get_if<TypedMutationValueDto>(&u.new_value.value))
      value.value = std::move(*typed);
    else
      return std::unexpected(BackendError::Media{"replacement-target-mismatch",
                                                 "Media file tokens must be resolved by the BLOB media service."});
    out.updates.push_back(ResolvedStagedCellUpdate{std::move(u.client_change_id), std::move(u.column),
                                                   std::move(u.row_identity), std::move(u.expected_old_value),
                                                   std::move(value), std::nullopt});
  }
  return out;
}

BackendResult<void> validate_staged_cell_update_metadata(const std::string& column, const RowIdentityValue& identity,
                                                         const TableMetadataDto& metadata) {
  auto fail = [](std::string message, const char* field) {
    return std::unexpected(services::invalid_input(std::move(message), field));
  };
  if (metadata.table_type != dt::SchemaObjectType::Table) return fail("Only table cells can be edited.", "table");
  const auto& strategy = metadata.row_identity.value;
  if (std::holds_alternative<RowIdentityStrategy::WithoutRowId>(strategy) ||
      std::holds_alternative<RowIdentityStrategy::Unknown>(strategy))
    return fail("This table does not expose a stable editable row identity.", "row_identity");
  if (std::holds_alternative<RowIdentityStrategy::RowId>(strategy)) {
    if (!std::holds_alternative<dt::RowIdentityRowId>(identity.value))
      return fail("Expected a rowid row identity for this table.", "row_identity");
  } else {
    const auto& key = std::get<RowIdentityStrategy::IntegerPrimaryKey>(strategy);
    auto* pk = std::get_if<dt::RowIdentityIntegerPrimaryKey>(&identity.value);
    if (!pk) return fail("Expected an integer primary key row identity for this table.", "row_identity");
    if (pk->column != key.column) return fail("Expected row identity column: " + key.column, "row_identity");
  }
  for (const dt::TableColumnDto& c : metadata.columns) {
    if (c.name != column) continue;
    if (c.hidden || c.generated || !c.insertable) return fail("Generated or hidden columns cannot be edited.", "column");
    return {};
  }
  return fail("Unknown cell edit column: " + column, "column");
}

}  // namespace veldorn::editing
