// Requests and results of a table page (get_table_page), a row count (count_table_rows) and a CSV
// export of a page (export_table_page), and the export result that query exports share.
//
// Unknown keys: ignored in a page request; refused in a count request, a filter, a sort key and an
// export request. Array forms hold every field in declaration order; an export request is read
// from an object only. Ranges of meaning (page from 1, page size 1 to 500) are the page query's
// checks; the reader refuses only what is not a whole number fitting an unsigned 32-bit integer.
// Millisecond times are held in 64 bits, enough for any clock reading of the next 500 million years.
// Plain values; safe to move between threads.
#pragma once

#include "app/database/table/metadata.hpp"
#include "app/database/table/value.hpp"

namespace veldorn::database::table {

enum class TableFilterOperator { Eq, NotEq, Gt, Gte, Lt, Lte, Contains, StartsWith, EndsWith, IsNull, IsNotNull };
inline constexpr std::array<std::string_view, 11> kTableFilterOperatorNames{
    "eq", "not-eq", "gt", "gte", "lt", "lte", "contains", "starts-with", "ends-with", "is-null", "is-not-null"};
enum class SortDirection { Asc, Desc };
inline constexpr std::array<std::string_view, 2> kSortDirectionNames{"asc", "desc"};
enum class ExportFormat { Csv };
inline constexpr std::array<std::string_view, 1> kExportFormatNames{"csv"};

using Millis = uint64_t;

struct TableFilter {
  std::string column;
  TableFilterOperator op = TableFilterOperator::Eq;
  std::optional<TableValueDto> value;
};

struct TableSort {
  std::string column;
  SortDirection direction = SortDirection::Asc;
};

struct TablePageRequest {
  std::string session_id;
  TableRef table;
  std::optional<TableFilter> filter;
  std::vector<TableSort> sort;
  uint32_t page = 0;
  uint32_t page_size = 0;
  std::optional<std::vector<std::string>> visible_columns;
};

struct TableCountRequest {
  std::string session_id;
  TableRef table;
  std::optional<TableFilter> filter;
};

struct ExportTableRequest {
  TablePageRequest page;
  ExportFormat format = ExportFormat::Csv;
};

struct TablePageResult {
  TableRef table;
  std::vector<TableColumnDto> columns;
  std::vector<TableRowDto> rows;
  uint32_t page = 0;
  uint32_t page_size = 0;
  uint64_t row_start = 0;
  uint64_t row_end = 0;
  uint64_t total_rows = 0;
  bool has_next_page = false;
  Millis elapsed_ms = 0;
  Millis refreshed_at_ms = 0;
  // False when the page stopped counting at its bound: total_rows is then the number of matching
  // rows counted so far, and more follow (the row count command gives the exact figure).
  bool total_rows_exact = true;
};

struct TableCountResult {
  TableRef table;
  uint64_t total_rows = 0;
  Millis elapsed_ms = 0;
  Millis refreshed_at_ms = 0;
};

struct ExportResult {
  std::string file_name;
  std::string content_type;
  std::string data;
  uint64_t row_count = 0;
  Millis elapsed_ms = 0;
  Millis exported_at_ms = 0;
};

Read<TableFilter> read_table_filter(const Json& value);
Read<TableSort> read_table_sort(const Json& value);
Read<TablePageRequest> read_table_page_request(const Json& value);
Read<TableCountRequest> read_table_count_request(const Json& value);
Read<ExportTableRequest> read_export_table_request(const Json& value);
Read<ExportFormat> read_export_format(const Json& value);

OrderedJson to_json(const TablePageResult& result);
OrderedJson to_json(const TableCountResult& result);
OrderedJson to_json(const ExportResult& result);

}  // namespace veldorn::database::table
