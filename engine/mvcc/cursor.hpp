// The table cursor of MVCC journal mode. It shows one transaction a single ordered sequence of rows
// merged from two sides: the row versions of the store that the transaction can see, and the rows of
// the table's B-tree in the database file that the store does not hide. It answers the same cursor
// interface as the B-tree cursor, so the bytecode machine drives both alike.
//
// Each side keeps one key of look-ahead (its peek); the position is the smaller key going forwards,
// the larger going backwards, and on equal keys the store's row wins. Only the side the cursor stood
// on is advanced by next() and prev(). Row bytes are copied only when record() is asked for.
//
// An equality seek looks at the store's rows under its key only: when the store shows none there,
// its look-ahead is deferred (the walk stands at the first row past the key, not yet examined), and
// it is completed only when the merge needs it, which it does not while the B-tree's row under the
// key is the position. A seek into a stretch of rows the transaction has deleted thus costs nothing
// for the rows it does not reach.
//
// Writes never touch the B-tree: an insert, update or delete is a new version (or a tombstone) of the
// transaction in the store. Whether a row already lives in the B-tree is always decided by looking
// it up in the B-tree through a second, private B-tree cursor (the probe), never by where the cursor
// stands, so a version written over a B-tree row is marked as such and a later delete of it always
// hides the B-tree row.
//
// Invariants:
//   1. At most one multi-step operation is in progress; one that answers pending I/O keeps its state
//      and resumes when called again with the same arguments, neither repeating nor skipping a row.
//   2. A Loaded position with in_btree set is backed by the B-tree cursor's current row.
//   3. The look-ahead of both sides runs in `dir_`; next() after a backward walk (and prev() after a
//      forward one, or either after exists(), an insert of another row or an equality seek the
//      store's row answered without the B-tree) first seeks past the current row in the new
//      direction.
// Owned by one statement's cursor slot; used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/mvcc/database/store.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/btree/write_state.hpp"

namespace vantu::core::mvcc {

class MvccLazyCursor final : public storage::btree::CursorTrait {
 public:
  enum class PositionKind : uint8_t { BeforeFirst, Loaded, End };
  struct Position {
    PositionKind kind = PositionKind::BeforeFirst;
    int64_t rowid = 0;
    bool in_btree = false;
    SharedChain chain;  // present for rows reached through the store iterator
    std::string debug_string() const;
  };
  struct Peek {
    // Deferred (the store's side only): every row the store may still show lies past the key of
    // the equality seek that left it so; the walk resumes at `deferred_`.
    enum class Kind : uint8_t { NotPeeked, HasKey, Exhausted, Deferred };
    Kind kind = Kind::NotPeeked;
    int64_t key = 0;
    SharedChain chain;
  };
  // The outcome of start_new_rowid.
  struct NewRowid {
    enum class Kind : uint8_t { Uninitialized, Rowid, NoRowidLeft };
    Kind kind = Kind::Uninitialized;
    int64_t rowid = 0;
    std::optional<int64_t> prev_max;
  };

  // A cursor over the table whose root page is `root_page` (positive: a B-tree of the file;
  // negative: a table id), reading and writing for transaction `tx_id`. `btree` is a cursor on the
  // table's B-tree (table cursors only).
  static Result<std::unique_ptr<MvccLazyCursor>> open(std::shared_ptr<MvStore> store, uint64_t tx_id, int64_t root_page,
                                                      std::unique_ptr<storage::btree::BTreeCursor> btree);
  // The same for a table whose id the caller has already found for the transaction's snapshot, as
  // open() finds it (try_get_table_id_from_root_page_at).
  static std::unique_ptr<MvccLazyCursor> open_table_id(std::shared_ptr<MvStore> store, uint64_t tx_id, MVTableId table_id,
                                                       std::unique_ptr<storage::btree::BTreeCursor> btree);
  ~MvccLazyCursor() override;
  MvccLazyCursor(const MvccLazyCursor&) = delete;
  MvccLazyCursor& operator=(const MvccLazyCursor&) = delete;

  // ---- CursorTrait ----
  int64_t root_page() const override { return table_id_; }
  void set_has_peers_for_external_writes(bool) override {}
  void invalidate_btree_cache() override {}
  Result<IOResult<void>> last() override;
  Result<IOResult<void>> next() override;
  Result<IOResult<void>> prev() override;
  Result<IOResult<std::optional<int64_t>>> rowid() override;
  Result<IOResult<const ImmutableRecord*>> record() override;
  Result<IOResult<SeekResult>> seek(SeekKey key, SeekOp op) override;
  void set_null_flag(bool flag) override { null_flag_ = flag; }
  bool get_null_flag() const override { return null_flag_; }
  Result<IOResult<bool>> exists(const Value& rowid) override;
  Result<IOResult<uint64_t>> count() override;
  bool is_empty() const override { return pos_.kind != PositionKind::Loaded; }
  Result<IOResult<void>> rewind() override;
  bool has_record() const override { return pos_.kind == PositionKind::Loaded; }
  Result<IOResult<void>> seek_end() override;
  Result<IOResult<void>> seek_to_last() override;
  bool is_mvcc() const override { return true; }
  void invalidate_record() override;
  bool has_rowid() const override { return true; }
  Result<IOResult<bool>> try_save_position_for_external_balance() override { return IOResult<bool>::Done(true); }
  Result<IOResult<void>> insert(const storage::btree::BTreeKey& key) override;
  Result<IOResult<void>> delete_() override;

