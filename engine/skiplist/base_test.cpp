// The skip list itself: heights from the fixed seed, searches on an empty list, the three insert
// forms, removal races, clearing in batches, allocation failure, dropping and fatal misuse.
#include <atomic>
#include <bit>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/skiplist/base.hpp"
#include "engine/skiplist/counting_allocator_for_test.hpp"

namespace vantu::core::skiplist {
namespace {

using testing::CountingAllocator;
using testing::drain_collector;
using List = SkipList<uint64_t, std::string>;

struct Fixture {
  std::shared_ptr<CountingAllocator> counts = std::make_shared<CountingAllocator>();
  alloc::DynAllocator allocator{counts};
};

TEST(SkipList, HeightsFromTheInitialSeed) {
  Fixture f;
  List list(f.allocator);
  epoch::Guard g = epoch::pin();
  size_t expected[] = {1, 1, 1, 1, 1, 1, 2, 3};
  for (uint64_t k = 0; k < 8; k++) {
    auto e = list.insert(k, "v", g);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->node()->height(), expected[k]) << "node " << k + 1;
  }
}

// Every height follows the drawing rule: xorshift from seed 1, trailing zeros + 1, lowered to at
// most one level above the tallest tower present (never below 3).
TEST(SkipList, HeightsFollowTheDrawAndTheLoweringRule) {
  Fixture f;
  List list(f.allocator);
  epoch::Guard g = epoch::pin();
  uint64_t x = 1;
  size_t tallest = 0;
  size_t lowered = 0;
  for (uint64_t k = 0; k < 3000; k++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    size_t drawn = std::min<size_t>(MAX_HEIGHT, std::countr_zero(x) + 1);
    size_t want = std::min(drawn, std::max<size_t>(3, tallest + 1));
    lowered += want < drawn;
    auto e = list.insert(k, "v", g);
    ASSERT_EQ(e->node()->height(), want) << "insert " << k;
    tallest = std::max(tallest, want);
    ASSERT_EQ(list.max_height(), tallest);
  }
  EXPECT_GT(lowered, 0u) << "the case never exercised lowering";
}

TEST(SkipList, EmptyListSearches) {
  Fixture f;
  List list(f.allocator);
  epoch::Guard g = epoch::pin();
  auto pos = list.search_position(uint64_t{5}, g);
  EXPECT_EQ(pos.found, nullptr);
  for (size_t l = 0; l < MAX_HEIGHT; l++) {
    EXPECT_EQ(pos.left[l], list.head());
    EXPECT_EQ(pos.right[l], nullptr);
  }
  EXPECT_EQ(list.search_bound(Bound<uint64_t>::unbounded(), false, g), nullptr);
  EXPECT_EQ(list.search_bound(Bound<uint64_t>::unbounded(), true, g), nullptr);
  EXPECT_FALSE(list.remove(uint64_t{5}, g).has_value());
  EXPECT_EQ(list.len(), 0u);
}

TEST(SkipList, GetOrInsertKeepsALiveNodeAndReplacesADyingOne) {
  Fixture f;
  List list(f.allocator);
  epoch::Guard g = epoch::pin();
  auto first = list.insert(7, "first", g);
  int produced = 0;
  auto kept = list.try_get_or_insert_with(7, [&] { produced++; return std::string("second"); }, g);
  EXPECT_EQ(produced, 0);
  EXPECT_EQ(kept->node(), first->node());
  EXPECT_EQ(list.len(), 1u);

  // Marked but still linked: the key counts as absent.
  EXPECT_TRUE(List::mark_tower(first->node()));
  auto fresh = list.try_get_or_insert_with(7, [&] { produced++; return std::string("third"); }, g);
  EXPECT_EQ(produced, 1);
  EXPECT_NE(fresh->node(), first->node());
  EXPECT_EQ(fresh->value(), "third");
  EXPECT_EQ(first->value(), "first");
  EXPECT_EQ(list.get(uint64_t{7}, g)->value(), "third");
}

TEST(SkipList, ReplacingKeepsTheLengthAndOldEntriesReadTheOldValue) {
  Fixture f;
  List list(f.allocator);
  epoch::Guard g = epoch::pin();
  auto old = list.insert(3, "old", g);
  auto replaced = list.insert(3, "new", g);
  EXPECT_EQ(list.len(), 1u);
  EXPECT_TRUE(old->is_removed());
  EXPECT_EQ(old->value(), "old");
  EXPECT_EQ(list.get(uint64_t{3}, g)->value(), "new");
}

TEST(SkipList, RemoveAbsentKeyLeavesTheLength) {
  Fixture f;
  List list(f.allocator);
  epoch::Guard g = epoch::pin();
  (void)list.insert(1, "a", g);
  EXPECT_FALSE(list.remove(uint64_t{2}, g).has_value());
  EXPECT_EQ(list.len(), 1u);
  auto removed = list.remove(uint64_t{1}, g);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->value(), "a");
  EXPECT_EQ(list.len(), 0u);
  EXPECT_FALSE(list.remove(uint64_t{1}, g).has_value());
}

