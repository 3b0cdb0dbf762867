// The return type of resumable engine operations: either the operation finished (Done, holding its
// value) or it started I/O (IO, holding the completion it waits for) and must be called again once
// that I/O has finished. Errors never travel inside IO: an operation that fails returns its
// NerthError in place of an IOResult, so resumable operations return Result<IOResult<T>>.
//
// TRY_IO(expr) unwraps such a Result<IOResult<T>>: an error is returned from the enclosing
// function, pending I/O is returned upward unchanged, and a finished value is yielded.
// Values are plain data: safe to move between threads.
#pragma once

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
  IOResult(IOCompletions io) : v_(std::in_place_index<1>, std::move(io)) {}  // NOLINT

  // The value is moved straight into the result: a value handed in as a temporary (a braced list
  // included) is moved once, not once into a parameter and again into a stored copy.
  static IOResult Done(Stored&& value)
    requires(!std::is_void_v<T>)
  {
    return IOResult(std::in_place_index<0>, std::move(value));
  }
  static IOResult Done(const Stored& value)
    requires(!std::is_void_v<T>)
  {
    return IOResult(std::in_place_index<0>, value);
  }
  template <class U = T>
    requires std::is_void_v<U>
  static IOResult Done() {
    return IOResult(std::in_place_index<0>, std::monostate{});
  }
  static IOResult IO(IOCompletions io) { return IOResult(std::move(io)); }
  static IOResult IO(Completion c) { return IOResult(IOCompletions::Single(std::move(c))); }

  bool is_done() const { return v_.index() == 0; }
  bool is_io() const { return v_.index() == 1; }

  // The value of Done (fatal for IO).
  template <class U = T>
    requires(!std::is_void_v<U>)
  U& value() {
    return std::get<0>(v_);
  }
  template <class U = T>
    requires(!std::is_void_v<U>)
  const U& value() const {
    return std::get<0>(v_);
  }
  T take() && {
    if constexpr (std::is_void_v<T>) {
      (void)std::get<0>(v_);
    } else {
      return std::move(std::get<0>(v_));
    }
  }
  IOCompletions& io() { return std::get<1>(v_); }
  IOCompletions take_io() && { return std::move(std::get<1>(v_)); }

  // Debug form: Done(<value>) or IO(Single(<completion>)). A value that cannot be formatted
  // shows as "..".
  std::string debug_string() const {
    if (is_io()) return "IO(" + std::get<1>(v_).debug_string() + ")";
    if constexpr (std::is_void_v<T>) {
      return "Done(())";
    } else if constexpr (fmt::is_formattable<T>::value) {
      return fmt::format("Done({})", std::get<0>(v_));
    } else {
      return "Done(..)";
    }
  }

 private:
  template <size_t I, class A>
  IOResult(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
  std::variant<Stored, IOCompletions> v_;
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
