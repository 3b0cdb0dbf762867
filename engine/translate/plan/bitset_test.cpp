#include "engine/translate/plan/bitset.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace vantu::core::plan {
namespace {

BitSet of(std::initializer_list<size_t> idx) { return *BitSet::try_from_iter(idx); }

TEST(BitSet, OverflowGrowsAndIsReleased) {
  BitSet s;
  ASSERT_TRUE(s.set(64).has_value());
  EXPECT_EQ(s.overflow_words(), std::vector<uint64_t>({1}));
  ASSERT_TRUE(s.set(200).has_value());
  EXPECT_EQ(s.overflow_words().size(), 3u);
  EXPECT_NE(s.overflow_words()[0], 0u);
  EXPECT_EQ(s.overflow_words()[1], 0u);
  EXPECT_NE(s.overflow_words()[2], 0u);
  s.clear(200);
  EXPECT_EQ(s.overflow_words().size(), 1u);
  s.clear(64);
  EXPECT_TRUE(s.overflow_words().empty());
  EXPECT_EQ(s.overflow_words().capacity(), 0u);
  EXPECT_TRUE(s.is_empty());

  // Clearing absent indexes changes nothing; set-and-clear equals the empty set.
  BitSet t = of({1, 70});
  t.clear(5);
  t.clear(1000);
  EXPECT_EQ(t, of({1, 70}));
  BitSet u;
  ASSERT_TRUE(u.set(100).has_value());
  u.clear(100);
  EXPECT_EQ(u, BitSet());
  EXPECT_EQ(std::hash<BitSet>{}(u), std::hash<BitSet>{}(BitSet()));
}

TEST(BitSet, SetRelations) {
  struct Case { BitSet a, b; bool contains, intersects; } cases[] = {
      {of({1, 70}), of({70}), true, true},
      {of({1, 70}), of({}), true, false},
      {of({1, 70}), of({1, 140}), false, true},
      {of({}), of({}), true, false},
      {of({}), of({3}), false, false},
      {of({3}), of({200}), false, false},
      {of({200, 3}), of({200}), true, true},
      {of({130}), of({131}), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.contains_all_set_bits_of(c.b), c.contains) << c.a.to_vec().size();
    EXPECT_EQ(c.a.intersects(c.b), c.intersects);
    EXPECT_EQ(c.b.intersects(c.a), c.intersects);
  }
}

TEST(BitSet, IterationUnionAndSmallest) {
  for (auto order : {std::vector<size_t>{3, 0, 64, 63, 130}, std::vector<size_t>{130, 63, 64, 0, 3}}) {
    auto s = *BitSet::try_from_iter(order);
    EXPECT_EQ(s.to_vec(), std::vector<size_t>({0, 3, 63, 64, 130}));
    EXPECT_EQ(s.smallest(), 0u);
    EXPECT_EQ(s.count(), 5u);
  }
  EXPECT_EQ(BitSet().smallest(), std::nullopt);
  EXPECT_EQ(of({300}).smallest(), 300u);
  BitSet a = of({1, 65});
  ASSERT_TRUE(a.union_with(of({2, 400})).has_value());
  EXPECT_EQ(a.to_vec(), std::vector<size_t>({1, 2, 65, 400}));
  std::unordered_set<BitSet> seen{of({1, 65}), of({65, 1}), of({1})};
  EXPECT_EQ(seen.size(), 2u);
}

TEST(ColumnMask, RowidSentinelAndSubtraction) {
  auto m = *ColumnMask::try_from_iter(std::vector<size_t>{2, ColumnMask::ROWID_SENTINEL, 65});
  EXPECT_TRUE(m.get(2));
  EXPECT_TRUE(m.get(65));
  EXPECT_TRUE(m.get(ColumnMask::ROWID_SENTINEL));
  EXPECT_FALSE(m.get(3));
  EXPECT_EQ(m.to_vec(), std::vector<size_t>({2, 65, ColumnMask::ROWID_SENTINEL}));
  m -= *ColumnMask::try_from_iter(std::vector<size_t>{ColumnMask::ROWID_SENTINEL, 65});
  EXPECT_EQ(m.to_vec(), std::vector<size_t>({2}));
  EXPECT_FALSE(m.has_rowid_sentinel);
  EXPECT_TRUE(m.bitset.overflow_words().empty());
}

}  // namespace
}  // namespace vantu::core::plan
