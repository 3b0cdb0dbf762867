// Matching queries against the SELECT patterns of index methods, and the expression templates the
// matching is built on. A pattern is bound to the query's table first (its identifiers become column
// references), then compared with the query clause by clause; each numbered parameter captures the
// query's expression in its place. A parameter captured twice must capture equal expressions, and a
// captured expression may not read the table (it is evaluated once, before the table is read).
#include "engine/translate/optimizer/index_method_access.hpp"

#include "engine/translate/expr/translator.hpp"
#include "engine/vdbe/builder.hpp"

#include <algorithm>

#include "engine/index_method/index_method.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/plan/expr_props.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/plan/where.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::optimizer {

namespace ast = parser::ast;
using namespace plan;

namespace {

constexpr size_t kFirstMethodColumn = 1'000'000;

bool is_identifier_like(const Expr& e) {
  return e.is<Expr::Id>() || e.is<Expr::Column>() || e.is<Expr::Name>() || e.is<Expr::RowId>();
}

// Column references compare by table and column only (the database a query names is not part of
// what a pattern can write).
bool same_identifier(const Expr& a, const Expr& b) {
  const auto* ca = a.get_if<Expr::Column>();
  const auto* cb = b.get_if<Expr::Column>();
  if (ca && cb) return ca->table == cb->table && ca->column == cb->column;
  const auto* ra = a.get_if<Expr::RowId>();
  const auto* rb = b.get_if<Expr::RowId>();
  if (ra && rb) return ra->table == rb->table;
  return a == b;
}

bool plain_call(const Expr::FunctionCall& f) {
  return !f.distinctness && f.order_by.empty() && f.within_group.empty() && !f.filter_over.filter_clause &&
         !f.filter_over.over_clause;
}

bool merge(Captures& into, Captures&& from) {
  for (auto& [k, v] : from) {
    auto it = into.find(k);
    if (it != into.end() && !(it->second == v)) return false;
    into.insert_or_assign(k, std::move(v));
  }
  return true;
}

std::optional<Captures> capture(const Expr& templ, const Expr& expr) {
  const size_t k = count_fts_column_args(templ);
  return k > 0 ? try_capture_parameters_column_agnostic(templ, expr, k) : try_capture_parameters(templ, expr);
}

bool reads_table(const Expr& e, ast::TableInternalId id) {
  bool reads = false;
  (void)walk_expr(e, [&](const Expr& n) {
    if (const auto* c = n.get_if<Expr::Column>(); c && c->table == id) reads = true;
    if (const auto* r = n.get_if<Expr::RowId>(); r && r->table == id) reads = true;
    return reads ? WalkControl::SkipChildren : WalkControl::Continue;
  });
  return reads;
}

}  // namespace

size_t count_fts_column_args(const Expr& e) {
  const auto* f = e.get_if<Expr::FunctionCall>();
  if (!f) return 0;
  // No non-ASCII character lower-cases into these names' letters, so ASCII folding decides alike.
  const std::string_view name = f->name.value;
  const size_t n = f->args.size();
  if (eq_ignore_ascii_case(name, "fts_match") || eq_ignore_ascii_case(name, "fts_score")) return n == 0 ? 0 : n - 1;
  if (eq_ignore_ascii_case(name, "fts_highlight")) return n < 3 ? 0 : n - 3;
  return 0;
}

