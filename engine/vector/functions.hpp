// The vector SQL functions as plain handlers over argument values, and the table through which the
// function instruction dispatches them (`VectorFunc`, `call_vector_function`).
//
// Each handler takes the arguments in order (possibly the wrong number of them) and returns the
// result value or the error that stops the statement. No handler turns NULL into NULL: a NULL vector
// argument is "Invalid vector type"; only an undefined distance gives a NULL result.
// Stateless; any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "engine/error.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::vector {

enum class VectorFunc : uint8_t {
  Vector, Vector32, Vector32Sparse, Vector64, Vector8, Vector1Bit, VectorExtract, VectorDistanceCos,
  VectorDistanceL2, VectorDistanceJaccard, VectorDistanceDot, VectorConcat, VectorSlice,
};
inline constexpr int kVectorFuncCount = 13;

// "vector", "vector32", ... (the SQL name).
const char* vector_func_name(VectorFunc f);
// "Vector", "Vector32", ... (the variant name).
const char* vector_func_debug_name(VectorFunc f);
// The argument count the compiler requires.
int vector_func_arity(VectorFunc f);
// The function of a SQL name (ASCII case folded), if it is one.
std::optional<VectorFunc> vector_func_from_name(std::string_view name);
// Every vector function is deterministic.
inline constexpr bool vector_func_is_deterministic(VectorFunc) { return true; }

Result<Value> vector32(std::span<const Value> args);
Result<Value> vector64(std::span<const Value> args);
Result<Value> vector32_sparse(std::span<const Value> args);
Result<Value> vector8(std::span<const Value> args);
Result<Value> vector1bit(std::span<const Value> args);
Result<Value> vector_extract(std::span<const Value> args);
Result<Value> vector_concat(std::span<const Value> args);
Result<Value> vector_slice(std::span<const Value> args);
Result<Value> vector_distance_cos(std::span<const Value> args);
Result<Value> vector_distance_l2(std::span<const Value> args);
Result<Value> vector_distance_dot(std::span<const Value> args);
Result<Value> vector_distance_jaccard(std::span<const Value> args);

// The function instruction's vector arm: the handler of `f` over the argument registers' values.
Result<Value> call_vector_function(VectorFunc f, std::span<const Value> args);

}  // namespace vantu::core::vector
