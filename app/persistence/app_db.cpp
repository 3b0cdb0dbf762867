// Locating, creating and opening app.db, and the transaction statements of its connections (see
// app_db.hpp).
#include "app/persistence/app_db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/persistence/migrations.hpp"
#include "app/persistence/secret_journal.hpp"
#include "sdk/wake.hpp"

namespace veldorn::persistence {

PersistenceError db_error(const vantu::Error& e) { return PersistenceError::database(e.to_string()); }

AppDbConnection::AppDbConnection(vantu::Connection conn)
    : conn_(std::move(conn)), journal_(std::make_shared<SecretJournal>()) {}

PTask<void> AppDbConnection::begin_immediate() const {
  if (auto r = co_await conn_.execute("BEGIN IMMEDIATE"); !r) co_return std::unexpected(db_error(r.error()));
  std::lock_guard g(journal_->mutex);
  journal_->in_transaction = true;
  journal_->written.clear();
  journal_->removed.clear();
  co_return PResult<void>();
}

PTask<void> AppDbConnection::commit() const {
  // A failed COMMIT leaves the transaction open: its keyring work waits for the rollback.
  if (auto r = co_await conn_.execute("COMMIT"); !r) co_return std::unexpected(db_error(r.error()));
  std::vector<SecretJournal::Removed> removed;
  {
    std::lock_guard g(journal_->mutex);
    journal_->in_transaction = false;
    journal_->written.clear();
    removed = std::exchange(journal_->removed, {});
  }
  // The rows are gone for good; an item that cannot be removed now is only an orphan in the keyring.
  for (const auto& r : removed) (void)co_await vantu::run_blocking([&] { return r.keyring->remove(r.key); });
  co_return PResult<void>();
}

asio::awaitable<void> AppDbConnection::rollback() const {
  (void)co_await conn_.execute("ROLLBACK");
  std::vector<SecretJournal::Written> written;
  {
    std::lock_guard g(journal_->mutex);
    journal_->in_transaction = false;
    journal_->removed.clear();
    written = std::exchange(journal_->written, {});
  }
  // Newest first, so a key written twice ends with the value it had before the transaction.
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    const auto& w = *it;
    (void)co_await vantu::run_blocking([&]() -> std::expected<void, std::string> {
      if (w.previous_value) return w.keyring->store(w.key, w.previous_kind, *w.previous_value);
      return w.keyring->remove(w.key);
    });
  }
}

PResult<AppDbConnection> AppDb::connect() const {
  auto c = database.connect();
  if (!c) return std::unexpected(db_error(c.error()));
  return AppDbConnection(std::move(*c));
}

namespace {

PersistenceError io_error(int err) { return {PersistenceError::Kind::Io, std::strerror(err)}; }

// Creates every missing folder of `dir`, each owner-only.
PResult<void> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path walked;
  for (const auto& part : dir) {
    walked /= part;
    if (walked.empty() || walked == walked.root_path()) continue;
    if (::mkdir(walked.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(walked.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(io_error(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// The path's bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(const std::string& bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<uint8_t>(bytes[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<uint8_t>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      uint32_t cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<uint8_t>(bytes[i + k]) & 0x3F);
      const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      // One replacement for the whole broken sequence: skip its continuation bytes.
      while (i < bytes.size() && (static_cast<uint8_t>(bytes[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

// The engine database of app.db: custom types for its STRICT tables, multi-process WAL because
// several processes of the program may use the file at once.
vantu::Task<vantu::Database> build_engine_database(std::string path) {
  co_return co_await vantu::Builder::new_local(std::move(path))
      .experimental_custom_types(true)
      .experimental_multiprocess_wal(true)
      .build();
}

}  // namespace

PTask<AppDb> AppDb::open_at_path(std::filesystem::path path) {
  if (path.has_parent_path())
    if (auto r = create_private_dirs(path.parent_path()); !r) co_return std::unexpected(std::move(r).error());
  co_return co_await open_plaintext_at_path(std::move(path));
}

PTask<AppDb> AppDb::open_plaintext_at_path(std::filesystem::path path) {
  // A new file is the owner's alone from its first byte.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  const std::string text = lossy_utf8(path.string());
  {
    auto migrating = co_await build_engine_database(text);
    if (!migrating) co_return std::unexpected(db_error(migrating.error()));
    auto conn = migrating->connect();
    if (!conn) co_return std::unexpected(db_error(conn.error()));
    if (auto r = co_await apply_migrations(*conn); !r) co_return std::unexpected(r.error().into_persistence());
  }
  // The handle the services use is built after the migrations, so every connection made from it
  // starts from the migrated schema.
  auto db = co_await build_engine_database(text);
  if (!db) co_return std::unexpected(db_error(db.error()));
  co_return AppDb{std::move(path), std::move(*db)};
}

PResult<std::filesystem::path> app_db_path(const std::string& identifier) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::unexpected(PersistenceError{PersistenceError::Kind::AppDataDir,
                                            "could not determine the application data folder: neither XDG_DATA_HOME "
                                            "nor HOME is an absolute path"});
  }
  return base / identifier / "app.db";
}

}  // namespace veldorn::persistence
