// The local-file adapter's table browsing reads: each hands over to its implementation in this
// directory. Coroutines start suspended, so a read checks, opens and reads nothing until awaited.
#include "app/browsing/csv_export.hpp"
#include "app/browsing/referenced_rows.hpp"
#include "app/browsing/sql_console.hpp"
#include "app/browsing/table_metadata.hpp"
#include "app/browsing/table_page.hpp"

namespace veldorn::sessions {

BackendTask<database::table::SchemaDto> LocalFileAdapter::list_schema() const { co_return co_await schema_summary(); }

BackendTask<database::table::TableMetadataDto> LocalFileAdapter::table_metadata(database::table::TableRef table) const {
  // The metadata the session keeps (a table tab asks for it beside its first page).
  auto lease = co_await lend_reader();
  if (!lease) co_return std::unexpected(std::move(lease).error());
  auto kept = co_await browsing::load_table_metadata_kept(*this, *lease, std::move(table));
  if (!kept) co_return std::unexpected(std::move(kept).error());
  co_return **kept;
}

BackendTask<database::table::TablePageResult> LocalFileAdapter::table_page(database::table::TablePageRequest request) const {
  co_return co_await browsing::load_table_page(*this, std::move(request));
}

BackendTask<std::string> LocalFileAdapter::table_page_text(database::table::TablePageRequest request) const {
  co_return co_await browsing::load_table_page_text(*this, std::move(request));
}

BackendTask<database::table::TableCountResult> LocalFileAdapter::count_table_rows(
    database::table::TableCountRequest request) const {
  co_return co_await browsing::count_table_rows(*this, std::move(request));
}

BackendTask<database::table::ExportResult> LocalFileAdapter::export_table_page(
    database::table::ExportTableRequest request) const {
  co_return co_await browsing::export_table_page(*this, std::move(request));
}

BackendTask<database::sql::SqlExecutionResult> LocalFileAdapter::execute_sql(database::sql::SqlExecutionRequest request) const {
  co_return co_await browsing::execute_sql(*this, std::move(request));
}

BackendTask<database::table::ExportResult> LocalFileAdapter::export_query_result(
    database::sql::ExportQueryResultRequest request) const {
  co_return co_await browsing::export_query_result(*this, std::move(request));
}

BackendTask<database::table::ReferencedRowLookupResult> LocalFileAdapter::lookup_referenced_row(
    database::table::ReferencedRowLookupRequest request) const {
  co_return co_await browsing::lookup_referenced_row(*this, std::move(request));
}

BackendTask<database::table::ReferencedRowSearchResult> LocalFileAdapter::search_referenced_rows(
    database::table::ReferencedRowSearchRequest request) const {
  co_return co_await browsing::search_referenced_rows(*this, std::move(request));
}

}  // namespace veldorn::sessions
