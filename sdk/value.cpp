// Values, parameters and the interface's error (see value.hpp).
#include "sdk/value.hpp"

#include <fmt/format.h>

namespace vantu {

Error Error::from(const coreapi::VantuError& e) {
  if (e.code() == coreapi::VantuError::Code::IoError) return io_error(e.io_kind(), e.message());
  // The core codes follow the interface's own three failures in the same order.
  return Error(Kind(uint8_t(e.code()) + 3), e.message());
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::SqlConversionFailure: return fmt::format("SQL conversion failure: `{}`", message_);
    case Kind::QueryReturnedNoRows: return "Query returned no rows";
    case Kind::ConversionFailure: return fmt::format("Conversion failure: `{}`", message_);
    case Kind::IoError: return fmt::format("I/O error ({}): {}", core::io_error_kind_description(io_kind_), message_);
    default: return message_;
  }
}

std::string Value::debug_string() const {
  struct V {
    std::string operator()(Null) const { return "Null"; }
    std::string operator()(int64_t i) const { return fmt::format("Integer({})", i); }
    std::string operator()(double d) const { return fmt::format("Real({})", d); }
    std::string operator()(const std::string& s) const {
      std::string out = "Text(\"";
      for (char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (uint8_t(c) < 0x20) out += fmt::format("\\u{{{:x}}}", uint8_t(c));
        else out += c;
      }
      return out + "\")";
    }
    std::string operator()(const Blob& b) const { return fmt::format("Blob([{}])", fmt::join(b, ", ")); }
  };
  return std::visit(V{}, v_);
}

core::Value Value::into_engine() && {
  struct V {
    core::Value operator()(Null) const { return core::Value::null(); }
    core::Value operator()(int64_t i) const { return core::Value::integer(i); }
    core::Value operator()(double d) const { return core::Value::from_f64(d); }
    core::Value operator()(std::string& s) const { return core::Value::from_text(std::string_view(s)); }
    core::Value operator()(Blob& b) const { return core::Value::from_blob(b); }
  };
  return std::visit(V{}, v_);
}

Value Value::from_engine(const core::Value& v) {
  if (v.is_integer()) return Value(v.as_integer());
  if (v.is_float()) return Value(v.as_float_raw());
  if (v.is_text()) return Value(v.as_text());
  if (v.is_blob()) return Value(Blob(v.as_blob().begin(), v.as_blob().end()));
  return Value();
}

}  // namespace vantu
