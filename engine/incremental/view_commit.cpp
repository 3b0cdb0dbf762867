// IncrementalView::merge_delta: the circuit's commit run and the merge of its output into the view's
// B-tree (view.hpp).
#include <algorithm>

#include <fmt/format.h>

#include "engine/incremental/persistence.hpp"
#include "engine/incremental/view.hpp"

namespace vantu::core::incremental {

namespace {

using storage::btree::CursorTrait;
using storage::btree::BTreeKey;

std::string key_debug(int64_t rowid) { return fmt::format("TableRowId({})", rowid); }

// The circuit's output as it is merged: equal rows combined, zero weights dropped, and within one
// row id the withdrawals before the additions, so an old image and its replacement under the same
// row id leave the replacement.
Delta view_changes(const Delta& root_output) {
  Delta d = root_output.consolidated();
  auto& c = d.changes;
  for (size_t start = 0; start < c.size();) {
    size_t end = start + 1;
    while (end < c.size() && c[end].first.rowid() == c[start].first.rowid()) ++end;
    std::stable_partition(c.begin() + ptrdiff_t(start), c.begin() + ptrdiff_t(end),
                          [](const auto& change) { return change.second < 0; });
    start = end;
  }
  return d;
}

// What the changes [begin, end) of `d` (all under one row id) leave of a stored row that is present
// with `weight` (or absent), applied one after another: each change adds its weight to a present
// row, which goes when the sum falls below 1 and otherwise takes the change's values; an absent row
// comes back only with a change of weight 1 or more. The row is then written once.
struct FoldedRow {
  bool present = false;
  int64_t weight = 0;
  size_t values_index = 0;
};
Result<FoldedRow> fold_changes(const Delta& d, size_t begin, size_t end, bool present, int64_t weight) {
  FoldedRow f{present, weight, begin};
  for (size_t i = begin; i < end; ++i) {
    const int64_t change = d.changes[i].second;
    if (f.present) {
      if (__builtin_add_overflow(f.weight, change, &f.weight)) return make_error(NerthError::IntegerOverflow());
      f.present = f.weight >= 1;
    } else if (change >= 1) {
      f.present = true;
      f.weight = change;
    }
    if (f.present) f.values_index = i;
  }
  return f;
}

}  // namespace

Result<IOResult<void>> IncrementalView::merge_delta(const std::map<std::string, Delta>& changes,
                                                    const std::shared_ptr<storage::pager::Pager>& pager,
                                                    bool run_empty) {
  return merge_delta(changes, PagerTrees(pager), run_empty);
}

Result<IOResult<void>> IncrementalView::merge_delta(const std::map<std::string, Delta>& changes, const ViewTrees& trees,
                                                    bool run_empty) {
  DbspCircuit& circuit = *circuit_;
  CommitState& commit = circuit.commit_state();
  if (commit_abandoned_) {
    // The previous call failed: its changes belong to a transaction that did not commit.
    commit.state = CommitState::Init{};
    commit_abandoned_ = false;
  }
  const bool at_start = std::holds_alternative<CommitState::Init>(commit.state);
  if (at_start) {
    if (!run_empty &&
        std::all_of(changes.begin(), changes.end(), [](const auto& kv) { return kv.second.is_empty(); })) {
      return IOResult<void>::Done();
    }
    if (!circuit.root()) return IOResult<void>::Done();
  }
  auto fail = [&](NerthError e) -> Result<IOResult<void>> {
    commit_abandoned_ = true;
    return std::unexpected(std::move(e));
  };

  for (;;) {
    if (std::holds_alternative<CommitState::Init>(commit.state)) {
      auto cursors = open_dbsp_state_cursors(trees, circuit.internal_state_root(), circuit.internal_state_index_root());
      if (!cursors) return std::unexpected(cursors.error());
      DeltaSet input;
      for (const auto& [table, delta] : changes) input.insert(table, delta);
      commit.state = CommitState::CommitOperators{std::make_unique<ExecuteState>(ExecuteState::init(std::move(input))),
                                                  std::move(*cursors)};
      continue;
    }
    if (auto* ops = std::get_if<CommitState::CommitOperators>(&commit.state)) {
      auto out = circuit.execute_node(*circuit.root(), trees, *ops->execute_state, true, ops->state_cursors);
      if (!out) return fail(out.error());
      if (!out->is_done()) return std::move(*out).take_io();
      Delta delta = view_changes(out->value());
      auto opened = trees.open_table(circuit.main_data_root());
      if (!opened) return fail(opened.error());
      commit.state = CommitState::UpdateView{.delta = std::move(delta),
                                             .current_index = 0,
                                             .write_row_state = WriteRowView{WriteRowView::GetRecord{}},
                                             .view_cursor = std::move(*opened),
                                             .positioned = false,
                                             .record = std::nullopt};
      continue;
    }
    auto& up = std::get<CommitState::UpdateView>(commit.state);
    if (up.current_index >= up.delta.changes.size()) {
      commit.state = CommitState::Init{};
      return IOResult<void>::Done();
    }
    const int64_t key = up.delta.changes[up.current_index].first.rowid();
    CursorTrait& cursor = *up.view_cursor;
    auto& ws = up.write_row_state.state;

    if (std::holds_alternative<WriteRowView::GetRecord>(ws)) {
      auto fresh = trees.open_table(circuit.main_data_root());
      if (!fresh) return fail(fresh.error());
      up.view_cursor = std::move(*fresh);
      auto found = up.view_cursor->seek(SeekKey::TableRowId(key), SeekOp::GE(true));
      if (!found) return fail(found.error());
      if (!found->is_done()) return std::move(*found).take_io();
      up.run_end = up.current_index + 1;
      while (up.run_end < up.delta.changes.size() && up.delta.changes[up.run_end].first.rowid() == key) ++up.run_end;
      if (found->value() != SeekResult::Found) {
        auto folded = fold_changes(up.delta, up.current_index, up.run_end, false, 0);
        if (!folded) return fail(folded.error());
        up.values_index = folded->values_index;
        ws = folded->present ? WriteRowView::State(WriteRowView::Insert{folded->weight})
                             : WriteRowView::State(WriteRowView::Done{});
        continue;
      }
      auto rec = up.view_cursor->record();
      if (!rec) return fail(rec.error());
      if (!rec->is_done()) return std::move(*rec).take_io();
      const ImmutableRecord* stored = rec->value();
      if (!stored) {
        return fail(NerthError::InternalError("Found key " + key_debug(key) + " in storage but could not read record"));
      }
      auto values = stored->get_values();
      if (!values) return fail(values.error());
      if (values->empty()) {
        return fail(NerthError::InternalError("No weight value found in storage for key " + key_debug(key)));
      }
      const ValueRef& w = values->back();
      if (!w.is_integer()) {
        return fail(NerthError::InternalError("Invalid weight value in storage for key " + key_debug(key)));
      }
      auto folded = fold_changes(up.delta, up.current_index, up.run_end, true, w.as_integer());
      if (!folded) return fail(folded.error());
      up.values_index = folded->values_index;
      ws = folded->present ? WriteRowView::State(WriteRowView::Insert{folded->weight})
                           : WriteRowView::State(WriteRowView::Delete{});
      continue;
    }
    if (std::holds_alternative<WriteRowView::Delete>(ws)) {
      auto del = cursor.delete_();
      if (!del) return fail(del.error());
      if (!del->is_done()) return std::move(*del).take_io();
      ws = WriteRowView::Done{};
      continue;
    }
    if (auto* ins = std::get_if<WriteRowView::Insert>(&ws)) {
      if (!up.positioned) {
        auto pos = cursor.seek(SeekKey::TableRowId(key), SeekOp::GE(true));
        if (!pos) return fail(pos.error());
        if (!pos->is_done()) return std::move(*pos).take_io();
        std::vector<Value> values = up.delta.changes[up.values_index].first.values();
        values.push_back(Value::integer(ins->final_weight));
        auto record = ImmutableRecord::from_values(std::span<const Value>(values));
        if (!record) return fail(record.error());
        up.record = std::move(*record);
        up.positioned = true;
      }
      auto put = cursor.insert(BTreeKey::table_rowid(key, &*up.record));
      if (!put) return fail(put.error());
      if (!put->is_done()) return std::move(*put).take_io();
      up.positioned = false;
      up.record.reset();
      ws = WriteRowView::Done{};
      continue;
    }
    // Done: the next row id starts from a fresh cursor.
    auto fresh = trees.open_table(circuit.main_data_root());
    if (!fresh) return fail(fresh.error());
    up.view_cursor = std::move(*fresh);
    up.current_index = up.run_end;
    ws = WriteRowView::GetRecord{};
  }
}

Result<IOResult<Delta>> IncrementalView::execute_with_uncommitted(DeltaSet changes,
                                                                  const std::shared_ptr<storage::pager::Pager>& pager,
                                                                  ExecuteState& state) {
  DbspCircuit& circuit = *circuit_;
  state = ExecuteState::init(std::move(changes));
  if (!circuit.root()) return std::unexpected(NerthError::ParseError("Circuit has no root node"));
  DbspStateCursors cursors =
      TRY(open_dbsp_state_cursors(pager, circuit.internal_state_root(), circuit.internal_state_index_root()));
  return circuit.execute_node(*circuit.root(), pager, state, false, cursors);
}

}  // namespace vantu::core::incremental
