// Page cache of one pager: a bounded map from page number to cached page, with CLOCK replacement
// over a ring of entries, and the spill test that names dirty pages to write early.
//
// Invariants:
//   1. A page that is locked, pinned, held by anyone besides the cache, page 1, or dirty and not
//      spilled is never evicted; `_delete` refuses locked, dirty and pinned pages.
//   2. The cache never holds two entries with the same number; `clock_hand` is null exactly when the
//      cache is empty.
//   3. `evictable_count` counts entries whose page is not page 1 and is clean or spilled (an upper
//      bound of what can be dropped); it never goes below 0.
//   4. A page removed by eviction or a cleaning delete is left unloaded and without a buffer.
//   5. The cache performs no I/O.
//   6. The spare buffer, when there is one, is page-sized and held by the cache alone: the buffer
//      of the last page evicted, kept for the next page read instead of going back to the pool.
//   7. The spare page, when there is one, is the object of a page the cache dropped while holding
//      it alone, unloaded and without a buffer, kept for the next page read to take as its own
//      object; at most one is kept, so dropped pages' memory stays bounded.
// Owned by one connection's pager behind its reader/writer lock; every operation except
// needs_spill needs the write lock (check_spill too: it lowers the reference values it passes).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/storage/pager/page.hpp"

namespace vantu::core::storage::pager {

inline constexpr size_t kDefaultPageCacheSize = 2000;

using CacheResult = std::expected<void, CacheError>;

struct SpillCheck {
  enum class Kind : uint8_t { NotNeeded, Candidates, NoCandidates };
  Kind kind = Kind::NotNeeded;
  std::vector<PinGuard> candidates;  // ascending page numbers
};

class PageCache {
 public:
  explicit PageCache(size_t capacity = kDefaultPageCacheSize);
  ~PageCache();
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;
  // Entries live on the heap, so their links stay valid in the moved-to cache.
  PageCache(PageCache&& o) noexcept
      : map_(std::move(o.map_)),
        spare_entries_(std::move(o.spare_entries_)),
        spare_buffer_(std::move(o.spare_buffer_)),
        spare_page_(std::move(o.spare_page_)),
        head_(std::exchange(o.head_, nullptr)),
        tail_(std::exchange(o.tail_, nullptr)),
        clock_hand_(std::exchange(o.clock_hand_, nullptr)),
        capacity_(o.capacity_),
        spill_threshold_(o.spill_threshold_),
        evictable_count_(std::exchange(o.evictable_count_, 0)),
        spill_enabled_(o.spill_enabled_) {}

