#include "engine/translate/optimizer/multi_index.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "engine/assert.hpp"
#include "engine/translate/optimizer/predicates.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/plan/where.hpp"
#include "engine/translate/resolver.hpp"

namespace vantu::core::optimizer {

namespace ast = parser::ast;
using plan::JoinedTable;
using plan::WhereTerm;

// The operands of one OR term and the constraints each puts on one table.
struct OrTermBranches {
  OrOperands operands;
  std::vector<TableConstraints> constraints;  // per operand
  // Per conjunct, as `operands.conjuncts` lists them: the tables it reads (none: unknown) and its
  // selectivity as a filter.
  struct Conjunct {
    std::optional<TableMask> mask;
    double selectivity = 1;
  };
  std::vector<Conjunct> conjuncts;
};

namespace {

void flatten(const Expr& e, ast::Operator op, std::vector<const Expr*>& out) {
  if (auto* b = e.get_if<Expr::Binary>(); b && b->op == op) {
    flatten(*b->lhs, op, out);
    flatten(*b->rhs, op, out);
    return;
  }
  out.push_back(&e);
}

bool is_or(const Expr& e) {
  auto* b = e.get_if<Expr::Binary>();
  return b && b->op == ast::Operator::Or;
}

// Whether a WHERE term may filter table `jt`: on the right of an outer join only its own ON terms
// do (the others see its NULL row); an ON term of another outer join never does.
bool term_filters_table(const WhereTerm& term, const JoinedTable& jt) {
  if (term.from_outer_join && *term.from_outer_join != jt.internal_id) return false;
  if (jt.is_outer() && term.from_outer_join != jt.internal_id) return false;
  return true;
}

// The 64-bit table mask of an expression; none when it cannot be computed.
std::optional<TableMask> multi_index_mask_of(const Expr& e, const JoinSearch& s) {
  auto m = plan::table_mask_from_expr(e, s.tables, *s.subqueries);
  if (!m || !m->overflow_words().empty()) return std::nullopt;
  return m->inline_word();
}

Result<TableConstraints> constraints_over(const JoinSearch& s, size_t t, plan::TermList where) {
  ConstraintContext ctx{s.tables, where, *s.subqueries, *s.resolver, &s.table_stats, t};
  VANTU_ASSERT(t < s.tables.joined_tables.size(), "constraints of a table outside the block");
  return table_constraints(ctx, t, *s.indexes, s.p);
}

// Whether estimate_residual_selectivity would look at `expr` through a wrapper (parentheses, NOT)
// or split it (AND, OR) rather than gather the constraints of `expr` itself as one WHERE term.
bool leaf_needs_own_estimate(const Expr& expr) {
  if (expr.is<Expr::Parenthesized>()) return true;
  if (auto* u = expr.get_if<Expr::Unary>(); u && u->op == ast::UnaryOperator::Not) return true;
  if (auto* b = expr.get_if<Expr::Binary>(); b && (b->op == ast::Operator::And || b->op == ast::Operator::Or)) return true;
  return false;
}

double estimate_residual_selectivity(const JoinSearch& s, size_t t, const Expr& expr) {
  const Expr& e = unparenthesize(expr);
  if (auto* u = e.get_if<Expr::Unary>(); u && u->op == ast::UnaryOperator::Not)
    return std::clamp(1 - estimate_residual_selectivity(s, t, *u->expr), 0.0, 1.0);
  if (auto* b = e.get_if<Expr::Binary>()) {
    if (b->op == ast::Operator::And)
      return std::clamp(estimate_residual_selectivity(s, t, *b->lhs) * estimate_residual_selectivity(s, t, *b->rhs), 0.0, 1.0);
    if (b->op == ast::Operator::Or)
      return std::clamp(1 - (1 - estimate_residual_selectivity(s, t, *b->lhs)) *
                                (1 - estimate_residual_selectivity(s, t, *b->rhs)),
                        0.0, 1.0);
  }
  if (auto it = s.leaf_selectivity_cache.find({t, &e}); it != s.leaf_selectivity_cache.end()) return it->second;
  const Expr* const one[] = {&e};
  auto tc = constraints_over(s, t, plan::TermList(one, std::nullopt));
  if (!tc || tc->constraints.empty()) return s.p.other_op_selectivity;
  double best = 1;
  for (const auto& c : tc->constraints) best = std::min(best, c.selectivity);
  return std::clamp(best, 0.0, 1.0);
}

IndexCostInfo covering_info(const schema::BTreeTable& bt, const IndexRef& index, const schema::TableStat* stats,
                            const CostParams& p) {
  if (!index) return IndexCostInfo{1, p.rows_per_page, true, true};
  IndexCostInfo info{index->columns.size(), index_rows_per_page(bt, *index, p), index->unique, true};
  if (stats)
    if (const schema::IndexStat* is = stats->index_stat(index->name)) info.avg_rows_per_prefix = &is->avg_rows_per_prefix;
  return info;
}

// A multi-index scan ready to be priced: its cost for one outer row (the cost is linear in the
// outer rows) and the rows it yields.
struct PreparedMulti {
  std::shared_ptr<const MultiIndexAccess> access;
  double unit_cost = 0;
  double rows = 0;
  std::vector<size_t> consumed;
};

PreparedMulti prepare(const JoinSearch& s, size_t t, std::vector<MultiIndexBranchPlan> branches, bool intersection,
                      size_t where_term_idx, std::vector<size_t> additional,
                      std::shared_ptr<const OrOperands> operands = nullptr) {
  const double R = s.base_rows.at(t);
  const CostParams& p = s.p;
  double sum_cost = 0, sum_rows = 0, product = 1;
  for (auto& b : branches) {
    sum_cost += b.cost;
    sum_rows += b.rows;
    const double f = R > 0 ? std::min(b.rows / R, 1.0) : 1.0;
    product *= intersection ? f : 1 - f;
  }
  const double pages = std::max(R / p.rows_per_page, 1.0);
  PreparedMulti out;
  if (intersection) {
    out.rows = std::max(R * product, 1.0);
    out.unit_cost = sum_cost + 1.5 * p.cpu_cost_per_row * sum_rows + pages * out.rows / std::max(R, 1.0);
  } else {
    out.rows = R * (1 - product);
    out.unit_cost = sum_cost + 2 * p.cpu_cost_per_row * sum_rows + pages * out.rows / std::max(R, 1.0);
  }
  out.consumed = {where_term_idx};
  std::sort(additional.begin(), additional.end());
  for (size_t w : additional)
    if (std::find(out.consumed.begin(), out.consumed.end(), w) == out.consumed.end()) out.consumed.push_back(w);
  auto m = std::make_shared<MultiIndexAccess>();
  m->branches = std::move(branches);
  m->where_term_idx = where_term_idx;
  m->intersection = intersection;
  m->additional_terms = std::move(additional);
  m->operands = std::move(operands);
  out.access = std::move(m);
  return out;
}

// The scan read once per outer row, as an access method when cheaper than `to_beat`.
std::optional<AccessMethod> priced(const PreparedMulti& m, double input_rows, double to_beat) {
  const double cost = input_rows * m.unit_cost;
  if (!(cost < to_beat)) return std::nullopt;
  AccessMethod am;
  am.kind = AccessMethod::Kind::MultiIndex;
  am.cost = cost;
  am.rows_per_outer_row = m.rows;
  am.consumed_where_terms = m.consumed;
  am.multi = m.access;
  return am;
}

}  // namespace

std::vector<std::pair<size_t, double>> single_table_or_terms(const JoinSearch& s, size_t t) {
  std::vector<std::pair<size_t, double>> out;
  if (!s.resolver || !s.indexes || !s.subqueries) return out;
  const JoinedTable& jt = s.tables.joined_tables[t];
  for (size_t w = 0; w < s.where.size() && w < s.where_masks.size(); ++w) {
    const WhereTerm& term = s.where[w];
    if (term.consumed || s.where_masks[w] != (TableMask{1} << t) || !is_or(unparenthesize(term.expr)) ||
        !term_filters_table(term, jt))
      continue;
    out.emplace_back(w, estimate_residual_selectivity(s, t, term.expr));
  }
  return out;
}

struct MultiIndexCandidates {
  std::vector<PreparedMulti> unions;        // per (table, outer tables): usable OR terms in WHERE order
  std::optional<PreparedMulti> intersection;  // per table
};

namespace {

// One operand of an OR term as a branch, built in `b`: its best seek or IN seek with the conjuncts
// that access leaves over; false when it has neither or a leftover conjunct cannot be tested per
// branch.
Result<bool> union_branch(const JoinSearch& s, size_t t, TableMask outer,
                          const std::shared_ptr<const OrTermBranches>& shared, size_t j, MultiIndexBranchPlan& b) {
  const OrTermBranches& parts = *shared;
  const plan::TermList conj = parts.operands.operand(j);
  const size_t first = parts.operands.begin(j);
  const TableConstraints& tc = parts.constraints[j];
  const JoinedTable& jt = s.tables.joined_tables[t];
  const schema::BTreeTable& bt = *jt.table.as_btree();
  const double R = s.base_rows.at(t);
  const schema::TableStat* stats = t < s.table_stats.size() ? s.table_stats[t] : nullptr;
  // The candidates, held in place for a table of a few indexes.
  std::array<const ConstraintUseCandidate*, 8> slots;
  std::vector<const ConstraintUseCandidate*> overflow;
  if (tc.candidates.size() > slots.size()) overflow.resize(tc.candidates.size());
  const std::span<const ConstraintUseCandidate*> room =
      overflow.empty() ? std::span<const ConstraintUseCandidate*>(slots) : std::span(overflow);
  for (size_t i = 0; i < tc.candidates.size(); ++i) room[i] = &tc.candidates[i];
  const std::span<const ConstraintUseCandidate* const> candidates = room.first(tc.candidates.size());
  b.constraints = std::shared_ptr<const std::vector<Constraint>>(shared, &tc.constraints);
  std::optional<double> seek_cost;
  BtreeChoice best = choose_best_btree_candidate(jt, bt, tc, candidates, outer, t, 1, R, std::nullopt, stats, s.p,
                                                 nullptr, &s.covering_cache);
  if (!best.refs.empty()) {
    const IndexCostInfo info = covering_info(bt, best.index, stats, s.p);
    seek_cost = estimate_cost_for_scan_or_seek(info, best.sels, false, s.p, 1, R).value;
    b.index = best.index;
    b.refs = std::move(best.refs);
    b.cost = *seek_cost;
    b.rows = estimate_rows_per_seek(info, best.sels, R);
  }
  if (auto in = best_in_seek(jt, bt, tc, outer, 1, R, seek_cost.value_or(std::numeric_limits<double>::infinity()),
                             s.p, false)) {
    const Expr& term = conj.expr(tc.constraints[in->constraint].where_pos);
    if (!term.is<Expr::InList>() && !term.is<Expr::SubqueryResult>()) return false;
    b.in_seek = true;
    b.index = in->index;
    b.refs.clear();
    b.in_constraint = in->constraint;
    b.cost = in->cost;
    b.rows = in->rows;
  } else if (!seek_cost) {
    return false;
  }
  // The conjuncts the access guarantees; every other one becomes a filter of this branch. A bit
  // each, in a list only for an operand of more than 64 conjuncts.
  const bool wide = conj.size() > 64;
  uint64_t guaranteed_bits = 0;
  std::vector<bool> guaranteed_wide(wide ? conj.size() : 0, false);
  auto mark_guaranteed = [&](size_t w) {
    VANTU_ASSERT(w < conj.size(), "guaranteed conjunct outside the branch");
    if (wide) guaranteed_wide[w] = true;
    else guaranteed_bits |= uint64_t{1} << w;
  };
  auto guaranteed = [&](size_t i) { return wide ? bool(guaranteed_wide[i]) : ((guaranteed_bits >> i) & 1) != 0; };
  auto guarantee = [&](size_t k) { mark_guaranteed(tc.constraints.at(k).where_pos); };
  if (b.in_seek) {
    guarantee(b.in_constraint);
  } else {
    for (const auto& r : b.refs) {
      if (r.eq) guarantee(r.eq->first);
      if (r.lower_bound) guarantee(*r.lower_bound);
      if (r.upper_bound) guarantee(*r.upper_bound);
    }
  }
  if (b.index && b.index->where_clause) {
    auto implied = partial_index_predicate_terms(*b.index, jt, conj);
    if (!implied) return false;
    for (size_t w : *implied) mark_guaranteed(w);
  }
  plan::UnionBranchPrePostFilters filters;
  TableMask post_mask = 0;
  double post_selectivity = 1;
  for (size_t i = 0; i < conj.size(); ++i) {
    if (guaranteed(i)) continue;
    if (expr_references_any_subquery(conj.expr(i))) return false;
    const auto& m = parts.conjuncts[first + i].mask;
    if (!m) return false;
    if ((*m & ~outer) == 0) {
      filters.pre_filter_exprs.push_back(conj.expr(i));
    } else {
      filters.post_filter_exprs.push_back(conj.expr(i));
      post_mask |= *m;
      post_selectivity *= parts.conjuncts[first + i].selectivity;
    }
  }
  const TableMask self = TableMask{1} << t;
  if (post_mask & ~(outer | self)) return false;
  filters.requires_table_cursor = (post_mask & self) != 0;
  b.residuals = std::move(filters);
  b.rows *= std::clamp(post_selectivity, 0.0, 1.0);
  return true;
}

Result<std::shared_ptr<const OrTermBranches>> or_term_branches(const JoinSearch& s, size_t t, size_t w) {
  auto key = std::pair{t, w};
  if (auto it = s.or_branch_cache.find(key); it != s.or_branch_cache.end()) return it->second;
  auto out = std::make_shared<OrTermBranches>();
  out->operands = or_operands(s.where[w]);
  const OrOperands& ops = out->operands;
  out->constraints.reserve(ops.size());
  out->conjuncts.reserve(ops.conjuncts.size());
  const TableMask self = TableMask{1} << t;
  for (size_t j = 0; j < ops.size(); ++j) {
    const plan::TermList conj = ops.operand(j);
    out->constraints.push_back(TRY(constraints_over(s, t, conj)));
    const TableConstraints& tc = out->constraints.back();
    for (size_t i = 0; i < conj.size(); ++i) {
      const Expr& c = conj.expr(i);
      const std::optional<TableMask> mask = multi_index_mask_of(c, s);
      OrTermBranches::Conjunct& info = out->conjuncts.emplace_back(OrTermBranches::Conjunct{mask, 1.0});
      if (!(mask && (*mask & self))) continue;
      // A plain comparison outside any ON clause has, among the branch's constraints, the very
      // constraints it would have on its own: its selectivity is read from them rather than
      // gathered again.
      if (!ops.from_outer_join && !leaf_needs_own_estimate(c)) {
        std::optional<double> best;
        for (const Constraint& k : tc.constraints)
          if (k.where_pos == i) best = std::min(best.value_or(1.0), k.selectivity);
        info.selectivity = best ? std::clamp(*best, 0.0, 1.0) : s.p.other_op_selectivity;
        s.leaf_selectivity_cache.emplace(std::pair{t, &c}, info.selectivity);
        continue;
      }
      info.selectivity = estimate_residual_selectivity(s, t, c);
    }
  }
  // A search of one table asks for each OR term once: nothing is kept for it.
  if (s.tables.joined_tables.size() > 1) s.or_branch_cache.emplace(key, out);
  return std::shared_ptr<const OrTermBranches>(std::move(out));
}

bool multi_index_possible(const JoinSearch& s, size_t t) {
  if (!s.resolver || !s.indexes || !s.subqueries) return false;
  const JoinedTable& jt = s.tables.joined_tables.at(t);
  const schema::BTreeTable* bt = jt.table.as_btree();
  return bt && bt->has_rowid && !jt.indexed && !jt.table.is_virtual();
}

}  // namespace

namespace {

size_t count_or_operands(const Expr& e) {
  if (auto* b = e.get_if<Expr::Binary>(); b && b->op == ast::Operator::Or)
    return count_or_operands(*b->lhs) + count_or_operands(*b->rhs);
  return 1;
}

// Appends the operands of `e`'s OR tree to `out`, left to right, each as its conjuncts.
void add_or_operands(const Expr& e, OrOperands& out) {
  if (auto* b = e.get_if<Expr::Binary>(); b && b->op == ast::Operator::Or) {
    add_or_operands(*b->lhs, out);
    add_or_operands(*b->rhs, out);
    return;
  }
  flatten(unparenthesize(e), ast::Operator::And, out.conjuncts);
  out.ends.push_back(static_cast<uint32_t>(out.conjuncts.size()));
}

}  // namespace

OrOperands or_operands(const WhereTerm& term) {
  OrOperands out;
  out.from_outer_join = term.from_outer_join;
  const size_t n = count_or_operands(term.expr);
  out.ends.reserve(n);
  out.conjuncts.reserve(n + 2);
  add_or_operands(term.expr, out);
  return out;
}

Result<std::optional<AccessMethod>> consider_multi_index_union(const JoinSearch& s, size_t t, TableMask outer,
                                                              double input_rows, double to_beat) {
  // Without an OR among the WHERE terms there is nothing to unite (the terms are not walked).
  if (!s.has_or_term || !multi_index_possible(s, t)) return std::optional<AccessMethod>{};
  const JoinedTable& jt = s.tables.joined_tables[t];
  // The OR terms that may pick the table's rows (a term that does not read it cannot), and the
  // tables they read: only those of the outer tables change what the terms allow.
  auto candidate = [&](size_t w) {
    const WhereTerm& term = s.where[w];
    return !term.consumed && is_or(term.expr) && term_filters_table(term, jt) && w < s.where_masks.size() &&
           ((s.where_masks[w] >> t) & 1);
  };
  TableMask relevant = 0;
  for (size_t w = 0; w < s.where.size(); ++w)
    if (candidate(w)) relevant |= s.where_masks[w];
  if (relevant == 0) return std::optional<AccessMethod>{};
  auto key = std::pair{t, outer & relevant};
  std::shared_ptr<const MultiIndexCandidates> built;
  const MultiIndexCandidates* prepared = nullptr;
  if (auto cached = s.multi_index_cache.find(key); cached != s.multi_index_cache.end()) prepared = cached->second.get();
  if (!prepared) {
    // Every OR term of the table that can be answered this way with these outer tables, in WHERE
    // order; none of this depends on the number of outer rows.
    auto found = std::make_shared<MultiIndexCandidates>();
    for (size_t w = 0; w < s.where.size(); ++w) {
      if (!candidate(w)) continue;
      auto parts = TRY(or_term_branches(s, t, w));
      if (parts->operands.size() < 2) continue;
      std::vector<MultiIndexBranchPlan> branches;
      branches.reserve(parts->operands.size());
      bool usable = true;
      for (size_t j = 0; j < parts->operands.size() && usable; ++j)
        usable = TRY(union_branch(s, t, outer & relevant, parts, j, branches.emplace_back()));
      if (!usable) continue;
      // Aliases `parts`: the conjuncts live as long as the access that seeks by their positions.
      found->unions.push_back(prepare(s, t, std::move(branches), false, w, {},
                                      std::shared_ptr<const OrOperands>(parts, &parts->operands)));
    }
    prepared = found.get();
    // A search of one table reads each table's access once: nothing is kept for it.
    if (s.tables.joined_tables.size() > 1) s.multi_index_cache.emplace(key, std::move(found));
    else built = std::move(found);
  }
  // The first OR term that beats the best single access wins.
  for (const PreparedMulti& m : prepared->unions)
    if (auto am = priced(m, input_rows, to_beat)) return am;
  return std::optional<AccessMethod>{};
}

namespace {

// The intersection of table `t`'s comparisons with constants, if there is one.
std::optional<PreparedMulti> prepare_intersection(const JoinSearch& s, size_t t) {
  const JoinedTable& jt = s.tables.joined_tables[t];
  const schema::BTreeTable& bt = *jt.table.as_btree();
  const TableConstraints& tc = s.constraints.at(t);
  const std::vector<IndexRef>& indexes = s.indexes->at(t);
  const std::optional<size_t> alias = bt.rowid_alias_position();
  struct Summary {
    std::optional<size_t> column;
    size_t where_pos;
    IndexRef index;
    size_t constraint;
  };
  // Comparisons of a plain column or the rowid with a value that needs no table, each served by the
  // rowid or by the first index led by the column under the comparison's collation and affinity.
  std::vector<Summary> summaries;
  for (size_t w = 0; w < s.where.size(); ++w) {
    const WhereTerm& term = s.where[w];
    if (term.consumed || is_or(unparenthesize(term.expr)) || !term_filters_table(term, jt)) continue;
    for (size_t k = 0; k < tc.constraints.size(); ++k) {
      const Constraint& c = tc.constraints[k];
      if (c.where_pos != w || !c.usable || c.expr || c.lhs_mask != 0 || c.not_) continue;
      if (c.op != ConstraintOp::Eq && c.op != ConstraintOp::Gt && c.op != ConstraintOp::Ge &&
          c.op != ConstraintOp::Lt && c.op != ConstraintOp::Le)
        continue;
      const bool on_rowid = c.is_rowid || (alias && c.table_col_pos == alias);
      std::optional<Summary> found;
      for (const auto& cand : tc.candidates) {
        if (on_rowid != !cand.index || (cand.index && cand.index->ephemeral)) continue;
        for (const auto& r : cand.refs)
          if (r.constraint_index == k && r.index_col_pos == 0) found = Summary{c.table_col_pos, w, cand.index, k};
        if (found) break;
      }
      if (found) {
        summaries.push_back(*found);
        break;
      }
    }
  }
  if (summaries.size() < 2) return std::nullopt;
  // One index that applies two of the comparisons is the better tool.
  for (const auto& ix : indexes) {
    auto key_pos = [&](std::optional<size_t> col) -> std::optional<size_t> {
      if (!col) return std::nullopt;
      for (size_t j = 0; j < ix->columns.size(); ++j)
        if (!ix->columns[j].expr && ix->columns[j].pos_in_table == *col) return j;
      return std::nullopt;
    };
    size_t count = 0;
    for (size_t i = 0; i < summaries.size(); ++i) {
      auto j = key_pos(summaries[i].column);
      if (!j) continue;
      bool leads = *j == 0;
      for (size_t e = 0; e < i && !leads; ++e)
        if (auto je = key_pos(summaries[e].column); je && *je < *j) leads = true;
      if (leads) ++count;
    }
    if (count >= 2) return std::nullopt;
  }
  std::vector<Summary> kept;
  for (const auto& sm : summaries) {
    bool dup = false;
    for (const auto& k : kept) dup |= sm.index && k.index == sm.index;
    if (!dup) kept.push_back(sm);
  }
  if (kept.size() < 2) return std::nullopt;
  const double R = s.base_rows.at(t);
  const schema::TableStat* stats = t < s.table_stats.size() ? s.table_stats[t] : nullptr;
  std::vector<MultiIndexBranchPlan> branches;
  std::vector<size_t> additional;
  for (const auto& sm : kept) {
    MultiIndexBranchPlan b;
    b.index = sm.index;
    const Constraint& c = tc.constraints[sm.constraint];
    b.constraints = std::make_shared<const std::vector<Constraint>>(1, c);
    RangeConstraintRef r{c.table_col_pos, 0, sm.index ? sm.index->columns[0].order : SortOrder::Asc,
                         std::nullopt, std::nullopt, std::nullopt};
    if (c.op == ConstraintOp::Eq) r.eq = std::pair<size_t, bool>{0, false};
    else if (c.op == ConstraintOp::Gt || c.op == ConstraintOp::Ge) r.lower_bound = 0;
    else r.upper_bound = 0;
    b.refs = {r};
    const IndexCostInfo info = covering_info(bt, sm.index, stats, s.p);
    const auto sels = prefix_selectivities(*b.constraints, b.refs);
    b.cost = estimate_cost_for_scan_or_seek(info, sels, false, s.p, 1, R).value;
    b.rows = estimate_rows_per_seek(info, sels, R);
    if (!branches.empty()) additional.push_back(sm.where_pos);
    branches.push_back(std::move(b));
  }
  const size_t first = kept.front().where_pos;
  return prepare(s, t, std::move(branches), true, first, std::move(additional));
}

}  // namespace

Result<std::optional<AccessMethod>> consider_multi_index_intersection(const JoinSearch& s, size_t t, TableMask,
                                                                     double input_rows, double to_beat) {
  if ((t < 64 && ((s.no_intersection >> t) & 1)) || !multi_index_possible(s, t)) return std::optional<AccessMethod>{};
  // An intersection needs comparisons with constants from two WHERE terms at least: with fewer
  // (a lone lookup) there is nothing to prepare. Nor is there when they all compare one column other
  // than the rowid (a range): an index led by that column serves them all, which is the better tool.
  const TableConstraints& tc = s.constraints.at(t);
  const std::optional<size_t> alias = s.tables.joined_tables[t].table.as_btree()->rowid_alias_position();
  std::optional<size_t> first_term;
  std::optional<size_t> first_column;
  bool two_terms = false;
  bool two_columns = false;
  for (const Constraint& c : tc.constraints) {
    if (!c.usable || c.expr || c.lhs_mask != 0 || c.not_ || c.op == ConstraintOp::In) continue;
    if (c.is_rowid || !c.table_col_pos || c.table_col_pos == alias ||
        (first_column && *first_column != *c.table_col_pos))
      two_columns = true;
    if (first_term && *first_term != c.where_pos) two_terms = true;
    if (!first_term) {
      first_term = c.where_pos;
      first_column = c.table_col_pos;
    }
    if (two_terms && two_columns) break;
  }
  if (!two_terms || !two_columns) {
    // The same at every place of the table in the join order.
    if (t < 64) s.no_intersection |= TableMask{1} << t;
    return std::optional<AccessMethod>{};
  }
  // Only constants key its branches: the same for every place of the table in the join order (the
  // key holds the table itself, which no key of a union does).
  auto key = std::pair{t, ~TableMask{0}};
  auto cached = s.multi_index_cache.find(key);
  if (cached == s.multi_index_cache.end()) {
    auto found = std::make_shared<MultiIndexCandidates>();
    found->intersection = prepare_intersection(s, t);
    cached = s.multi_index_cache.emplace(key, std::move(found)).first;
  }
  if (!cached->second->intersection) return std::optional<AccessMethod>{};
  return priced(*cached->second->intersection, input_rows, to_beat);
}

Result<plan::Operation> build_multi_index_op(const MultiIndexAccess& m, const JoinedTable& jt,
                                             const std::vector<WhereTerm>& where, const plan::TableReferences&,
                                             Resolver&) {
  plan::MultiIndexScanOp op;
  op.where_term_idx = m.where_term_idx;
  if (m.intersection) {
    plan::SetOperation::Intersection in;
    for (size_t w : m.additional_terms) TRY(in.additional_consumed_terms.set(w));
    op.set_op = plan::SetOperation{std::move(in)};
  } else {
    op.set_op = plan::SetOperation{plan::SetOperation::Union{}};
  }
  OrOperands split;
  if (!m.intersection && !m.operands) split = or_operands(where.at(m.where_term_idx));
  const OrOperands& ops = m.operands ? *m.operands : split;
  VANTU_ASSERT(m.intersection || ops.size() == m.branches.size(), "a union has one branch per operand of its OR term");
  op.branches.reserve(m.branches.size());
  for (size_t j = 0; j < m.branches.size(); ++j) {
    const MultiIndexBranchPlan& b = m.branches[j];
    const plan::TermList w = m.intersection ? plan::TermList(where) : ops.operand(j);
    // Built where it stays: a branch and its seek definition are large to move.
    plan::MultiIndexBranch& out = op.branches.emplace_back();
    out.index = b.index;
    out.estimated_rows = b.rows;
    out.union_residuals = b.residuals;
    if (b.in_seek) {
      const Constraint& c = b.constraints->at(b.in_constraint);
      const Expr& term = w.expr(c.where_pos);
      if (const auto* list = term.get_if<Expr::InList>()) {
        // The values take the column's affinity before they are looked up; a rowid takes INTEGER.
        Affinity affinity = Affinity::Integer;
        if (const schema::BTreeTable* bt = jt.table.as_btree(); bt && c.table_col_pos && *c.table_col_pos < bt->columns.size())
          affinity = bt->columns[*c.table_col_pos].affinity();
        out.access = plan::MultiIndexBranchAccess{plan::MultiIndexBranchAccess::InSeek{
            plan::InSeekSource{plan::InSeekSource::LiteralList{list->rhs, affinity}}}};
      } else {
        const auto* sub = term.get_if<Expr::SubqueryResult>();
        const auto* in = sub ? sub->query_type.get_if<ast::SubqueryType::In>() : nullptr;
        if (!in) return std::unexpected(NerthError::InternalError("multi-index IN branch is not an IN term"));
        out.access = plan::MultiIndexBranchAccess{plan::MultiIndexBranchAccess::InSeek{
            plan::InSeekSource{plan::InSeekSource::Subquery{in->cursor_id}}}};
      }
    } else {
      auto& seek = out.access.node.emplace<plan::MultiIndexBranchAccess::Seek>();
      fill_seek_def(seek.seek_def, *b.constraints, b.refs, plan::IterationDirection::Forwards, w);
    }
  }
  return plan::Operation{std::move(op)};
}

}  // namespace vantu::core::optimizer
