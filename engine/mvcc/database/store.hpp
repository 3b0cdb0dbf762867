// The MVCC store of one database: the transactions that run or finish, the version chains of every
// table row written since the last checkpoint, the table-id to root-page map, the per-table rowid
// allocators, the logical clock and the locks that order commits, checkpoints and garbage
// collection. Shared by every connection of the database; no operation locks the whole store.
//
//   begin_tx / begin_exclusive_tx   a begin timestamp and a fresh id; the transaction is published
//                                   in `txs` under the clock's mutex.
//   row operations                  insert, delete, tombstone, read, seek_rowid, and the test
//                                   whether a B-tree row may be shown (query_btree_version_is_valid).
//   commit_tx                       a CommitStateMachine the caller steps until it is done; it
//                                   draws the commit timestamp, checks the write set for version
//                                   conflicts, waits for commit dependencies, stamps the versions,
//                                   and, when the logical log is full, steps its checkpoint.
//   rollback_tx                     undoes every version of the transaction and removes it.
//   savepoints                      statement savepoints undo one failed statement; named ones
//                                   serve SAVEPOINT, RELEASE and ROLLBACK TO.
//   garbage collection              gc_version_chain on one chain; drop_unused_row_versions over all
//                                   (drop_unused_row_versions_step: the same in batches).
//
// Invariants:
//   1. A transaction is in `txs` from its begin until remove_tx; a committed one that wrote
//      something is entered in `finalized_tx_states` before it leaves `txs`.
//   2. At most one transaction holds the exclusive slot and the commit lock.
//   3. A chain's versions are ordered by resolved begin time; their stamps change only under its
//      write lock. A chain marked detached is never written again.
//   4. The garbage collector's low-water mark never exceeds the clock's next value, so no version
//      that a transaction beginning later could see is removed.
// Thread-safety: every operation may run on any thread; one transaction is driven by one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/mvcc/clock.hpp"
#include "engine/mvcc/database/index_key.hpp"
#include "engine/mvcc/database/types.hpp"
#include "engine/skiplist/map.hpp"
#include "engine/types/io_result.hpp"
#include "engine/storage/sqlite3_ondisk/header.hpp"

namespace vantu::core::storage::pager {
class Pager;
}

namespace vantu::core::mvcc {

// A reader/writer lock word: bit 0 the writer, each reader adds 2. It is only ever tried.
class TryRwLock {
 public:
  // Spins over failed swaps at most `attempts` times; fails at once when a writer holds it.
  bool try_read(uint64_t attempts = 1'000'000);
  bool try_write();
  void unlock();
  uint64_t word() const { return word_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> word_{0};
};

// One entry of a transaction's savepoint stack: a statement savepoint (no name), opened by every
// write statement and released or rolled back at its end, or a named one (SAVEPOINT name), kept
// until RELEASE, ROLLBACK TO keeps it open. It records the versions the transaction created or
// ended since it was opened and the transaction's copy of the header as it was then.
struct Savepoint {
  std::vector<std::pair<RowID, uint64_t>> created;  // versions created since the savepoint
  std::vector<std::pair<RowID, uint64_t>> deleted;  // versions ended since the savepoint
  std::vector<RowID> write_set_additions;           // rows first written since the savepoint
  // The same for index entries, named by their chains.
  std::vector<std::pair<SharedChain, uint64_t>> index_created;
  std::vector<std::pair<SharedChain, uint64_t>> index_deleted;
  std::vector<SharedChain> index_write_set_additions;
  // Named savepoints only: the name, whether the SAVEPOINT statement began the transaction, and a
  // value the connection keeps with it.
  std::optional<std::string> name;
  bool starts_transaction = false;
  uint64_t frame_value = 0;
  // The transaction's header and its dirty flag when the savepoint was opened.
  storage::sqlite3_ondisk::DatabaseHeader header{};
  bool header_dirty = false;

  // Appends the records of `inner` (a savepoint opened after this one) to this one's, in order.
  void merge_from(Savepoint&& inner);
};

// What RELEASE of a named savepoint did.
enum class ReleaseNamedOutcome : uint8_t {
  BeganTransaction,  // the oldest savepoint, which began the transaction: the caller commits
  Released,          // it and every newer one are gone; their changes stay in the transaction
  NotFound,
};

struct WriteSet {
  std::vector<std::pair<RowID, SharedChain>> entries;
  std::unordered_set<const VersionChain*> chains;
};

class Transaction {
 public:
  Transaction(uint64_t id, uint64_t begin, uint64_t schema_generation)
      : tx_id(id), begin_ts(begin), begin_schema_generation(schema_generation) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Adds the row once per chain; records a first write in the innermost savepoint.
  void insert_to_write_set(const RowID& id, const SharedChain& chain);
  void record_created_table_version(const RowID& id, uint64_t version_id);
  void record_deleted_table_version(const RowID& id, uint64_t version_id);
  // Index entries: the chain joins the write set (once), and the version is noted in the innermost
  // savepoint.
  void record_index_version(const RowID& id, const SharedChain& chain, uint64_t version_id, bool created);
  size_t write_set_len() const {
    std::lock_guard l(write_set_mu);
    return write_set.entries.size();
  }
  std::string to_string() const;

