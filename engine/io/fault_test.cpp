// The fault-injecting back end: held operations, chosen failures, short writes and crashes.
#include "engine/io/fault.hpp"

#include <gtest/gtest.h>

#include "engine/io/memory.hpp"
#include "engine/io/temp_file.hpp"
#include "engine/io/unix.hpp"

namespace vantu::core {
namespace {

class Fault : public ::testing::Test {
 protected:
  void SetUp() override {
    io = std::make_shared<FaultIO>(std::make_shared<MemoryIO>());
    file = *io->open_file("db", OpenFlags::Create, false);
  }
  Result<void> write(File& f, uint64_t pos, std::vector<uint8_t> bytes) {
    Completion c = TRY(f.pwrite(pos, make_buffer(Buffer(std::move(bytes))), Completion::new_write(nullptr)));
    return io->wait_for_completion(c);
  }
  Result<void> sync(File& f) {
    Completion c = TRY(f.sync(Completion::new_sync(nullptr), SyncKind::Fsync));
    return io->wait_for_completion(c);
  }
  std::vector<uint8_t> contents(File& f) {
    auto size = f.size();
    EXPECT_TRUE(size.has_value());
    auto buf = make_buffer(Buffer(std::vector<uint8_t>(size_t(*size))));
    if (*size == 0) return {};
    Completion c = *f.pread(0, Completion::new_read(buf, nullptr));
    EXPECT_TRUE(io->wait_for_completion(c).has_value());
    auto s = buf->as_slice();
    return {s.begin(), s.end()};
  }
  std::shared_ptr<FaultIO> io;
  std::shared_ptr<File> file;
};

TEST_F(Fault, CrashKeepsSyncedDataAndDropsTheRest) {
  ASSERT_TRUE(write(*file, 0, {1, 2, 3, 4}).has_value());
  ASSERT_TRUE(sync(*file).has_value());
  ASSERT_TRUE(write(*file, 2, {9, 9, 9, 9, 9}).has_value());  // overwrite and extend, never synced
  EXPECT_EQ(contents(*file), (std::vector<uint8_t>{1, 2, 9, 9, 9, 9, 9}));
  io->crash();
  // Handles from before the crash refuse everything.
  auto dead = file->pwrite(0, make_buffer(Buffer(std::vector<uint8_t>{0})), Completion::new_write(nullptr));
  ASSERT_FALSE(dead.has_value());
  EXPECT_EQ(dead.error().to_string(), "I/O error (crashed): other error");
  auto reopened = *io->open_file("db", OpenFlags::None, false);
  EXPECT_EQ(contents(*reopened), (std::vector<uint8_t>{1, 2, 3, 4}));
  // A file never synced comes back as it was when first opened (here: empty).
  auto other = *io->open_file("other", OpenFlags::Create, false);
  ASSERT_TRUE(write(*other, 0, {5}).has_value());
  io->crash();
  EXPECT_EQ(contents(**io->open_file("other", OpenFlags::None, false)), std::vector<uint8_t>{});
}

TEST_F(Fault, ChosenOperationFailsAndIsNotPerformed) {
  const CompletionError eio = CompletionError::IOError{IOErrorKind::Other, "sync"};
  io->fail_nth(FaultIO::Op::Sync, 2, eio);
  io->fail_nth(FaultIO::Op::Write, 2, CompletionError::IOError{IOErrorKind::StorageFull, "pwrite"});
  ASSERT_TRUE(write(*file, 0, {1}).has_value());
  ASSERT_TRUE(sync(*file).has_value());
  auto w = write(*file, 0, {2});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().completion_error().as<CompletionError::IOError>().kind, IOErrorKind::StorageFull);
  EXPECT_EQ(contents(*file), std::vector<uint8_t>{1});
  ASSERT_TRUE(write(*file, 0, {3}).has_value());
  auto s = sync(*file);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().completion_error(), eio);
  EXPECT_EQ(io->count(FaultIO::Op::Write), 3u);
  EXPECT_EQ(io->count(FaultIO::Op::Sync), 2u);
  // The failed sync made nothing durable.
  io->crash();
  EXPECT_EQ(contents(**io->open_file("db", OpenFlags::None, false)), std::vector<uint8_t>{1});
}

TEST_F(Fault, ShortWriteLeavesAPrefix) {
  ASSERT_TRUE(write(*file, 0, std::vector<uint8_t>(8, 0)).has_value());
  io->short_write_nth(2, 3);
  BufferList bufs{make_buffer(Buffer(std::vector<uint8_t>{1, 2})), make_buffer(Buffer(std::vector<uint8_t>{3, 4}))};
  Completion c = *file->pwritev(2, std::move(bufs), Completion::new_write(nullptr));
  auto w = io->wait_for_completion(c);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().to_string(), "I/O error: partial write");
  EXPECT_EQ(contents(*file), (std::vector<uint8_t>{0, 0, 1, 2, 3, 0, 0, 0}));
}

