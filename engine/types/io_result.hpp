// The return type of resumable engine operations: either the operation finished (Done, holding its
// value) or it started I/O (IO, holding the completion it waits for) and must be called again once
// that I/O has finished. Errors never travel inside IO: an operation that fails returns its
// NerthError in place of an IOResult, so resumable operations return Result<IOResult<T>>.
//
// TRY_IO(expr) unwraps such a Result<IOResult<T>>: an error is returned from the enclosing
// function, pending I/O is returned upward unchanged, and a finished value is yielded.
// Values are plain data: safe to move between threads.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/io/completion.hpp"

namespace vantu::core {

// The I/O an operation waits for; one variant, Single. An empty completion means: call again.
struct IOCompletions {
  Completion completion;
  static IOCompletions Single(Completion c) { return IOCompletions{std::move(c)}; }
  std::string debug_string() const { return "Single(" + completion.debug_string() + ")"; }
};

template <class T>
class IOResult {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  using value_type = T;

  // Pending I/O converts implicitly, so `return IOCompletions::Single(c);` works in a function
  // returning Result<IOResult<T>>.
  IOResult(IOCompletions io) : io_(true) { ::new (&u_.io) IOCompletions(std::move(io)); }  // NOLINT

  // The value is moved straight into the result: a value handed in as a temporary (a braced list
  // included) is moved once, not once into a parameter and again into a stored copy.
  static IOResult Done(Stored&& value)
    requires(!std::is_void_v<T>)
  {
    return IOResult(DoneTag{}, std::move(value));
  }
  static IOResult Done(const Stored& value)
    requires(!std::is_void_v<T>)
  {
    return IOResult(DoneTag{}, value);
  }
  template <class U = T>
    requires std::is_void_v<U>
  static IOResult Done() {
    return IOResult(DoneTag{}, std::monostate{});
  }
  static IOResult IO(IOCompletions io) { return IOResult(std::move(io)); }
  static IOResult IO(Completion c) { return IOResult(IOCompletions::Single(std::move(c))); }

  // A tagged union rather than a std::variant: every resumable call returns one of these, and its
  // moves and destruction stay inline (the variant's go through out-of-line visitors).
  IOResult(const IOResult& o)
    requires(std::is_copy_constructible_v<Stored>)
      : io_(o.io_) {
    if (io_) ::new (&u_.io) IOCompletions(o.u_.io);
    else ::new (&u_.value) Stored(o.u_.value);
  }
  [[gnu::always_inline]] IOResult(IOResult&& o) noexcept(std::is_nothrow_move_constructible_v<Stored>) : io_(o.io_) {
    if (io_) ::new (&u_.io) IOCompletions(std::move(o.u_.io));
    else ::new (&u_.value) Stored(std::move(o.u_.value));
  }
  IOResult& operator=(const IOResult& o)
    requires(std::is_copy_constructible_v<Stored>)
  {
    if (this != &o) {
      IOResult copy(o);
      destroy();
      construct_from(std::move(copy));
    }
    return *this;
  }
  [[gnu::always_inline]] IOResult& operator=(IOResult&& o) noexcept(std::is_nothrow_move_constructible_v<Stored>) {
    if (this != &o) {
      destroy();
      construct_from(std::move(o));
    }
    return *this;
  }
  [[gnu::always_inline]] ~IOResult() { destroy(); }

  bool is_done() const { return !io_; }
  bool is_io() const { return io_; }

  // The value of Done (fatal for IO).
  template <class U = T>
    requires(!std::is_void_v<U>)
  U& value() {
    check(false);
    return u_.value;
  }
  template <class U = T>
    requires(!std::is_void_v<U>)
  const U& value() const {
    check(false);
    return u_.value;
  }
  T take() && {
    check(false);
    if constexpr (!std::is_void_v<T>) return std::move(u_.value);
  }
  // The pending I/O of IO (fatal for Done).
  IOCompletions& io() {
    check(true);
    return u_.io;
  }
  IOCompletions take_io() && {
    check(true);
    return std::move(u_.io);
  }

  // Debug form: Done(<value>) or IO(Single(<completion>)). A value that cannot be formatted
  // shows as "..".
  std::string debug_string() const {
    if (is_io()) return "IO(" + u_.io.debug_string() + ")";
    if constexpr (std::is_void_v<T>) {
      return "Done(())";
    } else if constexpr (fmt::is_formattable<T>::value) {
      return fmt::format("Done({})", u_.value);
    } else {
      return "Done(..)";
    }
  }

 private:
  struct DoneTag {};
  template <class A>
  [[gnu::always_inline]] IOResult(DoneTag, A&& a) : io_(false) {
    ::new (&u_.value) Stored(std::forward<A>(a));
  }
  // Asking a result for the side it does not hold is a caller's fault.
  void check(bool want_io) const {
    if (io_ != want_io) [[unlikely]]
      wrong_side(want_io);
  }
  [[noreturn, gnu::cold, gnu::noinline]] static void wrong_side(bool want_io) {
    std::fprintf(stderr, "IOResult: asked for %s of a result that holds %s\n", want_io ? "the I/O" : "the value",
                 want_io ? "a value" : "I/O");
    std::abort();
  }
  [[gnu::always_inline]] void destroy() {
    if (io_) u_.io.~IOCompletions();
    else u_.value.~Stored();
  }
  [[gnu::always_inline]] void construct_from(IOResult&& o) {
    io_ = o.io_;
    if (io_) ::new (&u_.io) IOCompletions(std::move(o.u_.io));
    else ::new (&u_.value) Stored(std::move(o.u_.value));
  }

  union Storage {
    Storage() {}
    ~Storage() {}
    Stored value;
    IOCompletions io;
  } u_;
  bool io_;
};

}  // namespace vantu::core

// TRY_IO(expr): expr is a Result<IOResult<T>>. Returns its error, or its pending I/O, from the
// enclosing function (which returns Result<IOResult<U>>); otherwise yields the T.
#define TRY_IO(expr)                                                              \
  ({                                                                              \
    auto&& vantu_try_io_r_ = (expr);                                              \
    if (!vantu_try_io_r_.has_value()) [[unlikely]]                                \
      return ::std::unexpected(::std::move(vantu_try_io_r_).error());             \
    if (vantu_try_io_r_->is_io())                                                 \
      return ::std::move(*vantu_try_io_r_).take_io();                             \
    ::std::move(*vantu_try_io_r_).take();                                         \
  })
