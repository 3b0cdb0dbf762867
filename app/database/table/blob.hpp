// BLOB preview and download requests and results (preview_blob, download_blob).
//
// Requests admit only their five keys (any other key is refused); the fifth, "maxBytes" or
// "destinationPath", may be absent or null, and may be left out of the array form, which then holds
// four or five elements. Results are written with every key present; "mime_type" is null when no
// media type was recognised.
// Plain values; safe to move between threads.
#pragma once

#include "app/database/table/mutation.hpp"
#include "app/database/table/page.hpp"

namespace veldorn::database::table {

struct BlobPreviewRequest {
  std::string session_id;
  TableRef table;
  std::string column;
  RowIdentityValue row_identity;
  std::optional<uint32_t> max_bytes;
};

struct BlobDownloadRequest {
  std::string session_id;
  TableRef table;
  std::string column;
  RowIdentityValue row_identity;
  std::optional<std::string> destination_path;
};

struct BlobPreviewResult {
  TableRef table;
  std::string column;
  RowIdentityValue row_identity;
  uint64_t byte_length = 0;
  std::string preview_hex;
  bool truncated = false;
  std::optional<std::string> mime_type;
  Millis loaded_at_ms = 0;
};

struct BlobDownloadResult {
  TableRef table;
  std::string column;
  uint64_t byte_length = 0;
  std::string saved_path;
  Millis downloaded_at_ms = 0;
};

inline constexpr uint32_t kDefaultBlobPreviewBytes = 1 << 20;
// The preview limit a request asks for: absent is 1 MiB, 0 is 1 byte, above 1 MiB is 1 MiB.
uint32_t blob_preview_limit(const BlobPreviewRequest& request);

Read<BlobPreviewRequest> read_blob_preview_request(const Json& value);
Read<BlobDownloadRequest> read_blob_download_request(const Json& value);

OrderedJson to_json(const BlobPreviewResult& result);
OrderedJson to_json(const BlobDownloadResult& result);

}  // namespace veldorn::database::table
