// FROM clause and WITH clause planning. Nested SELECTs (subqueries, views, CTE bodies) are planned
// through prepare_select_plan, whose depth guard bounds the recursion.
#include "engine/translate/plan/from.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/ext/pragma_vtab.hpp"
#include "engine/ext/vtab.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/plan/bind.hpp"
#include "engine/translate/plan/select.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/plan/where.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/translate/translate.hpp"
#include "engine/translate/view/materialized.hpp"
#include "engine/util/ascii.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::plan {

namespace ast = parser::ast;

namespace {

std::string from_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(fold_ascii_byte(static_cast<uint8_t>(c)));
  return out;
}

NerthError from_parse_error(std::string t) { return NerthError::ParseError(std::move(t)); }

TableInternalId next_table_id(ProgramBuilder& builder) { return TableInternalId{builder.next_table_internal_id()}; }

QueryDestination placeholder_coroutine() {
  return QueryDestination{QueryDestination::CoroutineYield{0, BranchOffset::Placeholder()}};
}

// The views being expanded by the compilation running on this thread.
schema::ViewExpansion& view_expansion() {
  thread_local schema::ViewExpansion expansion;
  return expansion;
}

struct FromContext {
  Resolver& resolver;
  ProgramBuilder& builder;
  TableReferences& tables;
  std::vector<Expr>& vtab_predicates;
  const std::vector<CteDefinition>& ctes;
  const CompilerConnection& connection;
};

Result<void> parse_from_clause_table(ast::SelectTable item, FromContext& cx);

OuterQueryReference cte_reference(const JoinedTable& planned, const CteDefinition& def, std::optional<size_t> cte_id,
                                  bool definition_only) {
  OuterQueryReference r;
  r.identifier = def.name;
  r.internal_id = planned.internal_id;
  r.table = planned.table;
  r.cte_select = def.select;
  r.cte_explicit_columns = def.explicit_columns;
  r.cte_id = cte_id;
  r.cte_definition_only = definition_only;
  return r;
}

void collect_from_one_select_from(const ast::OneSelect& one, std::vector<std::string>& out);

bool core_reads(const ast::OneSelect& core, const std::string& name) {
  std::vector<std::string> refs;
  collect_from_one_select_from(core, refs);
  return std::find(refs.begin(), refs.end(), name) != refs.end();
}

void collect_subquery_table_refs_in_one_select(const ast::OneSelect& one, std::vector<std::string>& out);

// A recursive step reads the row being expanded through one reference in its own FROM clause; a
// second one, there or in a subquery, has no row to read.
Result<void> check_single_recursive_reference(const ast::OneSelect& step, const std::string& name) {
  size_t direct = 0;
  if (const auto* core = step.get_if<ast::OneSelect::Select>(); core && core->from) {
    auto named = [&](const ast::SelectTable& t) {
      const auto* x = t.get_if<ast::SelectTable::Table>();
      return x && from_lower(x->name.name.value) == name;
    };
    direct += named(core->from->select);
    for (const auto& j : core->from->joins) direct += named(j.table);
  }
  if (direct > 1)
    return std::unexpected(from_parse_error(fmt::format("multiple references to recursive table: {}", name)));
  std::vector<std::string> refs;
  collect_from_one_select_from(step, refs);
  collect_subquery_table_refs_in_one_select(step, refs);
  if (direct == 1 && std::count(refs.begin(), refs.end(), name) > 1)
    return std::unexpected(from_parse_error(fmt::format("multiple recursive references: {}", name)));
  return {};
}

struct CteBody {
  Plan plan;
  std::optional<size_t> self_cte_id;  // a recursive CTE: the id its step's self-references read
};

