// The per-record prefix of a sort key: a 64-bit summary of the first key column that the sorter
// compares before it compares values.
//
// Invariant: a value that sorts before another under a KeyInfo never has a larger prefix, and
// equal values have equal prefixes. So two different prefixes decide a comparison on their own;
// equal prefixes decide nothing and the values must be compared.
// Pure function; safe to call from any thread.
#pragma once

#include <cstdint>

#include "engine/types/compare.hpp"
#include "engine/types/value.hpp"

namespace vantu::core {

// The top two bits are the storage class (NULL, number, text, blob); a number keeps the leading
// bits of its value as a double, a text under BINARY or a blob its first seven bytes. A column
// with its own comparator, and a text under another collation, keep only the class (or nothing:
// all prefixes equal). Direction and NULL placement are folded in.
uint64_t sort_key_prefix(ValueRef v, const KeyInfo& info, bool has_comparator);

}  // namespace vantu::core
