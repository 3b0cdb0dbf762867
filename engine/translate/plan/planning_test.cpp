// Planning with identifier binding: WHERE terms and placement, GROUP BY, HAVING and ORDER BY
// rules, subqueries in expressions, views and CTE visibility, and the nesting bound.
#include <gtest/gtest.h>

#include "engine/translate/plan/display.hpp"
#include "engine/translate/plan/select.hpp"
#include "engine/translate/plan/test_util.hpp"
#include "engine/translate/plan/where.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/translate/test_support.hpp"
#include "engine/translate/translate.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::plan {
namespace {

struct Planner {
  std::shared_ptr<schema::Schema> schema;
  CompilerConnection connection;
  ProgramBuilder builder;

  explicit Planner(std::initializer_list<std::string_view> tables, std::initializer_list<std::string_view> views = {})
      : schema(core::testing::schema_with(tables, {}, views)) {}

  Result<SelectPlan> plan(std::string_view sql) {
    Resolver resolver(*schema, nullptr, nullptr, false, false);
    auto p = TRY(prepare_select_plan(testing::parse_select(sql), resolver, builder, {},
                                     QueryDestination{QueryDestination::ResultRows{}}, connection));
    EXPECT_TRUE(p.is<Plan::Select>()) << sql;
    return std::move(*p.get_if<Plan::Select>()->plan);
  }
  std::string error(std::string_view sql) {
    auto p = plan(sql);
    return p ? std::string("(planned)") : p.error().to_string();
  }
};

std::vector<std::string> texts(const SelectPlan& p, const std::vector<WhereTerm>& terms) {
  PlanContext ctx({&p.table_references});
  std::vector<std::string> out;
  for (const auto& t : terms) out.push_back(parser::render::to_sql(t.expr, ctx));
  return out;
}

TEST(Planning, WhereTermsAndPlacement) {
  Planner pl({"CREATE TABLE t1(a, b)", "CREATE TABLE t2(c, d)"});
  auto p = pl.plan("SELECT a FROM t1 WHERE a = 1 AND (b BETWEEN 1 AND 5)");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(texts(*p, p->where_clause), (std::vector<std::string>{"t1.a = 1", "t1.b >= 1", "t1.b <= 5"}));

  // BETWEEN terms become their two comparisons in place, nested ones included; the others keep
  // their place and their shape.
  struct Case { const char* sql; std::vector<std::string> terms; } cases[] = {
      {"SELECT a FROM t1 WHERE b BETWEEN 1 AND 5 AND a BETWEEN b AND 3 AND a < 9",
       {"t1.b >= 1", "t1.b <= 5", "t1.a >= t1.b", "t1.a <= 3", "t1.a < 9"}},
      {"SELECT a FROM t1 WHERE b NOT BETWEEN 1 AND 5", {"t1.b < 1 OR t1.b > 5"}},
      {"SELECT a FROM t1 WHERE b BETWEEN (a BETWEEN 1 AND 2) AND (a NOT BETWEEN 3 AND 4)",
       {"t1.b >= (t1.a >= 1 AND t1.a <= 2)", "t1.b <= (t1.a < 3 OR t1.a > 4)"}},
      {"SELECT a FROM t1 WHERE a = (b BETWEEN 1 AND 2) AND abs(b) BETWEEN 1 AND 2",
       {"t1.a = (t1.b >= 1 AND t1.b <= 2)", "abs (t1.b) BETWEEN 1 AND 2"}},
      {"SELECT a BETWEEN 1 AND 2 AS z FROM t1 WHERE z AND b", {"t1.a >= 1", "t1.a <= 2", "t1.b"}},
  };
  for (const auto& c : cases) {
    auto q = pl.plan(c.sql);
    ASSERT_TRUE(q.has_value()) << c.sql << ": " << q.error().to_string();
    EXPECT_EQ(texts(*q, q->where_clause), c.terms) << c.sql;
  }

  auto j = pl.plan("SELECT * FROM t1 LEFT JOIN t2 ON t1.a = 1 AND t2.c = t1.b WHERE t2.d IS NULL");
  ASSERT_TRUE(j.has_value()) << j.error().to_string();
  ASSERT_EQ(j->where_clause.size(), 3u);
  auto t2 = j->table_references.joined_tables[1].internal_id;
  EXPECT_EQ(j->where_clause[0].from_outer_join, t2);
  EXPECT_EQ(j->where_clause[1].from_outer_join, t2);
  EXPECT_FALSE(j->where_clause[2].from_outer_join.has_value());
  std::vector<EvalAt> at;
  for (const auto& t : j->where_clause)
    at.push_back(*determine_where_to_eval_term(t, j->join_order, j->non_from_clause_subqueries, &j->table_references));
  EXPECT_EQ(at, (std::vector<EvalAt>{EvalAt::Loop(1), EvalAt::Loop(1), EvalAt::Loop(1)}));
  auto before = pl.plan("SELECT a FROM t1 WHERE 1 = 1");
  EXPECT_EQ(*determine_where_to_eval_term(before->where_clause[0], before->join_order, {}, &before->table_references),
            EvalAt::BeforeLoop());
  // A column of a table joined later cannot be named in an ON clause.
  EXPECT_EQ(pl.error("SELECT * FROM t1 JOIN t2 ON t1.a = t3.c JOIN t2 AS t3"), "Parse error: no such column: t3.c");
}

TEST(Planning, GroupingOrderingAndTheirRefusals) {
  Planner pl({"CREATE TABLE t(id INTEGER PRIMARY KEY, a, b)", "CREATE TABLE u(x)"});
  struct Case { const char* sql; const char* result; } cases[] = {
      {"SELECT a FROM t HAVING a > 1", "Parse error: HAVING clause on a non-aggregate query"},
      {"SELECT count(*) FROM t HAVING count(*) > 1", "(planned)"},
      {"SELECT a FROM t GROUP BY a HAVING a > 1", "(planned)"},
      {"SELECT a FROM t ORDER BY count(*)", "Parse error: misuse of aggregate: count()"},
      // An aggregate of the outer query's rows inside a FROM subquery, which is read before them.
      {"SELECT (SELECT * FROM (SELECT sum(t.a))) FROM t", "Parse error: misuse of aggregate: sum()"},
      {"SELECT 1 ORDER BY count(*)", "(planned)"},
      {"SELECT count(*) FROM t ORDER BY count(*)", "(planned)"},
      {"SELECT a, b FROM t GROUP BY 3", "Parse error: 1st GROUP BY term out of range - should be between 1 and 2"},
      {"SELECT a, b, id FROM t ORDER BY a, 4", "Parse error: 1st ORDER BY term out of range - should be between 1 and 3"},
      {"SELECT rowid FROM t, u", "Parse error: ROWID is ambiguous"},
      {"SELECT sum(a) AS s FROM t GROUP BY b HAVING max(s) > 1", "Parse error: misuse of aliased aggregate s"},
      {"SELECT sum(a) AS s FROM t GROUP BY b HAVING s > 1", "(planned)"},
      {"SELECT (1, 2) FROM t", "Parse error: result column must return 1 value, got 2"},
      {"SELECT a FROM t LIMIT b", "Parse error: no such column: b"},
      {"SELECT nosuch FROM t", "Parse error: no such column: nosuch"},
  };
  for (const auto& c : cases) EXPECT_EQ(pl.error(c.sql), c.result) << c.sql;

  auto count = [&](std::string_view sql) {
    auto p = pl.plan(sql);
    EXPECT_TRUE(p.has_value()) << sql << ": " << (p ? "" : p.error().to_string());
    return p ? p->order_by.size() : size_t{99};
  };
  EXPECT_EQ(count("SELECT a FROM t ORDER BY a, a"), 1u);
  EXPECT_EQ(count("SELECT a FROM t ORDER BY id, a"), 1u);
  EXPECT_EQ(count("SELECT a FROM t ORDER BY rowid, a"), 1u);
  EXPECT_EQ(count("SELECT a FROM t, u ORDER BY id, a"), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM t ORDER BY a"), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM t GROUP BY b ORDER BY a"), 1u);
  auto two = pl.plan("SELECT a, b, id FROM t ORDER BY 2");
  ASSERT_TRUE(two.has_value());
  PlanContext ctx({&two->table_references});
  EXPECT_EQ(parser::render::to_sql(*std::get<0>(two->order_by[0]), ctx), "t.b");

