// The write-ahead log's lock word (`VantuRwLock`): one 64-bit atomic holding an exclusive bit,
// a count of shared holders and a 32-bit value (for a read mark, the frame it pins).
//
//   bit 0        exclusive hold
//   bits 1..31   shared holders × 2
//   bits 32..63  the attached value; 0xFFFFFFFF on a read mark means "not in use"
//
// Invariants:
//   1. Bits 0..31 are all zero exactly when the lock is free; an exclusive hold never coexists
//      with shared holders.
//   2. The value changes only while the caller holds the lock exclusively.
// Every operation is a try: nothing here waits for another holder. Thread-safety: lock-free,
// shared by every connection of a database.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/assert.hpp"

namespace vantu::core::storage::wal {

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class VantuRwLock {
 public:
  static constexpr uint32_t kUnused = 0xFFFFFFFF;
  static constexpr uint64_t kWriter = 1;
  static constexpr uint64_t kReader = 2;
  static constexpr uint64_t kLowMask = 0xFFFFFFFFull;

  explicit VantuRwLock(uint32_t value = 0) : word_(uint64_t(value) << 32) {}
  VantuRwLock(const VantuRwLock&) = delete;
  VantuRwLock& operator=(const VantuRwLock&) = delete;

  // Fails at once while a writer holds the lock; retries only while other threads change the word.
  bool try_read() {
    for (int attempt = 0; attempt < 1'000'000; ++attempt) {
      uint64_t w = word_.load(std::memory_order_acquire);
      if (w & kWriter) return false;
      if (word_.compare_exchange_weak(w, w + kReader, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
      cpu_pause();
    }
    return false;
  }
  bool try_write() {
    uint64_t w = word_.load(std::memory_order_acquire);
    if ((w & kLowMask) != 0) return false;
    return word_.compare_exchange_strong(w, w | kWriter, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    uint64_t w = word_.load(std::memory_order_acquire);
    if (w & kWriter) {
      VANTU_ASSERT((w & kLowMask & ~kWriter) == 0, "write lock was held with readers");
      word_.fetch_and(~kWriter, std::memory_order_release);
      return;
    }
    VANTU_ASSERT((w & kLowMask) != 0, "unlock called with no readers or writers");
    word_.fetch_sub(kReader, std::memory_order_release);
  }
  uint32_t value() const { return uint32_t(word_.load(std::memory_order_acquire) >> 32); }
  void set_value(uint32_t v) {
    uint64_t w = word_.load(std::memory_order_acquire);
    VANTU_ASSERT(w & kWriter, "must hold exclusive lock");
    word_.store((uint64_t(v) << 32) | (w & kLowMask), std::memory_order_seq_cst);
  }
  uint64_t word() const { return word_.load(std::memory_order_acquire); }
  bool is_held_exclusive() const { return (word() & kWriter) != 0; }
  uint32_t shared_holders() const { return uint32_t((word() & kLowMask) >> 1); }

  // Turns the caller's sole shared hold into an exclusive one (keeping the value); false when
  // anyone else holds the lock.
  bool try_upgrade_sole_reader() {
    uint64_t w = word_.load(std::memory_order_acquire);
    if ((w & kLowMask) != kReader) return false;
    return word_.compare_exchange_strong(w, (w & ~kLowMask) | kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  // The reverse: the caller holds it shared again, alone.
  void downgrade_to_sole_reader() {
    uint64_t w = word_.load(std::memory_order_acquire);
    VANTU_ASSERT(w & kWriter, "must hold exclusive lock");
    word_.store((w & ~kLowMask) | kReader, std::memory_order_seq_cst);
  }

 private:
  std::atomic<uint64_t> word_;
};

}  // namespace vantu::core::storage::wal
