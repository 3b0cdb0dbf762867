// Test support: an allocator that counts every block and catches a block released twice or with a
// layout other than its own. Released blocks are poisoned and kept until the allocator goes, so a
// late reader sees garbage (and a thread sanitizer sees the poisoning write race with it).
// Bookkeeping uses relaxed atomics only, so it adds no ordering between the threads under test.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "engine/alloc/alloc.hpp"
#include "engine/epoch/epoch.hpp"

namespace vantu::core::skiplist::testing {

class CountingAllocator final : public alloc::Allocator {
  struct alignas(128) Header {
    std::atomic<int> state{1};  // 1 live, 0 released
    alloc::Layout layout;
    Header* next = nullptr;
  };

 public:
  ~CountingAllocator() override {
    Header* h = blocks_.load(std::memory_order_relaxed);
    while (h) {
      Header* next = h->next;
      h->~Header();
      std::free(h);
      h = next;
    }
  }

  std::optional<alloc::Block> allocate(alloc::Layout layout) override {
    if (refuse.load(std::memory_order_relaxed)) return std::nullopt;
    if (layout.align > alignof(Header)) return std::nullopt;
    size_t total = sizeof(Header) + (layout.size + alignof(Header) - 1) / alignof(Header) * alignof(Header);
    void* raw = std::aligned_alloc(alignof(Header), total);
    if (!raw) return std::nullopt;
    Header* h = ::new (raw) Header();
    h->layout = layout;
    h->next = blocks_.load(std::memory_order_relaxed);
    while (!blocks_.compare_exchange_weak(h->next, h, std::memory_order_relaxed)) {
    }
    allocs.fetch_add(1, std::memory_order_relaxed);
    return alloc::Block{reinterpret_cast<uint8_t*>(h + 1), layout.size};
  }
  std::optional<alloc::Block> allocate_zeroed(alloc::Layout layout) override {
    auto b = allocate(layout);
    if (b) std::memset(b->ptr, 0, layout.size);
    return b;
  }
  void deallocate(uint8_t* ptr, alloc::Layout layout) override {
    Header* h = reinterpret_cast<Header*>(ptr) - 1;
    if (h->state.exchange(0, std::memory_order_relaxed) != 1) {
      double_frees.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (h->layout.size != layout.size || h->layout.align != layout.align) wrong_layouts.fetch_add(1);
    std::memset(ptr, 0xDD, layout.size);
    frees.fetch_add(1, std::memory_order_relaxed);
  }
  std::optional<alloc::Block> grow(uint8_t*, alloc::Layout, alloc::Layout) override { return std::nullopt; }
  std::optional<alloc::Block> grow_zeroed(uint8_t*, alloc::Layout, alloc::Layout) override { return std::nullopt; }
  std::optional<alloc::Block> shrink(uint8_t*, alloc::Layout, alloc::Layout) override { return std::nullopt; }
  const char* type_name() const override { return "CountingAllocator"; }

  long live() const { return allocs.load() - frees.load(); }

  std::atomic<long> allocs{0};
  std::atomic<long> frees{0};
  std::atomic<long> double_frees{0};
  std::atomic<long> wrong_layouts{0};
  std::atomic<bool> refuse{false};

 private:
  std::atomic<Header*> blocks_{nullptr};
};

// Runs the default collector's expired deferred calls until `done()` or a bound of rounds.
template <class Done>
bool drain_collector(Done&& done) {
  for (int i = 0; i < 64 && !done(); i++) {
    epoch::Guard g = epoch::pin();
    g.flush();
  }
  return done();
}

}  // namespace vantu::core::skiplist::testing
