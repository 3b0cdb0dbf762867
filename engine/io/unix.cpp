// The POSIX back end. See unix.hpp.
#include "engine/io/unix.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory_resource>
#include <mutex>

#include <fmt/format.h>

#include "engine/assert.hpp"

namespace vantu::core {

namespace {

constexpr size_t kMaxIov = 1024;
constexpr size_t kMaxChunk = 0x7FFFFFFF;

NerthError unix_io_error(int err, const char* op) { return NerthError::CompletionError(CompletionError::from_errno(err, op)); }

}  // namespace

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned c = *p;
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0) return false;
    uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    ++p;
    for (int i = 0; i < n; ++i, ++p) {
      if (p >= end || (*p >> 6) != 2) return false;
      cp = (cp << 6) | (*p & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
  }
  return true;
}

bool file_lock_disabled() {
  const char* v = std::getenv("NERTH_DISABLE_FILE_LOCK");
  return v != nullptr && valid_utf8(v);
}

Result<int> unix_open(const std::string& path, OpenFlags flags) {
  int oflags = O_CLOEXEC;
  if (has_flag(flags, OpenFlags::ReadOnly)) {
    oflags |= O_RDONLY;
  } else {
    oflags |= O_RDWR;
    if (has_flag(flags, OpenFlags::Create)) oflags |= O_CREAT;
  }
  int fd = ::open(path.c_str(), oflags, 0666);
  if (fd < 0) return make_error(unix_io_error(errno, "open"));
  return fd;
}

namespace {

// The descriptors of this process that hold a whole-file lock, with the identity of their file.
// The lock belongs to the open file description, so the system reports it as held even to this
// process; this record lets the process recognise its own locks.
struct HeldLocks {
  std::mutex mutex;
  std::map<int, std::pair<dev_t, ino_t>> by_fd;
};

HeldLocks& held_locks() {
  static HeldLocks h;
  return h;
}

void note_lock(int fd, bool held) {
  HeldLocks& h = held_locks();
  std::lock_guard g(h.mutex);
  if (!held) {
    h.by_fd.erase(fd);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) h.by_fd[fd] = {st.st_dev, st.st_ino};
}

}  // namespace

// The whole-file lock belongs to the open file description, not to the process: another open of
// the file in this process (a second library reading the same database) conflicts with it, and
// closing that other descriptor does not drop it.
Result<void> unix_lock_file(int fd, bool exclusive, const std::string& path, bool name_path) {
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
    note_lock(fd, true);
    return {};
  }
  const int err = errno;
  if (err == EAGAIN || err == EACCES) {
    return make_error(NerthError::LockingError(
        name_path ? fmt::format("Failed locking file '{}'. File is locked by another process", path)
                  : std::string("Failed locking file. File is locked by another process")));
  }
  return make_error(NerthError::LockingError(name_path ? fmt::format("Failed locking file '{}', {}", path, std::strerror(err))
                                                       : fmt::format("Failed locking file, {}", std::strerror(err))));
}

Result<void> unix_unlock_file(int fd) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
    note_lock(fd, false);
    return {};
  }
  return make_error(NerthError::LockingError(fmt::format("Failed to release file lock: {}", std::strerror(errno))));
}

bool unix_whole_file_lock_held_here(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  HeldLocks& h = held_locks();
  std::lock_guard g(h.mutex);
  for (const auto& [held_fd, id] : h.by_fd)
    if (id.first == st.st_dev && id.second == st.st_ino) return true;
  return false;
}

Result<uint64_t> unix_file_size(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &stx) == 0 && (stx.stx_mask & STATX_SIZE)) return uint64_t(stx.stx_size);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error(unix_io_error(errno, "metadata"));
  return uint64_t(st.st_size);
}

