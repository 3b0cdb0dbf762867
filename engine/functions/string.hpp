// repeat, lpad and rpad.
//
// Invariants:
//   1. Lengths of lpad and rpad count characters (UTF-8 sequences); repeat works on the bytes.
//   2. A result longer than the length limit is TooBig, found before anything is allocated for it.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>

#include "engine/error.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::functions::string {

inline constexpr size_t kMaxTextLength = 1000000000;

Result<Value> exec_repeat(const Value& text, const Value& count, size_t max_length = kMaxTextLength);
// lpad (left) and rpad; fill is absent for the two-argument forms.
Result<Value> pad(const Value& value, const Value& length, const Value* fill, bool left,
                  size_t max_length = kMaxTextLength);

}  // namespace vantu::core::functions::string
