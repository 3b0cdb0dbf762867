// Opening a local database file for a session or a connection check, the kinds of failure an open
// reports with the sentence the user sees, and the mapping of engine errors to back-end errors.
//
// Opening runs, in order: the file's metadata, its canonical path, the file-shape check (an
// unencrypted file is empty or starts with the SQLite 3 header string; an encrypted one is empty or
// at least 512 bytes), the engine build with the connection's switches and encryption, and a probe
// ("SELECT 1" on a fresh connection). The first failure ends the open; nothing stays open after it.
//
// Invariants:
//   1. An adapter holds no key. Every connection it makes has foreign keys on and, for an MVCC
//      connection without multi-process WAL, the MVCC journal mode. Writes, user SQL and health jobs
//      connect for themselves; the internal reads borrow a connection of the adapter's read pool
//      for the whole operation (app/sessions/read_pool.hpp), which keeps only connections with no
//      transaction open.
//   2. Every connection the adapter makes is known to it (weakly) until it goes, so that closing
//      the session or quitting interrupts whatever those connections run; once interrupted, the
//      adapter interrupts each connection it makes as it makes it.
//   3. A check (check_local_file) never writes to the file: the engine opens it read-only, so a
//      rollback-journal file is not turned into a WAL file, no journal-mode pragma runs, a hot
//      journal is not rolled back and an empty file is not initialised.
// LocalFileAdapter is immutable after it is made but for its read pool, metadata cache and list of
// live connections, which guard themselves; its operations may run concurrently from any thread. The free functions are
// pure.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sessions/adapter.hpp"
#include "app/sessions/encryption.hpp"
#include "app/sessions/metadata_cache.hpp"
#include "app/sessions/read_pool.hpp"
#include "sdk/connection.hpp"

namespace veldorn::sessions {

enum class LocalOpenFailureKind {
  PathMissing,
  PermissionDenied,
  ModeFailed,
  InvalidDatabase,
  DecryptionFailed,
  UnsupportedFeature,
  OpenFailed,
  InUse,          // another process holds the file: nothing is wrong with the connection itself
  KeyNeeded,      // an encrypted file checked or opened without a key
};

struct LocalOpenFailure {
  std::string message;
  LocalOpenFailureKind kind;
};

// The failure of `kind` with its sentence; the switch chooses the middle sentence of ModeFailed.
LocalOpenFailure local_open_failure(LocalOpenFailureKind kind, bool multiprocess_wal_enabled);

std::expected<void, LocalOpenFailure> validate_local_file_shape(const std::string& path, bool encrypted);

// Why `path` cannot name a database file, or none. Only a regular file is a database (a path with
// nothing there yet passes); a NUL would cut the path short for the system, and the files of /proc
// and /sys merely pose as regular ones. Never opens the path, so a FIFO or a device cannot block it.
std::optional<std::string> database_path_problem(std::string_view path);

LocalOpenFailure classify_vantu_open_failure(const vantu::Error& error, bool encrypted, bool multiprocess_wal_enabled);

// "retryable-write-conflict" for busy and conflict texts, else none.
std::optional<std::string> retryable_sql_code(std::string_view message);
services::BackendError database_error(vantu::Error error);
services::BackendError sql_error(vantu::Error error);
services::BackendError sql_error_for_context(vantu::Error error, std::string_view context);

// The same steps as LocalFileAdapter::open_classified with the engine opening the file read-only:
// the connection test, which leaves the file exactly as it found it.
asio::awaitable<std::expected<void, LocalOpenFailure>> check_local_file(std::string path,
                                                                       const LocalDatabaseEncryption* encryption,
                                                                       bool multiprocess_wal_enabled);

class LocalFileAdapter final : public DatabaseAdapter {
 public:
  static asio::awaitable<std::expected<std::shared_ptr<LocalFileAdapter>, LocalOpenFailure>> open_classified(
      std::string path, const LocalDatabaseEncryption* encryption, bool mvcc_enabled, bool multiprocess_wal_enabled);

  // A new connection for one operation, or the engine error as a validation-error.
  BackendTask<vantu::Connection> connect() const;
  // A connection of the read pool for one read operation (a new one when none is idle), with its
  // statement cache; the engine error of a new connection as a validation-error.
  BackendTask<ReadLease> lend_reader() const;
  // The table metadata this session keeps for its reads (see app/sessions/metadata_cache.hpp).
  TableMetadataCache& metadata_cache() const { return *metadata_cache_; }

  DatabaseAdapterKind kind() const override { return DatabaseAdapterKind::LocalFile; }
  void interrupt_running() const override;
  BackendTask<SchemaSummary> schema_summary() const override;

