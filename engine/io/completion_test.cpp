// Completions, groups, awaiting, the C callback, resumable results and the blocking driver.
#include "engine/io/completion.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/io/buffer.hpp"
#include "engine/io/io.hpp"
#include "engine/io/memory.hpp"
#include "engine/types/io_result.hpp"

namespace vantu::core {
namespace {

const CompletionError kAborted = CompletionError::Aborted{};
const CompletionError kShort = CompletionError::ShortWrite{};

struct Counter {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<CompletionOutcome>> seen = std::make_shared<std::vector<CompletionOutcome>>();
  WriteComplete cb() {
    return [calls = calls, seen = seen](CompletionOutcome o) {
      ++*calls;
      seen->push_back(o);
    };
  }
};

TEST(Completion, FirstOutcomeWinsAndCallbackRunsOnce) {
  Counter k;
  Completion c = Completion::new_write(k.cb());
  EXPECT_FALSE(c.finished());
  c.callback(10);
  c.callback(std::unexpected(kShort));
  c.abort();
  EXPECT_EQ(*k.calls, 1);
  EXPECT_EQ((*k.seen)[0], CompletionOutcome(10));
  EXPECT_TRUE(c.finished());
  EXPECT_TRUE(c.succeeded());
  EXPECT_FALSE(c.get_error().has_value());
}

TEST(Completion, AbortRecordsAbortedWithItsMessage) {
  Completion c = Completion::new_sync(nullptr);
  c.abort();
  EXPECT_TRUE(c.finished());
  EXPECT_FALSE(c.succeeded());
  ASSERT_TRUE(c.get_error());
  EXPECT_EQ(*c.get_error(), kAborted);
  EXPECT_EQ(NerthError(*c.get_error()).to_string(), "Completion was aborted");
}

TEST(Completion, ReadCallbackDecidesTheOutcome) {
  struct Case {
    CompletionOutcome outcome;
    bool callback_fails;
    std::optional<CompletionError> expected;
  } cases[] = {
      {100, false, std::nullopt},
      {100, true, kShort},                 // the reader rejects the bytes of a successful read
      {std::unexpected(kAborted), false, kAborted},  // a failed read keeps its error
      {std::unexpected(kAborted), true, kShort},
  };
  for (auto& tc : cases) {
    auto buf = make_buffer(Buffer(std::vector<uint8_t>{1, 2, 3}));
    int64_t got = -1;
    Completion c = Completion::new_read(buf, [&, fail = tc.callback_fails](ReadOutcome r) -> std::optional<CompletionError> {
      if (r) {
        EXPECT_EQ(r->buffer.get(), buf.get());
        got = r->bytes_read;
      }
      if (fail) return kShort;
      return std::nullopt;
    });
    c.callback(tc.outcome);
    EXPECT_TRUE(c.finished());
    EXPECT_EQ(c.get_error(), tc.expected);
    if (tc.outcome) {
      EXPECT_EQ(got, 100);
    }
  }
}

TEST(Completion, EmptyCompletionIsFinishedAndSucceeded) {
  Completion c;
  EXPECT_TRUE(c.finished());
  EXPECT_TRUE(c.succeeded());
  auto p = c.poll(Waker([] {}));
  ASSERT_TRUE(p.ready);
  EXPECT_FALSE(p.error.has_value());
  EXPECT_EQ(c.debug_string(), "Completion { inner: None }");
}

TEST(Completion, DebugFormShowsKindAndParent) {
  EXPECT_EQ(Completion::new_write(nullptr).debug_string(),
            "Completion { inner: Some(CompletionInner { completion_type: Write, parent: false }) }");
  EXPECT_EQ(IOCompletions::Single(Completion()).debug_string(), "Single(Completion { inner: None })");
}

TEST(Completion, KeepWriteBufferAliveHoldsTheBuffer) {
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(8, 7)));
  std::weak_ptr<Buffer> weak = buf;
  Completion c = Completion::new_write(nullptr);
  c.keep_write_buffer_alive(std::move(buf));
  EXPECT_FALSE(weak.expired());
  c = Completion();
  EXPECT_TRUE(weak.expired());
  EXPECT_DEATH(
      {
        Completion d = Completion::new_write(nullptr);
        d.keep_write_buffer_alive(make_buffer(Buffer(std::vector<uint8_t>{})));
        d.keep_write_buffer_alive(make_buffer(Buffer(std::vector<uint8_t>{})));
      },
      "write buffer should only be set once");
  EXPECT_DEATH(Completion().callback(0), "completion inner should be initialized");
}

