// Page encryption switched on through a connection (PRAGMA cipher and PRAGMA hexkey), end to end:
// a database encrypted this way is written, closed and opened again with its key and reads back
// every row; without the key or with a wrong one the open fails with a clear error; the settings
// freeze once applied, and a plaintext file that already holds pages is never half-encrypted.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

using test_sql::exec;
using test_sql::rows;

namespace peer = storage::testing_peer;

const std::string kKey = "b1bbfda4f589dc9daaf004fe21111e00dc00c98237102f5c7002a5669fc76327";
const std::string kOtherKey = "a1bbfda4f589dc9daaf004fe21111e00dc00c98237102f5c7002a5669fc76327";
const std::string kKey128 = "00112233445566778899aabbccddeeff";

DatabaseOpts with_encryption(bool on = true) {
  DatabaseOpts o;
  o.encryption = on;
  return o;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string open_error(const std::string& path, std::optional<EncryptionOpts> enc) {
  auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, with_encryption(), std::move(enc));
  if (db) return "opened";
  return db.error().to_string();
}

TEST(ConnectionEncryption, PragmaEncryptedDatabaseReopensOnlyWithItsKey) {
  struct Case {
    const char* cipher;
    const std::string& key;
    bool key_first;
    uint32_t page_size;  // set before the cipher and key; 0 keeps the default
  };
  const Case cases[] = {
      {"aegis256", kKey, false, 0},
      {"aes256gcm", kKey, true, 1024},
      {"aegis128l", kKey128, false, 65536},
      {"aes128gcm", kKey128, true, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    peer::TempDir dir;
    const std::string path = dir.path() + "/e.db";
    const std::string cipher_sql = fmt::format("PRAGMA cipher = '{}'", c.cipher);
    const std::string key_sql = fmt::format("PRAGMA hexkey = '{}'", c.key);
    {
      auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, with_encryption());
      ASSERT_TRUE(db) << db.error().to_string();
      auto conn = *(*db)->connect();
      if (c.page_size) { ASSERT_EQ(exec(conn, fmt::format("PRAGMA page_size = {}", c.page_size)), "ok"); }
      // The first of the two is only stored; the second applies both.
      ASSERT_EQ(exec(conn, c.key_first ? key_sql : cipher_sql), "ok");
      EXPECT_EQ(conn->get_pager()->io_ctx().read()->kind(), storage::IOContext::Kind::None);
      ASSERT_EQ(exec(conn, c.key_first ? cipher_sql : key_sql), "ok");
      EXPECT_EQ(conn->get_pager()->io_ctx().read()->kind(), storage::IOContext::Kind::Encryption);
      EXPECT_EQ(rows(conn, "PRAGMA cipher"), std::string(c.cipher) + ";");
      EXPECT_EQ(rows(conn, "PRAGMA hexkey"), "encryption key is set for this session;");
      ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);"
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
                                "  INSERT INTO t SELECT i, 'plain-marker-' || i FROM n;"),
                "ok");
      ASSERT_TRUE(conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}));
    }
    const std::string bytes = file_bytes(path);
    EXPECT_TRUE(bytes.starts_with("Vantu"));
    EXPECT_EQ(bytes.find("plain-marker-"), std::string::npos);

    EXPECT_EQ(open_error(path, std::nullopt),
              "Invalid argument supplied: Database is encrypted but no encryption options provided");
    const std::string wrong = c.key == kKey ? kOtherKey : std::string(kKey128).replace(0, 2, "ff");
    EXPECT_EQ(open_error(path, EncryptionOpts{c.cipher, wrong}),
              "Invalid argument supplied: Decryption failed for page 1: the encryption key is wrong or the page is "
              "damaged");

    auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, with_encryption(),
                                  EncryptionOpts{c.cipher, c.key});
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = *(*db)->connect();
    EXPECT_EQ(rows(conn, "SELECT count(*), sum(id), min(body), max(body) FROM t"),
              "300,45150,plain-marker-1,plain-marker-99;");
    EXPECT_EQ(rows(conn, "SELECT count(*) FROM t WHERE body = 'plain-marker-' || id"), "300;");
    EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), "ok;");
    // The page size chosen before the key holds.
    const uint32_t page_size = c.page_size ? c.page_size : 4096;
    EXPECT_EQ(rows(conn, "PRAGMA page_size"), fmt::format("{};", page_size));
    EXPECT_EQ(bytes.size() % page_size, 0u);
    // Opened with its key, the connection's settings are frozen from the start.
    EXPECT_EQ(exec(conn, cipher_sql),
              "Invalid argument supplied: cannot reset encryption attributes if already set in the session");
  }
}

