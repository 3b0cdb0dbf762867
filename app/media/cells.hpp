// The address of one BLOB cell and what an inspection of it saw.
//
// A snapshot is what probes record and what every later read of the same cell is compared with: two
// snapshots match only when both are of storage class "blob" and their lengths and previews (taken
// with the same preview size) are equal. A snapshot records the length and the leading bytes only,
// so a change that keeps the length and the leading bytes is not seen by the comparison; the reads
// that copy a whole BLOB therefore do it inside one read transaction, so their bytes all come from
// the snapshot they compared.
// Plain values; safe to move between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/media/wire.hpp"

namespace veldorn::media {

struct BlobCellLocator {
  TableRef table;
  std::string column;
  RowIdentityValue row_identity;
};

struct BlobCellSnapshot {
  // The cell's typeof text ("blob", "null", "text", "integer", "real"), or "unknown".
  std::string storage_class;
  // The BLOB's first bytes, at most the preview size asked for; empty when the cell is not a BLOB.
  std::vector<uint8_t> preview;
  // The BLOB's length; 0 when the cell is not a BLOB.
  uint64_t byte_length = 0;

  // Whether the cell still holds what the front end last saw: a BLOB of the expected length whose
  // first min(32, preview) bytes have the expected hexadecimal text (letter case ignored).
  bool matches_expected(const BlobMediaExpectedRevisionDto& expected) const;
};

inline constexpr uint64_t kInspectionPreviewBytes = 65'536;

}  // namespace veldorn::media
