// Blob bytes that become text keep their bytes: CAST(blob AS TEXT) and concat() give the blob's
// bytes unchanged, UTF-8 or not, as libsqlite3 does (it has no concat(), so its `||` is the peer's
// form of the same call).
#include <gtest/gtest.h>

#include <string>

#include "tests/differential/engines.hpp"

namespace vantu::testbench {
namespace {

TEST(BlobBytesAsText, CastAndConcatKeepBytesThatAreNotUtf8) {
  struct Case {
    const char* ours;
    const char* peer;  // libsqlite3's form of the same question
    const char* want;
  } cases[] = {
      {"SELECT hex(CAST(x'ff41' AS TEXT)), typeof(CAST(x'ff41' AS TEXT))", nullptr, "'FF41';'text';"},
      {"SELECT hex(CAST(x'c328' AS VARCHAR(3))), hex(CAST(x'80' AS TEXT))", nullptr, "'C328';'80';"},
      {"SELECT hex(CAST(b AS TEXT)) FROM t", nullptr, "'F09F98';'E282AC';"},
      // Two halves of one character meet again whole.
      {"SELECT hex(concat(x'f09f98', x'80')), hex(concat(b, x'80')) FROM t", "SELECT hex(x'f09f98' || x'80'), "
       "hex(CAST(b AS TEXT) || x'80') FROM t", "'F09F9880';'F09F9880';'F09F9880';'E282AC80';"},
      {"SELECT hex(concat(x'ff', 'a', 1, NULL, 2.5))", "SELECT hex(x'ff' || 'a' || 1 || 2.5)", "'FF6131322E35';"},
      {"SELECT typeof(concat(x'ff'))", "SELECT typeof(CAST(x'ff' AS TEXT))", "'text';"},
  };
  auto ours = open_ours();
  auto peer = open_sqlite();
  for (const char* s : {"CREATE TABLE t(b BLOB)", "INSERT INTO t VALUES (x'f09f98'), (x'e282ac')"}) {
    ASSERT_FALSE(ours->run(s).error) << s;
    ASSERT_FALSE(peer->run(s).error) << s;
  }
  for (const Case& c : cases) {
    EXPECT_EQ(cells_text(ours->run(c.ours)), c.want) << c.ours;
    const char* peer_sql = c.peer ? c.peer : c.ours;
    EXPECT_EQ(cells_text(peer->run(peer_sql)), c.want) << peer_sql;
  }
}

}  // namespace
}  // namespace vantu::testbench
