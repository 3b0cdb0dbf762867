// Open rules for databases whose log several processes share (see shm_open.hpp).
#include "engine/storage/wal/shm_open.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "engine/storage/wal/wal_shared.hpp"

namespace vantu::core::storage::wal {
namespace {

// Byte-range locks of the usual database-library protocol that the guard holds or probes.
constexpr uint64_t kDbPendingByte = 0x40000000;
constexpr uint64_t kDbSharedFirst = 0x40000002;
constexpr uint64_t kShmFirstGuarded = 120;  // write, checkpoint, recovery
constexpr uint64_t kShmGuarded = 3;
constexpr uint64_t kShmPresenceByte = 128;

constexpr uint32_t kRefusedFileSystems[] = {0x564C,     0x6969,     0x00C36400, 0x01021997, 0x01161970, 0x0BD00BD0,
                                            0x5346414F, 0x73757245, 0x7461636F, 0xFE534D42, 0xFF534D42};

bool shm_open_is_not_found(const NerthError& e) {
  return e.kind() == NerthError::Kind::CompletionError && e.completion_error().is<CompletionError::IOError>() &&
         e.completion_error().as<CompletionError::IOError>().kind == IOErrorKind::NotFound;
}

NerthError foreign_process(std::string_view db_path) {
  return NerthError::LockingError(fmt::format(
      "Failed opening database '{}'. Database is open in another process that does not use experimental multiprocess "
      "WAL",
      db_path));
}

class ForeignProcessGuard final : public SharedWalAttachment {
 public:
  std::shared_ptr<File> db;
  std::shared_ptr<File> shm;
};

// A file opened for holding locks only: none when it does not exist; `probes` when it is writable
// (an exclusive lock, even a probing one, needs a descriptor open for writing).
struct LockFile {
  std::shared_ptr<File> file;
  bool probes = false;
};
Result<LockFile> open_for_locks(IO& io, const std::string& path, bool create) {
  auto f = create ? io.open_shared_wal_file(path) : io.open_file(path, OpenFlags::NoFileLock, false);
  if (f.has_value()) return LockFile{std::move(*f), true};
  if (shm_open_is_not_found(f.error())) return LockFile{};
  f = io.open_file(path, OpenFlags::ReadOnly | OpenFlags::NoFileLock, false);
  if (f.has_value()) return LockFile{std::move(*f), false};
  if (shm_open_is_not_found(f.error())) return LockFile{};
  return std::unexpected(std::move(f).error());
}

// Whether anyone holds a lock on `byte` that an exclusive lock conflicts with; takes nothing.
Result<bool> byte_in_use(File& f, uint64_t byte) {
  if (!TRY(f.shared_wal_try_lock_byte(byte, true, false))) return true;
  TRY(f.shared_wal_unlock_byte(byte, false));
  return false;
}

}  // namespace

bool path_is_memory_like(std::string_view path) {
  return path.empty() || path.starts_with(":memory:") || path.starts_with("file::memory:");
}

Result<bool> path_allows_shared_wal_coordination(std::string_view path) {
  std::string target(path);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    std::string parent = std::filesystem::path(target).parent_path().string();
    target = parent.empty() ? "." : parent;
  }
  if (target.find('\0') != std::string::npos)
    return make_error(NerthError::InvalidArgument(fmt::format("path contains interior NUL bytes: {}", path)));
  struct statfs fs {};
  if (::statfs(target.c_str(), &fs) != 0)
    return make_error(NerthError::CompletionError(
        CompletionError::IOError{io_error_kind_from_errno(errno), "statfs shared WAL coordination path"}));
  const uint32_t type = uint32_t(fs.f_type);
  for (uint32_t refused : kRefusedFileSystems)
    if (type == refused) return false;
  return true;
}

Result<OpenFlags> effective_open_flags_for_path(const IO& io, std::string_view path, OpenFlags flags,
                                                bool multiprocess_wal) {
  if (!multiprocess_wal) return flags;
  if (path_is_memory_like(path))
    return make_error(NerthError::InvalidArgument(
        fmt::format("experimental multiprocess WAL is not supported for in-memory database path '{}'", path)));
  if (!io.supports_shared_wal_coordination())
    return make_error(NerthError::InvalidArgument(
        fmt::format("experimental multiprocess WAL is not supported by the active IO backend for '{}'", path)));
  if (!TRY(path_allows_shared_wal_coordination(path)))
    return make_error(NerthError::InvalidArgument(
        fmt::format("experimental multiprocess WAL is not supported on the filesystem backing '{}'", path)));
  if (has_flag(flags, OpenFlags::ReadOnly)) return flags;
  return flags | OpenFlags::NoFileLock;
}

