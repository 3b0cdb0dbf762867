// The ordered concurrent map over one skip list. Every operation pins the calling thread for its
// own duration only and returns handles that hold node references, so callers keep entries and
// iterators across calls and across I/O waits without staying pinned.
//
//   Entry   a key and value with one node reference; readable after the node left the map.
//   Iter    forward (`next`) and backward (`next_back`) over the whole map; the ends move inwards
//           until they meet.
//   Range   the same within a lower and an upper bound (each inclusive, exclusive or absent).
//
// Invariants:
//   1. Handles are move-only, and every live Entry, Iter and Range is counted by its map; dropping
//      a map while any is alive stops the process (it would leave them pointing at freed nodes).
//   2. An iterator position holds its own reference, separate from the returned entry's.
//   3. A refused node allocation is returned as TryReserveError with nothing inserted and the
//      length unchanged.
// Iteration is not a snapshot: every entry returned was linked and unmarked at some moment of the
// step that returned it, and keys come in increasing order forwards, decreasing backwards.
// Thread-safety: the map is shared by any threads; one handle is used by one thread at a time.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "engine/alloc/collections.hpp"
#include "engine/skiplist/base.hpp"

namespace vantu::core::skiplist {

// A small number told apart per thread, in the order threads first ask.
inline size_t map_thread_ordinal() {
  static std::atomic<size_t> next{0};
  thread_local const size_t ordinal = next.fetch_add(1, std::memory_order_relaxed);
  return ordinal;
}

template <class K, class V, class C = BasicComparator>
class alignas(128) SkipMap {
 public:
  using List = SkipList<K, V, C>;

 private:
  using RefEntry = typename List::RefEntry;

  // The handle count is kept in several counters, each on a line of its own, and a thread counts
  // on the one its ordinal picks: one shared counter was written twice by every lookup and every
  // step of every iterator on all threads. A handle may be dropped on another thread than the one
  // that made it, so a single counter may wrap below zero; only the sum over all of them counts.
  static constexpr size_t HANDLE_SHARDS = 8;
  struct alignas(64) HandleShard {
    std::atomic<size_t> n{0};
  };
  static std::atomic<size_t>& handle_shard(const SkipMap* m) {
    return m->handles_[map_thread_ordinal() % HANDLE_SHARDS].n;
  }
  size_t live_handles() const {
    size_t sum = 0;
    for (const HandleShard& s : handles_) sum += s.n.load(std::memory_order_acquire);
    return sum;
  }

  // Counts one handle of the map for its lifetime.
  class HandleCount {
   public:
    explicit HandleCount(const SkipMap* m) : map_(m) { handle_shard(map_).fetch_add(1, std::memory_order_relaxed); }
    HandleCount(HandleCount&& o) noexcept : map_(std::exchange(o.map_, nullptr)) {}
    HandleCount& operator=(HandleCount&& o) noexcept {
      if (this != &o) {
        reset();
        map_ = std::exchange(o.map_, nullptr);
      }
      return *this;
    }
    ~HandleCount() { reset(); }
    void reset() {
      if (map_) handle_shard(std::exchange(map_, nullptr)).fetch_sub(1, std::memory_order_release);
    }
    const SkipMap* map() const { return map_; }

   private:
    const SkipMap* map_;
  };

 public:
  class Entry {
   public:
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&& o) noexcept {
      if (this != &o) {
        e_ = std::move(o.e_);  // releases the old node first
        count_ = std::move(o.count_);
      }
      return *this;
    }
    ~Entry() { e_.reset(); }  // the node reference goes before the map's count

    const K& key() const { return e_.key(); }
    const V& value() const { return e_.value(); }
    bool is_removed() const { return e_.is_removed(); }
    // Removes this entry's node from the map; true when this call removed it. The entry stays
    // readable either way.
    bool remove() const {
      epoch::Guard g = epoch::pin();
      return e_.list()->remove_entry(e_, g);
    }
    typename List::Node* node() const { return e_.node(); }

   private:
    friend class SkipMap;
    Entry(const SkipMap* m, RefEntry e) : count_(m), e_(std::move(e)) {}
    HandleCount count_;
    RefEntry e_;
  };

  // Iteration within bounds over keys compared as Q; Iter is the unbounded case.
  template <class Q>
  class Range {
   public:
    Range(Range&& o) noexcept = default;
    Range& operator=(Range&&) = delete;
    ~Range() {
      front_.reset();
      back_.reset();
    }

    std::optional<Entry> next() {
      epoch::Guard g = epoch::pin();
      List& list = map_()->list_;
      std::optional<RefEntry> c = front_ ? front_->next(g) : list.acquire_bound(lo_.view(), false, g);
      if (!c) return std::nullopt;
      bool done = back_ ? cmp_.compare(c->key(), back_->key()) >= 0 : beyond_upper(c->key());
      if (done) {
        c->release(g);
        return std::nullopt;
      }
      RefEntry pos = c->clone();
      if (front_) front_->release(g);
      front_.emplace(std::move(pos));
      return Entry(map_(), std::move(*c));
    }