  // The cached page (its reference value raised), or nothing. A stale entry (neither loaded nor
  // locked) is dropped; failing to drop it is the CacheError of that removal.
  Result<PageRef> get(size_t key);
  // The cached page when it is loaded (its reference value raised), else null. Removes nothing: a
  // page whose read is in flight or failed is left to get(). The hit path of a page read, inline.
  // A hit reads the map slot (which holds a handle of the page beside the entry's), the page
  // object's first line (the handle's counts, the flags, the reference value, the bytes' address)
  // and the page's bytes; the entry is left to eviction.
  // The page's head is asked for as well, since the caller searches it next: its header and cell
  // pointer array (where a binary search reads every probe; the search fetches the cells it
  // probes itself), from the lines the slot saw last, before the page object itself is reached,
  // so that the misses on the page object and on its bytes overlap. A stale hint costs only a
  // wasted prefetch.
  PageRef get_loaded(size_t key) {
    EntryMap::Slot* s = map_.find_slot(key);
    if (s == nullptr) return PageRef();
    Page* p = s->page.get();
    __builtin_prefetch(p);
    prefetch_hint(s->hint);
    if (!p->is_loaded()) return PageRef();
    const PageInner& inner = p->get();
    const std::span<const uint8_t> b = inner.bytes();
    const uintptr_t line = uintptr_t(b.data()) & ~uintptr_t(63);
    const size_t at = inner.offset();
    if (line != (s->hint & ~uintptr_t(63))) prefetch_hint(hint_for(b, std::min<size_t>(b.size(), at + 12)));
    // The lines for the next lookup: the header and the cell pointer array as they stand now.
    if (at + 5 <= b.size())
      s->hint = hint_for(b, std::min<size_t>(b.size(), at + 12 + 2 * (size_t(b[at + 3]) << 8 | b[at + 4])));
    if (const uint8_t r = p->cache_ref(); r < 3) p->set_cache_ref(uint8_t(r + 1));
    return s->page;
  }
  CacheResult _insert(size_t key, PageRef page, bool update_in_place, bool ignore_capacity);
  CacheResult insert(size_t key, PageRef page) { return _insert(key, std::move(page), false, false); }
  CacheResult force_insert_page(size_t key, PageRef page);
  CacheResult force_upsert_page(size_t key, PageRef page);
  CacheResult _delete(size_t key, bool clean_page);
  CacheResult delete_page(size_t key) { return _delete(key, true); }
  CacheResult evict_one();
  // The spare buffer when it is `len` bytes long (the cache then holds none), else null.
  std::shared_ptr<Buffer> take_spare_buffer(size_t len) {
    if (!spare_buffer_ || spare_buffer_->len() != len) return nullptr;
    return std::move(spare_buffer_);
  }
  // The spare page (the cache then holds none), or null.
  PageRef take_spare_page() { return std::move(spare_page_); }
  // Makes room for `key` (not cached, not page 1) in a full cache by taking the entry the clock
  // picks for eviction for it: when that entry's page object and its buffer (`buffer_len` bytes
  // long) are held by the cache alone, the entry is filed under `key` where a new entry would go,
  // its page made page `key` for a read into the buffer it keeps (Page::reuse_for_read: locked,
  // unloaded) and handed back. When the entry's page or buffer is held elsewhere, it is evicted as
  // evict_one does and nothing comes back; nothing comes back either, with nothing changed, when
  // the cache is not exactly full or has no entry to evict. A read that fails must unlock the page
  // and delete `key` again.
  PageRef reuse_victim_for(size_t key, size_t buffer_len);
  CacheResult clear(bool include_dirty);
  CacheResult truncate(size_t new_size);
  CacheResult delete_clean_pages_after_wal_frame(uint64_t frame);
  // When a spill is needed, up to `max` dirty pages to write, the coldest first (see the sweep in
  // page_cache.cpp), in ascending page order. `counted` says that the caller has just found fewer
  // entries evictable now than needs_spill asks for (needs_spill answered true, or a turn of the
  // clock found none): the test then counts only from the cache's own numbers, not from its
  // entries, since counting them costs a miss on every page.
  SpillCheck check_spill(size_t max, bool counted = false);

  // Sets the capacity after evicting down to it; true when evictions are still pending (nothing
  // changed then).
  bool resize(size_t capacity);

  bool contains(size_t key) const { return map_.contains(key); }
  // The cached page without touching its reference value.
  PageRef peek(size_t key) const;
  size_t len() const { return map_.size(); }
  size_t capacity() const { return capacity_; }
  size_t spill_threshold() const { return spill_threshold_; }
  size_t evictable_count() const { return evictable_count_; }
  void increment_evictable_count() { ++evictable_count_; }
  void decrement_evictable_count() {
    if (evictable_count_ > 0) --evictable_count_;
  }
  bool spill_enabled() const { return spill_enabled_; }
  void set_spill_enabled(bool on) { spill_enabled_ = on; }
  // Reference value of the entry under `key` (tests).
  uint8_t ref_bit(size_t key) const;
  // Chunks of the page-number map held (tests).
  size_t map_chunk_count() const { return map_.chunk_count(); }
  // The lines the next hit on the cached `key` asks for first: the address of the first and
  // their number (tests).
  std::pair<uintptr_t, size_t> hinted_lines(size_t key) const {
    const EntryMap::Slot* s = map_.find_slot(key);
    return s ? std::pair{s->hint & ~uintptr_t(63), size_t(s->hint & 63)} : std::pair<uintptr_t, size_t>{};
  }
  // Page numbers in ring order from the head (tests).
  std::vector<size_t> ring_order() const;
  std::vector<size_t> keys() const;
  // Spill test steps 1 to 4 only: true when a spill is needed.
  bool needs_spill() const;