// Plans a CTE's SELECT. A CTE whose last compound member reads the CTE itself is recursive: the
// members before it give the initial rows, and the last one, joined to them by UNION or UNION
// ALL, is the step that reads each row produced (as a one-row table) and produces more. The step
// sees the CTE as a table with the initial members' columns.
Result<CteBody> plan_cte_body(const ast::Select& select, const std::string& name,
                              const std::vector<std::string>& explicit_columns,
                              const std::vector<OuterQueryReference>& refs, Resolver& resolver, ProgramBuilder& builder,
                              const CompilerConnection& connection) {
  const auto& compounds = select.body.compounds;
  // Only UNION and UNION ALL recurse; with any other operator a self-reference is circular.
  const bool recursive = !compounds.empty() &&
                         (compounds.back().op == CompoundOperator::Union ||
                          compounds.back().op == CompoundOperator::UnionAll) &&
                         core_reads(compounds.back().select, name);
  builder.ctes_being_defined.push_back(name);
  if (!recursive) {
    auto plan = prepare_select_plan(ast::Select(select), resolver, builder, refs, placeholder_coroutine(), connection);
    builder.ctes_being_defined.pop_back();
    if (!plan) return std::unexpected(std::move(plan.error()));
    return CteBody{std::move(*plan), std::nullopt};
  }
  if (auto single = check_single_recursive_reference(compounds.back().select, name); !single) {
    builder.ctes_being_defined.pop_back();
    return std::unexpected(std::move(single.error()));
  }
  const auto op = compounds.back().op;
  // Every row goes through the step's operator: initial members joined otherwise are refused,
  // except UNION ALL before a UNION step (which removes duplicates among all rows anyway).
  for (const auto& c : compounds)
    if (c.op != op && !(c.op == CompoundOperator::UnionAll && op == CompoundOperator::Union)) {
      builder.ctes_being_defined.pop_back();
      return std::unexpected(from_parse_error(fmt::format(
          "the initial SELECTs of recursive table {} must be joined by the same operator as its recursive step",
          name)));
    }
  if (!select.order_by.empty()) {
    builder.ctes_being_defined.pop_back();
    return std::unexpected(from_parse_error(fmt::format("ORDER BY in recursive table {} is not supported", name)));
  }
  // The initial rows: every member but the last; a self-reference there is circular.
  ast::Select initial;
  initial.body.select = select.body.select;
  for (size_t i = 0; i + 1 < compounds.size(); ++i) initial.body.compounds.push_back(compounds[i]);
  auto initial_plan = prepare_select_plan(std::move(initial), resolver, builder, refs, placeholder_coroutine(), connection);
  builder.ctes_being_defined.pop_back();
  if (!initial_plan) return std::unexpected(std::move(initial_plan.error()));
  const size_t width = initial_plan->select_result_columns().size();
  if (!explicit_columns.empty() && explicit_columns.size() != width)
    return std::unexpected(from_parse_error(fmt::format("table {} has {} columns but {} column names were provided", name,
                                                   width, explicit_columns.size())));

  // The step sees the CTE as a table of the row being expanded.
  const size_t self_id = builder.next_cte_id();
  auto self = TRY(JoinedTable::new_subquery_from_plan(name, *initial_plan, std::nullopt, next_table_id(builder),
                                                      explicit_columns, self_id, false));
  OuterQueryReference self_ref;
  self_ref.identifier = name;
  self_ref.internal_id = self.internal_id;
  self_ref.table = self.table;
  self_ref.cte_id = self_id;
  // The CTE's own definition, visible from an enclosing scope, is shadowed by the row table.
  std::vector<OuterQueryReference> step_refs;
  for (const auto& r : refs)
    if (r.identifier != name) step_refs.push_back(r);
  step_refs.push_back(std::move(self_ref));
  ast::Select step;
  step.body.select = compounds.back().select;
  auto step_plan = TRY(prepare_select_plan(std::move(step), resolver, builder, step_refs, placeholder_coroutine(),
                                           connection));
  auto* step_select = step_plan.get_if<Plan::Select>();
  VANTU_ASSERT(step_select != nullptr, "one core plans to one SELECT");
  if ((*step_select->plan).is_grouped_or_aggregated())
    return std::unexpected(from_parse_error("recursive aggregate queries not supported"));
  if ((*step_select->plan).result_columns.size() != width)
    return std::unexpected(from_parse_error(fmt::format(
        "SELECTs to the left and right of {} do not have the same number of result columns",
        op == CompoundOperator::Union ? "UNION" : "UNION ALL")));

  Plan::CompoundSelect c{{}, Box<SelectPlan>(std::move(*step_select->plan)), std::nullopt, std::nullopt, std::nullopt};
  if (auto* one = initial_plan->get_if<Plan::Select>()) {
    c.left.emplace_back(std::move(*one->plan), op);
  } else {
    auto& ic = *initial_plan->get_if<Plan::CompoundSelect>();
    for (auto& m : ic.left) c.left.push_back(std::move(m));
    c.left.emplace_back(std::move(*ic.right_most), op);
  }
  if (select.limit) {
    auto [l, off] = TRY(parse_limit(*select.limit, resolver));
    c.limit = std::move(l);
    c.offset = std::move(off);
  }
  return CteBody{Plan{std::move(c)}, self_id};
}

