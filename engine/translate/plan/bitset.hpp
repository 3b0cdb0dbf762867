// Sets of small unsigned indexes for the planner: BitSet (table positions of a join, column
// positions a query reads, WHERE-term positions) and ColumnMask (column positions plus the rowid).
//
// Invariants:
//   1. Indexes 0-63 live in `inline_` and never allocate; index 64 + 64k + b is bit b of overflow
//      word k.
//   2. The overflow is either absent (empty vector, no capacity kept) or non-empty with a non-zero
//      last word, so two equal sets have identical words.
//   3. The rowid of a ColumnMask is named by ROWID_SENTINEL (all bits one) and never enters its
//      BitSet.
// Plain values owned by one compilation; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/error.hpp"

namespace vantu::core::plan {

class BitSet {
 public:
  BitSet() = default;

  // Adds index i; OutOfMemory when the overflow cannot grow (the set is then unchanged).
  Result<void> set(size_t i);
  // Removes index i (only that one).
  void clear(size_t i);
  bool get(size_t i) const;
  bool is_empty() const { return inline_ == 0 && overflow_.empty(); }
  // Adds every index of o.
  Result<void> union_with(const BitSet& o);
  bool intersects(const BitSet& o) const;
  bool contains_all_set_bits_of(const BitSet& o) const;
  // The smallest index, none for an empty set.
  std::optional<size_t> smallest() const;
  size_t count() const;

  // A copy (allocation failure aborts).
  BitSet try_clone() const { return *this; }
  // A set of the given indexes; OutOfMemory on the first failed allocation.
  template <class Range>
  static Result<BitSet> try_from_iter(const Range& r) {
    BitSet s;
    for (size_t i : r) TRY(s.set(i));
    return s;
  }

  class Iter {
   public:
    Iter(const BitSet* set, bool end);
    size_t operator*() const { return value_; }
    Iter& operator++();
    bool operator==(const Iter& o) const { return done_ == o.done_ && (done_ || value_ == o.value_); }

   private:
    void advance();
    const BitSet* set_;
    uint64_t bits_ = 0;   // the bits of the current word not yet returned
    size_t next_word_ = 0;  // 0: inline_, k + 1: overflow word k
    size_t value_ = 0;
    bool done_ = false;
  };
  Iter begin() const { return Iter(this, false); }
  Iter end() const { return Iter(this, true); }
  // The indexes in ascending order.
  std::vector<size_t> to_vec() const;

  bool equivalent(const BitSet& o) const { return *this == o; }
  bool operator==(const BitSet& o) const { return inline_ == o.inline_ && overflow_ == o.overflow_; }
  size_t hash() const;

  uint64_t inline_word() const { return inline_; }
  const std::vector<uint64_t>& overflow_words() const { return overflow_; }

 private:
  friend class ColumnMask;
  Result<void> grow_to(size_t words);
  void trim();

  uint64_t inline_ = 0;
  std::vector<uint64_t> overflow_;
};

class ColumnMask {
 public:
  static constexpr size_t ROWID_SENTINEL = static_cast<size_t>(-1);

  ColumnMask() = default;
  // Adds a column position or the rowid sentinel.
  Result<void> set(size_t i);
  bool get(size_t i) const { return i == ROWID_SENTINEL ? has_rowid_sentinel : bitset.get(i); }
  bool is_empty() const { return bitset.is_empty() && !has_rowid_sentinel; }
  // Removes every column (and the rowid) of o.
  ColumnMask& operator-=(const ColumnMask& o);
  void sub_assign(const ColumnMask& o) { *this -= o; }
  ColumnMask clone() const { return *this; }
  ColumnMask try_clone() const { return *this; }
  template <class Range>
  static Result<ColumnMask> try_from_iter(const Range& r) {
    ColumnMask m;
    for (size_t i : r) TRY(m.set(i));
    return m;
  }
  // Ascending column positions, then the rowid sentinel when present.
  std::vector<size_t> to_vec() const;
  bool operator==(const ColumnMask&) const = default;

  BitSet bitset;
  bool has_rowid_sentinel = false;
};

}  // namespace vantu::core::plan

template <>
struct std::hash<vantu::core::plan::BitSet> {
  size_t operator()(const vantu::core::plan::BitSet& s) const { return s.hash(); }
};
