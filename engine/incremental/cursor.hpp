// A connection's uncommitted changes to the base tables of its materialized views
// (`AllViewsTxState`, `ViewTransactionState`) and the read cursor over a materialized view
// (`MaterializedViewCursor`), which shows the view as the transaction will leave it: the stored
// rows merged, row id by row id, with the view change the circuit computes (without committing)
// from the recorded changes.
//
// do_seek(target, op), per call:
//   Init/Done --> Seek{position} --B-tree seek + stored row--> merge with the change's rows there
//   merge: a row of positive weight at the nearest row id --> Done (current row)
//          nothing left there (stored row withdrawn) --> Seek{past that row id}   (eq_only: Done)
//
// Invariants:
//   1. The view change is recomputed only when the number of recorded changes differs from the one
//      it was computed from; a pending or failed computation records nothing.
//   2. A row is shown only with a positive weight after the merge.
//   3. A seek interrupted by pending I/O continues on the next call with the same arguments.
// Per-connection states are used by one thread at a time; the view is locked (its mutex) while the
// cursor computes the change.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/incremental/view.hpp"

namespace vantu::core::incremental {

// One view's recorded changes in one connection: per base table, the row images in order, +1 for a
// written image, -1 for a removed one (not consolidated).
class ViewTransactionState {
 public:
  void insert(const std::string& table, int64_t rowid, std::vector<Value> values);
  void remove(const std::string& table, int64_t rowid, std::vector<Value> values);
  const std::map<std::string, Delta>& changes() const { return changes_; }
  // The total number of recorded changes.
  size_t change_count() const;

 private:
  std::map<std::string, Delta> changes_;
};

// Every view's recorded changes in one connection, by view name.
class AllViewsTxState {
 public:
  std::shared_ptr<ViewTransactionState> get_or_create(const std::string& view);
  std::shared_ptr<ViewTransactionState> get(const std::string& view) const;
  const std::map<std::string, std::shared_ptr<ViewTransactionState>>& states() const { return states_; }
  // Forgets every recorded change (after commit, and when the transaction rolls back).
  void clear() { states_.clear(); }

 private:
  std::map<std::string, std::shared_ptr<ViewTransactionState>> states_;
};

class MaterializedViewCursor {
 public:
  struct Init {};
  struct Seek {
    int64_t target;
  };
  struct Advance {
    int64_t position;  // the positioning target of the seek that must step on
    SeekOp op;
    bool moved = false;
  };
  struct Done {};
  using SeekState = std::variant<Init, Seek, Advance, Done>;

  MaterializedViewCursor(std::unique_ptr<storage::btree::BTreeCursor> btree, std::shared_ptr<IncrementalView> view,
                         std::shared_ptr<storage::pager::Pager> pager, std::shared_ptr<ViewTransactionState> tx_state);

  // Brings the view change up to date with the recorded changes.
  Result<IOResult<void>> ensure_tx_changes_computed();
  // Positions the cursor on the row the operator picks relative to `target`.
  Result<IOResult<SeekResult>> do_seek(int64_t target, SeekOp op);

  // Conveniences in the order the engine calls them: the first row, the row after the current one,
  // the row with this row id.
  Result<IOResult<SeekResult>> rewind();
  Result<IOResult<SeekResult>> next();
  Result<IOResult<SeekResult>> seek_rowid(int64_t rowid);

  // The current row's value at `index`; NULL without a current row or past its values.
  Value column(size_t index) const;
  std::optional<int64_t> rowid() const;
  bool has_row() const { return current_.has_value(); }

 private:
  // The stored row under the B-tree cursor as one change (values without the weight, weight), or
  // none when the cursor is on no row.
  Result<IOResult<std::optional<std::pair<HashableRow, int64_t>>>> read_btree_delta_entry();
  void process_btree_changes(int64_t position, int64_t target, SeekOp op,
                             std::optional<std::pair<HashableRow, int64_t>> stored);

  std::unique_ptr<storage::btree::BTreeCursor> btree_;
  std::shared_ptr<IncrementalView> view_;
  std::shared_ptr<storage::pager::Pager> pager_;
  std::shared_ptr<ViewTransactionState> tx_state_;
  SimpleZSet tx_changes_;
  size_t computed_count_ = 0;
  ExecuteState execute_state_;
  std::optional<std::pair<int64_t, std::vector<Value>>> current_;
  SeekState seek_state_ = Init{};
  // The row id a next() started from, kept while its seek waits for I/O.
  int64_t next_from_ = 0;
};

}  // namespace vantu::core::incremental
