// SELECT core planning, the SELECT translation driver, the stand-in optimizer and the builder
// capacity estimates. Nested planning goes through prepare_select_plan, whose depth guard bounds
// the recursion (views and CTE bodies are parsed separately, so the parser's nesting limit alone
// does not bound a chain of them).
#include "engine/translate/plan/select.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/ext/vtab.hpp"
#include "engine/translate/emit/window.hpp"
#include "engine/translate/expr/utils.hpp"
#include "engine/translate/optimizer/optimize.hpp"
#include "engine/translate/plan/aggregate.hpp"
#include "engine/translate/plan/bind.hpp"
#include "engine/translate/plan/checks.hpp"
#include "engine/translate/plan/expr_props.hpp"
#include "engine/translate/plan/from.hpp"
#include "engine/translate/plan/subquery.hpp"
#include "engine/translate/plan/walk.hpp"
#include "engine/translate/plan/where.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/translate/translate.hpp"
#include "engine/util/ascii.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::plan {

namespace ast = parser::ast;

namespace {

NerthError select_parse_error(std::string t) { return NerthError::ParseError(std::move(t)); }

std::string select_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(fold_ascii_byte(static_cast<uint8_t>(c)));
  return out;
}

// Counts the nested SELECTs being planned on this thread.
class DepthGuard {
 public:
  DepthGuard() { ++depth(); }
  ~DepthGuard() { --depth(); }
  bool too_deep() const { return depth() > kMaxPlanningDepth; }

 private:
  static size_t& depth() {
    thread_local size_t d = 0;
    return d;
  }
};

// Whether `*` and `t.*` name their columns "table.column". The connection settings that ask for
// it (full_column_names on, short_column_names off) are not carried to the compiler yet.
bool qualified_column_names(const CompilerConnection&) { return false; }

std::vector<JoinOrderMember> from_order(const TableReferences& refs) {
  std::vector<JoinOrderMember> out;
  out.reserve(refs.joined_tables.size());
  for (size_t i = 0; i < refs.joined_tables.size(); ++i) {
    const auto& t = refs.joined_tables[i];
    out.push_back(JoinOrderMember{t.internal_id, i, t.is_outer()});
  }
  return out;
}

