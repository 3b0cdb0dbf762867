// The index cursor of MVCC journal mode. Like the table cursor beside it, it shows one transaction a
// single ordered sequence merged from two sides: the index entries of the store that the transaction
// can see, and the entries of the index's B-tree in the database file that the store does not hide.
// Keys are whole index records (the indexed columns, then the rowid), ordered by the index's key
// description; a seek key may be a prefix of them.
//
// Each side keeps one key of look-ahead; the position is the smaller key going forwards, the larger
// going backwards, and on equal keys the store's entry wins. Only the side the cursor stood on is
// advanced by next() and prev(). The record of the current entry is its key, so reading it needs no
// I/O.
//
// An equality seek looks at the store's entries under its key (prefix) only: when the store shows
// none there, its look-ahead is deferred (the walk stands at the first entry past the key, not yet
// examined), and it is completed only when the merge needs it, which it does not while the B-tree's
// entry is under the key.
//
// Writes never touch the B-tree: an insert is a new entry version of the transaction in the store,
// a delete ends the visible version or hides a B-tree entry with a tombstone. Whether an entry lives
// in the B-tree is decided by looking its key up through a second, private B-tree cursor (the
// probe), never by where the cursor stands.
//
// Every record read from the B-tree is checked once when it is read (it must decode and carry the
// index's columns); a damaged one is Corrupt, so the store's maps only ever compare sound keys.
//
// Invariants:
//   1. At most one multi-step operation is in progress; one that answers pending I/O keeps its state
//      and resumes when called again with the same arguments, neither repeating nor skipping an entry.
//   2. The look-ahead of both sides runs in `dir_`; next() after a backward walk (and prev() after a
//      forward one, or either after an insert of another entry) first seeks past the current entry in
//      the new direction.
//   3. `deferred_` and `iter_` are dropped before `iter_map_`, whose entries they hold.
// Owned by one statement's cursor slot; used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/mvcc/database/store.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/btree/write_state.hpp"

namespace vantu::core::mvcc {

class MvccIndexCursor final : public storage::btree::CursorTrait {
 public:
  enum class PositionKind : uint8_t { BeforeFirst, Loaded, End };
  struct Position {
    PositionKind kind = PositionKind::BeforeFirst;
    SharedIndexKey key;
    bool in_btree = false;
  };
  struct Peek {
    // Deferred (the store's side only): every entry the store may still show lies past the key of
    // the equality seek that left it so; the walk resumes at `deferred_`.
    enum class Kind : uint8_t { NotPeeked, HasKey, Exhausted, Deferred };
    Kind kind = Kind::NotPeeked;
    SharedIndexKey key;
  };

  // A cursor over the index whose root page is `root_page` (positive: a B-tree of the file;
  // negative: an index id), reading and writing for transaction `tx_id`. `btree` is a cursor on the
  // index's B-tree, made with the index's layout.
  static Result<std::unique_ptr<MvccIndexCursor>> open(std::shared_ptr<MvStore> store, uint64_t tx_id, int64_t root_page,
                                                       std::unique_ptr<storage::btree::BTreeCursor> btree);
  // The same for an index whose id the caller has already found for the transaction's snapshot, as
  // open() finds it (try_get_table_id_from_root_page_at).
  static std::unique_ptr<MvccIndexCursor> open_index_id(std::shared_ptr<MvStore> store, uint64_t tx_id, MVTableId index_id,
                                                        std::unique_ptr<storage::btree::BTreeCursor> btree);
  ~MvccIndexCursor() override = default;
  MvccIndexCursor(const MvccIndexCursor&) = delete;
  MvccIndexCursor& operator=(const MvccIndexCursor&) = delete;

  // ---- CursorTrait ----
  int64_t root_page() const override { return index_id_; }
  void set_has_peers_for_external_writes(bool) override {}
  void invalidate_btree_cache() override {}
  Result<IOResult<void>> last() override;
  Result<IOResult<void>> next() override;
  Result<IOResult<void>> prev() override;
  Result<IOResult<std::optional<int64_t>>> rowid() override;
  Result<IOResult<const ImmutableRecord*>> record() override;
  Result<IOResult<SeekResult>> seek(SeekKey key, SeekOp op) override;
  Result<IOResult<SeekResult>> seek_unpacked(std::span<const ValueRef> key, SeekOp op) override;
  void set_null_flag(bool flag) override { null_flag_ = flag; }
  bool get_null_flag() const override { return null_flag_; }
  Result<IOResult<uint64_t>> count() override;
  bool is_empty() const override { return pos_.kind != PositionKind::Loaded; }
  Result<IOResult<void>> rewind() override;
  bool has_record() const override { return pos_.kind == PositionKind::Loaded; }
  const std::shared_ptr<const IndexInfo>& get_index_info() const override { return info_; }
  Result<IOResult<void>> seek_end() override;
  Result<IOResult<void>> seek_to_last() override { return last(); }
  bool is_mvcc() const override { return true; }
  void invalidate_record() override {}
  bool has_rowid() const override { return info_->has_rowid; }
  Result<IOResult<bool>> try_save_position_for_external_balance() override { return IOResult<bool>::Done(true); }
  Result<IOResult<void>> insert(const storage::btree::BTreeKey& key) override;
  Result<IOResult<void>> delete_() override;

