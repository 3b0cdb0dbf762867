// The set of a constant IN list: every element found, every other value not, however the elements
// fall in the table (neighbouring slots, wrapping at its end, duplicates, empty and long texts).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/vdbe/in_list_set.hpp"

namespace vantu::core {
namespace {

TEST(InListSet, FindsExactlyItsTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> elements;
    std::vector<std::string> found, not_found;
  } cases[] = {
      {"two-letter codes", {"13", "31", "23", "29", "30", "18", "17"}, {"13", "17", "30"},
       {"1", "131", "", "31 ", "3"}},
      {"duplicates kept once", {"a", "a", "b", "a"}, {"a", "b"}, {"c", "aa", "A"}},
      {"the empty text", {"", "x", "y"}, {"", "x"}, {" ", "xy"}},
      {"bytes, not letters", {"MAIL", "é", std::string("a\0b", 3)}, {"é", std::string("a\0b", 3)},
       {"mail", "É", "a", "e"}},
      {"a prefix of a long text", {std::string(300, 'z'), "zz", "z"}, {std::string(300, 'z'), "z"},
       {std::string(299, 'z'), "zzz"}},
  };
  for (const Case& c : cases) {
    const auto set = InListSet::of_texts(c.elements);
    EXPECT_EQ(set->kind(), InListSet::Kind::Text) << c.name;
    for (const auto& t : c.found) EXPECT_TRUE(set->contains(std::string_view(t))) << c.name << ": " << t;
    for (const auto& t : c.not_found) EXPECT_FALSE(set->contains(std::string_view(t))) << c.name << ": " << t;
  }
}

TEST(InListSet, FindsExactlyItsIntegers) {
  struct Case {
    const char* name;
    std::vector<int64_t> elements;
    std::vector<int64_t> found, not_found;
  } cases[] = {
      {"sizes", {49, 14, 23, 45, 19, 3, 36, 9}, {49, 3, 9}, {0, 1, 50, -49}},
      {"zero and the ends", {0, INT64_MAX, INT64_MIN}, {0, INT64_MAX, INT64_MIN}, {1, -1, INT64_MAX - 1}},
      {"duplicates kept once", {7, 7, 7, 8}, {7, 8}, {6, 9}},
      {"multiples of 2^32", {int64_t{1} << 32, int64_t{2} << 32, int64_t{3} << 32}, {int64_t{2} << 32},
       {0, int64_t{4} << 32}},
  };
  for (const Case& c : cases) {
    const auto set = InListSet::of_integers(c.elements);
    EXPECT_EQ(set->kind(), InListSet::Kind::Integer) << c.name;
    for (int64_t v : c.found) EXPECT_TRUE(set->contains(v)) << c.name << ": " << v;
    for (int64_t v : c.not_found) EXPECT_FALSE(set->contains(v)) << c.name << ": " << v;
  }
}

// Many elements, so that probes run across neighbouring slots and wrap at the table's end.
TEST(InListSet, LongListsLoseNoElement) {
  std::vector<int64_t> integers;
  std::vector<std::string> texts;
  for (int64_t i = 0; i < 5000; ++i) {
    integers.push_back(i * 7919);
    texts.push_back("k" + std::to_string(i * 3));
  }
  const auto ints = InListSet::of_integers(integers);
  const auto strs = InListSet::of_texts(texts);
  for (int64_t i = 0; i < 5000; ++i) {
    ASSERT_TRUE(ints->contains(i * 7919)) << i;
    ASSERT_EQ(ints->contains(i * 7919 + 1), false) << i;
    ASSERT_TRUE(strs->contains(std::string_view("k" + std::to_string(i * 3)))) << i;
    ASSERT_EQ(strs->contains(std::string_view("k" + std::to_string(i * 3 + 1))), false) << i;
  }
}

}  // namespace
}  // namespace vantu::core
