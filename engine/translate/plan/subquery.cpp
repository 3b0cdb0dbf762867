// Subquery planning over the mutable expression walker.
#include "engine/translate/plan/subquery.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "engine/schema/index.hpp"
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/custom_types.hpp"
#include "engine/translate/plan/aggregate.hpp"
#include "engine/translate/plan/checks.hpp"
#include "engine/translate/plan/expr_props.hpp"
#include "engine/translate/plan/select.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/plan/where.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::plan {

namespace ast = parser::ast;

namespace {

NerthError subquery_parse_error(std::string t) { return NerthError::ParseError(std::move(t)); }

struct Pass {
  ProgramBuilder& builder;
  TableReferences& tables;
  Resolver& resolver;
  const CompilerConnection& connection;
  std::vector<NonFromClauseSubquery>& subqueries;
  SubqueryOrigin origin;
  const char* clause;
  bool correlated_allowed;
  bool no_outer_refs;
  // Where aggregates of this query met in a subquery go; none where this clause cannot hold one.
  std::vector<OuterAggregate>* outer_aggregates = nullptr;
  // Where aggregates of queries enclosing this one go.
  std::vector<OuterAggregate>* passed_up = nullptr;
};

SubqueryEvalPhase phase_of(SubqueryOrigin origin, bool grouped, bool correlated) {
  SubqueryEvalPhase p;
  switch (origin) {
    case SubqueryOrigin::DmlSet: p.kind = SubqueryEvalPhase::Kind::PreWrite; break;
    case SubqueryOrigin::DmlReturning: p.kind = SubqueryEvalPhase::Kind::PostWriteReturning; break;
    // A correlated result column of a grouped query reads the group's row: it runs when the
    // group is output, as HAVING and ORDER BY subqueries do.
    case SubqueryOrigin::SelectList:
      p.kind = grouped && correlated ? SubqueryEvalPhase::Kind::GroupedOutput : SubqueryEvalPhase::Kind::BeforeLoop;
      break;
    case SubqueryOrigin::SelectHaving:
    case SubqueryOrigin::SelectOrderBy:
      p.kind = grouped ? SubqueryEvalPhase::Kind::GroupedOutput : SubqueryEvalPhase::Kind::BeforeLoop;
      break;
    default: p.kind = SubqueryEvalPhase::Kind::BeforeLoop; break;
  }
  return p;
}

Result<std::vector<OuterQueryReference>> outer_refs_of(const TableReferences& tables) {
  std::vector<OuterQueryReference> out;
  for (const auto& jt : tables.joined_tables) {
    OuterQueryReference r;
    r.identifier = jt.identifier;
    r.internal_id = jt.internal_id;
    r.table = jt.table;
    r.using_dedup_hidden_cols = TRY(jt.using_dedup_hidden_cols());
    if (auto* s = jt.table.as_subquery(); s && s->cte) r.cte_id = s->cte->id;
    r.database_id = jt.database_id;
    out.push_back(std::move(r));
  }
  for (const auto& o : tables.outer_query_refs) {
    OuterQueryReference r = o;
    r.scope_depth += 1;
    r.col_used_mask = BitSet();
    r.rowid_referenced = false;
    out.push_back(std::move(r));
  }
  return out;
}

bool select_correlated(const Plan& plan) {
  std::vector<TableInternalId> visible;
  return select_plan_has_outer_scope_dependency_with_tables(*plan.get_if<Plan::Select>()->plan, visible);
}

// x IN t reads as x IN (SELECT * FROM t); x IN f(args) as x IN (SELECT * FROM f(args)).
void rewrite_in_table(Expr& node) {
  auto& it = *node.get_if<Expr::InTable>();
  ast::SelectTable from_item;
  if (it.args.empty())
    from_item.node = ast::SelectTable::Table{std::move(it.rhs), std::nullopt, std::nullopt};
  else
    from_item.node = ast::SelectTable::TableCall{std::move(it.rhs), std::move(it.args), std::nullopt};
  ast::OneSelect::Select core;
  core.columns.push_back(ast::ResultColumn{ast::ResultColumn::Star{}});
  core.from = ast::FromClause{std::move(from_item), {}};
  ast::Select select;
  select.body.select.node = std::move(core);
  node = Expr{Expr::InSelect{std::move(it.lhs), it.not_, Box<ast::Select>(std::move(select))}};
}

// Takes the aggregates a planned subquery hands to enclosing queries: those of this query into
// the pass's list (the subquery then reads them), the others one level further up.
Result<void> take_outer_aggregates(Pass& pass, Plan& plan, NonFromClauseSubquery& entry) {
  for (SelectPlan* m : plan.select_members_mut()) {
    for (OuterAggregate& o : m->outer_aggregates) {
      std::vector<OuterAggregate>* to = o.scope_depth == 0 ? pass.outer_aggregates : pass.passed_up;
      if (!to) return std::unexpected(subquery_parse_error(fmt::format("misuse of aggregate: {}()", o.name)));
      if (o.scope_depth == 0) entry.reads_outer_aggregates = true;
      else o.scope_depth -= 1;
      to->push_back(std::move(o));
    }
    m->outer_aggregates.clear();
  }
  return {};
}

Result<WalkControl> visit(Pass& pass, Expr& node) {
  if (node.is<Expr::InTable>()) rewrite_in_table(node);
  if (!node.is<Expr::Exists>() && !node.is<Expr::InSelect>() && !node.is<Expr::Subquery>()) return WalkControl::Continue;
  TableInternalId id{pass.builder.next_table_internal_id()};
  // Subqueries are listed in walk order: this one before any planned inside its left operand.
  const size_t slot = pass.subqueries.size();
  std::vector<OuterQueryReference> refs;
  if (!pass.no_outer_refs) refs = TRY(outer_refs_of(pass.tables));
  NonFromClauseSubquery entry;
  entry.internal_id = id;
  entry.origin = pass.origin;
  entry.eval_phase = phase_of(pass.origin, false, false);
  Plan plan = Plan::select(SelectPlan{});
  if (auto* ex = node.get_if<Expr::Exists>()) {
    size_t reg = pass.builder.alloc_register();
    ast::Select select = std::move(*ex->select);
    ast::SubqueryType qt{ast::SubqueryType::Exists{reg}};
    node = Expr{Expr::SubqueryResult{id, std::nullopt, false, qt}};
    plan = TRY(prepare_select_plan(std::move(select), pass.resolver, pass.builder, refs,
                                   QueryDestination{QueryDestination::ExistsSubqueryResult{reg}}, pass.connection));
    if (!plan.is<Plan::Select>())
      return std::unexpected(subquery_parse_error("compound SELECT queries not supported yet in WHERE clause subqueries"));
    TRY(optimize_plan_stand_in(pass.builder, plan, pass.resolver));
    entry.query_type = qt;
    entry.correlated = select_correlated(plan);
  } else if (auto* sq = node.get_if<Expr::Subquery>()) {
    ast::Select select = std::move(*sq->select);
    node = Expr{Expr::SubqueryResult{id, std::nullopt, false, ast::SubqueryType{ast::SubqueryType::RowValue{0, 0}}}};
    plan = TRY(prepare_select_plan(std::move(select), pass.resolver, pass.builder, refs,
                                   QueryDestination{QueryDestination::Unset{}}, pass.connection));
    if (!plan.is<Plan::Select>())
      return std::unexpected(subquery_parse_error("compound SELECT queries not supported yet in WHERE clause subqueries"));
    TRY(optimize_plan_stand_in(pass.builder, plan, pass.resolver));
    auto& sp = *plan.get_if<Plan::Select>()->plan;
    size_t n = sp.result_columns.size();
    size_t start = pass.builder.alloc_registers(static_cast<uint32_t>(n));
    sp.query_destination = QueryDestination{QueryDestination::RowValueSubqueryResult{start, n}};
    // A scalar subquery yields its first row only: LIMIT 0 and 1 stay, anything else becomes 1.
    bool keep = false;
    if (sp.limit) {
      if (auto* l = (*sp.limit)->get_if<Expr::Literal>(); l && l->kind == ast::Literal::Kind::Numeric)
        keep = l->text == "0" || l->text == "1";
    }
    if (!keep) sp.limit = Box<Expr>(Expr::literal(ast::Literal::numeric("1")));
    if (n == 1) {
      // A one-column result compares with the affinity of its expression, as a column would.
      ExprAffinityInfo info = get_expr_affinity_info(sp.result_columns[0].expr, &sp.table_references, &pass.resolver);
      if (info.has_affinity) pass.resolver.subquery_result_affinities[id.id] = info.affinity;
      if (scalar_subquery_keeps_stored_array(sp, pass.resolver)) pass.resolver.subquery_array_results.insert(id.id);
    }
    ast::SubqueryType qt{ast::SubqueryType::RowValue{start, n}};
    node.get_if<Expr::SubqueryResult>()->query_type = qt;
    entry.query_type = qt;
    entry.correlated = select_correlated(plan);
  } else {
    auto& in = *node.get_if<Expr::InSelect>();
    Expr lhs = std::move(*in.lhs);
    bool not_in = in.not_;
    ast::Select select = std::move(*in.rhs);
    node = Expr::literal(ast::Literal::of(ast::Literal::Kind::Null));
    plan = TRY(prepare_select_plan(std::move(select), pass.resolver, pass.builder, refs,
                                   QueryDestination{QueryDestination::Unset{}}, pass.connection));
    TRY(optimize_plan_stand_in(pass.builder, plan, pass.resolver));
    std::vector<const Expr*> operands;
    Expr* cur = &lhs;
    while (auto* p = cur->get_if<Expr::Parenthesized>()) {
      if (p->exprs.size() != 1) break;
      cur = &p->exprs[0];
    }
    // A row-value subquery on the left, (SELECT a, b) IN (SELECT ...): plan it first so its width
    // is known and it is evaluated before the IN; its result columns are the operands.
    const SelectPlan* lhs_plan = nullptr;
    if (cur->is<Expr::Subquery>()) {
      TRY(visit(pass, *cur));
      const auto& planned = pass.subqueries.back().state.node;
      if (auto* u = std::get_if<SubqueryState::Unevaluated>(&planned); u && (*u->plan)->is<Plan::Select>())
        lhs_plan = (*u->plan)->get_if<Plan::Select>()->plan.get();
    }
    if (auto* p = cur->get_if<Expr::Parenthesized>())
      for (const auto& e : p->exprs) operands.push_back(&e);
    else if (lhs_plan)
      for (const auto& rc : lhs_plan->result_columns) operands.push_back(&rc.expr);
    else
      operands.push_back(cur);
    auto members = plan.select_members_mut();
    SelectPlan& last = *members.back();
    if (operands.size() != last.result_columns.size())
      return std::unexpected(subquery_parse_error(fmt::format("sub-select returns {} columns - expected {}",
                                                     last.result_columns.size(), operands.size())));
    const TableReferences* operand_tables = lhs_plan ? &lhs_plan->table_references : &pass.tables;
    std::string affinity;
    auto index = std::make_shared<schema::Index>();
    index->name = fmt::format("ephemeral_index_where_sub_{}", id.id);
    index->ephemeral = true;
    index->has_rowid = false;
    for (size_t i = 0; i < operands.size(); ++i) {
      auto l = get_expr_affinity_info(*operands[i], operand_tables, &pass.resolver);
      auto r = get_expr_affinity_info(last.result_columns[i].expr, &last.table_references, &pass.resolver);
      Affinity a = Affinity::Blob;
      if (l.has_affinity && r.has_affinity) a = comparison_affinity(l, r);
      else if (l.has_affinity) a = l.affinity;
      else if (r.has_affinity) a = r.affinity;
      affinity.push_back(affinity_char(a));
      schema::IndexColumn ic;
      auto n = last.result_columns[i].name(last.table_references);
      ic.name = n ? std::string(*n) : std::string();
      ic.pos_in_table = i;
      // Compared as `operand = value` would be: explicit left, explicit right, left column, right column.
      const CollationCtx lc =
          TRY(comparison_operand_collation(*operands[i], operand_tables, pass.resolver.symbol_table()));
      CollationCtx rc;
      if (!lc || !lc->second)
        rc = TRY(comparison_operand_collation(last.result_columns[i].expr, &last.table_references,
                                              pass.resolver.symbol_table()));
      if (const CollationCtx m = merge_collations(lc, rc)) ic.collation = m->first;
      index->columns.push_back(std::move(ic));
    }
    std::shared_ptr<const schema::Index> shared_index = index;
    auto affinity_str = std::make_shared<const std::string>(std::move(affinity));
    CursorId cursor = pass.builder._alloc_cursor_id(std::nullopt, CursorType::BTreeIndex(shared_index));
    last.query_destination = QueryDestination{QueryDestination::EphemeralIndex{cursor, shared_index, affinity_str, false}};
    ast::SubqueryType qt{ast::SubqueryType::In{cursor, affinity_str}};
    node = Expr{Expr::SubqueryResult{id, Box<Expr>(std::move(lhs)), not_in, qt}};
    entry.query_type = qt;
    entry.correlated = plan_has_outer_scope_dependency(plan);
  }
  TRY(take_outer_aggregates(pass, plan, entry));
  // One reading this query's aggregates runs once they are final, wherever it is written.
  if (!pass.correlated_allowed && entry.correlated && !entry.reads_outer_aggregates)
    return std::unexpected(subquery_parse_error(fmt::format("correlated subqueries in {} clause are not supported yet", pass.clause)));
  entry.state.node = SubqueryState::Unevaluated{Box<Plan>(std::move(plan))};
  pass.subqueries.insert(pass.subqueries.begin() + static_cast<std::ptrdiff_t>(slot), std::move(entry));
  return WalkControl::Continue;
}

Result<void> walk_all(Pass& pass, std::span<Expr* const> exprs) {
  for (Expr* e : exprs) TRY(walk_expr_mut(*e, [&](Expr& n) { return visit(pass, n); }));
  return {};
}

// The expressions of one clause: held in place for the usual handful, on the heap past that.
class ClauseExprs {
 public:
  void clear() {
    size_ = 0;
    heap_.clear();
  }
  void push_back(Expr* e) {
    if (heap_.empty() && size_ < small_.size()) {
      small_[size_++] = e;
      return;
    }
    if (heap_.empty()) heap_.assign(small_.begin(), small_.begin() + static_cast<std::ptrdiff_t>(size_));
    heap_.push_back(e);
  }
  std::span<Expr* const> all() const {
    return heap_.empty() ? std::span<Expr* const>(small_.data(), size_) : std::span<Expr* const>(heap_);
  }

