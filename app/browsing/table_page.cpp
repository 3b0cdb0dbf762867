// The table page query and the row count.
#include "app/browsing/table_page.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <set>

#include "app/browsing/sql_text.hpp"
#include "app/browsing/revision.hpp"
#include "app/browsing/table_metadata.hpp"
#include "app/sessions/text.hpp"

namespace veldorn::browsing {

using database::table::DeclaredTypeStatus;
using database::table::TableFilterOperator;
using database::table::TableRowDto;
using database::table::TypeEditorTier;
using sessions::database_error;
using sessions::sql_error;

namespace {

BackendError page_input(std::string message, const char* field) { return services::invalid_input(std::move(message), field); }

// Structured columns whose cells the page only described: resolved, editable, of array, struct or
// union storage.
bool decoded_after_page(const TableColumnDto& c) {
  const DeclaredTypeDescriptorDto& d = c.type_descriptor;
  if (d.status != DeclaredTypeStatus::Resolved || d.editor_tier == TypeEditorTier::ReadOnly) return false;
  const DeclaredTypeDescriptorDto* base = descriptor_base(d);
  return base && (base->kind == DeclaredTypeKind::Array || base->kind == DeclaredTypeKind::Struct ||
                  base->kind == DeclaredTypeKind::Union);
}

}  // namespace

std::optional<BackendError> validate_page_request(const TablePageRequest& r) {
  if (sessions::trim_unicode(r.session_id).empty()) return page_input("Database session id is required.", "session_id");
  if (r.page == 0) return page_input("Table page must be 1 or greater.", "page");
  if (r.page_size < 1 || r.page_size > kMaxPageSize) return page_input("Table page size must be between 1 and 500.", "page_size");
  return std::nullopt;
}

BackendResult<std::vector<const TableColumnDto*>> selected_columns(const std::vector<TableColumnDto>& columns,
                                                                   const std::optional<std::vector<std::string>>& visible) {
  std::set<std::string> names;
  if (visible) {
    names.insert(visible->begin(), visible->end());
    if (names.empty()) return std::unexpected(page_input("At least one visible column is required.", "visible_columns"));
  }
  std::vector<const TableColumnDto*> out;
  for (const TableColumnDto& c : columns)
    if (!c.hidden && (!visible || names.contains(c.name))) out.push_back(&c);
  if (out.empty())
    return std::unexpected(page_input("No visible columns matched the selected table metadata.", "visible_columns"));
  for (const std::string& name : names) {
    bool known = false;
    for (const TableColumnDto& c : columns) known = known || c.name == name;
    if (!known) return std::unexpected(page_input("Unknown visible column: " + name, "visible_columns"));
  }
  return out;
}

BackendResult<vantu::Value> value_to_sql(const TableValueDto& value) {
  return std::visit(
      [](const auto& v) -> BackendResult<vantu::Value> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TableValueDto::Null>) return vantu::Value();
        else if constexpr (std::is_same_v<V, int64_t>) return vantu::Value(v);
        else if constexpr (std::is_same_v<V, double>) return vantu::Value(v);
        else if constexpr (std::is_same_v<V, TableValueDto::Text>) return vantu::Value(v.text);
        else if constexpr (std::is_same_v<V, bool>) return vantu::Value(int64_t(v ? 1 : 0));
        else return std::unexpected(page_input("BLOB and structured filter values are not supported.", "filter"));
      },
      value.value);
}

BackendResult<FilterClause> build_filter_clause(const std::optional<TableFilter>& filter,
                                                const std::vector<TableColumnDto>& columns) {
  FilterClause out;
  if (!filter) return out;
  const TableColumnDto* column = nullptr;
  for (const TableColumnDto& c : columns)
    if (!column && c.name == filter->column) column = &c;
  if (!column) return std::unexpected(page_input("Unknown filter column: " + filter->column, "filter"));
  using Op = TableFilterOperator;
  const Op op = filter->op;
  if (op != Op::IsNull && op != Op::IsNotNull && !filter->value)
    return std::unexpected(page_input("Filter value is required for this operator.", "filter"));
  const std::string quoted = quote_identifier(column->name);
  auto bind = [&](std::string_view condition) -> BackendResult<FilterClause> {
    auto v = value_to_sql(*filter->value);
    if (!v) return std::unexpected(std::move(v).error());
    out.sql = " WHERE " + quoted + " " + std::string(condition);
    out.params.push_back(std::move(*v));
    return out;
  };
  const bool is_null_value = filter->value && std::holds_alternative<TableValueDto::Null>(filter->value->value);
  switch (op) {
    case Op::IsNull: out.sql = " WHERE " + quoted + " IS NULL"; return out;
    case Op::IsNotNull: out.sql = " WHERE " + quoted + " IS NOT NULL"; return out;
    case Op::Eq:
      if (is_null_value) {
        out.sql = " WHERE " + quoted + " IS NULL";
        return out;
      }
      return bind("= ?");
    case Op::NotEq:
      if (is_null_value) {
        out.sql = " WHERE " + quoted + " IS NOT NULL";
        return out;
      }
      return bind("!= ?");
    case Op::Gt: return bind("> ?");
    case Op::Gte: return bind(">= ?");
    case Op::Lt: return bind("< ?");
    case Op::Lte: return bind("<= ?");
    case Op::Contains:
    case Op::StartsWith:
    case Op::EndsWith: {
      const auto* text = std::get_if<TableValueDto::Text>(&filter->value->value);
      if (!text) return std::unexpected(page_input("Text filter operators require a text value.", "filter"));
      const std::string escaped = like_escape(text->text);
      const std::string pattern = op == Op::Contains     ? "%" + escaped + "%"
                                  : op == Op::StartsWith ? escaped + "%"
                                                         : "%" + escaped;
      out.sql = " WHERE " + quoted + " LIKE ? ESCAPE '\\'";
      out.params.push_back(vantu::Value(pattern));
      return out;
    }
  }
  return out;
}

