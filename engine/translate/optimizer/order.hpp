// Order targets: the ORDER BY of a block as column orders, and whether an access order (a table in
// rowid order, or an index read forwards or backwards after its equality prefix) delivers them, so
// that the sorter can be left out.
// Pure functions; single compilation.
#pragma once

#include <optional>
#include <vector>

#include "engine/translate/optimizer/constraints.hpp"

namespace vantu::core::optimizer {

struct ColumnOrder {
  enum class Kind : uint8_t { Column, RowId };
  Kind kind = Kind::Column;
  parser::ast::TableInternalId table_id;
  size_t column = 0;
  SortOrder order = SortOrder::Asc;
  std::optional<NullsOrder> nulls;
  CollationSeq collation = CollationSeq::Binary();
};

// One ORDER BY or GROUP BY term as a column order: a plain column or rowid of a table of the block,
// under an optional COLLATE; none for anything else.
std::optional<ColumnOrder> column_order_of(const Expr& expr, SortOrder order, std::optional<NullsOrder> nulls,
                                          const plan::SelectPlan& plan, Resolver& resolver);

// The ORDER BY items as column orders; none when some item is not a plain column or rowid of a
// table of the block.
Result<std::optional<std::vector<ColumnOrder>>> order_target_from_order_by(const plan::SelectPlan& plan,
                                                                          Resolver& resolver);

// The GROUP BY expressions as column orders in their sort directions; none when one is not a plain
// column or rowid.
std::optional<std::vector<ColumnOrder>> order_target_from_group_by(const plan::SelectPlan& plan, Resolver& resolver);

// When every ORDER BY item is equivalent to a GROUP BY expression, one sort serves both: the GROUP BY
// expressions are put in ORDER BY order (the others keep their order behind them), take the ORDER BY
// directions, and the ORDER BY is dropped. Answers whether that happened.
bool merge_order_by_into_group_by(plan::SelectPlan& plan);

// How many leading items of `items` reading `table` in direction `dir` delivers: through `index`
// after the equality-fixed key columns of `prefix` (only constant equalities count when
// `const_eq_only`), or in rowid order when `index` is null.
size_t btree_access_order_consumed(const plan::JoinedTable& table, plan::IterationDirection dir,
                                   const schema::Index* index, const std::vector<RangeConstraintRef>& prefix,
                                   const std::vector<ColumnOrder>& items, bool const_eq_only);

// Grouping, where the items may come in any order and direction: marks in `done` the items that
// reading `table` through `index` (null: in rowid order) keeps together. Items on key columns an
// equality of `prefix` fixes are done when the equality is with a constant, or with anything once
// `outer_eq_fixes`. With `walk_key`, the key columns are then followed in order: a fixed column or
// one of a done item passes, one of an item not yet done marks it, anything else ends the walk;
// after the last column of an index come the rowids.
void btree_access_grouping(const plan::JoinedTable& table, const schema::Index* index,
                           const std::vector<RangeConstraintRef>& prefix, const std::vector<ColumnOrder>& items,
                           bool walk_key, bool outer_eq_fixes, std::vector<bool>& done);

}  // namespace vantu::core::optimizer
