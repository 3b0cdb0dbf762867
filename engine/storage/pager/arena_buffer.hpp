// One slot of a buffer-pool arena, as held by a Buffer of kind Pooled.
//
// Invariants:
//   1. The slot's bytes stay valid while the ArenaBuffer lives; dropping it returns the slot to
//      its arena exactly once (through the release function the arena supplied).
//   2. A moved-from ArenaBuffer owns nothing and releases nothing.
// Ownership: owns its slot and one shared handle of its arena. The buffer pool (pager) defines
// Arena and creates these; the I/O layer only reads their fields and drops them.
// Thread-safety: a value is used by one thread at a time; dropping may happen on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace vantu::core {

class Arena;  // the buffer pool's arena

class ArenaBuffer {
 public:
  // Gives slot_idx back to arena; supplied by the arena that made the buffer.
  using ReleaseFn = void (*)(Arena& arena, uint32_t slot_idx, size_t len);

  ArenaBuffer(std::shared_ptr<Arena> arena, uint8_t* ptr, size_t len, uint32_t arena_id, uint32_t slot_idx,
              ReleaseFn release)
      : arena_(std::move(arena)), ptr_(ptr), len_(len), arena_id_(arena_id), slot_idx_(slot_idx), release_(release) {}
  ArenaBuffer(ArenaBuffer&& o) noexcept
      : arena_(std::move(o.arena_)), ptr_(o.ptr_), len_(o.len_), arena_id_(o.arena_id_), slot_idx_(o.slot_idx_),
        release_(std::exchange(o.release_, nullptr)) {}
  ArenaBuffer& operator=(ArenaBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      arena_ = std::move(o.arena_);
      ptr_ = o.ptr_;
      len_ = o.len_;
      arena_id_ = o.arena_id_;
      slot_idx_ = o.slot_idx_;
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  ArenaBuffer(const ArenaBuffer&) = delete;
  ArenaBuffer& operator=(const ArenaBuffer&) = delete;
  ~ArenaBuffer() { reset(); }

  uint8_t* as_ptr() const { return ptr_; }
  size_t len() const { return len_; }
  uint32_t arena_id() const { return arena_id_; }
  uint32_t slot_idx() const { return slot_idx_; }
  const std::shared_ptr<Arena>& arena() const { return arena_; }

 private:
  void reset() {
    if (release_ && arena_) release_(*arena_, slot_idx_, len_);
    release_ = nullptr;
    arena_.reset();
  }
  std::shared_ptr<Arena> arena_;
  uint8_t* ptr_ = nullptr;
  size_t len_ = 0;
  uint32_t arena_id_ = 0;
  uint32_t slot_idx_ = 0;
  ReleaseFn release_ = nullptr;
};

}  // namespace vantu::core
