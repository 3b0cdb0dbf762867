// A lock-free ordered skip list: nodes holding one key and one value each, searched and changed by
// any number of threads at once without locks.
//
// Memory safety rests on two mechanisms together:
//   - every operation runs while the calling thread is pinned (it holds an epoch Guard); a node
//     unlinked while some thread is pinned is not freed before that thread unpins;
//   - every node carries a reference count; handles that outlive the guard (RefEntry and the
//     iterator positions) hold a reference, and a node whose count reaches zero is handed to the
//     epoch collector for destruction.
//
// Layout: a node is one block from the list's allocator: value, key, `refs_and_height` (count × 32
// + height − 1), then `height` tagged next pointers (level 0 first). Tag bit 1 on a node's level-l
// slot marks the node removed at level l.
//
// Reference counts: a node starts with 2 (the RefEntry its insert returns, its level-0 link); each
// upper-level link adds one; each unlink (by the remover or a helping thread) drops one; each handle
// holds one.
//
// Invariants:
//   1. A marked node is never unmarked or linked again; a key inserted again gets a new node.
//   2. A node reaches count 0 only after it was unlinked at every level where it was linked.
//   3. Next-pointer loads are acquire; links, marks and unlinks in remove are sequentially
//      consistent; helping unlinks are release. Releasing a reference is an acquire-release
//      subtraction, so the thread that frees a node sees every other holder's accesses.
//   4. The level-0 link of an insert precedes the marking of the equal-keyed node it replaces, so a
//      reader always finds one of the two.
// Thread-safety: every operation except drop may run on any threads at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <utility>

#include "engine/alloc/alloc.hpp"
#include "engine/assert.hpp"
#include "engine/epoch/epoch.hpp"
#include "engine/skiplist/comparator.hpp"

namespace vantu::core::skiplist {

inline constexpr size_t MAX_HEIGHT = 32;

enum class BoundKind { Included, Excluded, Unbounded };

// A search bound that borrows its key.
template <class Q>
struct Bound {
  BoundKind kind = BoundKind::Unbounded;
  const Q* key = nullptr;
  static Bound included(const Q& k) { return {BoundKind::Included, &k}; }
  static Bound excluded(const Q& k) { return {BoundKind::Excluded, &k}; }
  static Bound unbounded() { return {}; }
};

// A bound that owns its key (the bounds of a range).
template <class Q>
struct OwnedBound {
  BoundKind kind = BoundKind::Unbounded;
  std::optional<Q> key;
  Bound<Q> view() const { return key ? Bound<Q>{kind, &*key} : Bound<Q>{}; }
};
template <class Q>
OwnedBound<std::decay_t<Q>> included(Q&& k) {
  return {BoundKind::Included, std::forward<Q>(k)};
}
template <class Q>
OwnedBound<std::decay_t<Q>> excluded(Q&& k) {
  return {BoundKind::Excluded, std::forward<Q>(k)};
}
template <class Q>
OwnedBound<Q> unbounded() {
  return {};
}

// A refused node allocation: the node's size and alignment.
struct NodeAllocError {
  size_t size = 0;
  size_t align = 0;
};

template <class K, class V, class C = BasicComparator>
class SkipList {
  using Slot = std::atomic<uintptr_t>;
  static constexpr uintptr_t MARK = 1;
  static constexpr uint64_t HEIGHT_MASK = MAX_HEIGHT - 1;
  static constexpr uint64_t REF = MAX_HEIGHT;  // one reference in `refs_and_height`
  static constexpr uint64_t MAX_REFS = (uint64_t{1} << 59) - 1;
  static constexpr size_t CLEAR_BATCH = 100;

  static uintptr_t unmarked(uintptr_t p) { return p & ~MARK; }
  static bool is_marked(uintptr_t p) { return p & MARK; }

 public:
  struct Node {
    V value;
    K key;
    std::atomic<uint64_t> refs_and_height;

