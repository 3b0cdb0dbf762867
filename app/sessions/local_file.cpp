// Local database open, its failure classification, engine error mapping and the schema summary.
#include "app/sessions/local_file.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "app/sessions/text.hpp"
#include "sdk/maintenance.hpp"
#include "sdk/wake.hpp"

namespace veldorn::sessions {

namespace {

using services::BackendError;

LocalOpenFailure io_failure(int err) {
  if (err == ENOENT || err == ENOTDIR) return local_open_failure(LocalOpenFailureKind::PathMissing, false);
  if (err == EACCES || err == EPERM) return local_open_failure(LocalOpenFailureKind::PermissionDenied, false);
  return local_open_failure(LocalOpenFailureKind::OpenFailed, false);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The path as text, each byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<uint8_t>(in[i]);
    size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<uint8_t>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      uint32_t c = b0 & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<uint8_t>(in[i + k]) & 0x3F);
      const uint32_t min[5] = {0, 0, 0x80, 0x800, 0x10000};
      ok = c >= min[len] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

constexpr char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
// An encrypted database's page 1 starts with the engine's own header in place of the magic.
constexpr std::string_view kEncryptedHeader = "Vantu";

// Whether a write-ahead log that holds at least one frame lies beside the file: its 32-byte header
// and a frame header of 24 bytes.
bool has_write_ahead_log(const std::string& path) {
  struct stat st {};
  const std::string log = path + "-wal";
  return ::stat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 32 + 24;
}

}  // namespace

LocalOpenFailure local_open_failure(LocalOpenFailureKind kind, bool multiprocess_wal_enabled) {
  switch (kind) {
    case LocalOpenFailureKind::PathMissing: return {"The local database file does not exist.", kind};
    case LocalOpenFailureKind::PermissionDenied:
      return {"Permission was denied while accessing the local database file.", kind};
    case LocalOpenFailureKind::ModeFailed:
      return {std::string("The local database could not be opened with its configured connection mode. ") +
                  (multiprocess_wal_enabled ? "Vel Dorn is configured with multi-process WAL for this connection."
                                            : "Vel Dorn is not configured with multi-process WAL for this connection.") +
                  " Every process opening this file concurrently must use the same multi-process WAL mode.",
              kind};
    case LocalOpenFailureKind::InvalidDatabase:
      return {"The selected file is not a supported Vantu database or is corrupt.", kind};
    case LocalOpenFailureKind::DecryptionFailed:
      return {"The encrypted local database could not be opened. Verify its encryption key and cipher.", kind};
    case LocalOpenFailureKind::UnsupportedFeature:
      return {"This database uses STORED generated columns, which Vantu 0.7 does not support. Vel Dorn currently "
              "supports VIRTUAL generated columns only.",
              kind};
    case LocalOpenFailureKind::InUse:
      return {"The local database file is in use by another process. Close it there, then try again.", kind};
    case LocalOpenFailureKind::KeyNeeded:
      return {"The selected file looks encrypted. Turn on encryption for this connection and enter its key and "
              "cipher.",
              kind};
    case LocalOpenFailureKind::OpenFailed: break;
  }
  return {"The local database could not be opened or queried.", LocalOpenFailureKind::OpenFailed};
}

std::optional<std::string> database_path_problem(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return "The database path must not contain a NUL character.";
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;  // nothing there yet, or the open reports why
  constexpr long kProcMagic = 0x9fa0, kSysfsMagic = 0x62656572;
  struct statfs fs {};
  const bool pseudo = ::statfs(p.c_str(), &fs) == 0 && (fs.f_type == kProcMagic || fs.f_type == kSysfsMagic);
  if (S_ISDIR(st.st_mode)) return std::nullopt;  // the open reports a folder as a file it cannot open
  if (!S_ISREG(st.st_mode) || pseudo)
    return "The database path must name a regular file, not a device, pipe or system file.";
  return std::nullopt;
}

std::expected<void, LocalOpenFailure> validate_local_file_shape(const std::string& path, bool encrypted) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_failure(errno));
  if (auto problem = database_path_problem(path))
    return std::unexpected(LocalOpenFailure{*problem, LocalOpenFailureKind::InvalidDatabase});
  if (st.st_size == 0) return {};
  if (encrypted) {
    if (st.st_size < 512) return std::unexpected(local_open_failure(LocalOpenFailureKind::InvalidDatabase, false));
    return {};
  }
  // Non-blocking, and checked again on the open file: the path may have been replaced since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(io_failure(errno));
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    ::close(fd);
    return std::unexpected(local_open_failure(LocalOpenFailureKind::InvalidDatabase, false));
  }
  char header[16];
  size_t got = 0;
  int read_errno = 0;
  while (got < sizeof header) {
    const ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_errno = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (read_errno != 0) return std::unexpected(io_failure(read_errno));
  if (got == sizeof header && std::string_view(header, kEncryptedHeader.size()) == kEncryptedHeader)
    return std::unexpected(local_open_failure(LocalOpenFailureKind::KeyNeeded, false));
  if (got < sizeof header || std::string_view(header, 16) != std::string_view(kSqliteHeader, 16)) {
    // A log beside the file may hold a newer page 1 than the file itself: the database is what the
    // engine reads through the log, so the file's own first bytes do not decide.
    if (has_write_ahead_log(path)) return {};
    return std::unexpected(local_open_failure(LocalOpenFailureKind::InvalidDatabase, false));
  }
  return {};
}

