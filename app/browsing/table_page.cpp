// The table page query and the row count.
#include "app/browsing/table_page.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <set>

#include "app/browsing/sql_text.hpp"
#include "app/browsing/revision.hpp"
#include "app/browsing/table_metadata.hpp"
#include "app/sessions/session_commands.hpp"
#include "app/sessions/text.hpp"
#include "app/wire/json_text.hpp"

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

namespace {

// One page as read, before it becomes an answer. The count's statement is held (`held`) until this
// ends, so the structured cells decoded afterwards read the page's snapshot; it ends before the
// lease whose connection it runs on.
struct TablePageRead {
  TablePageRead(std::chrono::steady_clock::time_point started, sessions::ReadLease lease)
      : started(started), lease(std::move(lease)) {}

  std::chrono::steady_clock::time_point started;
  sessions::ReadLease lease;
  std::optional<sessions::HeldRow> held;
  std::shared_ptr<const TableMetadataDto> metadata;  // as the session keeps it
  std::vector<const TableColumnDto*> selected;      // into metadata->columns
  TableProjectionPlan plan;
  bool has_row_id = false;  // whether each row starts with its row id
  std::vector<vantu::Row> rows;
  uint64_t offset = 0;
  uint64_t total = 0;  // every matching row
};

BackendTask<TablePageRead> table_page_read(const LocalFileAdapter& adapter, const TablePageRequest& request) {
  if (auto refused = validate_page_request(request)) co_return std::unexpected(std::move(*refused));
  const auto started = std::chrono::steady_clock::now();
  if (auto refused = validate_table_ref(request.table)) co_return std::unexpected(std::move(*refused));
  // The metadata, the page and its count on one pooled connection, one after another.
  auto lease = co_await adapter.lend_reader();
  if (!lease) co_return std::unexpected(std::move(lease).error());
  TablePageRead read(started, std::move(*lease));
  const sessions::ReadConnection reader = read.lease;
  auto metadata = co_await load_table_metadata_kept(adapter, reader, request.table);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  read.metadata = std::move(*metadata);
  auto selected = selected_columns(read.metadata->columns, request.visible_columns);
  if (!selected) co_return std::unexpected(std::move(selected).error());
  read.selected = std::move(*selected);
  auto filter = build_filter_clause(request.filter, read.metadata->columns);
  if (!filter) co_return std::unexpected(std::move(filter).error());
  auto order = build_order_clause(request.sort, read.metadata->columns);
  if (!order) co_return std::unexpected(std::move(order).error());
  read.offset = uint64_t(request.page - 1) * request.page_size;
  const auto rowid = row_id_expression(read.metadata->row_identity, read.metadata->columns);
  read.has_row_id = rowid.has_value();
  read.plan = TableProjectionPlan::build_safe(read.selected);
  std::string select_list = read.plan.joined();
  if (rowid) select_list = *rowid + " AS " + quote_identifier("__vel_dorn_rowid") + ", " + select_list;
  const std::string sql = "SELECT " + select_list + " FROM " + table_identifier(request.table) + filter->sql + *order +
                          " LIMIT ? OFFSET ?";
  std::vector<vantu::Value> params = filter->params;
  params.emplace_back(int64_t(request.page_size));
  params.emplace_back(static_cast<int64_t>(read.offset));

  // The count first, of every matching row, and held at its row: its statement keeps the read
  // transaction open while the page and its structured cells are read, so all of them see one
  // snapshot without a BEGIN and a COMMIT of their own. The transaction ends when the hold does, on
  // success and failure alike.
  auto count = count_rows_statement(read.metadata->columns, request.filter, request.table, std::nullopt);
  if (!count) co_return std::unexpected(std::move(count).error());
  auto held = co_await reader.first_row_held(std::move(count->sql), vantu::into_params(std::move(count->params)));
  if (!held) co_return std::unexpected(database_error(std::move(held).error()));
  read.held.emplace(std::move(*held));
  auto total = table_page_count_of(read.held->row());
  if (!total) co_return std::unexpected(std::move(total).error());
  read.total = *total;

  // The whole page in one trip to the engine's threads; the statement is released (reset and kept
  // for the next page) before anything else runs on the connection.
  auto page_rows = co_await reader.rows(sql, vantu::into_params(std::move(params)), request.page_size);
  if (!page_rows) co_return std::unexpected(database_error(std::move(page_rows).error()));
  read.rows = std::move(*page_rows);
  co_return std::move(read);
}

// What a structured cell the page only described becomes: the table's capabilities refuse it, or it
// is decoded alone by its row's identity under the page's budget. Never fails: refusals are values.
asio::awaitable<TableValueDto> table_page_structured_cell(const TablePageRead& read, const TableRef& table,
                                                          const TableColumnDto& column, TableValueDto cell,
                                                          const std::optional<std::string>& row_id,
                                                          editing::StructuredIsolationBudget& budget) {
  if (auto refused = structured_projection_capability_error(column, *read.metadata, cell)) co_return std::move(*refused);
  const auto identity = row_id ? row_identity_from_row_id_text(*row_id, read.metadata->row_identity) : std::nullopt;
  if (identity) {
    auto decoded = co_await decode_structured_cell_with_budget(read.lease.connection(), table, *read.metadata, column,
                                                               std::move(cell), *identity, budget);
    co_return std::move(*decoded);  // never fails: refusals are values
  }
  uint64_t length = 0;
  std::string revision;
  if (auto r = structured_value_revision(cell)) std::tie(length, revision) = std::move(*r);
  co_return structured_projection_error(column.type_descriptor.kind, "structured-isolated-decode-unavailable",
                                        "This row has no stable identity, so Vel Dorn will not risk decoding a "
                                        "different structured cell by position.",
                                        length, std::move(revision));
}

// The page's figures around its rows (rows left empty).
TablePageResult table_page_frame(const TablePageRead& read, const TablePageRequest& request, uint64_t n) {
  TablePageResult result;
  result.table = request.table;
  for (const TableColumnDto* c : read.selected) result.columns.push_back(*c);
  result.page = request.page;
  result.page_size = request.page_size;
  result.row_start = n > 0 ? read.offset + 1 : 0;
  result.row_end = n > 0 ? read.offset + n : 0;
  result.total_rows = read.total;
  result.total_rows_exact = true;  // the page counts every matching row
  // A page past the end reports a next page only when rows follow its offset (none do).
  result.has_next_page = read.offset + n < read.total;
  result.elapsed_ms = millis_since(read.started);
  result.refreshed_at_ms = now_millis();
  return result;
}

std::string table_page_json_text(database::table::OrderedJson value) {
  return sessions::command_json(std::move(value)).dump(-1, ' ', false, shell::Json::error_handler_t::replace);
}

// Writes a scalar cell the way its plan reads it, when it is a NULL, a number or a text within its
// bound; false leaves every other cell (BLOBs, long texts) to the plan.
bool table_page_write_plain_cell(const ValueProjectionPlan::Scalar& s, const vantu::Row& row, size_t index,
                                 std::string& out) {
  using Type = vantu::ValueView::Type;
  auto value = row.view(index);
  auto blob_length = row.view(index + 1);
  auto blob_preview = row.view(index + 2);
  if (!value || !blob_length || !blob_preview) return false;
  if (s.text_bound_kind) {
    auto overflow = row.view(index + 3);
    if (!overflow || overflow->type == Type::Integer) return false;
  }
  if (blob_length->type == Type::Integer && blob_preview->type == Type::Text) return false;
  switch (value->type) {
    case Type::Null: out += R"({"type":"null"})"; return true;
    case Type::Integer:
      if (s.is_boolean && (value->integer == 0 || value->integer == 1)) {
        out += value->integer == 1 ? R"({"type":"boolean","value":true})" : R"({"type":"boolean","value":false})";
        return true;
      }
      out += R"({"type":"integer","value":)";
      wire::append_json_integer(out, value->integer);
      break;
    case Type::Real:
      out += R"({"type":"real","value":)";
      wire::append_json_real(out, value->real);
      break;
    case Type::Text:
      out += R"({"type":"text","value":)";
      wire::append_json_string(out, value->bytes);
      break;
    case Type::Blob: return false;
  }
  out += '}';
  return true;
}

// How many expressions a plan reads.
size_t table_page_plan_width(const ValueProjectionPlan& plan) {
  if (const auto* s = std::get_if<ValueProjectionPlan::Scalar>(&plan.value)) return s->text_bound_kind ? 4 : 3;
  return 0;  // the others are read through the plan, which moves the index itself
}

}  // namespace

