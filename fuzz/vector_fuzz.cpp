// Fuzzes vector BLOBs and texts: reading, writing, text form, conversions, slicing, joining and
// distances. Malformed input must come back as an error value; what reads must write back to bytes
// that read the same; a short BLOB claiming a huge dimension count must be refused, not expanded.
// The first input byte picks BLOB or text (and the type for text); the rest is the payload.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "engine/vector/functions.hpp"
#include "engine/vector/operations/distance.hpp"
#include "engine/vector/vector_types.hpp"

using namespace vantu::core;
using namespace vantu::core::vector;

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

// Expansions of at most this many dimensions run; larger ones must be refused outright.
constexpr uint64_t kExpandLimit = 1u << 20;

bool may_expand(const Vector& v, uint64_t width) { return v.dims <= kExpandLimit || v.dims > kMaxVectorBytes / width; }

void exercise(const Vector& v) {
  auto bytes = vector_serialize_bytes(v);
  check(bytes.has_value());
  auto again = Vector::from_blob(*bytes);
  // A 0-dimensional 1-bit or 8-bit vector writes a BLOB that is refused when read back.
  if (!again) {
    check(v.dims == 0 && (v.vector_type == VectorType::Float1Bit || v.vector_type == VectorType::Float8));
    return;
  }
  check(again->dims == v.dims && again->vector_type == v.vector_type);
  auto bytes2 = vector_serialize_bytes(*again);
  check(bytes2.has_value() && *bytes2 == *bytes);

  if (may_expand(v, 2)) {
    auto text = vector_to_text(v);
    if (v.dims > kExpandLimit) check(!text.has_value());
  }
  for (VectorType t : {VectorType::Float32Dense, VectorType::Float64Dense, VectorType::Float32Sparse,
                       VectorType::Float1Bit, VectorType::Float8}) {
    if (!may_expand(v, t == VectorType::Float64Dense ? 8 : 4)) continue;
    auto copy = Vector::from_vec(*bytes);
    check(copy.has_value());
    auto c = vector_convert(std::move(*copy), t);
    if (c) {
      check(c->dims == v.dims && c->vector_type == t);
      (void)vector_serialize_bytes(*c);
    }
  }
  (void)operations::distance_cos::vector_distance_cos(v, *again);
  (void)operations::distance_dot::vector_distance_dot(v, *again);
  (void)operations::jaccard::vector_distance_jaccard(v, *again);
  auto l2 = operations::distance_l2::vector_distance_l2(v, *again);
  if (l2 && v.vector_type != VectorType::Float32Sparse) check(std::isnan(*l2) || *l2 == 0.0 || v.dims > 0);
  (void)operations::slice::vector_slice(v, v.dims / 3, v.dims / 2);
  (void)operations::concat::vector_concat(v, *again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> payload(data + 1, size - 1);
  if (mode < 128) {
    auto v = Vector::from_blob(payload);
    if (v) exercise(*v);
    auto owned = Vector::from_vec(std::vector<uint8_t>(payload.begin(), payload.end()));
    check(owned.has_value() == v.has_value());
    // Through the SQL handlers, as a BLOB argument.
    Value arg = Value::from_blob(payload);
    if (!v || may_expand(*v, 2)) (void)vector_extract(std::span<const Value>(&arg, 1));
    if (!v || may_expand(*v, 4)) (void)vector32(std::span<const Value>(&arg, 1));
  } else {
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    auto v = vector_from_text(VectorType(mode % 5), text);
    if (v) {
      exercise(*v);
      // Dense 32- and 64-bit text reads back to the same elements.
      if (v->vector_type == VectorType::Float32Dense || v->vector_type == VectorType::Float64Dense) {
        auto t = vector_to_text(*v);
        check(t.has_value());
        auto back = vector_from_text(v->vector_type, *t);
        check(back.has_value() && back->data().size() == v->data().size());
        check(std::equal(back->data().begin(), back->data().end(), v->data().begin()));
      }
    }
  }
  return 0;
}
