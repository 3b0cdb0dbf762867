// One cached database page (`Page`, shared through `PageRef`) and the accessors of its B-tree
// content (`PageInner`).
//
// Invariants:
//   1. A page's number changes only when the page object is taken for another page by its one
//      holder (`reuse_as`, for an object the cache dropped); page 1's B-tree area starts at byte
//      100, every other page's at byte 0. Positions given to the B-tree-area accessors are relative to that
//      start; the `_no_offset` forms and every offset stored in the page are absolute.
//   2. Flags are atomic bit operations on one word: locked 2 (a read is in flight), dirty 8,
//      loaded 16 (the buffer holds the page's content), spilled 32, header checked 64 (page 1's
//      header passed the pager's checks since its content was last loaded). A page whose read
//      failed is never left loaded; every load clears header checked.
//   3. `wal_tag` is all ones for none, all ones minus one while a commit writes the page, else the
//      checkpoint epoch in the high 20 bits and the frame number in the low 44.
//   4. Offsets read from the page (cell pointers, free blocks, cell contents) are checked against the
//      buffer: damage is Corrupt, never a read outside the buffer. Positions handed in by callers
//      are caller invariants (fatal when out of range).
//   5. `dirty_set_id` names a dirty set that holds the page's number, or is 0; clearing the dirty
//      flag resets it.
//   6. A free space remembered beside the buffer equals what measuring the page's B-tree area would
//      give: a new buffer, a load and every write through `as_ptr` (the write accessors included)
//      forget it; the B-tree cell operations set it after their writes.
// Ownership: the last PageRef holder frees the page; the buffer is shared with I/O in flight.
// Thread-safety: flags, pin count and WAL tag are atomics; the buffer and content are written only
// by the page's one user at a time (the reader that holds it locked, or the connection that owns
// the write transaction).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/assert.hpp"
#include "engine/error.hpp"
#include "engine/io/buffer.hpp"
#include "engine/storage/sqlite3_ondisk/btree_cell.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"

namespace vantu::core::storage::pager {

using sqlite3_ondisk::BTreeCell;
using sqlite3_ondisk::PageType;

inline constexpr uint64_t PAGE_LOCKED = 2;
inline constexpr uint64_t PAGE_DIRTY = 8;
inline constexpr uint64_t PAGE_LOADED = 16;
inline constexpr uint64_t PAGE_SPILLED = 32;
inline constexpr uint64_t PAGE_HEADER_CHECKED = 64;

inline constexpr uint64_t kWalTagNone = ~uint64_t{0};
inline constexpr uint64_t kWalTagWritePending = ~uint64_t{0} - 1;
inline constexpr unsigned kWalTagFrameBits = 44;

inline uint64_t make_wal_tag(uint64_t epoch, uint64_t frame) {
  return epoch << kWalTagFrameBits | (frame & ((uint64_t{1} << kWalTagFrameBits) - 1));
}

// A cell kept beside a page while it does not fit (insert and balance).
struct OverflowCell {
  size_t index;
  std::vector<uint8_t> payload;
};

// The shared buffer of a page, with the address and length of its bytes kept beside the handle:
// a page read goes from the page straight to its bytes, without a stop at the buffer object (one
// cache miss less on every page a descent reaches). A buffer's bytes never move while it lives.
class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(std::shared_ptr<Buffer> b) { assign(std::move(b)); }  // NOLINT: assigned like the handle
  PageBuffer& operator=(std::shared_ptr<Buffer> b) {
    assign(std::move(b));
    return *this;
  }
  // A copy starts without a remembered free space: the two may be written apart.
  PageBuffer(const PageBuffer& o) { assign(o.ptr_); }
  PageBuffer& operator=(const PageBuffer& o) {
    if (this != &o) assign(o.ptr_);
    return *this;
  }
  PageBuffer(PageBuffer&& o) noexcept : PageBuffer(static_cast<const PageBuffer&>(o)) { o.reset(); }
  PageBuffer& operator=(PageBuffer&& o) noexcept {
    if (this != &o) {
      *this = static_cast<const PageBuffer&>(o);
      o.reset();
    }
    return *this;
  }
  void reset() {
    ptr_.reset();
    forget_bytes();
  }
  // Hands the handle out and leaves this one empty, without a count update on the way.
  std::shared_ptr<Buffer> take() {
    std::shared_ptr<Buffer> out = std::move(ptr_);
    forget_bytes();
    return out;
  }

