// Tests: the browsing commands through the shell's dispatcher over a session of chinook: answers,
// argument rejections, session failures and the latency family of every command.
#include "app/browsing/commands.hpp"

#include <gtest/gtest.h>

#include "app/browsing/test_support.hpp"

namespace veldorn::browsing {
namespace {

using namespace testing;
using shell::Json;

class Observations : public sessions::DatabaseLatencyObserver {
 public:
  void record_latency(sessions::DatabaseLatencyObservation o) override {
    std::lock_guard lock(mutex);
    seen.push_back(o.family + ":" + o.outcome);
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions::SavedConnection c;
    c.id = "chinook";
    c.display_name = "Chinook";
    c.local_path = chinook_copy(dir_);
    auto opened = block_on(manager_.open_or_get_session(c, std::nullopt));
    ASSERT_TRUE(opened);
    id_ = opened->summary.session_id;
    manager_.set_latency_observer(observer_);
    register_browsing_commands(dispatcher_, manager_);
  }
  shell::CommandResult call(const std::string& name, const Json& args) {
    return dispatcher_.invoke_json({"database-x"}, name, args);
  }
  TempDir dir_;
  sessions::DatabaseSessionManager manager_;
  std::shared_ptr<Observations> observer_ = std::make_shared<Observations>();
  shell::AccessControl acl_;
  shell::Dispatcher dispatcher_{acl_};
  std::string id_;
};

TEST_F(Commands, AnswersAndFamilies) {
  const Json table = {{"name", "Artist"}};
  struct Case {
    const char* command;
    Json args;
    const char* family;
    const char* check;  // a key of the answer
  } cases[] = {
      {"list_schema", {{"sessionId", id_}}, "schema:success", "tables"},
      {"get_table_metadata", {{"sessionId", id_}, {"table", table}}, "schema:success", "row_identity"},
      {"get_table_page", {{"request", {{"sessionId", id_}, {"table", table}, {"page", 1}, {"pageSize", 5}}}},
       "table-read:success", "rows"},
      {"count_table_rows", {{"request", {{"sessionId", id_}, {"table", table}}}}, "table-read:success", "total_rows"},
      {"export_table_page",
       {{"request", {{"sessionId", id_}, {"table", table}, {"page", 1}, {"pageSize", 5}, {"format", "csv"}}}},
       "other:success", "data"},
      {"execute_sql", {{"request", {{"sessionId", id_}, {"sql", "SELECT count(*) FROM Artist"}}}},
       "sql-statement:success", "resultKind"},
      {"export_query_result", {{"request", {{"sessionId", id_}, {"sql", "SELECT Name FROM Artist"}, {"format", "csv"}}}},
       "other:success", "data"},
      {"execute_sql", {{"request", {{"sessionId", id_}, {"sql", "SELEC"}}}}, "sql-statement:failure", nullptr},
  };
  for (const Case& c : cases) {
    observer_->seen.clear();
    auto r = call(c.command, c.args);
    if (c.check) {
      ASSERT_TRUE(r) << c.command << ": " << r.error().dump();
      EXPECT_TRUE(r->contains(c.check)) << c.command;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error()["code"], "sql-error");
    }
    EXPECT_EQ(observer_->seen, std::vector<std::string>{c.family}) << c.command;
  }
  auto page = call("get_table_page", cases[2].args);
  EXPECT_EQ((*page)["total_rows"], 275);
  EXPECT_EQ((*page)["rows"][0]["row_id"], "1");
  auto count = call("execute_sql", cases[5].args);
  EXPECT_EQ((*count)["rows"][0]["values"][0]["value"], 275);
}

TEST_F(Commands, Refusals) {
  observer_->seen.clear();
  auto blank = call("list_schema", {{"sessionId", "   "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error()["code"], "invalid-input");
  EXPECT_EQ(blank.error()["message"], "Database session id is required.");
  EXPECT_EQ(blank.error()["field"], "session_id");
  auto padded = call("list_schema", {{"sessionId", " " + id_}});
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error()["code"], "not-found");
  EXPECT_EQ(padded.error()["message"], "database session not found:  " + id_);
  EXPECT_TRUE(observer_->seen.empty());

  auto wrong = call("get_table_page", {{"sessionId", id_}});
  ASSERT_FALSE(wrong);
  ASSERT_TRUE(wrong.error().is_string());
  EXPECT_NE(wrong.error().get<std::string>().find("request"), std::string::npos);
  auto no_table = call("get_table_metadata", {{"sessionId", id_}});
  ASSERT_TRUE(no_table.error().is_string());
  EXPECT_NE(no_table.error().get<std::string>().find("table"), std::string::npos);
  auto nothing = call("get_table_metadata", Json::object());
  EXPECT_NE(nothing.error().get<std::string>().find("sessionId"), std::string::npos);
  EXPECT_TRUE(observer_->seen.empty());

  auto missing = call("get_table_metadata", {{"sessionId", id_}, {"table", {{"name", "Nope"}}}});
  EXPECT_EQ(missing.error()["message"], "table not found: Nope");
  EXPECT_EQ(observer_->seen, std::vector<std::string>{"schema:failure"});
}

}  // namespace
}  // namespace veldorn::browsing