    std::optional<Entry> next_back() {
      epoch::Guard g = epoch::pin();
      List& list = map_()->list_;
      std::optional<RefEntry> c = back_ ? back_->prev(g) : list.acquire_bound(hi_.view(), true, g);
      if (!c) return std::nullopt;
      bool done = front_ ? cmp_.compare(c->key(), front_->key()) <= 0 : below_lower(c->key());
      if (done) {
        c->release(g);
        return std::nullopt;
      }
      RefEntry pos = c->clone();
      if (back_) back_->release(g);
      back_.emplace(std::move(pos));
      return Entry(map_(), std::move(*c));
    }

   private:
    friend class SkipMap;
    Range(const SkipMap* m, OwnedBound<Q> lo, OwnedBound<Q> hi) : count_(m), lo_(std::move(lo)), hi_(std::move(hi)) {}
    const SkipMap* map_() const { return count_.map(); }

    bool beyond_upper(const K& key) const {
      switch (hi_.kind) {
        case BoundKind::Included: return cmp_.compare(key, *hi_.key) > 0;
        case BoundKind::Excluded: return cmp_.compare(key, *hi_.key) >= 0;
        case BoundKind::Unbounded: return false;
      }
      return false;
    }
    bool below_lower(const K& key) const {
      switch (lo_.kind) {
        case BoundKind::Included: return cmp_.compare(key, *lo_.key) < 0;
        case BoundKind::Excluded: return cmp_.compare(key, *lo_.key) <= 0;
        case BoundKind::Unbounded: return false;
      }
      return false;
    }

    HandleCount count_;
    OwnedBound<Q> lo_;
    OwnedBound<Q> hi_;
    std::optional<RefEntry> front_;
    std::optional<RefEntry> back_;
    [[no_unique_address]] C cmp_;
  };
  using Iter = Range<K>;

  explicit SkipMap(alloc::DynAllocator a = alloc::DynAllocator::vantu()) : list_(std::move(a)) {}
  SkipMap(const SkipMap&) = delete;
  SkipMap& operator=(const SkipMap&) = delete;
  ~SkipMap() {
    size_t alive = live_handles();
    VANTU_ASSERT(alive == 0, "SkipMap dropped while {} of its entries, iterators or ranges are alive", alive);
  }

  template <class Q>
  std::optional<Entry> get(const Q& key) const {
    epoch::Guard g = epoch::pin();
    return wrap(list_.get(key, g));
  }

  // Inserts or replaces. Entries held on a replaced node keep reading its old value.
  std::expected<Entry, alloc::TryReserveError> insert(K key, V value) const {
    epoch::Guard g = epoch::pin();
    return wrap(list_.insert(std::move(key), std::move(value), g));
  }
  std::expected<Entry, alloc::TryReserveError> try_insert(K key, V value) const {
    return insert(std::move(key), std::move(value));
  }
  // The live entry with an equal key, else a new one holding produce() (called at most once).
  template <class F>
  std::expected<Entry, alloc::TryReserveError> try_get_or_insert_with(K key, F&& produce) const {
    epoch::Guard g = epoch::pin();
    return wrap(list_.try_get_or_insert_with(std::move(key), std::forward<F>(produce), g));
  }

  // The entry this call removed; none when the key was absent or another thread removed it first.
  template <class Q>
  std::optional<Entry> remove(const Q& key) const {
    epoch::Guard g = epoch::pin();
    return wrap(list_.remove(key, g));
  }

  void clear() const {
    epoch::Guard g = epoch::pin();
    list_.clear(g);
  }

  size_t len() const { return list_.len(); }
  bool is_empty() const { return list_.is_empty(); }

  // No search happens until the first step.
  Iter iter() const { return Iter(this, unbounded<K>(), unbounded<K>()); }
  template <class Q>
  Range<Q> range(OwnedBound<Q> lo, OwnedBound<Q> hi) const {
    return Range<Q>(this, std::move(lo), std::move(hi));
  }
  template <class Q>
  Range<std::decay_t<Q>> range_from(Q&& key) const {
    return range(included(std::forward<Q>(key)), unbounded<std::decay_t<Q>>());
  }

  std::string debug_string() const { return "SkipMap { .. }"; }

  // The underlying list (tests and diagnostics).
  List& list() const { return list_; }

 private:
  std::optional<Entry> wrap(std::optional<RefEntry> e) const {
    if (!e) return std::nullopt;
    return Entry(this, std::move(*e));
  }
  std::expected<Entry, alloc::TryReserveError> wrap(std::expected<RefEntry, NodeAllocError> e) const {
    if (!e) return std::unexpected(alloc::TryReserveError{});
    return Entry(this, std::move(*e));
  }

  // Map operations are safe from any threads at once, so they are const, as is a map held as
  // another map's value.
  mutable List list_;
  mutable HandleShard handles_[HANDLE_SHARDS];
};

}  // namespace vantu::core::skiplist
