// Text readers for arithmetic, CAST AS INTEGER and CAST AS REAL: `str_to_f64` (a double and whether
// the whole text was a real or integer literal, or only a prefix of one) and `str_to_i64_checked`
// (the leading signed integer, with the side of an overflow).
//
// Both trim tab, line feed, vertical tab, form feed, carriage return and space from both ends, make a
// single pass, and allocate nothing. Text is bytes; non-ASCII bytes simply end a number.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace vantu::core {

struct ParsedFloat {
  enum class Kind : uint8_t { Real, Integral, RealPrefix, IntegralPrefix };
  Kind kind;
  double value;  // never NaN
  bool is_prefix() const { return kind == Kind::RealPrefix || kind == Kind::IntegralPrefix; }
  bool is_real() const { return kind == Kind::Real || kind == Kind::RealPrefix; }
  friend bool operator==(const ParsedFloat&, const ParsedFloat&) = default;
};

std::optional<ParsedFloat> str_to_f64(std::string_view text);

enum class OverflowSign : uint8_t { Positive, Negative };

// The leading integer, or the side of its overflow. No number gives 0.
struct CheckedI64 {
  std::variant<int64_t, OverflowSign> v;
  bool overflowed() const { return std::holds_alternative<OverflowSign>(v); }
  int64_t value() const { return std::get<int64_t>(v); }
  OverflowSign sign() const { return std::get<OverflowSign>(v); }
  // The value, or the nearer 64-bit limit on overflow.
  int64_t clamped() const;
};

CheckedI64 str_to_i64_checked(std::string_view text);

// True for the six bytes both readers trim: 0x09-0x0D and 0x20.
inline bool is_f64_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Reads a whole signed decimal 64-bit integer ("+5", "-007"); none for anything else or overflow.
std::optional<int64_t> parse_i64_exact(std::string_view s);

}  // namespace vantu::core