  // Table browsing reads (app/browsing).
  BackendTask<database::table::SchemaDto> list_schema() const override;
  BackendTask<database::table::TableMetadataDto> table_metadata(database::table::TableRef table) const override;
  BackendTask<database::table::TablePageResult> table_page(database::table::TablePageRequest request) const override;
  BackendTask<std::string> table_page_text(database::table::TablePageRequest request) const override;
  BackendTask<database::table::TableCountResult> count_table_rows(
      database::table::TableCountRequest request) const override;
  BackendTask<database::table::ExportResult> export_table_page(database::table::ExportTableRequest request) const override;
  BackendTask<database::table::ReferencedRowLookupResult> lookup_referenced_row(
      database::table::ReferencedRowLookupRequest request) const override;
  BackendTask<database::table::ReferencedRowSearchResult> search_referenced_rows(
      database::table::ReferencedRowSearchRequest request) const override;
  BackendTask<database::sql::SqlExecutionResult> execute_sql(database::sql::SqlExecutionRequest request) const override;
  BackendTask<database::table::ExportResult> export_query_result(
      database::sql::ExportQueryResultRequest request) const override;
  // End of the table browsing reads.

  // Table editing (app/editing/local_file_editing.cpp).
  BackendTask<database::table::UpdateCellResult> update_cell(database::table::UpdateCellRequest request) const override;
  BackendTask<database::table::ApplyCellUpdatesResult> apply_cell_updates(
      database::table::ApplyCellUpdatesRequest request) const override;
  BackendTask<database::table::ApplyCellUpdatesResult> apply_resolved_cell_updates(
      editing::ResolvedApplyCellUpdatesRequest request) const override;
  BackendTask<database::table::CellUpdatesSqlPreview> preview_cell_updates_sql(
      database::table::ApplyCellUpdatesRequest request) const override;
  BackendTask<database::table::CellUpdatesSqlPreview> preview_resolved_cell_updates_sql(
      editing::ResolvedApplyCellUpdatesRequest request) const override;
  BackendTask<database::table::CellUpdatesValidationResult> validate_cell_updates(
      database::table::ApplyCellUpdatesRequest request) const override;
  BackendTask<database::table::CellUpdatesValidationResult> validate_resolved_cell_updates(
      editing::ResolvedApplyCellUpdatesRequest request) const override;
  BackendTask<database::table::InsertRowResult> insert_row(database::table::InsertRowRequest request) const override;
  BackendTask<database::table::DeleteTableRowsResult> delete_table_rows(
      database::table::DeleteTableRowsRequest request) const override;
  BackendTask<database::table::RenameTableResult> rename_table(database::table::RenameTableRequest request) const override;
  BackendTask<database::table::DropTableResult> drop_table(database::table::DropTableRequest request) const override;
  // ---- Database health operations (implemented in app/health/local_file_health.cpp) ----
  BackendTask<::veldorn::health::DatabaseHealthSnapshot> health_snapshot(std::string session_id) const override;
  BackendTask<::veldorn::health::DatabaseIntegrityResult> run_integrity_check(::veldorn::health::IntegrityCheckKind kind,
                                                                  std::shared_ptr<::veldorn::health::JobControl> control) const override;
  BackendTask<::veldorn::health::CheckpointPreflight> checkpoint_preflight(std::string session_id) const override;
  BackendTask<::veldorn::health::CheckpointResult> run_checkpoint(std::string session_id, ::veldorn::health::CheckpointMode expected) const override;
  // A connection without the session's journal-mode setting; read-only ones refuse every write.
  BackendTask<vantu::Connection> connect_for_health(bool read_only) const;
  // ---- BLOB media (app/sessions/local_file_media.cpp) ----
  std::shared_ptr<::veldorn::media::BlobCellDatabase> blob_cells() const override;

  const std::string& path() const { return path_; }
  bool mvcc_enabled() const { return mvcc_enabled_; }
  bool multiprocess_wal_enabled() const { return multiprocess_wal_enabled_; }

  LocalFileAdapter(std::string path, vantu::Database database, bool mvcc_enabled, bool multiprocess_wal_enabled)
      : path_(std::move(path)), database_(std::move(database)), mvcc_enabled_(mvcc_enabled),
        multiprocess_wal_enabled_(multiprocess_wal_enabled) {}

 private:
  asio::awaitable<vantu::Result<vantu::Connection>> connect_raw() const;
  asio::awaitable<vantu::Result<void>> ping() const;
  // Adds `conn` to the live connections that interrupt_running stops.
  void track(const vantu::Connection& conn) const;

  // The interrupt flags of the connections made so far; a flag expires with its connection.
  struct LiveConnections {
    std::mutex mutex;
    std::vector<std::weak_ptr<std::atomic<bool>>> flags;
    bool interrupted = false;
  };

  std::string path_;
  vantu::Database database_;
  bool mvcc_enabled_;
  bool multiprocess_wal_enabled_;
  std::shared_ptr<ReadPool> readers_ = std::make_shared<ReadPool>();
  std::shared_ptr<LiveConnections> live_ = std::make_shared<LiveConnections>();
  std::shared_ptr<TableMetadataCache> metadata_cache_ = std::make_shared<TableMetadataCache>();
};

}  // namespace veldorn::sessions
