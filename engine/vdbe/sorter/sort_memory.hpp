// The memory sorters take their buffers from (the record arena's blocks, the list of records a sort
// makes, the sort's scratch) and give back to when they are done with them: a buffer given back is
// kept for the next sorts, up to kKeptBytes in all. The sorter instructions use one per thread.
//
// Why: a statement's sort frees its buffers together at its end, at the top of the process heap,
// and the allocator hands free memory at the top of the heap back to the kernel once it passes its
// trim threshold (128 KiB at first); the next statement's sort then faults the same pages in again
// (about 75 faults a sort of 10,000 rows, each costing more than the sort's work on those bytes).
// Kept buffers stay resident and are reused as they are.
//
// Invariants:
//   1. At most kKeptBytes bytes are kept, in at most kMaxKept buffers, each smaller than
//      kLargestKept; a buffer given back beyond that is freed. (The allocator maps a buffer of
//      128 KiB or more on its own and, when it is freed, raises that threshold and the trim one
//      above it for the rest of the process: kept, such buffers would hold both down for every
//      other user of the heap.)
//   2. take(n) hands out at least n bytes; a kept buffer only when it is the smallest kept one that
//      holds n and holds at most half as much again, so a buffer in use wastes little of itself.
//      A buffer is given back with the size it holds, so the kept bytes are the bytes kept.
// Shared by the sorters of one thread (each holds it, so it outlives the thread while one is alive);
// a mutex guards the kept list, as a sorter may end on another thread than the one it began on.
// (Defined in sorter.cpp.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace vantu::core {

class SortMemory {
 public:
  static constexpr size_t kKeptBytes = size_t(1) << 20;
  static constexpr size_t kMaxKept = 32;
  static constexpr size_t kLargestKept = size_t(128) << 10;

  struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;  // bytes the buffer holds (at least what was asked for)
  };

  // A buffer of at least `n` bytes (std::bad_alloc when none can be allocated), of exactly `n`
  // with `exact` (for a user that gives it back by the size it asked for). Not zero-filled.
  Buffer take(size_t n, bool exact = false);
  // Keeps `b` for a later take, or frees it (invariant 1).
  void give(Buffer b);
  // Bytes kept, not in use.
  size_t kept_bytes() const {
    std::lock_guard lock(mu_);
    return kept_bytes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Buffer> kept_;
  size_t kept_bytes_ = 0;
};

// A buffer taken from a SortMemory (from the heap without one), given back when it goes.
class SortBuffer {
 public:
  SortBuffer() = default;
  SortBuffer(SortMemory* memory, size_t n) : memory_(memory) {
    if (memory_) buffer_ = memory_->take(n);
    else buffer_ = {std::unique_ptr<uint8_t[]>(new uint8_t[n]), n};
  }
  SortBuffer(SortBuffer&& o) noexcept : memory_(o.memory_), buffer_(std::move(o.buffer_)) {}
  SortBuffer& operator=(SortBuffer&& o) noexcept {
    if (this != &o) {
      release();
      memory_ = o.memory_;
      buffer_ = std::move(o.buffer_);
    }
    return *this;
  }
  ~SortBuffer() { release(); }
  uint8_t* data() const { return buffer_.bytes.get(); }
  // The bytes as an array of an implicit-lifetime type (the buffer is aligned as new aligns).
  template <class T>
  T* as() const {
    return std::launder(reinterpret_cast<T*>(buffer_.bytes.get()));
  }
  void release() {
    if (memory_ && buffer_.bytes) memory_->give(std::move(buffer_));
    buffer_ = {};
  }

 private:
  SortMemory* memory_ = nullptr;
  SortMemory::Buffer buffer_;
};

// An allocator for the sorter's vectors that takes their arrays from a SortMemory (from the heap
// without one).
template <class T>
class SortMemoryAllocator {
 public:
  using value_type = T;
  SortMemoryAllocator() = default;
  explicit SortMemoryAllocator(SortMemory* memory) : memory_(memory) {}
  template <class U>
  SortMemoryAllocator(const SortMemoryAllocator<U>& o) : memory_(o.memory()) {}
  T* allocate(size_t n) {
    if (!memory_) return std::allocator<T>{}.allocate(n);
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    // Given back by the size asked for (a vector knows no other): a kept buffer of that size only.
    return std::launder(reinterpret_cast<T*>(memory_->take(n * sizeof(T), true).bytes.release()));
  }
  void deallocate(T* p, size_t n) {
    if (!memory_) return std::allocator<T>{}.deallocate(p, n);
    memory_->give({std::unique_ptr<uint8_t[]>(reinterpret_cast<uint8_t*>(p)), n * sizeof(T)});
  }
  SortMemory* memory() const { return memory_; }
  friend bool operator==(const SortMemoryAllocator& a, const SortMemoryAllocator& b) { return a.memory_ == b.memory_; }

 private:
  SortMemory* memory_ = nullptr;
};

}  // namespace vantu::core