  AtomicTransactionState state;
  const uint64_t tx_id;
  const uint64_t begin_ts;
  mutable std::mutex write_set_mu;
  WriteSet write_set;  // guarded by write_set_mu
  mutable std::mutex savepoints_mu;
  std::vector<Savepoint> savepoints;  // guarded by savepoints_mu, oldest first
  mutable std::atomic<uint64_t> commit_dep_counter{0};
  mutable std::mutex commit_dep_mu;
  std::set<uint64_t> commit_dep_set;  // guarded by commit_dep_mu
  mutable std::atomic<bool> abort_now{false};
  std::atomic<bool> pager_commit_lock_held{false};
  std::atomic<bool> checkpoint_read_lock_held{false};
  const uint64_t begin_schema_generation;
  // The end of the write-ahead log the transaction's connection read at its begin; unset without a
  // write-ahead log.
  WalPos begin_wal_pos = WalPos::unset();
  // The transaction's own copy of the database header, taken at its begin; `header_dirty` once it
  // was changed (only the exclusive transaction may commit such a change).
  mutable std::shared_mutex header_mu;
  storage::sqlite3_ondisk::DatabaseHeader header{};  // guarded by header_mu
  std::atomic<bool> header_dirty{false};
};
using SharedTx = std::shared_ptr<Transaction>;

using TxMap = skiplist::SkipMap<uint64_t, SharedTx>;
using FinalizedMap = skiplist::SkipMap<uint64_t, TransactionState>;
using RowMap = skiplist::SkipMap<RowID, SharedChain>;
// The entries of one index, ordered by their keys.
using IndexMap = skiplist::SkipMap<SharedIndexKey, SharedChain>;

// ---- Visibility, conflicts and dependencies ----
std::optional<TransactionState> lookup_tx_state(const TxMap& txs, const FinalizedMap& fin, uint64_t id);
// Whether a version with these stamps is visible to `tx`; may register commit dependencies of tx.
bool is_visible_to(PackedTs begin, PackedTs end, const Transaction& tx, const TxMap& txs, const FinalizedMap& fin);
// True when `tx` may not end this version.
bool is_write_write_conflict(const TxMap& txs, const FinalizedMap& fin, const Transaction& tx, const RowVersion& rv);
// Ends the newest version of `chain` that `tx` sees, under the chain's lock: its version id, none
// when `tx` sees no version, WriteWriteConflict when another writer holds it.
Result<std::optional<uint64_t>> end_visible_version(VersionChain& chain, const Transaction& tx, const TxMap& txs,
                                                    const FinalizedMap& fin);
// The same with the chain's lock already held by the caller.
Result<std::optional<uint64_t>> end_visible_version_locked(std::vector<RowVersion>& versions, const Transaction& tx,
                                                           const TxMap& txs, const FinalizedMap& fin);
// Opens again the end of the version `id` ended (a write whose new version could not be added).
void reopen_version_end(std::vector<RowVersion>& versions, uint64_t id);
// The live chain of `key` in `map` (made when missing), with its lock held. A chain the collector
// marked detached is never written: it has left the map, which then makes a fresh one.
template <class Map, class Key>
Result<std::pair<SharedChain, std::unique_lock<std::shared_mutex>>> lock_live_chain(Map& map, const Key& key) {
  for (;;) {
    auto e = map.try_get_or_insert_with(key, [] { return std::make_shared<VersionChain>(); });
    if (!e) return make_error(NerthError::OutOfMemory());
    SharedChain chain = e->value();
    std::unique_lock l(chain->lock);
    if (!chain->detached) return std::pair{std::move(chain), std::move(l)};
  }
}
void register_commit_dependency(const TxMap& txs, const Transaction& reader, uint64_t writer_id);
void rollback_row_version(uint64_t tx_id, RowVersion& rv);

// Where a table's rows live: a positive root page, or its own negative id before its first
// checkpoint. `retired_ts` is NO_TIMESTAMP while the table exists.
// `visible_at` is the log position from which readers see the B-tree ({0, 0}: every reader).
struct RootEntry {
  int64_t root_page = 0;
  uint64_t allocated_ts = 0;
  uint64_t retired_ts = NO_TIMESTAMP;
  WalPos visible_at{};
};

// The rowids handed out for one table. The largest rowid of the table (B-tree and store together)
// must be given once through initialize() before next() is trusted for new rows; `lock` is taken
// by the one cursor that allocates at a time.
class RowidAllocator {
 public:
  // Raises the highest rowid seen to `rowid` when it is larger.
  void observe(int64_t rowid);
  // Records the table's largest rowid (none for an empty table) and marks the allocator ready.
  void initialize(std::optional<int64_t> max_rowid);
  bool is_initialized() const { return initialized_.load(std::memory_order_acquire); }
  // The new rowid and the largest rowid before it (none when there was none); none when the
  // largest rowid is already in use.
  std::optional<std::pair<int64_t, std::optional<int64_t>>> get_next_rowid();
  // The next rowid after the highest seen (1 for an empty table); none when the highest is the
  // largest rowid.
  std::optional<int64_t> next();
  std::optional<int64_t> max_rowid() const {
    int64_t v = max_.load(std::memory_order_acquire);
    return v == INT64_MIN ? std::nullopt : std::optional<int64_t>(v);
  }

