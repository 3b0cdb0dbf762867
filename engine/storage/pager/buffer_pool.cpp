// Buffer pool arenas and slot bitmaps (see buffer_pool.hpp).
#include "engine/storage/pager/buffer_pool.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/assert.hpp"

namespace vantu::core::storage::pager {

AtomicSlotBitmap::AtomicSlotBitmap(uint32_t slots) : slots_(slots) {
  VANTU_ASSERT(slots != 0, "number of slots must be non-zero");
  VANTU_ASSERT(slots % 64 == 0, "number of slots in map must be a multiple of 64");
  word_count_ = slots / 64;
  words_ = std::make_unique<std::atomic<uint64_t>[]>(word_count_);
  for (size_t i = 0; i < word_count_; ++i) words_[i].store(~uint64_t{0}, std::memory_order_relaxed);
}

std::optional<uint32_t> AtomicSlotBitmap::alloc_one() {
  size_t start = std::min(hint_.load(std::memory_order_relaxed), word_count_ - 1);
  for (size_t k = 0; k < word_count_; ++k) {
    size_t w = (start + k) % word_count_;
    uint64_t cur = words_[w].load(std::memory_order_acquire);
    while (cur != 0) {
      unsigned bit = unsigned(__builtin_ctzll(cur));
      uint64_t next = cur & ~(uint64_t{1} << bit);
      if (words_[w].compare_exchange_weak(cur, next, std::memory_order_acq_rel)) {
        hint_.store(next != 0 ? w : (w + 1) % word_count_, std::memory_order_relaxed);
        return uint32_t(w * 64 + bit);
      }
    }
  }
  return std::nullopt;
}

void AtomicSlotBitmap::free_one(uint32_t slot) {
  VANTU_ASSERT(slot < slots_, "free_one out of bounds");
  size_t w = slot / 64;
  uint64_t mask = uint64_t{1} << (slot % 64);
  uint64_t before = words_[w].fetch_or(mask, std::memory_order_acq_rel);
  VANTU_ASSERT((before & mask) == 0, "must not already be marked free");
  size_t h = hint_.load(std::memory_order_relaxed);
  while (w < h && !hint_.compare_exchange_weak(h, w, std::memory_order_relaxed)) {
  }
}

bool AtomicSlotBitmap::is_free(uint32_t slot) const {
  return (words_[slot / 64].load(std::memory_order_acquire) >> (slot % 64)) & 1;
}

}  // namespace vantu::core::storage::pager

namespace vantu::core {

namespace {

std::atomic<uint32_t> g_next_arena_id{2};

// Mappings of dropped arenas, kept for the next arena of the same size. Short-lived pools (an
// ephemeral table's, made and dropped by one statement) would otherwise pay a mapping, its page
// faults and, on unmapping, a TLB flush on every CPU the process ran on, per statement. Only small
// mappings the I/O back end never registered are kept, and only a few: at most
// kSpareSlots * kSpareMaxBytes bytes stay mapped. A kept mapping holds its size in its first word.
// Plain atomics, so the list needs no lock and nothing to destroy at exit.
constexpr size_t kSpareSlots = 4;
constexpr size_t kSpareMaxBytes = size_t{2} << 20;
std::atomic<void*> g_spare_mappings[kSpareSlots];

void* take_spare_mapping(size_t size) {
  if (size > kSpareMaxBytes) return nullptr;
  for (auto& slot : g_spare_mappings) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    void* m = slot.exchange(nullptr, std::memory_order_acquire);
    if (!m) continue;
    size_t held = 0;
    std::memcpy(&held, m, sizeof held);
    if (held == size) return m;
    // Another size: put it back where it was (or wherever there is room), else let it go.
    void* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, m, std::memory_order_release)) ::munmap(m, held);
  }
  return nullptr;
}

