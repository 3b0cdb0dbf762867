// The BINARY order of two byte strings, as memcmp and then the length decide it, read a word at a
// time: the hot comparison of texts in sorts and sorted index builds, where keys are mostly short.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vantu::core {

// Eight bytes at a time; the last word overlaps the one before it (as do the two words of four or
// two bytes for shorter strings): its bytes already compared are equal, so the first difference in
// it is the first of the strings.
[[gnu::always_inline]] inline std::strong_ordering compare_bytes(const uint8_t* a, size_t la, const uint8_t* b,
                                                               size_t lb) {
  const size_t n = la < lb ? la : lb;
  if (n >= 8) {
    uint64_t x, y;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return __builtin_bswap64(x) <=> __builtin_bswap64(y);
    }
    if (n % 8 != 0) {
      std::memcpy(&x, a + n - 8, 8);
      std::memcpy(&y, b + n - 8, 8);
      if (x != y) return __builtin_bswap64(x) <=> __builtin_bswap64(y);
    }
  } else if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    if (x != y) return __builtin_bswap32(x) <=> __builtin_bswap32(y);
    std::memcpy(&x, a + n - 4, 4);
    std::memcpy(&y, b + n - 4, 4);
    if (x != y) return __builtin_bswap32(x) <=> __builtin_bswap32(y);
  } else if (n >= 2) {
    uint16_t x, y;
    std::memcpy(&x, a, 2);
    std::memcpy(&y, b, 2);
    if (x != y) return __builtin_bswap16(x) <=> __builtin_bswap16(y);
    if (n == 3 && a[2] != b[2]) return a[2] <=> b[2];
  } else if (n == 1 && a[0] != b[0]) {
    return a[0] <=> b[0];
  }
  return la <=> lb;
}

}  // namespace vantu::core
