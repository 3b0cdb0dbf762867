// Varints of the SQLite 3 file format: big-endian variable-length unsigned 64-bit integers of 1 to 9
// bytes. Bytes 1 to 8 carry 7 value bits and a continuation flag (0x80); a 9th byte carries 8 bits.
//
// Invariants:
//   1. The writer produces the shortest encoding, except that values below 2^56 never take 9 bytes.
//   2. The reader never looks past the end of the slice it is given, and accepts a 9-byte encoding
//      only for values of 2^56 and above (exactly the ones the writer produces).
//   3. A failed read is Corrupt "Invalid varint"; nothing here asserts on stored bytes.
// Header-only, stateless, safe from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "engine/assert.hpp"
#include "engine/error.hpp"

namespace vantu::core {

// Length of the encoding of `value`.
constexpr size_t varint_len(uint64_t value) {
  if (value <= 0x7F) return 1;
  if (value <= 0x3FFF) return 2;
  if (value <= 0x1F'FFFF) return 3;
  if (value <= 0x0FFF'FFFF) return 4;
  if (value <= 0x7'FFFF'FFFFull) return 5;
  if (value <= 0x3FF'FFFF'FFFFull) return 6;
  if (value <= 0x1'FFFF'FFFF'FFFFull) return 7;
  if (value <= 0xFF'FFFF'FFFF'FFFFull) return 8;
  return 9;
}

// Writes the encoding of `value` at `buf`, which has room for it (9 bytes always suffice); returns
// its length.
inline size_t write_varint_unchecked(uint8_t* buf, uint64_t value) {
  if (value <= 0x7F) {
    buf[0] = static_cast<uint8_t>(value);
    return 1;
  }
  if (value <= 0x3FFF) {
    buf[0] = static_cast<uint8_t>((value >> 7) | 0x80);
    buf[1] = static_cast<uint8_t>(value & 0x7F);
    return 2;
  }
  if (std::endian::native == std::endian::little && value > 0x00FF'FFFF'FFFF'FFFFull) {
    // The top 56 bits spread into eight 7-bit groups, one a byte, each flagged, stored big-endian at
    // once; the low 8 bits make the ninth byte.
    uint64_t x = value >> 8;
    x = (x & 0x0000'0000'0FFF'FFFFull) | (x & 0x00FF'FFFF'F000'0000ull) << 4;
    x = (x & 0x0000'3FFF'0000'3FFFull) | (x & 0x0FFF'C000'0FFF'C000ull) << 2;
    x = (x & 0x007F'007F'007F'007Full) | (x & 0x3F80'3F80'3F80'3F80ull) << 1;
    x = __builtin_bswap64(x | 0x8080'8080'8080'8080ull);
    std::memcpy(buf, &x, 8);
    buf[8] = static_cast<uint8_t>(value);
    return 9;
  }
  if (value > 0x00FF'FFFF'FFFF'FFFFull) {
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(((value >> (57 - 7 * i)) & 0x7F) | 0x80);
    buf[8] = static_cast<uint8_t>(value & 0xFF);
    return 9;
  }
  size_t n = 3;
  while (n < 8 && (value >> (7 * n)) != 0) ++n;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>((value >> (7 * (n - 1 - i))) & 0x7F);
    buf[i] = i + 1 < n ? static_cast<uint8_t>(b | 0x80) : b;
  }
  return n;
}

// Writes the encoding of `value` at the start of `buf`; returns its length. A slice too short for the
// encoding is a caller error.
inline size_t write_varint(std::span<uint8_t> buf, uint64_t value) {
  VANTU_ASSERT(buf.size() >= 9 || buf.size() >= varint_len(value), "varint buffer too short");
  return write_varint_unchecked(buf.data(), value);
}

// Appends the encoding of `value` to `vec`, growing it at most once.
inline void write_varint_to_vec(uint64_t value, std::vector<uint8_t>& vec) {
  uint8_t scratch[9];
  const size_t n = write_varint_unchecked(scratch, value);
  const size_t old = vec.size();
  vec.resize(old + n);
  std::memcpy(vec.data() + old, scratch, n);
}

// Decodes the varint at `p` from `avail` bytes. Returns its length (1 to 9) and stores the value in
// `*out`, or returns 0 when the bytes do not hold a valid varint. The hot-path form of read_varint.
inline size_t read_varint_raw(const uint8_t* p, size_t avail, uint64_t* out) {
  if (avail == 0) [[unlikely]]
    return 0;
  uint8_t b = p[0];
  if (b < 0x80) [[likely]] {
    *out = b;
    return 1;
  }
  if (avail >= 8) {
    // Eight bytes at once: the first without a continuation bit ends the varint, and the 7-bit
    // groups of the bytes before it are packed together by three shift-and-merge steps.
    uint64_t le;
    std::memcpy(&le, p, 8);
    const uint64_t ends = ~le & 0x8080808080808080ull;
    uint64_t x = __builtin_bswap64(le);
    size_t n = 8;
    if (ends != 0) {
      n = size_t(__builtin_ctzll(ends)) / 8 + 1;
      x >>= 8 * (8 - n);
    }
    x &= 0x7F7F7F7F7F7F7F7Full;
    x = (x & 0x007F007F007F007Full) | (x & 0x7F007F007F007F00ull) >> 1;
    x = (x & 0x00003FFF00003FFFull) | (x & 0x3FFF00003FFF0000ull) >> 2;
    x = (x & 0x000000000FFFFFFFull) | (x & 0x0FFFFFFF00000000ull) >> 4;
    if (ends != 0) {
      *out = x;
      return n;
    }
    if (avail < 9) return 0;  // ran out of bytes with the flag still set
    if ((x >> 48) == 0) return 0;  // a 9-byte encoding of a value the writer would make shorter
    *out = (x << 8) | p[8];
    return 9;
  }
  uint64_t v = b & 0x7F;
  size_t limit = avail < 8 ? avail : 8;
  for (size_t i = 1; i < limit; ++i) {
    b = p[i];
    v = (v << 7) | (b & 0x7F);
    if (b < 0x80) {
      *out = v;
      return i + 1;
    }
  }
  if (avail < 9) return 0;  // ran out of bytes with the flag still set
  if ((v >> 48) == 0) return 0;  // a 9-byte encoding of a value the writer would make shorter
  *out = (v << 8) | p[8];
  return 9;
}

// Decodes the varint at the start of `buf`: (value, length), or Corrupt "Invalid varint".
inline Result<std::pair<uint64_t, size_t>> read_varint(std::span<const uint8_t> buf) {
  uint64_t v = 0;
  size_t n = read_varint_raw(buf.data(), buf.size(), &v);
  if (n == 0) [[unlikely]]
    return make_error(corrupt("Invalid varint"));
  return std::pair<uint64_t, size_t>{v, n};
}

}  // namespace vantu::core
