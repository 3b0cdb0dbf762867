// Test prerequisites. Something the machine can install (Xvfb, Chromium, a display) is required when
// the tests run under CI: missing there, the test fails. Elsewhere a missing prerequisite skips the
// test with its reason. Something the machine truly lacks (a kernel that refuses io_uring) always
// skips; a test binary whose every test skipped exits with status 77, which ctest reports as
// skipped rather than passed (see skip_exit.cpp, linked into every test binary).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace vantu::testing {

// True when the CI variable is set to anything but "", "0" or "false".
inline bool in_ci() {
  const char* v = std::getenv("CI");
  if (v == nullptr) return false;
  std::string_view s(v);
  return !s.empty() && s != "0" && s != "false";
}

}  // namespace vantu::testing

// Fails the test under CI, skips it elsewhere, when `cond` does not hold. For use in test bodies and
// fixtures' SetUp.
#define VANTU_REQUIRE_PREREQUISITE(cond, what)                                            \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      if (::vantu::testing::in_ci()) FAIL() << "missing test prerequisite under CI: " << what; \
      GTEST_SKIP() << what;                                                               \
    }                                                                                     \
  } while (0)