  // HAVING reads a table column before a result-column alias of the same name, as SQLite does.
  auto h = pl.plan("SELECT a AS b FROM t GROUP BY a HAVING b > 5");
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  PlanContext hctx({&h->table_references});
  EXPECT_EQ(parser::render::to_sql((*h->group_by->having)[0], hctx), "t.b > 5");
  auto agg = pl.plan("SELECT count(*), sum(a) FROM t ORDER BY sum(a)");
  ASSERT_TRUE(agg.has_value());
  EXPECT_EQ(agg->aggregates.size(), 2u);
  EXPECT_TRUE(agg->result_columns[0].contains_aggregates);
}

TEST(Planning, SubqueriesInExpressions) {
  Planner pl({"CREATE TABLE t(a INTEGER, s TEXT, c)", "CREATE TABLE u(x INTEGER, y TEXT)"});
  auto e = pl.plan("SELECT s FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.x = t.a)");
  ASSERT_TRUE(e.has_value()) << e.error().to_string();
  ASSERT_EQ(e->non_from_clause_subqueries.size(), 1u);
  const auto& sq = e->non_from_clause_subqueries[0];
  EXPECT_TRUE(sq.correlated);
  EXPECT_EQ(sq.origin, SubqueryOrigin::SelectWhere);
  EXPECT_TRUE(sq.query_type.is<parser::ast::SubqueryType::Exists>());
  EXPECT_TRUE(e->where_clause[0].expr.is<Expr::SubqueryResult>());
  // The column the subquery reads from t is now used by t.
  EXPECT_TRUE(e->table_references.joined_tables[0].col_used_mask.get(0));
  EXPECT_EQ(*determine_where_to_eval_term(e->where_clause[0], e->join_order, e->non_from_clause_subqueries,
                                          &e->table_references),
            EvalAt::Loop(0));

  auto limit_of = [&](std::string_view sql) {
    auto p = pl.plan(sql);
    EXPECT_TRUE(p.has_value()) << sql;
    auto* inner = p->non_from_clause_subqueries[0].plan()->get_if<Plan::Select>()->plan.get();
    return testing::sql(**inner->limit);
  };
  EXPECT_EQ(limit_of("SELECT (SELECT x FROM u WHERE u.y = 'a') FROM t"), "1");
  EXPECT_EQ(limit_of("SELECT (SELECT x FROM u LIMIT 0)"), "0");
  EXPECT_EQ(limit_of("SELECT (SELECT x FROM u LIMIT 5)"), "1");
  EXPECT_EQ(limit_of("SELECT (SELECT x FROM u LIMIT ?)"), "1");

  auto in_affinity = [&](std::string_view sql) {
    auto p = pl.plan(sql);
    EXPECT_TRUE(p.has_value()) << sql << (p ? "" : p.error().to_string());
    return *p->non_from_clause_subqueries[0].query_type.get_if<parser::ast::SubqueryType::In>()->affinity_str;
  };
  EXPECT_EQ(in_affinity("SELECT 1 FROM t WHERE s IN (SELECT x FROM u)"), "C");
  EXPECT_EQ(in_affinity("SELECT 1 FROM t WHERE s IN (SELECT y FROM u)"), "A");
  EXPECT_EQ(in_affinity("SELECT 1 WHERE 1 IN (SELECT 2)"), "A");
  EXPECT_EQ(in_affinity("SELECT 1 FROM t WHERE ((a)) IN (SELECT x FROM u UNION SELECT 2)"), "D");  // the last member decides

  struct Case { const char* sql; const char* error; } cases[] = {
      {"SELECT 1 FROM t WHERE (a, s) IN (SELECT x FROM u)", "Parse error: sub-select returns 1 columns - expected 2"},
      {"SELECT 1 WHERE EXISTS (SELECT 1 UNION SELECT 2)",
       "Parse error: compound SELECT queries not supported yet in WHERE clause subqueries"},
      {"SELECT a FROM t LIMIT (SELECT t.a)", "Parse error: no such column: t.a"},
      {"SELECT count(*) FROM t HAVING (SELECT t.a) > 1",
       "Parse error: correlated subqueries in HAVING clause are not supported yet"},
      {"SELECT count(*) FROM t GROUP BY a HAVING (SELECT t.a) > 1", "(planned)"},
      {"SELECT (SELECT count(*) FROM u GROUP BY t.a) FROM t", "Parse error: no such column: t.a"},
      {"SELECT (SELECT count(*) FROM u GROUP BY t.rowid) FROM t", "Parse error: no such column: t.rowid"},
      {"SELECT (SELECT count(*) FROM u GROUP BY u.x) FROM t", "(planned)"},
  };
  for (const auto& c : cases) EXPECT_EQ(pl.error(c.sql), c.error) << c.sql;

  // Ids follow the walk: an IN subquery is planned before one in its left operand.
  auto order = pl.plan("SELECT 1 WHERE (SELECT 1) IN (SELECT 2)");
  ASSERT_TRUE(order.has_value());
  ASSERT_EQ(order->non_from_clause_subqueries.size(), 2u);
  EXPECT_TRUE(order->non_from_clause_subqueries[0].query_type.is<parser::ast::SubqueryType::In>());
  EXPECT_LT(order->non_from_clause_subqueries[0].internal_id, order->non_from_clause_subqueries[1].internal_id);
  auto g = pl.plan("SELECT count(*) FROM t GROUP BY a HAVING (SELECT t.a) > 1");
  EXPECT_EQ(g->non_from_clause_subqueries[0].eval_phase.kind, SubqueryEvalPhase::Kind::GroupedOutput);
  auto agg = pl.plan("SELECT sum((SELECT x FROM u)) FROM t");
  ASSERT_TRUE(agg.has_value());
  EXPECT_TRUE(agg->aggregates[0].args[0].is<Expr::SubqueryResult>());
}

