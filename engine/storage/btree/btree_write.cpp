// The B-tree cursor's write side: inserting an entry where a seek left the cursor (overwriting an
// equal entry in place when there is one), deleting the entry at the cursor (replacing an index
// entry on an interior page by its predecessor), asking peer cursors on the same tree to save their
// positions first, and putting the cursor back on its entry after a rebalance.
//
// Invariants:
//   1. Before the first change of a write, every other cursor registered on the same root has saved
//      its position as a key or been invalidated; a peer dropped while that round waited on I/O is
//      never called (the remaining list is checked against the pager's registry on every resume).
//   2. After insert the cursor stands on the entry written; after delete a following next() gives
//      the entry that followed the deleted one.
//   3. Damage read from a page (a cell index past the cell count, an unknown page type, a record
//      header that does not parse) is Corrupt; nothing read from the file is asserted.
//   4. A cursor dropped in the middle of a write empties the overflow-cell lists of the pages it
//      holds, so no cached page keeps cells that will never be placed.
// Ownership and threading: see btree.hpp.
#include <algorithm>
#include <cstring>

#include "engine/assert.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/btree/free_block.hpp"
#include "engine/storage/btree/ptrmap_refs.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core::storage::btree {

using sqlite3_ondisk::BTreeCell;
using sqlite3_ondisk::IndexInteriorCell;
using sqlite3_ondisk::IndexLeafCell;
using sqlite3_ondisk::PageType;
using sqlite3_ondisk::TableInteriorCell;
using sqlite3_ondisk::TableLeafCell;

namespace {

bool too_empty(size_t free_space, size_t usable_space) { return free_space * 3 > usable_space * 2; }

// The page's free space, read from what the cell operations kept beside its buffer when they kept
// it; measured otherwise. The checking builds always go through compute_free_space, which compares
// what was kept with a measurement.
[[gnu::always_inline]] inline Result<size_t> page_free_space(const pager::Page& page, size_t usable_space) {
#if !defined(__SANITIZE_ADDRESS__)
  if (const std::optional<size_t> known = page.get().buffer.known_free_space(usable_space)) return *known;
#endif
  return compute_free_space(page, usable_space);
}

void btree_write_put_be32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// A peer's write emptied the stack of a write that was waiting for I/O: the pages it was changing
// may have moved, so it cannot go on.
NerthError interrupted_write() {
  return NerthError::InternalError("the tree changed under an unfinished write of this cursor");
}

CursorContext context_for_key(const BTreeKey& key) {
  CursorContext ctx;
  if (key.kind == BTreeKey::Kind::TableRowId) {
    ctx.kind = CursorContext::Kind::TableRowId;
    ctx.rowid = key.rowid;
  } else {
    ctx.kind = CursorContext::Kind::IndexKeyRowId;
    ctx.record = *key.record;
  }
  ctx.seek_op = SeekOp::GE(true);
  return ctx;
}

// Replaces row cell `cell_idx` of `page`, located at `old` and holding its payload whole, by the
// cell of `record` under `rowid`, whose payload stays whole on the page too (so building it waits
// for nothing). `cell` is the cursor's reusable cell buffer.
Result<void> overwrite_local_row(Pager& pager, std::vector<uint8_t>& cell, const PageRef& page, size_t cell_idx,
                                 int64_t rowid, const ImmutableRecord& record, const CellRegion& old,
                                 size_t usable_space) {
  TRY(pager.add_dirty(page));
  return replace_local_table_cell(*page, cell_idx, old.start, old.len, rowid, record.get_payload(), cell,
                                  usable_space);
}

// Where leaf cell `idx` of `c` lies, when `payload` is that cell's payload as the cursor located it
// in place (whole on the page, so nothing of the cell spills): from the cell's pointer to the
// payload's end. Nothing when the payload does not lie right after a cell header starting there.
std::optional<CellRegion> located_leaf_cell(const pager::PageInner& c, size_t idx, std::span<const uint8_t> payload) {
  const std::span<const uint8_t> b = c.bytes();
  const uint8_t* base = b.data();
  const size_t ptr = c.offset() + 8 + 2 * idx;
  if (ptr + 2 > b.size()) return std::nullopt;
  const size_t start = size_t(base[ptr]) << 8 | base[ptr + 1];
  const uint8_t* at = payload.data();
  // A table leaf cell's header is two varints, an index leaf cell's one.
  if (start >= b.size() || at <= base + start || at - (base + start) > 18 ||
      payload.size() > size_t(base + b.size() - at))
    return std::nullopt;
  return CellRegion{start, std::max<size_t>(size_t(at - base) + payload.size() - start, 4), false};
}

}  // namespace

const char* write_step_name(WriteState::Step s) {
  switch (s) {
    case WriteState::Step::Start: return "Start";
    case WriteState::Step::Overwrite: return "Overwrite";
    case WriteState::Step::Insert: return "Insert";
    case WriteState::Step::Balancing: return "Balancing";
    case WriteState::Step::Finish: return "Finish";
  }
  return "?";
}

