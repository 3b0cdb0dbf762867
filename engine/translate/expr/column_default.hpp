// The value of a column's constant DEFAULT, computed at compile time: what a column reads from a
// record too short to hold it (a row stored before ALTER TABLE ADD COLUMN added the column, by this
// engine or by SQLite), and what ALTER TABLE judges a new column's default by.
//
// A constant default is a literal (a number, a string, a blob, NULL, TRUE or FALSE), an identifier
// (its name as text), either of those under a unary plus or minus, or any of these in single
// parentheses. The value is the one the same expression gives when a row is inserted, so that rows
// stored before the column was added and rows stored after it read alike.
//
// Pure functions over the syntax tree; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/schema/column.hpp"
#include "engine/types/value.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core {

// The bytes of a blob literal's hexadecimal digits, two digits per byte, a trailing odd digit
// dropped. The parser has checked the digits.
std::vector<uint8_t> decode_hex_blob(std::string_view hex);

// A literal default's value. CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP (read when a row is
// written) and a keyword are not constants: "Cannot add a column with non-constant default".
Result<Value> literal_default_value(const parser::ast::Literal& lit);

// A constant default expression's value (see above); any other expression, NOT and ~ included,
// fails with "Cannot add a column with non-constant default". Unary minus negates as the `-`
// operator does (NULL stays NULL, text and blobs are read as numbers first); unary plus leaves its
// operand as it is.
Result<Value> eval_constant_default_value(const parser::ast::Expr& e);

// The value a record too short to hold `col` reads for it: its DEFAULT's value converted by the
// column's affinity (that of a table of the given strictness), or none when the column has no
// DEFAULT or the DEFAULT is not a constant (such a record then reads NULL).
std::optional<Value> default_value_of(const schema::Column& col, bool table_is_strict);

}  // namespace vantu::core
