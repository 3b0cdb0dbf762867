// Vector SQL function handlers: argument checks, reading vectors from values, and turning results
// into values. The vector work itself is in vector_types.cpp and operations/.
#include "engine/vector/functions.hpp"

#include <cmath>

#include "engine/util/ascii.hpp"
#include "engine/vector/operations/distance.hpp"
#include "engine/vector/vector_types.hpp"

namespace vantu::core::vector {

namespace {

struct FuncInfo {
  const char* sql;
  const char* debug;
  int arity;
};

constexpr FuncInfo kFuncs[kVectorFuncCount] = {
    {"vector", "Vector", 1},
    {"vector32", "Vector32", 1},
    {"vector32_sparse", "Vector32Sparse", 1},
    {"vector64", "Vector64", 1},
    {"vector8", "Vector8", 1},
    {"vector1bit", "Vector1Bit", 1},
    {"vector_extract", "VectorExtract", 1},
    {"vector_distance_cos", "VectorDistanceCos", 2},
    {"vector_distance_l2", "VectorDistanceL2", 2},
    {"vector_distance_jaccard", "VectorDistanceJaccard", 2},
    {"vector_distance_dot", "VectorDistanceDot", 2},
    {"vector_concat", "VectorConcat", 2},
    {"vector_slice", "VectorSlice", 3},
};

Result<Value> convert_to(std::span<const Value> args, VectorType target, const char* count_message) {
  if (args.size() != 1) return make_error(NerthError::ConversionError(count_message));
  Vector v = TRY(parse_vector(args[0], target));
  v = TRY(vector_convert(std::move(v), target));
  return vector_serialize(std::move(v));
}

template <class Op>
Result<Value> distance(std::span<const Value> args, const char* count_message, Op op) {
  if (args.size() != 2) return make_error(NerthError::ConversionError(count_message));
  Vector a = TRY(parse_vector(args[0], std::nullopt));
  Vector b = TRY(parse_vector(args[1], std::nullopt));
  const double d = TRY(op(a, b));
  return Value::from_f64(d);  // NaN (an undefined distance) is NULL
}

}  // namespace

const char* vector_func_name(VectorFunc f) { return kFuncs[int(f)].sql; }
const char* vector_func_debug_name(VectorFunc f) { return kFuncs[int(f)].debug; }
int vector_func_arity(VectorFunc f) { return kFuncs[int(f)].arity; }

std::optional<VectorFunc> vector_func_from_name(std::string_view name) {
  for (int i = 0; i < kVectorFuncCount; ++i) {
    if (eq_ignore_ascii_case(kFuncs[i].sql, name)) return VectorFunc(i);
  }
  return std::nullopt;
}

Result<Value> vector32(std::span<const Value> args) {
  return convert_to(args, VectorType::Float32Dense, "vector32 requires exactly one argument");
}
Result<Value> vector64(std::span<const Value> args) {
  return convert_to(args, VectorType::Float64Dense, "vector64 requires exactly one argument");
}
Result<Value> vector32_sparse(std::span<const Value> args) {
  return convert_to(args, VectorType::Float32Sparse, "vector32_sparse requires exactly one argument");
}
Result<Value> vector8(std::span<const Value> args) {
  return convert_to(args, VectorType::Float8, "vector8 requires exactly one argument");
}
Result<Value> vector1bit(std::span<const Value> args) {
  return convert_to(args, VectorType::Float1Bit, "vector1bit requires exactly one argument");
}

Result<Value> vector_extract(std::span<const Value> args) {
  if (args.size() != 1) return make_error(NerthError::ConversionError("vector_extract requires exactly one argument"));
  if (!args[0].is_blob()) return make_error(NerthError::ConversionError("Expected blob value"));
  if (args[0].as_blob().empty()) return Value::from_text("[]");
  Vector v = TRY(Vector::from_blob(args[0].as_blob()));
  std::string text = TRY(vector_to_text(v));
  return Value::try_from_text(text);
}

Result<Value> vector_concat(std::span<const Value> args) {
  if (args.size() != 2) return make_error(NerthError::InvalidArgument("concat requires exactly two arguments"));
  Vector a = TRY(parse_vector(args[0], std::nullopt));
  Vector b = TRY(parse_vector(args[1], std::nullopt));
  return vector_serialize(TRY(operations::concat::vector_concat(a, b)));
}

Result<Value> vector_slice(std::span<const Value> args) {
  if (args.size() != 3) return make_error(NerthError::InvalidArgument("vector_slice requires exactly three arguments"));
  Vector v = TRY(parse_vector(args[0], std::nullopt));
  if (!args[1].is_integer()) return make_error(NerthError::InvalidArgument("start index must be an integer"));
  if (!args[2].is_integer()) return make_error(NerthError::InvalidArgument("end_index must be an integer"));
  const int64_t start = args[1].as_integer(), end = args[2].as_integer();
  if (start < 0 || end < 0)
    return make_error(NerthError::InvalidArgument("start index and end_index must be non-negative"));
  return vector_serialize(TRY(operations::slice::vector_slice(v, uint64_t(start), uint64_t(end))));
}

Result<Value> vector_distance_cos(std::span<const Value> args) {
  return distance(args, "vector_distance_cos requires exactly two arguments", operations::distance_cos::vector_distance_cos);
}
Result<Value> vector_distance_l2(std::span<const Value> args) {
  return distance(args, "distance_l2 requires exactly two arguments", operations::distance_l2::vector_distance_l2);
}
Result<Value> vector_distance_dot(std::span<const Value> args) {
  return distance(args, "distance_dot requires exactly two arguments", operations::distance_dot::vector_distance_dot);
}
Result<Value> vector_distance_jaccard(std::span<const Value> args) {
  return distance(args, "distance_jaccard requires exactly two arguments", operations::jaccard::vector_distance_jaccard);
}

Result<Value> call_vector_function(VectorFunc f, std::span<const Value> args) {
  switch (f) {
    case VectorFunc::Vector:
    case VectorFunc::Vector32: return vector32(args);
    case VectorFunc::Vector32Sparse: return vector32_sparse(args);
    case VectorFunc::Vector64: return vector64(args);
    case VectorFunc::Vector8: return vector8(args);
    case VectorFunc::Vector1Bit: return vector1bit(args);
    case VectorFunc::VectorExtract: return vector_extract(args);
    case VectorFunc::VectorDistanceCos: return vector_distance_cos(args);
    case VectorFunc::VectorDistanceL2: return vector_distance_l2(args);
    case VectorFunc::VectorDistanceJaccard: return vector_distance_jaccard(args);
    case VectorFunc::VectorDistanceDot: return vector_distance_dot(args);
    case VectorFunc::VectorConcat: return vector_concat(args);
    case VectorFunc::VectorSlice: return vector_slice(args);
  }
  return make_error(NerthError::InternalError("unknown vector function"));
}

}  // namespace vantu::core::vector