// A subquery in FROM (also a view's body): planned with the visible references, then added.
Result<void> plan_from_subquery(ast::Select select, std::optional<ast::As> alias, FromContext& cx,
                                std::vector<OuterQueryReference> refs, std::vector<std::string> explicit_columns) {
  auto plan = TRY(prepare_select_plan(std::move(select), cx.resolver, cx.builder, refs, placeholder_coroutine(),
                                      cx.connection));
  if (plan.is<Plan::Delete>() || plan.is<Plan::Update>())
    return std::unexpected(from_parse_error("DELETE/UPDATE queries are not supported in FROM clause subqueries"));
  std::string identifier = alias ? from_lower(alias->name.value)
                                 : fmt::format("(subquery-{})", cx.tables.joined_tables.size());
  cx.tables.add_joined_table(TRY(JoinedTable::new_subquery_from_plan(std::move(identifier), std::move(plan),
                                                                     std::nullopt, next_table_id(cx.builder),
                                                                     std::move(explicit_columns), std::nullopt,
                                                                     false)));
  return {};
}

Result<void> plan_view(const std::shared_ptr<const schema::View>& view, std::optional<ast::As> alias, FromContext& cx) {
  TRY(view_expansion().process(*view));
  ast::Select copy = view->select;
  if (auto* core = copy.body.select.get_if<ast::OneSelect::Select>()) {
    size_t n = std::min(core->columns.size(), view->columns.size());
    for (size_t i = 0; i < n; ++i) {
      auto* e = core->columns[i].get_if<ast::ResultColumn::Expr>();
      if (e && view->columns[i].name) e->alias = ast::As::as(ast::Name::bare(*view->columns[i].name));
    }
  }
  // The view's column names also name the columns its * expands to.
  std::vector<std::string> explicit_columns;
  bool all_named = !view->columns.empty();
  for (const auto& c : view->columns) {
    if (!c.name) all_named = false;
    else explicit_columns.push_back(*c.name);
  }
  if (!all_named) explicit_columns.clear();
  ast::As name = alias ? *alias : ast::As::as(ast::Name::bare(view->name));
  auto saved = std::move(cx.builder.ctes_being_defined);
  cx.builder.ctes_being_defined.clear();
  // The view's body is planned on its own: no tables or CTEs of the naming query are visible.
  auto r = plan_from_subquery(std::move(copy), std::move(name), cx, {}, std::move(explicit_columns));
  cx.builder.restore_ctes_being_defined(std::move(saved));
  view_expansion().done(*view);
  return r;
}

// A virtual table in FROM. A table-valued function's arguments are equalities on its hidden
// columns, in order.
Result<void> add_virtual_table(FromContext& cx, const std::shared_ptr<const schema::VirtualTable>& vt,
                               std::string identifier, size_t db, const std::vector<Expr>& args) {
  JoinedTable t;
  t.table = Table{vt};
  t.internal_id = next_table_id(cx.builder);
  t.identifier = std::move(identifier);
  t.database_id = db;
  if (!args.empty()) {
    if (!vt->is_table_valued())
      return std::unexpected(from_parse_error(fmt::format("'{}' is not a function", vt->name)));
    size_t col = vt->first_hidden_column();
    if (col + args.size() > vt->columns.size())
      return std::unexpected(from_parse_error(fmt::format("too many arguments on {}() - max {}", vt->name,
                                                     vt->columns.size() - col)));
    for (const auto& a : args) {
      cx.vtab_predicates.push_back(Expr::binary(Expr{Expr::Column{std::nullopt, t.internal_id, col, false}},
                                                ast::Operator::Equals, a));
      ++col;
    }
  }
  cx.tables.add_joined_table(std::move(t));
  return {};
}

