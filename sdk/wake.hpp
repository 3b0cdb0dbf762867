// How an asynchronous handle waits: `run_blocking` runs one engine step on the blocking pool and
// resumes the awaiting coroutine on its own executor; `WakeSignal` turns an engine waker into the
// resumption of the one coroutine that waits for pending I/O. A thread that runs a single
// operation to its end and does nothing else meanwhile (an `InlineSteps` scope) runs the steps of
// that operation itself: handing them to the pool and back would only add two thread switches.
//
// Invariants:
//   1. A wake-up only posts the resumption to the waiter's executor; it never resumes inline (the
//      waker may fire on the thread that holds a statement's lock).
//   2. A wake that arrives before the coroutine waits is kept, so the wait ends at once; a waker
//      fired any number of times resumes the waiter at most once per wait.
//   3. The waker holds its signal weakly: a signal whose coroutine is gone is never resumed.
// Thread-safety: wakers fire from any thread; one coroutine waits on a signal at a time.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/io/completion.hpp"

namespace vantu {

// The pool that runs engine steps (blocking work) for every handle of the process.
asio::thread_pool& blocking_pool();

class WakeSignal : public std::enable_shared_from_this<WakeSignal> {
 public:
  static std::shared_ptr<WakeSignal> create() { return std::make_shared<WakeSignal>(); }

  // The engine-facing waker; it keeps only a weak reference to this signal.
  core::Waker waker() {
    std::weak_ptr<WakeSignal> weak = weak_from_this();
    return core::Waker([weak] {
      if (auto s = weak.lock()) s->fire();
    });
  }

  void fire() {
    std::move_only_function<void()> resume;
    {
      std::lock_guard g(mutex_);
      if (resume_) resume = std::exchange(resume_, nullptr);
      else fired_ = true;
    }
    if (resume) resume();
  }

  // Ends once the signal fired (at once when it already had). The caller keeps the signal alive
  // while it waits.
  asio::awaitable<void> wait() {
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
    auto initiate = [this](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      auto post = [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); };
      std::unique_lock g(mutex_);
      if (fired_) {
        fired_ = false;
        g.unlock();
        post();
        return;
      }
      resume_ = std::move(post);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiate, asio::use_awaitable);
  }

 private:
  std::mutex mutex_;
  bool fired_ = false;
  std::move_only_function<void()> resume_;
};

// Marks the current thread, for the scope's life, as one that runs one operation alone: its event
// loop serves that operation's coroutine and nothing else, so a step blocking this thread holds up
// no other work. Scopes nest; each restores what it found.
class InlineSteps {
 public:
  InlineSteps() : previous_(std::exchange(active_, true)) {}
  ~InlineSteps() { active_ = previous_; }
  InlineSteps(const InlineSteps&) = delete;
  InlineSteps& operator=(const InlineSteps&) = delete;

  static bool active() { return active_; }

 private:
  static inline thread_local bool active_ = false;
  bool previous_;
};

// Runs f() on the blocking pool and resumes the caller on its executor with the result; inside an
// InlineSteps scope, runs f() at once on this thread.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  if (InlineSteps::active()) co_return f();
  auto ex = co_await asio::this_coro::executor;
  std::optional<R> out;
  auto initiate = [&f, &out, ex](auto handler) {
    asio::post(blocking_pool(), [&f, &out, ex, h = std::move(handler)]() mutable {
      out.emplace(f());
      asio::post(ex, std::move(h));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiate, asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace vantu