// However plain the rest of the statement, a subquery in any one clause is planned there.
TEST(Planning, LoneSubqueryInEachClause) {
  Planner pl({"CREATE TABLE t(a INTEGER, s TEXT, c)", "CREATE TABLE v(x INTEGER)"});
  struct Case { const char* sql; size_t subqueries; std::optional<SubqueryOrigin> origin; } cases[] = {
      {"SELECT 1", 0, std::nullopt},
      {"SELECT a FROM t WHERE a > 1 ORDER BY s LIMIT 2 OFFSET 1", 0, std::nullopt},
      {"SELECT (SELECT 2)", 1, SubqueryOrigin::SelectList},
      {"SELECT 1 WHERE EXISTS (SELECT 2)", 1, SubqueryOrigin::SelectWhere},
      {"SELECT 1 WHERE 1 IN v", 1, SubqueryOrigin::SelectWhere},
      {"SELECT a FROM t GROUP BY (SELECT 1)", 1, SubqueryOrigin::SelectGroupBy},
      {"SELECT a FROM t GROUP BY a HAVING (SELECT 1)", 1, SubqueryOrigin::SelectHaving},
      {"SELECT a FROM t ORDER BY (SELECT 1)", 1, SubqueryOrigin::SelectOrderBy},
      {"SELECT 1 LIMIT (SELECT 1)", 1, SubqueryOrigin::SelectLimitOffset},
      {"SELECT 1 LIMIT 1 OFFSET (SELECT 0)", 1, SubqueryOrigin::SelectLimitOffset},
  };
  for (const auto& c : cases) {
    auto p = pl.plan(c.sql);
    ASSERT_TRUE(p.has_value()) << c.sql << ": " << p.error().to_string();
    ASSERT_EQ(p->non_from_clause_subqueries.size(), c.subqueries) << c.sql;
    if (c.origin) { EXPECT_EQ(p->non_from_clause_subqueries[0].origin, *c.origin) << c.sql; }
  }
  // A FROM subquery's reads of this query's columns still reach its tables' masks.
  auto f = pl.plan("SELECT (SELECT z FROM (SELECT t.c AS z)) FROM t");
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  EXPECT_TRUE(f->table_references.joined_tables[0].col_used_mask.get(2));
  // A CTE read twice in FROM, with nothing else to plan, is still marked to be materialized once.
  auto twice = pl.plan("WITH c AS (SELECT a FROM t) SELECT 1 FROM c AS l, c AS r");
  ASSERT_TRUE(twice.has_value()) << twice.error().to_string();
  for (const auto& jt : twice->table_references.joined_tables) {
    const FromClauseSubquery* sub = jt.table.as_subquery();
    ASSERT_TRUE(sub && sub->cte);
    EXPECT_TRUE(sub->cte->shared_materialization) << jt.identifier;
  }
}