LocalOpenFailure classify_vantu_open_failure(const vantu::Error& error, bool encrypted, bool multiprocess_wal_enabled) {
  using Kind = vantu::Error::Kind;
  const std::string text = ascii_lower(error.to_string());
  auto result = [&](LocalOpenFailureKind k) { return local_open_failure(k, multiprocess_wal_enabled); };
  // A file another process has open is in use, whatever mode either side asked for; a refusal that
  // names the connection mode otherwise is a mode mismatch.
  const bool elsewhere = contains(text, "another process");
  const bool mode = !elsewhere && (contains(text, "multiprocess") || contains(text, "multi-process") ||
                                   contains(text, "wal mode"));
  const bool locked = elsewhere || contains(text, "lock");
  switch (error.kind()) {
    case Kind::Busy:
    case Kind::BusySnapshot:
      if (mode) return result(LocalOpenFailureKind::ModeFailed);
      if (multiprocess_wal_enabled || contains(text, "wal") || locked) return result(LocalOpenFailureKind::InUse);
      break;
    case Kind::Readonly: return result(LocalOpenFailureKind::PermissionDenied);
    case Kind::NotAdb:
    case Kind::Corrupt: return result(LocalOpenFailureKind::InvalidDatabase);
    case Kind::IoError:
      if (error.io_kind() == vantu::IOErrorKind::PermissionDenied) return result(LocalOpenFailureKind::PermissionDenied);
      break;
    default: break;
  }
  if (contains(text, "stored generated")) return result(LocalOpenFailureKind::UnsupportedFeature);
  if (contains(text, "generated column") && contains(text, "not supported"))
    return result(LocalOpenFailureKind::UnsupportedFeature);
  if (mode) return result(LocalOpenFailureKind::ModeFailed);
  if (elsewhere || contains(text, "locking")) return result(LocalOpenFailureKind::InUse);
  if (!encrypted) return result(LocalOpenFailureKind::OpenFailed);
  if (contains(text, "decrypt") || contains(text, "cipher") || contains(text, "authentication") ||
      contains(text, "encrypted"))
    return result(LocalOpenFailureKind::DecryptionFailed);
  return result(LocalOpenFailureKind::OpenFailed);
}

std::optional<std::string> retryable_sql_code(std::string_view message) {
  const std::string text = ascii_lower(message);
  if (contains(text, "busysnapshot") || contains(text, "busy snapshot") || contains(text, "database is busy") ||
      contains(text, "conflict"))
    return "retryable-write-conflict";
  return std::nullopt;
}

BackendError database_error(vantu::Error error) { return BackendError::Validation{error.to_string()}; }

BackendError sql_error(vantu::Error error) {
  std::string text = error.to_string();
  auto code = retryable_sql_code(text);
  return BackendError::Sql{std::move(text), std::move(code), std::nullopt};
}

BackendError sql_error_for_context(vantu::Error error, std::string_view context) {
  std::string text = error.to_string();
  auto code = retryable_sql_code(text);
  return BackendError::Sql{std::string(context) + " failed: " + text, std::move(code), std::nullopt};
}

