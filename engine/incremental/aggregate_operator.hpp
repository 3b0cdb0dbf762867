// The GROUP BY operator of a view's circuit (`AggregateOperator`): COUNT(*), COUNT(column), SUM,
// TOTAL, AVG, MIN, MAX and the DISTINCT forms per group, or with no aggregate functions SELECT
// DISTINCT (one output row per distinct group key).
//
// One evaluation reads the stored state of every group its input delta touches, the stored
// weights of the DISTINCT values it carries and, when a MIN or MAX may have moved, walks the
// group's stored MIN/MAX values in index order; then it applies the delta and outputs, per touched
// group, the retraction of the old row (-1) and the new row (+1). A commit evaluates the same way
// and then writes the state rows back.
//
// State rows (operator-state table; storage id = operator id << 16 | column << 2 | kind):
//   kind 0  zset = group hash, element = 16 zero bytes, value = the state blob (group key and
//           accumulators), weight 1 while the group has rows (the row goes when it empties;
//           without GROUP BY it stays, and the emptied group's row is output as SQL gives it)
//   kind 1  zset = group hash, element = a MIN/MAX value itself, value NULL, weight = copies
//           (column = the column's MIN/MAX storage number)
//   kind 2  zset = group hash, element = hash of (column, DISTINCT value), value = the blob of the
//           weight change, weight = copies (column 0 and the group key text for SELECT DISTINCT)
//
// Evaluation:  FetchKey (one KeyLookup per group, in key-text order) -> FetchDistinctValues (one
//              KeyLookup per (group, column, value)) -> RecomputeMinMax (one walk per (group,
//              column, direction)) -> Done
// Commit:      Idle -> Eval -> Persist (one WriteRow per state row: groups, MIN/MAX values,
//              DISTINCT values) -> Idle
// Every step that waits for I/O returns pending and resumes where it stopped.
//
// Group keys compare as SQL compares them (1 and 1.0 are one group, see aggregate_state.hpp); a
// group's output key values are the ones it was created with.
// Owned by one circuit node; one thread at a time; only the tracker is shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/incremental/aggregate_state.hpp"
#include "engine/incremental/operator.hpp"
#include "engine/incremental/persistence.hpp"
#include "engine/incremental/state_lookup.hpp"

namespace vantu::core::incremental {

// Where a column's MIN and MAX live: its storage number and which of the two it has.
struct AggColumnInfo {
  size_t index = 0;
  bool has_min = false;
  bool has_max = false;
};

// A group an evaluation touched: its key values, its state after the delta, and whether it had a
// stored state before.
struct ComputedGroup {
  std::vector<Value> key;
  AggregateState state;
  bool existed = false;
};
// Per group text.
using ComputedStates = std::map<std::string, ComputedGroup>;
// (column, value) pairs ordered by column, then as SQL compares the values.
struct ColumnValueLess {
  bool operator()(const std::pair<size_t, Value>& a, const std::pair<size_t, Value>& b) const {
    if (a.first != b.first) return a.first < b.first;
    return Value::cmp(a.second, b.second) < 0;
  }
};
// Per group text: net weight of each (column, value).
using ValueDeltas = std::map<std::string, std::map<std::pair<size_t, Value>, int64_t, ColumnValueLess>>;

struct AggregateEvalState;

class AggregateOperator final : public IncrementalOperator {
 public:
  // The column index of a storage key has 14 bits.
  static constexpr size_t kMaxStorageColumn = 16384;

  // InternalError "Column index too large" when a DISTINCT column or the number of MIN/MAX
  // columns does not fit a storage key.
  static Result<std::unique_ptr<AggregateOperator>> create(int64_t operator_id, std::vector<size_t> group_by,
                                                           std::vector<AggregateFunction> aggregates,
                                                           std::vector<std::string> input_column_names);
  ~AggregateOperator() override;

  std::string fmt() const override;
  Result<IOResult<Delta>> eval(EvalState& state, DbspStateCursors& cursors) override;
  Result<IOResult<Delta>> commit(DeltaPair deltas, DbspStateCursors& cursors) override;
  void set_tracker(TrackerHandle tracker) override { tracker_ = std::move(tracker); }

  // The output delta and the states of the touched groups after the delta.
  Result<IOResult<std::pair<Delta, ComputedStates>>> eval_internal(EvalState& state, DbspStateCursors& cursors);

  std::vector<Value> extract_group_key(std::span<const Value> row) const;
  // Per group text, the net weight of each (MIN/MAX column, non-NULL value) of the changes.
  ValueDeltas extract_min_max_deltas(const Delta& delta) const;
  // Per group text, the net weight of each (DISTINCT column, non-NULL value); for SELECT DISTINCT
  // (column 0, the group key text).
  ValueDeltas extract_distinct_deltas(const Delta& delta) const;

  int64_t operator_id() const { return operator_id_; }
  bool is_distinct_only() const { return aggregates_.empty(); }
  const std::vector<AggregateFunction>& aggregates() const { return aggregates_; }
  const std::map<size_t, AggColumnInfo>& column_min_max() const { return column_min_max_; }
  const std::vector<size_t>& distinct_columns() const { return distinct_columns_; }
  bool has_group_by() const { return !group_by_.empty(); }

  // Storage ids of the three kinds of state rows.
  int64_t group_storage_id() const;
  int64_t min_max_storage_id(size_t min_max_index) const;
  int64_t distinct_storage_id(size_t column) const;

 private:
  struct PendingWrite {
    std::vector<Value> key;  // operator_id, zset_id, element_id
    Value value;             // the `value` column
    int64_t weight;
    bool add_value = false;  // `value` is an integer added to the stored one
  };
  struct CommitState {
    enum class Phase : uint8_t { Idle, Eval, Persist };
    Phase phase = Phase::Idle;
    EvalState eval_state;
    ValueDeltas min_max_deltas;
    ValueDeltas min_max_real;
    ValueDeltas distinct_deltas;
    Delta output;
    std::vector<PendingWrite> writes;
    size_t current = 0;
    WriteRow write_row;
  };

  AggregateOperator() = default;
  Result<IOResult<void>> process(AggregateEvalState& s, DbspStateCursors& cursors);
  Result<void> apply_and_output(AggregateEvalState& s);
  Result<std::vector<PendingWrite>> state_writes(const ComputedStates& states, const ValueDeltas& min_max,
                                                 const ValueDeltas& min_max_real, const ValueDeltas& distinct) const;
  // Per group text, the net weight of each (MIN/MAX column, value) held as a whole real (3.0).
  ValueDeltas extract_min_max_real(const Delta& delta) const;
  // Adds the forms of the row's group key values (whole reals) with weight w to the state.
  void track_key_forms(AggregateState& st, std::span<const Value> row, int64_t w) const;
  // The key values a group shows, from the forms its rows hold them in and the values it showed.
  std::vector<Value> shown_key(const AggregateState& st, const std::vector<Value>& shown) const;
  static bool same_forms(const std::vector<Value>& a, const std::vector<Value>& b);

  int64_t operator_id_ = 0;
  std::vector<size_t> group_by_;
  std::vector<AggregateFunction> aggregates_;
  std::vector<std::string> input_column_names_;
  std::map<size_t, AggColumnInfo> column_min_max_;
  std::vector<size_t> distinct_columns_;  // ascending
  TrackerHandle tracker_;
  CommitState commit_;
};

}  // namespace vantu::core::incremental