 private:
  std::array<Expr*, 8> small_{};
  size_t size_ = 0;
  std::vector<Expr*> heap_;
};

Result<void> propagate_outer_refs_from_plan(TableReferences& target, const Plan& plan);

Result<void> propagate_outer_refs_from_select_plan(TableReferences& target, const SelectPlan& source) {
  for (const auto& r : source.table_references.outer_query_refs) {
    if (r.col_used_mask.is_empty()) continue;
    if (auto* t = target.find_joined_table_by_internal_id(r.internal_id)) {
      for (size_t c : r.col_used_mask) {
        if (t->column_use_counts.size() < c + 1) t->column_use_counts.resize(c + 1, 0);
        t->column_use_counts[c] += 1;
      }
      TRY(t->col_used_mask.union_with(r.col_used_mask));
    }
    if (auto* o = target.find_outer_query_ref_by_internal_id(r.internal_id)) TRY(o->col_used_mask.union_with(r.col_used_mask));
  }
  for (const auto& jt : source.table_references.joined_tables)
    if (auto* s = jt.table.as_subquery()) TRY(propagate_outer_refs_from_plan(target, *s->plan));
  return {};
}

Result<void> propagate_outer_refs_from_plan(TableReferences& target, const Plan& plan) {
  if (plan.is<Plan::Delete>() || plan.is<Plan::Update>())
    return std::unexpected(NerthError::InternalError("DELETE/UPDATE plans should not appear in FROM clause subqueries"));
  for (auto* m : plan.select_members()) TRY(propagate_outer_refs_from_select_plan(target, *m));
  return {};
}

// Whether `plan` reads a column of `tables` other than inside one of `aggregates` or equal to one
// of `keys` (the GROUP BY terms).
bool reads_bare_column(const Plan& plan, const TableReferences& tables, const std::vector<OuterAggregate>& aggregates,
                       const std::vector<Expr>& keys) {
  bool found = false;
  auto look = [&](const Expr& root) {
    (void)walk_expr(root, [&](const Expr& e) -> WalkControl {
      for (const OuterAggregate& a : aggregates)
        if (exprs_are_equivalent(e, a.expr)) return WalkControl::SkipChildren;
      std::optional<TableInternalId> id;
      if (const auto* c = e.get_if<Expr::Column>()) id = c->table;
      else if (const auto* r = e.get_if<Expr::RowId>()) id = r->table;
      if (!id || !tables.find_joined_table_by_internal_id(*id)) return WalkControl::Continue;
      for (const Expr& k : keys)
        if (exprs_are_equivalent(e, k)) return WalkControl::SkipChildren;
      found = true;
      return WalkControl::SkipChildren;
    });
  };
  for (const SelectPlan* m : plan.select_members()) {
    for (const auto& c : m->result_columns) look(c.expr);
    for (const auto& w : m->where_clause) look(w.expr);
    if (m->group_by) {
      for (const auto& g : m->group_by->exprs) look(g);
      if (m->group_by->having)
        for (const auto& h : *m->group_by->having) look(h);
    }
    for (const auto& o : m->order_by) look(*std::get<0>(o));
    for (const auto& a : m->aggregates)
      for (const auto& x : a.args) look(x);
    if (m->limit) look(**m->limit);
    if (m->offset) look(**m->offset);
    for (const auto& s : m->non_from_clause_subqueries)
      if (const Plan* q = s.plan()) found = found || reads_bare_column(*q, tables, aggregates, keys);
    for (const auto& t : m->table_references.joined_tables)
      if (const FromClauseSubquery* sub = t.table.as_subquery())
        found = found || reads_bare_column(*sub->plan, tables, aggregates, keys);
  }
  return found;
}

// Whether planning the subqueries of `plan` would leave it as it is: no subquery is listed or
// written in any clause, none is read in FROM, and there are no aggregates to gather again.
// The part of holds_nothing_to_plan past the result columns: FROM and the other clauses.
[[gnu::noinline]] bool clauses_hold_no_subquery(const SelectPlan& plan) {
  for (const auto& t : plan.table_references.joined_tables)
    if (t.table.as_subquery()) return false;
  for (const auto& t : plan.where_clause)
    if (expr_contains_subquery(t.expr)) return false;
  if (plan.group_by) {
    for (const auto& g : plan.group_by->exprs)
      if (expr_contains_subquery(g)) return false;
    if (plan.group_by->having)
      for (const auto& h : *plan.group_by->having)
        if (expr_contains_subquery(h)) return false;
  }
  for (const auto& o : plan.order_by)
    if (expr_contains_subquery(*std::get<0>(o))) return false;
  if (plan.limit && expr_contains_subquery(**plan.limit)) return false;
  if (plan.offset && expr_contains_subquery(**plan.offset)) return false;
  return true;
}

bool holds_nothing_to_plan(const SelectPlan& plan) {
  if (!plan.non_from_clause_subqueries.empty() || !plan.aggregates.empty()) return false;
  for (const auto& rc : plan.result_columns)
    if (expr_contains_subquery(rc.expr)) return false;
  // A query of result columns alone (a constant SELECT) has nothing else to look at: one run of
  // tests says so.
  if (plan.table_references.joined_tables.empty() && plan.where_clause.empty() && !plan.group_by &&
      plan.order_by.empty() && !plan.limit && !plan.offset)
    return true;
  return clauses_hold_no_subquery(plan);
}

}  // namespace

