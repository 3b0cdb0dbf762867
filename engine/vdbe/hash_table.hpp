// The in-memory hash table of a run: a set of keys for DISTINCT (insert_distinct answers whether
// a key was new). Keys are lists of values compared column by column under each column's
// collation, with two NULLs equal.
//
// Invariants:
//   1. Keys that compare equal hash equal: texts hash through their collation's folding (ASCII
//      case for NOCASE, trailing spaces for RTRIM; locale collations hash every text alike),
//      numbers by value (an integral float hashes as the integer).
//   2. The table owns copies of its keys; the caller's values are only borrowed.
// Owned by one program state; one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/collate.hpp"
#include "engine/types/value.hpp"

namespace vantu::core {

class HashTable {
 public:
  explicit HashTable(std::vector<CollationSeq> collations) : collations_(std::move(collations)) {}

  // Inserts the key when no equal key is present; true when it was new.
  Result<bool> insert_distinct(std::span<const ValueRef> key);
  void clear() { buckets_.clear(), size_ = 0; }
  size_t size() const { return size_; }

  uint64_t hash_key(std::span<const ValueRef> key) const;
  bool keys_equal(std::span<const Value> stored, std::span<const ValueRef> key) const;

 private:
  CollationSeq collation_at(size_t i) const { return i < collations_.size() ? collations_[i] : CollationSeq::Binary(); }

  std::vector<CollationSeq> collations_;
  std::unordered_map<uint64_t, std::vector<std::vector<Value>>> buckets_;
  size_t size_ = 0;
};

}  // namespace vantu::core
