// The logical clock of the MVCC store: one counter behind a mutex. Every value is handed out once,
// in increasing order, and the caller's closure runs while the mutex is held, so whatever it
// publishes (a new transaction, a commit timestamp) becomes visible to others in timestamp order.
// Thread-safety: shared by every connection of a database.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace vantu::core::mvcc {

class MvccClock {
 public:
  explicit MvccClock(uint64_t start = 0) : inner_(start) {}
  MvccClock(const MvccClock&) = delete;
  MvccClock& operator=(const MvccClock&) = delete;

  // Takes the next timestamp t and runs f(t) under the clock's mutex; returns t.
  template <class F>
  uint64_t get_timestamp(F&& f) {
    std::lock_guard lock(mu_);
    uint64_t t = inner_++;
    f(t);
    return t;
  }
  uint64_t get_timestamp() {
    return get_timestamp([](uint64_t) {});
  }
  // Runs f(next value) under the mutex without taking a timestamp.
  template <class F>
  auto with_next(F&& f) {
    std::lock_guard lock(mu_);
    return f(inner_);
  }
  void reset(uint64_t v) {
    std::lock_guard lock(mu_);
    inner_ = v;
  }
  std::string debug_string() {
    std::lock_guard lock(mu_);
    return fmt::format("MvccClock {{ inner: {} }}", inner_);
  }

 private:
  std::mutex mu_;
  uint64_t inner_;
};

}  // namespace vantu::core::mvcc