const char* delete_step_name(DeleteState::Step s) {
  switch (s) {
    case DeleteState::Step::Start: return "Start";
    case DeleteState::Step::DeterminePostBalancingSeekKey: return "DeterminePostBalancingSeekKey";
    case DeleteState::Step::LoadPage: return "LoadPage";
    case DeleteState::Step::FindCell: return "FindCell";
    case DeleteState::Step::ClearOverflowPages: return "ClearOverflowPages";
    case DeleteState::Step::InteriorNodeReplacement: return "InteriorNodeReplacement";
    case DeleteState::Step::CheckNeedsBalancing: return "CheckNeedsBalancing";
    case DeleteState::Step::PostInteriorNodeReplacement: return "PostInteriorNodeReplacement";
    case DeleteState::Step::Balancing: return "Balancing";
    case DeleteState::Step::RestoreContextAfterBalancing: return "RestoreContextAfterBalancing";
  }
  return "?";
}

// ---- Peers ----------------------------------------------------------------------------------------

Result<IOResult<void>> BTreeCursor::drive_pending_peer_save() {
  if (!pending_peer_save_) {
    if (!std::holds_alternative<std::monostate>(state_)) return IOResult<void>::Done();
    if (!has_peers_for_external_writes_) return IOResult<void>::Done();
    std::vector<CursorTrait*> peers = pager_->snapshot_peers_for_root(this);
    if (peers.empty()) return IOResult<void>::Done();
    pending_peer_save_ = PendingPeerSave{std::move(peers), 0};
  } else {
    // Resumed after waiting: a peer dropped meanwhile has left the registry and is skipped.
    const std::vector<CursorTrait*> live = pager_->snapshot_peers_for_root(this);
    auto& list = pending_peer_save_->peers;
    const auto gone = [&](CursorTrait* p) { return std::find(live.begin(), live.end(), p) == live.end(); };
    list.erase(std::remove_if(list.begin() + ptrdiff_t(pending_peer_save_->next), list.end(), gone), list.end());
  }
  PendingPeerSave& pending = *pending_peer_save_;
  while (pending.next < pending.peers.size()) {
    CursorTrait* peer = pending.peers[pending.next];
    const bool invalidate = TRY_IO(peer->try_save_position_for_external_balance());
    if (invalidate) peer->invalidate_btree_cache();
    pending.next += 1;
  }
  pending_peer_save_.reset();
  return IOResult<void>::Done();
}

void BTreeCursor::drop_unplaced_cells() {
  for (int32_t level = 0; level <= kBtreeMaxDepth; ++level)
    if (const PageRef& p = stack_.page_at(level)) p->overflow_cells.clear();
  if (auto* ws = std::get_if<WriteState>(&state_); ws && ws->page) ws->page->overflow_cells.clear();
  if (auto* ds = std::get_if<DeleteState>(&state_); ds && ds->page) ds->page->overflow_cells.clear();
  if (balance_state_.balance_info)
    for (auto& guard : balance_state_.balance_info->pages_to_balance)
      if (guard && guard->page()) guard->page()->overflow_cells.clear();
  if (balance_state_.context)
    for (auto& guard : balance_state_.context->pages_to_balance_new)
      if (guard && guard->page()) guard->page()->overflow_cells.clear();
}

void BTreeCursor::save_context_before_balance(CursorContext ctx) {
  VANTU_ASSERT(balance_state_.sub_state == BalanceSubState::Start,
               "no balancing operation should be in progress | sub_state={}",
               balance_sub_state_name(balance_state_.sub_state));
  context_ = std::move(ctx);
  valid_state_ = CursorValidState::RequireSeek;
  rightmost_leaf_.reset();
}

// ---- Insert ---------------------------------------------------------------------------------------