 private:
  // The entry's reference value is kept in its page (Page::cache_ref).
  struct Entry {
    PageRef page;
    size_t key;
    Entry* next = nullptr;
    Entry* prev = nullptr;
    bool linked = false;
  };
  // Handles of an entry's page the cache holds: the entry's and its map slot's.
  static constexpr long kCacheHandles = 2;

  // A prefetch hint: the address of the first cache line of `b` in the high bits, the number of
  // lines its first `len` bytes cover (at most 63) in the low six.
  static uintptr_t hint_for(std::span<const uint8_t> b, size_t len) {
    const uintptr_t first = uintptr_t(b.data());
    const uintptr_t line = first & ~uintptr_t(63);
    return line | std::min<uintptr_t>(63, (first - line + len + 63) / 64);
  }
  // Asks for the hint's lines through one jump into a run of prefetches, one step a line besides
  // the jump (a loop took four): an interior page's pointer array covers a dozen lines.
  [[gnu::always_inline]] static void prefetch_hint(uintptr_t hint) {
    const auto* line = reinterpret_cast<const char*>(hint & ~uintptr_t(63));
    switch (hint & 63) {
      case 63: __builtin_prefetch(line + 62 * 64); [[fallthrough]];
      case 62: __builtin_prefetch(line + 61 * 64); [[fallthrough]];
      case 61: __builtin_prefetch(line + 60 * 64); [[fallthrough]];
      case 60: __builtin_prefetch(line + 59 * 64); [[fallthrough]];
      case 59: __builtin_prefetch(line + 58 * 64); [[fallthrough]];
      case 58: __builtin_prefetch(line + 57 * 64); [[fallthrough]];
      case 57: __builtin_prefetch(line + 56 * 64); [[fallthrough]];
      case 56: __builtin_prefetch(line + 55 * 64); [[fallthrough]];
      case 55: __builtin_prefetch(line + 54 * 64); [[fallthrough]];
      case 54: __builtin_prefetch(line + 53 * 64); [[fallthrough]];
      case 53: __builtin_prefetch(line + 52 * 64); [[fallthrough]];
      case 52: __builtin_prefetch(line + 51 * 64); [[fallthrough]];
      case 51: __builtin_prefetch(line + 50 * 64); [[fallthrough]];
      case 50: __builtin_prefetch(line + 49 * 64); [[fallthrough]];
      case 49: __builtin_prefetch(line + 48 * 64); [[fallthrough]];
      case 48: __builtin_prefetch(line + 47 * 64); [[fallthrough]];
      case 47: __builtin_prefetch(line + 46 * 64); [[fallthrough]];
      case 46: __builtin_prefetch(line + 45 * 64); [[fallthrough]];
      case 45: __builtin_prefetch(line + 44 * 64); [[fallthrough]];
      case 44: __builtin_prefetch(line + 43 * 64); [[fallthrough]];
      case 43: __builtin_prefetch(line + 42 * 64); [[fallthrough]];
      case 42: __builtin_prefetch(line + 41 * 64); [[fallthrough]];
      case 41: __builtin_prefetch(line + 40 * 64); [[fallthrough]];
      case 40: __builtin_prefetch(line + 39 * 64); [[fallthrough]];
      case 39: __builtin_prefetch(line + 38 * 64); [[fallthrough]];
      case 38: __builtin_prefetch(line + 37 * 64); [[fallthrough]];
      case 37: __builtin_prefetch(line + 36 * 64); [[fallthrough]];
      case 36: __builtin_prefetch(line + 35 * 64); [[fallthrough]];
      case 35: __builtin_prefetch(line + 34 * 64); [[fallthrough]];
      case 34: __builtin_prefetch(line + 33 * 64); [[fallthrough]];
      case 33: __builtin_prefetch(line + 32 * 64); [[fallthrough]];
      case 32: __builtin_prefetch(line + 31 * 64); [[fallthrough]];
      case 31: __builtin_prefetch(line + 30 * 64); [[fallthrough]];
      case 30: __builtin_prefetch(line + 29 * 64); [[fallthrough]];
      case 29: __builtin_prefetch(line + 28 * 64); [[fallthrough]];
      case 28: __builtin_prefetch(line + 27 * 64); [[fallthrough]];
      case 27: __builtin_prefetch(line + 26 * 64); [[fallthrough]];
      case 26: __builtin_prefetch(line + 25 * 64); [[fallthrough]];
      case 25: __builtin_prefetch(line + 24 * 64); [[fallthrough]];
      case 24: __builtin_prefetch(line + 23 * 64); [[fallthrough]];
      case 23: __builtin_prefetch(line + 22 * 64); [[fallthrough]];
      case 22: __builtin_prefetch(line + 21 * 64); [[fallthrough]];
      case 21: __builtin_prefetch(line + 20 * 64); [[fallthrough]];
      case 20: __builtin_prefetch(line + 19 * 64); [[fallthrough]];
      case 19: __builtin_prefetch(line + 18 * 64); [[fallthrough]];
      case 18: __builtin_prefetch(line + 17 * 64); [[fallthrough]];
      case 17: __builtin_prefetch(line + 16 * 64); [[fallthrough]];
      case 16: __builtin_prefetch(line + 15 * 64); [[fallthrough]];
      case 15: __builtin_prefetch(line + 14 * 64); [[fallthrough]];
      case 14: __builtin_prefetch(line + 13 * 64); [[fallthrough]];
      case 13: __builtin_prefetch(line + 12 * 64); [[fallthrough]];
      case 12: __builtin_prefetch(line + 11 * 64); [[fallthrough]];
      case 11: __builtin_prefetch(line + 10 * 64); [[fallthrough]];
      case 10: __builtin_prefetch(line + 9 * 64); [[fallthrough]];
      case 9: __builtin_prefetch(line + 8 * 64); [[fallthrough]];
      case 8: __builtin_prefetch(line + 7 * 64); [[fallthrough]];
      case 7: __builtin_prefetch(line + 6 * 64); [[fallthrough]];
      case 6: __builtin_prefetch(line + 5 * 64); [[fallthrough]];
      case 5: __builtin_prefetch(line + 4 * 64); [[fallthrough]];
      case 4: __builtin_prefetch(line + 3 * 64); [[fallthrough]];
      case 3: __builtin_prefetch(line + 2 * 64); [[fallthrough]];
      case 2: __builtin_prefetch(line + 1 * 64); [[fallthrough]];
      case 1: __builtin_prefetch(line + 0 * 64); [[fallthrough]];
      default: break;
    }
  }
  static bool countable(const Page& p) { return p.get_id() != 1 && (!p.is_dirty() || p.is_spilled()); }
  static bool evictable_now(const Entry& e);
  void link_after(Entry* at, Entry* e);
  void link_tail(Entry* e);
  void unlink(Entry* e);
  Entry* next_in_ring(Entry* e) const { return e->next ? e->next : head_; }
  void advance_hand_past(Entry* e);
  // Spill test steps 1 to 3, from the counts alone: the entries a spill must make room for, 0 when
  // the cache is below its threshold, spilling is off, or the evictable count and the free room
  // cover the excess over the threshold.
  size_t spill_excess() const;
  // The entry eviction takes next, the clock moved on to it (its reference values lowered on the
  // way); null when no entry can be evicted (the hand is then back where it started).
  Entry* clock_victim();
  // Asks for the lines the next evictions will read (see page_cache.cpp); changes nothing.
  void prefetch_next_victims() const;
  void remove_entry(Entry* e, bool clean_page);

