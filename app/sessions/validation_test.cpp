#include "app/sessions/validation.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "app/sessions/local_file.hpp"
#include "app/sessions/test_support.hpp"

namespace veldorn::sessions {
namespace {

using namespace testing;
using Code = ConnectionValidationFailureCode;

const std::string kKey256 = "b1bbfda4f589dc9daaf004fe21111e00dc00c98237102f5c7002a5669fc76327";
const std::string kOther256 = "a1bbfda4f589dc9daaf004fe21111e00dc00c98237102f5c7002a5669fc76327";

// Secrets by reference: (kind, key). Fails every read while `broken` is set.
struct FakeKeys : EncryptionKeySource {
  BackendTask<bool> has_secret_of_kind(const std::string& ref, const std::string& kind) override {
    ++reads;
    if (broken) co_return std::unexpected(persistence::PersistenceError{persistence::PersistenceError::Kind::Database, "disk I/O error"});
    auto it = secrets.find(ref);
    co_return it != secrets.end() && it->second.first == kind;
  }
  BackendTask<std::optional<std::string>> get_secret_of_kind(const std::string& ref, const std::string& kind) override {
    ++reads;
    if (broken) co_return std::unexpected(persistence::PersistenceError{persistence::PersistenceError::Kind::Database, "disk I/O error"});
    auto it = secrets.find(ref);
    if (it == secrets.end() || it->second.first != kind) co_return std::nullopt;
    co_return it->second.second;
  }
  BackendTask<std::optional<std::string>> get_secret(const std::string& ref) override {
    ++reads;
    auto it = secrets.find(ref);
    if (it == secrets.end()) co_return std::nullopt;
    co_return it->second.second;
  }
  std::map<std::string, std::pair<std::string, std::string>> secrets;
  bool broken = false;
  int reads = 0;
};

SavedConnection record(std::optional<std::string> path) {
  SavedConnection c;
  c.id = "c";
  c.display_name = "C";
  c.local_path = std::move(path);
  return c;
}

// The outcome of checking an unreadable file. As root the check runs in a child process that gave
// up its privileges, so the file's mode is what refuses it; the child reports the failure code.
int unreadable_code(const std::string& path) {
  if (::geteuid() != 0) {
    auto outcome = block_on(ConnectionValidationService::validate_with_encryption(record(path), nullptr));
    return outcome.failure ? static_cast<int>(outcome.failure->code) : 100;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(101);
    // The shape check refuses the file before the engine is involved.
    auto outcome = block_on(ConnectionValidationService::validate_with_encryption(record(path), nullptr));
    ::_exit(outcome.failure ? static_cast<int>(outcome.failure->code) : 100);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

TEST(ConnectionValidation, OutcomesOfLocalFiles) {
  TempDir dir;
  const std::string good = dir.file("good.db");
  sqlite_exec(good, "PRAGMA journal_mode=DELETE; CREATE TABLE t(a); INSERT INTO t VALUES (1)");
  write_bytes(dir.file("text.db"), "not a database, just some text that is long enough");
  const std::string enc = dir.file("enc.db");
  make_encrypted(enc, "aes256gcm", kKey256);
  const std::string hot = dir.file("hot.db");
  make_hot_journal(hot);
  const std::string held = dir.file("held.db");
  sqlite_exec(held, "PRAGMA journal_mode=WAL; CREATE TABLE t(a)");
  SqliteHolder holder(held, "PRAGMA journal_mode=WAL; BEGIN; INSERT INTO t VALUES (1);", dir.file("marker"));
  const LocalDatabaseEncryption right{"aes256gcm", kKey256}, wrong{"aes256gcm", kOther256};

  const std::string kInUse = "The local database file is in use by another process. Close it there, then try again.";
  const std::string kInvalid = "The selected file is not a supported Vantu database or is corrupt.";
  struct Case {
    const char* what;
    std::optional<std::string> path;
    const LocalDatabaseEncryption* enc;
    bool mvcc, mpwal;
    std::optional<Code> code;  // none: valid
    std::string message;
  } cases[] = {
      {"valid", good, nullptr, false, false, std::nullopt, ""},
      {"MVCC leaves a rollback file alone", good, nullptr, true, false, std::nullopt, ""},
      {"multi-process WAL alone", good, nullptr, false, true, std::nullopt, ""},
      {"no path", std::nullopt, nullptr, false, false, Code::MissingLocalPath,
       "Saved local-file connection is missing a local_path."},
      {"missing", dir.file("gone.db"), nullptr, false, false, Code::LocalPathMissing,
       "Local database file does not exist: " + dir.file("gone.db")},
      {"missing, path as saved", dir.file("x/../gone.db"), nullptr, false, false, Code::LocalPathMissing,
       "Local database file does not exist: " + dir.file("x/../gone.db")},
      {"not a database", dir.file("text.db"), nullptr, false, false, Code::LocalInvalidDatabase, kInvalid},
      {"encrypted, no key", enc, nullptr, false, false, Code::MissingEncryptionKey,
       "The selected file looks encrypted. Turn on encryption for this connection and enter its key and cipher."},
      {"encrypted, wrong key", enc, &wrong, false, false, Code::LocalDecryptionFailed,
       "The encrypted local database could not be opened. Verify its encryption key and cipher."},
      {"encrypted, right key", enc, &right, false, false, std::nullopt, ""},
      {"hot journal", hot, nullptr, false, false, Code::LocalInvalidDatabase, kInvalid},
      {"held by SQLite", held, nullptr, false, false, Code::LocalOpenFailed, kInUse},
      {"held by SQLite, multi-process WAL", held, nullptr, false, true, Code::LocalOpenFailed, kInUse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SavedConnection r = record(c.path);
    r.mvcc_enabled = c.mvcc;
    r.multiprocess_wal_enabled = c.mpwal;
    const std::string before = c.path ? read_bytes(*c.path) : "";
    auto outcome = block_on(ConnectionValidationService::validate_with_encryption(r, c.enc));
    if (!c.code) {
      EXPECT_EQ(outcome.status, ValidationStatus::Valid);
      EXPECT_FALSE(outcome.failure) << outcome.failure->message;
    } else {
      EXPECT_EQ(outcome.status, ValidationStatus::Invalid);
      ASSERT_TRUE(outcome.failure);
      EXPECT_EQ(code_text(outcome.failure->code), code_text(*c.code));
      EXPECT_EQ(outcome.failure->message, c.message);
      // Only a file held by another process leaves the saved connection's state alone.
      EXPECT_EQ(outcome.held_elsewhere, c.message == kInUse);
    }
    if (c.path) {
      EXPECT_TRUE(read_bytes(*c.path) == before) << "the check changed the file";
    }
  }
  EXPECT_TRUE(std::filesystem::exists(hot + "-journal"));

  const std::string unreadable = dir.file("unreadable.db");
  sqlite_exec(unreadable, "CREATE TABLE t(a)");
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  EXPECT_EQ(unreadable_code(unreadable), static_cast<int>(Code::LocalPermissionDenied));
}

TEST(ConnectionValidation, SavedConnectionsFindTheirKeys) {
  TempDir dir;
  const std::string enc = dir.file("enc.db");
  make_encrypted(enc, "aes256gcm", kKey256);
  auto keys = std::make_shared<FakeKeys>();
  keys->secrets["good"] = {kEncryptionKeyKind, kKey256};
  keys->secrets["short"] = {kEncryptionKeyKind, kKey256.substr(0, 32)};
  keys->secrets["other-kind"] = {"remote-access-token", kKey256};
  keys->secrets["wrong"] = {kEncryptionKeyKind, kOther256};
  ConnectionValidationService service(keys);

  struct Case {
    const char* what;
    std::optional<std::string> path, cipher, reference;
    bool remote, broken;
    std::optional<Code> code;
  } cases[] = {
      {"stored key", enc, "aes256gcm", "good", false, false, std::nullopt},
      {"stored wrong key", enc, "aes256gcm", "wrong", false, false, Code::LocalDecryptionFailed},
      {"deleted key", enc, "aes256gcm", "gone", false, false, Code::MissingEncryptionKey},
      {"key of another kind", enc, "aes256gcm", "other-kind", false, false, Code::MissingEncryptionKey},
      {"key of the wrong length", enc, "aes256gcm", "short", false, false, Code::InvalidEncryptionConfiguration},
      {"cipher without reference, no path", std::nullopt, "aes256gcm", std::nullopt, false, false,
       Code::InvalidEncryptionConfiguration},
      {"secret store fails", enc, "aes256gcm", "good", false, true, Code::InvalidEncryptionConfiguration},
      {"remote", enc, "aes256gcm", "good", true, false, Code::RemoteUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SavedConnection r = record(c.path);
    r.encryption_cipher = c.cipher;
    r.encryption_secret_key = c.reference;
    if (c.remote) r.provider = ConnectionProvider::VantuRemote;
    keys->broken = c.broken;
    keys->reads = 0;
    auto outcome = block_on(service.validate(r));
    if (!c.code) {
      EXPECT_FALSE(outcome.failure) << outcome.failure->message;
    } else {
      ASSERT_TRUE(outcome.failure);
      EXPECT_EQ(code_text(outcome.failure->code), code_text(*c.code));
    }
    if (c.remote) {
      EXPECT_EQ(keys->reads, 0);
    }
  }
  keys->broken = false;
  SavedConnection deleted = record(enc);
  deleted.encryption_cipher = "aes256gcm";
  deleted.encryption_secret_key = "gone";
  EXPECT_EQ(block_on(service.has_connection_encryption_key(deleted)).value(), false);
  deleted.encryption_secret_key = "other-kind";
  EXPECT_EQ(block_on(service.has_connection_encryption_key(deleted)).value(), false);
  deleted.encryption_secret_key = "good";
  EXPECT_EQ(block_on(service.has_connection_encryption_key(deleted)).value(), true);
  deleted.provider = ConnectionProvider::VantuRemote;
  EXPECT_EQ(block_on(service.resolve_connection_encryption(deleted)).error().display(),
            "Database encryption is supported only for local-file connections.");
}

TEST(ConnectionValidation, StoredFailureText) {
  ConnectionValidationFailure f{Code::MissingEncryptionKey,
                                "The saved local database encryption key is missing. Enter the key again."};
  EXPECT_EQ(f.persisted_message(),
            R"({"code":"missing-encryption-key","message":"The saved local database encryption key is missing. Enter the key again."})");
  EXPECT_EQ((ConnectionValidationFailure{Code::LocalPathMissing, "Local database file does not exist: /a \"b\""})
                .persisted_message(),
            R"({"code":"local-path-missing","message":"Local database file does not exist: /a \"b\""})");
  EXPECT_EQ((ConnectionValidationFailure{Code::LocalOpenFailed, "bad \xff text"}).persisted_message(), "bad \xff text");
}

}  // namespace
}  // namespace veldorn::sessions