Result<IOResult<void>> BTreeCursor::insert(const BTreeKey& key) {
  // Peers are asked to save their positions only when some are registered or a round is under way.
  if (pending_peer_save_ || (has_peers_for_external_writes_ && std::holds_alternative<std::monostate>(state_)))
    TRY_IO(drive_pending_peer_save());
  VANTU_ASSERT(key.record != nullptr, "expected record present on insert");
  unmatched_rowid_at_.reset();
  unmatched_prefix_at_.reset();
  const ImmutableRecord& record = *key.record;
  // The cursor stands on the entry written, an index entry as much as a row.
  const auto stand_on_written_entry = [this] {
    count_ = 0;
    count_state_ = CountState::Start;
    has_record_ = true;
    invalidate_record();
    read_overflow_state_.reset();
  };
  if (std::holds_alternative<std::monostate>(state_)) {
    // The commonest overwrite (an UPDATE of the row an exact seek just found, its new payload and
    // the old one both whole on the page) is made at once, as the steps below would make it; only
    // a rebalance it calls for goes on through them.
    const bool positioned = !(context_ && valid_state_ != CursorValidState::Valid) && !stack_.empty();
    if (key.kind == BTreeKey::Kind::TableRowId && key.at_cursor && positioned) {
      const PageRef& page = stack_.page_at(stack_.current());
      const int32_t idx = stack_.current_cell_index();
      const size_t max_local = sqlite3_ondisk::payload_overflow_threshold_max(PageType::TableLeaf, usable_space_);
      if (page && page->is_loaded() && page->get().read_u8(0) == uint8_t(PageType::TableLeaf) && idx >= 0 &&
          idx < int32_t(page->get().cell_count()) && page->overflow_cells.empty() &&
          record.get_payload().size() <= max_local) {
        std::optional<CellRegion> located;
        if (loaded_ == Loaded::InPlace && valid_state_ == CursorValidState::Valid && has_record_ &&
            !read_overflow_state_ && payload_buffer_.get() == page->get().buffer.get()) [[likely]]
          located = located_leaf_cell(page->get(), size_t(idx), payload_);
        const CellRegion old = located ? *located : TRY(locate_cell(page->get(), size_t(idx), usable_space_));
        if (!old.overflows) {
          TRY(overwrite_local_row(*pager_, cell_buffer_, page, size_t(idx), key.rowid, record, old, usable_space_));
          has_record_ = true;
          bool needs_balance = !page->overflow_cells.empty();
          if (!needs_balance) needs_balance = too_empty(TRY(page_free_space(*page, usable_space_)), usable_space_);
          if (!needs_balance) {
            count_ = 0;
            count_state_ = CountState::Start;
            invalidate_record();
            read_overflow_state_.reset();
            return IOResult<void>::Done();
          }
          WriteState ws;
          ws.step = WriteState::Step::Balancing;
          state_ = std::move(ws);
          save_context_before_balance(context_for_key(key));
        }
      }
    }
    // The commonest new row (a row id the seek left the cursor before, not at, its payload whole on
    // a leaf whose gap takes the cell) is written at once, as the steps below would write it.
    if (std::holds_alternative<std::monostate>(state_) && key.kind == BTreeKey::Kind::TableRowId && positioned) {
      const PageRef& page = stack_.page_at(stack_.current());
      const int32_t idx = stack_.current_cell_index();
      if (page && page->is_loaded() && idx >= 0 &&
          gap_takes_local_table_cell(*page, size_t(idx), key.rowid, record.get_payload().size(), usable_space_) &&
          (size_t(idx) == page->get().cell_count() ||
           (!key.at_cursor && TRY(page->get().cell_table_leaf_read_rowid(size_t(idx))) != key.rowid))) {
        TRY(pager_->add_dirty(page));
        insert_local_table_cell(*page, size_t(idx), key.rowid, record.get_payload(), usable_space_);
        unmatched_key_at_.reset();
        stand_on_written_entry();
        return IOResult<void>::Done();
      }
    }
    // The commonest new index entry (a key the exact seek just found no equal of, the cursor still
    // where that seek left it on a leaf, its payload whole on the page) is built and placed at
    // once, as the steps below would build and place it; a page it overfills goes on to their
    // rebalance.
    if (std::holds_alternative<std::monostate>(state_) && key.kind == BTreeKey::Kind::IndexKey && positioned &&
        at_unmatched_index_key(key)) {
      const PageRef& page = stack_.page_at(stack_.current());
      const pager::PageInner& c = page->get();
      const int32_t idx = stack_.current_cell_index();
      const std::span<const uint8_t> payload = record.get_payload();
      if (c.read_u8(0) == uint8_t(PageType::IndexLeaf) && idx >= 0 && idx <= int32_t(c.cell_count()) &&
          page->overflow_cells.empty() &&
          payload.size() <= sqlite3_ondisk::payload_overflow_threshold_max(PageType::IndexLeaf, usable_space_)) {
        TRY(pager_->add_dirty(page));
        unmatched_key_at_.reset();
        // Written in the gap at once when it takes the cell; built and placed otherwise (a short
        // cell, as most index entries are, built on the stack).
        if (!insert_local_index_cell(*page, size_t(idx), payload, usable_space_)) {
          uint8_t short_cell[128];
          if (payload.size() + 9 <= sizeof short_cell) {
            const size_t k = write_varint_unchecked(short_cell, payload.size());
            if (!payload.empty()) std::memcpy(short_cell + k, payload.data(), payload.size());
            TRY(insert_into_cell(*page, std::span<const uint8_t>(short_cell, k + payload.size()), size_t(idx),
                                 usable_space_));
          } else {
            cell_buffer_.clear();
            write_varint_to_vec(payload.size(), cell_buffer_);
            cell_buffer_.insert(cell_buffer_.end(), payload.begin(), payload.end());
            TRY(insert_into_cell(*page, cell_buffer_, size_t(idx), usable_space_));
          }
        }
        stack_.set_cell_index(idx);
        if (page->overflow_cells.empty()) {
          // stand_on_written_entry(), written out: a third call would take it out of line.
          count_ = 0;
          count_state_ = CountState::Start;
          has_record_ = true;
          invalidate_record();
          read_overflow_state_.reset();
          return IOResult<void>::Done();
        }
        WriteState ws;
        ws.placed_new_cell = true;
        ws.step = WriteState::Step::Balancing;
        state_ = std::move(ws);
        save_context_before_balance(context_for_key(key));
      }
    }
    if (std::holds_alternative<std::monostate>(state_)) state_.emplace<WriteState>();
  }
  VANTU_ASSERT(std::holds_alternative<WriteState>(state_), "insert while another write is under way");
  for (;;) {
    WriteState& ws = std::get<WriteState>(state_);
    const bool holds_pages = ws.step == WriteState::Step::Overwrite || ws.step == WriteState::Step::Insert ||
                             ws.step == WriteState::Step::Balancing;
    if (holds_pages && stack_.empty()) return make_error(interrupted_write());
    switch (ws.step) {
      case WriteState::Step::Start: TRY_IO(insert_into_page(key, ws)); break;

      case WriteState::Step::Insert: {
        std::optional<int64_t> rowid;
        if (key.kind == BTreeKey::Kind::TableRowId) rowid = key.rowid;
        TRY_IO(fill_cell_payload(*ws.page, rowid, ws.new_cell, ws.cell_idx, record, usable_space_, *pager_,
                                 ws.fill_state));
        TRY(insert_into_cell(*ws.page, ws.new_cell, ws.cell_idx, usable_space_));
        stack_.set_cell_index(int32_t(ws.cell_idx));
        cell_buffer_ = std::move(ws.new_cell);
        ws.fill_state = FillCellPayloadState{};
        if (!ws.page->overflow_cells.empty()) {
          save_context_before_balance(context_for_key(key));
          ws.placed_new_cell = true;
          ws.step = WriteState::Step::Balancing;
        } else {
          ws.step = WriteState::Step::Finish;
        }
        break;
      }

      case WriteState::Step::Overwrite: {
        VANTU_ASSERT(ws.page->is_loaded(), "page should be loaded when overwriting");
        VANTU_ASSERT(ws.overwrite.has_value(), "overwrite state missing");
        OverwriteCellState ov = std::move(*ws.overwrite);
        ws.overwrite.reset();
        auto r = overwrite_cell(ws.page, ws.cell_idx, record, ov);
        if (!r || r->is_io()) ws.overwrite = std::move(ov);
        if (!r) return make_error(std::move(r).error());
        if (r->is_io()) return std::move(*r).take_io();
        bool needs_balance = !ws.page->overflow_cells.empty();
        if (!needs_balance) needs_balance = too_empty(TRY(page_free_space(*ws.page, usable_space_)), usable_space_);
        if (needs_balance) {
          save_context_before_balance(context_for_key(key));
          ws.step = WriteState::Step::Balancing;
        } else {
          ws.step = WriteState::Step::Finish;
        }
        break;
      }

      case WriteState::Step::Balancing:
        TRY_IO(balance(std::nullopt));
        ws.step = WriteState::Step::Finish;
        break;

      case WriteState::Step::Finish: {
        // After a rebalance the new entry stays saved as the position, sought again only when the
        // cursor is next read, stepped or written without a seek of its own: bulk inserts seek
        // before every write and never pay for it. An overwrite stands on its entry again at once.
        const bool saved_new_entry = ws.placed_new_cell && context_ && valid_state_ == CursorValidState::RequireSeek;
        if (!saved_new_entry && context_ && valid_state_ != CursorValidState::Valid) TRY_IO(restore_context());
        state_ = std::monostate{};
        stand_on_written_entry();
        return IOResult<void>::Done();
      }
    }
  }
}

