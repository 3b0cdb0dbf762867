// Window planning: the shape of the subquery chain (columns, ordering, names, where grouping and
// the statement's own tables end up) and the planning refusals.
#include <gtest/gtest.h>

#include "engine/translate/plan/select.hpp"
#include "engine/translate/plan/test_util.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/translate/test_support.hpp"
#include "engine/translate/translate.hpp"
#include "engine/vdbe/builder.hpp"

namespace vantu::core::plan {
namespace {

struct Planner {
  std::shared_ptr<schema::Schema> schema = core::testing::schema_with({"CREATE TABLE t(a, b)"}, {}, {});
  CompilerConnection connection;
  ProgramBuilder builder;

  Result<SelectPlan> plan(std::string_view sql) {
    Resolver resolver(*schema, nullptr, nullptr, false, false);
    auto p = TRY(prepare_select_plan(testing::parse_select(sql), resolver, builder, {},
                                     QueryDestination{QueryDestination::ResultRows{}}, connection));
    return std::move(*p.get_if<Plan::Select>()->plan);
  }
};

// The plan of the level's subquery, after checking it is the level's only table.
const SelectPlan& level_below(const SelectPlan& p, const char* name) {
  EXPECT_EQ(p.table_references.joined_tables.size(), 1u);
  const JoinedTable& t = p.table_references.joined_tables.at(0);
  EXPECT_EQ(t.identifier, name);
  return *t.table.as_subquery()->plan->get_if<Plan::Select>()->plan;
}

TEST(WindowPlanning, SubqueryShape) {
  struct Case {
    const char* sql;
    size_t inner_columns;
    size_t partition_len;
    std::vector<SortOrder> inner_order;
  } cases[] = {
      {"SELECT a, row_number() OVER () FROM t", 1, 0, {}},
      // Nothing needs a column: the subquery still has one.
      {"SELECT row_number() OVER () FROM t", 1, 0, {}},
      // Equivalent keys once: a single column, ordered ascending once.
      {"SELECT row_number() OVER (PARTITION BY a, a ORDER BY a DESC) FROM t", 1, 1, {SortOrder::Asc}},
      // a + b reads the two key columns already there.
      {"SELECT sum(b) OVER (PARTITION BY b ORDER BY a DESC), a + b FROM t", 2, 1, {SortOrder::Asc, SortOrder::Desc}},
      // Two calls of a non-deterministic function never share a column.
      {"SELECT sum(random()) OVER (), avg(random()) OVER () FROM t", 2, 0, {}},
  };
  for (const auto& c : cases) {
    Planner pl;
    auto p = pl.plan(c.sql);
    ASSERT_TRUE(p.has_value()) << c.sql << ": " << p.error().to_string();
    ASSERT_TRUE(p->window.has_value()) << c.sql;
    EXPECT_EQ(p->window->name, "window_0") << c.sql;
    EXPECT_EQ(p->window->deduplicated_partition_by_len, c.partition_len) << c.sql;
    const SelectPlan& inner = level_below(*p, "window_subquery_0");
    EXPECT_EQ(inner.result_columns.size(), c.inner_columns) << c.sql;
    std::vector<SortOrder> orders;
    for (const auto& [e, o, n] : inner.order_by) orders.push_back(o);
    EXPECT_EQ(orders, c.inner_order) << c.sql;
    EXPECT_FALSE(inner.window.has_value()) << c.sql;
    EXPECT_EQ(inner.table_references.joined_tables.at(0).identifier, "t") << c.sql;
    for (const auto& f : p->window->functions) EXPECT_TRUE(f.rewritten.has_value()) << c.sql;
  }
}

TEST(WindowPlanning, OneLevelPerWindowAndGroupingInnermost) {
  Planner pl;
  auto p = pl.plan("SELECT b, sum(a), row_number() OVER w1, count(*) OVER (ORDER BY b) FROM t GROUP BY b "
                   "WINDOW w1 AS (PARTITION BY b), unused AS (ORDER BY a) ORDER BY b LIMIT 2");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(p->window->name, "w1");
  EXPECT_TRUE(p->limit.has_value());
  EXPECT_FALSE(p->group_by.has_value());
  EXPECT_TRUE(p->aggregates.empty());
  const SelectPlan& mid = level_below(*p, "window_subquery_0");
  EXPECT_EQ(mid.window->name, "window_1");
  EXPECT_FALSE(mid.limit.has_value());
  const SelectPlan& inner = level_below(mid, "window_subquery_1");
  EXPECT_FALSE(inner.window.has_value());
  EXPECT_TRUE(inner.group_by.has_value());
  EXPECT_EQ(inner.aggregates.size(), 1u);
  EXPECT_EQ(inner.table_references.joined_tables.at(0).identifier, "t");
}

TEST(WindowPlanning, Refusals) {
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"SELECT ntile(2) OVER () FROM t", "Parse error: no such function: ntile"},
      {"SELECT sum(a ORDER BY b) OVER () FROM t", "Parse error: ORDER BY clause is not supported yet in aggregate functions"},
      {"SELECT sum(a) OVER (w PARTITION BY b) FROM t WINDOW w AS (ORDER BY a)",
       "Parse error: cannot override PARTITION clause of window: w"},
      {"SELECT sum(a) OVER (w ORDER BY b) FROM t WINDOW w AS (ORDER BY a)",
       "Parse error: cannot override ORDER BY clause of window: w"},
      {"SELECT sum(a) OVER (v ORDER BY b) FROM t", "Parse error: no such window: v"},
      {"SELECT sum(a) OVER (ROWS 1 PRECEDING) FROM t", "Parse error: Custom frame specifications are not supported yet"},
  };
  for (const auto& c : cases) {
    Planner pl;
    auto p = pl.plan(c.sql);
    ASSERT_FALSE(p.has_value()) << c.sql;
    EXPECT_EQ(p.error().to_string(), c.error) << c.sql;
  }
}

}  // namespace
}  // namespace vantu::core::plan
