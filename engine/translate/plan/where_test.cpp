#include "engine/translate/plan/where.hpp"

#include <gtest/gtest.h>

#include "engine/translate/plan/test_util.hpp"

namespace vantu::core::plan {
namespace {

using parser::ast::TableInternalId;
using testing::parse_expr;
using testing::sql;

Expr col(size_t table, size_t column) { return Expr{Expr::Column{std::nullopt, TableInternalId{table}, column, false}}; }

TEST(WhereTerms, SplitAtAndBoundaries) {
  struct Case { const char* where; std::vector<std::string> terms; } cases[] = {
      {"a = 1 AND (b = 2 AND c = 3)", {"a = 1", "b = 2", "c = 3"}},
      {"(a = 1 OR b = 2) AND c", {"a = 1 OR b = 2", "c"}},
      {"(a, b) = (1, 2)", {"(a, b) = (1, 2)"}},
      {"((a AND b)) AND ((c))", {"a", "b", "c"}},
      {"NOT (a AND b)", {"NOT (a AND b)"}},
  };
  for (const auto& c : cases) {
    std::vector<WhereTerm> terms;
    break_predicate_at_and_boundaries(parse_expr(c.where), terms);
    std::vector<std::string> got;
    for (const auto& t : terms) {
      got.push_back(sql(t.expr));
      EXPECT_FALSE(t.from_outer_join.has_value());
      EXPECT_FALSE(t.consumed);
    }
    EXPECT_EQ(got, c.terms) << c.where;
  }
}

TEST(WhereTerms, BetweenRewrite) {
  struct Case { const char* expr; const char* rewritten; } cases[] = {
      {"x BETWEEN 1 AND 5", "x >= 1 AND x <= 5"},
      {"x NOT BETWEEN 1 AND 5", "x < 1 OR x > 5"},
      {"(x COLLATE nocase) BETWEEN 'a' AND 'b'", "(x COLLATE nocase) >= 'a' AND (x COLLATE nocase) <= 'b'"},
      {"x BETWEEN (y BETWEEN 1 AND 2) AND 3", "x >= (y >= 1 AND y <= 2) AND x <= 3"},
      // A left side that could differ between two reads stays a single BETWEEN.
      {"random() BETWEEN 1 AND 5", "random () BETWEEN 1 AND 5"},
      {"(SELECT 1) BETWEEN 1 AND 5", "(SELECT 1) BETWEEN 1 AND 5"},
  };
  for (const auto& c : cases) {
    Expr e = parse_expr(c.expr);
    rewrite_between_exprs(e);
    EXPECT_EQ(sql(e), c.rewritten) << c.expr;
  }
  // Split after the rewrite, x BETWEEN 1 AND 5 gives two terms.
  Expr e = parse_expr("x BETWEEN 1 AND 5");
  rewrite_between_exprs(e);
  std::vector<WhereTerm> terms;
  break_predicate_at_and_boundaries(e, terms);
  EXPECT_EQ(terms.size(), 2u);
}

TEST(WhereTerms, Placement) {
  // Join order (t2, t1): t2 has id 2, t1 id 1; FROM order t1, t2.
  std::vector<JoinOrderMember> order{{TableInternalId{2}, 1, false}, {TableInternalId{1}, 0, true}};
  std::vector<NonFromClauseSubquery> subs;
  auto at = [&](const Expr& e) { return *determine_where_to_eval_expr(e, order, subs, nullptr); };
  EXPECT_EQ(at(Expr::binary(col(1, 0), parser::ast::Operator::Equals, col(2, 1))), EvalAt::Loop(1));
  EXPECT_EQ(at(Expr::binary(col(2, 1), parser::ast::Operator::Equals, parse_expr("5"))), EvalAt::Loop(0));
  EXPECT_EQ(at(parse_expr("1 = 1")), EvalAt::BeforeLoop());
  EXPECT_EQ(at(col(9, 0)), EvalAt::BeforeLoop());  // a table of an enclosing query

  // An outer-join term is placed at its table's loop whatever it reads.
  WhereTerm t{Expr::binary(col(1, 0), parser::ast::Operator::Equals, parse_expr("1")), TableInternalId{2}, false};
  EXPECT_EQ(*determine_where_to_eval_term(t, order, subs, nullptr), EvalAt::Loop(0));
  t.from_outer_join = TableInternalId{7};
  EXPECT_EQ(*determine_where_to_eval_term(t, order, subs, nullptr), EvalAt::Loop(static_cast<size_t>(-1)));

  // Subquery results: evaluated ones give their placement, missing ones are an error.
  NonFromClauseSubquery s;
  s.internal_id = TableInternalId{5};
  s.state.node = SubqueryState::Evaluated{EvalAt::Loop(1), {}};
  subs.push_back(s);
  auto result = [](size_t id) {
    return Expr{Expr::SubqueryResult{TableInternalId{id}, std::nullopt, false,
                                     parser::ast::SubqueryType{parser::ast::SubqueryType::Exists{1}}}};
  };
  EXPECT_EQ(at(Expr::binary(col(2, 0), parser::ast::Operator::And, result(5))), EvalAt::Loop(1));
  auto missing = determine_where_to_eval_expr(result(6), order, subs, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Parse error: subquery not found");
}

TEST(WhereTerms, TableMaskAndRowIdNames) {
  auto t = testing::make_table("CREATE TABLE t(a, b)");
  TableReferences refs;
  for (size_t id : {1, 2}) {
    JoinedTable jt;
    jt.table = Table::btree(t);
    jt.internal_id = TableInternalId{id};
    refs.add_joined_table(jt);
  }
  refs.add_outer_query_reference(OuterQueryReference{"o", TableInternalId{3}, Table::btree(t), {}, {}, std::nullopt, {},
                                                     std::nullopt, false, false, 0});
  std::vector<NonFromClauseSubquery> subs;
  auto mask = table_mask_from_expr(Expr::binary(col(2, 0), parser::ast::Operator::Add, col(3, 1)), refs, subs);
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(mask->to_vec(), std::vector<size_t>{1});
  auto bad = table_mask_from_expr(col(8, 0), refs, subs);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Parse error: table not found in joined_tables");

  // Every shape gives the tables it reads (FROM positions), whether read directly (a leaf, a
  // comparison of leaves) or by a walk; a table of an enclosing query sets nothing, an unknown one
  // is an error on either side of a comparison.
  using parser::ast::Operator;
  const Expr rowid2{Expr::RowId{std::nullopt, TableInternalId{2}}};
  const Expr five = parse_expr("5");
  auto eq = [](Expr a, Expr b) { return Expr::binary(std::move(a), Operator::Equals, std::move(b)); };
  auto or_ = [](Expr a, Expr b) { return Expr::binary(std::move(a), Operator::Or, std::move(b)); };
  auto neg = [](Expr a) { return Expr{Expr::Unary{parser::ast::UnaryOperator::Negative, Box<Expr>(std::move(a))}}; };
  // `levels` ORs, each a comparison of table 2 on its left, around `inner`.
  auto deep_or = [&](int levels, Expr inner) {
    for (int i = 0; i < levels; ++i) inner = or_(eq(col(2, 0), five), std::move(inner));
    return inner;
  };
  struct Case { Expr expr; std::optional<std::vector<size_t>> tables; } shapes[] = {
      {col(1, 0), std::vector<size_t>{0}},
      {rowid2, std::vector<size_t>{1}},
      {five, std::vector<size_t>{}},
      {parse_expr("?1"), std::vector<size_t>{}},
      {col(3, 0), std::vector<size_t>{}},
      {Expr::binary(col(2, 0), Operator::Equals, five), std::vector<size_t>{1}},
      {Expr::binary(five, Operator::Less, col(1, 1)), std::vector<size_t>{0}},
      {Expr::binary(col(1, 0), Operator::Equals, rowid2), std::vector<size_t>{0, 1}},
      {Expr::binary(col(3, 0), Operator::Equals, col(2, 1)), std::vector<size_t>{1}},
      {Expr::binary(Expr::binary(col(1, 0), Operator::Add, col(2, 0)), Operator::Equals, five),
       std::vector<size_t>{0, 1}},
      {Expr::binary(col(2, 0), Operator::Equals, parse_expr("abs(5)")), std::vector<size_t>{1}},
      {Expr::binary(col(8, 0), Operator::Equals, five), std::nullopt},
      {Expr::binary(five, Operator::Equals, col(8, 0)), std::nullopt},
      {Expr::binary(col(1, 0), Operator::Equals, Expr::binary(col(8, 0), Operator::Add, five)), std::nullopt},
      // Comparisons joined by AND and OR, with a node of another kind anywhere in them.
      {or_(eq(col(1, 0), five), eq(rowid2, five)), std::vector<size_t>{0, 1}},
      {Expr::binary(or_(eq(col(2, 0), five), eq(col(3, 0), five)), Operator::And, eq(col(1, 1), five)),
       std::vector<size_t>{0, 1}},
      {or_(eq(neg(col(2, 0)), five), eq(col(1, 0), five)), std::vector<size_t>{0, 1}},
      {or_(eq(col(1, 0), five), eq(five, neg(col(2, 1)))), std::vector<size_t>{0, 1}},
      {or_(eq(five, five), or_(eq(five, five), or_(eq(five, five), or_(eq(five, five), eq(col(2, 0), five))))),
       std::vector<size_t>{1}},
      {deep_or(12, eq(col(1, 0), five)), std::vector<size_t>{0, 1}},
      {or_(eq(col(1, 0), five), Expr::binary(eq(col(2, 0), five), Operator::And, eq(col(8, 0), five))),
       std::nullopt},
      {or_(eq(neg(col(2, 0)), five), eq(col(8, 0), five)), std::nullopt},
  };
  for (size_t i = 0; i < std::size(shapes); ++i) {
    const Case& c = shapes[i];
    auto m = table_mask_from_expr(c.expr, refs, subs);
    if (!c.tables) {
      ASSERT_FALSE(m.has_value()) << "case " << i;
      EXPECT_EQ(m.error().to_string(), "Parse error: table not found in joined_tables") << "case " << i;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << "case " << i;
    EXPECT_EQ(m->to_vec(), *c.tables) << "case " << i;
  }

  for (const char* n : {"rowid", "ROWID", "_ROWID_", "Oid"}) {
    auto r = parse_row_id(n, TableInternalId{1}, 1);
    ASSERT_TRUE(r.has_value() && r->has_value()) << n;
    EXPECT_TRUE((*r)->is<Expr::RowId>());
  }
  EXPECT_FALSE(parse_row_id("rowidx", TableInternalId{1}, 1)->has_value());
  auto amb = parse_row_id("rowid", TableInternalId{1}, 2);
  ASSERT_FALSE(amb.has_value());
  EXPECT_EQ(amb.error().to_string(), "Parse error: ROWID is ambiguous");
  EXPECT_TRUE(parse_row_id("oid", TableInternalId{1}, std::nullopt)->has_value());
}

TEST(WhereTerms, OuterScopeDependencyAndNestedPlacement) {
  auto t = testing::make_table("CREATE TABLE t(a)");
  auto outer_ref = [&](size_t id, bool used) {
    OuterQueryReference r{"o", TableInternalId{id}, Table::btree(t), {}, {}, std::nullopt, {}, std::nullopt, false, false, 0};
    if (used) r.rowid_referenced = true;
    return r;
  };
  // Inner plan: its own table 10; sees the enclosing table 1.
  SelectPlan inner;
  JoinedTable jt;
  jt.table = Table::btree(t);
  jt.internal_id = TableInternalId{10};
  inner.table_references.add_joined_table(jt);
  inner.table_references.add_outer_query_reference(outer_ref(1, false));
  EXPECT_FALSE(plan_has_outer_scope_dependency(Plan::select(inner)));
  inner.table_references.outer_query_refs[0].rowid_referenced = true;
  EXPECT_TRUE(plan_has_outer_scope_dependency(Plan::select(inner)));

  // A reference from a nested FROM subquery to the plan's own table does not count; to an
  // enclosing table it does.
  SelectPlan nested;
  nested.table_references.add_outer_query_reference(outer_ref(10, true));
  SelectPlan mid;
  mid.table_references.add_joined_table(jt);
  mid.table_references.add_joined_table(*JoinedTable::new_subquery("s", nested, std::nullopt, TableInternalId{11}));
  EXPECT_FALSE(plan_has_outer_scope_dependency(Plan::select(mid)));
  nested.table_references.add_outer_query_reference(outer_ref(1, true));
  SelectPlan mid2;
  mid2.table_references.add_joined_table(jt);
  mid2.table_references.add_joined_table(*JoinedTable::new_subquery("s", nested, std::nullopt, TableInternalId{11}));
  EXPECT_TRUE(plan_has_outer_scope_dependency(Plan::select(mid2)));

  // Placement of a nested plan in the enclosing loops.
  std::vector<JoinOrderMember> order{{TableInternalId{4}, 0, false}, {TableInternalId{1}, 1, false}};
  EXPECT_EQ(*eval_at_for_plan(Plan::select(inner), order, nullptr), EvalAt::Loop(1));
  EXPECT_EQ(*eval_at_for_plan(Plan::select(inner), {}, nullptr), EvalAt::BeforeLoop());
  EXPECT_EQ(*eval_at_for_plan(Plan::select(mid2), order, nullptr), EvalAt::Loop(1));
}

}  // namespace
}  // namespace vantu::core::plan
