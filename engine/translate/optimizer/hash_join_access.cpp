#include "engine/translate/optimizer/hash_join_access.hpp"

#include <cmath>
#include <limits>

#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/optimizer/predicates.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/resolver.hpp"

namespace vantu::core::optimizer {

using plan::HashJoinKey;
using plan::HashJoinOp;
using plan::HashJoinType;
using plan::JoinedTable;
using plan::JoinType;
using plan::WhereTerm;

namespace {

constexpr size_t kHashJoinMemBudget = 64 * 1024 * 1024;

// The one table (internal id) an expression reads through its columns and rowids; none when it
// reads no table or several, or holds a subquery.
std::optional<parser::ast::TableInternalId> single_table(const Expr& e) {
  if (expr_references_any_subquery(e)) return std::nullopt;
  std::optional<parser::ast::TableInternalId> id;
  bool several = false;
  (void)walk_expr(e, [&](const Expr& n) {
    std::optional<parser::ast::TableInternalId> t;
    if (auto* c = n.get_if<Expr::Column>()) t = c->table;
    else if (auto* r = n.get_if<Expr::RowId>()) t = r->table;
    if (t) {
      if (id && *id != *t) several = true;
      id = t;
    }
    return WalkControl::Continue;
  });
  if (several) return std::nullopt;
  return id;
}

bool uses_custom_collation(const Expr& e) {
  bool found = false;
  (void)walk_expr(e, [&](const Expr& n) {
    if (auto* c = n.get_if<Expr::Collate>()) {
      if (CollationSeq::known_custom(c->collation.value)) found = true;
      return WalkControl::SkipChildren;
    }
    return WalkControl::Continue;
  });
  return found;
}

// Whether an operand of a key is a plain reference to column or rowid of `table` that an index or
// the rowid alias of that table could serve instead.
bool served_by_index(const Expr& side, const JoinedTable& jt, const TableConstraints& tc) {
  const Expr& e = unparenthesize(side);
  const auto* col = e.get_if<Expr::Column>();
  if (!col || col->table != jt.internal_id) return false;
  if (col->is_rowid_alias) return true;
  for (const auto& cand : tc.candidates) {
    if (!cand.index) continue;
    for (const auto& ic : cand.index->columns)
      if (!ic.expr && ic.pos_in_table == col->column) return true;
  }
  return false;
}

bool hash_join_access_is_semi_or_anti(const JoinedTable& t) {
  return t.join_info && (t.join_info->join_type == JoinType::Semi || t.join_info->join_type == JoinType::Anti);
}

constexpr double kMaxMaterializedBuildRows = 200000;

// Whether the tables of the partial plan (the build table last) can be joined first into a
// materialized build input for an inner hash join: ordinary rowid tables joined as inner joins,
// each read by a scan or seek, in a query without subqueries, and no access among them keyed by a
// value of an enclosing query (the input is built once per execution).
bool can_materialize_build_input(const JoinSearch& s, const JoinN& lhs, HashJoinType type, double input_rows) {
  if (type != HashJoinType::Inner || lhs.steps.size() < 2) return false;
  if (s.subqueries && !s.subqueries->empty()) return false;
  if (input_rows > kMaxMaterializedBuildRows) return false;
  for (const JoinStep& st : lhs.steps) {
    const JoinedTable& jt = s.tables.joined_tables.at(st.table);
    const schema::BTreeTable* bt = jt.table.as_btree();
    if (!bt || jt.table.is_virtual() || !bt->has_rowid) return false;
    if (jt.join_info && jt.join_info->join_type != JoinType::Inner) return false;
    if (st.access->kind != AccessMethod::Kind::BTree) return false;
    for (size_t w : st.access->consumed_where_terms)
      if (reads_outer_query(s.where.at(w).expr, s.tables)) return false;
  }
  return true;
}

}  // namespace

bool reads_outer_query(const Expr& e, const plan::TableReferences& tables) {
  bool outer = false;
  (void)walk_expr(e, [&](const Expr& n) {
    std::optional<parser::ast::TableInternalId> t;
    if (auto* c = n.get_if<Expr::Column>()) t = c->table;
    else if (auto* r = n.get_if<Expr::RowId>()) t = r->table;
    if (t && !tables.find_joined_table_by_internal_id(*t)) outer = true;
    return WalkControl::Continue;
  });
  return outer;
}

Result<CollationSeq> key_collation(const Expr& lhs, const Expr& rhs, const plan::TableReferences& tables,
                                   const Resolver* resolver) {
  auto parts_of = [&](const Expr& e) -> Result<CollationParts> {
    // A column of this query (the usual operand) has no COLLATE and one lookup gives its collation,
    // BINARY when it declares none. A column that is not found takes the full walk, which reports it.
    if (auto* c = unparenthesize(e).get_if<Expr::Column>(); c && c->table.id != 0) {
      FoundColumn f = find_referenced_column(&tables, c->table.id, c->column);
      if (f.column) return CollationParts{std::nullopt, f.column->collation(), f.column->collation()};
    }
    CollationParts parts =
        TRY(get_collseq_parts_from_expr_with_symbols(e, &tables, resolver ? resolver->symbol_table() : nullptr));
    if (auto* c = unparenthesize(e).get_if<Expr::Column>(); c && !parts.column_collation) {
      auto found = tables.find_table_by_internal_id(c->table);
      if (found && found->table->column(c->column)) parts.column_collation = found->table->column(c->column)->collation();
    }
    return parts;
  };
  CollationParts l = TRY(parts_of(lhs)), r = TRY(parts_of(rhs));
  if (l.explicit_collation) return *l.explicit_collation;
  if (r.explicit_collation) return *r.explicit_collation;
  if (l.column_collation) return *l.column_collation;
  if (r.column_collation) return *r.column_collation;
  return CollationSeq::Binary();
}

std::vector<HashJoinKey> find_equijoin_conditions(const plan::TableReferences& tables, const std::vector<WhereTerm>& where,
                                                  size_t build, size_t probe, const Resolver* resolver,
                                                  const std::vector<TableMask>* where_masks) {
  const JoinedTable& b = tables.joined_tables.at(build);
  const JoinedTable& p = tables.joined_tables.at(probe);
  const bool left = p.join_info && p.join_info->is_outer();
  // A key's operands read the build table and the probe table and nothing else, so the term reads
  // exactly those two: the join search keeps what each term reads, and the walks below (most of
  // the search's time in a join of many tables, asked for every pair it tries) are spared for the
  // other terms. A mask of 0 (a term whose tables were not found) is left to the walks.
  const bool by_mask = where_masks && build < 64 && probe < 64;
  const TableMask both = by_mask ? (TableMask{1} << build) | (TableMask{1} << probe) : 0;
  std::vector<HashJoinKey> keys;
  for (size_t i = 0; i < where.size(); ++i) {
    const WhereTerm& term = where[i];
    if (term.consumed) continue;
    if (by_mask && i < where_masks->size() && (*where_masks)[i] != 0 && (*where_masks)[i] != both) continue;
    // Another join's ON term never keys this one, and an outer join keys only on its own ON terms.
    if (left ? term.from_outer_join != p.internal_id : term.from_outer_join.has_value()) continue;
    const auto* bin = unparenthesize(term.expr).get_if<Expr::Binary>();
    if (!bin || bin->op != parser::ast::Operator::Equals) continue;
    auto l_size = expr_vector_size(*bin->lhs), r_size = expr_vector_size(*bin->rhs);
    if (!l_size || !r_size || *l_size != 1 || *r_size != 1) continue;
    auto l = single_table(*bin->lhs), r = single_table(*bin->rhs);
    if (!l || !r) continue;
    HashJoinKey key{i, plan::BinaryExprSide::Lhs};
    if (*l == b.internal_id && *r == p.internal_id) key.build_side = plan::BinaryExprSide::Lhs;
    else if (*l == p.internal_id && *r == b.internal_id) key.build_side = plan::BinaryExprSide::Rhs;
    else continue;
    if (uses_custom_collation(*bin->lhs) || uses_custom_collation(*bin->rhs)) continue;
    // The hash table compares under built-in and locale collations only.
    auto coll = key_collation(*bin->lhs, *bin->rhs, tables, resolver);
    if (!coll || coll->kind() == CollationSeq::Kind::Custom) continue;
    keys.push_back(key);
  }
  return keys;
}

double estimate_hash_join_cost(const CostParams& p, double build_rows, double probe_rows, double multiplier) {
  const double bytes = std::trunc(build_rows) * std::trunc(p.hash_row_bytes);
  double spill = 0;
  if (!(bytes <= static_cast<double>(kHashJoinMemBudget)))
    spill = multiplier * 2 * (std::ceil(build_rows / p.rows_per_page) + std::ceil(probe_rows / p.rows_per_page));
  return build_rows * (p.hash_build_row_cost + p.hash_row_cost) +
         multiplier * probe_rows * (p.hash_probe_row_cost + p.hash_row_cost) + spill;
}

std::optional<AccessMethod> try_hash_join_access_method(const JoinSearch& s, const JoinN& lhs, size_t probe,
                                                        const AccessMethod& ordinary) {
  if (lhs.steps.empty()) return std::nullopt;
  const size_t build = lhs.steps.back().table;
  const JoinedTable& b = s.tables.joined_tables.at(build);
  const JoinedTable& p = s.tables.joined_tables.at(probe);
  const schema::BTreeTable* bbt = b.table.as_btree();
  const schema::BTreeTable* pbt = p.table.as_btree();
  if (!bbt || !pbt || b.table.is_virtual() || p.table.is_virtual() || !bbt->has_rowid || !pbt->has_rowid)
    return std::nullopt;
  if (b.indexed || p.indexed) return std::nullopt;
  if (hash_join_access_is_semi_or_anti(p) || hash_join_access_is_semi_or_anti(b)) return std::nullopt;
  if (b.join_info && (b.join_info->is_outer() || !b.join_info->using_.empty())) return std::nullopt;
  // A USING list (or NATURAL) is hashed only for a FULL OUTER JOIN, which has no other plan; its
  // merged key column reads whichever side is not NULL.
  if (p.join_info && !p.join_info->using_.empty() && p.join_info->join_type != JoinType::FullOuter)
    return std::nullopt;
  // Inner joins, LEFT JOINs whose preserved side is the build table, and FULL OUTER JOINs.
  HashJoinType type = HashJoinType::Inner;
  if (p.join_info && p.join_info->join_type == JoinType::LeftOuter) {
    type = HashJoinType::LeftOuter;
  } else if (p.join_info && p.join_info->join_type == JoinType::FullOuter) {
    type = HashJoinType::FullOuter;
    // Both sides of a FULL OUTER JOIN are whole: its left side must be the build table alone.
    if (lhs.steps.size() != 1) return std::nullopt;
    // Nor is it chained with another outer join.
    for (const JoinedTable& jt : s.tables.joined_tables)
      if (&jt != &p && jt.join_info && jt.join_info->is_outer()) return std::nullopt;
    if (s.subqueries)
      for (const auto& sq : *s.subqueries)
        if (sq.correlated) return std::nullopt;
  } else if (p.join_info && p.join_info->join_type != JoinType::Inner) {
    return std::nullopt;
  }
  const bool full = type == HashJoinType::FullOuter;
  if (!full && bbt->root_page == pbt->root_page && b.database_id == p.database_id) return std::nullopt;
  // The ordinary access of the probe table must not already be a seek (a FULL OUTER JOIN has no
  // other way to run).
  if (!full && (ordinary.kind != AccessMethod::Kind::BTree || !ordinary.refs.empty() || ordinary.index))
    return std::nullopt;
  // The build table: read by a plain scan in the partial plan, not itself a probe or build of another
  // hash join, and the probe table not a build table already.
  for (const JoinStep& st : lhs.steps) {
    if (st.access->kind != AccessMethod::Kind::HashJoin) continue;
    const HashJoinOp& h = *st.access->hash_join;
    if (h.build_table_idx == probe || h.probe_table_idx == build || h.build_table_idx == build) return std::nullopt;
  }
  // The keys first: most pairs of tables a search tries have none, and the tests below walk terms.
  // Whether a pair has any is found once: the search tries a pair once per plan it extends.
  const size_t n = s.tables.joined_tables.size();
  if (s.pair_keys.size() != n * n) s.pair_keys.assign(n * n, JoinSearch::PairKeys::Unknown);
  JoinSearch::PairKeys& known = s.pair_keys[build * n + probe];
  if (known == JoinSearch::PairKeys::None && !full) return std::nullopt;
  std::vector<HashJoinKey> keys = find_equijoin_conditions(s.tables, s.where, build, probe, s.resolver, &s.where_masks);
  known = keys.empty() ? JoinSearch::PairKeys::None : JoinSearch::PairKeys::Some;
  // Without keys every build row meets every probe row and the ON terms decide.
  if (keys.empty() && !full) return std::nullopt;
  for (const HashJoinKey& k : keys) {
    if (full) break;
    if (served_by_index(k.get_probe_expr(s.where), p, s.constraints.at(probe))) return std::nullopt;
    if (served_by_index(k.get_build_expr(s.where), b, s.constraints.at(build))) return std::nullopt;
  }
  // A FULL OUTER JOIN's build reads the whole table whatever the partial plan does with it.
  const AccessMethod& bam = *lhs.steps.back().access;
  const bool plain_build =
      bam.kind == AccessMethod::Kind::BTree && bam.refs.empty() && !bam.index && bam.consumed_where_terms.empty();
  // Terms linking the build table with earlier tables are tested after a match; one that is not an
  // equality wants the build rows filtered first.
  const TableMask prior = lhs.mask & ~(TableMask{1} << build);
  bool prior_filter = false;
  for (const auto& c : s.constraints.at(build).constraints)
    if ((c.lhs_mask & prior) != 0 && c.op != ConstraintOp::Eq) prior_filter = true;
  // A build table sought through earlier tables, or filtered by them, has its rows joined with
  // those tables first into a materialized input, which the hash join then stands in for. Its rows:
  // the build table's after its own filters and its equalities with the earlier tables.
  double self_sel = 1, prior_sel = 1;
  for (const auto& c : s.constraints.at(build).constraints) {
    if ((c.lhs_mask & ~(TableMask{1} << build)) == 0) self_sel *= c.selectivity;
    else if ((c.lhs_mask & prior) != 0 && c.op == ConstraintOp::Eq) prior_sel *= c.selectivity;
  }
  const double build_rows_alone = s.base_rows.at(build) * std::clamp(self_sel, 0.0, 1.0);
  const double input_rows = build_rows_alone * std::clamp(prior_sel, 0.0, 1.0);
  bool materialize = false;
  if (!full && (!plain_build || prior_filter)) {
    if (!can_materialize_build_input(s, lhs, type, input_rows)) return std::nullopt;
    materialize = true;
  }
  // A correlated subquery still to run that reads either table.
  if (s.subqueries)
    for (const auto& sq : *s.subqueries) {
      if (!sq.correlated || !sq.state.is<plan::SubqueryState::Unevaluated>() || !sq.plan()) continue;
      for (auto id : sq.plan()->used_outer_query_ref_ids())
        if (id == b.internal_id || id == p.internal_id) return std::nullopt;
    }
  // Rows: the build table's after its own filters (and, materialized, its equalities with the
  // earlier tables); the probe table's whole.
  const double probe_rows = s.base_rows.at(probe);
  const double input = lhs.output_rows;
  // A materialized input is probed once.
  const double build_rows = materialize ? input_rows : build_rows_alone;
  const double multiplier = lhs.steps.size() == 1 || materialize ? 1 : std::max(input / std::max(build_rows, 1.0), 1.0);
  AccessMethod am;
  am.kind = AccessMethod::Kind::HashJoin;
  // Materializing writes the input's rows and reads them back before they are hashed.
  am.cost = estimate_hash_join_cost(s.p, build_rows, probe_rows, multiplier) +
            (materialize ? build_rows * (s.p.hash_build_row_cost + s.p.hash_row_cost) : 0);
  am.rows_per_outer_row = probe_rows;
  for (const auto& k : keys) am.consumed_where_terms.push_back(k.where_clause_idx);
  HashJoinOp op;
  // A Bloom filter pays off when most probe rows, after their own filters, find nothing.
  double f = 1;
  for (const auto& c : s.constraints.at(probe).constraints)
    if (c.lhs_mask == 0) f *= c.selectivity;
  const double filtered_probe = probe_rows * std::clamp(f, 0.0, 1.0);
  op.use_bloom_filter = !full && filtered_probe > 0 && build_rows > 0 && filtered_probe / build_rows >= 2;
  op.build_table_idx = build;
  op.probe_table_idx = probe;
  op.materialize_build_input = materialize;
  if (materialize)
    for (const JoinStep& st : lhs.steps) op.build_input_tables.push_back(st.table);
  op.join_keys = std::move(keys);
  op.mem_budget = kHashJoinMemBudget;
  op.join_type = type;
  am.hash_join = std::make_shared<const HashJoinOp>(std::move(op));
  return am;
}

}  // namespace vantu::core::optimizer