Result<void> parse_table(FromContext& cx, const ast::QualifiedName& qname, std::optional<ast::As> alias,
                         const std::vector<Expr>& args, std::optional<ast::Indexed> indexed) {
  std::string lookup = from_lower(qname.name.value);
  std::optional<std::string> alias_ident = alias ? std::optional<std::string>(from_lower(alias->name.value)) : std::nullopt;
  const bool qualified = qname.db_name.has_value();
  size_t db = qualified ? TRY(cx.resolver.resolve_database_id(qname))
                        : TRY(cx.resolver.resolve_existing_table_database_id(qname.name.value));

  // A schema-qualified name is looked up in its database only: CTEs and enclosing tables are not
  // in any database.
  if (!qualified) {
    for (size_t i = 0; i < cx.ctes.size(); ++i) {
      if (cx.ctes[i].name != lookup) continue;
      auto base = base_outer_refs_for_cte_planning(cx.tables.outer_query_refs, cx.ctes);
      JoinedTable t = TRY(plan_cte(i, cx.ctes, base, cx.resolver, cx.builder, cx.connection, true));
      if (alias_ident) t.identifier = *alias_ident;
      if (auto* r = cx.tables.find_outer_query_ref_by_identifier(lookup)) r->cte_definition_only = true;
      cx.tables.add_joined_table(std::move(t));
      return {};
    }
    const auto& defining = cx.builder.ctes_being_defined;
    if (std::find(defining.begin(), defining.end(), lookup) != defining.end())
      return std::unexpected(from_parse_error(fmt::format("circular reference: {}", qname.name.value)));
    // A table of the schema by this name is read as itself, whatever an enclosing query calls its
    // own tables, and keeps its own INDEXED BY or NOT INDEXED; an enclosing table is taken again
    // only where the schema has no table of the name.
    const auto* ref = cx.tables.find_outer_query_ref_by_identifier(lookup);
    if (ref && !ref->cte_select && ref->table.as_btree() &&
        cx.resolver.with_schema(db, [&](const schema::Schema& s) { return s.get_table(lookup) != nullptr; }))
      ref = nullptr;
    if (ref) {
      if (ref->cte_select) {
        auto body = TRY(plan_cte_body(*ref->cte_select, lookup, ref->cte_explicit_columns, cx.tables.outer_query_refs,
                                      cx.resolver, cx.builder, cx.connection));
        Plan& plan = body.plan;
        if (!ref->cte_explicit_columns.empty()) {
          size_t n = plan.select_result_columns().size();
          if (n != ref->cte_explicit_columns.size())
            return std::unexpected(from_parse_error(fmt::format("table {} has {} columns but {} column names were provided",
                                                           lookup, n, ref->cte_explicit_columns.size())));
        }
        bool hint = false;
        if (auto* s = ref->table.as_subquery(); s && s->cte) hint = s->cte->materialize_hint;
        auto t = TRY(JoinedTable::new_subquery_from_plan(lookup, std::move(plan), std::nullopt, next_table_id(cx.builder),
                                                         ref->cte_explicit_columns, ref->cte_id, hint));
        if (body.self_cte_id) t.table.subquery_mut()->recursive_cte_id = body.self_cte_id;
        if (alias_ident) t.identifier = *alias_ident;
        cx.tables.add_joined_table(std::move(t));
        return {};
      }
      JoinedTable t;
      t.table = ref->table;
      t.op = ref->table.as_subquery() ? Operation::subquery_scan() : Operation::default_scan();
      t.internal_id = next_table_id(cx.builder);
      t.identifier = alias_ident.value_or(lookup);
      t.database_id = ref->database_id;
      cx.tables.add_joined_table(std::move(t));
      return {};
    }
  }

  auto lookup_in = [&](auto&& fn) { return cx.resolver.with_schema(db, fn); };
  auto table = lookup_in([&](const schema::Schema& s) { return s.get_table(lookup); });
  if (table) {
    // A materialized view whose state another build wrote is not read.
    auto refused = lookup_in(
        [&](const schema::Schema& s) { return view::incompatible_view_read_refusal(s, qname.name.value); });
    if (refused) return std::unexpected(std::move(*refused));
    JoinedTable t;
    if (auto* bt = std::get_if<0>(&table->node)) {
      t.table = Table::btree(*bt);
    } else {
      return add_virtual_table(cx, *std::get_if<1>(&table->node), alias_ident.value_or(lookup), db, args);
    }
    t.internal_id = next_table_id(cx.builder);
    t.identifier = alias_ident.value_or(lookup);
    t.database_id = db;
    t.indexed = std::move(indexed);
    cx.tables.add_joined_table(std::move(t));
    (void)args;  // arguments after an ordinary table's name are ignored
    return {};
  }
  // A table-valued function of a registered module.
  if (const SymbolTable* syms = cx.resolver.symbol_table(); syms && syms->vtab_modules && !qualified)
    if (auto module = syms->vtab_modules->find(qname.name.value);
        module && module->kind() == vtab::ModuleKind::TableValuedFunction) {
      auto vt = TRY(schema::VirtualTable::function(qname.name.value, *syms->vtab_modules));
      return add_virtual_table(cx, vt, alias_ident.value_or(lookup), db, args);
    }
  // A listing PRAGMA read as a table: pragma_table_info('t') and the like.
  if (!qualified && vtab::pragma_module_registry().find(lookup)) {
    auto vt = TRY(schema::VirtualTable::function(lookup, vtab::pragma_module_registry()));
    return add_virtual_table(cx, vt, alias_ident.value_or(lookup), db, args);
  }
  auto view = lookup_in([&](const schema::Schema& s) { return s.get_view(lookup); });
  if (view) return plan_view(view, std::move(alias), cx);
  bool unparseable = lookup_in([&](const schema::Schema& s) { return s.unparseable_views.contains(lookup); });
  if (unparseable)
    return std::unexpected(from_parse_error(fmt::format(
        "view '{}' could not be loaded: its SQL in sqlite_schema does not parse. \nUse DROP VIEW to remove it, then "
        "recreate it.",
        lookup)));
  return std::unexpected(from_parse_error(fmt::format("{}{}", kNoSuchTable, lookup)));
}