BackendResult<std::string> build_order_clause(const std::vector<TableSort>& sort, const std::vector<TableColumnDto>& columns) {
  if (sort.empty()) return std::string();
  std::set<std::string> names;
  for (const TableColumnDto& c : columns) names.insert(c.name);
  std::string out;
  for (const TableSort& key : sort) {
    if (!names.contains(key.column)) return std::unexpected(page_input("Unknown sort column: " + key.column, "sort"));
    out += out.empty() ? " ORDER BY " : ", ";
    out += quote_identifier(key.column) + (key.direction == database::table::SortDirection::Asc ? " ASC" : " DESC");
  }
  return out;
}

BackendResult<FilterClause> count_rows_statement(const std::vector<TableColumnDto>& columns,
                                                 const std::optional<TableFilter>& filter, const TableRef& table,
                                                 std::optional<uint64_t> at_most) {
  auto clause = build_filter_clause(filter, columns);
  if (!clause) return std::unexpected(std::move(clause).error());
  if (!at_most) {
    clause->sql = "SELECT COUNT(*) FROM " + table_identifier(table) + clause->sql;
    return clause;
  }
  clause->sql = "SELECT COUNT(*) FROM (SELECT 1 FROM " + table_identifier(table) + clause->sql + " LIMIT ?)";
  clause->params.emplace_back(static_cast<int64_t>(std::min<uint64_t>(*at_most, INT64_MAX)));
  return clause;
}

namespace {

BackendResult<uint64_t> table_page_count_of(const std::optional<vantu::Row>& row) {
  if (!row) return 0;
  auto n = integer_at(*row, 0);
  if (!n) return std::unexpected(std::move(n).error());
  return *n < 0 ? 0 : static_cast<uint64_t>(*n);
}

}  // namespace

BackendTask<uint64_t> count_rows_for_table_on_connection(sessions::ReadConnection conn,
                                                         const std::vector<TableColumnDto>& columns,
                                                         const std::optional<TableFilter>& filter, const TableRef& table,
                                                         std::optional<uint64_t> at_most) {
  auto count = count_rows_statement(columns, filter, table, at_most);
  if (!count) co_return std::unexpected(std::move(count).error());
  auto rows = co_await read_rows(conn, std::move(count->sql), vantu::into_params(std::move(count->params)));
  if (!rows) co_return std::unexpected(std::move(rows).error());
  co_return table_page_count_of(rows->empty() ? std::nullopt : std::optional<vantu::Row>(std::move(rows->front())));
}

