// Completion outcomes, groups and awaiting. See completion.hpp for the invariants.
//
// callback() for one completion:
//   pending --callback(o)--> [once: kind callback; parent bookkeeping; result filled] --> finished
//   finished --callback/abort--> finished (only the waiter is woken)
// A group completion is finished when its outstanding count is 0 and its result slot is filled;
// the last member to finish fills the slot and then completes the group's own completion.
#include "engine/io/completion.hpp"

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/io/buffer.hpp"

namespace vantu::core {

const char* completion_type_name(const CompletionType& t) {
  static const char* const names[] = {"Read", "Write", "Sync", "Truncate", "Group", "Yield"};
  return names[t.index()];
}

// Wakers are taken out under the mutex and woken after it is released, so a waker that polls
// the completion again from inside wake() cannot deadlock on the same mutex.
void Context::set_waker(const Waker& w) const {
  std::optional<Waker> old;
  {
    std::lock_guard lock(inner_.mutex);
    if (inner_.waker && inner_.waker->will_wake(w)) return;
    old = std::exchange(inner_.waker, w);
  }
  if (old) old->wake();
}

void Context::wake() const {
  std::optional<Waker> w;
  {
    std::lock_guard lock(inner_.mutex);
    w = std::exchange(inner_.waker, std::nullopt);
  }
  if (w) w->wake();
}

Completion::Completion(CompletionType type) : inner_(std::make_shared<CompletionInner>(std::move(type))) {}

Completion Completion::new_read(std::shared_ptr<Buffer> buf, ReadComplete complete) {
  return Completion(ReadCompletion{std::move(buf), std::move(complete)});
}
Completion Completion::new_write(WriteComplete complete) { return Completion(WriteCompletion{std::move(complete)}); }
Completion Completion::new_sync(SyncComplete complete) { return Completion(SyncCompletion{std::move(complete)}); }
Completion Completion::new_trunc(TruncateComplete complete) {
  return Completion(TruncateCompletion{std::move(complete)});
}
Completion Completion::new_yield() { return Completion(YieldCompletion{}); }

namespace {

// Moves the count down by one unless it is already 0; returns the value before, or 0 when nothing
// changed. The count therefore never wraps, whatever order members and build() run in.
size_t decrement_outstanding(std::atomic<size_t>& n) {
  size_t cur = n.load(std::memory_order_acquire);
  while (cur > 0) {
    if (n.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel, std::memory_order_acquire)) return cur;
  }
  return 0;
}

std::optional<CompletionError> error_of(const CompletionOutcome& o) {
  if (o.has_value()) return std::nullopt;
  return o.error();
}

Completion lock_group_completion(GroupCompletionInner& g) {
  if (const auto* weak = g.completion.get()) {
    if (auto strong = weak->lock()) return Completion::from_shared(std::move(strong));
  }
  return Completion();
}

}  // namespace

void Completion::callback(CompletionOutcome o) const {
  VANTU_ASSERT(inner_ != nullptr, "completion inner should be initialized");
  CompletionInner& in = *inner_;
  auto complete_once = [&] {
    if (in.result.is_set()) return;
    std::optional<CompletionError> recorded;
    std::visit(
        [&](auto& kind) {
          using K = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, ReadCompletion>) {
            std::optional<CompletionError> from_cb;
            if (o.has_value()) {
              if (kind.complete) from_cb = kind.complete(ReadDone{kind.buf, *o});
            } else if (kind.complete) {
              from_cb = kind.complete(std::unexpected(o.error()));
            }
            recorded = from_cb ? from_cb : error_of(o);
          } else if constexpr (std::is_same_v<K, GroupCompletion>) {
            VANTU_ASSERT(kind.inner->outstanding.load(std::memory_order_acquire) == 0,
                         "callback called before all completions finished");
            if (kind.inner->complete) kind.inner->complete(o);
            recorded = error_of(o);
          } else if constexpr (std::is_same_v<K, YieldCompletion>) {
            recorded = error_of(o);
          } else {
            if (kind.complete) kind.complete(o);
            recorded = error_of(o);
          }
        },
        in.completion_type);

    if (in.link_state.exchange(2, std::memory_order_acq_rel) == 1) {
      GroupCompletionInner& g = **in.parent.get();
      if (recorded) g.result.set(recorded);
      size_t before = decrement_outstanding(g.outstanding);
      if (before > 1) {
        Completion gc = lock_group_completion(g);
        if (gc.has_inner()) gc.inner_->context.wake();
      } else if (before == 1) {
        g.result.set(std::nullopt);
        Completion gc = lock_group_completion(g);
        if (gc.has_inner()) {
          const auto& err = *g.result.get();
          if (err) gc.callback(std::unexpected(*err));
          else gc.callback(0);
        }
      }
    }
    in.result.set(recorded);
  };
  // A flag rather than call_once (every page read passes here). As with call_once, a callback that
  // finds another one running returns only once that one has finished, and one that threw leaves
  // the completion to the next callback.
  for (;;) {
    if (!in.callback_claimed.exchange(true, std::memory_order_acq_rel)) {
      try {
        complete_once();
      } catch (...) {
        in.callback_claimed.store(false, std::memory_order_release);
        throw;
      }
      break;
    }
    if (in.result.is_set()) break;
    std::this_thread::yield();
  }
  in.context.wake();
}

