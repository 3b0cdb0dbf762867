// The checkpoint of an MVCC store into its database file: every row and index entry whose state
// changed since the last checkpoint is written into its B-tree as of the checkpoint's timestamp
// (the newest committed one), together with that timestamp in the metadata row
// "persistent_tx_ts_max"; one pager write transaction commits it, the write-ahead log is
// checkpointed into the file, and only then is the logical log emptied and are the versions now in
// the file collected.
//
//   exclusion   the checkpoint only tries its locks and answers Busy: the blocking checkpoint lock
//               (no transaction begins meanwhile) and the commit lock (no frame is being appended,
//               and every frame in the log belongs to a commit that has stamped its versions). So
//               the log never holds a frame newer than the checkpoint when it is emptied.
//   failure     a failed B-tree write or pager commit rolls the pager transaction back, releases
//               its locks and leaves the log untouched; later commits go on as before.
//   passive     the write-ahead log is checkpointed in passive mode; the logical log is emptied
//               all the same (up to the checkpoint's timestamp), since the pager commit it depends
//               on was synced (FULL) before.
//               With a store in passive checkpoint mode, transactions begin and commit beside the
//               checkpoint: one checkpoint runs at a time (a second ends at once having done
//               nothing); it writes what was committed at its snapshot (the newest commit below
//               every commit in progress), as its own view of the schema at that snapshot
//               (BuildLocalSchemaViewStateMachine) describes it; it takes the commit lock only to
//               compact sequence tables (with no transaction open), to empty the log, and from a
//               snapshot with no commit in progress until its publication when it makes new
//               B-trees. What it wrote is marked with the log position of its commit, its
//               publication runs under the clock's mutex, and the versions it wrote go only once
//               every open transaction, every read mark in the log and the file's backfill are at
//               or past that position.
//   resumable   CheckpointStateMachine waits for no read, write or sync of its own: each is
//               returned as pending, the compaction of sequence tables' included. Its callers
//               (the commit that filled the log, the checkpoint instruction, the connection's
//               checkpoint) step it and hand its pending I/O up; checkpoint_store drives it to
//               its end for the engine's own use and tests.
//
//   trees       tables and indexes created since the last checkpoint get their B-trees; those whose
//               schema rows were deleted by the snapshot have theirs freed (when the file has one),
//               their rows never written. The root-page map changes (RootMapOp: a new tree, a tree
//               retired at its drop, an id removed) are staged and applied once the pager commit
//               is through: a table id keeps naming its table, now with a B-tree, and the log
//               names it by its root page from then on, as a later open does; a dropped tree stays
//               readable by transactions older than the drop until gc_rootpage_entries drops it.
//   the store   learns what the file holds as soon as the pager commit is through, before the
//               write-ahead log is checkpointed: a failure after that point never makes a later
//               checkpoint write, create or free the same trees again.
// Thread-safety: any thread; concurrent commits wait at the commit lock while it holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/mvcc/database/recovery.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/mvcc/persistent_storage/logical_log.hpp"
#include "engine/storage/wal/coordination.hpp"
#include "engine/types/io_result.hpp"
#include "engine/types/record.hpp"
#include "engine/vdbe/state_machine.hpp"

namespace vantu::core::storage::pager {
class Pager;
}
namespace vantu::core::storage::btree {
class BTreeCursor;
}
namespace vantu::core::storage::encryption {
class EncryptionContext;
}

namespace vantu::core::mvcc {

inline constexpr const char* MVCC_META_TABLE = "__vantu_internal_mvcc_meta";
inline constexpr const char* MVCC_META_KEY = "persistent_tx_ts_max";

struct CheckpointOptions {
  storage::wal::CheckpointMode::Kind wal_mode = storage::wal::CheckpointMode::Kind::Truncate;
  // Root page of the metadata table (k TEXT, v INTEGER NOT NULL); its rowid 1 gets the timestamp.
  // A table id (negative) names a metadata table made since the last checkpoint, whose B-tree this
  // checkpoint makes.
  int64_t meta_root = 0;
};

struct CheckpointResult {
  uint64_t checkpointed_ts = 0;
  size_t rows_written = 0;
  size_t rows_deleted = 0;
  // The write-ahead log's checkpoint that moved the rows into the file: its frames and how many of
  // them are in the file now.
  uint64_t wal_max_frame = 0;
  uint64_t wal_backfilled = 0;
};

// One row or index entry as the checkpoint writes it into a B-tree: a table row by its rowid with
// its record, an index entry by its key record (which ends with the rowid).
struct CheckpointRow {
  int64_t rowid = 0;                       // table rows
  std::vector<uint8_t> record;             // the row's record, or the entry's key record
  std::shared_ptr<const IndexInfo> index;  // index entries
};

// Writes one row or index entry through a cursor the checkpoint keeps per B-tree: seeks its key
// (unless the cursor already stands where the row goes), inserts it (a table row overwrites the
// row holding its rowid; an index entry already present is left alone) and steps past it, so that
// the next row of a run of consecutive rowids goes in without a seek. Pending I/O keeps the state:
// the same cursor call is made again on the next step.
class WriteRowStateMachine {
 public:
  enum class WriteRowState : uint8_t { Initial, Seek, Advance, Insert, Next };
  // `requires_seek` false: the row written just before through this cursor was a table row of the
  // same tree whose rowid is one less.
  WriteRowStateMachine(const CheckpointRow& row, std::shared_ptr<storage::btree::BTreeCursor> cursor,
                       bool requires_seek);
  Result<TransitionResult<std::monostate>> step();
  bool is_finalized() const { return finished_; }
  WriteRowState state() const { return state_; }