// Keeps the mapping for a later arena: in a free slot, else in place of an older one (the newest
// sizes are the ones asked for next). False when it is too large to keep.
bool keep_spare_mapping(void* m, size_t size) {
  if (size > kSpareMaxBytes) return false;
  std::memcpy(m, &size, sizeof size);
  for (auto& slot : g_spare_mappings) {
    void* expected = nullptr;
    if (slot.compare_exchange_strong(expected, m, std::memory_order_release)) return true;
  }
  static std::atomic<size_t> next_evicted{0};
  auto& slot = g_spare_mappings[next_evicted.fetch_add(1, std::memory_order_relaxed) % kSpareSlots];
  if (void* old = slot.exchange(m, std::memory_order_acq_rel)) {
    size_t held = 0;
    std::memcpy(&held, old, sizeof held);
    ::munmap(old, held);
  }
  return true;
}

// Maps `size` bytes for an arena. An arena meant for huge pages starts on a huge-page boundary
// (the slack of a larger mapping is given back), or the kernel could back none of it with huge
// pages and every page of the arena would cost its own TLB entry and page fault.
void* map_arena(size_t size, bool huge_pages) {
  constexpr size_t kHugePage = size_t{2} << 20;
  const int prot = PROT_READ | PROT_WRITE, flags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (!huge_pages || size < kHugePage) {
    void* m = ::mmap(nullptr, size, prot, flags, -1, 0);
    return m == MAP_FAILED ? nullptr : m;
  }
  void* raw = ::mmap(nullptr, size + kHugePage, prot, flags, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  const size_t head = aligned - start;
  if (head != 0) ::munmap(raw, head);
  if (kHugePage - head != 0) ::munmap(reinterpret_cast<void*>(aligned + size), kHugePage - head);
  void* base = reinterpret_cast<void*>(aligned);
  (void)::madvise(base, size, MADV_HUGEPAGE);
  return base;
}

}  // namespace

std::expected<std::shared_ptr<Arena>, std::string> Arena::create(size_t slot_size, size_t arena_size, IO* io,
                                                                 bool huge_pages) {
  VANTU_ASSERT(slot_size != 0, "slot size must be non-zero");
  size_t wanted = (arena_size + slot_size - 1) / slot_size;
  size_t slots = std::max<size_t>(64, (wanted + 63) / 64 * 64);
  size_t size = slots * slot_size;
  if (size > storage::pager::kArenaMaxSize)
    return std::unexpected(
        fmt::format("arena size {} B exceeds hard limit of {} B", size, storage::pager::kArenaMaxSize));
  void* base = huge_pages ? nullptr : take_spare_mapping(size);
  if (!base) {
    base = map_arena(size, huge_pages);
    if (!base) return std::unexpected(std::string("Failed to allocate arena"));
  }
  uint32_t id = 0;
  Result<uint32_t> reg = io ? io->register_fixed_buffer(static_cast<const uint8_t*>(base), size)
                            : Result<uint32_t>(make_error(NerthError::InternalError("no back end")));
  id = reg.has_value() ? *reg : g_next_arena_id.fetch_add(1, std::memory_order_relaxed);
  auto arena = std::shared_ptr<Arena>(new Arena(static_cast<uint8_t*>(base), size, slot_size, uint32_t(slots), id));
  arena->reusable_ = !huge_pages && !reg.has_value();
  return arena;
}

Arena::~Arena() {
  if (reusable_ && keep_spare_mapping(base_, size_)) return;
  int rc = ::munmap(base_, size_);
  VANTU_ASSERT(rc == 0, "munmap failed: {}", std::strerror(errno));
}

std::optional<Buffer> Arena::try_alloc(const std::shared_ptr<Arena>& self, size_t len) {
  if (len > slot_size_) return std::nullopt;
  // A full arena is passed over without a walk of its bitmap (the pool asks its arenas in turn,
  // and the ones before the last are full while a cache larger than them is in use). The count
  // trails the bitmap by a moment around a claim or a release, so at worst a slot freed just now
  // waits for the next request.
  if (allocated_.load(std::memory_order_relaxed) >= free_slots_.slots()) return std::nullopt;
  auto slot = free_slots_.alloc_one();
  if (!slot) return std::nullopt;
  allocated_.fetch_add(1, std::memory_order_acq_rel);
  return Buffer::new_pooled(ArenaBuffer(self, base_ + size_t(*slot) * slot_size_, len, id_, *slot, &Arena::release));
}

