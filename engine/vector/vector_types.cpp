// Vector values and their BLOB layout: reading a BLOB's trailer, checking the data against the
// type, the element views, and writing a vector back as a BLOB.
//
// Layouts (L = BLOB length; little-endian numbers):
//   even L           Float32Dense, no trailer
//   ... 01           Float32Dense;  ... 02 Float64Dense
//   v.. i.. dims 09  Float32Sparse: n f32 values, n u32 indices, u32 dims
//   bits [00] s 03   Float1Bit: ceil(dims/8) bytes, a zero byte when that count is even, the spare-bit
//                    count s = 8 (L - 1) - dims
//   q.. pad scale shift 00 p 04   Float8: dims bytes, zeros to align4(dims), two f32, pad count p
// Input BLOBs are never trusted: every length, dimension count and sparse index is checked before a
// view is handed out, and a borrowed range that is not aligned for its elements is copied.
#include "engine/vector/vector_types.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "engine/assert.hpp"

namespace vantu::core::vector {

const char* vector_type_name(VectorType t) {
  switch (t) {
    case VectorType::Float32Dense: return "Float32Dense";
    case VectorType::Float64Dense: return "Float64Dense";
    case VectorType::Float32Sparse: return "Float32Sparse";
    case VectorType::Float1Bit: return "Float1Bit";
    case VectorType::Float8: return "Float8";
  }
  return "?";
}

namespace {

size_t element_alignment(VectorType t) {
  switch (t) {
    case VectorType::Float64Dense: return 8;
    case VectorType::Float32Dense:
    case VectorType::Float32Sparse:
    case VectorType::Float8: return 4;
    case VectorType::Float1Bit: return 1;
  }
  return 8;
}

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

float read_f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

template <class T>
void append(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.insert(out.end(), b, b + sizeof(T));
}

}  // namespace

std::span<const uint8_t> Vector::data() const {
  VANTU_ASSERT(owned.has_value() != refer.has_value(), "Vector invariant: exactly one of owned or refer must be Some");
  if (owned) return {owned->data(), owned->size()};
  return *refer;
}

Result<Vector::Shape> Vector::vector_type_of(std::span<const uint8_t> blob) {
  const uint64_t L = blob.size();
  if (L % 2 == 0) return Shape{VectorType::Float32Dense, L, 0};
  const uint8_t tag = blob[L - 1];
  switch (tag) {
    case 1: return Shape{VectorType::Float32Dense, L - 1, 0};
    case 2: return Shape{VectorType::Float64Dense, L - 1, 0};
    case 9: return Shape{VectorType::Float32Sparse, L - 1, 0};
    case 3: {
      if (L == 1) return make_error(NerthError::ConversionError("float1bit vector blob length must be even and non-empty"));
      const int64_t dims = int64_t(8 * (L - 1)) - int64_t(blob[L - 2]);
      const uint64_t n = dims > 0 ? (uint64_t(dims) + 7) / 8 : 0;
      return Shape{VectorType::Float1Bit, n, dims};
    }
    case 4: {
      if (L < 3)
        return make_error(NerthError::ConversionError("float8 vector blob must have even length >= 2 (excluding type byte)"));
      const int64_t dims = int64_t(L) - int64_t(blob[L - 2]) - 11;
      return Shape{VectorType::Float8, L - 3, dims};
    }
    case 5:
    case 6: return make_error(NerthError::ConversionError("unsupported vector type from Quorel"));
    default: return make_error(NerthError::ConversionError(fmt::format("unknown vector type: {}", tag)));
  }
}

Result<Vector> Vector::from_data_with_dims(VectorType type, std::optional<std::vector<uint8_t>> owned,
                                           std::optional<std::span<const uint8_t>> refer, int64_t dims_in) {
  if (!owned && !refer) return make_error(NerthError::InternalError("Vector must have either owned or refer data"));
  if (owned && refer) return make_error(NerthError::InternalError("Vector must have either owned or refer data"));
  std::span<const uint8_t> data = owned ? std::span<const uint8_t>(*owned) : *refer;
  const uint64_t n = data.size();
  uint64_t dims = 0;
  switch (type) {
    case VectorType::Float32Dense:
      if (n % 4 != 0) return make_error(NerthError::InvalidArgument(fmt::format("f32 dense vector unexpected data length: {}", n)));
      dims = n / 4;
      break;
    case VectorType::Float64Dense:
      if (n % 8 != 0) return make_error(NerthError::InvalidArgument(fmt::format("f64 dense vector unexpected data length: {}", n)));
      dims = n / 8;
      break;
    case VectorType::Float32Sparse: {
      if (n == 0 || n % 8 != 4)
        return make_error(NerthError::InvalidArgument(fmt::format("f32 sparse vector unexpected data length: {}", n)));
      dims = read_u32(data.data() + n - 4);
      data = data.first(n - 4);
      // Every stored index must name a dimension: an index at or past dims would make expansion and
      // the index method write outside their buffers.
      const uint64_t entries = data.size() / 8;
      for (uint64_t k = 0; k < entries; ++k) {
        const uint32_t idx = read_u32(data.data() + 4 * entries + 4 * k);
        if (idx >= dims)
          return make_error(NerthError::InvalidArgument(
              fmt::format("f32 sparse vector index {} out of range for {} dims", idx, dims)));
      }
      break;
    }
    case VectorType::Float1Bit: {
      const uint64_t expected = dims_in > 0 ? (uint64_t(dims_in) + 7) / 8 : 0;
      if (dims_in <= 0 || n != expected)
        return make_error(NerthError::InvalidArgument(
            fmt::format("f1bit vector data length mismatch: got {} expected {} for {} dims", n, expected, dims_in)));
      dims = uint64_t(dims_in);
      break;
    }
    case VectorType::Float8: {
      if (n < 8) return make_error(NerthError::InvalidArgument(fmt::format("f8 vector data too short: {}", n)));
      // The pad count comes from the BLOB; one larger than the data allows would give a negative count.
      if (dims_in < 0)
        return make_error(NerthError::InvalidArgument(
            fmt::format("f8 vector pad count too large: {} data bytes give {} dims", n, dims_in)));
      const uint64_t expected = align4(uint64_t(dims_in)) + 8;
      if (dims_in == 0 || n != expected)
        return make_error(NerthError::InvalidArgument(
            fmt::format("f8 vector data length mismatch: got {} expected {} for {} dims", n, expected, dims_in)));
      dims = uint64_t(dims_in);
      break;
    }
  }
  Vector v;
  v.vector_type = type;
  v.dims = dims;
  if (owned) {
    owned->resize(data.size());
    v.owned = std::move(owned);
  } else if (reinterpret_cast<uintptr_t>(data.data()) % element_alignment(type) != 0) {
    v.owned = std::vector<uint8_t>(data.begin(), data.end());
  } else {
    v.refer = data;
  }
  return v;
}

Result<Vector> Vector::from_vec(std::vector<uint8_t> blob) {
  Shape s = TRY(vector_type_of(blob));
  blob.resize(s.data_len);
  return from_data_with_dims(s.type, std::move(blob), std::nullopt, s.dims);
}

Result<Vector> Vector::from_blob(std::span<const uint8_t> blob) {
  Shape s = TRY(vector_type_of(blob));
  return from_data_with_dims(s.type, std::nullopt, blob.first(s.data_len), s.dims);
}

Vector Vector::from_f32(std::vector<float> v) {
  Vector r;
  r.vector_type = VectorType::Float32Dense;
  r.dims = v.size();
  r.owned.emplace(v.size() * 4);
  if (!v.empty()) std::memcpy(r.owned->data(), v.data(), v.size() * 4);
  return r;
}

Vector Vector::from_f64(std::vector<double> v) {
  Vector r;
  r.vector_type = VectorType::Float64Dense;
  r.dims = v.size();
  r.owned.emplace(v.size() * 8);
  if (!v.empty()) std::memcpy(r.owned->data(), v.data(), v.size() * 8);
  return r;
}

Vector Vector::from_f8(uint64_t dims, std::span<const uint8_t> q, float scale, float shift) {
  Vector r;
  r.vector_type = VectorType::Float8;
  r.dims = dims;
  r.owned.emplace(align4(dims) + 8, uint8_t(0));
  if (!q.empty()) std::memcpy(r.owned->data(), q.data(), q.size());
  std::memcpy(r.owned->data() + align4(dims), &scale, 4);
  std::memcpy(r.owned->data() + align4(dims) + 4, &shift, 4);
  return r;
}

Vector Vector::from_f32_sparse(uint64_t dims, std::span<const float> values, std::span<const uint32_t> indices) {
  Vector r;
  r.vector_type = VectorType::Float32Sparse;
  r.dims = dims;
  r.owned.emplace(values.size() * 8);
  if (!values.empty()) {
    std::memcpy(r.owned->data(), values.data(), values.size() * 4);
    std::memcpy(r.owned->data() + values.size() * 4, indices.data(), indices.size() * 4);
  }
  return r;
}

Vector Vector::from_1bit(uint64_t dims, std::vector<uint8_t> bits) {
  Vector r;
  r.vector_type = VectorType::Float1Bit;
  r.dims = dims;
  r.owned = std::move(bits);
  return r;
}

std::span<const float> Vector::as_f32_slice() const {
  if (dims == 0) return {};
  auto d = data();
  VANTU_ASSERT(d.size() == dims * 4, "data length must equal dims * size_of::<f32>()");
  VANTU_ASSERT(reinterpret_cast<uintptr_t>(d.data()) % 4 == 0, "data pointer must be aligned to {} bytes for f32 access", 4);
  return {reinterpret_cast<const float*>(d.data()), dims};
}

std::span<const double> Vector::as_f64_slice() const {
  if (dims == 0) return {};
  auto d = data();
  VANTU_ASSERT(d.size() == dims * 8, "data length must equal dims * size_of::<f64>()");
  VANTU_ASSERT(reinterpret_cast<uintptr_t>(d.data()) % 8 == 0, "data pointer must be aligned to {} bytes for f64 access", 8);
  return {reinterpret_cast<const double*>(d.data()), dims};
}

VectorSparse Vector::as_f32_sparse() const {
  auto d = data();
  const size_t n = d.size() / 8;
  if (n == 0) return {};
  VANTU_ASSERT(reinterpret_cast<uintptr_t>(d.data()) % 4 == 0, "data pointer must be aligned to {} bytes for f32 access", 4);
  return {{reinterpret_cast<const uint32_t*>(d.data() + 4 * n), n}, {reinterpret_cast<const float*>(d.data()), n}};
}

F8Data Vector::as_f8_data() const {
  auto d = data();
  VANTU_ASSERT(d.size() == align4(dims) + 8, "f8 data length must equal align4(dims) + 8");
  return {d.first(dims), read_f32(d.data() + align4(dims)), read_f32(d.data() + align4(dims) + 4)};
}

Result<Vector> parse_vector(const Value& value, std::optional<VectorType> type) {
  if (value.is_text()) return vector_from_text(type.value_or(VectorType::Float32Dense), value.as_text());
  if (value.is_blob()) return Vector::from_blob(value.as_blob());
  return make_error(NerthError::ConversionError("Invalid vector type"));
}

Result<std::vector<uint8_t>> vector_serialize_bytes(const Vector& v) {
  auto d = v.data();
  uint64_t total = d.size();
  switch (v.vector_type) {
    case VectorType::Float32Dense: break;
    case VectorType::Float64Dense: total += 1; break;
    case VectorType::Float32Sparse: total += 5; break;
    case VectorType::Float1Bit: total += (d.size() % 2 == 0) ? 3 : 2; break;
    case VectorType::Float8: total += 3; break;
  }
  if (total > kMaxVectorBytes) return make_error(NerthError::TooBig());
  std::vector<uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), d.begin(), d.end());
  switch (v.vector_type) {
    case VectorType::Float32Dense: break;
    case VectorType::Float64Dense: out.push_back(2); break;
    case VectorType::Float32Sparse:
      VANTU_ASSERT(v.dims <= UINT32_MAX, "sparse vector dims must fit 32 bits");
      append(out, uint32_t(v.dims));
      out.push_back(9);
      break;
    case VectorType::Float1Bit: {
      if (d.size() % 2 == 0) out.push_back(0);
      const uint64_t spare = 8 * (out.size() + 1) - v.dims;
      VANTU_ASSERT(spare < 256, "spare-bit count must fit a byte");
      out.push_back(uint8_t(spare));
      out.push_back(3);
      break;
    }
    case VectorType::Float8:
      out.push_back(0);
      out.push_back(uint8_t(align4(v.dims) - v.dims));
      out.push_back(4);
      break;
  }
  return out;
}

Result<Value> vector_serialize(Vector v) {
  auto bytes = TRY(vector_serialize_bytes(v));
  return Value::try_from_blob(bytes);
}

}  // namespace vantu::core::vector