Result<IOResult<void>> BTreeCursor::insert_into_page(const BTreeKey& key, WriteState& ws) {
  // A position saved while another cursor wrote is sought again first; the caller's word that the
  // cursor stands on the key holds only where nothing had to be sought.
  bool at_key = key.at_cursor && key.kind == BTreeKey::Kind::TableRowId;
  if (context_ && valid_state_ != CursorValidState::Valid) {
    at_key = false;
    TRY_IO(restore_context());
  }
  if (stack_.empty()) return make_error(NerthError::InternalError("insert needs a cursor positioned by a seek"));
  // Where an exact seek of this key found nothing, the entry at the cursor is not the key's.
  const bool unmatched = key.kind == BTreeKey::Kind::IndexKey && at_unmatched_index_key(key);
  unmatched_key_at_.reset();
  const PageRef page = stack_.top();
  TRY(pager_->add_dirty(page));
  int32_t idx = stack_.current_cell_index();
  if (idx == -1) {
    at_key = false;
    idx = 0;
    stack_.set_cell_index(0);
  }
  const pager::PageInner& c = page->get();
  const int32_t n = c.cell_count();
  if (idx < 0 || idx > n)
    return make_error(NerthError::InternalError(fmt::format("insert at cell {} of a page with {} cells", idx, n)));
  auto start_overwrite = [&] {
    has_record_ = true;
    ws.page = page;
    ws.cell_idx = size_t(idx);
    ws.overwrite = OverwriteCellState{};
    // A row is replaced under its own rowid, which the key carries.
    if (key.kind == BTreeKey::Kind::TableRowId) ws.overwrite->rowid = key.rowid;
    ws.step = WriteState::Step::Overwrite;
    return IOResult<void>::Done();
  };
  if (idx < n) {
    const uint8_t type = c.read_u8(0);
    if (type == uint8_t(PageType::TableLeaf)) {
      VANTU_ASSERT(key.kind == BTreeKey::Kind::TableRowId, "an index key met a table leaf cell");
      if (at_key || TRY(c.cell_table_leaf_read_rowid(size_t(idx))) == key.rowid) return start_overwrite();
    } else if (type == uint8_t(PageType::IndexLeaf) && unmatched) {
      VANTU_ASSERT(index_info_ != nullptr, "a table key met an index cell");
    } else if (type == uint8_t(PageType::IndexLeaf) || type == uint8_t(PageType::IndexInterior)) {
      VANTU_ASSERT(key.kind == BTreeKey::Kind::IndexKey && index_info_ != nullptr, "a table key met an index cell");
      std::span<const uint8_t> present_bytes;
      if (auto local = inline_index_payload(page, idx)) {
        present_bytes = *local;
      } else {
        TRY_IO(read_cell_payload(page, idx));
        present_bytes = payload_;
      }
      ValueIterator wanted = TRY(ValueIterator::new_(key.record->get_payload()));
      // The entry at the cursor is mostly a neighbour whose first column already differs.
      bool differs = false;
      {
        ValueIterator first = wanted;
        ValueRef v;
        std::optional<NerthError> err;
        if (first.next_raw(v, err) && !err) {
          const std::span<const ValueRef> one(&v, 1);
          differs = FirstColumnKey(choose_record_compare(one, *index_info_), one, *index_info_)
                        .decide(present_bytes.data(), present_bytes.size()) != 0;
        }
      }
      std::strong_ordering o = std::strong_ordering::less;
      if (!differs) {
        ValueIterator present = TRY(ValueIterator::new_(present_bytes));
        o = TRY(compare_immutable_iter(wanted, present, index_info_->key_info));
      }
      // The cursor's record buffer now holds a neighbour; it must be read again at the new entry.
      invalidate_record();
      if (o == 0) return start_overwrite();
      if (type == uint8_t(PageType::IndexInterior))
        return make_error(NerthError::InternalError("a new cell cannot be placed on an index interior page"));
    } else if (type == uint8_t(PageType::TableInterior)) {
      return make_error(NerthError::InternalError("insert positioned on a table interior page"));
    } else {
      return make_error(corrupt(fmt::format("Invalid page type: {}", type)));
    }
  }
  ws.new_cell = std::move(cell_buffer_);
  ws.new_cell.clear();
  ws.new_cell.reserve(key.record->get_payload().size() + 22);
  ws.page = page;
  ws.cell_idx = size_t(idx);
  ws.fill_state = FillCellPayloadState{};
  ws.step = WriteState::Step::Insert;
  return IOResult<void>::Done();
}

