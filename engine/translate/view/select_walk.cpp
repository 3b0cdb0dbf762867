// The SELECT expression walks and the view checks built on them (see select_walk.hpp).
#include "engine/translate/view/select_walk.hpp"

#include <fmt/format.h>

#include "engine/schema/index.hpp"
#include "engine/translate/plan/aggregate.hpp"
#include "engine/translate/plan/select.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/util/ascii.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::view {

namespace ast = parser::ast;

namespace {

NerthError too_complex() { return NerthError::ParseError("statement too complex"); }

// Counts the SELECTs the walks on this thread are inside; bounded like the planner's nesting.
class WalkDepth {
 public:
  WalkDepth() { ++depth(); }
  ~WalkDepth() { --depth(); }
  WalkDepth(const WalkDepth&) = delete;
  WalkDepth& operator=(const WalkDepth&) = delete;
  bool too_deep() const { return depth() > plan::kMaxPlanningDepth; }

 private:
  static size_t& depth() {
    thread_local size_t d = 0;
    return d;
  }
};

Result<void> walk_exprs(const std::vector<ast::Expr>& list, const ExprVisitor& visit) {
  for (const auto& e : list) TRY(walk_expr_with_subqueries(e, visit));
  return {};
}

Result<void> walk_sorted(const std::vector<ast::SortedColumn>& list, const ExprVisitor& visit) {
  for (const auto& s : list) TRY(walk_expr_with_subqueries(s.expr, visit));
  return {};
}

Result<void> walk_bound(const ast::FrameBound& b, const ExprVisitor& visit) {
  if (const auto* p = b.get_if<ast::FrameBound::Preceding>()) return walk_expr_with_subqueries(p->expr, visit);
  if (const auto* f = b.get_if<ast::FrameBound::Following>()) return walk_expr_with_subqueries(f->expr, visit);
  return {};
}

}  // namespace

Result<void> walk_select_expressions_inner(const ast::Select& select, const ExprVisitor& visit) {
  WalkDepth depth;
  if (depth.too_deep()) return make_error(too_complex());
  if (select.with)
    for (const auto& cte : select.with->ctes) TRY(walk_select_expressions_inner(cte.select, visit));
  TRY(walk_one_select_expressions(select.body.select, visit));
  for (const auto& c : select.body.compounds) TRY(walk_one_select_expressions(c.select, visit));
  TRY(walk_sorted(select.order_by, visit));
  if (select.limit) {
    TRY(walk_expr_with_subqueries(select.limit->expr, visit));
    if (select.limit->offset) TRY(walk_expr_with_subqueries(*select.limit->offset, visit));
  }
  return {};
}

Result<void> walk_one_select_expressions(const ast::OneSelect& core, const ExprVisitor& visit) {
  if (const auto* values = core.get_if<ast::OneSelect::Values>()) {
    for (const auto& row : values->rows) TRY(walk_exprs(row, visit));
    return {};
  }
  const auto& s = *core.get_if<ast::OneSelect::Select>();
  for (const auto& c : s.columns)
    if (const auto* e = c.get_if<ast::ResultColumn::Expr>()) TRY(walk_expr_with_subqueries(e->expr, visit));
  if (s.from) TRY(walk_from_clause_expressions(*s.from, visit));
  if (s.where_clause) TRY(walk_expr_with_subqueries(*s.where_clause, visit));
  if (s.group_by) {
    TRY(walk_exprs(s.group_by->exprs, visit));
    if (s.group_by->having) TRY(walk_expr_with_subqueries(*s.group_by->having, visit));
  }
  for (const auto& def : s.window_clause) {
    TRY(walk_exprs(def.window.partition_by, visit));
    TRY(walk_sorted(def.window.order_by, visit));
    if (def.window.frame_clause) {
      TRY(walk_bound(def.window.frame_clause->start, visit));
      if (def.window.frame_clause->end) TRY(walk_bound(*def.window.frame_clause->end, visit));
    }
  }
  return {};
}

Result<void> walk_from_clause_expressions(const ast::FromClause& from, const ExprVisitor& visit) {
  TRY(walk_select_table_expressions(from.select, visit));
  for (const auto& j : from.joins) {
    TRY(walk_select_table_expressions(j.table, visit));
    if (j.constraint)
      if (const auto* on = j.constraint->get_if<ast::JoinConstraint::On>()) TRY(walk_expr_with_subqueries(on->expr, visit));
  }
  return {};
}

Result<void> walk_select_table_expressions(const ast::SelectTable& item, const ExprVisitor& visit) {
  if (const auto* call = item.get_if<ast::SelectTable::TableCall>()) return walk_exprs(call->args, visit);
  if (const auto* sub = item.get_if<ast::SelectTable::Select>()) return walk_select_expressions_inner(*sub->select, visit);
  if (const auto* nested = item.get_if<ast::SelectTable::Sub>()) {
    WalkDepth depth;
    if (depth.too_deep()) return make_error(too_complex());
    return walk_from_clause_expressions(*nested->from, visit);
  }
  return {};
}

