// Double-double scaling by powers of ten, for the decomposition of a double into decimal digits.
// A pair (hi, lo) stands for the exact sum hi + lo.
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

}  // namespace vantu::core
