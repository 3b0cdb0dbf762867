// The engine's allocation layer: where memory follows a database's contents, exhaustion is reported
// as an error (NerthError::OutOfMemory) instead of ending the process.
//
//   VantuAllocBackend   a memory source (allocate / deallocate), shared by all threads.
//   DEFAULT_BACKEND     the back end over the process allocator; serves while BACKEND is empty.
//   BACKEND             the process-wide slot, filled at most once, never changed afterwards.
//   VantuAllocator      a stateless handle over the current back end: allocate, allocate_zeroed,
//                       deallocate, grow, grow_zeroed, shrink (reallocation always copies).
//   DynAllocator        a shared handle to any Allocator implementation.
//
// Invariants:
//   1. A block is released with the layout it was allocated with; zero-size blocks never reach the
//      process allocator (their start is the alignment value itself).
//   2. A failed grow/shrink leaves the old block allocated and unchanged.
// Thread-safety: back-end choice is one acquire load; the default back end is as concurrent as the
// process allocator; DynAllocator's count is atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vantu::core::alloc {

// Size in bytes and alignment (a power of two) of a request.
struct Layout {
  size_t size = 0;
  size_t align = 1;
};

// Allocated memory: its start and usable length.
struct Block {
  uint8_t* ptr = nullptr;
  size_t len = 0;
};

class VantuAllocBackend {
 public:
  virtual ~VantuAllocBackend() = default;
  virtual std::optional<Block> allocate(Layout layout) = 0;
  virtual void deallocate(uint8_t* ptr, Layout layout) = 0;
};

class DefaultBackend final : public VantuAllocBackend {
 public:
  std::optional<Block> allocate(Layout layout) override;
  void deallocate(uint8_t* ptr, Layout layout) override;
};

inline DefaultBackend DEFAULT_BACKEND;

// The process-wide back-end slot: empty until filled once.
class BackendSlot {
 public:
  // Fills the slot; false (and no change) when it was already filled. The back end must outlive
  // every block allocated from it, and the slot must be filled before any such block exists.
  bool set(VantuAllocBackend* backend);
  // The slot's back end, or null while it is empty.
  VantuAllocBackend* get() const { return slot_.load(std::memory_order_acquire); }

 private:
  std::atomic<VantuAllocBackend*> slot_{nullptr};
};

inline BackendSlot BACKEND;

// The back end that serves now: the slot's, else DEFAULT_BACKEND.
inline VantuAllocBackend& current_backend() {
  VantuAllocBackend* b = BACKEND.get();
  return b ? *b : DEFAULT_BACKEND;
}

// The allocator interface of the engine's collections.
class Allocator {
 public:
  virtual ~Allocator() = default;
  virtual std::optional<Block> allocate(Layout layout) = 0;
  virtual std::optional<Block> allocate_zeroed(Layout layout) = 0;
  virtual void deallocate(uint8_t* ptr, Layout layout) = 0;
  virtual std::optional<Block> grow(uint8_t* ptr, Layout old_layout, Layout new_layout) = 0;
  virtual std::optional<Block> grow_zeroed(uint8_t* ptr, Layout old_layout, Layout new_layout) = 0;
  virtual std::optional<Block> shrink(uint8_t* ptr, Layout old_layout, Layout new_layout) = 0;
  // The implementation's type name, for diagnostics.
  virtual const char* type_name() const = 0;
};

class VantuAllocator final : public Allocator {
 public:
  std::optional<Block> allocate(Layout layout) override { return current_backend().allocate(layout); }
  std::optional<Block> allocate_zeroed(Layout layout) override;
  void deallocate(uint8_t* ptr, Layout layout) override { current_backend().deallocate(ptr, layout); }
  std::optional<Block> grow(uint8_t* ptr, Layout old_layout, Layout new_layout) override;
  std::optional<Block> grow_zeroed(uint8_t* ptr, Layout old_layout, Layout new_layout) override;
  std::optional<Block> shrink(uint8_t* ptr, Layout old_layout, Layout new_layout) override;
  const char* type_name() const override { return "VantuAllocator"; }
};

// Reallocation through a given back end: allocate, (zero), copy, release. On failure the old block
// is untouched. `copy` is the number of old bytes carried over.
std::optional<Block> reallocate_with(VantuAllocBackend& backend, uint8_t* ptr, Layout old_layout, Layout new_layout,
                                     bool zero_first, size_t copy);

// A shared handle to one allocator; copies share it, it lives until the last handle is released.
class DynAllocator {
 public:
  explicit DynAllocator(std::shared_ptr<Allocator> a) : a_(std::move(a)) {}
  static DynAllocator vantu() { return DynAllocator(std::make_shared<VantuAllocator>()); }

  std::optional<Block> allocate(Layout layout) const { return a_->allocate(layout); }
  void deallocate(uint8_t* ptr, Layout layout) const { a_->deallocate(ptr, layout); }
  long use_count() const { return a_.use_count(); }
  // "VantuAllocator { .. }"
  std::string debug_string() const { return std::string(a_->type_name()) + " { .. }"; }

 private:
  std::shared_ptr<Allocator> a_;
};

}  // namespace vantu::core::alloc