TEST(Planning, ViewsAndCteVisibility) {
  Planner pl({"CREATE TABLE t(a, b)", "CREATE TABLE u(a, c)"}, {"CREATE VIEW v AS SELECT * FROM c"});
  // A view body never sees the tables or CTEs of the query naming it.
  EXPECT_EQ(pl.error("WITH c AS (SELECT 1) SELECT * FROM v"), "Parse error: no such table: c");
  // A view's column list names the columns its * yields.
  schema::View named{"w", "CREATE VIEW w(p, q) AS SELECT * FROM t", testing::parse_select("SELECT * FROM t"), {}};
  named.columns.emplace_back(std::optional<std::string>("p"), "");
  named.columns.emplace_back(std::optional<std::string>("q"), "");
  ASSERT_TRUE(pl.schema->add_view(std::move(named)).has_value());
  auto w = pl.plan("SELECT * FROM w");
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  std::vector<std::string> names;
  for (const auto& rc : w->result_columns) names.push_back(rc.alias.value_or("-"));
  EXPECT_EQ(names, (std::vector<std::string>{"p", "q"}));
  // CTEs are visible in subqueries of ON clauses, and in subqueries of expressions.
  EXPECT_EQ(pl.error("WITH c AS (SELECT 1 AS v) SELECT * FROM t JOIN u ON u.a IN (SELECT v FROM c)"), "(planned)");
  auto d = pl.plan("WITH c AS (SELECT 1 AS v) SELECT (SELECT v FROM c)");
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_TRUE(d->table_references.outer_query_refs.at(0).cte_definition_only);
  // An enclosing table named again in a subquery's FROM is that same table.
  auto same = pl.plan("SELECT * FROM t AS x WHERE EXISTS (SELECT * FROM x)");
  ASSERT_TRUE(same.has_value()) << same.error().to_string();
}

