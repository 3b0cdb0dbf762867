// Staged edit batches: their resolved form (every new value a literal, a typed value or a media
// file's bytes and description), the shape checks every batch operation opens with, the resolution
// of a batch that holds no media file token, and the check of one staged edit against the table's
// metadata.
//
// Limits: 1 to 500 staged updates a batch; client change ids not blank, at most 256 bytes as sent
// and all different; column names not blank and at most 256 bytes as sent.
// Plain values and pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/database/table/edit.hpp"
#include "app/database/table/metadata.hpp"
#include "app/editing/sql_names.hpp"
#include "app/media/cells.hpp"

namespace veldorn::editing {

using database::table::ApplyCellUpdatesRequest;
using database::table::RowIdentityValue;
using database::table::TableMetadataDto;
using database::table::TableValueDto;
using database::table::TypedMutationValueDto;

inline constexpr size_t kMaxStagedUpdates = 500;
inline constexpr size_t kMaxClientChangeIdBytes = 256;
inline constexpr size_t kMaxStagedColumnBytes = 256;

// A media file chosen for a cell: its bytes (only after an apply's resolution) and its description.
struct ResolvedFile {
  std::vector<uint8_t> bytes;
  std::string display_name;
  std::string mime_type;
  uint64_t byte_length = 0;
  database::table::BlobMediaKind media_kind = database::table::BlobMediaKind::Image;
  database::table::BlobMediaFormatId format_id = database::table::BlobMediaFormatId::Png;
};

struct ResolvedStagedCellValue {
  std::variant<TableValueDto, TypedMutationValueDto, ResolvedFile> value;
};

struct ResolvedStagedCellUpdate {
  std::string client_change_id;
  std::string column;
  RowIdentityValue row_identity;
  std::optional<TableValueDto> expected_old_value;
  ResolvedStagedCellValue new_value;
  // The target cell as the media service saw it when the replacement was probed.
  std::optional<media::BlobCellSnapshot> blob_snapshot;
};

struct ResolvedApplyCellUpdatesRequest {
  std::string session_id;
  TableRef table;
  std::vector<ResolvedStagedCellUpdate> updates;
};

BackendResult<void> validate_apply_cell_updates_request(const ApplyCellUpdatesRequest& request);
BackendResult<void> validate_resolved_cell_updates_request(const ResolvedApplyCellUpdatesRequest& request);
// The first media file token fails the whole batch ("replacement-target-mismatch").
BackendResult<ResolvedApplyCellUpdatesRequest> resolve_literal_cell_updates(ApplyCellUpdatesRequest request);
BackendResult<void> validate_staged_cell_update_metadata(const std::string& column, const RowIdentityValue& identity,
                                                         const TableMetadataDto& metadata);

}  // namespace veldorn::editing
