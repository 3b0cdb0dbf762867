// Tests: Glob matching and grant lookups of the access-control data.
#include "app/shell/access_control.hpp"

#include <gtest/gtest.h>

namespace veldorn::shell {
namespace {

TEST(GlobMatch, Table) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  } cases[] = {
      {"database-*", "database-1f2e", true}, {"database-*", "database-", true},  {"database-*", "databases", false},
      {"main", "main", true},                {"main", "main2", false},           {"*", "", true},
      {"https://*", "https://x.org/a", true}, {"http://*", "https://x.org", false}, {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},           {"mailto:*", "mailto:a@b.c", true}, {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(AccessControl, GrantsByLabelContextAndDenial) {
  AccessControl acl;
  acl.allowed["event:listen"].push_back({ExecutionContext::Local, {"settings", "database-*"}, {}});
  EXPECT_TRUE(acl.allows("event:listen", "settings"));
  EXPECT_TRUE(acl.allows("event:listen", "database-42"));
  EXPECT_FALSE(acl.allows("event:listen", "other"));
  EXPECT_FALSE(acl.allows("event:listen", "settings", ExecutionContext::Remote));
  EXPECT_FALSE(acl.allows("window:hide", "settings"));
  acl.denied["event:listen"].push_back({ExecutionContext::Local, {"database-*"}, {}});
  EXPECT_FALSE(acl.allows("event:listen", "database-42"));
  EXPECT_TRUE(acl.allows("event:listen", "settings"));
}

}  // namespace
}  // namespace veldorn::shell
