#include "engine/translate/optimizer/optimize.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <span>

#include <fmt/format.h>

#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/custom_type_order.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/optimizer/flatten.hpp"
#include "engine/translate/optimizer/join.hpp"
#include "engine/translate/optimizer/match_rewrite.hpp"
#include "engine/translate/optimizer/multi_index.hpp"
#include "engine/translate/optimizer/or_lift.hpp"
#include "engine/translate/optimizer/order.hpp"
#include "engine/translate/optimizer/predicates.hpp"
#include "engine/translate/optimizer/unnest.hpp"
#include "engine/translate/optimizer/hash_join_access.hpp"
#include "engine/translate/optimizer/index_method_access.hpp"
#include "engine/translate/optimizer/vtab_access.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/plan/where.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/translate/view/equivalence.hpp"
#include "engine/numeric/str_to_number.hpp"

namespace vantu::core::optimizer {

namespace ast = parser::ast;
using namespace plan;

namespace {

constexpr size_t kMaxJoinedTables = 64;

// Sets `out` to the FROM clause's order, in the room the list already has.
void optimize_from_order(const TableReferences& refs, std::vector<JoinOrderMember>& out) {
  out.clear();
  out.reserve(refs.joined_tables.size());
  for (size_t i = 0; i < refs.joined_tables.size(); ++i) {
    const auto& t = refs.joined_tables[i];
    out.push_back(JoinOrderMember{t.internal_id, i, t.is_outer()});
  }
}

Result<void> optimize_members(Plan& plan, Resolver& resolver) {
  if (plan.is<Plan::Delete>() || plan.is<Plan::Update>())
    return std::unexpected(NerthError::InternalError("DELETE/UPDATE plans should not appear in FROM clause subqueries"));
  for (SelectPlan* m : plan.select_members_mut()) TRY(optimize_select_plan(*m, resolver));
  return {};
}

// Always-true terms need no test; an always-false term (outside an ON clause) empties the result.
void fold_constants(SelectPlan& plan) {
  for (WhereTerm& t : plan.where_clause) {
    auto v = check_always_true_or_false(t.expr);
    if (v == Verdict::AlwaysTrue) t.consumed = true;
    if (v == Verdict::AlwaysFalse && !t.from_outer_join) {
      for (WhereTerm& all : plan.where_clause) all.consumed = true;
      plan.contains_constant_false_condition = true;
      return;
    }
  }
}

// A WHERE term (not from an ON clause) that is false or NULL whenever table `id` is its NULL row:
// a comparison or LIKE with a plain column of the table on one side, or a non-empty IN list over
// one, with nothing in it that turns the NULL into a value.
bool rejects_null_row(const Expr& term, TableInternalId id) {
  auto is_table_column = [&](const Expr& x) {
    const Expr& e = unparenthesize(x);
    if (auto* c = e.get_if<Expr::Column>()) return c->table == id;
    if (auto* r = e.get_if<Expr::RowId>()) return r->table == id;
    return false;
  };
  if (expr_has_null_masking_for_table(term, id)) return false;
  if (auto* in = term.get_if<Expr::InList>()) return !in->rhs.empty() && is_table_column(*in->lhs);
  const Expr& e = unparenthesize(term);
  if (auto* b = e.get_if<Expr::Binary>()) {
    switch (b->op) {
      case ast::Operator::Equals:
      case ast::Operator::NotEquals:
      case ast::Operator::Less:
      case ast::Operator::LessEquals:
      case ast::Operator::Greater:
      case ast::Operator::GreaterEquals: return is_table_column(*b->lhs) || is_table_column(*b->rhs);
      default: return false;
    }
  }
  if (auto* l = e.get_if<Expr::Like>()) return is_table_column(*l->lhs) || is_table_column(*l->rhs);
  return false;
}

void simplify_left_joins(SelectPlan& plan) {
  for (bool changed = true; changed;) {
    changed = false;
    for (JoinedTable& jt : plan.table_references.joined_tables) {
      if (!jt.join_info || jt.join_info->join_type != JoinType::LeftOuter) continue;
      bool rejects = false;
      for (const WhereTerm& t : plan.where_clause)
        if (!t.from_outer_join && !t.consumed && rejects_null_row(t.expr, jt.internal_id)) rejects = true;
      if (!rejects) continue;
      jt.join_info->join_type = JoinType::Inner;
      for (WhereTerm& t : plan.where_clause)
        if (t.from_outer_join == jt.internal_id) t.from_outer_join.reset();
      changed = true;
    }
  }
}

double base_row_estimate(const JoinedTable& jt, const schema::TableStat* stats, const CostParams& p) {
  if (auto* s = jt.table.as_subquery()) {
    if (auto* sel = s->plan->get_if<Plan::Select>(); sel && sel->plan->estimated_output_rows)
      return std::max(*sel->plan->estimated_output_rows, 1.0);
  }
  // The measured row count, else an index's entry count.
  if (stats && jt.table.as_btree()) {
    if (stats->row_count) return static_cast<double>(*stats->row_count);
    for (const auto& [name, is] : stats->index_stats)
      if (is.total_rows) return static_cast<double>(*is.total_rows);
  }
  return p.default_table_rows;
}

void mark_consumed(std::vector<WhereTerm>& where, const std::vector<size_t>& positions) {
  for (size_t w : positions) where.at(w).consumed = true;
}

// An automatic index for a table scanned inside other loops: its columns are those the
// constraints usable at its place compare with values of the outer loops (equalities first).
struct AutomaticIndex {
  IndexRef index;
  std::vector<RangeConstraintRef> prefix;
};

std::optional<AutomaticIndex> automatic_index(const JoinedTable& jt, const TableConstraints& tc, size_t t,
                                              TableMask outer) {
  const schema::BTreeTable* bt = jt.table.as_btree();
  if (!bt || !bt->has_rowid || jt.indexed || outer == 0) return std::nullopt;
  auto keyable = [&](const Constraint& c) { return can_key_automatic_index(c, jt, t, outer); };
  std::vector<size_t> eq, range;
  for (const auto& c : tc.constraints) {
    if (!keyable(c)) continue;
    (c.op == ConstraintOp::Eq ? eq : range).push_back(*c.table_col_pos);
  }
  if (eq.empty()) return std::nullopt;  // a range alone rarely pays for building the index
  for (auto* v : {&eq, &range}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  std::erase_if(range, [&](size_t c) { return std::find(eq.begin(), eq.end(), c) != eq.end(); });
  std::vector<size_t> keys = eq;
  keys.insert(keys.end(), range.begin(), range.end());
  auto ix = std::make_shared<schema::Index>();
  ix->name = fmt::format("ephemeral_{}_{}", bt->name, jt.internal_id.id);
  ix->table_name = bt->name;
  ix->ephemeral = true;
  ix->has_rowid = true;
  for (size_t c : keys) {
    const schema::Column& col = *jt.table.column(c);
    schema::IndexColumn ic;
    ic.name = col.name.value_or("");
    ic.pos_in_table = c;
    ic.collation = col.declared_collation();
    ix->columns.push_back(std::move(ic));
  }
  std::vector<ConstraintRef> refs;
  for (size_t k = 0; k < tc.constraints.size(); ++k) {
    const Constraint& c = tc.constraints[k];
    if (!keyable(c)) continue;
    size_t pos = static_cast<size_t>(std::find(keys.begin(), keys.end(), *c.table_col_pos) - keys.begin());
    refs.push_back({k, pos, SortOrder::Asc});
  }
  std::stable_sort(refs.begin(), refs.end(),
                   [](const ConstraintRef& a, const ConstraintRef& b) { return a.index_col_pos < b.index_col_pos; });
  auto prefix = usable_constraints_for_lhs_mask(tc.constraints, refs, outer, t);
  if (prefix.empty()) return std::nullopt;
  return AutomaticIndex{std::move(ix), std::move(prefix)};
}

// Implied equalities between columns. Where the WHERE clause equates columns of several tables
// in a chain (a = b AND b = c), the missing pairs (a = c) are added as terms, so that the planner
// may key an access by any member of the chain. Only where the chain cannot change a result:
// plain `=` between plain columns of inner-joined B-tree tables (no ON clause of an outer join, no
// table of an outer, semi or anti join), and every column of the chain of one affinity class
// (numeric, TEXT or BLOB, so that no comparison converts a value) and one built-in collation (an
// equivalence on values). The added terms are never evaluated: each one holds whenever the terms it
// comes from do.
struct ImpliedEqualities {
  std::vector<size_t> added;                      // WHERE positions of the added terms
  // Per WHERE position: the chain of a col = col term (empty when no chain can form).
  std::vector<std::optional<size_t>> class_of;
};

ImpliedEqualities add_implied_column_equalities(SelectPlan& plan, Resolver& resolver) {
  ImpliedEqualities out;
  const auto& joined = plan.table_references.joined_tables;
  if (joined.size() < 3) return out;
  for (const JoinedTable& jt : joined)
    if (jt.join_info && jt.join_info->join_type == JoinType::FullOuter) return out;
  out.class_of.resize(plan.where_clause.size());
  struct Node {
    TableInternalId table;
    size_t column = 0;
    size_t table_pos = 0;
    int affinity_class = 0;
    CollationSeq collation;
    Expr expr;  // the column reference as the query wrote it
  };
  std::vector<Node> nodes;
  std::vector<size_t> parent;
  auto node_of = [&](const Expr& x) -> std::optional<size_t> {
    const auto* c = unparenthesize(x).get_if<Expr::Column>();
    if (!c) return std::nullopt;
    for (size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i].table == c->table && nodes[i].column == c->column) return i;
    for (size_t t = 0; t < joined.size(); ++t) {
      const JoinedTable& jt = joined[t];
      if (jt.internal_id != c->table) continue;
      const schema::BTreeTable* bt = jt.table.as_btree();
      if (!bt || (jt.join_info && jt.join_info->join_type != JoinType::Inner)) return std::nullopt;
      const schema::Column* col = jt.table.column(c->column);
      if (!col || col->array_dimensions() != 0) return std::nullopt;
      if (bt->is_strict && resolver.main_schema().get_type_def(col->ty_str, true)) return std::nullopt;
      const CollationSeq coll = col->collation();
      if (coll.kind() != CollationSeq::Kind::Binary && coll.kind() != CollationSeq::Kind::NoCase &&
          coll.kind() != CollationSeq::Kind::Rtrim)
        return std::nullopt;
      const Affinity a = col->affinity_with_strict(bt->is_strict);
      const int cls = a == Affinity::Text ? 1 : a == Affinity::Blob ? 2 : 3;
      nodes.push_back(Node{c->table, c->column, t, cls, coll, unparenthesize(x)});
      parent.push_back(parent.size());
      return nodes.size() - 1;
    }
    return std::nullopt;
  };
  auto find = [&](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  // The col = col terms that may take part, as node pairs.
  std::vector<std::pair<size_t, std::pair<size_t, size_t>>> edges;
  for (size_t w = 0; w < plan.where_clause.size(); ++w) {
    const WhereTerm& term = plan.where_clause[w];
    if (term.from_outer_join || term.consumed) continue;
    const auto* b = unparenthesize(term.expr).get_if<Expr::Binary>();
    if (!b || b->op != ast::Operator::Equals) continue;
    auto l = node_of(*b->lhs);
    if (!l) continue;
    auto r = node_of(*b->rhs);
    if (!r || *l == *r) continue;
    edges.push_back({w, {*l, *r}});
    parent[find(*l)] = find(*r);
  }
  // Chains of three columns or more, uniform in affinity class and collation.
  std::map<size_t, std::vector<size_t>> members;
  for (size_t i = 0; i < nodes.size(); ++i) members[find(i)].push_back(i);
  size_t next_class = 0;
  for (auto& [root, m] : members) {
    if (m.size() < 3) continue;
    bool uniform = true;
    for (size_t i : m)
      uniform = uniform && nodes[i].affinity_class == nodes[m[0]].affinity_class &&
                nodes[i].collation == nodes[m[0]].collation;
    if (!uniform) continue;
    const size_t cls = next_class++;
    auto linked = [&](size_t a, size_t b) {
      for (const auto& [w, e] : edges)
        if ((e.first == a && e.second == b) || (e.first == b && e.second == a)) return true;
      return false;
    };
    for (const auto& [w, e] : edges)
      if (find(e.first) == root) out.class_of[w] = cls;
    for (size_t x = 0; x < m.size(); ++x)
      for (size_t y = x + 1; y < m.size(); ++y) {
        const Node &a = nodes[m[x]], &b = nodes[m[y]];
        if (a.table_pos == b.table_pos || linked(m[x], m[y])) continue;
        plan.where_clause.push_back(WhereTerm{
            Expr{Expr::Binary{Box<Expr>(Expr(a.expr)), ast::Operator::Equals, Box<Expr>(Expr(b.expr))}}, std::nullopt,
            false});
        out.added.push_back(plan.where_clause.size() - 1);
        out.class_of.push_back(cls);
      }
  }
  return out;
}

// A seek on `index` with an empty definition, and the search holding it, each made where it is
// held by a conversion whose result is the object itself: an aggregate initializer would have GCC
// clear the seek's half kilobyte first, and a search built apart would be moved in.
struct FreshSeek {
  const IndexRef& index;
  operator Search::Seek() const {
    Search::Seek seek;
    seek.index = index;
    return seek;
  }
};
struct FreshSeekSearch {
  const IndexRef& index;
  operator Search() const {
    return Search{decltype(Search::node)(std::in_place_type<Search::Seek>, FreshSeek{index})};
  }
};

// The table's operation made an index seek with a definition still empty, which the caller fills
// where it stays (a seek definition holds expressions: it is not moved through the operation's layers).
SeekDef& seek_in_place(JoinedTable& jt, const IndexRef& index) {
  Search& search = jt.op.node.emplace<Search>(FreshSeekSearch{index});
  return std::get<Search::Seek>(search.node).seek_def;
}

Result<void> assign_operation(SelectPlan& plan, const JoinStep& step, TableMask outer,
                              const std::vector<TableConstraints>& constraints, Resolver& resolver) {
  JoinedTable& jt = plan.table_references.joined_tables[step.table];
  const AccessMethod& am = *step.access;
  switch (am.kind) {
    case AccessMethod::Kind::Subquery: jt.op = Operation::subquery_scan(); return {};
    case AccessMethod::Kind::IndexMethod:
      jt.op = Operation{take_index_method_candidate(plan, *am.index_method)};
      mark_consumed(plan.where_clause, am.consumed_where_terms);
      return {};
    case AccessMethod::Kind::HashJoin:
      jt.op = Operation{*am.hash_join};
      mark_consumed(plan.where_clause, am.consumed_where_terms);
      return {};
    case AccessMethod::Kind::MultiIndex:
      jt.op = TRY(build_multi_index_op(*am.multi, jt, plan.where_clause, plan.table_references, resolver));
      mark_consumed(plan.where_clause, am.consumed_where_terms);
      return {};
    case AccessMethod::Kind::Other:
      if (jt.table.is_virtual()) {
        if (!am.vtab)
          return make_error(NerthError::ParseError(fmt::format("no query solution for virtual table {}", jt.table.name())));
        jt.op = TRY(build_vtab_scan_op(plan.where_clause, constraints[step.table], *am.vtab));
        return {};
      }
      jt.op = Operation::default_scan();
      return {};
    case AccessMethod::Kind::InSeek: {
      const Constraint& c = constraints[step.table].constraints.at(am.in_constraint);
      const WhereTerm& term = plan.where_clause.at(c.where_pos);
      const auto* in = term.expr.get_if<Expr::InList>();
      const auto* sub = term.expr.get_if<Expr::SubqueryResult>();
      const auto* sub_in = sub ? sub->query_type.get_if<ast::SubqueryType::In>() : nullptr;
      if (!in && !sub_in)
        return std::unexpected(NerthError::InternalError("InSeek where term is not an InList or SubqueryResult expression"));
      if (sub_in) {
        // The subquery's values index, filled before the loops, is stepped through directly.
        jt.op = Operation{Search{Search::InSeek{am.index, InSeekSource{InSeekSource::Subquery{sub_in->cursor_id}}}}};
        mark_consumed(plan.where_clause, am.consumed_where_terms);
        return {};
      }
      // The values take the column's affinity before they are looked up; a rowid takes INTEGER.
      Affinity affinity = Affinity::Integer;
      if (const schema::BTreeTable* bt = jt.table.as_btree(); bt && c.table_col_pos)
        if (*c.table_col_pos < bt->columns.size()) affinity = bt->columns[*c.table_col_pos].affinity();
      jt.op = Operation{Search{Search::InSeek{am.index, InSeekSource{InSeekSource::LiteralList{in->rhs, affinity}}}}};
      mark_consumed(plan.where_clause, am.consumed_where_terms);
      return {};
    }
    case AccessMethod::Kind::BTree: {
      const auto& tc = constraints[step.table];
      if (am.refs.empty()) {
        if (!am.index) {
          if (auto autoindex = automatic_index(jt, tc, step.table, outer)) {
            fill_seek_def(seek_in_place(jt, autoindex->index), tc.constraints, autoindex->prefix, am.dir,
                          plan.where_clause);
            mark_consumed(plan.where_clause, consumed_where_terms(tc.constraints, autoindex->prefix));
            return {};
          }
        }
        jt.op = Operation{Scan{Scan::BTreeTable{am.dir, am.index}}};
        return {};
      }
      if (!am.index && am.refs[0].eq) {
        const Constraint& c = tc.constraints[am.refs[0].eq->first];
        jt.op.node.emplace<Search>(Search{Search::RowidEq{*constraining_expr(c, plan.where_clause).first}});
      } else {
        fill_seek_def(seek_in_place(jt, am.index), tc.constraints, am.refs, am.dir, plan.where_clause);
      }
      mark_consumed(plan.where_clause, am.consumed_where_terms);
      return {};
    }
  }
  return {};
}

// A query that is one count(*) over a whole table, or one min(x) / max(x) over one table, can be
// answered without visiting every row: the count from the tree, the extreme from the first row read
// in x's order (when the access order delivers it; optimize_table_access decides).
std::optional<SimpleAggregate> detect_simple_aggregate(const SelectPlan& plan, Resolver& resolver) {
  const auto& tables = plan.table_references;
  if (plan.aggregates.size() != 1 || tables.joined_tables.size() != 1 || plan.result_columns.size() != 1 ||
      plan.group_by || plan.contains_constant_false_condition)
    return std::nullopt;
  const Aggregate& a = plan.aggregates[0];
  if (a.filter_expr || !expressions_equivalent(plan.result_columns[0].expr, a.original_expr, AggregateCalls::Same))
    return std::nullopt;
  const JoinedTable& jt = tables.joined_tables[0];
  switch (a.func) {
    case AggFunc::Count0:
      if (!a.original_expr.is<Expr::FunctionCallStar>() || !jt.table.as_btree() || !tables.outer_query_refs.empty())
        return std::nullopt;
      if (!plan.where_clause.empty() || plan.limit || plan.offset) return std::nullopt;
      return SimpleAggregate{SimpleAggregate::Count{}};
    case AggFunc::Min:
    case AggFunc::Max: {
      if (a.args.size() != 1 || jt.table.is_virtual()) return std::nullopt;
      // An index keeps a custom-typed or array value in the order of its stored encoding, not in
      // the type's order: such an extreme is found by visiting every row.
      if (custom_type_comparator(a.args[0], &tables, resolver)) return std::nullopt;
      std::optional<CollationSeq> collation;
      if (auto c = get_collseq_from_expr_with_symbols(a.args[0], &tables, resolver.symbol_table()); c && *c)
        collation = **c;
      MinMaxDef def{a.func, a.args[0], a.func == AggFunc::Max ? SortOrder::Desc : SortOrder::Asc, collation};
      return SimpleAggregate{SimpleAggregate::MinMax{Box<MinMaxDef>(std::move(def))}};
    }
    default: return std::nullopt;
  }
}

// The width of a stored value of a column, guessed from its declared type in units of a small
// integer: a text or blob value counts as several.
uint32_t declared_width(const schema::Column& c) {
  std::string t = c.ty_str;
  for (char& ch : t) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
  auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
  if (has("INT") || has("CHAR")) return 1;
  if (has("CLOB") || has("TEXT") || has("BLOB")) return 5;
  return 1;
}

// Widths compared on a coarse logarithmic scale, ten steps to a doubling: near widths are equal.
int log_width(uint32_t w) {
  static constexpr int kSmall[] = {0, 0, 10, 16, 20, 23, 26, 28};
  static constexpr int kFraction[] = {0, 2, 3, 5, 6, 7, 8, 9};
  if (w < 8) return kSmall[w];
  int base = 30;
  for (; w >= 16; w >>= 1) base += 10;
  return base + kFraction[w & 7];
}

// A lone rowid table read whole for its rowids alone (count(*), the rowid, nothing at all) is read
// through the index of the narrowest entries instead: an entry holds the rowid, and fewer pages
// hold them all. The narrowest of equals is the newest (the list keeps the newest first). An index
// no narrower than the table's rows, a partial index, and a scan whose rowid order the statement
// uses stay as they are.
// In a join, the search may already have chosen an index for such a table's scan (any index
// covers its reads there): the narrowest one replaces it.
void scan_narrowest_index_for_rowids(SelectPlan& plan, size_t t, const TableIndexList* indexes) {
  JoinedTable& jt = plan.table_references.joined_tables[t];
  const auto* scan = jt.op.get_if<Scan>();
  const auto* whole = scan ? scan->get_if<Scan::BTreeTable>() : nullptr;
  const schema::BTreeTable* bt = jt.table.as_btree();
  if (!indexes || !whole || (whole->index && plan.table_references.joined_tables.size() == 1) || !bt ||
      !bt->has_rowid || jt.indexed || jt.rows_to_change || !jt.expression_index_usages.empty())
    return;
  const std::optional<size_t> alias = bt->rowid_alias_position();
  for (size_t c : jt.col_used_mask)
    if (c != alias) return;
  uint32_t table_width = 1;
  for (size_t c = 0; c < bt->columns.size(); ++c)
    if (c != alias) table_width += declared_width(bt->columns[c]);
  int best_width = log_width(table_width);
  IndexRef best;
  for (const auto& index : *indexes) {
    if (index->where_clause || index->ephemeral || index->has_method() || index->columns.empty()) continue;
    uint32_t width = 1;
    for (const schema::IndexColumn& ic : index->columns)
      width += ic.expr || ic.pos_in_table >= bt->columns.size() ? 1 : declared_width(bt->columns[ic.pos_in_table]);
    if (log_width(width) < best_width) {
      best_width = log_width(width);
      best = index;
    }
  }
  if (!best) return;
  jt.op = Operation{Scan{Scan::BTreeTable{IterationDirection::Forwards, std::move(best)}}};
  jt.rowids_from_index = true;
}

// The working lists of one table-access search, kept per thread between searches so that a
// search reuses the room the one before it allocated (a search of another statement started
// meanwhile finds none and allocates its own). They are given back emptied: nothing of a
// statement, not even a reference to an index, outlives its search.
struct SearchLists {
  std::vector<std::vector<IndexRef>> indexes;
  std::vector<const schema::TableStat*> table_stats;
  std::vector<double> base_rows;
  std::vector<TableMask> where_masks;
  std::vector<TableConstraints> constraints;
  JoinSearch::PricedCandidates priced;
};
thread_local SearchLists spare_search_lists;

// Gives a search's lists back to the spare set when the search ends, by any return.
class SearchListsReturn {
 public:
  SearchListsReturn(SearchLists& lists, JoinSearch& search) : lists_(lists), search_(search) {}
  SearchListsReturn(const SearchListsReturn&) = delete;
  SearchListsReturn& operator=(const SearchListsReturn&) = delete;
  ~SearchListsReturn() {
    lists_.table_stats = std::move(search_.table_stats);
    lists_.base_rows = std::move(search_.base_rows);
    lists_.where_masks = std::move(search_.where_masks);
    lists_.priced = std::move(search_.priced);
    // The room of an unusually large statement is not kept.
    constexpr size_t kKept = 256;
    if (lists_.indexes.size() > kKept) lists_.indexes = {};
    for (auto& list : lists_.indexes) {
      if (list.capacity() > kKept) list = {};
      list.clear();
    }
    if (lists_.table_stats.capacity() > kKept) lists_.table_stats = {};
    if (lists_.base_rows.capacity() > kKept) lists_.base_rows = {};
    if (lists_.where_masks.capacity() > kKept) lists_.where_masks = {};
    if (lists_.constraints.size() > kKept) lists_.constraints = {};
    for (TableConstraints& tc : lists_.constraints) {
      if (tc.constraints.capacity() > kKept) tc.constraints = {};
      tc.constraints.clear();
      for (ConstraintUseCandidate& c : tc.candidates) {
        c.index.reset();
        c.refs.clear();
      }
    }
    JoinSearch::PricedCandidates& priced = lists_.priced;
    if (priced.prices.size() > kKept) priced.prices = {};
    if (priced.chosen.size() > kKept) priced.chosen = {};
    for (CandidatePrice& c : priced.prices) {
      c.candidate = nullptr;
      c.info = {};
      c.usable.clear();
      c.sels.clear();
    }
    priced.table = SIZE_MAX;
    priced.count = 0;
    lists_.table_stats.clear();
    lists_.base_rows.clear();
    lists_.where_masks.clear();
    spare_search_lists = std::move(lists_);
  }

 private:
  SearchLists& lists_;
  JoinSearch& search_;
};

Result<void> optimize_table_access(SelectPlan& plan, Resolver& resolver,
                                   const std::vector<std::optional<size_t>>& equiv_class,
                                   TableIndexLists index_lists) {
  const auto& tables = plan.table_references;
  const size_t n = tables.joined_tables.size();
  const CostParams& p = DEFAULT_PARAMS;
  // What order the block needs: its GROUP BY (with an ORDER BY folded into it where one sort serves
  // both), else its ORDER BY.
  std::optional<std::vector<ColumnOrder>> target;
  const bool grouped = plan.group_by && !plan.group_by->exprs.empty() && !plan.window;
  const MinMaxDef* min_max = nullptr;
  if (plan.simple_aggregate)
    if (auto* mm = plan.simple_aggregate->get_if<SimpleAggregate::MinMax>()) min_max = mm->def.get();
  std::optional<ColumnOrder> min_max_item;
  // A grouped query's GROUP BY items, and its GROUP BY and ORDER BY before one sort was made to
  // serve both.
  std::optional<std::vector<ColumnOrder>> group_items;
  std::optional<std::pair<plan::GroupBy, std::vector<plan::OrderByTerm>>> unmerged;
  if (min_max) min_max_item = column_order_of(min_max->argument, min_max->order, std::nullopt, plan, resolver);
  if (min_max_item) {
    if (min_max->collation) min_max_item->collation = *min_max->collation;
    target = std::vector<ColumnOrder>{*min_max_item};
  } else if (grouped) {
    group_items = order_target_from_group_by(plan, resolver);
    if (group_items && !plan.order_by.empty()) unmerged = std::make_pair(*plan.group_by, plan.order_by);
    merge_order_by_into_group_by(plan);
    target = order_target_from_group_by(plan, resolver);
  } else if (!plan.order_by.empty() && !plan.group_by && plan.aggregates.empty() && !plan.window) {
    target = TRY(order_target_from_order_by(plan, resolver));
  }
  SearchLists lists = std::move(spare_search_lists);
  std::vector<std::vector<IndexRef>>& indexes = lists.indexes;
  available_indexes(tables, index_lists, plan.where_clause, indexes);
  std::vector<const schema::TableStat*> table_stats = std::move(lists.table_stats);
  table_stats.clear();
  table_stats.reserve(n);
  for (const auto& jt : tables.joined_tables) table_stats.push_back(table_stats_of(jt, resolver));
  ConstraintContext cctx{tables, plan.where_clause, plan.non_from_clause_subqueries, resolver, &table_stats, std::nullopt};
  std::vector<TableConstraints>& constraints = lists.constraints;
  TRY(constraints_from_where_clause(cctx, indexes, p, constraints));
  for (TableConstraints& tc : constraints)
    for (Constraint& c : tc.constraints)
      if (c.op == ConstraintOp::Eq && c.table_col_pos && !c.expr && c.where_pos < equiv_class.size())
        c.equiv_class = equiv_class[c.where_pos];
  // Only for rows handed on as they come: a write set collected for UPDATE or DELETE keeps the
  // table's order, the order its rows are then written in.
  const auto& into = plan.query_destination;
  const bool handed_on = into.is<QueryDestination::ResultRows>() || into.is<QueryDestination::CoroutineYield>() ||
                         into.is<QueryDestination::ExistsSubqueryResult>() ||
                         into.is<QueryDestination::RowValueSubqueryResult>();
  JoinSearch search{tables, plan.where_clause, constraints, target, std::move(lists.base_rows),
                    std::move(lists.where_masks), 1.0, p, {}};
  search.base_rows.clear();
  search.where_masks.clear();
  search.priced = std::move(lists.priced);
  const SearchListsReturn give_back(lists, search);
  // A joined table read for its rowids alone may be scanned through an index, whose entries are
  // narrower than its rows; the search prices it as any covering index.
  search.covering_cache.rowid_reads_covered = n > 1 && handed_on;
  search.input_cardinality = plan.input_cardinality_hint.value_or(1.0);
  search.resolver = &resolver;
  search.indexes = &indexes;
  search.subqueries = &plan.non_from_clause_subqueries;
  if (group_items) search.group_items = &*group_items;
  search.table_stats = std::move(table_stats);
  search.base_rows.reserve(n);
  for (size_t t = 0; t < n; ++t)
    search.base_rows.push_back(base_row_estimate(tables.joined_tables[t], search.table_stats[t], p));
  search.where_masks.reserve(plan.where_clause.size());
  search.has_or_term = false;
  for (const auto& t : plan.where_clause) {
    auto m = table_mask_from_expr(t.expr, tables, plan.non_from_clause_subqueries);
    search.where_masks.push_back(m ? m->inline_word() : 0);
    if (auto* b = unparenthesize(t.expr).get_if<Expr::Binary>(); b && b->op == ast::Operator::Or)
      search.has_or_term = true;
  }
  const auto method_candidates = TRY(index_method_candidates(plan, index_lists, search.base_rows));
  search.index_method_candidates = &method_candidates;
  JoinN best = TRY(search.best_join_order());
  const bool satisfied = target && search.plan_satisfies_order_target(best);
  if (satisfied && !min_max_item) {
    if (grouped) plan.group_by->sort_elided = true;
    else plan.order_by.clear();
  } else if (grouped && group_items && search.plan_delivers_grouping(best, *group_items)) {
    // The loops keep each group together, in an order of their own: the groups are made as the
    // rows come, and an ORDER BY sorts the groups rather than the rows.
    if (unmerged) {
      plan.group_by->exprs = std::move(unmerged->first.exprs);
      plan.group_by->sort_order = std::move(unmerged->first.sort_order);
      plan.group_by->nulls_order = std::move(unmerged->first.nulls_order);
      plan.order_by = std::move(unmerged->second);
    }
    plan.group_by->sort_elided = true;
  }
  // The min/max shortcut holds only when the rows arrive in the argument's order.
  if (min_max && !(min_max_item && satisfied)) plan.simple_aggregate.reset();
  // A hash join's build table gets no loop of its own: it is loaded once and read back through the
  // probe table's matches.
  // A materialized build input's tables are read by the input's own query (with their access
  // methods and the terms among them), not by loops of this one.
  TableMask build_only = 0, materialized = 0;
  for (const JoinStep& s : best.steps) {
    if (s.access->kind != AccessMethod::Kind::HashJoin) continue;
    const plan::HashJoinOp& h = *s.access->hash_join;
    if (h.materialize_build_input)
      for (size_t t : h.build_input_tables) materialized |= TableMask{1} << t;
    else
      build_only |= TableMask{1} << h.build_table_idx;
  }
  plan.join_order.clear();
  for (const JoinStep& s : best.steps) {
    const JoinedTable& jt = tables.joined_tables[s.table];
    if (((build_only | materialized) >> s.table) & 1) continue;
    plan.join_order.push_back(JoinOrderMember{jt.internal_id, s.table, jt.is_outer()});
  }
  TableMask outer = 0;
  for (const JoinStep& s : best.steps) {
    if ((build_only >> s.table) & 1) plan.table_references.joined_tables[s.table].op = Operation::default_scan();
    else TRY(assign_operation(plan, s, outer, constraints, resolver));
    outer |= TableMask{1} << s.table;
  }
  if (materialized) {
    for (size_t i = 0; i < plan.where_clause.size(); ++i) {
      WhereTerm& t = plan.where_clause[i];
      const TableMask m = search.where_masks.at(i);
      if (t.consumed || t.from_outer_join || m == 0 || (m & ~materialized) != 0) continue;
      if (expr_references_any_subquery(t.expr) || reads_outer_query(t.expr, tables)) continue;
      t.consumed = true;
    }
  }
  if (n == 1 && handed_on && !target && !group_items && !plan.window)
    scan_narrowest_index_for_rowids(plan, 0, index_lists[0]);
  if (search.covering_cache.rowid_reads_covered) {
    for (size_t t = 0; t < n; ++t) {
      JoinedTable& jt = plan.table_references.joined_tables[t];
      if (((build_only | materialized) >> t) & 1 || !reads_rowids_only(jt)) continue;
      if (!target && !group_items && !plan.window) scan_narrowest_index_for_rowids(plan, t, index_lists[t]);
      const auto* scan = jt.op.get_if<Scan>();
      const auto* whole = scan ? scan->get_if<Scan::BTreeTable>() : nullptr;
      if (whole && whole->index) jt.rowids_from_index = true;
    }
  }
  double rows = best.output_rows;
  if (plan.limit) {
    if (auto* l = (*plan.limit)->get_if<Expr::Literal>(); l && l->kind == ast::Literal::Kind::Numeric) {
      if (auto v = parse_i64_exact(l->text); v && *v >= 0) rows = std::min(rows, static_cast<double>(*v));
    }
  }
  plan.estimated_output_rows = rows;
  (void)n;
  return {};
}

}  // namespace

Result<void> optimize_select_plan(SelectPlan& plan, Resolver& resolver) {
  auto& refs = plan.table_references;
  flatten_from_subqueries(plan, kMaxJoinedTables);
  unnest_exists_subqueries(plan, kMaxJoinedTables);
  for (auto& jt : refs.joined_tables) {
    jt.op = jt.table.as_subquery() ? Operation::subquery_scan() : Operation::default_scan();
    if (auto* s = jt.table.subquery_mut()) TRY(optimize_members(*s->plan, resolver));
  }
  for (auto& nf : plan.non_from_clause_subqueries)
    if (auto* p = nf.plan_mut()) TRY(optimize_members(*p, resolver));
  optimize_from_order(refs, plan.join_order);
  plan.simple_aggregate.reset();
  // Both passes only rewrite WHERE terms: a query without any (a constant SELECT, most INSERT
  // ... SELECT sources) skips their calls.
  if (!plan.where_clause.empty()) {
    for (auto& t : plan.where_clause) t.consumed = false;
    TRY(rewrite_match_terms(plan.where_clause, refs, resolver));
    lift_common_subexpressions_from_binary_or_terms(plan.where_clause);
  }
  fold_constants(plan);
  if (plan.contains_constant_false_condition || refs.joined_tables.empty()) return {};
  if (refs.joined_tables.size() > kMaxJoinedTables)
    return std::unexpected(NerthError::ParseError(fmt::format("Only up to {} tables can be joined", kMaxJoinedTables)));
  simplify_left_joins(plan);
  add_single_table_or_filters(plan.where_clause, refs);
  std::array<const TableIndexList*, kMaxJoinedTables> index_list_slots;
  const std::span<const TableIndexList*> index_list_span(index_list_slots.data(), refs.joined_tables.size());
  table_index_lists(refs, resolver, index_list_span);
  const TableIndexLists index_lists = index_list_span;
  if (TRY(try_index_method_access(plan, index_lists))) return {};
  plan.simple_aggregate = detect_simple_aggregate(plan, resolver);
  const ImpliedEqualities implied = add_implied_column_equalities(plan, resolver);
  TRY(optimize_table_access(plan, resolver, implied.class_of, index_lists));
  for (size_t w : implied.added) plan.where_clause[w].consumed = true;
  return {};
}

Result<void> optimize_plan(ProgramBuilder&, Plan& plan, Resolver& resolver) {
  if (auto* d = std::get_if<Plan::Delete>(&plan.node)) return rewrite_match_terms(d->plan->where_clause, d->plan->table_references, resolver);
  if (auto* u = std::get_if<Plan::Update>(&plan.node))
    return rewrite_match_terms(u->plan->where_clause, u->plan->build_read_scope_tables(), resolver);
  // A single SELECT is optimized where it stands, without gathering the members of a compound.
  if (auto* s = std::get_if<Plan::Select>(&plan.node)) return optimize_select_plan(*s->plan, resolver);
  for (SelectPlan* m : plan.select_members_mut()) TRY(optimize_select_plan(*m, resolver));
  return {};
}

}  // namespace vantu::core::optimizer