Result<void> parse_from_clause_table(ast::SelectTable item, FromContext& cx) {
  if (auto* t = item.get_if<ast::SelectTable::Table>())
    return parse_table(cx, t->name, std::move(t->alias), {}, std::move(t->indexed));
  if (auto* c = item.get_if<ast::SelectTable::TableCall>())
    return parse_table(cx, c->name, std::move(c->alias), c->args, std::nullopt);
  if (item.is<ast::SelectTable::Sub>())
    return std::unexpected(from_parse_error("Parenthesized FROM clause subqueries are not supported"));
  auto& s = *item.get_if<ast::SelectTable::Select>();
  // The visible references: the enclosing scopes', then the CTEs of this WITH clause not already
  // among them.
  std::vector<OuterQueryReference> refs = cx.tables.outer_query_refs;
  for (const auto& def : cx.ctes) {
    bool present = std::any_of(refs.begin(), refs.end(), [&](const auto& r) { return r.identifier == def.name; });
    if (present) continue;
    auto base = base_outer_refs_for_cte_planning(cx.tables.outer_query_refs, cx.ctes);
    size_t idx = static_cast<size_t>(&def - cx.ctes.data());
    JoinedTable planned = TRY(plan_cte(idx, cx.ctes, base, cx.resolver, cx.builder, cx.connection, false));
    refs.push_back(cte_reference(planned, def, def.cte_id, false));
  }
  return plan_from_subquery(std::move(*s.select), std::move(s.alias), cx, std::move(refs), {});
}

struct JoinKind {
  bool outer = false, full = false, right = false, natural = false, cross = false;
};

JoinKind join_kind(const ast::JoinOperator& op) {
  JoinKind k;
  auto* typed = op.get_if<ast::JoinOperator::TypedJoin>();
  if (!typed || !typed->join_type) return k;
  const auto& jt = *typed->join_type;
  bool left = jt.bits & ast::JoinType::LEFT, right = jt.bits & ast::JoinType::RIGHT;
  if (left && right) k.outer = k.full = true;
  else if (left) k.outer = true;
  else if (right) k.right = true;
  k.natural = jt.bits & ast::JoinType::NATURAL;
  k.cross = jt.bits & ast::JoinType::CROSS;
  return k;
}

Expr column_expr(const JoinedTable& t, size_t col) {
  const auto* c = t.table.column(col);
  return Expr{Expr::Column{std::nullopt, t.internal_id, col, c && c->is_rowid_alias()}};
}

// (table position, column position) of the first column named `name` in the left tables.
std::optional<std::pair<size_t, size_t>> find_left_column(const TableReferences& refs, std::string_view name,
                                                          bool skip_hidden) {
  for (size_t ti = 0; ti + 1 < refs.joined_tables.size(); ++ti) {
    const auto* cols = refs.joined_tables[ti].table.columns();
    if (!cols) continue;
    for (size_t ci = 0; ci < cols->size(); ++ci) {
      const auto& c = (*cols)[ci];
      if (skip_hidden && c.hidden()) continue;
      if (c.name && eq_ignore_ascii_case(*c.name, name)) return std::pair{ti, ci};
    }
  }
  return std::nullopt;
}

}  // namespace

