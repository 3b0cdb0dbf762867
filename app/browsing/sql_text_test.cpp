// Tests: quoting, table references, hexadecimal text, LIKE escaping and plain reals.
#include "app/browsing/sql_text.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace veldorn::browsing {
namespace {

std::string refusal(const TableRef& ref) {
  auto e = validate_table_ref(ref);
  if (!e) return "ok";
  auto wire = services::BackendCommandError::from(*e);
  return wire.code + "|" + wire.message + "|" + wire.field.value_or("");
}

TEST(SqlText, Quoting) {
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_identifier(""), "\"\"");
  EXPECT_EQ(quote_identifier(" x "), "\" x \"");
  EXPECT_EQ(quote_string_literal("it's"), "'it''s'");
  EXPECT_EQ(table_identifier({std::nullopt, "orders"}), "\"orders\"");
  EXPECT_EQ(table_identifier({"main", "orders"}), "\"main\".\"orders\"");
  EXPECT_EQ(table_identifier({"   ", "orders"}), "\"orders\"");
  EXPECT_EQ(table_identifier({"ma\"in", "a\"b"}), "\"ma\"\"in\".\"a\"\"b\"");
}

TEST(SqlText, TableReferences) {
  struct Case {
    TableRef ref;
    std::string want;
  } cases[] = {
      {{"temp", "  "}, "invalid-input|Table name is required.|table"},
      {{std::nullopt, "\t\n"}, "invalid-input|Table name is required.|table"},
      {{"Main", "t"}, "invalid-input|Only the main schema is supported for local database table browsing.|table"},
      {{"", "t"}, "invalid-input|Only the main schema is supported for local database table browsing.|table"},
      {{"main ", "t"}, "invalid-input|Only the main schema is supported for local database table browsing.|table"},
      {{"temp", "t"}, "invalid-input|Only the main schema is supported for local database table browsing.|table"},
      {{std::nullopt, " t "}, "ok"},
      {{"main", "t"}, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.ref), c.want) << c.ref.name;
}

TEST(SqlText, HexLikeAndReals) {
  const uint8_t bytes[] = {0, 171, 16};
  EXPECT_EQ(hex_encode(bytes), "00ab10");
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(like_escape("50%_off"), "50\\%\\_off");
  EXPECT_EQ(like_escape("a\\b"), "a\\\\b");
  struct Case {
    double value;
    const char* text;
  } reals[] = {{1.0, "1"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"}, {-0.0, "-0"}, {2.5, "2.5"},
               {0.5, "0.5"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}, {1e-7, "0.0000001"}};
  for (const Case& c : reals) EXPECT_EQ(plain_real_text(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace veldorn::browsing