namespace {

// Result columns (and, with `order_by_too`, ORDER BY terms) that compute one of the pattern's result
// columns with the match's own captures read the method's output instead: each becomes a column of
// the table numbered from kFirstMethodColumn, mapped in `q` to the pattern column that supplies it.
void cover_method_columns(SelectPlan& plan, const JoinedTable& jt, const std::vector<ast::ResultColumn>& pattern_columns,
                          const Captures& parameters, IndexMethodQuery& q, bool order_by_too) {
  auto cover = [&](Expr& e) {
    for (size_t j = 0; j < pattern_columns.size(); ++j) {
      const auto* re = pattern_columns[j].get_if<ast::ResultColumn::Expr>();
      if (!re) continue;
      auto c = capture(re->expr, e);
      if (!c) continue;
      bool same = true;
      for (const auto& [k, v] : *c) {
        auto it = parameters.find(k);
        same = same && it != parameters.end() && it->second == v;
      }
      if (!same) continue;
      const size_t virt = kFirstMethodColumn + j;
      q.covered_columns[virt] = j;
      e = Expr{Expr::Column{std::nullopt, jt.internal_id, virt, false}};
      return;
    }
  };
  for (ResultSetColumn& rc : plan.result_columns) cover(rc.expr);
  if (order_by_too)
    for (auto& term : plan.order_by) cover(*std::get<0>(term));
}

}  // namespace

std::optional<Captures> try_capture_parameters(const Expr& templ, const Expr& expr) {
  if (const auto* v = templ.get_if<Expr::Variable>()) {
    if (v->name) return std::nullopt;
    Captures c;
    c.emplace(int32_t(v->index), expr);
    return c;
  }
  if (is_identifier_like(templ)) {
    if (!is_identifier_like(expr) || !same_identifier(templ, expr)) return std::nullopt;
    return Captures{};
  }
  const auto* tf = templ.get_if<Expr::FunctionCall>();
  const auto* ef = expr.get_if<Expr::FunctionCall>();
  if (!tf || !ef || !eq_ignore_ascii_case(tf->name.value, ef->name.value) || !plain_call(*tf) || !plain_call(*ef))
    return std::nullopt;
  Captures out;
  const size_t n = std::min(tf->args.size(), ef->args.size());
  for (size_t i = 0; i < n; ++i) {
    auto c = try_capture_parameters(tf->args[i], ef->args[i]);
    if (!c || !merge(out, std::move(*c))) return std::nullopt;
  }
  return out;
}

std::optional<Captures> try_capture_parameters_column_agnostic(const Expr& templ, const Expr& expr, size_t k) {
  const auto* tf = templ.get_if<Expr::FunctionCall>();
  const auto* ef = expr.get_if<Expr::FunctionCall>();
  if (k == 0 || !tf || !ef) return try_capture_parameters(templ, expr);
  if (!eq_ignore_ascii_case(tf->name.value, ef->name.value) || tf->args.size() != ef->args.size() || !plain_call(*tf) ||
      !plain_call(*ef))
    return std::nullopt;
  if (tf->args.size() < k) return std::nullopt;
  std::vector<bool> used(k, false);
  for (size_t i = 0; i < k; ++i) {
    bool found = false;
    for (size_t j = 0; j < k && !found; ++j)
      if (!used[j] && exprs_are_equivalent(tf->args[j], ef->args[i])) used[j] = found = true;
    if (!found) return std::nullopt;
  }
  Captures out;
  for (size_t i = k; i < tf->args.size(); ++i) {
    auto c = try_capture_parameters(tf->args[i], ef->args[i]);
    if (!c || !merge(out, std::move(*c))) return std::nullopt;
  }
  return out;
}

std::optional<Expr> try_substitute_parameters(const Expr& templ, const Captures& captures) {
  if (const auto* f = templ.get_if<Expr::FunctionCall>()) {
    Expr::FunctionCall out = *f;
    for (Expr& a : out.args) {
      auto s = try_substitute_parameters(a, captures);
      if (!s) return std::nullopt;
      a = std::move(*s);
    }
    return Expr{std::move(out)};
  }
  if (const auto* v = templ.get_if<Expr::Variable>()) {
    if (v->name) return std::nullopt;
    auto it = captures.find(int32_t(v->index));
    if (it == captures.end()) return std::nullopt;
    return it->second;
  }
  return templ;
}

