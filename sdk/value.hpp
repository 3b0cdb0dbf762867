// The asynchronous interface's values, parameters and error: `Value` (an owned SQL value), `Params`
// (what a statement binds), `into_params` (the parameter shapes hosts pass), the conversions between
// values and engine values, and `Error` (every failure the interface reports).
//
// Invariants:
//   1. A Value owns its payload; copies copy text and blob bytes.
//   2. Parameters convert without failing; booleans bind as the integers 1 and 0, never as text, and
//      a text pointer is always text (a `const char*` never decays to a boolean).
//   3. A Real NaN binds as NULL; text always binds with the plain subtype.
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/types/value.hpp"
#include "sdk/coreapi/error.hpp"

namespace vantu {

using core::IOErrorKind;

class Error {
 public:
  enum class Kind : uint8_t {
    SqlConversionFailure, QueryReturnedNoRows, ConversionFailure, Busy, BusySnapshot, Interrupt, Error, Misuse,
    Constraint, Readonly, DatabaseFull, NotAdb, Corrupt, IoError
  };
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static Error io_error(core::IOErrorKind io_kind, std::string op) {
    Error e(Kind::IoError, std::move(op));
    e.io_kind_ = io_kind;
    return e;
  }
  static Error from(const coreapi::VantuError& e);

  Kind kind() const { return kind_; }
  // The payload message (for IoError the operation name).
  const std::string& message() const { return message_; }
  core::IOErrorKind io_kind() const { return io_kind_; }
  // What the host shows: "Conversion failure: `Null value`", "database is locked", ...
  std::string to_string() const;
  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  std::string message_;
  core::IOErrorKind io_kind_ = core::IOErrorKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error::Kind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(const coreapi::VantuError& e) { return std::unexpected(Error::from(e)); }

struct Null {
  bool operator==(const Null&) const = default;
};
using Blob = std::vector<uint8_t>;

class Value {
 public:
  Value() = default;
  Value(Null) {}
  Value(int64_t i) : v_(i) {}
  Value(int i) : v_(int64_t(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}
  Value(bool) = delete;  // say Value(int64_t(b)) to bind a boolean as an integer

  bool is_null() const { return v_.index() == 0; }
  const int64_t* integer() const { return std::get_if<int64_t>(&v_); }
  const double* real() const { return std::get_if<double>(&v_); }
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  const Blob* blob() const { return std::get_if<Blob>(&v_); }

  // Null, Integer(5), Real(1.5), Text("a\"b"), Blob([1, 2])
  std::string debug_string() const;
  bool operator==(const Value&) const = default;

  // Moves the payload into an engine value (NaN becomes NULL, text gets the plain subtype).
  core::Value into_engine() &&;
  // Copies an engine value (the JSON subtype of a text is dropped).
  static Value from_engine(const core::Value& v);

 private:
  std::variant<Null, int64_t, double, std::string, Blob> v_;
};

struct Params {
  enum class Kind : uint8_t { None, Positional, Named };
  Kind kind = Kind::None;
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> named;
};

// One element of a parameter tuple as a Value.
inline Value param_value(Value v) { return v; }
inline Value param_value(std::string_view s) { return Value(s); }
inline Value param_value(const std::string& s) { return Value(s); }
inline Value param_value(const char* s) { return Value(std::string_view(s)); }
inline Value param_value(std::nullptr_t) { return Value(); }
inline Value param_value(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }
inline Value param_value(const std::optional<std::string_view>& s) { return s ? Value(*s) : Value(); }
inline Value param_value(double d) { return Value(d); }
// Integers and booleans; a pointer never lands here.
template <class T>
  requires std::is_integral_v<T>
Value param_value(T i) {
  if constexpr (std::is_same_v<T, bool>) return Value(int64_t(i ? 1 : 0));
  else return Value(int64_t(i));
}

inline Params into_params(Params p) { return p; }
inline Params into_params() { return {}; }
inline Params into_params(std::tuple<>) { return {}; }
inline Params into_params(std::vector<Value> v) { return {Params::Kind::Positional, std::move(v), {}}; }
template <class T>
Params into_params(const std::vector<T>& v) {
  Params p{Params::Kind::Positional, {}, {}};
  p.positional.reserve(v.size());
  for (const auto& e : v) p.positional.push_back(param_value(e));
  return p;
}
template <class T, size_t N>
Params into_params(const std::array<T, N>& v) {
  return into_params(std::vector<T>(v.begin(), v.end()));
}
template <class... T>
  requires(sizeof...(T) > 0)
Params into_params(std::tuple<T...> t) {
  Params p{Params::Kind::Positional, {}, {}};
  p.positional.reserve(sizeof...(T));
  std::apply([&](auto&&... e) { (p.positional.push_back(param_value(std::move(e))), ...); }, std::move(t));
  return p;
}
inline Params named_params(std::vector<std::pair<std::string, Value>> named) {
  return {Params::Kind::Named, {}, std::move(named)};
}

}  // namespace vantu
