#include "app/sessions/session_manager.hpp"

#include <regex>

#include "app/sessions/local_file.hpp"
#include "app/sessions/session_commands.hpp"
#include "app/sessions/session_wire.hpp"
#include "app/sessions/test_support.hpp"

namespace veldorn::sessions {
namespace {

using namespace testing;

const std::string kKey256 = "b1bbfda4f589dc9daaf004fe21111e00dc00c98237102f5c7002a5669fc76327";

SavedConnection local(std::string id, std::string path) {
  SavedConnection c;
  c.id = std::move(id);
  c.display_name = "Name of " + c.id;
  c.local_path = std::move(path);
  return c;
}

std::string code_of(const services::BackendError& e) { return std::string(e.code()); }

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.file("a.db");
    other = dir.file("b.db");
    sqlite_exec(db, "CREATE TABLE t(x INTEGER PRIMARY KEY, y TEXT)");
    sqlite_exec(other, "CREATE TABLE u(x)");
  }
  DatabaseSessionManager::OpenedSession open(const SavedConnection& c,
                                             std::optional<LocalDatabaseEncryption> enc = std::nullopt) {
    auto r = block_on(manager.open_or_get_session(c, std::move(enc)));
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : DatabaseSessionManager::OpenedSession{};
  }
  TempDir dir;
  std::string db, other;
  DatabaseSessionManager manager;
};

TEST_F(SessionsTest, ReopeningAnUnchangedConnectionReusesItsSession) {
  SavedConnection c = local("c1", db);
  auto first = open(c);
  EXPECT_FALSE(first.reused);
  EXPECT_TRUE(std::regex_match(first.summary.session_id, std::regex("session-[0-9]+-[1-9][0-9]*")));
  EXPECT_EQ(first.summary.window_label, std::nullopt);
  manager.set_window_label(first.summary.session_id, "database-" + first.summary.session_id);
  auto second = open(c);
  EXPECT_TRUE(second.reused);
  EXPECT_EQ(second.summary.session_id, first.summary.session_id);
  EXPECT_EQ(second.summary.window_label, "database-" + first.summary.session_id);
  // The reused session shares one adapter, so both windows work on one engine database.
  EXPECT_EQ(manager.get_session(first.summary.session_id)->adapter.get(),
            manager.get_session(second.summary.session_id)->adapter.get());
  // Only the display name changed: the old session comes back with the old name.
  c.display_name = "Renamed";
  auto renamed = open(c);
  EXPECT_TRUE(renamed.reused);
  EXPECT_EQ(renamed.summary.display_name, "Name of c1");
}

