// The media cache folder shared by the running processes: each process owns a root folder
// "process-{pid}-{uuid}" under the cache base, holds an exclusive flock on the root's ".lock" file
// for as long as it runs, and at start removes the roots whose ".lock" is free (their process ended
// without cleaning up). The base's ".sweep.lock" serialises the start-up sweeps of processes.
//
// Folders are created with mode 0700 directly (never wider, then narrowed); lock files are opened
// O_NOFOLLOW|O_CLOEXEC. The locks are flock locks, tied to the open file description: closing some
// other descriptor of the same file never drops them, and the system drops them when the process
// ends. The sweep never follows a symbolic link and never touches names without the "process-"
// prefix or the process's own root.
// Plain functions over the file system; a CacheLease is owned by one holder.
#pragma once

#include <filesystem>
#include <string>

#include "app/media/errors.hpp"

namespace veldorn::media {

// The open, locked ".lock" file of a cache root; closing it frees the root for the next sweep.
class CacheLease {
 public:
  CacheLease() = default;
  explicit CacheLease(int fd) : fd_(fd) {}
  CacheLease(CacheLease&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  CacheLease& operator=(CacheLease&& o) noexcept;
  CacheLease(const CacheLease&) = delete;
  CacheLease& operator=(const CacheLease&) = delete;
  ~CacheLease() { release(); }
  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void release();

 private:
  int fd_ = -1;
};

// base / "process-{pid}-{uuid}" with a fresh UUID.
std::filesystem::path new_cache_root(const std::filesystem::path& base);

// Creates base and root (0700), takes the base's sweep lock (waiting for another process's sweep),
// locks root/".lock", removes the stale roots beside it and answers the root's lease.
MediaResult<CacheLease> initialize_process_cache(const std::filesystem::path& base, const std::filesystem::path& root);

// Whether `path` lies inside `root` once both are made canonical (links resolved, no ".."): the only
// files the media asset scheme may serve.
bool is_inside_cache_root(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace veldorn::media
