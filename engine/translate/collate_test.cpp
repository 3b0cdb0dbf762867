#include "engine/translate/collate.hpp"

#include <gtest/gtest.h>

namespace vantu::core {
namespace {

int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

TEST(Collation, BuiltInOrders) {
  struct Case { CollationSeq coll; std::string a, b; int expected; } cases[] = {
      {CollationSeq::Binary(), "abc", "abd", -1},
      {CollationSeq::Binary(), "ab", "abc", -1},
      {CollationSeq::Binary(), "B", "a", -1},
      {CollationSeq::Binary(), "\xC3\xA9", "z", 1},
      {CollationSeq::Unset(), "abc", "ABC", 1},
      {CollationSeq::Custom(9), "abc", "abc", 0},
      {CollationSeq::NoCase(), "ABC", "abc", 0},
      {CollationSeq::NoCase(), "abc", "abd", -1},
      {CollationSeq::NoCase(), "ab", "abc", -1},
      {CollationSeq::NoCase(), "\xC3\x89", "\xC3\xA9", -1},  // non-ASCII is not folded
      {CollationSeq::NoCase(), "_", "A", -1},                // 'a' (0x61) > '_' (0x5F) once folded
      {CollationSeq::NoCase(), std::string("a\0x", 3), std::string("a\0y", 3), 0},  // a common NUL ends the walk
      {CollationSeq::NoCase(), std::string("a\0x", 3), std::string("a\0", 2), 1},   // then the shorter first
      {CollationSeq::Rtrim(), "abc", "abc   ", 0},
      {CollationSeq::Rtrim(), "abc ", "abcd", -1},
      {CollationSeq::Rtrim(), "abc\t", "abc", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coll.debug_string() + " " + c.a + " / " + c.b);
    EXPECT_EQ(sign(c.coll.compare_strings(c.a, c.b)), c.expected);
    EXPECT_EQ(sign(c.coll.compare_strings(c.b, c.a)), -c.expected);
  }
}

TEST(Collation, NamesAndLookup) {
  EXPECT_EQ(CollationSeq::new_("BINARY").value(), CollationSeq::Binary());
  EXPECT_EQ(CollationSeq::new_("NoCase").value(), CollationSeq::NoCase());
  EXPECT_EQ(CollationSeq::new_("rtrim").value(), CollationSeq::Rtrim());
  EXPECT_EQ(CollationSeq::Rtrim().name(), "RTrim");
  EXPECT_EQ(CollationSeq::Rtrim().debug_string(), "Rtrim");
  EXPECT_EQ(CollationSeq::Custom(7).name(), "collation_7");
  EXPECT_FALSE(CollationSeq::known_custom("x").has_value());
  auto bad = CollationSeq::new_("not a locale!");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Parse error: no such collation sequence: not a locale!");
}

TEST(Collation, LocaleRegistry) {
  auto de = CollationSeq::new_("de_DE");
  ASSERT_TRUE(de.has_value());
  EXPECT_EQ(de->kind(), CollationSeq::Kind::Locale);
  EXPECT_EQ(de->name(), "de_DE");
  // The same name in another case finds the same entry.
  EXPECT_EQ(CollationSeq::new_("DE_de").value(), *de);
  // A locale collator orders letters before their case variants and accents alphabetically.
  EXPECT_EQ(sign(de->compare_strings("a", "B")), -1);
  EXPECT_EQ(sign(de->compare_strings("\xC3\xA4", "b")), -1);  // ä before b
  EXPECT_EQ(sign(de->compare_strings("abc", "abc")), 0);
  auto sv = CollationSeq::new_("sv");
  ASSERT_TRUE(sv.has_value());
  EXPECT_NE(*sv, *de);
  EXPECT_EQ(sign(sv->compare_strings("\xC3\xA4", "z")), 1);  // Swedish: ä after z
}

}  // namespace
}  // namespace vantu::core