  TryRwLock lock;

 private:
  std::atomic<int64_t> max_{INT64_MIN};
  std::atomic<bool> initialized_{false};
};

class MvStore;
class Storage;
struct LogRecord;
struct LogWrite;

// What a connection that captures portable changes hands to its commits: its log metadata (key,
// value) and the name of the table or index a logged id stands for (minus the root page of a tree
// in the file, or the id of a tree made since the last checkpoint).
struct PortableCapture {
  std::vector<std::pair<std::string, std::string>> metadata;
  std::function<std::optional<std::string>(MVTableId)> name_of;
  // The key of a user table, which a deleted row of it carries: the table's name and its
  // primary-key columns in key order, each with its place in the row's record (none: the table has
  // no column of that name) or taken from the rowid (an INTEGER PRIMARY KEY column; a rowid table
  // without a declared key is keyed by its rowid alone).
  struct KeyColumn {
    std::string name;
    std::optional<size_t> record_pos;
    bool rowid = false;
  };
  struct TableKey {
    std::string table;
    std::vector<KeyColumn> columns;
  };
  // The key of the table a logged id stands for, as the connection's schema describes it.
  std::function<std::optional<TableKey>(MVTableId)> key_of;
  // The key described by a table's CREATE TABLE text (for a table the commit dropped, known only
  // by its schema row in the store); none when the text does not describe an ordinary table.
  std::function<std::optional<TableKey>(std::string_view sql)> key_from_sql;
  // The keys the commit has looked up, by logged id (filled by the commit).
  std::map<MVTableId, std::optional<TableKey>> keys;
};

// A commit, stepped by the caller until done: draws the commit timestamp (publishing Preparing),
// refusing a writer when another transaction holds the exclusive slot (WriteWriteConflict) or when a
// schema change was committed since it began (SchemaConflict: the committed header's schema cookie
// differs from the one it began with, or the last schema change is newer than its begin); checks
// the write set for version conflicts, waits for the transactions it read speculatively; with a
// durable store it then builds the transaction's log record, takes the commit lock, raises the
// log's header to version 3 when the record carries portable changes, appends the frame to the
// logical log and (synchronous FULL) syncs it; then it publishes Committed, stamps the versions and
// removes the transaction. The record is built and the versions are stamped kBatch write-set
// entries per step, with a yield (an empty completion) between batches; a reader meanwhile finds
// each version stamped or naming a transaction it looks up as Committed, the same state either way.
// A machine dropped after Committed was published finishes the stamps and the release at once.
//
// poll() answers pending I/O with the completion to wait for (an empty completion: call again at
// once); step() is the same for callers that drive the back end themselves: it answers false and
// leaves the completion in waiting(). After an error the caller rolls the transaction back. An error
// after the frame was written first cuts the frame off the log and syncs (so a commit reported
// failed never reappears at recovery); a machine dropped with a frame in flight does the same.
class CheckpointStateMachine;

class CommitStateMachine {
 public:
  enum class State : uint8_t {
    Initial,
    Commit,
    WaitForDependencies,
    BuildLogRecord,
    BeginCommitLogicalLog,
    UpgradeLogicalLogHeader,
    WriteLogicalLog,
    FinishLogicalLogWrite,
    SyncLogicalLog,
    FinishSync,
    CommitEnd,
    RewriteLiveVersions,
    FinalizeCommit,
    // The automatic checkpoint a commit that filled the log runs, stepped like the commit: its
    // pending I/O is the commit's, and its failure leaves the commit successful.
    Checkpoint,
    Done
  };
  // Write-set entries handled per step when the log record is built and when the versions are
  // stamped; the machine yields (an empty completion) between batches.
  static constexpr size_t kBatch = 1024;
  CommitStateMachine(MvStore& store, uint64_t tx_id, bool sync_full = true);
  CommitStateMachine(CommitStateMachine&& o) noexcept;
  CommitStateMachine& operator=(CommitStateMachine&& o) noexcept;
  ~CommitStateMachine();

  Result<IOResult<bool>> poll();
  Result<bool> step();
  // After the commit, when the logical log has reached its checkpoint threshold, checkpoint the
  // store into the database through `pager` (the committing connection's); a failed or busy
  // checkpoint leaves the commit successful.
  void checkpoint_after(std::shared_ptr<storage::pager::Pager> pager, int64_t meta_root) {
    ckpt_pager_ = std::move(pager);
    ckpt_meta_root_ = meta_root;
  }
  // The completion the last step() waits for, taken.
  std::optional<Completion> take_waiting() { return std::exchange(waiting_, std::nullopt); }
  // The transaction changed the schema (the connection knows it); its commit makes every writer
  // that began before it fail with SchemaConflict.
  void set_schema_did_change() { did_commit_schema_change_ = true; }
  // The log record carries the portable change payload built with `c`.
  void capture_portable_changes(PortableCapture c) { portable_ = std::make_shared<PortableCapture>(std::move(c)); }
  State state() const { return state_; }
  uint64_t end_ts() const { return end_ts_; }