// An unsigned decimal integer text (one leading '+' allowed); none when it is not one.
std::optional<uint64_t> read_unsigned(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string ordinal(size_t p) {
  const char* suffix = "th";
  if (p % 10 == 1 && p % 100 != 11) suffix = "st";
  else if (p % 10 == 2 && p % 100 != 12) suffix = "nd";
  else if (p % 10 == 3 && p % 100 != 13) suffix = "rd";
  return fmt::format("{}{}", p, suffix);
}

// An AND that is the integer 0 as SQLite folds it: one of its operands (through parentheses) an
// integer literal of value 0 (decimal or hexadecimal digits) or such an AND itself.
bool is_folded_false_and(const Expr& e) {
  const Expr* x = &e;
  while (const auto* p = x->get_if<Expr::Parenthesized>()) {
    if (p->exprs.size() != 1) return false;
    x = &p->exprs[0];
  }
  const auto* b = x->get_if<Expr::Binary>();
  if (!b || b->op != ast::Operator::And) return false;
  auto zero = [](const Expr& side) {
    const Expr* y = &side;
    while (const auto* p = y->get_if<Expr::Parenthesized>()) {
      if (p->exprs.size() != 1) return false;
      y = &p->exprs[0];
    }
    if (is_folded_false_and(*y)) return true;
    const auto* lit = y->get_if<Expr::Literal>();
    if (!lit || lit->kind != ast::Literal::Kind::Numeric) return false;
    std::string_view digits = lit->text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    return !digits.empty() && digits.find_first_not_of('0') == std::string_view::npos;
  };
  return zero(*b->lhs) || zero(*b->rhs);
}

const char* select_compound_word(CompoundOperator op) {
  switch (op) {
    case CompoundOperator::Union: return "UNION";
    case CompoundOperator::UnionAll: return "UNION ALL";
    case CompoundOperator::Except: return "EXCEPT";
    case CompoundOperator::Intersect: return "INTERSECT";
  }
  return "";
}

ResultSetColumn expanded_column(const JoinedTable& t, size_t i, bool qualified) {
  const auto* c = t.table.column(i);
  ResultSetColumn rc{Expr{Expr::Column{std::nullopt, t.internal_id, i, c && c->is_rowid_alias()}}, std::nullopt,
                     std::nullopt, false};
  if (c && c->name) rc.alias = qualified ? t.identifier + "." + *c->name : *c->name;
  return rc;
}

// For column `name` of table `ti` that is the left side of a later FULL JOIN ... USING (name): the
// right side's column. Either side may be the NULL one, so * shows the one that is not.
std::optional<Expr> full_join_using_partner(const TableReferences& refs, size_t ti, std::string_view name) {
  for (size_t ri = ti + 1; ri < refs.joined_tables.size(); ++ri) {
    const auto& r = refs.joined_tables[ri];
    if (!r.join_info || r.join_info->join_type != JoinType::FullOuter) continue;
    bool named = std::any_of(r.join_info->using_.begin(), r.join_info->using_.end(),
                             [&](const ast::Name& u) { return eq_ignore_ascii_case(u.value, name); });
    if (!named) continue;
    // The left column of the USING match is the first earlier table holding the name.
    size_t left = ri;
    for (size_t k = 0; k < ri && left == ri; ++k)
      if (const auto* cols = refs.joined_tables[k].table.columns())
        for (const auto& c : *cols)
          if (c.name && eq_ignore_ascii_case(*c.name, name)) {
            left = k;
            break;
          }
    if (left != ti) continue;
    if (const auto* cols = r.table.columns())
      for (size_t j = 0; j < cols->size(); ++j)
        if ((*cols)[j].name && eq_ignore_ascii_case(*(*cols)[j].name, name))
          return Expr{Expr::Column{std::nullopt, r.internal_id, j, (*cols)[j].is_rowid_alias()}};
  }
  return std::nullopt;
}

std::string first_visible_column_name(const JoinedTable& t) {
  if (const auto* cols = t.table.columns())
    for (const auto& c : *cols)
      if (!c.hidden() && c.name) return *c.name;
  return "?";
}

Result<SelectPlan> plan_values(ast::OneSelect::Values values, Resolver& resolver, ProgramBuilder& builder,
                               const std::optional<ast::Limit>& limit, const std::vector<ast::SortedColumn>& order_by,
                               std::optional<ast::With> with, const std::vector<OuterQueryReference>& outer_refs,
                               const QueryDestination& destination, const CompilerConnection& connection) {
  if (!order_by.empty()) return std::unexpected(select_parse_error("ORDER BY clause is not allowed with VALUES clause"));
  if (limit) return std::unexpected(select_parse_error("LIMIT clause is not allowed with VALUES clause"));
  size_t width = values.rows.front().size();
  if (width > kMaxResultColumns) return std::unexpected(select_parse_error("too many columns in result set"));
  SelectPlan plan;
  for (size_t i = 0; i < width; ++i)
    plan.result_columns.push_back(ResultSetColumn{Expr::literal(ast::Literal::numeric(std::to_string(i))),
                                                  fmt::format("column{}", i + 1), std::nullopt, false});
  plan.table_references.outer_query_refs = outer_refs;
  if (with) TRY(plan_ctes_as_outer_refs(std::move(*with), resolver, builder, plan.table_references, connection));
  for (auto& row : values.rows)
    for (auto& e : row) TRY(bind_expr(e, &plan.table_references, nullptr, resolver, Binding::ResultColumnsFirst));
  TRY(plan_subqueries_from_values(builder, plan.non_from_clause_subqueries, plan.table_references, values.rows,
                                  resolver, connection));
  plan.values = std::move(values.rows);
  plan.query_destination = destination;
  TRY(validate_expr_correct_column_counts(plan));
  return plan;
}

// The enclosing query an aggregate call aggregates: none when its arguments (and FILTER) read a
// column of this query or no column at all, else the nearest enclosing query whose columns they read.
Result<std::optional<size_t>> select_aggregate_outer_depth(const SelectPlan& plan, const Aggregate& a) {
  bool own = false;
  std::optional<size_t> depth;
  auto look = [&](const Expr& root) {
    return walk_expr(root, [&](const Expr& e) -> Result<WalkControl> {
      std::optional<ast::TableInternalId> id;
      if (const auto* c = e.get_if<Expr::Column>()) id = c->table;
      else if (const auto* r = e.get_if<Expr::RowId>()) id = r->table;
      if (!id) return WalkControl::Continue;
      if (plan.table_references.find_joined_table_by_internal_id(*id)) {
        own = true;
      } else if (const auto* o = plan.table_references.find_outer_query_ref_by_internal_id(*id)) {
        depth = depth ? std::min(*depth, o->scope_depth) : o->scope_depth;
      } else {
        own = true;
      }
      return WalkControl::Continue;
    });
  };
  for (const Expr& arg : a.args) TRY(look(arg));
  if (a.filter_expr) TRY(look(*a.filter_expr));
  if (own) return std::optional<size_t>();
  return depth;
}

bool select_expr_holds_any(const Expr& root, const std::vector<const Expr*>& calls) {
  bool found = false;
  (void)walk_expr(root, [&](const Expr& e) -> WalkControl {
    for (const Expr* c : calls)
      if (exprs_are_equivalent(e, *c)) {
        found = true;
        return WalkControl::SkipChildren;
      }
    return WalkControl::Continue;
  });
  return found;
}

// An aggregate call whose arguments read only an enclosing query's columns aggregates that query's
// rows: it leaves this query's aggregates for `plan.outer_aggregates`, and this query's expressions
// read its final value. In WHERE (and ON) that is allowed only where this query aggregates too.
[[gnu::noinline]] Result<void> hand_aggregates_to_outer_queries(SelectPlan& plan, const Resolver& resolver) {
  std::vector<Aggregate> own;
  std::vector<OuterAggregate> outer;
  auto name_of = [](const Aggregate& a) { return a.func == AggFunc::External ? a.func_name : std::string(agg_func_name(a.func)); };
  for (Aggregate& a : plan.aggregates) {
    std::optional<size_t> depth = TRY(select_aggregate_outer_depth(plan, a));
    if (!depth) {
      own.push_back(std::move(a));
      continue;
    }
    std::string name = name_of(a);
    outer.push_back(OuterAggregate{std::move(a.original_expr), std::move(name), *depth});
  }
  // WHERE (and ON) terms are not searched for aggregates of this query, which they cannot hold.
  std::vector<Aggregate> in_where;
  // (A call that does not resolve here is refused where it is compiled, as before.)
  for (const WhereTerm& w : plan.where_clause) (void)resolve_window_and_aggregate_functions(w.expr, &resolver, in_where, nullptr);
  for (Aggregate& a : in_where) {
    std::optional<size_t> depth = TRY(select_aggregate_outer_depth(plan, a));
    if (!depth) continue;
    if (own.empty() && !plan.group_by)
      return std::unexpected(select_parse_error(fmt::format("misuse of aggregate function {}()", name_of(a))));
    std::string name = name_of(a);
    outer.push_back(OuterAggregate{std::move(a.original_expr), std::move(name), *depth});
  }
  if (outer.empty()) return {};
  plan.aggregates = std::move(own);
  if (plan.group_by)
    for (const Expr& g : plan.group_by->exprs)
      for (const OuterAggregate& o : outer)
        if (select_expr_holds_any(g, {&o.expr}))
          return std::unexpected(select_parse_error("aggregate functions are not allowed in the GROUP BY clause"));
  std::vector<const Expr*> kept;
  for (const Aggregate& a : plan.aggregates) kept.push_back(&a.original_expr);
  for (ResultSetColumn& c : plan.result_columns)
    if (c.contains_aggregates) c.contains_aggregates = select_expr_holds_any(c.expr, kept);
  for (OuterAggregate& o : outer) plan.outer_aggregates.push_back(std::move(o));
  return {};
}

// An aggregate whose arguments read only columns of enclosing queries (`(SELECT max(t.a) FROM u)`
// inside a query over t) aggregates the enclosing query's rows in SQL, not this query's. Computing
// it here would give one value per outer row instead, so such a call is refused.
[[gnu::noinline]] Result<void> check_aggregates_read_own_rows(const SelectPlan& plan) {
  for (const Aggregate& a : plan.aggregates) {
    bool own = false, outer = false;
    for (const Expr& arg : a.args) {
      TRY(walk_expr(arg, [&](const Expr& e) -> Result<WalkControl> {
        std::optional<ast::TableInternalId> id;
        if (const auto* c = e.get_if<Expr::Column>()) id = c->table;
        else if (const auto* r = e.get_if<Expr::RowId>()) id = r->table;
        if (id) (plan.table_references.find_joined_table_by_internal_id(*id) ? own : outer) = true;
        return WalkControl::Continue;
      }));
    }
    if (outer && !own)
      return std::unexpected(select_parse_error(fmt::format("misuse of aggregate: {}()", agg_func_name(a.func))));
  }
  return {};
}

}  // namespace

