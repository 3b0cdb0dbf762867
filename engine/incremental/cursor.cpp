// Per-connection view changes and the materialized-view cursor (cursor.hpp).
#include "engine/incremental/cursor.hpp"

#include <limits>

#include <fmt/format.h>

#include "engine/storage/btree/btree.hpp"

namespace vantu::core::incremental {

using storage::btree::BTreeCursor;

void ViewTransactionState::insert(const std::string& table, int64_t rowid, std::vector<Value> values) {
  changes_[table].push(HashableRow(rowid, std::move(values)), 1);
}

void ViewTransactionState::remove(const std::string& table, int64_t rowid, std::vector<Value> values) {
  changes_[table].push(HashableRow(rowid, std::move(values)), -1);
}

size_t ViewTransactionState::change_count() const {
  size_t n = 0;
  for (const auto& [table, delta] : changes_) n += delta.len();
  return n;
}

std::shared_ptr<ViewTransactionState> AllViewsTxState::get_or_create(const std::string& view) {
  auto& slot = states_[view];
  if (!slot) slot = std::make_shared<ViewTransactionState>();
  return slot;
}

std::shared_ptr<ViewTransactionState> AllViewsTxState::get(const std::string& view) const {
  auto it = states_.find(view);
  return it == states_.end() ? nullptr : it->second;
}

MaterializedViewCursor::MaterializedViewCursor(std::unique_ptr<BTreeCursor> btree, std::shared_ptr<IncrementalView> view,
                                               std::shared_ptr<storage::pager::Pager> pager,
                                               std::shared_ptr<ViewTransactionState> tx_state)
    : btree_(std::move(btree)), view_(std::move(view)), pager_(std::move(pager)), tx_state_(std::move(tx_state)) {}

Result<IOResult<void>> MaterializedViewCursor::ensure_tx_changes_computed() {
  const size_t count = tx_state_->change_count();
  if (count == computed_count_) return IOResult<void>::Done();
  std::lock_guard lock(view_->mutex());
  DeltaSet changes;
  for (const auto& [table, delta] : tx_state_->changes()) changes.insert(table, delta);
  Delta change = TRY_IO(view_->execute_with_uncommitted(std::move(changes), pager_, execute_state_));
  tx_changes_ = SimpleZSet::from_delta(change);
  computed_count_ = count;
  return IOResult<void>::Done();
}

Result<IOResult<std::optional<std::pair<HashableRow, int64_t>>>> MaterializedViewCursor::read_btree_delta_entry() {
  using Out = std::optional<std::pair<HashableRow, int64_t>>;
  std::optional<int64_t> rowid = TRY_IO(btree_->rowid());
  if (!rowid) return IOResult<Out>::Done(std::nullopt);
  const ImmutableRecord* rec = TRY_IO(btree_->record());
  if (!rec) {
    return std::unexpected(NerthError::InternalError("Invalid data in materialized view: found a rowid, but not the row!"));
  }
  std::vector<ValueRef> refs = TRY(rec->get_values());
  if (refs.empty()) {
    return std::unexpected(NerthError::InternalError("Invalid data in materialized view: no weight column found"));
  }
  const Value weight = refs.back().to_owned();
  if (!weight.is_integer()) {
    return std::unexpected(NerthError::InternalError(
        "Invalid data in materialized view: expected integer weight, found " + weight.debug_string()));
  }
  if (weight.as_integer() < 1) {
    return std::unexpected(NerthError::InternalError("Invalid data in materialized view: expected a positive weight, found " +
                                                     std::to_string(weight.as_integer())));
  }
  std::vector<Value> values;
  values.reserve(refs.size() - 1);
  for (size_t i = 0; i + 1 < refs.size(); ++i) values.push_back(refs[i].to_owned());
  return IOResult<Out>::Done(Out(std::in_place, HashableRow(*rowid, std::move(values)), weight.as_integer()));
}

void MaterializedViewCursor::process_btree_changes(int64_t position, int64_t target, SeekOp op,
                                                   std::optional<std::pair<HashableRow, int64_t>> stored) {
  Delta combined;
  if (stored) combined.push(std::move(stored->first), stored->second);
  for (auto& [row, w] : tx_changes_.seek(position, op)) combined.push(std::move(row), w);
  if (combined.is_empty()) {
    seek_state_ = Done{};
    return;
  }
  // The nearest row id among the candidates; rows at farther ids are met by a later seek.
  const bool forward = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT;
  int64_t nearest = combined.changes.front().first.rowid();
  for (const auto& [row, w] : combined.changes)
    nearest = forward ? std::min(nearest, row.rowid()) : std::max(nearest, row.rowid());
  SimpleZSet merged = SimpleZSet::from_delta(combined);
  for (const auto& [row, w] : merged.seek(target, op)) {
    if (row.rowid() == nearest && w > 0) {
      current_.emplace(row.rowid(), row.values());
      seek_state_ = Done{};
      return;
    }
  }
  // The stored row and the transaction's changes cancel at that row id: look past it.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  switch (op.kind) {
    case SeekOp::Kind::GE:
      if (op.eq_only || nearest == kMax) seek_state_ = Done{};
      else seek_state_ = Seek{nearest + 1};
      return;
    case SeekOp::Kind::GT:
      if (nearest == kMax) seek_state_ = Done{};
      else seek_state_ = Seek{nearest};
      return;
    case SeekOp::Kind::LE:
      if (op.eq_only || nearest == kMin) seek_state_ = Done{};
      else seek_state_ = Seek{nearest - 1};
      return;
    case SeekOp::Kind::LT:
      if (nearest == kMin) seek_state_ = Done{};
      else seek_state_ = Seek{nearest};
      return;
  }
}

