// The media errors, the results of the probe and materialize paths that end early, the comparison
// of two cell locators, and the checks that a column may hold media and that a row identity fits its
// table. Every failure of media work that the front end sees is one of these errors.
// Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "app/database/table/metadata.hpp"
#include "app/media/cells.hpp"
#include "app/media/format.hpp"
#include "app/media/image_header.hpp"
#include "app/services/error.hpp"

namespace veldorn::media {

using services::BackendError;
using database::table::TableColumnDto;
using database::table::TableMetadataDto;

template <typename T>
using MediaResult = std::expected<T, BackendError>;

// A coded media error; `code` is a fixed kebab-case text.
BackendError media_error(const char* code, std::string message);
BackendError resource_expired_error();
// The media service's: the page value the front end holds is out of date.
BackendError content_changed_error();
// The cell reads': the cell changed after its probe.
BackendError blob_changed_error();
BackendError replacement_file_changed_error();
BackendError image_inspection_backend_error(BlobMediaImageInspectionError error);
BackendError non_regular_replacement_error();
BackendError io_error(const std::error_code& error);
BackendError io_error(std::string message);

BlobMediaMaterializeResult materialize_status(BlobMediaMaterializeStatus status, uint64_t byte_length,
                                              std::optional<std::string> error_code);
BlobMediaProbeResult probe_status_result(const TableRef& table, const std::string& column,
                                         const RowIdentityValue& row_identity, uint64_t byte_length,
                                         BlobMediaProbeStatus status, std::optional<std::string> error_code);
BlobMediaProbeResult detected_probe_result(const TableRef& table, const std::string& column,
                                           const RowIdentityValue& row_identity, uint64_t byte_length,
                                           const BlobMediaCapability& format, BlobMediaKind kind,
                                           BlobMediaProbeStatus status, bool renderable,
                                           std::optional<BlobMediaDelivery> delivery,
                                           std::optional<std::string> revision_token,
                                           std::optional<std::string> error_code, std::optional<uint32_t> width,
                                           std::optional<uint32_t> height);

bool same_locator(const BlobCellLocator& a, const BlobCellLocator& b);
// A column declared exactly BLOB (any letter case, surrounding white space ignored).
bool is_declared_blob_column(const TableColumnDto& column);
MediaResult<void> ensure_declared_blob_column(const TableMetadataDto& metadata, const std::string& column);
MediaResult<void> ensure_writable_column(const TableMetadataDto& metadata, const std::string& column);
MediaResult<void> validate_row_identity(const TableMetadataDto& metadata, const RowIdentityValue& identity);

// Raw BLOB reads refuse columns the table does not have and columns whose declared type, followed
// through domains, is an array, struct or union.
MediaResult<void> ensure_raw_blob_access_allowed(const TableMetadataDto& metadata, const std::string& column);
// Both snapshots are BLOBs of the same length and preview; else the cell reads' changed error.
MediaResult<void> ensure_blob_snapshot_matches(const BlobCellSnapshot& actual, const BlobCellSnapshot& expected);

}  // namespace veldorn::media
