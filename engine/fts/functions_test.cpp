// The full-text SQL functions called as the function instruction calls them, and the planner's
// cost estimate per query shape.
#include "engine/fts/functions.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vantu::core::fts {
namespace {

Value t(const char* s) { return Value::from_text(s); }
const Value kNull = Value::null();

std::string show(const Result<Value>& r) {
  if (!r) return r.error().to_string();
  if (r->is_null()) return "NULL";
  if (r->is_text()) return "TEXT " + std::string(r->as_text());
  return r->to_string();
}

TEST(FtsFunctions, Match) {
  struct Case {
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {{t("Hello World"), t("world")}, "1"},
      {{t("Hello"), t("help")}, "0"},
      {{kNull, t("x")}, "0"},
      {{t("abc"), kNull}, "0"},
      {{t(""), t("a")}, "0"},
      {{t("abc"), t("")}, "0"},
      {{t("abc"), t("...")}, "0"},
      {{t("a"), kNull, t("b"), t("B")}, "1"},
      {{Value::integer(42), t("x 42")}, "1"},
      {{t("ÉCOLE"), t("école")}, "1"},
      {{t("cat-dog"), t("dog AND NOT cat")}, "1"},  // operators are plain words here
      {{t("catalog")}, "Invalid argument supplied: fts_match requires at least 2 arguments: text, query"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(fts_match(c.args)), c.want) << c.args[0].debug_string();
}

TEST(FtsFunctions, Highlight) {
  struct Case {
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {{t("The Cat sat"), t("["), t("]"), t("cat")}, "TEXT The [Cat] sat"},
      {{t("x"), kNull, t("]"), t("x")}, "NULL"},
      {{t("x"), t("["), kNull, t("x")}, "NULL"},
      {{t("x"), t("["), t("]"), kNull}, "NULL"},
      {{t("abc"), t("<b>"), t("</b>"), t("...")}, "TEXT abc"},
      {{t("abc"), t("<b>"), t("</b>"), t("zzz")}, "TEXT abc"},
      {{t(""), t("<b>"), t("</b>"), t("a")}, "TEXT "},
      {{t("a cat, a CAT!"), kNull, t("dog"), t("*"), t("/"), t("cat dog")}, "TEXT a *cat/, a *CAT/! *dog/"},
      {{t("Straße straße"), t("<"), t(">"), t("STRASSE straße")}, "TEXT <Straße> <straße>"},
      {{t("a"), t("b"), t("c")},
       "Invalid argument supplied: fts_highlight requires at least 4 arguments: text, before_tag, after_tag, query"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(fts_highlight(c.args)), c.want) << c.args[0].debug_string();
}

TEST(FtsFunctions, HighlightStaysWithinMaximumLength) {
  std::vector<Value> args = {t("a a a"), t("<<"), t(">>"), t("a")};
  // "<<a>> <<a>> <<a>>" is 17 bytes.
  EXPECT_EQ(show(fts_highlight(args, 17)), "TEXT <<a>> <<a>> <<a>>");
  EXPECT_EQ(fts_highlight(args, 16).error().kind(), NerthError::Kind::TooBig);
  std::vector<Value> plain = {t("abcdef"), t("<"), t(">"), t("zzz")};
  EXPECT_EQ(fts_highlight(plain, 5).error().kind(), NerthError::Kind::TooBig);
}

TEST(FtsFunctions, ScoreOutsideAnIndexQueryIsZero) {
  std::vector<Value> args = {t("body"), t("x")};
  Value v = fts_score(args);
  ASSERT_TRUE(v.is_float());
  EXPECT_EQ(v.as_float(), 0.0);
}

TEST(FtsFunctions, EstimateCost) {
  struct Case {
    int64_t pattern;
    double rows;
    double cost;
    uint64_t out_rows;
  } cases[] = {
      {0, 100000, (10 * std::log(100000.0) + 100) * 0.5, 1000},
      {2, 100000, 10 * std::log(100000.0) + 100, 1000},
      {5, 100000, (10 * std::log(100000.0) + 100) * 0.5, 1000},
      {6, 0.5, 0.1, 1},
      {9, 250, 10 * std::log(250.0) + 0.2, 2},
      {-1, std::nan(""), 0.1, 1},
  };
  for (const auto& c : cases) {
    CostEstimate e = estimate_cost(c.pattern, c.rows);
    EXPECT_NEAR(e.cost, c.cost, 1e-9) << c.pattern << " " << c.rows;
    EXPECT_EQ(e.rows, c.out_rows) << c.pattern << " " << c.rows;
  }
  EXPECT_NEAR(estimate_cost(0, 100000).cost, 107.56, 0.01);
}

}  // namespace
}  // namespace vantu::core::fts