BackendTask<TablePageResult> load_table_page(const LocalFileAdapter& adapter, TablePageRequest request) {
  auto read = co_await table_page_read(adapter, request);
  if (!read) co_return std::unexpected(std::move(read).error());
  std::vector<TableRowDto> rows;
  rows.reserve(read->rows.size());
  for (const vantu::Row& row : read->rows) {
    TableRowDto out;
    size_t index = 0;
    if (read->has_row_id) {
      auto id = row.get_value(0);
      if (!id) co_return std::unexpected(database_error(std::move(id).error()));
      if (const int64_t* n = id->integer()) out.row_id = std::to_string(*n);
      index = 1;
    }
    for (const ValueProjectionPlan& p : read->plan.plans) {
      auto v = p.read(row, index);
      if (!v) co_return std::unexpected(std::move(v).error());
      out.values.push_back(std::move(*v));
    }
    rows.push_back(std::move(out));
  }

  // Structured cells the page only described, all under one budget for the page.
  editing::StructuredIsolationBudget decode_budget;
  for (TableRowDto& row : rows) {
    for (size_t i = 0; i < read->selected.size() && i < row.values.size(); ++i) {
      const TableColumnDto& column = *read->selected[i];
      TableValueDto& cell = row.values[i];
      if (!decoded_after_page(column) || std::holds_alternative<TableValueDto::Null>(cell.value)) continue;
      cell = co_await table_page_structured_cell(*read, request.table, column, std::move(cell), row.row_id,
                                                 decode_budget);
    }
  }

  TablePageResult result = table_page_frame(*read, request, rows.size());
  result.rows = std::move(rows);
  co_return result;
}

