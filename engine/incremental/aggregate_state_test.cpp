// Aggregate states: the blob layout, round trips, decoding errors, running sums and group keys.
#include "engine/incremental/aggregate_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/types/record.hpp"

namespace vantu::core::incremental {
namespace {

using K = AggregateFunction::Kind;
Value txt(std::string_view s) { return Value::from_text(s); }
Value real(double d) { return Value::from_f64(d); }
Value i(int64_t v) { return Value::integer(v); }

std::vector<Value> decode_record(std::span<const uint8_t> bytes) {
  ImmutableRecord rec;
  EXPECT_TRUE(rec.start_serialization(bytes).has_value());
  std::vector<Value> out;
  const std::vector<ValueRef> refs = rec.get_values().value();
  for (const ValueRef& r : refs) out.push_back(r.to_owned());
  return out;
}

std::string texts(const std::vector<Value>& vs) {
  std::string out;
  for (const Value& v : vs) out += (out.empty() ? "" : " ") + v.debug_string();
  return out;
}

TEST(AggregateStateFormat, BlobLayout) {
  // COUNT(*) only, no GROUP BY: the record [0, count, 1, 0] byte for byte.
  AggregateState s;
  s.count = 5;
  const std::vector<AggregateFunction> count_only{AggregateFunction::count()};
  EXPECT_EQ(s.to_blob(count_only, {}).value(), (std::vector<uint8_t>{0x05, 0x08, 0x01, 0x09, 0x08, 0x05}));

  // Key ('a'), COUNT(*) and SUM of column 2 over the integers 3 and 4: the key, then the count,
  // the number of functions, each descriptor and the running sum of SUM.
  AggregateState g;
  const std::vector<AggregateFunction> fns{AggregateFunction::count(), AggregateFunction::of(K::Sum, 2)};
  ASSERT_TRUE(g.apply_row(std::vector<Value>{txt("a"), Value::null(), i(3)}, 1, fns));
  ASSERT_TRUE(g.apply_row(std::vector<Value>{txt("a"), Value::null(), i(4)}, 1, fns));
  const std::vector<Value> key{txt("a")};
  EXPECT_EQ(texts(decode_record(g.to_blob(fns, key).value())),
            "Numeric(Integer(1)) Text(Text { value: \"a\", subtype: Text }) Numeric(Integer(2)) Numeric(Integer(2)) "
            "Numeric(Integer(0)) Numeric(Integer(1)) Numeric(Integer(2)) "
            // count 2, approx 0, integer sum 7 as (0, 7), real sum 0.0 and its term 0.0, no infinities
            "Numeric(Integer(2)) Numeric(Integer(0)) Numeric(Integer(0)) Numeric(Integer(7)) "
            "Numeric(Float(NonNan(0.0))) Numeric(Float(NonNan(0.0))) Numeric(Integer(0)) Numeric(Integer(0))");

  // MIN with a value writes 1 and the value; MAX without one writes 0 only.
  AggregateState m;
  m.mins[1] = txt("x");
  const std::vector<AggregateFunction> mm{AggregateFunction::of(K::Min, 1), AggregateFunction::of(K::Max, 1)};
  EXPECT_EQ(texts(m.to_value_vector(mm)),
            "Numeric(Integer(0)) Numeric(Integer(2)) Numeric(Integer(3)) Numeric(Integer(1)) Numeric(Integer(1)) "
            "Text(Text { value: \"x\", subtype: Text }) Numeric(Integer(4)) Numeric(Integer(1)) Numeric(Integer(0))");
}

TEST(AggregateStateFormat, RoundTripKeepsEveryAccumulator) {
  const std::vector<AggregateFunction> fns{
      AggregateFunction::count(),          AggregateFunction::of(K::Sum, 0),         AggregateFunction::of(K::Avg, 1),
      AggregateFunction::of(K::Total, 1),  AggregateFunction::of(K::CountColumn, 2), AggregateFunction::of(K::Min, 0),
      AggregateFunction::of(K::Max, 2),    AggregateFunction::of(K::CountDistinct, 1),
      AggregateFunction::of(K::SumDistinct, 1), AggregateFunction::of(K::AvgDistinct, 2),
      AggregateFunction::of(K::TotalDistinct, 0)};
  AggregateState s;
  const std::vector<std::vector<Value>> rows = {
      {i(std::numeric_limits<int64_t>::max()), real(1.5), txt("q")},
      {i(std::numeric_limits<int64_t>::max()), real(std::numeric_limits<double>::infinity()), Value::null()},
      {i(-3), txt("12abc"), Value::from_blob(std::vector<uint8_t>{1, 2})},
  };
  for (const auto& r : rows) ASSERT_TRUE(s.apply_row(r, 2, fns));
  s.mins[0] = i(-3);
  s.maxs[2] = Value::from_blob(std::vector<uint8_t>{1, 2});
  ASSERT_TRUE(s.apply_distinct_transition(1, real(1.5), 1));
  ASSERT_TRUE(s.apply_distinct_transition(2, txt("7"), 1));
  s.distinct_value_weights[{1, Hash128::hash_values({}).bytes()}] = 4;

  const std::vector<Value> key{Value::null(), real(2.5), txt("k")};
  auto [back, back_key] = AggregateState::from_blob(s.to_blob(fns, key).value()).value();
  EXPECT_EQ(back, s);
  EXPECT_TRUE(back.distinct_value_weights.empty());
  EXPECT_EQ(texts(back_key), texts(key));
  // Column 0 sums past 64 bits (4 * max - 6): SUM reports the overflow, the rest reads the same.
  EXPECT_EQ(back.sums.at(0).int_sum, static_cast<__int128>(std::numeric_limits<int64_t>::max()) * 4 - 6);
  EXPECT_FALSE(back.to_values(fns).has_value());
  std::vector<AggregateFunction> readable(fns);
  readable.erase(readable.begin() + 1);
  EXPECT_EQ(texts(back.to_values(readable).value()), texts(s.to_values(readable).value()));

  // No functions and no key: [0, count, 0].
  AggregateState empty;
  empty.count = 3;
  EXPECT_EQ(texts(decode_record(empty.to_blob({}, {}).value())),
            "Numeric(Integer(0)) Numeric(Integer(3)) Numeric(Integer(0))");
  // A MIN flag other than 1 reads nothing more.
  auto two = AggregateState::from_value_vector(std::vector<Value>{i(1), i(2), i(3), i(0), i(2), i(0)}).value();
  EXPECT_TRUE(two.mins.empty());
}

TEST(AggregateStateFormat, DecodingErrors) {
  struct Case {
    std::vector<Value> values;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "Aggregate state missing count"},
      {{real(1.0)}, "Expected Integer for count, got Numeric(Float(NonNan(1.0)))"},
      {{i(1)}, "Missing number of aggregates"},
      {{i(1), txt("1")}, "Expected Integer for aggregate count, got Text(Text { value: \"1\", subtype: Text })"},
      {{i(1), i(1)}, "Missing aggregate type code"},
      {{i(1), i(1), i(11)}, "Unknown aggregate type code: Numeric(Integer(11))"},
      {{i(1), i(1), real(0.0)}, "Unknown aggregate type code: Numeric(Float(NonNan(0.0)))"},
      {{i(1), i(1), i(1)}, "Missing SUM column index"},
      {{i(1), i(1), i(3), real(2.0)}, "Expected Integer for MIN column index, got Numeric(Float(NonNan(2.0)))"},
      {{i(1), i(1), i(1), i(0)}, "Missing SUM count"},
      {{i(1), i(1), i(2), i(0), i(1), i(0), i(0), i(0)}, "Missing AVG real sum"},
      {{i(1), i(1), i(2), i(0), i(1), i(0), i(0), i(0), i(0), i(0)},
       "Expected Float for AVG real sum, got Numeric(Integer(0))"},
      {{i(1), i(1), i(3), i(0)}, "Missing MIN has_value flag"},
      {{i(1), i(1), i(4), i(0), real(1.0)}, "Expected Integer for MAX has_value flag, got Numeric(Float(NonNan(1.0)))"},
      {{i(1), i(1), i(3), i(0), i(1)}, "Missing MIN value"},
  };
  for (const auto& c : cases) {
    auto r = AggregateState::from_value_vector(c.values);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().to_string(), "Internal error: " + c.error);
  }

