// The buffer pool of a database: page and WAL-frame buffers carved from arenas made once the page
// size is known (page arenas are added as the first fills up), falling back to the calling
// thread's temporary buffer cache.
//
// Invariants:
//   1. A buffer from get_db_page_buffer is exactly the page size long (4096 until the pool knows the
//      page size); one from get_wal_frame_buffer is the page size plus 24.
//   2. A slot is handed out to at most one buffer at a time; releasing returns it exactly once.
//   3. The first arenas never change after finalization (a later finalization only resets the
//      calling thread's temporary buffer cache); page arenas are only ever added, never dropped.
// Ownership: shared by the pagers and WAL handles of one database; each arena is shared by the pool
// and every buffer carved from it. Thread-safety: slot claims and releases are lock-free atomics;
// finalization takes the pool's mutex and publishes the arenas once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/error.hpp"
#include "engine/io/buffer.hpp"
#include "engine/io/io.hpp"

namespace vantu::core::storage::pager {

inline constexpr size_t kWalFrameHeaderSize = 24;
inline constexpr size_t kArenaMinSize = 65536;
inline constexpr size_t kArenaMaxSize = 33554432;
// Page arenas added once the pool holds this many bytes are backed by huge pages.
inline constexpr size_t kHugePagePoolBytes = size_t{16} << 20;

// One bit per slot, set while the slot is free.
class AtomicSlotBitmap {
 public:
  explicit AtomicSlotBitmap(uint32_t slots);
  // Claims a free slot, starting from the hint; nothing when every slot is taken.
  std::optional<uint32_t> alloc_one();
  void free_one(uint32_t slot);
  bool is_free(uint32_t slot) const;
  uint32_t slots() const { return slots_; }
  uint32_t hint() const { return uint32_t(hint_.load(std::memory_order_relaxed)); }

 private:
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
  size_t word_count_;
  std::atomic<size_t> hint_{0};
  uint32_t slots_;
};

class PoolInner;

}  // namespace vantu::core::storage::pager

namespace vantu::core {

// A memory mapping cut into equal slots.
class Arena {
 public:
  // An arena of at least `arena_size` bytes of `slot_size`-byte slots (a multiple of 64 slots), or an
  // error text. With `huge_pages`, the kernel is asked to back it with huge pages (fewer faults and
  // TLB misses, but the first slot used makes a whole huge page resident).
  static std::expected<std::shared_ptr<Arena>, std::string> create(size_t slot_size, size_t arena_size, IO* io,
                                                                   bool huge_pages = false);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  size_t slot_size() const { return slot_size_; }
  size_t size() const { return size_; }
  uint32_t id() const { return id_; }
  uint32_t slot_count() const { return free_slots_.slots(); }
  size_t allocated() const { return allocated_.load(std::memory_order_acquire); }
  // A buffer of `len` bytes over a free slot, or nothing when all are taken.
  std::optional<Buffer> try_alloc(const std::shared_ptr<Arena>& self, size_t len);

 private:
  Arena(uint8_t* base, size_t size, size_t slot_size, uint32_t slots, uint32_t id)
      : base_(base), size_(size), slot_size_(slot_size), id_(id), free_slots_(slots) {}
  static void release(Arena& arena, uint32_t slot_idx, size_t len);

  uint8_t* base_;
  size_t size_;
  size_t slot_size_;
  uint32_t id_;
  storage::pager::AtomicSlotBitmap free_slots_;
  std::atomic<size_t> allocated_{0};
  // The mapping may serve a later arena: on small pages and unknown to the I/O back end.
  bool reusable_ = false;
};

}  // namespace vantu::core

namespace vantu::core::storage::pager {

class PoolInner {
 public:
  PoolInner(std::shared_ptr<IO> io, size_t arena_size) : io_(std::move(io)), arena_size_(arena_size) {}

  Buffer get_db_page_buffer();
  Buffer get_wal_frame_buffer();
  Buffer allocate(size_t len);
  size_t db_page_size() const {
    size_t p = db_page_size_.load(std::memory_order_acquire);
    return p == 0 ? 4096 : p;
  }
  Result<void> finalize_with_page_size(size_t page_size);
  std::shared_ptr<Arena> page_arena() const;
  std::shared_ptr<Arena> wal_frame_arena() const;

 private:
  Buffer take(const std::shared_ptr<Arena>& arena, size_t len);
  // A page buffer from the first arena or the ones added when it filled up, oldest first, so that
  // the slots in use stay packed at the front and only the newest arena's front is ever touched; a
  // new arena (the pool's size so far, within the arena limit) is made when every one is full.
  // Arenas are on small pages until the pool reaches kHugePagePoolBytes, so a pool the size of a
  // typical cache is resident only as far as it is used (a huge page makes 2 MiB resident at its
  // first use); past that, the pool is on huge pages (fewer faults and TLB misses).
  Buffer take_page(size_t len);

  std::shared_ptr<IO> io_;
  size_t arena_size_;
  std::atomic<size_t> db_page_size_{0};
  mutable std::mutex init_mutex_;
  // Set once under init_mutex_, then read without it (published by `finalized_`).
  std::shared_ptr<Arena> page_arena_;
  std::shared_ptr<Arena> wal_frame_arena_;
  std::atomic<bool> finalized_{false};
  // Page arenas added after the first filled up, newest last; only grown, under grow_mutex_.
  std::mutex grow_mutex_;
  std::vector<std::shared_ptr<Arena>> more_page_arenas_;
  size_t page_bytes_ = 0;
};

class BufferPool {
 public:
  // A pool without arenas; the arena size must lie in [65536, 33554432).
  static std::shared_ptr<BufferPool> begin_init(std::shared_ptr<IO> io, size_t arena_size);
  Result<void> finalize_with_page_size(size_t page_size) { return inner_->finalize_with_page_size(page_size); }
  PoolInner& inner() { return *inner_; }
  Buffer get_db_page_buffer() { return inner_->get_db_page_buffer(); }
  Buffer get_wal_frame_buffer() { return inner_->get_wal_frame_buffer(); }
  Buffer allocate(size_t len) { return inner_->allocate(len); }

  explicit BufferPool(std::shared_ptr<PoolInner> inner) : inner_(std::move(inner)) {}

 private:
  std::shared_ptr<PoolInner> inner_;
};

}  // namespace vantu::core::storage::pager