  Buffer* get() const { return ptr_.get(); }
  Buffer* operator->() const { return ptr_.get(); }
  Buffer& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  operator const std::shared_ptr<Buffer>&() const { return ptr_; }  // NOLINT: handed on as the handle
  const std::shared_ptr<Buffer>& shared() const { return ptr_; }
  friend bool operator==(const PageBuffer& a, std::nullptr_t) { return a.ptr_ == nullptr; }
  friend bool operator==(const PageBuffer& a, const std::shared_ptr<Buffer>& b) { return a.ptr_ == b; }

  uint8_t* data() const { return data_; }
  size_t size() const { return len_; }
  bool writable() const { return writable_; }

  // The B-tree free space of the page these bytes hold, as the cell operations last left it for
  // `usable` bytes of usable space; nothing when not known. A new buffer, a copy of the handle and
  // every write through the page's mutable view forget it: only the cell operations, which know
  // what their writes did, set it again.
  std::optional<size_t> known_free_space(size_t usable) const {
    if (free_space_ < 0 || size_t(free_usable_) + 1 != usable) return std::nullopt;
    return size_t(free_space_);
  }
  void remember_free_space(size_t free, size_t usable) const {
    VANTU_ASSERT(usable >= 1 && usable <= 65536 && free <= usable, "free space {} of {} usable bytes", free, usable);
    free_space_ = int32_t(free);
    free_usable_ = uint16_t(usable - 1);
  }
  void forget_free_space() const { free_space_ = -1; }

 private:
  // The view of an empty handle.
  void forget_bytes() {
    data_ = nullptr;
    len_ = 0;
    writable_ = false;
    free_space_ = -1;
  }
  void assign(std::shared_ptr<Buffer> b) {
    ptr_ = std::move(b);
    data_ = ptr_ ? const_cast<uint8_t*>(ptr_->as_ptr()) : nullptr;
    len_ = ptr_ ? ptr_->len() : 0;
    writable_ = ptr_ && ptr_->kind() != Buffer::Kind::Shared;
    free_space_ = -1;
  }
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  bool writable_ = false;
  mutable uint16_t free_usable_ = 0;  // the usable space the remembered free space is for, minus one
  mutable int32_t free_space_ = -1;   // -1: not known
  std::shared_ptr<Buffer> ptr_;
};

// The content of a page: its number and its buffer, with the B-tree layout accessors.
struct PageInner {
  // 100 on page 1, else 0: kept beside the number (set with it) since every accessor adds it.
  // First, with the bytes' address and length after the number: a cache hit reads the three.
  size_t area_start = 0;
  size_t id = 0;
  PageBuffer buffer;

  size_t offset() const { return area_start; }
  // The bytes for writing: the remembered free space is forgotten, as the caller may change it.
  std::span<uint8_t> as_ptr() const {
    VANTU_ASSERT(buffer != nullptr, "buffer not loaded");
    VANTU_ASSERT(buffer.writable(), "Buffer::Shared is immutable");
    buffer.forget_free_space();
    return {buffer.data(), buffer.size()};
  }
  std::span<const uint8_t> bytes() const {
    VANTU_ASSERT(buffer != nullptr, "buffer not loaded");
    return {buffer.data(), buffer.size()};
  }