  struct BlobCase {
    std::vector<Value> values;
    std::string error;
  };
  const std::vector<BlobCase> blobs = {
      {{}, "Aggregate state blob is empty"},
      {{txt("x")}, "Expected Integer for group key count, got Text(Text { value: \"x\", subtype: Text })"},
      {{i(-1)}, "Negative group key count: -1"},
      {{i(3), i(1), i(2)}, "Blob too short: expected at least 3 values for group key, got 2"},
  };
  for (const auto& c : blobs) {
    const auto rec = ImmutableRecord::from_values(std::span<const Value>(c.values)).value();
    auto r = AggregateState::from_blob(rec.get_payload());
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().to_string(), "Internal error: " + c.error);
  }
}

// Running sums against SQL's results (libsqlite3 3.40.1 gives the same for every row here).
TEST(AggregateStateSums, FollowSql) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    std::vector<std::pair<Value, int64_t>> changes;
    std::string sum, total, avg;
    int64_t count;
  };
  const std::vector<Case> cases = {
      {{}, "Null", "Numeric(Float(NonNan(0.0)))", "Null", 0},
      {{{Value::null(), 1}}, "Null", "Numeric(Float(NonNan(0.0)))", "Null", 0},
      {{{i(1), 1}, {i(2), 1}, {i(3), 1}}, "Numeric(Integer(6))", "Numeric(Float(NonNan(6.0)))",
       "Numeric(Float(NonNan(2.0)))", 3},
      // An emptied and refilled group counts right; removing the only real makes SUM integer again.
      {{{i(4), 1}, {i(4), -1}, {i(5), 1}}, "Numeric(Integer(5))", "Numeric(Float(NonNan(5.0)))",
       "Numeric(Float(NonNan(5.0)))", 1},
      {{{i(2), 1}, {real(0.5), 1}, {real(0.5), -1}}, "Numeric(Integer(2))", "Numeric(Float(NonNan(2.0)))",
       "Numeric(Float(NonNan(2.0)))", 1},
      {{{i(2), 1}, {real(0.5), 1}}, "Numeric(Float(NonNan(2.5)))", "Numeric(Float(NonNan(2.5)))",
       "Numeric(Float(NonNan(1.25)))", 2},
      // Text: an integer text is exact, a real text or a prefix is real, other text counts 0.0.
      {{{txt("12"), 1}}, "Numeric(Integer(12))", "Numeric(Float(NonNan(12.0)))", "Numeric(Float(NonNan(12.0)))", 1},
      {{{txt("abc"), 1}}, "Numeric(Float(NonNan(0.0)))", "Numeric(Float(NonNan(0.0)))", "Numeric(Float(NonNan(0.0)))",
       1},
      {{{txt("12abc"), 1}, {i(1), 1}}, "Numeric(Float(NonNan(13.0)))", "Numeric(Float(NonNan(13.0)))",
       "Numeric(Float(NonNan(6.5)))", 2},
      {{{Value::from_blob(std::vector<uint8_t>{'1', '2'}), 1}}, "Numeric(Float(NonNan(12.0)))",
       "Numeric(Float(NonNan(12.0)))", "Numeric(Float(NonNan(12.0)))", 1},
      // Exact beyond 64 bits while the final sum fits.
      {{{i(max), 1}, {i(1), 1}, {i(-2), 1}}, "Numeric(Integer(9223372036854775806))",
       "Numeric(Float(NonNan(9.223372036854776e18)))", "Numeric(Float(NonNan(3.0744573456182584e18)))", 3},
      // A real input lifts the overflow: the sum is real.
      {{{i(max), 1}, {i(1), 1}, {real(1.0), 1}}, "Numeric(Float(NonNan(9.223372036854776e18)))",
       "Numeric(Float(NonNan(9.223372036854776e18)))", "Numeric(Float(NonNan(3.0744573456182584e18)))", 3},
      // Weights count copies.
      {{{i(3), 2}, {i(3), -1}}, "Numeric(Integer(3))", "Numeric(Float(NonNan(3.0)))", "Numeric(Float(NonNan(3.0)))",
       1},
      // Infinities: +inf and -inf together are NULL; removing one restores the other; removing both
      // restores the finite sum.
      {{{real(inf), 1}, {real(-inf), 1}, {i(1), 1}}, "Null", "Null", "Null", 3},
      {{{real(inf), 1}, {real(-inf), 1}, {real(-inf), -1}}, "Numeric(Float(NonNan(inf)))",
       "Numeric(Float(NonNan(inf)))", "Numeric(Float(NonNan(inf)))", 1},
      {{{real(inf), 1}, {i(1), 1}, {real(inf), -1}}, "Numeric(Integer(1))", "Numeric(Float(NonNan(1.0)))",
       "Numeric(Float(NonNan(1.0)))", 1},
      // Cancelling reals leave an exact result.
      {{{real(0.1), 1}, {real(0.2), 1}, {real(0.1), -1}}, "Numeric(Float(NonNan(0.2)))",
       "Numeric(Float(NonNan(0.2)))", "Numeric(Float(NonNan(0.2)))", 1},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    ColumnSum s;
    for (const auto& [v, w] : c.changes) ASSERT_TRUE(s.add(v, w).has_value()) << n;
    const auto sum = s.sum();
    ASSERT_TRUE(sum.has_value()) << n;
    EXPECT_EQ(sum->debug_string(), c.sum) << n;
    EXPECT_EQ(s.total().debug_string(), c.total) << n;
    EXPECT_EQ(s.avg().debug_string(), c.avg) << n;
    EXPECT_EQ(s.count, c.count) << n;
  }

  // An integer sum that leaves 64 bits is SQL's integer overflow; TOTAL and AVG stay real.
  ColumnSum big;
  ASSERT_TRUE(big.add(i(max), 1));
  ASSERT_TRUE(big.add(i(1), 1));
  ASSERT_FALSE(big.sum().has_value());
  EXPECT_EQ(big.sum().error().to_string(), NerthError::IntegerOverflow().to_string());
  EXPECT_EQ(big.total().debug_string(), "Numeric(Float(NonNan(9.223372036854776e18)))");
  // Removing the row brings it back.
  ASSERT_TRUE(big.add(i(1), -1));
  EXPECT_EQ(big.sum()->debug_string(), "Numeric(Integer(9223372036854775807))");
}

