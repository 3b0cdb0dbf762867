// Exact decimal conversion of engine values, the common entry of the places that compare or compute
// with values as exact decimals.
//
//   Integer: exactly that integer.
//   Float:   the shortest digits that read back as the same double (0.1 is 0.1, not the binary
//            expansion); an infinity is "invalid numeric value: <its text>".
//   Text:    parsed as a decimal ("[-+]digits[.digits][e[-+]digits]", exponents bounded by the decimal
//            type); anything else is "invalid numeric value: \"<text>\"".
//   BLOB:    the stored form of the numeric type, with that reader's errors.
//   NULL:    "cannot convert to numeric: \"\"".
// Every failure is a Constraint error (the BLOB reader's own otherwise); the value is never changed.
// Pure; any thread.
#pragma once

#include "engine/error.hpp"
#include "engine/numeric/decimal.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::functions {

Result<Decimal> value_to_bigdecimal(ValueRef v);

}  // namespace vantu::core::functions
