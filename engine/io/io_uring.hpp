// The io_uring back end: reads, writes, vectored writes, fsync and (where the kernel offers it)
// ftruncate are queued on one ring shared by the back end and all its files; step() hands them to
// the kernel, waits, and completes the completions. Writes to files without direct I/O are queued
// beside the ring and done by the stepping thread with plain system calls: the kernel would copy
// them into the page cache all the same, on many file systems from a worker thread of its own.
// Everything else is the POSIX back end's.
//
// Invariants:
//   1. Every submission-queue access (getting an entry, flushing, submitting) happens under the
//      ring-state mutex; only the stepping thread reads the completion queue.
//   2. An operation in flight keeps its completion (and so its buffers) alive until its
//      completion entry has been consumed, also after it was cancelled.
//   3. Completion callbacks run on the stepping thread without the ring-state mutex held, so a
//      callback may submit more I/O to the same ring.
//   4. A vectored write completes once: with its whole 64-bit total, or with its first error; a
//      write that makes no progress is a ShortWrite error.
//   5. Every operation, buffered writes included, completes during a later step(), never inside
//      the call that queued it; a write cancelled before its step runs is not made.
// Ownership: the ring and its state are shared by the back end and every UringFile.
// Thread-safety: any thread may submit; one thread steps at a time, and a thread that finds
// another stepping waits for that round instead of spinning.
#pragma once

#include <memory>
#include <string>

#include "engine/io/io.hpp"
#include "engine/io/unix.hpp"

namespace vantu::core {

struct UringShared;

class UringFile final : public FdFile {
 public:
  // `direct`: the descriptor was opened for direct I/O.
  UringFile(std::shared_ptr<UringShared> ring, int fd, bool direct)
      : FdFile(std::string(), fd), ring_(std::move(ring)), direct_(direct) {}

  Result<Completion> pread(uint64_t pos, Completion c) override;
  Result<Completion> pwrite(uint64_t pos, std::shared_ptr<Buffer> buffer, Completion c) override;
  Result<Completion> sync(Completion c, SyncKind kind) override;
  Result<Completion> pwritev(uint64_t pos, BufferList buffers, Completion c) override;
  Result<Completion> truncate(uint64_t len, Completion c) override;

 private:
  std::shared_ptr<UringShared> ring_;
  bool direct_;
};

class UringIO final : public IO {
 public:
  // Creates the ring (a plain one: no submission-polling thread).
  static Result<std::shared_ptr<UringIO>> create();
  explicit UringIO(std::shared_ptr<UringShared> ring) : ring_(std::move(ring)) {}

  Result<std::shared_ptr<File>> open_file(std::string_view path, OpenFlags flags, bool direct) override;
  Result<void> remove_file(std::string_view path) override;
  bool supports_shared_wal_coordination() const override { return true; }
  Result<void> step() override;
  Result<void> cancel(std::span<const Completion> completions) override;
  Result<uint32_t> register_fixed_buffer(const uint8_t* ptr, size_t len) override;

  // Whether truncation goes through the ring; tests turn it off to exercise the synchronous path.
  bool ftruncate_supported() const;
  void set_ftruncate_supported(bool on);

 private:
  std::shared_ptr<UringShared> ring_;
};

}  // namespace vantu::core
