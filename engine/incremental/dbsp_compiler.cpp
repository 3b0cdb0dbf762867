// The circuit compiler's plan side (dbsp_compiler.hpp).
//
// Departures from a plain translation, each so that a view keeps equal to its SELECT:
//   1. COUNT(column) counts the column's non-NULL values and TOTAL is its own function, as in SQL.
//   2. The projections around a computed filter copy the input columns by position, so that two
//      input columns of one name (a join's t.b and u.b) each keep their own values.
//   3. Every computed part of a filter condition gets its own temporary column.
//   4. UNION is a merge followed by a DISTINCT node: a row that both sides (or one side twice) bring
//      reaches the view once, with weight 1, as every other row does; a view row's weight is then
//      the number of copies the SELECT returns.
#include "engine/incremental/dbsp_compiler.hpp"

#include <fmt/format.h>

#include "engine/incremental/aggregate_operator.hpp"
#include "engine/incremental/aggregate_state.hpp"
#include "engine/incremental/dbsp_compiler_expr.hpp"
#include "engine/incremental/filter_operator.hpp"
#include "engine/incremental/input_operator.hpp"
#include "engine/incremental/join_operator.hpp"
#include "engine/incremental/merge_operator.hpp"
#include "engine/incremental/project_operator.hpp"

namespace vantu::core::incremental {

namespace ast = parser::ast;
using namespace logical;

namespace {

NerthError refuse(std::string msg) { return NerthError::ParseError(std::move(msg)); }

std::optional<std::string_view> qualifier_of(const Column& c) {
  return c.table ? std::optional<std::string_view>(*c.table) : std::nullopt;
}

Result<CompiledExpression> compile_position(size_t i, const LogicalSchema& schema) {
  return compile_ast_expression(ast::Expr{ast::Expr::Register{i}}, schema);
}

// One aggregate call of the plan as the aggregate operator's function over input `schema`.
Result<AggregateFunction> aggregate_function(const LogicalExpr& e, const LogicalSchema& schema) {
  using K = AggregateFunction::Kind;
  const auto* f = e.get_if<LogicalExpr::AggregateFunction>();
  if (!f) return std::unexpected(refuse("Expected aggregate function in aggregate expressions"));
  struct Mapping {
    const char* name;
    K plain;
    K distinct;
    const char* not_column;
  };
  Mapping m;
  const char* generic = "Only column references are supported in aggregate functions for incremental views";
  switch (f->fun) {
    case AggFunc::Count:
    case AggFunc::Count0:
      if (f->args.empty()) {
        if (f->distinct) return std::unexpected(refuse("COUNT(DISTINCT) requires an argument"));
        return AggregateFunction::count();
      }
      m = {f->distinct ? "COUNT(DISTINCT)" : "COUNT", K::CountColumn, K::CountDistinct, generic};
      break;
    case AggFunc::Sum: m = {"SUM", K::Sum, K::SumDistinct, generic}; break;
    case AggFunc::Avg: m = {"AVG", K::Avg, K::AvgDistinct, generic}; break;
    case AggFunc::Total: m = {"TOTAL", K::Total, K::TotalDistinct, generic}; break;
    case AggFunc::Min:
      m = {"MIN", K::Min, K::Min, "Only column references are supported in MIN for incremental views"};
      break;
    case AggFunc::Max:
      m = {"MAX", K::Max, K::Max, "Only column references are supported in MAX for incremental views"};
      break;
    default:
      return std::unexpected(
          refuse(std::string("Unsupported aggregate function in DBSP compiler: ") + agg_func_variant_name(f->fun)));
  }
  if (f->args.empty()) return std::unexpected(refuse(fmt::format("{} requires an argument", m.name)));
  if (f->args.size() > 1)
    return std::unexpected(refuse(fmt::format("{} takes one argument in materialized views", m.name)));
  const auto* c = f->args.front().get_if<Column>();
  if (!c) return std::unexpected(refuse(m.not_column));
  auto found = schema.find_column(c->name, qualifier_of(*c));
  if (!found) return std::unexpected(refuse(fmt::format("{} column '{}' not found in input", m.name, c->name)));
  return AggregateFunction::of(f->distinct ? m.distinct : m.plain, found->first);
}

}  // namespace

DbspExpr DbspCompiler::compile_expr(const LogicalExpr& expr) {
  const LogicalExpr* e = &expr;
  while (const auto* a = e->get_if<LogicalExpr::Alias>()) e = a->expr.get();
  if (const auto* c = e->get_if<Column>()) return DbspExpr::column(c->name);
  if (const auto* l = e->get_if<LogicalExpr::Literal>()) return DbspExpr::literal(l->value);
  if (const auto* b = e->get_if<LogicalExpr::BinaryExpr>())
    return DbspExpr::binary(compile_expr(*b->left), b->op, compile_expr(*b->right));
  return DbspExpr::literal(Value());
}

std::string DbspCompiler::extract_source_identifier(const LogicalPlan& plan) {
  if (const auto* p = plan.get_if<Projection>()) return extract_source_identifier(*p->input);
  if (const auto* f = plan.get_if<Filter>()) return extract_source_identifier(*f->input);
  if (const auto* s = plan.get_if<Sort>()) return extract_source_identifier(*s->input);
  if (const auto* l = plan.get_if<Limit>()) return extract_source_identifier(*l->input);
  if (const auto* w = plan.get_if<WithCTE>()) return extract_source_identifier(*w->body);
  if (const auto* t = plan.get_if<TableScan>()) return t->table_name;
  if (const auto* a = plan.get_if<Aggregate>()) return "agg_" + extract_source_identifier(*a->input);
  if (const auto* j = plan.get_if<Join>())
    return "join_" + extract_source_identifier(*j->left) + "_" + extract_source_identifier(*j->right);
  if (const auto* u = plan.get_if<Union>()) {
    if (u->inputs.empty()) return "union_empty";
    std::string out = "union";
    for (const auto& in : u->inputs) out += "_" + extract_source_identifier(*in);
    return out;
  }
  if (const auto* d = plan.get_if<Distinct>()) return "distinct_" + extract_source_identifier(*d->input);
  if (plan.is<EmptyRelation>()) return "empty";
  if (plan.is<Values>()) return "values";
  return "cte_" + plan.get_if<CTERef>()->name;
}

Result<int64_t> DbspCompiler::compile_plan(const LogicalPlan& plan) {
  if (const auto* t = plan.get_if<TableScan>()) {
    return circuit_->add_node(DbspOperator{DbspOperator::Input{t->table_name, t->schema}}, {},
                              std::make_unique<InputOperator>(t->table_name));
  }
  if (const auto* p = plan.get_if<Projection>()) {
    const int64_t input = TRY(compile_plan(*p->input));
    const LogicalSchema& in = *p->input->schema();
    std::vector<DbspExpr> exprs;
    std::vector<CompiledExpression> compiled;
    std::vector<std::optional<std::string>> aliases;
    for (const auto& e : p->exprs) exprs.push_back(compile_expr(e));
    const auto affinities = plan_column_affinities(*p->input);
    for (const auto& e : p->exprs) {
      auto [c, alias] = TRY(compile_expression(e, in, affinities));
      compiled.push_back(std::move(c));
      aliases.push_back(std::move(alias));
    }
    auto op = TRY(ProjectOperator::from_compiled(std::move(compiled), std::move(aliases), in.column_names(),
                                                 p->schema->column_names()));
    return circuit_->add_node(DbspOperator{DbspOperator::Projection{std::move(exprs), p->schema}}, {input},
                              std::make_unique<ProjectOperator>(std::move(op)));
  }
  if (const auto* f = plan.get_if<Filter>()) return compile_filter(*f->input, f->predicate);
  if (const auto* a = plan.get_if<Aggregate>()) return compile_aggregate(*a);
  if (const auto* d = plan.get_if<Distinct>()) {
    const int64_t input = TRY(compile_plan(*d->input));
    const SchemaRef& schema = d->input->schema();
    std::vector<size_t> positions;
    for (size_t i = 0; i < schema->columns.size(); i++) positions.push_back(i);
    auto op = TRY(AggregateOperator::create(circuit_->next_id(), std::move(positions), {}, schema->column_names()));
    return circuit_->add_node(DbspOperator{DbspOperator::Distinct{schema}}, {input}, std::move(op));
  }
  if (const auto* j = plan.get_if<Join>()) return compile_join(*j);
  if (const auto* u = plan.get_if<Union>()) return compile_union(*u);
  return std::unexpected(
      refuse(fmt::format("Unsupported operator in DBSP compiler: only Filter, Projection, Join, Aggregate, and Union "
                         "are supported, got: \"{}\"",
                         plan.variant_name())));
}

Result<int64_t> DbspCompiler::compile_filter(const LogicalPlan& input_plan, const LogicalExpr& predicate) {
  const int64_t input = TRY(compile_plan(input_plan));
  const SchemaRef& s = input_plan.schema();
  std::vector<std::optional<Affinity>> affinities = plan_column_affinities(input_plan);

  FilterRewrite rw;
  if (predicate_needs_projection(predicate)) rw = replace_complex_with_temp(predicate);
  if (rw.computed.empty()) {
    FilterPredicate fp = TRY(compile_filter_predicate(predicate, *s, affinities));
    return circuit_->add_node(DbspOperator{DbspOperator::Filter{compile_expr(predicate)}}, {input},
                              std::make_unique<FilterOperator>(std::move(fp)));
  }

  // The input columns (by position) followed by one column per computed part.
  std::vector<ColumnInfo> cols = s->columns;
  std::vector<DbspExpr> column_forms;
  std::vector<CompiledExpression> compiled;
  std::vector<std::optional<std::string>> aliases;
  for (size_t i = 0; i < s->columns.size(); i++) {
    column_forms.push_back(DbspExpr::column(s->columns[i].name));
    compiled.push_back(TRY(compile_position(i, *s)));
    aliases.emplace_back();
  }
  const std::vector<std::optional<Affinity>> base_affinities = affinities;
  for (size_t k = 0; k < rw.computed.size(); k++) {
    ast::Expr part = TRY(logical_to_ast_expr_with_schema(rw.computed[k], *s, base_affinities));
    if (rw.as_truth_value[k]) {
      ast::Expr::Case truth;
      truth.when_then_pairs.emplace_back(std::move(part), ast::Expr::literal(ast::Literal::numeric("1")));
      truth.else_expr = ast::Box<ast::Expr>(ast::Expr::literal(ast::Literal::numeric("0")));
      part = ast::Expr{std::move(truth)};
    }
    compiled.push_back(TRY(compile_ast_expression(part, *s)));
    const std::string name = temp_filter_column_name(k);
    aliases.emplace_back(name);
    cols.push_back(ColumnInfo{name, Type::Integer, std::nullopt, std::nullopt, std::nullopt});
    // A computed CAST compares with its type's affinity, as SQL compares it.
    affinities.push_back(rw.as_truth_value[k] ? std::nullopt
                                              : expression_affinity(rw.computed[k], *s, base_affinities));
  }
  SchemaRef s2 = make_schema(std::move(cols));
  auto widen = TRY(ProjectOperator::from_compiled(std::move(compiled), std::move(aliases), s->column_names(),
                                                  s2->column_names()));
  const int64_t widened = circuit_->add_node(DbspOperator{DbspOperator::Projection{column_forms, s2}}, {input},
                                             std::make_unique<ProjectOperator>(std::move(widen)));

  FilterPredicate fp = TRY(compile_filter_predicate(rw.predicate, *s2, affinities));
  const int64_t filtered = circuit_->add_node(DbspOperator{DbspOperator::Filter{compile_expr(rw.predicate)}},
                                              {widened}, std::make_unique<FilterOperator>(std::move(fp)));

  std::vector<CompiledExpression> back;
  for (size_t i = 0; i < s->columns.size(); i++) back.push_back(TRY(compile_position(i, *s2)));
  auto narrow = TRY(ProjectOperator::from_compiled(std::move(back), std::vector<std::optional<std::string>>(s->columns.size()),
                                                   s2->column_names(), s->column_names()));
  return circuit_->add_node(DbspOperator{DbspOperator::Projection{std::move(column_forms), s}}, {filtered},
                            std::make_unique<ProjectOperator>(std::move(narrow)));
}

Result<int64_t> DbspCompiler::compile_aggregate(const Aggregate& agg) {
  const int64_t input = TRY(compile_plan(*agg.input));
  const LogicalSchema& s = *agg.input->schema();
  std::vector<size_t> group_by;
  std::vector<DbspExpr> group_exprs;
  for (const auto& key : agg.group_expr) {
    const auto* c = key.get_if<Column>();
    if (!c) return std::unexpected(refuse("Only column references are supported in GROUP BY for incremental views"));
    auto found = s.find_column(c->name, qualifier_of(*c));
    if (!found) return std::unexpected(refuse("GROUP BY column '" + c->name + "' not found in input"));
    group_by.push_back(found->first);
    group_exprs.push_back(DbspExpr::column(c->name));
  }
  auto functions = std::make_shared<std::vector<AggregateFunction>>();
  for (const auto& e : agg.aggr_expr) functions->push_back(TRY(aggregate_function(e, s)));
  auto op = TRY(AggregateOperator::create(circuit_->next_id(), std::move(group_by), *functions, s.column_names()));
  return circuit_->add_node(DbspOperator{DbspOperator::Aggregate{std::move(group_exprs), std::move(functions), agg.schema}},
                            {input}, std::move(op));
}

Result<int64_t> DbspCompiler::compile_join(const Join& join) {
  const int64_t left = TRY(compile_plan(*join.left));
  const int64_t right = TRY(compile_plan(*join.right));
  if (join.filter)
    return std::unexpected(refuse(
        "Non-equijoin conditions are not supported in materialized views. Only equality joins (=) are allowed."));
  if (join.on.empty())
    return std::unexpected(refuse("Joins in materialized views must have at least one equality condition."));
  const LogicalSchema& l = *join.left->schema();
  const LogicalSchema& r = *join.right->schema();
  const auto left_aff = plan_column_affinities(*join.left);
  const auto right_aff = plan_column_affinities(*join.right);
  std::vector<size_t> left_keys, right_keys;
  std::vector<Affinity> key_affinities;
  std::vector<std::pair<DbspExpr, DbspExpr>> on_exprs;
  for (const auto& [a, b] : join.on) {
    const auto* ca = a.get_if<Column>();
    const auto* cb = b.get_if<Column>();
    if (!ca || !cb)
      return std::unexpected(refuse("Only simple column references are supported in join conditions for incremental views"));
    auto a_left = l.find_column(ca->name, qualifier_of(*ca)), a_right = r.find_column(ca->name, qualifier_of(*ca));
    auto b_left = l.find_column(cb->name, qualifier_of(*cb)), b_right = r.find_column(cb->name, qualifier_of(*cb));
    if (a_left && b_right) {
      left_keys.push_back(a_left->first);
      right_keys.push_back(b_right->first);
      on_exprs.emplace_back(DbspExpr::column(ca->name), DbspExpr::column(cb->name));
    } else if (a_right && b_left) {
      left_keys.push_back(b_left->first);
      right_keys.push_back(a_right->first);
      on_exprs.emplace_back(DbspExpr::column(cb->name), DbspExpr::column(ca->name));
    } else if (!a_left && !a_right) {
      return std::unexpected(refuse("Join condition column '" + ca->name + "' not found in either input"));
    } else if (!b_left && !b_right) {
      return std::unexpected(refuse("Join condition column '" + cb->name + "' not found in either input"));
    } else {
      return std::unexpected(refuse("Join condition columns '" + ca->name + "' and '" + cb->name +
                                    "' must come from different input tables"));
    }
  }
  for (size_t k = 0; k < left_keys.size(); k++)
    key_affinities.push_back(comparison_affinity(left_aff[left_keys[k]], right_aff[right_keys[k]]));
  auto op = TRY(JoinOperator::create(circuit_->next_id(), static_cast<incremental::JoinType>(join.join_type),
                                     std::move(left_keys), std::move(right_keys), l.column_names(), r.column_names(),
                                     std::move(key_affinities)));
  return circuit_->add_node(DbspOperator{DbspOperator::Join{join.join_type, std::move(on_exprs), join.schema}},
                            {left, right}, std::move(op));
}

Result<int64_t> DbspCompiler::compile_union(const Union& u) {
  if (u.inputs.size() != 2)
    return std::unexpected(refuse(fmt::format("UNION requires exactly 2 inputs, got {}", u.inputs.size())));
  std::string left_source = extract_source_identifier(*u.inputs[0]);
  std::string right_source = extract_source_identifier(*u.inputs[1]);
  const int64_t left = TRY(compile_plan(*u.inputs[0]));
  const int64_t right = TRY(compile_plan(*u.inputs[1]));
  UnionMode mode = UnionMode::distinct();
  if (u.all) mode = UnionMode::all(std::move(left_source), std::move(right_source));
  const int64_t merged = circuit_->add_node(DbspOperator{DbspOperator::Merge{u.schema}}, {left, right},
                                            std::make_unique<MergeOperator>(circuit_->next_id(), std::move(mode)));
  if (u.all) return merged;
  // UNION keeps one copy of each row, however many copies the two sides bring together.
  std::vector<size_t> positions;
  for (size_t i = 0; i < u.schema->columns.size(); i++) positions.push_back(i);
  auto op = TRY(AggregateOperator::create(circuit_->next_id(), std::move(positions), {}, u.schema->column_names()));
  return circuit_->add_node(DbspOperator{DbspOperator::Distinct{u.schema}}, {merged}, std::move(op));
}

namespace {

// The plan with every CTE reference replaced by the CTE's own plan (its WITH clauses gone): each
// reference becomes its own part of the circuit, reading the base tables' changes like any other.
// A CTE's plan sees the CTEs of its own WITH clause and of the enclosing ones, never those of a
// WITH nested where it is referenced.
using CteScope = std::vector<const std::map<std::string, PlanRef>*>;

Result<PlanRef> inline_ctes(const PlanRef& plan, const CteScope& scope, int depth) {
  if (depth > 64) return std::unexpected(refuse("statement too complex"));
  auto in = [&](const PlanRef& p) { return inline_ctes(p, scope, depth + 1); };
  if (const auto* r = plan->get_if<CTERef>()) {
    for (size_t k = scope.size(); k-- > 0;) {
      auto it = scope[k]->find(r->name);
      if (it == scope[k]->end()) continue;
      const CteScope outer(scope.begin(), scope.begin() + ptrdiff_t(k + 1));
      return inline_ctes(it->second, outer, depth + 1);
    }
    return std::unexpected(refuse("Table '" + r->name + "' not found"));
  }
  if (const auto* w = plan->get_if<WithCTE>()) {
    CteScope inner = scope;
    inner.push_back(&w->ctes);
    return inline_ctes(w->body, inner, depth + 1);
  }
  if (const auto* p = plan->get_if<Projection>()) return make_plan(Projection{TRY(in(p->input)), p->exprs, p->schema});
  if (const auto* f = plan->get_if<Filter>()) return make_plan(Filter{TRY(in(f->input)), f->predicate});
  if (const auto* a = plan->get_if<Aggregate>())
    return make_plan(Aggregate{TRY(in(a->input)), a->group_expr, a->aggr_expr, a->schema});
  if (const auto* j = plan->get_if<Join>())
    return make_plan(Join{TRY(in(j->left)), TRY(in(j->right)), j->join_type, j->on, j->filter, j->schema});
  if (const auto* o = plan->get_if<Sort>()) return make_plan(Sort{TRY(in(o->input)), o->exprs});
  if (const auto* l = plan->get_if<Limit>()) return make_plan(Limit{TRY(in(l->input)), l->skip, l->fetch});
  if (const auto* u = plan->get_if<Union>()) {
    std::vector<PlanRef> inputs;
    for (const auto& i : u->inputs) inputs.push_back(TRY(in(i)));
    return make_plan(Union{std::move(inputs), u->all, u->schema});
  }
  if (const auto* d = plan->get_if<Distinct>()) return make_plan(Distinct{TRY(in(d->input))});
  return plan;
}

}  // namespace

Result<std::unique_ptr<DbspCircuit>> compile_view_circuit(const PlanRef& given, int64_t main_data_root,
                                                          int64_t internal_state_root,
                                                          int64_t internal_state_index_root) {
  DbspCompiler compiler(main_data_root, internal_state_root, internal_state_index_root);
  const PlanRef plan = TRY(inline_ctes(given, {}, 0));
  const int64_t root = TRY(compiler.compile_plan(*plan));
  compiler.circuit().set_root(root);
  compiler.circuit().set_output_schema(plan->schema());
  return compiler.take_circuit();
}

}  // namespace vantu::core::incremental