  // Page number to entry: a directory of fixed-size chunks indexed by the number's high bits, so
  // a lookup is two array reads; chunks are made when a number in their range is first cached and
  // given back when their last entry goes (one emptied chunk is kept for the next to be made), so
  // a cache that moves over a large file holds about as many chunks as its pages need.
  // Each slot also holds the entry's page, so a lookup reaches the page and the entry side by side
  // instead of the page through the entry.
  class EntryMap {
   public:
    static constexpr size_t kChunkBits = 10;
    static constexpr size_t kChunk = size_t{1} << kChunkBits;
    struct Slot {
      std::unique_ptr<Entry> entry;
      PageRef page;  // a second handle of entry->page, while the entry is present
      // The lines of the page's header and cell pointer array when last looked up (hint_for): a
      // prefetch hint only, never read.
      uintptr_t hint = 0;
    };
    static_assert(sizeof(Slot) == 32, "two slots to a cache line");
    Slot* find_slot(size_t key) {
      const size_t d = key >> kChunkBits;
      if (d >= dir_.size() || !dir_[d]) return nullptr;
      Slot& s = dir_[d][key & (kChunk - 1)];
      return s.entry ? &s : nullptr;
    }
    const Slot* find_slot(size_t key) const { return const_cast<EntryMap*>(this)->find_slot(key); }
    Entry* find(size_t key) const {
      const Slot* s = find_slot(key);
      return s ? s->entry.get() : nullptr;
    }
    bool contains(size_t key) const { return find(key) != nullptr; }
    // Asks for the line of the slot of `key`, when its chunk is there.
    void prefetch_slot(size_t key) const {
      const size_t d = key >> kChunkBits;
      if (d < dir_.size() && dir_[d]) __builtin_prefetch(&dir_[d][key & (kChunk - 1)]);
    }
    void emplace(size_t key, std::unique_ptr<Entry> e);
    // Points the slot of a present entry at the page its entry now holds.
    void refresh_page(size_t key);
    std::unique_ptr<Entry> erase(size_t key);
    // Moves the entry under `from` to `to` (not present), as erase and emplace would.
    void move(size_t from, size_t to);
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear();

