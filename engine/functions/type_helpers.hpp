// The SQL functions the built-in custom types name in their ENCODE, DECODE and OPERATOR clauses:
// boolean_to_int and int_to_boolean (boolean), validate_ipaddr (inet), numeric_encode,
// numeric_decode and the numeric operators (numeric, an exact decimal stored as a blob), and the
// test_uint functions of a test type (an unsigned 64-bit integer kept as decimal text).
//
// Each body checks its argument count first ("expected N argument(s), got M"): the compiler lets
// any count through. Errors of the test_uint functions are internal errors; those of the others
// are constraint errors, so that a bad value written to a typed column stops the statement.
// Pure functions; any thread.
#pragma once

#include <span>
#include <string_view>

#include "engine/error.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::type_helpers {

using Body = Result<Value> (*)(std::span<const Value> args);

// The body of the helper called `name`, if there is one.
Body find(std::string_view name);

}  // namespace vantu::core::type_helpers
