#include "app/sessions/connection_manager.hpp"

#include <map>

#include "app/persistence/test_support.hpp"
#include "app/sessions/connection_commands.hpp"
#include "app/sessions/session_commands.hpp"
#include "app/sessions/test_support.hpp"

namespace veldorn::sessions {
namespace {

using shell::Json;
using testing::make_encrypted;
using testing::sqlite_exec;

const std::string kKey256 = "b1bbfda4f589dc9daaf004fe21111e00dc00c98237102f5c7002a5669fc76327";
const std::string kOther256 = "a1bbfda4f589dc9daaf004fe21111e00dc00c98237102f5c7002a5669fc76327";

// The desktop secret service stand-in: items by key, and failures on demand.
struct FakeKeyring : persistence::Keyring {
  std::expected<void, std::string> store(const std::string& key, const std::string& kind, const std::string& value) override {
    std::lock_guard g(mutex);
    if (fail_store) return std::unexpected(std::string("keyring is locked"));
    items[key] = {kind, value};
    return {};
  }
  std::expected<std::optional<std::string>, std::string> lookup(const std::string& key) override {
    std::lock_guard g(mutex);
    auto it = items.find(key);
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second.second);
  }
  std::expected<void, std::string> remove(const std::string& key) override {
    std::lock_guard g(mutex);
    items.erase(key);
    return {};
  }
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, std::string>> items;
  bool fail_store = false;
};

// Database windows by label; a window can be destroyed behind the registry's back.
struct FakeRegistry : DatabaseWindowRegistry {
  BackendResult<DatabaseWindowRef> open_database_window(const SavedConnection&, const std::string& database_name,
                                                        const DatabaseSessionSummary& session) override {
    if (fail_open) return std::unexpected(services::BackendError::Window{"no display"});
    std::string label = "database-" + session.session_id;
    windows[label] = database_name;
    return DatabaseWindowRef{label, false};
  }
  BackendResult<DatabaseWindowRef> focus_database_window(const std::string& label) override {
    if (!windows.contains(label)) return std::unexpected(services::not_found("database window", label));
    ++focused;
    return DatabaseWindowRef{label, true};
  }
  std::map<std::string, std::string> windows;
  bool fail_open = false;
  int focused = 0;
};

class ConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_file = files.file("music.db");
    sqlite_exec(db_file, "CREATE TABLE album(id INTEGER PRIMARY KEY, title TEXT)");
    enc_file = files.file("secret.db");
    make_encrypted(enc_file, "aes256gcm", kKey256);
    register_connection_commands(dispatcher, {[this]() -> BackendResult<ConnectionManagerService> {
                                                return ConnectionManagerService(app.connect(), sessions, keyring);
                                              },
                                              [this]() -> DatabaseWindowRegistry& { return registry; }});
    register_session_commands(dispatcher, sessions);
  }
  shell::CommandResult call(const std::string& name, const Json& args, const std::string& window = "connection-manager") {
    return dispatcher.invoke_json({window}, name, args);
  }
  Json ok(const std::string& name, const Json& args, const std::string& window = "connection-manager") {
    auto r = call(name, args, window);
    EXPECT_TRUE(r) << name << ": " << r.error().dump();
    return r ? *r : Json();
  }
  Json form(const std::string& name, const std::string& path) {
    return {{"display_name", name}, {"provider", "local-file"}, {"local_path", path}};
  }
  std::vector<std::string> rows(const std::string& sql) { return persistence::testing::rows_of(app.connect(), sql); }

  testing::TempDir files;
  persistence::testing::FreshDb app;
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  DatabaseSessionManager sessions;
  FakeRegistry registry;
  shell::AccessControl acl;
  shell::Dispatcher dispatcher{acl};
  std::string db_file, enc_file;
};

