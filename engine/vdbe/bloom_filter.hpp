// The Bloom filter of a cursor's keys: FilterAdd records each key a build loop stores, and Filter
// skips a lookup whose key was certainly never added. A key that was added is never reported
// absent; an absent key is reported present only by chance (about 1 in 100 at 1024 keys, more
// beyond, the filter never grows).
//
// Keys hash by value: an integer that converts to a double and back unchanged hashes like that
// double, -0.0 like 0.0, texts byte for byte (no collation, so texts equal only under NOCASE or
// RTRIM differ), blobs by length and bytes; NULLs feed nothing. Hashes stay inside the running
// statement.
// Owned by one program state; one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/types/value.hpp"

namespace vantu::core {

class BloomFilter {
 public:
  BloomFilter();

  // A NULL sets no bit; `count` grows either way.
  void insert_value(ValueRef v);
  // The values hashed together (NULLs feed nothing).
  void insert_values(std::span<const ValueRef> vs);
  // False for NULL (or a key holding one); else whether all the key's bits are set.
  bool contains_value(ValueRef v) const;
  bool contains_values(std::span<const ValueRef> vs) const;

  uint64_t count() const { return count_; }
  size_t bit_count() const { return bits_.size() * 64; }
  unsigned probes() const { return k_; }

  static uint64_t hash_value(ValueRef v);
  static uint64_t hash_values(std::span<const ValueRef> vs);

 private:
  void set(uint64_t h);
  bool test(uint64_t h) const;

  std::vector<uint64_t> bits_;
  unsigned k_ = 1;
  uint64_t count_ = 0;
};

}  // namespace vantu::core
