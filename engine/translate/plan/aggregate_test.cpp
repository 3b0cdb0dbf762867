#include "engine/translate/plan/aggregate.hpp"

#include <gtest/gtest.h>

#include "engine/translate/plan/test_util.hpp"

namespace vantu::core::plan {
namespace {

using testing::parse_expr;
using testing::sql;

struct Resolved {
  std::vector<Aggregate> aggregates;
  std::vector<Window> windows;
  std::string error;
  std::vector<bool> contains;
};

// Resolves each expression in turn against shared lists, with the given WINDOW clause.
Resolved resolve(std::vector<std::string> exprs, std::string window_clause = "", bool having = false) {
  Resolved r;
  if (!window_clause.empty()) {
    auto sel = testing::parse_select("SELECT 1 FROM t WINDOW " + window_clause);
    for (const auto& wd : sel.body.select.get_if<parser::ast::OneSelect::Select>()->window_clause) {
      std::string name = wd.name.value;
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.windows.push_back(*window_new(name, wd.window));
    }
  }
  for (const auto& text : exprs) {
    auto got = resolve_window_and_aggregate_functions(parse_expr(text), nullptr, r.aggregates, having ? nullptr : &r.windows);
    if (!got) {
      r.error = got.error().to_string();
      break;
    }
    r.contains.push_back(*got);
  }
  return r;
}

TEST(AggregateResolution, SharingAndFlags) {
  auto r = resolve({"count(*)", "count(*)", "sum(a) + 1", "sum(a)", "count(DISTINCT a)", "abs(a)"});
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.aggregates.size(), 3u);
  EXPECT_EQ(r.aggregates[0].func, AggFunc::Count0);
  EXPECT_EQ(r.aggregates[1].func, AggFunc::Sum);
  EXPECT_EQ(sql(r.aggregates[1].args.at(0)), "a");
  EXPECT_TRUE(r.aggregates[2].distinctness.is_distinct());
  EXPECT_EQ(r.contains, (std::vector<bool>{true, true, true, true, true, false}));

  // Window calls add no aggregate; equivalent windows and calls are shared.
  auto w = resolve({"sum(a) OVER ()", "sum(a) OVER ()", "rank() OVER (PARTITION BY a ORDER BY b)",
                    "row_number() OVER (PARTITION BY a ORDER BY b ASC)", "rank() OVER (ORDER BY b DESC)",
                    "sum(random()) OVER ()", "sum(random()) OVER ()", "sum(a) FILTER (WHERE a > 0) OVER ()"});
  ASSERT_EQ(w.error, "");
  EXPECT_TRUE(w.aggregates.empty());
  EXPECT_EQ(w.contains, std::vector<bool>(8, false));
  ASSERT_EQ(w.windows.size(), 3u);
  EXPECT_EQ(w.windows[0].functions.size(), 4u);  // sum(a), sum(random()) twice, the filtered sum
  EXPECT_EQ(w.windows[1].functions.size(), 2u);
  EXPECT_EQ(w.windows[2].functions.size(), 1u);

  // Named windows (lower-cased) and inline definitions matching a named one.
  auto n = resolve({"sum(a) OVER W", "count(*) OVER (PARTITION BY a)"}, "w AS (PARTITION BY a)");
  ASSERT_EQ(n.error, "");
  ASSERT_EQ(n.windows.size(), 1u);
  EXPECT_EQ(n.windows[0].functions.size(), 2u);

  auto os = resolve({"percentile_cont(0.5) WITHIN GROUP (ORDER BY a)", "mode() WITHIN GROUP (ORDER BY a)"});
  ASSERT_EQ(os.error, "");
  EXPECT_EQ(os.aggregates[0].func, AggFunc::PercentileCont);
  ASSERT_EQ(os.aggregates[0].args.size(), 2u);
  EXPECT_EQ(sql(os.aggregates[0].args[0]), "a");
  EXPECT_EQ(sql(os.aggregates[0].args[1]), "0.5");
  EXPECT_EQ(os.aggregates[1].func, AggFunc::Mode);
  EXPECT_EQ(os.aggregates[1].args.size(), 1u);

  auto star = resolve({"random(*)", "pi(*)"});
  EXPECT_EQ(star.error, "");
}

TEST(AggregateResolution, Refusals) {
  struct Case { const char* expr; const char* error; bool having = false; } cases[] = {
      {"count(DISTINCT a, b)", "Parse error: DISTINCT aggregate functions must have exactly one argument"},
      {"row_number()", "Parse error: misuse of window function: row_number()"},
      {"abs(a) OVER ()", "Parse error: abs may not be used as a window function"},
      {"count(DISTINCT a) OVER ()", "Parse error: DISTINCT is not supported for window functions"},
      {"rank() FILTER (WHERE a > 0) OVER ()", "Parse error: FILTER clause may only be used with aggregate window functions"},
      {"sum(a) OVER v", "Parse error: no such window: v"},
      {"sum(a) OVER (ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)", "Parse error: Custom frame specifications are not supported yet"},
      {"mode(a)", "Parse error: mode() requires a WITHIN GROUP (ORDER BY ...) clause"},
      {"sum(a) WITHIN GROUP (ORDER BY a)", "Parse error: WITHIN GROUP is not supported for function sum()"},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY a DESC)", "Parse error: DESC and NULLS ordering inside WITHIN GROUP are not supported yet"},
      {"percentile_cont() WITHIN GROUP (ORDER BY a)", "Parse error: wrong number of arguments to function percentile_cont()"},
      {"group_concat(a ORDER BY b)", "Parse error: ORDER BY clause is not supported yet in aggregate functions"},
      {"abs(*)", "Parse error: wrong number of arguments to function abs()"},
      {"nosuch(*)", "Parse error: no such function: nosuch"},
      {"rank() OVER ()", "Parse error: misuse of window function: rank()", true},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve({c.expr}, "", c.having).error, c.error) << c.expr;
  EXPECT_EQ(resolve({"sum(a) OVER (RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)"}).error, "");
}

}  // namespace
}  // namespace vantu::core::plan
