// The four distance operations. Dense vectors use SimSIMD's kernels: the serial ones, or, when the
// processor has AVX2, FMA and F16C, the Haswell ones, compiled through the header's own per-function
// target attributes (this file is built without any -m flag). Only kernels with exact square roots
// are used: SimSIMD's vectorised cosine kernels normalise with an approximate reciprocal square
// root, so the vectorised cosine is built from three vectorised dot products and an exact
// normalisation with the same special cases as SimSIMD's serial kernel.
//
// Sparse, 1-bit and 8-bit vectors use the loops below; the precision of each sum is fixed (32-bit
// where marked), its order is not.
#include "engine/vector/operations/distance.hpp"

#include <atomic>
#include <bit>
#include <algorithm>
#include <cmath>
#include <cstring>

#define SIMSIMD_DYNAMIC_DISPATCH 0
#define SIMSIMD_NATIVE_F16 0
#define SIMSIMD_NATIVE_BF16 0
#define SIMSIMD_TARGET_NEON 0
#define SIMSIMD_TARGET_NEON_I8 0
#define SIMSIMD_TARGET_NEON_F16 0
#define SIMSIMD_TARGET_NEON_BF16 0
#define SIMSIMD_TARGET_SVE 0
#define SIMSIMD_TARGET_SVE_I8 0
#define SIMSIMD_TARGET_SVE_F16 0
#define SIMSIMD_TARGET_SVE_BF16 0
#define SIMSIMD_TARGET_SVE2 0
#define SIMSIMD_TARGET_SKYLAKE 0
#define SIMSIMD_TARGET_ICE 0
#define SIMSIMD_TARGET_GENOA 0
#define SIMSIMD_TARGET_SAPPHIRE 0
#define SIMSIMD_TARGET_TURIN 0
#define SIMSIMD_TARGET_SIERRA 0
#if defined(__x86_64__)
#define VANTU_HAVE_HASWELL 1
#define SIMSIMD_TARGET_HASWELL 1
#else
#define VANTU_HAVE_HASWELL 0
#define SIMSIMD_TARGET_HASWELL 0
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <simsimd/simsimd.h>
#pragma GCC diagnostic pop

