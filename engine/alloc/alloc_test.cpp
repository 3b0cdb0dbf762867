// The allocation layer: zero-size blocks, zeroing, copying reallocation, failure, fallible collect.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine/alloc/alloc.hpp"
#include "engine/alloc/collections.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::alloc {
namespace {

// A back end that refuses every allocation.
class RefusingBackend final : public VantuAllocBackend {
 public:
  std::optional<Block> allocate(Layout) override { return std::nullopt; }
  void deallocate(uint8_t*, Layout) override { released++; }
  int released = 0;
};

TEST(Alloc, ZeroSizeBlocksNeverReachTheProcessAllocator) {
  VantuAllocator a;
  auto b = a.allocate({0, 16});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b->ptr), 16u);
  EXPECT_EQ(b->len, 0u);
  a.deallocate(b->ptr, {0, 16});  // does nothing
  EXPECT_EQ(BACKEND.get(), nullptr);
  EXPECT_EQ(&current_backend(), static_cast<VantuAllocBackend*>(&DEFAULT_BACKEND));
}

TEST(Alloc, ZeroedAndCopyingReallocation) {
  VantuAllocator a;
  // Dirty a block, release it, and ask again: the zeroed block is zero whatever was reused.
  auto dirty = a.allocate({100, 8});
  std::memset(dirty->ptr, 0xAB, 100);
  a.deallocate(dirty->ptr, {100, 8});
  auto z = a.allocate_zeroed({100, 8});
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->len, 100u);
  for (size_t i = 0; i < 100; i++) ASSERT_EQ(z->ptr[i], 0) << i;
  a.deallocate(z->ptr, {100, 8});

  auto small = a.allocate({8, 8});
  for (int i = 0; i < 8; i++) small->ptr[i] = static_cast<uint8_t>(i + 1);
  auto grown = a.grow_zeroed(small->ptr, {8, 8}, {32, 8});
  ASSERT_TRUE(grown.has_value());
  for (int i = 0; i < 8; i++) EXPECT_EQ(grown->ptr[i], i + 1);
  for (int i = 8; i < 32; i++) EXPECT_EQ(grown->ptr[i], 0);
  auto shrunk = a.shrink(grown->ptr, {32, 8}, {8, 8});
  ASSERT_TRUE(shrunk.has_value());
  EXPECT_EQ(shrunk->len, 8u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(shrunk->ptr[i], i + 1);
  auto big = a.grow(shrunk->ptr, {8, 8}, {64, 64});
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big->ptr) % 64, 0u);
  EXPECT_EQ(big->ptr[7], 8);
  a.deallocate(big->ptr, {64, 64});
}

TEST(Alloc, FailedGrowKeepsTheOldBlock) {
  VantuAllocator a;
  auto old = a.allocate({8, 8});
  std::memcpy(old->ptr, "abcdefgh", 8);
  RefusingBackend refusing;
  EXPECT_FALSE(reallocate_with(refusing, old->ptr, {8, 8}, {32, 8}, false, 8).has_value());
  EXPECT_EQ(refusing.released, 0);
  EXPECT_EQ(std::memcmp(old->ptr, "abcdefgh", 8), 0);
  a.deallocate(old->ptr, {8, 8});
}

TEST(Alloc, DynAllocatorShares) {
  DynAllocator d = DynAllocator::vantu();
  DynAllocator copy = d;
  EXPECT_EQ(d.use_count(), 2);
  EXPECT_EQ(d.debug_string(), "VantuAllocator { .. }");
  auto b = copy.allocate({4, 4});
  ASSERT_TRUE(b.has_value());
  d.deallocate(b->ptr, {4, 4});
}

TEST(Collections, TryFromIterStopsAtTheFirstError) {
  std::vector<Result<Value>> items;
  items.emplace_back(Value::from_text("one"));
  items.emplace_back(Value::from_blob(std::vector<uint8_t>{1, 2}));
  items.emplace_back(make_error(NerthError::Corrupt("bad record")));
  items.emplace_back(Value::integer(4));
  size_t taken = 0;
  auto r = try_from_iter<Value>([&]() -> std::optional<Result<Value>> {
    if (taken == items.size()) return std::nullopt;
    return std::move(items[taken++]);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Corrupt database: bad record");
  EXPECT_EQ(taken, 3u);  // the fourth item was never produced

  auto empty = try_from_iter<ValueRef>([]() -> std::optional<Result<ValueRef>> { return std::nullopt; });
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->capacity(), 0u);

  int n = 0;
  auto ok = try_from_iter<ValueRef>([&]() -> std::optional<Result<ValueRef>> {
    if (n == 3) return std::nullopt;
    return ValueRef::integer(n++);
  });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[2].as_integer(), 2);
}

TEST(Collections, VecWithCapacityAndSharedSlices) {
  auto v = vec_with_capacity<uint8_t>(0);
  EXPECT_EQ(v.capacity(), 0u);
  using Pair = std::pair<std::string, int64_t>;
  EXPECT_GE(vec_with_capacity<Pair>(5).capacity(), 5u);

  DynAllocator d = DynAllocator::vantu();
  DynAllocator watch = d;
  const uint8_t bytes[] = {9, 8, 7};
  auto s = try_arc_slice_from_slice_in(bytes, std::move(d));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(watch.use_count(), 1);  // the handle passed in was released
  EXPECT_EQ(s->len, 3u);
  EXPECT_EQ(s->bytes()[2], 7);
  auto empty = try_arc_slice_from_slice_in({}, DynAllocator::vantu());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len, 0u);
  EXPECT_STREQ(TryReserveError{}.debug_string(), "TryReserveError");
  EXPECT_EQ(TryReserveError{}.to_nerth().to_string(), "Out of memory");
}

}  // namespace
}  // namespace vantu::core::alloc