  const Position& position() const { return pos_; }
  MVTableId index_id() const { return index_id_; }

 private:
  enum class Dir : uint8_t { None, Forward, Backward };
  enum class Op : uint8_t { None, Next, Prev, Rewind, Last, Seek, Insert, Delete };
  enum class StepState : uint8_t { Advance0, CheckNeedsAdvance, Advance, Reseek };
  enum class BtStep : uint8_t { Idle, CheckPlaced, Step, CheckStepped };
  enum class SeekState : uint8_t { SeekBtree, AdvanceBtree, CheckRow, PickWinner };
  enum class ProbeState : uint8_t { Seek, Advance, Read };

  MvccIndexCursor(std::shared_ptr<MvStore> store, uint64_t tx_id, SharedTx tx, MVTableId index_id,
                  std::unique_ptr<storage::btree::BTreeCursor> btree);

  // The cursor's transaction, looked up once.
  const SharedTx& tx() const;

  bool is_btree_allocated() const;
  void reset_sides();
  // A store iterator over the index's entries in one direction, from `from` (a whole key or a
  // prefix) when given.
  Result<void> create_store_iter(bool forward, const SortableIndexKey* from, bool inclusive);
  // The store's next visible entry in the walk's direction (completing a deferred walk).
  void advance_store();
  // An equality seek's store side: the first visible entry under the seek key, else deferred at
  // the first entry past it.
  void advance_store_under(const SortableIndexKey& key);
  bool store_holds_nothing_up_to(const SortableIndexKey& key, bool forward) const;
  Result<IOResult<void>> advance_btree(bool forward, bool rewind_if_unread);
  // The key of the B-tree cursor's current entry, checked; none without one.
  Result<IOResult<SharedIndexKey>> btree_key();
  bool btree_entry_valid(const SortableIndexKey& key);
  void refresh(bool forward);
  Result<IOResult<void>> position_at_end(bool forward);
  Result<void> start_seek(ImmutableRecord key, SeekOp op);
  Result<IOResult<SeekResult>> seek_steps();
  // Whether the cursor already stands on the visible entry `key` names (a key of every column).
  Result<bool> stands_on(const ImmutableRecord& key);
  Result<IOResult<void>> step(bool forward);
  // Whether the B-tree holds exactly this entry (hidden by the store or not): known when the cursor
  // stands on it in the B-tree or the last equality seek's B-tree side found nothing under its key,
  // else asked of the probe.
  Result<IOResult<bool>> btree_holds(const SortableIndexKey& key);
  std::optional<bool> btree_holds_known(const SortableIndexKey& key) const;
  // A key of this index from a record: it must decode and carry the index's columns.
  Result<SharedIndexKey> make_key(std::span<const uint8_t> payload, bool from_file) const;

  std::shared_ptr<MvStore> store_;
  uint64_t tx_id_;
  mutable SharedTx tx_;  // none until found
  MVTableId index_id_;
  std::unique_ptr<storage::btree::BTreeCursor> btree_;
  std::unique_ptr<storage::btree::BTreeCursor> probe_;  // made on first use
  std::shared_ptr<const IndexInfo> info_;
  // The key description of a seek key of n columns, at n - 1 (made on first use).
  std::vector<std::shared_ptr<const IndexInfo>> prefix_infos_;
  // The last equality seek's B-tree side held no entry under its key (the transaction's snapshot
  // of the file does not change, and its writes never reach the B-tree).
  bool btree_lacks_seek_key_ = false;

  Position pos_;
  Peek store_peek_;
  // A seek's store side: the first entry its walk met (visible or not; null: none), noted by the
  // walk's first step; unset outside a seek's first step.
  std::optional<SharedIndexKey> seek_first_entry_;
  bool noting_first_ = false;
  Peek btree_peek_;
  std::shared_ptr<IndexMap> iter_map_;
  std::optional<IndexMap::Range<SortableIndexKey>> iter_;
  // The entry a deferred walk fetched and has not examined (store_peek_ is Deferred).
  std::optional<IndexMap::Entry> deferred_;
  Dir dir_ = Dir::None;
  bool null_flag_ = false;

  Op op_ = Op::None;
  StepState step_state_ = StepState::Advance0;
  BtStep bt_step_ = BtStep::Idle;
  SeekState seek_state_ = SeekState::SeekBtree;
  ProbeState probe_state_ = ProbeState::Seek;
  // The seek in progress: its key (a prefix of the index's columns) and operator.
  std::optional<SortableIndexKey> seek_key_;
  SeekOp seek_op_ = SeekOp::GE(false);
  bool count_running_ = false;
  bool count_rewound_ = false;
  uint64_t count_ = 0;
  // Insert: the key being written, kept while the probe answers pending I/O.
  SharedIndexKey pending_key_;
};

}  // namespace vantu::core::mvcc
