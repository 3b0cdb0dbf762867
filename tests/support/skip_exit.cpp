// Linked into every test binary: when every test that ran was skipped and none failed, the binary
// exits with status 77 so that ctest (SKIP_RETURN_CODE 77) reports it as skipped, not passed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class SkipExit : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (unit.failed_test_count() == 0 && unit.successful_test_count() == 0 && unit.skipped_test_count() > 0) {
      std::printf("every test skipped: reporting the binary as skipped\n");
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(77);
    }
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipExit);
  return true;
}();

}  // namespace
