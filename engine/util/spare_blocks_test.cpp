// Per-thread spare blocks: blocks handed out at once are distinct, a block given back is the next
// one handed out, at most the slot count is kept, and each thread keeps its own.
#include "engine/util/spare_blocks.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantu::core