Result<void> replace_column_number_with_copy_of_column_expr(Expr& expr, const std::vector<ResultSetColumn>& columns,
                                                            const char* clause) {
  Expr* e = &expr;
  for (;;) {
    if (auto* c = e->get_if<Expr::Collate>()) {
      e = c->expr.get();
    } else if (auto* p = e->get_if<Expr::Parenthesized>(); p && p->exprs.size() == 1) {
      e = &p->exprs[0];
    } else {
      break;
    }
  }
  auto out_of_range = [&] {
    return std::unexpected(
        select_parse_error(fmt::format("1st {} term out of range - should be between 1 and {}", clause, columns.size())));
  };
  if (is_folded_false_and(*e)) return out_of_range();
  const ast::Literal* lit = e->get_if<Expr::Literal>();
  bool negative = false;
  if (auto* u = e->get_if<Expr::Unary>()) {
    if (u->op == ast::UnaryOperator::Positive || u->op == ast::UnaryOperator::Negative) {
      if (is_folded_false_and(*u->expr)) return out_of_range();
      lit = u->expr->get_if<Expr::Literal>();
      negative = u->op == ast::UnaryOperator::Negative;
    }
  }
  if (!lit || lit->kind != ast::Literal::Kind::Numeric) return {};
  if (lit->text == "+" || lit->text == "-") return {};
  auto v = read_unsigned(lit->text);
  // Only a number that fits in a 32-bit integer is a column number; a larger one is a constant.
  if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return {};
  if (negative) return out_of_range();
  if (*v < 1 || *v > columns.size()) return out_of_range();
  *e = columns[*v - 1].expr;
  return {};
}

Result<std::vector<Expr>> process_having_clause(const Expr& having, TableReferences& tables,
                                                const std::vector<ResultSetColumn>& result_columns,
                                                Resolver& resolver, std::vector<Aggregate>& aggregates) {
  std::vector<Expr> conjuncts;
  break_predicate_at_and_boundaries(having, conjuncts);
  for (const auto& c : conjuncts) TRY(check_aliased_aggregate_misuse(c, result_columns));
  for (auto& c : conjuncts) {
    // As in SQLite, a HAVING name is a table column before it is a result-column alias.
    TRY(bind_expr(c, &tables, &result_columns, resolver, Binding::TableColumnsFirst));
    TRY(resolve_window_and_aggregate_functions(c, &resolver, aggregates, nullptr));
  }
  return conjuncts;
}

