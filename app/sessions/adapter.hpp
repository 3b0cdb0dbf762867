// The interface through which a database session reads and writes its user database, and the
// asynchronous result type of the back end's operations.
//
// Every operation but `kind` is asynchronous and may be awaited on any executor; one adapter is
// shared by every clone of its session, so an implementation must take concurrent calls.
// The operations of table browsing, table editing, BLOB media and database health join this
// interface with those areas; the session code needs only the kind and the schema summary.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>

#include "app/browsing/sql_result.hpp"
#include "app/database/sql/request.hpp"
#include "app/database/table/referenced.hpp"
#include "app/database/table/schema.hpp"
#include "app/services/error.hpp"

namespace veldorn::sessions {

template <class T>
using BackendResult = std::expected<T, services::BackendError>;
template <class T>
using BackendTask = asio::awaitable<BackendResult<T>>;

enum class DatabaseAdapterKind { LocalFile };
inline constexpr const char* kLocalFileAdapterKind = "local-file";

// What a database window shows in its schema sidebar; the same record as the table wire's schema.
using SchemaSummary = database::table::SchemaDto;

class DatabaseAdapter {
 public:
  virtual ~DatabaseAdapter() = default;
  virtual DatabaseAdapterKind kind() const = 0;
  virtual BackendTask<SchemaSummary> schema_summary() const = 0;

  // Table browsing reads. Each returns an unstarted task: nothing is checked, opened or read before
  // it is first awaited; each run works on connections of its own and releases them when it ends.
  virtual BackendTask<database::table::SchemaDto> list_schema() const = 0;
  virtual BackendTask<database::table::TableMetadataDto> table_metadata(database::table::TableRef table) const = 0;
  virtual BackendTask<database::table::TablePageResult> table_page(database::table::TablePageRequest request) const = 0;
  virtual BackendTask<database::table::TableCountResult> count_table_rows(
      database::table::TableCountRequest request) const = 0;
  virtual BackendTask<database::table::ExportResult> export_table_page(
      database::table::ExportTableRequest request) const = 0;
  virtual BackendTask<database::table::ReferencedRowLookupResult> lookup_referenced_row(
      database::table::ReferencedRowLookupRequest request) const = 0;
  virtual BackendTask<database::table::ReferencedRowSearchResult> search_referenced_rows(
      database::table::ReferencedRowSearchRequest request) const = 0;
  virtual BackendTask<database::sql::SqlExecutionResult> execute_sql(database::sql::SqlExecutionRequest request) const = 0;
  virtual BackendTask<database::table::ExportResult> export_query_result(
      database::sql::ExportQueryResultRequest request) const = 0;
  // End of the table browsing reads.
};

}  // namespace veldorn::sessions
