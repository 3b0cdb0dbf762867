// The MVCC index cursor: the merge of store entries and B-tree entries, navigation, seeks by whole
// keys and prefixes, reads and writes.
#include "engine/mvcc/index_cursor.hpp"

#include <limits>

#include "engine/assert.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core::mvcc {

using storage::btree::BTreeCursor;
using storage::btree::BTreeKey;
using PK = MvccIndexCursor::PositionKind;
using PeekKind = MvccIndexCursor::Peek::Kind;

namespace {
bool index_cursor_is_forward(SeekOp op) { return op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT; }

std::strong_ordering order(const SortableIndexKey& a, const SortableIndexKey& b) {
  // Both keys were checked when they were made, so they always compare.
  return index_key_order(a, b);
}
}  // namespace

// ---- Construction ----

MvccIndexCursor::MvccIndexCursor(std::shared_ptr<MvStore> store, uint64_t tx_id, SharedTx tx, MVTableId index_id,
                                 std::unique_ptr<BTreeCursor> btree)
    : store_(std::move(store)), tx_id_(tx_id), tx_(std::move(tx)), index_id_(index_id), btree_(std::move(btree)) {
  info_ = btree_->get_index_info();
}

Result<std::unique_ptr<MvccIndexCursor>> MvccIndexCursor::open(std::shared_ptr<MvStore> store, uint64_t tx_id,
                                                               int64_t root_page, std::unique_ptr<BTreeCursor> btree) {
  VANTU_ASSERT(btree != nullptr, "BTreeCursor expected for mvcc cursor");
  VANTU_ASSERT(btree->get_index_info() != nullptr, "get_index_info called on table cursor");
  SharedTx tx = store->get_tx(tx_id);
  uint64_t snapshot = tx ? tx->begin_ts : std::numeric_limits<uint64_t>::max();
  auto index = store->try_get_table_id_from_root_page_at(root_page, snapshot);
  if (!index) {
    if (store->experimental_mvcc_passive_checkpoint) return make_error(NerthError::SchemaUpdated());
    VANTU_PANIC("Positive root page is not mapped to a table id: {}", root_page);
  }
  return std::unique_ptr<MvccIndexCursor>(new MvccIndexCursor(std::move(store), tx_id, std::move(tx), *index, std::move(btree)));
}

std::unique_ptr<MvccIndexCursor> MvccIndexCursor::open_index_id(std::shared_ptr<MvStore> store, uint64_t tx_id,
                                                                MVTableId index_id, std::unique_ptr<BTreeCursor> btree) {
  VANTU_ASSERT(btree != nullptr, "BTreeCursor expected for mvcc cursor");
  VANTU_ASSERT(btree->get_index_info() != nullptr, "get_index_info called on table cursor");
  SharedTx tx = store->get_tx(tx_id);
  return std::unique_ptr<MvccIndexCursor>(new MvccIndexCursor(std::move(store), tx_id, std::move(tx), index_id, std::move(btree)));
}

const SharedTx& MvccIndexCursor::tx() const {
  if (!tx_) tx_ = store_->get_tx(tx_id_);
  VANTU_ASSERT(tx_ != nullptr, "transaction should exist in txs map");
  return tx_;
}

bool MvccIndexCursor::is_btree_allocated() const {
  if (!tx_) tx_ = store_->get_tx(tx_id_);
  return store_->btree_allocated_for(index_id_, tx_.get());
}

