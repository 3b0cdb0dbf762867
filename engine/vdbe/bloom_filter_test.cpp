// The Bloom filter of join keys: which keys hash alike, NULLs, and no added key ever reported
// absent however many are added.
#include <gtest/gtest.h>

#include "engine/vdbe/bloom_filter.hpp"

namespace vantu::core {
namespace {

TEST(BloomFilter, KeysThatHashAlike) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  struct Case {
    const char* name;
    Value a, b;
    bool same;
  } cases[] = {
      {"integer and equal real", Value::integer(1), Value::from_f64(1.0), true},
      {"negative zero", Value::from_f64(-0.0), Value::from_f64(0.0), true},
      {"2^53 as integer and real", Value::integer(int64_t{1} << 53), Value::from_f64(9007199254740992.0), true},
      {"2^53 + 1 is no double", Value::integer((int64_t{1} << 53) + 1), Value::from_f64(9007199254740992.0), false},
      {"text and blob of the same bytes", Value::from_text("abc"), Value::from_blob(abc), false},
      {"letter case", Value::from_text("abc"), Value::from_text("ABC"), false},
      {"largest integer", Value::integer(INT64_MAX), Value::from_f64(9223372036854775807.0), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BloomFilter::hash_value(c.a.as_ref()) == BloomFilter::hash_value(c.b.as_ref()), c.same) << c.name;
  // One value alone hashes the same through both forms.
  ValueRef one[] = {Value::integer(7).as_ref()};
  EXPECT_EQ(BloomFilter::hash_values(one), BloomFilter::hash_value(one[0]));
}

TEST(BloomFilter, NeverLosesAKey) {
  BloomFilter f;
  EXPECT_FALSE(f.contains_value(Value::integer(1).as_ref()));
  for (int64_t i = 0; i < 20000; ++i) {
    f.insert_value(Value::integer(i * 3).as_ref());
    Value t = Value::from_text("k" + std::to_string(i));
    Value two[] = {Value::integer(i), t};
    ValueRef refs[] = {two[0].as_ref(), two[1].as_ref()};
    f.insert_values(refs);
  }
  f.insert_value(Value::null().as_ref());
  EXPECT_EQ(f.count(), 40001u);
  for (int64_t i = 0; i < 20000; ++i) {
    ASSERT_TRUE(f.contains_value(Value::from_f64(static_cast<double>(i * 3)).as_ref())) << i;
    Value t = Value::from_text("k" + std::to_string(i));
    Value two[] = {Value::integer(i), t};
    ValueRef refs[] = {two[0].as_ref(), two[1].as_ref()};
    ASSERT_TRUE(f.contains_values(refs)) << i;
  }
  EXPECT_FALSE(f.contains_value(Value::null().as_ref()));
  Value with_null[] = {Value::integer(1), Value::null()};
  ValueRef refs[] = {with_null[0].as_ref(), with_null[1].as_ref()};
  EXPECT_FALSE(f.contains_values(refs));
  // Sized for 1024 keys at 1 in 100: an empty filter's size and probe count.
  BloomFilter g;
  EXPECT_EQ(g.bit_count(), 9856u);
  EXPECT_EQ(g.probes(), 6u);
  size_t false_hits = 0;
  for (int64_t i = 0; i < 1024; ++i) g.insert_value(Value::integer(i).as_ref());
  for (int64_t i = 1024; i < 11024; ++i) false_hits += g.contains_value(Value::integer(i).as_ref());
  EXPECT_LT(false_hits, 300u);
}

}  // namespace
}  // namespace vantu::core
