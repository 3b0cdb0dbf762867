// Short constructors for values in the bytecode machine's and the array functions' tests:
// I(5), F(2.5), T("x"), B({1, 2}), N(), and A({I(1), I(2)}) for an array blob.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/types/value.hpp"
#include "engine/vdbe/array.hpp"

namespace vantu::core::test_values {

using Bytes = std::vector<uint8_t>;

inline Value I(int64_t i) { return Value::integer(i); }
inline Value F(double d) { return Value::from_f64(d); }
inline Value T(std::string_view s) { return Value::from_text(s); }
inline Value B(Bytes b) { return Value::from_blob(b); }
inline Value N() { return Value::null(); }
inline Value A(std::vector<Value> elems) { return values_to_record_blob(std::span<const Value>(elems)).value(); }

}  // namespace vantu::core::test_values
