// How the browsing and editing reads write names, literals and bytes into generated SQL, which
// table references they accept, and the plain decimal text of a real.
//
// Every table and column name that reaches generated SQL goes through quote_identifier (directly or
// through table_identifier); values that come from the user are bound as parameters, never written
// into the text.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/database/table/value.hpp"
#include "app/services/error.hpp"

namespace veldorn::browsing {

using database::table::TableRef;
using services::BackendError;

// The name in double quotes, each inner double quote doubled; nothing else changes.
std::string quote_identifier(std::string_view name);
// The text in single quotes, each inner single quote doubled.
std::string quote_string_literal(std::string_view text);
// The quoted schema, a full stop and the quoted name when the schema holds a character other than
// white space; the quoted name alone otherwise.
std::string table_identifier(const TableRef& table);
// Refuses a blank name ("Table name is required.") and any schema other than exactly "main".
std::optional<BackendError> validate_table_ref(const TableRef& table);
// Two lower-case hexadecimal digits a byte.
std::string hex_encode(std::span<const uint8_t> bytes);
// A LIKE pattern piece that matches `text` literally under ESCAPE '\'.
std::string like_escape(std::string_view text);
// The shortest decimal text that reads back as the same double, never in exponent form; integral
// values have no fraction part (1.0 gives 1), the infinities give inf and -inf.
std::string plain_real_text(double value);

}  // namespace veldorn::browsing
