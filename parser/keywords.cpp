// The keyword recogniser's entry points over the inline table (keyword_table.hpp).
#include "parser/keywords.hpp"

#include "parser/keyword_table.hpp"

namespace vantu::parser {

using enum TokenType;

TokenType keyword_or_id_token(std::string_view word) {
  // The shortest keywords have two letters.
  const size_t n = word.size();
  if (n < 2 || n > detail::kLongest) return TK_ID;
  const char* p = word.data();
  if (n < 8) return detail::classify_word(p, n, detail::pack_bytes(p, n), 0);
  return detail::classify_word(p, n, detail::load_word8(p), n > 8 ? detail::load_word8(p + n - 8) : 0);
}

bool is_quotable_keyword(std::string_view word) {
  TokenType t = keyword_or_id_token(word);
  return t != TK_ID && t != TK_TYPE;
}

}  // namespace vantu::parser
