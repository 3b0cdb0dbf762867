// The connection store over a real app.db: insert and read back with the column defaults, the
// table's checks and triggers with their texts, enumeration texts read leniently, search and
// ordering, validation records, deletion with its cascade, and the secret reference count.
#include "app/persistence/connection_store.hpp"

#include "app/persistence/test_support.hpp"

namespace veldorn::persistence {
namespace {

using namespace testing;

NewSavedConnection local(std::string name, std::string path = "/data/x.db") {
  NewSavedConnection c;
  c.display_name = std::move(name);
  c.local_path = std::move(path);
  return c;
}

SavedConnection create(const ConnectionStore& store, NewSavedConnection c) {
  auto id = ok(block_on(store.new_connection_id()));
  return ok(block_on(store.create_connection_with_id(id, std::move(c))));
}

TEST(ConnectionStore, CreateReadsBackWithDefaults) {
  FreshDb f;
  ConnectionStore store(f.connect());
  auto c = create(store, local("Local"));
  EXPECT_EQ(c.id.size(), 36u);
  EXPECT_EQ(c.id[14], '7');
  EXPECT_EQ(c.provider, ConnectionProvider::LocalFile);
  EXPECT_EQ(c.validation_status, ValidationStatus::Unknown);
  EXPECT_FALSE(c.mvcc_enabled);
  EXPECT_FALSE(c.multiprocess_wal_enabled);
  EXPECT_EQ(c.local_path, "/data/x.db");
  EXPECT_EQ(c.database_url, std::nullopt);
  EXPECT_EQ(c.created_at.size(), 19u);
  EXPECT_EQ(ok(block_on(store.get_connection(c.id))), std::optional<SavedConnection>(c));
  EXPECT_EQ(ok(block_on(store.get_connection("00000000-0000-7000-8000-000000000000"))), std::nullopt);
}

TEST(ConnectionStore, ChecksAndTriggersRefuseWithTheirTexts) {
  FreshDb f;
  ConnectionStore store(f.connect());
  auto with = [](auto edit) {
    NewSavedConnection c = local("C");
    edit(c);
    return c;
  };
  struct Case {
    NewSavedConnection input;
    const char* message;  // a part of the engine's text
  } cases[] = {
      {with([](auto& c) { c.database_url = "file:///x"; }), "CHECK constraint failed"},
      {with([](auto& c) { c.local_path.reset(); }), "CHECK constraint failed"},
      {with([](auto& c) { c.display_name = ""; }), "CHECK constraint failed"},
      {with([](auto& c) {
         c.provider = ConnectionProvider::VantuRemote, c.local_path.reset(), c.database_url = "QUOREL://h",
         c.credential_key = "k";
       }),
       "CHECK constraint failed"},
      {with([](auto& c) { c.provider = ConnectionProvider::VantuRemote, c.local_path.reset(), c.database_url = "https://h"; }),
       "vantu-remote connections require credential_key"},
      {with([](auto& c) { c.mvcc_enabled = c.multiprocess_wal_enabled = true; }),
       "MVCC and multi-process WAL cannot be enabled together"},
      {with([](auto& c) { c.encryption_cipher = "aegis256"; }),
       "encrypted database configuration requires a local provider, cipher, and secret reference"},
      {with([](auto& c) { c.encryption_cipher = "", c.encryption_secret_key = "k"; }),
       "encrypted database configuration requires a local provider, cipher, and secret reference"},
  };
  for (auto& c : cases) {
    auto id = ok(block_on(store.new_connection_id()));
    auto r = block_on(store.create_connection_with_id(id, c.input));
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind, PersistenceError::Kind::Database);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
  EXPECT_EQ(rows_of(f.connect(), "SELECT count(*) FROM saved_connections"), std::vector<std::string>{"Integer(0)"});
  // The same rules hold for updates.
  auto saved = create(store, local("Ok"));
  saved.mvcc_enabled = saved.multiprocess_wal_enabled = true;
  auto r = block_on(store.update_saved_connection(saved));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("MVCC and multi-process WAL cannot be enabled together"), std::string::npos);
}

TEST(ConnectionStore, StoredTextsReadLeniently) {
  FreshDb f;
  ConnectionStore store(f.connect());
  auto c = create(store, local("Lenient"));
  EXPECT_EQ(provider_from_db("vantu-remote"), ConnectionProvider::VantuRemote);
  EXPECT_EQ(provider_from_db("Vantu-Remote"), ConnectionProvider::LocalFile);
  EXPECT_EQ(provider_from_db(""), ConnectionProvider::LocalFile);
  EXPECT_EQ(validation_status_from_db("Valid"), ValidationStatus::Unknown);
  EXPECT_EQ(validation_status_from_db("invalid"), ValidationStatus::Invalid);
  EXPECT_EQ(provider_from_json_text("remote"), std::nullopt);
  // An empty optional text stays present.
  c.organization = "";
  ok(block_on(store.update_saved_connection(c)));
  EXPECT_EQ(ok(block_on(store.get_connection(c.id)))->organization, std::optional<std::string>(""));
}

std::vector<std::string> names(const std::vector<SavedConnection>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.display_name);
  return out;
}

