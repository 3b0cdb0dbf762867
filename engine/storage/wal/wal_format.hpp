// The write-ahead log file layout: the 32-byte log header, 24-byte frame headers, the cumulative
// checksum chaining the header and every frame, frame building and parsing, and the database
// identity (a fingerprint of the 100-byte database header).
//
// Invariants:
//   1. Every stored field is big-endian; checksum words are read little-endian when the header's
//      magic is 0x377F0682 and big-endian when it is 0x377F0683. Logs we write use 0x377F0682.
//   2. A frame's checksum is seeded by the previous frame's (the header's for frame 1) and covers
//      the frame header's first 8 bytes and the page content.
//   3. Nothing read from a file is trusted: headers are validated (magic, page size, checksum)
//      before use; a database header under 100 bytes or with the wrong magic is Corrupt.
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/io/io.hpp"

namespace vantu::core::storage::wal {

inline constexpr size_t WAL_HEADER_SIZE = 32;
inline constexpr size_t WAL_FRAME_HEADER_SIZE = 24;
inline constexpr uint32_t WAL_MAGIC_LE = 0x377F0682;
inline constexpr uint32_t WAL_MAGIC_BE = 0x377F0683;
inline constexpr uint32_t WAL_FILE_FORMAT = 3007000;

using Checksum = std::pair<uint32_t, uint32_t>;

struct WalHeader {
  uint32_t magic = WAL_MAGIC_LE;
  uint32_t file_format = WAL_FILE_FORMAT;
  uint32_t page_size = 0;
  uint32_t checkpoint_seq = 0;
  uint32_t salt_1 = 0;
  uint32_t salt_2 = 0;
  uint32_t checksum_1 = 0;
  uint32_t checksum_2 = 0;

  bool checksum_le() const { return (magic & 1) == 0; }
  Checksum checksum() const { return {checksum_1, checksum_2}; }
  // The 32 stored bytes.
  std::array<uint8_t, WAL_HEADER_SIZE> to_bytes() const;
  // Decodes 32 bytes without validating them.
  static WalHeader from_bytes(std::span<const uint8_t> bytes);
  // Recomputes checksum_1/checksum_2 over the first 24 stored bytes.
  void seal();
  // Magic, page size and header checksum all valid.
  bool is_valid() const;
  bool operator==(const WalHeader&) const = default;
};

struct WalFrameHeader {
  uint32_t page_number = 0;
  uint32_t db_size = 0;
  uint32_t salt_1 = 0;
  uint32_t salt_2 = 0;
  uint32_t checksum_1 = 0;
  uint32_t checksum_2 = 0;
  bool is_commit() const { return db_size != 0; }
  Checksum checksum() const { return {checksum_1, checksum_2}; }
};

struct DatabaseIdentity {
  uint32_t db_size_pages = 0;
  uint32_t header_crc32c = 0;
  bool operator==(const DatabaseIdentity&) const = default;
};

// Whether `size` is a power of two from 512 to 65536.
bool is_valid_page_size(uint32_t size);
// The cumulative checksum of `bytes` (length a multiple of 8) from `seed`.
Checksum wal_checksum(Checksum seed, std::span<const uint8_t> bytes, bool little_endian);
// A frame's checksum depends on the one before it linearly: checksum = M * previous + content,
// where M depends only on the frame's length and `content` is the frame's checksum from a zero
// seed. So a chain of frames whose contents are known can be checksummed again without reading
// them back.
class WalFrameChain {
 public:
  explicit WalFrameChain(uint32_t page_size);
  // The checksum of a frame whose zero-seed checksum is `content`, after one ending in `prev`.
  Checksum next(Checksum prev, Checksum content) const;
  // The zero-seed checksum of a frame that chained from `prev` to `checksum`.
  Checksum content(Checksum prev, Checksum checksum) const;

 private:
  uint32_t m00_ = 1, m01_ = 0, m10_ = 0, m11_ = 1;
};
// File offset of frame `n` (numbered from 1).
inline uint64_t frame_offset(uint64_t n, uint32_t page_size) {
  return WAL_HEADER_SIZE + (n - 1) * (uint64_t(page_size) + WAL_FRAME_HEADER_SIZE);
}

// Writes the 24-byte header of the frame holding `page` into `out` and returns the frame's
// checksum; the page itself is written from its own buffer (no copy).
Checksum prepare_wal_frame_header(std::span<uint8_t> out, const WalHeader& header, Checksum prev, uint32_t page_number,
                                  uint32_t db_size, std::span<const uint8_t> page);
// Fills `frame` (page size + 24 bytes) with the frame of `page` and returns the new checksum.
Checksum prepare_wal_frame_into(std::span<uint8_t> frame, const WalHeader& header, Checksum prev, uint32_t page_number,
                                uint32_t db_size, std::span<const uint8_t> page);
// Decodes the first 24 bytes (the caller guarantees them) and returns the rest.
std::pair<WalFrameHeader, std::span<const uint8_t>> parse_wal_frame_header(std::span<const uint8_t> bytes);

// One blocking write of the 32-byte header at offset 0.
Result<Completion> begin_write_wal_header(File& file, const WalHeader& header);
// A blocking read of exactly `length` bytes; nothing when fewer were read.
Result<std::optional<std::vector<uint8_t>>> read_exact_bytes_from_file(IO& io, File& file, uint64_t offset,
                                                                       size_t length);
// The header at offset 0 when present and valid; nothing otherwise.
Result<std::optional<WalHeader>> read_validated_wal_header_from_file(IO& io, File& file);
Result<DatabaseIdentity> database_identity_from_header_bytes(std::span<const uint8_t> bytes);

}  // namespace vantu::core::storage::wal
