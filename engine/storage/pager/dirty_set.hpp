// The set of a pager's dirty page numbers, visited in ascending order (the order of the commit's
// frames).
//
// Most transactions change a handful of pages: up to kInline numbers sit in a sorted array inside
// the set, and only a larger set moves into a compressed bitmap. Emptying the set gives the
// bitmap's storage back, so a small commit allocates nothing for its set, before or after a large one.
//
// Invariants:
//   1. While `large_` is unset, `small_[0, count_)` holds the numbers in strictly ascending order
//      and the bitmap is empty.
//   2. Once `large_` is set the bitmap holds every number, until `clear`; `count_` is unused.
// Guarded by the pager's lock; not thread-safe by itself.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include <roaring/roaring.hh>

namespace vantu::core::storage::pager {

class DirtyPageSet {
 public:
  static constexpr size_t kInline = 16;

  void add(uint32_t n) {
    if (large_) {
      bitmap_.add(n);
      return;
    }
    uint32_t* const end = small_.data() + count_;
    uint32_t* at = std::lower_bound(small_.data(), end, n);
    if (at != end && *at == n) return;
    if (count_ == kInline) {
      // One past the array: every number moves into the bitmap.
      bitmap_.addMany(count_, small_.data());
      bitmap_.add(n);
      large_ = true;
      return;
    }
    std::copy_backward(at, end, end + 1);
    *at = n;
    ++count_;
  }

  void remove(uint32_t n) {
    if (large_) {
      bitmap_.remove(n);
      return;
    }
    uint32_t* const end = small_.data() + count_;
    uint32_t* at = std::lower_bound(small_.data(), end, n);
    if (at == end || *at != n) return;
    std::copy(at + 1, end, at);
    --count_;
  }

  bool contains(uint32_t n) const {
    if (large_) return bitmap_.contains(n);
    const uint32_t* const end = small_.data() + count_;
    const uint32_t* at = std::lower_bound(small_.data(), end, n);
    return at != end && *at == n;
  }

  bool is_empty() const { return large_ ? bitmap_.isEmpty() : count_ == 0; }
  size_t cardinality() const { return large_ ? size_t(bitmap_.cardinality()) : count_; }

  // Writes the numbers in ascending order to `out`, which has room for cardinality() of them.
  void to_array(uint32_t* out) const {
    if (large_) bitmap_.toUint32Array(out);
    else std::copy(small_.data(), small_.data() + count_, out);
  }

  // Calls f(n) for each number in ascending order; f must not change the set.
  template <class F>
  void for_each(F&& f) const {
    if (large_) {
      for (uint32_t n : bitmap_) f(n);
      return;
    }
    for (size_t i = 0; i < count_; ++i) f(small_[i]);
  }

  void clear() {
    if (large_) {
      bitmap_ = Roaring();
      large_ = false;
    }
    count_ = 0;
  }

 private:
  std::array<uint32_t, kInline> small_;
  size_t count_ = 0;
  bool large_ = false;
  Roaring bitmap_;
};

}  // namespace vantu::core::storage::pager
