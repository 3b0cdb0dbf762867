// The ordered-set aggregates mode() and percentile_cont()/percentile_disc() WITHIN GROUP (ORDER BY x):
// every non-NULL value of the group is collected in the accumulator and ordered only when a result
// is asked for, under the collation in force at the group's last step.
//
// Payload (ordinary values, so the aggregate opcodes keep it):
//   mode:        [collation code, count, v...]
//   percentiles: [collation code, count, fraction, v...]
// Collation code: 0 unset (also a custom collation), 1 binary (also no collation), 2 nocase,
// 3 rtrim, 4 + id a locale collation.
//
// Invariants:
//   1. NULLs are never collected; the count equals the number of values after the header.
//   2. Results are computed on a sorted copy: a final never changes the payload, so a running value
//      can be read and the group continued.
//   3. Sorting is stable: among values that compare equal the first stepped stays first.
// Pure functions over the values they are given; any thread.
#pragma once

#include <compare>
#include <optional>
#include <span>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/collate.hpp"
#include "engine/types/value.hpp"

namespace vantu::core {

enum class OrderedSetKind : uint8_t { Mode, PercentileCont, PercentileDisc };

// The code a collation is kept as in a payload slot, and back.
int64_t collation_code(const std::optional<CollationSeq>& coll);
CollationSeq collation_from_code(const Value& slot);

// Texts under the collation; any other pair by the engine's value order.
std::strong_ordering ordered_set_compare(const Value& a, const Value& b, CollationSeq coll);
// The most frequent value (the first in order among equally frequent ones); NULL when empty.
Value ordered_set_mode(std::span<const Value> values, CollationSeq coll);
// Linear interpolation between the numbers (texts and BLOBs skipped); NULL without numbers or for NaN.
Value ordered_set_percentile_cont(std::span<const Value> values, double fraction);
// The value at the fraction's position in order, of whatever kind; NULL when empty.
Value ordered_set_percentile_disc(std::span<const Value> values, double fraction, CollationSeq coll);
// The numbers among the values (integers as floats), in order.
std::vector<double> collect_ordered_set_numbers(std::span<const Value> values);

std::vector<Value> ordered_set_initial_payload(OrderedSetKind k);
// One row: the collation code and fraction are refreshed, a non-NULL value collected.
void ordered_set_step(OrderedSetKind k, std::vector<Value>& payload, const Value& value, const Value& fraction,
                      const std::optional<CollationSeq>& coll);
// The group's result (NULL for an empty group); an inconsistent payload is an InternalError.
Result<Value> ordered_set_final(OrderedSetKind k, const std::vector<Value>* payload);

}  // namespace vantu::core