Result<IOResult<void>> BTreeCursor::overwrite_cell(const PageRef& page, size_t cell_idx, const ImmutableRecord& record,
                                                   OverwriteCellState& state) {
  for (;;) {
    VANTU_ASSERT(page->is_loaded(), "page should be loaded when overwriting");
    switch (state.step) {
      case OverwriteCellState::Step::Prepare: {
        if (!state.rowid && sqlite3_ondisk::page_type_byte_is_table(page->get().read_u8(0))) state.rowid = TRY_IO(rowid());
        state.new_cell = std::move(cell_buffer_);
        state.new_cell.clear();
        state.new_cell.reserve(std::max(record.get_payload().size() + 22, record.column_count()));
        state.fill_state = FillCellPayloadState{};
        state.step = OverwriteCellState::Step::BuildCell;
        break;
      }
      case OverwriteCellState::Step::BuildCell: {
        const uint8_t type = page->get().read_u8(0);
        const bool table = sqlite3_ondisk::page_type_byte_is_table(type);
        TRY_IO(fill_cell_payload(*page, table ? state.rowid : std::nullopt, state.new_cell, cell_idx, record,
                                 usable_space_, *pager_, state.fill_state));
        const CellRegion old = TRY(locate_cell(page->get(), cell_idx, usable_space_));
        state.old_offset = old.start;
        state.old_len = old.len;
        state.old_overflows = old.overflows;
        state.fill_state = FillCellPayloadState{};
        state.step = OverwriteCellState::Step::ReplaceCell;
        break;
      }
      case OverwriteCellState::Step::ReplaceCell: {
        if (state.old_overflows) {
          // The new chain exists; the old one is released before the old cell goes.
          const BTreeCell old = TRY(page->get().cell_get(cell_idx, usable_space_));
          TRY_IO(clear_overflow_pages(old));
        }
        if (state.new_cell.size() == state.old_len) {
          // A cell rewritten in place leaves the page's free space as it was.
          const std::optional<size_t> free = page->get().buffer.known_free_space(usable_space_);
          std::span<uint8_t> bytes = page->get().as_ptr();
          VANTU_ASSERT(state.old_offset + state.old_len <= bytes.size(), "cell region outside the page");
          std::copy(state.new_cell.begin(), state.new_cell.end(), bytes.begin() + ptrdiff_t(state.old_offset));
          if (free) page->get().buffer.remember_free_space(*free, usable_space_);
        } else {
          TRY(replace_cell(*page, cell_idx, state.old_offset, state.old_len, state.new_cell, usable_space_));
        }
        cell_buffer_ = std::move(state.new_cell);
        return IOResult<void>::Done();
      }
    }
  }
}