namespace {

// Steps 1 to 3 of an open: the metadata, the canonical path and the shape; yields the canonical path.
std::expected<std::string, LocalOpenFailure> checked_canonical_path(const std::string& path, bool encrypted) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(LocalOpenFailure{*database_path_problem(path), LocalOpenFailureKind::InvalidDatabase});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_failure(errno));
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::unexpected(io_failure(errno));
  std::string canonical = resolved;
  if (auto shape = validate_local_file_shape(canonical, encrypted); !shape) return std::unexpected(shape.error());
  return canonical;
}

// The engine features every open of a local file sets (the builder's switches of the session open).
std::string engine_features(bool encrypted, bool multiprocess_wal_enabled) {
  std::string features = "custom_types,views,generated_columns,without_rowid";
  if (multiprocess_wal_enabled) features += ",multiprocess_wal";
  if (encrypted) features += ",encryption";
  return features;
}

// The engine's refusal when another process holds a lock on the file: a read-only open takes no
// lock, so the check asks the system whether the lock a session open takes would be granted. The
// engine's whole-file lock belongs to its open of the file, so the system reports the lock of a
// session of this process too (as an open-file-description lock, without a process id); that one
// is recognised as this process's own and is not a refusal.
std::optional<vantu::Error> held_by_another_process(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  if (held && fl.l_pid == -1 && vantu::coreapi::whole_file_lock_held_here(fd)) held = false;
  ::close(fd);
  if (!held) return std::nullopt;
  return vantu::Error(vantu::Error::Kind::Error,
                      "Locking error: Failed locking file '" + path + "'. File is locked by another process");
}

// A session opens its file for writing and keeps its journal or log beside it, so the check refuses
// what that open would: a file, or a folder, this process may not write to.
std::optional<LocalOpenFailure> write_access_problem(const std::string& canonical) {
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const size_t slash = canonical.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : canonical.substr(0, slash);
  if (::access(canonical.c_str(), W_OK) != 0 || ::access(folder.c_str(), W_OK) != 0)
    return local_open_failure(LocalOpenFailureKind::PermissionDenied, false);
  return std::nullopt;
}

// Opens the file read-only through the engine and runs "SELECT 1" to its first row. Blocking.
vantu::Result<void> read_only_probe(const std::string& path, const LocalDatabaseEncryption* encryption,
                                    bool multiprocess_wal_enabled) {
  vantu::coreapi::VantuDatabaseConfig config;
  config.path = path;
  config.experimental_features = engine_features(encryption != nullptr, multiprocess_wal_enabled);
  if (encryption) config.encryption = vantu::coreapi::EncryptionOpts{encryption->cipher, encryption->key};
  config.read_only = true;
  auto db = vantu::coreapi::VantuDatabase::create(std::move(config));
  if (auto opened = db->open(); !opened) return vantu::fail(opened.error());
  auto conn = db->connect();
  if (!conn) return vantu::fail(conn.error());
  auto st = (*conn)->prepare_single("SELECT 1");
  if (!st) return vantu::fail(st.error());
  // Without asynchronous I/O a step waits for its I/O itself: a row or the end.
  if (auto r = st->step(); !r) return vantu::fail(r.error());
  return {};
}

}  // namespace

asio::awaitable<std::expected<void, LocalOpenFailure>> check_local_file(std::string path,
                                                                       const LocalDatabaseEncryption* encryption,
                                                                       bool multiprocess_wal_enabled) {
  const bool encrypted = encryption != nullptr;
  auto canonical = checked_canonical_path(path, encrypted);
  if (!canonical) co_return std::unexpected(canonical.error());
  if (auto refused = write_access_problem(*canonical)) co_return std::unexpected(std::move(*refused));
  if (auto held = held_by_another_process(*canonical))
    co_return std::unexpected(classify_vantu_open_failure(*held, encrypted, multiprocess_wal_enabled));
  auto probe = co_await vantu::run_blocking(
      [&] { return read_only_probe(lossy_utf8(*canonical), encryption, multiprocess_wal_enabled); });
  if (!probe) co_return std::unexpected(classify_vantu_open_failure(probe.error(), encrypted, multiprocess_wal_enabled));
  co_return std::expected<void, LocalOpenFailure>();
}

