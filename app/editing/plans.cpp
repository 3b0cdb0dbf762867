// Building the guarded UPDATE plans of a staged batch.
#include "app/editing/plans.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_set>

#include "app/editing/row_identity.hpp"

namespace veldorn::editing {

namespace dt = database::table;

namespace {

BackendError expected_error(std::string message) {
  return services::invalid_input(std::move(message), "expected_old_value");
}

std::string upper_hex(std::span<const uint8_t> bytes) {
  std::string hex = hex_encode(bytes);
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return hex;
}

bool is_scalar_literal(const TableValueDto& v) {
  return std::holds_alternative<int64_t>(v.value) || std::holds_alternative<double>(v.value) ||
         std::holds_alternative<TableValueDto::Text>(v.value) || std::holds_alternative<bool>(v.value);
}

}  // namespace

std::optional<StructuredRevision> structured_value_revision(const TableValueDto& value) {
  return std::visit(
      [](const auto& v) -> std::optional<StructuredRevision> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, dt::TypedArrayValueDto> || std::is_same_v<V, dt::TypedStructValueDto> ||
                      std::is_same_v<V, dt::TypedUnionValueDto> || std::is_same_v<V, dt::StructuredValueErrorDto>) {
          if (v.revision.empty()) return std::nullopt;
          return StructuredRevision{v.byte_length, v.revision};
        } else {
          return std::nullopt;
        }
      },
      value.value);
}