TEST_F(ConnectionsTest, CreateListSearchUpdateDelete) {
  EXPECT_EQ(ok("list_connections", Json::object()), Json::array());
  Json plain = ok("create_connection", {{"input", form("  Music  ", db_file)}});
  EXPECT_EQ(plain["display_name"], "Music");
  EXPECT_EQ(plain["validation_status"], "unknown");
  EXPECT_EQ(plain["encryption_enabled"], false);
  EXPECT_EQ(plain["has_encryption_key"], false);
  EXPECT_EQ(plain["last_opened_at"], nullptr);
  Json enc_form = form("Vault", enc_file);
  enc_form["encryption_enabled"] = true;
  enc_form["encryption_cipher"] = " AES256GCM ";
  enc_form["encryption_key"] = kKey256;
  Json vault = ok("create_connection", {{"input", enc_form}});
  EXPECT_EQ(vault["encryption_cipher"], "aes256gcm");
  EXPECT_EQ(vault["has_encryption_key"], true);
  EXPECT_EQ(vault.dump().find(kKey256), std::string::npos);
  EXPECT_EQ(vault.dump().find("vel-dorn:connection:"), std::string::npos);
  ASSERT_EQ(keyring->items.size(), 1u);
  EXPECT_TRUE(keyring->items.begin()->first.starts_with("vel-dorn:connection:" + vault["id"].get<std::string>() +
                                                         ":encryption-key:"));
  EXPECT_EQ(keyring->items.begin()->second.second, kKey256);

  auto names = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c["display_name"]);
    return out;
  };
  EXPECT_EQ(names(ok("list_connections", Json::object())), (std::vector<std::string>{"Music", "Vault"}));
  struct Search {
    std::string query;
    std::vector<std::string> want;
  } searches[] = {
      {"", {"Music", "Vault"}},       {"MUS", {"Music"}},       {"secret.db", {"Vault"}},
      {"v_ult", {"Vault"}},          {"mu%ic", {"Music"}},       {" music", {}},
  };
  for (const Search& s : searches) {
    SCOPED_TRACE(s.query);
    EXPECT_EQ(names(ok("search_connections", {{"query", s.query}})), s.want);
  }

  // Editing resets the validation columns and keeps the stored key when the cipher is unchanged.
  const std::string vault_id = vault["id"];
  Json edit = enc_form;
  edit["display_name"] = "Vault 2";
  edit["encryption_key"] = "";
  ok("validate_connection", {{"id", vault_id}});
  Json edited = ok("update_connection", {{"id", vault_id}, {"input", edit}});
  EXPECT_EQ(edited["display_name"], "Vault 2");
  EXPECT_EQ(edited["validation_status"], "unknown");
  EXPECT_EQ(edited["last_validated_at"], nullptr);
  EXPECT_NE(edited["last_successful_connection_at"], nullptr);
  EXPECT_EQ(edited["has_encryption_key"], true);
  EXPECT_EQ(keyring->items.size(), 1u);

  EXPECT_EQ(ok("delete_connection", {{"id", vault_id}}), (Json{{"id", vault_id}, {"deleted", true}}));
  EXPECT_TRUE(keyring->items.empty());
  EXPECT_EQ(ok("delete_connection", {{"id", vault_id}}), (Json{{"id", vault_id}, {"deleted", false}}));
  EXPECT_EQ(names(ok("list_connections", Json::object())), (std::vector<std::string>{"Music"}));
}