 private:
  // One batch of the record of the transaction's versions (schema rows in a first pass over the
  // write set, the rest in a second) and, at the end, its header; true once the record is complete.
  // Fails only when a deletion's op extension cannot be built.
  Result<bool> build_log_record_step(Transaction& tx);
  // The op extension of the deletion of a row of a user table: the values of the table's key taken
  // from the deleted row, and its rowid; empty when the table's changes are not portable.
  Result<std::vector<uint8_t>> user_delete_extension(const RowVersion& rv);
  // Adds the portable change payload to the finished record.
  Result<void> populate_portable_changes();
  // Stamps the versions of one batch of write-set entries with the commit timestamp; true once
  // every entry is done.
  bool rewrite_live_versions_step(Transaction& tx, size_t batch);
  // Releases what the committed transaction holds and removes it; `maintenance`: may then run a
  // checkpoint or an incremental collection.
  void finalize_commit(SharedTx tx, bool maintenance);
  // Cuts a frame written or in flight off the log; what dropping an unfinished machine does.
  void abandon();
  // Cuts the written frame off the log, then hands `e` back.
  NerthError fail_after_write(NerthError e);

  MvStore* store_;
  uint64_t tx_id_;
  bool sync_full_ = true;
  State state_ = State::Initial;
  uint64_t end_ts_ = 0;
  bool read_only_ = false;
  bool did_commit_schema_change_ = false;
  size_t cursor_ = 0;         // next write-set entry of BuildLogRecord or RewriteLiveVersions
  bool schema_pass_ = true;   // BuildLogRecord: the schema rows are being logged
  std::unique_ptr<LogRecord> record_;
  std::shared_ptr<PortableCapture> portable_;
  uint64_t forward_epoch_ = 0;  // the store's root_forward_epoch when the record was begun
  std::optional<Completion> upgrade_;  // the header upgrade in flight
  std::unique_ptr<LogWrite> write_;  // set from the frame's write until it is acknowledged
  std::optional<Completion> sync_;
  std::optional<Completion> waiting_;
  std::shared_ptr<storage::pager::Pager> ckpt_pager_;
  int64_t ckpt_meta_root_ = 0;
  std::unique_ptr<CheckpointStateMachine> checkpoint_;  // State::Checkpoint
};

class MvStore {
 public:
  explicit MvStore(uint64_t clock_start = 0, bool passive_checkpoint = false);
  MvStore(const MvStore&) = delete;
  MvStore& operator=(const MvStore&) = delete;
  ~MvStore();

  // ---- Transactions ----
  // `begin_wal_pos`: the end of the write-ahead log the caller's connection reads (unset without
  // one); it bounds what garbage collection may drop while the transaction runs.
  Result<uint64_t> begin_tx(std::optional<uint64_t> expected_schema_generation = std::nullopt,
                            WalPos begin_wal_pos = WalPos::unset());
  Result<uint64_t> begin_exclusive_tx(std::optional<uint64_t> existing = std::nullopt,
                                      std::optional<uint64_t> expected_schema_generation = std::nullopt,
                                      WalPos begin_wal_pos = WalPos::unset());
  void release_exclusive_tx(uint64_t tx_id);
  // `sync_full`: the connection's synchronous mode is FULL, so the log is synced at every commit.
  CommitStateMachine commit_tx(uint64_t tx_id, bool sync_full = true) { return CommitStateMachine(*this, tx_id, sync_full); }
  void rollback_tx(uint64_t tx_id);
  void remove_tx(uint64_t tx_id);
  bool is_tx_rollbackable(uint64_t tx_id) const;
  bool has_preparing_tx_other_than(uint64_t tx_id) const;
  void unlock_commit_lock_if_held(Transaction& tx);
  SharedTx get_tx(uint64_t tx_id) const;

  // ---- The database header ----
  // The committed header, read from page 1 through the pager (made first on an empty file) when the
  // store does not hold it yet. An I/O failure is returned, and the transaction that was beginning
  // fails with it.
  Result<storage::sqlite3_ondisk::DatabaseHeader> get_new_transaction_database_header(storage::pager::Pager& pager);
  // Begins a transaction after making sure the committed header is known, so that the transaction
  // starts with its copy; its log position is the pager's.
  Result<uint64_t> begin_tx(storage::pager::Pager& pager, std::optional<uint64_t> expected_schema_generation = std::nullopt);
  // The end of the write-ahead log the pager's connection reads; unset without a log.
  static WalPos connection_wal_pos(const storage::pager::Pager& pager);
  // Reads the transaction's copy of the header, or the committed header without a transaction.
  template <class F>
  auto with_header(std::optional<uint64_t> tx_id, F&& f)
      -> Result<std::invoke_result_t<F&, const storage::sqlite3_ondisk::DatabaseHeader&>>;
  // Changes the transaction's copy (marking it dirty), or the committed header without a
  // transaction. A writer that answers a Result has it passed through.
  template <class F>
  auto with_header_mut(F&& f, std::optional<uint64_t> tx_id)
      -> Result<std::invoke_result_t<F&, storage::sqlite3_ondisk::DatabaseHeader&>>;

