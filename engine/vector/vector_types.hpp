// The vector value: a BLOB whose bytes follow one of five element layouts, read in place
// (`parse_vector`) and written back (`vector_serialize`), with typed views over the elements.
//
// Invariants of every Vector returned by this module:
//   1. Exactly one of `owned` and `refer` is present; it holds the data without the BLOB's trailer.
//   2. The data starts at an address aligned to its element width: a borrowed range that is not
//      aligned (a user's BLOB can sit anywhere) is copied into an owned buffer when it is read.
//   3. The data length matches the type and `dims` (4 or 8 bytes per dense element, 8 per sparse
//      entry, ceil(dims / 8) bit bytes, align4(dims) + 8 bytes for Float8).
//   4. Sparse vectors have dims <= 2^32 - 1 and every stored index below dims.
//   5. No operation allocates more than kMaxVectorBytes for one result, whatever dims a BLOB claims.
// Pure values; any thread. A borrowing vector must not outlive the value it was read from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::vector {

enum class VectorType : uint8_t { Float32Dense = 0, Float64Dense = 1, Float32Sparse = 2, Float1Bit = 3, Float8 = 4 };

// "Float32Dense", ...
const char* vector_type_name(VectorType t);

// The longest BLOB or text the engine holds; no vector operation builds a larger buffer.
inline constexpr uint64_t kMaxVectorBytes = 1'000'000'000;

inline constexpr uint64_t align4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

// A borrowed view of a sparse vector's data: values then indices, both of length n.
struct VectorSparse {
  std::span<const uint32_t> idx;
  std::span<const float> values;
};

struct F8Data {
  std::span<const uint8_t> quantized;
  float scale;
  float shift;
};

class Vector {
 public:
  VectorType vector_type = VectorType::Float32Dense;
  uint64_t dims = 0;
  std::optional<std::vector<uint8_t>> owned;
  std::optional<std::span<const uint8_t>> refer;

  // The data bytes (owned or borrowed); asserts invariant 1.
  std::span<const uint8_t> data() const;

  // Step 1 of reading a BLOB: its type, data length and (for Float1Bit and Float8) dims.
  struct Shape {
    VectorType type;
    uint64_t data_len;
    int64_t dims;
  };
  static Result<Shape> vector_type_of(std::span<const uint8_t> blob);
  // Step 2: checks the data against the type and builds the vector (exactly one source given).
  static Result<Vector> from_data_with_dims(VectorType type, std::optional<std::vector<uint8_t>> owned,
                                            std::optional<std::span<const uint8_t>> refer, int64_t dims);
  // A whole BLOB held in an owned buffer; the trailer is dropped.
  static Result<Vector> from_vec(std::vector<uint8_t> blob);
  // A whole BLOB, borrowed (copied only when misaligned).
  static Result<Vector> from_blob(std::span<const uint8_t> blob);

  static Vector from_f32(std::vector<float> v);
  static Vector from_f64(std::vector<double> v);
  static Vector from_f8(uint64_t dims, std::span<const uint8_t> q, float scale, float shift);
  static Vector from_f32_sparse(uint64_t dims, std::span<const float> values, std::span<const uint32_t> indices);
  static Vector from_1bit(uint64_t dims, std::vector<uint8_t> bits);

  std::span<const float> as_f32_slice() const;
  std::span<const double> as_f64_slice() const;
  VectorSparse as_f32_sparse() const;
  F8Data as_f8_data() const;
};

// A SQL value as a vector: text through vector_from_text with `type` (Float32Dense when absent);
// a BLOB by its own trailer (borrowing the value's bytes); NULL and numbers: "Invalid vector type".
Result<Vector> parse_vector(const Value& value, std::optional<VectorType> type);

// The BLOB of a vector; a result longer than kMaxVectorBytes is TooBig.
Result<Value> vector_serialize(Vector v);
// The same bytes, for callers that want them without a Value.
Result<std::vector<uint8_t>> vector_serialize_bytes(const Vector& v);

// ---- Text form and conversion -------------------------------------------------------------

Result<Vector> vector_from_text(VectorType type, std::string_view text);
// "[1,2.5,-0]"; TooBig when the text could exceed kMaxVectorBytes.
Result<std::string> vector_to_text(const Vector& v);
// Returned unchanged (no copy) when already of `target`.
Result<Vector> vector_convert(Vector v, VectorType target);

namespace operations::slice {
Result<Vector> vector_slice(const Vector& v, uint64_t start, uint64_t end);
}
namespace operations::concat {
Result<Vector> vector_concat(const Vector& a, const Vector& b);
}

}  // namespace vantu::core::vector