Result<void> walk_expr_with_subqueries(const ast::Expr& expr, const ExprVisitor& visit) {
  TRY(walk_expr(expr, [&](const ast::Expr& node) -> Result<WalkControl> {
    const WalkControl answer = TRY(visit(node));
    if (answer != WalkControl::Continue) return answer;
    if (const auto* x = node.get_if<ast::Expr::Exists>()) TRY(walk_select_expressions_inner(*x->select, visit));
    else if (const auto* s = node.get_if<ast::Expr::Subquery>()) TRY(walk_select_expressions_inner(*s->select, visit));
    else if (const auto* i = node.get_if<ast::Expr::InSelect>()) TRY(walk_select_expressions_inner(*i->rhs, visit));
    return answer;
  }));
  return {};
}

Result<void> validate_select_for_unsupported_features(const ast::Select& select) {
  return walk_select_expressions_inner(select, [](const ast::Expr& e) -> Result<WalkControl> {
    if (const auto* f = e.get_if<ast::Expr::FunctionCall>(); f && !f->order_by.empty())
      return make_error(NerthError::ParseError("ORDER BY clause is not supported yet in aggregate functions"));
    return WalkControl::Continue;
  });
}

namespace {

struct SelectWalkCrossDbCheck {
  const std::optional<ast::Name>& view_schema;

  Result<void> name(const ast::QualifiedName& q) const {
    if (!q.db_name) return {};
    const std::string_view allowed = view_schema ? std::string_view(view_schema->value) : std::string_view("main");
    if (eq_ignore_ascii_case(q.db_name->value, allowed)) return {};
    return make_error(NerthError::ParseError(
        fmt::format("view cannot reference table in attached database: {}", parser::render::to_sql(q))));
  }

  Result<void> item(const ast::SelectTable& t) const {
    if (const auto* named = t.get_if<ast::SelectTable::Table>()) return name(named->name);
    if (const auto* call = t.get_if<ast::SelectTable::TableCall>()) return name(call->name);
    if (const auto* sub = t.get_if<ast::SelectTable::Select>()) return select(*sub->select);
    if (const auto* nested = t.get_if<ast::SelectTable::Sub>()) {
      WalkDepth depth;
      if (depth.too_deep()) return make_error(too_complex());
      return from(*nested->from);
    }
    return {};
  }

  Result<void> from(const ast::FromClause& f) const {
    TRY(item(f.select));
    for (const auto& j : f.joins) TRY(item(j.table));
    return {};
  }

  Result<void> core(const ast::OneSelect& c) const {
    const auto* s = c.get_if<ast::OneSelect::Select>();
    if (s && s->from) TRY(from(*s->from));
    return {};
  }

  // The FROM items of the statement, through its CTEs, compound members and FROM subqueries.
  Result<void> select(const ast::Select& sel) const {
    WalkDepth depth;
    if (depth.too_deep()) return make_error(too_complex());
    if (sel.with)
      for (const auto& cte : sel.with->ctes) TRY(select(cte.select));
    TRY(core(sel.body.select));
    for (const auto& c : sel.body.compounds) TRY(core(c.select));
    return {};
  }
};

}  // namespace

Result<void> validate_select_for_views(const ast::Select& select, const std::optional<ast::Name>& view_schema) {
  TRY(validate_select_for_unsupported_features(select));
  const SelectWalkCrossDbCheck check{view_schema};
  TRY(check.select(select));
  return walk_select_expressions_inner(select, [&](const ast::Expr& e) -> Result<WalkControl> {
    if (const auto* x = e.get_if<ast::Expr::Exists>()) TRY(check.select(*x->select));
    else if (const auto* s = e.get_if<ast::Expr::Subquery>()) TRY(check.select(*s->select));
    else if (const auto* i = e.get_if<ast::Expr::InSelect>()) TRY(check.select(*i->rhs));
    return WalkControl::Continue;
  });
}

Result<bool> expr_contains_nondeterministic_scalar_function(const ast::Expr& expr, const Resolver&) {
  bool found = false;
  TRY(walk_expr_with_subqueries(expr, [&](const ast::Expr& e) -> Result<WalkControl> {
    if (found) return WalkControl::SkipChildren;
    std::string_view name;
    size_t argc = 0;
    if (const auto* f = e.get_if<ast::Expr::FunctionCall>()) name = f->name.value, argc = f->args.size();
    else if (const auto* f = e.get_if<ast::Expr::FunctionCallStar>()) name = f->name.value;
    else return WalkControl::Continue;
    const auto resolved = TRY(plan::resolve_function(name, argc));
    if (resolved && resolved->kind != plan::ResolvedFunc::Kind::Scalar) return WalkControl::Continue;
    const schema::SchemaFunctionInfo info = schema::schema_function_info(name, argc);
    if (info.known && !info.aggregate && !info.window_only && (!info.deterministic || info.datetime)) {
      found = true;
      return WalkControl::SkipChildren;
    }
    return WalkControl::Continue;
  }));
  return found;
}

}  // namespace vantu::core::view