    // The value is built in place from `make()`, so values that cannot move (a map) fit too.
    template <class F>
    Node(K&& k, F&& make, uint64_t rh) : value(make()), key(std::move(k)), refs_and_height(rh) {}
    size_t height() const { return (refs_and_height.load(std::memory_order_relaxed) & HEIGHT_MASK) + 1; }
    uint64_t refs() const { return refs_and_height.load(std::memory_order_acquire) / REF; }
    Slot* tower() { return reinterpret_cast<Slot*>(reinterpret_cast<unsigned char*>(this) + SkipList::TOWER_OFFSET); }
    bool is_removed() { return is_marked(tower()[0].load(std::memory_order_acquire)); }
  };

  static constexpr size_t TOWER_OFFSET = (sizeof(Node) + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot);
  static constexpr size_t NODE_ALIGN = std::max<size_t>(alignof(Node), 8);
  static alloc::Layout node_layout(size_t height) {
    size_t size = TOWER_OFFSET + height * sizeof(Slot);
    return {(size + NODE_ALIGN - 1) / NODE_ALIGN * NODE_ALIGN, NODE_ALIGN};
  }

  // A node and one reference on it. Move-only; dropping it releases the reference (pinning only
  // when that was the last one).
  class RefEntry {
   public:
    RefEntry(RefEntry&& o) noexcept : list_(o.list_), node_(std::exchange(o.node_, nullptr)) {}
    RefEntry& operator=(RefEntry&& o) noexcept {
      if (this != &o) {
        reset();
        list_ = o.list_;
        node_ = std::exchange(o.node_, nullptr);
      }
      return *this;
    }
    RefEntry(const RefEntry&) = delete;
    RefEntry& operator=(const RefEntry&) = delete;
    ~RefEntry() { reset(); }

    const K& key() const { return node_->key; }
    const V& value() const { return node_->value; }
    Node* node() const { return node_; }
    SkipList* list() const { return list_; }
    bool is_removed() const { return node_->is_removed(); }

    // Releases the reference under a guard the caller holds.
    void release(const epoch::Guard& g) {
      if (node_) list_->decrement(std::exchange(node_, nullptr), g);
    }
    void reset() {
      if (node_) list_->decrement_with_pin(std::exchange(node_, nullptr));
    }
    // One more reference on the same node.
    RefEntry clone() const {
      list_->add_ref(node_);
      return RefEntry(list_, node_);
    }
    // The next live node after this one (by key if this one was removed meanwhile).
    std::optional<RefEntry> next(const epoch::Guard& g) const {
      Node* c = list_->next_node(node_->tower(), Bound<K>::excluded(node_->key), g);
      while (c) {
        if (auto e = list_->try_acquire(c)) return e;
        c = list_->next_node(c->tower(), Bound<K>::excluded(c->key), g);
      }
      return std::nullopt;
    }
    // The live node before this one.
    std::optional<RefEntry> prev(const epoch::Guard& g) const {
      Node* c = list_->search_bound(Bound<K>::excluded(node_->key), true, g);
      while (c) {
        if (auto e = list_->try_acquire(c)) return e;
        c = list_->search_bound(Bound<K>::excluded(c->key), true, g);
      }
      return std::nullopt;
    }

   private:
    friend class SkipList;
    RefEntry(SkipList* l, Node* n) : list_(l), node_(n) {}
    SkipList* list_;
    Node* node_;
  };

  struct SearchPosition {
    Slot* left[MAX_HEIGHT];
    Node* right[MAX_HEIGHT];
    Node* found = nullptr;
  };

  explicit SkipList(alloc::DynAllocator a) : allocator_(std::move(a)), collector_(&epoch::default_collector()) {
    for (auto& s : head_) s.store(0, std::memory_order_relaxed);
  }
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  // Exclusive access: every node still linked at level 0 is destroyed now, whatever its count.
  ~SkipList() {
    Node* n = node_of(head_[0].load(std::memory_order_acquire));
    while (n) {
      Node* next = node_of(n->tower()[0].load(std::memory_order_acquire));
      finalize(allocator_, n);
      n = next;
    }
  }

