// One suite run against the in-memory, POSIX and io_uring back ends alike. The io_uring runs skip
// when the kernel refuses a ring. Checks that only make sense for files of the operating system
// (locks between processes, mappings, identities of real paths) run on the two OS back ends, and
// the in-memory back end is checked to refuse them with its own messages.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <numeric>

#include "engine/io/io.hpp"
#include "engine/io/io_uring.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/temp_file.hpp"
#include "engine/io/unix.hpp"

namespace vantu::core {
namespace {

struct MemoryBackend {
  static constexpr bool kOsFiles = false;
  static std::shared_ptr<IO> make() { return std::make_shared<MemoryIO>(); }
};
struct UnixBackend {
  static constexpr bool kOsFiles = true;
  static constexpr bool kNamesPathInLockMessage = true;
  static std::shared_ptr<IO> make() { return std::make_shared<UnixIO>(); }
};
struct UringBackend {
  static constexpr bool kOsFiles = true;
  static constexpr bool kNamesPathInLockMessage = false;
  static std::shared_ptr<IO> make() {
    auto io = UringIO::create();
    return io ? std::shared_ptr<IO>(*io) : nullptr;
  }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 8));
  return v;
}

// Runs body in a forked child; returns its exit status (0 = all checks passed).
template <class F>
int in_child(F body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

template <class B>
class IOConformance : public ::testing::Test {
 protected:
  void SetUp() override {
    io = B::make();
    if (!io) GTEST_SKIP() << "the kernel refused an io_uring ring";
    auto d = TempDir::create();
    ASSERT_TRUE(d.has_value());
    dir.emplace(std::move(*d));
  }
  std::string path(const char* name) const { return dir->path() + "/" + name; }
  std::shared_ptr<File> open(const char* name, OpenFlags flags = OpenFlags::Create) {
    auto f = io->open_file(path(name), flags, false);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().to_string());
    return f ? *f : nullptr;
  }
  Result<int64_t> wait_count(Result<Completion> issued, std::shared_ptr<int64_t> count) {
    if (!issued) return std::unexpected(issued.error());
    TRY(io->wait_for_completion(*issued));
    return *count;
  }
  Result<int64_t> write(File& f, uint64_t pos, std::vector<uint8_t> bytes) {
    auto n = std::make_shared<int64_t>(-1);
    Completion c = Completion::new_write([n](CompletionOutcome r) { *n = r.value_or(-2); });
    return wait_count(f.pwrite(pos, make_buffer(Buffer(std::move(bytes))), c), n);
  }
  Result<int64_t> writev(File& f, uint64_t pos, BufferList bufs) {
    auto n = std::make_shared<int64_t>(-1);
    Completion c = Completion::new_write([n](CompletionOutcome r) { *n = r.value_or(-2); });
    return wait_count(f.pwritev(pos, std::move(bufs), c), n);
  }
  // Reads into a buffer of n bytes pre-filled with 0xEE; returns the count and the buffer.
  std::pair<int64_t, std::vector<uint8_t>> read(File& f, uint64_t pos, size_t n) {
    auto buf = make_buffer(Buffer(std::vector<uint8_t>(n, 0xEE)));
    auto count = std::make_shared<int64_t>(-1);
    Completion c = Completion::new_read(buf, [count](ReadOutcome r) -> std::optional<CompletionError> {
      if (r) *count = r->bytes_read;
      return std::nullopt;
    });
    auto issued = f.pread(pos, c);
    EXPECT_TRUE(issued.has_value());
    EXPECT_TRUE(io->wait_for_completion(c).has_value());
    auto s = buf->as_slice();
    return {*count, std::vector<uint8_t>(s.begin(), s.end())};
  }
  Result<void> sync(File& f) {
    Completion c = TRY(f.sync(Completion::new_sync(nullptr), SyncKind::Fsync));
    return io->wait_for_completion(c);
  }
  Result<void> truncate(File& f, uint64_t len) {
    Completion c = TRY(f.truncate(len, Completion::new_trunc(nullptr)));
    return io->wait_for_completion(c);
  }

  std::shared_ptr<IO> io;
  std::optional<TempDir> dir;
};