TEST(ConnectionStore, ListAndSearchOrder) {
  FreshDb f;
  ConnectionStore store(f.connect());
  auto b = create(store, local("beta", "/srv/Alpha_b.db"));
  auto a = create(store, local("Alpha", "/srv/one.db"));
  auto c = create(store, local("Cäsar", "/srv/c.db"));
  create(store, local("delta", "/srv/d.db"));
  ASSERT_EQ(exec(f.connect(), "UPDATE saved_connections SET last_opened_at = '2024-01-01 00:00:00' WHERE id IN ('" +
                                  b.id + "', '" + c.id + "');"
                                  "UPDATE saved_connections SET last_opened_at = '2025-01-01 00:00:00' WHERE id = '" +
                                  a.id + "'"),
            "ok");
  EXPECT_EQ(names(ok(block_on(store.list_saved_connections()))),
            (std::vector<std::string>{"Alpha", "Cäsar", "beta", "delta"}));
  struct Case {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"Alpha", "Cäsar", "beta", "delta"}},
      {"ALPHA", {"Alpha", "beta"}},
      {"a%b", {"beta"}},
      {"_ä", {"Cäsar"}},
      {"CÄSAR", {"Cäsar"}},
      {"srv/d", {"delta"}},
      {"zzz", {}},
  };
  for (auto& q : cases) EXPECT_EQ(names(ok(block_on(store.search_connections(q.query)))), q.want) << q.query;
}

TEST(ConnectionStore, ValidationRecordsAndOpenings) {
  FreshDb f;
  ConnectionStore store(f.connect());
  auto c = create(store, local("V"));
  ok(block_on(store.record_validation_result(c.id, ValidationStatus::Invalid, "{\"code\":\"missing\"}")));
  auto after = *ok(block_on(store.get_connection(c.id)));
  EXPECT_EQ(after.validation_status, ValidationStatus::Invalid);
  EXPECT_EQ(after.validation_error, "{\"code\":\"missing\"}");
  EXPECT_TRUE(after.last_validated_at.has_value());
  EXPECT_EQ(after.last_successful_connection_at, std::nullopt);
  ok(block_on(store.record_validation_result(c.id, ValidationStatus::Valid, std::nullopt)));
  after = *ok(block_on(store.get_connection(c.id)));
  EXPECT_EQ(after.validation_status, ValidationStatus::Valid);
  EXPECT_EQ(after.validation_error, std::nullopt);
  EXPECT_TRUE(after.last_successful_connection_at.has_value());
  ok(block_on(store.record_validation_result("no-such-id", ValidationStatus::Valid, std::nullopt)));
  ok(block_on(store.touch_last_opened(c.id)));
  EXPECT_TRUE(ok(block_on(store.get_connection(c.id)))->last_opened_at.has_value());
  // An update that writes updated_at itself keeps the written value.
  ASSERT_EQ(exec(f.connect(), "UPDATE saved_connections SET validation_status = 'unknown', updated_at = "
                              "'2001-01-01 00:00:00'"),
            "ok");
  EXPECT_EQ(ok(block_on(store.get_connection(c.id)))->updated_at, "2001-01-01 00:00:00");
}