  size_t len() const {
    uint64_t v = hot_.len.load(std::memory_order_relaxed);
    return static_cast<int64_t>(v) < 0 ? 0 : v;
  }
  bool is_empty() const { return len() == 0; }
  size_t max_height() const { return hot_.max_height.load(std::memory_order_relaxed); }
  const epoch::Collector* collector() const { return collector_; }
  const alloc::DynAllocator& allocator() const { return allocator_; }

  void check_guard(const epoch::Guard& g) const {
    if (g.collector()) VANTU_ASSERT(g.collector() == collector_, "c == &self.collector");
  }

  // Draws a tower height (and raises `max_height` to it).
  size_t random_height() {
    uint64_t x = hot_.seed.load(std::memory_order_relaxed);
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    hot_.seed.store(x, std::memory_order_relaxed);
    size_t height = std::min<size_t>(MAX_HEIGHT, std::countr_zero(x) + 1);
    while (height >= 4 && unmarked(head_[height - 2].load(std::memory_order_acquire)) == 0) height--;
    size_t mh = hot_.max_height.load(std::memory_order_relaxed);
    while (mh < height && !hot_.max_height.compare_exchange_weak(mh, height, std::memory_order_relaxed)) {
    }
    VANTU_ASSERT(height >= 1 && height <= MAX_HEIGHT, "(1..=MAX_HEIGHT).contains(&height)");
    return height;
  }

  template <class Q>
  SearchPosition search_position(const Q& key, const epoch::Guard& g) {
    (void)g;
    SearchPosition p;
  restart:
    p.found = nullptr;
    for (size_t l = 0; l < MAX_HEIGHT; l++) {
      p.left[l] = head_;
      p.right[l] = nullptr;
    }
    size_t level = top_level();
    Slot* pred = head_;
    for (size_t l = level; l-- > 0;) {
      uintptr_t c = pred[l].load(std::memory_order_acquire);
      if (is_marked(c)) goto restart;
      Node* curr = node_of(c);
      while (curr) {
        prefetch_below(pred, l);
        uintptr_t succ = curr->tower()[l].load(std::memory_order_acquire);
        if (is_marked(succ)) {
          if (!help_unlink(pred[l], curr, succ, g, &curr)) goto restart;
          continue;
        }
        auto ord = cmp_.compare(curr->key, key);
        if (ord > 0) break;
        if (ord == 0) {
          p.found = curr;
          break;
        }
        pred = curr->tower();
        curr = node_of(succ);
      }
      p.left[l] = pred;
      p.right[l] = curr;
    }
    return p;
  }

  // Lower bound (upper = false): the first node not below the bound. Upper bound: the last node
  // within it. No reference is taken; the node is valid while the guard is held.
  template <class Q>
  Node* search_bound(Bound<Q> b, bool upper, const epoch::Guard& g) {
  restart:
    Node* result = nullptr;
    size_t level = top_level();
    Slot* pred = head_;
    for (size_t l = level; l-- > 0;) {
      uintptr_t c = pred[l].load(std::memory_order_acquire);
      if (is_marked(c)) goto restart;
      Node* curr = node_of(c);
      while (curr) {
        prefetch_below(pred, l);
        uintptr_t succ = curr->tower()[l].load(std::memory_order_acquire);
        if (is_marked(succ)) {
          if (!help_unlink(pred[l], curr, succ, g, &curr)) goto restart;
          continue;
        }
        bool walk = upper ? within_upper(curr->key, b) : below_lower(curr->key, b);
        if (!walk) break;
        if (upper) result = curr;
        pred = curr->tower();
        curr = node_of(succ);
      }
      if (!upper) result = curr;
    }
    return result;
  }

  // Exact lookup: the live node with a key equal to the probe, or null (no reference taken).
  template <class Q>
  Node* find(const Q& key, const epoch::Guard& g) {
    Node* n = search_bound(Bound<Q>::included(key), false, g);
    return n && cmp_.equivalent(n->key, key) ? n : nullptr;
  }

