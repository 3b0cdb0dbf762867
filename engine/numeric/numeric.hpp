// Numbers inside engine values: NonNan (a double that is never NaN), Numeric (a 64-bit integer or a
// NonNan), NullableInteger (the operand of bitwise, shift and remainder operations), checked
// arithmetic and the exact order of numbers across integers and floats.
//
// Invariants:
//   1. A NonNan never holds a NaN; every producer maps a NaN result to "no number" (SQL NULL).
//   2. Integer overflow in add/sub/mul/div is redone in floating point, never an error.
//   3. Comparing an integer with a float is exact at every magnitude.
// Plain values: trivially copyable, no allocation, safe on any thread.
#pragma once

#include <cmath>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantu::core {

class Value;
class ValueRef;

class NonNan {
 public:
  // A NonNan from a double, or none for NaN.
  static std::optional<NonNan> from(double v) {
    if (std::isnan(v)) return std::nullopt;
    return NonNan(v);
  }
  // For a double the caller knows is not NaN.
  static constexpr NonNan unchecked(double v) { return NonNan(v); }

  constexpr double get() const { return v_; }
  explicit constexpr operator double() const { return v_; }

  // Exact decimal text: shortest round-trip digits, never in exponent form, no point for integral
  // values ("1", "0.0000001", "-0"), infinities "inf" / "-inf".
  std::string to_string() const;
  // "NonNan(1.0)".
  std::string debug_string() const;

  friend bool operator==(NonNan a, NonNan b) { return a.v_ == b.v_; }
  friend std::partial_ordering operator<=>(NonNan a, NonNan b) { return a.v_ <=> b.v_; }

 private:
  constexpr explicit NonNan(double v) : v_(v) {}
  double v_;
};

class Numeric {
 public:
  enum class Kind : uint8_t { Integer, Float };

  constexpr Numeric() : kind_(Kind::Integer), i_(0) {}
  static constexpr Numeric Integer(int64_t i) { return Numeric(i); }
  static constexpr Numeric Float(NonNan f) { return Numeric(f); }
  // A float, or none for NaN.
  static std::optional<Numeric> from_f64(double f) {
    if (std::isnan(f)) return std::nullopt;
    return Numeric(NonNan::unchecked(f));
  }
  // Text to number under the arithmetic rule ('12abc' is 12, 'abc' is 0, '1e3' is 1000.0).
  static Numeric from(std::string_view text);
  // A value as an arithmetic operand: none for NULL, numbers as they are, text by the rule above,
  // blobs as their bytes read as UTF-8 (invalid sequences replaced).
  static std::optional<Numeric> from_value(const ValueRef& v);
  static std::optional<Numeric> from_value(const Value& v);

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_integer() const { return kind_ == Kind::Integer; }
  constexpr bool is_float() const { return kind_ == Kind::Float; }
  // The payloads; reading the wrong one is a programming error (unchecked here for speed).
  constexpr int64_t as_integer() const { return i_; }
  constexpr double as_float_raw() const { return f_; }
  constexpr NonNan as_nonnan() const { return NonNan::unchecked(f_); }
  // The number as a double (an integer rounded to the nearest double).
  constexpr double to_f64() const { return kind_ == Kind::Integer ? static_cast<double>(i_) : f_; }

  // Arithmetic; none stands for SQL NULL (NaN result or zero divisor).
  static std::optional<Numeric> checked_add(Numeric l, Numeric r);
  static std::optional<Numeric> checked_sub(Numeric l, Numeric r);
  static std::optional<Numeric> checked_mul(Numeric l, Numeric r);
  static std::optional<Numeric> checked_div(Numeric l, Numeric r);

  // Total order, exact across integers and floats.
  static std::strong_ordering cmp(Numeric l, Numeric r);
  friend bool operator==(Numeric l, Numeric r) { return cmp(l, r) == 0; }
  friend std::strong_ordering operator<=>(Numeric l, Numeric r) { return cmp(l, r); }

  // "Integer(5)" or "Float(NonNan(2.5))".
  std::string debug_string() const;

 private:
  constexpr explicit Numeric(int64_t i) : kind_(Kind::Integer), i_(i) {}
  constexpr explicit Numeric(NonNan f) : kind_(Kind::Float), f_(f.get()) {}
  Kind kind_;
  union {
    int64_t i_;
    double f_;
  };
};

// Exact order of an integer and a double that is not NaN.
std::strong_ordering cmp_int_float(int64_t i, double f);

// Operand of bitwise, shift and remainder operations: NULL or a 64-bit integer.
class NullableInteger {
 public:
  static constexpr NullableInteger Null() { return NullableInteger(); }
  static constexpr NullableInteger Integer(int64_t i) { return NullableInteger(i); }
  // A value as an integer operand: floats truncated and saturated, text by its leading integer
  // (clamped on overflow), blobs as their bytes read as UTF-8.
  static NullableInteger from(const ValueRef& v);
  static NullableInteger from(const Value& v);
  constexpr bool is_null() const { return null_; }
  constexpr int64_t value() const { return i_; }
  std::optional<int64_t> to_optional() const { return null_ ? std::nullopt : std::optional<int64_t>(i_); }
  friend constexpr bool operator==(NullableInteger a, NullableInteger b) {
    return a.null_ == b.null_ && (a.null_ || a.i_ == b.i_);
  }

 private:
  constexpr NullableInteger() : null_(true), i_(0) {}
  constexpr explicit NullableInteger(int64_t i) : null_(false), i_(i) {}
  bool null_;
  int64_t i_;
};

}  // namespace vantu::core
