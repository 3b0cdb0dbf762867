// The change-capture setting: the grammar of its PRAGMA value, and a connection installing it, which
// makes statements prepared before compile again and read the new setting.
#include <gtest/gtest.h>

#include "engine/connection/capture.hpp"
#include "engine/connection/connection.hpp"
#include "engine/io/memory.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {

std::string show(const Result<std::optional<CaptureDataChangesInfo>>& r) {
  if (!r) return r.error().to_string();
  if (!*r) return "off";
  return (*r)->mode + "|" + (*r)->table + "|" + ((*r)->version ? std::to_string(*(*r)->version) : "-");
}

TEST(CaptureSetting, PragmaValueGrammar) {
  const std::string refused =
      "Invalid argument supplied: unexpected pragma value: expected '<mode>' or '<mode>,<cdc-table-name>' parameter "
      "where mode is one of off|id|before|after|full";
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {
      {"full", "full|vantu_cdc|2"},  {"after,audit", "after|audit|2"}, {"id,my,table", "id|my,table|2"},
      {"before,", "before||2"},      {"off", "off"},                    {"off,audit", "off"},
      {"Off", refused},              {"FULL", refused},                 {"", refused},
      {" full", refused},            {"full ", refused},                {"none", refused},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_capture_data_changes(c.value, CdcVersion::V2)), c.want) << c.value;
  EXPECT_EQ(show(parse_capture_data_changes("id", std::nullopt)), "id|vantu_cdc|-");
  EXPECT_EQ(cdc_version_text(CdcVersion::V1), "v1");
  EXPECT_EQ(cdc_version_debug(CdcVersion::V2), "V2");
}

TEST(CaptureSetting, InstalledSettingReachesStatementsPreparedBefore) {
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "cdc.db");
  auto conn = *db->connect();
  EXPECT_FALSE(conn->capture_data_changes_info());
  auto stmt = conn->prepare("PRAGMA capture_data_changes_conn");
  ASSERT_TRUE(stmt) << stmt.error().to_string();
  EXPECT_EQ(testing::run_to_end(*stmt).rows, (std::vector<std::vector<std::string>>{{"text 'off'", "NULL", "NULL"}}));
  conn->set_capture_data_changes_info(*parse_capture_data_changes("after,audit", CdcVersion::V2));
  ASSERT_TRUE(stmt->reset());
  EXPECT_EQ(testing::run_to_end(*stmt).rows,
            (std::vector<std::vector<std::string>>{{"text 'after'", "text 'audit'", "text 'v2'"}}));
  conn->set_capture_data_changes_info(std::nullopt);
  ASSERT_TRUE(stmt->reset());
  EXPECT_EQ(testing::run_to_end(*stmt).rows[0][0], "text 'off'");
}

}  // namespace
}  // namespace vantu::core
