// The median, percentile and standard-deviation aggregates: median(x), percentile(x, p) with p
// from 0 to 100, percentile_cont(x, f) and percentile_disc(x, f) with f from 0 to 1, and the sample
// standard deviation stddev(x).
//
// State lives in an accumulator payload of engine values, so that the aggregate opcodes keep it:
//   median:      [v...]
//   percentiles: [percentile of the group or NULL, first error text or NULL, v...]
//   stddev:      [count, mean, sum of squared deviations]
// Every float is kept as its 64-bit pattern in an integer value, so NaN and -0.0 survive.
//
// Invariants:
//   1. A value counts when it is an integer, a REAL or a text that parses completely as a float
//      (inf, infinity and NaN included); anything else is skipped without error.
//   2. A percentile group reports only its first error, and only when it accepted a row.
//   3. Finals read the payload without changing it, so a window may read them again.
// Pure functions over the payload they are given; any thread.
#pragma once

#include <optional>
#include <vector>

#include "engine/error.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::percentile {

enum class Kind : uint8_t { Median, Percentile, PercentileCont, PercentileDisc, StdDev };

// The number a value counts as, if any.
std::optional<double> numeric_value(const Value& v);
// The payload an accumulator starts with.
std::vector<Value> initial_payload(Kind k);
// Folds one row in; `fraction` is the second argument of the percentile functions.
void step(Kind k, std::vector<Value>& payload, const Value& value, const Value& fraction);
// The group's result (NULL for an empty group or a NaN); a remembered percentile error is an
// ExtensionError carrying its message.
Result<Value> finalize(Kind k, const std::vector<Value>* payload);

}  // namespace vantu::core::percentile
