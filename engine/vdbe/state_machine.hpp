// A driver for multi-step operations written as explicit state machines: a state offers step(),
// which answers Continue (call again now), Io (wait for these completions, then call again) or Done
// with the result, and is_finalized(). The driver loops over Continue and hands I/O and errors to
// its caller.
//
// Invariants:
//   1. A state that answers Done must be finalized (fatal otherwise).
//   2. A finished driver is never stepped again (fatal).
// Owned by the operation that runs it; one thread at a time.
#pragma once

#include <optional>
#include <utility>

#include "engine/assert.hpp"
#include "engine/error.hpp"
#include "engine/types/io_result.hpp"

namespace vantu::core {

template <class T>
class TransitionResult {
 public:
  using Output = T;
  enum class Kind : uint8_t { Io, Continue, Done };
  static TransitionResult Io(IOCompletions io) {
    TransitionResult r(Kind::Io);
    r.io_ = std::move(io);
    return r;
  }
  static TransitionResult Continue() { return TransitionResult(Kind::Continue); }
  static TransitionResult Done(T value) {
    TransitionResult r(Kind::Done);
    r.value_ = std::move(value);
    return r;
  }
  Kind kind() const { return kind_; }
  IOCompletions take_io() && { return std::move(io_); }
  T take_value() && { return std::move(*value_); }

 private:
  explicit TransitionResult(Kind k) : kind_(k) {}
  Kind kind_;
  IOCompletions io_;
  std::optional<T> value_;
};

// S: `Result<TransitionResult<Output>> step(Args...)` and `bool is_finalized() const`.
template <class S>
class StateMachine {
 public:
  explicit StateMachine(S state) : state_(std::move(state)) {}

  template <class... Args>
  auto step(Args&&... args) -> Result<IOResult<typename decltype(std::declval<S&>().step(args...))::value_type::Output>> {
    using Output = typename decltype(std::declval<S&>().step(args...))::value_type::Output;
    if (finished_) VANTU_PANIC("StateMachine::transition: state machine is finalized");
    for (;;) {
      auto r = state_.step(args...);
      if (!r) return std::unexpected(std::move(r).error());
      switch (r->kind()) {
        case TransitionResult<Output>::Kind::Continue: continue;
        case TransitionResult<Output>::Kind::Io: return IOResult<Output>::IO(std::move(*r).take_io());
        case TransitionResult<Output>::Kind::Done:
          VANTU_ASSERT(state_.is_finalized(), "assertion failed: self.state.is_finalized()");
          finished_ = true;
          return IOResult<Output>::Done(std::move(*r).take_value());
      }
    }
  }
  bool is_finished() const { return finished_; }
  S& state() { return state_; }

 private:
  S state_;
  bool finished_ = false;
};

}  // namespace vantu::core