  // ---- Row operations ----
  // Adds a version of the transaction; `btree_resident` when the database file's B-tree also holds
  // this row.
  Result<void> insert(uint64_t tx_id, Row row, bool btree_resident = false);
  Result<bool> delete_row(uint64_t tx_id, const RowID& id);
  // The transaction's new version of the row, ending the version it sees first (as delete_row then
  // insert would, with one search of the map); WriteWriteConflict when another writer holds it.
  Result<void> write_row(uint64_t tx_id, Row row, bool btree_resident = false);
  Result<void> insert_tombstone(uint64_t tx_id, const RowID& id, Row row);
  Result<std::optional<Row>> read(uint64_t tx_id, const RowID& id);
  // The first row of the id's table at or after (before, when backward) the id with a version
  // visible to the transaction; exact looks at the id alone.
  // The newest version of the chain visible to the transaction, as its row.
  std::optional<Row> find_last_visible_version(const Transaction& tx, const VersionChain& chain) const;
  std::optional<RowID> seek_rowid(const RowID& id, bool inclusive, bool exact, bool backward, uint64_t tx_id);
  // Whether a row the B-tree holds may be shown to the transaction (false: the store overrides it).
  bool query_btree_version_is_valid(MVTableId table, int64_t rowid, uint64_t tx_id);
  // The same for a transaction the caller holds.
  bool query_btree_version_is_valid(MVTableId table, int64_t rowid, const Transaction& tx);
  // Adds a version to a row's chain in resolved-begin-time order; the chain, or none when memory
  // ran out. Never writes into a detached chain.
  std::optional<SharedChain> insert_version(const RowID& id, RowVersion rv);

  // ---- Index entries ----
  // The key map of an index, created when missing (none when memory ran out).
  std::shared_ptr<IndexMap> get_or_create_index_map(MVTableId index);
  std::shared_ptr<IndexMap> index_map(MVTableId index) const;
  // Adds an entry version of the transaction for `key` in `index`.
  Result<void> insert_index_entry(uint64_t tx_id, MVTableId index, SharedIndexKey key, bool btree_resident = false);
  // The transaction's new version of `key` in `index`, ending the version it sees there first (as
  // delete_index_entry then insert_index_entry would, with one search of the index's map);
  // WriteWriteConflict when another writer holds the version it sees.
  Result<void> write_index_entry(uint64_t tx_id, MVTableId index, SharedIndexKey key, bool btree_resident);
  // Ends the entry version visible to the transaction; false when there was none.
  Result<bool> delete_index_entry(uint64_t tx_id, MVTableId index, const SortableIndexKey& key);
  // Hides an entry that only the index's B-tree holds.
  Result<void> insert_index_tombstone(uint64_t tx_id, MVTableId index, SharedIndexKey key);
  // Whether the transaction sees a version of this entry in the store.
  Result<bool> read_index_entry(uint64_t tx_id, MVTableId index, const SortableIndexKey& key);
  // Whether an entry the index's B-tree holds may be shown to the transaction.
  bool query_btree_index_entry_is_valid(MVTableId index, const SortableIndexKey& key, uint64_t tx_id);
  bool query_btree_index_entry_is_valid(MVTableId index, const SortableIndexKey& key, const Transaction& tx);

  // ---- Savepoints ----
  // Statement savepoints: opened on top of the stack; released (their changes join the savepoint
  // below, or the transaction) or rolled back. Both act only on a statement savepoint on top; false
  // from the rollback when there was none.
  void begin_statement_savepoint(uint64_t tx_id);
  void release_savepoint(uint64_t tx_id);
  bool rollback_first_savepoint(uint64_t tx_id);
  // Named savepoints, found by their exact names from the newest. A release takes the savepoint and
  // every newer one off the stack; a rollback undoes them, newest first, and leaves the savepoint
  // open with nothing recorded (false when the name is not on the stack).
  void begin_named_savepoint(uint64_t tx_id, std::string name, bool starts_transaction, uint64_t frame_value);
  ReleaseNamedOutcome release_named_savepoint(uint64_t tx_id, std::string_view name);
  bool rollback_to_named_savepoint(uint64_t tx_id, std::string_view name);
  // How many named savepoints the transaction's stack holds (0 for an unknown transaction).
  size_t named_savepoint_count(uint64_t tx_id) const;

