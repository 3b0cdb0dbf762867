// Epoch-based memory reclamation: memory unlinked from a shared structure is freed only once no
// thread that might still hold a pointer to it is inside a critical section.
//
//   Collector     the shared state: the global epoch, the registry of participants and the list of
//                 sealed bags of deferred calls. `default_collector()` is the process-wide one.
//   Local         one participant (one per thread and collector); owned by the thread that
//                 registered it, reused by a later thread once released.
//   LocalHandle   a thread's registration in a collector; `pin()` gives a Guard.
//   Guard         proof that the thread is pinned; nested pins share one pinned state. `defer`
//                 stores a call that runs once every thread pinned at that moment has unpinned.
//
// Invariants:
//   1. A participant's state word is 0 when it is not pinned, else (epoch << 1) | 1 with an epoch
//      that was the global epoch at some moment since it pinned (possibly behind it).
//   2. The global epoch moves from e to e + 1 only when every pinned participant shows epoch e.
//   3. A bag sealed at global epoch s runs only once the global epoch is at least s + 2: every
//      thread that was pinned when its calls were deferred has unpinned (or re-pinned) since.
//   4. Deferring writes into a fixed slot of the participant's current bag and never allocates; a
//      full bag is sealed and swapped for an empty one the participant kept from earlier
//      collections (a new bag is allocated only when it has none spare).
// Pinning is a read-modify-write on the participant's state word (no standalone fence), so that
// thread sanitizers see the ordering it provides; unpinning is a release store of 0.
// Thread-safety: a Collector is shared by all threads; a Local, LocalHandle and Guard belong to the
// thread that pinned them and must not cross threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace vantu::core::epoch {

class Collector;
class Local;
class Guard;

// A deferred call: a small callable kept inline (no allocation), run at most once.
class Deferred {
 public:
  static constexpr size_t INLINE_SIZE = 32;

  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  template <class F>
  void emplace(F&& f) {
    using Fn = std::decay_t<F>;
    static_assert(sizeof(Fn) <= INLINE_SIZE && alignof(Fn) <= alignof(std::max_align_t),
                  "a deferred call must fit its inline storage");
    static_assert(std::is_nothrow_move_constructible_v<Fn>);
    ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(f));
    call_ = [](void* p) {
      Fn* fn = std::launder(static_cast<Fn*>(p));
      Fn moved(std::move(*fn));
      fn->~Fn();
      moved();
    };
  }
  bool empty() const { return call_ == nullptr; }
  // Runs the call and leaves the slot empty.
  void run() {
    auto c = call_;
    call_ = nullptr;
    c(storage_);
  }

 private:
  void (*call_)(void*) = nullptr;
  alignas(std::max_align_t) unsigned char storage_[INLINE_SIZE];
};

// A fixed-capacity bag of deferred calls.
struct Bag {
  static constexpr size_t CAPACITY = 64;
  Deferred items[CAPACITY];
  size_t len = 0;
  uint64_t epoch = 0;  // the global epoch when the bag was sealed
  Bag* next = nullptr;  // link in the collector's sealed list or a participant's spare list
  bool full() const { return len == CAPACITY; }
  void run_all();
};

// One participant of a collector.
class Local {
 public:
  explicit Local(Collector* c) : collector_(c) {}
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;
  ~Local();

 private:
  friend class Collector;
  friend class LocalHandle;
  friend class Guard;

  void pin();
  void unpin();
  void repin();
  // The next free slot of the current bag (sealing a full bag first).
  Deferred& defer_slot();
  void seal_bag();
  void take_empty_bag();
  void release_if_unused();

  Collector* const collector_;
  Local* next_ = nullptr;                   // registry link; set once before publication
  std::atomic<bool> in_use_{true};          // held by a thread (or a guard) right now
  alignas(64) std::atomic<uint64_t> state_{0};  // see invariant 1
  // Owner-thread fields.
  size_t guard_count_ = 0;
  size_t handle_count_ = 0;
  uint64_t pin_count_ = 0;
  bool collecting_ = false;
  Bag* bag_ = nullptr;
  Bag* spare_ = nullptr;
};

// A pinned critical section (or an unprotected guard, which belongs to no participant and runs
// deferred calls at once). Move-only; dropping it unpins.
class Guard {
 public:
  Guard() = default;  // unprotected
  Guard(Guard&& o) noexcept : local_(std::exchange(o.local_, nullptr)) {}
  Guard& operator=(Guard&& o) noexcept {
    if (this != &o) {
      reset();
      local_ = std::exchange(o.local_, nullptr);
    }
    return *this;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { reset(); }

  // The collector this guard is pinned in; null for an unprotected guard.
  Collector* collector() const;
  bool is_unprotected() const { return local_ == nullptr; }

  // Runs `f` once no thread pinned now can still be inside its critical section; at once for an
  // unprotected guard. `f` must fit Deferred::INLINE_SIZE and must not throw.
  template <class F>
  void defer(F&& f) const {
    if (!local_) {
      f();
      return;
    }
    local_->defer_slot().emplace(std::forward<F>(f));
  }

  // Leaves the critical section and enters it again at the current epoch, so that reclamation can
  // proceed past this thread. Pointers read before are no longer protected. Only the outermost
  // guard of a thread re-pins; a nested one leaves the state as it is.
  void repin() const {
    if (local_) local_->repin();
  }

  // Seals this thread's bag of deferred calls and tries to run the expired ones.
  void flush() const;

 private:
  friend class LocalHandle;
  explicit Guard(Local* l) : local_(l) {}
  void reset() {
    if (local_) std::exchange(local_, nullptr)->unpin();
  }
  Local* local_ = nullptr;
};

// A thread's registration in a collector.
class LocalHandle {
 public:
  LocalHandle() = default;
  LocalHandle(LocalHandle&& o) noexcept : local_(std::exchange(o.local_, nullptr)) {}
  LocalHandle& operator=(LocalHandle&& o) noexcept {
    if (this != &o) {
      reset();
      local_ = std::exchange(o.local_, nullptr);
    }
    return *this;
  }
  LocalHandle(const LocalHandle&) = delete;
  LocalHandle& operator=(const LocalHandle&) = delete;
  ~LocalHandle() { reset(); }

  Guard pin() const {
    local_->pin();
    return Guard(local_);
  }
  bool is_pinned() const { return local_ && local_->guard_count_ > 0; }
  Collector* collector() const { return local_ ? local_->collector_ : nullptr; }

 private:
  friend class Collector;
  explicit LocalHandle(Local* l) : local_(l) {}
  void reset();
  Local* local_ = nullptr;
};

class Collector {
 public:
  Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  // Runs every deferred call still pending. No participant may be pinned any more.
  ~Collector();

  LocalHandle register_participant();
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }

 private:
  friend class Local;
  friend class Guard;

  // Moves the global epoch on by one when every pinned participant shows it (invariant 2).
  void try_advance();
  // Hands a full (or final) bag over, stamped with the current epoch.
  void push_sealed(Bag* b);
  // Advances if possible and runs the sealed bags that expired; their emptied bags go to `l`.
  void collect(Local& l);

  alignas(64) std::atomic<uint64_t> epoch_{0};
  alignas(64) std::atomic<Bag*> sealed_{nullptr};
  alignas(64) std::atomic<Local*> locals_{nullptr};  // grows only; records are reused
};

// The process-wide collector (never destroyed).
Collector& default_collector();
// Pins the current thread in the default collector.
Guard pin();
// Whether the current thread is pinned in the default collector.
bool is_pinned();

}  // namespace vantu::core::epoch
