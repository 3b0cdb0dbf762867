// CLOCK page cache (see page_cache.hpp).
#include "engine/storage/pager/page_cache.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "engine/assert.hpp"

namespace vantu::core::storage::pager {

PageCache::PageCache(size_t capacity) : capacity_(capacity), spill_threshold_(spill_threshold_for(capacity)) {}

PageCache::~PageCache() = default;

// Inlined into the clock sweep, which asks it of every entry it passes (about three per eviction
// in a scan).
[[gnu::always_inline]] inline bool PageCache::evictable_now(const Entry& e) {
  const Page& p = *e.page;
  // One read of the flags answers dirty, spilled and locked together: the clock sweep asks this of
  // every entry it passes, and a cache full of dirty pages is passed over entry after entry.
  const uint64_t f = p.flags();
  if ((f & (PAGE_DIRTY | PAGE_SPILLED)) == PAGE_DIRTY || (f & PAGE_LOCKED) != 0) return false;
  return !p.is_pinned() && e.page.use_count() == kCacheHandles && p.get_id() != 1;
}

void PageCache::link_after(Entry* at, Entry* e) {
  VANTU_ASSERT(!e->linked, "entry already linked");
  e->prev = at;
  e->next = at->next;
  if (at->next) at->next->prev = e;
  else tail_ = e;
  at->next = e;
  e->linked = true;
}

void PageCache::link_tail(Entry* e) {
  VANTU_ASSERT(!e->linked, "entry already linked");
  e->prev = tail_;
  e->next = nullptr;
  if (tail_) tail_->next = e;
  else head_ = e;
  tail_ = e;
  e->linked = true;
}

void PageCache::unlink(Entry* e) {
  if (!e->linked) return;
  if (e->prev) e->prev->next = e->next;
  else head_ = e->next;
  if (e->next) e->next->prev = e->prev;
  else tail_ = e->prev;
  e->next = e->prev = nullptr;
  e->linked = false;
}

void PageCache::advance_hand_past(Entry* e) {
  if (clock_hand_ != e) return;
  Entry* n = next_in_ring(e);
  clock_hand_ = n == e ? nullptr : n;
}

// Removes an entry already checked for removal.
void PageCache::EntryMap::emplace(size_t key, std::unique_ptr<Entry> e) {
  const size_t d = key >> kChunkBits;
  if (d >= dir_.size()) {
    dir_.resize(d + 1);
    chunk_sizes_.resize(d + 1, 0);
  }
  if (!dir_[d]) dir_[d] = spare_chunk_ ? std::move(spare_chunk_) : std::make_unique<Slot[]>(kChunk);
  Slot& slot = dir_[d][key & (kChunk - 1)];
  VANTU_ASSERT(!slot.entry, "page cache entry {} exists", key);
  slot.page = e->page;
  slot.entry = std::move(e);
  ++chunk_sizes_[d];
  ++size_;
}

void PageCache::EntryMap::refresh_page(size_t key) {
  const size_t d = key >> kChunkBits;
  VANTU_ASSERT(d < dir_.size() && dir_[d] && dir_[d][key & (kChunk - 1)].entry, "page cache entry {} missing", key);
  Slot& slot = dir_[d][key & (kChunk - 1)];
  slot.page = slot.entry->page;
}

std::unique_ptr<PageCache::Entry> PageCache::EntryMap::erase(size_t key) {
  const size_t d = key >> kChunkBits;
  VANTU_ASSERT(d < dir_.size() && dir_[d], "page cache entry {} missing", key);
  Slot& slot = dir_[d][key & (kChunk - 1)];
  std::unique_ptr<Entry> e = std::move(slot.entry);
  slot.page.reset();
  slot.hint = 0;
  VANTU_ASSERT(e != nullptr, "page cache entry {} missing", key);
  --size_;
  if (--chunk_sizes_[d] == 0) {
    // Every slot of the chunk is reset now: it can serve any range as it is.
    if (!spare_chunk_) spare_chunk_ = std::move(dir_[d]);
    dir_[d].reset();
    while (!dir_.empty() && !dir_.back()) {
      dir_.pop_back();
      chunk_sizes_.pop_back();
    }
  }
  return e;
}

// Inlined into reuse_victim_for, its one caller, which calls it at every page read that takes over
// an evicted entry.
[[gnu::always_inline]] inline void PageCache::EntryMap::move(size_t from, size_t to) {
  const size_t df = from >> kChunkBits, dt = to >> kChunkBits;
  VANTU_ASSERT(df < dir_.size() && dir_[df] && dir_[df][from & (kChunk - 1)].entry, "page cache entry {} missing", from);
  Slot& src = dir_[df][from & (kChunk - 1)];
  // The usual case in a scan: the source chunk keeps other entries and the target's chunk is there,
  // so no chunk is given back or made and the directory keeps its length; the slots and the two
  // counts change as below.
  if (chunk_sizes_[df] > 1 && dt < dir_.size() && dir_[dt]) {
    Slot& dst = dir_[dt][to & (kChunk - 1)];
    VANTU_ASSERT(!dst.entry, "page cache entry {} exists", to);
    // Swaps into the empty target: no release of what it held.
    dst.entry.swap(src.entry);
    dst.page.swap(src.page);
    src.hint = 0;
    --chunk_sizes_[df];
    ++chunk_sizes_[dt];
    return;
  }
  // The source chunk is given back (when emptied) before the target's is made, so that the target
  // takes it as erase and emplace would.
  std::unique_ptr<Entry> e = std::move(src.entry);
  PageRef page = std::move(src.page);
  src.hint = 0;
  if (--chunk_sizes_[df] == 0) {
    if (!spare_chunk_) spare_chunk_ = std::move(dir_[df]);
    dir_[df].reset();
    while (!dir_.empty() && !dir_.back()) {
      dir_.pop_back();
      chunk_sizes_.pop_back();
    }
  }
  if (dt >= dir_.size()) {
    dir_.resize(dt + 1);
    chunk_sizes_.resize(dt + 1, 0);
  }
  if (!dir_[dt]) dir_[dt] = spare_chunk_ ? std::move(spare_chunk_) : std::make_unique<Slot[]>(kChunk);
  Slot& dst = dir_[dt][to & (kChunk - 1)];
  VANTU_ASSERT(!dst.entry, "page cache entry {} exists", to);
  dst.entry = std::move(e);
  dst.page = std::move(page);
  ++chunk_sizes_[dt];
}

void PageCache::EntryMap::clear() {
  dir_.clear();
  chunk_sizes_.clear();
  spare_chunk_.reset();
  size_ = 0;
}

size_t PageCache::EntryMap::chunk_count() const {
  size_t n = spare_chunk_ ? 1 : 0;
  for (const auto& c : dir_) n += c ? 1 : 0;
  return n;
}

std::unique_ptr<PageCache::Entry> PageCache::new_entry() {
  if (spare_entries_.empty()) return std::make_unique<Entry>();
  std::unique_ptr<Entry> e = std::move(spare_entries_.back());
  spare_entries_.pop_back();
  *e = Entry{};
  return e;
}

void PageCache::remove_entry(Entry* e, bool clean_page) {
  const size_t key = e->key;
  bool was_countable = e->page->get_id() != 1;
  if (clean_page) {
    e->page->clear_loaded();
    // A buffer nobody else holds (no write in flight, no copy of the handle) is kept for the next
    // read rather than given back to the pool.
    // The count is read relaxed: the fence orders the next read's writes into the bytes after
    // whatever the last other holder (a write completed on another thread) did with them.
    std::shared_ptr<Buffer> b = e->page->get().buffer.take();
    if (b && b.use_count() == 1 && b->kind() != Buffer::Kind::Shared) {
      std::atomic_thread_fence(std::memory_order_acquire);
      spare_buffer_ = std::move(b);
    }
  }
  advance_hand_past(e);
  unlink(e);
  std::unique_ptr<Entry> gone = map_.erase(key);
  // A cleaned page object that nobody else holds is kept for the next read instead of being freed
  // (ordered after its last other holder's use, as the buffer above).
  if (clean_page && gone->page.use_count() == 1 && !gone->page->is_pinned() && !gone->page->is_locked()) {
    std::atomic_thread_fence(std::memory_order_acquire);
    spare_page_ = std::move(gone->page);
  } else {
    gone->page.reset();
  }
  if (spare_entries_.size() < 1024) spare_entries_.push_back(std::move(gone));
  if (was_countable) decrement_evictable_count();
}

Result<PageRef> PageCache::get(size_t key) {
  const EntryMap::Slot* slot = map_.find_slot(key);
  if (slot == nullptr) return PageRef();
  Page& p = *slot->page;
  if (p.is_loaded() || p.is_locked()) {
    p.set_cache_ref(uint8_t(std::min(p.cache_ref() + 1, 3)));
    return slot->page;
  }
  // A stale entry: its read failed or it was cleaned elsewhere.
  auto r = _delete(key, true);
  if (!r.has_value()) return make_error(NerthError::CacheError(r.error()));
  return PageRef();
}

PageRef PageCache::peek(size_t key) const {
  Entry* e = map_.find(key);
  return e == nullptr ? PageRef() : e->page;
}

CacheResult PageCache::_insert(size_t key, PageRef page, bool update_in_place, bool ignore_capacity) {
  if (Entry* e = map_.find(key)) {
    PageRef& old = e->page;
    if (old->is_loaded() || old->is_locked()) {
      const uint8_t ref = uint8_t(std::min(old->cache_ref() + 1, 3));
      old->set_cache_ref(ref);
      if (update_in_place) {
        page->set_cache_ref(ref);  // the entry's value goes with it to its new page
        bool was = countable(*old), now = countable(*page);
        if (now && !was) ++evictable_count_;
        if (was && !now) decrement_evictable_count();
        e->page = std::move(page);
        map_.refresh_page(key);
        return {};
      }
      VANTU_ASSERT(old.get() == page.get(), "Attempted to insert different page with same key: PageCacheKey({})", key);
      return std::unexpected(CacheError(CacheError::KeyExists{}));
    }
    auto r = _delete(key, true);
    if (!r.has_value()) return std::unexpected(r.error());
  }
  if (!ignore_capacity) {
    if (capacity_ == 0) return std::unexpected(CacheError(CacheError::Full{}));
    while (map_.size() >= capacity_) {
      auto r = evict_one();
      if (!r.has_value()) return std::unexpected(r.error());
    }
  }
  bool is_countable = countable(*page);
  page->set_cache_ref(0);
  auto entry = new_entry();
  entry->page = std::move(page);
  entry->key = key;
  // A new entry goes just behind the hand, where the sweep reaches it last: a page just read gets
  // a whole turn of the ring to be used again before it can be evicted. (Put just ahead of the
  // hand, it would be the next victim whenever the entry at the hand had been used, and a working
  // set a little larger than the cache would miss on about every other read.)
  Entry* e = entry.get();
  if (!clock_hand_) {
    link_tail(e);
    clock_hand_ = e;
  } else if (clock_hand_->prev) {
    link_after(clock_hand_->prev, e);
  } else {
    link_tail(e);  // the ring turns from the tail to the head, where the hand is
  }
  map_.emplace(key, std::move(entry));
  if (is_countable) ++evictable_count_;
  return {};
}

CacheResult PageCache::force_insert_page(size_t key, PageRef page) {
  auto r = _insert(key, page, false, false);
  if (r.has_value()) return {};
  if (r.error().is<CacheError::Full>()) return _insert(key, std::move(page), false, true);
  return std::unexpected(r.error());
}

CacheResult PageCache::force_upsert_page(size_t key, PageRef page) {
  auto r = _insert(key, page, true, false);
  if (r.has_value()) return {};
  if (r.error().is<CacheError::Full>()) return _insert(key, std::move(page), true, true);
  return std::unexpected(r.error());
}

CacheResult PageCache::_delete(size_t key, bool clean_page) {
  Entry* e = map_.find(key);
  if (e == nullptr) return {};
  const Page& p = *e->page;
  if (p.is_locked()) return std::unexpected(CacheError(CacheError::Locked{p.get_id()}));
  if (p.is_dirty()) return std::unexpected(CacheError(CacheError::Dirty{p.get_id()}));
  if (p.is_pinned()) return std::unexpected(CacheError(CacheError::Pinned{p.get_id()}));
  remove_entry(e, clean_page);
  return {};
}

// Inlined into its two callers: reuse_victim_for runs it at every page read that takes over an
// evicted entry.
[[gnu::always_inline]] inline PageCache::Entry* PageCache::clock_victim() {
  size_t budget = map_.size() > SIZE_MAX / 4 ? SIZE_MAX : 4 * map_.size();
  VANTU_ASSERT(clock_hand_ != nullptr, "page_cache: clock hand is null during eviction | entries={}", map_.size());
  // A whole turn of the ring without one evictable entry ends the search: the turns left would
  // find none either (the search changes no page's state), and a cache full of dirty pages meets
  // this at every spill, each entry looked at costing a miss on its page. The hand is back where
  // it started, as after the full budget.
  // One count of the steps left to either end is kept (`left`, the nearer of the two), so that an
  // entry passed over costs one decrement and test; the budget is brought up to date from it only
  // at an entry whose value is lowered, where the whole-turn end moves out of reach again.
  size_t left = std::min(budget, map_.size());
  size_t left_at_sync = left;
  Entry* e = clock_hand_;
  Entry* const head = head_;
  for (;;) {
    // A ring mostly of dirty, unspilled pages is passed over here, a run at a time: one read of
    // the flags, one step and one count per entry, the hand kept in a register until the walk
    // stops. The entry that ends the run is looked at in full below.
    for (;;) {
      if ((e->page->flags() & (PAGE_DIRTY | PAGE_SPILLED)) != PAGE_DIRTY) break;
      e = e->next ? e->next : head;
      if (--left == 0) {
        clock_hand_ = e;
        return nullptr;
      }
    }
    if (evictable_now(*e)) {
      Page& p = *e->page;
      if (p.cache_ref() == 0) {
        clock_hand_ = e;
        VANTU_ASSERT(countable(p), "mismatched evictable count state");
        return e;
      }
      p.set_cache_ref(uint8_t(p.cache_ref() - 1));
      budget -= left_at_sync - left;
      left = left_at_sync = budget;
    }
    e = next_in_ring(e);
    if (--left == 0) {
      clock_hand_ = e;
      return nullptr;
    }
  }
}

CacheResult PageCache::evict_one() {
  if (map_.empty()) return std::unexpected(CacheError(CacheError::InternalError{"Cannot evict from empty cache"}));
  Entry* e = clock_victim();
  if (e == nullptr) return std::unexpected(CacheError(CacheError::Full{}));
  remove_entry(e, true);
  return {};
}

PageRef PageCache::reuse_victim_for(size_t key, size_t buffer_len) {
  VANTU_ASSERT(key != 1, "page 1 cannot take an evicted entry");
#ifdef VANTU_EXTRA_CHECKS
  // A lookup at every miss that takes an entry over: the caller has just missed the key.
  VANTU_ASSERT(!map_.contains(key), "page {} cannot take an evicted entry: it is cached", key);
#endif
  if (capacity_ == 0 || map_.size() != capacity_) return nullptr;
  Entry* e = clock_victim();
  if (e == nullptr) return nullptr;
  // The same tests as remove_entry's for keeping the buffer and the page object; the fence orders
  // the read's writes into them after their last other holder's use.
  // The kind and length are read from the handle's copies beside the page (a buffer's bytes never
  // move while it lives), not from the buffer object: one line fewer to wait for.
  const PageBuffer& held = e->page->get().buffer;
  if (!held || held.shared().use_count() != 1 || !held.writable() || held.size() != buffer_len) {
    remove_entry(e, true);
    return nullptr;
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  // Where eviction would leave the hand, and where insertion would put the new entry behind it.
  // The victim is the entry at the hand, so the new entry's place is the victim's own: the hand
  // just moves on past it. Only a victim at the head moves, to the tail (the ring turns from the
  // tail to the head), as an insertion behind a hand at the head would put it.
  VANTU_ASSERT(e == clock_hand_, "page cache victim {} is not at the hand", e->key);
  if (e->prev != nullptr) {
    clock_hand_ = next_in_ring(e);
  } else if (e->next != nullptr) {
    clock_hand_ = e->next;
    unlink(e);
    link_tail(e);
  }
  map_.move(e->key, key);
  // Locked before the cache is let go: a lookup meanwhile finds a read in flight, and neither a
  // stale entry to drop nor a victim, while the read writes into the buffer.
  e->page->reuse_for_read(int64_t(key));
  e->key = key;
  e->page->set_cache_ref(0);
  prefetch_next_victims();
  return e->page;
}

// A read that takes over an evicted entry waits on lines nothing has read for a whole turn of the
// ring: the entry, its page object (two lines), the buffer's counts and object, and the entry's map
// slot, each address read from the line before. The hand mostly stands on the next victim already
// (a page read once and left keeps a reference value of 0), so each such read asks for those of
// the entries just ahead of the hand, one step of that chain per entry: the buffer of the next one
// (its page asked for at the last read), the page and the slot of the one after it (its entry asked
// for at the last read), and the entry after that. Every address is read from a line asked for at
// an earlier read; a hand that moves further meanwhile wastes only prefetches.
void PageCache::prefetch_next_victims() const {
  Entry* e1 = clock_hand_;
  if (e1 == nullptr) return;
  // A buffer made by make_buffer has its handles' counts just before it.
  if (const Buffer* b = e1->page->get().buffer.get()) {
    __builtin_prefetch(reinterpret_cast<const char*>(b) - 8);
    __builtin_prefetch(reinterpret_cast<const char*>(b) + sizeof(Buffer) - 8);
  }
  Entry* e2 = next_in_ring(e1);
  // make_page puts the page object 16 bytes into a line, after its handle's counts: that line and
  // the next hold what eviction reads.
  const char* p2 = reinterpret_cast<const char*>(e2->page.get());
  __builtin_prefetch(p2);
  __builtin_prefetch(p2 + 48);
  map_.prefetch_slot(e2->key);
  __builtin_prefetch(next_in_ring(e2));
}

CacheResult PageCache::clear(bool include_dirty) {
  if (!include_dirty) {
    for (Entry* e = head_; e; e = e->next)
      if (e->page->is_dirty()) return std::unexpected(CacheError(CacheError::Dirty{e->page->get_id()}));
  }
  for (Entry* e = head_; e; e = e->next) {
    e->page->clear_loaded();
    e->page->get().buffer.reset();
  }
  for (Entry* e = head_; e != nullptr;) {
    Entry* n = e->next;
    e->linked = false;
    e->next = e->prev = nullptr;
    e = n;
  }
  map_.clear();
  spare_buffer_.reset();
  spare_page_.reset();
  head_ = tail_ = clock_hand_ = nullptr;
  evictable_count_ = 0;
  return {};
}

CacheResult PageCache::truncate(size_t new_size) {
  std::vector<size_t> doomed;
  for (Entry* e = head_; e; e = e->next)
    if (e->key > new_size) doomed.push_back(e->key);
  for (size_t k : doomed) {
    auto r = delete_page(k);
    if (!r.has_value()) return std::unexpected(r.error());
  }
  return {};
}

CacheResult PageCache::delete_clean_pages_after_wal_frame(uint64_t frame) {
  std::vector<size_t> doomed;
  const uint64_t mask = (uint64_t{1} << kWalTagFrameBits) - 1;
  for (Entry* e = head_; e; e = e->next) {
    const Page& p = *e->page;
    if (!p.is_dirty() && p.has_wal_tag() && (p.wal_tag() & mask) > frame) doomed.push_back(e->key);
  }
  for (size_t k : doomed) {
    auto r = delete_page(k);
    if (!r.has_value()) return std::unexpected(r.error());
  }
  return {};
}

size_t PageCache::spill_excess() const {
  const size_t n = map_.size();
  if (n < spill_threshold_) return 0;
  const size_t excess = n - spill_threshold_;
  if (!spill_enabled_) return 0;
  size_t free_room = capacity_ > n ? capacity_ - n : 0;
  size_t room = evictable_count_ > SIZE_MAX - free_room ? SIZE_MAX : evictable_count_ + free_room;
  return room >= excess ? 0 : excess;
}

bool PageCache::needs_spill() const {
  const size_t excess = spill_excess();
  if (excess == 0) return false;
  // Counting stops once the evictable entries make room enough: each entry looked at costs a miss
  // on its page, and a full cache is asked at every page it allocates.
  // A cache that asks for a spill is mostly dirty, unspilled pages, none of them evictable: they are
  // passed over a run at a time, one read of the flags and one step per entry, as the clock sweep
  // passes them, and only the entry that ends a run is looked at in full.
  size_t now = 0;
  for (Entry* e = head_; e != nullptr; e = e->next) {
    while ((e->page->flags() & (PAGE_DIRTY | PAGE_SPILLED)) == PAGE_DIRTY) {
      e = e->next;
      if (e == nullptr) return true;
    }
    if (evictable_now(*e) && ++now == excess) return false;
  }
  return true;
}

SpillCheck PageCache::check_spill(size_t max, bool counted) {
  SpillCheck out;
  if (counted ? spill_excess() == 0 : !needs_spill()) return out;
  if (max == 0) {
    out.kind = SpillCheck::Kind::NoCandidates;
    return out;
  }
  // The coldest dirty pages go: a sweep from the clock hand, as eviction's, takes a page whose
  // reference value is 0, so that the pages the statements keep coming back to (the upper levels
  // of the trees, the leaves being filled) stay in the cache unwritten instead of being written,
  // changed again and written again at every spill. Its first turn only takes the pages already
  // cold: lowering the others' values there too would age the cache at every spill, on top of
  // eviction's own sweep, and send warm pages out with the cold ones. Only when that turn finds
  // too few do the next turns lower the values they pass; a page taken is pinned by its guard, so
  // a later turn passes it by. Three lowering turns bring every value to 0: by the fourth every
  // candidate there is has been taken.
  const size_t ring = map_.size();
  Entry* e = clock_hand_ ? clock_hand_ : head_;
  // Each candidate's page number (high half) and place among the candidates (low half), taken with
  // the tests that read its page: the order is sorted on these, not on the pages themselves.
  std::vector<uint64_t> order;
  const auto take = [&](const Entry& at) {
    order.push_back(uint64_t(at.page->get_id()) << 32 | out.candidates.size());
    out.candidates.emplace_back(at.page);
  };
  if (e != nullptr) {
    order.reserve(std::min(max, ring));
    out.candidates.reserve(std::min(max, ring));
    // Dirty, not spilled and not locked (one read of the flags), and nobody else's.
    auto spillable = [](const Entry& at) {
      const Page& p = *at.page;
      return (p.flags() & (PAGE_DIRTY | PAGE_SPILLED | PAGE_LOCKED)) == PAGE_DIRTY && !p.is_pinned() &&
             at.page.use_count() == kCacheHandles && p.get_id() != 1 && p.overflow_cells.empty();
    };
    Entry* const head = head_;
    size_t wanted = max;
    // The first turn (`ring` entries) neither takes nor touches a warm page, whatever its state:
    // its value alone says so, before the tests (most pages it passes are warm, and it mostly finds
    // enough). They are passed over one read of the value and one step each: the turn is walked as
    // its two runs, from the hand to the tail and from the head back to the hand, so that a step
    // tests only for the run's end, with no count and no wrap. It ends where it began, or at the
    // last entry it took.
    const auto first_run = [&](Entry* from, Entry* const end) -> Entry* {
      for (; from != end; from = from->next) {
        if (from->page->cache_ref() == 0 && spillable(*from)) {
          take(*from);
          if (--wanted == 0) return from;
        }
      }
      return nullptr;
    };
    Entry* const start = e;
    if (Entry* const last = first_run(start, nullptr)) {
      e = last;
    } else if (Entry* const last2 = start == head ? nullptr : first_run(head, start)) {
      e = last2;
    }
    // Four more turns at most.
    if (wanted != 0) {
      for (size_t left = 4 * ring; left != 0; e = e->next ? e->next : head, --left) {
        if (!spillable(*e)) continue;
        Page& p = *e->page;
        if (const uint8_t r = p.cache_ref(); r == 0) {
          take(*e);
          if (--wanted == 0) break;
        } else {
          p.set_cache_ref(uint8_t(r - 1));
        }
      }
    }
  }
  if (out.candidates.empty()) {
    out.kind = SpillCheck::Kind::NoCandidates;
    return out;
  }
  // Ascending page numbers (unique keys, so a plain sort is stable enough).
  std::sort(order.begin(), order.end());
  std::vector<PinGuard> sorted;
  sorted.reserve(order.size());
  for (const uint64_t o : order) sorted.push_back(std::move(out.candidates[uint32_t(o)]));
  out.candidates = std::move(sorted);
  out.kind = SpillCheck::Kind::Candidates;
  return out;
}

bool PageCache::resize(size_t capacity) {
  while (map_.size() > capacity) {
    if (!evict_one().has_value()) return true;
  }
  capacity_ = capacity;
  spill_threshold_ = spill_threshold_for(capacity);
  return false;
}

uint8_t PageCache::ref_bit(size_t key) const {
  Entry* e = map_.find(key);
  return e == nullptr ? 0 : e->page->cache_ref();
}

std::vector<size_t> PageCache::ring_order() const {
  std::vector<size_t> out;
  for (Entry* e = head_; e; e = e->next) out.push_back(e->key);
  return out;
}

std::vector<size_t> PageCache::keys() const {
  std::vector<size_t> out;
  for (Entry* e = head_; e; e = e->next) out.push_back(e->key);
  return out;
}

}  // namespace vantu::core::storage::pager