  // ---- Garbage collection ----
  // min(oldest begin of an Active or Preparing transaction, the clock's next value), read under the
  // clock's mutex.
  uint64_t compute_lwm();
  // The smallest log position an Active or Preparing transaction began at; none without one.
  std::optional<WalPos> compute_min_reader_mark();
  // The position below which every reader of the file sees what a checkpoint wrote there:
  // min(backfill_floor, the oldest transaction's log position).
  WalPos gc_floor();
  // Removes the versions of one chain that nobody needs. A version ended at or below `lwm` goes
  // when the file holds what replaced it: with `passive`, once the checkpoint that wrote it did so
  // at a log position at or below `floor` (`materialized_at`); otherwise when it ended at or below
  // `durable`, or a committed current version supersedes it and the file never held it. A lone
  // current version goes on the same terms.
  static size_t gc_version_chain(std::vector<RowVersion>& versions, uint64_t lwm, uint64_t durable,
                                 bool passive = false, WalPos floor = WalPos{});
  // Every chain, against `floor` (gc_floor() when none is given); prunes the states of finished
  // transactions no version names any more.
  size_t drop_unused_row_versions(bool remove_empty_chains, std::optional<WalPos> floor = std::nullopt);
  // The same sweep in batches (a checkpoint yields between them): where the next batch starts,
  // the marks taken when the sweep began, and what it found so far.
  struct GcSweep {
    bool started = false;
    uint64_t lwm = 0, durable = 0;
    bool tables_done = false;
    std::optional<RowID> table_pos;
    std::optional<std::pair<MVTableId, SharedIndexKey>> index_pos;
    std::unordered_set<uint64_t> referenced;
    size_t removed = 0;
  };
  // One batch of at most `batch` chains (table rows first, then index entries); true once every
  // chain was visited, the states of finished transactions no version names then pruned.
  bool drop_unused_row_versions_step(GcSweep& sweep, bool remove_empty_chains, std::optional<WalPos> floor,
                                     size_t batch);
  // After a commit: enough versions were added since the last incremental pass (the threshold is
  // not negative and the growth reached it).
  bool incremental_gc_due() const;
  // A bounded pass: at most kGcBatch table chains and kGcBatch index chains, resumed where the last
  // pass stopped, each collected as the low-water mark and the checkpointed timestamp allow. Does
  // nothing while a blocking checkpoint runs or another pass does, and visits nothing when the
  // low-water mark has not moved since a complete sweep while transactions are open. With passive
  // checkpoints each chain is collected under the clock's mutex against a mark taken there. Empty
  // chains stay.
  void gc_incremental();
  static constexpr size_t kGcBatch = 4096;

  // ---- Table ids, root pages, rowids ----
  MVTableId get_next_table_id();
  // Lowers next_table_id below `id` (a table id seen in the file or the log).
  void lower_next_table_id(MVTableId id);
  Result<void> insert_table_id_to_rootpage(MVTableId id, RootEntry e);
  std::optional<RootEntry> table_root(MVTableId id) const;
  // Whether the B-tree of table or index `id` exists for the snapshot of transaction `tx_id`: it has
  // a published root page allocated at or before the snapshot, not retired by it, and visible from
  // the log position the transaction began at.
  bool btree_allocated_for(MVTableId id, uint64_t tx_id) const;
  // The same for a transaction the caller holds (none: every snapshot, no log position).
  bool btree_allocated_for(MVTableId id, const Transaction* tx) const;
  // The table id a root page names for a snapshot at `ts`: a negative root page is the id itself;
  // a positive one is looked up among the entries allocated at or before ts and not retired by it.
  std::optional<MVTableId> try_get_table_id_from_root_page_at(int64_t root_page, uint64_t ts) const;
  // The file's B-tree a cursor of transaction `tx_id` walks for `root`: a table id's current B-tree
  // (page 1, which the store's side hides, when a checkpoint has made none yet), or a root page of the
  // file itself, which must name a table for the transaction's snapshot (SchemaUpdated otherwise).
  Result<int64_t> btree_root_for(int64_t root, uint64_t tx_id) const;
  std::shared_ptr<RowidAllocator> get_rowid_allocator(MVTableId table);
  // The root-page map as a checkpoint changes it when it publishes what it wrote.
  // record_rootpage_alloc: id's B-tree is `root` from timestamp `alloc_ts` on, seen by readers from
  // log position `visible` (WalPos::unset(): not yet); every other current owner of the page is
  // retired at alloc_ts. The id keeps naming the tree while this store lives; in the log it is
  // written as minus the root page, as a later open knows it (checkpointed_root).
  void record_rootpage_alloc(MVTableId id, int64_t root, uint64_t alloc_ts, WalPos visible);
  void publish_rootpage_visible(MVTableId id, WalPos visible);
  // The tree of `id` is gone for snapshots at or after `ts`; older snapshots still read it until
  // gc_rootpage_entries drops it.
  void retire_rootpage(MVTableId id, uint64_t ts);
  // Drops the entry of `id` and its rowid allocator.
  void remove_table_id_to_rootpage(MVTableId id);
  // Drops every entry retired at or below `lwm`, with what the store keeps of its tree (versions,
  // index entries, allocator, forwarding); answers how many.
  size_t gc_rootpage_entries(uint64_t lwm);
  // The id under which a commit logs rows of table or index `id`: minus the root page a checkpoint
  // gave it, else the id itself.
  MVTableId logged_table_id(MVTableId id) const;
  bool any_logged_table_id_differs() const { return forwarded_count_.load(std::memory_order_acquire) != 0; }
  // Once no snapshot reads dropped tables and indexes any more: every version, index entry, rowid
  // allocator, root-page entry and log name of those ids goes.
  void forget_dropped_trees(std::span<const MVTableId> ids);
  // The root page an id of a tree created under MVCC was given by a checkpoint, if it was.
  std::optional<int64_t> checkpointed_root(MVTableId id) const;
  // The name in the newest live schema row (table -1) held in the store whose root page is r or -r,
  // whoever wrote it; versions of rolled-back transactions and rows that do not decode are passed
  // over.
  std::optional<std::string> table_name_for_rootpage_in_mvcc_schema(int64_t root_page) const;
  // The same lookup giving the row's name and SQL text (empty when it has none); with
  // `ending_tx`, a row that transaction deleted and has not yet committed still counts, as it does
  // for the transaction's own commit (a table it dropped).
  struct SchemaRowNames {
    std::string name;
    std::string sql;
  };
  std::optional<SchemaRowNames> schema_row_for_rootpage(int64_t root_page, uint64_t ending_tx = 0) const;