namespace vantu::core::vector {

namespace {

bool cpu_has_haswell() {
#if VANTU_HAVE_HASWELL
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
#else
  return false;
#endif
}

std::atomic<bool> g_force_serial{false};
const bool g_has_haswell = cpu_has_haswell();

bool use_haswell() { return g_has_haswell && !g_force_serial.load(std::memory_order_relaxed); }

double cos_from_sums(double ab, double a2, double b2) {
  if (a2 == 0 && b2 == 0) return 0;
  if (ab == 0) return 1;
  const double r = 1 - ab / (std::sqrt(a2) * std::sqrt(b2));
  return r > 0 ? r : 0;
}

double kernel_cos_f32(const float* a, const float* b, size_t n) {
  if (n == 0) return 0;  // a vector of no dimensions has no data pointer
  simsimd_distance_t d = 0;
#if VANTU_HAVE_HASWELL
  if (use_haswell()) {
    simsimd_distance_t ab = 0, a2 = 0, b2 = 0;
    simsimd_dot_f32_haswell(a, b, n, &ab);
    simsimd_dot_f32_haswell(a, a, n, &a2);
    simsimd_dot_f32_haswell(b, b, n, &b2);
    return cos_from_sums(ab, a2, b2);
  }
#endif
  simsimd_cos_f32_serial(a, b, n, &d);
  return d;
}

double kernel_cos_f64(const double* a, const double* b, size_t n) {
  if (n == 0) return 0;  // a vector of no dimensions has no data pointer
  simsimd_distance_t d = 0;
  simsimd_cos_f64_serial(a, b, n, &d);
  return d;
}

double kernel_l2_f32(const float* a, const float* b, size_t n) {
  if (n == 0) return 0;  // a vector of no dimensions has no data pointer
  simsimd_distance_t d = 0;
#if VANTU_HAVE_HASWELL
  if (use_haswell()) {
    simsimd_l2_f32_haswell(a, b, n, &d);
    return d;
  }
#endif
  simsimd_l2_f32_serial(a, b, n, &d);
  return d;
}

double kernel_l2_f64(const double* a, const double* b, size_t n) {
  if (n == 0) return 0;  // a vector of no dimensions has no data pointer
  simsimd_distance_t d = 0;
#if VANTU_HAVE_HASWELL
  if (use_haswell()) {
    simsimd_l2_f64_haswell(a, b, n, &d);
    return d;
  }
#endif
  simsimd_l2_f64_serial(a, b, n, &d);
  return d;
}

double kernel_dot_f32(const float* a, const float* b, size_t n) {
  if (n == 0) return 0;  // a vector of no dimensions has no data pointer
  simsimd_distance_t d = 0;
#if VANTU_HAVE_HASWELL
  if (use_haswell()) {
    simsimd_dot_f32_haswell(a, b, n, &d);
    return d;
  }
#endif
  simsimd_dot_f32_serial(a, b, n, &d);
  return d;
}

double kernel_dot_f64(const double* a, const double* b, size_t n) {
  if (n == 0) return 0;  // a vector of no dimensions has no data pointer
  simsimd_distance_t d = 0;
  simsimd_dot_f64_serial(a, b, n, &d);
  return d;
}

Result<void> check_same(const Vector& a, const Vector& b) {
  if (a.dims != b.dims) return make_error(NerthError::ConversionError("Vectors must have the same dimensions"));
  if (a.vector_type != b.vector_type) return make_error(NerthError::ConversionError("Vectors must be of the same type"));
  return {};
}

// Walks two sparse entry lists as sorted lists: both(va, vb) for a shared index, only_a(v), only_b(v).
template <class Both, class OnlyA, class OnlyB>
void merge(const VectorSparse& a, const VectorSparse& b, Both both, OnlyA only_a, OnlyB only_b) {
  size_t i = 0, j = 0;
  while (i < a.idx.size() && j < b.idx.size()) {
    if (a.idx[i] == b.idx[j]) both(a.values[i++], b.values[j++]);
    else if (a.idx[i] < b.idx[j]) only_a(a.values[i++]);
    else only_b(b.values[j++]);
  }
  while (i < a.idx.size()) only_a(a.values[i++]);
  while (j < b.idx.size()) only_b(b.values[j++]);
}

struct BitCounts {
  uint64_t differ = 0, both = 0, either = 0;
};

BitCounts bit_counts(const Vector& a, const Vector& b) {
  BitCounts c;
  auto da = a.data(), db = b.data();
  const size_t n = std::min(da.size(), db.size());
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t x, y;
    std::memcpy(&x, da.data() + k, 8);
    std::memcpy(&y, db.data() + k, 8);
    c.differ += std::popcount(x ^ y);
    c.both += std::popcount(x & y);
    c.either += std::popcount(x | y);
  }
  for (; k < n; ++k) {
    c.differ += std::popcount(uint8_t(da[k] ^ db[k]));
    c.both += std::popcount(uint8_t(da[k] & db[k]));
    c.either += std::popcount(uint8_t(da[k] | db[k]));
  }
  return c;
}

struct F8Sums {
  double n, sqa, sqb, sqab, sqa2, sqb2, ha, hb, sa, sb;
};

F8Sums f8_sums(const Vector& a, const Vector& b) {
  auto fa = a.as_f8_data(), fb = b.as_f8_data();
  uint64_t qa = 0, qb = 0, qab = 0, qa2 = 0, qb2 = 0;
  for (uint64_t i = 0; i < a.dims; ++i) {
    const uint64_t x = fa.quantized[i], y = fb.quantized[i];
    qa += x, qb += y, qab += x * y, qa2 += x * x, qb2 += y * y;
  }
  return {double(a.dims), double(qa), double(qb), double(qab), double(qa2), double(qb2),
          double(fa.shift), double(fb.shift), double(fa.scale), double(fb.scale)};
}

double f8_dot(const F8Sums& s) {
  return s.n * s.ha * s.hb + s.ha * s.sb * s.sqb + s.sa * s.hb * s.sqa + s.sa * s.sb * s.sqab;
}

}  // namespace

DistanceKernels active_distance_kernels() { return use_haswell() ? DistanceKernels::Haswell : DistanceKernels::Serial; }
void force_serial_distance_kernels(bool serial) { g_force_serial.store(serial, std::memory_order_relaxed); }

namespace operations::distance_cos {

Result<double> vector_distance_cos(const Vector& a, const Vector& b) {
  TRY(check_same(a, b));
  switch (a.vector_type) {
    case VectorType::Float32Dense: return kernel_cos_f32(a.as_f32_slice().data(), b.as_f32_slice().data(), a.dims);
    case VectorType::Float64Dense: return kernel_cos_f64(a.as_f64_slice().data(), b.as_f64_slice().data(), a.dims);
    case VectorType::Float32Sparse: {
      float dot = 0, na = 0, nb = 0;
      merge(a.as_f32_sparse(), b.as_f32_sparse(), [&](float x, float y) { dot += x * y, na += x * x, nb += y * y; },
            [&](float x) { na += x * x; }, [&](float y) { nb += y * y; });
      if (na == 0 || nb == 0) return std::nan("");
      return double(1.0f - dot / std::sqrt(na * nb));
    }
    case VectorType::Float1Bit: return double(bit_counts(a, b).differ);
    case VectorType::Float8: {
      const F8Sums s = f8_sums(a, b);
      const double na = s.n * s.ha * s.ha + 2 * s.sa * s.ha * s.sqa + s.sa * s.sa * s.sqa2;
      const double nb = s.n * s.hb * s.hb + 2 * s.sb * s.hb * s.sqb + s.sb * s.sb * s.sqb2;
      return 1 - f8_dot(s) / std::sqrt(na * nb);
    }
  }
  return std::nan("");
}

}  // namespace operations::distance_cos