 private:
  const CheckpointRow* row_;
  ImmutableRecord record_;
  std::shared_ptr<storage::btree::BTreeCursor> cursor_;
  bool finished_ = false;
  bool requires_seek_;
  bool matched_ = false;  // the seek found the key (an index entry may already be there)
  WriteRowState state_ = WriteRowState::Initial;
};

// Removes one row or index entry through the checkpoint's cursor of its B-tree: seeks the key and
// deletes the entry when the tree holds it. A key the tree does not hold is left as it is: a row
// inserted and deleted again between two checkpoints never reached the file.
class DeleteRowStateMachine {
 public:
  enum class DeleteRowState : uint8_t { Initial, Seek, Advance, Delete };
  DeleteRowStateMachine(const CheckpointRow& row, MVTableId table_id,
                        std::shared_ptr<storage::btree::BTreeCursor> cursor);
  Result<TransitionResult<std::monostate>> step();
  bool is_finalized() const { return finished_; }
  DeleteRowState state() const { return state_; }
  MVTableId table_id() const { return table_id_; }

 private:
  // Whether the cursor stands on the entry to delete.
  Result<IOResult<bool>> at_key();

  const CheckpointRow* row_;
  MVTableId table_id_;
  ImmutableRecord record_;
  std::shared_ptr<storage::btree::BTreeCursor> cursor_;
  bool finished_ = false;
  bool confirmed_ = false;  // the cursor was seen on the entry
  DeleteRowState state_ = DeleteRowState::Initial;
};

// The schema as a checkpoint sees it at its snapshot: the schema table's rows of the database file
// (read in the caller's read transaction), overlaid with the schema-row versions of the store
// visible at the snapshot. Timestamps only count: a version still naming its transaction neither
// makes a row visible nor ends it. Keys are schema-table rowids, values records.
struct SchemaView {
  std::map<int64_t, std::vector<uint8_t>> file_rows;
  std::map<int64_t, std::vector<uint8_t>> rows;
};

// Builds a SchemaView step by step: each call goes on until a cursor call waits for I/O (pending:
// wait for the completion, then call again; the same cursor call is made again) or the view is
// built. The
// cursor is over the schema table (root page 1) of the caller's pager.
class BuildLocalSchemaViewStateMachine {
 public:
  BuildLocalSchemaViewStateMachine(std::unique_ptr<storage::btree::BTreeCursor> cursor, const MvStore& store,
                                   uint64_t snapshot_ts);
  ~BuildLocalSchemaViewStateMachine();
  Result<IOResult<SchemaView>> step();
  // The last phase has begun: stepping again is an error.
  bool is_finalized() const { return phase_ == 5; }

 private:
  std::unique_ptr<storage::btree::BTreeCursor> cursor_;
  int phase_ = 0;
  int64_t current_rowid_ = 0;
  const MvStore& store_;
  SchemaView view_;
  uint64_t snapshot_ts_;
};

// The checkpoint as a machine its caller steps: each call of step() goes on until the checkpoint
// waits for I/O (pending: wait for the completion, whatever its outcome, then call again; a failed
// read or write is the machine's to report) or is done. The locks are tried in the first call.
// A machine dropped before it is done gives back what it holds: an uncommitted pager transaction
// is rolled back, the locks are released. After an error, stepping again gives the same error.
class CheckpointStateMachine {
 public:
  CheckpointStateMachine(MvStore& store, storage::pager::Pager& pager, const CheckpointOptions& opts);
  ~CheckpointStateMachine();
  CheckpointStateMachine(const CheckpointStateMachine&) = delete;
  CheckpointStateMachine& operator=(const CheckpointStateMachine&) = delete;

  Result<IOResult<CheckpointResult>> step();

