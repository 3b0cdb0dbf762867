// Buffer pool: arena sizing per page size, the heap fallback for odd sizes, a further arena when
// the first is exhausted, slot reuse, and a second finalization keeping the first arenas.
#include "engine/storage/pager/buffer_pool.hpp"

#include <gtest/gtest.h>

#include "engine/io/memory.hpp"

namespace vantu::core::storage::pager {
namespace {

TEST(BufferPool, ArenaSizes) {
  struct Case { size_t page; size_t arena; uint32_t slots; size_t page_bytes; size_t frame_bytes; } cases[] = {
      {4096, 3145728, 768, 768 * 4096, 768 * 4120},
      {65536, 3145728, 64, 4194304, 4195840},
      {512, 1048576, 2048, 2048 * 512, 1984 * 536},
  };
  for (auto c : cases) {
    auto pool = BufferPool::begin_init(std::make_shared<MemoryIO>(), c.arena);
    EXPECT_EQ(pool->get_db_page_buffer().len(), 4096u);  // before finalization: 4096, from the heap
    ASSERT_TRUE(pool->finalize_with_page_size(c.page).has_value());
    auto pa = pool->inner().page_arena();
    auto fa = pool->inner().wal_frame_arena();
    ASSERT_TRUE(pa && fa);
    EXPECT_EQ(pa->slot_count(), c.slots) << c.page;
    EXPECT_EQ(pa->size(), c.page_bytes) << c.page;
    EXPECT_EQ(fa->size(), c.frame_bytes) << c.page;
    EXPECT_EQ(fa->slot_size(), c.page + 24);
    Buffer b = pool->get_db_page_buffer();
    EXPECT_EQ(b.kind(), Buffer::Kind::Pooled);
    EXPECT_EQ(b.len(), c.page);
    Buffer f = pool->get_wal_frame_buffer();
    EXPECT_EQ(f.kind(), Buffer::Kind::Pooled);
    EXPECT_EQ(f.len(), c.page + 24);
    EXPECT_EQ(pool->allocate(c.page * 2).kind(), Buffer::Kind::Heap);  // larger than a slot
    EXPECT_EQ(pool->allocate(100).kind(), Buffer::Kind::Pooled);       // fits a page slot
  }
}

TEST(BufferPool, ExhaustionAddsAnArenaAndSlotsComeBack) {
  auto pool = BufferPool::begin_init(std::make_shared<MemoryIO>(), 65536);
  ASSERT_TRUE(pool->finalize_with_page_size(1024).has_value());
  auto arena = pool->inner().page_arena();
  ASSERT_EQ(arena->slot_count(), 64u);
  std::vector<Buffer> held;
  for (int i = 0; i < 64; ++i) held.push_back(pool->get_db_page_buffer());
  EXPECT_EQ(arena->allocated(), 64u);
  // A full arena is joined by another one: still no heap block per page.
  Buffer extra = pool->get_db_page_buffer();
  EXPECT_EQ(extra.kind(), Buffer::Kind::Pooled);
  EXPECT_EQ(extra.len(), 1024u);
  EXPECT_EQ(arena->allocated(), 64u);
  for (int i = 0; i < 200; ++i) held.push_back(pool->get_db_page_buffer());
  EXPECT_EQ(held.back().kind(), Buffer::Kind::Pooled);
  held.erase(held.begin() + 64, held.end());
  const uint8_t* freed = held[37].as_ptr();
  held.erase(held.begin() + 37);
  EXPECT_EQ(arena->allocated(), 63u);
  Buffer again = pool->get_db_page_buffer();
  EXPECT_EQ(again.kind(), Buffer::Kind::Pooled);
  EXPECT_EQ(again.as_ptr(), freed);
  held.clear();
  EXPECT_EQ(arena->allocated(), 1u);
  // A later finalization with another size keeps the arenas.
  ASSERT_TRUE(pool->finalize_with_page_size(4096).has_value());
  EXPECT_EQ(pool->inner().page_arena(), arena);
  EXPECT_EQ(pool->get_db_page_buffer().len(), 1024u);
}

TEST(BufferPool, SlotBitmap) {
  AtomicSlotBitmap map(128);
  for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(map.alloc_one(), std::optional<uint32_t>(i));
  EXPECT_EQ(map.alloc_one(), std::nullopt);
  map.free_one(100);
  map.free_one(3);
  EXPECT_EQ(map.hint(), 0u);
  EXPECT_EQ(map.alloc_one(), std::optional<uint32_t>(3));
  EXPECT_EQ(map.alloc_one(), std::optional<uint32_t>(100));
}

}  // namespace
}  // namespace vantu::core::storage::pager
