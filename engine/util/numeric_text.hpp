// Text-to-number converters of CAST AS NUMERIC, the MustBeInt instruction, SQL numeric literals and the
// optimizer's literal equivalence; and the declared-type class of a column type name.
//
//   checked_cast_text_to_numeric: Unicode-white-space trimmed, prefix or whole mode, integers exact,
//                                 overflowing integers rounded to 15 significant digits.
//   parse_numeric_literal:        decimal or hexadecimal literal text ('_' separators allowed).
//   parse_signed_number:          a literal with an optional unary sign, from the syntax tree.
//   cmp_numeric_strings:          do two literal texts denote the same number?
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/error.hpp"
#include "engine/types/value.hpp"

namespace vantu::parser::ast {
struct Expr;
}

namespace vantu::core {

// Absent: not a number. Otherwise Value::Null or a number.
std::optional<Value> checked_cast_text_to_numeric(std::string_view text, bool whole);

Result<Value> parse_numeric_literal(std::string_view text);
Result<Value> parse_signed_number(const parser::ast::Expr& expr);

bool cmp_numeric_strings(std::string_view a, std::string_view b);

// A 64-bit integer written as an optional sign and decimal digits, nothing else; none on overflow
// or any other text.
std::optional<int64_t> parse_decimal_int64(std::string_view s);

// A correctly rounded double of [+-]digits[.digits][e[+-]digits] (also "5." and ".5"); none for any
// other text. Magnitudes beyond the double range give infinities, tiny ones zero.
std::optional<double> parse_f64_exact(std::string_view s);

// The declared-type class kept with a column.
enum class Type : uint8_t { Null = 0, Text = 1, Numeric = 2, Integer = 3, Real = 4, Blob = 5 };

// The class of a declared type name and whether the name is exactly INTEGER (any case).
std::pair<Type, bool> type_from_name(std::string_view name);

}  // namespace vantu::core
