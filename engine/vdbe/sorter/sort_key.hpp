// Sort keys of the external sorter: the built-in per-column comparators (`SortComparatorType`,
// `make_sort_comparator`), the decoding of a record's key columns, and the key comparison every
// ordering decision of the sorter uses.
//
// Invariants:
//   1. A comparator describes the ascending order of its column; direction and NULL placement are
//      applied on top of its result by `compare_sort_keys`.
//   2. Comparators and KeyInfo lists are immutable once a sorter is opened; the sorter and its
//      records share them by reference count.
//   3. Key values are decoded once per record and point into that record's bytes.
// Pure functions and immutable data; safe to share between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/error.hpp"
#include "engine/types/compare.hpp"
#include "engine/types/value.hpp"

namespace vantu::core {

// The built-in comparators an instruction can name.
class SortComparatorType {
 public:
  enum class Kind : uint8_t { NumericLt = 0, StringReverse = 1, TestUintLt = 2, ArrayLt = 3 };
  constexpr SortComparatorType(Kind k) : kind_(k) {}  // NOLINT: implicit from the kind
  constexpr Kind kind() const { return kind_; }
  friend constexpr bool operator==(SortComparatorType, SortComparatorType) = default;

 private:
  Kind kind_;
};

// A per-column order replacing the value order; an error only when memory runs out.
using SortComparatorFn = std::function<Result<std::strong_ordering>(ValueRef, ValueRef)>;
using SortComparator = std::shared_ptr<const SortComparatorFn>;
using SortComparators = std::vector<std::optional<SortComparator>>;

// The comparator of a built-in variant; always succeeds.
Result<SortComparator> make_sort_comparator(SortComparatorType type);

// The order of two values under one key column: its comparator when it has one, else the
// collation for two texts, else the value order; then direction and NULL placement.
std::strong_ordering compare_sort_column(ValueRef a, ValueRef b, const KeyInfo& info, const SortComparator* cmp);

// The order of two decoded keys: the first differing column of the first min(|a|, |b|, |infos|)
// decides; no further tie-break.
std::strong_ordering compare_sort_keys(std::span<const ValueRef> a, std::span<const ValueRef> b,
                                       std::span<const KeyInfo> infos, const SortComparators& comparators);

// Decodes the first `count` columns of a record into `out`.
//   Corrupt "Invalid varint"                      empty record or bad header-size varint
//   Corrupt "Payload too small for indicated header size"
// A fault in the columns themselves (bad serial type, "Not enough columns in record", a value that
// does not decode) is returned as `column_error` when `lenient`, decoding stopping there; otherwise
// it is the result.
Result<void> decode_sort_key(std::span<const uint8_t> record, size_t count, std::vector<ValueRef>& out, bool lenient,
                             std::optional<NerthError>& column_error);

}  // namespace vantu::core
