// Per-thread spare blocks: blocks handed out at once are distinct, a block given back is the next
// one handed out, at most the slot count is kept, and each thread keeps its own.
#include "engine/util/spare_blocks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace vantu::core {
namespace {

struct TestKind {};
using Blocks = SpareBlocks<TestKind, 48, 2>;

TEST(SpareBlocks, KeepsGivenBlocksForTheThread) {
  ASSERT_EQ(Blocks::kept(), 0u);
  // Blocks alive together are distinct, whatever was given back before.
  for (int round = 0; round < 3; ++round) {
    std::vector<void*> live;
    for (int i = 0; i < 4; ++i) live.push_back(Blocks::allocate());
    EXPECT_EQ(std::set<void*>(live.begin(), live.end()).size(), live.size()) << "round " << round;
    for (void* b : live) Blocks::deallocate(b);
    EXPECT_EQ(Blocks::kept(), 2u) << "round " << round;
  }
  // The last block given back is handed out first, and each kept block only once.
  void* a = Blocks::allocate();
  void* b = Blocks::allocate();
  EXPECT_EQ(Blocks::kept(), 0u);
  Blocks::deallocate(a);
  EXPECT_EQ(Blocks::allocate(), a);
  Blocks::deallocate(b);
  Blocks::deallocate(a);
  EXPECT_EQ(Blocks::allocate(), a);
  EXPECT_EQ(Blocks::allocate(), b);
  void* c = Blocks::allocate();
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  for (void* x : {a, b, c}) Blocks::deallocate(x);

  // Another thread starts with none of this thread's blocks; what it keeps is freed when it ends.
  size_t other_kept = 1;
  std::thread([&] {
    other_kept = Blocks::kept();
    Blocks::deallocate(Blocks::allocate());
  }).join();
  EXPECT_EQ(other_kept, 0u);
  EXPECT_EQ(Blocks::kept(), 2u);
}

TEST(SpareBlocks, AllocatorServesSharedObjects) {
  struct Payload {
    int values[10];
  };
  // Shared objects made and dropped in turn reuse one block; two alive at once never share one.
  auto first = std::allocate_shared<Payload>(SpareBlockAllocator<Payload>());
  for (int i = 0; i < 10; ++i) first->values[i] = i;
  for (int round = 0; round < 3; ++round) {
    auto other = std::allocate_shared<Payload>(SpareBlockAllocator<Payload>());
    EXPECT_NE(other.get(), first.get());
    for (int i = 0; i < 10; ++i) other->values[i] = -1;
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(first->values[i], i);
}

struct SizedKind {};
using SizedBlocks = SpareSizedBlocks<SizedKind, 2, 8192>;

TEST(SpareSizedBlocks, ReusesAKeptBlockOnlyWhenItFits) {
  ASSERT_EQ(SizedBlocks::kept(), 0u);
  // A given-back block serves a request it holds, and not one more than twice (plus a page) smaller.
  void* a = SizedBlocks::allocate(1000);
  std::memset(a, 0xAB, 1000);
  SizedBlocks::deallocate(a);
  EXPECT_EQ(SizedBlocks::kept(), 1u);
  void* larger = SizedBlocks::allocate(1100);
  EXPECT_NE(larger, a) << "a block of 1,024 bytes cannot hold 1,100";
  void* fits = SizedBlocks::allocate(900);
  EXPECT_EQ(fits, a);
  std::memset(fits, 0xCD, 900);
  SizedBlocks::deallocate(larger);
  SizedBlocks::deallocate(fits);
  EXPECT_EQ(SizedBlocks::kept(), 2u);
  // Kept now: `larger` and `a`. Neither holds 3,000 bytes; a small request takes one of them.
  void* big = SizedBlocks::allocate(3000);
  EXPECT_NE(big, larger);
  EXPECT_NE(big, fits);
  void* tiny = SizedBlocks::allocate(10);
  EXPECT_TRUE(tiny == larger || tiny == fits);
  EXPECT_EQ(SizedBlocks::kept(), 1u);
  // A block larger than the limit is freed, not kept; one given back to full slots is freed too.
  void* huge = SizedBlocks::allocate(20000);
  SizedBlocks::deallocate(tiny);
  SizedBlocks::deallocate(huge);
  EXPECT_EQ(SizedBlocks::kept(), 2u);
  SizedBlocks::deallocate(big);
  EXPECT_EQ(SizedBlocks::kept(), 2u);
  // Blocks more than twice (plus a page) as large as asked are left kept: a new one is made.
  void* s1 = SizedBlocks::allocate(1000);
  void* s2 = SizedBlocks::allocate(1000);
  EXPECT_EQ(SizedBlocks::kept(), 0u);
  void* k1 = SizedBlocks::allocate(6000);
  void* k2 = SizedBlocks::allocate(6000);
  SizedBlocks::deallocate(k1);
  SizedBlocks::deallocate(k2);
  void* small = SizedBlocks::allocate(100);
  EXPECT_NE(small, k1);
  EXPECT_NE(small, k2);
  EXPECT_EQ(SizedBlocks::kept(), 2u);
  EXPECT_EQ(SizedBlocks::allocate(5000), k1);
  for (void* x : {s1, s2, small, k1}) SizedBlocks::deallocate(x);
}

TEST(SpareSizedBlocks, AllocatorGivesTheObjectItsRoom) {
  struct Head {
    int64_t n = 0;
  };
  // Each shared object's room begins after it, 16-byte aligned, and two alive at once do not overlap.
  struct Made {
    std::shared_ptr<Head> head;
    std::byte* room;
  };
  auto make = [](size_t room_bytes, std::byte fill) {
    Made m{nullptr, nullptr};
    m.head = std::allocate_shared<Head>(RoomBlockAllocator<Head, SizedKind>(room_bytes, &m.room));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m.room) % 16, 0u);
    EXPECT_GE(m.room, reinterpret_cast<std::byte*>(m.head.get() + 1));
    std::memset(m.room, static_cast<int>(fill), room_bytes);
    return m;
  };
  Made first = make(300, std::byte{1});
  for (int round = 0; round < 3; ++round) {
    Made other = make(300, std::byte{2});
    EXPECT_TRUE(other.room + 300 <= first.room || first.room + 300 <= other.room) << "round " << round;
  }
  for (int i = 0; i < 300; ++i) ASSERT_EQ(first.room[i], std::byte{1}) << i;
}

}  // namespace
}  // namespace vantu::core
