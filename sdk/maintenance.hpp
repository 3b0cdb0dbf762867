// What a host needs beside statements to look after a database: checkpointing the main database
// with a chosen mode and reading its result, the write-ahead log's counts as they stand, and
// stopping the statements of a connection from another thread.
//
//   auto done = co_await vantu::checkpoint(conn, vantu::CheckpointMode::Truncate);
//   if (!done && done.error().kind() == vantu::Error::Kind::Busy) ...  // readers or writers in the way
//   vantu::InterruptHandle stop = vantu::interrupt_handle(conn);    // stop.interrupt() from any thread
//
// A checkpoint runs on the blocking pool; the connection must not step a statement meanwhile.
// Interrupt handles are cheap copies, usable from any thread, and outlive their connection safely.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "sdk/connection.hpp"

namespace vantu {

enum class CheckpointMode : uint8_t { Passive, Full, Restart, Truncate };

struct CheckpointResult {
  uint64_t log_frames = 0;           // frames in the write-ahead log
  uint64_t checkpointed_frames = 0;  // of those, frames now copied into the database file
  bool operator==(const CheckpointResult&) const = default;
};

// Checkpoints the main database. In MVCC mode the store is checkpointed (always truncating); one
// that meets open transactions waits the connection's busy timeout and then fails with Busy.
Task<CheckpointResult> checkpoint(const Connection& conn, CheckpointMode mode);

// The write-ahead log as it stands, without checkpointing; zeros when the database has no log.
CheckpointResult wal_counts(const Connection& conn);

// Stops the connection's running statement at its next engine step (it fails with Interrupt); asked
// while nothing runs, it stops the next statement the connection steps. The request is spent once a
// stopped step leaves no statement of the connection running.
class InterruptHandle {
 public:
  InterruptHandle() = default;
  explicit InterruptHandle(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  void interrupt() const {
    if (flag_) flag_->store(true, std::memory_order_release);
  }
  explicit operator bool() const { return flag_ != nullptr; }
  // The flag itself, for hosts that keep it beside their own cancel state.
  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

InterruptHandle interrupt_handle(const Connection& conn);

}  // namespace vantu
