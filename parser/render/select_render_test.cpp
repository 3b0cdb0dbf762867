#include <gtest/gtest.h>

#include "parser/render/render.hpp"
#include "parser/render/test_trees.hpp"

namespace vantu::parser::render {
namespace {

using namespace testing;

JoinedSelectTable join(std::optional<uint8_t> bits, SelectTable t, std::optional<JoinConstraint> on = std::nullopt) {
  JoinOperator op = bits ? JoinOperator{JoinOperator::TypedJoin{JoinType{*bits}}} : JoinOperator{JoinOperator::TypedJoin{}};
  return JoinedSelectTable{op, std::move(t), std::move(on)};
}

std::string join_sql(uint8_t bits) {
  FromClause f = from(table("a"));
  f.joins.push_back(join(bits, table("b")));
  return to_sql(f);
}

TEST(RenderSelect, Cores) {
  EXPECT_EQ(to_sql(select_exprs(exprs({num("1")}))), "SELECT 1");

  OneSelect d = core({rcol(id("a"))}, from(table("t")));
  d.get_if<OneSelect::Select>()->distinctness = Distinctness::Distinct;
  EXPECT_EQ(to_sql(select(d)), "SELECT DISTINCT a FROM t");

  Select compound = select_exprs(exprs({num("1")}));
  compound.body.compounds.push_back(CompoundSelect{CompoundOperator::UnionAll, core({rcol(num("2"))})});
  compound.order_by.push_back(SortedColumn{num("1"), std::nullopt, std::nullopt});
  compound.limit = Limit{num("5"), num("2")};
  EXPECT_EQ(to_sql(compound), "SELECT 1 UNION ALL SELECT 2 ORDER BY 1 LIMIT 5 OFFSET 2");

  EXPECT_EQ(to_sql(OneSelect{OneSelect::Values{}}), "");
  EXPECT_EQ(to_sql(OneSelect{OneSelect::Values{{{}}}}), "VALUES ()");
  std::vector<std::vector<Expr>> rows(2);
  rows[0] = exprs({num("1"), num("2")});
  rows[1] = exprs({num("3"), num("4")});
  EXPECT_EQ(to_sql(OneSelect{OneSelect::Values{rows}}), "VALUES (1, 2), (3, 4)");

  // Implicit column names are not written; written aliases keep their form.
  OneSelect cols = core({rcol(bin(id("a"), Operator::Add, id("b")), As::implicit_column_name(nm("a+b"))),
                         rcol(id("c"), As::as(nm("x"))), rcol(id("d"), As::elided(nm("y"))),
                         ResultColumn{ResultColumn::TableStar{nm("t")}}, ResultColumn{ResultColumn::Star{}}},
                        from(table("t")));
  EXPECT_EQ(to_sql(cols), "SELECT a + b, c AS x, d y, t.*, * FROM t");

  OneSelect grouped = core({rcol(id("a"))}, from(table("t")), bin(id("a"), Operator::Greater, num("0")));
  auto* g = grouped.get_if<OneSelect::Select>();
  g->group_by = GroupBy{exprs({id("a")}), bin(call("count", {}), Operator::Greater, num("1"))};
  g->window_clause.push_back(WindowDef{nm("w"), Window{std::nullopt, exprs({id("a")}), {}, std::nullopt}});
  EXPECT_EQ(to_sql(grouped), "SELECT a FROM t WHERE a > 0 GROUP BY a HAVING count () > 1 WINDOW w AS (PARTITION BY a)");
  EXPECT_EQ(to_sql(GroupBy{{}, id("x")}), "HAVING x");
}

TEST(RenderSelect, FromItemsAndJoins) {
  FromClause tv = from(SelectTable{SelectTable::TableCall{qn("f"), {}, std::nullopt}});
  EXPECT_EQ(to_sql(tv), "f ()");
  FromClause tv2 = from(SelectTable{SelectTable::TableCall{qn("f"), exprs({num("1")}), As::as(nm("x"))}});
  EXPECT_EQ(to_sql(tv2), "f (1) AS x");
  FromClause sub = from(SelectTable{SelectTable::Select{select_exprs(exprs({num("1")})), As::as(nm("s"))}});
  EXPECT_EQ(to_sql(sub), "(SELECT 1) AS s");
  FromClause nested = from(SelectTable{SelectTable::Sub{from(table("a")), As::elided(nm("n"))}});
  EXPECT_EQ(to_sql(nested), "(a) n");
  FromClause idx = from(SelectTable{SelectTable::Table{QualifiedName{nm("main"), nm("t"), std::nullopt}, As::elided(nm("x")),
                                                       Indexed{Indexed::IndexedBy{nm("i")}}}});
  EXPECT_EQ(to_sql(idx), "main.t x INDEXED BY i");
  EXPECT_EQ(to_sql(Indexed{Indexed::NotIndexed{}}), "NOT INDEXED");

  using J = JoinType;
  EXPECT_EQ(join_sql(J::INNER | J::CROSS), "a CROSS INNER JOIN b");
  EXPECT_EQ(join_sql(J::CROSS), "a JOIN b");
  EXPECT_EQ(join_sql(J::INNER), "a INNER JOIN b");
  EXPECT_EQ(join_sql(J::LEFT | J::RIGHT), "a FULL JOIN b");
  EXPECT_EQ(join_sql(J::LEFT | J::RIGHT | J::OUTER), "a FULL OUTER JOIN b");
  EXPECT_EQ(join_sql(J::NATURAL | J::LEFT | J::OUTER), "a NATURAL LEFT OUTER JOIN b");
  EXPECT_EQ(join_sql(J::NATURAL), "a NATURAL JOIN b");
  EXPECT_EQ(join_sql(J::LEFT), "a LEFT JOIN b");
  EXPECT_EQ(join_sql(J::RIGHT | J::OUTER), "a RIGHT OUTER JOIN b");

  FromClause f = from(table("a"));
  f.joins.push_back(JoinedSelectTable{JoinOperator{JoinOperator::Comma{}}, table("b"), std::nullopt});
  f.joins.push_back(join(std::nullopt, table("c"), JoinConstraint{JoinConstraint::Using{{nm("x"), nm("y")}}}));
  f.joins.push_back(join(J::LEFT | J::OUTER, table("d"),
                         JoinConstraint{JoinConstraint::On{bin(id("x"), Operator::Equals, id("y"))}}));
  EXPECT_EQ(to_sql(f), "a, b JOIN c USING (x, y) LEFT OUTER JOIN d ON x = y");
}

TEST(RenderSelect, WithAndSortKeys) {
  FromClause fc = from(table("c"));
  Select body = select(core({rcol(id("n"))}, fc));
  CommonTableExpr cte{nm("c"), {IndexedColumn{nm("n"), std::nullopt, std::nullopt}}, Materialized::Yes,
                      select_exprs(exprs({num("1")}))};
  body.with = With{true, {cte}};
  EXPECT_EQ(to_sql(body), "WITH RECURSIVE c (n) AS MATERIALIZED (SELECT 1) SELECT n FROM c");
  EXPECT_EQ(to_sql(CommonTableExpr{nm("c"), {}, Materialized::Any, select_exprs(exprs({num("1")}))}),
            "c AS (SELECT 1)");
  EXPECT_EQ(to_sql(CommonTableExpr{nm("c"), {}, Materialized::No, select_exprs(exprs({num("1")}))}),
            "c AS NOT MATERIALIZED (SELECT 1)");

  EXPECT_EQ(to_sql(SortedColumn{id("a"), SortOrder::Desc, NullsOrder::Last}), "a DESC NULLS LAST");
  EXPECT_EQ(to_sql(SortedColumn{id("a"), SortOrder::Asc, NullsOrder::First}), "a ASC NULLS FIRST");
  EXPECT_EQ(to_sql(SortedColumn{id("a"), std::nullopt, std::nullopt}), "a");
  EXPECT_EQ(to_sql(IndexedColumn{nm("a"), nm("nocase"), SortOrder::Desc}), "a COLLATE nocase DESC");
  EXPECT_EQ(to_sql(Limit{num("10"), std::nullopt}), "LIMIT 10");
}

}  // namespace
}  // namespace vantu::parser::render
