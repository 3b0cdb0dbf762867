// Key descriptions and record comparison: the order of index keys (`KeyInfo`, `IndexInfo`), the
// comparison of a stored record with an unpacked key (`RecordCompare` with its Int, String and
// Generic strategies), of value sequences, of two stored records and of single values; and the small
// types that describe a seek (`SeekOp`, `SeekKey`, `SeekResult`).
//
// Invariants:
//   1. NULL is the smallest value before the sort order is applied; a key column's nulls order is
//      carried but never consulted here.
//   2. Texts compare under the key column's collation only against texts; every other pair follows
//      the total order of values.
//   3. The Int and String strategies give exactly the answer of the generic comparison; they only
//      avoid decoding the first column.
//   4. Nothing allocates except the text of an error; a malformed record is a Corrupt error.
// IndexInfo is immutable once built and may be shared between threads; comparisons are pure.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/collate.hpp"
#include "engine/types/value.hpp"
#include "parser/ast/resolve.hpp"

namespace vantu::core {

class ImmutableRecord;
class ValueIterator;
namespace schema {
struct Index;
struct BTreeTable;
}

using parser::ast::NullsOrder;
using parser::ast::SortOrder;

struct KeyInfo {
  SortOrder sort_order = SortOrder::Asc;
  CollationSeq collation = CollationSeq::Binary();
  std::optional<NullsOrder> nulls_order;

  // KeyInfo { sort_order: Asc, collation: Binary, nulls_order: None }
  std::string debug_string() const;
  friend bool operator==(const KeyInfo&, const KeyInfo&) = default;
};

struct IndexInfo {
  std::vector<KeyInfo> key_info;
  bool has_rowid = false;
  size_t num_cols = 0;
  bool is_unique = false;

  // One KeyInfo per index column (Binary when the column names no collation), then one ascending
  // Binary KeyInfo for the rowid when the index has one.
  static IndexInfo new_from_index(const schema::Index& index);
  // The key of a WITHOUT ROWID table: its primary-key columns in key order, each with its column's
  // collation and the key's sort order; the record holds every column.
  static IndexInfo new_from_without_rowid_table(const schema::BTreeTable& table);

  std::string debug_string() const;
};

// Order of two texts under a collation.
inline std::strong_ordering compare_text(CollationSeq coll, std::string_view a, std::string_view b) {
  if (coll.kind() == CollationSeq::Kind::Binary) return compare_binary(a, b);
  return coll.compare_strings(a, b);
}

// Two values: texts by the collation, everything else by the total order of values.
inline std::strong_ordering compare_immutable_single(ValueRef a, ValueRef b, CollationSeq coll) {
  if (a.is_text() && b.is_text()) return compare_text(coll, a.as_text(), b.as_text());
  return ValueRef::cmp(a, b);
}

inline std::strong_ordering apply_sort_order(std::strong_ordering o, SortOrder order) {
  return order == SortOrder::Desc ? 0 <=> o : o;
}

class RecordCompare {
 public:
  enum class Kind : uint8_t { Int, String, Generic };
  constexpr RecordCompare(Kind k) : kind_(k) {}  // NOLINT: implicit from the kind
  constexpr Kind kind() const { return kind_; }
  // "Int", "String" or "Generic".
  const char* debug_name() const;

  // Compares the stored record `payload` with the unpacked `key` under `info`; `tie_break` is the
  // answer when every compared column is equal. Int and String always start at the first column.
  Result<std::strong_ordering> compare(std::span<const uint8_t> payload, std::span<const ValueRef> key,
                                       const IndexInfo& info, size_t skip, std::strong_ordering tie_break) const;

