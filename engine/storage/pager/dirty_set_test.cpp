// Dirty page set: the same numbers, in the same ascending order, as a plain ordered set through
// adds, removes and clears on both sides of the move from the inline array to the bitmap.
#include "engine/storage/pager/dirty_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace vantu::core::storage::pager {
namespace {

std::vector<uint32_t> visited(const DirtyPageSet& s) {
  std::vector<uint32_t> out;
  s.for_each([&](uint32_t n) { out.push_back(n); });
  return out;
}

std::vector<uint32_t> copied(const DirtyPageSet& s) {
  std::vector<uint32_t> out(s.cardinality());
  s.to_array(out.data());
  return out;
}

// Every reading of the set agrees with the model.
void expect_same(const DirtyPageSet& s, const std::set<uint32_t>& model, const std::string& where) {
  const std::vector<uint32_t> want(model.begin(), model.end());
  EXPECT_EQ(visited(s), want) << where;
  EXPECT_EQ(copied(s), want) << where;
  EXPECT_EQ(s.cardinality(), want.size()) << where;
  EXPECT_EQ(s.is_empty(), want.empty()) << where;
  for (uint32_t n : want) EXPECT_TRUE(s.contains(n)) << where << " holds " << n;
}

TEST(DirtyPageSet, FixedSequences) {
  const uint32_t kFull = uint32_t(DirtyPageSet::kInline);
  struct Case {
    const char* what;
    std::vector<uint32_t> adds;
    std::vector<uint32_t> removes;
  } cases[] = {
      {"out of order, with repeats", {7, 3, 9, 3, 1, 9, 2}, {}},
      {"remove the first, the last and one absent", {5, 1, 8, 3}, {1, 8, 4}},
      {"exactly full", [&] { std::vector<uint32_t> v; for (uint32_t i = kFull; i >= 1; --i) v.push_back(i * 10); return v; }(), {}},
      {"one past full, the extra in the middle",
       [&] { std::vector<uint32_t> v; for (uint32_t i = 1; i <= kFull; ++i) v.push_back(i * 10); v.push_back(55); return v; }(),
       {10, 55}},
      {"a repeat when full stays inline", [&] { std::vector<uint32_t> v; for (uint32_t i = 1; i <= kFull; ++i) v.push_back(i); v.push_back(1); return v; }(), {}},
      {"page numbers at the ends of the range", {0xFFFF'FFFFu, 1, 0x8000'0000u}, {}},
  };
  for (const auto& c : cases) {
    DirtyPageSet s;
    std::set<uint32_t> model;
    for (uint32_t n : c.adds) s.add(n), model.insert(n);
    for (uint32_t n : c.removes) s.remove(n), model.erase(n);
    for (uint32_t n : c.removes) EXPECT_FALSE(s.contains(n)) << c.what;
    expect_same(s, model, c.what);
    s.clear();
    expect_same(s, {}, std::string(c.what) + ", cleared");
    // The set works again after clearing, inline first.
    s.add(4), s.add(2);
    expect_same(s, {2, 4}, std::string(c.what) + ", reused");
  }
}

TEST(DirtyPageSet, RandomOperationsMatchAnOrderedSet) {
  std::mt19937 rng(12345);
  DirtyPageSet s;
  std::set<uint32_t> model;
  for (int step = 0; step < 20000; ++step) {
    // Small sets mostly, now and then one that outgrows the array, over a range with collisions.
    const uint32_t n = 1 + uint32_t(rng() % 48);
    switch (rng() % 10) {
      case 0: case 1: case 2: case 3: case 4: case 5: s.add(n), model.insert(n); break;
      case 6: case 7: case 8: s.remove(n), model.erase(n); break;
      default:
        if (rng() % 8 == 0) s.clear(), model.clear();
        break;
    }
    if (step % 97 == 0) expect_same(s, model, "step " + std::to_string(step));
  }
  expect_same(s, model, "end");
}

}  // namespace
}  // namespace vantu::core::storage::pager