namespace operations::distance_l2 {

Result<double> vector_distance_l2(const Vector& a, const Vector& b) {
  TRY(check_same(a, b));
  switch (a.vector_type) {
    case VectorType::Float32Dense: return kernel_l2_f32(a.as_f32_slice().data(), b.as_f32_slice().data(), a.dims);
    case VectorType::Float64Dense: return kernel_l2_f64(a.as_f64_slice().data(), b.as_f64_slice().data(), a.dims);
    case VectorType::Float32Sparse: {
      float s = 0;
      merge(a.as_f32_sparse(), b.as_f32_sparse(), [&](float x, float y) { s += (x - y) * (x - y); },
            [&](float x) { s += x * x; }, [&](float y) { s += y * y; });
      return std::sqrt(double(s));
    }
    case VectorType::Float1Bit:
      return make_error(NerthError::ConversionError("L2 distance is not supported for float1bit vectors"));
    case VectorType::Float8: {
      auto fa = a.as_f8_data(), fb = b.as_f8_data();
      const double sa = fa.scale, ha = fa.shift, sb = fb.scale, hb = fb.shift;
      double s = 0;
      for (uint64_t i = 0; i < a.dims; ++i) {
        const double d = (sa * fa.quantized[i] + ha) - (sb * fb.quantized[i] + hb);
        s += d * d;
      }
      return std::sqrt(s);
    }
  }
  return std::nan("");
}

}  // namespace operations::distance_l2

namespace operations::distance_dot {

Result<double> vector_distance_dot(const Vector& a, const Vector& b) {
  TRY(check_same(a, b));
  switch (a.vector_type) {
    case VectorType::Float32Dense: return -kernel_dot_f32(a.as_f32_slice().data(), b.as_f32_slice().data(), a.dims);
    case VectorType::Float64Dense: return -kernel_dot_f64(a.as_f64_slice().data(), b.as_f64_slice().data(), a.dims);
    case VectorType::Float32Sparse: {
      double dot = 0;
      merge(a.as_f32_sparse(), b.as_f32_sparse(), [&](float x, float y) { dot += double(x) * double(y); },
            [](float) {}, [](float) {});
      return -dot;
    }
    case VectorType::Float1Bit: {
      const double h = double(bit_counts(a, b).differ);
      return -(double(a.dims) - 2 * h);
    }
    case VectorType::Float8: return -f8_dot(f8_sums(a, b));
  }
  return std::nan("");
}

}  // namespace operations::distance_dot

namespace operations::jaccard {

Result<double> vector_distance_jaccard(const Vector& a, const Vector& b) {
  TRY(check_same(a, b));
  switch (a.vector_type) {
    case VectorType::Float32Dense: {
      auto x = a.as_f32_slice(), y = b.as_f32_slice();
      float lo = 0, hi = 0;
      for (size_t i = 0; i < x.size(); ++i) lo += std::fmin(x[i], y[i]), hi += std::fmax(x[i], y[i]);
      if (x.empty() || hi == 0) return std::nan("");
      return double(1.0f - lo / hi);
    }
    case VectorType::Float64Dense: {
      auto x = a.as_f64_slice(), y = b.as_f64_slice();
      double lo = 0, hi = 0;
      for (size_t i = 0; i < x.size(); ++i) lo += std::fmin(x[i], y[i]), hi += std::fmax(x[i], y[i]);
      if (x.empty() || hi == 0) return std::nan("");
      return 1.0 - lo / hi;
    }
    case VectorType::Float32Sparse: {
      float lo = 0, hi = 0;
      auto alone = [&](float v) { lo += std::fmin(v, 0.0f), hi += std::fmax(v, 0.0f); };
      merge(a.as_f32_sparse(), b.as_f32_sparse(), [&](float x, float y) { lo += std::fmin(x, y), hi += std::fmax(x, y); },
            alone, alone);
      if (hi == 0) return std::nan("");
      return double(1.0f - lo / hi);
    }
    case VectorType::Float1Bit: {
      const BitCounts c = bit_counts(a, b);
      if (c.either == 0) return std::nan("");
      return 1.0 - double(c.both) / double(c.either);
    }
    case VectorType::Float8: {
      auto fa = a.as_f8_data(), fb = b.as_f8_data();
      const double sa = fa.scale, ha = fa.shift, sb = fb.scale, hb = fb.shift;
      double lo = 0, hi = 0;
      for (uint64_t i = 0; i < a.dims; ++i) {
        const double x = sa * fa.quantized[i] + ha, y = sb * fb.quantized[i] + hb;
        lo += std::fmin(x, y), hi += std::fmax(x, y);
      }
      if (a.dims == 0 || hi == 0) return std::nan("");
      return 1.0 - lo / hi;
    }
  }
  return std::nan("");
}

}  // namespace operations::jaccard

}  // namespace vantu::core::vector
