// Checked arithmetic, exact order, and text conversions of Numeric, NonNan and NullableInteger.
#include "engine/numeric/numeric.hpp"

#include <limits>

#include <fmt/format.h>

#include "engine/numeric/float_format.hpp"
#include "engine/numeric/str_to_number.hpp"
#include "engine/types/value.hpp"

namespace vantu::core {

std::string NonNan::to_string() const { return format_float_exact(v_); }
std::string NonNan::debug_string() const { return "NonNan(" + format_float_shortest(v_) + ")"; }

std::string Numeric::debug_string() const {
  if (is_integer()) return fmt::format("Integer({})", i_);
  return "Float(" + as_nonnan().debug_string() + ")";
}

namespace {

enum class Op { Add, Sub, Mul, Div };

std::optional<Numeric> float_op(Op op, double l, double r) {
  double x;
  switch (op) {
    case Op::Add: x = l + r; break;
    case Op::Sub: x = l - r; break;
    case Op::Mul: x = l * r; break;
    case Op::Div:
      if (r == 0.0) return std::nullopt;
      x = l / r;
      break;
  }
  return Numeric::from_f64(x);
}

std::optional<Numeric> arith(Op op, Numeric l, Numeric r) {
  if (l.is_integer() && r.is_integer()) {
    int64_t a = l.as_integer(), b = r.as_integer(), out;
    switch (op) {
      case Op::Add:
        if (!__builtin_add_overflow(a, b, &out)) return Numeric::Integer(out);
        break;
      case Op::Sub:
        if (!__builtin_sub_overflow(a, b, &out)) return Numeric::Integer(out);
        break;
      case Op::Mul:
        if (!__builtin_mul_overflow(a, b, &out)) return Numeric::Integer(out);
        break;
      case Op::Div:
        if (b == 0) return std::nullopt;
        if (a == std::numeric_limits<int64_t>::min() && b == -1) break;
        return Numeric::Integer(a / b);
    }
  }
  return float_op(op, l.to_f64(), r.to_f64());
}

}  // namespace

std::optional<Numeric> Numeric::checked_add(Numeric l, Numeric r) { return arith(Op::Add, l, r); }
std::optional<Numeric> Numeric::checked_sub(Numeric l, Numeric r) { return arith(Op::Sub, l, r); }
std::optional<Numeric> Numeric::checked_mul(Numeric l, Numeric r) { return arith(Op::Mul, l, r); }
std::optional<Numeric> Numeric::checked_div(Numeric l, Numeric r) { return arith(Op::Div, l, r); }

std::strong_ordering cmp_int_float(int64_t i, double f) {
  if (f < -9223372036854775808.0) return std::strong_ordering::greater;
  if (f >= 9223372036854775808.0) return std::strong_ordering::less;
  int64_t t = static_cast<int64_t>(f);  // truncation toward zero, in range here
  if (t != i) return i <=> t;
  double di = static_cast<double>(i);
  if (di < f) return std::strong_ordering::less;
  if (di > f) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

std::strong_ordering Numeric::cmp(Numeric l, Numeric r) {
  if (l.is_integer() && r.is_integer()) return l.i_ <=> r.i_;
  if (l.is_float() && r.is_float()) {
    if (l.f_ < r.f_) return std::strong_ordering::less;
    if (l.f_ > r.f_) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
  if (l.is_integer()) return cmp_int_float(l.i_, r.f_);
  return 0 <=> cmp_int_float(r.i_, l.f_);
}

Numeric Numeric::from(std::string_view text) {
  auto p = str_to_f64(text);
  if (!p) return Numeric::Integer(0);
  if (p->is_real()) return Numeric::Float(NonNan::unchecked(p->value));
  CheckedI64 i = str_to_i64_checked(text);
  if (i.overflowed()) return Numeric::Float(NonNan::unchecked(p->value));
  return Numeric::Integer(i.value());
}

std::optional<Numeric> Numeric::from_value(const ValueRef& v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: return std::nullopt;
    case ValueRef::Kind::Numeric: return v.as_numeric();
    case ValueRef::Kind::Text: return Numeric::from(v.as_text());
    case ValueRef::Kind::Blob: {
      auto b = v.as_blob();
      // Only bytes that are not valid UTF-8 need a replaced copy.
      if (is_valid_utf8(b)) return Numeric::from(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return Numeric::from(utf8_lossy(b));
    }
  }
  return std::nullopt;
}

std::optional<Numeric> Numeric::from_value(const Value& v) { return from_value(v.as_ref()); }

NullableInteger NullableInteger::from(const ValueRef& v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: return Null();
    case ValueRef::Kind::Numeric: {
      if (v.is_integer()) return Integer(v.as_integer());
      double f = v.as_float_raw();
      if (f >= 9223372036854775808.0) return Integer(std::numeric_limits<int64_t>::max());
      if (f <= -9223372036854775808.0) return Integer(std::numeric_limits<int64_t>::min());
      return Integer(static_cast<int64_t>(f));
    }
    case ValueRef::Kind::Text: return Integer(str_to_i64_checked(v.as_text()).clamped());
    case ValueRef::Kind::Blob: {
      auto b = v.as_blob();
      if (is_valid_utf8(b))
        return Integer(str_to_i64_checked(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())).clamped());
      return Integer(str_to_i64_checked(utf8_lossy(b)).clamped());
    }
  }
  return Null();
}

NullableInteger NullableInteger::from(const Value& v) { return from(v.as_ref()); }

}  // namespace vantu::core