Result<void> update_column_used_masks(TableReferences& tables, const std::vector<NonFromClauseSubquery>& subqueries) {
  for (const auto& s : subqueries) {
    if (s.state.is<SubqueryState::Evaluated>())
      return std::unexpected(NerthError::InternalError("subquery has already been evaluated"));
    if (!s.plan()) return std::unexpected(NerthError::InternalError("subquery has no plan"));
    TRY(propagate_outer_refs_from_plan(tables, *s.plan()));
  }
  std::vector<const Plan*> from_plans;
  for (const auto& jt : tables.joined_tables)
    if (auto* s = jt.table.as_subquery()) from_plans.push_back(s->plan.get());
  for (auto* p : from_plans) TRY(propagate_outer_refs_from_plan(tables, *p));
  return {};
}

Result<void> plan_subqueries_from_select_plan(ProgramBuilder& builder, SelectPlan& plan, Resolver& resolver,
                                              const CompilerConnection& connection, bool takes_outer_aggregates) {
  auto& subs = plan.non_from_clause_subqueries;
  auto& tables = plan.table_references;
  if (holds_nothing_to_plan(plan)) return {};
  bool had_aggregates = !plan.aggregates.empty();
  bool grouped = plan.group_by && !plan.group_by->exprs.empty();
  std::vector<OuterAggregate> taken;
  auto pass = [&](SubqueryOrigin origin, const char* clause, bool correlated, bool no_outer,
                  std::span<Expr* const> exprs) -> Result<void> {
    if (exprs.empty()) return {};
    Pass p{builder, tables, resolver, connection, subs, origin, clause, correlated, no_outer};
    // As in SQLite: the select list, HAVING, and the ORDER BY of a query that aggregates anyway.
    const bool takes = origin == SubqueryOrigin::SelectList || origin == SubqueryOrigin::SelectHaving ||
                       (origin == SubqueryOrigin::SelectOrderBy && plan.is_grouped_or_aggregated());
    if (takes_outer_aggregates && takes) p.outer_aggregates = &taken;
    if (takes_outer_aggregates) p.passed_up = &plan.outer_aggregates;
    return walk_all(p, exprs);
  };
  ClauseExprs e;
  for (auto& t : plan.where_clause) e.push_back(&t.expr);
  TRY(pass(SubqueryOrigin::SelectWhere, "WHERE", true, false, e.all()));
  if (plan.group_by) {
    e.clear();
    for (auto& g : plan.group_by->exprs) e.push_back(&g);
    TRY(pass(SubqueryOrigin::SelectGroupBy, "GROUP BY", true, false, e.all()));
    if (plan.group_by->having) {
      e.clear();
      for (auto& h : *plan.group_by->having) e.push_back(&h);
      TRY(pass(SubqueryOrigin::SelectHaving, "HAVING", grouped, false, e.all()));
    }
  }
  e.clear();
  for (auto& rc : plan.result_columns) e.push_back(&rc.expr);
  TRY(pass(SubqueryOrigin::SelectList, "SELECT list", true, false, e.all()));
  e.clear();
  for (auto& o : plan.order_by) e.push_back(std::get<0>(o).get());
  TRY(pass(SubqueryOrigin::SelectOrderBy, "ORDER BY", true, false, e.all()));
  e.clear();
  if (plan.limit) e.push_back(plan.limit->get());
  if (plan.offset) e.push_back(plan.offset->get());
  TRY(pass(SubqueryOrigin::SelectLimitOffset, "LIMIT/OFFSET", false, true, e.all()));

  if (had_aggregates) {
    std::vector<Aggregate> rebuilt;
    for (const auto& rc : plan.result_columns) TRY(resolve_window_and_aggregate_functions(rc.expr, &resolver, rebuilt, nullptr));
    if (plan.group_by && plan.group_by->having)
      for (const auto& h : *plan.group_by->having) TRY(resolve_window_and_aggregate_functions(h, &resolver, rebuilt, nullptr));
    for (const auto& o : plan.order_by) TRY(resolve_window_and_aggregate_functions(*std::get<0>(o), &resolver, rebuilt, nullptr));
    // Aggregates handed to enclosing queries stay theirs.
    std::erase_if(rebuilt, [&](const Aggregate& a) {
      return std::any_of(plan.outer_aggregates.begin(), plan.outer_aggregates.end(),
                         [&](const OuterAggregate& o) { return exprs_are_equivalent(a.original_expr, o.expr); });
    });
    plan.aggregates = std::move(rebuilt);
  }
  if (!taken.empty()) {
    // Beside an aggregate, a bare column has no one value to read once the rows are aggregated
    // (libsqlite3 takes it from the row holding a min() or max()): such a subquery is refused.
    const std::vector<Expr> no_keys;
    const std::vector<Expr>& keys = plan.group_by ? plan.group_by->exprs : no_keys;
    for (const auto& s : subs)
      if (s.reads_outer_aggregates && s.plan() && reads_bare_column(*s.plan(), tables, taken, keys))
        return std::unexpected(subquery_parse_error(fmt::format("misuse of aggregate: {}()", taken.front().name)));
    for (const OuterAggregate& o : taken) TRY(resolve_window_and_aggregate_functions(o.expr, &resolver, plan.aggregates, nullptr));
    // A result column reading them is computed once the aggregates are final.
    for (auto& rc : plan.result_columns) {
      if (rc.contains_aggregates) continue;
      TRY(walk_expr(rc.expr, [&](const Expr& x) -> Result<WalkControl> {
        if (const auto* r = x.get_if<Expr::SubqueryResult>())
          for (const auto& s : subs)
            if (s.internal_id == r->subquery_id && s.reads_outer_aggregates) rc.contains_aggregates = true;
        return WalkControl::Continue;
      }));
    }
  }
  for (auto& s : subs) {
    s.eval_phase = phase_of(s.origin, grouped, s.correlated);
    if (s.reads_outer_aggregates)
      s.eval_phase.kind = grouped ? SubqueryEvalPhase::Kind::GroupedOutput : SubqueryEvalPhase::Kind::UngroupedAggregateOutput;
  }
  // An aggregate's arguments and its FILTER condition are computed for every row the loop reads, so
  // a subquery inside them runs before the loop, or in the loop of the tables it reads, wherever the
  // aggregate is written (HAVING, ORDER BY, a grouped result), never when a group is output.
  const auto run_per_row = [&](const Expr& root) {
    return walk_expr(root, [&](const Expr& x) -> Result<WalkControl> {
      if (const auto* r = x.get_if<Expr::SubqueryResult>())
        for (auto& s : subs)
          if (s.internal_id == r->subquery_id) s.eval_phase.kind = SubqueryEvalPhase::Kind::BeforeLoop;
      return WalkControl::Continue;
    });
  };
  for (const Aggregate& a : plan.aggregates) {
    for (const Expr& arg : a.args) TRY(run_per_row(arg));
    if (a.filter_expr) TRY(run_per_row(*a.filter_expr));
  }
  mark_shared_cte_materialization_requirements(tables, subs);
  return update_column_used_masks(tables, subs);
}

