// The per-statement JSON cache: the last four conversions of JSON document arguments to JSONB,
// keyed by the argument value, so that a document repeated from row to row is parsed once.
//
// Invariants:
//   1. Keys match only values of the same kind with the same exact bits: the integer 1 and the real
//      1.0 are different keys (they convert to different JSON numbers), as are 0.0 and -0.0; texts
//      also match on their subtype.
//   2. A lookup hands out a copy of the cached bytes, which the caller may edit freely; a reader
//      may instead borrow the bytes themselves until the cell's next use.
//   3. A full cache evicts its least recently used slot; hits and inserts both count as uses.
//   4. A nested use of the same cell is a programming error (fatal assertion).
//   5. The bytes an insert replaces are kept as the spare buffer, which the next conversion parses
//      into, so that a statement whose every row brings a new document allocates nothing for it.
//   6. The path cache holds the strict paths of the last PathCache::kSlots path texts parsed,
//      keyed by the exact text: a path's parse depends on its text alone, so a hit answers what a
//      new parse would. A text that fails to parse is never kept.
// Owned by one running statement; used by one thread at a time, no locking.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/assert.hpp"
#include "engine/json/jsonb.hpp"
#include "engine/json/path.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::json::cache {

// True when two argument values are the same cache key (kind, exact bits, bytes, subtype).
bool same_key(ValueRef a, ValueRef b);

class JsonCache {
 public:
  static constexpr size_t kSlots = 4;
  // A copy of the slot's bytes for the key, refreshing its stamp, or none.
  std::optional<Jsonb> lookup(ValueRef key);
  void insert(ValueRef key, const Jsonb& value);
  // The slot's bytes for the key, refreshing its stamp, or none; valid until the next insert.
  const Jsonb* find(ValueRef key);
  // Stores `value` for the key and answers the slot's bytes.
  const Jsonb& insert_owned(ValueRef key, Jsonb&& value);
  void clear() { used_ = 0; counter_ = 0; }
  size_t used() const { return used_; }
  // The memory of the bytes the last insert replaced (empty), for the next conversion to fill.
  std::vector<uint8_t> take_spare() { return std::move(spare_); }

 private:
  struct Slot { Value key; Jsonb value; };
  std::array<Slot, kSlots> entries_{};
  std::vector<uint8_t> spare_;
  std::array<uint64_t, kSlots> age_{};
  size_t used_ = 0;
  uint64_t counter_ = 0;
};

// The parsed strict paths of the statement's path texts (invariant 6): a call site whose path is
// a constant parses it once, and a few call sites with different paths do not evict each other.
class PathCache {
 public:
  static constexpr size_t kSlots = 8;
  // The strict path `text` names, from the cache or parsed now (and kept); null where the text
  // names no path.
  Result<const path::JsonPath*> strict(std::string_view text);

 private:
  struct Slot {
    std::string text;
    path::JsonPath path;
  };
  std::array<std::optional<Slot>, kSlots> slots_{};
  size_t next_ = 0;  // the slot the next parse replaces, round robin
};

class JsonCacheCell {
 public:
  // The cached conversion of `key`, or the converter's result (stored on success).
  template <class Converter>
  Result<Jsonb> get_or_insert_with(ValueRef key, Converter&& convert) {
    VANTU_ASSERT(!accessed_, "assertion failed: !self.accessed.get()");
    accessed_ = true;
    if (!inner_) inner_.emplace();
    if (auto hit = inner_->lookup(key)) {
      accessed_ = false;
      return std::move(*hit);
    }
    Result<Jsonb> r = convert(key);
    if (r) inner_->insert(key, *r);
    accessed_ = false;
    return r;
  }
  // As get_or_insert_with, without a copy: the cached bytes themselves, to be read before the
  // cell's next use.
  template <class Converter>
  Result<const Jsonb*> get_or_insert_ref(ValueRef key, Converter&& convert) {
    VANTU_ASSERT(!accessed_, "assertion failed: !self.accessed.get()");
    if (!inner_) inner_.emplace();
    if (const Jsonb* hit = inner_->find(key)) return hit;
    accessed_ = true;
    Result<Jsonb> r = [&] {
      if constexpr (std::is_invocable_v<Converter, ValueRef, std::vector<uint8_t>>) return convert(key, inner_->take_spare());
      else return convert(key);
    }();
    accessed_ = false;
    if (!r) return std::unexpected(std::move(r).error());
    return &inner_->insert_owned(key, std::move(*r));
  }
  void clear() {
    VANTU_ASSERT(!accessed_, "assertion failed: !self.accessed.get()");
    if (inner_) inner_->clear();
  }
  // Conversions done so far, for tests: the number of filled slots.
  size_t used() const { return inner_ ? inner_->used() : 0; }
  // The statement's parsed path texts; kept apart from the documents, so reading a path never
  // counts as a use of the document slots.
  PathCache& paths() { return paths_; }

 private:
  std::optional<JsonCache> inner_;
  PathCache paths_;
  bool accessed_ = false;
};

}  // namespace vantu::core::json::cache

namespace vantu::core::json {
using cache::JsonCache;
using cache::JsonCacheCell;
using cache::PathCache;
}  // namespace vantu::core::json
