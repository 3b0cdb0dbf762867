// The io_uring back end's own behaviour: the ring is driven by step(), callbacks may submit to the
// same ring, cancellation, the overflow queue, fixed buffers and the synchronous truncate.
#include "engine/io/io_uring.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // Nothing completes inside the call, writes made by the stepping thread included;
  // wait_for_completion steps the ring.
  EXPECT_FALSE(w.finished());
  EXPECT_EQ(file->size(), 0u);
  ASSERT_TRUE(io->wait_for_completion(w).has_value());
  EXPECT_TRUE(w.succeeded());
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(200, 0xEE)));
  int64_t got = -1;
  Completion r = *file->pread(0, Completion::new_read(buf, [&](ReadOutcome o) -> std::optional<CompletionError> {
    got = o ? o->bytes_read : -2;
    return std::nullopt;
  }));
  EXPECT_FALSE(r.finished());
  ASSERT_TRUE(io->wait_for_completion(r).has_value());
  EXPECT_EQ(got, 100);  // a short read passes the shorter count through
  EXPECT_EQ(buf->as_slice()[100], 0xEE);
  Completion v = *file->pwritev(100, BufferList{make_buffer(Buffer(std::vector<uint8_t>(10, 2)))},
                                Completion::new_write(nullptr));
  EXPECT_FALSE(v.finished());
  EXPECT_EQ(file->size(), 100u);
  ASSERT_TRUE(io->wait_for_completion(v).has_value());
  EXPECT_EQ(v.get_error(), std::nullopt);
  EXPECT_EQ(file->size(), 110u);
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

// A write cancelled before the step that would make it is never made; the others still are.
TEST_F(Uring, CancelledBufferedWriteIsNotMade) {
  Completion a = write(0, std::vector<uint8_t>(10, 1));
  Completion b = write(10, std::vector<uint8_t>(10, 2));
  Completion v = *file->pwritev(20, BufferList{make_buffer(Buffer(std::vector<uint8_t>(10, 3))),
                                               make_buffer(Buffer(std::vector<uint8_t>(10, 4)))},
                                Completion::new_write(nullptr));
  ASSERT_TRUE(io->cancel(std::vector<Completion>{b, v}).has_value());
  ASSERT_TRUE(io->wait_for_completion(a).has_value());
  ASSERT_TRUE(io->step().has_value());
  EXPECT_EQ(NerthError(*b.get_error()).to_string(), "Completion was aborted");
  EXPECT_EQ(NerthError(*v.get_error()).to_string(), "Completion was aborted");
  EXPECT_EQ(file->size(), 10u);
}

// A single write the system cuts short (file size limit) completes with the shorter count; the
// next one fails with the system's error. Run in a child, which takes the limit.
TEST_F(Uring, ShortSingleWritePassesTheCountThrough) {
  const std::string p = dir->path() + "/limited";
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{10000, 10000};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
    auto ring = UringIO::create();
    if (!ring) _exit(3);
    auto f = (*ring)->open_file(p, OpenFlags::Create, false);
    if (!f) _exit(4);
    struct Case {
      uint64_t pos;
      size_t len;
      int64_t count;  // -1: the error "io_uring_cqe" FileTooLarge
    };
    int code = 10;
    for (Case c : {Case{0, 12000, 10000}, Case{10000, 5, -1}, Case{9000, 500, 500}}) {
      auto out = std::make_shared<int64_t>(-2);
      auto err = std::make_shared<std::optional<CompletionError>>();
      Completion w = Completion::new_write([out, err](CompletionOutcome r) {
        if (r) *out = *r;
        else *err = r.error();
      });
      auto issued = (*f)->pwrite(c.pos, make_buffer(Buffer(std::vector<uint8_t>(c.len, 7))), w);
      if (!issued) _exit(code);
      (void)(*ring)->wait_for_completion(w);
      if (c.count >= 0 && *out != c.count) _exit(code + 1);
      if (c.count < 0 && (!*err || !(*err)->is<CompletionError::IOError>() ||
                          (*err)->as<CompletionError::IOError>().kind != IOErrorKind::FileTooLarge ||
                          std::string((*err)->as<CompletionError::IOError>().op) != "io_uring_cqe"))
        _exit(code + 2);
      code += 10;
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Files opened for direct I/O keep their writes on the ring: single, vectored (adjacent buffers
// merged into one entry) and fixed-buffer writes, read back through the ring.
TEST_F(Uring, DirectFilesWriteThroughTheRing) {
  auto f = io->open_file(dir->path() + "/direct", OpenFlags::Create, true);
  ASSERT_TRUE(f.has_value());
  const int flags = ::fcntl(static_cast<FdFile&>(**f).fd(), F_GETFL);
  if (!(flags & O_DIRECT)) GTEST_SKIP() << "the file system refuses direct I/O";
  constexpr size_t kLen = 8 * 4096;
  void* mem = mmap(nullptr, kLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(mem);
  ASSERT_EQ(io->register_fixed_buffer(base, 4096), 0u);  // only the first page is a fixed buffer
  for (size_t i = 0; i < kLen; ++i) base[i] = uint8_t(i / 4096 + 1);
  std::shared_ptr<Arena> arena;
  auto page = [&](size_t i, uint32_t id) {
    return make_buffer(Buffer::new_pooled(ArenaBuffer(arena, base + i * 4096, 4096, id, 0, nullptr)));
  };
  std::vector<Completion> all;
  all.push_back(*(*f)->pwrite(0, page(0, 0), Completion::new_write(nullptr)));
  all.push_back(*(*f)->pwritev(4096, BufferList{page(1, 9), page(2, 9), page(3, 9), page(5, 9)},
                               Completion::new_write(nullptr)));
  ASSERT_TRUE(io->drain_completions(all).has_value());
  for (auto& c : all) EXPECT_TRUE(c.succeeded());
  EXPECT_EQ((*f)->size(), 5u * 4096);
  std::memset(base, 0, kLen);
  auto in = page(0, 7);
  ASSERT_TRUE(io->wait_for_completion(*(*f)->pread(0, Completion::new_read(in, nullptr))).has_value());
  for (size_t i = 0; i < 5; ++i) {
    auto one = page(i, 7);
    ASSERT_TRUE(io->wait_for_completion(*(*f)->pread(i * 4096, Completion::new_read(one, nullptr))).has_value());
    const uint8_t want = uint8_t(i < 4 ? i + 1 : 6);
    EXPECT_EQ(base[i * 4096], want) << i;
    EXPECT_EQ(base[i * 4096 + 4095], want) << i;
  }
  in.reset();
  f->reset();
  munmap(mem, kLen);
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
