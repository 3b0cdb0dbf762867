// The defaults of the IO and File interfaces: the vectored write built from plain writes, the
// coordination-file opener, the waiting loops and the random source.
#include "engine/io/io.hpp"

#include <gtest/gtest.h>

namespace vantu::core {
namespace {

// A File that keeps the default pwritev and records the plain writes it receives. Writes are held
// until finish() completes them, with an error for the positions listed in fail_at.
class HeldFile final : public File {
 public:
  std::vector<std::pair<uint64_t, size_t>> writes;  // position, length
  std::vector<Completion> held;
  std::optional<uint64_t> refuse_at;  // a pwrite call at this position cannot be started
  std::optional<uint64_t> fail_at;    // this write completes with an error

  Result<void> lock_file(bool) override { return {}; }
  Result<void> unlock_file() override { return {}; }
  Result<Completion> pread(uint64_t, Completion c) override { return c; }
  Result<Completion> pwrite(uint64_t pos, std::shared_ptr<Buffer> b, Completion c) override {
    if (refuse_at == pos) return make_error(NerthError::InternalError("refused"));
    writes.emplace_back(pos, b->len());
    positions.push_back(pos);
    held.push_back(c);
    return c;
  }
  Result<Completion> sync(Completion c, SyncKind) override { return c; }
  Result<uint64_t> size() override { return 0; }
  Result<Completion> truncate(uint64_t, Completion c) override { return c; }
  void finish() {
    for (size_t i = 0; i < held.size(); ++i) {
      if (fail_at == positions[i]) held[i].callback(std::unexpected(CompletionError(CompletionError::ShortWrite{})));
      else held[i].callback(int64_t(writes[i].second));
    }
  }

 private:
  std::vector<uint64_t> positions;
};

BufferList sized(std::initializer_list<size_t> lens) {
  BufferList out;
  for (size_t n : lens) out.push_back(make_buffer(Buffer(std::vector<uint8_t>(n, 1))));
  return out;
}

TEST(DefaultPwritev, WritesEachBufferAtItsPositionAndSumsTheCounts) {
  HeldFile f;
  int64_t total = -1;
  int calls = 0;
  Completion c = *f.pwritev(100, sized({10, 20, 30}), Completion::new_write([&](CompletionOutcome r) {
    ++calls;
    total = r.value_or(-2);
  }));
  EXPECT_EQ(f.writes, (std::vector<std::pair<uint64_t, size_t>>{{100, 10}, {110, 20}, {130, 30}}));
  EXPECT_FALSE(c.finished());
  f.finish();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(total, 60);
}

TEST(DefaultPwritev, OneBufferIsAPlainWriteAndNoneCompletesAtOnce) {
  HeldFile f;
  Completion one = Completion::new_write(nullptr);
  Completion got = *f.pwritev(5, sized({7}), one);
  EXPECT_TRUE(got.same_as(one));
  ASSERT_EQ(f.held.size(), 1u);
  EXPECT_TRUE(f.held[0].same_as(one));  // the caller's completion itself, no wrapper
  Completion none = *f.pwritev(5, {}, Completion::new_write(nullptr));
  EXPECT_TRUE(none.succeeded());
}

// A failing part finishes the whole write with that failure instead of leaving it pending.
TEST(DefaultPwritev, FirstFailingPartFinishesTheWrite) {
  HeldFile f;
  f.fail_at = 110;
  Completion c = *f.pwritev(100, sized({10, 20, 30}), Completion::new_write(nullptr));
  f.finish();
  ASSERT_TRUE(c.finished());
  EXPECT_EQ(c.get_error(), CompletionError(CompletionError::ShortWrite{}));
}

TEST(DefaultPwritev, PartThatCannotStartAbortsTheWrite) {
  HeldFile f;
  f.refuse_at = 110;
  Completion c = Completion::new_write(nullptr);
  auto r = f.pwritev(100, sized({10, 20, 30}), c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Internal error: refused");
  EXPECT_EQ(f.writes.size(), 1u);  // the buffers after the refused one are not written
  EXPECT_EQ(c.get_error(), CompletionError(CompletionError::Aborted{}));
}

// A back end keeping every default: records how files are opened and counts steps.
class DefaultIO final : public IO {
 public:
  std::vector<std::pair<std::string, uint32_t>> opens;
  int steps = 0;
  std::function<void()> on_step;
  Result<std::shared_ptr<File>> open_file(std::string_view path, OpenFlags flags, bool direct) override {
    EXPECT_FALSE(direct);
    opens.emplace_back(std::string(path), uint32_t(flags));
    return std::shared_ptr<File>(std::make_shared<HeldFile>());
  }
  Result<void> remove_file(std::string_view) override { return {}; }
  Result<void> step() override {
    ++steps;
    if (on_step) on_step();
    return {};
  }
};

TEST(IODefaults, SharedWalFileOpensWithCreateAndNoFileLock) {
  DefaultIO io;
  ASSERT_TRUE(io.open_shared_wal_file("db-shm").has_value());
  EXPECT_EQ(io.opens, (std::vector<std::pair<std::string, uint32_t>>{{"db-shm", 1 | 4}}));
  EXPECT_FALSE(io.supports_shared_wal_coordination());
}

TEST(IODefaults, WaitingLoopsStepOnlyWhileSomethingIsPending) {
  DefaultIO io;
  Completion done = Completion::new_write(nullptr);
  done.callback(1);
  ASSERT_TRUE(io.drain_completions({}).has_value());
  ASSERT_TRUE(io.drain_completions(std::vector<Completion>{done, Completion()}).has_value());
  EXPECT_EQ(io.steps, 0);
  Completion a = Completion::new_write(nullptr), b = Completion::new_write(nullptr);
  io.on_step = [&] {
    if (io.steps == 2) a.callback(1);
    if (io.steps == 3) b.callback(std::unexpected(CompletionError(CompletionError::Aborted{})));
  };
  ASSERT_TRUE(io.drain_completions(std::vector<Completion>{a, b}).has_value());  // outcomes stay in them
  EXPECT_EQ(io.steps, 3);
  EXPECT_FALSE(b.succeeded());
  Completion c = Completion::new_write(nullptr);
  io.on_step = [&] { c.callback(std::unexpected(CompletionError(CompletionError::Aborted{}))); };
  auto w = io.wait_for_completion(c);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().to_string(), "Completion was aborted");
}

}  // namespace
}  // namespace vantu::core