Result<void> simple_bind_expr(const JoinedTable& table, const std::vector<ast::ResultColumn>& result_columns, Expr& expr) {
  TRY(walk_expr_mut(expr, [&](Expr& e) -> Result<WalkControl> {
    const auto* id = e.get_if<Expr::Id>();
    if (!id) return WalkControl::Continue;
    const std::string name = id->name.value;
    for (const auto& rc : result_columns)
      if (const auto* re = rc.get_if<ast::ResultColumn::Expr>(); re && re->alias && eq_ignore_ascii_case(re->alias->name.value, name)) {
        e = re->expr;
        return WalkControl::Continue;
      }
    if (const auto* cols = table.table.columns())
      for (size_t i = 0; i < cols->size(); ++i)
        if ((*cols)[i].name && eq_ignore_ascii_case(*(*cols)[i].name, name)) {
          e = Expr{Expr::Column{std::nullopt, table.internal_id, i, (*cols)[i].is_rowid_alias()}};
          return WalkControl::Continue;
        }
    if (table.table.as_btree()) {
      std::string lower = name;
      for (char& ch : lower) ch = char(fold_ascii_byte(uint8_t(ch)));
      if (auto rowid = TRY(parse_row_id(lower, table.internal_id, std::nullopt))) e = std::move(*rowid);
    }
    return WalkControl::Continue;
  }));
  return {};
}

std::vector<Expr> sorted_arguments_from_parameters(const Captures& captures) {
  std::vector<Expr> out;
  for (const auto& [k, v] : captures) out.push_back(v);
  return out;
}

std::optional<PatternMatch> try_match_index_method_pattern(const ast::Select& pattern_in, const JoinedTable& table,
                                                           const std::vector<WhereTerm>& where,
                                                           const std::vector<OrderByTerm>& order_by, const Expr* limit,
                                                           const Expr* offset, size_t pattern_idx) {
  ast::Select pattern = pattern_in;
  if (pattern.with || !pattern.body.compounds.empty()) return std::nullopt;
  auto* core = pattern.body.select.get_if<ast::OneSelect::Select>();
  if (!core || !core->from || core->distinctness || core->group_by || !core->window_clause.empty() ||
      !core->from->joins.empty())
    return std::nullopt;
  const auto* from = core->from->select.get_if<ast::SelectTable::Table>();
  if (!from) return std::nullopt;
  const schema::BTreeTable* bt = table.table.as_btree();
  if (!bt || !eq_ignore_ascii_case(from->name.name.value, bt->name)) return std::nullopt;
  for (auto& rc : core->columns)
    if (auto* re = rc.get_if<ast::ResultColumn::Expr>())
      if (!simple_bind_expr(table, {}, re->expr)) return std::nullopt;
  for (auto& oc : pattern.order_by)
    if (!simple_bind_expr(table, core->columns, oc.expr)) return std::nullopt;
  if (core->where_clause && !simple_bind_expr(table, core->columns, *core->where_clause)) return std::nullopt;

  PatternMatch m;
  m.pattern_idx = pattern_idx;
  m.covers_order_by = !pattern.order_by.empty();
  m.covers_limit = pattern.limit.has_value();
  if (m.covers_order_by) {
    if (order_by.size() != pattern.order_by.size()) return std::nullopt;
    for (size_t i = 0; i < order_by.size(); ++i) {
      const auto& [qe, qorder, qnulls] = order_by[i];
      const ast::SortedColumn& pc = pattern.order_by[i];
      if (qorder != pc.order.value_or(SortOrder::Asc) || qnulls) return std::nullopt;
      auto c = capture(pc.expr, *qe);
      if (!c || !merge(m.parameters, std::move(*c))) return std::nullopt;
    }
  }
  if (pattern.limit) {
    // The method keeps its own first LIMIT rows: a query ordering them otherwise needs all of them.
    if (!limit || (!m.covers_order_by && !order_by.empty())) return std::nullopt;
    auto c = capture(pattern.limit->expr, *limit);
    if (!c || !merge(m.parameters, std::move(*c))) return std::nullopt;
    if (pattern.limit->offset) {
      if (!offset) return std::nullopt;
      auto o = capture(*pattern.limit->offset, *offset);
      if (!o || !merge(m.parameters, std::move(*o))) return std::nullopt;
    } else if (offset) {
      // The method returns the first LIMIT rows; skipping OFFSET of them would lose the rest.
      return std::nullopt;
    }
  }
  std::vector<size_t> live;
  for (size_t i = 0; i < where.size(); ++i)
    if (!where[i].consumed) live.push_back(i);
  const bool ordered_or_limited = m.covers_order_by || m.covers_limit;
  if (!core->where_clause) {
    if (!live.empty() && ordered_or_limited) return std::nullopt;
  } else {
    for (size_t i : live) {
      auto c = capture(*core->where_clause, where[i].expr);
      if (!c) continue;
      if (!merge(m.parameters, std::move(*c))) return std::nullopt;
      m.where_term = i;
      break;
    }
    if (!m.where_term || (live.size() > 1 && ordered_or_limited)) return std::nullopt;
  }
  for (const auto& [k, v] : m.parameters)
    if (k < 1 || reads_table(v, table.internal_id)) return std::nullopt;
  // Every parameter of the pattern must have been captured.
  int32_t highest = 0;
  for (const auto& [k, v] : m.parameters) highest = std::max(highest, k);
  if (highest != int32_t(m.parameters.size())) return std::nullopt;
  m.result_columns = core->columns;
  return m;
}

