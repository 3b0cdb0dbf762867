// Buffer pool: arena sizing per page size, the heap fallback for odd sizes, a further arena when
// the first is exhausted, slot reuse, added arenas filled oldest first, a second finalization
// keeping the first arenas, and the mapping of a dropped arena serving the next arena of its size
// only.
#include "engine/storage/pager/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

TEST(BufferPool, AddedArenasAreFilledOldestFirst) {
  // Slots in use stay packed in the oldest arenas, so a newer arena's memory is touched only once
  // every older one is full (a free slot of an older arena is taken before a newer arena's).
  auto pool = BufferPool::begin_init(std::make_shared<MemoryIO>(), 65536);
  ASSERT_TRUE(pool->finalize_with_page_size(1024).has_value());
  std::vector<Buffer> first, second, third;
  for (int i = 0; i < 64; ++i) first.push_back(pool->get_db_page_buffer());
  for (int i = 0; i < 64; ++i) second.push_back(pool->get_db_page_buffer());
  for (int i = 0; i < 3; ++i) third.push_back(pool->get_db_page_buffer());
  auto inside = [](const std::vector<Buffer>& arena, const uint8_t* p) {
    auto [lo, hi] = std::minmax_element(arena.begin(), arena.end(),
                                        [](const Buffer& a, const Buffer& b) { return a.as_ptr() < b.as_ptr(); });
    return p >= lo->as_ptr() && p <= hi->as_ptr();
  };
  for (const Buffer& b : third) ASSERT_FALSE(inside(second, b.as_ptr()));
  struct Case { std::vector<Buffer>* from; size_t at; } cases[] = {{&second, 17}, {&first, 3}, {&second, 63}};
  for (const Case& c : cases) {
    const uint8_t* freed = (*c.from)[c.at].as_ptr();
    c.from->erase(c.from->begin() + ptrdiff_t(c.at));
    Buffer again = pool->get_db_page_buffer();
    EXPECT_EQ(again.as_ptr(), freed) << c.at;
    c.from->insert(c.from->begin() + ptrdiff_t(c.at), std::move(again));
  }
  // With slots free in the second arena and the third, the second's are taken first.
  const uint8_t* low = second[5].as_ptr();
  second.erase(second.begin() + 5);
  third.erase(third.begin());
  EXPECT_EQ(pool->get_db_page_buffer().as_ptr(), low);
}

TEST(BufferPool, DroppedArenaMappingServesOnlyItsSize) {
  // Sizes no other test uses: 128 slots of 3000 bytes, then 128 of 6000.
  auto first_slot = [](const std::shared_ptr<Arena>& a) { return a->try_alloc(a, a->slot_size()); };
  const uint8_t* kept = nullptr;
  {
    auto a = Arena::create(3000, 128 * 3000, nullptr);
    ASSERT_TRUE(a.has_value());
    kept = first_slot(*a)->as_ptr();
  }
  {
    auto b = Arena::create(3000, 128 * 3000, nullptr);
    ASSERT_TRUE(b.has_value());
    auto slot = first_slot(*b);
    ASSERT_EQ(slot->as_ptr(), kept);  // the dropped arena's mapping again
    // Written to the end, as a fresh mapping would be.
    std::vector<Buffer> all;
    all.push_back(std::move(*slot));
    while (auto more = first_slot(*b)) all.push_back(std::move(*more));
    EXPECT_EQ(all.size(), 128u);
    for (Buffer& x : all) std::fill(x.as_mut_slice().begin(), x.as_mut_slice().end(), uint8_t{0xA5});
  }
  // The 3000-byte mapping is kept again, so a new mapping cannot lie at its address: a larger
  // arena there would be the kept one, too small for it.
  auto c = Arena::create(6000, 128 * 6000, nullptr);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->size(), 128u * 6000);
  std::vector<Buffer> all;
  while (auto more = first_slot(*c)) all.push_back(std::move(*more));
  ASSERT_EQ(all.size(), 128u);
  EXPECT_NE(all.front().as_ptr(), kept);
  for (Buffer& x : all) std::fill(x.as_mut_slice().begin(), x.as_mut_slice().end(), uint8_t{0x5A});
  EXPECT_EQ(all.back().as_slice()[5999], 0x5A);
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