  // ---- Sequences ----
  // Each sequence's recorded high-water mark, and per sequence the smallest value each unfinished
  // transaction took from it; together they give the watermark (the least value that may still be
  // in use or handed out next). Sequence names are compared with ASCII letters folded.
  void set_sequence_watermark(std::string_view name, int64_t value);
  // Records that transaction `tx_id` (active or preparing) took `value` from the sequence;
  // NoSuchTransactionID when the store does not know it.
  Result<void> register_sequence_allocation(uint64_t tx_id, std::string_view name, int64_t value);
  // min(smallest value of an unfinished transaction, high-water mark); none when neither exists.
  // Transactions that have finished are dropped from the sequence's allocations on the way.
  std::optional<int64_t> sequence_watermark(std::string_view name);
  // The checkpoint's compaction of a sequence's backing table removed row `id` from the file at
  // timestamp `ts`: the row's committed live version ends there; a row only the file held gets a
  // deletion (a version with no begin, ending at `ts`); a row already ended is left alone.
  void seqcompact_commit_delete(const RowID& id, uint64_t column_count, uint64_t ts);
  // Set by the connection that brings the sequences' state into the store after it was built.
  std::atomic<bool> sequences_recovered{false};
  // One advance of a sequence at a time runs in its own short transaction, so that two never meet
  // on the same backing row: taken without waiting (false: another advance holds it).
  bool try_lock_sequence_advance() { return !sequence_advance_.exchange(true, std::memory_order_acquire); }
  void unlock_sequence_advance() { sequence_advance_.store(false, std::memory_order_release); }
  // The advance that holds the lock: its own transaction, the transaction it stands in for, and
  // the commit while it waits for I/O. Only the holder of the lock reads or writes it; the holder
  // (the statement running it, an opaque token) is published in `sequence_advance_owner`, which
  // anyone may read, while it holds the lock.
  std::atomic<const void*> sequence_advance_owner{nullptr};
  struct SequenceAdvance {
    uint64_t inner = 0;
    std::optional<std::pair<uint64_t, uint8_t>> outer;  // the id and the connection's mode byte
    uint32_t db = 0;  // the store's database index on the advancing connection
    std::shared_ptr<CommitStateMachine> commit;
  };
  std::optional<SequenceAdvance> sequence_advance;

  // ---- VACUUM ----
  // After an in-place VACUUM rebuilt the file (no transaction may exist; every version must be in
  // the old file): drops every chain, allocator and root-page entry and maps the new B-trees, given
  // by their root pages (every table's, then every index's), as the bootstrap at open maps them.
  void reset_after_vacuum(const storage::sqlite3_ondisk::DatabaseHeader& header, std::span<const int64_t> new_root_pages);
  // Whether the logical log holds anything not yet in the database file; VACUUM is refused then.
  Result<bool> has_uncheckpointed_log() const;

  // ---- Fields ----
  RowMap rows;
  skiplist::SkipMap<MVTableId, std::shared_ptr<IndexMap>> index_rows;
  // Moves on with every insertion of an index-entry version, on any index.
  std::atomic<uint64_t> index_rows_epoch{0};
  skiplist::SkipMap<MVTableId, RootEntry> table_id_to_rootpage;
  TxMap txs;
  FinalizedMap finalized_tx_states;
  std::atomic<uint64_t> tx_ids{1};
  std::atomic<uint64_t> version_id_counter{1};
  std::atomic<int64_t> next_table_id{-2};
  MvccClock clock;
  std::atomic<uint64_t> exclusive_tx{0};
  TryRwLock commit_lock;
  TryRwLock blocking_checkpoint_lock;
  std::atomic<uint64_t> schema_generation{0};
  // Moves on whenever a checkpoint gives a table id its B-tree (record_rootpage_alloc).
  std::atomic<uint64_t> root_forward_epoch{0};
  std::atomic<uint64_t> durable_txid_max{0};
  // A checkpoint runs (passive checkpoints: one at a time); its publication of what it wrote runs
  // (passive checkpoints: under the clock's mutex).
  std::atomic<bool> checkpoint_in_progress{false};
  std::atomic<bool> checkpoint_publish_in_progress{false};
  // Set by the checkpoint: the log position up to which the database file holds what the log does.
  mutable std::shared_mutex backfill_floor_mu;
  WalPos backfill_floor{};  // backfill_floor_mu
  // Where the last blocking checkpoint's commit ended the log. That checkpoint dropped the versions
  // it wrote, so a transaction whose connection reads the log from below it would find the rows of
  // neither the store nor its snapshot of the file: such a begin is Busy.
  WalPos blocking_checkpoint_end{};  // backfill_floor_mu
  std::atomic<uint64_t> last_committed_tx_ts{0};
  // The commit timestamp of the newest commit that changed the schema; a writer that began before
  // it fails to commit (SchemaConflict).
  std::atomic<uint64_t> last_committed_schema_change_ts{0};
  std::shared_mutex rowid_mu;
  std::unordered_map<MVTableId, std::shared_ptr<RowidAllocator>> table_id_to_last_rowid;  // rowid_mu
  std::atomic<size_t> live_version_count_approx{0};
  std::atomic<size_t> live_versions_at_last_gc{0};
  // Growth of the version count that starts an incremental pass; negative: never.
  std::atomic<int64_t> gc_version_threshold{16384};
  const bool experimental_mvcc_passive_checkpoint;
  std::shared_mutex global_header_mu;
  std::optional<storage::sqlite3_ondisk::DatabaseHeader> global_header;  // global_header_mu
  // The logical log every commit appends to; none for a store kept in memory only. Set before the
  // first transaction begins.
  std::shared_ptr<Storage> durable;

