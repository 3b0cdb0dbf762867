// Lifting shared conjuncts out of ORs: what each term becomes, which are consumed and what is added.
#include <gtest/gtest.h>

#include "engine/translate/optimizer/or_lift.hpp"
#include "engine/translate/test_support.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::optimizer {
namespace {

TEST(OrLift, SharedConjunctsBecomeTermsOfTheirOwn) {
  struct Case {
    const char* term;
    std::vector<std::string> after;  // every term's SQL; a consumed one is prefixed with "consumed: "
  } cases[] = {
      {"(a = 1 AND b = 2) OR (a = 1 AND c = 3)", {"(b = 2) OR (c = 3)", "a = 1"}},
      {"(a = 1 AND b = 2) OR a = 1", {"consumed: (a = 1 AND b = 2) OR a = 1", "a = 1"}},
      // Equivalent but written differently: lifted, yet kept where it is written otherwise.
      {"(a = 1 AND b = 2) OR (1 = a AND c = 3)", {"(b = 2) OR (1 = a AND c = 3)", "a = 1"}},
      {"x = 1 OR y = 2", {"x = 1 OR y = 2"}},
      {"((a AND b)) OR ((a AND c))", {"((b)) OR ((c))", "a"}},
      {"(a AND b AND c) OR (a AND d AND c)", {"(b) OR (d)", "a", "c"}},
      {"(a AND b AND c) OR (c AND a) OR d", {"(a AND b AND c) OR (c AND a) OR d"}},
      // Found in the first and last operands but not in the middle one: nothing to lift.
      {"(a AND b) OR (c AND d) OR (a AND e)", {"(a AND b) OR (c AND d) OR (a AND e)"}},
      // A later conjunct of the first operand, found in every other one.
      {"(b AND a) OR (a AND c) OR (d AND a)", {"(b) OR (c) OR (d)", "a"}},
      // Calls that give a new value each time are never the same conjunct.
      {"(random() > 0 AND a) OR (random() > 0 AND b)", {"(random () > 0 AND a) OR (random () > 0 AND b)"}},
  };
  for (const auto& c : cases) {
    std::vector<plan::WhereTerm> where;
    where.push_back(plan::WhereTerm{testing::parse_expr(c.term), std::nullopt, false});
    lift_common_subexpressions_from_binary_or_terms(where);
    std::vector<std::string> got;
    for (const auto& t : where) got.push_back((t.consumed ? "consumed: " : "") + parser::render::to_sql(t.expr));
    EXPECT_EQ(got, c.after) << c.term;
  }
}

}  // namespace
}  // namespace vantu::core::optimizer
