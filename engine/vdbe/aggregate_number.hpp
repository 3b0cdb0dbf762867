// The compensated sum and the per-row steps of the counting and summing aggregates on a NULL or a
// number, shared by the AggStep handler and the step loop, which runs them without a handler call.
// Internal to the bytecode machine.
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/vdbe/aggregate.hpp"

namespace vantu::core::agg_number {

// Sets the sum to the real x (NaN makes it NULL).
[[gnu::always_inline]] inline void set_real(NumberAcc& a, double x) {
  if (std::isnan(x)) {
    a.kind = NumberAcc::Sum::Null;
    return;
  }
  a.kind = NumberAcc::Sum::Real;
  a.r = x;
}

// One compensated addition of x into the sum (NULL stays NULL; NaN makes it NULL).
[[gnu::always_inline]] inline void kbn_step(NumberAcc& a, double x) {
  if (a.kind == NumberAcc::Sum::Null) return;
  double b = a.kind == NumberAcc::Sum::Real ? a.r : static_cast<double>(a.i);
  double t = b + x;
  if (std::isnan(t)) {
    a.kind = NumberAcc::Sum::Null;
    return;
  }
  if (std::isfinite(t)) a.c += std::fabs(b) > std::fabs(x) ? (b - t) + x : (x - t) + b;
  a.kind = NumberAcc::Sum::Real;
  a.r = t;
}

// kbn_step on a sum known to be Real.
[[gnu::always_inline]] inline void kbn_step_real(NumberAcc& a, double x) {
  const double b = a.r;
  const double t = b + x;
  if (std::isnan(t)) [[unlikely]] {
    a.kind = NumberAcc::Sum::Null;
    return;
  }
  if (std::isfinite(t)) [[likely]] a.c += std::fabs(b) > std::fabs(x) ? (b - t) + x : (x - t) + b;
  a.r = t;
}

// An integer operand, exact beyond 2^52: the high part first, then the low 14 bits.
[[gnu::noinline]] void kbn_step_wide_int(NumberAcc& a, int64_t i);
[[gnu::always_inline]] inline void kbn_step_int(NumberAcc& a, int64_t i) {
  constexpr int64_t lim = int64_t{1} << 52;
  if (i > -lim && i < lim) [[likely]]
    return kbn_step(a, static_cast<double>(i));
  kbn_step_wide_int(a, i);
}

// The steps of the counting and summing aggregates on a NULL or a number: the rows of a plain
// scan. They give exactly what agg_step gives; false leaves everything else (texts, a real meeting
// an integer sum, an overflow) to it.
[[gnu::always_inline]] inline bool agg_step_number(AccumulatorFunc::Agg f, NumberAcc& a, const Value& in) {
  using Agg = AccumulatorFunc::Agg;
  switch (f) {
    case Agg::Count:
      if (in.is_null()) return true;
      [[fallthrough]];
    case Agg::Count0:
    case Agg::RowNumber: {
      int64_t n;
      if (__builtin_add_overflow(a.n, int64_t{1}, &n)) return false;
      a.n = n;
      return true;
    }
    case Agg::Sum:
    case Agg::Total: {
      if (in.is_float() && a.kind == NumberAcc::Sum::Real) [[likely]] {
        kbn_step_real(a, in.as_float_raw());
        a.approx = true;
        return true;
      }
      // A NULL adds nothing; neither does anything once a sum is NULL after a real came.
      if (in.is_null() || (a.kind == NumberAcc::Sum::Null && a.approx)) return true;
      if (in.is_integer()) {
        if (a.kind == NumberAcc::Sum::Null) {
          a.kind = NumberAcc::Sum::Integer;
          a.i = in.as_integer();
          return true;
        }
        if (a.kind == NumberAcc::Sum::Integer) {
          int64_t r;
          if (__builtin_add_overflow(a.i, in.as_integer(), &r)) return false;
          a.i = r;
          return true;
        }
        if (a.kind != NumberAcc::Sum::Real) return false;
        kbn_step_int(a, in.as_integer());
        return true;
      }
      if (!in.is_float() || a.kind == NumberAcc::Sum::Integer) return false;
      if (a.kind == NumberAcc::Sum::Null) set_real(a, in.as_float_raw());
      else kbn_step(a, in.as_float_raw());
      a.approx = true;
      return true;
    }
    case Agg::Avg: {
      if (in.is_null()) return true;
      int64_t n;
      if (__builtin_add_overflow(a.n, int64_t{1}, &n)) return false;
      if (in.is_integer()) {
        const int64_t x = in.as_integer();
        if (a.kind == NumberAcc::Sum::Integer) {
          // Integers added below 2^53 are added exactly by the compensated sum too, so the integer
          // sum is kept while the addend stays below 2^52 and the sum within 2^53; past that the
          // sum goes on as a real, from the same value.
          constexpr int64_t lim = int64_t{1} << 52;
          if (x <= -lim || x >= lim) return false;
          const int64_t s = a.i + x;
          if (s < -2 * lim || s > 2 * lim) return false;
          a.i = s;
        } else if (a.kind == NumberAcc::Sum::Real) {
          kbn_step_int(a, x);
        } else {
          return false;
        }
      } else if (in.is_float() && a.kind == NumberAcc::Sum::Real) {
        kbn_step_real(a, in.as_float_raw());
      } else {
        return false;
      }
      a.n = n;
      return true;
    }
    default: return false;
  }
}


}  // namespace vantu::core::agg_number
