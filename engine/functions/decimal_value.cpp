#include "engine/functions/decimal_value.hpp"

#include <cmath>

#include <fmt/format.h>

#include "engine/numeric/float_format.hpp"

namespace vantu::core::functions {

Result<Decimal> value_to_bigdecimal(ValueRef v) {
  if (v.is_null()) return make_error(NerthError::Constraint("cannot convert to numeric: \"\""));
  if (v.is_integer()) return Decimal(BigInt(v.as_integer()), 0);
  if (v.is_float()) {
    const double x = v.as_float_raw();
    if (auto d = Decimal::from_f64(x)) return std::move(*d);
    return make_error(NerthError::Constraint(fmt::format("invalid numeric value: {}", format_float(x))));
  }
  if (v.is_text()) {
    if (auto d = Decimal::parse(v.as_text())) return std::move(*d);
    return make_error(NerthError::Constraint(fmt::format("invalid numeric value: \"{}\"", v.as_text())));
  }
  return blob_to_decimal(v.as_blob());
}

}  // namespace vantu::core::functions