BackendTask<TablePageResult> load_table_page(const LocalFileAdapter& adapter, TablePageRequest request) {
  if (auto refused = validate_page_request(request)) co_return std::unexpected(std::move(*refused));
  const auto started = std::chrono::steady_clock::now();
  if (auto refused = validate_table_ref(request.table)) co_return std::unexpected(std::move(*refused));
  // The metadata, the page and its count on one pooled connection, one after another.
  auto lease = co_await adapter.lend_reader();
  if (!lease) co_return std::unexpected(std::move(lease).error());
  const sessions::ReadConnection reader = *lease;
  const vantu::Connection& conn = lease->connection();
  auto metadata = co_await load_table_metadata_on(reader, request.table);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  auto selected = selected_columns(metadata->columns, request.visible_columns);
  if (!selected) co_return std::unexpected(std::move(selected).error());
  auto filter = build_filter_clause(request.filter, metadata->columns);
  if (!filter) co_return std::unexpected(std::move(filter).error());
  auto order = build_order_clause(request.sort, metadata->columns);
  if (!order) co_return std::unexpected(std::move(order).error());
  const uint64_t offset = uint64_t(request.page - 1) * request.page_size;
  const auto rowid = row_id_expression(metadata->row_identity, metadata->columns);
  const TableProjectionPlan plan = TableProjectionPlan::build_safe(*selected);
  std::string select_list = plan.joined();
  if (rowid) select_list = *rowid + " AS " + quote_identifier("__vel_dorn_rowid") + ", " + select_list;
  const std::string sql = "SELECT " + select_list + " FROM " + table_identifier(request.table) + filter->sql + *order +
                          " LIMIT ? OFFSET ?";
  std::vector<vantu::Value> params = filter->params;
  params.emplace_back(int64_t(request.page_size));
  params.emplace_back(static_cast<int64_t>(offset));

  // The count first, counted one row past the horizon (reaching it tells that more rows follow), and
  // held at its row: its statement keeps the read transaction open while the page and its
  // structured cells are read, so all of them see one snapshot without a BEGIN and a COMMIT of
  // their own. The transaction ends when the hold does, on success and failure alike.
  const uint64_t horizon = offset + kPageCountHorizon;
  auto count = count_rows_statement(metadata->columns, request.filter, request.table, horizon + 1);
  if (!count) co_return std::unexpected(std::move(count).error());
  auto held = co_await reader.first_row_held(std::move(count->sql), vantu::into_params(std::move(count->params)));
  if (!held) co_return std::unexpected(database_error(std::move(held).error()));
  auto total = table_page_count_of(held->row());
  if (!total) co_return std::unexpected(std::move(total).error());

  std::vector<TableRowDto> rows;
  {
    // The whole page in one trip to the engine's threads; the statement is released (reset and
    // kept for the next page) before anything else runs on the connection.
    auto page_rows = co_await reader.rows(sql, vantu::into_params(std::move(params)), request.page_size);
    if (!page_rows) co_return std::unexpected(database_error(std::move(page_rows).error()));
    rows.reserve(page_rows->size());
    for (const vantu::Row& row : *page_rows) {
      TableRowDto out;
      size_t index = 0;
      if (rowid) {
        auto id = row.get_value(0);
        if (!id) co_return std::unexpected(database_error(std::move(id).error()));
        if (const int64_t* n = id->integer()) out.row_id = std::to_string(*n);
        index = 1;
      }
      for (const ValueProjectionPlan& p : plan.plans) {
        auto v = p.read(row, index);
        if (!v) co_return std::unexpected(std::move(v).error());
        out.values.push_back(std::move(*v));
      }
      rows.push_back(std::move(out));
    }
  }

  // Structured cells the page only described: the table's capabilities refuse them, or each is
  // decoded alone by its row's identity, all under one budget for the page.
  editing::StructuredIsolationBudget decode_budget;
  for (TableRowDto& row : rows) {
    for (size_t i = 0; i < selected->size() && i < row.values.size(); ++i) {
      const TableColumnDto& column = *(*selected)[i];
      TableValueDto& cell = row.values[i];
      if (!decoded_after_page(column) || std::holds_alternative<TableValueDto::Null>(cell.value)) continue;
      if (auto refused = structured_projection_capability_error(column, *metadata, cell)) {
        cell = std::move(*refused);
        continue;
      }
      const auto identity =
          row.row_id ? row_identity_from_row_id_text(*row.row_id, metadata->row_identity) : std::nullopt;
      if (identity) {
        auto decoded = co_await decode_structured_cell_with_budget(conn, request.table, *metadata, column,
                                                                   std::move(cell), *identity, decode_budget);
        cell = std::move(*decoded);  // never fails: refusals are values
        continue;
      }
      uint64_t length = 0;
      std::string revision;
      if (auto r = structured_value_revision(cell)) std::tie(length, revision) = std::move(*r);
      cell = structured_projection_error(column.type_descriptor.kind, "structured-isolated-decode-unavailable",
                                         "This row has no stable identity, so Vel Dorn will not risk decoding a "
                                         "different structured cell by position.",
                                         length, std::move(revision));
    }
  }

  const bool exact = *total <= horizon;
  if (!exact) *total = horizon;

  TablePageResult result;
  result.table = request.table;
  for (const TableColumnDto* c : *selected) result.columns.push_back(*c);
  const uint64_t n = rows.size();
  result.rows = std::move(rows);
  result.page = request.page;
  result.page_size = request.page_size;
  result.row_start = n > 0 ? offset + 1 : 0;
  result.row_end = n > 0 ? offset + n : 0;
  result.total_rows = *total;
  result.total_rows_exact = exact;
  // A page past the end reports a next page only when rows follow its offset (none do).
  result.has_next_page = offset + n < *total;
  result.elapsed_ms = millis_since(started);
  result.refreshed_at_ms = now_millis();
  co_return result;
}

BackendTask<TableCountResult> count_table_rows(const LocalFileAdapter& adapter, TableCountRequest request) {
  if (sessions::trim_unicode(request.session_id).empty())
    co_return std::unexpected(page_input("Database session id is required.", "session_id"));
  const auto started = std::chrono::steady_clock::now();
  if (auto refused = validate_table_ref(request.table)) co_return std::unexpected(std::move(*refused));
  auto lease = co_await adapter.lend_reader();
  if (!lease) co_return std::unexpected(std::move(lease).error());
  auto metadata = co_await load_table_metadata_on(*lease, request.table);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  auto total = co_await count_rows_for_table_on_connection(*lease, metadata->columns, request.filter, request.table);
  if (!total) co_return std::unexpected(std::move(total).error());
  TableCountResult result;
  result.table = std::move(request.table);
  result.total_rows = *total;
  result.elapsed_ms = millis_since(started);
  result.refreshed_at_ms = now_millis();
  co_return result;
}

}  // namespace veldorn::browsing
