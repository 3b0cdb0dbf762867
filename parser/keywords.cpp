// The keyword table and its perfect hash. Five bytes of a word (the first two, one from the middle
// and the last two, each with bit 5 set so that letter case does not matter) and its length are
// packed into one number, multiplied into one of 1024 slots; the constant below leaves every keyword
// alone in its slot (checked at compile time), so one slot read and one comparison decide a word.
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

// Sorted by word.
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

// Every keyword has a slot of its own under this multiplier.
constexpr uint64_t kSlotMix = 0x9aa780d22acc89a3;
constexpr unsigned kSlotBits = 10;
constexpr uint8_t kNoKeyword = 0xFF;

// The sampled bytes and the length of a word of at least two bytes. Setting bit 5 folds ASCII
// letters together (and some other bytes too, which the final comparison tells apart).
constexpr uint64_t word_key(std::string_view word) {
  const size_t n = word.size();
  auto b = [&](size_t i) { return uint64_t{static_cast<unsigned char>(word[i])} | 0x20; };
  return b(0) | b(1) << 8 | b(n / 2 - 1) << 16 | b(n - 2) << 24 | b(n - 1) << 32 | uint64_t{n} << 40;
}

constexpr size_t slot_of(std::string_view word) {
  return static_cast<size_t>((word_key(word) * kSlotMix) >> (64 - kSlotBits));
}

struct SlotTable {
  std::array<uint8_t, size_t{1} << kSlotBits> slots{};
  bool collision = false;
};

constexpr SlotTable make_slots() {
  SlotTable t;
  for (auto& s : t.slots) s = kNoKeyword;
  for (size_t i = 0; i < std::size(kKeywords); ++i) {
    uint8_t& s = t.slots[slot_of(kKeywords[i].word)];
    if (s != kNoKeyword) t.collision = true;
    s = static_cast<uint8_t>(i);
  }
  return t;
}
constexpr SlotTable kSlots = make_slots();
static_assert(!kSlots.collision, "two keywords share a slot: choose another kSlotMix");

inline unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

}  // namespace

TokenType keyword_or_id_token(std::string_view word) {
  // The shortest keywords have two letters.
  if (word.size() < 2 || word.size() > kLongest) return TK_ID;
  const uint8_t i = kSlots.slots[slot_of(word)];
  if (i == kNoKeyword) return TK_ID;
  const auto& kw = kKeywords[i];
  if (kw.word.size() != word.size()) return TK_ID;
  for (size_t j = 0; j < word.size(); ++j)
    if (upper(static_cast<unsigned char>(word[j])) != static_cast<unsigned char>(kw.word[j])) return TK_ID;
  return kw.type;
}

bool is_quotable_keyword(std::string_view word) {
  TokenType t = keyword_or_id_token(word);
  return t != TK_ID && t != TK_TYPE;
}

}  // namespace vantu::parser
