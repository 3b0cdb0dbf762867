// Buffers and the per-thread cache of page and frame blocks.
#include "engine/io/buffer.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vantu::core {

namespace {

// Stands in for the buffer pool's arena (an incomplete type here): records released slots.
struct FakeArena {
  std::vector<uint32_t> released;
  static void release(Arena& a, uint32_t slot, size_t) { reinterpret_cast<FakeArena&>(a).released.push_back(slot); }
};

// Runs f on a fresh thread, so that it starts with an empty cache.
template <class F>
void on_fresh_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(Buffer, KindsLengthsAndViews) {
  auto data = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3, 4, 5});
  Buffer heap(std::vector<uint8_t>{9, 8, 7});
  Buffer shared = Buffer::new_shared(SharedBufferData(data));
  Buffer view = Buffer::new_shared(SharedBufferData::new_view(data, 2));
  HeapBlock block = HeapBlock::zeroed(10);
  block.data[4] = 44;
  Buffer heap_view = Buffer::new_heap_view(std::move(block), 4);
  struct Case {
    const Buffer* b;
    Buffer::Kind kind;
    std::vector<uint8_t> bytes;
    std::string debug;
  } cases[] = {
      {&heap, Buffer::Kind::Heap, {9, 8, 7}, "Heap { data: [9, 8, 7], len: 3 }"},
      {&shared, Buffer::Kind::Shared, {1, 2, 3, 4, 5}, "Shared { len: 5 }"},
      {&view, Buffer::Kind::Shared, {3, 4, 5}, "Shared { len: 3 }"},
      {&heap_view, Buffer::Kind::HeapView, {44, 0, 0, 0, 0, 0}, "HeapView { start: 4, end: 10, len: 6 }"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.b->kind(), c.kind);
    EXPECT_EQ(c.b->len(), c.bytes.size());
    auto s = c.b->as_slice();
    EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.end()), c.bytes);
    EXPECT_EQ(c.b->debug_string(), c.debug);
  }
  EXPECT_TRUE(Buffer(std::vector<uint8_t>{}).is_empty());
  EXPECT_DEATH(shared.as_mut_slice(), "Buffer::Shared is immutable");
  EXPECT_DEATH(SharedBufferData::new_view(data, 6), "SharedBufferData::new_view: start \\(6\\) > data.len\\(\\) \\(5\\)");
}

TEST(Buffer, PooledSlotGoesBackToItsArenaOnce) {
  auto fake = std::make_shared<FakeArena>();
  std::shared_ptr<Arena> arena(fake, reinterpret_cast<Arena*>(fake.get()));
  std::vector<uint8_t> slot(4096, 1);
  {
    Buffer b = Buffer::new_pooled(ArenaBuffer(arena, slot.data(), 4096, 1, 17, &FakeArena::release));
    EXPECT_EQ(b.kind(), Buffer::Kind::Pooled);
    EXPECT_EQ(b.len(), 4096u);
    EXPECT_EQ(b.fixed_id(), 1u);
    EXPECT_EQ(b.as_ptr(), slot.data());
    EXPECT_EQ(b.debug_string(), "Pooled { len: 4096 }");
    Buffer moved = std::move(b);
    EXPECT_TRUE(fake->released.empty());
  }
  EXPECT_EQ(fake->released, std::vector<uint32_t>{17});
  EXPECT_FALSE(Buffer(std::vector<uint8_t>{1}).fixed_id().has_value());
}

TEST(TempBufferCache, RecyclesPageAndFrameBlocksOnly) {
  on_fresh_thread([] {
    TempBufferCache* cache = TempBufferCache::current();
    ASSERT_NE(cache, nullptr);
    const uint8_t* first;
    {
      Buffer b = Buffer::new_temporary(4096);
      auto s = b.as_mut_slice();
      EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](uint8_t x) { return x == 0; }));
      s[0] = 0xAB;
      first = b.as_ptr();
    }
    EXPECT_EQ(cache->cached_pages(), 1u);
    Buffer again = Buffer::new_temporary(4096);
    EXPECT_EQ(again.as_ptr(), first);
    EXPECT_EQ(again.as_slice()[0], 0xAB);  // recycled blocks are not cleared
    EXPECT_EQ(cache->cached_pages(), 0u);

    { Buffer f = Buffer::new_temporary(4120); }
    EXPECT_EQ(cache->cached_frames(), 1u);
    { Buffer other = Buffer::new_temporary(1000); }
    EXPECT_EQ(cache->cached_pages(), 0u);
    EXPECT_EQ(cache->cached_frames(), 1u);

    // A heap view hands back its whole block, whatever its start.
    {
      HeapBlock b = HeapBlock::zeroed(4120);
      Buffer v = Buffer::new_heap_view(std::move(b), 24);
      EXPECT_EQ(v.len(), 4096u);
    }
    EXPECT_EQ(cache->cached_frames(), 2u);
  });
}

TEST(TempBufferCache, KeepsAtMost256AndResets) {
  on_fresh_thread([] {
    TempBufferCache* cache = TempBufferCache::current();
    {
      std::vector<Buffer> many;
      for (int i = 0; i < 257; ++i) many.push_back(Buffer::new_temporary(4096));
    }
    EXPECT_EQ(cache->cached_pages(), 256u);
    cache->reset(8192);
    EXPECT_EQ(cache->cached_pages(), 0u);
    { Buffer b = Buffer::new_temporary(4096); }
    EXPECT_EQ(cache->cached_pages(), 0u);
    { Buffer b = Buffer::new_temporary(8192); }
    { Buffer f = Buffer::new_temporary(8216); }
    EXPECT_EQ(cache->cached_pages(), 1u);
    EXPECT_EQ(cache->cached_frames(), 1u);
  });
}

TEST(TempBufferCache, BlocksFeedTheThreadThatDropsThem) {
  std::shared_ptr<Buffer> b;
  on_fresh_thread([&] { b = make_buffer(Buffer::new_temporary(4096)); });
  on_fresh_thread([&] {
    b.reset();
    EXPECT_EQ(TempBufferCache::current()->cached_pages(), 1u);
  });
}

}  // namespace
}  // namespace vantu::core