  // Byte accessors, inline: the B-tree reads page bytes at every step.
  uint8_t read_u8(size_t pos) const {
    auto b = bytes();
    size_t at = offset() + pos;
    VANTU_ASSERT(at < b.size(), "read_u8 position {} outside page of {} bytes", at, b.size());
    return b[at];
  }
  uint16_t read_u16(size_t pos) const {
    auto b = bytes();
    size_t at = offset() + pos;
    VANTU_ASSERT(at + 2 <= b.size(), "read_u16 position {} outside page of {} bytes", at, b.size());
    return uint16_t(b[at] << 8 | b[at + 1]);
  }
  uint32_t read_u32_no_offset(size_t pos) const {
    auto b = bytes();
    VANTU_ASSERT(pos + 4 <= b.size(), "read_u32 position {} outside page of {} bytes", pos, b.size());
    return uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 | uint32_t(b[pos + 2]) << 8 | b[pos + 3];
  }
  void write_u8(size_t pos, uint8_t value) {
    auto b = as_ptr();
    size_t at = offset() + pos;
    VANTU_ASSERT(at < b.size(), "write_u8(pos={}, value={}) outside page", pos, value);
    b[at] = value;
  }
  void write_u16(size_t pos, uint16_t value) { write_u16_no_offset(offset() + pos, value); }
  void write_u32(size_t pos, uint32_t value) { write_u32_no_offset(offset() + pos, value); }
  void write_u16_no_offset(size_t pos, uint16_t value) {
    auto b = as_ptr();
    VANTU_ASSERT(pos + 2 <= b.size(), "write_u16_no_offset(pos={}, value={}) outside page", pos, value);
    b[pos] = uint8_t(value >> 8);
    b[pos + 1] = uint8_t(value);
  }
  void write_u32_no_offset(size_t pos, uint32_t value) {
    auto b = as_ptr();
    VANTU_ASSERT(pos + 4 <= b.size(), "write_u32_no_offset(pos={}, value={}) outside page", pos, value);
    b[pos] = uint8_t(value >> 24);
    b[pos + 1] = uint8_t(value >> 16);
    b[pos + 2] = uint8_t(value >> 8);
    b[pos + 3] = uint8_t(value);
  }

  // The page's type from its first byte; Corrupt for a byte that names none.
  Result<PageType> page_type() const {
    const uint8_t t = read_u8(0);
    if (t == uint8_t(PageType::IndexInterior) || t == uint8_t(PageType::TableInterior) ||
        t == uint8_t(PageType::IndexLeaf) || t == uint8_t(PageType::TableLeaf)) [[likely]]
      return PageType(t);
    return page_type_checked();
  }
  // The general reader behind page_type(), which reports a bad byte.
  Result<PageType> page_type_checked() const;
  bool is_leaf() const { return read_u8(0) > 5; }
  size_t header_size() const { return read_u8(0) < 6 ? 12 : 8; }
  uint16_t first_freeblock() const { return read_u16(1); }
  uint16_t cell_count() const { return read_u16(3); }
  uint32_t cell_content_area() const {
    uint16_t v = read_u16(5);
    return v == 0 ? 65536 : v;
  }
  uint8_t num_frag_free_bytes() const { return read_u8(7); }
  // The right-most child of an interior page; nothing on a leaf; Corrupt for an unknown type.
  Result<std::optional<uint32_t>> rightmost_pointer() const;
  void write_rightmost_ptr(uint32_t pgno) { write_u32(8, pgno); }
  size_t cell_pointer_array_size() const { return 2 * size_t(cell_count()); }
  std::pair<size_t, size_t> cell_pointer_array_offset_and_size() const {
    return {offset() + header_size(), cell_pointer_array_size()};
  }
  // (next free block, size) of the free block at absolute `pos`; Corrupt when it runs off the page.
  Result<std::pair<uint16_t, uint16_t>> read_freeblock(size_t pos) const;