Result<SharedIndexKey> MvccIndexCursor::make_key(std::span<const uint8_t> payload, bool from_file) const {
  auto bad = [&](const char* what) {
    return from_file ? NerthError::Corrupt(fmt::format("index entry {}", what))
                     : NerthError::InternalError(fmt::format("index key {}", what));
  };
  auto it = ValueIterator::new_(payload);
  if (!it) return make_error(bad("has an unreadable header"));
  size_t n = 0;
  for (;;) {
    auto v = it->next();
    if (!v) return make_error(bad("has an unreadable column"));
    if (!*v) break;
    n++;
  }
  if (n < info_->num_cols) return make_error(bad("has fewer columns than its index"));
  try {
    ImmutableRecord rec;
    TRY(rec.start_serialization(payload));
    return std::make_shared<const SortableIndexKey>(SortableIndexKey{std::move(rec), info_});
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
}

// ---- The two sides ----

void MvccIndexCursor::reset_sides() {
  btree_lacks_seek_key_ = false;
  seek_first_entry_.reset();
  noting_first_ = false;
  deferred_.reset();
  iter_.reset();
  iter_map_.reset();
  store_peek_ = Peek{};
  btree_peek_ = Peek{};
  bt_step_ = BtStep::Idle;
}

Result<void> MvccIndexCursor::create_store_iter(bool forward, const SortableIndexKey* from, bool inclusive) {
  using namespace skiplist;
  iter_.reset();
  iter_map_ = store_->get_or_create_index_map(index_id_);
  if (!iter_map_) return make_error(NerthError::OutOfMemory());
  if (!from) {
    iter_.emplace(iter_map_->range(unbounded<SortableIndexKey>(), unbounded<SortableIndexKey>()));
  } else {
    auto b = inclusive ? included(*from) : excluded(*from);
    if (forward) iter_.emplace(iter_map_->range(std::move(b), unbounded<SortableIndexKey>()));
    else iter_.emplace(iter_map_->range(unbounded<SortableIndexKey>(), std::move(b)));
  }
  dir_ = forward ? Dir::Forward : Dir::Backward;
  return {};
}

void MvccIndexCursor::advance_store() {
  VANTU_ASSERT(iter_.has_value(), "mv_store_iterator must be initialized when calling get_row_id_for_index_in_direction");
  const SharedTx& t = tx();
  const bool forward = dir_ != Dir::Backward;
  for (;;) {
    std::optional<IndexMap::Entry> e = std::move(deferred_);
    deferred_.reset();
    if (!e) e = forward ? iter_->next() : iter_->next_back();
    if (noting_first_) {
      seek_first_entry_ = e ? e->key() : nullptr;
      noting_first_ = false;
    }
    if (!e) {
      store_peek_ = Peek{PeekKind::Exhausted, nullptr};
      return;
    }
    if (store_->find_last_visible_version(*t, *e->value())) {
      store_peek_ = Peek{PeekKind::HasKey, e->key()};
      return;
    }
  }
}

void MvccIndexCursor::advance_store_under(const SortableIndexKey& key) {
  VANTU_ASSERT(iter_.has_value() && !deferred_, "an equality walk starts on a fresh iterator");
  const SharedTx& t = tx();
  const bool forward = dir_ != Dir::Backward;
  for (;;) {
    auto e = forward ? iter_->next() : iter_->next_back();
    if (noting_first_) {
      seek_first_entry_ = e ? e->key() : nullptr;
      noting_first_ = false;
    }
    if (!e) {
      store_peek_ = Peek{PeekKind::Exhausted, nullptr};
      return;
    }
    if (order(*e->key(), key) != 0) {
      store_peek_ = Peek{PeekKind::Deferred, nullptr};
      deferred_ = std::move(e);
      return;
    }
    if (store_->find_last_visible_version(*t, *e->value())) {
      store_peek_ = Peek{PeekKind::HasKey, e->key()};
      return;
    }
  }
}

Result<IOResult<SharedIndexKey>> MvccIndexCursor::btree_key() {
  using R = IOResult<SharedIndexKey>;
  if (!btree_->has_record()) return R::Done(nullptr);
  const ImmutableRecord* rec = TRY_IO(btree_->record());
  if (rec == nullptr) return R::Done(nullptr);
  return R::Done(TRY(make_key(rec->get_payload(), true)));
}

bool MvccIndexCursor::btree_entry_valid(const SortableIndexKey& key) {
  return store_->query_btree_index_entry_is_valid(index_id_, key, *tx());
}

Result<IOResult<void>> MvccIndexCursor::advance_btree(bool forward, bool rewind_if_unread) {
  for (;;) {
    switch (bt_step_) {
      case BtStep::Idle:
        if (!is_btree_allocated()) {
          btree_peek_ = Peek{PeekKind::Exhausted, nullptr};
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
          btree_peek_ = Peek{PeekKind::Exhausted, nullptr};
          bt_step_ = BtStep::Idle;
          return IOResult<void>::Done();
        }
        bt_step_ = BtStep::CheckStepped;
        break;
      case BtStep::CheckPlaced:
      case BtStep::CheckStepped: {
        SharedIndexKey key = TRY_IO(btree_key());
        if (!key) {
          btree_peek_ = Peek{PeekKind::Exhausted, nullptr};
          bt_step_ = BtStep::Idle;
          return IOResult<void>::Done();
        }
        if (btree_entry_valid(*key)) {
          btree_peek_ = Peek{PeekKind::HasKey, std::move(key)};
          bt_step_ = BtStep::Idle;
          return IOResult<void>::Done();
        }
        bt_step_ = BtStep::Step;
        break;
      }
    }
  }
}

void MvccIndexCursor::refresh(bool forward) {
  if (store_peek_.kind == PeekKind::Deferred) {
    // Every entry the store may still show lies past the sought key, so a B-tree entry under the key
    // comes first; any other choice needs the store's entry.
    if (btree_peek_.kind == PeekKind::HasKey && order(*btree_peek_.key, *seek_key_) == 0) {
      pos_ = Position{PK::Loaded, btree_peek_.key, true};
      return;
    }
    advance_store();
  }
  const bool s = store_peek_.kind == PeekKind::HasKey;
  const bool b = btree_peek_.kind == PeekKind::HasKey;
  if (!s && !b) {
    pos_ = Position{forward ? PK::End : PK::BeforeFirst, nullptr, false};
    return;
  }
  bool take_store = s;
  if (s && b) {
    auto c = order(*store_peek_.key, *btree_peek_.key);
    take_store = forward ? c <= 0 : c >= 0;
  }
  if (take_store) pos_ = Position{PK::Loaded, store_peek_.key, false};
  else pos_ = Position{PK::Loaded, btree_peek_.key, true};
}

// ---- Navigation ----

Result<IOResult<void>> MvccIndexCursor::position_at_end(bool forward) {
  TRY_IO(advance_btree(forward, true));
  pos_ = Position{forward ? PK::BeforeFirst : PK::End, nullptr, false};
  auto made = create_store_iter(forward, nullptr, true);
  if (!made) {
    op_ = Op::None;
    return make_error(std::move(made).error());
  }
  advance_store();
  refresh(forward);
  op_ = Op::None;
  return IOResult<void>::Done();
}

Result<IOResult<void>> MvccIndexCursor::rewind() {
  null_flag_ = false;
  if (op_ != Op::Rewind) {
    VANTU_ASSERT(op_ == Op::None, "invalid rewind state | state={}", int(op_));
    reset_sides();
    op_ = Op::Rewind;
  }
  return position_at_end(true);
}

Result<IOResult<void>> MvccIndexCursor::last() {
  null_flag_ = false;
  if (op_ != Op::Last) {
    VANTU_ASSERT(op_ == Op::None, "invalid last state | state={}", int(op_));
    reset_sides();
    op_ = Op::Last;
  }
  return position_at_end(false);
}

Result<IOResult<void>> MvccIndexCursor::step(bool forward) {
  const Op mine = forward ? Op::Next : Op::Prev;
  const Dir want = forward ? Dir::Forward : Dir::Backward;
  if (op_ != Op::None && op_ != mine) {
    // A different operation stopped half way: its state is dropped and the position recomputed.
    op_ = Op::None;
    bt_step_ = BtStep::Idle;
    refresh(forward);
    return IOResult<void>::Done();
  }
  if (op_ == Op::None) {
    const bool unread = store_peek_.kind == PeekKind::NotPeeked && btree_peek_.kind == PeekKind::NotPeeked;
    if (pos_.kind == (forward ? PK::BeforeFirst : PK::End) && unread) {
      reset_sides();
      step_state_ = StepState::Advance0;
    } else if (pos_.kind == PK::Loaded && dir_ != want) {
      // The look-ahead runs the other way (or was never built): seek past the current entry.
      TRY(start_seek(pos_.key->key, forward ? SeekOp::GT() : SeekOp::LT()));
      step_state_ = StepState::Reseek;
    } else {
      step_state_ = StepState::CheckNeedsAdvance;
    }
    op_ = mine;
  }
  switch (step_state_) {
    case StepState::Advance0:
      // Nothing read yet: the walk starts at the near end, as rewind() or last() would.
      TRY_IO(position_at_end(forward));
      return IOResult<void>::Done();
    case StepState::Reseek: {
      auto r = seek_steps();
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
  op_ = Op::None;
  return IOResult<void>::Done();
}

Result<IOResult<void>> MvccIndexCursor::next() { return step(true); }
Result<IOResult<void>> MvccIndexCursor::prev() { return step(false); }

Result<IOResult<uint64_t>> MvccIndexCursor::count() {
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

Result<IOResult<const ImmutableRecord*>> MvccIndexCursor::record() {
  using R = IOResult<const ImmutableRecord*>;
  if (null_flag_ || pos_.kind != PK::Loaded) return R::Done(nullptr);
  if (!pos_.in_btree) {
    // An entry the transaction has deleted since the cursor reached it has no record.
    SharedTx t = store_->get_tx(tx_id_);
    if (!t) return make_error(NerthError::NoSuchTransactionID(std::to_string(tx_id_)));
    VANTU_ASSERT(t->state.load().kind == TransactionState::Kind::Active, "tx.state == TransactionState :: Active");
    if (!TRY(store_->read_index_entry(tx_id_, index_id_, *pos_.key))) return R::Done(nullptr);
  }
  return R::Done(&pos_.key->key);
}

Result<IOResult<std::optional<int64_t>>> MvccIndexCursor::rowid() {
  using R = IOResult<std::optional<int64_t>>;
  if (null_flag_ || pos_.kind != PK::Loaded) return R::Done(std::nullopt);
  if (!info_->has_rowid) return make_error(NerthError::ParseError("Indexes without rowid are not supported in MVCC"));
  const ImmutableRecord& rec = pos_.key->key;
  const size_t n = rec.column_count();
  auto v = n ? rec.get_value_opt(n - 1) : std::nullopt;
  if (!v || !v->is_integer()) return make_error(NerthError::ParseError("Failed to parse rowid from index record"));
  return R::Done(v->as_integer());
}

// ---- Seek ----

Result<void> MvccIndexCursor::start_seek(ImmutableRecord key, SeekOp op) {
  reset_sides();
  null_flag_ = false;
  // The seek key compares over its own columns only, so that it stands for every entry it prefixes.
  const size_t n = std::min(key.column_count(), info_->num_cols);
  if (prefix_infos_.size() <= n) prefix_infos_.resize(n + 1);
  if (!prefix_infos_[n]) {
    auto meta = std::make_shared<IndexInfo>(*info_);
    meta->num_cols = n;
    prefix_infos_[n] = std::move(meta);
  }
  seek_key_.emplace(SortableIndexKey{std::move(key), prefix_infos_[n]});
  seek_op_ = op;
  seek_state_ = SeekState::SeekBtree;
  const bool inclusive = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::LE;
  // The store side is not confined to the sought prefix even for an equality seek, so that a walk
  // that continues from the seek sees every following entry.
  TRY(create_store_iter(index_cursor_is_forward(op), &*seek_key_, inclusive));
  noting_first_ = true;
  if (op.eq_only) advance_store_under(*seek_key_);
  else advance_store();
  return {};
}

Result<IOResult<SeekResult>> MvccIndexCursor::seek_steps() {
  const SeekOp op = seek_op_;
  const bool forward = index_cursor_is_forward(op);
  // Whether the tree has a B-tree for the transaction, asked once per call.
  const bool allocated = seek_state_ == SeekState::PickWinner || is_btree_allocated();
  while (seek_state_ != SeekState::PickWinner) {
    if (!allocated) {
      btree_peek_ = Peek{PeekKind::Exhausted, nullptr};
      seek_state_ = SeekState::PickWinner;
      break;
    }
    switch (seek_state_) {
      case SeekState::SeekBtree: {
        // The B-tree is placed without the equality restriction, so that it stands where a following
        // step expects it; the equality answer comes from the merged winner.
        SeekOp bop = op;
        bop.eq_only = false;
        SeekResult r = TRY_IO(btree_->seek(SeekKey::IndexKey(seek_key_->key), bop));
        if (r == SeekResult::Found) {
          seek_state_ = SeekState::CheckRow;
        } else if (r == SeekResult::TryAdvance) {
          bt_step_ = BtStep::Step;
          seek_state_ = SeekState::AdvanceBtree;
        } else {
          // Nothing at or past the key: no entry under it (told only by an equality seek, which is
          // inclusive).
          btree_lacks_seek_key_ = op.eq_only;
          btree_peek_ = Peek{PeekKind::Exhausted, nullptr};
          seek_state_ = SeekState::PickWinner;
        }
        break;
      }
      case SeekState::AdvanceBtree:
        TRY_IO(advance_btree(forward, false));
        seek_state_ = SeekState::PickWinner;
        break;
      case SeekState::CheckRow: {
        SharedIndexKey key = TRY_IO(btree_key());
        // The first entry at or past the key: when it is not under the key, none is.
        if (op.eq_only) btree_lacks_seek_key_ = !key || order(*key, *seek_key_) != 0;
        if (!key) {
          btree_peek_ = Peek{PeekKind::Exhausted, nullptr};
          seek_state_ = SeekState::PickWinner;
        } else if (store_holds_nothing_up_to(*key, forward) || btree_entry_valid(*key)) {
          btree_peek_ = Peek{PeekKind::HasKey, std::move(key)};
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
  op_ = Op::None;
  if (pos_.kind != PK::Loaded) return IOResult<SeekResult>::Done(SeekResult::NotFound);
  if (op.eq_only) {
    const bool eq = TRY(seek_key_->matches_prefix(*pos_.key, seek_key_->metadata->num_cols));
    if (!eq) return IOResult<SeekResult>::Done(SeekResult::NotFound);
  }
  return IOResult<SeekResult>::Done(SeekResult::Found);
}

// The store's first entry from the seek's key on in its direction (visible or not) lies past `key`,
// or there is none: the store holds no versions of `key`, and nothing hides the B-tree's entry. (An
// entry written after the seek began is of a transaction this one cannot see.)
bool MvccIndexCursor::store_holds_nothing_up_to(const SortableIndexKey& key, bool forward) const {
  if (!seek_first_entry_) return false;
  if (!*seek_first_entry_) return true;
  const auto o = index_key_order(key, **seek_first_entry_);
  return forward ? o < 0 : o > 0;
}

Result<bool> MvccIndexCursor::stands_on(const ImmutableRecord& key) {
  // Only a key of every column names one entry; a shorter one may also match entries before this.
  if (pos_.kind != PK::Loaded || key.column_count() < info_->num_cols) return false;
  SortableIndexKey k{key, info_};
  auto c = k.compare(*pos_.key);
  if (!c) return make_error(std::move(c).error());
  if (*c != 0) return false;
  if (pos_.in_btree) return btree_entry_valid(*pos_.key);
  return store_->read_index_entry(tx_id_, index_id_, *pos_.key);
}

Result<IOResult<SeekResult>> MvccIndexCursor::seek(SeekKey key, SeekOp op) {
  VANTU_ASSERT(key.kind == SeekKey::Kind::IndexKey && key.record != nullptr, "Index cursor requires an IndexKey");
  if (op_ == Op::None && op.eq_only && TRY(stands_on(*key.record))) {
    // Already on the sought entry: answered without moving.
    null_flag_ = false;
    return IOResult<SeekResult>::Done(SeekResult::Found);
  }
  if (op_ == Op::None) {
    ImmutableRecord rec;
    TRY(rec.start_serialization(key.record->get_payload()));
    TRY(start_seek(std::move(rec), op));
    op_ = Op::Seek;
  }
  VANTU_ASSERT(op_ == Op::Seek, "Invalid state in seek: {}", int(op_));
  return seek_steps();
}

Result<IOResult<SeekResult>> MvccIndexCursor::seek_unpacked(std::span<const ValueRef> key, SeekOp op) {
  if (op_ == Op::None) {
    ImmutableRecord rec = TRY(ImmutableRecord::from_values(key));
    TRY(start_seek(std::move(rec), op));
    op_ = Op::Seek;
  }
  VANTU_ASSERT(op_ == Op::Seek, "Invalid state in seek: {}", int(op_));
  return seek_steps();
}

Result<IOResult<void>> MvccIndexCursor::seek_end() {
  if (!is_btree_allocated()) return IOResult<void>::Done();
  return btree_->seek_end();
}

// ---- Writes ----

std::optional<bool> MvccIndexCursor::btree_holds_known(const SortableIndexKey& key) const {
  if (pos_.kind == PK::Loaded && pos_.in_btree && order(*pos_.key, key) == 0) return true;
  if (btree_lacks_seek_key_ && order(key, *seek_key_) == 0) return false;
  return std::nullopt;
}

Result<IOResult<bool>> MvccIndexCursor::btree_holds(const SortableIndexKey& key) {
  using R = IOResult<bool>;
  for (;;) {
    switch (probe_state_) {
      case ProbeState::Seek: {
        if (!is_btree_allocated()) return R::Done(false);
        if (auto known = btree_holds_known(key)) return R::Done(*known);
        if (!probe_) probe_ = std::make_unique<BTreeCursor>(btree_->get_pager(), btree_->root_page(), info_);
        // An equal entry may sit in an interior cell, where the seek leaves the probe just before it.
        SeekResult r = TRY_IO(probe_->seek(SeekKey::IndexKey(key.key), SeekOp::GE(false)));
        if (r == SeekResult::NotFound) return R::Done(false);
        probe_state_ = r == SeekResult::TryAdvance ? ProbeState::Advance : ProbeState::Read;
        break;
      }
      case ProbeState::Advance:
        TRY_IO(probe_->next());
        probe_state_ = ProbeState::Read;
        break;
      case ProbeState::Read: {
        if (!probe_->has_record()) {
          probe_state_ = ProbeState::Seek;
          return R::Done(false);
        }
        const ImmutableRecord* rec = TRY_IO(probe_->record());
        probe_state_ = ProbeState::Seek;
        if (rec == nullptr) return R::Done(false);
        SharedIndexKey there = TRY(make_key(rec->get_payload(), true));
        return R::Done(order(*there, key) == 0);
      }
    }
  }
}

Result<IOResult<void>> MvccIndexCursor::insert(const BTreeKey& key) {
  if (key.kind != BTreeKey::Kind::IndexKey) return make_error(NerthError::InternalError("Index cursor requires an IndexKey"));
  VANTU_ASSERT(key.record != nullptr, "payload must be a blob");
  if (op_ != Op::Insert) {
    VANTU_ASSERT(op_ == Op::None, "Invalid state {}", int(op_));
    pending_key_ = TRY(make_key(key.record->get_payload(), false));
    op_ = Op::Insert;
  }
  // Whether the file's B-tree holds this entry decides whether the new version stands for a B-tree
  // entry; where the cursor happens to stand does not.
  auto held = btree_holds(*pending_key_);
  if (!held) {
    op_ = Op::None;
    probe_state_ = ProbeState::Seek;
    pending_key_.reset();
    return make_error(std::move(held).error());
  }
  if (held->is_io()) return std::move(*held).take_io();
  const bool resident = held->value();
  op_ = Op::None;
  SharedIndexKey k = std::move(pending_key_);
  pending_key_.reset();

  const bool same_entry = pos_.kind == PK::Loaded && order(*pos_.key, *k) == 0;
  const bool replacing_here = same_entry && pos_.in_btree;
  auto fail = [&](NerthError e) -> Result<IOResult<void>> {
    pos_ = Position{};
    dir_ = Dir::None;
    return make_error(std::move(e));
  };
  // The same entry again has its visible version ended and replaced.
  auto w = store_->write_index_entry(tx_id_, index_id_, k, resident);
  if (!w) return fail(std::move(w).error());
  pos_ = Position{PK::Loaded, std::move(k), replacing_here};
  // A walk continues from here only when the cursor stood on this entry before.
  if (!same_entry) dir_ = Dir::None;
  return IOResult<void>::Done();
}

Result<IOResult<void>> MvccIndexCursor::delete_() {
  VANTU_ASSERT(pos_.kind == PK::Loaded, "Cannot delete: no current row");
  const SharedIndexKey k = pos_.key;
  if (op_ != Op::Delete) {
    VANTU_ASSERT(op_ == Op::None, "Invalid state {}", int(op_));
    if (TRY(store_->delete_index_entry(tx_id_, index_id_, *k))) return IOResult<void>::Done();
    // Nothing in the store to end: the entry is shown from the B-tree, if the B-tree holds it and the
    // store does not hide it yet, and a tombstone hides it.
    if (!btree_entry_valid(*k)) return IOResult<void>::Done();
    op_ = Op::Delete;
  }
  auto held = btree_holds(*k);
  if (!held) {
    op_ = Op::None;
    probe_state_ = ProbeState::Seek;
    return make_error(std::move(held).error());
  }
  if (held->is_io()) return std::move(*held).take_io();
  op_ = Op::None;
  if (!held->value()) return IOResult<void>::Done();
  TRY(store_->insert_index_tombstone(tx_id_, index_id_, k));
  return IOResult<void>::Done();
}

}  // namespace vantu::core::mvcc