// ---- Delete ---------------------------------------------------------------------------------------

Result<IOResult<void>> BTreeCursor::delete_() {
  if (std::holds_alternative<std::monostate>(state_)) {
    if (pending_peer_save_ || has_peers_for_external_writes_) TRY_IO(drive_pending_peer_save());
    count_ = 0;
    count_state_ = CountState::Start;
    // The commonest delete: a leaf cell without an overflow chain whose page stays at least a
    // third full. It goes at once, as the steps below would take it, with nothing to keep between
    // calls; anything else (a saved position, a cell with a chain or on an interior page, a page
    // the delete may leave too empty, damage) takes the steps.
    if (!(context_ && valid_state_ != CursorValidState::Valid) && !stack_.empty() && has_record_ && !null_flag_ &&
        stack_.page_at(stack_.current()) && stack_.page_at(stack_.current())->is_loaded()) {
      const PageRef& page = stack_.page_at(stack_.current());
      const pager::PageInner& c = page->get();
      // The type and the cell count straight from the header bytes (a page too short for them
      // takes the steps, which report it).
      const std::span<const uint8_t> b = c.bytes();
      const bool header_fits = c.offset() + 8 <= b.size();
      const uint8_t* h = b.data() + c.offset();
      const uint8_t type = header_fits ? h[0] : 0;
      const int32_t idx = stack_.current_cell_index();
      const int32_t n = header_fits ? int32_t(h[3]) << 8 | h[4] : 0;
      if ((type == uint8_t(PageType::TableLeaf) || type == uint8_t(PageType::IndexLeaf)) && idx >= 0 && idx < n &&
          n > 1 && page->overflow_cells.empty()) {
        std::optional<CellRegion> located;
        if (loaded_ == Loaded::InPlace && valid_state_ == CursorValidState::Valid && !read_overflow_state_ &&
            payload_buffer_.get() == c.buffer.get()) [[likely]]
          located = located_leaf_cell(c, size_t(idx), payload_);
        const CellRegion region = located ? *located : TRY(locate_cell(c, size_t(idx), usable_space_));
        if (!region.overflows) {
          // The steps would mark the page dirty as well. The removal measures the page's free
          // space, when it was not kept, on its walk of the free-block list, and declines a page
          // left too empty (see too_empty) or one that needs the checked path; the steps then
          // judge the page as before, a damaged one reported by the measurement below.
          TRY(pager_->add_dirty(page));
          if (drop_cell_region_within(*page, size_t(idx), region.start, region.len, usable_space_ * 2 / 3,
                                      usable_space_)) [[likely]] {
            stack_.retreat();
            invalidate_record();
            read_overflow_state_.reset();
            return IOResult<void>::Done();
          }
        }
        TRY(page_free_space(*page, usable_space_));
      }
    }
    state_.emplace<DeleteState>();
  }
  VANTU_ASSERT(std::holds_alternative<DeleteState>(state_), "delete while another write is under way");
  return delete_step(std::get<DeleteState>(state_));
}

