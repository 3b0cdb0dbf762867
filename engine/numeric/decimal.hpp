// Exact decimals for the fixed-point `numeric` type: a signed big integer m and a scale s, value
// m × 10^(−s); their stored form, the check against a precision and scale, and their text.
//
// Stored form (little-endian): version byte 1, sign byte (bit 0: negative), scale (i64), limb count n
// (u32), then n base-2^32 limbs of |m|, least significant first; no high zero limbs are written.
//
// Invariants:
//   1. A zero m has no sign; the reader normalises a stored negative zero and high zero limbs.
//   2. The reader checks scale (±1000000), limb count (≤ 65536) and exact length before allocating.
// Decimals own their big integer (GMP); plain values, movable between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gmp.h>

#include "engine/error.hpp"

namespace vantu::core {

// A signed arbitrary-precision integer.
class BigInt {
 public:
  BigInt() { mpz_init(v_); }
  explicit BigInt(int64_t i);
  BigInt(const BigInt& o) { mpz_init_set(v_, o.v_); }
  BigInt(BigInt&& o) noexcept {
    mpz_init(v_);
    mpz_swap(v_, o.v_);
  }
  BigInt& operator=(const BigInt& o) {
    mpz_set(v_, o.v_);
    return *this;
  }
  BigInt& operator=(BigInt&& o) noexcept {
    mpz_swap(v_, o.v_);
    return *this;
  }
  ~BigInt() { mpz_clear(v_); }

  // Decimal digits with an optional leading '-' or '+'; none for anything else.
  static std::optional<BigInt> from_decimal(std::string_view digits);

  int sign() const { return mpz_sgn(v_); }
  bool is_zero() const { return sign() == 0; }
  std::string to_string() const;
  // Number of decimal digits of |m| (1 for zero).
  size_t digit_count() const;

  mpz_ptr raw() { return v_; }
  mpz_srcptr raw() const { return v_; }

  friend bool operator==(const BigInt& a, const BigInt& b) { return mpz_cmp(a.v_, b.v_) == 0; }

 private:
  mpz_t v_;
};

struct Decimal {
  BigInt m;
  int64_t scale = 0;

  Decimal() = default;
  Decimal(BigInt m_, int64_t s) : m(std::move(m_)), scale(s) {}

  // "[-+]digits[.digits][e[-+]digits]" (also ".5" and "5."); none for other text.
  static std::optional<Decimal> parse(std::string_view text);
  // The exact value of a finite double; none for infinities.
  static std::optional<Decimal> from_f64(double x);

  // Exact arithmetic and order; the result's scale is the larger (sum) of the operands' scales.
  static Decimal add(const Decimal& a, const Decimal& b);
  static Decimal sub(const Decimal& a, const Decimal& b);
  static Decimal mul(const Decimal& a, const Decimal& b);
  static std::strong_ordering cmp(const Decimal& a, const Decimal& b);
};

std::vector<uint8_t> decimal_to_blob(const Decimal& d);
Result<Decimal> blob_to_decimal(std::span<const uint8_t> blob);
Result<Decimal> validate_precision_scale(const Decimal& d, int64_t precision, int64_t scale);
std::string format_numeric(const Decimal& d);

}  // namespace vantu::core
