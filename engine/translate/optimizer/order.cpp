#include "engine/translate/optimizer/order.hpp"

#include <algorithm>
#include <cstdint>

#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/custom_type_order.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/optimizer/predicates.hpp"
#include "engine/translate/resolver.hpp"

namespace vantu::core::optimizer {

using plan::IterationDirection;

namespace {

NullsOrder default_nulls(SortOrder o) { return o == SortOrder::Asc ? NullsOrder::First : NullsOrder::Last; }

bool is_rowid_item(const ColumnOrder& item, const plan::JoinedTable& table) {
  if (item.table_id != table.internal_id) return false;
  if (item.kind == ColumnOrder::Kind::RowId) return true;
  const schema::Column* c = table.table.column(item.column);
  return c && c->is_rowid_alias();
}

bool agrees(SortOrder o, IterationDirection dir) {
  return (o == SortOrder::Asc) == (dir == IterationDirection::Forwards);
}

}  // namespace

std::optional<ColumnOrder> column_order_of(const Expr& expr, SortOrder order, std::optional<NullsOrder> nulls,
                                          const plan::SelectPlan& plan, Resolver& resolver) {
  const Expr* e = &unparenthesize(expr);
  std::optional<CollationSeq> explicit_coll;
  if (auto* c = e->get_if<Expr::Collate>()) {
    explicit_coll = resolve_collation_name(c->collation.value, resolver.symbol_table());
    e = &unparenthesize(*c->expr);
  }
  ColumnOrder item;
  item.order = order;
  item.nulls = nulls;
  if (auto* col = e->get_if<Expr::Column>()) {
    const plan::JoinedTable* jt = plan.table_references.find_joined_table_by_internal_id(col->table);
    if (!jt || !jt->table.column(col->column)) return std::nullopt;
    // A custom-typed or array column sorts in its type's order, which no index or rowid order
    // delivers: its stored encoding orders differently.
    if (custom_type_comparator(*e, &plan.table_references, resolver)) return std::nullopt;
    item.kind = ColumnOrder::Kind::Column;
    item.table_id = col->table;
    item.column = col->column;
    item.collation = explicit_coll.value_or(jt->table.column(col->column)->collation());
  } else if (auto* r = e->get_if<Expr::RowId>()) {
    if (!plan.table_references.find_joined_table_by_internal_id(r->table)) return std::nullopt;
    item.kind = ColumnOrder::Kind::RowId;
    item.table_id = r->table;
    item.collation = explicit_coll.value_or(CollationSeq::Binary());
  } else {
    return std::nullopt;
  }
  return item;
}

Result<std::optional<std::vector<ColumnOrder>>> order_target_from_order_by(const plan::SelectPlan& plan,
                                                                          Resolver& resolver) {
  std::vector<ColumnOrder> out;
  for (const auto& [expr, order, nulls] : plan.order_by) {
    auto item = column_order_of(*expr, order, nulls, plan, resolver);
    if (!item) return std::nullopt;
    out.push_back(*item);
  }
  return out;
}

std::optional<std::vector<ColumnOrder>> order_target_from_group_by(const plan::SelectPlan& plan, Resolver& resolver) {
  const plan::GroupBy& gb = *plan.group_by;
  std::vector<ColumnOrder> out;
  for (size_t i = 0; i < gb.exprs.size(); ++i) {
    const SortOrder order = i < gb.sort_order.size() ? gb.sort_order[i] : SortOrder::Asc;
    const std::optional<NullsOrder> nulls = i < gb.nulls_order.size() ? gb.nulls_order[i] : std::nullopt;
    auto item = column_order_of(gb.exprs[i], order, nulls, plan, resolver);
    if (!item) return std::nullopt;
    out.push_back(*item);
  }
  return out;
}

bool merge_order_by_into_group_by(plan::SelectPlan& plan) {
  plan::GroupBy& gb = *plan.group_by;
  const size_t nob = plan.order_by.size();
  if (nob == 0 || gb.exprs.size() < nob) return false;
  // The position of the ORDER BY item each GROUP BY expression is equivalent to; none sorts last.
  std::vector<size_t> key(gb.exprs.size(), SIZE_MAX);
  for (size_t o = 0; o < nob; ++o) {
    const Expr& item = *std::get<0>(plan.order_by[o]);
    bool found = false;
    for (size_t g = 0; g < gb.exprs.size(); ++g)
      if (core::exprs_are_equivalent(item, gb.exprs[g])) {
        if (key[g] == SIZE_MAX) key[g] = o;
        found = true;
      }
    if (!found) return false;
  }
  std::vector<size_t> perm(gb.exprs.size());
  for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
  std::stable_sort(perm.begin(), perm.end(), [&](size_t a, size_t b) { return key[a] < key[b]; });
  // Each ORDER BY item must line up with the GROUP BY expression now at its position.
  for (size_t o = 0; o < nob; ++o)
    if (key[perm[o]] != o) return false;
  std::vector<Expr> exprs;
  for (size_t i : perm) exprs.push_back(std::move(gb.exprs[i]));
  gb.exprs = std::move(exprs);
  gb.sort_order.assign(gb.exprs.size(), SortOrder::Asc);
  gb.nulls_order.assign(gb.exprs.size(), std::nullopt);
  for (size_t o = 0; o < nob; ++o) {
    gb.sort_order[o] = std::get<1>(plan.order_by[o]);
    gb.nulls_order[o] = std::get<2>(plan.order_by[o]);
  }
  plan.order_by.clear();
  return true;
}

size_t btree_access_order_consumed(const plan::JoinedTable& table, IterationDirection dir, const schema::Index* index,
                                   const std::vector<RangeConstraintRef>& prefix,
                                   const std::vector<ColumnOrder>& items, bool const_eq_only) {
  const size_t n = items.size();
  if (n == 0) return 0;
  auto rowid_delivered = [&](const ColumnOrder& item) {
    return is_rowid_item(item, table) && agrees(item.order, dir) &&
           (!item.nulls || *item.nulls == default_nulls(item.order));
  };
  if (!index) return rowid_delivered(items[0]) ? 1 : 0;
  const schema::BTreeTable* bt = table.table.as_btree();
  size_t i = 0, j = 0;
  auto matches = [&](const ColumnOrder& item, const schema::IndexColumn& ic) {
    return item.table_id == table.internal_id && item.kind == ColumnOrder::Kind::Column && !ic.expr &&
           ic.pos_in_table == item.column;
  };
  while (i < n && j < index->columns.size() && items[i].table_id == table.internal_id) {
    const schema::IndexColumn& ic = index->columns[j];
    const CollationSeq key_coll = ic.collation.value_or(CollationSeq::Binary());
    bool fixed = false;
    for (const auto& r : prefix)
      if (r.index_col_pos == j && r.eq && (!const_eq_only || r.eq->second)) fixed = true;
    if (fixed) {
      if (matches(items[i], ic)) {
        if (!(items[i].collation == key_coll)) break;
        ++i;
      }
      ++j;
      continue;
    }
    const ColumnOrder& item = items[i];
    if (!matches(item, ic)) break;
    if (!(item.collation == key_coll)) break;
    const bool same = item.order == ic.order;
    if ((dir == IterationDirection::Forwards) != same) break;
    if (item.nulls && *item.nulls != default_nulls(item.order)) break;
    ++i, ++j;
  }
  if (i < n && j == index->columns.size() && index->has_rowid && bt && bt->has_rowid && rowid_delivered(items[i])) ++i;
  return i;
}

void btree_access_grouping(const plan::JoinedTable& table, const schema::Index* index,
                           const std::vector<RangeConstraintRef>& prefix, const std::vector<ColumnOrder>& items,
                           bool walk_key, bool outer_eq_fixes, std::vector<bool>& done) {
  const schema::BTreeTable* bt = table.table.as_btree();
  if (!bt || (index && index->uses_method_cursor())) return;
  // Marks the items a key column (null: the rowids) holds; answers whether there was one.
  auto mark = [&](const schema::IndexColumn* ic) {
    bool any = false;
    for (size_t i = 0; i < items.size(); ++i) {
      const ColumnOrder& item = items[i];
      if (item.table_id != table.internal_id) continue;
      const bool holds = !ic ? bt->has_rowid && is_rowid_item(item, table)
                             : item.kind == ColumnOrder::Kind::Column && !ic->expr && ic->pos_in_table == item.column &&
                                   item.collation == ic->collation.value_or(CollationSeq::Binary());
      if (holds) done[i] = any = true;
    }
    return any;
  };
  auto fixing = [&](size_t j) -> const RangeConstraintRef* {
    for (const auto& r : prefix)
      if (r.index_col_pos == j && r.eq) return &r;
    return nullptr;
  };
  const size_t ncols = index ? index->columns.size() : 1;
  for (size_t j = 0; j < ncols; ++j)
    if (const RangeConstraintRef* r = fixing(j); r && (r->eq->second || outer_eq_fixes))
      mark(index ? &index->columns[j] : nullptr);
  if (!walk_key) return;
  if (!index) {
    mark(nullptr);
    return;
  }
  for (size_t j = 0; j < ncols; ++j)
    if (!fixing(j) && !mark(&index->columns[j])) return;
  if (index->has_rowid) mark(nullptr);
}

}  // namespace vantu::core::optimizer