Result<bool> try_index_method_access(SelectPlan& plan, TableIndexLists lists) {
  auto& refs = plan.table_references;
  if (refs.joined_tables.size() != 1 || plan.group_by || !plan.aggregates.empty() || plan.window ||
      plan.distinctness.is_distinct())
    return false;
  JoinedTable& jt = refs.joined_tables[0];
  const schema::BTreeTable* bt = jt.table.as_btree();
  if (!bt || jt.indexed || !lists[0]) return false;
  for (const auto& index : *lists[0]) {
    if (!index->uses_method_cursor()) continue;
    const auto& def = index->index_method->definition();
    for (size_t p = 0; p < def.patterns.size(); ++p) {
      auto m = try_match_index_method_pattern(def.patterns[p], jt, plan.where_clause, plan.order_by,
                                              plan.limit ? plan.limit->get() : nullptr,
                                              plan.offset ? plan.offset->get() : nullptr, p);
      if (!m) continue;
      IndexMethodQuery q{index, p, sorted_arguments_from_parameters(m->parameters), {}};
      cover_method_columns(plan, jt, m->result_columns, m->parameters, q, !m->covers_order_by);
      if (m->covers_order_by) plan.order_by.clear();
      if (m->where_term) plan.where_clause[*m->where_term].consumed = true;
      jt.op = Operation{std::move(q)};
      return true;
    }
  }
  return false;
}

IndexMethodQuery IndexMethodCandidate::to_query() const { return IndexMethodQuery{index, pattern_idx, arguments, {}}; }

IndexMethodQuery take_index_method_candidate(SelectPlan& plan, const IndexMethodCandidate& c) {
  IndexMethodQuery q = c.to_query();
  cover_method_columns(plan, plan.table_references.joined_tables[c.table], c.result_columns, c.parameters, q, true);
  return q;
}

