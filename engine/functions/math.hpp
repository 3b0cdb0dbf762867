// gcd and lcm of two integers.
//
// Invariants:
//   1. No input traps: the smallest integer is reduced before Euclid's algorithm divides by it, and
//      the smallest integer with -1 is never divided (gcd gives 1, lcm overflows).
//   2. A result whose magnitude is 2^63 or more is IntegerOverflow, never a wrapped number.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/error.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::functions::math {

// An integer argument: an integer, a finite float toward zero (saturating), or a text that is wholly an
// optional sign and ASCII digits fitting 64 bits. Anything else gives none.
std::optional<int64_t> value_as_i64(const Value& v);

// Integer, NULL for arguments that are not integers, or IntegerOverflow.
Result<Value> exec_gcd(const Value& a, const Value& b);
Result<Value> exec_lcm(const Value& a, const Value& b);

}  // namespace vantu::core::functions::math