Result<void> parse_from(std::optional<ast::FromClause> from, Resolver& resolver, ProgramBuilder& builder,
                        std::optional<ast::With> with, bool has_subquery, std::vector<WhereTerm>& where,
                        std::vector<Expr>& vtab_predicates, TableReferences& tables,
                        const CompilerConnection& connection) {
  std::vector<CteDefinition> ctes;
  if (with) {
    ctes = TRY(build_cte_definitions(std::move(*with), builder));
    if (has_subquery) {
      auto base = base_outer_refs_for_cte_planning(tables.outer_query_refs, ctes);
      for (size_t i = 0; i < ctes.size(); ++i) {
        JoinedTable planned = TRY(plan_cte(i, ctes, base, resolver, builder, connection, false));
        tables.add_outer_query_reference(cte_reference(planned, ctes[i], ctes[i].cte_id, true));
      }
    }
  }
  if (!from) return {};
  FromContext cx{resolver, builder, tables, vtab_predicates, ctes, connection};
  // Room for one table per FROM item, so that a join's second table does not move the first.
  tables.joined_tables.reserve(tables.joined_tables.size() + 1 + from->joins.size());
  TRY(parse_from_clause_table(std::move(from->select), cx));
  for (auto& join : from->joins) {
    TRY(parse_from_clause_table(std::move(join.table), cx));
    JoinKind kind = join_kind(join.op);
    if (kind.right) {
      if (tables.joined_tables.size() != 2)
        return std::unexpected(from_parse_error(
            "RIGHT JOIN following another join is not yet supported. Try rewriting as LEFT JOIN or using a subquery."));
      std::swap(tables.joined_tables[0], tables.joined_tables[1]);
      // The table written first is now the optional side; the one written second leads.
      tables.joined_tables[1].join_info.reset();
      tables.right_join_swapped = true;
      kind.outer = true;
    }
    if (kind.natural && join.constraint)
      return std::unexpected(from_parse_error("a NATURAL join may not have an ON or USING clause"));
    std::vector<ast::Name> using_names;
    std::optional<ast::Expr> on;
    if (kind.natural) {
      const auto& right = tables.joined_tables.back();
      if (const auto* cols = right.table.columns()) {
        for (const auto& rc : *cols) {
          if (rc.hidden() || !rc.name) continue;
          if (auto found = find_left_column(tables, *rc.name, true)) {
            const auto& lc = tables.joined_tables[found->first].table.columns()->at(found->second);
            using_names.push_back(ast::Name::bare(*lc.name));
          }
        }
      }
    } else if (join.constraint) {
      if (auto* o = join.constraint->get_if<ast::JoinConstraint::On>()) on = std::move(o->expr);
      else using_names = join.constraint->get_if<ast::JoinConstraint::Using>()->names;
    }
    VANTU_ASSERT(tables.joined_tables.size() >= 2, "a join needs two tables");
    std::optional<TableInternalId> outer_id;
    if (kind.outer) outer_id = tables.joined_tables.back().internal_id;
    if (on) {
      size_t start = where.size();
      break_predicate_at_and_boundaries(*on, where);
      for (size_t i = start; i < where.size(); ++i) {
        where[i].from_outer_join = outer_id;
        TRY(bind_expr(where[i].expr, &tables, nullptr, resolver, Binding::ResultColumnsFirst));
      }
    }
    for (const auto& name : using_names) {
      auto left = find_left_column(tables, name.value, kind.natural);
      std::optional<size_t> right_col;
      auto& right = tables.joined_tables.back();
      if (const auto* cols = right.table.columns()) {
        for (size_t ci = 0; ci < cols->size(); ++ci)
          if ((*cols)[ci].name && eq_ignore_ascii_case(*(*cols)[ci].name, name.value)) {
            right_col = ci;
            break;
          }
      }
      if (!left || !right_col)
        return std::unexpected(
            from_parse_error(fmt::format("cannot join using column {} - column not present in both tables", name.value)));
      auto& lt = tables.joined_tables[left->first];
      lt.mark_column_used(left->second);
      right.mark_column_used(*right_col);
      where.push_back(WhereTerm{Expr::binary(column_expr(lt, left->second), ast::Operator::Equals,
                                             column_expr(right, *right_col)),
                                outer_id, false});
    }
    tables.joined_tables.back().join_info =
        JoinInfo{kind.full ? JoinType::FullOuter : kind.outer ? JoinType::LeftOuter : JoinType::Inner,
                 std::move(using_names), kind.cross};
  }
  return {};
}

Result<void> append_vtab_predicates_to_where_clause(std::vector<Expr>& predicates, TableReferences& tables,
                                                    const std::vector<ResultSetColumn>& result_columns,
                                                    std::vector<WhereTerm>& where, Resolver& resolver) {
  auto preds = std::move(predicates);
  predicates.clear();
  for (auto& p : preds) {
    TRY(bind_expr(p, &tables, &result_columns, resolver, Binding::TableColumnsFirst));
    std::optional<TableInternalId> outer;
    const Expr* first = nullptr;
    if (auto* b = p.get_if<Expr::Binary>()) first = b->lhs.get();
    else if (auto* n = p.get_if<Expr::IsNull>()) first = n->expr.get();
    if (first) {
      if (auto* c = first->get_if<Expr::Column>()) {
        if (auto* jt = tables.find_joined_table_by_internal_id(c->table); jt && jt->is_outer()) outer = jt->internal_id;
      }
    }
    where.push_back(WhereTerm{std::move(p), outer, false});
  }
  return {};
}