Result<IOResult<SeekResult>> MaterializedViewCursor::do_seek(int64_t target, SeekOp op) {
  for (;;) {
    if (std::holds_alternative<Init>(seek_state_) || std::holds_alternative<Done>(seek_state_)) {
      current_.reset();
      seek_state_ = Seek{target};
      continue;
    }
    std::optional<std::pair<HashableRow, int64_t>> stored;
    int64_t position = target;
    if (auto* s = std::get_if<Seek>(&seek_state_)) {
      position = s->target;
      SeekResult r = TRY_IO(btree_->seek(SeekKey::TableRowId(position), op));
      if (r == SeekResult::TryAdvance) {
        seek_state_ = Advance{position, op, false};
        continue;
      }
      if (r == SeekResult::Found) stored = TRY_IO(read_btree_delta_entry());
    } else {
      auto& a = std::get<Advance>(seek_state_);
      if (!a.moved) {
        const bool forward = a.op.kind == SeekOp::Kind::GE || a.op.kind == SeekOp::Kind::GT;
        if (forward) TRY_IO(btree_->next());
        else TRY_IO(btree_->prev());
        a.moved = true;
      }
      op = a.op;
      position = a.position;
      stored = TRY_IO(read_btree_delta_entry());
    }
    process_btree_changes(position, target, op, std::move(stored));
    if (std::holds_alternative<Done>(seek_state_)) {
      return IOResult<SeekResult>::Done(current_ ? SeekResult::Found : SeekResult::NotFound);
    }
  }
}

Result<IOResult<SeekResult>> MaterializedViewCursor::rewind() {
  TRY_IO(ensure_tx_changes_computed());
  return do_seek(std::numeric_limits<int64_t>::min(), SeekOp::GT());
}

Result<IOResult<SeekResult>> MaterializedViewCursor::next() {
  // A seek interrupted by pending I/O continues with the arguments it started with.
  if (!current_ && !std::holds_alternative<Seek>(seek_state_) && !std::holds_alternative<Advance>(seek_state_)) {
    return IOResult<SeekResult>::Done(SeekResult::NotFound);
  }
  if (current_) next_from_ = current_->first;
  return do_seek(next_from_, SeekOp::GT());
}

Result<IOResult<SeekResult>> MaterializedViewCursor::seek_rowid(int64_t rowid) {
  TRY_IO(ensure_tx_changes_computed());
  return do_seek(rowid, SeekOp::GE(true));
}

Value MaterializedViewCursor::column(size_t index) const {
  if (!current_ || index >= current_->second.size()) return Value::null();
  return current_->second[index];
}

std::optional<int64_t> MaterializedViewCursor::rowid() const {
  if (!current_) return std::nullopt;
  return current_->first;
}

}  // namespace vantu::core::incremental