 private:
  std::atomic<bool> gc_in_progress_{false};
  std::atomic<bool> sequence_advance_{false};
  std::mutex sequence_allocations_mu_;
  std::unordered_map<std::string, std::unordered_map<uint64_t, int64_t>> sequence_allocations_;  // its mutex
  std::mutex sequence_watermarks_mu_;
  std::unordered_map<std::string, int64_t> sequence_watermarks_;  // its mutex
  std::atomic<uint64_t> gc_last_lwm_{UINT64_MAX};
  std::mutex gc_cursor_mu_;
  std::optional<RowID> gc_table_cursor_;                                  // gc_cursor_mu_
  std::optional<std::pair<MVTableId, SharedIndexKey>> gc_index_cursor_;  // gc_cursor_mu_
  mutable std::mutex forwarded_mu_;
  std::unordered_map<MVTableId, int64_t> forwarded_;  // forwarded_mu_
  std::atomic<size_t> forwarded_count_{0};
  friend class CommitStateMachine;
  Result<SharedTx> active_tx(uint64_t tx_id) const;
  void sub_live(size_t n);
  uint64_t resolved_begin(const RowVersion& rv) const;
  bool insert_version_raw(std::vector<RowVersion>& versions, RowVersion rv);
  // Checks one chain of the committing transaction against versions committed since its begin.
  Result<void> check_version_conflicts(uint64_t end_ts, const Transaction& tx, const VersionChain& chain) const;
  void undo_versions(const Transaction& tx, const Savepoint& sp);
  // Undoes a savepoint taken off the stack: its versions, the rows it alone brought into the write
  // set, and the header as it was when the savepoint was opened.
  void rollback_savepoint_changes(Transaction& tx, const Savepoint& sp);
  static Savepoint open_savepoint(const Transaction& tx);
  std::optional<SharedChain> insert_index_version(MVTableId index, const SharedIndexKey& key, RowVersion rv);
  bool btree_version_valid_in(const VersionChain& chain, const Transaction& tx);
};

template <class F>
auto MvStore::with_header(std::optional<uint64_t> tx_id, F&& f)
    -> Result<std::invoke_result_t<F&, const storage::sqlite3_ondisk::DatabaseHeader&>> {
  if (tx_id) {
    SharedTx tx = get_tx(*tx_id);
    if (!tx) return make_error(NerthError::NoSuchTransactionID(std::to_string(*tx_id)));
    std::shared_lock l(tx->header_mu);
    return f(static_cast<const storage::sqlite3_ondisk::DatabaseHeader&>(tx->header));
  }
  std::shared_lock l(global_header_mu);
  if (!global_header) return make_error(NerthError::InternalError("global_header not initialized"));
  return f(static_cast<const storage::sqlite3_ondisk::DatabaseHeader&>(*global_header));
}

template <class F>
auto MvStore::with_header_mut(F&& f, std::optional<uint64_t> tx_id)
    -> Result<std::invoke_result_t<F&, storage::sqlite3_ondisk::DatabaseHeader&>> {
  if (tx_id) {
    SharedTx tx = get_tx(*tx_id);
    if (!tx) return make_error(NerthError::NoSuchTransactionID(std::to_string(*tx_id)));
    std::unique_lock l(tx->header_mu);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, storage::sqlite3_ondisk::DatabaseHeader&>>) {
      f(tx->header);
      tx->header_dirty.store(true, std::memory_order_release);
      return {};
    } else {
      auto r = f(tx->header);
      tx->header_dirty.store(true, std::memory_order_release);
      return r;
    }
  }
  std::unique_lock l(global_header_mu);
  if (!global_header) return make_error(NerthError::InternalError("global_header not initialized"));
  if constexpr (std::is_void_v<std::invoke_result_t<F&, storage::sqlite3_ondisk::DatabaseHeader&>>) {
    f(*global_header);
    return {};
  } else {
    return f(*global_header);
  }
}

}  // namespace vantu::core::mvcc
