// The editing commands through the dispatcher over a real session: the request frame, the errors
// and latency records, and rename and drop of a mixed-case table made by libsqlite3 with its saved
// BLOB media preferences carried along in app.db.
#include <gtest/gtest.h>

#include "app/editing/commands.hpp"
#include "app/editing/test_database.hpp"
#include "app/persistence/blob_media_preference_store.hpp"
#include "app/persistence/connection_store.hpp"

namespace veldorn::editing {
namespace {

using namespace testing;
using shell::Json;

class Recorder final : public sessions::DatabaseLatencyObserver {
 public:
  void record_latency(sessions::DatabaseLatencyObservation o) override {
    std::lock_guard lock(mutex);
    seen.push_back(o.family + ":" + o.outcome);
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

class EditingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    user_db_ = dir_.file("user.db");
    sqlite_exec(user_db_, R"(
      CREATE TABLE "Mixed Case"(id INTEGER PRIMARY KEY, "Photo" BLOB, label TEXT);
      INSERT INTO "Mixed Case" VALUES (1, x'89504E47', 'one'), (2, NULL, 'two');
      CREATE VIEW v AS SELECT id FROM "Mixed Case";
      CREATE TABLE other(x);
    )");
    auto db = block_on(persistence::AppDb::open_at_path(dir_.path() / "data" / "app.db"));
    ASSERT_TRUE(db) << db.error().display();
    app_db_.emplace(std::move(*db));
    persistence::ConnectionStore connections(*app_db_->connect());
    connection_id_ = *block_on(connections.new_connection_id());
    persistence::NewSavedConnection saved;
    saved.display_name = "User";
    saved.local_path = user_db_;
    ASSERT_TRUE(block_on(connections.create_connection_with_id(connection_id_, saved)));
    sessions::SavedConnection c;
    c.id = connection_id_;
    c.display_name = "User";
    c.local_path = user_db_;
    auto opened = block_on(manager_.open_or_get_session(c, std::nullopt));
    ASSERT_TRUE(opened) << opened.error().display();
    session_ = opened->summary.session_id;
    manager_.set_latency_observer(recorder_);
    register_editing_commands(dispatcher_, manager_, [this]() -> persistence::PResult<persistence::AppDbConnection> {
      if (app_db_fails_)
        return std::unexpected(persistence::PersistenceError{persistence::PersistenceError::Kind::Database, "down"});
      return app_db_->connect();
    });
  }

  shell::CommandResult call(const std::string& name, Json request) {
    return dispatcher_.invoke_json({"database-x"}, name, Json{{"request", std::move(request)}});
  }
  Json table(const std::string& name) { return Json{{"name", name}}; }
  persistence::BlobMediaPreferenceStore store() { return persistence::BlobMediaPreferenceStore(*app_db_->connect()); }
  std::vector<std::string> preferences(const std::string& table_name) {
    std::vector<std::string> out;
    auto listed = block_on(store().list_for_table(connection_id_, "main", table_name));
    EXPECT_TRUE(listed);
    for (const auto& p : *listed) out.push_back(p.column_name);
    return out;
  }
  // The user database as libsqlite3 reads it once the session has closed it.
  std::string user_rows(const std::string& sql) {
    manager_.close_session(session_);
    std::string out = sqlite_rows(user_db_, sql);
    EXPECT_EQ(integrity(user_db_), "ok");
    return out;
  }

