// Temporary files and write batches.
#include "engine/io/temp_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"

namespace vantu::core {
namespace {

namespace fs = std::filesystem;

// Sets TMPDIR for the scope of a test.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) setenv("TMPDIR", old_->c_str(), 1);
    else unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

TEST(TempFile, LivesInAFreshDirectoryUnderTmpdirAndVanishesWithIt) {
  auto outer = TempDir::create();
  ASSERT_TRUE(outer.has_value());
  ScopedTmpdir scoped(outer->path());
  std::shared_ptr<IO> io = std::make_shared<UnixIO>();
  std::string dir;
  {
    auto t = TempFile::create(io);
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    dir = t->dir_path();
    EXPECT_EQ(fs::path(dir).parent_path(), fs::path(outer->path()));
    EXPECT_TRUE(fs::path(dir).filename().string().starts_with(".tmp"));
    EXPECT_TRUE(fs::exists(dir + "/vantudb_temp_file"));
    auto t2 = TempFile::create(io);
    EXPECT_NE(t2->dir_path(), dir);
    Completion w = *t->file()->pwrite(0, make_buffer(Buffer(std::vector<uint8_t>(10, 1))), Completion::new_write(nullptr));
    EXPECT_TRUE(w.succeeded());
    // Another file dropped in the directory goes with it.
    std::FILE* extra = std::fopen((dir + "/extra").c_str(), "w");
    std::fclose(extra);
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_empty(outer->path()));
}

TEST(TempFile, MissingTmpdirIsATempdirError) {
  ScopedTmpdir scoped("/nonexistent-vantu-dir");
  auto t = TempFile::create(std::make_shared<UnixIO>());
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().to_string(), "I/O error (tempdir): entity not found");
}

TEST(TempFile, InMemoryFilesAreSeparate) {
  std::shared_ptr<IO> io = std::make_shared<UnixIO>();
  auto a = TempFile::with_temp_store(io, TempStore::Memory);
  auto b = TempFile::with_temp_store(io, TempStore::Memory);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(a->dir_path().empty());
  (void)a->file()->pwrite(0, make_buffer(Buffer(std::vector<uint8_t>{1, 2, 3})), Completion::new_write(nullptr));
  EXPECT_EQ(a->file()->size(), 3u);
  EXPECT_EQ(b->file()->size(), 0u);
  auto disk = TempFile::with_temp_store(io, TempStore::File);
  ASSERT_TRUE(disk.has_value());
  EXPECT_FALSE(disk->dir_path().empty());
}

// A File that records the vectored writes it is given, writing through a MemoryFile. It can
// report a count other than the bytes given, as a faulty extension back end might.
class RecordingFile final : public File {
 public:
  explicit RecordingFile(std::shared_ptr<File> inner) : inner_(std::move(inner)) {}
  std::vector<std::pair<uint64_t, size_t>> calls;  // position, buffer count
  int64_t lie_by = 0;
  // When set, a write is made at once but its completion is kept here, to be finished later with
  // an outcome of the test's choosing (a back end that completes after pwritev returns).
  bool hold = false;
  std::vector<Completion> held;
  Result<void> lock_file(bool) override { return {}; }
  Result<void> unlock_file() override { return {}; }
  Result<Completion> pread(uint64_t pos, Completion c) override { return inner_->pread(pos, c); }
  Result<Completion> pwrite(uint64_t, std::shared_ptr<Buffer>, Completion) override {
    ADD_FAILURE() << "plain pwrite";
    return make_error(NerthError::InternalError("unexpected"));
  }
  Result<Completion> sync(Completion c, SyncKind k) override { return inner_->sync(c, k); }
  Result<Completion> pwritev(uint64_t pos, BufferList bufs, Completion c) override {
    calls.emplace_back(pos, bufs.size());
    if (hold) {
      TRY(inner_->pwritev(pos, std::move(bufs), Completion::new_write(nullptr)));
      held.push_back(c);
      return c;
    }
    Completion inner = Completion::new_write([c, lie = lie_by](CompletionOutcome r) {
      c.callback(r ? CompletionOutcome(*r - lie) : r);
    });
    TRY(inner_->pwritev(pos, std::move(bufs), inner));
    return c;
  }
  Result<uint64_t> size() override { return inner_->size(); }
  Result<Completion> truncate(uint64_t len, Completion c) override { return inner_->truncate(len, c); }

 private:
  std::shared_ptr<File> inner_;
};

BufferList pages(int n, uint8_t seed) {
  BufferList out;
  for (int i = 0; i < n; ++i) out.push_back(make_buffer(Buffer(std::vector<uint8_t>(4096, uint8_t(seed + i)))));
  return out;
}

TEST(WriteBatch, OneVectoredWritePerRun) {
  MemoryIO mem;
  auto rec = std::make_shared<RecordingFile>(*mem.open_file("db", OpenFlags::Create, false));
  WriteBatch batch(rec);
  batch.add_run(0, pages(2, 1));
  batch.add_run(5 * 4096, pages(3, 10));
  auto done = std::move(batch).submit();
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->size(), 2u);
  EXPECT_EQ(rec->calls, (std::vector<std::pair<uint64_t, size_t>>{{0, 2}, {5 * 4096, 3}}));
  for (auto& c : *done) EXPECT_TRUE(c.succeeded());
  EXPECT_EQ(rec->size(), 8u * 4096);
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(1)));
  (void)rec->pread(7 * 4096, Completion::new_read(buf, nullptr));
  EXPECT_EQ(buf->as_slice()[0], 12);

  WriteBatch empty(rec);
  auto none = std::move(empty).submit();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(WriteBatch, ShortCountIsAShortWriteFailure) {
  MemoryIO mem;
  auto rec = std::make_shared<RecordingFile>(*mem.open_file("db", OpenFlags::Create, false));
  rec->lie_by = 100;
  WriteBatch batch(rec);
  batch.add_run(0, pages(2, 1));
  auto done = std::move(batch).submit();
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE((*done)[0].finished());
  EXPECT_EQ((*done)[0].get_error(), CompletionError(CompletionError::ShortWrite{}));
}

// A back end that finishes its writes after pwritev returned: each run's completion stays pending
// until then and reports the run's outcome, a count short of the run's bytes as a failure.
TEST(WriteBatch, RunFinishedLaterReportsItsOutcome) {
  const CompletionError eio = CompletionError::from_errno(EIO, "pwritev");
  struct Case {
    CompletionOutcome reported;
    std::optional<CompletionError> expected;
  } cases[] = {
      {CompletionOutcome(2 * 4096), std::nullopt},
      {CompletionOutcome(2 * 4096 - 100), CompletionError(CompletionError::ShortWrite{})},
      {CompletionOutcome(std::unexpected(eio)), eio},
  };
  for (const auto& c : cases) {
    MemoryIO mem;
    auto rec = std::make_shared<RecordingFile>(*mem.open_file("db", OpenFlags::Create, false));
    rec->hold = true;
    WriteBatch batch(rec);
    batch.add_run(0, pages(2, 1));
    auto done = std::move(batch).submit();
    ASSERT_TRUE(done.has_value());
    ASSERT_EQ(done->size(), 1u);
    ASSERT_EQ(rec->held.size(), 1u);
    EXPECT_FALSE((*done)[0].finished());
    rec->held[0].callback(c.reported);
    ASSERT_TRUE((*done)[0].finished());
    EXPECT_EQ((*done)[0].get_error(), c.expected);
    EXPECT_EQ((*done)[0].succeeded(), !c.expected.has_value());
  }
}

}  // namespace
}  // namespace vantu::core