TEST(ConnectionStore, TouchTriggerMovesUpdatedAt) {
  FreshDb f;
  ConnectionStore store(f.connect());
  auto c = create(store, local("T"));
  ASSERT_EQ(exec(f.connect(), "UPDATE saved_connections SET updated_at = '2000-01-01 00:00:00'"), "ok");
  ok(block_on(store.touch_last_opened(c.id)));
  EXPECT_GT(ok(block_on(store.get_connection(c.id)))->updated_at, "2020");
}

TEST(ConnectionStore, DeleteCascadesAndSecretsAreCounted) {
  FreshDb f;
  ConnectionStore store(f.connect());
  NewSavedConnection in = local("E");
  in.encryption_cipher = "aegis256";
  in.encryption_secret_key = "ref-1";
  auto c = create(store, in);
  auto other = create(store, local("Other"));
  ASSERT_EQ(exec(f.connect(),
                 "INSERT INTO app_secrets (key, kind, plaintext_value) VALUES ('ref-1', 'local-database-encryption-key', '');"
                 "INSERT INTO saved_sql_queries (connection_id, title) VALUES ('" + c.id + "', 'q'), ('" + other.id + "', 'q');"
                 "INSERT INTO blob_media_preferences (connection_id, schema_name, object_name, column_name) VALUES ('" +
                     c.id + "', 'main', 't', 'c');"
                 "INSERT INTO connection_recent_items (connection_id, kind, item_key, title) VALUES ('" + c.id +
                     "', 'table', 't', 't');"
                 "INSERT INTO database_integrity_events (connection_id, check_kind, started_at_ms, completed_at_ms, "
                 "elapsed_ms, outcome) VALUES ('" + c.id + "', 'quick', 1, 2, 1, 'passed')"),
            "ok");
  EXPECT_EQ(ok(block_on(store.count_secret_references("ref-1"))), 1);
  ok(block_on(store.delete_connection(c.id)));
  EXPECT_EQ(ok(block_on(store.count_secret_references("ref-1"))), 0);
  EXPECT_EQ(rows_of(f.connect(), "SELECT (SELECT count(*) FROM saved_sql_queries), (SELECT count(*) FROM "
                                 "blob_media_preferences), (SELECT count(*) FROM connection_recent_items), (SELECT "
                                 "count(*) FROM database_integrity_events), (SELECT count(*) FROM app_secrets)"),
            std::vector<std::string>{"Integer(1)|Integer(0)|Integer(0)|Integer(0)|Integer(1)"});
}

TEST(ConnectionStore, SecretReferencesAreCounted) {
  FreshDb f;
  ConnectionStore store(f.connect());
  NewSavedConnection in = local("E");
  in.encryption_cipher = "aegis256";
  in.encryption_secret_key = "ref-1";
  auto c = create(store, in);
  NewSavedConnection remote;
  remote.display_name = "R";
  remote.provider = ConnectionProvider::VantuRemote;
  remote.database_url = "https://h";
  remote.credential_key = "ref-1";
  create(store, remote);
  EXPECT_EQ(ok(block_on(store.count_secret_references("ref-1"))), 2);
  EXPECT_EQ(ok(block_on(store.count_secret_references("other"))), 0);
  ok(block_on(store.delete_connection(c.id)));
  EXPECT_EQ(ok(block_on(store.count_secret_references("ref-1"))), 1);
  EXPECT_EQ(ok(block_on(store.get_connection(c.id))), std::nullopt);
}

TEST(ConnectionStore, TransactionsGroupWrites) {
  FreshDb f;
  ConnectionStore store(f.connect());
  ok(block_on(store.begin_immediate()));
  create(store, local("Gone"));
  block_on(store.rollback());
  block_on(store.rollback());  // after the transaction ended: still no failure
  EXPECT_TRUE(ok(block_on(store.list_saved_connections())).empty());
  ok(block_on(store.begin_immediate()));
  create(store, local("Kept"));
  ok(block_on(store.commit()));
  EXPECT_EQ(names(ok(block_on(ConnectionStore(f.connect()).list_saved_connections()))), std::vector<std::string>{"Kept"});
}

}  // namespace
}  // namespace veldorn::persistence
