#include "engine/translate/plan/select.hpp"

#include <gtest/gtest.h>

#include "engine/translate/plan/display.hpp"
#include "engine/translate/plan/from.hpp"
#include "engine/translate/plan/test_util.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/translate/test_support.hpp"
#include "engine/translate/translate.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::plan {
namespace {

using parser::ast::TableInternalId;

// Plans statements against one schema.
struct Planner {
  std::shared_ptr<schema::Schema> schema;
  CompilerConnection connection;
  ProgramBuilder builder;

  explicit Planner(std::initializer_list<std::string_view> tables, std::initializer_list<std::string_view> views = {})
      : schema(core::testing::schema_with(tables, {}, views)) {}

  Result<Plan> plan(std::string_view sql) {
    Resolver resolver(*schema, nullptr, nullptr, false, false);
    return prepare_select_plan(testing::parse_select(sql), resolver, builder, {},
                               QueryDestination{QueryDestination::ResultRows{}}, connection);
  }
  std::string error(std::string_view sql) {
    auto p = plan(sql);
    return p ? std::string("(planned)") : p.error().to_string();
  }
};

std::vector<std::string> aliases(const SelectPlan& p) {
  std::vector<std::string> out;
  for (const auto& rc : p.result_columns) out.push_back(rc.alias.value_or("-"));
  return out;
}

TEST(SelectPlanning, ValuesCores) {
  Planner pl({"CREATE TABLE t(a, b)"});
  auto p = pl.plan("VALUES (1, 2), (3, 4)");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  const auto& s = *p->get_if<Plan::Select>()->plan;
  EXPECT_EQ(aliases(s), (std::vector<std::string>{"column1", "column2"}));
  EXPECT_EQ(testing::sql(s.result_columns[1].expr), "1");
  EXPECT_EQ(s.values.size(), 2u);
  EXPECT_FALSE(s.distinctness.is_distinct());

  std::string wide = "VALUES (1";
  for (int i = 1; i < 2000; ++i) wide += ", 1";
  EXPECT_EQ(pl.error(wide + ")"), "(planned)");
  EXPECT_EQ(pl.error(wide + ", 1)"), "Parse error: too many columns in result set");
  EXPECT_EQ(pl.error("VALUES (1) ORDER BY 1"), "Parse error: ORDER BY clause is not allowed with VALUES clause");
  EXPECT_EQ(pl.error("VALUES (1) LIMIT 1"), "Parse error: LIMIT clause is not allowed with VALUES clause");
  EXPECT_EQ(pl.error("VALUES ((1, 2))"), "Parse error: value must return 1 value, got 2");
}

TEST(SelectPlanning, StarExpansion) {
  Planner pl({"CREATE TABLE t(id INTEGER PRIMARY KEY, a, b)", "CREATE TABLE u(id, x)", "CREATE TABLE v(x, y)"});
  auto p = pl.plan("SELECT * FROM t");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  const auto& s = *p->get_if<Plan::Select>()->plan;
  EXPECT_EQ(aliases(s), (std::vector<std::string>{"id", "a", "b"}));
  EXPECT_TRUE(s.result_columns[0].expr.get_if<Expr::Column>()->is_rowid_alias);
  EXPECT_EQ(s.table_references.joined_tables[0].col_used_mask.to_vec(), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(select_plan_text(s), "QUERY PLAN\n`--SCAN t\n");

  auto j = pl.plan("SELECT * FROM t JOIN u USING (ID)");
  ASSERT_TRUE(j.has_value()) << j.error().to_string();
  const auto& js = *j->get_if<Plan::Select>()->plan;
  EXPECT_EQ(aliases(js), (std::vector<std::string>{"id", "a", "b", "x"}));
  ASSERT_EQ(js.where_clause.size(), 1u);
  EXPECT_EQ(js.table_references.joined_tables[1].join_info->using_[0].value, "ID");
  PlanContext ctx({&js.table_references});
  EXPECT_EQ(parser::render::to_sql(js.where_clause[0].expr, ctx), "t.id = u.id");

  auto n = pl.plan("SELECT * FROM u NATURAL LEFT JOIN v");
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  const auto& ns = *n->get_if<Plan::Select>()->plan;
  EXPECT_EQ(aliases(ns), (std::vector<std::string>{"id", "x", "y"}));
  ASSERT_EQ(ns.where_clause.size(), 1u);
  EXPECT_EQ(ns.where_clause[0].from_outer_join, ns.table_references.joined_tables[1].internal_id);
  EXPECT_EQ(ns.table_references.joined_tables[1].join_info->join_type, JoinType::LeftOuter);
  EXPECT_TRUE(ns.join_order[1].is_outer);

  auto ts = pl.plan("SELECT T.* FROM t, u AS q");
  ASSERT_TRUE(ts.has_value()) << ts.error().to_string();
  EXPECT_EQ(aliases(*ts->get_if<Plan::Select>()->plan), (std::vector<std::string>{"id", "a", "b"}));
  auto c = pl.plan("SELECT * FROM t CROSS JOIN u");
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->get_if<Plan::Select>()->plan->table_references.joined_tables[1].join_info->no_reorder);
}

TEST(SelectPlanning, FromRefusals) {
  Planner pl({"CREATE TABLE t(a, b)", "CREATE TABLE u(a, c)", "CREATE TABLE w(z)"},
             {"CREATE VIEW v1 AS SELECT * FROM v2", "CREATE VIEW v2 AS SELECT * FROM v1"});
  struct Case { const char* sql; const char* error; } cases[] = {
      {"SELECT *", "Parse error: no tables specified"},
      {"SELECT t.*", "Parse error: no such table: t"},
      {"SELECT * FROM Foo", "Parse error: no such table: foo"},
      {"SELECT * FROM t, t", "Parse error: ambiguous column name: t.a"},
      {"SELECT x.* FROM t", "Parse error: no such table: x"},
      {"SELECT * FROM t NATURAL JOIN u USING (a)", "Parse error: a NATURAL join may not have an ON or USING clause"},
      {"SELECT * FROM t JOIN u USING (c)", "Parse error: cannot join using column c - column not present in both tables"},
      {"SELECT * FROM t JOIN u USING (z)", "Parse error: cannot join using column z - column not present in both tables"},
      {"SELECT * FROM t, u RIGHT JOIN w",
       "Parse error: RIGHT JOIN following another join is not yet supported. Try rewriting as LEFT JOIN or using a subquery."},
      {"SELECT * FROM (t JOIN u)", "Parse error: Parenthesized FROM clause subqueries are not supported"},
      {"SELECT * FROM v1", "Parse error: view v1 is circularly defined"},
      {"WITH RECURSIVE c AS (SELECT 1) SELECT * FROM c", "(planned)"},
      {"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT count(*) FROM c) SELECT * FROM c",
       "Parse error: recursive aggregate queries not supported"},
      {"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n FROM c ORDER BY 1) SELECT * FROM c",
       "Parse error: ORDER BY in recursive table c is not supported"},
      {"WITH c(n) AS (SELECT 1 INTERSECT SELECT n FROM c) SELECT * FROM c", "Parse error: circular reference: c"},
      // The step reads the row being expanded once: a second reference has no row to read.
      {"WITH RECURSIVE c(n, m) AS (SELECT 1, 1 UNION ALL SELECT n + 1, (SELECT count(*) FROM c AS d) FROM c "
       "WHERE n < 3) SELECT n FROM c",
       "Parse error: multiple recursive references: c"},
      {"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < (SELECT 3 FROM c AS e)) SELECT n FROM c",
       "Parse error: multiple recursive references: c"},
      {"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT c.n + 1 FROM c, c AS d WHERE c.n < 3) SELECT n FROM c",
       "Parse error: multiple references to recursive table: c"},
      {"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < (SELECT 3 FROM t)) SELECT n FROM c",
       "(planned)"},
      {"WITH c(x) AS (SELECT 1, 2) SELECT * FROM c", "Parse error: table c has 2 columns but 1 column names were provided"},
      {"WITH c AS (SELECT * FROM c) SELECT * FROM c", "Parse error: circular reference: c"},
      {"WITH b AS (SELECT * FROM a), a AS (SELECT 1) SELECT * FROM b", "Parse error: no such table: a"},
      {"SELECT 1 UNION SELECT 1, 2",
       "Parse error: SELECTs to the left and right of UNION do not have the same number of result columns"},
      {"SELECT 1, 2 UNION SELECT 3, 4 UNION ALL SELECT 5",
       "Parse error: SELECTs to the left and right of UNION do not have the same number of result columns"},
      {"SELECT * FROM t FULL JOIN u", "(planned)"},
  };
  for (const auto& c : cases) EXPECT_EQ(pl.error(c.sql), c.error) << c.sql;
  // The circular view marks are cleared whatever the outcome.
  EXPECT_EQ(pl.error("SELECT * FROM v1"), "Parse error: view v1 is circularly defined");
  EXPECT_TRUE(pl.builder.ctes_being_defined.empty());
  EXPECT_EQ(pl.error("WITH c(x) AS (SELECT 1, 2) SELECT 1"), "(planned)");
}

TEST(SelectPlanning, RightJoinSwapsAndSubqueryNames) {
  Planner pl({"CREATE TABLE a(x)", "CREATE TABLE b(y)"});
  auto p = pl.plan("SELECT * FROM a RIGHT JOIN b");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  const auto& s = *p->get_if<Plan::Select>()->plan;
  const auto& jt = s.table_references.joined_tables;
  EXPECT_EQ(jt[0].identifier, "b");
  EXPECT_EQ(jt[1].identifier, "a");
  EXPECT_EQ(jt[1].join_info->join_type, JoinType::LeftOuter);
  EXPECT_TRUE(s.table_references.right_join_swapped);
  EXPECT_EQ(aliases(s), (std::vector<std::string>{"x", "y"}));  // * keeps the written order

  auto q = pl.plan("SELECT * FROM (SELECT 1), (SELECT 2) AS Two");
  ASSERT_TRUE(q.has_value()) << q.error().to_string();
  const auto& qs = *q->get_if<Plan::Select>()->plan;
  EXPECT_EQ(qs.table_references.joined_tables[0].identifier, "(subquery-0)");
  EXPECT_EQ(qs.table_references.joined_tables[1].identifier, "two");
  EXPECT_NE(qs.table_references.joined_tables[0].internal_id, qs.table_references.joined_tables[1].internal_id);
}

// A plan made right after another was dropped (in the room that one left) starts as new: nothing
// of the earlier plan shows in it, whatever the earlier one set.
TEST(SelectPlanning, PlanMadeAfterADroppedPlanStartsNew) {
  Planner pl({"CREATE TABLE a(x, z)", "CREATE TABLE b(y)"});
  const char* earlier[] = {
      "SELECT DISTINCT y FROM a RIGHT JOIN b ON x = y ORDER BY 1 LIMIT 2 OFFSET 1",
      "SELECT count(*) AS n FROM a GROUP BY x HAVING count(*) > 1",
      "VALUES (1, 2), (3, 4)",
      "SELECT sum(x) OVER (ORDER BY z), (SELECT y FROM b) FROM a WHERE z IN (SELECT y FROM b)",
  };
  for (const char* sql : earlier) {
    SCOPED_TRACE(sql);
    { ASSERT_TRUE(pl.plan(sql).has_value()) << pl.error(sql); }
    auto p = pl.plan("SELECT x FROM a");
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    const SelectPlan& s = *p->get_if<Plan::Select>()->plan;
    EXPECT_EQ(aliases(s), (std::vector<std::string>{"-"}));
    ASSERT_EQ(s.table_references.joined_tables.size(), 1u);
    EXPECT_EQ(s.table_references.joined_tables[0].identifier, "a");
    EXPECT_FALSE(s.table_references.right_join_swapped);
    EXPECT_TRUE(s.table_references.outer_query_refs.empty());
    EXPECT_TRUE(s.where_clause.empty());
    EXPECT_FALSE(s.group_by.has_value());
    EXPECT_TRUE(s.order_by.empty());
    EXPECT_TRUE(s.aggregates.empty());
    EXPECT_FALSE(s.limit.has_value());
    EXPECT_FALSE(s.offset.has_value());
    EXPECT_FALSE(s.contains_constant_false_condition);
    EXPECT_FALSE(s.distinctness.is_distinct());
    EXPECT_TRUE(s.values.empty());
    EXPECT_FALSE(s.window.has_value());
    EXPECT_TRUE(s.non_from_clause_subqueries.empty());
    EXPECT_FALSE(s.simple_aggregate.has_value());
    EXPECT_EQ(select_plan_text(s), "QUERY PLAN\n`--SCAN a\n");
  }
}

TEST(SelectPlanning, CommonTableExpressions) {
  Planner pl({"CREATE TABLE t(a)"});
  auto p = pl.plan("WITH c(X, y) AS MATERIALIZED (SELECT 1, 2) SELECT * FROM c AS p, c AS q");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  const auto& s = *p->get_if<Plan::Select>()->plan;
  EXPECT_EQ(aliases(s), (std::vector<std::string>{"x", "y", "x", "y"}));
  const auto& jt = s.table_references.joined_tables;
  ASSERT_EQ(jt.size(), 2u);
  EXPECT_NE(jt[0].internal_id, jt[1].internal_id);
  auto* c0 = jt[0].table.as_subquery();
  auto* c1 = jt[1].table.as_subquery();
  ASSERT_TRUE(c0 && c1 && c0->cte && c1->cte);
  EXPECT_EQ(c0->cte->id, c1->cte->id);
  EXPECT_TRUE(c0->cte->materialize_hint);

  // A CTE reading an earlier one; each member of a compound sees the WITH clause.
  auto d = pl.plan("WITH a AS (SELECT 1 AS v), b AS (SELECT * FROM a) SELECT * FROM b");
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_EQ(aliases(*d->get_if<Plan::Select>()->plan), std::vector<std::string>{"v"});
  auto u = pl.plan("WITH c AS (SELECT 1) SELECT * FROM c UNION SELECT * FROM c");
  ASSERT_TRUE(u.has_value()) << u.error().to_string();
  EXPECT_EQ(u->select_members().size(), 2u);
}

TEST(SelectPlanning, CompoundOrderBy) {
  Planner pl({"CREATE TABLE t(a, b)"});
  struct Case { const char* sql; std::string result; } cases[] = {
      {"SELECT 1 AS x, 2 UNION SELECT 3, 4 ORDER BY X", "0 ASC"},
      {"SELECT 1, 2 AS b UNION SELECT 3, 4 ORDER BY 2 DESC NULLS FIRST", "1 DESC NULLS FIRST"},
      {"SELECT 1, 2 UNION SELECT 3, 4 ORDER BY +2", "1 ASC"},
      {"SELECT 1, 2 UNION SELECT 3, 4 ORDER BY 3", "Parse error: 3 ORDER BY term out of range - should be between 1 and 2"},
      {"SELECT 1, 2 UNION SELECT 3, 4 ORDER BY 0", "Parse error: 0 ORDER BY term out of range - should be between 1 and 2"},
      {"SELECT 1, 2 UNION SELECT 3, 4 ORDER BY -1", "Parse error: 1st ORDER BY term does not match any column in the result set"},
      {"SELECT 1, 2 UNION SELECT 3, 4 ORDER BY 1, t.a", "Parse error: 2nd ORDER BY term does not match any column in the result set"},
      {"SELECT 1 UNION SELECT 2 ORDER BY 1,1,1,1,1,1,1,1,1,1,zz",
       "Parse error: 11th ORDER BY term does not match any column in the result set"},
  };
  for (const auto& c : cases) {
    auto p = pl.plan(c.sql);
    std::string got;
    if (!p) {
      got = p.error().to_string();
    } else {
      const auto& ob = *p->get_if<Plan::CompoundSelect>()->order_by;
      auto& [i, o, n] = ob[0];
      got = fmt_order_by_item(i, o == SortOrder::Desc, n);
      got = got.substr(4, got.size() - 5);
    }
    EXPECT_EQ(got, c.result) << c.sql;
  }
  auto p = pl.plan("SELECT 1 UNION ALL SELECT 2 LIMIT 5 OFFSET 1");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(plan_text(*p), "QUERY PLAN\nUNION ALL\nQUERY PLAN\nLIMIT: 5\nOFFSET: 1\n");
}

TEST(SelectPlanning, ColumnNumbersAndNestingLimit) {
  std::vector<ResultSetColumn> cols{{testing::parse_expr("10"), std::nullopt, std::nullopt, false},
                                    {testing::parse_expr("20"), std::nullopt, std::nullopt, false},
                                    {testing::parse_expr("30"), std::nullopt, std::nullopt, false}};
  struct Case { const char* expr; const char* result; } cases[] = {
      {"2", "20"},         {"(2)", "(20)"},   {"+2", "20"},         {"2 COLLATE nocase", "20 COLLATE nocase"},
      {"1.5", "1.5"},      {"1e0", "1e0"},  {"-1.5", "- 1.5"},
      {"0", "Parse error: 1st ORDER BY term out of range - should be between 1 and 3"},
      {"4", "Parse error: 1st ORDER BY term out of range - should be between 1 and 3"},
      {"-1", "Parse error: 1st ORDER BY term out of range - should be between 1 and 3"},
  };
  for (const auto& c : cases) {
    Expr e = testing::parse_expr(c.expr);
    auto r = replace_column_number_with_copy_of_column_expr(e, cols, "ORDER BY");
    EXPECT_EQ(r ? testing::sql(e) : r.error().to_string(), c.result) << c.expr;
  }
  // FROM subqueries nested far deeper than a statement should go are refused, not recursed into.
  Planner pl({"CREATE TABLE t(a)"});
  std::string sql = "SELECT 1";
  for (int i = 0; i < 99; ++i) sql = "SELECT * FROM (" + sql + ")";
  EXPECT_EQ(pl.error(sql), "(planned)");
}

}  // namespace
}  // namespace vantu::core::plan