  // The first live node after `tower` at level 0, unlinking removed ones on the way; when the node
  // owning `tower` was itself removed, a search for `lower` instead.
  template <class Q>
  Node* next_node(Slot* tower, Bound<Q> lower, const epoch::Guard& g) {
    uintptr_t c = tower[0].load(std::memory_order_acquire);
    if (is_marked(c)) return search_bound(lower, false, g);
    Node* curr = node_of(c);
    while (curr) {
      uintptr_t succ = curr->tower()[0].load(std::memory_order_acquire);
      if (is_marked(succ)) {
        if (!help_unlink(tower[0], curr, succ, g, &curr)) return search_bound(lower, false, g);
        continue;
      }
      return curr;
    }
    return nullptr;
  }
  Slot* head() { return head_; }

  // Looks a bound up and takes a reference, searching again past nodes being destroyed.
  template <class Q>
  std::optional<RefEntry> acquire_bound(Bound<Q> b, bool upper, const epoch::Guard& g) {
    for (;;) {
      check_guard(g);
      Node* n = search_bound(b, upper, g);
      if (!n) return std::nullopt;
      if (auto e = try_acquire(n)) return e;
    }
  }
  template <class Q>
  std::optional<RefEntry> get(const Q& key, const epoch::Guard& g) {
    for (;;) {
      check_guard(g);
      Node* n = find(key, g);
      if (!n) return std::nullopt;
      if (auto e = try_acquire(n)) return e;
    }
  }

  std::expected<RefEntry, NodeAllocError> insert(K key, V value, const epoch::Guard& g) {
    return insert_internal(std::move(key), [&]() -> V { return std::move(value); }, true, g);
  }
  std::expected<RefEntry, NodeAllocError> try_insert(K key, V value, const epoch::Guard& g) {
    return insert(std::move(key), std::move(value), g);
  }
  template <class F>
  std::expected<RefEntry, NodeAllocError> try_get_or_insert_with(K key, F&& produce, const epoch::Guard& g) {
    return insert_internal(std::move(key), std::forward<F>(produce), false, g);
  }

  template <class Q>
  std::optional<RefEntry> remove(const Q& key, const epoch::Guard& g) {
    check_guard(g);
    for (;;) {
      SearchPosition pos = search_position(key, g);
      Node* n = pos.found;
      if (!n) return std::nullopt;
      auto e = try_acquire(n);
      if (!e) continue;
      if (!mark_tower(n)) {
        e->release(g);
        return std::nullopt;
      }
      hot_.len.fetch_sub(1, std::memory_order_relaxed);
      for (size_t l = n->height(); l-- > 0;) {
        uintptr_t succ = unmarked(n->tower()[l].load(std::memory_order_seq_cst));
        uintptr_t expected = reinterpret_cast<uintptr_t>(n);
        if (pos.left[l][l].compare_exchange_strong(expected, succ, std::memory_order_seq_cst)) {
          decrement(n, g);
        } else {
          search_bound(Bound<K>::included(n->key), false, g);
          break;
        }
      }
      return e;
    }
  }

  // Removes the node an entry holds; true when this call marked it.
  bool remove_entry(const RefEntry& e, const epoch::Guard& g) {
    check_guard(g);
    if (!mark_tower(e.node_)) return false;
    hot_.len.fetch_sub(1, std::memory_order_relaxed);
    search_bound(Bound<K>::included(e.node_->key), false, g);
    return true;
  }