TEST_F(SessionsTest, ChangesThatNeedANewDatabaseOpenANewSession) {
  struct Case {
    const char* what;
    std::function<void(SavedConnection&)> change;
  } cases[] = {
      {"path", [&](SavedConnection& c) { c.local_path = other; }},
      {"url", [](SavedConnection& c) { c.database_url = "file:x"; }},
      {"mvcc", [](SavedConnection& c) { c.mvcc_enabled = true; }},
      {"multi-process WAL", [](SavedConnection& c) { c.multiprocess_wal_enabled = true; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SavedConnection c = local(std::string("edit-") + k.what, db);
    auto first = open(c);
    manager.set_window_label(first.summary.session_id, "w-" + first.summary.session_id);
    k.change(c);
    auto second = open(c);
    EXPECT_FALSE(second.reused);
    EXPECT_NE(second.summary.session_id, first.summary.session_id);
    // The old session stays open under its own id and window.
    EXPECT_EQ(manager.session_id_for_window("w-" + first.summary.session_id), first.summary.session_id);
    EXPECT_TRUE(manager.get_session(first.summary.session_id));
    // Closing the older session leaves the connection's entry on the newer one.
    EXPECT_TRUE(manager.close_session(first.summary.session_id).closed);
    EXPECT_TRUE(open(c).reused);
  }
}

TEST_F(SessionsTest, EncryptionSettingsMustMatchTheSavedConnection) {
  const std::string enc_path = dir.file("enc.db");
  make_encrypted(enc_path, "aes256gcm", kKey256);
  const LocalDatabaseEncryption key{"aes256gcm", kKey256};
  const std::string kMismatch = "The local database encryption configuration does not match the saved connection.";
  struct Case {
    std::optional<std::string> cipher, reference;
    std::optional<LocalDatabaseEncryption> given;
    std::string code, message;
  } cases[] = {
      {std::nullopt, std::nullopt, key, "invalid-input", kMismatch},
      {"aes256gcm", "ref", std::nullopt, "credential-error", "The saved local database encryption key is missing."},
      {"aes128gcm", "ref", key, "invalid-input", kMismatch},
      {"aes256gcm", std::nullopt, key, "invalid-input", "The saved local database encryption configuration is incomplete."},
      {std::nullopt, "ref", std::nullopt, "invalid-input",
       "The saved local database encryption configuration is incomplete."},
      {"aes256gcm", "ref", key, "", ""},
  };
  for (const Case& k : cases) {
    SavedConnection c = local("enc", enc_path);
    c.encryption_cipher = k.cipher;
    c.encryption_secret_key = k.reference;
    auto r = block_on(manager.open_or_get_session(c, k.given));
    if (k.code.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_TRUE(r->summary.encryption_enabled);
      EXPECT_EQ(r->summary.encryption_cipher, "aes256gcm");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(code_of(r.error()), k.code);
    EXPECT_EQ(r.error().display(), k.message);
    if (k.code == "invalid-input") {
      EXPECT_EQ(services::BackendCommandError::from(r.error()).field, "encryption_cipher");
    }
  }
}

TEST_F(SessionsTest, OpenFailuresLeaveNoSession) {
  SavedConnection remote = local("r", db);
  remote.provider = ConnectionProvider::VantuRemote;
  SavedConnection no_path = local("p", db);
  no_path.local_path.reset();
  struct Case {
    SavedConnection c;
    std::string code, message;
  } cases[] = {
      {remote, "validation-error", "Remote Vantu database sessions are not implemented yet."},
      {no_path, "invalid-input", "Local file database sessions require a local path."},
      {local("m", dir.file("missing.db")), "validation-error", "The local database file does not exist."},
  };
  for (const Case& k : cases) {
    auto r = block_on(manager.open_or_get_session(k.c, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(code_of(r.error()), k.code);
    EXPECT_EQ(r.error().display(), k.message);
  }
  // Nothing was entered: a later good open of "m" is a new session, not a stale entry.
  sqlite_exec(dir.file("missing.db"), "CREATE TABLE z(a)");
  EXPECT_FALSE(open(local("m", dir.file("missing.db"))).reused);
}

TEST_F(SessionsTest, LookupsClosingAndWindowLabels) {
  auto s = open(local("c", db)).summary;
  const std::string id = s.session_id;
  struct Case {
    std::string id;
    std::string code;
  } lookups[] = {{"   ", "invalid-input"}, {"", "invalid-input"}, {" " + id, "not-found"}, {"session-0-0", "not-found"}};
  for (const Case& k : lookups) {
    auto r = manager.session_for_request(k.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(code_of(r.error()), k.code);
    if (k.code == "not-found") {
      EXPECT_EQ(r.error().display(), "database session not found: " + k.id);
    }
    EXPECT_FALSE(manager.get_session_status(k.id));
  }
  manager.set_window_label(id, "database-" + id);
  manager.clear_window_label(id, "database-other");
  EXPECT_EQ(manager.get_session_status(id)->window_label, "database-" + id);
  EXPECT_EQ(wire::OrderedJson(to_json(*manager.get_session_status(id))).dump(),
            R"({"session_id":")" + id + R"(","saved_connection_id":"c","display_name":"Name of c","database_name":null,)"
            R"("provider":"local-file","adapter_kind":"local-file","window_label":"database-)" + id + R"(","is_open":true})");

  EXPECT_EQ(to_json(manager.close_session("nope")).dump(),
            R"({"session_id":"nope","saved_connection_id":null,"window_label":null,"closed":false})");
  EXPECT_EQ(to_json(manager.close_session(id)).dump(),
            R"({"session_id":")" + id + R"(","saved_connection_id":"c","window_label":"database-)" + id +
                R"(","closed":true})");
  EXPECT_FALSE(manager.close_session(id).closed);
  EXPECT_EQ(manager.session_id_for_window("database-" + id), std::nullopt);
  EXPECT_EQ(code_of(manager.get_session_status(id).error()), "not-found");
}

TEST_F(SessionsTest, SessionIdsDifferBySequence) {
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.insert(open(local("seq" + std::to_string(i), db)).summary.session_id);
  EXPECT_EQ(ids.size(), 3u);
}

struct RecordingObserver : DatabaseLatencyObserver {
  void record_latency(DatabaseLatencyObservation o) override { seen.push_back(std::move(o)); }
  std::vector<DatabaseLatencyObservation> seen;
};

BackendTask<int> failing_call() { co_return std::unexpected(services::BackendError::Sql{"boom", std::nullopt, std::nullopt}); }
BackendTask<int> good_call() { co_return 7; }

TEST_F(SessionsTest, AdapterCallsAreTimedByFamily) {
  auto id = open(local("obs", db)).summary.session_id;
  auto session = *manager.get_session(id);
  // Without an observer the call still runs.
  EXPECT_EQ(*block_on(manager.observe_operation(session, "other", good_call())), 7);
  auto observer = std::make_shared<RecordingObserver>();
  manager.set_latency_observer(observer);
  EXPECT_EQ(*block_on(manager.observe_operation(session, "table-read", good_call())), 7);
  auto failed = block_on(manager.observe_operation(session, "mutation", failing_call()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "boom");
  ASSERT_TRUE(block_on(manager.hydrate_session(id)));
  ASSERT_EQ(observer->seen.size(), 3u);
  std::vector<std::string> got;
  for (const auto& o : observer->seen) got.push_back(o.family + "/" + o.outcome + "/" + o.session_id + "/" + o.saved_connection_id);
  EXPECT_EQ(got, (std::vector<std::string>{"table-read/success/" + id + "/obs", "mutation/failure/" + id + "/obs",
                                           "schema/success/" + id + "/obs"}));
  EXPECT_GT(observer->seen[0].observed_at_ms, 0u);
}

// Two saved connections on one file: what one session writes, the other reads at once, because the
// process holds one engine database per file.
TEST_F(SessionsTest, TwoSessionsOnOneFileShareTheEngineDatabase) {
  auto a = manager.get_session(open(local("left", db)).summary.session_id);
  auto b = manager.get_session(open(local("right", db)).summary.session_id);
  ASSERT_NE(a->id, b->id);
  auto& left = static_cast<LocalFileAdapter&>(*a->adapter);
  auto& right = static_cast<LocalFileAdapter&>(*b->adapter);
  auto writer = block_on(left.connect());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(block_on(writer->execute("INSERT INTO t VALUES (1, 'from left')")));
  auto reader = block_on(right.connect());
  ASSERT_TRUE(reader);
  auto rows = block_on(reader->query("SELECT y FROM t WHERE x = 1"));
  ASSERT_TRUE(rows);
  auto row = block_on(rows->next());
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->get<std::string>(0).value(), "from left");
}

class SessionCommandsTest : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    register_session_commands(dispatcher, manager);
  }
  shell::CommandResult call(const std::string& name, const shell::Json& args) {
    return dispatcher.invoke_json({"database-x"}, name, args);
  }
  shell::AccessControl acl;
  shell::Dispatcher dispatcher{acl};
};

TEST_F(SessionCommandsTest, HydrateStatusAndClose) {
  SavedConnection chinook = local("chinook", chinook_copy(dir));
  auto id = open(chinook).summary.session_id;
  auto boot = call("hydrate_database_window", {{"sessionId", id}});
  ASSERT_TRUE(boot) << boot.error().dump();
  EXPECT_EQ((*boot)["session"]["session_id"], id);
  EXPECT_EQ((*boot)["session"]["window_label"], nullptr);
  EXPECT_EQ((*boot)["session"]["encryption_enabled"], false);
  EXPECT_EQ((*boot)["connection"]["encryption_cipher"], nullptr);
  EXPECT_EQ((*boot)["connection"]["id"], "chinook");
  EXPECT_FALSE((*boot)["connection"].contains("encryption_secret_key"));
  EXPECT_EQ((*boot)["initial_schema"]["tables"].size(), 11u);
  EXPECT_EQ((*boot)["initial_schema"]["tables"][0]["name"], "Album");

  struct Case {
    const char* command;
    shell::Json args;
    std::string code;
  } failures[] = {
      {"hydrate_database_window", {{"sessionId", "  "}}, "invalid-input"},
      {"hydrate_database_window", {{"sessionId", "session-1-1"}}, "not-found"},
      {"get_database_session_status", {{"sessionId", " "}}, "invalid-input"},
      {"close_database_session", {{"sessionId", ""}}, "invalid-input"},
  };
  for (const Case& k : failures) {
    auto r = call(k.command, k.args);
    ASSERT_FALSE(r) << k.command;
    EXPECT_EQ(r.error()["code"], k.code);
  }
  EXPECT_FALSE(call("hydrate_database_window", shell::Json::object()));  // refused by the argument reader

  EXPECT_EQ(call("get_database_session_status", {{"sessionId", id}}).value()["is_open"], true);
  EXPECT_EQ(call("close_database_session", {{"sessionId", id}}).value()["closed"], true);
  auto again = call("close_database_session", {{"sessionId", id}}).value();
  EXPECT_EQ(again["closed"], false);
  EXPECT_EQ(again["saved_connection_id"], nullptr);
  EXPECT_EQ(call("get_database_session_status", {{"sessionId", id}}).error()["code"], "not-found");
}

TEST(SessionWire, SchemaSummaryKeyOrder) {
  SchemaSummary s;
  s.triggers.push_back({"tr", "t", "DELETE", "AFTER", "CREATE TRIGGER tr AFTER DELETE ON t BEGIN SELECT 1; END"});
  EXPECT_EQ(schema_summary_json(s).dump(),
            R"({"schema_name":"main","tables":[],"indexes":[],"triggers":[{"name":"tr","table_name":"t",)"
            R"("timing":"AFTER","event":"DELETE","sql":"CREATE TRIGGER tr AFTER DELETE ON t BEGIN SELECT 1; END"}],)"
            R"("types":[],"domains":[]})");
}

}  // namespace
}  // namespace veldorn::sessions
