// The media cache folder: per-process roots, their flock leases and the start-up sweep.
#include "app/media/cache_folder.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/media/service.hpp"

namespace veldorn::media {

namespace fs = std::filesystem;

namespace {

BackendError errno_error(int err) { return io_error(std::string(std::strerror(err))); }

// Creates `dir` and its missing parents with mode 0700 (an existing folder is kept as it is, then
// set to 0700 when it is ours).
MediaResult<void> make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_error(errno));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_error(ENOTDIR));
  if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(errno_error(errno));
  return {};
}

int open_lock_file(const fs::path& path, mode_t mode) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace

CacheLease& CacheLease::operator=(CacheLease&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void CacheLease::release() {
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

fs::path new_cache_root(const fs::path& base) {
  return base / ("process-" + std::to_string(::getpid()) + "-" + random_uuid_text());
}

MediaResult<CacheLease> initialize_process_cache(const fs::path& base, const fs::path& root) {
  if (auto made = make_private_dirs(base); !made) return std::unexpected(made.error());
  // Taken with waiting: another process's sweep ends first.
  CacheLease sweep_lock(open_lock_file(base / ".sweep.lock", 0666));
  if (!sweep_lock.held()) return std::unexpected(errno_error(errno));
  if (::flock(sweep_lock.fd(), LOCK_EX) != 0) return std::unexpected(errno_error(errno));
  if (auto made = make_private_dirs(root); !made) return std::unexpected(made.error());
  CacheLease lease(open_lock_file(root / ".lock", 0600));
  if (!lease.held()) return std::unexpected(errno_error(errno));
  if (::fchmod(lease.fd(), 0600) != 0 || ::flock(lease.fd(), LOCK_EX) != 0) return std::unexpected(errno_error(errno));

  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) return std::unexpected(io_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    if (!entry.filename().string().starts_with("process-")) continue;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec) || type_ec) continue;
    if (entry == root) continue;
    CacheLease other(open_lock_file(entry / ".lock", 0600));
    if (!other.held()) continue;
    // Held: its process is running.
    if (::flock(other.fd(), LOCK_EX | LOCK_NB) != 0) continue;
    other.release();
    std::error_code rm_ec;
    fs::remove_all(entry, rm_ec);
  }
  sweep_lock.release();
  return lease;
}

bool is_inside_cache_root(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path r = fs::canonical(root, ec);
  if (ec) return false;
  fs::path p = fs::canonical(path, ec);
  if (ec) return false;
  auto [ri, pi] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  return ri == r.end() && pi != p.end();
}

}  // namespace veldorn::media