Result<std::vector<std::shared_ptr<const IndexMethodCandidate>>> index_method_candidates(
    const SelectPlan& plan, TableIndexLists lists, const std::vector<double>& base_rows) {
  const auto& refs = plan.table_references;
  std::vector<std::shared_ptr<const IndexMethodCandidate>> out;
  if (refs.joined_tables.size() < 2 || plan.group_by) return out;
  // A FULL OUTER JOIN runs as a hash join over whole tables; no table of its block is read otherwise.
  for (const JoinedTable& jt : refs.joined_tables)
    if (jt.join_info && jt.join_info->join_type == JoinType::FullOuter) return out;
  out.resize(refs.joined_tables.size());
  // A pattern's LIMIT cuts the method's rows per outer row. That keeps every row the query's own
  // ORDER BY and LIMIT can return, but not the rows an aggregate, a window or DISTINCT needs.
  const bool rows_may_be_cut = plan.aggregates.empty() && !plan.window && !plan.distinctness.is_distinct();
  for (size_t t = 0; t < refs.joined_tables.size(); ++t) {
    const JoinedTable& jt = refs.joined_tables[t];
    const schema::BTreeTable* bt = jt.table.as_btree();
    if (!bt || jt.indexed || !lists[t]) continue;
    for (const auto& index : *lists[t]) {
      if (out[t]) break;
      if (!index->uses_method_cursor()) continue;
      const auto& def = index->index_method->definition();
      for (size_t p = 0; p < def.patterns.size() && !out[t]; ++p) {
        auto m = try_match_index_method_pattern(def.patterns[p], jt, plan.where_clause, plan.order_by,
                                                plan.limit ? plan.limit->get() : nullptr,
                                                plan.offset ? plan.offset->get() : nullptr, p);
        if (!m) continue;
        if (m->covers_limit && !rows_may_be_cut) continue;
        // The term answered must be one the table's loop may test: a term of an outer join's ON
        // clause only at that join's table, and a WHERE term never at an outer-joined table
        // (NULL-extended rows must still meet it).
        if (m->where_term) {
          const WhereTerm& term = plan.where_clause[*m->where_term];
          if (term.from_outer_join ? *term.from_outer_join != jt.internal_id : jt.is_outer()) continue;
        }
        IndexMethodCandidate c;
        c.table = t;
        c.index = index;
        c.pattern_idx = p;
        c.arguments = sorted_arguments_from_parameters(m->parameters);
        c.where_term = m->where_term;
        c.result_columns = m->result_columns;
        c.parameters = m->parameters;
        bool placeable = true;
        for (const Expr& a : c.arguments) {
          auto mask = table_mask_from_expr(a, refs, plan.non_from_clause_subqueries);
          if (!mask) {
            placeable = false;
            break;
          }
          c.argument_tables |= mask->inline_word();
        }
        if (!placeable || (c.argument_tables >> t) & 1) continue;
        if (auto cursor = index->index_method->init())
          c.estimate = (*cursor)->estimate_cost(p, t < base_rows.size() ? base_rows[t] : 1'000'000.0);
        out[t] = std::make_shared<const IndexMethodCandidate>(std::move(c));
      }
    }
  }
  return out;
}

}  // namespace vantu::core::optimizer

namespace vantu::core::optimizer {

Result<void> emit_index_method_query_open(ProgramBuilder& program, const TableReferences& tables, Resolver& resolver,
                                          const IndexMethodQuery& q, const CursorPair& cursors, uint32_t db,
                                          BranchOffset loop_start, BranchOffset loop_end, BranchOffset next) {
  if (!cursors.index_cursor) return make_error(NerthError::InternalError("an index-method query needs its cursor"));
  const uint32_t n = uint32_t(q.arguments.size());
  const uint32_t start = program.alloc_registers(n + 1);
  program.emit_insn(insn::Integer{.value = int64_t(q.pattern_idx), .dest = start});
  for (uint32_t i = 0; i < n; ++i) TRY(translate_expr(program, &tables, q.arguments[i], start + 1 + i, resolver));
  program.emit_insn(insn::IndexMethodQuery{.db = db, .cursor_id = *cursors.index_cursor, .start_reg = start,
                                           .count_reg = n + 1, .pc_if_empty = loop_end});
  program.preassign_label_to_next_insn(loop_start);
  if (cursors.table_cursor) {
    const uint32_t rowid = program.alloc_register();
    program.emit_insn(insn::RowId{.cursor_id = *cursors.index_cursor, .dest = rowid});
    program.emit_insn(insn::SeekRowid{.cursor_id = *cursors.table_cursor, .src_reg = rowid, .target_pc = next});
  }
  return {};
}

}  // namespace vantu::core::optimizer
