// regexp: matching anywhere in the text, argument coercion, NULLs, the statement's pattern cache,
// and the errors (wrong argument count, a pattern RE2 rejects).
#include "engine/functions/regexp.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

namespace vantu::core::functions {
namespace {

TEST(Regexp, Matches) {
  const uint8_t utf8[] = {'a', 'b'};
  const uint8_t bad[] = {0xff, 'a'};
  struct Case {
    ValueRef pattern, text;
    std::optional<int64_t> want;  // none: NULL
  } cases[] = {
      {ValueRef::text("^ab"), ValueRef::text("abc"), 1},
      {ValueRef::text("b"), ValueRef::text("abc"), 1},
      {ValueRef::text("^b"), ValueRef::text("abc"), 0},
      {ValueRef::text(""), ValueRef::text("anything"), 1},
      {ValueRef::text("^1"), ValueRef::integer(12), 1},
      {ValueRef::text("^2\\.5$"), ValueRef::from_f64(2.5), 1},
      {ValueRef::text("^3$"), ValueRef::from_f64(3.0), 1},
      {ValueRef::text("é+$"), ValueRef::text("caféé"), 1},
      {ValueRef::text("b"), ValueRef::blob(utf8), 1},
      {ValueRef::text("a"), ValueRef::blob(bad), std::nullopt},
      {ValueRef::null(), ValueRef::text("x"), std::nullopt},
      {ValueRef::text("x"), ValueRef::null(), std::nullopt},
  };
  RegexpCache cache;
  for (const auto& c : cases) {
    ValueRef args[] = {c.pattern, c.text};
    auto r = exec_regexp(args, cache);
    ASSERT_TRUE(r.has_value()) << c.pattern.debug_string();
    if (c.want) EXPECT_EQ(r->as_integer(), *c.want) << c.pattern.debug_string() << " " << c.text.debug_string();
    else EXPECT_TRUE(r->is_null()) << c.pattern.debug_string();
  }
}

TEST(Regexp, Errors) {
  RegexpCache cache;
  ValueRef one[] = {ValueRef::text("a")};
  ValueRef three[] = {ValueRef::text("a"), ValueRef::text("b"), ValueRef::text("c")};
  ValueRef bad[] = {ValueRef::text("a(b"), ValueRef::text("x")};
  EXPECT_EQ(exec_regexp(one, cache).error().to_string(), "Extension error: wrong number of arguments to function regexp()");
  EXPECT_EQ(exec_regexp(three, cache).error().to_string(),
            "Extension error: wrong number of arguments to function regexp()");
  EXPECT_EQ(exec_regexp(bad, cache).error().to_string(), "Extension error: invalid regular expression 'a(b': missing ): a(b");
}

TEST(Regexp, CompilesEachPatternOnce) {
  RegexpCache cache;
  auto first = cache.compile("^a+b");
  auto again = cache.compile("^a+b");
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*cache.compile("^a+c"), *first);
  // A full cache starts over rather than growing without bound.
  for (size_t i = 0; i < RegexpCache::kMaxPatterns; ++i) ASSERT_TRUE(cache.compile(std::to_string(i)));
  EXPECT_TRUE(cache.compile("^a+b").has_value());
}

}  // namespace
}  // namespace vantu::core::functions