  // The states, in order; the machine may pass over some.
  enum class State : uint8_t {
    Start,
    BuildSchemaView,  // passive checkpoints: the schema as of the snapshot
    BeginPagerTxn,
    ReadSchemaTable,  // the file's schema rows, for the trees dropped since the last checkpoint
    DestroyTrees,
    CreateTrees,
    CollectRows,
    WriteRow,
    CompactSequences,
    StageHeader,
    CommitPagerTxn,
    Publish,
    CheckpointWal,
    TruncateLogicalLog,
    FsyncLogicalLog,
    Gc,
    Done,
  };
  State state() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs a checkpoint to its end, waiting for its I/O in place.
Result<CheckpointResult> checkpoint_store(MvStore& store, storage::pager::Pager& pager, IO& io,
                                          const CheckpointOptions& opts);

// The timestamp the metadata row records, none when the row is missing; Corrupt for a negative
// or non-integer value.
Result<std::optional<uint64_t>> read_persistent_tx_ts_max(storage::pager::Pager& pager, IO& io, int64_t meta_root);

// The progress of maybe_complete_interrupted_checkpoint_nonblock; a fresh value starts it.
struct CompleteCheckpointState {
  enum class Kind : uint8_t { Start, ReadLogHeader, TruncateWalOnly, CheckpointWal, RewriteLogHeader };
  enum class RetryHeaderPhase : uint8_t { WriteHeader, AwaitHeaderWrite, AwaitLogSync, VerifyHeader };
  Kind kind = Kind::Start;
  std::unique_ptr<log::StreamingLogicalLogReader> reader;
  RetryHeaderPhase phase = RetryHeaderPhase::WriteHeader;
  bool retried = false;
  // The log's header was read valid and installed in the storage.
  bool has_header = false;
  // The operation issued and not yet seen finished; a failure is the machine's error.
  std::optional<Completion> pending;
};

struct CompleteCheckpointOptions {
  bool read_only = false;
  // synchronous=OFF: neither the database file nor the log is synced.
  bool sync_off = false;
};

// At open, before the logical log is replayed: a checkpoint that committed its pages to the
// write-ahead log and was cut off before it copied them into the database file is finished. The
// log's frames are backfilled (TRUNCATE), the database file synced and the log emptied; the logical
// log's header is then written again, synced and read back (once more when it does not read
// valid). Nothing to do without a write-ahead log. Pending: wait for the completion, then call
// again with the same state. Corrupt when a read-only open finds committed frames, when the
// logical log beside committed frames has a damaged header, when the frames cannot all be copied,
// or when the header does not read back valid after a second write.
Result<IOResult<void>> maybe_complete_interrupted_checkpoint_nonblock(MvStore& store, storage::pager::Pager& pager,
                                                                      CompleteCheckpointState& state,
                                                                      const CompleteCheckpointOptions& opts);

// What opening a database in MVCC mode needs to know of the file.
struct BootstrapOptions {
  // The root page of every table and index of the schema.
  std::vector<int64_t> root_pages;
  // The metadata table's root page; 0 when the file has none yet (nothing was ever checkpointed).
  int64_t meta_root = 0;
  bool read_only = false;
  // Several processes sharing the write-ahead log: refused, the logical log has one writer.
  bool multiprocess_wal = false;
  std::function<std::shared_ptr<const IndexInfo>(MVTableId)> index_info;
  // The cipher of an encrypted database: its logical log frames are encrypted with it.
  std::shared_ptr<const storage::encryption::EncryptionContext> encryption;
};

// The bootstrap at open as a machine its caller steps, state by state: bootstrap_nonblock() goes on
// until it waits for I/O (pending: wait for the completion, then call again; a failed read is
// reported by that call) or is done, with what bootstrap_store answers.
class BootstrapStateMachine {
 public:
  enum class BootstrapState : uint8_t { MapRootPages, ReadMetadata, OpenLog, CompleteCheckpoint, RecoverLogicalLog, Done };
  BootstrapStateMachine(MvStore& store, storage::pager::Pager& pager, std::shared_ptr<IO> io, std::string db_path,
                        BootstrapOptions opts);
  ~BootstrapStateMachine();
  BootstrapStateMachine(const BootstrapStateMachine&) = delete;
  BootstrapStateMachine& operator=(const BootstrapStateMachine&) = delete;
  Result<IOResult<RecoveryResult>> bootstrap_nonblock();
  BootstrapState state() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds a fresh store's state at open: every B-tree under minus its root page, the checkpointed
// timestamp from the metadata row, the logical log beside `db_path` opened and locked, a checkpoint
// interrupted after its pager commit finished (maybe_complete_interrupted_checkpoint_nonblock), and
// the frames newer than the file replayed (the interrupted checkpoint's are at or below the
// recorded timestamp and are passed over).
Result<RecoveryResult> bootstrap_store(MvStore& store, storage::pager::Pager& pager, const std::shared_ptr<IO>& io,
                                       std::string_view db_path, const BootstrapOptions& opts);

}  // namespace vantu::core::mvcc
