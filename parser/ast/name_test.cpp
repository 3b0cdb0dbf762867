#include "parser/ast/name.hpp"

#include <gtest/gtest.h>

namespace vantu::parser::ast {
namespace {

TEST(Name, FromBytes) {
  struct Case {
    std::string_view written;
    std::optional<char> quote;
    std::string value;
  } cases[] = {
      {"", std::nullopt, ""},
      {"\"\"", '"', ""},
      {"\"a\"\"b\"", '"', "a\"b"},
      {"'a''b'", '\'', "a'b"},
      {"`a``b`", '`', "a`b"},
      {"\"a\"\"\"\"b\"", '"', "a\"\"b"},
      {"[a]]b]", std::nullopt, "a]]b"},
      {"[\"x\"]", std::nullopt, "\"x\""},
      {"abc\"", std::nullopt, "abc\""},
      {"a\"b", std::nullopt, "a\"b"},
      {"Foo", std::nullopt, "Foo"},
      // Not complete quoted forms: kept whole, unquoted.
      {"\"abc", std::nullopt, "\"abc"},
      {"\"", std::nullopt, "\""},
      {"[abc", std::nullopt, "[abc"},
  };
  for (const auto& c : cases) {
    Name n = Name::from_bytes(c.written);
    EXPECT_EQ(n.quote, c.quote) << c.written;
    EXPECT_EQ(n.value, c.value) << c.written;
  }
  Name s = Name::from_string("'stored'");
  EXPECT_EQ(s.quote, '\'');
  EXPECT_EQ(s.value, "stored");
}

TEST(Name, AsIdent) {
  struct Case {
    std::string_view written;
    std::string ident;
  } cases[] = {
      {"t1", "t1"},
      {"type", "type"},
      {"TYPE", "TYPE"},
      {"_x", "_x"},
      {"domain", "domain"},
      {"select", "\"select\""},
      {"Temporary", "\"Temporary\""},
      {"[a b]", "\"a b\""},
      {"[a\"b]", "\"a\"\"b\""},
      {"[caf\xc3\xa9]", "\"caf\xc3\xa9\""},
      {"[]", "\"\""},
      {"'it''s'", "'it''s'"},
      {"`a``b`", "`a``b`"},
      {"\"x\"", "\"x\""},
      // Bare forms that would not read back as the same identifier.
      {"[1a]", "\"1a\""},
      {"[123]", "\"123\""},
      {"[true]", "\"true\""},
      {"[FALSE]", "\"FALSE\""},
      {"truely", "truely"},
  };
  for (const auto& c : cases) EXPECT_EQ(Name::from_bytes(c.written).as_ident(), c.ident) << c.written;
}

TEST(Name, AsLiteralIgnoresQuote) {
  EXPECT_EQ(Name::bare("it's").as_literal(), "'it''s'");
  EXPECT_EQ(Name::from_bytes("\"it's\"").as_literal(), "'it''s'");
  EXPECT_EQ(Name::from_bytes("`a`").as_literal(), "'a'");
}

TEST(Name, EqualityIsByteExactOnValue) {
  EXPECT_EQ(Name::from_bytes("\"Foo\""), Name::from_bytes("Foo"));
  EXPECT_EQ(Name::from_bytes("[Foo]"), Name::from_bytes("`Foo`"));
  EXPECT_NE(Name::from_bytes("Foo"), Name::from_bytes("foo"));
  EXPECT_TRUE(Name::from_bytes("Foo").eq_ignore_ascii_case(Name::from_bytes("fOO")));
  EXPECT_FALSE(Name::from_bytes("Foo").eq_ignore_ascii_case(Name::from_bytes("Fo")));
  // Non-ASCII bytes are compared unchanged.
  EXPECT_FALSE(eq_ignore_ascii_case("\xc3\xa9", "\xc3\x89"));
}

TEST(QualifiedName, Identifier) {
  QualifiedName q{Name::bare("main"), Name::bare("t"), Name::bare("x")};
  EXPECT_EQ(q.identifier(), "x");
  q.alias.reset();
  EXPECT_EQ(q.identifier(), "t");
  EXPECT_EQ(QualifiedName::single(Name::from_bytes("\"My Table\"")).identifier(), "My Table");
}

}  // namespace
}  // namespace vantu::parser::ast