TEST_F(Fault, ShortReadHandsOverAPrefix) {
  ASSERT_TRUE(write(*file, 0, {1, 2, 3, 4, 5, 6}).has_value());
  io->set_pending(true);
  io->short_read_nth(1, 2);
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(5, 0xEE)));
  int64_t got = -1;
  Completion c = *file->pread(1, Completion::new_read(buf, [&](ReadOutcome o) -> std::optional<CompletionError> {
    if (o) got = o->bytes_read;
    return std::nullopt;
  }));
  EXPECT_FALSE(c.finished());
  ASSERT_TRUE(io->wait_for_completion(c).has_value());
  EXPECT_EQ(got, 2);
  EXPECT_EQ(std::vector<uint8_t>(buf->as_slice().begin(), buf->as_slice().end()),
            (std::vector<uint8_t>{2, 3, 0xEE, 0xEE, 0xEE}));
  // Only the armed read is short.
  EXPECT_EQ(contents(*file), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

// Held operations finish only when the back end is stepped, so callers must resume.
TEST_F(Fault, PendingOperationsFinishOnStep) {
  io->set_pending(true);
  Completion w = *file->pwrite(0, make_buffer(Buffer(std::vector<uint8_t>{7, 7})), Completion::new_write(nullptr));
  EXPECT_FALSE(w.finished());
  EXPECT_EQ(file->size(), 0u);
  ASSERT_TRUE(io->step().has_value());
  EXPECT_TRUE(w.succeeded());

  // A resumable read driven by the blocking driver: pending once, then done.
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(2)));
  std::optional<Completion> issued;
  int calls = 0;
  auto r = IOExt::block(*io, [&]() -> Result<IOResult<uint8_t>> {
    ++calls;
    if (!issued) {
      issued = TRY(file->pread(0, Completion::new_read(buf, nullptr)));
      return IOCompletions::Single(*issued);
    }
    return IOResult<uint8_t>::Done(buf->as_slice()[1]);
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(calls, 2);
  // Held operations that never ran before a crash never happen: they fail with the crash's error,
  // so nobody waits for them forever.
  Completion lost = *file->pwrite(0, make_buffer(Buffer(std::vector<uint8_t>{1})), Completion::new_write(nullptr));
  io->crash();
  io->set_pending(false);
  EXPECT_TRUE(lost.finished());
  EXPECT_FALSE(lost.succeeded());
  ASSERT_TRUE(io->step().has_value());
  EXPECT_EQ(contents(**io->open_file("db", OpenFlags::None, false)), std::vector<uint8_t>{});
}

// A crash that keeps the first n unsynced writes and truncations, in issue order over all files;
// a file's sync takes its operations out of the unsynced ones. An armed crash fires when its
// operation is issued: that operation is not performed and fails, like every later one.
TEST_F(Fault, CrashKeepsAPrefixOfTheUnsyncedOperations) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    uint64_t kept;
    Bytes db;
    Bytes log;
  } cases[] = {
      {0, {1, 2, 3}, {}},
      {1, {7, 2, 3}, {}},
      {2, {7, 2, 3}, {5, 5}},
      {3, {7}, {5, 5}},          // the truncation
      {4, {7, 0, 8}, {5, 5}},   // the write past the end after it
      {99, {7, 0, 8}, {5, 5}},  // everything
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    SetUp();
    io->track_unsynced(true);
    auto log = *io->open_file("log", OpenFlags::Create, false);
    auto other = *io->open_file("other", OpenFlags::Create, false);
    ASSERT_TRUE(write(*file, 0, {1, 2, 3}).has_value());
    ASSERT_TRUE(sync(*file).has_value());
    ASSERT_TRUE(write(*other, 0, {4}).has_value());
    ASSERT_TRUE(sync(*other).has_value());
    ASSERT_TRUE(write(*file, 0, {7}).has_value());
    ASSERT_TRUE(write(*log, 0, {5, 5}).has_value());
    Completion t = *file->truncate(1, Completion::new_trunc(nullptr));
    ASSERT_TRUE(io->wait_for_completion(t).has_value());
    ASSERT_TRUE(write(*file, 2, {8}).has_value());
    EXPECT_EQ(io->unsynced_count(), 4u);
    io->crash_keeping(c.kept);
    EXPECT_EQ(io->unsynced_count(), 0u);
    EXPECT_EQ(contents(**io->open_file("db", OpenFlags::None, false)), c.db);
    EXPECT_EQ(contents(**io->open_file("log", OpenFlags::None, false)), c.log);
    EXPECT_EQ(contents(**io->open_file("other", OpenFlags::None, false)), Bytes{4});
  }

  SetUp();
  io->track_unsynced(true);
  ASSERT_TRUE(write(*file, 0, {1}).has_value());
  io->crash_at(FaultIO::Op::Sync, 1, [](uint64_t unsynced) { return unsynced; });
  EXPECT_EQ(io->crash_count(), 0u);
  EXPECT_FALSE(sync(*file).has_value());
  EXPECT_EQ(io->crash_count(), 1u);
  EXPECT_FALSE(write(*file, 1, {2}).has_value()) << "the handle died with the crash";
  EXPECT_EQ(contents(**io->open_file("db", OpenFlags::None, false)), Bytes{1}) << "the write before it was kept";
}

TEST(FaultOverUnix, CrashRestoresTheFileOnDisk) {
  auto d = TempDir::create();
  ASSERT_TRUE(d.has_value());
  auto io = std::make_shared<FaultIO>(std::make_shared<UnixIO>());
  const std::string p = d->path() + "/db";
  auto f = *io->open_file(p, OpenFlags::Create | OpenFlags::NoFileLock, false);
  auto w = *f->pwrite(0, make_buffer(Buffer(std::vector<uint8_t>(100, 1))), Completion::new_write(nullptr));
  ASSERT_TRUE(w.succeeded());
  ASSERT_TRUE(io->wait_for_completion(*f->sync(Completion::new_sync(nullptr), SyncKind::Fsync)).has_value());
  (void)f->pwrite(50, make_buffer(Buffer(std::vector<uint8_t>(100, 2))), Completion::new_write(nullptr));
  io->crash();
  auto plain = *UnixIO().open_file(p, OpenFlags::NoFileLock, false);
  EXPECT_EQ(plain->size(), 100u);
}

}  // namespace
}  // namespace vantu::core