asio::awaitable<std::expected<std::shared_ptr<LocalFileAdapter>, LocalOpenFailure>> LocalFileAdapter::open_classified(
    std::string path, const LocalDatabaseEncryption* encryption, bool mvcc_enabled, bool multiprocess_wal_enabled) {
  const bool encrypted = encryption != nullptr;
  auto canonical = checked_canonical_path(path, encrypted);
  if (!canonical) co_return std::unexpected(canonical.error());
  auto builder = vantu::Builder::new_local(lossy_utf8(*canonical))
                     .experimental_custom_types(true)
                     .experimental_views(true)
                     .experimental_generated_columns(true)
                     .experimental_without_rowid(true)
                     .experimental_multiprocess_wal(multiprocess_wal_enabled);
  if (encrypted)
    builder = std::move(builder).experimental_encryption(true).with_encryption(
        vantu::coreapi::EncryptionOpts{encryption->cipher, encryption->key});
  auto database = co_await std::move(builder).build();
  if (!database) co_return std::unexpected(classify_vantu_open_failure(database.error(), encrypted, multiprocess_wal_enabled));

  auto adapter = std::make_shared<LocalFileAdapter>(*canonical, std::move(*database), mvcc_enabled, multiprocess_wal_enabled);
  if (auto probe = co_await adapter->ping(); !probe)
    co_return std::unexpected(classify_vantu_open_failure(probe.error(), encrypted, multiprocess_wal_enabled));
  co_return adapter;
}

void LocalFileAdapter::track(const vantu::Connection& conn) const {
  std::lock_guard lock(live_->mutex);
  std::erase_if(live_->flags, [](const std::weak_ptr<std::atomic<bool>>& f) { return f.expired(); });
  vantu::InterruptHandle handle = vantu::interrupt_handle(conn);
  if (live_->interrupted) handle.interrupt();
  live_->flags.push_back(handle.flag());
}

void LocalFileAdapter::interrupt_running() const {
  std::lock_guard lock(live_->mutex);
  live_->interrupted = true;
  for (const auto& weak : live_->flags)
    if (auto flag = weak.lock()) vantu::InterruptHandle(std::move(flag)).interrupt();
}

asio::awaitable<vantu::Result<vantu::Connection>> LocalFileAdapter::connect_raw() const {
  auto conn = database_.connect();
  if (!conn) co_return std::unexpected(std::move(conn).error());
  track(*conn);
  if (mvcc_enabled_ && !multiprocess_wal_enabled_) {
    auto rows = co_await conn->query("PRAGMA journal_mode = 'mvcc'");
    if (!rows) co_return std::unexpected(std::move(rows).error());
    auto row = co_await rows->next();
    if (!row) co_return std::unexpected(std::move(row).error());
  }
  if (auto fk = co_await conn->execute("PRAGMA foreign_keys = ON"); !fk) co_return std::unexpected(std::move(fk).error());
  co_return std::move(*conn);
}

BackendTask<vantu::Connection> LocalFileAdapter::connect() const {
  auto conn = co_await connect_raw();
  if (!conn) co_return std::unexpected(database_error(std::move(conn).error()));
  co_return std::move(*conn);
}

BackendTask<ReadLease> LocalFileAdapter::lend_reader() const {
  if (auto idle = readers_->take()) co_return ReadLease(readers_, std::move(idle->conn), std::move(idle->cache));
  auto conn = co_await connect_raw();
  if (!conn) co_return std::unexpected(database_error(std::move(conn).error()));
  co_return ReadLease(readers_, std::move(*conn), std::make_unique<StatementCache>());
}

asio::awaitable<vantu::Result<void>> LocalFileAdapter::ping() const {
  auto conn = co_await connect_raw();
  if (!conn) co_return std::unexpected(std::move(conn).error());
  auto rows = co_await conn->query("SELECT 1");
  if (!rows) co_return std::unexpected(std::move(rows).error());
  auto row = co_await rows->next();
  if (!row) co_return std::unexpected(std::move(row).error());
  co_return vantu::Result<void>();
}

}  // namespace veldorn::sessions
