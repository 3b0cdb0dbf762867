// Identifier keys, quoting, ASCII trimming and the module text of CREATE VIRTUAL TABLE.
#include <gtest/gtest.h>

#include "engine/util/ident.hpp"
#include "parser/parser.hpp"

namespace vantu::core::util {
namespace {

TEST(Ident, NormalizeAndQuote) {
  EXPECT_EQ(normalize_ident("MyTable"), "mytable");
  EXPECT_EQ(normalize_ident("\xC3\x84" "BC"), "\xC3\x84" "bc");
  EXPECT_EQ(normalize_ident("\"Q\""), "\"q\"");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"users", "users"}, {"select", "\"select\""}, {"2fa", "\"2fa\""}, {"my table", "\"my table\""},
               {"", "\"\""},       {"a\"b", "\"a\"\"b\""},   {"_x9", "_x9"},       {"caf\xC3\xA9", "\"caf\xC3\xA9\""}};
  for (const auto& c : cases) EXPECT_EQ(quote_identifier(c.in), c.out) << c.in;
}

TEST(Ident, TrimAsciiWhitespace) {
  EXPECT_EQ(trim_ascii_whitespace(" \t\n\f\rx y\r\n "), "x y");
  EXPECT_EQ(trim_ascii_whitespace("\vx\v"), "\vx\v");
}

TEST(Ident, ModuleName) {
  struct Case {
    const char* sql;
    const char* name;  // null: the error
  } cases[] = {
      {"CREATE VIRTUAL TABLE t USING fts5(a, b)", "fts5"},
      {"CREATE VIRTUAL TABLE t USING m;", "m"},
      {"CREATE VIRTUAL TABLE t USING  m", ""},
      {"CREATE VIRTUAL TABLE XUSINGY USING m", ""},
      {"create virtual table t using m", nullptr},
      {"CREATE VIRTUAL TABLE t USING", ""},
  };
  for (const auto& c : cases) {
    auto r = module_name_from_sql(c.sql);
    if (!c.name) {
      ASSERT_FALSE(r) << c.sql;
      EXPECT_EQ(r.error().to_string(), "Invalid argument supplied: Expected 'USING' in module name");
    } else {
      ASSERT_TRUE(r) << c.sql;
      EXPECT_EQ(*r, c.name) << c.sql;
    }
  }
}

TEST(Ident, ModuleArgs) {
  struct Case {
    const char* sql;
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {"CREATE VIRTUAL TABLE t USING m", {}, nullptr},
      {"USING m(a, b)", {"a", "b"}, nullptr},
      {"USING m( a , , b )", {"a", "b"}, nullptr},
      {"USING m('x, y', 'it''s')", {"x, y", "it's"}, nullptr},
      {"USING m('  padded  ')", {"padded"}, nullptr},
      {"USING m('')", {""}, nullptr},
      {"USING m(a(b), c)", {"a(b)", "c"}, nullptr},
      {"USING m(a) x)", {"a) x"}, nullptr},
      {"USING m('a' b)", {}, "Unexpected characters after quoted argument"},
      {"USING m('open)", {}, "Unterminated string literal in module arguments"},
      {"x) USING m(", {}, "Expected ')' in module argument list"},
  };
  for (const auto& c : cases) {
    auto r = module_args_from_sql(c.sql);
    if (c.error) {
      ASSERT_FALSE(r) << c.sql;
      EXPECT_EQ(r.error().to_string(), std::string("Invalid argument supplied: ") + c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.sql;
    std::vector<std::string> got;
    for (const auto& v : *r) {
      const auto* t = v.text_record();
      got.push_back(t && t->text ? std::string(t->text, t->len) : std::string());
    }
    EXPECT_EQ(got, c.args) << c.sql;
  }
}

TEST(Ident, CreateVirtualTableAndStringArgument) {
  EXPECT_TRUE(sql_is_create_virtual_table("CREATE VIRTUAL TABLE t USING m(a)"));
  EXPECT_FALSE(sql_is_create_virtual_table("CREATE TABLE t(a)"));
  EXPECT_FALSE(sql_is_create_virtual_table("EXPLAIN CREATE VIRTUAL TABLE t USING m(a)"));
  EXPECT_FALSE(sql_is_create_virtual_table("CREATE VIRTUAL garbage"));
  EXPECT_FALSE(sql_is_create_virtual_table(""));
  auto expr = parser::Parser("'abc'").parse_expr();
  ASSERT_TRUE(expr);
  auto s = parse_string(*expr);
  if (expr->is<parser::ast::Expr::Name>()) {
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, "abc");
  }
  auto n = parse_string(parser::ast::Expr::id("abc"));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().to_string(), "Invalid argument supplied: string parameter expected, got abc instead");
}

}  // namespace
}  // namespace vantu::core::util
