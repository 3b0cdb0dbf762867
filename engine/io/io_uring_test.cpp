// The io_uring back end's own behaviour: the ring is driven by step(), callbacks may submit to the
// same ring, cancellation, the overflow queue, fixed buffers and the synchronous truncate.
#include "engine/io/io_uring.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include "engine/io/temp_file.hpp"

namespace vantu::core {

namespace {

class Uring : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = UringIO::create();
    if (!r) GTEST_SKIP() << "the kernel refused an io_uring ring: " << r.error().to_string();
    io = *r;
    auto d = TempDir::create();
    ASSERT_TRUE(d.has_value());
    dir.emplace(std::move(*d));
    auto f = io->open_file(dir->path() + "/db", OpenFlags::Create, false);
    ASSERT_TRUE(f.has_value());
    file = *f;
  }
  Completion write(uint64_t pos, std::vector<uint8_t> bytes, WriteComplete cb = nullptr) {
    auto c = file->pwrite(pos, make_buffer(Buffer(std::move(bytes))), Completion::new_write(std::move(cb)));
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  std::shared_ptr<UringIO> io;
  std::optional<TempDir> dir;
  std::shared_ptr<File> file;
};

TEST_F(Uring, OperationsFinishDuringStep) {
  Completion w = write(0, std::vector<uint8_t>(100, 1));
  // Nothing completes inside the call; wait_for_completion steps the ring.
  ASSERT_TRUE(io->wait_for_completion(w).has_value());
  EXPECT_TRUE(w.succeeded());
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(200, 0xEE)));
  int64_t got = -1;
  Completion r = *file->pread(0, Completion::new_read(buf, [&](ReadOutcome o) -> std::optional<CompletionError> {
    got = o ? o->bytes_read : -2;
    return std::nullopt;
  }));
  ASSERT_TRUE(io->wait_for_completion(r).has_value());
  EXPECT_EQ(got, 100);  // a short read passes the shorter count through
  EXPECT_EQ(buf->as_slice()[100], 0xEE);
}

TEST_F(Uring, TruncateWithoutTheRingOperationCompletesAtOnce) {
  ASSERT_TRUE(io->wait_for_completion(write(0, std::vector<uint8_t>(5000, 2))).has_value());
  io->set_ftruncate_supported(false);
  Completion t = *file->truncate(1000, Completion::new_trunc(nullptr));
  EXPECT_TRUE(t.succeeded());
  EXPECT_EQ(file->size(), 1000u);
  if (io->ftruncate_supported() == false) {
    io->set_ftruncate_supported(true);
    Completion t2 = *file->truncate(10, Completion::new_trunc(nullptr));
    ASSERT_TRUE(io->wait_for_completion(t2).has_value());
    EXPECT_EQ(file->size(), 10u);
  }
}

// A callback may submit more I/O to the same ring (it runs without the ring-state lock).
TEST_F(Uring, CallbackSubmitsToTheSameRing) {
  auto chained = std::make_shared<Completion>();
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(4, 0)));
  Completion first = write(0, {9, 8, 7, 6}, [&](CompletionOutcome r) {
    ASSERT_TRUE(r.has_value());
    auto c = file->pread(0, Completion::new_read(buf, nullptr));
    ASSERT_TRUE(c.has_value());
    *chained = *c;
  });
  ASSERT_TRUE(io->wait_for_completion(first).has_value());
  ASSERT_TRUE(chained->has_inner());
  ASSERT_TRUE(io->wait_for_completion(*chained).has_value());
  auto s = buf->as_slice();
  EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.end()), (std::vector<uint8_t>{9, 8, 7, 6}));
}

