// Array values and the array SQL functions. An array is a Blob holding one record with a column per
// element (the empty array is the single byte 01); nested arrays are elements that are array blobs.
// Arrays are also read from, and written as, a text form: {1,2,"a b",NULL}.
//
// Invariants:
//   1. An array result is always built with ImmutableRecord's writer, so it is a well-formed record.
//   2. The text reader never fails: text that breaks its rules is simply not an array; it accepts no
//      infinite or NaN element.
//   3. The SQL functions never fail on malformed or non-array arguments (they answer NULL, or 0 for
//      array_contains on a malformed blob); their only errors are wrong argument counts and
//      OutOfMemory.
//   4. Lengths at a dimension descend through first elements iteratively, to any depth.
// Pure functions of their arguments; they allocate their own results and run on any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/types/record.hpp"
#include "engine/types/value.hpp"

namespace vantu::core {

// The most elements an array column accepts.
inline constexpr size_t kMaxArrayElements = 100000;

// The array value (a Blob) of the elements; OutOfMemory is the only error.
Result<Value> values_to_record_blob(std::span<const Value> values);
Result<Value> values_to_record_blob(std::span<const ValueRef> values);

// The array of `count` registers from `start` of a register file (indexable; each element has
// get_value() giving a Value or ValueRef). The callers have checked that the run lies inside it.
template <class Regs>
Result<Value> make_array_from_registers(const Regs& regs, size_t start, size_t count) {
  ImmutableRecord rec = TRY(ImmutableRecord::from_registers(std::span(regs.data() + start, count), count));
  return Value::try_from_blob(rec.get_payload());
}

// The owned elements of an array blob: the header check's errors or the first body error.
Result<std::vector<Value>> array_values_from_blob(std::span<const uint8_t> blob);
// The elements of an array in text form, or none when the text is not one.
std::optional<std::vector<Value>> parse_text_array(std::string_view text);
// Whether a blob is a well-formed array record: the header check passes and every body decodes.
bool is_well_formed_array(std::span<const uint8_t> blob);
// The text form of an array blob. An array of arrays (every element NULL or an array value) is
// written nested ({{1,2},{3}}), as the text form reads it back.
Result<std::string> serialize_array_from_blob(std::span<const uint8_t> blob);
// Element by element by the total order of values; the shorter array first on a common prefix.
Result<std::strong_ordering> compare_arrays(std::span<const uint8_t> a, std::span<const uint8_t> b);

// The element list of a value: NULL gives the empty list, a number none, a blob its decoded elements
// (none when it does not decode), a text its parsed elements (none when it is not an array).
std::optional<std::vector<Value>> array_elements(ValueRef v);
inline std::optional<std::vector<Value>> array_elements(const Value& v) { return array_elements(v.as_ref()); }

// The number of elements (a blob's serial types are counted, bodies untouched), or none.
std::optional<int64_t> compute_array_length(ValueRef v);
inline std::optional<int64_t> compute_array_length(const Value& v) { return compute_array_length(v.as_ref()); }
// The number of elements at a dimension (1 is the array itself, 2 its first element, ...), or none.
std::optional<int64_t> compute_array_length_at_dim(ValueRef v, int64_t dim);
inline std::optional<int64_t> compute_array_length_at_dim(const Value& v, int64_t dim) {
  return compute_array_length_at_dim(v.as_ref(), dim);
}

// Whether bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// ---- SQL functions: each takes copies of its arguments and returns a new value ---------------------

Result<Value> exec_array_length(std::span<const Value> args);  // array_length(a [, d]), array_upper
Result<Value> exec_array_append(std::span<const Value> args);
Result<Value> exec_array_prepend(std::span<const Value> args);
Result<Value> exec_array_cat(std::span<const Value> args);
Result<Value> exec_array_remove(std::span<const Value> args);
Result<Value> exec_array_contains(std::span<const Value> args);
Result<Value> exec_array_position(std::span<const Value> args);
Result<Value> exec_array_slice(std::span<const Value> args);
Result<Value> exec_string_to_array(std::span<const Value> args);
Result<Value> exec_array_to_string(std::span<const Value> args);
Result<Value> exec_array_overlap(std::span<const Value> args);  // array_overlap, array_overlaps
Result<Value> exec_array_contains_all(std::span<const Value> args);

// The slice of elements from..to (1-based, inclusive, clamped), or NULL for a NULL or non-array.
Result<Value> array_slice(const Value& array, const Value& from, const Value& to);

}  // namespace vantu::core
