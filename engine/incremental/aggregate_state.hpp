// The per-group state of an incremental view's aggregate operator: the aggregate function
// descriptor (`AggregateFunction`), the running accumulators of one group (`AggregateState`), their
// two encodings (a flat value list, and a record blob that also carries the group key) and the
// group's final values. Also the SQL key form of values shared by group keys, DISTINCT values and
// join keys.
//
// Arithmetic follows SQL, not a float-only model:
//   - SUM of integers is exact (a 128-bit running sum) and fails with the engine's integer
//     overflow error when the final sum leaves 64 bits; any input that is not an exact integer
//     (a real, a non-integer text, a BLOB) makes SUM real, as TOTAL always is.
//   - NULLs are skipped by every aggregate but COUNT(*); SUM and AVG of no values are NULL,
//     TOTAL 0.0, COUNT(col) 0.
//   - Infinite inputs are counted apart from the finite running sum, so removing them restores a
//     finite sum; +inf and -inf together give NULL (a NaN sum is never stored).
//   - Group keys, DISTINCT values and join keys compare as SQL compares values: an integral real
//     that fits 64 bits is the integer (1 and 1.0 are one key); a JSON text is its plain text.
//
// Invariants:
//   1. Encoding then decoding a state gives the same state, `distinct_value_weights` excepted.
//   2. The encodings never hold NaN.
// Pure values: any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/incremental/dbsp.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::incremental {

// The value as SQL compares it in keys: an integral real within 64 bits becomes that integer, a
// JSON text a plain text; anything else unchanged.
Value sql_key_value(const Value& v);

// One aggregate function of a view's SELECT list.
struct AggregateFunction {
  // Codes of the value-list encoding in brackets.
  enum class Kind : uint8_t {
    Count,          // [0] COUNT(*)
    CountDistinct,  // [5] COUNT(DISTINCT column)
    Sum,            // [1] SUM(column)
    SumDistinct,    // [6] SUM(DISTINCT column)
    Avg,            // [2] AVG(column)
    AvgDistinct,    // [7] AVG(DISTINCT column)
    Min,            // [3] MIN(column)
    Max,            // [4] MAX(column)
    CountColumn,    // [8] COUNT(column): the non-NULL values
    Total,          // [9] TOTAL(column)
    TotalDistinct,  // [10] TOTAL(DISTINCT column)
  };
  Kind kind = Kind::Count;
  size_t column = 0;  // the input column; unused by Count

  static AggregateFunction count() { return {Kind::Count, 0}; }
  static AggregateFunction of(Kind k, size_t column) { return {k, column}; }

  int64_t code() const;
  bool has_column() const { return kind != Kind::Count; }
  bool is_distinct() const {
    return kind == Kind::CountDistinct || kind == Kind::SumDistinct || kind == Kind::AvgDistinct ||
           kind == Kind::TotalDistinct;
  }
  bool is_min_max() const { return kind == Kind::Min || kind == Kind::Max; }
  // Sum(2), Count, CountDistinct(0), ...
  std::string debug_string() const;
  // The descriptor: the code, then the column index for all but Count.
  std::vector<Value> to_values() const;
  // Reads a descriptor at `pos` and moves `pos` past it.
  static Result<AggregateFunction> from_values(std::span<const Value> values, size_t& pos);

  friend bool operator==(const AggregateFunction&, const AggregateFunction&) = default;
};

// The running sum behind SUM, TOTAL, AVG and COUNT(column) of one column (or of its DISTINCT
// values). Weighted: a change of weight w counts its value w times.
struct ColumnSum {
  int64_t count = 0;       // non-NULL values
  int64_t approx = 0;      // values that are not exact integers
  __int128 int_sum = 0;    // exact sum of the exact integers
  double real_sum = 0.0;   // compensated sum of the finite other values
  double real_comp = 0.0;  // its compensation term
  int64_t pos_inf = 0;     // +inf values
  int64_t neg_inf = 0;     // -inf values
  // Compensated sum of the finite values of magnitude kBigReal and above, scaled by 2^-kBigShift,
  // and its compensation term. Kept apart, neither sum can overflow however many values come, so
  // a sum that went past the real range comes back once its values go.
  double big_sum = 0.0;
  double big_comp = 0.0;
  static constexpr int kBigShift = 128;
  static constexpr double kBigReal = 0x1p960;