  TempDir dir_;
  std::string user_db_;
  std::optional<persistence::AppDb> app_db_;
  std::string connection_id_;
  sessions::DatabaseSessionManager manager_;
  std::string session_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  bool app_db_fails_ = false;
  shell::AccessControl acl_;
  shell::Dispatcher dispatcher_{acl_};
};

TEST_F(EditingCommands, FrameErrorsAndLatency) {
  struct Case {
    const char* command;
    Json request;
    std::string code;
    std::string message;
  } cases[] = {
      {"update_cell",
       {{"sessionId", "  "}, {"table", table("other")}, {"column", "x"}, {"rowIdentity", {{"type", "row-id"}, {"value", 1}}},
        {"newValue", {{"type", "integer"}, {"value", 1}}}},
       "invalid-input", "Database session id is required."},
      {"insert_row", {{"sessionId", " " + session_}, {"table", table("other")}, {"values", Json::array()}, {"returnInsertedRow", false}},
       "not-found", "database session not found:  " + session_},
      {"apply_cell_updates",
       {{"sessionId", session_},
        {"table", table("Mixed Case")},
        {"updates",
         {{{"clientChangeId", "f"},
           {"column", "Photo"},
           {"rowIdentity", {{"type", "integer-primary-key"}, {"column", "id"}, {"value", 1}}},
           {"newValue",
            {{"type", "file-token"},
             {"value",
              {{"token", "t"}, {"display_name", "a.png"}, {"format_id", "png"}, {"media_kind", "image"},
               {"mime_type", "image/png"}, {"byte_length", 4}, {"expires_at_ms", 1}}}}}}}}},
       "replacement-target-mismatch", "Media file tokens must be resolved by the BLOB media service."},
      {"update_cell",
       {{"sessionId", session_}, {"table", table("Mixed Case")}, {"column", "label"},
        {"rowIdentity", {{"type", "integer-primary-key"}, {"column", "id"}, {"value", 2}}},
        {"expectedOldValue", {{"type", "text"}, {"value", "stale"}}}, {"newValue", {{"type", "text"}, {"value", "2"}}}},
       "invalid-input",
       "The change to label in the row with id 2 was not applied because the current value no longer matches its "
       "expected old value."},
      {"delete_table_rows", {{"sessionId", session_}, {"table", table("other")}}, "invalid-input",
       "Select the rows to delete, or confirm deleting every row of the table."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = call(c.command, c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error()["code"], c.code);
    EXPECT_EQ(r.error()["message"], c.message);
  }
  auto updated = call("update_cell", {{"sessionId", session_},
                                      {"table", table("Mixed Case")},
                                      {"column", "label"},
                                      {"rowIdentity", {{"type", "integer-primary-key"}, {"column", "id"}, {"value", 2}}},
                                      {"expectedOldValue", {{"type", "text"}, {"value", "two"}}},
                                      {"newValue", {{"type", "integer"}, {"value", 2}}}});
  ASSERT_TRUE(updated) << updated.error().dump();
  EXPECT_EQ((*updated)["updated_value"], (Json{{"type", "integer"}, {"value", 2}}));
  EXPECT_EQ((*updated)["refreshed_row"]["values"][2], (Json{{"type", "text"}, {"value", "2"}}));  // TEXT affinity
  auto preview = call("preview_cell_updates_sql",
                      {{"sessionId", session_},
                       {"table", table("Mixed Case")},
                       {"updates",
                        {{{"clientChangeId", "a"},
                          {"column", "label"},
                          {"rowIdentity", {{"type", "integer-primary-key"}, {"column", "id"}, {"value", 1}}},
                          {"newValue", {{"type", "literal-value"}, {"value", {{"type", "text"}, {"value", "x"}}}}}}}}});
  ASSERT_TRUE(preview) << preview.error().dump();
  EXPECT_EQ((*preview)["statements"][0]["sql"], R"(UPDATE "Mixed Case" SET "label" = ? WHERE "id" = ?)");
  // Lookups that fail and the media-token refusal record nothing; the adapter's failures (the stale
  // update, the unconfirmed delete) and successes are recorded by family.
  EXPECT_EQ(recorder_->seen,
            (std::vector<std::string>{"mutation:failure", "mutation:failure", "mutation:success", "other:success"}));
  EXPECT_EQ(user_rows(R"(SELECT id, label FROM "Mixed Case" ORDER BY id)"), "1|one;2|2");
}

TEST_F(EditingCommands, RenameAndDropCarryPreferences) {
  ASSERT_TRUE(block_on(store().set_mode(connection_id_, "main", "Mixed Case", "Photo", persistence::BlobMediaMode::Auto)));
  ASSERT_TRUE(block_on(store().set_mode(connection_id_, "main", "New Name", "Left", persistence::BlobMediaMode::Auto)));

  struct Refusal {
    Json request;
    std::string message;
  } refusals[] = {
      {{{"table", table("Mixed Case")}, {"newName", " \t"}}, "New table name is required."},
      {{{"table", table("Mixed Case")}, {"newName", "SQLITE_x"}}, "SQLite internal table names are reserved."},
      {{{"table", table("Mixed Case")}, {"newName", "main.t"}}, "Moving tables between schemas is not supported."},
      {{{"table", table("Mixed Case")}, {"newName", " Mixed Case "}}, "Enter a different table name."},
      {{{"table", table("v")}, {"newName", "w"}}, "Only tables can be renamed."},
      {{{"table", table("Mixed Case")}, {"newName", "v"}}, "A table or view with that name already exists."},
      {{{"table", table("mixed case")}, {"newName", "w"}}, "table not found: mixed case"},
      {{{"table", {{"schema", "temp"}, {"name", "Mixed Case"}}}, {"newName", "w"}},
       "Only the main schema is supported for local database table browsing."},
  };
  for (Refusal& r : refusals) {
    r.request["sessionId"] = session_;
    auto got = call("rename_table", r.request);
    ASSERT_FALSE(got) << r.message;
    EXPECT_EQ(got.error()["message"], r.message);
  }
  auto renamed = call("rename_table", {{"sessionId", session_}, {"table", table("Mixed Case")}, {"newName", "  New Name "}});
  ASSERT_TRUE(renamed) << renamed.error().dump();
  EXPECT_EQ((*renamed)["new_table"], (Json{{"name", "New Name"}}));
  EXPECT_EQ((*renamed)["old_table"], (Json{{"name", "Mixed Case"}}));
  EXPECT_FALSE(renamed->contains("metadata_warning"));
  EXPECT_EQ(preferences("New Name"), std::vector<std::string>{"Photo"});
  EXPECT_EQ(preferences("Mixed Case"), std::vector<std::string>{});

  auto view = call("drop_table", {{"sessionId", session_}, {"table", table("v")}});
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error()["message"], "Only tables can be dropped. Views require a separate drop view action.");

  app_db_fails_ = true;
  auto warned = call("rename_table", {{"sessionId", session_}, {"table", table("other")}, {"newName", "Other2"}});
  ASSERT_TRUE(warned) << warned.error().dump();
  EXPECT_EQ((*warned)["metadata_warning"], kRenamePreferencesWarning);
  auto dropped_warned = call("drop_table", {{"sessionId", session_}, {"table", table("Other2")}});
  ASSERT_TRUE(dropped_warned) << dropped_warned.error().dump();
  EXPECT_EQ((*dropped_warned)["metadata_warning"], kDropPreferencesWarning);
  app_db_fails_ = false;

  auto dropped = call("drop_table", {{"sessionId", session_}, {"table", table("New Name")}});
  ASSERT_TRUE(dropped) << dropped.error().dump();
  EXPECT_FALSE(dropped->contains("metadata_warning"));
  EXPECT_EQ(preferences("New Name"), std::vector<std::string>{});
  EXPECT_EQ(user_rows("SELECT type, name FROM sqlite_schema ORDER BY name"), "view|v");
}

TEST_F(EditingCommands, RenameKeepsTheRows) {
  auto renamed = call("rename_table", {{"sessionId", session_}, {"table", table("Mixed Case")}, {"newName", "Zeta \"Q\""}});
  ASSERT_TRUE(renamed) << renamed.error().dump();
  bool listed = false;
  for (const auto& t : (*renamed)["schema"]["tables"]) listed = listed || t["name"] == "Zeta \"Q\"";
  EXPECT_TRUE(listed);
  EXPECT_EQ(user_rows(R"(SELECT id, hex("Photo"), label FROM "Zeta ""Q""" ORDER BY id)"), "1|89504E47|one;2||two");
}

}  // namespace
}  // namespace veldorn::editing
