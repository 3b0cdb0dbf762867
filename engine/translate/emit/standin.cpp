// The stand-in optimizer: always correct, chooses nothing. Tables are visited in FROM order and
// scanned forwards in full, no WHERE term is consumed (every term is tested in the loops), and
// ORDER BY is always sorted. It stays as the oracle the real optimizer is checked against.
#include "engine/translate/emit/emit.hpp"

namespace vantu::core::emit {

using namespace plan;

Result<void> optimize_select_plan_standin(SelectPlan& plan) {
  plan.join_order.clear();
  auto& tables = plan.table_references.joined_tables;
  for (size_t i = 0; i < tables.size(); ++i) {
    JoinedTable& t = tables[i];
    if (t.join_info && t.join_info->join_type == JoinType::FullOuter)
      return make_error(NerthError::ParseError("FULL OUTER JOIN is not supported"));
    if (t.table.as_subquery()) {
      t.op = Operation::subquery_scan();
    } else if (t.table.is_virtual()) {
      t.op = Operation{Scan{Scan::VirtualTable{}}};
    } else {
      t.op = Operation::default_scan();
    }
    plan.join_order.push_back(JoinOrderMember{t.internal_id, i, t.is_outer()});
  }
  for (WhereTerm& term : plan.where_clause) term.consumed = false;
  return {};
}

Result<void> optimize_plan_standin(Plan& plan) {
  for (SelectPlan* member : plan.select_members_mut()) TRY(optimize_select_plan_standin(*member));
  return {};
}

}  // namespace vantu::core::emit
