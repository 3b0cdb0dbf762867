// Applying a staged batch of cell edits in one write transaction, and the single-cell update.
//
// States of one apply:
//   accepted -> planned (no transaction) -> open (after BEGIN) -> committed | rolled back
// Every failure after BEGIN rolls back first and then reports the failure; a failed ROLLBACK never
// replaces the error that caused it.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "app/editing/cell_reads.hpp"
#include "app/editing/metadata_source.hpp"
#include "app/editing/operations.hpp"
#include "app/editing/plans.hpp"
#include "app/editing/row_identity.hpp"
#include "app/sessions/session_manager.hpp"

namespace veldorn::editing {

namespace dt = database::table;

namespace {

constexpr uint64_t kStructuredAggregateMaxBytes = 2097152;

// The row as the user knows it: by its primary key column, or by its row id.
std::string row_label(const RowIdentityValue& identity) {
  if (const auto* pk = std::get_if<dt::RowIdentityIntegerPrimaryKey>(&identity.value))
    return fmt::format("the row with {} {}", pk->column, pk->value);
  return fmt::format("the row with row id {}", std::get<dt::RowIdentityRowId>(identity.value).value);
}

// A staged change as the user made it: its column and row ("The change to a in the row with id 1").
std::string change_label(const CellUpdatePlan& plan) {
  return fmt::format("The change to {} in {}", plan.column, row_label(plan.row_identity));
}

BackendError sql_error_for_change(vantu::Error error, const CellUpdatePlan& plan) {
  return sessions::sql_error_for_context(std::move(error), change_label(plan));
}

// The engine's sentence without the result code it appends, as " (19)".
std::string without_result_code(std::string text) {
  const size_t open = text.rfind(" (");
  if (open != std::string::npos && text.back() == ')' && open + 3 < text.size() &&
      text.find_first_not_of("0123456789", open + 2) == text.size() - 1)
    text.erase(open);
  return text;
}

// A cell change the database refused (a constraint, a trigger), named by the column and row the
// user staged it on.
BackendError sql_error_for_cell(vantu::Error error, const CellUpdatePlan& plan) {
  std::string text = error.to_string();
  auto code = sessions::retryable_sql_code(text);
  return BackendError::Sql{fmt::format("The change to {} in {} was refused: {}", plan.column,
                                       row_label(plan.row_identity), without_result_code(std::move(text))),
                           std::move(code), std::nullopt};
}

BackendError content_changed_error() {
  return BackendError::Media{"content-changed", "The media BLOB changed after it was probed."};
}

// The cell's storage class, length and first `prefix_bytes` bytes, read on the apply's connection.
BackendTask<media::BlobCellSnapshot> inspect_blob_cell(const vantu::Connection& conn, const TableRef& table,
                                                       const TableMetadataDto& metadata, const std::string& column,
                                                       const RowIdentityValue& identity, uint64_t prefix_bytes) {
  auto where = row_identity_where_clause(identity, metadata);
  if (!where) co_return std::unexpected(std::move(where).error());
  const std::string c = quote_identifier(column);
  auto rows = co_await conn.query(
      fmt::format("SELECT typeof({0}), CASE WHEN typeof({0}) = 'blob' THEN length({0}) ELSE 0 END, CASE WHEN "
                  "typeof({0}) = 'blob' THEN substr({0}, 1, ?) ELSE NULL END FROM {1} WHERE {2} = ? LIMIT 1",
                  c, table_identifier(table), where->expression),
      bound(vantu::Value(static_cast<int64_t>(std::min<uint64_t>(prefix_bytes, INT64_MAX))),
                                where->value));
  if (!rows) co_return std::unexpected(sessions::database_error(std::move(rows).error()));
  auto row = co_await rows->next();
  if (!row) co_return std::unexpected(sessions::database_error(std::move(row).error()));
  if (!*row) co_return std::unexpected(BackendError::Media{"row-not-found", "The media BLOB row no longer exists."});
  media::BlobCellSnapshot out;
  auto type = (*row)->get_value(0), length = (*row)->get_value(1), prefix = (*row)->get_value(2);
  if (!type || !length || !prefix)
    co_return std::unexpected(sessions::database_error(!type ? type.error() : !length ? length.error() : prefix.error()));
  out.storage_class = type->text() ? *type->text() : "unknown";
  out.byte_length = length->integer() && *length->integer() > 0 ? static_cast<uint64_t>(*length->integer()) : 0;
  if (prefix->blob()) out.preview = *prefix->blob();
  co_return out;
}

bool snapshots_match(const media::BlobCellSnapshot& expected, const media::BlobCellSnapshot& inspected) {
  return expected.storage_class == "blob" && inspected.storage_class == "blob" &&
         expected.byte_length == inspected.byte_length && expected.preview == inspected.preview;
}

// Reads the structured cell a plan guards and binds its stored bytes as the plan's last parameter.
BackendTask<void> load_structured_conflict_value(const vantu::Connection& conn, const TableRef& table,
                                                 const TableMetadataDto& metadata, CellUpdatePlan& plan,
                                                 uint64_t& total) {
  const std::string id = change_label(plan);
  auto fail = [&](std::string message, const char* field) -> BackendResult<void> {
    return std::unexpected(services::invalid_input(std::move(message), field));
  };
  const TableColumnDto* column = nullptr;
  for (const TableColumnDto& c : metadata.columns)
    if (c.name == plan.column) column = &c;
  if (!column)
    co_return fail(fmt::format("{} names a column the table does not have.", id), "column");
  if (!is_structured_descriptor(column->type_descriptor))
    co_return fail(fmt::format("{} cannot use a structured revision to guard a scalar cell.", id),
                   "expected_old_value");
  auto where = row_identity_where_clause(plan.row_identity, metadata);
  if (!where)
    co_return fail(fmt::format("{} could not verify its structured expected old value: {}", id,
                               where.error().display()),
                   "expected_old_value");
  const std::string c = quote_identifier(column->name);
  auto rows = co_await conn.query(fmt::format("SELECT CAST({0} AS BLOB) FROM {1} WHERE {2} = ? AND length({0}) <= {3} LIMIT 1",
                                              c, table_identifier(table), where->expression, kStructuredGuardMaxBytes),
                                  bound(where->value));
  if (!rows) co_return std::unexpected(sql_error_for_change(std::move(rows).error(), plan));
  auto row = co_await rows->next();
  if (!row) co_return std::unexpected(sql_error_for_change(std::move(row).error(), plan));
  if (!*row)
    co_return fail(fmt::format("{} was not applied because the structured cell changed or exceeds the "
                               "conflict-check budget.",
                               id),
                   "expected_old_value");
  auto value = (*row)->get_value(0);
  if (!value) co_return std::unexpected(sql_error_for_change(std::move(value).error(), plan));
  const vantu::Blob* bytes = value->blob();
  if (!bytes)
    co_return fail(fmt::format("{} was not applied because the structured cell is no longer available.", id),
                   "expected_old_value");
  if (bytes->size() != plan.structured_byte_length || structured_full_revision_token(*bytes) != *plan.structured_revision)
    co_return fail(fmt::format("{} was not applied because the structured cell changed after it was loaded.", id),
                   "expected_old_value");
  total = total > UINT64_MAX - bytes->size() ? UINT64_MAX : total + bytes->size();
  if (total > kStructuredAggregateMaxBytes)
    co_return fail(fmt::format("{} exceeds the aggregate structured conflict-check budget of {} bytes.", id,
                               kStructuredAggregateMaxBytes),
                   "updates");
  plan.params.push_back(std::move(*value));
  co_return BackendResult<void>();
}

// Steps after BEGIN up to the refreshed rows; the caller commits or rolls back.
BackendTask<std::vector<TableRowDto>> apply_in_transaction(const vantu::Connection& conn,
                                                           const ResolvedApplyCellUpdatesRequest& request,
                                                           const TableMetadataDto& metadata,
                                                           std::vector<CellUpdatePlan>& plans) {
  const TableRef& table = request.table;
  for (const ResolvedStagedCellUpdate& u : request.updates) {
    if (!u.blob_snapshot) continue;
    auto inspected = co_await inspect_blob_cell(conn, table, metadata, u.column, u.row_identity, u.blob_snapshot->preview.size());
    if (!inspected) co_return std::unexpected(std::move(inspected).error());
    if (!snapshots_match(*u.blob_snapshot, *inspected)) co_return std::unexpected(content_changed_error());
  }
  uint64_t structured_total = 0;
  for (CellUpdatePlan& plan : plans)
    if (plan.structured_revision)
      if (auto r = co_await load_structured_conflict_value(conn, table, metadata, plan, structured_total); !r)
        co_return std::unexpected(std::move(r).error());

  auto returning = mutation_returning_identity_expression(metadata);
  if (!returning) co_return std::unexpected(std::move(returning).error());
  std::unordered_map<std::string, RowIdentityValue> returned;
  for (const CellUpdatePlan& plan : plans) {
    std::vector<std::string> select;
    std::optional<CellProjection> projection;
    if (plan.check_unexpected_null) {
      const TableColumnDto* column = nullptr;
      for (const TableColumnDto& c : metadata.columns)
        if (c.name == plan.column) column = &c;
      ProjectionBudget budget = edit_projection_budget();
      projection = build_value_projection(quote_identifier(column->name), column->type_descriptor, column, budget, select);
    }
    std::string list = *returning;
    for (const std::string& e : select) list += ", " + e;
    auto rows = co_await conn.query(fmt::format("{} RETURNING {}", plan.sql, list), plan.params);
    if (!rows) co_return std::unexpected(sql_error_for_cell(std::move(rows).error(), plan));
    auto row = co_await rows->next();
    if (!row) co_return std::unexpected(sql_error_for_cell(std::move(row).error(), plan));
    if (!*row) {
      if (plan.blob_snapshot_guard) co_return std::unexpected(content_changed_error());
      if (plan.has_expected_old_value)
        co_return std::unexpected(services::invalid_input(
            fmt::format("{} was not applied because the current value no longer matches its expected old value.",
                        change_label(plan)),
            "expected_old_value"));
      co_return std::unexpected(services::invalid_input(
          fmt::format("{} was not applied because no row matched its row identity.", change_label(plan)),
          "row_identity"));
    }
    auto id_value = (*row)->get_value(0);
    if (!id_value) co_return std::unexpected(sessions::database_error(std::move(id_value).error()));
    auto identity = mutation_returned_identity(*id_value, metadata);
    if (!identity) co_return std::unexpected(std::move(identity).error());
    if (projection) {
      size_t cursor = 1;
      auto stored = projection->read(**row, cursor);
      if (!stored) co_return std::unexpected(std::move(stored).error());
      if (std::holds_alternative<dt::StructuredValueErrorDto>(stored->value) ||
          (plan.requested_logical && logical_contains_unexpected_null(plan.requested_logical, stored->logical_json())))
        co_return std::unexpected(services::invalid_input(
            fmt::format("{} was rejected because the database converted a non-NULL input to NULL.",
                        change_label(plan)),
            "updates"));
    }
    // The statement must run to its end before COMMIT; one identity matches at most one row.
    for (;;) {
      auto more = co_await rows->next();
      if (!more) co_return std::unexpected(sql_error_for_cell(std::move(more).error(), plan));
      if (!*more) break;
    }
    returned.insert_or_assign(identity_key(plan.row_identity), std::move(*identity));
  }

  auto final_identity = [&](const RowIdentityValue& staged) {
    auto it = returned.find(identity_key(staged));
    return it == returned.end() ? staged : it->second;
  };
  FinalTypedValidationBudget final_budget;
  for (const CellUpdatePlan& plan : plans) {
    if (!plan.check_unexpected_null) continue;
    const std::string label = change_label(plan);
    if (!plan.requested_logical)
      co_return std::unexpected(services::invalid_input(label + " is missing its final-validation value.", "updates"));
    if (auto r = co_await validate_final_mutation_value(conn, table, metadata, plan.column, "updates", label,
                                                        final_identity(plan.row_identity), plan.requested_logical,
                                                        final_budget);
        !r)
      co_return std::unexpected(std::move(r).error());
  }

  std::vector<TableRowDto> refreshed;
  std::unordered_set<std::string> seen;
  StructuredIsolationBudget isolation;
  for (const CellUpdatePlan& plan : plans) {
    if (!seen.insert(identity_key(plan.row_identity)).second) continue;
    auto row = co_await load_row_by_identity(conn, table, metadata, final_identity(plan.row_identity), isolation);
    if (!row) co_return std::unexpected(std::move(row).error());
    if (*row) refreshed.push_back(std::move(**row));
  }
  co_return refreshed;
}

}  // namespace

BackendTask<void> begin_app_write_transaction(const vantu::Connection& conn, bool concurrent) {
  auto r = co_await conn.execute(concurrent ? "BEGIN CONCURRENT" : "BEGIN IMMEDIATE");
  if (!r) co_return std::unexpected(sessions::sql_error(std::move(r).error()));
  co_return BackendResult<void>();
}

asio::awaitable<void> rollback_transaction(const vantu::Connection& conn) {
  auto ignored = co_await conn.execute("ROLLBACK");
  (void)ignored;
}

BackendTask<uint64_t> connection_total_changes(const vantu::Connection& conn) {
  auto rows = co_await conn.query("SELECT total_changes()");
  if (!rows) co_return std::unexpected(sessions::sql_error(std::move(rows).error()));
  auto row = co_await rows->next();
  if (!row) co_return std::unexpected(sessions::sql_error(std::move(row).error()));
  if (!*row) co_return uint64_t{0};
  auto v = (*row)->get_value(0);
  if (!v) co_return std::unexpected(sessions::sql_error(std::move(v).error()));
  if (const int64_t* i = v->integer()) co_return *i < 0 ? uint64_t{0} : static_cast<uint64_t>(*i);
  if (const double* d = v->real()) {
    if (!(*d > 0)) co_return uint64_t{0};
    if (*d >= 18446744073709551616.0) co_return UINT64_MAX;
    co_return static_cast<uint64_t>(*d);
  }
  if (const std::string* t = v->text()) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), n);
    co_return ec == std::errc() && end == t->data() + t->size() ? n : uint64_t{0};
  }
  co_return uint64_t{0};
}