  // Marks every node removed, at most CLEAR_BATCH per pin; the searches unlink them.
  void clear(const epoch::Guard& g) {
    check_guard(g);
    for (;;) {
      Node* e = search_bound(Bound<K>::unbounded(), false, g);
      for (size_t i = 0; i < CLEAR_BATCH; i++) {
        if (!e) return;
        Node* n = next_node(e->tower(), Bound<K>::excluded(e->key), g);
        if (mark_tower(e)) hot_.len.fetch_sub(1, std::memory_order_relaxed);
        e = n;
      }
      g.repin();
      repin_count_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // How many times `clear` re-pinned between batches (a diagnostic).
  uint64_t repin_count() const { return repin_count_.load(std::memory_order_relaxed); }

  std::optional<RefEntry> try_acquire(Node* n) {
    uint64_t r = n->refs_and_height.load(std::memory_order_relaxed);
    for (;;) {
      if (r / REF == 0) return std::nullopt;
      if (r / REF == MAX_REFS) VANTU_PANIC("SkipList reference count overflow");
      if (n->refs_and_height.compare_exchange_weak(r, r + REF, std::memory_order_relaxed)) return RefEntry(this, n);
    }
  }

  // Sets the mark on every level, top first; true when this call set the level-0 mark.
  static bool mark_tower(Node* n) {
    bool won = false;
    for (size_t l = n->height(); l-- > 0;) {
      uintptr_t old = n->tower()[l].fetch_or(MARK, std::memory_order_seq_cst);
      if (l == 0) won = !is_marked(old);
    }
    return won;
  }

  void decrement(Node* n, const epoch::Guard& g) {
    if (n->refs_and_height.fetch_sub(REF, std::memory_order_acq_rel) / REF == 1) defer_destroy(n, g);
  }
  void decrement_with_pin(Node* n) {
    if (n->refs_and_height.fetch_sub(REF, std::memory_order_acq_rel) / REF == 1) {
      epoch::Guard g = epoch::pin();
      check_guard(g);
      defer_destroy(n, g);
    }
  }

  static void finalize(const alloc::DynAllocator& a, Node* n) {
    size_t height = n->height();
    n->~Node();  // the key, then the value; the tower slots need no destruction
    a.deallocate(reinterpret_cast<uint8_t*>(n), node_layout(height));
  }

 private:
  static Node* node_of(uintptr_t p) { return reinterpret_cast<Node*>(unmarked(p)); }

  template <class Q>
  bool below_lower(const K& key, Bound<Q> b) const {
    switch (b.kind) {
      case BoundKind::Included: return cmp_.compare(key, *b.key) < 0;
      case BoundKind::Excluded: return cmp_.compare(key, *b.key) <= 0;
      case BoundKind::Unbounded: return false;
    }
    return false;
  }
  template <class Q>
  bool within_upper(const K& key, Bound<Q> b) const {
    switch (b.kind) {
      case BoundKind::Included: return cmp_.compare(key, *b.key) <= 0;
      case BoundKind::Excluded: return cmp_.compare(key, *b.key) < 0;
      case BoundKind::Unbounded: return true;
    }
    return true;
  }

  // A search is a chain of dependent cache misses, one per node it compares. While the node to the
  // right of `pred` at level l is fetched, this starts fetching the one the search moves to when
  // that node lies beyond the key: the right of `pred` one level down. Only a hint: the load is not
  // used for anything else and a prefetch of a freed block does nothing.
  static void prefetch_below(Slot* pred, size_t l) {
    if (l == 0) return;
    uintptr_t below = pred[l - 1].load(std::memory_order_relaxed);
    __builtin_prefetch(node_of(below));
  }

  // The highest level in use, starting from `max_height` and skipping empty head levels.
  size_t top_level() const {
    size_t level = hot_.max_height.load(std::memory_order_relaxed);
    while (level > 0 && unmarked(head_[level - 1].load(std::memory_order_acquire)) == 0) level--;
    return level;
  }

  // Unlinks `curr` (whose successor `succ` is marked) from `pred`; on success `*next` is the
  // unmarked successor.
  bool help_unlink(Slot& pred, Node* curr, uintptr_t succ, const epoch::Guard& g, Node** next) {
    uintptr_t expected = reinterpret_cast<uintptr_t>(curr);
    uintptr_t desired = unmarked(succ);
    if (!pred.compare_exchange_strong(expected, desired, std::memory_order_release, std::memory_order_relaxed))
      return false;
    decrement(curr, g);
    *next = node_of(desired);
    return true;
  }

  void add_ref(Node* n) {
    uint64_t r = n->refs_and_height.load(std::memory_order_relaxed);
    do {
      if (r / REF == MAX_REFS) VANTU_PANIC("SkipList reference count overflow");
    } while (!n->refs_and_height.compare_exchange_weak(r, r + REF, std::memory_order_relaxed));
  }

  void defer_destroy(Node* n, const epoch::Guard& g) {
    g.defer([a = allocator_, n]() noexcept { finalize(a, n); });
  }

  template <class F>
  std::expected<RefEntry, NodeAllocError> insert_internal(K key, F&& produce, bool replace, const epoch::Guard& g) {
    check_guard(g);
    SearchPosition pos = search_position(key, g);
    if (!replace && pos.found) {
      if (auto e = try_acquire(pos.found)) return std::move(*e);
    }
    // The value is produced straight into the allocated node (after the allocation, so a refused
    // allocation never calls the producer).
    size_t height = random_height();
    alloc::Layout layout = node_layout(height);
    auto block = allocator_.allocate(layout);
    if (!block) return std::unexpected(NodeAllocError{layout.size, layout.align});
    Node* n = ::new (static_cast<void*>(block->ptr)) Node(std::move(key), produce, 2 * REF + (height - 1));
    for (size_t l = 0; l < height; l++) ::new (static_cast<void*>(n->tower() + l)) Slot(0);
    hot_.len.fetch_add(1, std::memory_order_relaxed);

    for (;;) {
      uintptr_t succ = reinterpret_cast<uintptr_t>(pos.right[0]);
      n->tower()[0].store(succ, std::memory_order_relaxed);
      if (pos.left[0][0].compare_exchange_strong(succ, reinterpret_cast<uintptr_t>(n), std::memory_order_seq_cst))
        break;
      pos = search_position(n->key, g);
      if (!replace && pos.found) {
        if (auto e = try_acquire(pos.found)) {
          finalize(allocator_, n);
          hot_.len.fetch_sub(1, std::memory_order_relaxed);
          return std::move(*e);
        }
      }
    }
    if (pos.found && mark_tower(pos.found)) hot_.len.fetch_sub(1, std::memory_order_relaxed);

    for (size_t l = 1; l < height; l++) {
      for (;;) {
        Slot* pred = pos.left[l];
        Node* succ = pos.right[l];
        uintptr_t next = n->tower()[l].load(std::memory_order_seq_cst);
        if (is_marked(next)) goto built;
        if (succ && cmp_.equivalent(succ->key, n->key)) {
          pos = search_position(n->key, g);
          continue;
        }
        if (!n->tower()[l].compare_exchange_strong(next, reinterpret_cast<uintptr_t>(succ), std::memory_order_seq_cst))
          goto built;
        n->refs_and_height.fetch_add(REF, std::memory_order_relaxed);
        uintptr_t expected = reinterpret_cast<uintptr_t>(succ);
        if (pred[l].compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(n), std::memory_order_seq_cst)) break;
        n->refs_and_height.fetch_sub(REF, std::memory_order_relaxed);
        pos = search_position(n->key, g);
      }
    }
  built:
    if (is_marked(n->tower()[height - 1].load(std::memory_order_seq_cst)))
      search_bound(Bound<K>::included(n->key), false, g);
    return RefEntry(this, n);
  }

  Slot head_[MAX_HEIGHT];
  // Written by every insert and removal: kept on a line of their own.
  struct alignas(128) Hot {
    std::atomic<uint64_t> seed{1};
    std::atomic<uint64_t> len{0};
    std::atomic<size_t> max_height{1};
  } hot_;
  alloc::DynAllocator allocator_;
  epoch::Collector* collector_;
  [[no_unique_address]] C cmp_;
  std::atomic<uint64_t> repin_count_{0};
};

}  // namespace vantu::core::skiplist
