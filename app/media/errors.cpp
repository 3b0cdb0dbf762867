// Media errors, early results and cell checks.
#include "app/media/errors.hpp"

#include "app/media/wire.hpp"

namespace veldorn::media {

using database::table::DeclaredTypeKind;
using database::table::RowIdentityStrategy;

BackendError media_error(const char* code, std::string message) { return BackendError::Media{code, std::move(message)}; }

BackendError resource_expired_error() {
  return media_error("resource-expired", "The BLOB media resource is no longer available.");
}
BackendError content_changed_error() {
  return media_error("content-changed", "The BLOB content changed after the bounded page value was loaded.");
}
BackendError blob_changed_error() { return media_error("content-changed", "The media BLOB changed after it was probed."); }
BackendError replacement_file_changed_error() {
  return media_error("replacement-file-changed", "The selected replacement file changed after it was staged.");
}
BackendError image_inspection_backend_error(BlobMediaImageInspectionError error) {
  if (error == BlobMediaImageInspectionError::DecodeFailed)
    return media_error("decode-failed", "The detected image could not be decoded safely.");
  return media_error("dimensions-too-large", "The image dimensions exceed the safe replacement limit.");
}
BackendError non_regular_replacement_error() {
  return services::invalid_input("The selected media source must be a regular file.", "file");
}
BackendError io_error(const std::error_code& error) { return BackendError::Io{error.message()}; }
BackendError io_error(std::string message) { return BackendError::Io{std::move(message)}; }

BlobMediaMaterializeResult materialize_status(BlobMediaMaterializeStatus status, uint64_t byte_length,
                                              std::optional<std::string> error_code) {
  BlobMediaMaterializeResult r;
  r.status = status;
  r.byte_length = byte_length;
  r.error_code = std::move(error_code);
  return r;
}

BlobMediaProbeResult probe_status_result(const TableRef& table, const std::string& column,
                                         const RowIdentityValue& row_identity, uint64_t byte_length,
                                         BlobMediaProbeStatus status, std::optional<std::string> error_code) {
  BlobMediaProbeResult r;
  r.table = table;
  r.column = column;
  r.row_identity = row_identity;
  r.status = status;
  r.byte_length = byte_length;
  r.renderable = false;
  r.error_code = std::move(error_code);
  return r;
}

BlobMediaProbeResult detected_probe_result(const TableRef& table, const std::string& column,
                                           const RowIdentityValue& row_identity, uint64_t byte_length,
                                           const BlobMediaCapability& format, BlobMediaKind kind,
                                           BlobMediaProbeStatus status, bool renderable,
                                           std::optional<BlobMediaDelivery> delivery,
                                           std::optional<std::string> revision_token,
                                           std::optional<std::string> error_code, std::optional<uint32_t> width,
                                           std::optional<uint32_t> height) {
  BlobMediaProbeResult r;
  r.table = table;
  r.column = column;
  r.row_identity = row_identity;
  r.status = status;
  r.format_id = format.format_id;
  r.media_kind = kind;
  r.mime_type = std::string(format.mime_type);
  r.suggested_extension = std::string(format.suggested_extension);
  r.byte_length = byte_length;
  r.renderable = renderable;
  r.delivery = delivery;
  r.revision_token = std::move(revision_token);
  r.error_code = std::move(error_code);
  r.width = width;
  r.height = height;
  return r;
}

bool same_locator(const BlobCellLocator& a, const BlobCellLocator& b) {
  return a.table.schema == b.table.schema && a.table.name == b.table.name && a.column == b.column &&
         a.row_identity == b.row_identity;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

const TableColumnDto* find_column(const TableMetadataDto& metadata, const std::string& name) {
  for (const TableColumnDto& c : metadata.columns)
    if (c.name == name) return &c;
  return nullptr;
}

BackendError missing_media_column() {
  return services::invalid_input("The requested BLOB media column does not exist.", "column");
}

}  // namespace

bool is_declared_blob_column(const TableColumnDto& column) {
  std::string_view t = trim(column.data_type);
  if (t.size() != 4) return false;
  static constexpr std::string_view kBlob = "blob";
  for (size_t i = 0; i < 4; ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBlob[i]) return false;
  }
  return true;
}

MediaResult<void> ensure_declared_blob_column(const TableMetadataDto& metadata, const std::string& column) {
  if (trim(column).empty()) return std::unexpected(missing_media_column());
  bool exists = false;
  for (const TableColumnDto& c : metadata.columns) {
    if (c.name != column) continue;
    exists = true;
    if (is_declared_blob_column(c)) return {};
  }
  if (!exists) return std::unexpected(missing_media_column());
  return std::unexpected(services::invalid_input("BLOB media requires a column declared with the BLOB type.", "column"));
}

MediaResult<void> ensure_writable_column(const TableMetadataDto& metadata, const std::string& column) {
  if (auto ok = ensure_declared_blob_column(metadata, column); !ok) return ok;
  const TableColumnDto* c = find_column(metadata, column);
  if (c == nullptr) return std::unexpected(missing_media_column());
  if (!c->hidden && c->insertable) return {};
  return std::unexpected(
      services::invalid_input("This column cannot be used for staged media replacement.", "column"));
}

MediaResult<void> validate_row_identity(const TableMetadataDto& metadata, const RowIdentityValue& identity) {
  const auto& strategy = metadata.row_identity.value;
  if (std::holds_alternative<RowIdentityStrategy::RowId>(strategy) &&
      std::holds_alternative<RowIdentityValue::RowId>(identity.value))
    return {};
  const auto* key = std::get_if<RowIdentityStrategy::IntegerPrimaryKey>(&strategy);
  const auto* id = std::get_if<RowIdentityValue::IntegerPrimaryKey>(&identity.value);
  if (key != nullptr && id != nullptr && key->column == id->column) return {};
  return std::unexpected(services::invalid_input(
      "The row identity does not match this table's stable identity strategy.", "row_identity"));
}

MediaResult<void> ensure_raw_blob_access_allowed(const TableMetadataDto& metadata, const std::string& column) {
  const TableColumnDto* c = find_column(metadata, column);
  if (c == nullptr) return std::unexpected(services::invalid_input("Referenced column does not exist: " + column, "column"));
  // Follow domains to their base; the chain is finite because every descriptor owns its base.
  const database::table::DeclaredTypeDescriptorDto* d = &c->type_descriptor;
  while (d->kind == DeclaredTypeKind::Domain && d->base_type) d = &**d->base_type;
  if (d->kind == DeclaredTypeKind::Array || d->kind == DeclaredTypeKind::Struct || d->kind == DeclaredTypeKind::Union)
    return std::unexpected(services::invalid_input(
        "Resolved array, STRUCT, and UNION storage is not available through raw BLOB actions.", "column"));
  return {};
}

MediaResult<void> ensure_blob_snapshot_matches(const BlobCellSnapshot& actual, const BlobCellSnapshot& expected) {
  if (actual.byte_length == expected.byte_length && actual.storage_class == expected.storage_class &&
      actual.preview == expected.preview && actual.storage_class == "blob")
    return {};
  return std::unexpected(blob_changed_error());
}

}  // namespace veldorn::media