using Backends = ::testing::Types<MemoryBackend, UnixBackend, UringBackend>;
class BackendNames {
 public:
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, MemoryBackend>) return "Memory";
    if (std::is_same_v<T, UnixBackend>) return "Unix";
    return "Uring";
  }
};
TYPED_TEST_SUITE(IOConformance, Backends, BackendNames);

TYPED_TEST(IOConformance, OpenFlags) {
  auto missing = this->io->open_file(this->path("missing"), OpenFlags::None, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "I/O error (open): entity not found");

  auto f = this->open("db", OpenFlags::Create);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 0u);
  ASSERT_EQ(this->write(*f, 0, pattern(10, 1)), 10);
  f.reset();
  // An existing file is never emptied, whatever the flags; ReadOnly still reads.
  auto again = this->open("db", OpenFlags::Create);
  EXPECT_EQ(again->size(), 10u);
  auto ro = this->open("db", OpenFlags::ReadOnly);
  EXPECT_EQ(this->read(*ro, 0, 10).second, pattern(10, 1));
  if constexpr (TypeParam::kOsFiles) {
    auto w = this->write(*ro, 0, pattern(1, 0));
    ASSERT_FALSE(w.has_value() && *w == 1);  // a read-only descriptor refuses writes
    struct stat st {};
    ASSERT_EQ(::stat(this->path("db").c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
  // The coordination file is opened with Create (and without the whole-file lock).
  auto wal = this->io->open_shared_wal_file(this->path("db-shm"));
  ASSERT_TRUE(wal.has_value());
  EXPECT_EQ((*wal)->size(), 0u);
  EXPECT_TRUE(this->io->remove_file(this->path("db-shm")).has_value());
}

TYPED_TEST(IOConformance, ReadAndWrite) {
  auto f = this->open("db");
  ASSERT_EQ(this->write(*f, 0, pattern(4200, 3)), 4200);
  ASSERT_EQ(this->write(*f, 4196, pattern(8, 9)), 8);  // overwrite across the 4096 boundary, grow by 4
  EXPECT_EQ(f->size(), 4204u);
  auto expected = pattern(4200, 3);
  expected.resize(4196);
  auto tail = pattern(8, 9);
  expected.insert(expected.end(), tail.begin(), tail.end());
  auto [n, bytes] = this->read(*f, 0, 4204);
  EXPECT_EQ(n, 4204);
  EXPECT_EQ(bytes, expected);
  // A read across the end returns the shorter count and leaves the rest of the buffer alone.
  auto [short_n, short_bytes] = this->read(*f, 4200, 100);
  EXPECT_EQ(short_n, 4);
  EXPECT_EQ(std::vector<uint8_t>(short_bytes.begin(), short_bytes.begin() + 4), std::vector<uint8_t>(tail.begin() + 4, tail.end()));
  EXPECT_EQ(short_bytes[4], 0xEE);
  EXPECT_EQ(short_bytes[99], 0xEE);
  EXPECT_EQ(this->read(*f, 4204, 10).first, 0);
  EXPECT_EQ(this->read(*f, 100000, 10).first, 0);
  EXPECT_EQ(this->read(*f, 0, 0).first, 0);
  EXPECT_EQ(this->write(*f, 50, {}), 0);
  // A write past the end leaves a hole that reads as zeros.
  ASSERT_EQ(this->write(*f, 10000, pattern(3, 5)), 3);
  auto hole = this->read(*f, 4204, 5796).second;
  EXPECT_TRUE(std::all_of(hole.begin(), hole.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(this->sync(*f).has_value());
}

// A write done at once (by the POSIX back end; the others write through completions alone) lands
// as pwrite's does, and a descriptor that refuses writes fails it with pwrite's own error.
TYPED_TEST(IOConformance, WriteDoneAtOnce) {
  auto f = this->open("db");
  ASSERT_EQ(this->write(*f, 0, pattern(5000, 3)), 5000);
  const std::vector<uint8_t> over = pattern(4096, 11);
  const std::optional<Result<int64_t>> now = f->pwrite_now(600, over);
  if constexpr (!std::is_same_v<TypeParam, UnixBackend>) {
    EXPECT_FALSE(now.has_value());
  } else {
    ASSERT_TRUE(now.has_value());
    ASSERT_TRUE(now->has_value()) << now->error().to_string();
    EXPECT_EQ(**now, 4096);
    std::vector<uint8_t> expected = pattern(5000, 3);
    std::copy(over.begin(), over.end(), expected.begin() + 600);
    EXPECT_EQ(this->read(*f, 0, 5000).second, expected);
    auto ro = this->open("db", OpenFlags::ReadOnly);
    const std::optional<Result<int64_t>> refused = ro->pwrite_now(0, over);
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(refused->has_value());
    const Result<int64_t> through_pwrite = this->write(*ro, 0, over);
    ASSERT_FALSE(through_pwrite.has_value());
    EXPECT_EQ(refused->error().to_string(), through_pwrite.error().to_string());
    EXPECT_EQ(this->read(*f, 0, 5000).second, expected);
  }
}

TYPED_TEST(IOConformance, VectoredWrites) {
  auto f = this->open("db");
  // 3000 buffers (more than 1024 iovecs per call, more than 512 per ring entry) with empty
  // buffers in between, at an unaligned position.
  BufferList bufs;
  std::vector<uint8_t> expected;
  for (int i = 0; i < 3000; ++i) {
    auto p = pattern(size_t(100 + i % 37), uint8_t(i));
    expected.insert(expected.end(), p.begin(), p.end());
    bufs.push_back(make_buffer(Buffer(std::move(p))));
    if (i % 500 == 0) bufs.push_back(make_buffer(Buffer(std::vector<uint8_t>{})));
  }
  ASSERT_EQ(this->writev(*f, 7, std::move(bufs)), int64_t(expected.size()));
  EXPECT_EQ(f->size(), 7 + expected.size());
  auto [n, bytes] = this->read(*f, 7, expected.size());
  EXPECT_EQ(n, int64_t(expected.size()));
  EXPECT_EQ(bytes, expected);
  // One buffer, and none at all.
  EXPECT_EQ(this->writev(*f, 0, BufferList{make_buffer(Buffer(pattern(7, 1)))}), 7);
  EXPECT_EQ(this->writev(*f, 0, BufferList{}), 0);
  EXPECT_EQ(this->read(*f, 0, 7).second, pattern(7, 1));
  // Adjacent buffers carved out of one block (the io_uring back end merges them into one entry).
  auto block = std::make_shared<const std::vector<uint8_t>>(pattern(8192, 2));
  BufferList views{make_buffer(Buffer::new_shared(SharedBufferData(block))),
                   make_buffer(Buffer::new_shared(SharedBufferData::new_view(block, 4096)))};
  EXPECT_EQ(this->writev(*f, 0, std::move(views)), 8192 + 4096);
  auto merged = this->read(*f, 0, 8192 + 4096).second;
  std::vector<uint8_t> want(block->begin(), block->end());
  want.insert(want.end(), block->begin() + 4096, block->end());
  EXPECT_EQ(merged, want);
}

// A vectored write that the kernel cuts short (file size limit) resumes from the exact byte it
// reached; the next call then fails, and the bytes already written stay written.
TYPED_TEST(IOConformance, PartialVectoredWriteResumesThenReportsTheFailure) {
  if constexpr (!TypeParam::kOsFiles) {
    GTEST_SKIP() << "in-memory writes are never partial";
  } else {
    const std::string p = this->path("limited");
    int status = in_child([&] {
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{10000, 10000};
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
      auto io = TypeParam::make();
      auto f = io->open_file(p, OpenFlags::Create, false);
      if (!f) return 3;
      BufferList bufs;
      for (int i = 0; i < 30; ++i) bufs.push_back(make_buffer(Buffer(pattern(1000, uint8_t(i)))));
      Completion c = Completion::new_write(nullptr);
      auto issued = (*f)->pwritev(0, std::move(bufs), c);
      std::optional<CompletionError> err;
      if (!issued) {
        if (!issued.error().is(NerthError::Kind::CompletionError)) return 4;
        err = issued.error().completion_error();
      } else {
        auto w = io->wait_for_completion(c);
        if (w.has_value()) return 5;
        err = w.error().completion_error();
      }
      if (!err->is<CompletionError::IOError>()) return 6;
      if (err->as<CompletionError::IOError>().kind != IOErrorKind::FileTooLarge) return 7;
      if (std::string(err->as<CompletionError::IOError>().op) != "pwritev") return 8;
      return 0;
    });
    ASSERT_EQ(status, 0);
    auto f = this->open("limited");
    EXPECT_EQ(f->size(), 10000u);
    std::vector<uint8_t> expected;
    for (int i = 0; i < 10; ++i) {
      auto p = pattern(1000, uint8_t(i));
      expected.insert(expected.end(), p.begin(), p.end());
    }
    EXPECT_EQ(this->read(*f, 0, 10000).second, expected);
  }
}

TYPED_TEST(IOConformance, TruncateAndSize) {
  auto f = this->open("db");
  ASSERT_EQ(this->write(*f, 0, pattern(9000, 4)), 9000);
  ASSERT_TRUE(this->truncate(*f, 5000).has_value());
  EXPECT_EQ(f->size(), 5000u);
  // Growing again exposes zeros, never the bytes cut off before.
  ASSERT_TRUE(this->truncate(*f, 20000).has_value());
  EXPECT_EQ(f->size(), 20000u);
  auto [n, bytes] = this->read(*f, 0, 20000);
  EXPECT_EQ(n, 20000);
  auto head = pattern(9000, 4);
  EXPECT_TRUE(std::equal(head.begin(), head.begin() + 5000, bytes.begin()));
  EXPECT_TRUE(std::all_of(bytes.begin() + 5000, bytes.end(), [](uint8_t b) { return b == 0; }));
  ASSERT_TRUE(this->truncate(*f, 0).has_value());
  EXPECT_EQ(f->size(), 0u);
}

TYPED_TEST(IOConformance, WholeFileLockBetweenProcesses) {
  if constexpr (!TypeParam::kOsFiles) {
    auto f = this->open("db");
    EXPECT_TRUE(f->lock_file(true).has_value());
    EXPECT_TRUE(f->unlock_file().has_value());
  } else {
    const std::string p = this->path("db");
    auto held = this->open("db");
    ASSERT_TRUE(held);
    const std::string want = TypeParam::kNamesPathInLockMessage
                                 ? "Locking error: Failed locking file '" + p + "'. File is locked by another process"
                                 : std::string("Locking error: Failed locking file. File is locked by another process");
    struct Case {
      OpenFlags flags;
      const char* env;  // NERTH_DISABLE_FILE_LOCK, or null for unset
      bool refused;
    } cases[] = {
        {OpenFlags::None, nullptr, true},
        {OpenFlags::Create, nullptr, true},
        {OpenFlags::ReadOnly, nullptr, false},
        {OpenFlags::NoFileLock, nullptr, false},
        {OpenFlags::None, "", false},
        {OpenFlags::None, "1", false},
        {OpenFlags::None, "\xff", true},  // not valid UTF-8: no effect
    };
    for (const auto& c : cases) {
      int status = in_child([&] {
        if (c.env) setenv("NERTH_DISABLE_FILE_LOCK", c.env, 1);
        else unsetenv("NERTH_DISABLE_FILE_LOCK");
        auto io = TypeParam::make();
        auto f = io->open_file(p, c.flags, false);
        if (c.refused) {
          if (f.has_value()) return 1;
          if (!f.error().is(NerthError::Kind::LockingError)) return 2;
          if (f.error().to_string() != want) return 3;
          return 0;
        }
        return f.has_value() ? 0 : 4;
      });
      EXPECT_EQ(status, 0) << uint32_t(c.flags) << " env=" << (c.env ? c.env : "unset");
    }
    // The lock belongs to this open of the file, not to the process: a second open here is refused
    // too, and closing a further descriptor of the file (a read-only open) does not drop the lock.
    auto again = this->io->open_file(p, OpenFlags::None, false);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(), want);
    EXPECT_TRUE(this->io->open_file(p, OpenFlags::ReadOnly, false).has_value());
    EXPECT_EQ(in_child([&] { return TypeParam::make()->open_file(p, OpenFlags::None, false).has_value() ? 1 : 0; }), 0);
    // Once released, another process may take it.
    ASSERT_TRUE(held->unlock_file().has_value());
    EXPECT_EQ(in_child([&] { return TypeParam::make()->open_file(p, OpenFlags::None, false).has_value() ? 0 : 1; }), 0);
  }
}

TYPED_TEST(IOConformance, ByteRangeLocks) {
  auto f = this->io->open_shared_wal_file(this->path("db-shm"));
  ASSERT_TRUE(f.has_value());
  if constexpr (!TypeParam::kOsFiles) {
    EXPECT_FALSE(this->io->supports_shared_wal_coordination());
    EXPECT_EQ((*f)->shared_wal_lock_byte(1, true, false).error().to_string(),
              "Internal error: shared WAL coordination byte locking is not supported for this file");
    EXPECT_EQ((*f)->shared_wal_try_lock_byte(1, true, false).error().to_string(),
              "Internal error: shared WAL coordination byte locking is not supported for this file");
    EXPECT_EQ((*f)->shared_wal_unlock_byte(1, false).error().to_string(),
              "Internal error: shared WAL coordination byte unlocking is not supported for this file");
    EXPECT_EQ((*f)->shared_wal_set_len(10).error().to_string(),
              "Internal error: shared WAL coordination resizing is not supported for this file");
  } else {
    EXPECT_TRUE(this->io->supports_shared_wal_coordination());
    auto g = this->io->open_shared_wal_file(this->path("db-shm"));
    ASSERT_TRUE(g.has_value());
    File& a = **f;
    File& b = **g;
    // Open-file-description locks: two opens exclude each other even in one process.
    ASSERT_TRUE(a.shared_wal_lock_byte(3, true, false).has_value());
    EXPECT_EQ(b.shared_wal_try_lock_byte(3, false, false), false);
    EXPECT_EQ(b.shared_wal_try_lock_byte(4, true, false), true);
    ASSERT_TRUE(a.shared_wal_unlock_byte(3, false).has_value());
    EXPECT_EQ(b.shared_wal_try_lock_byte(3, true, false), true);
    ASSERT_TRUE(b.shared_wal_unlock_byte(3, false).has_value());
    ASSERT_TRUE(b.shared_wal_unlock_byte(4, false).has_value());
    // Classic locks: a process never conflicts with itself.
    ASSERT_TRUE(a.shared_wal_lock_byte(5, true, true).has_value());
    EXPECT_EQ(b.shared_wal_try_lock_byte(5, true, true), true);
    // Between processes: a shared holder here refuses an exclusive lock there; two shared coexist.
    ASSERT_TRUE(a.shared_wal_lock_byte(7, false, false).has_value());
    const std::string p = this->path("db-shm");
    int status = in_child([&] {
      auto io = TypeParam::make();
      auto f2 = io->open_shared_wal_file(p);
      if (!f2) return 1;
      if ((*f2)->shared_wal_try_lock_byte(7, true, false) != false) return 2;
      if ((*f2)->shared_wal_try_lock_byte(7, false, false) != true) return 3;
      if ((*f2)->shared_wal_try_lock_byte(5, false, true) != false) return 4;  // classic exclusive held there
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}

TYPED_TEST(IOConformance, SharedMappingOfTheCoordinationRegion) {
  auto f = this->io->open_shared_wal_file(this->path("db-shm"));
  ASSERT_TRUE(f.has_value());
  if constexpr (!TypeParam::kOsFiles) {
    EXPECT_EQ((*f)->shared_wal_map(0, 10).error().to_string(),
              "Internal error: shared WAL coordination memory mapping is not supported for this file");
  } else {
    ASSERT_TRUE((*f)->shared_wal_set_len(8192).has_value());
    EXPECT_EQ((*f)->size(), 8192u);
    EXPECT_EQ((*f)->shared_wal_map(0, 0).error().to_string(),
              "Internal error: cannot mmap shared WAL coordination region with zero length");
    auto m1 = (*f)->shared_wal_map(100, 50);
    ASSERT_TRUE(m1.has_value());
    EXPECT_EQ((*m1)->len(), 50u);
    EXPECT_FALSE((*m1)->is_empty());
    EXPECT_EQ(reinterpret_cast<uintptr_t>((*m1)->ptr()) % uintptr_t(sysconf(_SC_PAGESIZE)), 100u);
    // A second, independent mapping through another open sees the same bytes at once.
    auto g = this->io->open_shared_wal_file(this->path("db-shm"));
    auto m2 = (*g)->shared_wal_map(0, 8192);
    ASSERT_TRUE(m2.has_value());
    (*m1)->ptr()[0] = 0x5A;
    (*m1)->ptr()[49] = 0xA5;
    EXPECT_EQ((*m2)->ptr()[100], 0x5A);
    EXPECT_EQ((*m2)->ptr()[149], 0xA5);
    // And so does another process.
    const std::string p = this->path("db-shm");
    EXPECT_EQ(in_child([&] {
                auto f2 = TypeParam::make()->open_shared_wal_file(p);
                auto m = (*f2)->shared_wal_map(4096, 4096);
                if (!m) return 1;
                (*m)->ptr()[1] = 0x77;
                return 0;
              }),
              0);
    EXPECT_EQ((*m2)->ptr()[4097], 0x77);
  }
}

TYPED_TEST(IOConformance, FileIdentity) {
  auto f = this->open("db");
  auto id = this->io->file_id(this->path("db"));
  ASSERT_TRUE(id.has_value());
  if constexpr (TypeParam::kOsFiles) {
    std::filesystem::create_symlink(this->path("db"), this->path("link"));
    EXPECT_EQ(this->io->file_id(this->path("link")), *id);
    EXPECT_NE(id->ino, 0u);
    auto missing = this->io->file_id(this->path("nope"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(),
              "Internal error: failed to get file identity for '" + this->path("nope") + "': No such file or directory");
    EXPECT_EQ(get_file_id(this->path("nope")).error(), ENOENT);
  } else {
    EXPECT_EQ(*id, FileId::from_path_hash(this->path("db")));
    EXPECT_EQ(this->io->file_id("never opened"), FileId::from_path_hash("never opened"));
  }
}

TYPED_TEST(IOConformance, DefaultsOfTheWaitingOperations) {
  auto f = this->open("db");
  Completion done = Completion::new_write(nullptr);
  ASSERT_TRUE(f->pwrite(0, make_buffer(Buffer(pattern(3, 0))), done).has_value());
  ASSERT_TRUE(this->io->drain_completions(std::vector<Completion>{done}).has_value());
  EXPECT_TRUE(done.succeeded());
  EXPECT_TRUE(this->io->drain_completions({}).has_value());
  // Cancelling a finished completion leaves its outcome.
  ASSERT_TRUE(this->io->cancel(std::vector<Completion>{done}).has_value());
  EXPECT_TRUE(done.succeeded());
  auto aborted = Completion::new_write(nullptr);
  aborted.abort();
  auto w = this->io->wait_for_completion(aborted);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().to_string(), "Completion was aborted");
  EXPECT_TRUE(this->io->wait_for_completion(Completion()).has_value());
  if constexpr (!std::is_same_v<TypeParam, UringBackend>) {
    EXPECT_EQ(this->io->register_fixed_buffer(nullptr, 4096).error().to_string(), "Internal error: unsupported operation");
  }
  EXPECT_NE(this->io->generate_random_number(), this->io->generate_random_number());
  std::vector<uint8_t> a(32), b(32);
  this->io->fill_bytes(a);
  this->io->fill_bytes(b);
  EXPECT_NE(a, b);
  auto m1 = this->io->get_memory_io(), m2 = this->io->get_memory_io();
  ASSERT_TRUE(m1->open_file("x", OpenFlags::Create, false).has_value());
  EXPECT_FALSE(m2->open_file("x", OpenFlags::None, false).has_value());
  const MonotonicInstant before = this->io->current_time_monotonic();
  this->io->sleep(std::chrono::microseconds(50));
  EXPECT_GE(this->io->current_time_monotonic().nanos - before.nanos, 50000u);
  EXPECT_GT(this->io->current_time_wall_clock().secs, 1700000000u);
}

// Threads reading and writing disjoint ranges of one file and waiting on their own completions.
TYPED_TEST(IOConformance, ManyThreadsShareOneFile) {
  auto f = this->open("db");
  constexpr int kThreads = 8, kOps = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        const uint64_t pos = uint64_t((t * kOps + i) * 64);
        auto bytes = pattern(64, uint8_t(t * 31 + i));
        if (this->write(*f, pos, bytes) != 64) ++failures;
        if (this->read(*f, pos, 64).second != bytes) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(f->size(), uint64_t(kThreads * kOps * 64));
}

}  // namespace
}  // namespace vantu::core
