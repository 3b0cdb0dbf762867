#include <gtest/gtest.h>

#include "parser/render/fmt.hpp"
#include "parser/render/render.hpp"
#include "parser/render/test_trees.hpp"

namespace vantu::parser::render {
namespace {

using namespace testing;

class FailingSink final : public TextSink {
 public:
  int writes = 0;
  SinkResult write(std::string_view) override {
    ++writes;
    return std::unexpected(SinkError{"disk full"});
  }
};

class FailAfterSink final : public TextSink {
 public:
  explicit FailAfterSink(size_t ok) : ok_(ok) {}
  std::string text;
  SinkResult write(std::string_view t) override {
    if (ok_ == 0) return std::unexpected(SinkError{"closed"});
    --ok_;
    text.append(t);
    return {};
  }

 private:
  size_t ok_;
};

class NamingContext final : public ToSqlContext {
 public:
  std::pair<std::string, std::string> get_table_and_column_names(TableInternalId t, size_t col) const override {
    return {t.id == 1 ? "users" : "t" + std::to_string(t.id), col == 0 ? "id" : "c" + std::to_string(col)};
  }
};

Expr with_tail(Expr e, FunctionTail tail) {
  if (auto* f = e.get_if<Expr::FunctionCall>()) f->filter_over = std::move(tail);
  if (auto* f = e.get_if<Expr::FunctionCallStar>()) f->filter_over = std::move(tail);
  return e;
}

TEST(TokenStream, Spacing) {
  std::string out;
  StringSink sink(out);
  WriteTokenStream s(sink);
  using enum TokenType;
  s.append(TK_LP);
  s.append_text(TK_ID, "a");
  s.append(TK_COMMA);
  s.append_text(TK_ID, "b");
  s.append(TK_DOT);
  s.append_text(TK_ID, "c");
  s.append(TK_LBRACKET);
  s.append_text(TK_FLOAT, "1");
  s.append(TK_RBRACKET);
  s.append(TK_RP);
  s.append(TK_BEGIN, "\n");
  s.append(TK_SELECT);
  s.append(TK_SEMI, "\n");
  s.append(TK_END);
  EXPECT_EQ(out, "(a, b.c[1]) BEGIN\nSELECT;\nEND");
  EXPECT_TRUE(s.status().has_value());
}

TEST(TokenStream, SinkErrorIsReturnedAndStopsWriting) {
  FailingSink failing;
  EXPECT_EQ(display(id("a"), failing), std::unexpected(SinkError{"disk full"}));
  EXPECT_EQ(failing.writes, 1);

  FailAfterSink after(3);
  auto r = display(bin(id("a"), Operator::Add, id("b")), after);
  EXPECT_EQ(r, std::unexpected(SinkError{"closed"}));
  EXPECT_EQ(after.text, "a +");  // what was written before the failure stays
}

TEST(RenderExpr, EdgeCases) {
  Expr blob = Expr::literal(Literal::blob("01"));
  Expr frame_call = with_tail(Expr{Expr::FunctionCallStar{nm("count"), {}}},
                              FunctionTail{bin(id("x"), Operator::Greater, num("0")),
                                           Over{Over::Window{Window{std::nullopt, exprs({id("y")}), {}, std::nullopt}}}});
  Expr distinct_call = call("f", {});
  distinct_call.get_if<Expr::FunctionCall>()->distinctness = Distinctness::Distinct;
  Expr order_call = call("f", {});
  order_call.get_if<Expr::FunctionCall>()->order_by.push_back(SortedColumn{id("x"), std::nullopt, std::nullopt});
  Expr within = call("percentile", exprs({num("0.5")}));
  within.get_if<Expr::FunctionCall>()->within_group.push_back(SortedColumn{id("x"), SortOrder::Desc, std::nullopt});

  struct Case {
    Expr expr;
    std::string sql;
  } cases[] = {
      {id("a"), "a"},
      {Expr{Expr::Qualified{nm("t"), nm("c")}}, "t.c"},
      {Expr{Expr::DoublyQualified{nm("main"), nm("t"), nm("c")}}, "main.t.c"},
      {Expr{Expr::Subscript{id("a"), num("1")}}, "a[1]"},
      {Expr{Expr::Array{exprs({num("1"), num("2")})}}, "ARRAY[1, 2]"},
      {bin(blob, Operator::And, id("b")), "X'01'AND b"},
      {paren(exprs({id("a"), id("b"), id("c")})), "(a, b, c)"},
      {Expr{Expr::Column{std::nullopt, TableInternalId{7}, 2, false}}, "t7.c2"},
      {bin(bin(id("a"), Operator::Add, id("b")), Operator::Multiply, id("c")), "a + b * c"},
      {bin(paren(exprs({bin(id("a"), Operator::Add, id("b"))})), Operator::Multiply, id("c")), "(a + b) * c"},
      {paren(exprs({id("a"), id("b")})), "(a, b)"},
      {Expr{Expr::InList{id("x"), false, {}}}, "x IN ()"},
      {Expr{Expr::InList{id("x"), true, exprs({num("1"), num("2")})}}, "x NOT IN (1, 2)"},
      {Expr{Expr::InTable{id("x"), false, qn("t"), {}}}, "x IN t"},
      {Expr{Expr::InTable{id("x"), false, qn("f"), exprs({num("1"), num("2")})}}, "x IN f (1, 2)"},
      {Expr{Expr::InSelect{id("x"), true, select_exprs(exprs({num("1")}))}}, "x NOT IN (SELECT 1)"},
      {Expr{Expr::Cast{id("x"), std::nullopt}}, "CAST (x AS)"},
      {Expr{Expr::Cast{id("x"), Type{"INTEGER", std::nullopt, 0}}}, "CAST (x AS INTEGER)"},
      {distinct_call, "f (DISTINCT)"},
      {order_call, "f (ORDER BY x)"},
      {call("max", exprs({id("a"), id("b")})), "max (a, b)"},
      {within, "percentile (0.5) WITHIN GROUP (ORDER BY x DESC)"},
      {Expr{Expr::FunctionCallStar{nm("count"), {}}}, "count (*)"},
      {frame_call, "count (*) FILTER (WHERE x > 0) OVER (PARTITION BY y)"},
      {with_tail(call("f", {}), FunctionTail{std::nullopt, Over{Over::Name{nm("w")}}}), "f () OVER w"},
      {Expr{Expr::Like{id("a"), true, LikeOperator::Like, str("'x%'"), str("'\\'")}}, "a NOT LIKE 'x%' ESCAPE '\\'"},
      {Expr{Expr::Like{id("a"), false, LikeOperator::Glob, str("'*'"), std::nullopt}}, "a GLOB '*'"},
      {Expr{Expr::Like{id("a"), false, LikeOperator::Match, str("'x'"), std::nullopt}}, "a MATCH 'x'"},
      {bin(id("a"), Operator::IsNot, id("b")), "a IS NOT b"},
      {bin(id("a"), Operator::Is, Expr::literal(Literal::of(Literal::Kind::Null))), "a IS NULL"},
      {Expr{Expr::Between{id("a"), true, num("1"), num("2")}}, "a NOT BETWEEN 1 AND 2"},
      {Expr{Expr::Unary{UnaryOperator::Negative, num("1")}}, "- 1"},
      {Expr{Expr::Unary{UnaryOperator::Not, id("x")}}, "NOT x"},
      {Expr{Expr::Unary{UnaryOperator::BitwiseNot, id("x")}}, "~ x"},
      {Expr::literal(Literal::blob("0A0B")), "X'0A0B'"},
      {str("'it''s'"), "'it''s'"},
      {Expr{Variable{3, std::nullopt, std::nullopt}}, "?3"},
      {Expr{Variable{1, ":name", std::nullopt}}, ":name"},
      {Expr{Variable{250000, std::nullopt, std::nullopt}}, "?250000"},
      {Expr{Variable{250001, std::nullopt, std::nullopt}}, "?"},
      {Expr{Expr::Register{12}}, "$r12"},
      {Expr::literal(Literal::of(Literal::Kind::True)), "TRUE"},
      {Expr::literal(Literal::of(Literal::Kind::False)), "FALSE"},
      {Expr::literal(Literal::of(Literal::Kind::CurrentTimestamp)), "CURRENT_TIMESTAMP"},
      {Expr::literal(Literal::keyword("on")), "on"},
      {Expr{Expr::Name{nm("'wal'")}}, "'wal'"},
      {Expr{Expr::IsNull{id("a")}}, "a ISNULL"},
      {Expr{Expr::NotNull{id("a")}}, "a NOTNULL"},
      {Expr{Expr::Collate{id("a"), nm("nocase")}}, "a COLLATE nocase"},
      {Expr{Expr::Raise{ResolveType::Ignore, std::nullopt}}, "RAISE (IGNORE)"},
      {Expr{Expr::Raise{ResolveType::Abort, str("'no'")}}, "RAISE (ABORT, 'no')"},
      {Expr{Expr::Exists{select_exprs(exprs({num("1")}))}}, "EXISTS (SELECT 1)"},
      {Expr{Expr::Subquery{select_exprs(exprs({num("1")}))}}, "(SELECT 1)"},
      {Expr{Expr::Case{id("a"), {{num("1"), str("'x'")}}, str("'y'")}}, "CASE a WHEN 1 THEN 'x' ELSE 'y' END"},
      {Expr{Expr::Case{std::nullopt, {{id("p"), num("1")}, {id("q"), num("2")}}, std::nullopt}},
       "CASE WHEN p THEN 1 WHEN q THEN 2 END"},
      {Expr{Expr::FieldAccess{id("s"), nm("f"), std::nullopt}}, "s.f"},
      {Expr{Expr::Default{}}, "DEFAULT"},
      {bin(id("j"), Operator::ArrowRightShift, str("'$.a'")), "j ->> '$.a'"},
      {bin(id("a"), Operator::ArrayContains, id("b")), "a @> b"},
      {bin(id("a"), Operator::ArrayOverlap, id("b")), "a && b"},
      {bin(id("a"), Operator::Concat, id("b")), "a || b"},
      {bin(id("a"), Operator::NotEquals, id("b")), "a != b"},
      // Names that must be quoted to read back as the same identifier.
      {id("\"select\""), "\"select\""},
      {id("[1st]"), "\"1st\""},
      {id("\"true\""), "\"true\""},
      {id("`x`"), "`x`"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_sql(c.expr), c.sql);
}

TEST(RenderExpr, Frames) {
  FrameClause only_start{FrameMode::Rows, FrameBound{FrameBound::UnboundedPreceding{}}, std::nullopt, std::nullopt};
  EXPECT_EQ(to_sql(only_start), "ROWS UNBOUNDED PRECEDING");
  FrameClause both{FrameMode::Rows, FrameBound{FrameBound::Preceding{num("1")}}, FrameBound{FrameBound::CurrentRow{}},
                   FrameExclude::NoOthers};
  EXPECT_EQ(to_sql(both), "ROWS BETWEEN 1 PRECEDING AND CURRENT ROW EXCLUDE NO OTHERS");
  FrameClause groups{FrameMode::Groups, FrameBound{FrameBound::CurrentRow{}}, FrameBound{FrameBound::UnboundedFollowing{}},
                     FrameExclude::Ties};
  EXPECT_EQ(to_sql(groups), "GROUPS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING EXCLUDE TIES");
  FrameClause range{FrameMode::Range, FrameBound{FrameBound::Following{num("2")}}, std::nullopt, FrameExclude::CurrentRow};
  EXPECT_EQ(to_sql(range), "RANGE 2 FOLLOWING EXCLUDE CURRENT ROW");
  EXPECT_EQ(to_sql(Window{}), "()");
  Window w{nm("base"), {}, {SortedColumn{id("a"), std::nullopt, std::nullopt}}, both};
  EXPECT_EQ(to_sql(w), "(base ORDER BY a ROWS BETWEEN 1 PRECEDING AND CURRENT ROW EXCLUDE NO OTHERS)");
}

TEST(RenderExpr, DisplaysAndContexts) {
  EXPECT_EQ(to_string(TableInternalId{7}), "t7");
  EXPECT_EQ(to_sql(UnaryOperator::Not), "NOT");
  EXPECT_EQ(to_sql(CompoundOperator::UnionAll), "UNION ALL");
  EXPECT_EQ(to_sql(Operator::IsNot), "IS NOT");
  EXPECT_EQ(to_sql(nm("\"a b\"")), "\"a b\"");
  EXPECT_EQ(to_sql(QualifiedName{nm("main"), nm("t"), nm("x")}), "main.t AS x");

  Expr planned = bin(Expr{Expr::Column{std::nullopt, TableInternalId{1}, 0, true}}, Operator::Equals,
                     Expr{Expr::Column{std::nullopt, TableInternalId{2}, 3, false}});
  NamingContext ctx;
  EXPECT_EQ(to_sql(planned), "t1.c0 = t2.c3");
  EXPECT_EQ(to_sql(planned, ctx), "users.id = t2.c3");
  EXPECT_EQ((SqlDisplayer<Expr>{ctx, planned}.to_string()), "users.id = t2.c3");
  EXPECT_EQ(fmt::format("{} | {} | {} | {}", planned, TableInternalId{4}, Operator::IsNot, PragmaName::CacheSize),
            "t1.c0 = t2.c3 | t4 | IS NOT | cache_size");
  // Rendering is a pure function of the node.
  EXPECT_EQ(to_sql(planned, ctx), to_sql(planned, ctx));
}

}  // namespace
}  // namespace vantu::parser::render
