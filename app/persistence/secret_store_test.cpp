// The secret store over a real app.db and a keyring that fails on demand: where values go, rows
// from before the keyring, and how keyring items follow the transaction of their rows (removed only
// after COMMIT, written ones undone after ROLLBACK, a failed COMMIT losing nothing).
#include "app/persistence/secret_store.hpp"

#include <map>

#include "app/persistence/connection_store.hpp"
#include "app/persistence/test_support.hpp"

namespace veldorn::persistence {
namespace {

using namespace testing;

struct FakeKeyring : Keyring {
  std::map<std::string, std::pair<std::string, std::string>> items;  // key -> (kind, value)
  bool fail = false;
  std::expected<void, std::string> store(const std::string& key, const std::string& kind, const std::string& value) override {
    if (fail) return std::unexpected("the collection is locked");
    items[key] = {kind, value};
    return {};
  }
  std::expected<std::optional<std::string>, std::string> lookup(const std::string& key) override {
    if (fail) return std::unexpected("the collection is locked");
    auto it = items.find(key);
    return it == items.end() ? std::optional<std::string>() : std::optional<std::string>(it->second.second);
  }
  std::expected<void, std::string> remove(const std::string& key) override {
    if (fail) return std::unexpected("the collection is locked");
    items.erase(key);
    return {};
  }
};

struct Fixture {
  FreshDb f;
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  AppDbConnection conn = f.connect();
  SecretStore secrets{conn, keyring};
  ConnectionStore connections{conn};
  std::vector<std::string> rows() const {
    return rows_of(f.connect(), "SELECT key, kind, plaintext_value FROM app_secrets ORDER BY key");
  }
};

const char* kKey = "local-database-encryption-key";

TEST(SecretStore, ValuesLiveInTheKeyring) {
  Fixture x;
  ok(block_on(x.secrets.put_secret("ref", kKey, "00ff")));
  EXPECT_EQ(x.rows(), std::vector<std::string>{"Text(\"ref\")|Text(\"local-database-encryption-key\")|Text(\"\")"});
  EXPECT_EQ(x.keyring->items["ref"], (std::pair<std::string, std::string>(kKey, "00ff")));
  EXPECT_EQ(ok(block_on(x.secrets.get_secret("ref"))), "00ff");
  EXPECT_EQ(ok(block_on(x.secrets.get_secret_of_kind("ref", kKey))), "00ff");
  EXPECT_EQ(ok(block_on(x.secrets.get_secret_of_kind("ref", "remote-auth-token"))), std::nullopt);
  EXPECT_TRUE(ok(block_on(x.secrets.has_secret_of_kind("ref", kKey))));
  EXPECT_FALSE(ok(block_on(x.secrets.has_secret_of_kind("ref", "remote-auth-token"))));
  // Another kind replaces the kind, keeps created_at and moves updated_at.
  ASSERT_EQ(exec(x.conn, "UPDATE app_secrets SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'"), "ok");
  ok(block_on(x.secrets.put_secret("ref", "remote-auth-token", "tok")));
  EXPECT_EQ(rows_of(x.conn, "SELECT kind, created_at, updated_at > '2020' FROM app_secrets"),
            std::vector<std::string>{"Text(\"remote-auth-token\")|Text(\"2000-01-01 00:00:00\")|Integer(1)"});
  EXPECT_EQ(x.keyring->items.size(), 1u);
  // An item gone from the keyring: the row still says the secret exists, reading it finds nothing.
  x.keyring->items.clear();
  EXPECT_TRUE(ok(block_on(x.secrets.has_secret_of_kind("ref", "remote-auth-token"))));
  EXPECT_EQ(ok(block_on(x.secrets.get_secret("ref"))), std::nullopt);
  ok(block_on(x.secrets.delete_secret("ref")));
  ok(block_on(x.secrets.delete_secret("ref")));
  EXPECT_TRUE(x.rows().empty());
}

TEST(SecretStore, RowsFromBeforeTheKeyringMoveAtTheNextWrite) {
  Fixture x;
  ASSERT_EQ(exec(x.conn, "INSERT INTO app_secrets (key, kind, plaintext_value) VALUES ('old', 'remote-auth-token', 'tok')"), "ok");
  EXPECT_EQ(ok(block_on(x.secrets.get_secret("old"))), "tok");
  EXPECT_EQ(ok(block_on(x.secrets.get_secret_of_kind("old", "remote-auth-token"))), "tok");
  ok(block_on(x.secrets.put_secret("old", "remote-auth-token", "new")));
  EXPECT_EQ(x.rows(), std::vector<std::string>{"Text(\"old\")|Text(\"remote-auth-token\")|Text(\"\")"});
  EXPECT_EQ(ok(block_on(x.secrets.get_secret("old"))), "new");
}

TEST(SecretStore, AKeyringFailureLeavesTheDatabaseAlone) {
  Fixture x;
  x.keyring->fail = true;
  auto r = block_on(x.secrets.put_secret("ref", kKey, "00ff"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, PersistenceError::Kind::SecretService);
  EXPECT_EQ(r.error().display(), "the collection is locked");
  EXPECT_TRUE(x.rows().empty());
}

TEST(SecretStore, RemovalWaitsForCommit) {
  Fixture x;
  ok(block_on(x.secrets.put_secret("ref", kKey, "00ff")));
  ok(block_on(x.connections.begin_immediate()));
  ok(block_on(x.secrets.delete_secret("ref")));
  EXPECT_TRUE(x.keyring->items.contains("ref"));
  ok(block_on(x.connections.commit()));
  EXPECT_FALSE(x.keyring->items.contains("ref"));
  EXPECT_TRUE(x.rows().empty());
}

TEST(SecretStore, RollbackKeepsRemovedItemsAndUndoesWrittenOnes) {
  Fixture x;
  ok(block_on(x.secrets.put_secret("kept", kKey, "old-value")));
  ok(block_on(x.connections.begin_immediate()));
  ok(block_on(x.secrets.delete_secret("kept")));
  ok(block_on(x.secrets.put_secret("new", kKey, "11aa")));
  ok(block_on(x.secrets.put_secret("kept", kKey, "replaced")));
  block_on(x.connections.rollback());
  EXPECT_EQ(x.keyring->items, (std::map<std::string, std::pair<std::string, std::string>>{{"kept", {kKey, "old-value"}}}));
  EXPECT_EQ(ok(block_on(x.secrets.get_secret("kept"))), "old-value");
  EXPECT_EQ(x.rows(), std::vector<std::string>{"Text(\"kept\")|Text(\"local-database-encryption-key\")|Text(\"\")"});
}

TEST(SecretStore, AFailedCommitLosesNoKey) {
  Fixture x;
  ok(block_on(x.secrets.put_secret("only-copy", kKey, "00ff")));
  ok(block_on(x.connections.begin_immediate()));
  ok(block_on(x.secrets.delete_secret("only-copy")));
  // A foreign key checked at COMMIT makes the COMMIT fail.
  ASSERT_EQ(exec(x.conn, "PRAGMA foreign_keys = ON; PRAGMA defer_foreign_keys = ON; INSERT INTO saved_sql_queries "
                         "(connection_id, title) VALUES ('00000000-0000-7000-8000-000000000000', 'orphan')"),
            "ok");
  auto committed = block_on(x.connections.commit());
  ASSERT_FALSE(committed.has_value());
  EXPECT_TRUE(x.keyring->items.contains("only-copy"));
  block_on(x.connections.rollback());
  EXPECT_EQ(ok(block_on(x.secrets.get_secret("only-copy"))), "00ff");
}

}  // namespace
}  // namespace veldorn::persistence