void Arena::release(Arena& arena, uint32_t slot_idx, size_t len) {
  VANTU_ASSERT(len <= arena.slot_size_, "pooled buffers must not exceed one slot");
  arena.free_slots_.free_one(slot_idx);
  arena.allocated_.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace vantu::core

namespace vantu::core::storage::pager {

std::shared_ptr<BufferPool> BufferPool::begin_init(std::shared_ptr<IO> io, size_t arena_size) {
  VANTU_ASSERT(arena_size >= kArenaMinSize && arena_size < kArenaMaxSize,
               "Arena size out of valid range | arena_size={}, min={}, max={}", arena_size, kArenaMinSize,
               kArenaMaxSize);
  return std::make_shared<BufferPool>(std::make_shared<PoolInner>(std::move(io), arena_size));
}

Result<void> PoolInner::finalize_with_page_size(size_t page_size) {
  if (page_size != 4096) {
    if (auto* cache = TempBufferCache::current()) cache->reset(page_size);
  }
  std::lock_guard lock(init_mutex_);
  if (page_arena_) return {};
  size_t expected = 0;
  db_page_size_.compare_exchange_strong(expected, page_size, std::memory_order_acq_rel);
  size_t p = db_page_size();
  VANTU_ASSERT(io_ != nullptr, "Pool not initialized");
  auto page = Arena::create(p, arena_size_, io_.get());
  if (!page) return make_error(NerthError::InternalError(fmt::format("Failed to create arena: {}", page.error())));
  page_arena_ = *page;
  auto frame = Arena::create(p + kWalFrameHeaderSize, arena_size_, io_.get());
  if (frame) wal_frame_arena_ = *frame;
  finalized_.store(true, std::memory_order_release);
  if (!frame)
    return make_error(NerthError::InternalError(fmt::format("Failed to create WAL frame arena: {}", frame.error())));
  return {};
}

// The arenas never change once published, so readers need no lock.
std::shared_ptr<Arena> PoolInner::page_arena() const {
  return finalized_.load(std::memory_order_acquire) ? page_arena_ : nullptr;
}

std::shared_ptr<Arena> PoolInner::wal_frame_arena() const {
  return finalized_.load(std::memory_order_acquire) ? wal_frame_arena_ : nullptr;
}

Buffer PoolInner::take(const std::shared_ptr<Arena>& arena, size_t len) {
  if (arena && arena->slot_size() >= len) {
    if (auto b = arena->try_alloc(arena, len)) return std::move(*b);
  }
  return Buffer::new_temporary(len);
}

Buffer PoolInner::take_page(size_t len) {
  // The first arena is read in place: it never changes once published, and a copy of its handle
  // would cost two atomic count updates on every page read.
  if (!finalized_.load(std::memory_order_acquire)) return Buffer::new_temporary(len);
  const std::shared_ptr<Arena>& first = page_arena_;
  if (!first || first->slot_size() < len) return Buffer::new_temporary(len);
  if (auto b = first->try_alloc(first, len)) return std::move(*b);
  std::lock_guard lock(grow_mutex_);
  for (const std::shared_ptr<Arena>& a : more_page_arenas_)
    if (auto b = a->try_alloc(a, len)) return std::move(*b);
  if (page_bytes_ == 0) page_bytes_ = first->size();
  const size_t want = std::min(page_bytes_, kArenaMaxSize - first->slot_size() * 64);
  auto grown = Arena::create(first->slot_size(), want, io_.get(), page_bytes_ >= kHugePagePoolBytes);
  if (!grown) return Buffer::new_temporary(len);
  page_bytes_ += (*grown)->size();
  more_page_arenas_.push_back(*grown);
  if (auto b = (*grown)->try_alloc(*grown, len)) return std::move(*b);
  return Buffer::new_temporary(len);
}

Buffer PoolInner::get_db_page_buffer() { return take_page(db_page_size()); }

Buffer PoolInner::get_wal_frame_buffer() { return take(wal_frame_arena(), db_page_size() + kWalFrameHeaderSize); }

Buffer PoolInner::allocate(size_t len) {
  VANTU_ASSERT(len != 0, "Cannot allocate zero-length buffer");
  if (len == db_page_size() + kWalFrameHeaderSize) return take(wal_frame_arena(), len);
  return take_page(len);
}

}  // namespace vantu::core::storage::pager
