#include "engine/translate/collate.hpp"

#include <gtest/gtest.h>

#include <thread>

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

TEST(Collation, OnlyRealLocalesAreAccepted) {
  struct Case { const char* name; bool accepted; } cases[] = {
      {"en", true}, {"en_US", true}, {"de-DE", true}, {"fr_CA", true}, {"es_419", true}, {"sr_Latn", true},
      {"zh_Hant_TW", true}, {"de-DE-u-co-phonebk", true},
      // Unknown languages and regions would get the root collator: refused.
      {"xx", false}, {"zz_ZZ", false}, {"de_XX", false}, {"root", false}, {"und", false}, {"posix", false},
      {"", false}, {"C", false}, {"de_DE!", false}, {"rtrim ", false}, {"binary2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CollationSeq::new_(c.name);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (r) {
      EXPECT_EQ(r->kind(), CollationSeq::Kind::Locale);
    } else {
      EXPECT_EQ(r.error().to_string(), std::string("Parse error: no such collation sequence: ") + c.name);
    }
    // A column declaring it gets the same answer.
    EXPECT_EQ(CollationSeq::for_column(c.name).has_value(), c.accepted);
  }
}

TEST(Collation, HashKeys) {
  auto de = CollationSeq::new_("de").value();
  struct Case { CollationSeq coll; std::string a, b; bool same; } cases[] = {
      {CollationSeq::NoCase(), "Hello", "hELLO", true},
      {CollationSeq::NoCase(), "\xC3\x89", "\xC3\xA9", false},  // only ASCII folds
      {CollationSeq::Rtrim(), "abc  ", "abc", true},
      {CollationSeq::Rtrim(), "abc\t", "abc", false},
      {CollationSeq::Rtrim(), "Abc", "abc", false},
      {CollationSeq::Binary(), "abc ", "abc", false},
      {CollationSeq::Binary(), "Abc", "abc", false},
      {CollationSeq::Unset(), "x", "x", true},
      {de, "abc", "abc", true},
      {de, "abc", "abd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coll.debug_string() + " " + c.a + " / " + c.b);
    EXPECT_EQ(c.coll.hash_key(c.a) == c.coll.hash_key(c.b), c.same);
  }
  EXPECT_EQ(CollationSeq::NoCase().hash_key("AbC"), (std::vector<uint8_t>{'a', 'b', 'c'}));
  // Locale keys compare bytewise in the collator's order: a before B, ä before b.
  EXPECT_LT(de.hash_key("a"), de.hash_key("B"));
  EXPECT_LT(de.hash_key("\xC3\xA4"), de.hash_key("b"));
  EXPECT_GT(de.hash_key("b"), de.hash_key("A"));
}

TEST(Collation, ConcurrentRegistrationGivesOneId) {
  const size_t before = LocaleCollationRegistry::global().size();
  std::vector<CollationSeq> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&got, i] { got[i] = CollationSeq::new_(i % 2 ? "nb_NO" : "NB_no").value(); });
  for (auto& t : threads) t.join();
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  EXPECT_EQ(LocaleCollationRegistry::global().size(), before + 1);
  // Another separator is another name and another entry.
  EXPECT_NE(CollationSeq::new_("nb-NO").value(), got[0]);
}

}  // namespace
}  // namespace vantu::core