BackendTask<std::string> load_table_page_text(const LocalFileAdapter& adapter, TablePageRequest request) {
  auto read = co_await table_page_read(adapter, request);
  if (!read) co_return std::unexpected(std::move(read).error());
  // The rows written as they are read: plain cells straight from the engine's values, every other
  // cell through its plan (and, for the structured cells the page only described, their decode, in
  // the order and under the budget of load_table_page).
  std::string rows = "[";
  rows.reserve(read->rows.size() * (read->plan.plans.size() * 40 + 32) + 2);
  editing::StructuredIsolationBudget decode_budget;
  for (const vantu::Row& row : read->rows) {
    if (rows.size() > 1) rows += ',';
    rows += '{';
    size_t index = 0;
    std::optional<std::string> row_id;
    if (read->has_row_id) {
      auto id = row.view(0);
      if (!id) co_return std::unexpected(database_error(std::move(id).error()));
      if (id->type == vantu::ValueView::Type::Integer) {
        row_id = std::to_string(id->integer);
        rows += R"("row_id":)";
        wire::append_json_string(rows, *row_id);
        rows += ',';
      }
      index = 1;
    }
    rows += R"("values":[)";
    for (size_t i = 0; i < read->plan.plans.size(); ++i) {
      const ValueProjectionPlan& p = read->plan.plans[i];
      if (i > 0) rows += ',';
      if (const auto* s = std::get_if<ValueProjectionPlan::Scalar>(&p.value);
          s != nullptr && table_page_write_plain_cell(*s, row, index, rows)) {
        index += table_page_plan_width(p);
        continue;
      }
      auto v = p.read(row, index);
      if (!v) co_return std::unexpected(std::move(v).error());
      if (i < read->selected.size() && decoded_after_page(*read->selected[i]) &&
          !std::holds_alternative<TableValueDto::Null>(v->value))
        *v = co_await table_page_structured_cell(*read, request.table, *read->selected[i], std::move(*v), row_id,
                                                 decode_budget);
      rows += table_page_json_text(to_json(*v));
    }
    rows += "]}";
  }
  rows += ']';

  // The figures around the rows, written as the document would be: keys in ascending order, the
  // rows in their place.
  shell::Json frame = sessions::command_json(to_json(table_page_frame(*read, request, read->rows.size())));
  frame.erase("rows");
  std::string out;
  out.reserve(rows.size() + 4096);
  out += '{';
  bool rows_written = false;
  for (auto it = frame.begin(); it != frame.end(); ++it) {
    if (!rows_written && it.key() > "rows") {
      out += R"("rows":)";
      out += rows;
      out += ',';
      rows_written = true;
    }
    wire::append_json_key(out, it.key());
    out += it.value().dump(-1, ' ', false, shell::Json::error_handler_t::replace);
    out += ',';
  }
  if (!rows_written) {
    out += R"("rows":)";
    out += rows;
    out += ',';
  }
  out.back() = '}';
  co_return out;
}

BackendTask<TableCountResult> count_table_rows(const LocalFileAdapter& adapter, TableCountRequest request) {
  if (sessions::trim_unicode(request.session_id).empty())
    co_return std::unexpected(page_input("Database session id is required.", "session_id"));
  const auto started = std::chrono::steady_clock::now();
  if (auto refused = validate_table_ref(request.table)) co_return std::unexpected(std::move(*refused));
  auto lease = co_await adapter.lend_reader();
  if (!lease) co_return std::unexpected(std::move(lease).error());
  auto metadata = co_await load_table_metadata_kept(adapter, *lease, request.table);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  auto total = co_await count_rows_for_table_on_connection(*lease, (*metadata)->columns, request.filter, request.table);
  if (!total) co_return std::unexpected(std::move(total).error());
  TableCountResult result;
  result.table = std::move(request.table);
  result.total_rows = *total;
  result.elapsed_ms = millis_since(started);
  result.refreshed_at_ms = now_millis();
  co_return result;
}

}  // namespace veldorn::browsing
