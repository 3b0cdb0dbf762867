// The accumulator behind ANALYZE's per-index statistics: the entry count and, per key prefix, how
// many distinct values it took, fed one index entry at a time in key order. It travels between the
// internal functions stat_init, stat_push and stat_get as a blob: n, the entry count, then the n
// prefix counters, all as little-endian 64-bit integers. ANALYZE's scan keeps the blob in one
// register and counts each entry into it in place (stat_push_in_place), so a row costs no
// allocation and no copy of the state.
//
// Invariant: `distinct_prefixes` has exactly `column_count` entries.
// Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/types/value.hpp"

namespace vantu::core::functions {

struct StatAccum {
  uint64_t column_count = 0;
  uint64_t row_count = 0;
  // Entry j: distinct values seen of the key prefix of columns 0..j.
  std::vector<uint64_t> distinct_prefixes;

  explicit StatAccum(uint64_t columns = 0) : column_count(columns), distinct_prefixes(columns, 0) {}

  // One more entry whose first column differing from the previous entry is `changed_column`
  // (column_count or more: equal in every counted column).
  void push(uint64_t changed_column);
  // The stat text of sqlite_stat1 ("N a1 ... an"); empty when nothing was pushed.
  std::string get_stat1() const;
  std::vector<uint8_t> to_bytes() const;
  // None when the bytes are too short for the column count they claim.
  static std::optional<StatAccum> from_bytes(std::span<const uint8_t> bytes);
};

// The largest key-column count an accumulator is made for; stat_init refuses more.
inline constexpr uint64_t kMaxStatColumns = 1u << 16;

// stat_init(n): a new accumulator (n not an integer counts 0). A negative n or one above
// kMaxStatColumns is an error.
Result<Value> exec_stat_init(ValueRef columns);
// stat_push(acc, i): the accumulator after one more entry; NULL when acc is not one.
Value exec_stat_push(ValueRef accum, ValueRef changed_column);
// stat_push(acc, i) written over the accumulator's own bytes: what exec_stat_push would return,
// left in `accum` (bytes past the counters are kept). False, with `accum` untouched, when the
// bytes are not an accumulator.
bool stat_push_in_place(std::span<uint8_t> accum, ValueRef changed_column);
// stat_get(acc): the stat text; NULL when nothing was pushed or acc is not an accumulator.
Value exec_stat_get(ValueRef accum);

}  // namespace vantu::core::functions
