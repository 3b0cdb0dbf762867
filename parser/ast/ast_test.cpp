#include "parser/ast/ast.hpp"

#include <gtest/gtest.h>

namespace vantu::parser::ast {
namespace {

Expr num(const char* t) { return Expr::literal(Literal::numeric(t)); }
ResultColumn col(Expr e) { return ResultColumn{ResultColumn::Expr{std::move(e), std::nullopt}}; }

OneSelect core(std::vector<ResultColumn> cols) {
  OneSelect::Select s;
  s.columns = std::move(cols);
  return OneSelect{std::move(s)};
}

TEST(Ast, ColumnCounts) {
  EXPECT_EQ(core({col(Expr::id("a")), col(Expr::id("b"))}).column_count(), 2u);
  EXPECT_EQ(core({ResultColumn{ResultColumn::Star{}}, col(Expr::id("a"))}).column_count(), std::nullopt);
  EXPECT_EQ(core({ResultColumn{ResultColumn::TableStar{Name::bare("t")}}}).column_count(), std::nullopt);
  std::vector<std::vector<Expr>> rows;
  rows.push_back({});
  rows[0].push_back(num("1"));
  rows[0].push_back(num("2"));
  rows.push_back({});
  rows[1].push_back(num("3"));
  EXPECT_EQ(OneSelect{OneSelect::Values{rows}}.column_count(), 2u);
  EXPECT_EQ(OneSelect{OneSelect::Values{}}.column_count(), 0u);

  // Only the first core of a compound counts.
  Select sel{std::nullopt, SelectBody{core({col(Expr::id("a"))}), {}}, {}, std::nullopt};
  sel.body.compounds.push_back(CompoundSelect{CompoundOperator::Union, core({ResultColumn{ResultColumn::Star{}}, col(Expr::id("b"))})});
  EXPECT_EQ(sel.column_count(), 1u);
}

TEST(Ast, DeepCopyAndEquality) {
  // SELECT f(x) FROM t WHERE a IN (SELECT 1)
  Select inner{std::nullopt, SelectBody{core({col(num("1"))}), {}}, {}, std::nullopt};
  Expr call{Expr::FunctionCall{Name::bare("f"), std::nullopt, {}, {}, {}, {}}};
  std::get<Expr::FunctionCall>(call.node).args.push_back(Expr::id("x"));
  OneSelect c = core({col(call)});
  auto& s = std::get<OneSelect::Select>(c.node);
  s.from = FromClause{SelectTable{SelectTable::Table{QualifiedName::single(Name::bare("t")), std::nullopt, std::nullopt}}, {}};
  s.where_clause = Expr{Expr::InSelect{Expr::id("a"), false, inner}};
  Stmt stmt{Select{std::nullopt, SelectBody{c, {}}, {}, std::nullopt}};
  Cmd cmd{Cmd::Stmt{stmt}};

  Cmd copy = cmd;
  EXPECT_EQ(copy, cmd);
  // The copy is deep: changing the copy leaves the original alone.
  auto& where = *std::get<OneSelect::Select>(std::get<Select>(copy.stmt().node).body.select.node).where_clause;
  std::get<Expr::InSelect>(where.node).not_ = true;
  EXPECT_NE(copy, cmd);
  EXPECT_FALSE(std::get<Expr::InSelect>(
                   std::get<OneSelect::Select>(std::get<Select>(cmd.stmt().node).body.select.node).where_clause->node)
                   .not_);

  // Quoting takes no part in equality; letter case does.
  EXPECT_EQ(Expr::id("\"x\""), Expr::id("x"));
  EXPECT_NE(Expr::id("X"), Expr::id("x"));
  EXPECT_NE(Expr{Expr::Name{Name::bare("x")}}, Expr::id("x"));
}

TEST(Ast, IndexedTyped) {
  Variable v = Variable::indexed_typed(3, "INTEGER");
  EXPECT_EQ(v.index, 3u);
  EXPECT_EQ(v.name, std::nullopt);
  EXPECT_EQ(v.col_type, "INTEGER");
  EXPECT_EQ(Variable::indexed_typed(1, "").col_type, std::nullopt);
}

TEST(Ast, FindColumnDefinition) {
  std::vector<ColumnDefinition> cols = {
      {Name::bare("Name"), std::nullopt, {}},
      {Name::bare("nAME"), std::nullopt, {}},
      {Name::bare("other"), std::nullopt, {}},
  };
  EXPECT_EQ(find_column_definition(cols, "name"), &cols[0]);
  EXPECT_EQ(find_column_definition(cols, "NAME"), nullptr);
  EXPECT_EQ(find_column_definition(cols, "other"), &cols[2]);
  EXPECT_EQ(find_column_definition(cols, "oth"), nullptr);
}

TEST(Ast, SubqueryTypeComparesAffinityText) {
  auto a = std::make_shared<const std::string>("CC");
  auto b = std::make_shared<const std::string>("CC");
  EXPECT_EQ((SubqueryType{SubqueryType::In{1, a}}), (SubqueryType{SubqueryType::In{1, b}}));
  EXPECT_NE((SubqueryType{SubqueryType::In{1, a}}), (SubqueryType{SubqueryType::In{2, a}}));
}

}  // namespace
}  // namespace vantu::parser::ast