void Completion::abort() const { callback(std::unexpected(CompletionError(CompletionError::Aborted{}))); }

bool Completion::finished() const {
  if (!inner_) return true;
  if (auto* g = std::get_if<GroupCompletion>(&inner_->completion_type))
    return g->inner->outstanding.load(std::memory_order_acquire) == 0 && g->inner->result.is_set();
  return inner_->result.is_set();
}

bool Completion::succeeded() const {
  if (!inner_) return true;
  if (auto* g = std::get_if<GroupCompletion>(&inner_->completion_type)) {
    if (g->inner->outstanding.load(std::memory_order_acquire) != 0) return false;
    const auto* r = g->inner->result.get();
    return r && !r->has_value();
  }
  const auto* r = inner_->result.get();
  return r && !r->has_value();
}

std::optional<CompletionError> Completion::get_error() const {
  if (!inner_) return std::nullopt;
  const SetOnce<std::optional<CompletionError>>* slot = &inner_->result;
  if (auto* g = std::get_if<GroupCompletion>(&inner_->completion_type)) slot = &g->inner->result;
  if (const auto* r = slot->get()) return *r;
  return std::nullopt;
}

void Completion::keep_write_buffer_alive(std::shared_ptr<Buffer> buf) const {
  VANTU_ASSERT(inner_ != nullptr, "completion inner should be initialized");
  bool first = inner_->write_buffer.set(std::move(buf));
  VANTU_ASSERT(first, "write buffer should only be set once");
}

void Completion::wake_progress() const {
  if (!inner_) return;
  if (const auto* parent_slot = inner_->parent.get()) {
    Completion gc = lock_group_completion(**parent_slot);
    if (gc.has_inner()) gc.inner_->context.wake();
  }
  inner_->context.wake();
}

Completion::PollResult Completion::poll(const Waker& w) const {
  if (!inner_) return {true, std::nullopt};
  if (!finished()) {
    inner_->context.set_waker(w);
    if (!finished()) return {false, std::nullopt};
  }
  inner_->context.wake();
  if (auto err = get_error()) return {true, NerthError::CompletionError(*err)};
  return {true, std::nullopt};
}

const CompletionType& Completion::completion_type() const {
  VANTU_ASSERT(inner_ != nullptr, "completion inner should be initialized");
  return inner_->completion_type;
}

const std::shared_ptr<Buffer>& Completion::read_buffer() const {
  VANTU_ASSERT(is_read(), "read completion expected");
  return std::get<ReadCompletion>(inner_->completion_type).buf;
}

void* Completion::into_raw() const {
  VANTU_ASSERT(inner_ != nullptr, "completion inner should be initialized");
  return std::make_unique<std::shared_ptr<CompletionInner>>(inner_).release();
}

Completion Completion::from_raw(void* raw) {
  std::unique_ptr<std::shared_ptr<CompletionInner>> box(static_cast<std::shared_ptr<CompletionInner>*>(raw));
  return Completion(std::move(*box));
}

std::string Completion::debug_string() const {
  if (!inner_) return "Completion { inner: None }";
  return fmt::format("Completion {{ inner: Some(CompletionInner {{ completion_type: {}, parent: {} }}) }}",
                     completion_type_name(inner_->completion_type), inner_->parent.is_set());
}

Completion CompletionGroup::build() && {
  const size_t n = members_.size();
  if (n == 0) {
    if (complete_) complete_(0);
    return Completion();
  }
  auto group = std::make_shared<GroupCompletionInner>(std::move(complete_), n);
  Completion c(GroupCompletion{group});
  group->completion.set(std::weak_ptr<CompletionInner>(c.inner_));

  for (const Completion& m : members_) {
    if (!m.has_inner()) {
      decrement_outstanding(group->outstanding);
      continue;
    }
    if (!m.finished()) {
      bool linked = m.inner_->parent.set(group);
      VANTU_ASSERT(linked, "completion can only be linked once");
      uint8_t open = 0;
      if (m.inner_->link_state.compare_exchange_strong(open, 1, std::memory_order_acq_rel)) continue;
      // The member finished between the check and the link without seeing the group: it is
      // accounted for below like a member that had already finished.
      while (!m.inner_->result.is_set()) std::this_thread::yield();
    }
    if (auto err = m.get_error()) {
      group->result.set(err);
      group->outstanding.store(0, std::memory_order_release);
      c.callback(std::unexpected(*err));
      return c;
    }
    decrement_outstanding(group->outstanding);
  }
  if (group->outstanding.load(std::memory_order_acquire) == 0) {
    group->result.set(std::nullopt);
    const auto& err = *group->result.get();
    if (err) c.callback(std::unexpected(*err));
    else c.callback(0);
  }
  return c;
}

extern "C" void callback_fn(int32_t result, void* context) {
  Completion c = Completion::from_raw(context);
  if (result < 0) c.callback(std::unexpected(CompletionError::from_errno(-result, "callback_fn")));
  else c.callback(result);
}

}  // namespace vantu::core