TEST(Completion, PollStoresWakersAndWakesOnFinish) {
  Completion c = Completion::new_write(nullptr);
  int first = 0, second = 0;
  Waker w1([&] { ++first; });
  Waker w2([&] { ++second; });
  EXPECT_FALSE(c.poll(w1).ready);
  EXPECT_FALSE(c.poll(w1).ready);  // the same waker: nothing happens
  EXPECT_EQ(first, 0);
  EXPECT_FALSE(c.poll(w2).ready);  // a different one replaces it and wakes the old one
  EXPECT_EQ(first, 1);
  c.callback(std::unexpected(kAborted));
  EXPECT_EQ(second, 1);
  auto p = c.poll(w2);
  ASSERT_TRUE(p.ready);
  ASSERT_TRUE(p.error.has_value());
  EXPECT_EQ(p.error->to_string(), "Completion was aborted");
}

TEST(CompletionGroup, EmptyGroupCallsBackAtOnce) {
  Counter k;
  CompletionGroup g(k.cb());
  Completion c = std::move(g).build();
  EXPECT_EQ(*k.calls, 1);
  EXPECT_EQ((*k.seen)[0], CompletionOutcome(0));
  EXPECT_TRUE(c.finished());
  EXPECT_TRUE(c.succeeded());
}

TEST(CompletionGroup, FirstErrorWinsAndCallbackRunsOnce) {
  Counter k;
  Completion a = Completion::new_write(nullptr), b = Completion::new_write(nullptr), d = Completion::new_write(nullptr);
  a.callback(5);
  CompletionGroup g(k.cb());
  g.add(a);
  g.add(b);
  g.add(d);
  Completion c = std::move(g).build();
  EXPECT_EQ(c.inner()->completion_type.index(), 4u);
  EXPECT_EQ(std::get<GroupCompletion>(c.completion_type()).inner->outstanding.load(), 2u);
  EXPECT_FALSE(c.finished());
  b.callback(std::unexpected(kShort));
  EXPECT_FALSE(c.finished());
  EXPECT_EQ(*k.calls, 0);
  d.callback(7);
  EXPECT_EQ(*k.calls, 1);
  EXPECT_EQ((*k.seen)[0], CompletionOutcome(std::unexpected(kShort)));
  EXPECT_TRUE(c.finished());
  EXPECT_FALSE(c.succeeded());
  EXPECT_EQ(c.get_error(), kShort);
}

// A group built around a member that had already failed finishes at once with that failure, and
// every way of asking (succeeded, the waiting default, awaiting) reports it.
TEST(CompletionGroup, AlreadyFailedMemberFailsTheGroupForEveryWaiter) {
  Counter k;
  Completion pending = Completion::new_write(nullptr), failed = Completion::new_write(nullptr);
  failed.callback(std::unexpected(kShort));
  CompletionGroup g(k.cb());
  g.add(pending);
  g.add(failed);
  Completion c = std::move(g).build();
  EXPECT_EQ(*k.calls, 1);
  EXPECT_TRUE(c.finished());
  EXPECT_FALSE(c.succeeded());
  MemoryIO io;
  auto waited = io.wait_for_completion(c);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().completion_error(), kShort);
  auto polled = c.poll(Waker([] {}));
  ASSERT_TRUE(polled.ready && polled.error.has_value());
  // The member linked before the failure finishes later: nothing more happens, and the count does
  // not wrap below zero.
  pending.callback(3);
  EXPECT_EQ(*k.calls, 1);
  EXPECT_EQ(std::get<GroupCompletion>(c.completion_type()).inner->outstanding.load(), 0u);
  EXPECT_EQ(c.get_error(), kShort);
  // Aborting the finished group leaves it as it is and runs no callback again.
  c.abort();
  EXPECT_EQ(*k.calls, 1);
}

TEST(CompletionGroup, AllMembersAlreadyDone) {
  Counter k;
  Completion a = Completion::new_write(nullptr);
  a.callback(1);
  CompletionGroup g(k.cb());
  g.add(a);
  g.add(Completion());
  Completion c = std::move(g).build();
  EXPECT_EQ(*k.calls, 1);
  EXPECT_TRUE(c.succeeded());
  MemoryIO io;
  EXPECT_TRUE(io.wait_for_completion(c).has_value());
}