BackendTask<ApplyCellUpdatesResult> apply_cell_updates(const LocalFileAdapter& adapter, ApplyCellUpdatesRequest request) {
  if (auto r = validate_apply_cell_updates_request(request); !r) co_return std::unexpected(r.error());
  auto resolved = resolve_literal_cell_updates(std::move(request));
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  co_return co_await apply_resolved_cell_updates(adapter, std::move(*resolved));
}

BackendTask<ApplyCellUpdatesResult> apply_resolved_cell_updates(const LocalFileAdapter& adapter,
                                                                ResolvedApplyCellUpdatesRequest request) {
  if (auto r = validate_resolved_cell_updates_request(request); !r) co_return std::unexpected(r.error());
  const auto started = std::chrono::steady_clock::now();
  auto metadata = co_await load_table_metadata(adapter, request.table);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  auto plans = build_resolved_cell_update_plans(request, *metadata);
  if (!plans) co_return std::unexpected(std::move(plans).error());
  auto conn = co_await adapter.connect();
  if (!conn) co_return std::unexpected(std::move(conn).error());
  if (auto begun = co_await begin_app_write_transaction(*conn, adapter.mvcc_enabled()); !begun)
    co_return std::unexpected(std::move(begun).error());
  auto refreshed = co_await apply_in_transaction(*conn, request, *metadata, *plans);
  if (!refreshed) {
    co_await rollback_transaction(*conn);
    co_return std::unexpected(std::move(refreshed).error());
  }
  if (auto commit = co_await conn->execute("COMMIT"); !commit) {
    co_await rollback_transaction(*conn);
    co_return std::unexpected(sessions::sql_error(std::move(commit).error()));
  }
  ApplyCellUpdatesResult result;
  result.table = std::move(request.table);
  result.applied_count = plans->size();
  result.refreshed_rows = std::move(*refreshed);
  result.elapsed_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  result.updated_at_ms = sessions::wall_clock_ms();
  co_return result;
}

BackendTask<UpdateCellResult> update_cell(const LocalFileAdapter& adapter, UpdateCellRequest request) {
  ApplyCellUpdatesRequest batch{request.session_id, request.table, {}};
  batch.updates.push_back(dt::StagedCellUpdate{"legacy-update-cell", request.column, request.row_identity,
                                               dt::StagedCellValueSource{request.new_value}, request.expected_old_value});
  auto applied = co_await apply_cell_updates(adapter, std::move(batch));
  if (!applied) co_return std::unexpected(std::move(applied).error());
  UpdateCellResult result;
  result.table = std::move(request.table);
  result.column = std::move(request.column);
  result.row_identity = std::move(request.row_identity);
  result.updated_value = std::move(request.new_value);
  if (!applied->refreshed_rows.empty()) result.refreshed_row = std::move(applied->refreshed_rows.front());
  result.elapsed_ms = applied->elapsed_ms;
  result.updated_at_ms = applied->updated_at_ms;
  co_return result;
}

}  // namespace veldorn::editing
