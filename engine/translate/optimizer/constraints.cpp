#include "engine/translate/optimizer/constraints.hpp"

#include <algorithm>
#include <cmath>

#include "engine/assert.hpp"
#include "engine/translate/optimizer/hash_join_access.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"
#include "engine/vdbe/affinity.hpp"
#include "engine/translate/optimizer/predicates.hpp"
#include "engine/translate/plan/where.hpp"
#include "engine/translate/resolver.hpp"

namespace vantu::core::optimizer {

namespace ast = parser::ast;
using plan::JoinedTable;
using plan::SeekDef;
using plan::SeekKey;
using plan::SeekKeyComponent;
using plan::SeekRangeConstraint;

namespace {

std::optional<ConstraintOp> op_of(ast::Operator op) {
  switch (op) {
    case ast::Operator::Equals: return ConstraintOp::Eq;
    case ast::Operator::Greater: return ConstraintOp::Gt;
    case ast::Operator::GreaterEquals: return ConstraintOp::Ge;
    case ast::Operator::Less: return ConstraintOp::Lt;
    case ast::Operator::LessEquals: return ConstraintOp::Le;
    case ast::Operator::Is: return ConstraintOp::Is;
    case ast::Operator::IsNot: return ConstraintOp::IsNot;
    case ast::Operator::NotEquals: return ConstraintOp::Ne;
    default: return std::nullopt;
  }
}

ConstraintOp mirrored(ConstraintOp op) {
  switch (op) {
    case ConstraintOp::Gt: return ConstraintOp::Lt;
    case ConstraintOp::Ge: return ConstraintOp::Le;
    case ConstraintOp::Lt: return ConstraintOp::Gt;
    case ConstraintOp::Le: return ConstraintOp::Ge;
    default: return op;
  }
}

bool is_row_value(const Expr& e) {
  if (auto* p = e.get_if<Expr::Parenthesized>()) return p->exprs.size() != 1;
  if (auto* s = e.get_if<Expr::SubqueryResult>()) {
    if (auto* rv = s->query_type.get_if<ast::SubqueryType::RowValue>()) return rv->num_regs > 1;
  }
  return false;
}

bool constraints_numeric_class(Affinity a) { return a == Affinity::Numeric || a == Affinity::Integer || a == Affinity::Real; }

struct TableInfo {
  const JoinedTable& jt;
  const schema::BTreeTable* bt;
  std::optional<size_t> rowid_alias;
  const schema::TableStat* stats = nullptr;
};

// `unanalysed_index` is set when the estimate is the one of a seek on an index without statistics.
double eq_selectivity(const TableInfo& t, std::optional<size_t> col, bool rowid,
                      const std::vector<IndexRef>& indexes, const CostParams& p, bool* unanalysed_index = nullptr) {
  const double rows = t.stats && t.stats->row_count && *t.stats->row_count > 0 ? double(*t.stats->row_count)
                                                                               : p.default_table_rows;
  const double E = 1 / rows;
  if (rowid) return E;
  if (!col) return p.eq_selectivity;
  // A column of a primary key of several columns is not unique on its own.
  const bool sole_key_column = t.bt ? t.bt->primary_key_columns.size() == 1 : true;
  if (const schema::Column* c = t.jt.table.column(*col);
      c && (c->is_rowid_alias() || (c->primary_key() && sole_key_column)))
    return E;
  // The first index led by the column that describes it: a unique one-column index, any index
  // while the table has no statistics, else one ANALYZE measured.
  for (const auto& ix : indexes) {
    if (ix->columns.empty() || ix->columns[0].expr || ix->columns[0].pos_in_table != *col) continue;
    if (ix->unique && ix->columns.size() == 1) return E;
    if (!t.stats) {
      if (unanalysed_index) *unanalysed_index = true;
      return std::min(p.indexed_eq_rows / rows, 1.0);
    }
    const schema::IndexStat* is = t.stats->index_stat(ix->name);
    if (is && is->total_rows && *is->total_rows > 0 && !is->avg_rows_per_prefix.empty() &&
        is->avg_rows_per_prefix[0] > 0)
      return double(is->avg_rows_per_prefix[0]) / double(*is->total_rows);
  }
  return p.eq_selectivity;
}

double selectivity_of(ConstraintOp op, bool not_, const TableInfo& t, std::optional<size_t> col, bool rowid,
                      const std::vector<IndexRef>& indexes, const CostParams& p, bool* unanalysed_index = nullptr) {
  switch (op) {
    case ConstraintOp::Eq: return eq_selectivity(t, col, rowid, indexes, p, unanalysed_index);
    case ConstraintOp::Gt:
    case ConstraintOp::Ge:
    case ConstraintOp::Lt:
    case ConstraintOp::Le: return p.range_selectivity;
    case ConstraintOp::Is: return p.is_selectivity;
    case ConstraintOp::IsNot: return p.is_not_selectivity;
    case ConstraintOp::Like: return not_ ? p.not_like_selectivity : p.like_selectivity;
    default: return p.other_op_selectivity;
  }
}

Result<TableMask> mask_of(const Expr& e, const ConstraintContext& ctx) {
  plan::BitSet m = TRY(plan::table_mask_from_expr(e, ctx.tables, ctx.subqueries));
  if (!m.overflow_words().empty()) return std::unexpected(NerthError::ParseError("Only up to 64 tables can be joined"));
  return m.inline_word();
}

// The collation a comparison of the two operands uses: an explicit COLLATE (left first), else the
// column collation of the left operand, else of the right one, else BINARY.
Result<CollationSeq> comparison_collation(const Expr& lhs, const Expr& rhs, const ConstraintContext& ctx) {
  return key_collation(lhs, rhs, ctx.tables, &ctx.resolver);
}

// The values index an uncorrelated single-column IN subquery fills (null otherwise).
const schema::Index* in_subquery_index(const Expr::SubqueryResult& sr, const ConstraintContext& ctx) {
  const auto* in = sr.query_type.get_if<ast::SubqueryType::In>();
  if (!in || !sr.lhs) return nullptr;
  for (const plan::NonFromClauseSubquery& s : ctx.subqueries) {
    if (s.internal_id != sr.subquery_id) continue;
    if (s.correlated || !s.plan()) return nullptr;
    auto members = s.plan()->select_members();
    if (members.empty()) return nullptr;
    const auto* dest = members.back()->query_destination.get_if<plan::QueryDestination::EphemeralIndex>();
    if (!dest || !dest->index || dest->cursor_id != in->cursor_id || dest->index->columns.size() != 1) return nullptr;
    return dest->index.get();
  }
  return nullptr;
}

// Points `c` at what `x` reads of the table, a column or the rowid; false for anything else.
bool constrain_column_or_rowid(const Expr& x, const JoinedTable& jt, const TableInfo& info, Constraint& c) {
  if (auto* col = x.get_if<Expr::Column>(); col && col->table == jt.internal_id) {
    c.table_col_pos = col->column;
    c.is_rowid = info.rowid_alias == col->column;
    return true;
  }
  if (auto* r = x.get_if<Expr::RowId>(); r && r->table == jt.internal_id) {
    c.table_col_pos = info.rowid_alias;
    c.is_rowid = true;
    return true;
  }
  return false;
}

// The IN constraint of `x IN (SELECT ...)` on a column or the rowid of the table: only when the
// values index compares them under the column's own collation, so that stepping through it and
// seeking the column finds exactly the rows the IN test admits.
std::optional<Constraint> in_subquery_constraint(const Expr::SubqueryResult& sr, const JoinedTable& jt,
                                                 const TableInfo& info, const std::vector<IndexRef>& indexes,
                                                 const ConstraintContext& ctx, const CostParams& p) {
  if (sr.not_in || !info.bt) return std::nullopt;
  const schema::Index* values = in_subquery_index(sr, ctx);
  if (!values) return std::nullopt;
  Constraint c;
  if (!constrain_column_or_rowid(unparenthesize(**sr.lhs), jt, info, c)) return std::nullopt;
  if (!c.is_rowid) {
    const schema::Column* column = jt.table.column(*c.table_col_pos);
    if (!column || !(values->columns[0].collation.value_or(CollationSeq::Binary()) == column->collation()))
      return std::nullopt;
  }
  const auto& in = *sr.query_type.get_if<ast::SubqueryType::In>();
  const char letter = in.affinity_str && !in.affinity_str->empty() ? (*in.affinity_str)[0] : 'A';
  c.side = BinaryExprSide::Rhs;
  c.op = ConstraintOp::In;
  c.estimated_values = p.default_in_list_size;
  c.selectivity = std::min(c.estimated_values * eq_selectivity(info, c.table_col_pos, c.is_rowid, indexes, p), 1.0);
  c.usable = false;
  c.affinity = letter >= 'B' && letter <= 'E' ? affinity_from_char(letter) : Affinity::Blob;
  return c;
}

}  // namespace

bool affinity_fits_column(std::optional<Affinity> key, Affinity column) {
  if (!key || *key == Affinity::Blob) return true;
  if (*key == Affinity::Text) return column == Affinity::Text;
  return constraints_numeric_class(column);
}

bool can_key_automatic_index(const Constraint& c, const JoinedTable& jt, size_t t, TableMask outer) {
  const schema::BTreeTable* bt = jt.table.as_btree();
  const TableMask self = TableMask{1} << t;
  if (!bt || !c.usable || !c.table_col_pos || c.is_rowid || c.lhs_mask == 0 || (c.lhs_mask & self) ||
      (c.lhs_mask & ~outer))
    return false;
  const schema::Column* col = jt.table.column(*c.table_col_pos);
  if (!col || col->is_rowid_alias() || col->is_generated() || col->default_) return false;
  switch (c.op) {
    case ConstraintOp::Eq:
    case ConstraintOp::Gt:
    case ConstraintOp::Ge:
    case ConstraintOp::Lt:
    case ConstraintOp::Le: return affinity_fits_column(c.affinity, col->affinity_with_strict(bt->is_strict));
    default: return false;
  }
}

const schema::TableStat* table_stats_of(const JoinedTable& jt, const Resolver& resolver) {
  const schema::BTreeTable* bt = jt.table.as_btree();
  if (!bt) return nullptr;
  return resolver.with_schema(jt.database_id,
                              [&](const schema::Schema& s) { return s.analyze_stats.table_stats(bt->name); });
}

namespace {

// A copy of a partial index's predicate with the names of `jt`'s columns (bare, or qualified by the
// table's name or its name in the query) bound to column and rowid references of it.
Expr bind_predicate_to_table(const Expr& predicate, const JoinedTable& jt) {
  Expr bound = predicate;
  const schema::BTreeTable& bt = *jt.table.as_btree();
  auto bind_name = [&](const std::string& name) -> std::optional<Expr> {
    if (auto found = bt.get_column(util::normalize_ident(name)); found && found->second->name)
      return Expr{Expr::Column{jt.database_id, jt.internal_id, found->first, found->second->is_rowid_alias()}};
    const std::string l = util::normalize_ident(name);
    if (bt.has_rowid && (l == "rowid" || l == "oid" || l == "_rowid_"))
      return Expr{Expr::RowId{jt.database_id, jt.internal_id}};
    return std::nullopt;
  };
  auto names_table = [&](const std::string& t) {
    return eq_ignore_ascii_case(t, jt.identifier) || eq_ignore_ascii_case(t, bt.name);
  };
  (void)walk_expr_mut(bound, [&](Expr& e) {
    std::optional<Expr> to;
    if (auto* id = e.get_if<Expr::Id>()) to = bind_name(id->name.value);
    else if (auto* q = e.get_if<Expr::Qualified>(); q && names_table(q->table.value)) to = bind_name(q->column.value);
    else if (auto* d = e.get_if<Expr::DoublyQualified>(); d && names_table(d->table.value)) to = bind_name(d->column.value);
    if (to) e = std::move(*to);
    return WalkControl::Continue;
  });
  return bound;
}

}  // namespace

std::optional<std::vector<size_t>> partial_index_predicate_terms(const schema::Index& index, const JoinedTable& jt,
                                                                 plan::TermList where) {
  VANTU_ASSERT(index.where_clause.has_value(), "partial_index_predicate_terms requires a partial index");
  Expr predicate = bind_predicate_to_table(*index.where_clause, jt);
  plan::rewrite_between_exprs(predicate);
  std::vector<Expr> conjuncts;
  plan::break_predicate_at_and_boundaries(predicate, conjuncts);
  // The terms that may filter the table's rows: none under a FULL JOIN, only its ON terms on the
  // right of a LEFT JOIN.
  auto eligible = [&](size_t i) {
    if (!jt.join_info) return true;
    if (jt.join_info->join_type == plan::JoinType::FullOuter) return false;
    if (jt.join_info->join_type == plan::JoinType::LeftOuter) return where.from_outer_join(i) == jt.internal_id;
    return true;
  };
  std::vector<size_t> terms;
  for (const Expr& c : conjuncts) {
    std::optional<size_t> found;
    for (size_t i = 0; i < where.size() && !found; ++i)
      if (eligible(i) && core::exprs_are_equivalent(where.expr(i), c)) found = i;
    if (!found) return std::nullopt;
    if (std::find(terms.begin(), terms.end(), *found) == terms.end()) terms.push_back(*found);
  }
  return terms;
}

static_assert(std::is_same_v<TableIndexList, schema::Schema::IndexList>);

void table_index_lists(const plan::TableReferences& tables, Resolver& resolver, std::span<const TableIndexList*> out) {
  VANTU_ASSERT(out.size() == tables.joined_tables.size(), "one index list per joined table");
  for (size_t i = 0; i < tables.joined_tables.size(); ++i) {
    const JoinedTable& jt = tables.joined_tables[i];
    const schema::BTreeTable* bt = jt.table.as_btree();
    out[i] = nullptr;
    if (!bt) continue;
    out[i] = &resolver.with_schema(
        jt.database_id, [&](const schema::Schema& s) -> const schema::Schema::IndexList& { return s.indices_of(bt->name); });
  }
}

void available_indexes(const plan::TableReferences& tables, TableIndexLists lists,
                       const std::vector<plan::WhereTerm>& where, std::vector<std::vector<IndexRef>>& out) {
  for (auto& list : out) list.clear();
  out.resize(tables.joined_tables.size());
  for (size_t i = 0; i < tables.joined_tables.size(); ++i) {
    const JoinedTable& jt = tables.joined_tables[i];
    if (!lists[i]) continue;
    // An index with its own method is read only through the method; the backing B-trees of a
    // table with such an index hold the method's entries besides the plain ones.
    const auto& indexes = *lists[i];
    bool owned_backing = false;
    for (const auto& ix : indexes) owned_backing = owned_backing || ix->uses_method_cursor();
    for (const auto& ix : indexes) {
      if (ix->uses_method_cursor() || (owned_backing && ix->has_method())) continue;
      // A partial index holds only the rows its predicate admits: usable only when the WHERE
      // clause guarantees that predicate.
      if (ix->where_clause && !partial_index_predicate_terms(*ix, jt, where)) continue;
      // An entry of a WITHOUT ROWID table's other index ends with the primary key, not a rowid:
      // there is no row to look up from it, so only an index that answers every column is read.
      const schema::BTreeTable& bt = *jt.table.as_btree();
      if (!bt.has_rowid && !plan::JoinedTable::is_table_key_tree(*ix, bt) && !jt.index_is_covering(*ix))
        continue;
      out[i].push_back(ix);
    }
  }
}

namespace {

TableInfo table_info(const ConstraintContext& ctx, size_t t) {
  const JoinedTable& jt = ctx.tables.joined_tables[t];
  const schema::TableStat* stats =
      ctx.stats && t < ctx.stats->size() ? (*ctx.stats)[t] : table_stats_of(jt, ctx.resolver);
  TableInfo info{jt, jt.table.as_btree(), std::nullopt, stats};
  if (info.bt && info.bt->has_rowid) info.rowid_alias = info.bt->rowid_alias_position();
  return info;
}

// An equality with a key of another table of the block (its rowid, INTEGER PRIMARY KEY or a
// one-column unique index) matches, for each key value, this table's rows divided by the key's
// distinct values: the key's equality selectivity bounds this side's. Without it a column
// without an index would keep a tenth of the rows per key row, and the join would look far
// larger read from the key side than read the other way round.
std::optional<double> key_partner_selectivity(const ConstraintContext& ctx, const Expr& other,
                                              const std::vector<std::vector<IndexRef>>& indexes, const CostParams& p) {
  const auto& joined = ctx.tables.joined_tables;
  const Expr& o = unparenthesize(other);
  const auto* column = o.get_if<Expr::Column>();
  const auto* row_id = column ? nullptr : o.get_if<Expr::RowId>();
  if (!column && !row_id) return std::nullopt;
  const ast::TableInternalId table = column ? column->table : row_id->table;
  for (size_t u = 0; u < joined.size(); ++u) {
    if (joined[u].internal_id != table) continue;
    const TableInfo ou = table_info(ctx, u);
    std::optional<size_t> col;
    bool rowid = false;
    if (column) {
      col = column->column;
      rowid = ou.rowid_alias == column->column;
    } else {
      col = ou.rowid_alias;
      rowid = true;
    }
    const double key = 1 / (ou.stats && ou.stats->row_count && *ou.stats->row_count > 0
                                ? double(*ou.stats->row_count)
                                : p.default_table_rows);
    if (eq_selectivity(ou, col, rowid, indexes[u], p) == key) return key;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Refills `tc` with table `t`'s constraints; its lists (and its candidates' lists) keep their room.
Result<void> fill_table_constraints(const ConstraintContext& ctx, size_t t,
                                    const std::vector<std::vector<IndexRef>>& indexes, const CostParams& p,
                                    TableConstraints& tc) {
  const JoinedTable& jt = ctx.tables.joined_tables[t];
  const TableInfo info = table_info(ctx, t);
  tc.table_id = jt.internal_id;
  tc.constraints.clear();
  // One candidate per index, then the rowid's.
  tc.candidates.resize(indexes[t].size() + 1);
  for (size_t x = 0; x < tc.candidates.size(); ++x) {
    tc.candidates[x].index = x < indexes[t].size() ? indexes[t][x] : nullptr;
    tc.candidates[x].refs.clear();
  }
  const bool outer = jt.is_outer();
  // The first constraint makes room for one per term left (a term rarely constrains a table twice):
  // a table no term constrains allocates nothing.
  size_t i = 0;
  auto add = [&](Constraint&& c) {
    if (tc.constraints.empty()) tc.constraints.reserve(ctx.where.size() - i + 1);
    tc.constraints.push_back(std::move(c));
  };
  for (; i < ctx.where.size(); ++i) {
    const Expr& term_expr = ctx.where.expr(i);
    const std::optional<ast::TableInternalId> from_outer_join = ctx.where.from_outer_join(i);
    if (from_outer_join && *from_outer_join != jt.internal_id) continue;
    if (outer && from_outer_join != jt.internal_id) continue;
    const Expr& e = unparenthesize(term_expr);
    // x [NOT] IN (list): found by the IN-seek chooser, never keys an ordinary seek.
    if (auto* in = term_expr.get_if<Expr::InList>()) {
      Constraint c;
      if (!constrain_column_or_rowid(unparenthesize(*in->lhs), jt, info, c)) continue;
      for (const auto& v : in->rhs) c.lhs_mask |= TRY(mask_of(v, ctx));
      const double n = static_cast<double>(in->rhs.size());
      c.where_pos = i;
      c.side = BinaryExprSide::Rhs;
      c.op = ConstraintOp::In;
      c.not_ = in->not_;
      c.estimated_values = n;
      // Each value keeps what an equality with it keeps: one row of a key, more of a column that
      // repeats its values.
      c.selectivity = in->not_ ? std::max(std::pow(0.9, n), 0.01)
                               : std::min(n * eq_selectivity(info, c.table_col_pos, c.is_rowid, indexes[t], p), 1.0);
      c.usable = false;
      auto a = get_expr_affinity_info(*in->lhs, &ctx.tables, &ctx.resolver);
      c.affinity = a.has_affinity ? a.affinity : Affinity::Blob;
      add(std::move(c));
      continue;
    }
    // x IN (SELECT ...) of an uncorrelated subquery: its values, gathered once into an index
    // before the loops, can be looked up like a list's.
    if (auto* sr = term_expr.get_if<Expr::SubqueryResult>()) {
      if (auto c = in_subquery_constraint(*sr, jt, info, indexes[t], ctx, p)) {
        c->where_pos = i;
        add(std::move(*c));
      }
      continue;
    }
    std::optional<ConstraintOp> op;
    const Expr *lhs = nullptr, *rhs = nullptr;
    bool not_ = false;
    std::optional<Affinity> affinity;
    if (auto* b = e.get_if<Expr::Binary>()) {
      op = op_of(b->op);
      if (!op || is_row_value(*b->lhs) || is_row_value(*b->rhs)) continue;
      lhs = &*b->lhs, rhs = &*b->rhs;
      affinity = comparison_affinity(get_expr_affinity_info(*lhs, &ctx.tables, &ctx.resolver),
                                     get_expr_affinity_info(*rhs, &ctx.tables, &ctx.resolver));
    } else if (auto* l = e.get_if<Expr::Like>()) {
      op = ConstraintOp::Like;
      not_ = l->not_;
      lhs = &*l->lhs, rhs = &*l->rhs;
    } else {
      continue;
    }
    for (int s = 0; s < 2; ++s) {
      const Expr& table_side = unparenthesize(s == 0 ? *lhs : *rhs);
      const Expr& other = s == 0 ? *rhs : *lhs;
      Constraint c;
      if (auto* col = table_side.get_if<Expr::Column>(); col && col->table == jt.internal_id) {
        VANTU_ASSERT(jt.table.column(col->column) != nullptr, "constraint column outside the table");
        c.table_col_pos = col->column;
        c.is_rowid = false;
      } else if (auto* r = table_side.get_if<Expr::RowId>(); r && r->table == jt.internal_id) {
        c.table_col_pos = info.rowid_alias;
        c.is_rowid = true;
      } else if (info.bt && !table_side.is<Expr::Literal>() && TRY(mask_of(table_side, ctx)) == (TableMask{1} << t)) {
        // An expression of this table alone: an expression index may hold it.
        c.expr = table_side;
        if (*op != ConstraintOp::Like) c.expr_collation = TRY(comparison_collation(*lhs, *rhs, ctx));
      } else {
        continue;
      }
      c.where_pos = i;
      c.side = s == 0 ? BinaryExprSide::Rhs : BinaryExprSide::Lhs;
      c.op = s == 0 || *op == ConstraintOp::Like ? *op : mirrored(*op);
      c.not_ = not_;
      c.lhs_mask = TRY(mask_of(other, ctx));
      c.affinity = affinity;
      bool unanalysed_index = false;
      c.selectivity = selectivity_of(*op, not_, info, c.table_col_pos, c.is_rowid, indexes[t], p, &unanalysed_index);
      if (*op == ConstraintOp::Eq && c.lhs_mask != 0 && !(c.lhs_mask & (TableMask{1} << t))) {
        if (auto key = key_partner_selectivity(ctx, other, indexes, p)) {
          // Neither table's row count is known on an unanalysed index: the rows per key value
          // may be several (the lines of one order, found through the leading column of a key of
          // several columns), so its seek expects the square root of the ten rows per value it
          // expects of any other equality.
          c.selectivity = std::min(c.selectivity, unanalysed_index ? *key * std::sqrt(p.indexed_eq_rows) : *key);
        } else if (unanalysed_index) {
          // Ten rows per value is what a seek on the unanalysed index expects; two tables reached
          // each by other means, then compared on such columns (neither side a key), share far
          // fewer distinct values than that suggests: the comparison keeps a quarter of the rows.
          c.leftover_selectivity = p.leftover_eq_selectivity;
        }
      }
      c.usable = true;
      // The comparison's collation must be the column's, or the column's order does not help.
      // A bare column compared with a literal or a parameter is compared under the column's own
      // collation: nothing to look up.
      const Expr& value = unparenthesize(other);
      const bool own_collation =
          table_side.is<Expr::Column>() && (value.is<Expr::Literal>() || value.is<Expr::Variable>());
      if (c.table_col_pos && *op != ConstraintOp::Like && !own_collation) {
        CollationSeq used = TRY(comparison_collation(*lhs, *rhs, ctx));
        if (!(used == jt.table.column(*c.table_col_pos)->collation())) c.usable = false;
      }
      add(std::move(c));
    }
  }
  // The equalities first, each part in WHERE order: a stable partition done in place (each
  // equality after a non-equality rotated down), since std::stable_partition allocates a buffer
  // and a table has few constraints.
  {
    auto is_eq = [](const Constraint& c) { return c.op == ConstraintOp::Eq; };
    auto& cs = tc.constraints;
    auto first_other = std::find_if_not(cs.begin(), cs.end(), is_eq);
    for (auto it = first_other; it != cs.end(); ++it)
      if (is_eq(*it)) {
        std::rotate(first_other, it, it + 1);
        ++first_other;
      }
  }
  for (size_t k = 0; k < tc.constraints.size(); ++k) {
    const Constraint& c = tc.constraints[k];
    if (!c.usable) continue;
    if (info.bt && info.bt->has_rowid && (c.is_rowid || (info.rowid_alias && c.table_col_pos == info.rowid_alias)))
      tc.candidates.back().refs.push_back({k, 0, SortOrder::Asc});
    if (c.expr && info.bt && c.op != ConstraintOp::Like) {
      // The index column that holds the same expression, compared under its own collation.
      const Expr normalized = jt.normalized_for_index(*c.expr);
      const CollationSeq used = c.expr_collation.value_or(CollationSeq::Binary());
      for (size_t x = 0; x + 1 < tc.candidates.size(); ++x) {
        const schema::Index& ix = *tc.candidates[x].index;
        for (size_t kc = 0; kc < ix.columns.size(); ++kc) {
          const schema::IndexColumn& ic = ix.columns[kc];
          if (!ic.expr || !core::exprs_are_equivalent(*ic.expr, normalized)) continue;
          if (ic.collation.value_or(CollationSeq::Binary()) == used) tc.candidates[x].refs.push_back({k, kc, ic.order});
          break;
        }
      }
      continue;
    }
    if (!c.table_col_pos || !info.bt) continue;
    const schema::Column& col = *jt.table.column(*c.table_col_pos);
    // Values of custom types are stored encoded: an index orders the encodings, not the values.
    if (info.bt->is_strict && ctx.resolver.main_schema().get_type_def(col.ty_str, true)) continue;
    const Affinity col_aff = col.affinity_with_strict(info.bt->is_strict);
    for (size_t x = 0; x + 1 < tc.candidates.size(); ++x) {
      const schema::Index& ix = *tc.candidates[x].index;
      for (size_t kc = 0; kc < ix.columns.size(); ++kc) {
        const schema::IndexColumn& ic = ix.columns[kc];
        if (ic.expr || ic.pos_in_table != *c.table_col_pos) continue;
        if (!(ic.collation.value_or(CollationSeq::Binary()) == col.collation())) break;
        if (!affinity_fits_column(c.affinity, col_aff)) break;
        tc.candidates[x].refs.push_back({k, kc, ic.order});
        break;
      }
    }
  }
  for (auto& cand : tc.candidates)
    if (cand.refs.size() > 1)
      std::stable_sort(cand.refs.begin(), cand.refs.end(),
                       [](const ConstraintRef& a, const ConstraintRef& b) { return a.index_col_pos < b.index_col_pos; });
  return {};
}

}  // namespace

Result<TableConstraints> table_constraints(const ConstraintContext& ctx, size_t t,
                                           const std::vector<std::vector<IndexRef>>& indexes, const CostParams& p) {
  TableConstraints tc;
  TRY(fill_table_constraints(ctx, t, indexes, p, tc));
  return tc;
}

Result<void> constraints_from_where_clause(const ConstraintContext& ctx,
                                           const std::vector<std::vector<IndexRef>>& indexes, const CostParams& p,
                                           std::vector<TableConstraints>& out) {
  const auto& joined = ctx.tables.joined_tables;
  out.resize(joined.size());
  for (size_t t = 0; t < joined.size(); ++t) {
    if (ctx.only_table && *ctx.only_table != t) {
      out[t].table_id = joined[t].internal_id;
      out[t].constraints.clear();
      out[t].candidates.clear();
    } else {
      TRY(fill_table_constraints(ctx, t, indexes, p, out[t]));
    }
  }
  return {};
}

std::vector<RangeConstraintRef> usable_constraints_for_lhs_mask(const std::vector<Constraint>& constraints,
                                                                const std::vector<ConstraintRef>& refs,
                                                                TableMask outer, size_t table_pos) {
  std::vector<RangeConstraintRef> out;
  usable_constraints_for_lhs_mask(constraints, refs, outer, table_pos, out);
  return out;
}

void usable_constraints_for_lhs_mask(const std::vector<Constraint>& constraints, const std::vector<ConstraintRef>& refs,
                                     TableMask outer, size_t table_pos, std::vector<RangeConstraintRef>& out) {
  out.clear();
  const TableMask self = TableMask{1} << table_pos;
  for (const ConstraintRef& r : refs) {
    const Constraint& c = constraints.at(r.constraint_index);
    const size_t p = out.size();
    if ((c.lhs_mask & self) || (c.lhs_mask & ~outer)) {
      if (r.index_col_pos == p) continue;
      break;
    }
    if (!out.empty() && out.back().index_col_pos == r.index_col_pos) {
      RangeConstraintRef& last = out.back();
      if (!last.eq) {
        if (c.op == ConstraintOp::Gt || c.op == ConstraintOp::Ge) last.lower_bound = r.constraint_index;
        if (c.op == ConstraintOp::Lt || c.op == ConstraintOp::Le) last.upper_bound = r.constraint_index;
      }
      continue;
    }
    if (r.index_col_pos != p || (!out.empty() && !out.back().eq)) break;
    RangeConstraintRef e{c.table_col_pos, r.index_col_pos, r.sort_order, std::nullopt, std::nullopt, std::nullopt};
    switch (c.op) {
      case ConstraintOp::Eq: e.eq = std::pair{r.constraint_index, c.lhs_mask == 0}; break;
      case ConstraintOp::Gt:
      case ConstraintOp::Ge: e.lower_bound = r.constraint_index; break;
      case ConstraintOp::Lt:
      case ConstraintOp::Le: e.upper_bound = r.constraint_index; break;
      default: continue;
    }
    // Room for the rest of the key at the first entry (one allocation for a prefix of several).
    if (out.empty()) out.reserve(refs.size() - static_cast<size_t>(&r - refs.data()));
    out.push_back(e);
  }
}

std::vector<SeekColumnSelectivity> prefix_selectivities(const std::vector<Constraint>& constraints,
                                                        const std::vector<RangeConstraintRef>& prefix) {
  std::vector<SeekColumnSelectivity> out;
  prefix_selectivities(constraints, prefix, out);
  return out;
}

void prefix_selectivities(const std::vector<Constraint>& constraints, const std::vector<RangeConstraintRef>& prefix,
                          std::vector<SeekColumnSelectivity>& out) {
  out.clear();
  out.reserve(prefix.size());
  for (const auto& r : prefix) {
    SeekColumnSelectivity s;
    if (r.eq) s.eq = constraints[r.eq->first].selectivity;
    if (r.lower_bound) s.lower = constraints[*r.lower_bound].selectivity;
    if (r.upper_bound) s.upper = constraints[*r.upper_bound].selectivity;
    out.push_back(s);
  }
}

std::vector<size_t> consumed_where_terms(const std::vector<Constraint>& constraints,
                                         const std::vector<RangeConstraintRef>& prefix) {
  std::vector<size_t> out;
  consumed_where_terms(constraints, prefix, out);
  return out;
}

void consumed_where_terms(const std::vector<Constraint>& constraints, const std::vector<RangeConstraintRef>& prefix,
                          std::vector<size_t>& out) {
  out.clear();
  out.reserve(prefix.empty() ? 0 : prefix.size() + 1);  // the last entry may hold two bounds
  auto add = [&](std::optional<size_t> k) {
    if (!k) return;
    size_t w = constraints.at(*k).where_pos;
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  };
  for (const auto& r : prefix) {
    add(r.eq ? std::optional<size_t>(r.eq->first) : std::nullopt);
    add(r.lower_bound);
    add(r.upper_bound);
  }
}

std::pair<const Expr*, std::optional<Affinity>> constraining_expr(const Constraint& c, plan::TermList where) {
  const Expr& e = unparenthesize(where.expr(c.where_pos));
  const Expr* side = nullptr;
  if (auto* b = e.get_if<Expr::Binary>()) side = c.side == BinaryExprSide::Lhs ? &*b->lhs : &*b->rhs;
  else if (auto* l = e.get_if<Expr::Like>()) side = c.side == BinaryExprSide::Lhs ? &*l->lhs : &*l->rhs;
  VANTU_ASSERT(side != nullptr, "Expected a valid binary expression");
  const Expr& v = unparenthesize(*side);
  const Affinity a = c.affinity.value_or(Affinity::Blob);
  bool keep = a != Affinity::Blob;
  if (auto* l = v.get_if<Expr::Literal>()) {
    if (l->kind == ast::Literal::Kind::Blob) keep = false;
    else if (l->kind == ast::Literal::Kind::String && a == Affinity::Text) keep = false;
    else if (l->kind == ast::Literal::Kind::Numeric && constraints_numeric_class(a)) keep = false;
  } else if (auto* col = v.get_if<Expr::Column>(); col && col->is_rowid_alias && constraints_numeric_class(a)) {
    keep = false;
  }
  return {side, keep ? std::optional<Affinity>(a) : std::nullopt};
}

Result<SeekDef> build_seek_def(const std::vector<Constraint>& constraints, const std::vector<RangeConstraintRef>& prefix,
                               plan::IterationDirection dir, plan::TermList where,
                               const plan::TableReferences&, Resolver&) {
  SeekDef def;
  fill_seek_def(def, constraints, prefix, dir, where);
  return def;
}

void fill_seek_def(SeekDef& def, const std::vector<Constraint>& constraints, const std::vector<RangeConstraintRef>& prefix,
                   plan::IterationDirection dir, plan::TermList where) {
  using plan::IterationDirection;
  const bool fwd = dir == IterationDirection::Forwards;
  def.iter_dir = dir;
  auto none_key = [](SeekOp op) {
    SeekKey k;  // its last component starts as None
    k.op = op;
    k.affinity = Affinity::Blob;
    return k;
  };
  auto whole = [&] {
    def.start = none_key(fwd ? SeekOp::GE(true) : SeekOp::LE(true));
    def.end = none_key(fwd ? SeekOp::GT() : SeekOp::LT());
  };
  auto eq_entry = [&](const RangeConstraintRef& r) {
    SeekRangeConstraint s;
    s.sort_order = r.sort_order;
    const Constraint& c = constraints[r.eq->first];
    s.eq = std::pair{c.where_pos, c.side};
    s.affinity = constraining_expr(c, where).second;
    return s;
  };
  if (prefix.empty()) {
    whole();
    return;
  }
  if (prefix.back().eq) {
    for (const auto& r : prefix) def.prefix.push_back(eq_entry(r));
    whole();
    return;
  }
  for (size_t i = 0; i + 1 < prefix.size(); ++i) def.prefix.push_back(eq_entry(prefix[i]));
  const RangeConstraintRef& last = prefix.back();
  VANTU_ASSERT(last.lower_bound || last.upper_bound, "last.lower_bound.is_some() || last.upper_bound.is_some()");
  auto bound_key = [&](std::optional<size_t> k, SeekOp incl, SeekOp excl) {
    const Constraint& c = constraints[*k];
    auto [e, aff] = constraining_expr(c, where);
    bool inclusive = c.op == ConstraintOp::Ge || c.op == ConstraintOp::Le;
    SeekKey key;
    key.last_component = SeekKeyComponent{SeekKeyComponent::Expr{*e}};
    key.op = inclusive ? incl : excl;
    key.affinity = aff.value_or(Affinity::Blob);
    return key;
  };
  auto null_key = [](SeekOp op) {
    SeekKey k;
    k.last_component.node = SeekKeyComponent::Null{};
    k.op = op;
    return k;
  };
  const bool asc = last.sort_order == SortOrder::Asc;
  // Start: the bound met first in index order; end: the other one.
  if (fwd && asc) {
    def.start = last.lower_bound ? bound_key(last.lower_bound, SeekOp::GE(false), SeekOp::GT()) : null_key(SeekOp::GT());
    def.end = last.upper_bound ? bound_key(last.upper_bound, SeekOp::GT(), SeekOp::GE(false)) : none_key(SeekOp::GT());
  } else if (fwd) {
    def.start = last.upper_bound ? bound_key(last.upper_bound, SeekOp::GE(false), SeekOp::GT()) : none_key(SeekOp::GE(false));
    def.end = last.lower_bound ? bound_key(last.lower_bound, SeekOp::GT(), SeekOp::GE(false)) : null_key(SeekOp::GE(false));
  } else if (asc) {
    def.start = last.upper_bound ? bound_key(last.upper_bound, SeekOp::LE(false), SeekOp::LT()) : none_key(SeekOp::LE(false));
    def.end = last.lower_bound ? bound_key(last.lower_bound, SeekOp::LT(), SeekOp::LE(false)) : null_key(SeekOp::LE(false));
  } else {
    def.start = last.lower_bound ? bound_key(last.lower_bound, SeekOp::LE(false), SeekOp::LT()) : null_key(SeekOp::LT());
    def.end = last.upper_bound ? bound_key(last.upper_bound, SeekOp::LT(), SeekOp::LE(false)) : none_key(SeekOp::LT());
  }
}

}  // namespace vantu::core::optimizer
