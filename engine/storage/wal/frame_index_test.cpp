// Frame index: the newest frame of a page up to a snapshot, through appends, rewrites from an
// earlier frame, truncations, gaps and clearing, checked against a plain list of frames.
#include "engine/storage/wal/frame_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace vantu::core::storage::wal {
namespace {

// The same operations over an ordered map of frame to page.
struct Model {
  std::map<uint64_t, uint64_t> frames;
  void append(uint64_t page, uint64_t frame) {
    frames.erase(frames.lower_bound(frame), frames.end());
    frames[frame] = page;
  }
  void truncate(uint64_t max_frame) { frames.erase(frames.upper_bound(max_frame), frames.end()); }
  std::optional<uint64_t> find(uint64_t page, uint64_t upper) const {
    std::optional<uint64_t> best;
    for (auto [f, p] : frames)
      if (p == page && f <= upper) best = f;
    return best;
  }
  std::set<std::pair<uint64_t, uint64_t>> latest(uint64_t max_frame) const {
    std::map<uint64_t, uint64_t> newest;
    for (auto [f, p] : frames)
      if (f <= max_frame) newest[p] = f;
    return {newest.begin(), newest.end()};
  }
};

std::set<std::pair<uint64_t, uint64_t>> latest(const FrameIndex& x, uint64_t max_frame) {
  std::set<std::pair<uint64_t, uint64_t>> out;
  x.for_each_latest(max_frame, [&](uint64_t p, uint64_t f) { EXPECT_TRUE(out.emplace(p, f).second) << p; });
  return out;
}

void expect_same(const FrameIndex& x, const Model& m, uint64_t max_page, const std::string& where) {
  const uint64_t last = m.frames.empty() ? 0 : m.frames.rbegin()->first;
  EXPECT_EQ(x.last_frame(), last) << where;
  for (uint64_t page = 1; page <= max_page; ++page)
    for (uint64_t upper : {last, last / 2, last / 3 + 1, uint64_t{0}, last + 5})
      ASSERT_EQ(x.find(page, upper), m.find(page, upper)) << where << " page " << page << " upper " << upper;
  for (uint64_t upper : {last, last / 2})
    ASSERT_EQ(latest(x, upper), m.latest(upper)) << where << " upper " << upper;
  std::vector<std::pair<uint64_t, uint64_t>> all, want(m.frames.begin(), m.frames.end());
  x.for_each_frame([&](uint64_t p, uint64_t f) { all.emplace_back(f, p); });
  ASSERT_EQ(all, want) << where;
}

TEST(FrameIndex, Cases) {
  struct Op {
    char kind;  // 'a' append (page, frame), 't' truncate (frame), 'c' clear
    uint64_t page, frame;
  };
  struct Case {
    const char* what;
    std::vector<Op> ops;
  } cases[] = {
      {"one page rewritten", {{'a', 5, 1}, {'a', 5, 2}, {'a', 5, 3}}},
      {"interleaved pages", {{'a', 1, 1}, {'a', 2, 2}, {'a', 1, 3}, {'a', 3, 4}, {'a', 2, 5}}},
      {"rewrite from an earlier frame", {{'a', 1, 1}, {'a', 2, 2}, {'a', 1, 3}, {'a', 2, 4}, {'a', 7, 2}}},
      {"rewrite from the first frame", {{'a', 1, 1}, {'a', 2, 2}, {'a', 9, 1}}},
      {"truncate then append", {{'a', 1, 1}, {'a', 2, 2}, {'a', 1, 3}, {'t', 0, 1}, {'a', 4, 2}}},
      {"truncate to nothing", {{'a', 1, 1}, {'a', 2, 2}, {'t', 0, 0}, {'a', 2, 1}}},
      {"truncate past the end", {{'a', 1, 1}, {'t', 0, 9}}},
      {"starts past frame 1", {{'a', 3, 40}, {'a', 4, 41}, {'a', 3, 42}}},
      {"a gap", {{'a', 3, 1}, {'a', 4, 5}, {'a', 3, 6}, {'t', 0, 3}, {'a', 8, 4}}},
      {"rewrite below the first frame", {{'a', 3, 40}, {'a', 4, 41}, {'a', 5, 10}, {'a', 3, 11}}},
      {"cleared", {{'a', 1, 1}, {'a', 2, 2}, {'c', 0, 0}, {'a', 2, 7}}},
      {"largest numbers", {{'a', 0xFFFFFFFFull, 0xFFFFFFFEull}, {'a', 1, 0xFFFFFFFFull}}},
  };
  for (const Case& k : cases) {
    FrameIndex x;
    Model m;
    for (const Op& op : k.ops) {
      if (op.kind == 'a') {
        x.append(op.page, op.frame);
        m.append(op.page, op.frame);
      } else if (op.kind == 't') {
        x.truncate(op.frame);
        m.truncate(op.frame);
      } else {
        x.clear();
        m.frames.clear();
      }
    }
    expect_same(x, m, 10, k.what);
    if (k.ops.back().page == 1 && k.ops.back().frame == 0xFFFFFFFFull) {
      EXPECT_EQ(x.find(0xFFFFFFFFull, 0xFFFFFFFFull), 0xFFFFFFFEull) << k.what;
      EXPECT_EQ(x.find(1, 0xFFFFFFFEull), std::nullopt) << k.what;
    }
  }
}

TEST(FrameIndex, RandomHistoriesMatchTheModel) {
  // Many pages (the hash grows several times), hot pages rewritten often, rollbacks and restarts.
  std::mt19937_64 rng(82);
  for (int round = 0; round < 20; ++round) {
    FrameIndex x;
    Model m;
    uint64_t next = 1;
    const uint64_t pages = 1 + rng() % 3000;
    for (int i = 0; i < 4000; ++i) {
      const uint64_t r = rng() % 100;
      if (r < 90) {
        const uint64_t page = rng() % 4 == 0 ? 1 + rng() % 3 : 1 + rng() % pages;
        x.append(page, next);
        m.append(page, next);
        ++next;
      } else if (r < 97) {
        const uint64_t to = next > 1 ? rng() % next : 0;
        x.truncate(to);
        m.truncate(to);
        next = to + 1;
      } else if (r < 99 && next > 2) {
        next = 1 + rng() % (next - 1);  // the next append rewrites from there
      } else {
        x.clear();
        m.frames.clear();
        next = 1;
      }
    }
    expect_same(x, m, std::min<uint64_t>(pages, 300), "round " + std::to_string(round));
  }
}

TEST(FrameIndex, StaysSmallForALargeLog) {
  // A transaction of 50,000 distinct pages: at most 40 bytes a frame, growth slack included (a
  // map of lists took about 100), and all of it given back when cleared.
  FrameIndex x;
  for (uint64_t f = 1; f <= 50000; ++f) x.append(f * 7 % 50000 + 1, f);
  EXPECT_LT(x.memory_bytes(), 50000u * 40);
  EXPECT_EQ(x.find(8, 50000), 1u);
  x.clear();
  EXPECT_EQ(x.memory_bytes(), 0u);
  EXPECT_EQ(x.find(8, 50000), std::nullopt);
}

}  // namespace
}  // namespace vantu::core::storage::wal
