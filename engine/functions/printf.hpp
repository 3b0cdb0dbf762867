// The body of the SQL functions printf and format: C-style formatting of SQL values with the
// thousands-separator, ordinal, SQL-quoting and alternate-float extensions, and the helpers it is
// built from.
//
// Invariants:
//   1. Widths and precisions count bytes; with the "!" flag they count characters.
//   2. A result longer than the length limit is the TooBig error ("string or blob too big"); widths and
//      precisions are capped at 1000000, so no step allocates more than that beyond the result so far.
//   3. Float digits come from an exact double-double scaling, identical on every host.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::functions::printf {

// The largest text or blob a function may return, in bytes.
inline constexpr size_t kMaxTextLength = 1000000000;

// The text, or NULL; TooBig for a result longer than max_length bytes (the connection's length limit).
Result<Value> exec_printf(std::span<const Value> args, size_t max_length = kMaxTextLength);

// Decimal digits of x > 0 and the position of the decimal point: x = 0.d1d2... x 10^point.
struct FpDigits {
  std::string digits;
  int point = 0;
};
// round: significant digits to keep, or when <= 0 minus the fraction digits to keep; limit: the most
// significant digits generated (16, or 26 for the "!" flag).
FpDigits fp_decode(double x, int round, int limit);

int64_t coerce_to_i64(const Value& v);
std::string coerce_to_string(const Value& v);
std::string insert_commas(std::string_view digits);
std::string escape_control_chars(std::string_view text);

}  // namespace vantu::core::functions::printf
