// The UNION / UNION ALL operator of a view's circuit: passes both inputs on, left first, giving
// every change a new rowid that identifies the output row.
//
// Keys: under UNION ALL a change is keyed by its side and the rowid it arrives with, hashed with
// SipHash-1-3 (zero keys) over the side's source-name hash, the rowid and the side, so a table
// united with itself keeps both copies apart; under UNION by the content hash of its values (rowid
// 0), with floats that hold an integer exactly keyed as that integer, so 1 and 1.0 are one row as
// in SQL. The rowid of a key is derived from the key itself (its low 63 bits, 0 read as 1), so the
// same key gets the same rowid in every process and after every reopen; `seen_rows` confirms each
// key on its identity (side and rowid, or the full 128-bit hash), and a different identity meeting
// a rowid already given out takes the next free one.
//
// Invariants:
//   1. A key always receives the same rowid for the life of the operator.
//   2. Two different identities never share a rowid.
// Memory only: nothing is written to the operator-state table. Owned by its circuit node; one
// thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>

#include "engine/incremental/operator.hpp"

namespace vantu::core::incremental {

struct UnionMode {
  struct Distinct {};
  struct All {
    std::string left_table;
    std::string right_table;
  };
  std::variant<Distinct, All> mode;

  static UnionMode distinct() { return UnionMode{Distinct{}}; }
  static UnionMode all(std::string left_table, std::string right_table) {
    return UnionMode{All{std::move(left_table), std::move(right_table)}};
  }
  bool is_all() const { return std::holds_alternative<All>(mode); }
};

class MergeOperator final : public IncrementalOperator {
 public:
  MergeOperator(int64_t operator_id, UnionMode mode) : operator_id_(operator_id), mode_(std::move(mode)) {}

  std::string fmt() const override;
  Result<IOResult<Delta>> eval(EvalState& state, DbspStateCursors& cursors) override;
  Result<IOResult<Delta>> commit(DeltaPair deltas, DbspStateCursors& cursors) override;
  void set_tracker(TrackerHandle) override {}

  int64_t operator_id() const { return operator_id_; }
  const UnionMode& union_mode() const { return mode_; }
  size_t seen_count() const { return seen_rows_.size(); }

  // The 64-bit key of a change (exposed for tests): side 0 is the left input, 1 the right.
  uint64_t key_of(const HashableRow& row, int side) const;

 private:
  // What a key stands for: (side, source rowid) under UNION ALL, the content hash under UNION.
  struct Identity {
    int side;
    int64_t rowid;
    Hash128 hash;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  struct IdentityHash {
    size_t operator()(const Identity& i) const { return size_t(i.rowid) ^ i.hash.short_hash() ^ size_t(i.side); }
  };

  Delta rekey(Delta input, int side);
  int64_t rowid_for(const HashableRow& row, int side);

  int64_t operator_id_;
  UnionMode mode_;
  std::unordered_map<Identity, int64_t, IdentityHash> seen_rows_;
  std::unordered_map<int64_t, Identity> taken_;
};

}  // namespace vantu::core::incremental