TEST(SkipList, TwoThreadsRemovingOneKeyExactlyOneWins) {
  Fixture f;
  List list(f.allocator);
  for (uint64_t round = 0; round < 100; round++) {
    {
      epoch::Guard g = epoch::pin();
      for (uint64_t k = round * 10; k < round * 10 + 10; k++) (void)list.insert(k, "v", g);
    }
    size_t before = list.len();
    std::atomic<int> wins{0};
    auto remover = [&] {
      epoch::Guard g = epoch::pin();
      if (list.remove(round * 10 + 5, g)) wins++;
    };
    std::thread a(remover), b(remover);
    a.join();
    b.join();
    ASSERT_EQ(wins.load(), 1) << "round " << round;
    ASSERT_EQ(list.len(), before - 1);
  }
  // No level still links a removed node.
  epoch::Guard g = epoch::pin();
  for (uint64_t round = 0; round < 100; round++) ASSERT_EQ(list.find(round * 10 + 5, g), nullptr);
}

TEST(SkipList, ClearMarksInBatchesAndFreesEveryNode) {
  Fixture f;
  {
    List list(f.allocator);
    {
      epoch::Guard g = epoch::pin();
      for (uint64_t k = 0; k < 250; k++) (void)list.insert(k, "v", g);
      list.clear(g);
    }
    EXPECT_EQ(list.repin_count(), 2u);
    EXPECT_EQ(list.len(), 0u);
    epoch::Guard g = epoch::pin();
    EXPECT_EQ(list.search_bound(Bound<uint64_t>::unbounded(), false, g), nullptr);
  }
  EXPECT_TRUE(drain_collector([&] { return f.counts->live() == 0; }));
  EXPECT_EQ(f.counts->allocs.load(), 250);
  EXPECT_EQ(f.counts->double_frees.load(), 0);
  EXPECT_EQ(f.counts->wrong_layouts.load(), 0);
}

TEST(SkipList, RefusedAllocationIsAnErrorAndChangesNothing) {
  Fixture f;
  List list(f.allocator);
  epoch::Guard g = epoch::pin();
  (void)list.insert(1, "kept", g);
  f.counts->refuse = true;
  auto value = std::string(100, 'x');
  auto r = list.try_insert(2, value, g);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().align, List::NODE_ALIGN);
  EXPECT_EQ(r.error().size % List::NODE_ALIGN, 0u);
  EXPECT_FALSE(list.insert(1, "replacement", g).has_value());
  EXPECT_FALSE(list.try_get_or_insert_with(3, [] { return std::string("p"); }, g).has_value());
  EXPECT_EQ(list.len(), 1u);
  EXPECT_EQ(list.get(uint64_t{1}, g)->value(), "kept");
  EXPECT_FALSE(list.get(uint64_t{2}, g).has_value());
}

TEST(SkipList, DropFreesMarkedButLinkedNodesOnce) {
  Fixture f;
  {
    List list(f.allocator);
    epoch::Guard g = epoch::pin();
    for (uint64_t k = 0; k < 20; k++) {
      auto e = list.insert(k, "v", g);
      if (k % 3 == 0) List::mark_tower(e->node());
      e->release(g);
    }
  }
  EXPECT_TRUE(drain_collector([&] { return f.counts->live() == 0; }));
  EXPECT_EQ(f.counts->frees.load(), 20);
  EXPECT_EQ(f.counts->double_frees.load(), 0);
}

TEST(SkipList, DestroyedNodesDropKeyAndValue) {
  Fixture f;
  auto value = std::make_shared<int>(1);
  {
    SkipList<uint64_t, std::shared_ptr<int>> list(f.allocator);
    epoch::Guard g = epoch::pin();
    (void)list.insert(1, value, g);
    (void)list.insert(2, value, g);
    (void)list.remove(uint64_t{1}, g);
    EXPECT_EQ(value.use_count(), 3);
  }
  EXPECT_TRUE(drain_collector([&] { return value.use_count() == 1; }));
}

TEST(SkipListDeathTest, GuardOfAnotherCollector) {
  Fixture f;
  List list(f.allocator);
  epoch::Collector other;
  epoch::LocalHandle h = other.register_participant();
  epoch::Guard g = h.pin();
  EXPECT_DEATH((void)list.insert(1, "v", g), "c == &self.collector");
}

TEST(SkipListDeathTest, ReferenceCountOverflow) {
  Fixture f;
  List list(f.allocator);
  epoch::Guard g = epoch::pin();
  auto e = list.insert(1, "v", g);
  auto* n = e->node();
  n->refs_and_height.store((((uint64_t{1} << 59) - 1) << 5) | (n->height() - 1));
  EXPECT_DEATH((void)list.get(uint64_t{1}, g), "SkipList reference count overflow");
  n->refs_and_height.store((2u << 5) | (n->height() - 1));
}

}  // namespace
}  // namespace vantu::core::skiplist
