#include "engine/translate/optimizer/join.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/assert.hpp"
#include "engine/translate/optimizer/hash_join_access.hpp"
#include "engine/translate/optimizer/index_method_access.hpp"
#include "engine/translate/optimizer/multi_index.hpp"
#include "engine/translate/optimizer/vtab_access.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/spare_blocks.hpp"

namespace vantu::core::optimizer {

using plan::IterationDirection;
using plan::JoinedTable;
using plan::JoinType;

namespace {

constexpr double kCostBand = 1e-9;
constexpr double kSelectivityMargin = 1e-12;
constexpr double kMaxCost = std::numeric_limits<double>::max();

bool is_native_range_or_eq(ConstraintOp op) {
  return op == ConstraintOp::Eq || op == ConstraintOp::Gt || op == ConstraintOp::Ge || op == ConstraintOp::Lt ||
         op == ConstraintOp::Le;
}

bool is_full_outer(const JoinedTable& t) { return t.join_info && t.join_info->join_type == JoinType::FullOuter; }

bool constrained(const JoinedTable& t) {
  return t.join_info && (t.join_info->join_type != JoinType::Inner || t.join_info->no_reorder);
}

double self_selectivity(const TableConstraints& tc, size_t t) {
  double s = 1;
  for (const auto& c : tc.constraints)
    if ((c.lhs_mask & ~(TableMask{1} << t)) == 0) s *= c.selectivity;
  return std::clamp(s, 0.0, 1.0);
}

// Equalities of one column with members of one chain of equal columns (keyed by column and
// chain): once one of them holds, the others hold too and narrow nothing more.
using ChainKey = std::pair<size_t, size_t>;
bool join_chain_seen(std::vector<ChainKey>& seen, const Constraint& c) {
  if (!c.equiv_class || !c.table_col_pos) return false;
  const ChainKey k{*c.table_col_pos, *c.equiv_class};
  if (std::find(seen.begin(), seen.end(), k) != seen.end()) return true;
  seen.push_back(k);
  return false;
}

double table_width(const schema::BTreeTable& bt) {
  double w = static_cast<double>(bt.columns.size());
  if (!bt.rowid_alias_position()) w += 1;
  return w;
}

bool join_numeric_class(Affinity a) { return a == Affinity::Numeric || a == Affinity::Integer || a == Affinity::Real; }

// Whether an IN constraint's values, compared with the affinity the constraint carries, can be
// looked up in a key of the column's affinity.
bool affinity_fits(std::optional<Affinity> constraint, Affinity column) {
  if (!constraint || *constraint == Affinity::Blob) return true;
  if (*constraint == Affinity::Text) return column == Affinity::Text;
  return join_numeric_class(*constraint) && join_numeric_class(column);
}

}  // namespace

double index_rows_per_page(const schema::BTreeTable& bt, const schema::Index& index, const CostParams& p) {
  const double k = static_cast<double>(index.columns.size());
  return std::max(p.rows_per_page * table_width(bt) / (k + 1), 1.0);
}

std::optional<InSeekChoice> best_in_seek(const JoinedTable& jt, const schema::BTreeTable& bt,
                                         const TableConstraints& tc, TableMask outer, double input_rows,
                                         double rows, double to_beat, const CostParams& p, bool check_covering) {
  if (tc.candidates.empty() || tc.constraints.empty()) return std::nullopt;
  // Most statements have no IN list the outer tables allow: nothing to price per index.
  const bool any_in = std::any_of(tc.constraints.begin(), tc.constraints.end(), [&](const Constraint& c) {
    return c.op == ConstraintOp::In && !c.not_ && (c.lhs_mask & ~outer) == 0;
  });
  if (!any_in) return std::nullopt;
  const double depth = btree_depth(rows, p);
  std::optional<InSeekChoice> best;
  for (const auto& cand : tc.candidates) {
    double per_page = p.rows_per_page, per_value = 1;
    bool covering = false;
    if (cand.index) {
      per_page = index_rows_per_page(bt, *cand.index, p);
      covering = !check_covering || jt.index_is_covering(*cand.index);
      if (!(cand.index->columns.size() == 1 && cand.index->unique))
        per_value = std::max(std::sqrt(p.indexed_eq_rows), 1.0);
    }
    for (size_t i = 0; i < tc.constraints.size(); ++i) {
      const Constraint& c = tc.constraints[i];
      if (c.op != ConstraintOp::In || c.not_ || (c.lhs_mask & ~outer) != 0) continue;
      if (!cand.index) {
        if (!c.is_rowid) continue;
      } else {
        if (c.is_rowid || !c.table_col_pos || cand.index->columns.empty()) continue;
        const schema::IndexColumn& first = cand.index->columns[0];
        if (first.expr || first.pos_in_table != *c.table_col_pos) continue;
        if (*c.table_col_pos >= bt.columns.size()) continue;
        const schema::Column* col = &bt.columns[*c.table_col_pos];
        if (!(col->collation() == first.collation.value_or(CollationSeq::Binary()))) continue;
        if (!affinity_fits(c.affinity, col->affinity_with_strict(bt.is_strict))) continue;
      }
      const double seeks = input_rows * c.estimated_values;
      const double pages_per_lookup = std::max(per_value / per_page, 1.0);
      double descents = 0, pages = 0;
      if (std::abs(per_value - rows) < 1) {
        descents = seeks > 1 ? depth + p.repeat_access_fraction * depth * (seeks - 1) : depth;
        pages = seeks > 1 ? pages_per_lookup + p.repeat_access_fraction * (seeks - 1) * pages_per_lookup
                          : pages_per_lookup;
      } else {
        // The values are sought in key order: after the first descent of each outer row the upper
        // pages of the path are mostly cached.
        const double values = std::max(c.estimated_values, 1.0);
        descents = input_rows * depth * (1 + p.repeat_access_fraction * (values - 1));
        pages = per_value <= 1 ? 0
                : seeks > 1    ? pages_per_lookup + p.repeat_access_fraction * (seeks - 1) * pages_per_lookup
                               : pages_per_lookup;
      }
      const double lookups =
          covering ? 0 : seeks * table_lookup_pages(per_value, rows, p);
      const double cost = std::max(descents + pages + lookups + p.loop_cost_factor * seeks +
                                       p.cpu_cost_per_row * seeks * per_value - p.index_access_bonus,
                                   0.001);
      if (cost < to_beat) {
        best = InSeekChoice{cand.index, i, cost, std::max(rows * c.selectivity, 1.0)};
        to_beat = cost;
      }
    }
  }
  return best;
}

bool reads_rowids_only(const JoinedTable& jt) {
  const schema::BTreeTable* bt = jt.table.as_btree();
  if (!bt || !bt->has_rowid || !jt.expression_index_usages.empty()) return false;
  const std::optional<size_t> alias = bt->rowid_alias_position();
  for (size_t c : jt.col_used_mask)
    if (c != alias) return false;
  return true;
}

bool CoveringCache::covering(const JoinedTable& jt, size_t t, const schema::Index& index) {
  for (size_t i = 0; i < used; ++i)
    if (entries[i].table == t && entries[i].index == &index) return entries[i].covering;
  const bool c = jt.index_is_covering(index) ||
                 (rowid_reads_covered && !index.ephemeral && !index.has_method() && reads_rowids_only(jt));
  if (used < entries.size()) entries[used++] = Entry{t, &index, c};
  return c;
}

const schema::IndexStat* CoveringCache::index_stat(size_t t, const schema::Index& index,
                                                   const schema::TableStat& stats) {
  for (size_t i = 0; i < used; ++i) {
    Entry& e = entries[i];
    if (e.table != t || e.index != &index) continue;
    if (e.stats != &stats) {
      e.stat = stats.index_stat(index.name);
      e.stats = &stats;
    }
    return e.stat;
  }
  return stats.index_stat(index.name);
}

void price_btree_candidates(const JoinedTable& jt, const schema::BTreeTable& bt, const TableConstraints& tc,
                            std::span<const ConstraintUseCandidate* const> candidates, TableMask outer, size_t t,
                            double rows, const std::optional<std::vector<ColumnOrder>>& order_target,
                            const schema::TableStat* stats, const CostParams& p,
                            const std::vector<ColumnOrder>* group_items, CoveringCache* covering,
                            std::vector<CandidatePrice>& out) {
  if (out.size() < candidates.size()) out.resize(candidates.size());
  // Scratch list of one candidate, kept across candidates for its storage.
  std::vector<ChainKey> chains;
  for (size_t ci = 0; ci < candidates.size(); ++ci) {
    const ConstraintUseCandidate* cand = candidates[ci];
    CandidatePrice& price = out[ci];
    price.candidate = cand;
    std::vector<RangeConstraintRef>& usable = price.usable;
    usable_constraints_for_lhs_mask(tc.constraints, cand->refs, outer, t, usable);
    IndexCostInfo& info = price.info;
    if (!cand->index) {
      info = IndexCostInfo{1, p.rows_per_page, true, !usable.empty()};
    } else {
      info = IndexCostInfo{cand->index->columns.size(), index_rows_per_page(bt, *cand->index, p),
                           cand->index->unique,
                           covering ? covering->covering(jt, t, *cand->index) : jt.index_is_covering(*cand->index)};
      if (stats)
        if (const schema::IndexStat* is =
                covering ? covering->index_stat(t, *cand->index, *stats) : stats->index_stat(cand->index->name))
          info.avg_rows_per_prefix = &is->avg_rows_per_prefix;
    }
    bool satisfies = false;
    IterationDirection dir = IterationDirection::Forwards;
    if (order_target && !order_target->empty()) {
      const size_t n = order_target->size();
      size_t fwd = btree_access_order_consumed(jt, IterationDirection::Forwards, cand->index.get(), usable,
                                               *order_target, false);
      size_t bwd = btree_access_order_consumed(jt, IterationDirection::Backwards, cand->index.get(), usable,
                                               *order_target, false);
      satisfies = fwd == n || bwd == n;
      if (fwd != n && bwd == n) dir = IterationDirection::Backwards;
    }
    if (!satisfies && group_items && !group_items->empty()) {
      std::vector<bool> done(group_items->size(), false);
      btree_access_grouping(jt, cand->index.get(), usable, *group_items, true, true, done);
      satisfies = std::all_of(done.begin(), done.end(), [](bool d) { return d; });
    }
    price.satisfies = satisfies;
    price.dir = dir;
    prefix_selectivities(tc.constraints, usable, price.sels);
    // The table's own scan (no constraint keys it) is priced as the plain scan, which fetches no
    // row from elsewhere: an index scan cheaper only in pages still pays for the sort the scan's
    // rowid order would spare the GROUP BY or ORDER BY.
    price.own_scan = !cand->index && usable.empty();
    price.barred = jt.rows_to_change && !jt.indexed && cand->index && usable.empty();
    // The constraints the prefix uses are read from the prefix itself, in its order.
    auto for_each_used = [&](auto&& f) {
      for (const auto& r : usable) {
        if (r.eq) f(r.eq->first);
        if (r.lower_bound) f(*r.lower_bound);
        if (r.upper_bound) f(*r.upper_bound);
      }
    };
    auto is_used = [&](size_t k) {
      for (const auto& r : usable)
        if ((r.eq && r.eq->first == k) || r.lower_bound == k || r.upper_bound == k) return true;
      return false;
    };
    TableMask deps = TableMask{1} << t;
    for_each_used([&](size_t k) { deps |= tc.constraints[k].lhs_mask; });
    double residual = 1;
    chains.clear();
    for_each_used([&](size_t k) { join_chain_seen(chains, tc.constraints[k]); });
    // A WHERE term narrows the rows once, though a comparison of two columns of the table is a
    // constraint on each side: only its first constraint that counts here is counted.
    auto counts = [&](size_t k) {
      const Constraint& c = tc.constraints[k];
      return !is_used(k) && c.usable && (c.lhs_mask & ~deps) == 0 && is_native_range_or_eq(c.op);
    };
    for (size_t k = 0; k < tc.constraints.size(); ++k) {
      const Constraint& c = tc.constraints[k];
      if (!counts(k)) continue;
      bool counted = false;
      for (size_t j = 0; j < k && !counted; ++j) counted = tc.constraints[j].where_pos == c.where_pos && counts(j);
      if (counted) continue;
      if (join_chain_seen(chains, c)) continue;
      residual *= leftover_selectivity(c);
    }
    price.residual = residual;
    price.rows_per_seek = usable.empty() ? rows : estimate_rows_per_seek(info, price.sels, rows, p);
  }
}

BtreePick pick_btree_candidate(std::span<const CandidatePrice> prices, double input_rows, double rows,
                               const CostParams& p, bool seeks_only) {
  auto weighed = [&](const CandidatePrice& c) {
    return !c.barred && (!seeks_only || (c.candidate->index && !c.usable.empty()));
  };
  BtreePick best{prices.size(), kMaxCost};
  bool best_satisfies = false;
  double best_residual = kMaxCost;
  double best_out_rows = input_rows * rows;
  // The plain scan of the table, priced once: the rowid candidate's own scan below costs the same.
  std::optional<double> scan_cost;
  auto plain_scan = [&] {
    if (!scan_cost) scan_cost = estimate_cost_for_scan_or_seek(std::nullopt, {}, false, p, input_rows, rows).value;
    return *scan_cost;
  };
  for (const CandidatePrice& c : prices)
    if (weighed(c) && !c.candidate->index) best.cost = plain_scan();
  auto sort_cost = [&](double n) { return p.sort_cost_factor * n * std::log2(std::max(n, 1.0)); };
  for (size_t i = 0; i < prices.size(); ++i) {
    const CandidatePrice& c = prices[i];
    if (!weighed(c)) continue;
    const double cost =
        c.own_scan ? plain_scan() : estimate_cost_for_scan_or_seek(c.info, c.sels, c.satisfies, p, input_rows, rows).value;
    // Between an access that delivers the wanted order and one that does not, the latter also pays
    // for sorting the rows it returns.
    const double out_rows = input_rows * c.rows_per_seek * c.residual;
    double target = best.cost, own = cost;
    if (best.cost != kMaxCost && c.satisfies != best_satisfies) {
      if (c.satisfies) target += sort_cost(best_out_rows);
      else own += sort_cost(out_rows);
    }
    const bool wins = best.cost == kMaxCost || own < target ||
                      (std::abs(own - target) < kCostBand && c.residual < best_residual - kSelectivityMargin);
    if (wins) {
      best = BtreePick{i, cost};
      best_satisfies = c.satisfies;
      best_residual = c.residual;
      best_out_rows = out_rows;
    }
  }
  return best;
}

BtreeChoice choose_best_btree_candidate(const JoinedTable& jt, const schema::BTreeTable& bt,
                                        const TableConstraints& tc,
                                        std::span<const ConstraintUseCandidate* const> candidates,
                                        TableMask outer, size_t t, double input_rows, double rows,
                                        const std::optional<std::vector<ColumnOrder>>& order_target,
                                        const schema::TableStat* stats, const CostParams& p,
                                        const std::vector<ColumnOrder>* group_items, CoveringCache* covering) {
  std::vector<CandidatePrice> prices;
  price_btree_candidates(jt, bt, tc, candidates, outer, t, rows, order_target, stats, p, group_items, covering, prices);
  const BtreePick pick = pick_btree_candidate(prices, input_rows, rows, p);
  VANTU_ASSERT(pick.cost != kMaxCost || !candidates.empty(), "btree candidate selection must always consider the rowid candidate");
  BtreeChoice best;
  best.cost = pick.cost;
  if (pick.at == prices.size()) {
    best.residual = kMaxCost;
    return best;
  }
  CandidatePrice& c = prices[pick.at];
  best.refs = std::move(c.usable);
  best.index = c.candidate->index;
  best.dir = c.dir;
  best.satisfies = c.satisfies;
  best.residual = c.residual;
  best.info = c.info;
  best.sels = std::move(c.sels);
  return best;
}

Result<AccessMethod> JoinSearch::best_access(size_t t, TableMask outer, double input_rows,
                                             const CandidatePrice** seek_left) const {
  if (seek_left) *seek_left = nullptr;
  const JoinedTable& jt = tables.joined_tables.at(t);
  const double rows = base_rows.at(t);
  AccessMethod am;
  if (jt.table.as_subquery()) {
    am.kind = AccessMethod::Kind::Subquery;
    Cost scan = estimate_cost_for_scan_or_seek(std::nullopt, {}, false, p, input_rows, rows);
    am.cost = scan.value + std::max(input_rows - 1, 0.0) * rows * p.loop_cost_factor;
    am.rows_per_outer_row = rows;
    return am;
  }
  const schema::BTreeTable* bt = jt.table.as_btree();
  if (jt.table.is_virtual()) {
    am.kind = AccessMethod::Kind::Other;
    // The ORDER BY is offered to the outermost loop when it names only plain columns of this table.
    std::vector<vtab::OrderByInfo> order_by;
    if (outer == 0 && order_target && !order_target->empty()) {
      for (const ColumnOrder& o : *order_target) {
        if (o.table_id != jt.internal_id || o.kind != ColumnOrder::Kind::Column || o.nulls ||
            o.collation != CollationSeq::Binary()) {
          order_by.clear();
          break;
        }
        order_by.push_back(vtab::OrderByInfo{static_cast<uint32_t>(o.column), o.order == SortOrder::Desc});
      }
    }
    auto access = TRY(vtab_best_index(jt, constraints.at(t), t, outer, order_by));
    if (!access) {
      // No plan at this place: priced out so that an order supplying its values wins.
      am.vtab_unusable = true;
      am.cost = 1e300;
      am.rows_per_outer_row = rows;
      return am;
    }
    const double est = access->info.estimated_rows > 0 ? static_cast<double>(access->info.estimated_rows) : 1.0;
    am.rows_per_outer_row = std::min(est, rows);
    am.cost = std::max(input_rows, 1.0) * std::max(access->info.estimated_cost, 0.001) / 1000.0;
    am.vtab = std::make_shared<const VtabAccess>(std::move(*access));
    return am;
  }
  if (!bt) {
    am.kind = AccessMethod::Kind::Other;
    am.cost = estimate_cost_for_scan_or_seek(std::nullopt, {}, false, p, input_rows, rows).value;
    am.rows_per_outer_row = rows;
    return am;
  }
  const TableConstraints& tc = constraints.at(t);
  // INDEXED BY keeps only the named index; NOT INDEXED only the table itself.
  // The candidates in their order, held in place for a table of a few indexes.
  std::array<const ConstraintUseCandidate*, 8> slots;
  std::vector<const ConstraintUseCandidate*> overflow;
  if (tc.candidates.size() > slots.size()) overflow.resize(tc.candidates.size());
  const std::span<const ConstraintUseCandidate*> room =
      overflow.empty() ? std::span<const ConstraintUseCandidate*>(slots) : std::span(overflow);
  const bool not_indexed = jt.indexed && jt.indexed->is<parser::ast::Indexed::NotIndexed>();
  const std::string* indexed_by =
      jt.indexed && !not_indexed ? &jt.indexed->get_if<parser::ast::Indexed::IndexedBy>()->name.value : nullptr;
  size_t kept = 0;
  for (const auto& c : tc.candidates) {
    if (not_indexed && c.index) continue;
    if (indexed_by && (!c.index || !eq_ignore_ascii_case(c.index->name, *indexed_by))) continue;
    room[kept++] = &c;
  }
  const std::span<const ConstraintUseCandidate* const> candidates = room.first(kept);
  if (indexed_by && candidates.empty()) {
    // The index exists but cannot answer this query: a partial index whose predicate the WHERE
    // clause does not imply, or another index of a WITHOUT ROWID table that lacks a column.
    const bool exists = resolver && resolver->with_schema(jt.database_id, [&](const schema::Schema& s) {
      const auto& list = s.indices_of(bt->name);
      return std::any_of(list.begin(), list.end(),
                         [&](const auto& ix) { return eq_ignore_ascii_case(ix->name, *indexed_by); });
    });
    return std::unexpected(NerthError::ParseError(exists ? "no query solution" : "no such index: " + *indexed_by));
  }
  const schema::TableStat* stats = t < table_stats.size() ? table_stats[t] : nullptr;
  if (priced.table != t || priced.outer != outer) {
    price_btree_candidates(jt, *bt, tc, candidates, outer, t, rows, order_target, stats, p, group_items,
                           &covering_cache, priced.prices);
    priced.table = t;
    priced.outer = outer;
    priced.count = candidates.size();
    if (priced.chosen.size() < priced.count) priced.chosen.resize(priced.count);
    for (size_t i = 0; i < priced.count; ++i) priced.chosen[i].known = false;
    priced.auto_index.known = false;
    priced.any_in = std::any_of(tc.constraints.begin(), tc.constraints.end(), [&](const Constraint& c) {
      return c.op == ConstraintOp::In && !c.not_ && (c.lhs_mask & ~outer) == 0;
    });
  }
  const std::span<const CandidatePrice> prices(priced.prices.data(), priced.count);
  const BtreePick best = pick_btree_candidate(prices, input_rows, rows, p);
  VANTU_ASSERT(best.cost != kMaxCost || !candidates.empty(), "btree candidate selection must always consider the rowid candidate");
  const bool best_is_scan = best.at == prices.size() || (prices[best.at].usable.empty() && !prices[best.at].candidate->index);
  // A seek's prefix and WHERE terms are left out where the caller fills them (seek_left).
  const CandidatePrice* left = nullptr;
  auto access_of = [&](const BtreePick& pick) {
    AccessMethod a;
    a.kind = AccessMethod::Kind::BTree;
    a.cost = pick.cost;
    // The plain scan chosen before any candidate: no key, no index.
    if (pick.at == prices.size()) {
      a.rows_per_outer_row = rows;
      return a;
    }
    const CandidatePrice& c = prices[pick.at];
    PricedCandidates::Chosen& known = priced.chosen[pick.at];
    if (!known.known) {
      known.rows_per_outer_row = c.usable.empty() ? rows : estimate_rows_per_seek(c.info, c.sels, rows);
      consumed_where_terms(tc.constraints, c.usable, known.consumed_where_terms);
      known.known = true;
    }
    a.dir = c.dir;
    a.index = c.candidate->index;
    a.rows_per_outer_row = known.rows_per_outer_row;
    if (seek_left && !c.usable.empty()) {
      left = &c;
    } else {
      a.consumed_where_terms = known.consumed_where_terms;
      a.refs = c.usable;
    }
    return a;
  };
  AccessMethod current = access_of(best);
  if (!jt.indexed && bt->has_rowid) {
    // One seek per value of an IN list, when cheaper than the best seek or scan.
    if (auto in = priced.any_in ? best_in_seek(jt, *bt, tc, outer, input_rows, rows, current.cost, p) : std::nullopt) {
      left = nullptr;
      current = AccessMethod{};
      current.kind = AccessMethod::Kind::InSeek;
      current.index = in->index;
      current.in_constraint = in->constraint;
      current.cost = in->cost;
      current.rows_per_outer_row = in->rows;
      current.consumed_where_terms = {tc.constraints[in->constraint].where_pos};
    }
    // Several indexes at once: the rows of any operand of an OR, or of every one of several
    // comparisons with constants.
    if (auto u = TRY(consider_multi_index_union(*this, t, outer, input_rows, current.cost))) {
      left = nullptr;
      current = std::move(*u);
    }
    if (auto i = TRY(consider_multi_index_intersection(*this, t, outer, input_rows, current.cost))) {
      left = nullptr;
      current = std::move(*i);
    }
  }
  // A full scan inside other loops becomes a seek on an automatic index when equalities on plain
  // columns compare it with the outer tables: built once, then probed once per outer row.
  if (best_is_scan && outer != 0 && !jt.indexed && bt->has_rowid) {
    // Its key and build cost do not depend on the outer rows: found once per pair.
    PricedCandidates::AutoIndex& ai = priced.auto_index;
    if (!ai.known) {
      ai.known = true;
      double sel = 1;
      std::vector<size_t> cols;
      ai.sels.clear();
      ai.consumed_where_terms.clear();
      for (const auto& c : tc.constraints) {
        if (c.op != ConstraintOp::Eq || !can_key_automatic_index(c, jt, t, outer)) continue;
        if (std::find(cols.begin(), cols.end(), *c.table_col_pos) == cols.end()) {
          cols.push_back(*c.table_col_pos);
          sel *= c.selectivity;
          ai.sels.push_back(SeekColumnSelectivity{c.selectivity, std::nullopt, std::nullopt});
        }
        if (std::find(ai.consumed_where_terms.begin(), ai.consumed_where_terms.end(), c.where_pos) ==
            ai.consumed_where_terms.end())
          ai.consumed_where_terms.push_back(c.where_pos);
      }
      ai.keyed = !cols.empty();
      if (ai.keyed) {
        ai.rows_per_probe = std::max(rows * sel, 1.0);
        // Every run builds it anew from every row of the table: one scan, then each row's entry
        // put in key order, which compares its way into place as a seek into a tree of that many
        // rows compares its way down: a descent per row. Priced lower, an index built over the
        // table that refers to another table's key would look cheaper than scanning this table
        // and seeking that key once per row, which is how libsqlite3 reads such a join.
        ai.build = estimate_cost_for_scan_or_seek(std::nullopt, {}, false, p, 1, rows).value +
                   rows * btree_depth(rows, p);
        // Once built, its probes cost what a seek on a real index of the same key costs: its
        // entries hold the key and the rowid, so rows needing other columns are fetched from the
        // table. A real index answering the same terms is therefore never dearer.
        const double k = static_cast<double>(cols.size());
        bool covering = !jt.col_used_mask.is_empty();
        for (size_t c : jt.col_used_mask)
          if (std::find(cols.begin(), cols.end(), c) == cols.end()) covering = false;
        ai.info = IndexCostInfo{cols.size(), std::max(p.rows_per_page * table_width(*bt) / (k + 1), 1.0), false,
                                covering};
      }
    }
    if (ai.keyed) {
      const std::vector<SeekColumnSelectivity>& sels = ai.sels;
      const IndexCostInfo& info = ai.info;
      const double build = ai.build, rps = ai.rows_per_probe;
      const double probes = estimate_cost_for_scan_or_seek(info, sels, false, p, input_rows, rows).value;
      // A scan chosen here runs as an automatic index all the same: a seek on a real index costing
      // no more than the automatic index (one answering the same terms costs its probes without the
      // build) is taken instead.
      if (current.kind == AccessMethod::Kind::BTree && !left && current.refs.empty() && !current.index) {
        const bool any_seek = std::any_of(prices.begin(), prices.end(), [](const CandidatePrice& c) {
          return c.candidate->index && !c.usable.empty();
        });
        if (any_seek) {
          const BtreePick real = pick_btree_candidate(prices, input_rows, rows, p, true);
          if (real.at != prices.size() && !prices[real.at].usable.empty() && real.cost <= build + probes) {
            left = nullptr;
            AccessMethod a = access_of(real);
            if (seek_left) *seek_left = left;
            return a;
          }
        }
      }
      if (build + probes < current.cost) {
        am.kind = AccessMethod::Kind::BTree;
        am.cost = build + probes;
        am.rows_per_outer_row = rps;
        am.consumed_where_terms = ai.consumed_where_terms;
        return am;
      }
    }
  }
  if (seek_left) *seek_left = left;
  return current;
}

void JoinSearch::complete_seek(AccessMethod& am, const CandidatePrice& price) const {
  const PricedCandidates::Chosen& known = priced.chosen[static_cast<size_t>(&price - priced.prices.data())];
  am.refs = price.usable;
  am.consumed_where_terms = known.consumed_where_terms;
}

Result<std::optional<JoinN>> JoinSearch::join(const std::optional<JoinN>& lhs, size_t t, double bound) {
  const double input = lhs ? lhs->output_rows : input_cardinality;
  const TableMask outer = lhs ? lhs->mask : 0;
  const TableMask self = TableMask{1} << t;
  // The access is worked on where best_access left it: moved once, into the step's shared copy.
  // A seek's prefix and WHERE terms are copied in only once the step is kept (most are priced out).
  const CandidatePrice* seek = nullptr;
  Result<AccessMethod> found = best_access(t, outer, input, &seek);
  if (!found) return std::unexpected(std::move(found).error());
  AccessMethod& am = *found;
  const double rhs_rows = base_rows.at(t);
  const TableConstraints& tc = constraints.at(t);
  if (lhs) {
    if (am.kind == AccessMethod::Kind::BTree && !am.index && !seek && am.refs.empty()) {
      for (const auto& c : tc.constraints)
        if (c.usable && c.table_col_pos && c.lhs_mask != 0 && (c.lhs_mask & ~outer) == 0) {
          am.cost += rhs_rows * p.cpu_cost_per_row;
          break;
        }
    }
    bool linked = false;
    for (TableMask m : where_masks)
      if ((m & self) && (m & outer)) linked = true;
    if (!linked) am.cost += input * rhs_rows * self_selectivity(tc, t);
    // A FULL OUTER JOIN runs only as a hash join: the build table's unmatched rows come from it.
    const bool full = is_full_outer(tables.joined_tables[t]);
    if (seek && full) {
      complete_seek(am, *seek);
      seek = nullptr;
    }
    // Only a scan gives way to a hash join, unless the join is a FULL OUTER JOIN.
    if (!seek)
      if (auto hj = try_hash_join_access_method(*this, *lhs, t, am); hj && (full || hj->cost < am.cost)) am = std::move(*hj);
    if (full && (am.kind != AccessMethod::Kind::HashJoin || am.hash_join->join_type != plan::HashJoinType::FullOuter))
      return std::optional<JoinN>{};
  }
  // An index method answering one query per outer row, once its arguments can be computed here.
  if (index_method_candidates && t < index_method_candidates->size() && (*index_method_candidates)[t]) {
    const IndexMethodCandidate& c = *(*index_method_candidates)[t];
    if (c.estimate && (c.argument_tables & ~outer) == 0) {
      const double cost = c.estimate->first * (lhs ? input : 1.0);
      if (cost < am.cost) {
        seek = nullptr;
        am = AccessMethod{};
        am.kind = AccessMethod::Kind::IndexMethod;
        am.cost = cost;
        am.rows_per_outer_row = static_cast<double>(c.estimate->second);
        if (c.where_term) am.consumed_where_terms.push_back(*c.where_term);
        am.index_method = (*index_method_candidates)[t];
      }
    }
  }
  const double total = (lhs ? lhs->cost : 0) + am.cost;
  if (total > bound) return std::optional<JoinN>{};
  if (seek) complete_seek(am, *seek);
  double residual = 1;
  std::vector<std::pair<std::optional<size_t>, int>> bounded;  // (column, 1 below | 2 above)
  std::vector<ChainKey> chains;
  auto consumed = [&](size_t w) {
    return std::find(am.consumed_where_terms.begin(), am.consumed_where_terms.end(), w) !=
           am.consumed_where_terms.end();
  };
  for (const auto& c : tc.constraints)
    if (consumed(c.where_pos)) join_chain_seen(chains, c);
  // Each WHERE term narrows the rows once: only its first constraint that counts here is counted.
  auto counts = [&](const Constraint& c) {
    return ((c.lhs_mask & ~outer) == 0 || c.lhs_mask == self) && !consumed(c.where_pos);
  };
  for (size_t k = 0; k < tc.constraints.size(); ++k) {
    const Constraint& c = tc.constraints[k];
    if (am.kind == AccessMethod::Kind::IndexMethod) break;
    if (!counts(c)) continue;
    bool counted = false;
    for (size_t j = 0; j < k && !counted; ++j)
      counted = tc.constraints[j].where_pos == c.where_pos && counts(tc.constraints[j]);
    if (counted) continue;
    if (join_chain_seen(chains, c)) continue;
    residual *= leftover_selectivity(c);
    int side = (c.op == ConstraintOp::Gt || c.op == ConstraintOp::Ge)   ? 1
               : (c.op == ConstraintOp::Lt || c.op == ConstraintOp::Le) ? 2
                                                                        : 0;
    if (side) bounded.emplace_back(c.table_col_pos, side);
  }
  for (size_t i = 0; i < bounded.size(); ++i) {
    bool first = true, below = false, above = false;
    for (size_t j = 0; j < bounded.size(); ++j) {
      if (bounded[j].first != bounded[i].first) continue;
      if (j < i) first = false;
      below |= bounded[j].second == 1;
      above |= bounded[j].second == 2;
    }
    if (first && below && above) residual *= p.closed_range_factor;
  }
  // OR terms on this table alone (not answered by the access) drop rows the same way.
  if (am.kind != AccessMethod::Kind::IndexMethod && has_or_term) {
    // A search of one table joins it once: nothing is kept for it.
    std::vector<std::pair<size_t, double>> once;
    const std::vector<std::pair<size_t, double>>* terms = &once;
    if (tables.joined_tables.size() == 1) {
      once = single_table_or_terms(*this, t);
    } else {
      auto cached = or_filter_cache.find(t);
      if (cached == or_filter_cache.end()) cached = or_filter_cache.emplace(t, single_table_or_terms(*this, t)).first;
      terms = &cached->second;
    }
    for (const auto& [w, sel] : *terms)
      if (std::find(am.consumed_where_terms.begin(), am.consumed_where_terms.end(), w) ==
          am.consumed_where_terms.end())
        residual *= sel;
  }
  // The steps are copied into a list with room for this one: one allocation per partial plan.
  JoinN out;
  out.steps.reserve((lhs ? lhs->steps.size() : 0) + 1);
  if (lhs) out.steps.assign(lhs->steps.begin(), lhs->steps.end());
  out.mask = outer | self;
  out.output_rows = input * am.rows_per_outer_row * residual;
  // A search of one table makes and drops one access a statement: its block is the thread's spare.
  out.steps.push_back({t, std::allocate_shared<const AccessMethod>(SpareBlockAllocator<AccessMethod>(), std::move(am))});
  out.cost = total;
  return std::optional<JoinN>{std::move(out)};
}

Result<JoinN> JoinSearch::best_join_order() {
  const size_t n = tables.joined_tables.size();
  VANTU_ASSERT(n > 0 && n <= 64, "join search over 1 to 64 tables");
  if (n == 1) {
    // One table: its cheapest access is the plan.
    auto one = TRY(join(std::nullopt, 0, kMaxCost));
    if (!one) return std::unexpected(no_plan_error());
    return std::move(*one);
  }
  // successors[i]: the tables that must come after table i.
  std::vector<TableMask> successors(n, 0);
  for (size_t i = 0; i < n; ++i)
    for (size_t k = i + 1; k < n; ++k)
      if (constrained(tables.joined_tables[k]) || is_full_outer(tables.joined_tables[i])) successors[i] |= TableMask{1} << k;
  auto may_add = [&](size_t i, TableMask lhs) { return (successors[i] & lhs) == 0; };

  std::optional<JoinN> natural;
  // The FROM clause's first table on its own: the search below starts from it too.
  std::optional<JoinN> natural_first;
  for (size_t i = 0; i < n; ++i) {
    auto next = TRY(join(natural, i, kMaxCost));
    if (!next) {
      natural.reset();
      natural_first.reset();
      break;
    }
    if (i == 0 && n <= kMaxExhaustiveTables) natural_first = *next;
    natural = std::move(next);
  }
  const double bound = natural ? natural->cost : kMaxCost;
  if (n > kMaxExhaustiveTables) {
    // Greedy from each possible first table (beyond 32 tables only the 16 best ranked), each time adding the cheapest eligible table, preferring tables a WHERE term links
    // to those placed. O(starts x n^2) join steps.
    auto eligible = [&](size_t i, TableMask placed) {
      const TableMask before = (TableMask{1} << i) - 1;
      return !((placed >> i) & 1) && may_add(i, placed) &&
             (!constrained(tables.joined_tables[i]) || (placed & before) == before);
    };
    auto linked = [&](size_t i, TableMask placed) {
      for (TableMask m : where_masks)
        if (((m >> i) & 1) && (m & placed)) return true;
      return false;
    };
    auto greedy_from = [&](JoinN first) -> Result<std::optional<JoinN>> {
      std::optional<JoinN> cur = std::move(first);
      while (cur->steps.size() < n) {
        const TableMask placed = cur->mask;
        bool any_linked = false;
        for (size_t i = 0; i < n; ++i) any_linked = any_linked || (eligible(i, placed) && linked(i, placed));
        std::optional<JoinN> best;
        for (size_t i = 0; i < n; ++i) {
          if (!eligible(i, placed) || (any_linked && !linked(i, placed))) continue;
          auto cand = TRY(join(cur, i, kMaxCost));
          if (cand && (!best || cand->cost < best->cost)) best = std::move(cand);
        }
        if (!best) return std::optional<JoinN>{};
        cur = std::move(best);
      }
      return cur;
    };
    std::vector<JoinN> starts;
    for (size_t i = 0; i < n; ++i) {
      if (!eligible(i, 0)) continue;
      auto one = TRY(join(std::nullopt, i, kMaxCost));
      if (one) starts.push_back(std::move(*one));
    }
    // Rank first tables by cost, favouring those whose columns key seeks into other tables
    // (they start chains of seeks) over those other tables key seeks into.
    std::vector<double> gives(n, 0), receives(n, 0);
    for (size_t i = 0; i < n; ++i)
      for (const auto& cand : constraints[i].candidates)
        for (const auto& r : cand.refs) {
          const TableMask m = constraints[i].constraints[r.constraint_index].lhs_mask;
          if (r.index_col_pos != 0 || m == 0 || (m & (m - 1)) || m == (TableMask{1} << i)) continue;
          gives[static_cast<size_t>(__builtin_ctzll(m))] += 1;
          receives[i] += 1;
        }
    auto rank = [&](const JoinN& j) {
      const size_t t = j.steps[0].table;
      return j.cost * (receives[t] + 1) / (gives[t] + 1);
    };
    std::stable_sort(starts.begin(), starts.end(), [&](const JoinN& a, const JoinN& b) { return rank(a) < rank(b); });
    if (n > 32 && starts.size() > 16) starts.resize(16);
    std::optional<JoinN> chosen = natural;
    for (auto& st : starts) {
      auto plan = TRY(greedy_from(std::move(st)));
      if (plan && (!chosen || plan->cost < chosen->cost)) chosen = std::move(plan);
    }
    if (!chosen) {
      NerthError e = no_plan_error();
      if (e.kind() == NerthError::Kind::PlanningError)
        return std::unexpected(NerthError::PlanningError("Greedy join ordering: no valid next table"));
      return std::unexpected(std::move(e));
    }
    return *chosen;
  }
  const size_t subsets = size_t{1} << n;
  std::vector<std::vector<std::optional<JoinN>>> memo(subsets);
  for (size_t i = 0; i < n; ++i) {
    // A step's plan does not depend on the bound, which only drops it when it costs more.
    std::optional<JoinN> one;
    if (i == 0 && natural_first) {
      if (natural_first->cost <= bound) one = std::move(natural_first);
    } else {
      one = TRY(join(std::nullopt, i, bound));
    }
    if (one) {
      memo[TableMask{1} << i].resize(n);
      memo[TableMask{1} << i][i] = std::move(one);
    }
  }
  std::optional<JoinN> chosen = natural;
  for (size_t k = 2; k <= n; ++k) {
    for (TableMask s = (TableMask{1} << k) - 1; s < subsets;) {
      std::vector<std::optional<JoinN>> plans;
      for (size_t i = 0; i < n; ++i) {
        if (!((s >> i) & 1)) continue;
        TableMask l = s & ~(TableMask{1} << i);
        if (!may_add(i, l) || memo[l].empty()) continue;
        for (size_t last = 0; last < n; ++last) {
          if (!memo[l][last]) continue;
          // Of two tables, the first then the second is the FROM clause's order, which costs the
          // bound itself and so is never kept below.
          if (n == 2 && natural && l == 1 && i == 1) continue;
          // A candidate dearer than the best plan already kept for this place (or, of all tables,
          // than the plan chosen so far) is dropped below: join prices it but builds no plan of it.
          double cap = bound;
          if (plans.size() > i && plans[i]) cap = std::min(cap, plans[i]->cost);
          if (k == n && chosen) cap = std::min(cap, chosen->cost);
          auto cand = TRY(join(memo[l][last], i, cap));
          if (!cand || cand->cost >= bound) continue;
          if (plans.empty()) plans.resize(n);
          if (!plans[i] || cand->cost < plans[i]->cost) plans[i] = std::move(cand);
        }
      }
      if (k < n) {
        if (!plans.empty()) memo[s] = std::move(plans);
      } else {
        for (auto& pl : plans)
          if (pl && (!chosen || pl->cost < chosen->cost)) chosen = std::move(pl);
      }
      TableMask lowest = s & (~s + 1), ripple = s + lowest;
      s = ripple | (((s ^ ripple) >> 2) / lowest);
    }
    // Plans of two sizes below are no longer needed.
    if (k >= 3)
      for (TableMask s = 0; s < subsets; ++s)
        if (static_cast<size_t>(__builtin_popcountll(s)) == k - 2) memo[s].clear();
  }
  if (!chosen) return std::unexpected(no_plan_error());
  return *chosen;
}

NerthError JoinSearch::no_plan_error() const {
  bool full = false, other_outer = false;
  for (const JoinedTable& jt : tables.joined_tables) {
    if (is_full_outer(jt)) {
      other_outer = other_outer || full;
      full = true;
    } else if (jt.join_info && jt.join_info->join_type == JoinType::LeftOuter) {
      other_outer = true;
    }
  }
  if (!full) return NerthError::PlanningError("No valid query plan found");
  // A FULL OUTER JOIN is joined to the one table before it; a longer left side is a chain as well.
  if (other_outer || !is_full_outer(tables.joined_tables.size() > 1 ? tables.joined_tables[1] : tables.joined_tables[0]))
    return NerthError::ParseError("FULL OUTER JOIN chaining is not yet supported");
  if (subqueries)
    for (const auto& sq : *subqueries)
      if (sq.correlated)
        return NerthError::ParseError(
            "FULL OUTER JOIN is not supported with correlated subqueries that reference the joined tables");
  return NerthError::ParseError("FULL OUTER JOIN requires an equality condition in the ON clause");
}

bool JoinSearch::plan_satisfies_order_target(const JoinN& plan) const {
  if (!order_target || order_target->empty()) return false;
  // A hash join delivers its rows in no useful order.
  for (const JoinStep& s : plan.steps)
    if (s.access->kind == AccessMethod::Kind::HashJoin) return false;
  const auto& items = *order_target;
  const size_t n = items.size();
  size_t d = 0;
  for (size_t s = 0; s < plan.steps.size(); ++s) {
    const JoinedTable& jt = tables.joined_tables[plan.steps[s].table];
    const AccessMethod& am = *plan.steps[s].access;
    if (jt.is_outer())
      for (size_t i = d; i < n; ++i)
        if (items[i].table_id == jt.internal_id) return false;
    // A virtual table that consumed the ORDER BY was offered it only as the outermost loop.
    if (am.kind != AccessMethod::Kind::BTree) return s == 0 && am.vtab && am.vtab->order_consumed;
    std::vector<ColumnOrder> rest(items.begin() + static_cast<std::ptrdiff_t>(d), items.end());
    size_t h = btree_access_order_consumed(jt, am.dir, am.index.get(), am.refs, rest, true);
    if (h == 0) return false;
    d += h;
    if (d == n) return true;
    bool later = false;
    for (size_t s2 = s + 1; s2 < plan.steps.size(); ++s2)
      if (tables.joined_tables[plan.steps[s2].table].internal_id == items[d].table_id) later = true;
    if (!later) return false;
    if (!am.index) continue;  // rowid order: every row differs in what it delivered
    size_t e = 0;
    while (e < am.refs.size() && am.refs[e].eq) ++e;
    const size_t cols = am.index->columns.size();
    // A unique index tells its rows apart only where no key column holds NULL.
    bool unique_not_null = am.index->unique;
    for (const schema::IndexColumn& ic : am.index->columns) {
      const schema::Column* col = ic.expr ? nullptr : jt.table.column(ic.pos_in_table);
      unique_not_null = unique_not_null && col && col->notnull();
    }
    if (!((unique_not_null && e + h >= cols) || (am.index->has_rowid && e + h > cols))) return false;
  }
  return false;
}

// The loops keep each group together when, loop after loop, the items done so far are constant
// over each run of rows with equal values of them. An item is done when an equality with a
// constant fixes it, when a loop nested only in loops whose rows those runs determine delivers it
// in key order (each run then holds the rows of one combination of outer rows, inside which the
// loop's key order holds), when an equality with determined rows fixes it, or when its table's
// row is determined: by a seek returning at most one row, keyed by determined rows, or by a
// unique key whose columns are all done (a unique index counts only over NOT NULL columns:
// several rows may hold NULL).
bool JoinSearch::plan_delivers_grouping(const JoinN& plan, const std::vector<ColumnOrder>& items) const {
  if (items.empty()) return false;
  for (const JoinStep& s : plan.steps)
    if (s.access->kind == AccessMethod::Kind::HashJoin) return false;
  std::vector<bool> done(items.size(), false);
  TableMask placed = 0, determined = 0;
  auto all_done = [&] { return std::all_of(done.begin(), done.end(), [](bool d) { return d; }); };
  for (const JoinStep& s : plan.steps) {
    const JoinedTable& jt = tables.joined_tables[s.table];
    const AccessMethod& am = *s.access;
    const TableMask self = TableMask{1} << s.table;
    const bool runs_determined = (placed & ~determined) == 0;
    const schema::BTreeTable* bt = jt.table.as_btree();
    // Whether the access's equalities read only determined rows (or nothing), and whether they
    // leave at most one row.
    bool keys_determined = true, one_row = false;
    if (am.kind == AccessMethod::Kind::BTree && bt) {
      size_t eqs = 0;
      for (const auto& r : am.refs) {
        if (!r.eq) continue;
        ++eqs;
        if ((constraints.at(s.table).constraints.at(r.eq->first).lhs_mask & ~determined) != 0) keys_determined = false;
      }
      if (!am.index) one_row = eqs > 0 && bt->has_rowid;
      else one_row = am.index->unique && !am.index->where_clause && eqs == am.index->columns.size();
    }
    if (jt.is_outer()) {
      // Its rows, or its NULL row, follow from the outer rows; none of its columns is delivered.
      if (one_row && keys_determined && runs_determined) determined |= self;
    } else {
      if (am.kind == AccessMethod::Kind::BTree) {
        btree_access_grouping(jt, am.index.get(), am.refs, items, runs_determined, keys_determined, done);
      } else if (am.kind == AccessMethod::Kind::InSeek && !am.index && runs_determined) {
        // Rowids are looked up in ascending order, each once.
        btree_access_grouping(jt, nullptr, {}, items, true, false, done);
      }
      if (one_row && keys_determined) determined |= self;
      if (bt && !(determined & self)) {
        // A unique key whose columns are all done determines the row.
        bool unique_done = false;
        for (size_t i = 0; i < items.size(); ++i)
          if (done[i] && items[i].table_id == jt.internal_id && bt->has_rowid &&
              (items[i].kind == ColumnOrder::Kind::RowId ||
               (jt.table.column(items[i].column) && jt.table.column(items[i].column)->is_rowid_alias())))
            unique_done = true;
        if (indexes && s.table < indexes->size())
          for (const IndexRef& index : (*indexes)[s.table]) {
            if (unique_done) break;
            if (!index->unique || index->where_clause || index->uses_method_cursor() || index->columns.empty()) continue;
            bool all = true;
            for (const schema::IndexColumn& ic : index->columns) {
              const schema::Column* col = ic.expr ? nullptr : jt.table.column(ic.pos_in_table);
              bool found = false;
              for (size_t i = 0; i < items.size() && col && col->notnull(); ++i)
                found = found || (done[i] && items[i].table_id == jt.internal_id &&
                                  items[i].kind == ColumnOrder::Kind::Column && items[i].column == ic.pos_in_table &&
                                  items[i].collation == ic.collation.value_or(CollationSeq::Binary()));
              all = all && found;
            }
            unique_done = all;
          }
        if (unique_done) determined |= self;
      }
    }
    placed |= self;
    for (size_t i = 0; i < items.size(); ++i) {
      const JoinedTable* owner = tables.find_joined_table_by_internal_id(items[i].table_id);
      if (!owner) continue;
      const size_t pos = static_cast<size_t>(owner - tables.joined_tables.data());
      if (pos < 64 && ((determined >> pos) & 1)) done[i] = true;
    }
    if (all_done()) return true;
  }
  return false;
}

}  // namespace vantu::core::optimizer