namespace {

// The clauses below are planned out of line: a short SELECT without them runs through a body that
// holds only what it uses.

// Whether the expressions outside FROM (and, so that CTEs are visible there too, the ON clauses)
// hold subqueries.
[[gnu::noinline]] bool outer_exprs_hold_subquery(const ast::OneSelect::Select& sel,
                                                 const std::vector<ast::SortedColumn>& order_by,
                                                 const std::optional<ast::Limit>& limit) {
  bool has_subquery = false;
  auto look = [&](const Expr& e) { has_subquery = has_subquery || expr_contains_subquery(e); };
  for (const auto& c : sel.columns)
    if (auto* e = c.get_if<ast::ResultColumn::Expr>()) look(e->expr);
  if (sel.where_clause) look(*sel.where_clause);
  if (sel.group_by) {
    for (const auto& g : sel.group_by->exprs) look(g);
    if (sel.group_by->having) look(*sel.group_by->having);
  }
  for (const auto& w : sel.window_clause) {
    for (const auto& p : w.window.partition_by) look(p);
    for (const auto& o : w.window.order_by) look(o.expr);
  }
  for (const auto& o : order_by) look(o.expr);
  if (limit) {
    look(limit->expr);
    if (limit->offset) look(*limit->offset);
  }
  if (sel.from)
    for (const auto& j : sel.from->joins)
      if (j.constraint)
        if (auto* on = j.constraint->get_if<ast::JoinConstraint::On>()) look(on->expr);
  return has_subquery;
}

// A FROM subquery's rows are read before this query aggregates anything.
[[gnu::noinline]] Result<void> check_from_subquery_aggregates(const TableReferences& refs) {
  for (const auto& jt : refs.joined_tables)
    if (const auto* sub = jt.table.as_subquery())
      for (const SelectPlan* m : sub->plan->select_members())
        if (!m->outer_aggregates.empty())
          return std::unexpected(
              select_parse_error(fmt::format("misuse of aggregate: {}()", m->outer_aggregates.front().name)));
  return {};
}

[[gnu::noinline]] Result<void> plan_window_clause(std::vector<ast::WindowDef>& clause, TableReferences& refs,
                                                  Resolver& resolver, std::vector<Window>& windows) {
  for (auto& wd : clause) {
    Window w = TRY(window_new(select_lower(wd.name.value), wd.window));
    for (auto& p : w.partition_by) TRY(bind_expr(p, &refs, nullptr, resolver, Binding::TableColumnsOnly));
    for (auto& [e, o, n] : w.order_by) TRY(bind_expr(e, &refs, nullptr, resolver, Binding::TableColumnsOnly));
    TRY(window_apply_base(w, wd.window, windows));
    windows.push_back(std::move(w));
  }
  return {};
}

// `t.*`: the visible columns of the one table named so.
[[gnu::noinline]] Result<void> expand_table_star(const ast::ResultColumn::TableStar& ts, SelectPlan& plan,
                                                 bool qualified) {
  auto& refs = plan.table_references;
  std::string name = select_lower(ts.table.value);
  std::vector<size_t> matches;
  for (size_t i = 0; i < refs.joined_tables.size(); ++i)
    if (refs.joined_tables[i].identifier == name) matches.push_back(i);
  if (matches.empty()) return std::unexpected(select_parse_error(fmt::format("{}{}", kNoSuchTable, name)));
  if (matches.size() > 1)
    return std::unexpected(select_parse_error(fmt::format("ambiguous column name: {}.{}", name,
                                                   first_visible_column_name(refs.joined_tables[matches[0]]))));
  auto& t = refs.joined_tables[matches[0]];
  if (const auto* cols = t.table.columns()) {
    for (size_t i = 0; i < cols->size(); ++i) {
      if ((*cols)[i].hidden()) continue;
      plan.result_columns.push_back(expanded_column(t, i, qualified));
      t.mark_column_used(i);
    }
  }
  return {};
}

// `*`: the visible columns of every table, a USING column once.
[[gnu::noinline]] Result<void> expand_star(SelectPlan& plan, bool qualified) {
  auto& refs = plan.table_references;
  std::vector<size_t> order(refs.joined_tables.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = refs.right_join_swapped ? order.size() - 1 - i : i;
  for (size_t ti : order) {
    const auto& t = refs.joined_tables[ti];
    if (t.join_info && (t.join_info->join_type == JoinType::Semi || t.join_info->join_type == JoinType::Anti))
      continue;
    const auto* cols = t.table.columns();
    if (!cols) continue;
    bool shared = false;
    std::vector<const ast::Name*> using_names;
    for (const auto& o : refs.joined_tables) {
      if (&o != &t && o.identifier == t.identifier) shared = true;
      if (o.identifier == t.identifier && o.join_info)
        for (const auto& u : o.join_info->using_) using_names.push_back(&u);
    }
    if (shared) {
      for (const auto& c : *cols) {
        if (c.hidden() || !c.name) continue;
        bool in_using = std::any_of(using_names.begin(), using_names.end(),
                                    [&](const ast::Name* u) { return eq_ignore_ascii_case(u->value, *c.name); });
        if (!in_using)
          return std::unexpected(select_parse_error(fmt::format("ambiguous column name: {}.{}", t.identifier, *c.name)));
      }
    }
    for (size_t i = 0; i < cols->size(); ++i) {
      const auto& c = (*cols)[i];
      if (c.hidden()) continue;
      if (c.name && t.join_info) {
        bool dup = std::any_of(t.join_info->using_.begin(), t.join_info->using_.end(),
                               [&](const ast::Name& u) { return eq_ignore_ascii_case(u.value, *c.name); });
        if (dup) continue;
      }
      plan.result_columns.push_back(expanded_column(t, i, qualified));
      if (c.name) {
        if (auto right = full_join_using_partner(refs, ti, *c.name))
          plan.result_columns.back().expr = Expr{Expr::FunctionCall{
              ast::Name::bare("coalesce"), std::nullopt, {std::move(plan.result_columns.back().expr), std::move(*right)},
              {}, {}, {}}};
      }
    }
  }
  for (auto& t : refs.joined_tables) {
    if (const auto* cols = t.table.columns())
      for (size_t i = 0; i < cols->size(); ++i)
        if (!(*cols)[i].hidden()) t.mark_column_used(i);
  }
  return {};
}

[[gnu::noinline]] Result<void> plan_group_by(ast::GroupBy& group_by, SelectPlan& plan, Resolver& resolver) {
  auto& refs = plan.table_references;
  std::optional<std::vector<Expr>> having;
  if (group_by.having)
    having = TRY(process_having_clause(*group_by.having, refs, plan.result_columns, resolver, plan.aggregates));
  GroupBy gb;
  for (auto& g : group_by.exprs) {
    TRY(replace_column_number_with_copy_of_column_expr(g, plan.result_columns, "GROUP BY"));
    TRY(bind_expr(g, &refs, &plan.result_columns, resolver, Binding::TableColumnsFirst));
    gb.exprs.push_back(std::move(g));
  }
  gb.having = std::move(having);
  if (gb.exprs.empty() && gb.having && plan.aggregates.empty())
    return std::unexpected(select_parse_error("HAVING clause on a non-aggregate query"));
  plan.group_by = std::move(gb);
  return {};
}

// The ORDER BY terms, bound and pruned, and the grouping's sort orders.
[[gnu::noinline]] Result<void> plan_order_by(std::vector<ast::SortedColumn>& order_by, SelectPlan& plan,
                                             Resolver& resolver, std::vector<Window>& windows) {
  auto& refs = plan.table_references;
  bool had_aggregates = !plan.aggregates.empty();
  bool grouped = plan.group_by && !plan.group_by->exprs.empty();
  for (auto& o : order_by) {
    TRY(replace_column_number_with_copy_of_column_expr(o.expr, plan.result_columns, "ORDER BY"));
    TRY(bind_expr(o.expr, &refs, &plan.result_columns, resolver, Binding::ResultColumnsFirst));
    bool agg = TRY(resolve_window_and_aggregate_functions(o.expr, &resolver, plan.aggregates, &windows));
    if (agg && !had_aggregates && !grouped && !refs.joined_tables.empty())
      return std::unexpected(
          select_parse_error(fmt::format("misuse of aggregate: {}()", agg_func_name(plan.aggregates.front().func))));
    plan.order_by.emplace_back(Box<Expr>(std::move(o.expr)), o.order.value_or(SortOrder::Asc), o.nulls);
  }
  // Duplicates, then terms made pointless by the query's shape.
  std::vector<OrderByTerm> kept;
  for (auto& term : plan.order_by) {
    bool dup = std::any_of(kept.begin(), kept.end(),
                           [&](const OrderByTerm& k) { return exprs_are_equivalent(*std::get<0>(k), *std::get<0>(term)); });
    if (!dup) kept.push_back(std::move(term));
  }
  plan.order_by = std::move(kept);
  if (!plan.aggregates.empty() && !grouped && windows.empty()) plan.order_by.clear();
  if (plan.order_by.size() >= 2 && refs.joined_tables.size() == 1) {
    const auto& t = refs.joined_tables[0];
    const Expr& first = *std::get<0>(plan.order_by[0]);
    bool rowid_first = false;
    if (auto* r = first.get_if<Expr::RowId>()) rowid_first = r->table == t.internal_id;
    if (auto* c = first.get_if<Expr::Column>(); c && c->table == t.internal_id) {
      if (auto* bt = t.table.as_btree()) rowid_first = bt->rowid_alias_position() == c->column;
    }
    if (rowid_first) plan.order_by.erase(plan.order_by.begin() + 1, plan.order_by.end());
  }
  if (plan.group_by) {
    // The grouping sort follows an equivalent ORDER BY term where there is one.
    for (const auto& g : plan.group_by->exprs) {
      SortOrder so = SortOrder::Asc;
      std::optional<NullsOrder> no;
      for (const auto& [e, o, n] : plan.order_by)
        if (exprs_are_equivalent(*e, g)) {
          so = o;
          no = n;
          break;
        }
      plan.group_by->sort_order.push_back(so);
      plan.group_by->nulls_order.push_back(no);
    }
  }
  return {};
}

// A VALUES member planned into `plan`. Kept out of line: the plan's move and the temporary's
// destruction would otherwise be laid inside the SELECT path every statement runs.
[[gnu::noinline]] Result<void> fill_values_plan(SelectPlan& plan, ast::OneSelect::Values&& values, Resolver& resolver,
                                                ProgramBuilder& builder, const std::optional<ast::Limit>& limit,
                                                const std::vector<ast::SortedColumn>& order_by,
                                                std::optional<ast::With>&& with,
                                                const std::vector<OuterQueryReference>& outer_refs,
                                                const QueryDestination& destination,
                                                const CompilerConnection& connection) {
  plan = TRY(plan_values(std::move(values), resolver, builder, limit, order_by, std::move(with), outer_refs,
                         destination, connection));
  return {};
}

// Plans one member SELECT into `plan`, a default-constructed plan the caller already holds where
// it is to stay (a plan is large: it is filled in place, not moved there).
Result<void> fill_one_select_plan(SelectPlan& plan, ast::OneSelect&& core, Resolver& resolver,
                                  ProgramBuilder& builder, std::optional<ast::Limit>&& limit,
                                  std::vector<ast::SortedColumn>&& order_by, std::optional<ast::With>&& with,
                                  const std::vector<OuterQueryReference>& outer_refs,
                                  const QueryDestination& destination, const CompilerConnection& connection) {
  if (auto* v = core.get_if<ast::OneSelect::Values>()) [[unlikely]]
    return fill_values_plan(plan, std::move(*v), resolver, builder, limit, order_by, std::move(with), outer_refs,
                            destination, connection);
  auto& sel = *core.get_if<ast::OneSelect::Select>();
  if (sel.columns.empty()) return std::unexpected(select_parse_error("SELECT without columns is not allowed"));
  // A plain loop: std::any_of's unrolled search is a long stretch of code for a list of one or two.
  if (!sel.from)
    for (const auto& c : sel.columns)
      if (c.template is<ast::ResultColumn::Star>()) return std::unexpected(select_parse_error("no tables specified"));

  const bool has_subquery = with && outer_exprs_hold_subquery(sel, order_by, limit);

  plan.query_destination = destination;
  // The plan is a fresh one: its list is empty already when no query encloses this one.
  if (!outer_refs.empty()) plan.table_references.outer_query_refs = outer_refs;
  std::vector<Expr> vtab_predicates;
  TRY(parse_from(std::move(sel.from), resolver, builder, std::move(with), has_subquery, plan.where_clause,
                 vtab_predicates, plan.table_references, connection));
  auto& refs = plan.table_references;
  if (!refs.joined_tables.empty()) TRY(check_from_subquery_aggregates(refs));
  plan.join_order = from_order(refs);
  if (sel.distinctness && *sel.distinctness == ast::Distinctness::Distinct) plan.distinctness = Distinctness::distinct();

  std::vector<Window> windows;
  if (!sel.window_clause.empty()) TRY(plan_window_clause(sel.window_clause, refs, resolver, windows));
  bool qualified = qualified_column_names(connection);

  // The list a spent plan left on this thread serves when it has room (the usual case: growing it
  // is kept off the common path).
  if (plan.result_columns.capacity() == 0) [[likely]]
    plan.result_columns = take_spare_result_set_columns();
  if (plan.result_columns.capacity() < sel.columns.size()) [[unlikely]]
    plan.result_columns.reserve(sel.columns.size());
  for (auto& rc : sel.columns) {
    if (auto* e = rc.get_if<ast::ResultColumn::Expr>()) [[likely]] {
      TRY(bind_expr(e->expr, &refs, nullptr, resolver, Binding::TableColumnsOnly));
      bool agg = TRY(resolve_window_and_aggregate_functions(e->expr, &resolver, plan.aggregates, &windows));
      // Made in the list's own room: no column is moved in.
      ResultSetColumn& out = plan.result_columns.emplace_back(std::move(e->expr), std::nullopt, std::nullopt, agg);
      if (e->alias) {
        if (e->alias->kind == ast::As::Kind::ImplicitColumnName) out.implicit_column_name = std::move(e->alias->name.value);
        else out.alias = std::move(e->alias->name.value);
      }
    } else if (auto* ts = rc.get_if<ast::ResultColumn::TableStar>()) {
      TRY(expand_table_star(*ts, plan, qualified));
    } else {
      TRY(expand_star(plan, qualified));
    }
  }
  if (plan.result_columns.size() > kMaxResultColumns)
    return std::unexpected(select_parse_error("too many columns in result set"));

  // Only a table-valued function in FROM leaves predicates here.
  if (!vtab_predicates.empty())
    TRY(append_vtab_predicates_to_where_clause(vtab_predicates, refs, plan.result_columns, plan.where_clause, resolver));
  TRY(parse_where(std::move(sel.where_clause), refs, &plan.result_columns, plan.where_clause, resolver));

  if (sel.group_by) TRY(plan_group_by(*sel.group_by, plan, resolver));

  if (!refs.outer_query_refs.empty()) TRY(hand_aggregates_to_outer_queries(plan, resolver));
  if (!order_by.empty() || !plan.order_by.empty() || plan.group_by)
    TRY(plan_order_by(order_by, plan, resolver, windows));

  if (!plan.table_references.outer_query_refs.empty()) TRY(check_aggregates_read_own_rows(plan));
  if (limit) {
    auto [l, off] = TRY(parse_limit(std::move(*limit), resolver));
    plan.limit = std::move(l);
    plan.offset = std::move(off);
  }
  // Without windows this plans the subqueries; with them it reshapes the plan first.
  TRY(plan_windows(builder, plan, resolver, connection, std::move(windows)));
  TRY(validate_expr_correct_column_counts(plan));
  return {};
}

}  // namespace

Result<SelectPlan> prepare_one_select_plan(ast::OneSelect core, Resolver& resolver, ProgramBuilder& builder,
                                           std::optional<ast::Limit> limit, std::vector<ast::SortedColumn> order_by,
                                           std::optional<ast::With> with,
                                           const std::vector<OuterQueryReference>& outer_refs,
                                           const QueryDestination& destination, const CompilerConnection& connection) {
  SelectPlan plan;
  TRY(fill_one_select_plan(plan, std::move(core), resolver, builder, std::move(limit), std::move(order_by),
                           std::move(with), outer_refs, destination, connection));
  return plan;
}

Result<Plan> prepare_select_plan(ast::Select&& select, Resolver& resolver, ProgramBuilder& builder,
                                 const std::vector<OuterQueryReference>& outer_refs,
                                 const QueryDestination& destination, const CompilerConnection& connection) {
  DepthGuard guard;
  if (guard.too_deep()) return std::unexpected(select_parse_error("statement too complex"));
  if (select.body.compounds.empty()) {
    // Every member of a SelectPlan has its initializer: made for overwrite, the plan is not
    // zero-filled before they run.
    Plan out{Plan::Select{Box<SelectPlan>(std::make_unique_for_overwrite<SelectPlan>())}};
    TRY(fill_one_select_plan(*out.get_if<Plan::Select>()->plan, std::move(select.body.select), resolver, builder,
                             std::move(select.limit), std::move(select.order_by), std::move(select.with), outer_refs,
                             destination, connection));
    return out;
  }
  // Every member sees the WITH clause; ORDER BY and LIMIT belong to the whole compound.
  std::vector<std::pair<SelectPlan, CompoundOperator>> left;
  std::optional<SelectPlan> last;
  size_t n = select.body.compounds.size() + 1;
  for (size_t i = 0; i < n; ++i) {
    ast::OneSelect core = i == 0 ? std::move(select.body.select) : std::move(select.body.compounds[i - 1].select);
    auto p = TRY(prepare_one_select_plan(std::move(core), resolver, builder, std::nullopt, {}, select.with, outer_refs,
                                         destination, connection));
    if (i + 1 < n) left.emplace_back(std::move(p), select.body.compounds[i].op);
    else last = std::move(p);
  }
  for (const auto& [m, op] : left)
    if (m.result_columns.size() != last->result_columns.size())
      return std::unexpected(select_parse_error(fmt::format(
          "SELECTs to the left and right of {} do not have the same number of result columns", select_compound_word(op))));
  Plan::CompoundSelect c{std::move(left), Box<SelectPlan>(std::move(*last)), std::nullopt, std::nullopt, std::nullopt};
  if (select.limit) {
    auto [l, off] = TRY(parse_limit(std::move(*select.limit), resolver));
    c.limit = std::move(l);
    c.offset = std::move(off);
  }
  if (!select.order_by.empty()) {
    std::vector<std::tuple<size_t, SortOrder, std::optional<NullsOrder>>> order;
    std::vector<const SelectPlan*> members;
    for (const auto& [m, op] : c.left) members.push_back(&m);
    members.push_back(c.right_most.get());
    size_t width = members.front()->result_columns.size();
    for (size_t p = 0; p < select.order_by.size(); ++p) {
      const auto& term = select.order_by[p];
      auto no_match = [&] {
        return std::unexpected(
            select_parse_error(ordinal(p + 1) + " ORDER BY term does not match any column in the result set"));
      };
      std::optional<size_t> idx;
      const Expr* bare = &term.expr;
      while (const auto* cl = bare->get_if<Expr::Collate>()) bare = cl->expr.get();
      if (const auto* u = bare->get_if<Expr::Unary>();
          u && (u->op == ast::UnaryOperator::Positive || u->op == ast::UnaryOperator::Negative))
        bare = u->expr.get();
      if (is_folded_false_and(*bare))
        return std::unexpected(select_parse_error(
            fmt::format("{} ORDER BY term out of range - should be between 1 and {}", ordinal(p + 1), width)));
      if (auto* id = term.expr.get_if<Expr::Id>()) {
        std::string name = select_lower(id->name.value);
        for (auto* m : members) {
          for (size_t i = 0; i < m->result_columns.size() && !idx; ++i)
            if (m->result_columns[i].alias && select_lower(*m->result_columns[i].alias) == name) idx = i;
          for (size_t i = 0; i < m->result_columns.size() && !idx; ++i) {
            auto rn = m->result_columns[i].name(m->table_references);
            if (rn && select_lower(*rn) == name) idx = i;
          }
          if (idx) break;
        }
        if (!idx) return no_match();
      } else if (auto* lit = term.expr.get_if<Expr::Literal>(); lit && lit->kind == ast::Literal::Kind::Numeric) {
        auto v = read_unsigned(lit->text);
        if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return no_match();
        if (*v < 1 || *v > width)
          return std::unexpected(select_parse_error(
              fmt::format("{} ORDER BY term out of range - should be between 1 and {}", *v, width)));
        idx = *v - 1;
      } else if (auto* u = term.expr.get_if<Expr::Unary>();
                 u && u->op == ast::UnaryOperator::Positive && u->expr->is<Expr::Literal>() &&
                 u->expr->get_if<Expr::Literal>()->kind == ast::Literal::Kind::Numeric) {
        auto v = read_unsigned(u->expr->get_if<Expr::Literal>()->text);
        if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return no_match();
        if (*v < 1 || *v > width)
          return std::unexpected(select_parse_error(
              fmt::format("{} ORDER BY term out of range - should be between 1 and {}", *v, width)));
        idx = *v - 1;
      } else {
        return no_match();
      }
      order.emplace_back(*idx, term.order.value_or(SortOrder::Asc), term.nulls);
    }
    c.order_by = std::move(order);
  }
  return Plan{std::move(c)};
}

// ---- the driver ----

namespace {

std::optional<std::string> select_plan_first_virtual_table_name(const SelectPlan& plan) {
  for (const auto& jt : plan.table_references.joined_tables) {
    if (auto* s = jt.table.as_subquery())
      if (auto n = plan_first_virtual_table_name(*s->plan)) return n;
    if (auto* vt = std::get_if<std::shared_ptr<const schema::VirtualTable>>(&jt.table.node); vt && !(*vt)->innocuous)
      return (*vt)->name;
  }
  for (const auto& s : plan.non_from_clause_subqueries)
    if (auto* p = s.plan(); p && p->is<Plan::Select>())
      if (auto n = plan_first_virtual_table_name(*p)) return n;
  return std::nullopt;
}

struct Estimate {
  size_t cursors = 0, insns = 0, labels = 0;
};

Estimate estimate_plan(const Plan& plan, bool as_subquery);

Estimate estimate_select(const SelectPlan& p, size_t fixed_insns, size_t fixed_labels) {
  Estimate e{0, fixed_insns, fixed_labels};
  for (const auto& jt : p.table_references.joined_tables) {
    const auto& op = jt.op;
    if (op.is<Scan>()) {
      e.cursors += 1, e.insns += 10, e.labels += 3;
    } else if (auto* s = op.get_if<Search>()) {
      if (s->is<Search::RowidEq>()) e.cursors += 1;
      else if (auto* k = s->get_if<Search::Seek>()) e.cursors += 1 + (k->index ? 1 : 0);
      else if (auto* in = s->get_if<Search::InSeek>())
        e.cursors += (in->source.is<InSeekSource::Subquery>() ? 1 : 2) + (in->index ? 1 : 0);
      e.insns += 15, e.labels += 3;
    } else if (op.is<IndexMethodQuery>()) {
      e.cursors += 1, e.insns += 15, e.labels += 3;
    } else if (op.is<HashJoinOp>()) {
      e.cursors += 2, e.insns += 20, e.labels += 3;
    } else if (auto* m = op.get_if<MultiIndexScanOp>()) {
      e.cursors += m->branches.size() + 1, e.insns += 15 * m->branches.size() + 10, e.labels += 2 * m->branches.size() + 3;
    }
    if (auto* sub = jt.table.as_subquery()) {
      Estimate s = estimate_plan(*sub->plan, true);
      e.cursors += s.cursors, e.insns += s.insns + 10, e.labels += s.labels + 3;
    }
  }
  bool grouped = p.group_by.has_value();
  if (grouped && !p.group_by->exprs.empty()) e.cursors += 2;
  if (!p.order_by.empty()) e.cursors += 2;
  e.insns += 3 * p.where_clause.size() + (grouped ? 10 : 0) + (p.order_by.empty() ? 0 : 10);
  e.labels += 2 * p.where_clause.size() + (grouped ? 10 : 0) + (p.order_by.empty() ? 0 : 10);
  return e;
}

Estimate estimate_plan(const Plan& plan, bool as_subquery) {
  if (auto* s = plan.get_if<Plan::Select>()) return estimate_select(*s->plan, 20, 3);
  auto* c = plan.get_if<Plan::CompoundSelect>();
  if (!c) return {};
  Estimate total;
  for (const auto& [m, op] : c->left) {
    Estimate e = estimate_select(m, 20, 3);
    total.cursors += e.cursors, total.insns += e.insns, total.labels += e.labels;
  }
  Estimate e = estimate_select(*c->right_most, as_subquery ? 40 : 20, as_subquery ? 13 : 3);
  total.cursors += e.cursors, total.insns += e.insns, total.labels += e.labels;
  return total;
}

}  // namespace

std::optional<std::string> plan_first_virtual_table_name(const Plan& plan) {
  if (auto* s = plan.get_if<Plan::Select>()) return select_plan_first_virtual_table_name(*s->plan);
  if (auto* c = plan.get_if<Plan::CompoundSelect>()) {
    if (auto n = select_plan_first_virtual_table_name(*c->right_most)) return n;
    for (const auto& [m, op] : c->left)
      if (auto n = select_plan_first_virtual_table_name(m)) return n;
  }
  return std::nullopt;
}

size_t count_required_cursors_for_simple_select(const SelectPlan& plan) { return estimate_select(plan, 20, 3).cursors; }
size_t count_required_cursors_for_simple_or_compound_select(const Plan& plan) { return estimate_plan(plan, true).cursors; }
size_t estimate_num_instructions_for_simple_or_compound_select(const Plan& plan) { return estimate_plan(plan, true).insns; }
size_t estimate_num_labels_for_simple_or_compound_select(const Plan& plan) { return estimate_plan(plan, true).labels; }

namespace {

Result<void> stand_in(Plan& plan) {
  for (auto* m : plan.select_members_mut()) {
    auto& refs = m->table_references;
    for (auto& jt : refs.joined_tables) {
      if (jt.join_info && jt.join_info->join_type == JoinType::FullOuter)
        return std::unexpected(select_parse_error("FULL OUTER JOIN is not supported yet"));
      jt.op = jt.table.as_subquery() ? Operation::subquery_scan() : Operation::default_scan();
      if (auto* s = jt.table.subquery_mut()) TRY(stand_in(*s->plan));
    }
    m->join_order = from_order(refs);
    for (auto& t : m->where_clause) t.consumed = false;
    for (auto& nf : m->non_from_clause_subqueries)
      if (auto* p = nf.plan_mut()) TRY(stand_in(*p));
  }
  return {};
}

}  // namespace

Result<void> optimize_plan_stand_in(ProgramBuilder&, Plan& plan, Resolver&) { return stand_in(plan); }

Result<void> optimize_plan_chosen(ProgramBuilder& builder, Plan& plan, Resolver& resolver) {
  if (optimizer_choice.load(std::memory_order_relaxed) == OptimizerChoice::StandIn)
    return optimize_plan_stand_in(builder, plan, resolver);
  return optimizer::optimize_plan(builder, plan, resolver);
}

Result<size_t> emit_select_plan(Plan plan, Resolver& resolver, ProgramBuilder& builder,
                                const CompilerConnection& connection) {
  TRY(optimize_plan_chosen(builder, plan, resolver));
  if (plan.is<Plan::Delete>() || plan.is<Plan::Update>())
    return std::unexpected(select_parse_error("emit_select_plan called with non-SELECT plan"));
  Estimate e = estimate_plan(plan, false);
  builder.extend(e.insns, e.cursors, e.labels);
  size_t n = plan.select_result_columns().size();
  TRY(emit_program(connection, resolver, builder, std::move(plan)));
  return n;
}

Result<TranslateOutcome> translate_select_statement(ast::Stmt&& stmt, Resolver& resolver, ProgramBuilder& builder,
                                                   const CompilerConnection& connection, std::string_view) {
  auto& select = *stmt.get_if<ast::Select>();
  Plan plan = TRY(prepare_select_plan(std::move(select), resolver, builder, {},
                                      QueryDestination{QueryDestination::ResultRows{}}, connection));
  auto reads = [](const SelectPlan& m) {
    return !m.table_references.joined_tables.empty() || !m.table_references.outer_query_refs.empty();
  };
  bool reads_tables = false;
  if (auto* single = plan.get_if<Plan::Select>()) reads_tables = reads(*single->plan);
  else
    for (auto* m : plan.select_members()) reads_tables = reads_tables || reads(*m);
  TRY(emit_select_plan(std::move(plan), resolver, builder, connection));
  return TranslateOutcome{reads_tables};
}

Result<size_t> translate_select(ast::Select&& select, Resolver& resolver, ProgramBuilder& builder,
                                const QueryDestination& destination, const CompilerConnection& connection) {
  Plan plan = TRY(prepare_select_plan(std::move(select), resolver, builder, {}, destination, connection));
  // A trigger body runs whenever its table changes, whoever changes it: it may read only the
  // virtual tables marked harmless.
  if (resolver.trigger_scope)
    if (auto name = plan_first_virtual_table_name(plan))
      return make_error(NerthError::ParseError(fmt::format("unsafe use of virtual table \"{}\"", *name)));
  return emit_select_plan(std::move(plan), resolver, builder, connection);
}

}  // namespace vantu::core::plan
