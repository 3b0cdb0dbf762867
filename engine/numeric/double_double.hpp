// Double-double scaling by powers of ten, shared by the text-to-number readers and the float
// decomposition. A pair (hi, lo) stands for the exact sum hi + lo.
//
// Every step is one IEEE binary64 operation, round-to-nearest-even, in the written order; the build
// forbids contraction into fused multiply-add, so results are bit-exact on every platform.
// Pure functions; any thread.
#pragma once

#include <bit>
#include <cstdint>

namespace vantu::core {

struct DoubleDouble {
  double hi;
  double lo;
};

// A power-of-ten step: multiply by y, whose representation error is yy.
struct PowerStep {
  double y;
  double yy;
};

namespace dd_steps {
inline const PowerStep kTimes1e100{std::bit_cast<double>(0x54B249AD2594C37DULL), std::bit_cast<double>(0xD134F4D87B3B31F4ULL)};
inline const PowerStep kTimes1e10{std::bit_cast<double>(0x4202A05F20000000ULL), 0.0};
inline const PowerStep kTimes10{std::bit_cast<double>(0x4024000000000000ULL), 0.0};
inline const PowerStep kTimes1em100{std::bit_cast<double>(0x2B2BFF2EE48E0530ULL), std::bit_cast<double>(0xA7B42A68781D46C4ULL)};
inline const PowerStep kTimes1em10{std::bit_cast<double>(0x3DDB7CDFD9D7BDBBULL), std::bit_cast<double>(0xBA720A5465DF8D2CULL)};
inline const PowerStep kTimes0_1{std::bit_cast<double>(0x3FB999999999999AULL), std::bit_cast<double>(0xBC5999999999999AULL)};
}  // namespace dd_steps

inline double dd_high_part(double x) {
  return std::bit_cast<double>(std::bit_cast<uint64_t>(x) & 0xFFFFFFFFFC000000ULL);
}

// (hi, lo) times (y + yy).
inline DoubleDouble double_double_mul(DoubleDouble a, PowerStep s) {
  double hx = dd_high_part(a.hi);
  double tx = a.hi - hx;
  double hy = dd_high_part(s.y);
  double ty = s.y - hy;
  double p = hx * hy;
  double q = hx * ty;
  double q2 = tx * hy;
  q = q + q2;
  double c = p + q;
  double cc = (p - c) + q;
  double txty = tx * ty;
  cc = cc + txty;
  double t1 = a.lo * s.y;
  double t2 = a.hi * s.yy;
  cc = (t1 + t2) + cc;
  double nhi = c + cc;
  double nlo = (c - nhi) + cc;
  return {nhi, nlo};
}

// The pair of an unsigned 64-bit significand.
inline DoubleDouble double_double_from_u64(uint64_t s) {
  double hi = static_cast<double>(s);
  double lo = 0.0;
  if (hi <= std::bit_cast<double>(0x43EFFFFFFFFFFFFFULL)) {
    uint64_t t = static_cast<uint64_t>(hi);
    lo = t > s ? -static_cast<double>(t - s) : static_cast<double>(s - t);
  }
  return {hi, lo};
}

// Scale the pair by 10^e in steps of 1e100, 1e10 and 10 (or their inverses).
inline DoubleDouble scale_double_double(DoubleDouble a, int64_t e) {
  using namespace dd_steps;
  if (e > 0) {
    while (e >= 100) { a = double_double_mul(a, kTimes1e100); e -= 100; }
    while (e >= 10) { a = double_double_mul(a, kTimes1e10); e -= 10; }
    while (e >= 1) { a = double_double_mul(a, kTimes10); e -= 1; }
  } else if (e < 0) {
    while (e <= -100) { a = double_double_mul(a, kTimes1em100); e += 100; }
    while (e <= -10) { a = double_double_mul(a, kTimes1em10); e += 10; }
    while (e <= -1) { a = double_double_mul(a, kTimes0_1); e += 1; }
  }
  return a;
}

}  // namespace vantu::core
