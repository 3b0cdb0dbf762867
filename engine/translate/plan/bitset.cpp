// BitSet and ColumnMask operations; the overflow grows by doubling (at least 4 words) and is
// released as soon as its last bit is cleared.
#include "engine/translate/plan/bitset.hpp"

#include <bit>
#include <new>

namespace vantu::core::plan {

Result<void> BitSet::grow_to(size_t words) {
  if (overflow_.size() >= words) return {};
  try {
    if (overflow_.capacity() < words) {
      size_t cap = std::max({overflow_.capacity() * 2, words, size_t{4}});
      overflow_.reserve(cap);
    }
    overflow_.resize(words, 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(NerthError::OutOfMemory());
  }
  return {};
}

void BitSet::trim() {
  while (!overflow_.empty() && overflow_.back() == 0) overflow_.pop_back();
  if (overflow_.empty()) std::vector<uint64_t>().swap(overflow_);
}

Result<void> BitSet::set(size_t i) {
  if (i < 64) {
    inline_ |= uint64_t{1} << i;
    return {};
  }
  size_t w = (i - 64) / 64;
  TRY(grow_to(w + 1));
  overflow_[w] |= uint64_t{1} << (i % 64);
  return {};
}

void BitSet::clear(size_t i) {
  if (i < 64) {
    inline_ &= ~(uint64_t{1} << i);
    return;
  }
  size_t w = (i - 64) / 64;
  if (w < overflow_.size()) overflow_[w] &= ~(uint64_t{1} << (i % 64));
  trim();
}

bool BitSet::get(size_t i) const {
  if (i < 64) return (inline_ >> i) & 1;
  size_t w = (i - 64) / 64;
  return w < overflow_.size() && ((overflow_[w] >> (i % 64)) & 1);
}

Result<void> BitSet::union_with(const BitSet& o) {
  inline_ |= o.inline_;
  if (o.overflow_.empty()) return {};
  TRY(grow_to(o.overflow_.size()));
  for (size_t k = 0; k < o.overflow_.size(); ++k) overflow_[k] |= o.overflow_[k];
  return {};
}

bool BitSet::intersects(const BitSet& o) const {
  if (inline_ & o.inline_) return true;
  size_t n = std::min(overflow_.size(), o.overflow_.size());
  for (size_t k = 0; k < n; ++k)
    if (overflow_[k] & o.overflow_[k]) return true;
  return false;
}

bool BitSet::contains_all_set_bits_of(const BitSet& o) const {
  if (o.inline_ & ~inline_) return false;
  if (o.overflow_.empty()) return true;
  if (overflow_.empty() || o.overflow_.size() > overflow_.size()) return false;
  for (size_t k = 0; k < o.overflow_.size(); ++k)
    if (o.overflow_[k] & ~overflow_[k]) return false;
  return true;
}

std::optional<size_t> BitSet::smallest() const {
  auto it = begin();
  if (it == end()) return std::nullopt;
  return *it;
}

size_t BitSet::count() const {
  size_t n = std::popcount(inline_);
  for (auto w : overflow_) n += std::popcount(w);
  return n;
}

std::vector<size_t> BitSet::to_vec() const {
  std::vector<size_t> out;
  for (size_t i : *this) out.push_back(i);
  return out;
}

size_t BitSet::hash() const {
  size_t h = std::hash<uint64_t>{}(inline_);
  for (auto w : overflow_) h = h * 1000003u ^ std::hash<uint64_t>{}(w);
  return h;
}

BitSet::Iter::Iter(const BitSet* set, bool end) : set_(set), done_(end) {
  if (!end) advance();
}

void BitSet::Iter::advance() {
  while (bits_ == 0) {
    if (next_word_ == 0) {
      bits_ = set_->inline_;
    } else if (next_word_ - 1 < set_->overflow_.size()) {
      bits_ = set_->overflow_[next_word_ - 1];
    } else {
      done_ = true;
      return;
    }
    ++next_word_;
  }
  size_t word = next_word_ - 1;
  value_ = 64 * word + static_cast<size_t>(std::countr_zero(bits_));
  bits_ &= bits_ - 1;
}

BitSet::Iter& BitSet::Iter::operator++() {
  advance();
  return *this;
}

Result<void> ColumnMask::set(size_t i) {
  if (i == ROWID_SENTINEL) {
    has_rowid_sentinel = true;
    return {};
  }
  return bitset.set(i);
}

ColumnMask& ColumnMask::operator-=(const ColumnMask& o) {
  bitset.inline_ &= ~o.bitset.inline_;
  size_t n = std::min(bitset.overflow_.size(), o.bitset.overflow_.size());
  for (size_t k = 0; k < n; ++k) bitset.overflow_[k] &= ~o.bitset.overflow_[k];
  bitset.trim();
  if (o.has_rowid_sentinel) has_rowid_sentinel = false;
  return *this;
}

std::vector<size_t> ColumnMask::to_vec() const {
  auto v = bitset.to_vec();
  if (has_rowid_sentinel) v.push_back(ROWID_SENTINEL);
  return v;
}

}  // namespace vantu::core::plan
