#include "engine/translate/plan/walk.hpp"

#include <gtest/gtest.h>

#include "engine/translate/plan/test_util.hpp"

namespace vantu::core {
namespace {

using parser::ast::Expr;
using plan::testing::parse_expr;
using plan::testing::sql;

// The nodes a full walk visits, as SQL texts joined by " | ".
std::string visit_order(const Expr& e) {
  std::string out;
  auto r = walk_expr(e, [&](const Expr& n) {
    if (!out.empty()) out += " | ";
    out += sql(n);
    return WalkControl::Continue;
  });
  EXPECT_TRUE(r.has_value());
  return out;
}

TEST(ExprWalker, PreOrderVisitOrder) {
  struct Case { const char* expr; const char* order; } cases[] = {
      {"1", "1"},
      {"a BETWEEN b AND c", "a BETWEEN b AND c | a | b | c"},
      {"x LIKE p ESCAPE e", "x LIKE p ESCAPE e | x | p | e"},
      {"CASE k WHEN w1 THEN t1 WHEN w2 THEN t2 ELSE z END",
       "CASE k WHEN w1 THEN t1 WHEN w2 THEN t2 ELSE z END | k | w1 | t1 | w2 | t2 | z"},
      {"f(a, b) FILTER (WHERE c) OVER (PARTITION BY p ORDER BY o ROWS BETWEEN n PRECEDING AND m FOLLOWING)",
       "f (a, b) FILTER (WHERE c) OVER (PARTITION BY p ORDER BY o ROWS BETWEEN n PRECEDING AND m FOLLOWING) | a | b | "
       "c | p | o | n | m"},
      {"count(*) OVER w", "count (*) OVER w"},
      {"x IN (SELECT y FROM t)", "x IN (SELECT y FROM t) | x"},
      {"f(a1, a2, a3, a4, a5, a6)", "f (a1, a2, a3, a4, a5, a6) | a1 | a2 | a3 | a4 | a5 | a6"},
      {"(a + b) * -c", "(a + b) * - c | (a + b) | a + b | a | b | - c | c"},
      {"EXISTS (SELECT 1)", "EXISTS (SELECT 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(visit_order(parse_expr(c.expr)), c.order) << c.expr;
  // More pending items than the stack holds inline: the rest on the heap, in the same order.
  std::string call = "f(", order = "f (";
  std::string args;
  for (int i = 1; i <= 40; ++i) {
    const std::string a = (i > 1 ? ", " : "") + ("a" + std::to_string(i));
    call += a;
    order += a;
    args += " | a" + std::to_string(i);
  }
  EXPECT_EQ(visit_order(parse_expr(call + ")")), order + ")" + args);
}

TEST(ExprWalker, SkipChildrenAndErrors) {
  Expr e = parse_expr("f(a, g(b), c)");
  int visits = 0;
  auto r = walk_expr(e, [&](const Expr&) {
    ++visits;
    return WalkControl::SkipChildren;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(visits, 1);

  // Skipping g(b)'s children still walks c.
  std::string seen;
  (void)walk_expr(e, [&](const Expr& n) {
    seen += sql(n) + ";";
    return n.is<Expr::FunctionCall>() && sql(n) == "g (b)" ? WalkControl::SkipChildren : WalkControl::Continue;
  });
  EXPECT_EQ(seen, "f (a, g (b), c);a;g (b);c;");

  // An error at the third node: two visited before it, nothing after.
  visits = 0;
  auto err = walk_expr(e, [&](const Expr&) -> Result<WalkControl> {
    if (++visits == 3) return std::unexpected(NerthError::ParseError("stop here"));
    return WalkControl::Continue;
  });
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().to_string(), "Parse error: stop here");
  EXPECT_EQ(visits, 3);
}

TEST(ExprWalker, MutableWalkSeesReplacedNodes) {
  // EXISTS replaced by a subquery result (no lhs) shows no children; an identifier replaced by a
  // binary expression shows its operands next.
  Expr e = parse_expr("x + EXISTS (SELECT 1)");
  std::string seen;
  auto r = walk_expr_mut(e, [&](Expr& n) {
    if (n.is<Expr::Exists>()) {
      n = Expr{Expr::SubqueryResult{parser::ast::TableInternalId{7}, std::nullopt, false,
                                    parser::ast::SubqueryType{parser::ast::SubqueryType::Exists{3}}}};
    } else if (auto* id = n.get_if<Expr::Id>(); id && id->name.value == "x") {
      n = parse_expr("y * z");
    }
    seen += std::to_string(n.node.index()) + ",";
    return WalkControl::Continue;
  });
  ASSERT_TRUE(r.has_value());
  // Binary(1) [root], Binary(1) [x -> y * z], Id y, Id z, SubqueryResult(28)
  EXPECT_EQ(seen, "1,1,11,11,28,");
  EXPECT_EQ(sql(*e.get_if<Expr::Binary>()->lhs), "y * z");
}

TEST(ExprWalker, LeafRootAloneOrReplaced) {
  // A leaf root is shown once. One the visitor replaces by a node with children goes on into those
  // children, unless the visitor skips them at the root; an error at the root is returned.
  struct Case { const char* root; const char* replacement; WalkControl at_root; const char* seen; } cases[] = {
      {"x", nullptr, WalkControl::Continue, "x;"},
      {"x", nullptr, WalkControl::SkipChildren, "x;"},
      {"x", "y * (z + 1)", WalkControl::Continue, "y * (z + 1);y;(z + 1);z + 1;z;1;"},
      {"x", "y * z", WalkControl::SkipChildren, "y * z;"},
      {"1", "f(a, 2)", WalkControl::Continue, "f (a, 2);a;2;"},
      {"1", "2", WalkControl::Continue, "2;"},
  };
  for (const auto& c : cases) {
    Expr e = parse_expr(c.root);
    std::string seen;
    auto r = walk_expr_mut(e, [&](Expr& n) {
      const bool root = seen.empty();
      if (root && c.replacement) n = parse_expr(c.replacement);
      seen += sql(n) + ";";
      return root ? c.at_root : WalkControl::Continue;
    });
    ASSERT_TRUE(r.has_value()) << c.root;
    EXPECT_EQ(seen, c.seen) << c.root << " -> " << (c.replacement ? c.replacement : "");
  }
  for (const char* leaf : {"x", "1"}) {
    auto err = walk_expr(parse_expr(leaf), [](const Expr&) -> Result<WalkControl> {
      return std::unexpected(NerthError::ParseError("at the root"));
    });
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().to_string(), "Parse error: at the root");
  }
}

TEST(ExprWalker, ArrayAndSubscriptAreInternalErrors) {
  Expr e = Expr::binary(Expr{Expr::Array{}}, parser::ast::Operator::Add, Expr::id("a"));
  auto r = walk_expr(e, [](const Expr&) { return WalkControl::Continue; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "Internal error: internal error: entered unreachable code: Array and Subscript are desugared into "
            "function calls by the parser");
}

TEST(ExprWalker, SubqueryReferenceQueries) {
  using parser::ast::SubqueryType;
  using parser::ast::TableInternalId;
  auto result = [](size_t id) {
    return Expr{Expr::SubqueryResult{TableInternalId{id}, std::nullopt, false, SubqueryType{SubqueryType::Exists{1}}}};
  };
  Expr two = Expr::binary(result(4), parser::ast::Operator::And, Expr{Expr::Parenthesized{{result(9)}}});
  EXPECT_TRUE(expr_references_subquery_id(two, TableInternalId{4}));
  EXPECT_TRUE(expr_references_subquery_id(two, TableInternalId{9}));
  EXPECT_FALSE(expr_references_subquery_id(two, TableInternalId{5}));
  EXPECT_TRUE(expr_references_any_subquery(two));
  Expr unplanned = parse_expr("a IN (SELECT b FROM t) OR EXISTS (SELECT 1)");
  EXPECT_FALSE(expr_references_any_subquery(unplanned));
  EXPECT_FALSE(expr_references_subquery_id(unplanned, TableInternalId{0}));
}

TEST(ExprWalker, DeepChainsNeedNoRecursion) {
  // A left-deep chain far deeper than the parser allows walks without touching the call stack.
  Expr e = Expr::id("a0");
  for (int i = 1; i < 100000; ++i) e = Expr::binary(std::move(e), parser::ast::Operator::Add, Expr::id("a"));
  size_t n = 0;
  ASSERT_TRUE(walk_expr(e, [&](const Expr&) {
                ++n;
                return WalkControl::Continue;
              }).has_value());
  EXPECT_EQ(n, 199999u);
  // Take the chain apart iteratively; its recursive destructor would overflow the stack.
  while (auto* b = e.get_if<Expr::Binary>()) {
    Expr lhs = std::move(*b->lhs);
    e = std::move(lhs);
  }
}

}  // namespace
}  // namespace vantu::core
