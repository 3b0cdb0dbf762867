#include "parser/token.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "parser/keywords.hpp"

namespace vantu::parser {
namespace {

using enum TokenType;

TEST(Token, FormatExpectedTokens) {
  struct Case {
    std::vector<TokenType> list;
    const char* text;
  } cases[] = {
      {{TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW}, "identifier, string, INDEXED, or JOIN"},
      {{TK_SEMI}, ";"},
      {{TK_EOF}, "end of file"},
      {{}, "nothing"},
      {{TK_IF, TK_NOT}, "IF or NOT"},
      {{TK_CTIME_KW, TK_PTR, TK_ISNOT, TK_LIKE_KW}, "datetime function, ->, IS NOT, or LIKE"},
      {{TK_BLOB, TK_FLOAT, TK_INTEGER, TK_VARIABLE, TK_ILLEGAL, TK_NONE, TK_ANY},
       "blob, float, integer, variable, illegal token, unknown token, or unknown token"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_expected_tokens(c.list), c.text);
}

TEST(Token, FixedTexts) {
  EXPECT_EQ(as_str(keyword_or_id_token("TEMPORARY")), "TEMP");
  EXPECT_EQ(as_str(TK_NE), "!=");
  EXPECT_EQ(as_str(TK_COLUMNKW), "COLUMN");
  EXPECT_EQ(as_str(TK_AUTOINCR), "AUTOINCREMENT");
  EXPECT_EQ(as_str(TK_ARRAY_OVERLAP), "&&");
  EXPECT_EQ(as_str(TK_ID), "");
  EXPECT_EQ(static_cast<int>(TK_NONE), 255);
  for (int v = 169; v <= 184; ++v) EXPECT_EQ(token_type_name(static_cast<TokenType>(v)), "TK_?") << v;
  for (int v = 194; v <= 254; ++v) EXPECT_EQ(token_type_name(static_cast<TokenType>(v)), "TK_?") << v;
  EXPECT_EQ(token_type_name(TK_SELECT), "TK_SELECT");
  EXPECT_EQ(token_type_name(TK_ARRAY_OVERLAP), "TK_ARRAY_OVERLAP");
}

TEST(Token, ToUtf8ReplacesInvalidSequences) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                  // truncated three-byte sequence: one replacement
      {"\xE2\x82(", "\xEF\xBF\xBD("},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte replaced
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8(c.in), c.out);
}

TEST(Keywords, Recognition) {
  struct Case {
    std::string_view word;
    TokenType type;
  } cases[] = {
      {"select", TK_SELECT}, {"Select", TK_SELECT}, {"SELECT", TK_SELECT}, {"SELECTX", TK_ID}, {"SELEC", TK_ID},
      {"temporary", TK_TEMP}, {"regexp", TK_LIKE_KW}, {"natural", TK_JOIN_KW}, {"current", TK_CURRENT},
      {"current_timestamp", TK_CTIME_KW}, {"Current_Date", TK_CTIME_KW}, {"current-date", TK_ID},
      {"concurrent", TK_CONCURRENT}, {"optimize", TK_OPTIMIZE}, {"type", TK_TYPE}, {"within", TK_WITHIN},
      {"domain", TK_ID}, {"strict", TK_ID}, {"rowid", TK_ID}, {"true", TK_ID}, {"", TK_ID}, {"temps", TK_ID},
      {"column", TK_COLUMNKW}, {"autoincrement", TK_AUTOINCR}, {"match", TK_MATCH}, {"join", TK_JOIN},
      {"glob", TK_LIKE_KW}, {"current_timestampx", TK_ID}, {"s\xC3\xA9lect", TK_ID}, {"_select", TK_ID},
      // A byte that differs from a keyword's only in bit 5 without being its other letter case.
      {"current\x7f" "date", TK_ID}, {"CURRENT\x7f" "TIMESTAMP", TK_ID},
      // A keyword's first two, middle and last two bytes and its length, another byte between them.
      {"conxurrent", TK_ID}, {"constrajnt", TK_ID}, {"selxct", TK_ID}, {"betxeen", TK_ID},
      // Single bytes: no keyword is that short.
      {"s", TK_ID}, {"x", TK_ID},
  };
  for (const auto& c : cases) EXPECT_EQ(keyword_or_id_token(c.word), c.type) << c.word;
}

// Every keyword in every letter case maps to the same token type; the table holds 151 words and
// yields 140 distinct types.
TEST(Keywords, EveryKeywordInMixedCase) {
  const char* words[] = {
      "ABORT", "ACTION", "ADD", "AFTER", "ALL", "ALTER", "ALWAYS", "ANALYZE", "AND", "AS", "ASC", "ATTACH",
      "AUTOINCREMENT", "BEFORE", "BEGIN", "BETWEEN", "BY", "CASCADE", "CASE", "CAST", "CHECK", "COLLATE", "COLUMN",
      "COMMIT", "CONCURRENT", "CONFLICT", "CONSTRAINT", "CREATE", "CROSS", "CURRENT", "CURRENT_DATE",
      "CURRENT_TIME", "CURRENT_TIMESTAMP", "DATABASE", "DEFAULT", "DEFERRABLE", "DEFERRED", "DELETE", "DESC",
      "DETACH", "DISTINCT", "DO", "DROP", "EACH", "ELSE", "END", "ESCAPE", "EXCEPT", "EXCLUDE", "EXCLUSIVE",
      "EXISTS", "EXPLAIN", "FAIL", "FILTER", "FIRST", "FOLLOWING", "FOR", "FOREIGN", "FROM", "FULL", "GENERATED",
      "GLOB", "GROUP", "GROUPS", "HAVING", "IF", "IGNORE", "IMMEDIATE", "IN", "INDEX", "INDEXED", "INITIALLY",
      "INNER", "INSERT", "INSTEAD", "INTERSECT", "INTO", "IS", "ISNULL", "JOIN", "KEY", "LAST", "LEFT", "LIKE",
      "LIMIT", "MATCH", "MATERIALIZED", "NATURAL", "NO", "NOT", "NOTHING", "NOTNULL", "NULL", "NULLS", "OF",
      "OFFSET", "ON", "OPTIMIZE", "OR", "ORDER", "OTHERS", "OUTER", "OVER", "PARTITION", "PLAN", "PRAGMA",
      "PRECEDING", "PRIMARY", "QUERY", "RAISE", "RANGE", "RECURSIVE", "REFERENCES", "REGEXP", "REINDEX",
      "RELEASE", "RENAME", "REPLACE", "RESTRICT", "RETURNING", "RIGHT", "ROLLBACK", "ROW", "ROWS", "SAVEPOINT",
      "SELECT", "SET", "TABLE", "TEMP", "TEMPORARY", "THEN", "TIES", "TO", "TRANSACTION", "TRIGGER", "TYPE",
      "UNBOUNDED", "UNION", "UNIQUE", "UPDATE", "USING", "VACUUM", "VALUES", "VIEW", "VIRTUAL", "WHEN", "WHERE",
      "WINDOW", "WITH", "WITHIN", "WITHOUT"};
  ASSERT_EQ(std::size(words), 151u);
  std::vector<bool> seen(256);
  for (const char* w : words) {
    std::string upper = w, lower = w, mixed = w;
    for (size_t i = 0; i < upper.size(); ++i) {
      lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(upper[i])));
      mixed[i] = i % 2 ? lower[i] : upper[i];
    }
    TokenType t = keyword_or_id_token(upper);
    ASSERT_NE(t, TK_ID) << w;
    EXPECT_EQ(keyword_or_id_token(lower), t) << w;
    EXPECT_EQ(keyword_or_id_token(mixed), t) << w;
    EXPECT_EQ(keyword_or_id_token(upper + "x"), TK_ID) << w;
    EXPECT_EQ(keyword_or_id_token(upper.substr(0, upper.size() - 1)) == t, false) << w;
    seen[static_cast<size_t>(t)] = true;
    // The fixed text of a keyword that owns its token type is the word itself.
    std::string_view fixed = as_str(t);
    if (!fixed.empty() && t != TK_TEMP && t != TK_COLUMNKW && t != TK_AUTOINCR) {
      EXPECT_EQ(fixed, upper);
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 140);
}

TEST(Keywords, Quotable) {
  for (const char* w : {"type", "Type", "domain", "foo"}) EXPECT_FALSE(is_quotable_keyword(w)) << w;
  for (const char* w : {"select", "order", "temporary"}) EXPECT_TRUE(is_quotable_keyword(w)) << w;
}

}  // namespace
}  // namespace vantu::parser
