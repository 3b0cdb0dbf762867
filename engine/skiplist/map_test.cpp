// The skip map: lookups, entries, forward/backward iteration, bounded ranges, iteration that
// continues across removals and replacements, races on one key, and handle lifetimes.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/skiplist/counting_allocator_for_test.hpp"
#include "engine/skiplist/map.hpp"

namespace vantu::core::skiplist {
namespace {

using Map = SkipMap<int64_t, std::string>;

static_assert(!std::is_copy_constructible_v<Map::Entry> && std::is_move_constructible_v<Map::Entry>);
static_assert(!std::is_copy_constructible_v<Map::Iter> && std::is_move_constructible_v<Map::Iter>);
static_assert(!std::is_copy_constructible_v<Map::Range<int64_t>>);
static_assert(!std::is_copy_constructible_v<Map> && !std::is_move_constructible_v<Map>);
static_assert(alignof(Map) == 128);

void fill(const Map& m, int64_t from, int64_t to) {
  for (int64_t k = from; k <= to; k++) ASSERT_TRUE(m.insert(k, "v" + std::to_string(k)).has_value());
}

template <class It>
std::vector<int64_t> forward(It& it) {
  std::vector<int64_t> out;
  while (auto e = it.next()) out.push_back(e->key());
  return out;
}
template <class It>
std::vector<int64_t> backward(It& it) {
  std::vector<int64_t> out;
  while (auto e = it.next_back()) out.push_back(e->key());
  return out;
}

TEST(SkipMap, EmptyMap) {
  Map m;
  EXPECT_FALSE(m.get(int64_t{1}).has_value());
  EXPECT_TRUE(m.is_empty());
  auto it = m.iter();
  EXPECT_FALSE(it.next().has_value());
  EXPECT_FALSE(it.next_back().has_value());
  auto back = m.iter();
  EXPECT_FALSE(back.next_back().has_value());
  EXPECT_EQ(m.debug_string(), "SkipMap { .. }");
  fill(m, 1, 3);
  EXPECT_EQ(m.debug_string(), "SkipMap { .. }");
}

TEST(SkipMap, RangeBounds) {
  Map m;
  for (int64_t k = 2; k <= 20; k += 2) ASSERT_TRUE(m.insert(k, "v").has_value());  // 2, 4, ..., 20
  using B = OwnedBound<int64_t>;
  auto inc = [](int64_t k) { return included(k); };
  auto exc = [](int64_t k) { return excluded(k); };
  auto none = [] { return unbounded<int64_t>(); };
  struct Case {
    const char* name;
    B lo, hi;
    std::vector<int64_t> keys;
  } cases[] = {
      {"all", none(), none(), {2, 4, 6, 8, 10, 12, 14, 16, 18, 20}},
      {"lower above upper", inc(10), inc(4), {}},
      {"exclusive equal bounds", exc(6), exc(6), {}},
      {"one present key", inc(6), inc(6), {6}},
      {"one absent key", inc(7), inc(7), {}},
      {"exclusive upper at a present key", inc(4), exc(10), {4, 6, 8}},
      {"inclusive upper at a present key", inc(4), inc(10), {4, 6, 8, 10}},
      {"exclusive lower at a present key", exc(4), inc(10), {6, 8, 10}},
      {"bounds between keys", inc(5), exc(11), {6, 8, 10}},
      {"below every key", none(), exc(2), {}},
      {"above every key", exc(20), none(), {}},
      {"lower only", inc(17), none(), {18, 20}},
      {"upper only", none(), inc(3), {2}},
  };
  for (auto& c : cases) {
    auto fwd = m.range(c.lo, c.hi);
    EXPECT_EQ(forward(fwd), c.keys) << c.name;
    auto bwd = m.range(c.lo, c.hi);
    std::vector<int64_t> rev(c.keys.rbegin(), c.keys.rend());
    EXPECT_EQ(backward(bwd), rev) << c.name;
  }
  auto from = m.range_from(int64_t{15});
  EXPECT_EQ(forward(from), (std::vector<int64_t>{16, 18, 20}));
}

TEST(SkipMap, AlternatingEndsMeetInTheMiddle) {
  Map m;
  fill(m, 1, 5);
  struct Step {
    bool back;
    std::optional<int64_t> key;
  } steps[] = {{false, 1}, {true, 5}, {false, 2}, {true, 4}, {false, 3}, {true, std::nullopt},
               {false, std::nullopt}, {true, std::nullopt}};
  auto it = m.iter();
  for (size_t i = 0; i < std::size(steps); i++) {
    auto e = steps[i].back ? it.next_back() : it.next();
    std::optional<int64_t> got = e ? std::optional<int64_t>(e->key()) : std::nullopt;
    EXPECT_EQ(got, steps[i].key) << "step " << i;
  }
  // The same within a range whose bounds cut the ends.
  auto r = m.range(included(int64_t{2}), excluded(int64_t{5}));
  EXPECT_EQ(r.next_back()->key(), 4);
  EXPECT_EQ(r.next()->key(), 2);
  EXPECT_EQ(r.next()->key(), 3);
  EXPECT_FALSE(r.next().has_value());
  EXPECT_FALSE(r.next_back().has_value());
}

// Iteration continues at the right key when the node under a position goes away.
TEST(SkipMap, IterationContinuesAfterRemoveOrReplace) {
  enum How { MapRemove, EntryRemove, Replace };
  struct Case {
    const char* name;
    How how;
    bool backward;
    std::vector<int64_t> rest;
  } cases[] = {
      {"map remove, forward", MapRemove, false, {4, 5}},
      {"entry remove, forward", EntryRemove, false, {4, 5}},
      {"replace, forward", Replace, false, {4, 5}},
      {"map remove, backward", MapRemove, true, {2, 1}},
      {"entry remove, backward", EntryRemove, true, {2, 1}},
      {"replace, backward", Replace, true, {2, 1}},
  };
  for (auto& c : cases) {
    Map m;
    fill(m, 1, 5);
    auto it = m.iter();
    if (c.backward) {
      it.next_back();
      it.next_back();
    } else {
      it.next();
      it.next();
    }
    std::optional<Map::Entry> held = c.backward ? it.next_back() : it.next();  // key 3
    ASSERT_EQ(held->key(), 3) << c.name;
    switch (c.how) {
      case MapRemove: ASSERT_TRUE(m.remove(int64_t{3}).has_value()); break;
      case EntryRemove: ASSERT_TRUE(held->remove()); break;
      case Replace: ASSERT_TRUE(m.insert(3, "new").has_value()); break;
    }
    EXPECT_TRUE(held->is_removed()) << c.name;
    EXPECT_EQ(held->value(), "v3") << c.name;
    EXPECT_EQ(c.backward ? backward(it) : forward(it), c.rest) << c.name;
    EXPECT_EQ(m.len(), c.how == Replace ? 5u : 4u) << c.name;
  }
}

TEST(SkipMap, EntryRemoveTwice) {
  Map m;
  fill(m, 1, 3);
  auto e = m.get(int64_t{2});
  EXPECT_TRUE(e->remove());
  EXPECT_FALSE(e->remove());
  EXPECT_EQ(m.len(), 2u);
  EXPECT_EQ(e->key(), 2);
  EXPECT_FALSE(m.get(int64_t{2}).has_value());
  EXPECT_FALSE(m.remove(int64_t{2}).has_value());
}

TEST(SkipMap, InsertReplacesAndOldEntriesKeepTheirValue) {
  Map m;
  auto a = m.insert(1, "a");
  auto b = m.insert(1, "b");
  EXPECT_EQ(m.len(), 1u);
  EXPECT_EQ(a->value(), "a");
  EXPECT_EQ(m.get(int64_t{1})->value(), "b");
  auto removed = m.remove(int64_t{1});
  EXPECT_EQ(removed->value(), "b");
  EXPECT_TRUE(m.is_empty());
}

TEST(SkipMap, RefusedAllocationLeavesTheMapAsItWas) {
  auto counts = std::make_shared<testing::CountingAllocator>();
  Map m{alloc::DynAllocator(counts)};
  fill(m, 1, 3);
  counts->refuse = true;
  struct Case {
    const char* name;
    std::function<bool()> op;
  } cases[] = {
      {"insert", [&] { return m.insert(9, "x").has_value(); }},
      {"insert over a present key", [&] { return m.insert(2, "x").has_value(); }},
      {"try_insert", [&] { return m.try_insert(9, "x").has_value(); }},
      {"try_get_or_insert_with", [&] { return m.try_get_or_insert_with(9, [] { return std::string("x"); }).has_value(); }},
  };
  for (auto& c : cases) {
    EXPECT_FALSE(c.op()) << c.name;
    EXPECT_EQ(m.len(), 3u) << c.name;
    EXPECT_EQ(m.get(int64_t{2})->value(), "v2") << c.name;
    EXPECT_FALSE(m.get(int64_t{9}).has_value()) << c.name;
  }
  EXPECT_EQ(m.try_insert(9, "x").error().debug_string(), std::string("TryReserveError"));
  // A present key needs no allocation.
  EXPECT_EQ(m.try_get_or_insert_with(2, [] { return std::string("x"); })->value(), "v2");
}

TEST(SkipMap, GetOrInsertRaceOnOneKeyGivesOneNode) {
  Map m;
  for (int64_t round = 0; round < 100; round++) {
    std::optional<Map::Entry> got[2];
    std::atomic<int> produced{0};
    auto racer = [&](int i) {
      got[i] = *m.try_get_or_insert_with(round, [&] { produced++; return std::to_string(i); });
    };
    std::thread a(racer, 0), b(racer, 1);
    a.join();
    b.join();
    ASSERT_EQ(got[0]->node(), got[1]->node()) << round;
    ASSERT_GE(produced.load(), 1);
    ASSERT_EQ(m.get(round)->value(), got[0]->value());
  }
  EXPECT_EQ(m.len(), 100u);
}

TEST(SkipMap, EntriesOutliveClearAndEveryNodeIsFreedOnce) {
  auto counts = std::make_shared<testing::CountingAllocator>();
  {
    Map m{alloc::DynAllocator(counts)};
    fill(m, 1, 300);
    {
      auto kept = m.get(int64_t{150});
      auto it = m.iter();
      it.next();
      m.clear();
      EXPECT_EQ(m.len(), 0u);
      EXPECT_EQ(kept->value(), "v150");
      EXPECT_FALSE(it.next().has_value());
    }
    fill(m, 1, 10);
    (void)m.remove(int64_t{5});
  }
  EXPECT_TRUE(testing::drain_collector([&] { return counts->live() == 0; }));
  EXPECT_EQ(counts->allocs.load(), 310);
  EXPECT_EQ(counts->frees.load(), 310);
  EXPECT_EQ(counts->double_frees.load(), 0);
  EXPECT_EQ(counts->wrong_layouts.load(), 0);
}

// A map whose values are maps, built in place in 128-aligned nodes: the inner maps go with their
// nodes, whether removed or dropped with the outer map.
TEST(SkipMap, MapOfMaps) {
  auto counts = std::make_shared<testing::CountingAllocator>();
  {
    using Outer = SkipMap<int64_t, Map>;
    Outer outer{alloc::DynAllocator(counts)};
    EXPECT_EQ(Outer::List::NODE_ALIGN, 128u);
    for (int64_t t = 0; t < 4; t++) {
      auto e = outer.try_get_or_insert_with(t, [&] { return Map(alloc::DynAllocator(counts)); });
      ASSERT_EQ(reinterpret_cast<uintptr_t>(&e->value()) % 128, 0u);
      fill(e->value(), 1, 5);
    }
    (void)outer.remove(int64_t{2});
    EXPECT_EQ(outer.get(int64_t{1})->value().get(int64_t{3})->value(), "v3");
  }
  EXPECT_TRUE(testing::drain_collector([&] { return counts->live() == 0; }));
  EXPECT_EQ(counts->frees.load(), 4 + 4 * 5);
}

// Keys behind shared pointers are ordered by what they point at and probed with the bare key.
TEST(SkipMap, SharedKeysProbedWithTheBareKey) {
  SkipMap<std::shared_ptr<std::string>, int> m;
  for (const char* k : {"delta", "alpha", "charlie", "bravo"}) ASSERT_TRUE(m.insert(std::make_shared<std::string>(k), 1));
  EXPECT_TRUE(m.get(std::string("charlie")).has_value());
  EXPECT_FALSE(m.get(std::string("echo")).has_value());
  EXPECT_TRUE(m.get(std::make_shared<std::string>("alpha")).has_value());
  auto r = m.range(excluded(std::string("alpha")), included(std::string("charlie")));
  std::vector<std::string> got;
  while (auto e = r.next()) got.push_back(*e->key());
  EXPECT_EQ(got, (std::vector<std::string>{"bravo", "charlie"}));
  EXPECT_TRUE(m.remove(std::string("bravo")).has_value());
  EXPECT_EQ(m.len(), 3u);
}

TEST(SkipMapDeathTest, HandlesCannotOutliveTheMap) {
  auto run = [](int which) {
    auto m = std::make_unique<Map>();
    fill(*m, 1, 3);
    std::optional<Map::Entry> e;
    std::optional<Map::Iter> it;
    if (which == 0) e = m->get(int64_t{1});
    if (which == 1) it.emplace(m->iter());
    if (which == 2) std::thread([&] { e = m->get(int64_t{2}); }).join();
    m.reset();
  };
  for (int which : {0, 1, 2})
    EXPECT_DEATH(run(which), "SkipMap dropped while 1 of its entries, iterators or ranges are alive") << which;
}

// Handles made on one thread and dropped on another balance out: the map drops cleanly after.
TEST(SkipMap, HandlesDroppedOnAnotherThreadAreUncounted) {
  auto m = std::make_unique<Map>();
  fill(*m, 1, 16);
  std::vector<Map::Entry> made;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&, t] {
      for (int64_t k = 2 * t + 1; k <= 2 * t + 2; k++) {
        std::optional<Map::Entry> e = m->get(k);
        ASSERT_TRUE(e.has_value());
        std::lock_guard l(mu);
        made.push_back(std::move(*e));
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(made.size(), 16u);
  made.clear();
  Map::Iter it = m->iter();
  ASSERT_TRUE(it.next().has_value());
  std::thread([it = std::move(it)]() mutable { Map::Iter gone = std::move(it); }).join();
  m.reset();
}

}  // namespace
}  // namespace vantu::core::skiplist
