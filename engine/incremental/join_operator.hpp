// The equi-join operator of a view's circuit (`JoinOperator`): inner joins only. The change of
// L ⋈ R for the changes dL and dR is  dL ⋈ dR  +  dL ⋈ R  +  L ⋈ dR,  where L and R are the rows
// each side has stored in the view's operator-state table before the batch. A commit evaluates the
// same way and then adds dL and dR to the stored sides.
//
// Stored side rows (storage id = operator id << 16, OR 4 for the right side):
//   zset = hash of the row's join key, element = the row's own hash, value = the row blob (the
//   record [row id, values...]), weight = the copies present. Rows whose key holds a NULL match
//   nothing and are not stored.
//
// Keys compare as SQL's `=` does: each key pair's comparison affinity (given by the compiler) is
// applied to both values first, so an INTEGER 1 joins a REAL 1.0, and a TEXT '1' where the
// affinity is numeric; NULL matches nothing; a stored row found under a key hash is confirmed on
// its key values before it joins. The output is consolidated: changes that cancel (a left row
// inserted while its matching right row is deleted) leave nothing. A joined row's id is a hash of
// the two input rows' ids and the joined values, so equal joined rows made of different input rows
// are distinct rows of weight 1 (duplicates stay duplicates, as SQL returns them).
//
// Evaluation:  Init (dL ⋈ dR) -> ProcessLeftJoin (per left change: walk the stored right rows of
//              its key hash) -> ProcessRightJoin (per right change: the stored left rows) -> Done
// Commit:      Idle -> Eval -> CommitLeftDelta (one WriteRow per left change) -> CommitRightDelta
//              -> Idle
// Every walk and write resumes after pending I/O where it stopped.
// Owned by one circuit node; one thread at a time; only the tracker is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/incremental/operator.hpp"
#include "engine/incremental/persistence.hpp"
#include "engine/incremental/state_lookup.hpp"
#include "engine/vdbe/affinity.hpp"

namespace vantu::core::incremental {

// The join kinds of a view's plan; only Inner is maintained.
enum class JoinType : uint8_t { Inner, Left, Right, Full, Cross };

// One stored row of a side: its element hash, the row and its weight.
struct StoredJoinRow {
  Hash128 element;
  HashableRow row;
  int64_t weight;
};

// The walk over one side's stored rows of one key hash, in element order (resumable).
class JoinRowReader {
 public:
  // The next stored row of `storage_id` and `zset` after `last` (from the first when none), or
  // none when the key hash has no further row.
  Result<IOResult<std::optional<StoredJoinRow>>> read_next(DbspStateCursors& cursors, int64_t storage_id,
                                                           const Hash128& zset, const std::optional<Hash128>& last);

 private:
  enum class Stage : uint8_t { Probe, SeekTable, ReadTable, Done };
  Stage stage_ = Stage::Probe;
  IndexProbe probe_;
  Hash128 element_;
  int64_t rowid_ = 0;
  std::optional<StoredJoinRow> result_;
};

struct JoinEvalState;

class JoinOperator final : public IncrementalOperator {
 public:
  // ParseError for every join type but Inner. `key_affinities` holds the comparison affinity of
  // each key pair (empty: no conversion for any pair).
  static Result<std::unique_ptr<JoinOperator>> create(int64_t operator_id, JoinType join_type,
                                                      std::vector<size_t> left_key_indices,
                                                      std::vector<size_t> right_key_indices,
                                                      std::vector<std::string> left_columns,
                                                      std::vector<std::string> right_columns,
                                                      std::vector<Affinity> key_affinities = {});
  ~JoinOperator() override;

  std::string fmt() const override;
  Result<IOResult<Delta>> eval(EvalState& state, DbspStateCursors& cursors) override;
  Result<IOResult<Delta>> commit(DeltaPair deltas, DbspStateCursors& cursors) override;
  void set_tracker(TrackerHandle tracker) override { tracker_ = std::move(tracker); }

  // The row blob: the record [row id, values...], and back (its hash computed anew).
  static Result<std::vector<uint8_t>> serialize_hashable_row(const HashableRow& row);
  static Result<HashableRow> deserialize_hashable_row(std::span<const uint8_t> blob);

  // A side's join key as compared: the affinity applied, integral reals as integers; none when a
  // value is NULL (the row matches nothing).
  std::optional<std::vector<Value>> join_key(const HashableRow& row, bool left) const;
  static Hash128 key_hash(const std::vector<Value>& key);
  // The row id of the joined row of the inputs' rows `left_rowid` and `right_rowid` with the
  // joined `values`: a hash of all three, so each pair of input rows is its own view row.
  static int64_t joined_rowid(int64_t left_rowid, int64_t right_rowid, const std::vector<Value>& values);
  int64_t left_storage_id() const { return dbsp_storage_id(operator_id_, 0); }
  int64_t right_storage_id() const { return dbsp_storage_id(operator_id_, 4); }

 private:
  struct CommitState {
    enum class Phase : uint8_t { Idle, Eval, CommitLeftDelta, CommitRightDelta };
    Phase phase = Phase::Idle;
    EvalState eval_state;
    DeltaPair deltas;
    Delta output;
    size_t current_idx = 0;
    WriteRow write_row;
  };

  JoinOperator() = default;
  Result<IOResult<void>> process(JoinEvalState& s, DbspStateCursors& cursors);
  // Appends the joined row of the two rows with the product of the weights.
  Result<void> combine(const HashableRow& left, int64_t lw, const HashableRow& right, int64_t rw, Delta& out) const;
  // Writes one change of a side into its store; done when written (or when its key holds NULL).
  Result<IOResult<void>> store(DbspStateCursors& cursors, const HashableRow& row, int64_t weight, bool left);

  int64_t operator_id_ = 0;
  JoinType join_type_ = JoinType::Inner;
  std::vector<size_t> left_key_indices_;
  std::vector<size_t> right_key_indices_;
  std::vector<std::string> left_columns_;
  std::vector<std::string> right_columns_;
  std::vector<Affinity> key_affinities_;
  TrackerHandle tracker_;
  CommitState commit_;
};

}  // namespace vantu::core::incremental
