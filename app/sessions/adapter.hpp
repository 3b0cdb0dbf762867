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

#include "app/database/table/metadata.hpp"
#include "app/database/table/edit.hpp"
#include "app/browsing/sql_result.hpp"
#include "app/database/sql/request.hpp"
#include "app/database/table/referenced.hpp"
#include "app/database/table/schema.hpp"
#include "app/editing/requests.hpp"
#include "app/health/wire.hpp"
#include "app/services/error.hpp"

namespace veldorn::health {
class JobControl;
}
namespace veldorn::media {
class BlobCellDatabase;
}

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
  // Stops the statements running on every connection the adapter has made that is still alive, and
  // those of every connection it makes later (the session is closing or the program quits): each
  // such statement fails with an interrupt at its next step. Callable from any thread.
  virtual void interrupt_running() const = 0;

  // Table browsing reads. Each returns an unstarted task: nothing is checked, opened or read before
  // it is first awaited; each run works on connections of its own and releases them when it ends.
  virtual BackendTask<database::table::SchemaDto> list_schema() const = 0;
  virtual BackendTask<database::table::TableMetadataDto> table_metadata(database::table::TableRef table) const = 0;
  virtual BackendTask<database::table::TablePageResult> table_page(database::table::TablePageRequest request) const = 0;
  // The same page as the JSON text of its command answer, written as its rows are read.
  virtual BackendTask<std::string> table_page_text(database::table::TablePageRequest request) const = 0;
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

  // Table editing: cell updates, staged batches (applied, previewed as SQL, validated), row
  // insertion and deletion, table rename and drop.
  virtual BackendTask<database::table::UpdateCellResult> update_cell(database::table::UpdateCellRequest request) const = 0;
  virtual BackendTask<database::table::ApplyCellUpdatesResult> apply_cell_updates(
      database::table::ApplyCellUpdatesRequest request) const = 0;
  virtual BackendTask<database::table::ApplyCellUpdatesResult> apply_resolved_cell_updates(
      editing::ResolvedApplyCellUpdatesRequest request) const = 0;
  virtual BackendTask<database::table::CellUpdatesSqlPreview> preview_cell_updates_sql(
      database::table::ApplyCellUpdatesRequest request) const = 0;
  virtual BackendTask<database::table::CellUpdatesSqlPreview> preview_resolved_cell_updates_sql(
      editing::ResolvedApplyCellUpdatesRequest request) const = 0;
  virtual BackendTask<database::table::CellUpdatesValidationResult> validate_cell_updates(
      database::table::ApplyCellUpdatesRequest request) const = 0;
  virtual BackendTask<database::table::CellUpdatesValidationResult> validate_resolved_cell_updates(
      editing::ResolvedApplyCellUpdatesRequest request) const = 0;
  virtual BackendTask<database::table::InsertRowResult> insert_row(database::table::InsertRowRequest request) const = 0;
  virtual BackendTask<database::table::DeleteTableRowsResult> delete_table_rows(
      database::table::DeleteTableRowsRequest request) const = 0;
  virtual BackendTask<database::table::RenameTableResult> rename_table(
      database::table::RenameTableRequest request) const = 0;
  virtual BackendTask<database::table::DropTableResult> drop_table(database::table::DropTableRequest request) const = 0;
  // ---- Database health operations (implemented in app/health) ----
  // Each runs on a connection of its own; snapshot, check and preflight never write to the database.
  virtual BackendTask<::veldorn::health::DatabaseHealthSnapshot> health_snapshot(std::string) const {
    co_return std::unexpected(unsupported_health());
  }
  virtual BackendTask<::veldorn::health::DatabaseIntegrityResult> run_integrity_check(
      ::veldorn::health::IntegrityCheckKind, std::shared_ptr<::veldorn::health::JobControl>) const {
    co_return std::unexpected(unsupported_health());
  }
  virtual BackendTask<::veldorn::health::CheckpointPreflight> checkpoint_preflight(std::string) const {
    co_return std::unexpected(unsupported_health());
  }
  virtual BackendTask<::veldorn::health::CheckpointResult> run_checkpoint(std::string, ::veldorn::health::CheckpointMode) const {
    co_return std::unexpected(unsupported_health());
  }
  static services::BackendError unsupported_health() {
    return services::BackendError::Unsupported{"unsupported", "This database does not report its health."};
  }
  // ---- BLOB media (the local file's in app/sessions/local_file_media.cpp) ----
  // The BLOB cell reads over this database (previews, inspections, reads, downloads, copies into
  // the media cache, app/media/blob_cells.hpp). They borrow the adapter: the caller keeps it alive
  // while it uses them. None when the database offers no BLOB cell reads.
  virtual std::shared_ptr<::veldorn::media::BlobCellDatabase> blob_cells() const { return nullptr; }
};

}  // namespace veldorn::sessions
