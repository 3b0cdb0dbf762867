// The wire records of BLOB media work: the request records the media commands read, the result
// records they answer with, and the enumerations both share.
//
// Requests use camelCase keys; every key is required, JSON null is a value of the wrong type, and
// any key the record does not list is refused. Each request also reads from its array form, the
// values in declaration order, exactly as many as the record has fields. Integers are JSON integers
// from 0 to 2^64 - 1 (no fraction, no exponent, no digit strings).
//
// Results are written compact, with snake_case keys in declaration order; an optional field without
// a value is left out, never written as null. Nested table references and row identities are
// written as the table wire types write them.
//
// The format id, media kind, file-token source and staged value source are the table wire types'
// (app/database/table/edit.hpp); they are re-exported here under the media namespace.
// Plain values; safe to move between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/database/table/edit.hpp"

namespace veldorn::media {

using database::table::BlobMediaFileTokenSourceDto;
using database::table::BlobMediaFormatId;
using database::table::BlobMediaKind;
using database::table::kBlobMediaFormatIdNames;
using database::table::kBlobMediaKindNames;
using database::table::Millis;
using database::table::RowIdentityValue;
using database::table::StagedCellValueSource;
using database::table::TableRef;
using wire::Json;
using wire::OrderedJson;
using wire::Read;

enum class BlobMediaMaterializePurpose { Detail, Thumbnail };
inline constexpr std::array<std::string_view, 2> kBlobMediaMaterializePurposeNames{"detail", "thumbnail"};

// A column's media preference.
enum class BlobMediaMode { Off, Auto };
inline constexpr std::array<std::string_view, 2> kBlobMediaModeNames{"off", "auto"};

enum class BlobMediaProbeStatus { Ready, Unknown, Unsupported, TooLarge, DimensionsTooLarge, NotBlob, Failed };
inline constexpr std::array<std::string_view, 7> kBlobMediaProbeStatusNames{
    "ready", "unknown", "unsupported", "too-large", "dimensions-too-large", "not-blob", "failed"};

enum class BlobMediaMaterializeStatus { Ready, TooLarge, ContentChanged, ResourceExpired, CacheCapacityExceeded, Failed };
inline constexpr std::array<std::string_view, 6> kBlobMediaMaterializeStatusNames{
    "ready", "too-large", "content-changed", "resource-expired", "cache-capacity-exceeded", "failed"};

enum class BlobMediaDelivery { IpcBytes, AssetCache, RangeStream };
inline constexpr std::array<std::string_view, 3> kBlobMediaDeliveryNames{"ipc-bytes", "asset-cache", "range-stream"};

enum class BlobMediaReplacementSelectionStatus { Selected, Cancelled };
inline constexpr std::array<std::string_view, 2> kBlobMediaReplacementSelectionStatusNames{"selected", "cancelled"};

template <typename E, size_t N>
std::string_view name_of(E value, const std::array<std::string_view, N>& names) {
  return names[static_cast<size_t>(value)];
}

// --- Requests ------------------------------------------------------------------------------------

struct BlobMediaExpectedRevisionDto {
  uint64_t byte_length = 0;
  std::string preview_hex;
};

struct ProbeBlobMediaRequest {
  std::string session_id;
  TableRef table;
  std::string column;
  RowIdentityValue row_identity;
  BlobMediaExpectedRevisionDto expected_revision;
};

// Names the cell for which the user picks a replacement file; the same five keys as a probe.
struct SelectBlobMediaReplacementRequest {
  std::string session_id;
  TableRef table;
  std::string column;
  RowIdentityValue row_identity;
  BlobMediaExpectedRevisionDto expected_revision;
};

struct ReadInlineBlobMediaRequest {
  std::string session_id;
  std::string revision_token;
};

struct MaterializeBlobMediaRequest {
  std::string session_id;
  std::string revision_token;
  BlobMediaMaterializePurpose purpose = BlobMediaMaterializePurpose::Detail;
};

struct ReleaseBlobMediaResourceRequest {
  std::string session_id;
  std::string resource_id;
};

struct CancelBlobMediaReplacementRequest {
  std::string session_id;
  std::string token;
};

struct ListBlobMediaPreferencesRequest {
  std::string session_id;
  TableRef table;
};

struct SetBlobMediaPreferenceRequest {
  std::string session_id;
  TableRef table;
  std::string column;
  BlobMediaMode mode = BlobMediaMode::Off;
};

Read<BlobMediaKind> read_blob_media_kind(const Json& value);
Read<BlobMediaFormatId> read_blob_media_format_id(const Json& value);
Read<BlobMediaMaterializePurpose> read_blob_media_materialize_purpose(const Json& value);
Read<BlobMediaMode> read_blob_media_mode(const Json& value);

Read<BlobMediaExpectedRevisionDto> read_expected_revision(const Json& value);
Read<ProbeBlobMediaRequest> read_probe_request(const Json& value);
Read<SelectBlobMediaReplacementRequest> read_select_replacement_request(const Json& value);
Read<ReadInlineBlobMediaRequest> read_read_inline_request(const Json& value);
Read<MaterializeBlobMediaRequest> read_materialize_request(const Json& value);
Read<ReleaseBlobMediaResourceRequest> read_release_resource_request(const Json& value);
Read<CancelBlobMediaReplacementRequest> read_cancel_replacement_request(const Json& value);
Read<ListBlobMediaPreferencesRequest> read_list_preferences_request(const Json& value);
Read<SetBlobMediaPreferenceRequest> read_set_preference_request(const Json& value);

// --- Results -------------------------------------------------------------------------------------

struct BlobMediaProbeResult {
  TableRef table;
  std::string column;
  RowIdentityValue row_identity;
  BlobMediaProbeStatus status = BlobMediaProbeStatus::Unknown;
  std::optional<BlobMediaFormatId> format_id;
  std::optional<BlobMediaKind> media_kind;
  std::optional<std::string> mime_type;
  std::optional<std::string> suggested_extension;
  uint64_t byte_length = 0;
  bool renderable = false;
  std::optional<BlobMediaDelivery> delivery;
  std::optional<std::string> revision_token;
  std::optional<std::string> error_code;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
};

struct BlobMediaMaterializeResult {
  BlobMediaMaterializeStatus status = BlobMediaMaterializeStatus::Failed;
  std::optional<std::string> resource_id;
  std::optional<std::string> mime_type;
  uint64_t byte_length = 0;
  std::optional<Millis> expires_at_ms;
  std::optional<std::string> asset_path;
  std::optional<std::string> error_code;
};

struct BlobMediaPreferenceDto {
  TableRef table;
  std::string column;
  BlobMediaMode mode = BlobMediaMode::Off;
};

struct BlobMediaPreferencesResult {
  TableRef table;
  std::vector<BlobMediaPreferenceDto> preferences;
};

struct BlobMediaResourceReleaseResult {
  std::string resource_id;
  bool released = false;
};

struct BlobMediaReplacementCancelResult {
  std::string token;
  bool cancelled = false;
};

// The same seven keys, in the same order, as the file-token source the front end sends back.
using BlobMediaReplacementSelectionDto = BlobMediaFileTokenSourceDto;

struct BlobMediaReplacementSelectionResult {
  BlobMediaReplacementSelectionStatus status = BlobMediaReplacementSelectionStatus::Cancelled;
  std::optional<BlobMediaReplacementSelectionDto> selection;
};

OrderedJson to_json(const BlobMediaProbeResult& result);
OrderedJson to_json(const BlobMediaMaterializeResult& result);
OrderedJson to_json(const BlobMediaPreferenceDto& preference);
OrderedJson to_json(const BlobMediaPreferencesResult& result);
OrderedJson to_json(const BlobMediaResourceReleaseResult& result);
OrderedJson to_json(const BlobMediaReplacementCancelResult& result);
OrderedJson to_json(const BlobMediaReplacementSelectionDto& selection);
OrderedJson to_json(const BlobMediaReplacementSelectionResult& result);

}  // namespace veldorn::media
