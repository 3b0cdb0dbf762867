// Cell update plans: a resolved staged batch becomes one guarded UPDATE per edit, each writing one
// cell of one row, with its parameters, their display copies, and what the apply must check.
//
// A plan's placeholders are, in order: the value's, the identity's, then the guard's. A structured
// guard ends the statement with " AND {column} IS ?" whose value the plan leaves out: the apply binds
// the stored bytes it compared with the expected revision.
// Order: plans follow the request, except that on an integer-primary-key table every plan writing
// the key column moves behind all others (a stable sort), so the other edits still find the row.
// Pure: builds from the table metadata only; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/editing/budgets.hpp"
#include "app/editing/requests.hpp"
#include "app/editing/typed_values.hpp"

namespace veldorn::editing {

inline constexpr uint64_t kStructuredGuardMaxBytes = 262144;
inline constexpr size_t kBlobSnapshotGuardPrefixBytes = 32;

struct CellUpdatePlan {
  std::string client_change_id;
  std::string column;
  std::string sql;
  std::vector<vantu::Value> params;
  std::vector<CellUpdateSqlPreviewParamDto> preview_params;
  RowIdentityValue row_identity;
  uint64_t structured_byte_length = 0;
  std::optional<std::string> structured_revision;
  std::optional<Json> requested_logical;
  bool has_expected_old_value = false;
  bool blob_snapshot_guard = false;
  bool check_unexpected_null = false;
};

// The byte length and revision of an array, struct, union or structured-error value that carries a
// revision; none for every other value.
struct StructuredRevision {
  uint64_t byte_length = 0;
  std::string revision;
};
std::optional<StructuredRevision> structured_value_revision(const TableValueDto& value);
// "sfr1_" followed by 64 hexadecimal digits.
bool is_full_structured_revision(std::string_view revision);

BackendResult<CellUpdatePlan> build_resolved_cell_update_plan(const TableRef& table, const ResolvedStagedCellUpdate& update,
                                                              const TableMetadataDto& metadata,
                                                              TypedMutationBatchBudget& batch);
BackendResult<std::vector<CellUpdatePlan>> build_resolved_cell_update_plans(const ResolvedApplyCellUpdatesRequest& request,
                                                                            const TableMetadataDto& metadata);

}  // namespace veldorn::editing