  // Adds the value `weight` times (NULL does nothing). IntegerOverflow when the exact sum leaves
  // 128 bits or a count leaves 64.
  Result<void> add(const Value& v, int64_t weight);
  // SQL's SUM: NULL without values; integer when all values are exact integers (IntegerOverflow
  // when the sum leaves 64 bits); else real, NULL for a NaN.
  Result<Value> sum() const;
  // SQL's TOTAL: always real, 0.0 without values, NULL for a NaN.
  Value total() const;
  // SQL's AVG: NULL without values, else the real sum over the count.
  Value avg() const;

  friend bool operator==(const ColumnSum&, const ColumnSum&) = default;

 private:
  double real_value() const;
};

// The accumulators of one group.
struct AggregateState {
  int64_t count = 0;                                 // sum of the weights of the group's rows
  std::unordered_map<size_t, ColumnSum> sums;        // SUM, TOTAL, AVG, COUNT(column) per column
  std::unordered_map<size_t, Value> mins;            // current MIN per column; absent: none
  std::unordered_map<size_t, Value> maxs;            // current MAX per column; absent: none
  std::unordered_map<size_t, ColumnSum> distinct_sums;  // over the distinct values present
  // Stored weight of each distinct value, keyed by (column, row of the column index and the key
  // form of the value); filled from storage, never encoded.
  std::map<std::pair<size_t, std::array<uint8_t, 16>>, int64_t> distinct_value_weights;
  // Per group key column: the weight of the group's rows whose key value there is a whole real
  // (1.0 groups with 1). The group shows that column as a real when every row has it so, as an
  // integer when none does. Empty when no row ever had one.
  std::vector<int64_t> key_real;

  // count, number of functions, then per function its descriptor and its state values.
  std::vector<Value> to_value_vector(std::span<const AggregateFunction> functions) const;
  static Result<AggregateState> from_value_vector(std::span<const Value> values);
  // The running sum `f` reads (the empty one when there is none yet); null for COUNT(*), MIN and MAX.
  const ColumnSum* running_sum(const AggregateFunction& f) const;
  // The record [number of key values, key values..., value-list encoding].
  Result<std::vector<uint8_t>> to_blob(std::span<const AggregateFunction> functions,
                                       std::span<const Value> group_key) const;
  // The state and the group key values.
  static Result<std::pair<AggregateState, std::vector<Value>>> from_blob(std::span<const uint8_t> blob);
  // One final value per function, in order: the values after the group key in the output row.
  Result<std::vector<Value>> to_values(std::span<const AggregateFunction> functions) const;

  // Applies one input row of weight w to the non-DISTINCT, non-MIN/MAX accumulators: `count` and
  // each column of `sums` once per row.
  Result<void> apply_row(std::span<const Value> row, int64_t w, std::span<const AggregateFunction> functions);
  // A DISTINCT value of `column` became present (+1) or absent (-1).
  Result<void> apply_distinct_transition(size_t column, const Value& v, int64_t direction);

  friend bool operator==(const AggregateState& a, const AggregateState& b) {
    return a.count == b.count && a.sums == b.sums && a.mins == b.mins && a.maxs == b.maxs &&
           a.distinct_sums == b.distinct_sums;
  }
  std::string debug_string() const;
};

// The text that identifies a group: the debug forms of the key forms of its values, joined by ",".
std::string group_key_to_string(std::span<const Value> key);
// The 16-byte hash of a group key text (16 zero bytes for an empty key list).
Hash128 group_zset_hash(std::string_view key_text, bool has_group_by);
// The output row id of a group: 0 without GROUP BY, else bytes 8..15 of its hash, big-endian.
int64_t group_output_rowid(const Hash128& zset_hash, bool has_group_by);
// The hash of a DISTINCT value row: row id the column index, the key form of the value.
Hash128 distinct_value_hash(const Value& v, size_t column);

}  // namespace vantu::core::incremental