TEST(ConnectionEncryption, SettingsRefusedWithClearErrors) {
  const std::string frozen =
      "Invalid argument supplied: cannot reset encryption attributes if already set in the session";
  struct Case {
    const char* name;
    bool encryption_switch;
    std::vector<std::pair<std::string, std::string>> steps;  // statement, expected outcome
  };
  const Case cases[] = {
      {"second cipher before a key replaces the first",
       true,
       {{"PRAGMA cipher = 'aes128gcm'", "ok"},
        {"PRAGMA cipher = 'aegis256'", "ok"},
        {"PRAGMA cipher", "aegis256;"},
        {"PRAGMA hexkey", "encryption key is not set for this session;"}}},
      {"any change after both are applied, even the same values",
       true,
       {{"PRAGMA cipher = 'aegis256'", "ok"},
        {"PRAGMA hexkey = '" + kKey + "'", "ok"},
        {"PRAGMA cipher = 'aegis256'", frozen},
        {"PRAGMA hexkey = '" + kKey + "'", frozen},
        {"PRAGMA cipher = 'aes128gcm'", frozen},
        {"PRAGMA cipher", "aegis256;"}}},
      {"a connection without a cipher reports none",
       true,
       {{"PRAGMA cipher", ""}, {"PRAGMA hexkey", "encryption key is not set for this session;"}}},
      {"bad values, the key never echoed",
       true,
       {{"PRAGMA cipher = 'rot13'", "Invalid argument supplied: Unknown cipher name: rot13"},
        {"PRAGMA cipher = aegis256", "Invalid argument supplied: string parameter expected, got aegis256 instead"},
        {"PRAGMA hexkey = 'abcd'", "Invalid argument supplied: Hex string must decode to exactly 16 or 32 bytes, got 2"},
        {"PRAGMA hexkey = 00112233445566778899",
         "Invalid argument supplied: string parameter expected, got a value that is not a quoted string instead"},
        {"PRAGMA hexkey", "encryption key is not set for this session;"}}},
      {"the database does not allow encryption",
       false,
       {{"PRAGMA cipher = 'aegis256'", "ok"},
        {"PRAGMA hexkey = '" + kKey + "'",
         "Invalid argument supplied: encryption is an opt in feature. enable it via passing "
         "`--experimental-encryption`"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer::TempDir dir;
    auto db = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/s.db", OpenFlags::Create,
                                  with_encryption(c.encryption_switch));
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = *(*db)->connect();
    for (const auto& [sql, want] : c.steps) {
      SCOPED_TRACE(sql);
      const bool reads = sql.find('=') == std::string::npos;
      EXPECT_EQ(reads ? rows(conn, sql) : exec(conn, sql), want);
    }
  }
}

TEST(ConnectionEncryption, PlaintextFileWithPagesIsNeverEncrypted) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/p.db";
  {
    peer::Db lite(path, false);
    lite.exec("CREATE TABLE t(x); INSERT INTO t VALUES ('kept');");
  }
  std::string want = "kept;";
  for (bool key_first : {false, true}) {
    SCOPED_TRACE(key_first);
    auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, with_encryption());
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = *(*db)->connect();
    const std::string first = key_first ? "PRAGMA hexkey = '" + kKey + "'" : "PRAGMA cipher = 'aegis256'";
    const std::string second = key_first ? "PRAGMA cipher = 'aegis256'" : "PRAGMA hexkey = '" + kKey + "'";
    ASSERT_EQ(exec(conn, first), "ok");
    EXPECT_EQ(exec(conn, second),
              "Invalid argument supplied: cannot enable encryption on a database that already holds unencrypted pages");
    EXPECT_EQ(conn->get_pager()->io_ctx().read()->kind(), storage::IOContext::Kind::None);
    EXPECT_EQ(exec(conn, "INSERT INTO t VALUES ('after')"), "ok");
    want += "after;";
    EXPECT_EQ(rows(conn, "SELECT x FROM t ORDER BY rowid"), want);
  }
  peer::Db lite(path, true);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(lite.scalar_text("SELECT group_concat(x) FROM t"), "kept,after,after");
}

// A cache of 200 pages and a table of about 600, one row a page: nearly every page a scan reads
// takes over the entry of the page evicted for it. Each such read must still give the page's
// newest image, from the log when the log holds a frame of it (every 40th row was changed after
// the last checkpoint) and from the file otherwise, decrypted under a page transform.
TEST(ConnectionEncryption, ReadsIntoAFullCacheSeeTheLogAndTheTransform) {
  const char* const ciphers[] = {nullptr, "aegis256"};
  for (const char* cipher : ciphers) {
    SCOPED_TRACE(cipher ? cipher : "no transform");
    peer::TempDir dir;
    auto db = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/f.db", OpenFlags::Create,
                                  with_encryption(cipher != nullptr));
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = *(*db)->connect();
    ASSERT_EQ(exec(conn, "PRAGMA page_size = 1024"), "ok");
    if (cipher) {
      ASSERT_EQ(exec(conn, fmt::format("PRAGMA cipher = '{}'", cipher)), "ok");
      ASSERT_EQ(exec(conn, "PRAGMA hexkey = '" + kKey + "'"), "ok");
    }
    ASSERT_EQ(rows(conn, "PRAGMA journal_mode = WAL"), "wal;");
    ASSERT_EQ(exec(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)"
                         "  INSERT INTO t SELECT i, printf('%0700d', i) FROM n;"),
              "ok");
    ASSERT_TRUE(conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}));
    ASSERT_EQ(exec(conn, "UPDATE t SET body = 'new-' || body WHERE id % 40 = 0"), "ok");
    ASSERT_EQ(exec(conn, "PRAGMA cache_size = 200"), "ok");
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      EXPECT_EQ(rows(conn, "SELECT count(*), sum(length(body)), sum(body = printf('%0700d', id)),"
                           " sum(body = 'new-' || printf('%0700d', id)) FROM t"),
                "600,420060,585,15;");
    }
  }
}

}  // namespace
}  // namespace vantu::core