int unix_ftruncate(int fd, uint64_t len) {
  if (len > uint64_t(INT64_MAX)) return EINVAL;
  for (;;) {
    if (::ftruncate(fd, off_t(len)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

UnixSharedWalMapping::~UnixSharedWalMapping() {
  if (::munmap(base_, mapping_len_) != 0) {
    std::fprintf(stderr, "munmap failed for shared WAL coordination region: %s\n", std::strerror(errno));
  }
}

Result<std::unique_ptr<SharedWalMappedRegion>> unix_shared_wal_map(uint64_t offset, uint64_t len, int fd) {
  if (len == 0)
    return make_error(NerthError::InternalError("cannot mmap shared WAL coordination region with zero length"));
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0)
    return make_error(NerthError::LockingError(
        fmt::format("failed to determine shared WAL mmap page size: {}", std::strerror(errno))));
  const uint64_t aligned = offset / uint64_t(page) * uint64_t(page);
  const uint64_t delta = offset - aligned;
  uint64_t mapping_len = 0;
  if (__builtin_add_overflow(len, delta, &mapping_len) || mapping_len > SIZE_MAX)
    return make_error(NerthError::InternalError("shared WAL mmap length overflow"));
  void* base = ::mmap(nullptr, size_t(mapping_len), PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(aligned));
  if (base == MAP_FAILED) {
    const int err = errno;
    struct stat st {};
    const long long file_size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    return make_error(NerthError::LockingError(fmt::format(
        "mmap shared WAL coordination file failed: {} (offset={}, aligned_offset={}, len={}, mapping_len={}, "
        "fd={}, file_size={})",
        std::strerror(err), offset, aligned, len, mapping_len, fd, file_size)));
  }
  return std::unique_ptr<SharedWalMappedRegion>(std::make_unique<UnixSharedWalMapping>(
      base, size_t(mapping_len), static_cast<uint8_t*>(base) + delta, size_t(len)));
}

Result<bool> unix_shared_wal_lock_byte(int fd, uint64_t offset, bool exclusive, bool blocking, bool process_scoped) {
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(offset);
  fl.l_len = 1;
  const int cmd = process_scoped ? (blocking ? F_SETLKW : F_SETLK) : (blocking ? F_OFD_SETLKW : F_OFD_SETLK);
  for (;;) {
    if (::fcntl(fd, cmd, &fl) == 0) return true;
    const int err = errno;
    if (blocking && err == EINTR) continue;
    if (!blocking && (err == EAGAIN || err == EACCES)) return false;
    if (err == EAGAIN || err == EWOULDBLOCK)
      return make_error(NerthError::LockingError(
          "Failed locking shared WAL coordination file. File is locked by another process"));
    return make_error(
        NerthError::LockingError(fmt::format("Failed locking shared WAL coordination file, {}", std::strerror(err))));
  }
}

Result<void> unix_shared_wal_unlock_byte(int fd, uint64_t offset, bool process_scoped) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(offset);
  fl.l_len = 1;
  if (::fcntl(fd, process_scoped ? F_SETLK : F_OFD_SETLK, &fl) == 0) return {};
  return make_error(
      NerthError::LockingError(fmt::format("Failed to release shared WAL coordination lock: {}", std::strerror(errno))));
}

FdFile::~FdFile() {
  auto r = unix_unlock_file(fd_);
  VANTU_ASSERT(r.has_value(), "Failed to unlock file");
  ::close(fd_);
}

Result<void> FdFile::lock_file(bool exclusive) { return unix_lock_file(fd_, exclusive, path_, !path_.empty()); }
Result<void> FdFile::unlock_file() { return unix_unlock_file(fd_); }

Result<Completion> UnixFile::pread(uint64_t pos, Completion c) {
  VANTU_ASSERT(c.is_read(), "pread requires a read completion");
  std::optional<Result<int64_t>> n = pread_now(pos, c.read_buffer()->as_mut_slice());
  if (!n->has_value()) return make_error(std::move(*n).error());
  c.callback(**n);
  return c;
}

std::optional<Result<int64_t>> UnixFile::pread_now(uint64_t pos, std::span<uint8_t> dest) {
  ssize_t n = ::pread(fd_, dest.data(), std::min(dest.size(), kMaxChunk), off_t(pos));
  if (n < 0) return Result<int64_t>(make_error(unix_io_error(errno, "pread")));
  return Result<int64_t>(int64_t(n));
}

Result<int64_t> UnixFile::preadv_now(uint64_t pos, std::span<const std::span<uint8_t>> dests) {
  constexpr size_t kMaxSpans = 64;
  VANTU_ASSERT(dests.size() <= kMaxSpans, "preadv_now takes at most {} buffers, not {}", kMaxSpans, dests.size());
  iovec iov[kMaxSpans];
  size_t total = 0;
  for (size_t i = 0; i < dests.size(); ++i) {
    iov[i] = {dests[i].data(), dests[i].size()};
    total += dests[i].size();
  }
  VANTU_ASSERT(total <= kMaxChunk, "preadv_now of {} bytes", total);
  // A read interrupted before it moved a byte is made again; one that moved some ends short, as
  // at the end of the file.
  ssize_t n;
  do n = ::preadv(fd_, iov, int(dests.size()), off_t(pos));
  while (n < 0 && errno == EINTR);
  if (n < 0) return make_error(unix_io_error(errno, "pread"));
  return int64_t(n);
}

Result<Completion> UnixFile::pwrite(uint64_t pos, std::shared_ptr<Buffer> buffer, Completion c) {
  std::optional<Result<int64_t>> n = pwrite_now(pos, buffer->as_slice());
  if (!n->has_value()) return make_error(std::move(*n).error());
  c.callback(**n);
  return c;
}

std::optional<Result<int64_t>> UnixFile::pwrite_now(uint64_t pos, std::span<const uint8_t> bytes) {
  uint64_t written = 0;
  while (written < bytes.size()) {
    const size_t chunk = std::min<uint64_t>(bytes.size() - written, kMaxChunk);
    ssize_t n = ::pwrite(fd_, bytes.data() + written, chunk, off_t(pos + written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<int64_t>(make_error(unix_io_error(errno, "pwrite")));
    }
    if (n == 0)
      return Result<int64_t>(
          make_error(NerthError::CompletionError(CompletionError::IOError{IOErrorKind::UnexpectedEof, "pwrite"})));
    written += uint64_t(n);
  }
  return Result<int64_t>(int64_t(written));
}

Result<Completion> UnixFile::sync(Completion c, SyncKind) {
  if (::fsync(fd_) != 0) return make_error(unix_io_error(errno, "sync"));
  c.callback(0);
  return c;
}

Result<Completion> UnixFile::pwritev(uint64_t pos, BufferList buffers, Completion c) {
  if (buffers.size() == 1) return pwrite(pos, std::move(buffers[0]), std::move(c));
  // Sized for the common case of one entry per buffer (a commit writes a frame header and a page):
  // reserving the full kMaxIov would allocate 16 KiB for every small write. A small write's entries
  // live on the stack; a larger one takes its room from the heap.
  alignas(iovec) std::byte inline_room[16 * sizeof(iovec)];
  std::pmr::monotonic_buffer_resource room(inline_room, sizeof inline_room);
  std::pmr::vector<iovec> iov(&room);
  iov.reserve(std::min(kMaxIov, buffers.size()));
  size_t head = 0;        // first entry of iov not yet written
  size_t next_buf = 0;    // next buffer to queue
  uint64_t next_off = 0;  // bytes of buffers[next_buf] already queued
  uint64_t total = 0;
  auto refill = [&] {
    if (head > 0) {
      iov.erase(iov.begin(), iov.begin() + ptrdiff_t(head));
      head = 0;
    }
    while (iov.size() < kMaxIov && next_buf < buffers.size()) {
      auto bytes = buffers[next_buf]->as_slice();
      if (next_off >= bytes.size()) {
        ++next_buf;
        next_off = 0;
        continue;
      }
      const size_t chunk = std::min<uint64_t>(bytes.size() - next_off, kMaxChunk);
      iov.push_back(iovec{const_cast<uint8_t*>(bytes.data() + next_off), chunk});
      next_off += chunk;
    }
  };
  refill();
  while (head < iov.size()) {
    ssize_t n = ::pwritev(fd_, iov.data() + head, int(iov.size() - head), off_t(pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(unix_io_error(errno, "pwritev"));
    }
    if (n == 0)
      return make_error(NerthError::CompletionError(CompletionError::IOError{IOErrorKind::UnexpectedEof, "pwritev"}));
    uint64_t rest = uint64_t(n);
    total += rest;
    pos += rest;
    while (rest > 0 && head < iov.size()) {
      if (rest >= iov[head].iov_len) {
        rest -= iov[head].iov_len;
        ++head;
      } else {
        iov[head].iov_base = static_cast<uint8_t*>(iov[head].iov_base) + rest;
        iov[head].iov_len -= rest;
        rest = 0;
      }
    }
    if (head == iov.size() || iov.size() - head < kMaxIov) refill();
  }
  c.callback(int64_t(total));
  return c;
}

Result<uint64_t> FdFile::size() { return unix_file_size(fd_); }

Result<Completion> UnixFile::truncate(uint64_t len, Completion c) {
  if (int err = unix_ftruncate(fd_, len)) return make_error(unix_io_error(err, "truncate"));
  c.callback(0);
  return c;
}

Result<void> FdFile::shared_wal_lock_byte(uint64_t offset, bool exclusive, bool process_scoped) {
  TRY(unix_shared_wal_lock_byte(fd_, offset, exclusive, true, process_scoped));
  return {};
}
Result<bool> FdFile::shared_wal_try_lock_byte(uint64_t offset, bool exclusive, bool process_scoped) {
  return unix_shared_wal_lock_byte(fd_, offset, exclusive, false, process_scoped);
}
Result<void> FdFile::shared_wal_unlock_byte(uint64_t offset, bool process_scoped) {
  return unix_shared_wal_unlock_byte(fd_, offset, process_scoped);
}
Result<void> FdFile::shared_wal_set_len(uint64_t len) {
  if (int err = unix_ftruncate(fd_, len)) return make_error(unix_io_error(err, "resize shared WAL coordination file"));
  return {};
}
Result<std::unique_ptr<SharedWalMappedRegion>> FdFile::shared_wal_map(uint64_t offset, uint64_t len) {
  return unix_shared_wal_map(offset, len, fd_);
}

Result<std::shared_ptr<File>> UnixIO::open_file(std::string_view path, OpenFlags flags, bool) {
  std::string p(path);
  int fd = TRY(unix_open(p, flags));
  auto file = std::make_shared<UnixFile>(p, fd);
  if (!file_lock_disabled() && !has_flag(flags, OpenFlags::ReadOnly) && !has_flag(flags, OpenFlags::NoFileLock)) {
    TRY(file->lock_file(true));
  }
  return std::shared_ptr<File>(std::move(file));
}

Result<void> UnixIO::remove_file(std::string_view path) {
  if (::unlink(std::string(path).c_str()) != 0) return make_error(unix_io_error(errno, "remove_file"));
  return {};
}

}  // namespace vantu::core
