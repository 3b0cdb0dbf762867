// FilterPredicate (SQL comparisons) and FilterOperator.
#include "engine/incremental/filter_operator.hpp"

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/incremental/input_operator.hpp"

namespace vantu::core::incremental {

namespace {

using Kind = FilterPredicate::Kind;

bool numeric_affinity(std::optional<Affinity> a) {
  return a && (*a == Affinity::Integer || *a == Affinity::Real || *a == Affinity::Numeric);
}

// The affinity applied to both operands of a comparison, none when nothing is converted.
std::optional<Affinity> comparison_affinity(std::optional<Affinity> l, std::optional<Affinity> r) {
  if (numeric_affinity(l) || numeric_affinity(r)) return Affinity::Numeric;
  // TEXT converts only against a side with no affinity at all (a literal or a computed value); a
  // BLOB column against a TEXT column compares as stored.
  if ((l == Affinity::Text && !r) || (r == Affinity::Text && !l)) return Affinity::Text;
  return std::nullopt;
}

bool passes(Kind k, std::strong_ordering o) {
  switch (k) {
    case Kind::Equals:
    case Kind::ColumnEquals: return o == 0;
    case Kind::NotEquals:
    case Kind::ColumnNotEquals: return o != 0;
    case Kind::GreaterThan:
    case Kind::ColumnGreaterThan: return o > 0;
    case Kind::GreaterThanOrEqual:
    case Kind::ColumnGreaterThanOrEqual: return o >= 0;
    case Kind::LessThan:
    case Kind::ColumnLessThan: return o < 0;
    case Kind::LessThanOrEqual:
    case Kind::ColumnLessThanOrEqual: return o <= 0;
    default: return false;
  }
}

const char* kind_name(Kind k) {
  static constexpr const char* kNames[] = {"Equals",
                                           "NotEquals",
                                           "GreaterThan",
                                           "GreaterThanOrEqual",
                                           "LessThan",
                                           "LessThanOrEqual",
                                           "ColumnEquals",
                                           "ColumnNotEquals",
                                           "ColumnGreaterThan",
                                           "ColumnGreaterThanOrEqual",
                                           "ColumnLessThan",
                                           "ColumnLessThanOrEqual",
                                           "IsNull",
                                           "IsNotNull",
                                           "And",
                                           "Or",
                                           "None"};
  return kNames[size_t(k)];
}

const Value& at(std::span<const Value> row, size_t i) {
  VANTU_ASSERT(i < row.size(), "filter column {} past the row's {} values", i, row.size());
  return row[i];
}

}  // namespace

std::optional<std::strong_ordering> sql_compare(const Value& a, const Value& b, const FilterPredicate::Comparison& how) {
  if (a.is_null() || b.is_null()) return std::nullopt;
  if (auto aff = comparison_affinity(how.left_affinity, how.right_affinity)) {
    std::optional<Value> ca = affinity_convert_for_compare(*aff, a);
    std::optional<Value> cb = affinity_convert_for_compare(*aff, b);
    return compare_immutable_single(ca ? ca->as_ref() : a.as_ref(), cb ? cb->as_ref() : b.as_ref(), how.collation);
  }
  return compare_immutable_single(a.as_ref(), b.as_ref(), how.collation);
}

FilterPredicate FilterPredicate::compare_value(Kind kind, size_t column_idx, Value value, Comparison how) {
  VANTU_ASSERT(size_t(kind) <= size_t(Kind::LessThanOrEqual), "not a column-value comparison");
  FilterPredicate p(kind);
  p.left_ = column_idx;
  p.value_ = std::move(value);
  p.how_ = how;
  return p;
}

FilterPredicate FilterPredicate::compare_columns(Kind kind, size_t left_idx, size_t right_idx, Comparison how) {
  VANTU_ASSERT(size_t(kind) >= size_t(Kind::ColumnEquals) && size_t(kind) <= size_t(Kind::ColumnLessThanOrEqual),
               "not a column-column comparison");
  FilterPredicate p(kind);
  p.left_ = left_idx;
  p.right_ = right_idx;
  p.how_ = how;
  return p;
}

FilterPredicate FilterPredicate::is_null(size_t column_idx) {
  FilterPredicate p(Kind::IsNull);
  p.left_ = column_idx;
  return p;
}

FilterPredicate FilterPredicate::is_not_null(size_t column_idx) {
  FilterPredicate p(Kind::IsNotNull);
  p.left_ = column_idx;
  return p;
}

FilterPredicate FilterPredicate::and_(FilterPredicate first, FilterPredicate second) {
  FilterPredicate p(Kind::And);
  p.first_ = std::make_shared<const FilterPredicate>(std::move(first));
  p.second_ = std::make_shared<const FilterPredicate>(std::move(second));
  return p;
}

FilterPredicate FilterPredicate::or_(FilterPredicate first, FilterPredicate second) {
  FilterPredicate p(Kind::Or);
  p.first_ = std::make_shared<const FilterPredicate>(std::move(first));
  p.second_ = std::make_shared<const FilterPredicate>(std::move(second));
  return p;
}

bool FilterPredicate::test(std::span<const Value> row) const {
  switch (kind_) {
    case Kind::None: return true;
    case Kind::And: return first_->test(row) && second_->test(row);
    case Kind::Or: return first_->test(row) || second_->test(row);
    case Kind::IsNull: return at(row, left_).is_null();
    case Kind::IsNotNull: return !at(row, left_).is_null();
    default: break;
  }
  const bool columns = size_t(kind_) >= size_t(Kind::ColumnEquals);
  const Value& l = at(row, left_);
  const Value& r = columns ? at(row, right_) : value_;
  std::optional<std::strong_ordering> o = sql_compare(l, r, how_);
  return o && passes(kind_, *o);
}

std::string FilterPredicate::debug_string() const {
  switch (kind_) {
    case Kind::None: return "None";
    case Kind::And:
    case Kind::Or: return fmt::format("{}({}, {})", kind_name(kind_), first_->debug_string(), second_->debug_string());
    case Kind::IsNull:
    case Kind::IsNotNull: return fmt::format("{} {{ column_idx: {} }}", kind_name(kind_), left_);
    default: break;
  }
  if (size_t(kind_) >= size_t(Kind::ColumnEquals))
    return fmt::format("{} {{ left_idx: {}, right_idx: {} }}", kind_name(kind_), left_, right_);
  return fmt::format("{} {{ column_idx: {}, value: {} }}", kind_name(kind_), left_, value_.debug_string());
}

std::string FilterOperator::fmt() const {
  return ::fmt::format("FilterOperator {{ predicate: {} }}", predicate_.debug_string());
}

Delta FilterOperator::filter(Delta input) {
  Delta out;
  for (auto& change : input.changes) {
    if (tracker_) tracker_->record(&ComputationTracker::filter_evaluations);
    if (predicate_.test(change.first.values())) out.changes.push_back(std::move(change));
  }
  return out;
}

Result<IOResult<Delta>> FilterOperator::eval(EvalState& state, DbspStateCursors&) {
  return IOResult<Delta>::Done(filter(take_unary_input(state, "FilterOperator")));
}

Result<IOResult<Delta>> FilterOperator::commit(DeltaPair deltas, DbspStateCursors&) {
  check_unary_commit(deltas, "FilterOperator");
  return IOResult<Delta>::Done(filter(std::move(deltas.left)));
}

}  // namespace vantu::core::incremental
