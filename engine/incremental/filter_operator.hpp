// The WHERE operator of a view's circuit: passes the changes whose row satisfies a predicate.
//
// Comparisons follow SQL, so that a view always equals its SELECT run from scratch: a comparison
// with NULL on either side never passes (x = NULL and x <> 5 over a NULL x both fail; IS NULL and
// IS NOT NULL test for NULL); before comparing, the affinity the two sides bring is applied to both
// operands (a side with INTEGER, REAL or NUMERIC affinity makes the comparison numeric, so
// x > '5' compares numbers over an INTEGER column; else a TEXT side facing a side with no affinity
// makes it textual); texts compare under
// the comparison's collation; numbers order before texts and texts before BLOBs.
//
// Predicates are immutable once built; sub-predicates are shared between copies.
// The operator is owned by its circuit node; one thread at a time (the tracker is shared).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/incremental/operator.hpp"
#include "engine/types/compare.hpp"
#include "engine/vdbe/affinity.hpp"

namespace vantu::core::incremental {

// How a comparison compares: the affinity each side brings (none for a literal or a computed
// value; a column declared without a type brings BLOB affinity) and the collation of texts.
struct FilterComparison {
  std::optional<Affinity> left_affinity;
  std::optional<Affinity> right_affinity;
  CollationSeq collation = CollationSeq::Binary();
};

class FilterPredicate {
 public:
  enum class Kind : uint8_t {
    Equals,
    NotEquals,
    GreaterThan,
    GreaterThanOrEqual,
    LessThan,
    LessThanOrEqual,
    ColumnEquals,
    ColumnNotEquals,
    ColumnGreaterThan,
    ColumnGreaterThanOrEqual,
    ColumnLessThan,
    ColumnLessThanOrEqual,
    IsNull,
    IsNotNull,
    And,
    Or,
    None,
  };

  using Comparison = FilterComparison;

  // column <op> value; `kind` is one of Equals .. LessThanOrEqual.
  static FilterPredicate compare_value(Kind kind, size_t column_idx, Value value, Comparison how = {});
  // left column <op> right column; `kind` is one of ColumnEquals .. ColumnLessThanOrEqual.
  static FilterPredicate compare_columns(Kind kind, size_t left_idx, size_t right_idx, Comparison how = {});
  static FilterPredicate is_null(size_t column_idx);
  static FilterPredicate is_not_null(size_t column_idx);
  static FilterPredicate and_(FilterPredicate first, FilterPredicate second);
  static FilterPredicate or_(FilterPredicate first, FilterPredicate second);
  static FilterPredicate none() { return FilterPredicate(Kind::None); }

  // Whether a row passes; And and Or test the second predicate only when the first does not decide.
  // An index past the row's values is a fatal assertion (the compiler resolves every index).
  bool test(std::span<const Value> row) const;

  Kind kind() const { return kind_; }
  // Equals { column_idx: 0, value: Integer(5) }, And(..., ...), None.
  std::string debug_string() const;

 private:
  explicit FilterPredicate(Kind kind) : kind_(kind) {}
  Kind kind_;
  size_t left_ = 0;   // column_idx or left_idx
  size_t right_ = 0;  // right_idx
  Value value_;
  Comparison how_;
  std::shared_ptr<const FilterPredicate> first_;
  std::shared_ptr<const FilterPredicate> second_;
};

// SQL's comparison of two values under `how` (see above): none when either side is NULL, else the
// order of a against b.
std::optional<std::strong_ordering> sql_compare(const Value& a, const Value& b, const FilterPredicate::Comparison& how);

class FilterOperator final : public IncrementalOperator {
 public:
  explicit FilterOperator(FilterPredicate predicate) : predicate_(std::move(predicate)) {}

  std::string fmt() const override;
  Result<IOResult<Delta>> eval(EvalState& state, DbspStateCursors& cursors) override;
  Result<IOResult<Delta>> commit(DeltaPair deltas, DbspStateCursors& cursors) override;
  void set_tracker(TrackerHandle tracker) override { tracker_ = std::move(tracker); }

  const FilterPredicate& predicate() const { return predicate_; }

 private:
  Delta filter(Delta input);
  FilterPredicate predicate_;
  TrackerHandle tracker_;
};

}  // namespace vantu::core::incremental