namespace {

// Plans the subqueries inside `exprs`, all of one clause.
Result<void> plan_in_exprs(ProgramBuilder& builder, std::vector<NonFromClauseSubquery>& subqueries,
                           TableReferences& tables, const std::vector<Expr*>& exprs, Resolver& resolver,
                           const CompilerConnection& connection, SubqueryOrigin origin, const char* clause) {
  Pass p{builder, tables, resolver, connection, subqueries, origin, clause, true, false};
  return walk_all(p, exprs);
}

}  // namespace

Result<void> plan_subqueries_from_values(ProgramBuilder& builder, std::vector<NonFromClauseSubquery>& subqueries,
                                         TableReferences& tables, std::vector<std::vector<Expr>>& rows,
                                         Resolver& resolver, const CompilerConnection& connection) {
  std::vector<Expr*> e;
  for (auto& row : rows)
    for (auto& x : row) e.push_back(&x);
  TRY(plan_in_exprs(builder, subqueries, tables, e, resolver, connection, SubqueryOrigin::SelectList, "SELECT list"));
  return update_column_used_masks(tables, subqueries);
}

Result<void> plan_subqueries_from_where_clause(ProgramBuilder& builder, std::vector<NonFromClauseSubquery>& subqueries,
                                               TableReferences& tables, std::vector<WhereTerm>& where,
                                               Resolver& resolver, const CompilerConnection& connection) {
  std::vector<Expr*> e;
  for (auto& t : where) e.push_back(&t.expr);
  TRY(plan_in_exprs(builder, subqueries, tables, e, resolver, connection, SubqueryOrigin::DmlWhere, "WHERE"));
  return update_column_used_masks(tables, subqueries);
}

Result<void> plan_subqueries_from_returning(ProgramBuilder& builder, std::vector<NonFromClauseSubquery>& subqueries,
                                            TableReferences& tables, std::vector<ResultSetColumn>& columns,
                                            Resolver& resolver, const CompilerConnection& connection) {
  std::vector<Expr*> e;
  for (auto& c : columns) e.push_back(&c.expr);
  return plan_in_exprs(builder, subqueries, tables, e, resolver, connection, SubqueryOrigin::DmlReturning, "RETURNING");
}

Result<void> plan_subqueries_from_dml_exprs(ProgramBuilder& builder, std::vector<NonFromClauseSubquery>& subqueries,
                                            TableReferences& tables, const std::vector<Expr*>& exprs,
                                            Resolver& resolver, const CompilerConnection& connection) {
  return plan_in_exprs(builder, subqueries, tables, exprs, resolver, connection, SubqueryOrigin::DmlSet, "SET");
}

}  // namespace vantu::core::plan
