// The bounds on every recursive path: expression depth and height, statement nesting (queries,
// parenthesised FROM items, CTE bodies, upsert chains) and STRUCT/UNION field lists. Deep inputs
// give an error value, never a stack overflow.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

#include "parser/parse/test_util.hpp"
#include "parser/sql_thread.hpp"

namespace vantu::parser {
namespace {

using namespace testing;

const std::string kExprTooLarge = "Parse error: Expression tree is too large (maximum depth 100)";
const std::string kNestedTooDeeply = "Parse error: Statement is nested too deeply (maximum depth 100)";

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string parens(size_t n) { return "SELECT " + repeat("(", n) + "1" + repeat(")", n); }
std::string sum(size_t n) { return "SELECT 1" + repeat("+1", n - 1); }
std::string from_subqueries(size_t n) {
  return "SELECT * FROM " + repeat("(SELECT * FROM ", n) + "t" + repeat(")", n);
}
std::string from_parens(size_t n) { return "SELECT * FROM " + repeat("(", n) + "t" + repeat(")", n); }
std::string ctes(size_t n) { return repeat("WITH a AS (", n) + "SELECT 1" + repeat(") SELECT 1", n); }
std::string upserts(size_t n) {
  return "INSERT INTO t VALUES (1)" + repeat(" ON CONFLICT (a) DO NOTHING", n - 1) + " ON CONFLICT DO NOTHING";
}
std::string fields(size_t n) {
  return "CREATE TYPE p AS STRUCT(" + repeat("a STRUCT(", n - 1) + "z INT" + repeat(")", n);
}

bool parses(const std::string& sql) {
  Parser p(sql);
  auto r = p.next_cmd();
  return r && *r;
}

TEST(Limits, HundredAllowedHundredAndOneRefused) {
  struct Case {
    const char* what;
    std::string (*make)(size_t);
    size_t allowed;
    std::string message;
  } cases[] = {
      {"parentheses", parens, 99, kExprTooLarge},
      {"left-deep sum", sum, 100, kExprTooLarge},
      {"FROM subqueries", from_subqueries, 100, kNestedTooDeeply},
      {"parenthesised FROM", from_parens, 100, kNestedTooDeeply},
      {"CTE bodies", ctes, 100, kNestedTooDeeply},
      {"upsert chain", upserts, 100, kNestedTooDeeply},
      {"STRUCT fields", fields, 32, "Parse error: STRUCT/UNION nesting depth exceeds maximum (32)"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(parses(c.make(c.allowed))) << c.what;
    const std::string sql = c.make(c.allowed + 1);
    Parser p(sql);
    auto r = p.next_cmd();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.message) << c.what;
    EXPECT_EQ(p.expr_depth(), 0u) << c.what;
    EXPECT_EQ(p.stmt_nesting_depth(), 0u) << c.what;
    EXPECT_EQ(p.type_nesting_depth(), 0u) << c.what;
  }
}

// Input nested far beyond the limits fails cleanly, on every recursive path.
TEST(Limits, HundredThousandNestingsFailCleanly) {
  const size_t n = 100000;
  struct Case {
    std::string sql;
    std::string message;
  } cases[] = {
      {parens(n), kExprTooLarge},
      {from_parens(n), kNestedTooDeeply},
      {from_subqueries(n), kNestedTooDeeply},
      {"SELECT " + repeat("(SELECT ", n) + "1" + repeat(")", n), kExprTooLarge},
      {"SELECT " + repeat("- ", n) + "1", kExprTooLarge},
      {"SELECT " + repeat("NOT ", n) + "1", kExprTooLarge},
      {"SELECT " + repeat("f(", n) + repeat(")", n), kExprTooLarge},
      {"SELECT " + repeat("CASE WHEN ", n), kExprTooLarge},
      {"SELECT " + repeat("EXISTS (SELECT ", n), kExprTooLarge},
      {ctes(n), kNestedTooDeeply},
      {upserts(n), kNestedTooDeeply},
      {"SELECT " + repeat("a[", n), kExprTooLarge},
      {"SELECT * FROM t WHERE x IN " + repeat("(SELECT * FROM t WHERE x IN ", n), kExprTooLarge},
      {fields(n), "Parse error: STRUCT/UNION nesting depth exceeds maximum (32)"},
  };
  for (const auto& c : cases) {
    Parser p(c.sql);
    auto r = p.next_cmd();
    ASSERT_FALSE(r) << c.sql.substr(0, 40);
    EXPECT_EQ(r.error().to_string(), c.message) << c.sql.substr(0, 60);
  }
}

// A nested subquery counts towards both the expression depth and the statement nesting; the
// expression-tree height starts again in each subquery.
TEST(Limits, HeightIsCountedPerQuery) {
  // 50 additions inside a subquery inside 50 additions: each level stays below 100.
  std::string inner = "(SELECT 1" + repeat("+1", 60) + ")";
  EXPECT_TRUE(parses("SELECT 1" + repeat("+1", 60) + "+" + inner));
  // A deep FILTER expression counts toward the call carrying it.
  std::string deep = "1" + repeat("+1", 98);
  EXPECT_TRUE(parses("SELECT count(*) FILTER (WHERE " + deep + ")"));
  EXPECT_FALSE(parses("SELECT count(*) FILTER (WHERE " + deep + ") + 1"));
}

// The deepest statements the limits allow, of each kind that nests queries or expressions; one
// level more is refused (above). The last one combines the two limits: 100 nested FROM subqueries
// around an expression nested 99 deep in FILTER clauses.
TEST(Limits, DeepestStatementsParseOnAnSqlThread) {
  const std::string filters = repeat("count(*) FILTER (WHERE ", 98) + "1" + repeat(")", 98);
  const std::vector<std::string> statements = {
      "SELECT " + repeat("(SELECT ", 99) + "1" + repeat(")", 99),
      "SELECT 1 WHERE " + repeat("a IN (SELECT 1 WHERE ", 99) + "1" + repeat(")", 99),
      "SELECT " + repeat("EXISTS (SELECT ", 99) + "1" + repeat(")", 99),
      ctes(100),
      from_subqueries(100),
      parens(99),
      "SELECT " + filters,
      "SELECT * FROM " + repeat("(SELECT * FROM ", 99) + "(SELECT " + filters + ")" + repeat(")", 99),
  };
  size_t stack = 0, parsed = 0;
  auto ran = run_on_sql_stack([&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    for (const auto& sql : statements) parsed += parses(sql) ? 1 : 0;
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_GE(stack, SQL_STACK_SIZE);
  EXPECT_EQ(parsed, statements.size());
}

}  // namespace
}  // namespace vantu::parser
