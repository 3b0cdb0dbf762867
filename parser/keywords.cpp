// The keyword table, indexed by first letter. Candidates for one letter are few (at most twenty),
// and each is rejected on its length before any byte is compared.
#include "parser/keywords.hpp"

#include <array>
#include <cstdint>

namespace vantu::parser {

namespace {

struct Keyword {
  std::string_view word;  // upper case
  TokenType type;
};

using enum TokenType;

// Sorted by word, so that the words of one first letter are contiguous.
constexpr Keyword kKeywords[] = {
    {"ABORT", TK_ABORT}, {"ACTION", TK_ACTION}, {"ADD", TK_ADD}, {"AFTER", TK_AFTER}, {"ALL", TK_ALL},
    {"ALTER", TK_ALTER}, {"ALWAYS", TK_ALWAYS}, {"ANALYZE", TK_ANALYZE}, {"AND", TK_AND}, {"AS", TK_AS},
    {"ASC", TK_ASC}, {"ATTACH", TK_ATTACH}, {"AUTOINCREMENT", TK_AUTOINCR}, {"BEFORE", TK_BEFORE},
    {"BEGIN", TK_BEGIN}, {"BETWEEN", TK_BETWEEN}, {"BY", TK_BY}, {"CASCADE", TK_CASCADE}, {"CASE", TK_CASE},
    {"CAST", TK_CAST}, {"CHECK", TK_CHECK}, {"COLLATE", TK_COLLATE}, {"COLUMN", TK_COLUMNKW},
    {"COMMIT", TK_COMMIT}, {"CONCURRENT", TK_CONCURRENT}, {"CONFLICT", TK_CONFLICT},
    {"CONSTRAINT", TK_CONSTRAINT}, {"CREATE", TK_CREATE}, {"CROSS", TK_JOIN_KW}, {"CURRENT", TK_CURRENT},
    {"CURRENT_DATE", TK_CTIME_KW}, {"CURRENT_TIME", TK_CTIME_KW}, {"CURRENT_TIMESTAMP", TK_CTIME_KW},
    {"DATABASE", TK_DATABASE}, {"DEFAULT", TK_DEFAULT}, {"DEFERRABLE", TK_DEFERRABLE},
    {"DEFERRED", TK_DEFERRED}, {"DELETE", TK_DELETE}, {"DESC", TK_DESC}, {"DETACH", TK_DETACH},
    {"DISTINCT", TK_DISTINCT}, {"DO", TK_DO}, {"DROP", TK_DROP}, {"EACH", TK_EACH}, {"ELSE", TK_ELSE},
    {"END", TK_END}, {"ESCAPE", TK_ESCAPE}, {"EXCEPT", TK_EXCEPT}, {"EXCLUDE", TK_EXCLUDE},
    {"EXCLUSIVE", TK_EXCLUSIVE}, {"EXISTS", TK_EXISTS}, {"EXPLAIN", TK_EXPLAIN}, {"FAIL", TK_FAIL},
    {"FILTER", TK_FILTER}, {"FIRST", TK_FIRST}, {"FOLLOWING", TK_FOLLOWING}, {"FOR", TK_FOR},
    {"FOREIGN", TK_FOREIGN}, {"FROM", TK_FROM}, {"FULL", TK_JOIN_KW}, {"GENERATED", TK_GENERATED},
    {"GLOB", TK_LIKE_KW}, {"GROUP", TK_GROUP}, {"GROUPS", TK_GROUPS}, {"HAVING", TK_HAVING}, {"IF", TK_IF},
    {"IGNORE", TK_IGNORE}, {"IMMEDIATE", TK_IMMEDIATE}, {"IN", TK_IN}, {"INDEX", TK_INDEX},
    {"INDEXED", TK_INDEXED}, {"INITIALLY", TK_INITIALLY}, {"INNER", TK_JOIN_KW}, {"INSERT", TK_INSERT},
    {"INSTEAD", TK_INSTEAD}, {"INTERSECT", TK_INTERSECT}, {"INTO", TK_INTO}, {"IS", TK_IS},
    {"ISNULL", TK_ISNULL}, {"JOIN", TK_JOIN}, {"KEY", TK_KEY}, {"LAST", TK_LAST}, {"LEFT", TK_JOIN_KW},
    {"LIKE", TK_LIKE_KW}, {"LIMIT", TK_LIMIT}, {"MATCH", TK_MATCH}, {"MATERIALIZED", TK_MATERIALIZED},
    {"NATURAL", TK_JOIN_KW}, {"NO", TK_NO}, {"NOT", TK_NOT}, {"NOTHING", TK_NOTHING}, {"NOTNULL", TK_NOTNULL},
    {"NULL", TK_NULL}, {"NULLS", TK_NULLS}, {"OF", TK_OF}, {"OFFSET", TK_OFFSET}, {"ON", TK_ON},
    {"OPTIMIZE", TK_OPTIMIZE}, {"OR", TK_OR}, {"ORDER", TK_ORDER}, {"OTHERS", TK_OTHERS},
    {"OUTER", TK_JOIN_KW}, {"OVER", TK_OVER}, {"PARTITION", TK_PARTITION}, {"PLAN", TK_PLAN},
    {"PRAGMA", TK_PRAGMA}, {"PRECEDING", TK_PRECEDING}, {"PRIMARY", TK_PRIMARY}, {"QUERY", TK_QUERY},
    {"RAISE", TK_RAISE}, {"RANGE", TK_RANGE}, {"RECURSIVE", TK_RECURSIVE}, {"REFERENCES", TK_REFERENCES},
    {"REGEXP", TK_LIKE_KW}, {"REINDEX", TK_REINDEX}, {"RELEASE", TK_RELEASE}, {"RENAME", TK_RENAME},
    {"REPLACE", TK_REPLACE}, {"RESTRICT", TK_RESTRICT}, {"RETURNING", TK_RETURNING}, {"RIGHT", TK_JOIN_KW},
    {"ROLLBACK", TK_ROLLBACK}, {"ROW", TK_ROW}, {"ROWS", TK_ROWS}, {"SAVEPOINT", TK_SAVEPOINT},
    {"SELECT", TK_SELECT}, {"SET", TK_SET}, {"TABLE", TK_TABLE}, {"TEMP", TK_TEMP}, {"TEMPORARY", TK_TEMP},
    {"THEN", TK_THEN}, {"TIES", TK_TIES}, {"TO", TK_TO}, {"TRANSACTION", TK_TRANSACTION},
    {"TRIGGER", TK_TRIGGER}, {"TYPE", TK_TYPE}, {"UNBOUNDED", TK_UNBOUNDED}, {"UNION", TK_UNION},
    {"UNIQUE", TK_UNIQUE}, {"UPDATE", TK_UPDATE}, {"USING", TK_USING}, {"VACUUM", TK_VACUUM},
    {"VALUES", TK_VALUES}, {"VIEW", TK_VIEW}, {"VIRTUAL", TK_VIRTUAL}, {"WHEN", TK_WHEN}, {"WHERE", TK_WHERE},
    {"WINDOW", TK_WINDOW}, {"WITH", TK_WITH}, {"WITHIN", TK_WITHIN}, {"WITHOUT", TK_WITHOUT},
};
static_assert(std::size(kKeywords) == 151);

constexpr size_t kLongest = 17;  // CURRENT_TIMESTAMP

struct Range {
  uint8_t first = 0;
  uint8_t count = 0;
};

constexpr std::array<Range, 26> make_index() {
  std::array<Range, 26> r{};
  for (size_t i = 0; i < std::size(kKeywords); ++i) {
    size_t letter = static_cast<size_t>(kKeywords[i].word[0] - 'A');
    if (r[letter].count == 0) r[letter].first = static_cast<uint8_t>(i);
    r[letter].count++;
  }
  return r;
}
constexpr auto kIndex = make_index();

inline unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

}  // namespace

TokenType keyword_or_id_token(std::string_view word) {
  if (word.empty() || word.size() > kLongest) return TK_ID;
  unsigned char c0 = upper(static_cast<unsigned char>(word[0]));
  if (c0 < 'A' || c0 > 'Z') return TK_ID;
  const Range r = kIndex[c0 - 'A'];
  for (size_t i = r.first; i < size_t{r.first} + r.count; ++i) {
    const auto& kw = kKeywords[i];
    if (kw.word.size() != word.size()) continue;
    size_t j = 1;
    for (; j < word.size(); ++j) {
      if (upper(static_cast<unsigned char>(word[j])) != static_cast<unsigned char>(kw.word[j])) break;
    }
    if (j == word.size()) return kw.type;
  }
  return TK_ID;
}

bool is_quotable_keyword(std::string_view word) {
  TokenType t = keyword_or_id_token(word);
  return t != TK_ID && t != TK_TYPE;
}

}  // namespace vantu::parser
