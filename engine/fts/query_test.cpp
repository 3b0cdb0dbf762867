// Reading a query's arguments (pattern id, text, limit rules) and walking its hits.
#include "engine/fts/query.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vantu::core::fts {
namespace {

Value t(const char* s) { return Value::from_text(s); }
Value i(int64_t v) { return Value::integer(v); }

TEST(FtsQuery, Arguments) {
  struct Case {
    std::vector<Value> args;
    std::string want;  // "pattern|query|limit" or the error
  } cases[] = {
      {{i(1), t("fox"), i(3)}, "1|fox|3"},
      {{i(3), t("fox")}, "3|fox|10"},
      {{i(0), t("fox"), t("3")}, "0|fox|10"},
      {{i(5), t("fox"), i(-1)}, "5|fox|1000000"},
      {{i(5), t("fox"), i(0)}, "5|fox|0"},
      {{i(2), t("fox"), i(3)}, "2|fox|1000000"},
      {{i(6), t("fox")}, "6|fox|1000000"},
      {{t("6"), t("fox"), i(4)}, "0|fox|4"},
      {{i(7), t("fox"), i(4)}, "7|fox|10"},
      {{i(-1), t("fox"), i(4)}, "18446744073709551615|fox|10"},
      {{}, "Internal error: FTS query_start: missing pattern id"},
      {{i(1), i(5)}, "Internal error: FTS query must be text"},
      {{i(1), Value::null()}, "1||0"},
      {{i(5), Value::null(), i(4)}, "5||0"},
      {{i(1), Value::from_blob({})}, "Internal error: FTS query must be text"},
      {{i(1)}, "Internal error: FTS query_start: missing query text"},
  };
  for (const auto& c : cases) {
    auto r = read_query_arguments(c.args);
    std::string got = r ? fmt::format("{}|{}|{}", r->pattern, r->query, r->limit) : r.error().to_string();
    EXPECT_EQ(got, c.want) << c.want;
  }
}

TEST(FtsQuery, WalkingHits) {
  const std::vector<Hit> hits = {{2.5f, 0, 4, 40}, {1.0f, 1, 0, 7}};
  QueryResults r;
  r.reset(1, hits);
  ASSERT_TRUE(r.has_hit());
  EXPECT_EQ(r.rowid(), 40);
  EXPECT_EQ(r.column(0)->as_float(), 2.5);
  EXPECT_EQ(r.column(1).error().to_string(), "Internal error: FTS: only column 0 supported");
  EXPECT_TRUE(r.next());
  EXPECT_EQ(r.rowid(), 7);
  EXPECT_FALSE(r.next());
  EXPECT_FALSE(r.next());
  EXPECT_EQ(r.rowid(), std::nullopt);
  EXPECT_EQ(r.column(0).error().to_string(), "Internal error: FTS: query_column out of bounds");

  r.reset(5, hits);
  EXPECT_EQ(r.column(0)->as_integer(), 1);
  r.reset(6, {});
  EXPECT_FALSE(r.has_hit());
  EXPECT_FALSE(r.next());
}

}  // namespace
}  // namespace vantu::core::fts