  // The absolute offset of cell `idx` from the pointer array; Corrupt when the pointer lies outside
  // the buffer.
  Result<size_t> cell_get_raw_start_offset(size_t idx) const;
  // Decodes cell `idx` (below the cell count: a caller invariant).
  Result<BTreeCell> cell_get(size_t idx, size_t usable_size) const;
  // (start, length) of cell `idx`'s bytes.
  Result<std::pair<size_t, size_t>> cell_get_raw_region(size_t idx, size_t usable_size) const;
  // The rowid of table leaf cell `idx`, decoded in place (the leaf search reads one per probe).
  Result<int64_t> cell_table_leaf_read_rowid(size_t idx) const {
    const auto b = bytes();
    const size_t ptr = offset() + header_size() + 2 * idx;
    if (ptr + 2 <= b.size()) [[likely]] {
      const size_t pos = size_t(b[ptr]) << 8 | b[ptr + 1];
      if (pos < b.size()) [[likely]] {
        uint64_t v = 0;
        const size_t avail = b.size() - pos;
        const size_t k = vantu::core::read_varint_raw(b.data() + pos, avail, &v);
        if (k != 0 && vantu::core::read_varint_raw(b.data() + pos + k, avail - k, &v) != 0) [[likely]]
          return int64_t(v);
      }
    }
    return cell_table_leaf_read_rowid_checked(idx);
  }
  // The same through the general cell reader, which reports damage as Corrupt.
  Result<int64_t> cell_table_leaf_read_rowid_checked(size_t idx) const;
};