// ---- CTEs ----

namespace {

void collect_from_select_table(const ast::SelectTable& t, std::vector<std::string>& out);

void collect_from_one_select_from(const ast::OneSelect& one, std::vector<std::string>& out) {
  auto* core = one.get_if<ast::OneSelect::Select>();
  if (!core || !core->from) return;
  collect_from_select_table(core->from->select, out);
  for (const auto& j : core->from->joins) collect_from_select_table(j.table, out);
}

void collect_subquery_table_refs_in_expr(const Expr& e, std::vector<std::string>& out) {
  (void)walk_expr(e, [&](const Expr& n) {
    const ast::Select* sel = nullptr;
    if (auto* x = n.get_if<Expr::Exists>()) sel = x->select.get();
    else if (auto* s = n.get_if<Expr::Subquery>()) sel = s->select.get();
    else if (auto* i = n.get_if<Expr::InSelect>()) sel = i->rhs.get();
    if (!sel) return WalkControl::Continue;
    collect_from_clause_table_refs(*sel, out);
    return WalkControl::SkipChildren;
  });
}

void collect_subquery_table_refs_in_one_select(const ast::OneSelect& one, std::vector<std::string>& out) {
  if (auto* core = one.get_if<ast::OneSelect::Select>()) {
    for (const auto& rc : core->columns)
      if (auto* e = rc.get_if<ast::ResultColumn::Expr>()) collect_subquery_table_refs_in_expr(e->expr, out);
    if (core->where_clause) collect_subquery_table_refs_in_expr(*core->where_clause, out);
    if (core->group_by) {
      for (const auto& g : core->group_by->exprs) collect_subquery_table_refs_in_expr(g, out);
      if (core->group_by->having) collect_subquery_table_refs_in_expr(*core->group_by->having, out);
    }
  } else {
    for (const auto& row : one.get_if<ast::OneSelect::Values>()->rows)
      for (const auto& e : row) collect_subquery_table_refs_in_expr(e, out);
  }
}

void collect_from_select_table(const ast::SelectTable& t, std::vector<std::string>& out) {
  if (auto* x = t.get_if<ast::SelectTable::Table>()) out.push_back(from_lower(x->name.name.value));
  else if (auto* c = t.get_if<ast::SelectTable::TableCall>()) out.push_back(from_lower(c->name.name.value));
  else if (auto* s = t.get_if<ast::SelectTable::Select>()) collect_from_clause_table_refs(*s->select, out);
  else if (auto* sub = t.get_if<ast::SelectTable::Sub>()) {
    collect_from_select_table(sub->from->select, out);
    for (const auto& j : sub->from->joins) collect_from_select_table(j.table, out);
  }
}

}  // namespace

void collect_from_clause_table_refs(const ast::Select& select, std::vector<std::string>& out) {
  collect_from_one_select_from(select.body.select, out);
  for (const auto& c : select.body.compounds) collect_from_one_select_from(c.select, out);
  collect_subquery_table_refs_in_one_select(select.body.select, out);
  for (const auto& c : select.body.compounds) collect_subquery_table_refs_in_one_select(c.select, out);
  for (const auto& o : select.order_by) collect_subquery_table_refs_in_expr(o.expr, out);
  if (select.limit) {
    collect_subquery_table_refs_in_expr(select.limit->expr, out);
    if (select.limit->offset) collect_subquery_table_refs_in_expr(*select.limit->offset, out);
  }
}

Result<std::vector<CteDefinition>> build_cte_definitions(ast::With with, ProgramBuilder& builder) {
  std::vector<CteDefinition> defs;
  for (auto& cte : with.ctes) {
    CteDefinition d;
    for (const auto& c : cte.columns) d.explicit_columns.push_back(from_lower(c.col_name.value));
    d.name = from_lower(cte.tbl_name.value);
    for (const auto& prev : defs)
      if (prev.name == d.name)
        return std::unexpected(from_parse_error(fmt::format("duplicate WITH table name: {}", cte.tbl_name.value)));
    std::vector<std::string> refs;
    collect_from_clause_table_refs(cte.select, refs);
    for (size_t j = 0; j < defs.size(); ++j)
      if (std::find(refs.begin(), refs.end(), defs[j].name) != refs.end()) d.dependencies.push_back(j);
    d.cte_id = builder.next_cte_id();
    d.materialize_hint = cte.materialized == ast::Materialized::Yes;
    d.select = std::move(cte.select);
    defs.push_back(std::move(d));
  }
  return defs;
}

