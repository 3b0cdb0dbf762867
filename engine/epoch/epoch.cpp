// Epoch-based memory reclamation: pinning, the global epoch, sealed bags and their collection.
//
// Collection (run by a pinned thread every 128 outermost pins, when its bag fills, or on flush; it
// returns at once while no bag is sealed): try to advance the epoch, take the whole sealed list with
// one exchange, run the bags that expired (invariant 3 of the header) and push the others back as
// one chain. Taking the list whole and pushing with compare-and-swap means no node is ever popped
// singly, so the list has no ABA hazard.
#include "engine/epoch/epoch.hpp"

#include <memory>

namespace vantu::core::epoch {
namespace {

constexpr uint64_t PINNED = 1;
constexpr uint64_t COLLECT_EVERY = 128;
constexpr size_t MAX_SPARE_BAGS = 4;

void delete_bag(Bag* b) { std::unique_ptr<Bag> owned(b); }

}  // namespace

void Bag::run_all() {
  for (size_t i = 0; i < len; i++) items[i].run();
  len = 0;
}

Local::~Local() {
  if (bag_) {
    bag_->run_all();
    delete_bag(bag_);
  }
  while (spare_) delete_bag(std::exchange(spare_, spare_->next));
}

void Local::pin() {
  if (guard_count_++ > 0) return;
  uint64_t g = collector_->epoch_.load(std::memory_order_acquire);
  state_.exchange((g << 1) | PINNED, std::memory_order_seq_cst);
  if (++pin_count_ % COLLECT_EVERY == 0) collector_->collect(*this);
}

void Local::unpin() {
  if (--guard_count_ > 0) return;
  // Release is enough: a collector that reads this 0 sees every access of the critical section
  // before it; only pinning must order the announcement before the loads that follow it.
  state_.store(0, std::memory_order_release);
  release_if_unused();
}

void Local::repin() {
  if (guard_count_ != 1) return;
  uint64_t g = collector_->epoch_.load(std::memory_order_acquire);
  uint64_t want = (g << 1) | PINNED;
  if (state_.load(std::memory_order_relaxed) != want) state_.exchange(want, std::memory_order_seq_cst);
}

Deferred& Local::defer_slot() {
  for (;;) {
    if (!bag_) take_empty_bag();
    if (!bag_->full()) return bag_->items[bag_->len++];
    seal_bag();
    collector_->collect(*this);
  }
}

void Local::seal_bag() {
  if (!bag_) return;
  Bag* b = std::exchange(bag_, nullptr);
  if (b->len == 0) {
    b->next = spare_;
    spare_ = b;
    return;
  }
  collector_->push_sealed(b);
}

void Local::take_empty_bag() {
  if (spare_) {
    bag_ = std::exchange(spare_, spare_->next);
    bag_->next = nullptr;
    return;
  }
  bag_ = std::make_unique<Bag>().release();
}

void Local::release_if_unused() {
  if (handle_count_ > 0 || guard_count_ > 0) return;
  seal_bag();
  while (spare_) delete_bag(std::exchange(spare_, spare_->next));
  in_use_.store(false, std::memory_order_release);
}

Collector* Guard::collector() const { return local_ ? local_->collector_ : nullptr; }

void Guard::flush() const {
  if (!local_) return;
  local_->seal_bag();
  local_->collector_->collect(*local_);
}

void LocalHandle::reset() {
  if (!local_) return;
  Local* l = std::exchange(local_, nullptr);
  l->handle_count_--;
  l->release_if_unused();
}

Collector::~Collector() {
  for (Local* l = locals_.load(std::memory_order_acquire); l;) {
    Local* next = l->next_;
    std::unique_ptr<Local> owned(l);
    l = next;
  }
  Bag* list = sealed_.exchange(nullptr, std::memory_order_acquire);
  while (list) {
    Bag* b = std::exchange(list, list->next);
    b->run_all();
    delete_bag(b);
  }
}

LocalHandle Collector::register_participant() {
  for (Local* l = locals_.load(std::memory_order_acquire); l; l = l->next_) {
    bool free = false;
    if (!l->in_use_.load(std::memory_order_relaxed) &&
        l->in_use_.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      l->handle_count_ = 1;
      l->pin_count_ = 0;
      return LocalHandle(l);
    }
  }
  Local* l = std::make_unique<Local>(this).release();
  l->handle_count_ = 1;
  Local* head = locals_.load(std::memory_order_relaxed);
  do {
    l->next_ = head;
  } while (!locals_.compare_exchange_weak(head, l, std::memory_order_release, std::memory_order_relaxed));
  return LocalHandle(l);
}

void Collector::try_advance() {
  uint64_t g = epoch_.load(std::memory_order_seq_cst);
  for (Local* l = locals_.load(std::memory_order_acquire); l; l = l->next_) {
    uint64_t s = l->state_.load(std::memory_order_seq_cst);
    if ((s & PINNED) && (s >> 1) != g) return;
  }
  epoch_.compare_exchange_strong(g, g + 1, std::memory_order_seq_cst);
}

void Collector::push_sealed(Bag* b) {
  // A read-modify-write, so the stamp is taken after everything this thread unlinked before.
  b->epoch = epoch_.fetch_add(0, std::memory_order_seq_cst);
  Bag* head = sealed_.load(std::memory_order_relaxed);
  do {
    b->next = head;
  } while (!sealed_.compare_exchange_weak(head, b, std::memory_order_release, std::memory_order_relaxed));
}

void Collector::collect(Local& l) {
  if (l.collecting_) return;
  // Only sealed bags need the epoch to move. With none, a collection would write the epoch and the
  // sealed list (lines every pin reads) and read every participant's state for nothing.
  if (sealed_.load(std::memory_order_relaxed) == nullptr) return;
  l.collecting_ = true;
  try_advance();
  uint64_t g = epoch_.load(std::memory_order_acquire);
  Bag* list = sealed_.exchange(nullptr, std::memory_order_acq_rel);
  Bag* keep_head = nullptr;
  Bag* keep_tail = nullptr;
  size_t spares = 0;
  for (Bag* s = l.spare_; s; s = s->next) spares++;
  while (list) {
    Bag* b = std::exchange(list, list->next);
    // A bag may have been sealed after `g` was read (its epoch above `g`): compare without wrapping.
    if (g >= b->epoch + 2) {
      b->run_all();
      if (spares < MAX_SPARE_BAGS) {
        b->next = l.spare_;
        l.spare_ = b;
        spares++;
      } else {
        delete_bag(b);
      }
    } else {
      b->next = keep_head;
      keep_head = b;
      if (!keep_tail) keep_tail = b;
    }
  }
  if (keep_head) {
    Bag* head = sealed_.load(std::memory_order_relaxed);
    do {
      keep_tail->next = head;
    } while (!sealed_.compare_exchange_weak(head, keep_head, std::memory_order_release, std::memory_order_relaxed));
  }
  l.collecting_ = false;
}

namespace {

// Set once the thread's default handle has been destroyed (thread exit): later pins register a
// participant for the guard alone.
thread_local bool tls_handle_gone = false;

struct DefaultHandle {
  LocalHandle handle = default_collector().register_participant();
  ~DefaultHandle() { tls_handle_gone = true; }
};
thread_local DefaultHandle tls_handle;

}  // namespace

Collector& default_collector() {
  alignas(Collector) static unsigned char storage[sizeof(Collector)];
  static Collector* c = ::new (static_cast<void*>(storage)) Collector();
  return *c;
}

Guard pin() {
  if (tls_handle_gone) {
    LocalHandle once = default_collector().register_participant();
    return once.pin();  // the participant is released when the guard unpins
  }
  return tls_handle.handle.pin();
}

bool is_pinned() { return !tls_handle_gone && tls_handle.handle.is_pinned(); }

}  // namespace vantu::core::epoch
