// One page of a table's rows (filter, sort keys, LIMIT/OFFSET paging, the row id with every row)
// and the number of rows matching a filter. A page and its total count are read inside one read
// transaction on a connection of the page's own, after the table's metadata was loaded on others.
//
// Every name written into the SQL goes through quote_identifier; the filter value, the page size
// and the offset are bound as positional parameters. Every cell is read through its bounded
// projection, so a page never reads more of a table than its rows' bounded values.
// Free functions; safe from any thread.
#pragma once

#include "app/browsing/projection.hpp"
#include "app/database/table/page.hpp"

namespace veldorn::browsing {

using database::table::TableCountRequest;
using database::table::TableCountResult;
using database::table::TableFilter;
using database::table::TablePageRequest;
using database::table::TablePageResult;
using database::table::TableSort;

inline constexpr uint32_t kMaxPageSize = 500;

BackendTask<TablePageResult> load_table_page(const LocalFileAdapter& adapter, TablePageRequest request);
// The same page as the JSON text of its answer (the text of the command form of load_table_page's
// result), its cells written as they are read.
BackendTask<std::string> load_table_page_text(const LocalFileAdapter& adapter, TablePageRequest request);
BackendTask<TableCountResult> count_table_rows(const LocalFileAdapter& adapter, TableCountRequest request);

std::optional<BackendError> validate_page_request(const TablePageRequest& request);
BackendResult<std::vector<const TableColumnDto*>> selected_columns(
    const std::vector<TableColumnDto>& columns, const std::optional<std::vector<std::string>>& visible);

struct FilterClause {
  std::string sql;  // empty, or " WHERE " ...
  std::vector<vantu::Value> params;
};
BackendResult<FilterClause> build_filter_clause(const std::optional<TableFilter>& filter,
                                                const std::vector<TableColumnDto>& columns);
BackendResult<std::string> build_order_clause(const std::vector<TableSort>& sort, const std::vector<TableColumnDto>& columns);
// The engine value a filter binds; BLOB and structured values are refused.
BackendResult<vantu::Value> value_to_sql(const TableValueDto& value);

// The statement that counts the matching rows (counting stops after `at_most` when given) and its
// parameters.
BackendResult<FilterClause> count_rows_statement(const std::vector<TableColumnDto>& columns,
                                                 const std::optional<TableFilter>& filter, const TableRef& table,
                                                 std::optional<uint64_t> at_most);
// The number of matching rows; with `at_most`, counting stops after that many.
BackendTask<uint64_t> count_rows_for_table_on_connection(sessions::ReadConnection conn,
                                                         const std::vector<TableColumnDto>& columns,
                                                         const std::optional<TableFilter>& filter, const TableRef& table,
                                                         std::optional<uint64_t> at_most = std::nullopt);

}  // namespace veldorn::browsing
