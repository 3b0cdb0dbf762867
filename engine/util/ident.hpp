// Identifier and module-argument helpers shared across the engine: the key form of a name, the
// quoting of a name written into SQL text, the module name and arguments of stored CREATE VIRTUAL
// TABLE text, an ASCII trim, and the text of a string-valued PRAGMA argument.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/ext/types.hpp"
#include "parser/ast/ast.hpp"

namespace vantu::core::util {

// A copy of `name` with ASCII A-Z lowered; every other byte unchanged.
std::string normalize_ident(std::string_view name);

// `name` as written into SQL: unchanged when it is a plain word (ASCII letters, digits and '_',
// not starting with a digit, not a keyword that needs quoting), else in double quotes with inner
// double quotes doubled.
std::string quote_identifier(std::string_view name);

// `text` with every single quote doubled, ready to stand between single quotes in SQL text.
std::string escape_single_quotes(std::string_view text);

// True for names the engine keeps for itself ("sqlite_..." and "__vantu_internal_...", any case).
bool is_reserved_object_name(std::string_view name);

// `text` without space, tab, line feed, form feed and carriage return at both ends.
std::string_view trim_ascii_whitespace(std::string_view text);

// The module name of CREATE VIRTUAL TABLE text: the word after the first "USING".
Result<std::string_view> module_name_from_sql(std::string_view sql);

// The module arguments of CREATE VIRTUAL TABLE text (between the first '(' and the last ')').
Result<std::vector<ext::types::OwnedValue>> module_args_from_sql(std::string_view sql);

// True when the first command of `sql` parses as a plain CREATE VIRTUAL TABLE statement.
bool sql_is_create_virtual_table(std::string_view sql);

// The text of a PRAGMA argument written in single quotes.
Result<std::string> parse_string(const parser::ast::Expr& expr);

}  // namespace vantu::core::util
