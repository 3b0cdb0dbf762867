// Reading page, count and export requests; writing their results.
#include "app/database/table/page.hpp"

namespace veldorn::database::table {

using wire::Field;
using wire::Presence;
using wire::Record;
using wire::UnknownKeys;
using wire::assign;

namespace {

Read<std::vector<std::string>> read_strings(const Json& v) { return wire::read_list(v, wire::read_string); }

const Field<TableFilter> kFilterFields[] = {
    {"column", Presence::Required, [](const Json& v, TableFilter& o) { return assign(o.column, wire::read_string(v)); }},
    {"operator", Presence::Required,
     [](const Json& v, TableFilter& o) {
       return assign(o.op, wire::read_enum<TableFilterOperator>(v, kTableFilterOperatorNames));
     }},
    {"value", Presence::Optional,
     [](const Json& v, TableFilter& o) { return assign(o.value, read_optional_table_value(v)); }},
};
const Record<TableFilter> kFilter{"TableFilter", UnknownKeys::Refuse, kFilterFields};

const Field<TableSort> kSortFields[] = {
    {"column", Presence::Required, [](const Json& v, TableSort& o) { return assign(o.column, wire::read_string(v)); }},
    {"direction", Presence::Required,
     [](const Json& v, TableSort& o) {
       return assign(o.direction, wire::read_enum<SortDirection>(v, kSortDirectionNames));
     }},
};
const Record<TableSort> kSort{"TableSort", UnknownKeys::Refuse, kSortFields};

// The page request's fields, shared by the export request through its `page` member.
template <typename T>
TablePageRequest& page_of(T& o) {
  if constexpr (std::is_same_v<T, TablePageRequest>) return o;
  else return o.page;
}

template <typename T>
constexpr std::array<Field<T>, 7> page_fields() {
  return {{
      {"sessionId", Presence::Required,
       [](const Json& v, T& o) { return assign(page_of(o).session_id, wire::read_string(v)); }},
      {"table", Presence::Required, [](const Json& v, T& o) { return assign(page_of(o).table, read_table_ref(v)); }},
      {"filter", Presence::Optional,
       [](const Json& v, T& o) { return assign(page_of(o).filter, wire::read_nullable(v, read_table_filter)); }},
      {"sort", Presence::Optional,
       [](const Json& v, T& o) { return assign(page_of(o).sort, wire::read_list(v, read_table_sort)); }},
      {"page", Presence::Required,
       [](const Json& v, T& o) { return assign(page_of(o).page, wire::read_integer<uint32_t>(v)); }},
      {"pageSize", Presence::Required,
       [](const Json& v, T& o) { return assign(page_of(o).page_size, wire::read_integer<uint32_t>(v)); }},
      {"visibleColumns", Presence::Optional,
       [](const Json& v, T& o) { return assign(page_of(o).visible_columns, wire::read_nullable(v, read_strings)); }},
  }};
}

const auto kPageFields = page_fields<TablePageRequest>();
const Record<TablePageRequest> kPage{"TablePageRequest", UnknownKeys::Ignore, kPageFields};

const std::array<Field<ExportTableRequest>, 8> kExportFields = [] {
  std::array<Field<ExportTableRequest>, 8> out{};
  auto page = page_fields<ExportTableRequest>();
  for (size_t i = 0; i < page.size(); ++i) out[i] = page[i];
  out[7] = {"format", Presence::Optional,
            [](const Json& v, ExportTableRequest& o) { return assign(o.format, read_export_format(v)); }};
  return out;
}();
const Record<ExportTableRequest> kExport{"ExportTableRequest", UnknownKeys::Refuse, kExportFields, false};

const Field<TableCountRequest> kCountFields[] = {
    session_field<TableCountRequest>(),
    table_field<TableCountRequest>(),
    {"filter", Presence::Optional,
     [](const Json& v, TableCountRequest& o) { return assign(o.filter, wire::read_nullable(v, read_table_filter)); }},
};
const Record<TableCountRequest> kCount{"TableCountRequest", UnknownKeys::Refuse, kCountFields};

}  // namespace

Read<TableFilter> read_table_filter(const Json& v) { return wire::read_record(v, kFilter); }
Read<TableSort> read_table_sort(const Json& v) { return wire::read_record(v, kSort); }
Read<TablePageRequest> read_table_page_request(const Json& v) { return wire::read_record(v, kPage); }
Read<TableCountRequest> read_table_count_request(const Json& v) { return wire::read_record(v, kCount); }
Read<ExportTableRequest> read_export_table_request(const Json& v) { return wire::read_record(v, kExport); }
Read<ExportFormat> read_export_format(const Json& v) { return wire::read_enum<ExportFormat>(v, kExportFormatNames); }

OrderedJson to_json(const TablePageResult& r) {
  // Room for every field at once: growing an ordered object copies the fields it holds (their keys
  // are const), the page's columns and rows among them.
  OrderedJson j = OrderedJson::object();
  j.get_ref<OrderedJson::object_t&>().reserve(12);
  j["table"] = to_json(r.table);
  j["columns"] = OrderedJson::array();
  for (const TableColumnDto& c : r.columns) j["columns"].push_back(to_json(c));
  OrderedJson rows = OrderedJson::array();
  rows.get_ref<OrderedJson::array_t&>().reserve(r.rows.size());
  for (const TableRowDto& row : r.rows) rows.push_back(to_json(row));
  j["rows"] = std::move(rows);
  j["page"] = r.page;
  j["page_size"] = r.page_size;
  j["row_start"] = r.row_start;
  j["row_end"] = r.row_end;
  j["total_rows"] = r.total_rows;
  j["total_rows_exact"] = r.total_rows_exact;
  j["has_next_page"] = r.has_next_page;
  j["elapsed_ms"] = r.elapsed_ms;
  j["refreshed_at_ms"] = r.refreshed_at_ms;
  return j;
}

OrderedJson to_json(const TableCountResult& r) {
  OrderedJson j;
  j["table"] = to_json(r.table);
  j["total_rows"] = r.total_rows;
  j["elapsed_ms"] = r.elapsed_ms;
  j["refreshed_at_ms"] = r.refreshed_at_ms;
  return j;
}

OrderedJson to_json(const ExportResult& r) {
  OrderedJson j;
  j["file_name"] = r.file_name;
  j["content_type"] = r.content_type;
  j["data"] = r.data;
  j["row_count"] = r.row_count;
  j["elapsed_ms"] = r.elapsed_ms;
  j["exported_at_ms"] = r.exported_at_ms;
  return j;
}

}  // namespace veldorn::database::table
