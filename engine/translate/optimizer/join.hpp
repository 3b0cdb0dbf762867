// One table's access in one join order (AccessMethod), the join step that adds a table to a
// partial plan, and the join-order search: exhaustive over table subsets up to kMaxExhaustiveTables
// tables, greedy beyond; outer, semi and anti joins and CROSS JOIN keep every table before them in
// front of them.
// Working data of one optimizer pass; single compilation.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/schema/analyze_stats.hpp"
#include "engine/translate/optimizer/order.hpp"

namespace vantu::core::optimizer {

inline constexpr size_t kMaxExhaustiveTables = 12;

struct VtabAccess;

struct AccessMethod {
  enum class Kind : uint8_t { BTree, InSeek, Subquery, Other };
  Kind kind = Kind::BTree;
  std::vector<RangeConstraintRef> refs;  // BTree: the seek prefix (empty: a scan)
  IndexRef index;                        // BTree, InSeek: absent for the rowid
  plan::IterationDirection dir = plan::IterationDirection::Forwards;
  size_t in_constraint = 0;              // InSeek: the IN constraint's position
  double cost = 0;
  double rows_per_outer_row = 1;
  std::vector<size_t> consumed_where_terms;
  // Other on a virtual table: the table's plan at this place (none: it has no plan here).
  std::shared_ptr<const VtabAccess> vtab;
  bool vtab_unusable = false;
};

struct JoinStep {
  size_t table = 0;
  std::shared_ptr<const AccessMethod> access;  // shared by the partial plans that extend this one
};

struct JoinN {
  std::vector<JoinStep> steps;
  double output_rows = 1;
  double cost = 0;
  TableMask mask = 0;
};

struct JoinSearch {
  const plan::TableReferences& tables;
  const std::vector<plan::WhereTerm>& where;
  const std::vector<TableConstraints>& constraints;
  const std::optional<std::vector<ColumnOrder>>& order_target;
  std::vector<double> base_rows;
  std::vector<TableMask> where_masks;  // per WHERE term: the block's tables it reads
  double input_cardinality = 1;
  const CostParams& p = DEFAULT_PARAMS;
  // Per table: what ANALYZE measured of it (null: nothing).
  std::vector<const schema::TableStat*> table_stats;

  // The cheapest way to read table `t` with the tables of `outer` in outer loops.
  Result<AccessMethod> best_access(size_t t, TableMask outer, double input_rows) const;
  // `lhs` extended by table `t`; none when the step costs more than `bound`.
  Result<std::optional<JoinN>> join(const std::optional<JoinN>& lhs, size_t t, double bound);
  // The cheapest complete plan.
  Result<JoinN> best_join_order();
  // Whether the steps deliver the order target.
  bool plan_satisfies_order_target(const JoinN& plan) const;
};

}  // namespace vantu::core::optimizer