Result<IOResult<void>> BTreeCursor::delete_step(DeleteState& ds) {
  using S = DeleteState::Step;
  auto finish = [&] {
    state_ = std::monostate{};
    invalidate_record();
    read_overflow_state_.reset();
    return IOResult<void>::Done();
  };
  for (;;) {
    if (ds.step != S::Start && ds.step != S::PostInteriorNodeReplacement && ds.step != S::RestoreContextAfterBalancing &&
        stack_.empty())
      return make_error(interrupted_write());
    switch (ds.step) {
      case S::Start: {
        if (context_ && valid_state_ != CursorValidState::Valid) TRY_IO(restore_context());
        if (stack_.empty()) return finish();
        const PageRef page = stack_.top();
        const uint8_t type = page->get().read_u8(0);
        const int32_t idx = stack_.current_cell_index();
        if (has_record_ && idx >= int32_t(page->get().cell_count()))
          return make_error(corrupt(fmt::format("Corrupted page: cell index {} is out of bounds for page with {} cells",
                                                idx, page->get().cell_count())));
        // The position to come back to after a rebalance (a row's rowid, an index entry's key) is
        // read only when the delete can rebalance (FindCell).
        if (sqlite3_ondisk::page_type_byte_is_table(type)) {
          if (null_flag_ || !has_record_ || idx < 0) return finish();
        } else if (type == uint8_t(PageType::IndexLeaf) || type == uint8_t(PageType::IndexInterior)) {
          if (!has_record_) return finish();
        } else {
          return make_error(corrupt(fmt::format("Invalid page type: {}", type)));
        }
        TRY(pager_->add_dirty(page));
        ds.step = S::FindCell;
        break;
      }

      case S::DeterminePostBalancingSeekKey: {
        CursorContext ctx;
        if (sqlite3_ondisk::page_type_byte_is_table(stack_.top()->get().read_u8(0))) {
          const std::optional<int64_t> id = TRY_IO(rowid());
          VANTU_ASSERT(id.has_value(), "cursor should be pointing to a record with a rowid");
          ctx.kind = CursorContext::Kind::TableRowId;
          ctx.rowid = *id;
        } else {
          const ImmutableRecord* rec = TRY_IO(record());
          VANTU_ASSERT(rec != nullptr, "cursor should be pointing to a record");
          ctx.kind = CursorContext::Kind::IndexKeyRowId;
          ctx.record = *rec;
        }
        ctx.seek_op = SeekOp::GE(true);
        ds.post_balancing_seek_key = std::move(ctx);
        ds.step = S::ClearOverflowPages;
        break;
      }

      case S::LoadPage: ds.step = S::FindCell; break;

      case S::FindCell: {
        const PageRef page = stack_.top();
        const pager::PageInner& c = page->get();
        const int32_t idx = stack_.current_cell_index();
        const int32_t n = c.cell_count();
        if (idx < 0 || idx >= n)
          return make_error(
              corrupt(fmt::format("Corrupted page: cell index {} is out of bounds for page with {} cells", idx, n)));
        if (c.read_u8(0) == uint8_t(PageType::TableInterior))
          return make_error(NerthError::InternalError("delete positioned on a table interior page"));
        ds.cell_idx = size_t(idx);
        ds.original_child_pointer.reset();
        // A leaf cell without an overflow chain is dropped where it was located; any other is
        // decoded whole for its chain or its left child.
        const CellRegion region = TRY(locate_cell(c, size_t(idx), usable_space_));
        ds.region.reset();
        ds.cell.reset();
        if (c.is_leaf() && !region.overflows) {
          ds.region = std::pair{region.start, region.len};
        } else {
          ds.cell = TRY(c.cell_get(size_t(idx), usable_space_));
          if (auto* ic = std::get_if<IndexInteriorCell>(&*ds.cell)) ds.original_child_pointer = ic->left_child_page;
        }
        // The position is read only when the delete can rebalance: on a leaf, when the page would
        // be left too empty (its free space grows by exactly the cell and its pointer) or holds
        // cells aside.
        bool may_balance = true;
        if (!ds.post_balancing_seek_key && c.is_leaf()) {
          const size_t free = TRY(page_free_space(*page, usable_space_));
          may_balance = n == 1 || !page->overflow_cells.empty() ||
                        too_empty(free + std::max<size_t>(region.len, 4) + 2, usable_space_);
        }
        ds.step = !ds.post_balancing_seek_key && may_balance ? S::DeterminePostBalancingSeekKey : S::ClearOverflowPages;
        break;
      }

      case S::ClearOverflowPages: {
        if (ds.cell) TRY_IO(clear_overflow_pages(*ds.cell));
        ds.cell.reset();
        const PageRef page = stack_.top();
        ds.btree_depth = size_t(stack_.current());
        if (page->get().is_leaf()) {
          if (ds.region) TRY(drop_cell_region(*page, ds.cell_idx, ds.region->first, ds.region->second, usable_space_));
          else TRY(drop_cell(*page, ds.cell_idx, usable_space_));
          ds.interior_node_was_replaced = false;
          ds.step = S::CheckNeedsBalancing;
        } else {
          ds.page = page;
          ds.step = S::InteriorNodeReplacement;
        }
        break;
      }

      case S::InteriorNodeReplacement: {
        TRY_IO(get_prev_record());
        const int32_t depth = int32_t(ds.btree_depth);
        VANTU_ASSERT(stack_.current() > depth && stack_.page_at(depth) == ds.page,
                     "the interior page left the stack during delete");
        stack_.set_cell_index_at(depth, int32_t(ds.cell_idx));
        const PageRef leaf = stack_.top();
        const pager::PageInner& lc = leaf->get();
        VANTU_ASSERT(lc.is_leaf() && lc.cell_count() > 0, "the predecessor must be on a non-empty leaf");
        const size_t last = size_t(lc.cell_count()) - 1;
        const BTreeCell pred = TRY(lc.cell_get(last, usable_space_));
        const auto* pc = std::get_if<IndexLeafCell>(&pred);
        if (pc == nullptr) return make_error(corrupt("index interior page above a table leaf"));
        VANTU_ASSERT(ds.original_child_pointer.has_value(), "replaced cell has no left child");
        const uint32_t left = *ds.original_child_pointer;
        if (left == ds.page->get_id())
          return make_error(corrupt(fmt::format("corrupt: current page and left child page are the same | "
                                                "left_child_page={}, parent_page_id={}",
                                                left, ds.page->get_id())));
        // The predecessor moves up with its overflow chain: left child, payload size, local bytes,
        // first overflow page.
        std::vector<uint8_t> cell = std::move(cell_buffer_);
        cell.clear();
        btree_write_put_be32(cell, left);
        write_varint_to_vec(pc->payload_size, cell);
        cell.insert(cell.end(), pc->payload.begin(), pc->payload.end());
        if (pc->first_overflow_page) btree_write_put_be32(cell, *pc->first_overflow_page);
        TRY(pager_->add_dirty(ds.page));
        TRY(pager_->add_dirty(leaf));
        TRY(drop_cell(*ds.page, ds.cell_idx, usable_space_));
        TRY(insert_into_cell(*ds.page, cell, ds.cell_idx, usable_space_));
        TRY(drop_cell(*leaf, last, usable_space_));
        // The chain's first page now hangs off the interior page. Should the cell have landed in the
        // page's overflow list, the balance that follows rewrites the entry for its final page.
        if (pc->first_overflow_page)
          TRY(ptrmap_put_ref(*pager_, *pc->first_overflow_page, pager::PtrmapType::Overflow1,
                             uint32_t(ds.page->get_id()), usable_space_));
        cell_buffer_ = std::move(cell);
        ds.interior_node_was_replaced = true;
        ds.step = S::CheckNeedsBalancing;
        break;
      }

      case S::CheckNeedsBalancing: {
        const PageRef leaf = stack_.top();
        const int32_t depth = int32_t(ds.btree_depth);
        const PageRef& ancestor = stack_.page_at(depth);
        VANTU_ASSERT(ancestor != nullptr, "the page written by delete left the stack");
        const bool leaf_needs = too_empty(TRY(page_free_space(*leaf, usable_space_)), usable_space_);
        const bool ancestor_needs = !ancestor->overflow_cells.empty() ||
                                    too_empty(TRY(page_free_space(*ancestor, usable_space_)), usable_space_);
        if (leaf_needs) {
          ds.balance_ancestor_at_depth = ancestor_needs ? std::optional<size_t>(ds.btree_depth) : std::nullopt;
        } else if (ancestor_needs) {
          while (stack_.current() > depth) stack_.pop();
          ds.balance_ancestor_at_depth.reset();
        } else if (ds.interior_node_was_replaced) {
          ds.step = S::PostInteriorNodeReplacement;
          break;
        } else {
          stack_.retreat();
          return finish();
        }
        if (!ds.post_balancing_seek_key && leaf->overflow_cells.empty() && leaf->get().cell_count() > 0) {
          // The page was judged to stay full enough; should it not, it stays as it is (a page
          // below a third full is still sound, an empty one is not).
          stack_.retreat();
          return finish();
        }
        VANTU_ASSERT(ds.post_balancing_seek_key.has_value(), "delete has no key to seek after balancing");
        save_context_before_balance(std::move(*ds.post_balancing_seek_key));
        ds.post_balancing_seek_key.reset();
        ds.step = S::Balancing;
        break;
      }

      case S::PostInteriorNodeReplacement:
        TRY_IO(get_next_record());
        return finish();

      case S::Balancing:
        TRY_IO(balance(ds.balance_ancestor_at_depth));
        ds.step = S::RestoreContextAfterBalancing;
        break;

      case S::RestoreContextAfterBalancing:
        TRY_IO(restore_context());
        skip_advance_ = true;
        return finish();
    }
  }
}

}  // namespace vantu::core::storage::btree
