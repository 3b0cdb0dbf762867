// Rebuilding a store from its logical log when a database is opened: every frame newer than what
// the database file holds (durable_txid_max) is applied as committed versions stamped with the
// frame's commit timestamp; the clock then starts above the newest timestamp, and the log writer
// continues right after the last valid frame.
//
//   torn tail        the bytes after the last valid frame, when no valid frame follows them: what a
//                    crash in the middle of an append leaves. Cut off (and the cut synced) on a
//                    read-write open, so that a later append never sits behind stale bytes.
//   damage mid-log   a damaged frame that a validly chained frame follows: Corrupt. Nothing is
//                    cut; the frames after it are committed transactions and are never overwritten.
//   torn first write a file shorter than a header and one frame, whose header does not read: the
//                    first append of a generation (header and frame go out in one write) was cut;
//                    no commit was acknowledged from it, so the log starts empty.
//
// Index entries need their key descriptions; RecoveryOptions::index_info gives them by index id,
// and an entry of an index it does not know is Corrupt (it is never dropped silently).
// Thread-safety: runs before any transaction of the store begins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>

#include "engine/error.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/types/io_result.hpp"

namespace vantu::core::mvcc {

// Runs a resumable machine to its end: `step()` is called again once each operation it returned has
// finished (a failed operation is the machine's to report when it is stepped again).
template <class Step, class Io>
auto step_to_end(Step&& step, Io& io) -> Result<typename std::remove_cvref_t<decltype(*step())>::value_type> {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r).error());
    if (r->is_done()) return std::move(*r).take();
    Completion c = std::move(*r).take_io().completion;
    TRY(io.drain_completions(std::span<const Completion>(&c, 1)));
  }
}

// The error of a finished operation that failed, for a machine stepped again after it; `what` names
// the work when the operation carries no error of its own.
inline NerthError failed_operation_error(const Completion& c, const char* what) {
  auto e = c.get_error();
  return e ? NerthError::CompletionError(*e) : NerthError::CompletionError(CompletionError::IOError{IOErrorKind::Other, what});
}

struct RecoveryOptions {
  bool read_only = false;
  std::function<std::shared_ptr<const IndexInfo>(MVTableId)> index_info;
};

struct RecoveryResult {
  uint64_t frames_applied = 0;
  uint64_t max_commit_ts = 0;  // 0 when the log held no frame newer than the file
  uint64_t log_end = 0;        // where the next frame is appended
  bool tail_cut = false;
};

// Reads the log of `store.durable` and applies it to the store; the store must be fresh.
Result<RecoveryResult> recover_logical_log(MvStore& store, const RecoveryOptions& opts = {});

// The same as a machine its caller steps: step() goes on until it waits for a read, a truncation
// or a sync of the log (pending: wait for the completion, then call again; a failed one is reported
// by that call) or is done.
class LogRecoveryMachine {
 public:
  LogRecoveryMachine(MvStore& store, RecoveryOptions opts);
  ~LogRecoveryMachine();
  LogRecoveryMachine(const LogRecoveryMachine&) = delete;
  LogRecoveryMachine& operator=(const LogRecoveryMachine&) = delete;
  Result<IOResult<RecoveryResult>> step();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantu::core::mvcc
