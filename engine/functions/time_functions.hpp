// The time extension's SQL functions: 47 scalar functions over 13-byte time BLOBs, integer
// nanosecond durations and field names, each checking its own argument count and types.
//
// Errors are ExtensionError values carrying the functions' messages, or the code texts
// "Invalid Argument" (a wrong argument count) and "Error". Out-of-range results of the building
// functions and of truncation to a field are NULL. Pure functions apart from the clock read of
// time_now, time_since and time_until; any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "engine/error.hpp"
#include "engine/functions/time.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::time {

// The SQL names in registration order.
extern const std::array<std::string_view, 47> kFunctionNames;

// Calls the function of that name (none for a name that is not one of them). `now` stands in for the
// system clock when given.
std::optional<Result<Value>> call_function(std::string_view name, std::span<const Value> args,
                                           std::optional<Time> now = std::nullopt);

}  // namespace vantu::core::time