TEST(CompletionGroup, LastMemberWakesTheGroupWaiter) {
  Completion a = Completion::new_write(nullptr), b = Completion::new_write(nullptr);
  CompletionGroup g(nullptr);
  g.add(a);
  g.add(b);
  Completion c = std::move(g).build();
  int wakes = 0;
  EXPECT_FALSE(c.poll(Waker([&] { ++wakes; })).ready);
  a.callback(1);
  EXPECT_EQ(wakes, 1);  // progress
  EXPECT_FALSE(c.poll(Waker([&] { ++wakes; })).ready);
  b.callback(1);
  EXPECT_GE(wakes, 2);
  EXPECT_TRUE(c.succeeded());
  EXPECT_DEATH(
      {
        Completion x = Completion::new_write(nullptr);
        CompletionGroup g1(nullptr);
        CompletionGroup g2(nullptr);
        g1.add(x);
        g2.add(x);
        auto c1 = std::move(g1).build();
        auto c2 = std::move(g2).build();
      },
      "completion can only be linked once");
}

TEST(CompletionGroup, NestedGroups) {
  Completion a = Completion::new_write(nullptr), b = Completion::new_write(nullptr);
  CompletionGroup inner(nullptr);
  inner.add(a);
  Completion ic = std::move(inner).build();
  CompletionGroup outer(nullptr);
  outer.add(ic);
  outer.add(b);
  Completion oc = std::move(outer).build();
  b.callback(1);
  EXPECT_FALSE(oc.finished());
  a.callback(std::unexpected(kAborted));
  EXPECT_TRUE(ic.finished());
  EXPECT_TRUE(oc.finished());
  EXPECT_EQ(oc.get_error(), kAborted);
}

// Many threads complete the members of many groups while others wait on them; every group
// finishes exactly once with the right outcome.
TEST(CompletionGroup, ConcurrentMembersAndWaiters) {
  constexpr int kGroups = 200, kMembers = 8, kThreads = 8;
  std::vector<Completion> members;
  std::vector<Completion> groups;
  std::vector<std::unique_ptr<std::atomic<int>>> calls;
  for (int g = 0; g < kGroups; ++g) {
    calls.push_back(std::make_unique<std::atomic<int>>(0));
    CompletionGroup b([c = calls.back().get()](CompletionOutcome) { c->fetch_add(1); });
    for (int m = 0; m < kMembers; ++m) {
      members.push_back(Completion::new_write([](CompletionOutcome) {}));
      b.add(members.back());
    }
    groups.push_back(std::move(b).build());
  }
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = size_t(t); i < members.size(); i += kThreads) {
        // Every member is completed twice, from different threads, with different outcomes.
        members[i].callback(i % 97 == 0 ? CompletionOutcome(std::unexpected(kShort)) : CompletionOutcome(1));
        members[(i + 1) % members.size()].abort();
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (auto& g : groups) {
        while (!g.poll(Waker([&] { woken.fetch_add(1); })).ready) std::this_thread::yield();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int g = 0; g < kGroups; ++g) {
    EXPECT_TRUE(groups[size_t(g)].finished());
    EXPECT_EQ(calls[size_t(g)]->load(), 1) << g;
    bool any_failed = false;
    for (int m = 0; m < kMembers; ++m) any_failed |= !members[size_t(g * kMembers + m)].succeeded();
    EXPECT_EQ(groups[size_t(g)].succeeded(), !any_failed) << g;
  }
}

// Members finishing on another thread while the group is being built are counted exactly once,
// whether they finish before, during or after their linking.
TEST(CompletionGroup, MembersFinishingWhileTheGroupIsBuilt) {
  for (int round = 0; round < 100; ++round) {
    std::vector<Completion> members;
    for (int m = 0; m < 16; ++m) members.push_back(Completion::new_write(nullptr));
    std::atomic<bool> go{false};
    std::thread finisher([&] {
      while (!go.load()) std::this_thread::yield();
      for (auto& m : members) m.callback(1);
    });
    std::atomic<int> calls{0};
    CompletionGroup g([&](CompletionOutcome) { calls.fetch_add(1); });
    for (auto& m : members) g.add(m);
    go.store(true);
    Completion c = std::move(g).build();
    finisher.join();
    ASSERT_TRUE(c.finished()) << round;
    ASSERT_TRUE(c.succeeded()) << round;
    ASSERT_EQ(calls.load(), 1) << round;
    ASSERT_EQ(std::get<GroupCompletion>(c.completion_type()).inner->outstanding.load(), 0u);
  }
}

