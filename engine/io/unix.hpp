// The POSIX back end ("syscall"): plain synchronous system calls on the calling thread. Every
// data operation finishes, and completes its completion, before it returns; step does nothing.
// Also the coordination-file primitives (shared mapping and one-byte locks) that the io_uring
// back end's files share.
//
// Invariants:
//   1. A UnixFile (an FdFile) owns its descriptor; dropping the last handle releases the whole-file lock and
//      closes the descriptor.
//   2. A failed data operation returns its error and never completes the completion.
//   3. Writes either write every byte or report an error; a zero-byte write is an error.
// Thread-safety: UnixIO has no state; a UnixFile may be used from several threads at once, since
// every read and write names its file position.
#pragma once

#include <string>

#include "engine/io/io.hpp"

namespace vantu::core {

// Opens path as the POSIX and io_uring back ends do (read, plus write unless ReadOnly; create
// with mode 0666 when Create; close-on-exec). Returns the descriptor or the "open" error.
Result<int> unix_open(const std::string& path, OpenFlags flags);
// Whether text is well-formed UTF-8.
bool valid_utf8(std::string_view text);
// Whether NERTH_DISABLE_FILE_LOCK is set to a valid UTF-8 value (read afresh on every call).
bool file_lock_disabled();
// The whole-file lock, an open-file-description lock: it excludes every other open of the file,
// in this process too. The messages name the path unless it is empty.
Result<void> unix_lock_file(int fd, bool exclusive, const std::string& path, bool name_path);
Result<void> unix_unlock_file(int fd);
// Whether a descriptor of this process holds the whole-file lock on the file `fd` is open on.
bool unix_whole_file_lock_held_here(int fd);
// Length from the descriptor's metadata; error "metadata".
Result<uint64_t> unix_file_size(int fd);
// ftruncate, retried on EINTR; errno or 0.
int unix_ftruncate(int fd, uint64_t len);

class UnixSharedWalMapping final : public SharedWalMappedRegion {
 public:
  UnixSharedWalMapping(void* base, size_t mapping_len, uint8_t* region, size_t region_len)
      : base_(base), mapping_len_(mapping_len), region_(region), region_len_(region_len) {}
  ~UnixSharedWalMapping() override;
  uint8_t* ptr() const override { return region_; }
  size_t len() const override { return region_len_; }

 private:
  void* base_;
  size_t mapping_len_;
  uint8_t* region_;
  size_t region_len_;
};

Result<std::unique_ptr<SharedWalMappedRegion>> unix_shared_wal_map(uint64_t offset, uint64_t len, int fd);
// Returns whether the lock was acquired (always true when blocking).
Result<bool> unix_shared_wal_lock_byte(int fd, uint64_t offset, bool exclusive, bool blocking, bool process_scoped);
Result<void> unix_shared_wal_unlock_byte(int fd, uint64_t offset, bool process_scoped);

// A file reached through a POSIX descriptor: the whole-file lock, the size and the
// coordination-file primitives, shared by the POSIX and io_uring back ends. Owns the descriptor;
// dropping it releases the whole-file lock and closes the descriptor. The data operations are the
// back end's own.
class FdFile : public File {
 public:
  // `path` names the file in lock messages; empty leaves it out.
  FdFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~FdFile() override;
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;

  Result<void> lock_file(bool exclusive) override;
  Result<void> unlock_file() override;
  Result<uint64_t> size() override;
  Result<void> shared_wal_lock_byte(uint64_t offset, bool exclusive, bool process_scoped) override;
  Result<bool> shared_wal_try_lock_byte(uint64_t offset, bool exclusive, bool process_scoped) override;
  Result<void> shared_wal_unlock_byte(uint64_t offset, bool process_scoped) override;
  Result<void> shared_wal_set_len(uint64_t len) override;
  Result<std::unique_ptr<SharedWalMappedRegion>> shared_wal_map(uint64_t offset, uint64_t len) override;

  int fd() const { return fd_; }

 protected:
  std::string path_;
  int fd_;
};

class UnixFile final : public FdFile {
 public:
  UnixFile(std::string path, int fd) : FdFile(std::move(path), fd) {}

  Result<Completion> pread(uint64_t pos, Completion c) override;
  std::optional<Result<int64_t>> pread_now(uint64_t pos, std::span<uint8_t> dest) override;
  // Reads the bytes from `pos` on into each of `dests` in turn (at most 64 of them, together
  // under 2 GiB) with one system call in the calling thread: the byte count, short only at the
  // end of the file, or the "pread" error.
  Result<int64_t> preadv_now(uint64_t pos, std::span<const std::span<uint8_t>> dests);
  Result<Completion> pwrite(uint64_t pos, std::shared_ptr<Buffer> buffer, Completion c) override;
  std::optional<Result<int64_t>> pwrite_now(uint64_t pos, std::span<const uint8_t> src) override;
  Result<Completion> sync(Completion c, SyncKind kind) override;
  Result<Completion> pwritev(uint64_t pos, BufferList buffers, Completion c) override;
  Result<Completion> truncate(uint64_t len, Completion c) override;
};

class UnixIO final : public IO {
 public:
  UnixIO() = default;
  Result<std::shared_ptr<File>> open_file(std::string_view path, OpenFlags flags, bool direct) override;
  Result<void> remove_file(std::string_view path) override;
  bool supports_shared_wal_coordination() const override { return true; }
};

}  // namespace vantu::core
