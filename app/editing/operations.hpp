// The local-file adapter's editing operations: applying a staged batch of cell edits in one write
// transaction, validating it and showing it as SQL without writing, changing one cell, inserting a
// row, deleting rows, renaming and dropping a table.
//
// Every write (apply, insert, row delete, drop) opens its own connection and one explicit write
// transaction: "BEGIN CONCURRENT" for an MVCC session, "BEGIN IMMEDIATE" otherwise. It ends with
// "COMMIT", or after any failure once begun with "ROLLBACK" (whose own failure is discarded), so
// nothing of a failed operation remains. Validation and preview only read.
// The operations borrow the adapter until they finish; they keep no state between calls and may run
// concurrently (the engine decides how concurrent writers meet).
#pragma once

#include "app/database/table/edit.hpp"
#include "app/editing/requests.hpp"
#include "app/sessions/local_file.hpp"

namespace veldorn::editing {

using database::table::ApplyCellUpdatesResult;
using database::table::CellUpdatesSqlPreview;
using database::table::CellUpdatesValidationResult;
using database::table::DeleteTableRowsRequest;
using database::table::DeleteTableRowsResult;
using database::table::DropTableRequest;
using database::table::DropTableResult;
using database::table::InsertRowRequest;
using database::table::InsertRowResult;
using database::table::RenameTableRequest;
using database::table::RenameTableResult;
using database::table::UpdateCellRequest;
using database::table::UpdateCellResult;
using sessions::LocalFileAdapter;

BackendTask<ApplyCellUpdatesResult> apply_cell_updates(const LocalFileAdapter& adapter, ApplyCellUpdatesRequest request);
BackendTask<ApplyCellUpdatesResult> apply_resolved_cell_updates(const LocalFileAdapter& adapter,
                                                                ResolvedApplyCellUpdatesRequest request);
BackendTask<CellUpdatesSqlPreview> preview_cell_updates_sql(const LocalFileAdapter& adapter,
                                                            ApplyCellUpdatesRequest request);
BackendTask<CellUpdatesSqlPreview> preview_resolved_cell_updates_sql(const LocalFileAdapter& adapter,
                                                                     ResolvedApplyCellUpdatesRequest request);
BackendTask<CellUpdatesValidationResult> validate_cell_updates(const LocalFileAdapter& adapter,
                                                               ApplyCellUpdatesRequest request);
BackendTask<CellUpdatesValidationResult> validate_resolved_cell_updates(const LocalFileAdapter& adapter,
                                                                        ResolvedApplyCellUpdatesRequest request);
BackendTask<UpdateCellResult> update_cell(const LocalFileAdapter& adapter, UpdateCellRequest request);
BackendTask<InsertRowResult> insert_row(const LocalFileAdapter& adapter, InsertRowRequest request);
BackendTask<DeleteTableRowsResult> delete_table_rows(const LocalFileAdapter& adapter, DeleteTableRowsRequest request);
BackendTask<RenameTableResult> rename_table(const LocalFileAdapter& adapter, RenameTableRequest request);
BackendTask<DropTableResult> drop_table(const LocalFileAdapter& adapter, DropTableRequest request);

// "BEGIN CONCURRENT" or "BEGIN IMMEDIATE"; a failure as a sql-error.
BackendTask<void> begin_app_write_transaction(const vantu::Connection& conn, bool concurrent);
// "ROLLBACK", its own failure discarded.
asio::awaitable<void> rollback_transaction(const vantu::Connection& conn);
// "SELECT total_changes()" as an unsigned count.
BackendTask<uint64_t> connection_total_changes(const vantu::Connection& conn);

BackendResult<void> validate_delete_table_rows_request(const DeleteTableRowsRequest& request);
BackendResult<void> validate_rename_table_request(const RenameTableRequest& request);

}  // namespace veldorn::editing
