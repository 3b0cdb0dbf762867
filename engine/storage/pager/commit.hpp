// Commit of a pager's write transaction into the write-ahead log, as a resumable state machine.
//
//   PrepareWal ──header on disk──────────────────────────────▶ GetDbSize
//   PrepareWal ──header written──▶ PrepareWalSync ──synced (not under sync Off)──▶ GetDbSize
//   GetDbSize ──page 1 read──▶ ScanAndIssueReads ──no dirty pages──▶ WaitSync
//   ScanAndIssueReads ──reads in flight──▶ WaitBatchedReads ──▶ PrepareFrames
//   ScanAndIssueReads ──all cached──▶ PrepareFrames ──batches written──▶ WaitWrites ──▶ WaitSync
//   WaitSync ──[Full: synced]──▶ WalCommitDone (published) ──[auto-checkpoint flag, log past its
//     threshold]──▶ AutoCheckpoint (transaction ended, passive checkpoint; its failure is cleared
//     and logged, never the commit's) ──▶ WalCommitDone
//   any error before publishing ──▶ record reset to PrepareWal; the caller rolls back
//
// Invariants:
//   1. Every dirty page goes into the commit, in ascending page order, in batches of at most 256
//      frames (each written once prepared, before the next is), except a spilled page left
//      unchanged since its spill: its frame, written earlier in the same transaction, is published
//      by the same commit mark. Only the last frame of the last
//      batch is a commit frame and carries the database size. Page 1 joins a commit that writes
//      anything when its header changed, the commit is the first of its log generation, or pages
//      were spilled; whenever it is written, the header's change counter has advanced and
//      `version_valid_for` equals the new value.
//   2. Pages become clean, tagged with their frame, only after the frames are written (and, under
//      Full, synced); the commit is published to other connections only then.
//   3. A commit whose frames were written but could not be made durable is never published and its
//      frames are made unreplayable before the error is returned.
//   4. No pager lock is held while I/O is pending; after pending I/O the caller calls again with the
//      same arguments.
// Owned by the pager (`commit_info`); used on the connection's own thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::storage::pager {

// Where a dirty page comes from when its batch is built: the page cache (`loaded` empty), or the
// page the commit read back itself after it had left the cache.
struct PageSource {
  uint32_t page_number = 0;
  PageRef loaded;
};

enum class CommitStateKind : uint8_t {
  PrepareWal,
  PrepareWalSync,
  GetDbSize,
  ScanAndIssueReads,
  WaitBatchedReads,
  PrepareFrames,
  WaitWrites,
  WaitSync,
  WalCommitDone,
  AutoCheckpoint,
};

struct CommitState {
  CommitStateKind kind = CommitStateKind::PrepareWal;
  uint32_t db_size = 0;  // ScanAndIssueReads, WaitBatchedReads, PrepareFrames
  std::string debug_string() const;
  bool operator==(const CommitState&) const = default;
};

struct CommitInfo {
  std::vector<Completion> completions;
  std::optional<Completion> group_completion;
  std::vector<PageRef> pages;
  std::vector<PageSource> page_sources;
  // Changed pages that already have a frame of this transaction they may be written over.
  std::vector<std::pair<PageRef, uint64_t>> in_place;
  std::vector<wal::PreparedFrames> prepared;
  // The dirty page numbers a commit scans, kept for the next commit's list when they are few.
  std::vector<uint32_t> dirty_numbers;
  CommitState state;
  size_t next_source = 0;
  // The log's committed end when the commit began: the writer holds the write lock throughout,
  // so no other connection can move it before this commit publishes its own frames.
  uint64_t committed_frame = 0;
  void reset();
};

// What a commit reads from its connection.
struct CommitParams {
  int32_t nested_statement_depth = 0;
  uint8_t wal_auto_actions = 0;
  wal::SyncMode sync_mode = wal::SyncMode::Full;
  bool data_sync_retry = false;
};

// Ends a write transaction with a commit: commit_wal, then the log's write and read transactions
// end and the commit record is reset. Inside a nested statement nothing happens. Attached
// databases commit through the same path with the connection's own sync mode.
Result<IOResult<void>> commit_tx(Pager& pager, const CommitParams& params);

// Blocking driver of commit_tx, for the engine's internal use and tests.
Result<void> commit_tx_blocking(Pager& pager, const CommitParams& params);

}  // namespace vantu::core::storage::pager
