// Keyword recogniser: maps a word of the input to its keyword token type or TK_ID.
//
// Matching is ASCII case-insensitive and exact in length; bytes outside ASCII never match. The
// table is constant, lookups allocate nothing and run in time proportional to the word's length.
// Safe to call from any thread.
#pragma once

#include <string_view>

#include "parser/token.hpp"

namespace vantu::parser {

// The token type of the keyword spelled by `word`, or TK_ID.
TokenType keyword_or_id_token(std::string_view word);

// True when `word` is a keyword that must be quoted to be read as a name (every keyword but TYPE).
bool is_quotable_keyword(std::string_view word);

}  // namespace vantu::parser