// A NaN sum survives its blob: the base table stays writable.
TEST(AggregateStateSums, InfiniteSumsRoundTrip) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<AggregateFunction> fns{AggregateFunction::of(K::Sum, 0), AggregateFunction::of(K::Avg, 0)};
  AggregateState s;
  ASSERT_TRUE(s.apply_row(std::vector<Value>{real(inf)}, 1, fns));
  ASSERT_TRUE(s.apply_row(std::vector<Value>{real(-inf)}, 1, fns));
  EXPECT_EQ(texts(s.to_values(fns).value()), "Null Null");
  auto back = AggregateState::from_blob(s.to_blob(fns, {}).value()).value().first;
  ASSERT_TRUE(back.apply_row(std::vector<Value>{real(-inf)}, -1, fns));
  EXPECT_EQ(texts(back.to_values(fns).value()), "Numeric(Float(NonNan(inf))) Numeric(Float(NonNan(inf)))");
}

TEST(AggregateKeys, CompareAsSql) {
  // 1 and 1.0 are one group; '1' is another; JSON text is its text; -0.0 is 0.
  struct Case {
    std::vector<Value> a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {{i(1)}, {real(1.0)}, true},
      {{i(1)}, {txt("1")}, false},
      {{real(-0.0)}, {i(0)}, true},
      {{real(1.5)}, {real(1.5)}, true},
      {{real(9223372036854775808.0)}, {i(std::numeric_limits<int64_t>::max())}, false},
      {{real(-9223372036854775808.0)}, {i(std::numeric_limits<int64_t>::min())}, true},
      {{txt("{}")}, {Value::from_text("{}", TextSubtype::Json)}, true},
      {{Value::null(), i(2)}, {Value::null(), real(2.0)}, true},
      {{txt("a,b")}, {txt("a"), txt("b")}, false},
      {{txt("ab")}, {Value::from_blob(std::vector<uint8_t>{'a', 'b'})}, false},
  };
  for (const auto& c : cases) {
    const std::string ka = group_key_to_string(c.a), kb = group_key_to_string(c.b);
    EXPECT_EQ(ka == kb, c.same) << ka << " / " << kb;
    EXPECT_EQ(group_zset_hash(ka, true) == group_zset_hash(kb, true), c.same) << ka;
    if (c.a.size() == 1 && c.b.size() == 1) {
      EXPECT_EQ(distinct_value_hash(c.a[0], 3) == distinct_value_hash(c.b[0], 3), c.same) << ka;
    }
  }
  EXPECT_EQ(group_key_to_string(std::vector<Value>{i(-5), real(2.0), Value::null()}),
            "Numeric(Integer(-5)),Numeric(Integer(2)),Null");
  // No GROUP BY: an all-zero hash and row id 0.
  EXPECT_EQ(group_zset_hash("", false), Hash128{});
  EXPECT_EQ(group_output_rowid(Hash128{}, false), 0);
  // The output row id is bytes 8..15 of the key text's UUID, big-endian.
  const Hash128 h = group_zset_hash("Numeric(Integer(1))", true);
  EXPECT_EQ(h, Hash128::of_name("Numeric(Integer(1))"));
  uint64_t expect = 0;
  for (int b = 8; b < 16; ++b) expect = (expect << 8) | h.bytes()[b];
  EXPECT_EQ(group_output_rowid(h, true), static_cast<int64_t>(expect));
}

}  // namespace
}  // namespace vantu::core::incremental