TEST_F(ConnectionsTest, FormsRefusedBeforeAnythingIsWritten) {
  auto with = [&](std::function<void(Json&)> change) {
    Json f = form("Name", db_file);
    change(f);
    return f;
  };
  struct Case {
    Json input;
    std::string code, field, message;
  } cases[] = {
      {with([](Json& f) { f["provider"] = "vantu-remote"; f["display_name"] = ""; }), "remote-connections-unsupported", "",
       "Remote connections are not supported in this version of Vel Dorn."},
      {with([](Json& f) { f["display_name"] = "   "; }), "invalid-input", "display_name", "Connection display name is required."},
      {with([](Json& f) { f["display_name"] = std::string(121, 'n'); }), "invalid-input", "display_name",
       "A connection display name can be at most 120 characters long."},
      {with([](Json& f) { f["database_name"] = std::string(4096, 'd'); }), "invalid-input", "database_name",
       "A database name can be at most 120 characters long."},
      {with([](Json& f) { f["mvcc_enabled"] = true; f["multiprocess_wal_enabled"] = true; f.erase("local_path"); }),
       "invalid-input", "multiprocess_wal_enabled", "MVCC and multi-process WAL cannot be enabled together."},
      {with([](Json& f) { f["local_path"] = "  "; }), "invalid-input", "local_path", "Local file connections require a local path."},
      {with([](Json& f) { f["local_path"] = "file:///tmp/x.db"; }), "invalid-input", "local_path",
       "Database URLs are not supported. Choose a local database file path."},
      {with([](Json& f) { f["local_path"] = "foo.db"; }), "invalid-input", "local_path",
       "Choose the database file by its absolute path."},
      {with([](Json& f) { f["local_path"] = "/dev/null"; }), "invalid-input", "local_path",
       "The database path must name a regular file, not a device, pipe or system file."},
      {with([&](Json& f) { f["local_path"] = db_file + std::string(1, '\0') + ".x"; }), "invalid-input", "local_path",
       "The database path must not contain a NUL character."},
      {with([](Json& f) { f["encryption_enabled"] = true; }), "invalid-input", "encryption_cipher", "Choose an encryption cipher."},
      {with([](Json& f) { f["encryption_enabled"] = true; f["encryption_cipher"] = "aegis256"; }), "invalid-input",
       "encryption_key", "Enter the hexadecimal encryption key."},
      {with([](Json& f) { f["encryption_cipher"] = " "; }), "invalid-input", "encryption_enabled",
       "Enable encrypted database before supplying a cipher or key."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = call("create_connection", {{"input", c.input}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error()["code"], c.code);
    EXPECT_EQ(r.error()["message"], c.message);
    if (c.field.empty()) EXPECT_FALSE(r.error().contains("field"));
    else EXPECT_EQ(r.error()["field"], c.field);
  }
  EXPECT_EQ(rows("SELECT count(*) FROM saved_connections"), (std::vector<std::string>{"Integer(0)"}));
  EXPECT_TRUE(keyring->items.empty());
  // The array form: four values, the rest defaulted; three are refused by the reader.
  EXPECT_TRUE(call("create_connection", {{"input", Json::array({"Arr", "local-file", db_file, nullptr})}}));
  auto short_form = call("create_connection", {{"input", Json::array({"Arr", "local-file", db_file})}});
  ASSERT_FALSE(short_form);
  EXPECT_TRUE(short_form.error().is_string());
}

// Keys are written to the keyring before COMMIT and removed only after it; a failure inside the
// transaction leaves the keyring as it was.
TEST_F(ConnectionsTest, KeyringFollowsTheTransaction) {
  Json enc_form = form("Vault", enc_file);
  enc_form["encryption_enabled"] = true;
  enc_form["encryption_cipher"] = "aes256gcm";
  enc_form["encryption_key"] = kKey256;

  keyring->fail_store = true;
  auto refused = call("create_connection", {{"input", enc_form}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()["code"], "persistence-error");
  EXPECT_EQ(rows("SELECT count(*) FROM saved_connections"), (std::vector<std::string>{"Integer(0)"}));
  keyring->fail_store = false;

  Json vault = ok("create_connection", {{"input", enc_form}});
  const std::string id = vault["id"];
  const std::string old_reference = keyring->items.begin()->first;

  // Re-keying with an UPDATE that fails: the new key is undone, the old one is still there.
  ASSERT_EQ(persistence::testing::exec(app.connect(),
                                       "CREATE TRIGGER refuse BEFORE UPDATE ON saved_connections "
                                       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"),
            "ok");
  enc_form["encryption_key"] = kOther256;
  auto failed = call("update_connection", {{"id", id}, {"input", enc_form}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()["code"], "persistence-error");
  ASSERT_EQ(keyring->items.size(), 1u);
  EXPECT_EQ(keyring->items.begin()->first, old_reference);
  EXPECT_EQ(keyring->items.begin()->second.second, kKey256);
  ASSERT_EQ(persistence::testing::exec(app.connect(), "DROP TRIGGER refuse"), "ok");

  // Re-keying that commits: a new reference, and the old item is gone.
  Json rekeyed = ok("update_connection", {{"id", id}, {"input", enc_form}});
  EXPECT_EQ(rekeyed["has_encryption_key"], true);
  ASSERT_EQ(keyring->items.size(), 1u);
  EXPECT_NE(keyring->items.begin()->first, old_reference);
  EXPECT_EQ(keyring->items.begin()->second.second, kOther256);

  // Turning encryption off drops the key.
  Json off = form("Vault", enc_file);
  Json plain = ok("update_connection", {{"id", id}, {"input", off}});
  EXPECT_EQ(plain["encryption_enabled"], false);
  EXPECT_TRUE(keyring->items.empty());

  // Changing the cipher without a key is refused and writes nothing.
  enc_form["encryption_key"] = nullptr;
  auto no_key = call("update_connection", {{"id", id}, {"input", enc_form}});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error()["message"], "Enter the encryption key when enabling encryption or changing the cipher.");
  EXPECT_EQ(ok("search_connections", {{"query", "Vault"}})[0]["encryption_enabled"], false);
}

TEST_F(ConnectionsTest, ValidatingSavedConnectionsAndForms) {
  const std::string id = ok("create_connection", {{"input", form("Music", db_file)}})["id"];
  Json valid = ok("validate_connection", {{"id", id}});
  EXPECT_EQ(valid["status"], "valid");
  EXPECT_EQ(valid["failure"], nullptr);
  EXPECT_EQ(valid["connection"]["validation_status"], "valid");
  EXPECT_NE(valid["connection"]["last_successful_connection_at"], nullptr);

  // Another process holding the file fails the check with the file in use, and leaves the saved
  // connection valid: nothing is wrong with it.
  {
    testing::SqliteHolder holder(db_file, "BEGIN EXCLUSIVE; CREATE TABLE held_here(a);", db_file + ".marker");
    Json held = ok("validate_connection", {{"id", id}});
    EXPECT_EQ(held["status"], "invalid");
    EXPECT_EQ(held["failure"]["message"],
              "The local database file is in use by another process. Close it there, then try again.");
    EXPECT_EQ(held["connection"]["validation_status"], "valid");
    EXPECT_EQ(ok("search_connections", {{"query", "Music"}})[0]["validation_status"], "valid");
  }

  std::filesystem::remove(db_file);
  Json invalid = ok("validate_connection", {{"id", id}});
  EXPECT_EQ(invalid["status"], "invalid");
  EXPECT_EQ(invalid["failure"]["code"], "local-path-missing");
  EXPECT_EQ(invalid["connection"]["validation_error"],
            R"({"code":"local-path-missing","message":"Local database file does not exist: )" + db_file + "\"}");
  EXPECT_EQ(call("validate_connection", {{"id", "nope"}}).error()["code"], "not-found");

  Json vault_form = form("Vault", enc_file);
  vault_form["encryption_enabled"] = true;
  vault_form["encryption_cipher"] = "aes256gcm";
  vault_form["encryption_key"] = kKey256;
  const std::string vault = ok("create_connection", {{"input", vault_form}})["id"];
  const auto columns = rows("SELECT validation_status, validation_error FROM saved_connections WHERE id = '" + vault + "'");

  struct Case {
    std::optional<std::string> id;
    std::function<void(Json&)> change;
    std::string status_or_code;
  } cases[] = {
      {std::nullopt, [](Json& f) { f["display_name"] = " "; }, "valid"},
      {std::nullopt, [](Json& f) { f["encryption_key"] = kOther256; }, "invalid"},
      {std::nullopt, [](Json& f) { f["encryption_key"] = ""; }, "invalid-input"},
      {vault, [](Json& f) { f["encryption_key"] = ""; }, "valid"},  // the stored key is used
      {vault, [](Json& f) { f["encryption_key"] = ""; f["encryption_cipher"] = "aegis256"; }, "invalid-input"},
      {"nope", [](Json& f) { f["encryption_enabled"] = false; f.erase("encryption_cipher"); f.erase("encryption_key"); },
       "not-found"},
  };
  for (const Case& c : cases) {
    Json f = vault_form;
    c.change(f);
    Json args = {{"input", f}};
    if (c.id) args["id"] = *c.id;
    auto r = call("validate_connection_input", args);
    if (r) EXPECT_EQ((*r)["status"], c.status_or_code) << r->dump();
    else EXPECT_EQ(r.error()["code"], c.status_or_code) << r.error().dump();
  }
  EXPECT_EQ(rows("SELECT validation_status, validation_error FROM saved_connections WHERE id = '" + vault + "'"), columns);
}

TEST_F(ConnectionsTest, OpeningSavedConnections) {
  const std::string id = ok("create_connection", {{"input", form("Music", db_file)}})["id"];
  Json opened = ok("open_saved_connection", {{"id", id}});
  const std::string session = opened["session"]["session_id"];
  EXPECT_EQ(opened["window"], (Json{{"label", "database-" + session}, {"focused_existing", false}}));
  EXPECT_EQ(opened["session"]["window_label"], "database-" + session);
  EXPECT_EQ(opened["database_name"], "music.db");
  EXPECT_EQ(opened["connection"]["validation_status"], "valid");
  EXPECT_NE(opened["connection"]["last_opened_at"], nullptr);
  EXPECT_EQ(rows("SELECT value FROM app_settings WHERE key = 'last_opened_connection_id'"),
            (std::vector<std::string>{"Text(\"\\\"" + id + "\\\"\")"}));

  // Again, by the other command: the open window is focused.
  Json again = ok("open_database_window_by_connection_id", {{"connectionId", id}});
  EXPECT_EQ(again["session"]["session_id"], session);
  EXPECT_EQ(again["window"]["focused_existing"], true);
  // The window was destroyed without closing its session: a new window for the same session.
  registry.windows.clear();
  Json reopened = ok("open_saved_connection", {{"id", id}});
  EXPECT_EQ(reopened["session"]["session_id"], session);
  EXPECT_EQ(reopened["window"]["focused_existing"], false);

  EXPECT_EQ(call("open_saved_connection", {{"id", " " + id}}).error()["code"], "not-found");
  std::filesystem::remove(db_file);
  sessions.close_session(session);
  auto failed = call("open_saved_connection", {{"id", id}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()["code"], "validation-error");
  EXPECT_EQ(failed.error()["message"], "Local database file does not exist: " + db_file);
  EXPECT_EQ(ok("search_connections", {{"query", "Music"}})[0]["validation_status"], "invalid");
}

TEST_F(ConnectionsTest, RecoveringAWindowsSession) {
  const std::string id = ok("create_connection", {{"input", form("Music", db_file)}})["id"];
  ok("create_connection", {{"input", form("Other", db_file)}});
  Json opened = ok("open_saved_connection", {{"id", id}});
  const std::string label = opened["window"]["label"];
  const std::string old_session = opened["session"]["session_id"];
  ok("close_database_session", {{"sessionId", old_session}});

  Json boot = ok("recover_database_window_session", {{"connectionId", "  " + id + " "}}, label);
  EXPECT_EQ(boot["session"]["window_label"], label);
  EXPECT_EQ(boot["connection"]["id"], id);
  EXPECT_EQ(boot["initial_schema"]["tables"][0]["name"], "album");
  EXPECT_EQ(sessions.session_id_for_window(label), boot["session"]["session_id"]);
  // A second call reuses the session it opened.
  EXPECT_EQ(ok("recover_database_window_session", {{"connectionId", id}}, label)["session"]["session_id"],
            boot["session"]["session_id"]);

  struct Case {
    std::string connection_id, window, code;
  } cases[] = {
      {"   ", label, "invalid-input"},
      {"Music", label, "not-found"},               // a display name is not an id
      {id, "connection-manager", "invalid-input"},  // never bound to a window that did not own it
      {id, "database-session-1-999", "invalid-input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection_id + " from " + c.window);
    auto r = call("recover_database_window_session", {{"connectionId", c.connection_id}}, c.window);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error()["code"], c.code);
  }
  EXPECT_EQ(sessions.session_id_for_window("connection-manager"), std::nullopt);

  // A connection that no longer validates: refused, and its stored validation is left alone.
  const auto before = rows("SELECT validation_status, last_validated_at FROM saved_connections WHERE id = '" + id + "'");
  sessions.close_session(boot["session"]["session_id"]);
  std::filesystem::remove(db_file);
  auto invalid = call("recover_database_window_session", {{"connectionId", id}}, label);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error()["code"], "validation-error");
  EXPECT_EQ(rows("SELECT validation_status, last_validated_at FROM saved_connections WHERE id = '" + id + "'"), before);
}

}  // namespace
}  // namespace veldorn::sessions
