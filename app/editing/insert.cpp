// Row insertion: one INSERT in its own write transaction, the new row read back through RETURNING
// when it is asked for or a stored value must be checked, and typed values validated before COMMIT.
#include <fmt/format.h>

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "app/editing/cell_reads.hpp"
#include "app/editing/insert_plan.hpp"
#include "app/editing/metadata_source.hpp"
#include "app/editing/operations.hpp"
#include "app/editing/row_identity.hpp"
#include "app/sessions/session_manager.hpp"

namespace veldorn::editing {

namespace dt = database::table;

namespace {

BackendError values_error(std::string message) { return services::invalid_input(std::move(message), "values"); }

bool insert_side_effect_free_probe_supported(const dt::DeclaredTypeDescriptorDto& d) {
  return d.status == dt::DeclaredTypeStatus::Resolved && d.editor_tier != dt::TypeEditorTier::ReadOnly &&
         d.kind == dt::DeclaredTypeKind::Builtin &&
         (d.name == "integer" || d.name == "real" || d.name == "text" || d.name == "boolean");
}

bool iequals_integer(std::string_view text) {
  if (text.size() != 7) return false;
  for (size_t i = 0; i < 7; ++i)
    if ((text[i] | 0x20) != "integer"[i]) return false;
  return true;
}

struct InsertOutcome {
  std::optional<TableRowDto> row;
};

}  // namespace

bool column_allows_default_insert(const TableColumnDto& column) {
  if (column.nullable || column.default_value) return true;
  for (const dt::DeclaredTypeConstraintDto& c : column.type_descriptor.constraints)
    if (c.expression.size() >= 8 && c.expression.starts_with("DEFAULT ")) return true;
  if (descriptor_domain_default(column.type_descriptor)) return true;
  return column.primary_key_position != 0 && iequals_integer(column.data_type);
}

BackendResult<InsertPlan> build_insert_plan(const InsertRowRequest& request, const TableMetadataDto& metadata) {
  if (metadata.table_type != SchemaObjectType::Table)
    return std::unexpected(services::invalid_input("Rows can only be inserted into tables.", "table"));
  std::unordered_map<std::string_view, const dt::InsertValueInput*> given;
  for (const dt::InsertColumnValue& v : request.values) {
    if (is_blank(v.column)) return std::unexpected(values_error("Insert column name is required."));
    if (!given.emplace(v.column, &v.value).second) return std::unexpected(values_error("Duplicate insert column: " + v.column));
    const TableColumnDto* column = nullptr;
    for (const TableColumnDto& c : metadata.columns)
      if (c.name == v.column) column = &c;
    if (!column) return std::unexpected(values_error("Unknown insert column: " + v.column));
    if (column->hidden || column->generated || !column->insertable)
      return std::unexpected(values_error("Generated or hidden column cannot be inserted: " + v.column));
  }
  InsertPlan plan;
  TypedMutationValueBudget typed_budget;
  for (const TableColumnDto& column : metadata.columns) {
    if (!column.insertable) continue;
    auto it = given.find(column.name);
    const dt::InsertValueInput* input = it == given.end() ? nullptr : it->second;
    const bool needs_final = !insert_side_effect_free_probe_supported(column.type_descriptor);
    if (!input || std::holds_alternative<dt::InsertValueInput::Default>(input->value)) {
      if (column_allows_default_insert(column)) continue;
      return std::unexpected(values_error("Required insert value is missing: " + column.name));
    }
    if (auto cap = ensure_structured_mutation_capability(column, metadata); !cap) return std::unexpected(cap.error());
    if (std::holds_alternative<dt::InsertValueInput::Null>(input->value)) {
      if (!column.nullable) return std::unexpected(values_error("Column cannot be set to NULL: " + column.name));
      plan.columns.push_back(column.name);
      plan.expressions.push_back("?");
      plan.params.emplace_back();
      continue;
    }
    if (auto* value = std::get_if<TableValueDto>(&input->value)) {
      const bool is_null = std::holds_alternative<TableValueDto::Null>(value->value);
      if (!is_null && column.type_descriptor.editor_tier == dt::TypeEditorTier::Json)
        return std::unexpected(values_error("Column " + column.name +
                                            " must use a typed JSON insert value so syntax and payload budgets are enforced."));
      if (is_null && !column.nullable) return std::unexpected(values_error("Column cannot be set to NULL: " + column.name));
      if (!is_null && is_structured_descriptor(column.type_descriptor))
        return std::unexpected(raw_composite_mutation_error(column.name));
      if (auto blob = ensure_raw_blob_value_allowed(*value, column); !blob) return std::unexpected(blob.error());
      auto engine = value_to_mutation_sql(*value);
      if (!engine) return std::unexpected(std::move(engine).error());
      plan.columns.push_back(column.name);
      plan.expressions.push_back("?");
      plan.params.push_back(std::move(*engine));
      const bool scalar = std::holds_alternative<int64_t>(value->value) || std::holds_alternative<double>(value->value) ||
                          std::holds_alternative<TableValueDto::Text>(value->value) ||
                          std::holds_alternative<bool>(value->value);
      if (scalar) plan.checks.push_back({column.name, value->logical_json(), needs_final});
      continue;
    }
    const TypedMutationValueDto& typed = std::get<TypedMutationValueDto>(input->value);
    if (is_null_typed_value(typed) && !column.nullable)
      return std::unexpected(values_error("Column cannot be set to NULL: " + column.name));
    auto expr = build_typed_mutation_expression(typed, column.type_descriptor, 0, typed_budget);
    if (!expr) return std::unexpected(std::move(expr).error());
    plan.columns.push_back(column.name);
    plan.expressions.push_back(std::move(expr->sql));
    for (auto& p : expr->params) plan.params.push_back(std::move(p));
    if (!is_null_typed_value(typed)) {
      auto logical = comparable_typed_requested_logical(typed);
      if (!logical) return std::unexpected(values_error("Typed insert value for " + column.name + " cannot be compared safely."));
      // A structured value is checked by reading it back alone after the insert: its members are
      // taken apart in a statement of their own, never inside the INSERT's RETURNING.
      plan.checks.push_back({column.name, std::move(*logical), needs_final, is_structured_descriptor(column.type_descriptor)});
    }
  }
  return plan;
}

BackendTask<InsertRowResult> insert_row(const LocalFileAdapter& adapter, InsertRowRequest request) {
  if (is_blank(request.session_id))
    co_return std::unexpected(services::invalid_input("Database session id is required.", "session_id"));
  if (auto t = validate_table_ref(request.table); !t) co_return std::unexpected(t.error());
  const auto started = std::chrono::steady_clock::now();
  auto metadata = co_await load_table_metadata(adapter, request.table);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  auto plan = build_insert_plan(request, *metadata);
  if (!plan) co_return std::unexpected(std::move(plan).error());
  auto conn = co_await adapter.connect();
  if (!conn) co_return std::unexpected(std::move(conn).error());

  std::vector<std::string> projection;
  std::vector<CellProjection> page_plans;
  ProjectionBudget page = page_projection_budget();
  for (const TableColumnDto& c : metadata->columns)
    if (!c.hidden) page_plans.push_back(build_value_projection(quote_identifier(c.name), c.type_descriptor, &c, page, projection));
  std::vector<std::string> check_select;
  std::vector<CellProjection> check_plans;
  ProjectionBudget check_budget = edit_projection_budget();
  for (const InsertCheck& check : plan->checks) {
    const TableColumnDto* column = nullptr;
    for (const TableColumnDto& c : metadata->columns)
      if (c.name == check.column) column = &c;
    check_plans.push_back(
        build_value_projection(quote_identifier(column->name), column->type_descriptor, column, check_budget, check_select));
  }
  std::string joined;
  for (const std::string& e : projection) joined += (joined.empty() ? "" : ", ") + e;
  const auto row_id = row_id_expression(metadata->row_identity, metadata->columns);
  std::string select = row_id ? fmt::format("{} AS {}, {}", *row_id, quote_identifier(kRowIdColumnAlias), joined) : joined;
  for (const std::string& e : check_select) select += ", " + e;
  const bool returning = request.return_inserted_row || !plan->checks.empty();
  const std::string suffix = returning ? " RETURNING " + select : "";
  std::string sql;
  if (plan->columns.empty()) {
    sql = fmt::format("INSERT INTO {} DEFAULT VALUES{}", table_identifier(request.table), suffix);
  } else {
    std::string names, values;
    for (size_t i = 0; i < plan->columns.size(); ++i) {
      names += (i ? ", " : "") + quote_identifier(plan->columns[i]);
      values += (i ? ", " : "") + plan->expressions[i];
    }
    sql = fmt::format("INSERT INTO {} ({}) VALUES ({}){}", table_identifier(request.table), names, values, suffix);
  }

  if (auto begun = co_await begin_app_write_transaction(*conn, adapter.mvcc_enabled()); !begun)
    co_return std::unexpected(std::move(begun).error());
  auto body = [&]() -> BackendTask<std::optional<TableRowDto>> {
    if (!returning) {
      auto changed = co_await conn->execute(sql, plan->params);
      if (!changed) co_return std::unexpected(sessions::sql_error(std::move(changed).error()));
      co_return std::optional<TableRowDto>();
    }
    TableRowDto out;
    {  // the RETURNING statement ends here, before the final reads
      auto rows = co_await conn->query(sql, plan->params);
      if (!rows) co_return std::unexpected(sessions::sql_error(std::move(rows).error()));
      auto row = co_await rows->next();
      if (!row) co_return std::unexpected(sessions::sql_error(std::move(row).error()));
      if (!*row)
        co_return std::unexpected(
            BackendError::Sql{"Insert succeeded but did not return the inserted row.", std::nullopt, std::nullopt});
      size_t cursor = 0;
      auto read = read_table_row(**row, row_id.has_value(), page_plans, cursor);
      if (!read) co_return std::unexpected(std::move(read).error());
      out = std::move(*read);
      for (size_t i = 0; i < plan->checks.size(); ++i) {
        auto v = check_plans[i].read(**row, cursor);
        if (!v) co_return std::unexpected(std::move(v).error());
        if (plan->checks[i].structured) continue;
        if (std::holds_alternative<dt::StructuredValueErrorDto>(v->value) ||
            logical_contains_unexpected_null(plan->checks[i].requested, v->logical_json()))
          co_return std::unexpected(values_error("Typed insert for column " + plan->checks[i].column +
                                                 " was rejected because the normalized value was unavailable or "
                                                 "contained an unexpected NULL."));
      }
      for (;;) {  // the INSERT runs to its end before anything else is read
        auto more = co_await rows->next();
        if (!more) co_return std::unexpected(sessions::sql_error(std::move(more).error()));
        if (!*more) break;
      }
    }
    auto identity = row_identity_from_inserted_row(out, *metadata);
    if (identity) {
      FinalTypedValidationBudget final_budget;
      for (const InsertCheck& check : plan->checks) {
        if (!check.final_validation && !check.structured) continue;
        if (auto r = co_await validate_final_mutation_value(*conn, request.table, *metadata, check.column, "values",
                                                            "Inserted column " + check.column, *identity, check.requested,
                                                            final_budget);
            !r)
          co_return std::unexpected(std::move(r).error());
      }
      // The row handed back shows structured cells decoded, as the table page does.
      bool structured = false;
      for (const TableColumnDto& c : metadata->columns) structured |= !c.hidden && is_structured_descriptor(c.type_descriptor);
      if (structured && request.return_inserted_row) {
        StructuredIsolationBudget isolation;
        auto again = co_await load_row_by_identity(*conn, request.table, *metadata, *identity, isolation);
        if (!again) co_return std::unexpected(std::move(again).error());
        if (*again) out = std::move(**again);
      }
    }
    co_return std::optional<TableRowDto>(std::move(out));
  };
  auto inserted = co_await body();
  if (!inserted) {
    co_await rollback_transaction(*conn);
    co_return std::unexpected(std::move(inserted).error());
  }
  if (auto commit = co_await conn->execute("COMMIT"); !commit) {
    co_await rollback_transaction(*conn);
    co_return std::unexpected(sessions::sql_error(std::move(commit).error()));
  }
  InsertRowResult result;
  result.table = std::move(request.table);
  if (*inserted) {
    result.inserted_row_identity = row_identity_from_inserted_row(**inserted, *metadata);
    if (request.return_inserted_row) result.inserted_row = std::move(**inserted);
  }
  result.elapsed_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  result.inserted_at_ms = sessions::wall_clock_ms();
  co_return result;
}

}  // namespace veldorn::editing