TEST_F(Uring, MoreEntriesThanTheRingHoldsGoThroughTheOverflowQueue) {
  std::vector<Completion> all;
  for (int i = 0; i < 1500; ++i) all.push_back(write(uint64_t(i) * 8, std::vector<uint8_t>(8, uint8_t(i))));
  ASSERT_TRUE(io->drain_completions(all).has_value());
  for (auto& c : all) EXPECT_TRUE(c.succeeded());
  EXPECT_EQ(file->size(), 1500u * 8);
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(1500 * 8)));
  ASSERT_TRUE(io->wait_for_completion(*file->pread(0, Completion::new_read(buf, nullptr))).has_value());
  for (int i = 0; i < 1500; ++i) EXPECT_EQ(buf->as_slice()[size_t(i) * 8 + 7], uint8_t(i));
}

// Cancelled operations finish with "Completion was aborted" at once; the kernel's later answers
// change nothing, and the buffers stay alive until then even when the caller has dropped them.
TEST_F(Uring, CancelFinishesAtOnceAndKeepsBuffersUntilTheKernelAnswers) {
  ASSERT_TRUE(io->wait_for_completion(write(0, std::vector<uint8_t>(65536, 3))).has_value());
  std::vector<Completion> reads;
  std::vector<std::weak_ptr<Buffer>> weak;
  for (int i = 0; i < 64; ++i) {
    auto buf = make_buffer(Buffer(std::vector<uint8_t>(4096)));
    weak.push_back(buf);
    reads.push_back(*file->pread(uint64_t(i % 16) * 4096, Completion::new_read(buf, nullptr)));
  }
  ASSERT_TRUE(io->cancel(reads).has_value());
  for (auto& c : reads) {
    ASSERT_TRUE(c.finished());
    EXPECT_EQ(NerthError(*c.get_error()).to_string(), "Completion was aborted");
  }
  reads.clear();
  // Held by the ring until their completion entries have been consumed.
  size_t alive = 0;
  for (auto& w : weak) alive += !w.expired();
  EXPECT_GT(alive, 0u);
  ASSERT_TRUE(io->step().has_value());
  for (auto& w : weak) EXPECT_TRUE(w.expired());
}

TEST_F(Uring, FixedBuffers) {
  constexpr size_t kLen = 8192;
  void* mem = mmap(nullptr, kLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(mem);
  auto slot = io->register_fixed_buffer(base, kLen);
  ASSERT_TRUE(slot.has_value()) << slot.error().to_string();
  EXPECT_EQ(*slot, 0u);
  EXPECT_EQ(io->register_fixed_buffer(base, 4096), 1u);
  auto third = io->register_fixed_buffer(base, 4096);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().to_string(), "I/O error: no free fixed buffer slots");
  EXPECT_DEATH((void)io->register_fixed_buffer(base, 1000), "fixed buffer length must be logical block aligned");

  // A pooled buffer lying in registered slot 0 goes through the fixed-buffer operations.
  std::shared_ptr<Arena> arena;  // no arena: the slots are never given back
  std::fill(base, base + 4096, 0x42);
  auto out = make_buffer(Buffer::new_pooled(ArenaBuffer(arena, base, 4096, 0, 0, nullptr)));
  ASSERT_TRUE(io->wait_for_completion(*file->pwrite(0, out, Completion::new_write(nullptr))).has_value());
  auto in = make_buffer(Buffer::new_pooled(ArenaBuffer(arena, base + 4096, 4096, 0, 1, nullptr)));
  ASSERT_TRUE(io->wait_for_completion(*file->pread(0, Completion::new_read(in, nullptr))).has_value());
  EXPECT_EQ(base[4096], 0x42);
  EXPECT_EQ(base[8191], 0x42);
  out.reset();
  in.reset();
  munmap(mem, kLen);
}

// Several threads issue and wait at once: one steps, the others wait for its round.
TEST_F(Uring, ConcurrentWaitersAllFinish) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        Completion c = write(uint64_t(t * 100 + i) * 16, std::vector<uint8_t>(16, uint8_t(t)));
        Completion s = i % 10 == 0 ? *file->sync(Completion::new_sync(nullptr), SyncKind::Fsync) : Completion();
        if (io->wait_for_completion(c).has_value() && io->wait_for_completion(s).has_value()) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 400);
}

}  // namespace
}  // namespace vantu::core
