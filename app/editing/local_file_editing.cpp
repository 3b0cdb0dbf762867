// The local-file adapter's editing operations: each hands its request to the editing operation of
// the same name, which borrows the adapter until it finishes.
#include "app/editing/operations.hpp"
#include "app/sessions/local_file.hpp"

namespace veldorn::sessions {

namespace dt = database::table;

BackendTask<dt::UpdateCellResult> LocalFileAdapter::update_cell(dt::UpdateCellRequest request) const {
  return editing::update_cell(*this, std::move(request));
}
BackendTask<dt::ApplyCellUpdatesResult> LocalFileAdapter::apply_cell_updates(dt::ApplyCellUpdatesRequest request) const {
  return editing::apply_cell_updates(*this, std::move(request));
}
BackendTask<dt::ApplyCellUpdatesResult> LocalFileAdapter::apply_resolved_cell_updates(
    editing::ResolvedApplyCellUpdatesRequest request) const {
  return editing::apply_resolved_cell_updates(*this, std::move(request));
}
BackendTask<dt::CellUpdatesSqlPreview> LocalFileAdapter::preview_cell_updates_sql(dt::ApplyCellUpdatesRequest request) const {
  return editing::preview_cell_updates_sql(*this, std::move(request));
}
BackendTask<dt::CellUpdatesSqlPreview> LocalFileAdapter::preview_resolved_cell_updates_sql(
    editing::ResolvedApplyCellUpdatesRequest request) const {
  return editing::preview_resolved_cell_updates_sql(*this, std::move(request));
}
BackendTask<dt::CellUpdatesValidationResult> LocalFileAdapter::validate_cell_updates(
    dt::ApplyCellUpdatesRequest request) const {
  return editing::validate_cell_updates(*this, std::move(request));
}
BackendTask<dt::CellUpdatesValidationResult> LocalFileAdapter::validate_resolved_cell_updates(
    editing::ResolvedApplyCellUpdatesRequest request) const {
  return editing::validate_resolved_cell_updates(*this, std::move(request));
}
BackendTask<dt::InsertRowResult> LocalFileAdapter::insert_row(dt::InsertRowRequest request) const {
  return editing::insert_row(*this, std::move(request));
}
BackendTask<dt::DeleteTableRowsResult> LocalFileAdapter::delete_table_rows(dt::DeleteTableRowsRequest request) const {
  return editing::delete_table_rows(*this, std::move(request));
}
BackendTask<dt::RenameTableResult> LocalFileAdapter::rename_table(dt::RenameTableRequest request) const {
  return editing::rename_table(*this, std::move(request));
}
BackendTask<dt::DropTableResult> LocalFileAdapter::drop_table(dt::DropTableRequest request) const {
  return editing::drop_table(*this, std::move(request));
}

}  // namespace veldorn::sessions