bool is_full_structured_revision(std::string_view revision) {
  if (revision.size() != 69 || !revision.starts_with("sfr1_")) return false;
  for (char c : revision.substr(5))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

BackendResult<CellUpdatePlan> build_resolved_cell_update_plan(const TableRef& table, const ResolvedStagedCellUpdate& update,
                                                              const TableMetadataDto& metadata,
                                                              TypedMutationBatchBudget& batch) {
  const std::string& id = update.client_change_id;
  auto where = row_identity_where_clause(update.row_identity, metadata);
  if (!where) return std::unexpected(std::move(where).error());
  auto column_it = std::find_if(metadata.columns.begin(), metadata.columns.end(),
                                [&](const TableColumnDto& c) { return c.name == update.column; });
  if (column_it == metadata.columns.end())
    return std::unexpected(services::invalid_input("Unknown cell edit column: " + update.column, "column"));
  const TableColumnDto& column = *column_it;
  const bool structured = is_structured_descriptor(column.type_descriptor);
  if (structured && update.blob_snapshot)
    return std::unexpected(expected_error(fmt::format(
        "Staged change {} cannot use a BLOB prefix revision for declared structured column {}; a full structured "
        "expected old value is required.",
        id, column.name)));
  if (auto cap = ensure_structured_mutation_capability(column, metadata); !cap) {
    if (auto* bad = std::get_if<BackendError::InvalidInput>(&cap.error().value))
      return std::unexpected(services::invalid_input(fmt::format("Staged change {}: {}", id, bad->message), bad->field));
    return std::unexpected(cap.error());
  }

  CellUpdatePlan plan;
  plan.client_change_id = id;
  plan.column = column.name;
  plan.row_identity = update.row_identity;
  std::string value_sql = "?";
  std::optional<TypedMutationValueBudget> typed_budget;
  if (auto* file = std::get_if<ResolvedFile>(&update.new_value.value)) {
    if (!descriptor_allows_raw_blob(column.type_descriptor))
      return std::unexpected(
          services::invalid_input("Column " + column.name + " does not expose writable raw BLOB storage.", "value"));
    plan.params.push_back(vantu::Value(file->bytes));
    plan.preview_params.push_back(CellUpdateSqlPreviewParamDto{dt::BlobFileTokenSqlPreviewValue{
        file->display_name, file->format_id, file->media_kind, file->mime_type, file->byte_length}});
  } else if (auto* typed = std::get_if<TypedMutationValueDto>(&update.new_value.value)) {
    plan.requested_logical = comparable_typed_requested_logical(*typed);
    typed_budget.emplace();
    auto expr = build_typed_mutation_expression(*typed, column.type_descriptor, 0, *typed_budget);
    if (!expr) return std::unexpected(std::move(expr).error());
    value_sql = std::move(expr->sql);
    plan.params = std::move(expr->params);
    plan.preview_params = std::move(expr->preview_params);
    plan.check_unexpected_null = !is_null_typed_value(*typed);
  } else {
    const TableValueDto& literal = std::get<TableValueDto>(update.new_value.value);
    plan.requested_logical = comparable_requested_logical(literal);
    const bool is_null = std::holds_alternative<TableValueDto::Null>(literal.value);
    if (!is_null && column.type_descriptor.editor_tier == dt::TypeEditorTier::Json)
      return std::unexpected(services::invalid_input(
          fmt::format("Staged change {} must send column {} through the typed JSON input so syntax and payload "
                      "budgets are enforced.",
                      id, column.name),
          "value"));
    if (structured && !is_null) return std::unexpected(raw_composite_mutation_error(column.name));
    if (auto blob = ensure_raw_blob_value_allowed(literal, column); !blob) return std::unexpected(blob.error());
    auto engine = value_to_mutation_sql(literal);
    if (!engine) return std::unexpected(std::move(engine).error());
    plan.params.push_back(std::move(*engine));
    plan.preview_params.push_back(CellUpdateSqlPreviewParamDto{literal});
    plan.check_unexpected_null = is_scalar_literal(literal);
  }

  enum class Guard { None, BlobSnapshot, StructuredNull, StructuredRevision, Expected } guard = Guard::None;
  if (update.blob_snapshot) {
    guard = Guard::BlobSnapshot;
  } else if (structured) {
    if (!update.expected_old_value)
      return std::unexpected(
          expected_error(fmt::format("Staged change {} must include the structured cell's expected old value.", id)));
    const TableValueDto& expected = *update.expected_old_value;
    const dt::DeclaredTypeKind kind = resolved_descriptor(column.type_descriptor)->kind;
    const bool matching = (kind == dt::DeclaredTypeKind::Array && std::holds_alternative<dt::TypedArrayValueDto>(expected.value)) ||
                          (kind == dt::DeclaredTypeKind::Struct && std::holds_alternative<dt::TypedStructValueDto>(expected.value)) ||
                          (kind == dt::DeclaredTypeKind::Union && std::holds_alternative<dt::TypedUnionValueDto>(expected.value));
    if (std::holds_alternative<TableValueDto::Null>(expected.value)) {
      guard = Guard::StructuredNull;
    } else if (matching) {
      if (!structured_transport_is_complete(expected))
        return std::unexpected(expected_error(fmt::format(
            "Staged change {} cannot edit a partially decoded structured value; reload the cell before editing it.", id)));
      auto revision = structured_value_revision(expected);
      if (!revision)
        return std::unexpected(expected_error(fmt::format("Staged change {} is missing a structured full-value revision.", id)));
      if (revision->byte_length > kStructuredGuardMaxBytes || !is_full_structured_revision(revision->revision))
        return std::unexpected(expected_error(
            fmt::format("Staged change {} cannot edit this structured value because its bounded full-value revision is "
                        "unavailable; reload the cell first.",
                        id)));
      plan.structured_revision = revision->revision;
      plan.structured_byte_length = revision->byte_length;
      guard = Guard::StructuredRevision;
    } else {
      return std::unexpected(expected_error(
          fmt::format("Staged change {} must use a matching Array, Struct, or Union expected old value, or explicit "
                      "NULL, for this structured column.",
                      id)));
    }
  } else if (update.expected_old_value) {
    if (structured_value_revision(*update.expected_old_value))
      return std::unexpected(expected_error("A structured revision can only guard a declared structured cell."));
    guard = Guard::Expected;
  }

  plan.params.push_back(where->value);
  plan.preview_params.push_back(CellUpdateSqlPreviewParamDto{TableValueDto::integer(*where->value.integer())});

  const std::string quoted = quote_identifier(column.name);
  std::string guard_sql;
  switch (guard) {
    case Guard::None: break;
    case Guard::BlobSnapshot: {
      const media::BlobCellSnapshot& snap = *update.blob_snapshot;
      guard_sql = fmt::format(" AND typeof({0}) = 'blob' AND length({0}) = ? AND hex(substr({0}, 1, {1})) = ?", quoted,
                              kBlobSnapshotGuardPrefixBytes);
      const int64_t length = static_cast<int64_t>(std::min<uint64_t>(snap.byte_length, INT64_MAX));
      const size_t prefix = std::min(snap.preview.size(), kBlobSnapshotGuardPrefixBytes);
      std::string hex = upper_hex(std::span<const uint8_t>(snap.preview.data(), prefix));
      plan.params.emplace_back(length);
      plan.params.emplace_back(hex);
      plan.preview_params.push_back(CellUpdateSqlPreviewParamDto{TableValueDto::integer(length)});
      plan.preview_params.push_back(CellUpdateSqlPreviewParamDto{TableValueDto::text(std::move(hex))});
      break;
    }
    case Guard::StructuredNull: guard_sql = " AND " + quoted + " IS NULL"; break;
    case Guard::StructuredRevision:
      guard_sql = " AND " + quoted + " IS ?";
      plan.preview_params.push_back(CellUpdateSqlPreviewParamDto{TableValueDto::text("[opaque structured revision]")});
      break;
    case Guard::Expected: {
      auto engine = value_to_mutation_sql(*update.expected_old_value);
      if (!engine) return std::unexpected(std::move(engine).error());
      guard_sql = " AND " + quoted + " IS ?";
      plan.params.push_back(std::move(*engine));
      plan.preview_params.push_back(CellUpdateSqlPreviewParamDto{*update.expected_old_value});
      break;
    }
  }
  plan.sql = fmt::format("UPDATE {} SET {} = {} WHERE {} = ?{}", table_identifier(table), quoted, value_sql,
                         where->expression, guard_sql);
  if (typed_budget)
    if (auto r = batch.reserve(typed_budget->payload_bytes, typed_budget->nodes, id); !r) return std::unexpected(r.error());
  plan.has_expected_old_value = update.expected_old_value.has_value();
  plan.blob_snapshot_guard = guard == Guard::BlobSnapshot;
  return plan;
}

BackendResult<std::vector<CellUpdatePlan>> build_resolved_cell_update_plans(const ResolvedApplyCellUpdatesRequest& request,
                                                                            const TableMetadataDto& metadata) {
  std::vector<CellUpdatePlan> plans;
  plans.reserve(request.updates.size());
  TypedMutationBatchBudget batch;
  std::unordered_set<std::string> change_keys;
  for (const ResolvedStagedCellUpdate& update : request.updates) {
    if (auto m = validate_staged_cell_update_metadata(update.column, update.row_identity, metadata); !m)
      return std::unexpected(m.error());
    if (!change_keys.insert(identity_key(update.row_identity) + "::" + update.column).second)
      return std::unexpected(
          services::invalid_input("Duplicate staged update for row identity and column: " + update.column, "updates"));
    auto plan = build_resolved_cell_update_plan(request.table, update, metadata, batch);
    if (!plan) return std::unexpected(std::move(plan).error());
    plans.push_back(std::move(*plan));
  }
  if (auto* key = std::get_if<dt::RowIdentityStrategy::IntegerPrimaryKey>(&metadata.row_identity.value))
    std::stable_partition(plans.begin(), plans.end(), [&](const CellUpdatePlan& p) { return p.column != key->column; });
  return plans;
}

}  // namespace veldorn::editing