TEST(Planning, FullJoinUsingShowsTheSideThatIsNotNull) {
  Planner pl({"CREATE TABLE a(x, p)", "CREATE TABLE b(x, q)"});
  auto f = pl.plan("SELECT * FROM a FULL JOIN b USING (x)");
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  PlanContext ctx({&f->table_references});
  std::vector<std::string> cols;
  for (const auto& rc : f->result_columns) cols.push_back(rc.alias.value_or("-") + "=" + parser::render::to_sql(rc.expr, ctx));
  EXPECT_EQ(cols, (std::vector<std::string>{"x=coalesce (a.x, b.x)", "p=a.p", "q=b.q"}));
  auto l = pl.plan("SELECT * FROM a LEFT JOIN b USING (x)");
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->result_columns[0].expr.is<Expr::Column>());
  // The stand-in optimizer refuses what the emitters cannot run yet.
  Resolver resolver(*pl.schema, nullptr, nullptr, false, false);
  Plan p = Plan::select(std::move(*f));
  auto r = optimize_plan_stand_in(pl.builder, p, resolver);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Parse error: FULL OUTER JOIN is not supported yet");
}

TEST(Planning, NestingIsBounded) {
  // A chain of views deeper than the planner allows is refused instead of exhausting the stack.
  std::vector<std::string> views{"CREATE VIEW v0 AS SELECT 1 AS x"};
  for (int i = 1; i <= 200; ++i) views.push_back(fmt::format("CREATE VIEW v{} AS SELECT x FROM v{}", i, i - 1));
  Planner pl({"CREATE TABLE t(a)"});
  for (const auto& sql : views) {
    parser::Parser p(sql);
    auto cmd = p.next_cmd();
    auto* cv = (*cmd)->stmt().get_if<parser::ast::Stmt::CreateView>();
    ASSERT_TRUE(pl.schema->add_view(schema::View{cv->view_name.name.value, sql, cv->select, {}}).has_value());
  }
  EXPECT_EQ(pl.error("SELECT * FROM v100"), "(planned)");
  EXPECT_EQ(pl.error("SELECT * FROM v200"), "Parse error: statement too complex");
}

}  // namespace
}  // namespace vantu::core::plan
