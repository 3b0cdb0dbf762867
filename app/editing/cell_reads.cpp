// Cells read back after a write: projections, one row by identity, and the final validation.
#include "app/editing/cell_reads.hpp"

#include <fmt/format.h>

#include "app/browsing/projection.hpp"
#include "app/editing/typed_values.hpp"
#include "app/sessions/local_file.hpp"

namespace veldorn::editing {

namespace dt = database::table;

struct CellProjection::Impl {
  browsing::ValueProjectionPlan plan;
};

BackendResult<TableValueDto> CellProjection::read(const vantu::Row& row, size_t& cursor) const {
  return impl_->plan.read(row, cursor);
}

// The browser's bounded projection under this budget: BLOBs as previews, bounded texts, and
// structured values decoded in place (final validation) or described for a decode of their own.
CellProjection build_value_projection(const std::string& expression, const DeclaredTypeDescriptorDto& type,
                                      const TableColumnDto* column, ProjectionBudget& budget,
                                      std::vector<std::string>& select) {
  browsing::ProjectionBudget b;
  b.max_items = budget.array_items;
  b.nodes_left = budget.nodes;
  b.cost_left = budget.expressions;
  b.isolated = budget.final_validation;
  const size_t before = select.size();
  auto impl = std::make_shared<CellProjection::Impl>(
      CellProjection::Impl{browsing::build_value_projection(expression, std::nullopt, type, column, 0, b, select)});
  const size_t appended = select.size() - before;
  budget.nodes = b.nodes_left;
  budget.expressions = budget.expressions > appended ? static_cast<uint32_t>(budget.expressions - appended) : 0;
  return CellProjection(std::move(impl));
}

BackendTask<std::optional<TableRowDto>> load_row_by_identity(const vantu::Connection& conn, const TableRef& table,
                                                             const TableMetadataDto& metadata,
                                                             const RowIdentityValue& identity,
                                                             StructuredIsolationBudget& isolation) {
  std::vector<std::string> projection;
  std::vector<CellProjection> plans;
  ProjectionBudget budget = page_projection_budget();
  for (const TableColumnDto& c : metadata.columns)
    if (!c.hidden) plans.push_back(build_value_projection(quote_identifier(c.name), c.type_descriptor, &c, budget, projection));
  std::string joined;
  for (const std::string& e : projection) joined += (joined.empty() ? "" : ", ") + e;
  const auto row_id = row_id_expression(metadata.row_identity, metadata.columns);
  const std::string select =
      row_id ? fmt::format("{} AS {}, {}", *row_id, quote_identifier(kRowIdColumnAlias), joined) : joined;
  auto where = row_identity_where_clause(identity, metadata);
  if (!where) co_return std::unexpected(std::move(where).error());
  std::optional<TableRowDto> out;
  {
    auto rows = co_await conn.query(
        fmt::format("SELECT {} FROM {} WHERE {} = ? LIMIT 1", select, table_identifier(table), where->expression),
        bound(where->value));
    if (!rows) co_return std::unexpected(sessions::database_error(std::move(rows).error()));
    auto row = co_await rows->next();
    if (!row) co_return std::unexpected(sessions::database_error(std::move(row).error()));
    if (!*row) co_return std::optional<TableRowDto>();
    size_t cursor = 0;
    auto read = read_table_row(**row, row_id.has_value(), plans, cursor);
    if (!read) co_return std::unexpected(std::move(read).error());
    out = std::move(*read);
  }
  // Structured cells come back as the table page shows them: each decoded alone, charged to the
  // operation's decode budget, after this row's statement is done.
  size_t i = 0;
  for (const TableColumnDto& c : metadata.columns) {
    if (c.hidden) continue;
    TableValueDto& cell = out->values[i++];
    const auto* deferred = std::get_if<dt::StructuredValueErrorDto>(&cell.value);
    if (!deferred || deferred->code != "structured-cell-deferred") continue;
    if (auto refused = browsing::structured_projection_capability_error(c, metadata, cell)) {
      cell = std::move(*refused);
      continue;
    }
    auto decoded = co_await browsing::decode_structured_cell_with_budget(conn, table, metadata, c, std::move(cell),
                                                                         identity, isolation);
    cell = std::move(*decoded);
  }
  co_return out;
}

BackendResult<TableRowDto> read_table_row(const vantu::Row& row, bool has_row_id, const std::vector<CellProjection>& plans,
                                          size_t& cursor) {
  TableRowDto out;
  if (has_row_id) {
    auto id = row.get_value(cursor);
    if (!id) return std::unexpected(sessions::database_error(std::move(id).error()));
    out.row_id = row_id_value(*id);
    ++cursor;
  }
  for (const CellProjection& p : plans) {
    auto v = p.read(row, cursor);
    if (!v) return std::unexpected(std::move(v).error());
    out.values.push_back(std::move(*v));
  }
  return out;
}

BackendTask<void> validate_final_mutation_value(const vantu::Connection& conn, const TableRef& table,
                                                const TableMetadataDto& metadata, const std::string& column,
                                                const char* field, const std::string& label,
                                                const RowIdentityValue& identity, const std::optional<Json>& requested,
                                                FinalTypedValidationBudget& budget) {
  auto fail = [&](std::string message) -> BackendResult<void> {
    return std::unexpected(services::invalid_input(std::move(message), field));
  };
  const TableColumnDto* col = nullptr;
  for (const TableColumnDto& c : metadata.columns)
    if (c.name == column) col = &c;
  if (!col) co_return fail(fmt::format("{} could not build a bounded final validation projection.", label));
  auto where = row_identity_where_clause(identity, metadata);
  if (!where) co_return fail(fmt::format("{} could not resolve its final row identity: {}", label, where.error().display()));
  std::vector<std::string> select;
  ProjectionBudget cell = edit_projection_budget();
  CellProjection plan = build_value_projection(quote_identifier(col->name), col->type_descriptor, col, cell, select);
  const uint32_t nodes_used = cell.nodes > 256 ? 0 : 256 - cell.nodes;
  const uint32_t expressions_used = cell.expressions > 1280 ? 0 : 1280 - cell.expressions;
  if (budget.projection_nodes < nodes_used || budget.projection_expressions < expressions_used)
    co_return fail(fmt::format("{} exceeds the aggregate final-validation projection budget.", label));
  budget.projection_nodes -= nodes_used;
  budget.projection_expressions -= expressions_used;
  if (select.empty()) co_return fail(fmt::format("{} could not build a bounded final validation projection.", label));
  std::string joined;
  for (const std::string& e : select) joined += (joined.empty() ? "" : ", ") + e;
  auto rows = co_await conn.query(
      fmt::format("SELECT {} FROM {} WHERE {} = ? LIMIT 1", joined, table_identifier(table), where->expression),
      bound(where->value));
  if (!rows) co_return std::unexpected(sessions::sql_error_for_context(std::move(rows).error(), label));
  auto row = co_await rows->next();
  if (!row) co_return std::unexpected(sessions::sql_error_for_context(std::move(row).error(), label));
  if (!*row) co_return fail(fmt::format("{} failed because its final row is missing or moved.", label));
  size_t cursor = 0;
  auto value = plan.read(**row, cursor);
  if (!value) co_return fail(fmt::format("{} could not decode its final value safely: {}", label, value.error().display()));
  if (auto charged = budget.reserve_value(*value, field, label); !charged) co_return charged;
  if (std::holds_alternative<dt::StructuredValueErrorDto>(value->value) ||
      logical_contains_unexpected_null(requested, value->logical_json()))
    co_return fail(fmt::format(
        "{} was rejected because its final transaction value is unavailable or contains an unintended NULL.", label));
  co_return BackendResult<void>();
}

}  // namespace veldorn::editing