std::vector<OuterQueryReference> base_outer_refs_for_cte_planning(const std::vector<OuterQueryReference>& refs,
                                                                  const std::vector<CteDefinition>& definitions) {
  std::vector<OuterQueryReference> out;
  for (const auto& r : refs) {
    bool shadowed = std::any_of(definitions.begin(), definitions.end(), [&](const auto& d) { return d.name == r.identifier; });
    if (shadowed) continue;
    out.push_back(r);
    if (out.back().table.as_subquery()) out.back().cte_select.reset();
  }
  return out;
}

Result<JoinedTable> plan_cte(size_t index, const std::vector<CteDefinition>& definitions,
                             const std::vector<OuterQueryReference>& refs, Resolver& resolver, ProgramBuilder& builder,
                             const CompilerConnection& connection, bool check_explicit_columns) {
  VANTU_ASSERT(index < definitions.size(), "CTE position out of range");
  const auto& def = definitions[index];
  std::vector<OuterQueryReference> local = refs;
  for (size_t j : def.dependencies) {
    const auto& dep = definitions[j];
    bool present = std::any_of(local.begin(), local.end(), [&](const auto& r) { return r.identifier == dep.name; });
    if (present) continue;
    JoinedTable planned = TRY(plan_cte(j, definitions, refs, resolver, builder, connection, false));
    OuterQueryReference r;
    r.identifier = dep.name;
    r.internal_id = planned.internal_id;
    r.table = planned.table;
    r.cte_id = dep.cte_id;
    r.using_dedup_hidden_cols = TRY(planned.using_dedup_hidden_cols());
    local.push_back(std::move(r));
  }
  auto body = TRY(plan_cte_body(def.select, def.name, def.explicit_columns, local, resolver, builder, connection));
  Plan* plan = &body.plan;
  if (plan->is<Plan::Delete>() || plan->is<Plan::Update>())
    return std::unexpected(from_parse_error("DELETE/UPDATE queries are not supported in CTEs"));
  if (check_explicit_columns && !def.explicit_columns.empty()) {
    size_t n = plan->select_result_columns().size();
    if (n != def.explicit_columns.size())
      return std::unexpected(from_parse_error(fmt::format("table {} has {} columns but {} column names were provided",
                                                     def.name, n, def.explicit_columns.size())));
  }
  auto t = TRY(JoinedTable::new_subquery_from_plan(def.name, std::move(*plan), std::nullopt, next_table_id(builder),
                                                   def.explicit_columns, def.cte_id, def.materialize_hint));
  if (body.self_cte_id) t.table.subquery_mut()->recursive_cte_id = body.self_cte_id;
  return t;
}

Result<void> plan_ctes_as_outer_refs(ast::With with, Resolver& resolver, ProgramBuilder& builder,
                                     TableReferences& tables, const CompilerConnection& connection) {
  for (auto& cte : with.ctes) {
    CteDefinition d;
    for (const auto& c : cte.columns) d.explicit_columns.push_back(from_lower(c.col_name.value));
    d.name = from_lower(cte.tbl_name.value);
    if (tables.find_outer_query_ref_by_identifier(d.name))
      return std::unexpected(from_parse_error(fmt::format("duplicate WITH table name: {}", cte.tbl_name.value)));
    d.materialize_hint = cte.materialized == ast::Materialized::Yes;
    auto body = TRY(plan_cte_body(cte.select, d.name, d.explicit_columns, tables.outer_query_refs, resolver, builder,
                                  connection));
    Plan* plan = &body.plan;
    if (plan->is<Plan::Delete>() || plan->is<Plan::Update>())
      return std::unexpected(from_parse_error("Only SELECT queries are supported in CTEs"));
    auto t = TRY(JoinedTable::new_subquery_from_plan(d.name, std::move(*plan), std::nullopt, next_table_id(builder),
                                                     d.explicit_columns, std::nullopt, d.materialize_hint));
    if (body.self_cte_id) t.table.subquery_mut()->recursive_cte_id = body.self_cte_id;
    d.select = std::move(cte.select);
    OuterQueryReference r = cte_reference(t, d, std::nullopt, true);
    tables.add_outer_query_reference(std::move(r));
  }
  return {};
}

}  // namespace vantu::core::plan