namespace {

// One look for a foreign process: the guard holding its locks, or nothing when one of the probed
// bytes is taken.
Result<std::unique_ptr<SharedWalAttachment>> try_guard(IO& io, std::string_view db_path, bool create_shm) {
  auto guard = std::make_unique<ForeignProcessGuard>();
  // The database file first: once this is held, no such process can delete "-shm" under us.
  LockFile db = TRY(open_for_locks(io, std::string(db_path), false));
  guard->db = db.file;
  if (db.file) {
    if (!TRY(db.file->shared_wal_try_lock_byte(kDbPendingByte, false, false))) return nullptr;
    if (db.probes && TRY(byte_in_use(*db.file, kDbSharedFirst))) return nullptr;
  }
  LockFile shm = TRY(open_for_locks(io, std::string(db_path) + "-shm", create_shm));
  guard->shm = shm.file;
  if (shm.file) {
    for (uint64_t b = kShmFirstGuarded; b < kShmFirstGuarded + kShmGuarded; ++b)
      if (!TRY(shm.file->shared_wal_try_lock_byte(b, false, false))) return nullptr;
    if (shm.probes && TRY(byte_in_use(*shm.file, kShmPresenceByte))) return nullptr;
  }
  return std::unique_ptr<SharedWalAttachment>(std::move(guard));
}

}  // namespace

Result<std::unique_ptr<SharedWalAttachment>> guard_against_foreign_processes(IO& io, std::string_view db_path,
                                                                            bool create_shm) {
  // A probe takes its byte exclusively for a moment, so two of our processes opening at once can
  // each see the other's probe. A foreign process holds its bytes for as long as it is connected (or
  // reading): a byte still taken after a few short waits is one.
  constexpr int kLooks = 20;
  for (int look = 1;; ++look) {
    auto guard = TRY(try_guard(io, db_path, create_shm));  // the files of a failed look close here
    if (guard) return guard;
    if (look == kLooks) return make_error(foreign_process(db_path));
    std::this_thread::sleep_for(std::chrono::milliseconds(look < 5 ? 1 : 5));
  }
}

Result<std::optional<std::shared_ptr<MappedSharedWalCoordination>>> open_shared_wal_coordination(
    IO& io, std::string_view db_path, std::string_view wal_path, OpenFlags db_flags, bool multiprocess_wal) {
  using Out = std::optional<std::shared_ptr<MappedSharedWalCoordination>>;
  if (!multiprocess_wal) return Out{};
  if (!io.supports_shared_wal_coordination())
    return make_error(NerthError::InvalidArgument(
        fmt::format("experimental multiprocess WAL is not supported by the active IO backend for '{}'", db_path)));
  if (path_is_memory_like(db_path) || path_is_memory_like(wal_path))
    return make_error(NerthError::InvalidArgument(
        fmt::format("experimental multiprocess WAL is not supported for in-memory database path '{}'", db_path)));
  if (!TRY(path_allows_shared_wal_coordination(db_path)))
    return make_error(NerthError::InvalidArgument(
        fmt::format("experimental multiprocess WAL is not supported on the filesystem backing '{}'", db_path)));
  const std::string path = coordination_path_for_wal_path(wal_path);
  const bool read_only = has_flag(db_flags, OpenFlags::ReadOnly);
  // The guard comes first, so that nothing is created or changed when a foreign process is there.
  auto guard = TRY(guard_against_foreign_processes(io, db_path, !read_only));
  std::shared_ptr<MappedSharedWalCoordination> m;
  if (read_only) {
    auto existing = TRY(MappedSharedWalCoordination::open_existing(io, path, kShmDefaultSlots));
    if (!existing) return Out{};
    m = std::move(*existing);
  } else {
    m = TRY(MappedSharedWalCoordination::create_or_open(io, path, kShmDefaultSlots));
  }
  m->attach(std::move(guard));
  return Out(std::move(m));
}

Result<void> reject_live_multiprocess_wal_for_legacy_open(IO& io, std::string_view path, bool multiprocess_wal) {
  if (multiprocess_wal || path_is_memory_like(path) || !io.supports_shared_wal_coordination()) return {};
  if (!TRY(path_allows_shared_wal_coordination(path))) return {};
  const std::string shm = coordination_path_for_wal_path(std::string(path) + "-wal");
  if (TRY(MappedSharedWalCoordination::is_in_use_by_another_process(io, shm)))
    return make_error(NerthError::LockingError(fmt::format(
        "Failed opening database '{}'. Database is already open with experimental multiprocess WAL in another process",
        path)));
  return {};
}

}  // namespace vantu::core::storage::wal
