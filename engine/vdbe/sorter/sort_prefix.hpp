// The per-record prefix of a sort key: a 64-bit summary of the first key column that the sorter
// compares before it compares values.
//
// Invariant: a value that sorts before another under a KeyInfo never has a larger prefix, and
// equal values have equal prefixes. So two different prefixes decide a comparison on their own;
// equal prefixes decide nothing and the values must be compared.
// Pure function; safe to call from any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/types/compare.hpp"
#include "engine/types/value.hpp"

namespace vantu::core {

// The top two bits are the storage class (NULL, number, text, blob); a number keeps the leading
// bits of its value as a double, a text under BINARY or a blob its first seven bytes. A column
// with its own comparator, and a text under another collation, keep only the class (or nothing:
// all prefixes equal). Direction and NULL placement are folded in.
uint64_t sort_key_prefix(ValueRef v, const KeyInfo& info, bool has_comparator);

// The parts of sort_key_prefix, for callers that hold a key column's kind and bytes rather than a
// value; each gives the ascending prefix, directed_prefix then folds the direction in.

// The prefix of NULL, with the direction and NULL placement already applied.
inline uint64_t null_prefix(const KeyInfo& info) {
  if (info.nulls_order) return *info.nulls_order == NullsOrder::First ? 0 : UINT64_MAX;
  return info.sort_order == SortOrder::Desc ? UINT64_MAX : 0;
}

// A number's prefix: rounding an integer to a double never reverses an order, so integers and
// reals share one scale; -0.0 is equal to 0 and must not sort before it.
inline uint64_t number_prefix(double d) {
  if (d == 0) d = 0;
  uint64_t bits = std::bit_cast<uint64_t>(d);
  bits = (bits >> 63) != 0 ? ~bits : bits | (uint64_t(1) << 63);
  return (uint64_t(1) << 62) | (bits >> 2);
}

// A text's or blob's prefix: the class, then (when `ordered_bytes`, the bytes being in their sort
// order) the first seven bytes, big-endian, zero-padded when shorter.
inline uint64_t bytes_prefix(bool text, const uint8_t* p, size_t n, bool ordered_bytes) {
  uint64_t key = uint64_t(text ? 2 : 3) << 62;
  if (!ordered_bytes) return key;
  // The eighth byte, when loaded, is shifted out.
  if (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return key | (__builtin_bswap64(word) >> 8) << 6;
  }
  // Short texts (a code, a flag) byte by byte: no call for a copy of a few bytes.
  uint64_t be = 0;
  for (size_t i = 0; i < n; ++i) be |= uint64_t(p[i]) << (56 - 8 * i);
  return key | (be >> 8) << 6;
}

inline uint64_t directed_prefix(uint64_t key, const KeyInfo& info) {
  return info.sort_order == SortOrder::Desc ? ~key : key;
}

}  // namespace vantu::core
