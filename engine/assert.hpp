// Fatal assertions for internal invariants. Input from files, peers or users is never checked with
// these: malformed input is an error value, not an abort.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace vantu::core::detail {
[[noreturn]] inline void assert_failed(const char* file, int line, const char* cond, const std::string& msg) {
  std::fprintf(stderr, "%s:%d: assertion failed: %s%s%s\n", file, line, cond, msg.empty() ? "" : ": ", msg.c_str());
  std::fflush(stderr);
  std::abort();
}
}  // namespace vantu::core::detail

// VANTU_ASSERT(cond) or VANTU_ASSERT(cond, "message {}", args...)
#define VANTU_ASSERT(cond, ...)                                                                   \
  do {                                                                                            \
    if (!(cond)) [[unlikely]]                                                                     \
      ::vantu::core::detail::assert_failed(__FILE__, __LINE__, #cond,                             \
                                           ::vantu::core::detail::assert_message(__VA_ARGS__));  \
  } while (0)

#define VANTU_PANIC(...) ::vantu::core::detail::assert_failed(__FILE__, __LINE__, "panic", fmt::format(__VA_ARGS__))

namespace vantu::core::detail {
inline std::string assert_message() { return {}; }
template <class... A>
std::string assert_message(fmt::format_string<A...> f, A&&... a) {
  return fmt::format(f, std::forward<A>(a)...);
}
}  // namespace vantu::core::detail
