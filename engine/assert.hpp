// Fatal assertions for internal invariants. Input from files, peers or users is never checked with
// these: malformed input is an error value, not an abort.
//
// The failure path is a cold, out-of-line call taking its message arguments by value: the checking
// function keeps only a compare, a branch and a call, so small hot accessors that assert stay
// inlinable, and no argument has its address taken on the fast path.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace vantu::core::detail {
[[noreturn, gnu::cold, gnu::noinline]] inline void assert_failed(const char* file, int line, const char* cond,
                                                                const std::string& msg) {
  std::fprintf(stderr, "%s:%d: assertion failed: %s%s%s\n", file, line, cond, msg.empty() ? "" : ": ", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

[[noreturn, gnu::cold, gnu::noinline]] inline void assert_fail(const char* file, int line, const char* cond) {
  assert_failed(file, line, cond, std::string{});
}

template <class... A>
[[noreturn, gnu::cold, gnu::noinline]] void assert_fail(const char* file, int line, const char* cond,
                                                        fmt::format_string<A...> f, A... a) {
  assert_failed(file, line, cond, fmt::vformat(fmt::string_view(f), fmt::make_format_args(a...)));
}
}  // namespace vantu::core::detail

// VANTU_ASSERT(cond) or VANTU_ASSERT(cond, "message {}", args...)
#define VANTU_ASSERT(cond, ...)                                                                      \
  do {                                                                                               \
    if (!(cond)) [[unlikely]]                                                                        \
      ::vantu::core::detail::assert_fail(__FILE__, __LINE__, #cond __VA_OPT__(, ) __VA_ARGS__);      \
  } while (0)

// Small accessors on the bytecode machine's hot paths: inlined wherever they are called, whatever
// the size of the translation unit around them.
#define VANTU_HOT [[gnu::always_inline]]

#define VANTU_PANIC(...) ::vantu::core::detail::assert_fail(__FILE__, __LINE__, "panic", __VA_ARGS__)
