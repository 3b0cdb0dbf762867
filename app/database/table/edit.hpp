// Edit requests and results: a single cell edit, a batch of staged edits (applied, validated or
// shown as SQL), a row insert, a row delete, a table rename and a table drop; and the new value of a
// staged edit (StagedCellValueSource), which may name a media file chosen earlier.
//
// Requests have camelCase keys and refuse keys they do not list; an optional key may be absent or
// null. Their array forms hold exactly one element per field (an absent optional one as null).
// A staged value is {"type", "value"} with no other key, or [type, value]; a media file token is
// its selection record with snake_case keys, every key required, no other key.
// Results have snake_case keys written in declaration order; "refreshed_row", "inserted_row" and
// "inserted_row_identity" are null when absent, other optional keys are left out.
// Plain values; safe to move between threads.
#pragma once

#include <expected>

#include "app/database/table/mutation.hpp"
#include "app/database/table/page.hpp"
#include "app/database/table/schema.hpp"
#include "app/services/error.hpp"

namespace veldorn::database::table {

enum class BlobMediaKind { Image, AnimatedImage, Video };
inline constexpr std::array<std::string_view, 3> kBlobMediaKindNames{"image", "animated-image", "video"};
enum class BlobMediaFormatId { Png, Jpeg, Gif, Webp, Mp4, Webm, Mov };
inline constexpr std::array<std::string_view, 7> kBlobMediaFormatIdNames{"png", "jpeg", "gif", "webp",
                                                                         "mp4", "webm", "mov"};

struct BlobMediaFileTokenSourceDto {
  std::string token;
  std::string display_name;
  BlobMediaFormatId format_id = BlobMediaFormatId::Png;
  BlobMediaKind media_kind = BlobMediaKind::Image;
  std::string mime_type;
  uint64_t byte_length = 0;
  Millis expires_at_ms = 0;
};

struct StagedCellValueSource {
  // In tag order: "literal-value", "typed-value", "file-token".
  std::variant<TableValueDto, TypedMutationValueDto, BlobMediaFileTokenSourceDto> value;
};

struct UpdateCellRequest {
  std::string session_id;
  TableRef table;
  std::string column;
  RowIdentityValue row_identity;
  TableValueDto new_value;
  std::optional<TableValueDto> expected_old_value;
};

struct StagedCellUpdate {
  std::string client_change_id;
  std::string column;
  RowIdentityValue row_identity;
  StagedCellValueSource new_value;
  std::optional<TableValueDto> expected_old_value;
};

struct ApplyCellUpdatesRequest {
  std::string session_id;
  TableRef table;
  std::vector<StagedCellUpdate> updates;
};

struct InsertRowRequest {
  std::string session_id;
  TableRef table;
  std::vector<InsertColumnValue> values;
  bool return_inserted_row = false;
};

struct DeleteTableRowsRequest {
  std::string session_id;
  TableRef table;
  std::optional<std::vector<RowIdentityValue>> row_identities;
  // Set by the front end only after the user confirmed deleting every row; a request without row
  // identities deletes nothing unless it is set.
  std::optional<bool> delete_all_rows;
};

struct RenameTableRequest {
  std::string session_id;
  TableRef table;
  std::string new_name;
};

struct DropTableRequest {
  std::string session_id;
  TableRef table;
};

struct UpdateCellResult {
  TableRef table;
  std::string column;
  RowIdentityValue row_identity;
  TableValueDto updated_value;
  std::optional<TableRowDto> refreshed_row;
  Millis elapsed_ms = 0;
  Millis updated_at_ms = 0;
};

struct ApplyCellUpdatesResult {
  TableRef table;
  uint64_t applied_count = 0;
  std::vector<TableRowDto> refreshed_rows;
  Millis elapsed_ms = 0;
  Millis updated_at_ms = 0;
};

enum class CellUpdateValidationStatus { Valid, Normalized, Rejected, NotRun, Unsupported };
inline constexpr std::array<std::string_view, 5> kCellUpdateValidationStatusNames{"valid", "normalized", "rejected",
                                                                                  "not-run", "unsupported"};

struct CellUpdateValidationDto {
  std::string client_change_id;
  CellUpdateValidationStatus status = CellUpdateValidationStatus::NotRun;
  std::optional<TableValueDto> normalized_value;
  bool conversion_detected = false;
  bool unexpected_null = false;
  std::optional<std::string> message;
};

struct CellUpdatesValidationResult {
  TableRef table;
  std::vector<CellUpdateValidationDto> updates;
  Millis validated_at_ms = 0;
};

// What the SQL preview shows of a selected media file instead of its bytes; never the token.
struct BlobFileTokenSqlPreviewValue {
  std::string display_name;
  BlobMediaFormatId format_id = BlobMediaFormatId::Png;
  BlobMediaKind media_kind = BlobMediaKind::Image;
  std::string mime_type;
  uint64_t byte_length = 0;
};

struct CellUpdateSqlPreviewParamDto {
  std::variant<TableValueDto, BlobFileTokenSqlPreviewValue> value;
};

struct CellUpdateSqlPreviewStatement {
  std::string client_change_id;
  std::string sql;
  std::vector<CellUpdateSqlPreviewParamDto> params;
};

struct CellUpdatesSqlPreview {
  std::vector<CellUpdateSqlPreviewStatement> statements;
};

struct InsertRowResult {
  TableRef table;
  std::optional<TableRowDto> inserted_row;
  std::optional<RowIdentityValue> inserted_row_identity;
  Millis elapsed_ms = 0;
  Millis inserted_at_ms = 0;
};

struct DeleteTableRowsResult {
  TableRef table;
  uint64_t deleted_row_count = 0;
  Millis elapsed_ms = 0;
  Millis deleted_at_ms = 0;
};

struct RenameTableResult {
  TableRef old_table;
  TableRef new_table;
  SchemaDto schema;
  Millis elapsed_ms = 0;
  Millis renamed_at_ms = 0;
  std::optional<std::string> metadata_warning;
};

struct DropTableResult {
  TableRef table;
  SchemaDto schema;
  Millis elapsed_ms = 0;
  Millis dropped_at_ms = 0;
  std::optional<std::string> metadata_warning;
};

// A staged edit whose new value is a literal or typed value (a media file only through the BLOB
// media service).
struct ResolvedStagedCellUpdate {
  std::string client_change_id;
  std::string column;
  RowIdentityValue row_identity;
  std::variant<TableValueDto, TypedMutationValueDto> new_value;
  std::optional<TableValueDto> expected_old_value;
};

// Resolves a batch handled without the BLOB media service; the first media file token fails the
// whole batch with "replacement-target-mismatch".
std::expected<std::vector<ResolvedStagedCellUpdate>, services::BackendError> resolve_literal_cell_updates(
    std::vector<StagedCellUpdate> updates);

Read<BlobMediaFileTokenSourceDto> read_blob_media_file_token(const Json& value);
Read<StagedCellValueSource> read_staged_cell_value(const Json& value);
Read<StagedCellUpdate> read_staged_cell_update(const Json& value);
Read<UpdateCellRequest> read_update_cell_request(const Json& value);
Read<ApplyCellUpdatesRequest> read_apply_cell_updates_request(const Json& value);
Read<InsertRowRequest> read_insert_row_request(const Json& value);
Read<DeleteTableRowsRequest> read_delete_table_rows_request(const Json& value);
Read<RenameTableRequest> read_rename_table_request(const Json& value);
Read<DropTableRequest> read_drop_table_request(const Json& value);

OrderedJson to_json(const UpdateCellResult& result);
OrderedJson to_json(const ApplyCellUpdatesResult& result);
OrderedJson to_json(const CellUpdateValidationDto& validation);
OrderedJson to_json(const CellUpdatesValidationResult& result);
OrderedJson to_json(const CellUpdatesSqlPreview& preview);
OrderedJson to_json(const InsertRowResult& result);
OrderedJson to_json(const DeleteTableRowsResult& result);
OrderedJson to_json(const RenameTableResult& result);
OrderedJson to_json(const DropTableResult& result);

}  // namespace veldorn::database::table
