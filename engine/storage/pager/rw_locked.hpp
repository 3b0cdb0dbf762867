// A value reachable only through its reader/writer lock.
//
// read() gives a guard holding the lock shared and a const view; write() holds it exclusively.
// Guards must not be held across a pending-I/O return, so every hold is short: the lock is one
// atomic word taken with a single compare-and-swap when free (the usual case, one connection on
// its own thread) and spins, yielding, while another thread holds it.
// Thread-safety: as std::shared_mutex; a thread must not take a lock it already holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

namespace vantu::core::storage::pager {

// A reader/writer lock in one word: -1 while written, the reader count otherwise.
class SpinRwLock {
 public:
  void lock() {
    int32_t free = 0;
    if (state_.compare_exchange_strong(free, -1, std::memory_order_acquire, std::memory_order_relaxed)) [[likely]]
      return;
    for (;;) {
      std::this_thread::yield();
      free = 0;
      if (state_.compare_exchange_weak(free, -1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
  }
  void unlock() { state_.store(0, std::memory_order_release); }
  void lock_shared() {
    int32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (s >= 0) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      std::this_thread::yield();
      s = state_.load(std::memory_order_relaxed);
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

 private:
  std::atomic<int32_t> state_{0};
};

template <class T>
class RwLocked {
 public:
  template <class... A>
  explicit RwLocked(A&&... a) : value_(std::forward<A>(a)...) {}

  class ReadGuard {
   public:
    ReadGuard(const RwLocked& o) : lock_(o.mutex_), value_(&o.value_) {}  // NOLINT
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    std::shared_lock<SpinRwLock> lock_;
    const T* value_;
  };
  class WriteGuard {
   public:
    WriteGuard(RwLocked& o) : lock_(o.mutex_), value_(&o.value_) {}  // NOLINT
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<SpinRwLock> lock_;
    T* value_;
  };

  ReadGuard read() const { return ReadGuard(*this); }
  WriteGuard write() { return WriteGuard(*this); }

 private:
  mutable SpinRwLock mutex_;
  T value_;
};

}  // namespace vantu::core::storage::pager