  friend constexpr bool operator==(RecordCompare a, RecordCompare b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

// The strategy for a key: Int for an integer first value, String for a text first value under
// Binary, else Generic; always Generic for an empty key or more than 13 key columns.
RecordCompare choose_record_compare(std::span<const ValueRef> key, const IndexInfo& info);

// Where a record's first value starts, its serial type in `*serial_type`, read in place when the
// header size and that serial type take at most two bytes and the header lies within the `n`
// bytes; 0 whenever it cannot tell (the full decoder then runs and reports what is wrong).
[[gnu::always_inline]] inline size_t first_value_in_place(const uint8_t* payload, size_t n, size_t* serial_type) {
  if (n < 3) return 0;
  const uint8_t h = payload[0];
  size_t st = payload[1];
  if (h >= 0x80) return 0;
  if (st >= 0x80) {
    if (payload[2] >= 0x80 || h < 3) return 0;
    st = (st & 0x7F) << 7 | payload[2];
  } else if (h < 2) {
    return 0;
  }
  if (h > n) return 0;
  *serial_type = st;
  return h;
}

// Binary order of the text `a` (`len` bytes) against `b` (`b_len` bytes): bytes, then length; 8
// bytes at a time.
[[gnu::always_inline]] inline int compare_binary_text(const uint8_t* a, size_t len, const uint8_t* b, size_t b_len) {
  size_t m = len < b_len ? len : b_len;
  for (; m >= 8; m -= 8, a += 8, b += 8) {
    uint64_t x, y;
    __builtin_memcpy(&x, a, 8);
    __builtin_memcpy(&y, b, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; m > 0; --m, ++a, ++b)
    if (*a != *b) return *a < *b ? -1 : 1;
  return len == b_len ? 0 : len < b_len ? -1 : 1;
}

// The first column of a key held for the step of the Int and String strategies that a binary
// search repeats most: deciding the order of a stored record from its first column alone, read in
// place, without a call or an error path. `decide` answers -1 or 1 (sort order applied) when the
// first columns differ, and 0 whenever it cannot tell: equal first columns, a first column of
// another type, a header or serial type longer than two bytes, a body too short (the full
// comparison then runs and reports it). Its answers are those of RecordCompare::compare.
class FirstColumnKey {
 public:
  FirstColumnKey() = default;  // decides nothing
  // The key's first value under the strategy `strategy` chose for it (Generic decides nothing).
  FirstColumnKey(RecordCompare strategy, std::span<const ValueRef> key, const IndexInfo& info);

  [[gnu::always_inline]] int decide(const uint8_t* payload, size_t n) const {
    if (kind_ == Kind::None) return 0;
    size_t st = 0;
    const size_t body = first_value_in_place(payload, n, &st);
    if (body == 0) return 0;
    int c;
    if (kind_ == Kind::Text) {
      if (st < 13 || (st & 1) == 0) return 0;
      const size_t len = (st - 13) >> 1;
      if (len > n - body) return 0;
      c = compare_bytes(payload + body, len);
      if (c == 0) return 0;
    } else {
      if (st < 1 || st > 9 || st == 7) return 0;
      int64_t v;
      if (st == 8 || st == 9) {
        v = int64_t(st) - 8;
      } else {
        static constexpr uint8_t kSizes[7] = {0, 1, 2, 3, 4, 6, 8};
        const size_t w = kSizes[st];
        if (w > n - body) return 0;
        const uint8_t* p = payload + body;
        uint64_t u = p[0] & 0x80 ? ~uint64_t(0) : 0;
        for (size_t i = 0; i < w; ++i) u = u << 8 | p[i];
        v = int64_t(u);
      }
      if (v == int_) return 0;
      c = v < int_ ? -1 : 1;
    }
    return desc_ ? -c : c;
  }

 private:
  enum class Kind : uint8_t { None, Int, Text };
  // Binary order of the stored text against the key's: bytes, then length; 8 bytes at a time.
  int compare_bytes(const uint8_t* a, size_t len) const { return compare_binary_text(a, len, text_, text_len_); }

  Kind kind_ = Kind::None;
  bool desc_ = false;
  int64_t int_ = 0;
  const uint8_t* text_ = nullptr;
  size_t text_len_ = 0;
};

// The stored record against the key, column by column from `skip` on, decoding lazily.
Result<std::strong_ordering> compare_records_generic(std::span<const uint8_t> payload, std::span<const ValueRef> key,
                                                     std::span<const KeyInfo> key_info, size_t skip,
                                                     std::strong_ordering tie_break);

// Two value sequences, each at least as long as `key_info` (a shorter one is a programming error).
std::strong_ordering compare_immutable(std::span<const ValueRef> left, std::span<const ValueRef> right,
                                       std::span<const KeyInfo> key_info);
// Two stored records through their column iterators; equal as soon as either runs out of columns.
Result<std::strong_ordering> compare_immutable_iter(ValueIterator& left, ValueIterator& right,
                                                    std::span<const KeyInfo> key_info);
// Two stored records over the columns of `key_info`, both read in place: integers and binary texts
// and blobs are compared without building values, every other pair decodes and compares as
// compare_immutable_single does. Equal as soon as either runs out of columns. The answers and
// errors are those of compare_immutable_iter over the two records' iterators.
Result<std::strong_ordering> compare_stored_records(std::span<const uint8_t> left, std::span<const uint8_t> right,
                                                    std::span<const KeyInfo> key_info);

// ---- Seeks ----------------------------------------------------------------------------------------

struct SeekOp {
  enum class Kind : uint8_t { GE, GT, LE, LT };
  Kind kind;
  bool eq_only = false;  // GE and LE only

  static constexpr SeekOp GE(bool eq_only) { return {Kind::GE, eq_only}; }
  static constexpr SeekOp GT() { return {Kind::GT, false}; }
  static constexpr SeekOp LE(bool eq_only) { return {Kind::LE, eq_only}; }
  static constexpr SeekOp LT() { return {Kind::LT, false}; }
  // GE { eq_only: true }, GT, LE { eq_only: false }, LT
  std::string debug_string() const;
  friend constexpr bool operator==(SeekOp, SeekOp) = default;
};

// The target of a seek: a rowid in a table B-tree or a key record in an index B-tree (borrowed).
struct SeekKey {
  enum class Kind : uint8_t { TableRowId, IndexKey };
  Kind kind;
  int64_t rowid = 0;
  const ImmutableRecord* record = nullptr;

  static SeekKey TableRowId(int64_t id) { return {Kind::TableRowId, id, nullptr}; }
  static SeekKey IndexKey(const ImmutableRecord& r) { return {Kind::IndexKey, 0, &r}; }
};

enum class SeekResult : uint8_t { Found, NotFound, TryAdvance };
const char* seek_result_name(SeekResult r);

}  // namespace vantu::core
