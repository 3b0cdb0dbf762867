#include "engine/translate/plan/display.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "engine/translate/plan/checks.hpp"
#include "engine/translate/plan/test_util.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::plan {
namespace {

using parser::ast::TableInternalId;
using testing::make_table;
using testing::parse_expr;

JoinedTable joined(BTreeTableRef t, size_t id, std::string ident = "") {
  JoinedTable jt;
  jt.table = Table::btree(t);
  jt.identifier = ident.empty() ? t->name : ident;
  jt.internal_id = TableInternalId{id};
  return jt;
}

std::shared_ptr<const schema::Index> index_on(std::string_view sql, const schema::BTreeTable& t) {
  return std::make_shared<const schema::Index>(*schema::Index::from_sql(sql, 9, t));
}

SeekKey key(bool expr, SeekOp op) {
  SeekKey k;
  if (expr) k.last_component.node = SeekKeyComponent::Expr{parse_expr("1")};
  k.op = op;
  return k;
}

TEST(PlanText, EqpDetails) {
  auto t = make_table("CREATE TABLE t(a, b, c)");
  auto i = index_on("CREATE INDEX i ON t(a, b)", *t);
  auto i2 = index_on("CREATE INDEX i2 ON t(c)", *t);
  SeekDef range;
  range.prefix.resize(1);
  range.start = key(true, SeekOp::GT());
  range.end = key(true, SeekOp::GT());
  SeekDef eq_only;
  eq_only.prefix.resize(1);
  SeekDef lower;
  lower.prefix.resize(1);
  lower.start = key(true, SeekOp::GT());

  struct Case { std::string ident; Operation op; std::vector<size_t> used; std::string detail; } cases[] = {
      {"x", Operation::default_scan(), {}, "SCAN t AS x"},
      {"", Operation::default_scan(), {}, "SCAN t"},
      {"", Operation{Scan{Scan::BTreeTable{IterationDirection::Forwards, i}}}, {0, 1}, "SCAN t USING COVERING INDEX i"},
      {"", Operation{Scan{Scan::BTreeTable{IterationDirection::Forwards, i}}}, {0, 2}, "SCAN t USING INDEX i"},
      {"", Operation{Search{Search::RowidEq{parse_expr("5")}}}, {}, "SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"},
      {"", Operation{Search{Search::Seek{nullptr, lower}}}, {}, "SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"},
      {"", Operation{Search{Search::Seek{i, lower}}}, {}, "SEARCH t USING INDEX i (a=? AND b>?)"},
      {"", Operation{Search{Search::Seek{i, eq_only}}}, {}, "SEARCH t USING INDEX i (a=?)"},
      {"", Operation{Search{Search::Seek{i, range}}}, {}, "SEARCH t USING INDEX i (a=? AND b>? AND b<=?)"},
      {"", Operation{Search{Search::InSeek{i, InSeekSource{InSeekSource::LiteralList{}}}}}, {}, "SEARCH t USING INDEX i (a=?)"},
      {"", Operation{HashJoinOp{}}, {}, "HASH JOIN t"},
  };
  for (auto& c : cases) {
    JoinedTable jt = joined(t, 1, c.ident);
    jt.op = c.op;
    for (size_t u : c.used) jt.mark_column_used(u);
    EXPECT_EQ(format_eqp_detail(jt), c.detail);
  }
  MultiIndexScanOp m;
  m.branches.push_back(MultiIndexBranch{i, MultiIndexBranchAccess{MultiIndexBranchAccess::Seek{}}, 1, std::nullopt});
  m.branches.push_back(MultiIndexBranch{i2, MultiIndexBranchAccess{MultiIndexBranchAccess::Seek{}}, 1, std::nullopt});
  m.set_op.node = SetOperation::Union{};
  JoinedTable jt = joined(t, 1);
  jt.op = Operation{m};
  EXPECT_EQ(format_eqp_detail(jt), "MULTI-INDEX OR t (i, i2)");
  m.branches[1].index = nullptr;
  jt.op = Operation{m};
  EXPECT_EQ(format_eqp_detail(jt), "MULTI-INDEX OR t (i, PRIMARY KEY)");
}

TEST(PlanText, SelectAndCompoundTexts) {
  auto t1 = make_table("CREATE TABLE t1(a)");
  auto t2 = make_table("CREATE TABLE t2(b)");
  auto t3 = make_table("CREATE TABLE t3(c)");
  SelectPlan p;
  p.table_references.add_joined_table(joined(t1, 1));
  JoinedTable inner = joined(t2, 2);
  inner.op = Operation{Search{Search::RowidEq{parse_expr("1")}}};
  p.table_references.add_joined_table(inner);
  p.join_order = {{TableInternalId{1}, 0, false}, {TableInternalId{2}, 1, true}};
  EXPECT_EQ(select_plan_text(p), "QUERY PLAN\n|--SCAN t1\n   `--SEARCH t2 USING INTEGER PRIMARY KEY (rowid=?) LEFT-JOIN\n");
  p.table_references.add_joined_table(joined(t3, 3));
  p.join_order.push_back({TableInternalId{3}, 2, false});
  p.join_order[1].is_outer = false;
  p.distinctness = Distinctness::distinct();
  EXPECT_EQ(select_plan_text(p),
            "QUERY PLAN\n|--SCAN t1\n   |--SEARCH t2 USING INTEGER PRIMARY KEY (rowid=?)\n   |  `--SCAN t3\n"
            "USE HASH TABLE FOR DISTINCT\n");

  SelectPlan one;
  one.table_references.add_joined_table(joined(t1, 4));
  one.join_order = {{TableInternalId{4}, 0, false}};
  Plan compound{Plan::CompoundSelect{{{one, CompoundOperator::UnionAll}}, Box<SelectPlan>(one),
                                     Box<Expr>(parse_expr("10")), Box<Expr>(parse_expr("5")),
                                     std::vector<std::tuple<size_t, SortOrder, std::optional<NullsOrder>>>{
                                         {1, SortOrder::Desc, NullsOrder::Last}, {0, SortOrder::Asc, std::nullopt}}}};
  EXPECT_EQ(plan_text(compound),
            "QUERY PLAN\n`--SCAN t1\nUNION ALL\nQUERY PLAN\n`--SCAN t1\nLIMIT: 10\nOFFSET: 5\nORDER BY:\n"
            "  - 1 DESC NULLS LAST\n  - 0 ASC\n");

  // Names for rendering bound expressions, with the fallback for unknown tables.
  PlanContext ctx({&p.table_references});
  Expr e = Expr::binary(Expr{Expr::Column{std::nullopt, TableInternalId{2}, 0, false}}, parser::ast::Operator::Add,
                        Expr{Expr::Column{std::nullopt, TableInternalId{42}, 3, false}});
  EXPECT_EQ(parser::render::to_sql(e, ctx), "t2.b + t42.c3");
}

TEST(SelectCoreChecks, SubquerySearchAndAliasedAggregates) {
  struct Case { const char* expr; bool has; } cases[] = {
      {"a IN (SELECT b FROM u)", true},  {"EXISTS (SELECT 1)", true},
      {"(SELECT 1) + 1", true},          {"count(*) FILTER (WHERE a IN (SELECT 1))", true},
      {"sum(a) OVER (ORDER BY (SELECT 1))", true}, {"a IN (1, 2)", false},
      {"f(a, b) OVER w", false},
  };
  for (const auto& c : cases) EXPECT_EQ(expr_contains_subquery(parse_expr(c.expr)), c.has) << c.expr;

  std::vector<ResultSetColumn> cols{{parse_expr("sum(x)"), "s", std::nullopt, true},
                                    {parse_expr("y"), "y", std::nullopt, false}};
  auto bad = check_aliased_aggregate_misuse(parse_expr("max(S) > 1"), cols);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Parse error: misuse of aliased aggregate s");
  EXPECT_TRUE(check_aliased_aggregate_misuse(parse_expr("s > 1"), cols).has_value());
  EXPECT_TRUE(check_aliased_aggregate_misuse(parse_expr("max(y) > 1"), cols).has_value());
}

TEST(SelectCoreChecks, GroupByOuterReferencesAndValueCounts) {
  auto t = make_table("CREATE TABLE t(x, y)");
  SelectPlan inner;
  inner.table_references.add_outer_query_reference(
      OuterQueryReference{"t", TableInternalId{1}, Table::btree(t), {}, {}, std::nullopt, {}, std::nullopt, false, false, 0});
  inner.group_by = GroupBy{};
  inner.group_by->exprs.push_back(Expr{Expr::Column{std::nullopt, TableInternalId{1}, 0, false}});
  auto r = validate_group_by_outer_scope_refs(inner);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Parse error: no such column: t.x");
  inner.group_by->exprs[0] = Expr{Expr::RowId{std::nullopt, TableInternalId{1}}};
  EXPECT_EQ(validate_group_by_outer_scope_refs(inner).error().to_string(), "Parse error: no such column: t.rowid");
  inner.group_by->exprs[0] = parse_expr("1");
  EXPECT_TRUE(validate_group_by_outer_scope_refs(inner).has_value());

  // A GROUP BY subquery reading the grouping query's outer table.
  SelectPlan sub;
  sub.table_references.add_outer_query_reference(
      OuterQueryReference{"t", TableInternalId{1}, Table::btree(t), {}, {}, std::nullopt, {}, std::nullopt, false, false, 0});
  (void)sub.table_references.outer_query_refs[0].col_used_mask.set(1);
  NonFromClauseSubquery nf;
  nf.internal_id = TableInternalId{9};
  nf.state.node = SubqueryState::Unevaluated{Box<Plan>(Plan::select(sub))};
  inner.non_from_clause_subqueries.push_back(std::move(nf));
  inner.group_by->exprs[0] = Expr{Expr::SubqueryResult{TableInternalId{9}, std::nullopt, false,
                                                       parser::ast::SubqueryType{parser::ast::SubqueryType::RowValue{1, 1}}}};
  EXPECT_EQ(validate_group_by_outer_scope_refs(inner).error().to_string(), "Parse error: no such column: t.y");

  SelectPlan counts;
  counts.result_columns.push_back({parse_expr("(1, 2)"), std::nullopt, std::nullopt, false});
  EXPECT_EQ(validate_expr_correct_column_counts(counts).error().to_string(),
            "Parse error: result column must return 1 value, got 2");
  counts.result_columns[0].expr = parse_expr("1");
  counts.limit = Box<Expr>(parse_expr("(1, 2, 3)"));
  EXPECT_EQ(validate_expr_correct_column_counts(counts).error().to_string(),
            "Parse error: limit expression must return 1 value, got 3");
}

// A row value in any clause is refused with that clause's message, whether or not the other
// clauses are empty (a plan with one clause besides its result columns is checked as fully as one
// with all of them).
TEST(SelectCoreChecks, RowValueInEachClause) {
  struct Case {
    const char* clause;
    std::function<void(SelectPlan&)> put;  // puts the row value (1, 2) in the clause
    std::string error;
  };
  auto row = [] { return parse_expr("(1, 2)"); };
  const std::vector<Case> cases = {
      {"ORDER BY", [&](SelectPlan& p) { p.order_by.emplace_back(Box<Expr>(row()), SortOrder::Asc, std::nullopt); },
       "Parse error: order by expression must return 1 value, got 2"},
      {"GROUP BY", [&](SelectPlan& p) { p.group_by.emplace().exprs.push_back(row()); },
       "Parse error: group by expression must return 1 value, got 2"},
      {"HAVING", [&](SelectPlan& p) { p.group_by.emplace().having.emplace().push_back(row()); },
       "Parse error: having expression must return 1 value, got 2"},
      {"aggregate",
       [&](SelectPlan& p) {
         p.aggregates.push_back(Aggregate{.func = AggFunc::Sum,
                                          .func_name = "sum",
                                          .args = {},
                                          .original_expr = parse_expr("1"),
                                          .distinctness = Distinctness::non_distinct(),
                                          .filter_expr = std::nullopt,
                                          .fraction_reg = std::nullopt,
                                          .external = nullptr});
         p.aggregates.back().args.push_back(row());
       },
       "Parse error: aggregate argument must return 1 value, got 2"},
      {"WHERE", [&](SelectPlan& p) { p.where_clause.push_back(WhereTerm{row(), std::nullopt, false}); },
       "Parse error: where clause expression must return 1 value, got 2"},
      {"VALUES", [&](SelectPlan& p) { p.values.emplace_back().push_back(row()); },
       "Parse error: value must return 1 value, got 2"},
      {"LIMIT", [&](SelectPlan& p) { p.limit = Box<Expr>(row()); },
       "Parse error: limit expression must return 1 value, got 2"},
      {"OFFSET", [&](SelectPlan& p) { p.offset = Box<Expr>(row()); },
       "Parse error: offset expression must return 1 value, got 2"},
  };
  for (const Case& c : cases) {
    SelectPlan plan;
    plan.result_columns.push_back({parse_expr("1"), std::nullopt, std::nullopt, false});
    c.put(plan);
    auto r = validate_expr_correct_column_counts(plan);
    ASSERT_FALSE(r.has_value()) << c.clause;
    EXPECT_EQ(r.error().to_string(), c.error) << c.clause;
  }
  // One value in every clause passes.
  SelectPlan ok;
  ok.result_columns.push_back({parse_expr("1"), std::nullopt, std::nullopt, false});
  ok.where_clause.push_back(WhereTerm{parse_expr("2"), std::nullopt, false});
  ok.offset = Box<Expr>(parse_expr("3"));
  EXPECT_TRUE(validate_expr_correct_column_counts(ok).has_value());
}

}  // namespace
}  // namespace vantu::core::plan
