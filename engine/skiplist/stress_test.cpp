// Eight threads on one map, checked against per-key models. Each thread owns the keys congruent to
// its number and checks every result on them against its exact model while the other threads
// change the neighbouring keys; a band of contested keys is written by all threads, where every
// value read must be one written for that key. Readers scan ranges in both directions meanwhile.
// Forward steps may meet both nodes of a key while it is being replaced, so an equal key may repeat
// there; nothing else may be out of order. At the end the map equals the union of the models, and once the map is gone every node and every
// value has been destroyed exactly once.
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/skiplist/counting_allocator_for_test.hpp"
#include "engine/skiplist/map.hpp"

namespace vantu::core::skiplist {
namespace {

constexpr int THREADS = 8;
constexpr int64_t OWNED_KEYS = 512;      // keys 0..511, key % THREADS is the owner
constexpr int64_t CONTESTED_FROM = 512;  // keys 512..527, written by everyone
constexpr int64_t CONTESTED_KEYS = 16;
constexpr int OPS_PER_THREAD = 20000;

std::atomic<long> live_values{0};

// A value that knows its key and who wrote it, and counts its own lifetime.
struct Tracked {
  int64_t key;
  uint64_t stamp;  // writer thread << 32 | sequence number
  Tracked(int64_t k, uint64_t s) : key(k), stamp(s) { live_values++; }
  Tracked(const Tracked& o) : key(o.key), stamp(o.stamp) { live_values++; }
  Tracked(Tracked&& o) noexcept : key(o.key), stamp(o.stamp) { live_values++; }
  ~Tracked() { live_values--; }
};

using Map = SkipMap<int64_t, Tracked>;

void worker(const Map& m, int t, std::atomic<int>& failures) {
  std::mt19937_64 rng(1234 + t);
  std::map<int64_t, uint64_t> model;  // this thread's keys
  uint64_t seq = 0;
  int op = 0;
  auto fail_at = [&](int line) {
    if (failures++ == 0) ADD_FAILURE() << "thread " << t << ", operation " << op << ": check at line " << line;
  };
#define fail() fail_at(__LINE__)
  auto owned_key = [&] { return static_cast<int64_t>(rng() % (OWNED_KEYS / THREADS)) * THREADS + t; };
  for (; op < OPS_PER_THREAD && failures.load(std::memory_order_relaxed) == 0; op++) {
    uint64_t stamp = (uint64_t(t) << 32) | ++seq;
    switch (rng() % 10) {
      case 0:
      case 1: {  // insert or replace an owned key
        int64_t k = owned_key();
        auto e = m.insert(k, Tracked(k, stamp));
        if (!e || e->value().stamp != stamp) fail();
        model[k] = stamp;
        break;
      }
      case 2: {  // get or insert an owned key
        int64_t k = owned_key();
        auto it = model.find(k);
        uint64_t want = it == model.end() ? stamp : it->second;
        auto e = m.try_get_or_insert_with(k, [&] { return Tracked(k, stamp); });
        if (!e || e->value().stamp != want) fail();
        model[k] = want;
        break;
      }
      case 3: {  // remove an owned key
        int64_t k = owned_key();
        auto it = model.find(k);
        auto e = m.remove(k);
        if (it == model.end() ? e.has_value() : (!e || e->value().stamp != it->second)) fail();
        if (it != model.end()) model.erase(it);
        break;
      }
      case 4: {  // look an owned key up, sometimes removing it through the entry
        int64_t k = owned_key();
        auto it = model.find(k);
        auto e = m.get(k);
        if (it == model.end() ? e.has_value() : (!e || e->value().stamp != it->second)) {
          fail();
          break;
        }
        if (e && rng() % 2) {
          if (!e->remove() || e->remove()) fail();
          model.erase(it);
        }
        break;
      }
      case 5: {  // contested keys: anything read was written for that key
        int64_t k = CONTESTED_FROM + static_cast<int64_t>(rng() % CONTESTED_KEYS);
        std::optional<Map::Entry> e;
        switch (rng() % 3) {
          case 0: e = *m.insert(k, Tracked(k, stamp)); break;
          case 1: e = *m.try_get_or_insert_with(k, [&] { return Tracked(k, stamp); }); break;
          default: e = m.remove(k); break;
        }
        if (e && e->value().key != k) fail();
        break;
      }
      case 6:
      case 7: {  // forward range scan of a window
        int64_t lo = static_cast<int64_t>(rng() % (OWNED_KEYS + CONTESTED_KEYS));
        auto r = m.range(included(lo), excluded(lo + 24));
        int64_t prev = lo - 1;
        while (auto e = r.next()) {
          // A key being replaced may come twice in a row (its new node, then the old one).
          if (e->key() < prev || e->key() >= lo + 24 || e->value().key != e->key()) fail();
          prev = e->key();
        }
        break;
      }
      case 8: {  // backward range scan
        int64_t hi = static_cast<int64_t>(rng() % (OWNED_KEYS + CONTESTED_KEYS));
        auto r = m.range(excluded(hi - 24), included(hi));
        int64_t prev = hi + 1;
        while (auto e = r.next_back()) {
          if (e->key() >= prev || e->key() <= hi - 24 || e->value().key != e->key()) fail();
          prev = e->key();
        }
        break;
      }
      default: {  // both ends of one iterator, until they meet
        auto it = m.iter();
        int64_t front = -1, back = INT64_MAX;
        for (int i = 0; i < 16; i++) {
          auto e = i % 2 ? it.next_back() : it.next();
          if (!e) break;
          int64_t k = e->key();
          if (i % 2 ? (k >= back || k <= front) : (k < front || k >= back)) fail();
          (i % 2 ? back : front) = k;
        }
        break;
      }
    }
  }
  // Final check of this thread's keys, after everyone stopped writing them.
  for (int64_t k = t; k < OWNED_KEYS; k += THREADS) {
    auto it = model.find(k);
    auto e = m.get(k);
    if (it == model.end() ? e.has_value() : (!e || e->value().stamp != it->second)) fail();
  }
#undef fail
}

TEST(SkipMapStress, EightThreadsAgainstPerKeyModels) {
  auto counts = std::make_shared<testing::CountingAllocator>();
  {
    Map m{alloc::DynAllocator(counts)};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) threads.emplace_back(worker, std::cref(m), t, std::ref(failures));
    for (auto& th : threads) th.join();
    ASSERT_EQ(failures.load(), 0);

    // Quiescent: the length is exact and iteration sees every key once, in order, both ways.
    std::vector<int64_t> fwd, bwd;
    auto it = m.iter();
    while (auto e = it.next()) fwd.push_back(e->key());
    auto rit = m.iter();
    while (auto e = rit.next_back()) bwd.insert(bwd.begin(), e->key());
    EXPECT_EQ(fwd, bwd);
    EXPECT_TRUE(std::is_sorted(fwd.begin(), fwd.end()) && std::adjacent_find(fwd.begin(), fwd.end()) == fwd.end());
    EXPECT_EQ(m.len(), fwd.size());
  }
  EXPECT_TRUE(testing::drain_collector([&] { return counts->live() == 0 && live_values.load() == 0; }))
      << "nodes alive " << counts->live() << ", values alive " << live_values.load();
  EXPECT_EQ(counts->double_frees.load(), 0);
  EXPECT_EQ(counts->wrong_layouts.load(), 0);
  EXPECT_GT(counts->allocs.load(), 10000);
}

}  // namespace
}  // namespace vantu::core::skiplist