  // ---- Rowid allocation (the new-rowid instruction) ----
  // Takes the table's allocator without waiting: pending I/O without a completion while another
  // cursor holds it. The allocator stays taken until end_new_rowid() or the cursor's end.
  Result<IOResult<NewRowid>> start_new_rowid();
  void initialize_max_rowid(std::optional<int64_t> max_rowid);
  void end_new_rowid();

  const Position& position() const { return pos_; }
  MVTableId table_id() const { return table_id_; }
  // Whether the table's B-tree exists for this transaction's snapshot.
  bool is_btree_allocated() const;

 private:
  enum class Dir : uint8_t { None, Forward, Backward };
  enum class Op : uint8_t { None, Next, Prev, Rewind, Last, Seek, Exists, Insert, Delete };
  enum class StepState : uint8_t { Advance0, CheckNeedsAdvance, Advance, Reseek };
  enum class BtStep : uint8_t { Idle, CheckPlaced, Step, CheckStepped };
  enum class SeekState : uint8_t { SeekBtree, AdvanceBtree, CheckRow, PickWinner };

  MvccLazyCursor(std::shared_ptr<MvStore> store, uint64_t tx_id, SharedTx tx, MVTableId table_id,
                 std::unique_ptr<storage::btree::BTreeCursor> btree);

  // The cursor's transaction, looked up once.
  const SharedTx& tx() const;
  void reset_sides();
  void create_store_iter(bool forward, std::optional<int64_t> from, bool inclusive);
  // The store's next visible row in the walk's direction (completing a deferred walk).
  void advance_store();
  // An equality seek's store side: the visible row under `rowid`, else deferred at the first row
  // past it.
  void advance_store_under(int64_t rowid);
  Result<IOResult<void>> advance_btree(bool forward, bool rewind_if_unread);
  Result<IOResult<std::optional<int64_t>>> btree_key();
  bool btree_row_valid(int64_t rowid) const;
  void refresh(bool forward);
  void clear_record() {
    if (record_) record_->invalidate();
  }
  Result<IOResult<void>> position_at_end(bool forward);
  Result<IOResult<SeekResult>> seek_steps(int64_t rowid, SeekOp op);
  void start_seek(int64_t rowid, SeekOp op);
  Result<IOResult<void>> step(bool forward);
  // Whether the B-tree holds `rowid` at all (hidden by the store or not): known when the cursor
  // stands on it in the B-tree or the last seek's B-tree side told, else asked of the probe.
  Result<IOResult<bool>> btree_holds(int64_t rowid);
  std::optional<bool> btree_holds_known(int64_t rowid) const;
  // The probe's answer alone (it then stands on the row when the B-tree holds it).
  Result<IOResult<bool>> probe_holds(int64_t rowid);

  std::shared_ptr<MvStore> store_;
  uint64_t tx_id_;
  mutable SharedTx tx_;  // none until found
  MVTableId table_id_;
  std::unique_ptr<storage::btree::BTreeCursor> btree_;
  std::unique_ptr<storage::btree::BTreeCursor> probe_;  // made on first use
  // What the last seek's B-tree side showed of the sought rowid: whether the B-tree holds it (the
  // transaction's snapshot of the file does not change, and its writes never reach the B-tree).
  std::optional<std::pair<int64_t, bool>> btree_seen_;

  Position pos_;
  Peek store_peek_;
  Peek btree_peek_;
  std::optional<RowMap::Range<RowID>> iter_;
  // The entry a deferred walk fetched and has not examined (store_peek_ is Deferred).
  std::optional<RowMap::Entry> deferred_;
  Dir dir_ = Dir::None;
  std::optional<ImmutableRecord> record_;
  bool null_flag_ = false;
  bool creating_new_rowid_ = false;

  Op op_ = Op::None;
  StepState step_state_ = StepState::Advance0;
  BtStep bt_step_ = BtStep::Idle;
  SeekState seek_state_ = SeekState::SeekBtree;
  int64_t seek_rowid_ = 0;
  SeekOp seek_op_ = SeekOp::GE(false);
  bool count_running_ = false;
  bool count_rewound_ = false;
  uint64_t count_ = 0;
  // Insert and delete: the probe's answer, once known.
  std::optional<bool> probe_answer_;
};

}  // namespace vantu::core::mvcc
