// The keyword table and its perfect hash. A word's first eight bytes and, past eight, its last
// eight, each with bit 5 cleared so that letter case does not matter, and its length are mixed into
// one number, multiplied into one of 1024 slots; the constant below leaves every keyword alone in
// its slot (checked at compile time), so one slot read and two masked comparisons of eight bytes
// decide a word (CURRENT_TIMESTAMP, the one word of more than sixteen bytes, compares its ninth
// byte apart).
//
// The table and the lookup are inline so that the lexer's rules read a word without a call.
// Constant; safe to read from any thread. Private to the lexer; keywords.hpp is the interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "parser/token.hpp"

namespace vantu::parser::detail {

struct Keyword {
  std::string_view word;  // upper case
  TokenType type;
};

using enum TokenType;

// Sorted by word.
inline constexpr Keyword kKeywords[] = {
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

// Bytes [0, n) of `p` (n <= 8) as a little-endian number, the rest zero.
constexpr uint64_t pack_bytes(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

// Clearing bit 5 of every byte folds ASCII letters together (and some other bytes too, which the
// final comparison tells apart).
constexpr uint64_t kFold = ~uint64_t{0x2020202020202020};

// The hash key of a word of n bytes from its first (up to) eight bytes `head`, zero beyond the
// word, and, for a word longer than eight bytes, its last eight bytes `tail` (else zero).
constexpr uint64_t word_key(uint64_t head, uint64_t tail, size_t n) {
  head &= kFold;
  tail &= kFold;
  return head ^ ((tail << 23) | (tail >> 41)) ^ n;
}

// Every keyword has a slot of its own under this multiplier.
constexpr uint64_t kSlotMix = 0xec0f1c7d5ad01207;
constexpr unsigned kSlotBits = 10;
constexpr uint8_t kNoKeyword = 0xFF;

constexpr size_t slot_of(uint64_t key) { return static_cast<size_t>((key * kSlotMix) >> (64 - kSlotBits)); }

// A keyword as the comparison reads it: its first and last eight bytes, and for each the bits
// that must match: all of a byte's bits, but bit 5 of a letter, which only tells its case.
struct Packed {
  uint64_t head = 0, tail = 0;
  uint64_t head_care = 0, tail_care = 0;
  uint8_t len = 0;
  TokenType type = TK_NONE;
};

constexpr uint64_t care_of(std::string_view bytes) {
  uint64_t care = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    care |= uint64_t{(c >= 'A' && c <= 'Z') ? 0xDFu : 0xFFu} << (8 * i);
  }
  return care;
}

struct KeywordTable {
  std::array<Packed, std::size(kKeywords)> packed{};
  std::array<uint8_t, size_t{1} << kSlotBits> slots{};
  bool collision = false;
};

constexpr KeywordTable make_keyword_table() {
  KeywordTable t;
  for (auto& s : t.slots) s = kNoKeyword;
  for (size_t i = 0; i < std::size(kKeywords); ++i) {
    const std::string_view w = kKeywords[i].word;
    const size_t n = w.size();
    Packed& p = t.packed[i];
    const std::string_view head = w.substr(0, n < 8 ? n : 8);
    p.head = pack_bytes(head.data(), head.size());
    p.head_care = care_of(head);
    if (n > 8) {
      p.tail = pack_bytes(w.data() + n - 8, 8);
      p.tail_care = care_of(w.substr(n - 8));
    }
    p.len = static_cast<uint8_t>(n);
    p.type = kKeywords[i].type;
    uint8_t& s = t.slots[slot_of(word_key(p.head, p.tail, n))];
    if (s != kNoKeyword) t.collision = true;
    s = static_cast<uint8_t>(i);
  }
  return t;
}
inline constexpr KeywordTable kKeywordTable = make_keyword_table();
static_assert(!kKeywordTable.collision, "two keywords share a slot: choose another kSlotMix");

inline uint64_t load_word8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline unsigned char keyword_upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

// The keyword of a word of n bytes (2 <= n <= kLongest) whose first eight bytes (zero past the
// word) are `head` and whose last eight bytes are `tail` when n > 8 (else zero).
[[gnu::always_inline]] inline TokenType classify_word(const char* word, size_t n, uint64_t head, uint64_t tail) {
  const uint8_t i = kKeywordTable.slots[slot_of(word_key(head, tail, n))];
  if (i == kNoKeyword) return TK_ID;
  const Packed& kw = kKeywordTable.packed[i];
  if (kw.len != n || ((head ^ kw.head) & kw.head_care) != 0 || ((tail ^ kw.tail) & kw.tail_care) != 0) return TK_ID;
  // The bytes between the first and the last eight, in a word of more than sixteen.
  for (size_t j = 8; j + 8 < n; ++j)
    if (keyword_upper(static_cast<unsigned char>(word[j])) != static_cast<unsigned char>(kKeywords[i].word[j])) return TK_ID;
  return kw.type;
}

// The keyword of the word of `n` bytes at `start` in `input`; eight bytes at once are read from the
// input around the word where it has them.
[[gnu::always_inline]] inline TokenType keyword_in_input(std::string_view input, size_t start, size_t n) {
  if (n < 2 || n > kLongest) return TK_ID;
  const char* p = input.data() + start;
  uint64_t head;
  if (n >= 8) {
    head = load_word8(p);
  } else {
    // Eight bytes are read where the input has them, from the word's start or up to its end;
    // the bytes outside the word are then cut off.
    if (start + 8 <= input.size()) head = load_word8(p);
    else if (start + n >= 8) head = load_word8(p + n - 8) >> (8 * (8 - n));
    else head = pack_bytes(p, n);
    head &= (uint64_t{1} << (8 * n)) - 1;
  }
  return classify_word(p, n, head, n > 8 ? load_word8(p + n - 8) : 0);
}

}  // namespace vantu::parser::detail
