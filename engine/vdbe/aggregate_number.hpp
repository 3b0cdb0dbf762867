// The compensated sum and the per-row steps of the counting and summing aggregates on a NULL or a
// number, shared by the AggStep handler and the step loop, which runs them without a handler call.
// Internal to the bytecode machine.
#pragma once

#include <cfloat>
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

// The compensation of t = b + x, a finite sum: the low-order bits the addition lost.
[[gnu::always_inline]] inline double kbn_lost(double b, double x, double t) {
  return std::fabs(b) > std::fabs(x) ? (b - t) + x : (x - t) + b;
}

// kbn_step on a sum known to be Real.
[[gnu::always_inline]] inline void kbn_step_real(NumberAcc& a, double x) {
  const double b = a.r;
  const double t = b + x;
  // One compare tells a finite sum from a NaN or an infinity (neither is at most DBL_MAX).
  if (!(std::fabs(t) <= DBL_MAX)) [[unlikely]] {
    if (std::isnan(t)) {
      a.kind = NumberAcc::Sum::Null;
      return;
    }
  } else {
    a.c += kbn_lost(b, x, t);
  }
  a.r = t;
}

// One compensated addition of x into the sum (NULL stays NULL; NaN makes it NULL); an integer sum
// becomes a real one first.
[[gnu::always_inline]] inline void kbn_step(NumberAcc& a, double x) {
  if (a.kind == NumberAcc::Sum::Null) return;
  if (a.kind != NumberAcc::Sum::Real) {
    a.r = static_cast<double>(a.i);
    a.kind = NumberAcc::Sum::Real;
  }
  kbn_step_real(a, x);
}

// An integer operand, exact beyond 2^52: the high part first, then the low 14 bits.
[[gnu::noinline]] void kbn_step_wide_int(NumberAcc& a, int64_t i);
[[gnu::always_inline]] inline void kbn_step_int(NumberAcc& a, int64_t i) {
  constexpr int64_t lim = int64_t{1} << 52;
  if (i > -lim && i < lim) [[likely]]
    return kbn_step(a, static_cast<double>(i));
  kbn_step_wide_int(a, i);
}

// The counting and summing aggregates: count, count(*), row_number, avg, sum and total.
[[gnu::always_inline]] inline bool is_number_agg(AccumulatorFunc::Agg f) { return f <= AccumulatorFunc::Agg::Total; }
// count(*) and row_number: they count rows and read no argument.
[[gnu::always_inline]] inline bool counts_rows(AccumulatorFunc::Agg f) { return f <= AccumulatorFunc::Agg::RowNumber; }

// The step of count(*) and row_number: one more row, false at the largest count.
[[gnu::always_inline]] inline bool count_row(NumberAcc& a) {
  int64_t n;
  if (__builtin_add_overflow(a.n, int64_t{1}, &n)) return false;
  a.n = n;
  return true;
}

// The steps of the counting and summing aggregates on a NULL or a number: the rows of a plain
// scan. They give exactly what agg_step gives; false leaves everything else (texts, a real meeting
// an integer sum, an overflow) to it. The kind is told apart by range compares on the enumeration's
// order (see AccumulatorFunc::Agg), sum and total first.
[[gnu::always_inline]] inline bool agg_step_number(AccumulatorFunc::Agg f, NumberAcc& a, const Value& in) {
  using Agg = AccumulatorFunc::Agg;
  if (!is_number_agg(f)) return false;
  if (f >= Agg::Sum) {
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
  if (counts_rows(f)) return count_row(a);
  if (in.is_null()) return true;
  if (f == Agg::Count) return count_row(a);
  // avg: the integer sum while it stays exact, else the compensated real one; the row counted
  // last, once nothing can fail.
  if (in.is_integer()) {
    const int64_t x = in.as_integer();
    if (a.kind == NumberAcc::Sum::Integer) [[likely]] {
      // Integers added below 2^53 are added exactly by the compensated sum too, so the integer
      // sum is kept while the addend stays below 2^52 and the sum within 2^53; past that the
      // sum goes on as a real, from the same value.
      constexpr uint64_t lim = uint64_t{1} << 52;
      if (static_cast<uint64_t>(x) + (lim - 1) > 2 * lim - 2) return false;
      const int64_t s = a.i + x;
      if (static_cast<uint64_t>(s) + 2 * lim > 4 * lim) return false;
      if (!count_row(a)) return false;
      a.i = s;
      return true;
    }
    if (a.kind != NumberAcc::Sum::Real || a.n == INT64_MAX) return false;
    kbn_step_int(a, x);
    ++a.n;
    return true;
  }
  if (!in.is_float() || a.kind != NumberAcc::Sum::Real || a.n == INT64_MAX) return false;
  kbn_step_real(a, in.as_float_raw());
  ++a.n;
  return true;
}

}  // namespace vantu::core::agg_number
