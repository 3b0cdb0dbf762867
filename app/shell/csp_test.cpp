// Tests: Security-policy header building.
#include "app/shell/csp.hpp"

#include <gtest/gtest.h>

namespace veldorn::shell {
namespace {

TEST(Csp, HashesGoToTheirDirectivesAfterSelf) {
  CspPolicy policy = {{"default-src", "'self'"}, {"script-src", "'wasm-unsafe-eval'"}, {"style-src", "'unsafe-inline'"},
                      {"object-src", "'none'"}};
  std::vector<CspHash> hashes = {{CspHashKind::Script, "'sha256-A'"}, {CspHashKind::Script, "'sha256-B'"}};
  EXPECT_EQ(csp_header(policy, hashes),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-A' 'sha256-B'; style-src 'unsafe-inline'; "
            "object-src 'none'");
  EXPECT_EQ(csp_header(policy, {{CspHashKind::Style, "'sha256-S'"}}),
            "default-src 'self'; script-src 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline' 'sha256-S'; "
            "object-src 'none'");
}

TEST(Csp, SelfIsNotDuplicatedAndMissingDirectiveIsAdded) {
  CspPolicy policy = {{"script-src", "'self' 'wasm-unsafe-eval'"}};
  EXPECT_EQ(csp_header(policy, {{CspHashKind::Script, "'sha256-A'"}}), "script-src 'self' 'wasm-unsafe-eval' 'sha256-A'");
  EXPECT_EQ(csp_header({{"default-src", "'self'"}}, {{CspHashKind::Script, "'sha256-A'"}}),
            "default-src 'self'; script-src 'self' 'sha256-A'");
  EXPECT_EQ(csp_header(policy, {}), "script-src 'self' 'wasm-unsafe-eval'");
}

}  // namespace
}  // namespace veldorn::shell