TEST(CallbackFn, CompletesWithCountOrErrorAndReleasesTheReference) {
  Counter k;
  Completion c = Completion::new_write(k.cb());
  std::weak_ptr<CompletionInner> weak = c.shared_inner();
  void* raw = c.into_raw();
  c = Completion();
  EXPECT_FALSE(weak.expired());
  callback_fn(4096, raw);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ((*k.seen)[0], CompletionOutcome(4096));

  Completion d = Completion::new_write(nullptr);
  callback_fn(-5 /* EIO */, d.into_raw());
  ASSERT_TRUE(d.get_error());
  EXPECT_TRUE(d.get_error()->is<CompletionError::IOError>());
  EXPECT_EQ(d.get_error()->as<CompletionError::IOError>().kind, io_error_kind_from_errno(5));
}

// An operation that returns IO twice then Done; its completions finish on the second step.
struct TwoWaits {
  int calls = 0;
  std::vector<Completion> issued;
  Result<IOResult<int>> operator()() {
    ++calls;
    if (calls <= 2) {
      issued.push_back(Completion::new_write(nullptr));
      return IOCompletions::Single(issued.back());
    }
    return IOResult<int>::Done(42);
  }
};

class SteppingIO final : public IO {
 public:
  Result<std::shared_ptr<File>> open_file(std::string_view, OpenFlags, bool) override {
    return make_error(NerthError::InternalError("no files"));
  }
  Result<void> remove_file(std::string_view) override { return {}; }
  std::vector<Completion>* pending = nullptr;
  int steps = 0;
  Result<void> step() override {
    ++steps;
    if (steps % 2 == 0)
      for (auto& c : *pending) c.callback(0);
    return {};
  }
};

TEST(IOExtBlock, CallsAgainAfterEachWait) {
  SteppingIO io;
  TwoWaits op;
  io.pending = &op.issued;
  auto r = IOExt::block(io, op);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(op.calls, 3);
  EXPECT_EQ(io.steps, 4);
}

TEST(IOExtBlock, CompletionFailureEndsTheLoop) {
  MemoryIO io;
  int calls = 0;
  auto r = IOExt::block(io, [&]() -> Result<IOResult<void>> {
    ++calls;
    Completion c = Completion::new_write(nullptr);
    c.abort();
    return IOCompletions::Single(c);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Completion was aborted");
  EXPECT_EQ(calls, 1);
}

Result<IOResult<int>> leaf(int state) {
  if (state == 0) return make_error(NerthError::Busy());
  if (state == 1) return IOCompletions::Single(Completion());
  return IOResult<int>::Done(state * 10);
}
Result<IOResult<std::string>> through(int state) {
  int v = TRY_IO(leaf(state));
  return IOResult<std::string>::Done(std::to_string(v));
}

Result<IOResult<void>> void_leaf(bool pending) {
  if (pending) return IOCompletions::Single(Completion());
  return IOResult<void>::Done();
}
Result<IOResult<int>> through_void(bool pending) {
  TRY_IO(void_leaf(pending));
  return IOResult<int>::Done(1);
}

TEST(TryIO, PropagatesErrorsAndPendingIO) {
  EXPECT_TRUE(through_void(true)->is_io());
  EXPECT_EQ(through_void(false)->value(), 1);
  auto e = through(0);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().is(NerthError::Kind::Busy));
  auto p = through(1);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->is_io());
  EXPECT_EQ(p->debug_string(), "IO(Single(Completion { inner: None }))");
  auto d = through(4);
  ASSERT_TRUE(d.has_value() && d->is_done());
  EXPECT_EQ(d->value(), "40");
  EXPECT_EQ(d->debug_string(), "Done(40)");
  EXPECT_EQ(IOResult<void>::Done().debug_string(), "Done(())");
}

TEST(Registry, EveryLookupFindsNothing) {
  EXPECT_EQ(get_registered_io("syscall"), nullptr);
  EXPECT_EQ(get_registered_io(""), nullptr);
}

}  // namespace
}  // namespace vantu::core
