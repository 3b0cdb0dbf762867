// BLOB cell reads of local database files: a bounded hexadecimal preview, the inspection of a cell
// into a snapshot, whole and ranged reads guarded by a snapshot, the download of a cell to a file the
// user chose and its materialisation into the media cache.
//
// Every operation addresses one cell by table, column and row identity, opens a connection of its
// own through the BlobCellDatabase it is given, never asks the engine for more bytes than its bound,
// and reports failures as BackendError values. The local-file adapter supplies the database (its
// connect and its table metadata loader); the operations block and are run on the blocking pool.
//
// Invariants:
//   1. Whole reads, range reads, downloads and materialisations run inside one read transaction
//      (BEGIN .. COMMIT, ROLLBACK on any failure), so all their bytes come from one database
//      snapshot: a change committed meanwhile is either wholly seen or not at all, never mixed.
//   2. A snapshot records the length and the first 65,536 bytes. A change after the probe that
//      keeps both is not detected: a whole read or a file copy then holds the new content (never a
//      mix), and two range reads of one stream may come from the two versions. Callers that must
//      tell such a change apart compare more than the snapshot.
//   3. Files are written to a partial file created new (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) in the
//      target's folder, synced, then published by a hard link, which never replaces an existing
//      name; on every failure the partial file is removed and the target is left untouched.
// Operations keep no state; several may run at once, each with its own connection and files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/database/table/blob.hpp"
#include "app/media/errors.hpp"
#include "sdk/coreapi/statement.hpp"

namespace veldorn::media {

using database::table::BlobDownloadRequest;
using database::table::BlobDownloadResult;
using database::table::BlobPreviewRequest;
using database::table::BlobPreviewResult;
using vantu::coreapi::VantuConnection;

// What the local-file adapter lends the BLOB operations.
class BlobCellDatabase {
 public:
  virtual ~BlobCellDatabase() = default;
  // The table's metadata; its error is returned unchanged.
  virtual MediaResult<TableMetadataDto> load_table_metadata(const TableRef& table) = 0;
  // A fresh connection, dropped when the operation ends.
  virtual MediaResult<std::shared_ptr<VantuConnection>> connect() = 0;
};

struct BlobCellReadRequest {
  BlobCellLocator locator;
  BlobCellSnapshot expected;
  uint64_t max_bytes = 0;
};

struct BlobCellRangeReadRequest {
  BlobCellLocator locator;
  BlobCellSnapshot expected;
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t max_bytes = 0;
};

struct BlobCellMaterializeRequest {
  BlobCellLocator locator;
  BlobCellSnapshot expected;
  std::filesystem::path target_path;
  uint64_t max_bytes = 0;
};

inline constexpr uint64_t kBlobChunkBytes = 65'536;
inline constexpr uint64_t kMaxRangeBytes = 2'097'152;

// The image type of the first bytes (PNG, JPEG, GIF or WebP), for the preview of the table grid.
std::optional<std::string> blob_mime_type(std::span<const uint8_t> bytes);

// Strict hexadecimal text to bytes: white space around it is trimmed, digits of either case in pairs.
MediaResult<std::vector<uint8_t>> hex_decode(std::string_view text);

MediaResult<BlobPreviewResult> preview_blob(BlobCellDatabase& db, const BlobPreviewRequest& request);

// Runs the inspection statement on `conn`, leaving any transaction on it as it was.
MediaResult<BlobCellSnapshot> inspect_blob_cell_on_connection(VantuConnection& conn, const BlobCellLocator& locator,
                                                              const TableMetadataDto& metadata, uint64_t preview_bytes);
// A snapshot of the cell whatever its storage class, with at most 65,536 preview bytes.
MediaResult<BlobCellSnapshot> inspect_blob_cell(BlobCellDatabase& db, const BlobCellLocator& locator,
                                                uint64_t preview_bytes);

MediaResult<std::vector<uint8_t>> read_blob_cell(BlobCellDatabase& db, const BlobCellReadRequest& request);
// min(length, byte_length - start) bytes from `start`; length 1 ..= 2 MiB.
MediaResult<std::vector<uint8_t>> read_blob_cell_range(BlobCellDatabase& db, const BlobCellRangeReadRequest& request);

// Copies the cell to the request's destination, which must not exist; returns the saved path as the
// request gave it.
MediaResult<BlobDownloadResult> download_blob(BlobCellDatabase& db, const BlobDownloadRequest& request);
// Copies a probed cell to `target_path`, guarded by the probe's snapshot; returns the bytes written.
MediaResult<uint64_t> materialize_blob_cell(BlobCellDatabase& db, const BlobCellMaterializeRequest& request);

// The sibling partial file of a materialisation: the target's file name followed by ".part".
std::filesystem::path partial_media_path(const std::filesystem::path& target);

}  // namespace veldorn::media
