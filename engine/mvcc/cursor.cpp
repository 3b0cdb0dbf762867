// The MVCC table cursor: the merge of store versions and B-tree rows, navigation, seeks, reads,
// writes, existence tests and rowid allocation.
#include "engine/mvcc/cursor.hpp"

#include <limits>

#include "engine/assert.hpp"

namespace vantu::core::mvcc {

using storage::btree::BTreeCursor;
using storage::btree::BTreeKey;
using PK = MvccLazyCursor::PositionKind;
using PeekKind = MvccLazyCursor::Peek::Kind;

namespace {
constexpr int64_t kMinRowid = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxRowid = std::numeric_limits<int64_t>::max();

bool is_forward(SeekOp op) { return op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT; }
}  // namespace

std::string MvccLazyCursor::Position::debug_string() const {
  switch (kind) {
    case PK::BeforeFirst: return "BeforeFirst";
    case PK::End: return "End";
    case PK::Loaded: break;
  }
  return fmt::format("Loaded {{ row_id: RowID {{ row_id: Int({}) }}, in_btree: {}, .. }}", rowid, in_btree);
}

// ---- Construction ----

MvccLazyCursor::MvccLazyCursor(std::shared_ptr<MvStore> store, uint64_t tx_id, SharedTx tx, MVTableId table_id,
                               std::unique_ptr<BTreeCursor> btree)
    : store_(std::move(store)), tx_id_(tx_id), tx_(std::move(tx)), table_id_(table_id), btree_(std::move(btree)) {}

Result<std::unique_ptr<MvccLazyCursor>> MvccLazyCursor::open(std::shared_ptr<MvStore> store, uint64_t tx_id,
                                                             int64_t root_page, std::unique_ptr<BTreeCursor> btree) {
  VANTU_ASSERT(btree != nullptr, "BTreeCursor expected for mvcc cursor");
  SharedTx tx = store->get_tx(tx_id);
  uint64_t snapshot = tx ? tx->begin_ts : std::numeric_limits<uint64_t>::max();
  auto table = store->try_get_table_id_from_root_page_at(root_page, snapshot);
  if (!table) {
    if (store->experimental_mvcc_passive_checkpoint) return make_error(NerthError::SchemaUpdated());
    VANTU_PANIC("Positive root page is not mapped to a table id: {}", root_page);
  }
  return std::unique_ptr<MvccLazyCursor>(new MvccLazyCursor(std::move(store), tx_id, std::move(tx), *table, std::move(btree)));
}

std::unique_ptr<MvccLazyCursor> MvccLazyCursor::open_table_id(std::shared_ptr<MvStore> store, uint64_t tx_id,
                                                              MVTableId table_id, std::unique_ptr<BTreeCursor> btree) {
  VANTU_ASSERT(btree != nullptr, "BTreeCursor expected for mvcc cursor");
  SharedTx tx = store->get_tx(tx_id);
  return std::unique_ptr<MvccLazyCursor>(new MvccLazyCursor(std::move(store), tx_id, std::move(tx), table_id, std::move(btree)));
}

MvccLazyCursor::~MvccLazyCursor() { end_new_rowid(); }

const SharedTx& MvccLazyCursor::tx() const {
  if (!tx_) tx_ = store_->get_tx(tx_id_);
  VANTU_ASSERT(tx_ != nullptr, "transaction should exist in txs map");
  return tx_;
}

bool MvccLazyCursor::is_btree_allocated() const {
  if (!tx_) tx_ = store_->get_tx(tx_id_);
  return store_->btree_allocated_for(table_id_, tx_.get());
}

// ---- The two sides ----

void MvccLazyCursor::reset_sides() {
  btree_seen_.reset();
  deferred_.reset();
  iter_.reset();
  store_peek_ = Peek{};
  btree_peek_ = Peek{};
  bt_step_ = BtStep::Idle;
}

void MvccLazyCursor::create_store_iter(bool forward, std::optional<int64_t> from, bool inclusive) {
  using namespace skiplist;
  iter_.reset();
  RowID lo{table_id_, kMinRowid}, hi{table_id_, kMaxRowid};
  if (!from) {
    iter_.emplace(store_->rows.range(included(lo), included(hi)));
  } else {
    RowID at{table_id_, *from};
    auto b = inclusive ? included(at) : excluded(at);
    if (forward) iter_.emplace(store_->rows.range(std::move(b), included(hi)));
    else iter_.emplace(store_->rows.range(included(lo), std::move(b)));
  }
  dir_ = forward ? Dir::Forward : Dir::Backward;
}

void MvccLazyCursor::advance_store() {
  VANTU_ASSERT(iter_.has_value(), "mv_store_iterator must be initialized when calling get_row_id_for_table_in_direction");
  const SharedTx& t = tx();
  const bool forward = dir_ != Dir::Backward;
  for (;;) {
    std::optional<RowMap::Entry> e = std::move(deferred_);
    deferred_.reset();
    if (!e) e = forward ? iter_->next() : iter_->next_back();
    if (!e || e->key().table_id != table_id_) {
      store_peek_ = Peek{PeekKind::Exhausted, 0, nullptr};
      return;
    }
    if (store_->find_last_visible_version(*t, *e->value())) {
      store_peek_ = Peek{PeekKind::HasKey, e->key().row_id, e->value()};
      return;
    }
  }
}

void MvccLazyCursor::advance_store_under(int64_t rowid) {
  VANTU_ASSERT(iter_.has_value() && !deferred_, "an equality walk starts on a fresh iterator");
  const SharedTx& t = tx();
  const bool forward = dir_ != Dir::Backward;
  for (;;) {
    auto e = forward ? iter_->next() : iter_->next_back();
    if (!e || e->key().table_id != table_id_) {
      store_peek_ = Peek{PeekKind::Exhausted, 0, nullptr};
      return;
    }
    if (e->key().row_id != rowid) {
      store_peek_ = Peek{PeekKind::Deferred, 0, nullptr};
      deferred_ = std::move(e);
      return;
    }
    if (store_->find_last_visible_version(*t, *e->value())) {
      store_peek_ = Peek{PeekKind::HasKey, e->key().row_id, e->value()};
      return;
    }
  }
}

Result<IOResult<std::optional<int64_t>>> MvccLazyCursor::btree_key() {
  if (!btree_->has_record()) return IOResult<std::optional<int64_t>>::Done(std::nullopt);
  return btree_->rowid();
}

bool MvccLazyCursor::btree_row_valid(int64_t rowid) const {
  return store_->query_btree_version_is_valid(table_id_, rowid, *tx());
}

Result<IOResult<void>> MvccLazyCursor::advance_btree(bool forward, bool rewind_if_unread) {
  for (;;) {
    switch (bt_step_) {
      case BtStep::Idle:
        if (!is_btree_allocated()) {
          btree_peek_ = Peek{PeekKind::Exhausted, 0, nullptr};
          return IOResult<void>::Done();
        }
        if (rewind_if_unread && btree_peek_.kind == PeekKind::NotPeeked) {
          TRY_IO(forward ? btree_->rewind() : btree_->last());
          bt_step_ = BtStep::CheckPlaced;
        } else {
          bt_step_ = BtStep::Step;
        }
        break;
      case BtStep::Step:
        TRY_IO(forward ? btree_->next() : btree_->prev());
        if (!btree_->has_record()) {
          btree_peek_ = Peek{PeekKind::Exhausted, 0, nullptr};
          bt_step_ = BtStep::Idle;
          return IOResult<void>::Done();
        }
        bt_step_ = BtStep::CheckStepped;
        break;
      case BtStep::CheckPlaced:
      case BtStep::CheckStepped: {
        auto key = TRY_IO(btree_key());
        if (!key) {
          btree_peek_ = Peek{PeekKind::Exhausted, 0, nullptr};
          bt_step_ = BtStep::Idle;
          return IOResult<void>::Done();
        }
        if (btree_row_valid(*key)) {
          btree_peek_ = Peek{PeekKind::HasKey, *key, nullptr};
          bt_step_ = BtStep::Idle;
          return IOResult<void>::Done();
        }
        bt_step_ = BtStep::Step;
        break;
      }
    }
  }
}

void MvccLazyCursor::refresh(bool forward) {
  if (store_peek_.kind == PeekKind::Deferred) {
    // Every row the store may still show lies past the sought key, so the B-tree's row under the
    // key comes first; any other choice needs the store's row.
    if (btree_peek_.kind == PeekKind::HasKey && btree_peek_.key == seek_rowid_) {
      pos_ = Position{PK::Loaded, btree_peek_.key, true, nullptr};
      return;
    }
    advance_store();
  }
  const bool s = store_peek_.kind == PeekKind::HasKey;
  const bool b = btree_peek_.kind == PeekKind::HasKey;
  if (!s && !b) {
    pos_ = Position{forward ? PK::End : PK::BeforeFirst, 0, false, nullptr};
    return;
  }
  bool take_store = s;
  if (s && b) take_store = forward ? store_peek_.key <= btree_peek_.key : store_peek_.key >= btree_peek_.key;
  if (take_store) pos_ = Position{PK::Loaded, store_peek_.key, false, store_peek_.chain};
  else pos_ = Position{PK::Loaded, btree_peek_.key, true, nullptr};
}

// ---- Navigation ----

Result<IOResult<void>> MvccLazyCursor::position_at_end(bool forward) {
  TRY_IO(advance_btree(forward, true));
  clear_record();
  pos_ = Position{forward ? PK::BeforeFirst : PK::End, 0, false, nullptr};
  create_store_iter(forward, std::nullopt, true);
  advance_store();
  refresh(forward);
  clear_record();
  op_ = Op::None;
  return IOResult<void>::Done();
}

Result<IOResult<void>> MvccLazyCursor::rewind() {
  null_flag_ = false;
  if (op_ != Op::Rewind) {
    VANTU_ASSERT(op_ == Op::None, "invalid rewind state | state={}", int(op_));
    reset_sides();
    op_ = Op::Rewind;
  }
  return position_at_end(true);
}

Result<IOResult<void>> MvccLazyCursor::last() {
  null_flag_ = false;
  if (op_ != Op::Last) {
    VANTU_ASSERT(op_ == Op::None, "invalid last state | state={}", int(op_));
    reset_sides();
    op_ = Op::Last;
  }
  return position_at_end(false);
}

Result<IOResult<void>> MvccLazyCursor::step(bool forward) {
  const Op mine = forward ? Op::Next : Op::Prev;
  const Dir want = forward ? Dir::Forward : Dir::Backward;
  if (op_ != Op::None && op_ != mine) {
    // A different operation stopped half way: its state is dropped and the position recomputed.
    op_ = Op::None;
    bt_step_ = BtStep::Idle;
    refresh(forward);
    clear_record();
    return IOResult<void>::Done();
  }
  if (op_ == Op::None) {
    op_ = mine;
    const bool unread = store_peek_.kind == PeekKind::NotPeeked && btree_peek_.kind == PeekKind::NotPeeked;
    if (pos_.kind == (forward ? PK::BeforeFirst : PK::End) && unread) {
      reset_sides();
      step_state_ = StepState::Advance0;
    } else if (pos_.kind == PK::Loaded && dir_ != want) {
      // The look-ahead runs the other way (or was never built): seek past the current row.
      start_seek(pos_.rowid, forward ? SeekOp::GT() : SeekOp::LT());
      step_state_ = StepState::Reseek;
    } else {
      step_state_ = StepState::CheckNeedsAdvance;
    }
  }
  switch (step_state_) {
    case StepState::Advance0:
      // Nothing read yet: the walk starts at the near end, as rewind() or last() would.
      TRY_IO(position_at_end(forward));
      return IOResult<void>::Done();
    case StepState::Reseek: {
      auto r = seek_steps(seek_rowid_, seek_op_);
      if (!r) return make_error(std::move(r).error());
      if (r->is_io()) return std::move(*r).take_io();
      op_ = Op::None;
      return IOResult<void>::Done();
    }
    case StepState::CheckNeedsAdvance:
      if (pos_.kind == (forward ? PK::End : PK::BeforeFirst)) {
        op_ = Op::None;
        return IOResult<void>::Done();
      }
      if (pos_.kind == PK::Loaded) {
        if (pos_.in_btree) {
          if (btree_peek_.kind != PeekKind::Exhausted) step_state_ = StepState::Advance;
        } else if (store_peek_.kind != PeekKind::Exhausted) {
          advance_store();
        }
      }
      break;
    case StepState::Advance: break;
  }
  if (step_state_ == StepState::Advance) TRY_IO(advance_btree(forward, true));
  refresh(forward);
  clear_record();
  op_ = Op::None;
  return IOResult<void>::Done();
}

Result<IOResult<void>> MvccLazyCursor::next() { return step(true); }
Result<IOResult<void>> MvccLazyCursor::prev() { return step(false); }

Result<IOResult<uint64_t>> MvccLazyCursor::count() {
  if (!count_running_) {
    count_running_ = true;
    count_rewound_ = false;
    count_ = 0;
  }
  if (!count_rewound_) {
    auto r = rewind();
    if (!r) {
      count_running_ = false;
      return make_error(std::move(r).error());
    }
    if (r->is_io()) return std::move(*r).take_io();
    count_rewound_ = true;
  }
  for (;;) {
    if (op_ != Op::Next) {  // not resuming a step
      if (pos_.kind != PK::Loaded) break;
      count_++;
    }
    auto r = next();
    if (!r) {
      count_running_ = false;
      return make_error(std::move(r).error());
    }
    if (r->is_io()) return std::move(*r).take_io();
  }
  count_running_ = false;
  return IOResult<uint64_t>::Done(count_);
}

// ---- Reading ----

Result<IOResult<const ImmutableRecord*>> MvccLazyCursor::record() {
  using R = IOResult<const ImmutableRecord*>;
  if (null_flag_ || pos_.kind != PK::Loaded) return R::Done(nullptr);
  if (pos_.in_btree) return btree_->record();
  SharedTx t = store_->get_tx(tx_id_);
  if (!t) return make_error(NerthError::NoSuchTransactionID(std::to_string(tx_id_)));
  VANTU_ASSERT(t->state.load().kind == TransactionState::Kind::Active, "tx.state == TransactionState :: Active");
  std::optional<Row> row;
  if (pos_.chain) {
    row = store_->find_last_visible_version(*t, *pos_.chain);
  } else {
    row = TRY(store_->read(tx_id_, RowID{table_id_, pos_.rowid}));
  }
  if (!row) return R::Done(nullptr);
  if (!record_) record_ = TRY(ImmutableRecord::new_(1024));
  TRY(record_->start_serialization(row->payload()));
  return R::Done(&*record_);
}

Result<IOResult<std::optional<int64_t>>> MvccLazyCursor::rowid() {
  using R = IOResult<std::optional<int64_t>>;
  if (null_flag_ || pos_.kind != PK::Loaded) return R::Done(std::nullopt);
  return R::Done(pos_.rowid);
}

void MvccLazyCursor::invalidate_record() { clear_record(); }

// ---- Seek ----

void MvccLazyCursor::start_seek(int64_t rowid, SeekOp op) {
  reset_sides();
  clear_record();
  null_flag_ = false;
  const bool forward = is_forward(op);
  const bool inclusive = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::LE;
  // The store side is not confined to the sought key even for an equality seek, so that a walk
  // that continues from the seek sees every following row.
  create_store_iter(forward, rowid, inclusive);
  seek_rowid_ = rowid;
  if (op.eq_only) advance_store_under(rowid);
  else advance_store();
  seek_op_ = op;
  seek_state_ = SeekState::SeekBtree;
}

Result<IOResult<SeekResult>> MvccLazyCursor::seek_steps(int64_t rowid, SeekOp op) {
  const bool forward = is_forward(op);
  const bool inclusive = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::LE;
  // An equality seek whose key the store shows a row for: that row wins over the B-tree's, which is
  // not placed at all. A B-tree row under the key is one the store hides, and finding the next row
  // the store does not hide may pass every row a transaction (or the commits since the last
  // checkpoint) rewrote; only a walk from here needs it, and the look-ahead is left unbuilt so that
  // a walk seeks past this row first.
  const bool store_answers = seek_state_ == SeekState::SeekBtree && op.eq_only &&
                             store_peek_.kind == PeekKind::HasKey && store_peek_.key == rowid;
  if (store_answers) {
    btree_peek_ = Peek{PeekKind::Exhausted, 0, nullptr};
    seek_state_ = SeekState::PickWinner;
  }
  // Whether the tree has a B-tree for the transaction, asked once per call.
  const bool allocated = seek_state_ == SeekState::PickWinner || is_btree_allocated();
  while (seek_state_ != SeekState::PickWinner) {
    if (!allocated) {
      btree_peek_ = Peek{PeekKind::Exhausted, 0, nullptr};
      seek_state_ = SeekState::PickWinner;
      break;
    }
    switch (seek_state_) {
      case SeekState::SeekBtree: {
        // The B-tree is always placed without the equality restriction, so that it stands where a
        // following step expects it; the equality answer comes from the merged winner.
        SeekOp bop = op;
        bop.eq_only = false;
        SeekResult r = TRY_IO(btree_->seek(SeekKey::TableRowId(rowid), bop));
        if (r == SeekResult::Found) {
          seek_state_ = SeekState::CheckRow;
        } else if (r == SeekResult::TryAdvance) {
          bt_step_ = BtStep::Step;
          seek_state_ = SeekState::AdvanceBtree;
        } else {
          // No row at or past the key: the B-tree lacks it (told only by an inclusive seek).
          if (inclusive) btree_seen_ = std::pair{rowid, false};
          btree_peek_ = Peek{PeekKind::Exhausted, 0, nullptr};
          seek_state_ = SeekState::PickWinner;
        }
        break;
      }
      case SeekState::AdvanceBtree:
        TRY_IO(advance_btree(forward, false));
        seek_state_ = SeekState::PickWinner;
        break;
      case SeekState::CheckRow: {
        auto key = TRY_IO(btree_key());
        // The first row at or past the key: the B-tree holds the key exactly when it is that row.
        if (inclusive && key) btree_seen_ = std::pair{rowid, *key == rowid};
        if (!key) {
          btree_peek_ = Peek{PeekKind::Exhausted, 0, nullptr};
          seek_state_ = SeekState::PickWinner;
        } else if (btree_row_valid(*key)) {
          btree_peek_ = Peek{PeekKind::HasKey, *key, nullptr};
          seek_state_ = SeekState::PickWinner;
        } else {
          bt_step_ = BtStep::Step;
          seek_state_ = SeekState::AdvanceBtree;
        }
        break;
      }
      case SeekState::PickWinner: break;
    }
  }
  refresh(forward);
  clear_record();
  op_ = Op::None;
  if (store_answers) dir_ = Dir::None;
  if (pos_.kind != PK::Loaded) return IOResult<SeekResult>::Done(SeekResult::NotFound);
  if (op.eq_only && pos_.rowid != rowid) return IOResult<SeekResult>::Done(SeekResult::NotFound);
  return IOResult<SeekResult>::Done(SeekResult::Found);
}

Result<IOResult<SeekResult>> MvccLazyCursor::seek(SeekKey key, SeekOp op) {
  VANTU_ASSERT(key.kind == SeekKey::Kind::TableRowId, "SeekKey::IndexKey requires Index cursor type");
  if (op_ == Op::None) {
    if (op.eq_only && pos_.kind == PK::Loaded && pos_.rowid == key.rowid) {
      // Already on the sought row: answered without moving.
      auto row = TRY(store_->read(tx_id_, RowID{table_id_, key.rowid}));
      if (row || (pos_.in_btree && btree_row_valid(key.rowid))) {
        null_flag_ = false;
        return IOResult<SeekResult>::Done(SeekResult::Found);
      }
    }
    start_seek(key.rowid, op);
    op_ = Op::Seek;
  }
  VANTU_ASSERT(op_ == Op::Seek, "Invalid state in seek: {}", int(op_));
  return seek_steps(key.rowid, op);
}

Result<IOResult<void>> MvccLazyCursor::seek_to_last() {
  TRY_IO(seek(SeekKey::TableRowId(kMaxRowid), SeekOp::LE(false)));
  return IOResult<void>::Done();
}

Result<IOResult<void>> MvccLazyCursor::seek_end() {
  if (!is_btree_allocated()) return IOResult<void>::Done();
  return btree_->seek_end();
}

// ---- Existence ----

Result<IOResult<bool>> MvccLazyCursor::exists(const Value& key) {
  VANTU_ASSERT(key.is_integer(), "internal error: entered unreachable code: btree tables are indexed by integers!");
  const int64_t rowid = key.as_integer();
  if (op_ == Op::None) {
    clear_record();
    auto row = TRY(store_->read(tx_id_, RowID{table_id_, rowid}));
    if (row) {
      reset_sides();
      store_peek_ = Peek{PeekKind::HasKey, rowid, nullptr};
      pos_ = Position{PK::Loaded, rowid, false, nullptr};
      dir_ = Dir::None;
      return IOResult<bool>::Done(true);
    }
    if (!is_btree_allocated() || !btree_row_valid(rowid)) return IOResult<bool>::Done(false);
    op_ = Op::Exists;
  }
  VANTU_ASSERT(op_ == Op::Exists, "Invalid state {}", int(op_));
  VANTU_ASSERT(is_btree_allocated(), "BTree should be allocated when we are in ExistsBtree state");
  bool found = TRY_IO(btree_->exists(key));
  op_ = Op::None;
  if (!found || !btree_row_valid(rowid)) return IOResult<bool>::Done(false);
  reset_sides();
  btree_peek_ = Peek{PeekKind::HasKey, rowid, nullptr};
  pos_ = Position{PK::Loaded, rowid, true, nullptr};
  dir_ = Dir::None;
  return IOResult<bool>::Done(true);
}

std::optional<bool> MvccLazyCursor::btree_holds_known(int64_t rowid) const {
  if (pos_.kind == PK::Loaded && pos_.in_btree && pos_.rowid == rowid) return true;
  if (btree_seen_ && btree_seen_->first == rowid) return btree_seen_->second;
  return std::nullopt;
}

Result<IOResult<bool>> MvccLazyCursor::btree_holds(int64_t rowid) {
  if (!is_btree_allocated()) return IOResult<bool>::Done(false);
  if (auto known = btree_holds_known(rowid)) return IOResult<bool>::Done(*known);
  return probe_holds(rowid);
}

Result<IOResult<bool>> MvccLazyCursor::probe_holds(int64_t rowid) {
  if (!is_btree_allocated()) return IOResult<bool>::Done(false);
  if (!probe_) probe_ = std::make_unique<BTreeCursor>(btree_->get_pager(), btree_->root_page());
  return probe_->exists(Value::integer(rowid));
}

// ---- Writes ----

Result<IOResult<void>> MvccLazyCursor::insert(const BTreeKey& key) {
  VANTU_ASSERT(key.kind == BTreeKey::Kind::TableRowId, "BTreeKey::IndexKey requires Index cursor type");
  if (key.record == nullptr) return make_error(NerthError::InternalError("TableRowId should have a record"));
  const int64_t rowid = key.rowid;
  if (op_ != Op::Insert) {
    VANTU_ASSERT(op_ == Op::None, "Invalid state {}", int(op_));
    op_ = Op::Insert;
  }
  // Whether the file's B-tree holds this rowid decides whether the new version stands for a B-tree
  // row; where the cursor happens to stand does not.
  auto held = btree_holds(rowid);
  if (!held) {
    op_ = Op::None;
    return make_error(std::move(held).error());
  }
  if (held->is_io()) return std::move(*held).take_io();
  const bool resident = held->value();
  op_ = Op::None;

  const bool replacing_here = pos_.kind == PK::Loaded && pos_.in_btree && pos_.rowid == rowid;
  const bool same_row = pos_.kind == PK::Loaded && pos_.rowid == rowid;
  RowID id{table_id_, rowid};
  auto payload = key.record->get_payload();
  auto fail = [&](NerthError e) -> Result<IOResult<void>> {
    pos_ = Position{};
    dir_ = Dir::None;
    return make_error(std::move(e));
  };
  std::vector<uint8_t> bytes;
  try {
    bytes.assign(payload.begin(), payload.end());
  } catch (const std::bad_alloc&) {
    return fail(NerthError::OutOfMemory());
  }
  Row row = Row::new_table_row(id, std::move(bytes), key.record->column_count());
  // A row the transaction sees has its visible version ended and replaced.
  auto w = store_->write_row(tx_id_, std::move(row), resident);
  if (!w) return fail(std::move(w).error());
  pos_ = Position{PK::Loaded, rowid, replacing_here, nullptr};
  // A walk continues from here only when the cursor stood on this row before.
  if (!same_row) dir_ = Dir::None;
  clear_record();
  return IOResult<void>::Done();
}

Result<IOResult<void>> MvccLazyCursor::delete_() {
  VANTU_ASSERT(pos_.kind == PK::Loaded, "Cannot delete: no current row");
  const RowID id{table_id_, pos_.rowid};
  if (op_ != Op::Delete) {
    VANTU_ASSERT(op_ == Op::None, "Invalid state {}", int(op_));
    bool ended = TRY(store_->delete_row(tx_id_, id));
    if (ended) {
      clear_record();
      return IOResult<void>::Done();
    }
    // Nothing in the store to end: the row is shown from the B-tree, if the B-tree holds it and the
    // store does not hide it yet, and a tombstone hides it.
    if (!btree_row_valid(pos_.rowid)) {
      clear_record();
      return IOResult<void>::Done();
    }
    op_ = Op::Delete;
  }
  // The tombstone carries the B-tree's record of the row: the cursor's own B-tree side stands on it
  // when the position came from there, else the probe finds it.
  BTreeCursor* holder = btree_.get();
  if (!pos_.in_btree) {
    auto held = probe_holds(pos_.rowid);
    if (!held) {
      op_ = Op::None;
      return make_error(std::move(held).error());
    }
    if (held->is_io()) return std::move(*held).take_io();
    if (!held->value()) {
      op_ = Op::None;
      clear_record();
      return IOResult<void>::Done();
    }
    holder = probe_.get();
  }
  auto rec = holder->record();
  if (!rec) {
    op_ = Op::None;
    return make_error(std::move(rec).error());
  }
  if (rec->is_io()) return std::move(*rec).take_io();
  op_ = Op::None;
  const ImmutableRecord* r = rec->value();
  if (r == nullptr)
    return make_error(NerthError::Corrupt("Btree cursor should have a record when deleting a row that only exists in the btree"));
  auto payload = r->get_payload();
  Row row = Row::new_table_row(id, std::vector<uint8_t>(payload.begin(), payload.end()), r->column_count());
  TRY(store_->insert_tombstone(tx_id_, id, std::move(row)));
  clear_record();
  return IOResult<void>::Done();
}

// ---- Rowid allocation ----

Result<IOResult<MvccLazyCursor::NewRowid>> MvccLazyCursor::start_new_rowid() {
  auto alloc = store_->get_rowid_allocator(table_id_);
  if (!creating_new_rowid_) {
    if (!alloc->lock.try_write()) return IOResult<NewRowid>::IO(Completion());
    creating_new_rowid_ = true;
  }
  if (!alloc->is_initialized()) return IOResult<NewRowid>::Done(NewRowid{NewRowid::Kind::Uninitialized, 0, std::nullopt});
  auto n = alloc->get_next_rowid();
  if (!n) return IOResult<NewRowid>::Done(NewRowid{NewRowid::Kind::NoRowidLeft, 0, std::nullopt});
  return IOResult<NewRowid>::Done(NewRowid{NewRowid::Kind::Rowid, n->first, n->second});
}

void MvccLazyCursor::initialize_max_rowid(std::optional<int64_t> max_rowid) {
  VANTU_ASSERT(creating_new_rowid_, "cursor didn't start creating new rowid");
  store_->get_rowid_allocator(table_id_)->initialize(max_rowid);
}

void MvccLazyCursor::end_new_rowid() {
  if (!creating_new_rowid_) return;
  store_->get_rowid_allocator(table_id_)->lock.unlock();
  creating_new_rowid_ = false;
}

}  // namespace vantu::core::mvcc