    // Chunks held, the spare one included (tests).
    size_t chunk_count() const;

   private:
    std::vector<std::unique_ptr<Slot[]>> dir_;
    std::vector<uint16_t> chunk_sizes_;  // entries in each chunk of dir_
    std::unique_ptr<Slot[]> spare_chunk_;  // emptied, every slot reset
    size_t size_ = 0;
  };
  // An entry for `key`, reusing one a removal gave back.
  std::unique_ptr<Entry> new_entry();

  EntryMap map_;
  std::vector<std::unique_ptr<Entry>> spare_entries_;
  std::shared_ptr<Buffer> spare_buffer_;
  PageRef spare_page_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  Entry* clock_hand_ = nullptr;
  size_t capacity_;
  size_t spill_threshold_;
  size_t evictable_count_ = 0;
  bool spill_enabled_ = true;
};

// The size past which a cache with too few evictable entries asks for a spill: 99% of the capacity.
// The written pages it keeps until they are dropped are the room a spill makes, and the ones the
// statements change again meanwhile are written again at the next spill: a few dozen are enough
// room, and a load that goes back to its index leaves at random rewrites far fewer of them than
// with a tenth of the cache waiting.
inline size_t spill_threshold_for(size_t capacity) { return std::max<size_t>(1, capacity * 99 / 100); }

}  // namespace vantu::core::storage::pager