class Page {
 public:
  explicit Page(int64_t id) {
    VANTU_ASSERT(id >= 0, "id >= 0");
    inner_.id = size_t(id);
    inner_.area_start = id == 1 ? 100 : 0;
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  // Makes this object page `id`, in the state of a new one (unloaded, no buffer, no flags). Only its
  // one holder may do this: nothing else may reach the object (no other PageRef, no pin).
  [[gnu::always_inline]] void reuse_as(int64_t id) {
    renumber(id, 0);
    if (inner_.buffer) inner_.buffer.reset();
  }
  // As reuse_as, but the object keeps its buffer (the bytes of the page it was, its remembered
  // free space forgotten) and is left locked: the state of a page whose read into those bytes is
  // in flight. The page cache makes an evicted entry's page so when a read takes the entry over.
  [[gnu::always_inline]] void reuse_for_read(int64_t id) {
    renumber(id, PAGE_LOCKED);
    inner_.buffer.forget_free_space();
  }

  size_t get_id() const { return inner_.id; }
  PageInner& get() { return inner_; }
  const PageInner& get() const { return inner_; }
  // The page's content view; the buffer must be present.
  PageInner& get_contents() {
    VANTU_ASSERT(inner_.buffer != nullptr, "buffer not loaded");
    return inner_;
  }

  bool is_locked() const { return (flags_.load(std::memory_order_acquire) & PAGE_LOCKED) != 0; }
  void set_locked() { flags_.fetch_or(PAGE_LOCKED, std::memory_order_acq_rel); }
  void clear_locked() { flags_.fetch_and(~PAGE_LOCKED, std::memory_order_acq_rel); }
  bool is_dirty() const { return (flags_.load(std::memory_order_acquire) & PAGE_DIRTY) != 0; }
  void set_dirty() {
    wal_tag_.store(kWalTagNone, std::memory_order_release);
    flags_.fetch_and(~PAGE_SPILLED, std::memory_order_acq_rel);
    flags_.fetch_or(PAGE_DIRTY, std::memory_order_acq_rel);
  }
  void clear_dirty() {
    flags_.fetch_and(~PAGE_DIRTY, std::memory_order_acq_rel);
    wal_tag_.store(kWalTagNone, std::memory_order_release);
    dirty_set_id_.store(0, std::memory_order_relaxed);
  }
  // The identity of the pager dirty set this page was last added to (0 for none): a pager skips the
  // set for a page already dirty in its current set. Identities are never reused.
  uint64_t dirty_set_id() const { return dirty_set_id_.load(std::memory_order_relaxed); }
  void set_dirty_set_id(uint64_t id) { dirty_set_id_.store(id, std::memory_order_relaxed); }
  // The identity of the savepoint that needs nothing more kept of this page (its image from when
  // the savepoint opened is in the sub-journal, or the page is past the savepoint's database size),
  // or 0: a pager writing the page again under that savepoint skips the sub-journal. Savepoint
  // identities are never reused.
  uint64_t journaled_for() const { return journaled_for_.load(std::memory_order_relaxed); }
  void set_journaled_for(uint64_t id) { journaled_for_.store(id, std::memory_order_relaxed); }
  bool is_loaded() const { return (flags_.load(std::memory_order_acquire) & PAGE_LOADED) != 0; }
  void set_loaded() {
    inner_.buffer.forget_free_space();
    flags_.fetch_and(~PAGE_HEADER_CHECKED, std::memory_order_acq_rel);
    flags_.fetch_or(PAGE_LOADED, std::memory_order_acq_rel);
  }
  void clear_loaded() {
    inner_.buffer.forget_free_space();
    flags_.fetch_and(~(PAGE_LOADED | PAGE_HEADER_CHECKED), std::memory_order_acq_rel);
  }
  // Page 1 only: its header passed the pager's checks since it was loaded.
  bool is_header_checked() const {
    return (flags_.load(std::memory_order_acquire) & (PAGE_LOADED | PAGE_HEADER_CHECKED)) ==
           (PAGE_LOADED | PAGE_HEADER_CHECKED);
  }
  void set_header_checked() { flags_.fetch_or(PAGE_HEADER_CHECKED, std::memory_order_acq_rel); }
  bool is_spilled() const { return (flags_.load(std::memory_order_acquire) & PAGE_SPILLED) != 0; }
  void set_spilled() { flags_.fetch_or(PAGE_SPILLED, std::memory_order_acq_rel); }
  uint64_t flags() const { return flags_.load(std::memory_order_acquire); }
  // In one atomic step: clear locked and set loaded (the end of a successful read).
  void finish_load() {
    inner_.buffer.forget_free_space();
    uint64_t f = flags_.load(std::memory_order_acquire);
    while (!flags_.compare_exchange_weak(f, (f | PAGE_LOADED) & ~(PAGE_LOCKED | PAGE_HEADER_CHECKED),
                                         std::memory_order_acq_rel)) {
    }
  }

  uint64_t wal_tag() const { return wal_tag_.load(std::memory_order_acquire); }
  void set_wal_tag(uint64_t tag) { wal_tag_.store(tag, std::memory_order_release); }
  void clear_wal_tag() { set_wal_tag(kWalTagNone); }
  void set_write_pending() { set_wal_tag(kWalTagWritePending); }
  bool has_wal_tag() const {
    uint64_t t = wal_tag();
    return t != kWalTagNone && t != kWalTagWritePending;
  }

  void pin() { pin_count_.fetch_add(1, std::memory_order_acq_rel); }
  // Decrements the pin count; unpinning an unpinned page is a fatal error. Inline: every level a
  // descent leaves unpins its page. One atomic decrement, whose count before tells an unpinned page.
  void unpin() {
    if (pin_count_.fetch_sub(1, std::memory_order_acq_rel) == 0) [[unlikely]]
      unpin_unpinned();
  }
  // Decrements unless already zero (the drop of a PinGuard). Inline, with one compare-and-swap;
  // a swap that a concurrent change of the count made fail is retried out of line.
  void unpin_if_pinned() {
    uint32_t n = pin_count_.load(std::memory_order_acquire);
    if (n != 0 && !pin_count_.compare_exchange_strong(n, n - 1, std::memory_order_acq_rel)) [[unlikely]]
      unpin_if_pinned_retry(n);
  }
  bool is_pinned() const { return pin_count_.load(std::memory_order_acquire) > 0; }
  size_t pin_count() const { return pin_count_.load(std::memory_order_acquire); }

  // The reference value (0 to 3) of the page cache entry that holds this page, which the CLOCK
  // sweep lowers and a hit raises: kept in the page object, which a hit and the sweep read anyway,
  // rather than in the entry. Written only by that cache, under its lock; 0 for a new object.
  uint8_t cache_ref() const { return cache_ref_; }
  void set_cache_ref(uint8_t v) { cache_ref_ = v; }

  std::string debug_string() const;

 private:
  // unpin's failure: a fatal error.
  [[noreturn, gnu::cold, gnu::noinline]] void unpin_unpinned() const;
  // unpin_if_pinned's loop after a failed swap, from the count `n` that swap read.
  [[gnu::noinline]] void unpin_if_pinned_retry(uint32_t n);
  // reuse_as's steps but for the buffer: page `id` with flags `flags` and nothing else of before.
  [[gnu::always_inline]] void renumber(int64_t id, uint64_t flags) {
    VANTU_ASSERT(id >= 0, "id >= 0");
    VANTU_ASSERT(pin_count_.load(std::memory_order_relaxed) == 0, "reusing pinned page {}", inner_.id);
    flags_.store(flags, std::memory_order_relaxed);
    wal_tag_.store(kWalTagNone, std::memory_order_relaxed);
    dirty_set_id_.store(0, std::memory_order_relaxed);
    journaled_for_.store(0, std::memory_order_relaxed);
    inner_.id = size_t(id);
    inner_.area_start = id == 1 ? 100 : 0;
    if (!overflow_cells.empty()) overflow_cells.clear();
  }

  // What every step of a descent and a cache hit read (flags, pins, the reference value, the bytes'
  // address and length) comes first: make_page puts the object right after the shared handle's
  // counts at the start of a cache line, so these share the counts' line.
  std::atomic<uint64_t> flags_{0};
  std::atomic<uint32_t> pin_count_{0};
  uint8_t cache_ref_ = 0;
  PageInner inner_;
  std::atomic<uint64_t> wal_tag_{kWalTagNone};
  std::atomic<uint64_t> dirty_set_id_{0};
  std::atomic<uint64_t> journaled_for_{0};

 public:
  std::vector<OverflowCell> overflow_cells;
};

using PageRef = std::shared_ptr<Page>;

// Allocates on a cache-line boundary, so that a shared handle's counts and the first fields of the
// object made after them share one line.
template <class T>
struct LineAlignedAllocator {
  using value_type = T;
  static constexpr std::align_val_t kLine{64};
  LineAlignedAllocator() = default;
  template <class U>
  LineAlignedAllocator(const LineAlignedAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kLine)); }
  void deallocate(T* p, size_t n) noexcept { ::operator delete(p, n * sizeof(T), kLine); }
  template <class U>
  bool operator==(const LineAlignedAllocator<U>&) const noexcept {
    return true;
  }
};

inline PageRef make_page(int64_t id) { return std::allocate_shared<Page>(LineAlignedAllocator<Page>(), id); }

// Keeps one page pinned while it lives.
class PinGuard {
 public:
  explicit PinGuard(PageRef page) : page_(std::move(page)) { page_->pin(); }
  PinGuard(PinGuard&& o) noexcept : page_(std::move(o.page_)) {}
  PinGuard& operator=(PinGuard&& o) noexcept {
    if (this != &o) {
      release();
      page_ = std::move(o.page_);
    }
    return *this;
  }
  PinGuard(const PinGuard&) = delete;
  PinGuard& operator=(const PinGuard&) = delete;
  ~PinGuard() { release(); }
  const PageRef& page() const { return page_; }
  std::string debug_string() const;

 private:
  void release() {
    if (page_) page_->unpin_if_pinned();
    page_.reset();
  }
  PageRef page_;
};

}  // namespace vantu::core::storage::pager
