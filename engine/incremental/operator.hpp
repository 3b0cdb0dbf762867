// The interface every operator of a view's circuit implements (`IncrementalOperator`), the
// progress of one evaluation of a node (`EvalState`), the shared work counters
// (`ComputationTracker`) and the pair of cursors over a view's operator-state table
// (`DbspStateCursors`).
//
// Calling contract (the circuit is the only caller):
//   eval:   the caller puts the node's input in an EvalState::Init and calls eval with it. Done:
//           the operator has set the state to Done and returns its output delta. Pending I/O: the
//           operator has moved its progress into its own variant (Aggregate, Join) and the caller
//           calls again with the same state once the I/O has finished.
//   commit: the caller hands a copy of the Init state's delta pair; while commit answers pending
//           I/O the caller calls again with a fresh copy of the same pair, so a stateful operator
//           keeps its own commit progress and accepts the repeated input.
//
//   EvalState:  Uninitialized -> Init{deltas} -> Done
//                                   \-> Aggregate{box} / Join{box} (waiting for I/O) -> Done
//
// The stateful operators' evaluation progress lives in opaque boxes (AggregateEvalState and
// JoinEvalState are defined by those operators): a box carries its own deleter, so this header
// needs neither type complete.
//
// Operators are owned by their circuit node and used by one thread at a time; only the tracker is
// shared, behind its mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "engine/error.hpp"
#include "engine/incremental/dbsp.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/types/io_result.hpp"

namespace vantu::core::incremental {

// Counters of incremental work, all starting at 0.
struct ComputationTracker {
  uint64_t filter_evaluations = 0;   // rows tested by a filter
  uint64_t project_operations = 0;   // rows projected
  uint64_t join_lookups = 0;         // counted by the join operator
  uint64_t aggregation_updates = 0;  // counted by the aggregate operator
  uint64_t full_scans = 0;           // no operator counts it

  friend bool operator==(const ComputationTracker&, const ComputationTracker&) = default;
};

// A ComputationTracker behind a mutex: every increment takes the mutex for that one increment.
class SharedComputationTracker {
 public:
  void record(uint64_t ComputationTracker::* counter) {
    std::lock_guard lock(mu_);
    ++(counts_.*counter);
  }
  ComputationTracker snapshot() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  mutable std::mutex mu_;
  ComputationTracker counts_;
};

using TrackerHandle = std::shared_ptr<SharedComputationTracker>;

// The two cursors an operator receives for its state: one on the view's operator-state table, one
// on that table's unique key index (see persistence.hpp).
struct DbspStateCursors {
  using Cursor = storage::btree::CursorTrait;
  std::unique_ptr<Cursor> table_cursor;
  std::unique_ptr<Cursor> index_cursor;

  DbspStateCursors() = default;
  DbspStateCursors(std::unique_ptr<Cursor> table, std::unique_ptr<Cursor> index)
      : table_cursor(std::move(table)), index_cursor(std::move(index)) {}
};

// Where a view's trees (its rows, its operator state and that state's index) are read and written:
// the B-tree cursors of a pager, or, in MVCC journal mode, the store's cursors of the writing
// transaction, so that what the view writes commits and rolls back with the transaction's rows.
// Only asked while a call that was handed it runs; the cursors it opened live on in the machines.
class ViewTrees {
 public:
  virtual ~ViewTrees() = default;
  virtual Result<std::unique_ptr<storage::btree::CursorTrait>> open_table(int64_t root) const = 0;
  virtual Result<std::unique_ptr<storage::btree::CursorTrait>> open_index(
      int64_t root, std::shared_ptr<const IndexInfo> info) const = 0;
};

// The trees of one pager, through B-tree cursors registered with it.
class PagerTrees final : public ViewTrees {
 public:
  explicit PagerTrees(std::shared_ptr<storage::pager::Pager> pager) : pager_(std::move(pager)) {}
  Result<std::unique_ptr<storage::btree::CursorTrait>> open_table(int64_t root) const override;
  Result<std::unique_ptr<storage::btree::CursorTrait>> open_index(int64_t root,
                                                                  std::shared_ptr<const IndexInfo> info) const override;

 private:
  std::shared_ptr<storage::pager::Pager> pager_;
};

// An owning pointer to a type this header does not know, with the deleter given by whoever built it.
template <class T>
using OpaqueBox = std::unique_ptr<T, void (*)(T*)>;

// Builds an OpaqueBox; call it where T is complete.
template <class T, class... Args>
OpaqueBox<T> make_opaque_box(Args&&... args) {
  return OpaqueBox<T>(std::make_unique<T>(std::forward<Args>(args)...).release(),
                      [](T* p) { std::unique_ptr<T> owned(p); });
}

// The evaluation progress of the aggregate and the join operator, defined by those operators.
struct AggregateEvalState;
struct JoinEvalState;

// The progress of one eval of one node. Move-only.
class EvalState {
 public:
  struct Uninitialized {};
  struct Init {
    DeltaPair deltas;
  };
  struct Aggregate {
    OpaqueBox<AggregateEvalState> state;
  };
  struct Join {
    OpaqueBox<JoinEvalState> state;
  };
  struct Done {};
  using Variant = std::variant<Uninitialized, Init, Aggregate, Join, Done>;

  EvalState() = default;
  EvalState(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit from a variant
  static EvalState from_delta(Delta left) { return EvalState(Init{DeltaPair{std::move(left), Delta{}}}); }
  static EvalState from_deltas(Delta left, Delta right) {
    return EvalState(Init{DeltaPair{std::move(left), std::move(right)}});
  }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  V& as() {
    return std::get<V>(v_);
  }
  template <class V>
  const V& as() const {
    return std::get<V>(v_);
  }
  Variant& variant() { return v_; }
  const Variant& variant() const { return v_; }
  void set_done() { v_ = Done{}; }
  // Uninitialized, Init, Aggregate, Join or Done.
  const char* name() const;

 private:
  Variant v_;
};

// One operator of a view's circuit.
class IncrementalOperator {
 public:
  virtual ~IncrementalOperator() = default;

  // The operator's diagnostic description: its type name and its configuration.
  virtual std::string fmt() const = 0;
  // The output delta of the input held in `state` (see the contract above); persists nothing.
  virtual Result<IOResult<Delta>> eval(EvalState& state, DbspStateCursors& cursors) = 0;
  // The output delta of a committed change; brings the operator's persisted state up to date.
  virtual Result<IOResult<Delta>> commit(DeltaPair deltas, DbspStateCursors& cursors) = 0;
  // Replaces the counters the operator records its work in (operators that count nothing drop it).
  virtual void set_tracker(TrackerHandle tracker) = 0;
};

}  // namespace vantu::core::incremental
