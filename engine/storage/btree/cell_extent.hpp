// The extent of a B-tree cell decoded in place, by a decoder specialised for the page type: what
// balancing and page compaction measure cells with. Anything that does not decode cleanly gives 0,
// and the caller then asks the general cell reader, which reports the damage.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/storage/sqlite3_ondisk/btree_cell.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"

namespace vantu::core::storage::btree {

// The length (1 to 9) of the varint at `p`, or 0 when it runs past `avail` bytes or is a 9-byte
// encoding of a value that fits in fewer (as the decoder judges it); its value is not needed, so
// the bytes are only scanned for the first without the continuation bit.
inline size_t varint_length(const uint8_t* p, size_t avail) {
  auto nine = [&]() -> size_t { return avail >= 9 && ((p[0] & 0x7F) != 0 || (p[1] & 0x40) != 0) ? 9 : 0; };
  if constexpr (std::endian::native == std::endian::little) {
    if (avail >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      const uint64_t ends = ~word & 0x8080808080808080ull;
      if (ends != 0) return size_t(__builtin_ctzll(ends)) / 8 + 1;
      // Nine bytes: the low 7 bits of the first byte and bit 6 of the second, read from the word.
      return avail >= 9 && (word & 0x407F) != 0 ? 9 : 0;
    }
  }
  for (size_t i = 0; i < avail && i < 8; ++i)
    if (p[i] < 0x80) return i + 1;
  return nine();
}

// The length of the cell at `pos` of a page of `type`, decoded in place; 0 when its bytes do not
// decode cleanly within `len` (the general reader then reports the damage).
template <sqlite3_ondisk::PageType kType>
[[gnu::always_inline]] inline size_t cell_extent(const uint8_t* b, size_t len, size_t pos, size_t max_local, size_t min_local,
                          size_t usable) {
  if constexpr (kType == sqlite3_ondisk::PageType::TableLeaf && std::endian::native == std::endian::little) {
    // The commonest table row: a payload size of one byte (kept whole on every page size: the
    // local limit of a table leaf is above 0x7F) and a rowid of up to eight bytes, all of which
    // lie within `len`. The same length as the general decoding below gives.
    if (pos + 9 <= len && b[pos] < 0x80) {
      uint64_t word;
      std::memcpy(&word, b + pos + 1, 8);
      const uint64_t ends = ~word & 0x8080808080808080ull;
      if (ends != 0) {
        const size_t cell_len = std::max<size_t>(size_t(__builtin_ctzll(ends)) / 8 + 2 + b[pos], 4);
        return cell_len <= len - pos ? cell_len : 0;
      }
    }
  }
  if (pos + 4 > len) return 0;
  if constexpr (kType == sqlite3_ondisk::PageType::TableInterior) {
    const size_t k = varint_length(b + pos + 4, len - pos - 4);
    return k == 0 ? 0 : 4 + k;
  } else {
    const size_t at = kType == sqlite3_ondisk::PageType::IndexInterior ? pos + 4 : pos;
    uint64_t v = b[at];
    size_t head = 1;
    if (v >= 0x80) {
      head = read_varint_raw(b + at, len - at, &v);
      if (head == 0 || v > 0x7FFF'FFFF) return 0;
    }
    if constexpr (kType == sqlite3_ondisk::PageType::TableLeaf) {
      const size_t k = varint_length(b + pos + head, len - pos - head);
      if (k == 0) return 0;
      head += k;
    }
    if constexpr (kType == sqlite3_ondisk::PageType::IndexInterior) head += 4;
    const size_t cell_len = v <= max_local ? std::max<size_t>(head + size_t(v), 4)
                                           : head + sqlite3_ondisk::payload_local_size(v, max_local, min_local, usable) + 4;
    return cell_len <= len - pos ? cell_len : 0;
  }
}

}  // namespace vantu::core::storage::btree
