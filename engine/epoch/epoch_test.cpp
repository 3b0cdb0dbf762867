// Epoch reclamation: deferred calls wait for every thread pinned at deferral, nested pins, re-pins,
// bags filling and overflowing, thread exit and the collector's own end.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/epoch/epoch.hpp"

namespace vantu::core::epoch {
namespace {

// Pins and flushes through `h` a few times, giving the epoch every chance to move on.
void churn(const LocalHandle& h, int rounds = 8) {
  for (int i = 0; i < rounds; i++) {
    Guard g = h.pin();
    g.flush();
  }
}

TEST(Epoch, DeferredCallWaitsForEveryThreadPinnedAtDeferral) {
  Collector c;
  LocalHandle reader = c.register_participant();
  LocalHandle writer = c.register_participant();
  int ran = 0;
  {
    Guard r = reader.pin();
    {
      Guard w = writer.pin();
      w.defer([&ran]() noexcept { ran++; });
    }
    churn(writer);
    EXPECT_EQ(ran, 0) << "ran while a thread pinned before the deferral was still pinned";
    // The epoch can move at most one step past the pinned reader.
    EXPECT_LE(c.epoch(), 1u);
  }
  churn(writer);
  EXPECT_EQ(ran, 1);
  churn(writer);
  EXPECT_EQ(ran, 1) << "a deferred call ran twice";
}

TEST(Epoch, RepinLetsReclamationPassALongReader) {
  Collector c;
  LocalHandle reader = c.register_participant();
  LocalHandle writer = c.register_participant();
  int ran = 0;
  Guard r = reader.pin();
  {
    Guard w = writer.pin();
    w.defer([&ran]() noexcept { ran++; });
  }
  for (int i = 0; i < 8 && ran == 0; i++) {
    r.repin();
    churn(writer, 1);
  }
  EXPECT_EQ(ran, 1);
}

TEST(Epoch, NestedPinsShareOnePinnedState) {
  Collector c;
  LocalHandle h = c.register_participant();
  LocalHandle other = c.register_participant();
  int ran = 0;
  {
    Guard outer = h.pin();
    {
      Guard inner = h.pin();
      EXPECT_TRUE(h.is_pinned());
      inner.repin();  // a nested guard does not re-pin
      Guard w = other.pin();
      w.defer([&ran]() noexcept { ran++; });
    }
    EXPECT_TRUE(h.is_pinned()) << "dropping the inner guard unpinned the thread";
    churn(other);
    EXPECT_EQ(ran, 0);
  }
  EXPECT_FALSE(h.is_pinned());
  churn(other);
  EXPECT_EQ(ran, 1);
}

TEST(Epoch, UnprotectedGuardRunsAtOnce) {
  int ran = 0;
  Guard g;
  EXPECT_TRUE(g.is_unprotected());
  EXPECT_EQ(g.collector(), nullptr);
  g.defer([&ran]() noexcept { ran++; });
  EXPECT_EQ(ran, 1);
}

TEST(Epoch, ManyBagsEachCallRunsExactlyOnce) {
  constexpr int N = 10 * static_cast<int>(Bag::CAPACITY) + 7;
  Collector c;
  LocalHandle h = c.register_participant();
  std::vector<int> runs(N, 0);
  {
    Guard g = h.pin();
    for (int i = 0; i < N; i++) g.defer([&runs, i]() noexcept { runs[i]++; });
  }
  churn(h);
  for (int i = 0; i < N; i++) ASSERT_EQ(runs[i], 1) << i;
}

TEST(Epoch, CallsLeftByAnExitedThreadStillRun) {
  Collector c;
  std::atomic<int> ran{0};
  std::thread t([&] {
    LocalHandle h = c.register_participant();
    Guard g = h.pin();
    for (int i = 0; i < 5; i++) g.defer([&ran]() noexcept { ran++; });
  });
  t.join();
  LocalHandle h = c.register_participant();  // reuses the exited thread's record
  churn(h);
  EXPECT_EQ(ran.load(), 5);
}

TEST(Epoch, CollectorEndRunsWhatIsPending) {
  int ran = 0;
  {
    Collector c;
    LocalHandle reader = c.register_participant();
    LocalHandle h = c.register_participant();
    {
      Guard r = reader.pin();
      Guard g = h.pin();
      g.defer([&ran]() noexcept { ran++; });
      g.flush();
    }
    EXPECT_EQ(ran, 0);
  }
  EXPECT_EQ(ran, 1);
}

TEST(Epoch, DefaultCollectorPinsPerThread) {
  EXPECT_FALSE(is_pinned());
  {
    Guard g = pin();
    EXPECT_EQ(g.collector(), &default_collector());
    EXPECT_TRUE(is_pinned());
    std::thread t([] { EXPECT_FALSE(is_pinned()); });
    t.join();
  }
  EXPECT_FALSE(is_pinned());
}

}  // namespace
}  // namespace vantu::core::epoch
