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
  // The free lock is taken inline with one compare-and-swap; waiting is out of line.
  [[gnu::always_inline]] void lock() {
    int32_t free = 0;
    if (state_.compare_exchange_strong(free, -1, std::memory_order_acquire, std::memory_order_relaxed)) [[likely]]
      return;
    lock_slow();
  }
  [[gnu::always_inline]] void unlock() { state_.store(0, std::memory_order_release); }
  [[gnu::always_inline]] void lock_shared() {
    int32_t s = state_.load(std::memory_order_relaxed);
    if (s >= 0 && state_.compare_exchange_strong(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
        [[likely]]
      return;
    lock_shared_slow();
  }
  [[gnu::always_inline]] void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

 private:
  [[gnu::noinline]] void lock_slow() {
    for (;;) {
      std::this_thread::yield();
      int32_t free = 0;
      if (state_.compare_exchange_weak(free, -1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
  }
  [[gnu::noinline]] void lock_shared_slow() {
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

  std::atomic<int32_t> state_{0};
};

template <class T>
class RwLocked {
 public:
  template <class... A>
  explicit RwLocked(A&&... a) : value_(std::forward<A>(a)...) {}

  // The guards hold the lock from construction to destruction (a moved-from guard holds none),
  // calling the lock straight so that its inline fast path stays inline, however large the function
  // taking them: a page-cache lookup takes one of these at every page a descent reaches.
  class ReadGuard {
   public:
    [[gnu::always_inline]] ReadGuard(const RwLocked& o) : lock_(&o.mutex_), value_(&o.value_) { lock_->lock_shared(); }  // NOLINT
    ReadGuard(ReadGuard&& g) noexcept : lock_(std::exchange(g.lock_, nullptr)), value_(g.value_) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ReadGuard& operator=(ReadGuard&&) = delete;
    [[gnu::always_inline]] ~ReadGuard() {
      if (lock_) lock_->unlock_shared();
    }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    SpinRwLock* lock_;
    const T* value_;
  };
  class WriteGuard {
   public:
    [[gnu::always_inline]] WriteGuard(RwLocked& o) : lock_(&o.mutex_), value_(&o.value_) { lock_->lock(); }  // NOLINT
    WriteGuard(WriteGuard&& g) noexcept : lock_(std::exchange(g.lock_, nullptr)), value_(g.value_) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    WriteGuard& operator=(WriteGuard&&) = delete;
    [[gnu::always_inline]] ~WriteGuard() {
      if (lock_) lock_->unlock();
    }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    SpinRwLock* lock_;
    T* value_;
  };

  [[gnu::always_inline]] ReadGuard read() const { return ReadGuard(*this); }
  [[gnu::always_inline]] WriteGuard write() { return WriteGuard(*this); }

 private:
  mutable SpinRwLock mutex_;
  T value_;
};

}  // namespace vantu::core::storage::pager
