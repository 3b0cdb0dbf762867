// Z-set rows, hashes, consolidation and seeks.
#include "engine/incremental/dbsp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace vantu::core::incremental {
namespace {

Value txt(std::string_view s) { return Value::from_text(s); }
Value real(double d) { return Value::from_f64(d); }
Value blob(std::vector<uint8_t> b) { return Value::from_blob(b); }

TEST(ZSetHash, TaggedNameOfEachValueKind) {
  struct Case {
    std::vector<Value> values;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{Value::integer(1)}, "I:1"},
      {{Value::integer(1), txt("a")}, std::string("I:1\0T:a", 7)},
      {{Value::null(), Value::integer(-42)}, std::string("N:\0I:-42", 8)},
      {{Value::integer(std::numeric_limits<int64_t>::min())}, "I:-9223372036854775808"},
      {{real(1.0)}, "F:4607182418800017408"},
      {{real(-0.0)}, "F:9223372036854775808"},
      {{blob({0x00, 0xab, 0x7f})}, "B:00ab7f"},
      {{Value::from_text("{}", TextSubtype::Json)}, "T:{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hash128::hash_name(c.values), c.name) << c.name;
}

TEST(ZSetHash, IsTheVersion5UuidOfTheRowName) {
  // Reference UUIDs computed independently (uuid5 of the DNS namespace).
  EXPECT_EQ(HashableRow(1, {}).cached_hash().to_uuid_string(), "fa8c3fb4-506f-5905-b3d1-988829818a41");
  EXPECT_EQ(HashableRow(1, {txt("a")}).cached_hash().to_uuid_string(), "3189fa7e-4374-5e8f-a58c-cd07c63d57d1");
  EXPECT_EQ(Hash128::hash_values({}).to_uuid_string(), "4ebd0208-8328-5d69-8c44-ec50939c0967");
}

TEST(ZSetHash, DistinguishesKindsButNotSubtypes) {
  const auto h = [](std::vector<Value> v) { return HashableRow(7, std::move(v)).cached_hash(); };
  EXPECT_NE(h({Value::integer(1)}), h({real(1.0)}));
  EXPECT_NE(h({txt("ab")}), h({blob({'a', 'b'})}));
  EXPECT_EQ(h({txt("{}")}), h({Value::from_text("{}", TextSubtype::Json)}));
  EXPECT_EQ(h({txt("x"), Value::null()}), h({txt("x"), Value::null()}));
  EXPECT_NE(HashableRow(1, {txt("x")}).cached_hash(), HashableRow(2, {txt("x")}).cached_hash());
}

TEST(ZSetRow, OrderEqualityAndHashingDiffer) {
  const HashableRow i(1, {Value::integer(1)}), f(1, {real(1.0)});
  // 1 and 1.0 are different rows, in the order too (the integer first): a change from one to the
  // other does not cancel out when changes are consolidated.
  EXPECT_EQ(i <=> f, std::strong_ordering::less);
  EXPECT_EQ(HashableRow(1, {real(1.0)}) <=> HashableRow(1, {Value::integer(2)}), std::strong_ordering::less);
  Delta change;
  change.push(i, -1);
  change.push(f, 1);
  EXPECT_EQ(SimpleZSet::from_delta(change).len(), 2u);
  EXPECT_FALSE(i == f);
  EXPECT_TRUE(HashableRow(1, {Value::integer(1)}) == i);
  // Row id first, then values in value order, a prefix first.
  EXPECT_LT(HashableRow(1, {txt("z")}), HashableRow(2, {Value::null()}));
  EXPECT_LT(HashableRow(1, {Value::null()}), HashableRow(1, {Value::integer(0)}));
  EXPECT_LT(HashableRow(1, {Value::integer(9)}), HashableRow(1, {txt("0")}));
  EXPECT_LT(HashableRow(1, {txt("b")}), HashableRow(1, {blob({'a'})}));
  EXPECT_LT(HashableRow(1, {txt("a")}), HashableRow(1, {txt("a"), Value::null()}));
  std::unordered_set<HashableRow, HashableRowHash> set{i, f, HashableRow(1, {Value::integer(1)})};
  EXPECT_EQ(set.size(), 2u);
}

TEST(ZSetConsolidate, NetWeightsWithCancelledRowsGone) {
  const HashableRow a(1, {txt("a")}), b(2, {txt("b")}), c(3, {txt("c")});
  Delta d;
  d.push(a, 1);
  d.push(b, 1);
  d.push(a, -1);
  d.push(b, 1);
  d.push(c, -1);
  d.push(c, 3);
  const SimpleZSet z = SimpleZSet::from_delta(d);
  ASSERT_EQ(z.len(), 2u);
  EXPECT_EQ(z.entries().at(b), 2);
  EXPECT_EQ(z.entries().at(c), 2);
  EXPECT_EQ(d.len(), 6u);  // the delta itself is untouched

  Delta cancel;
  cancel.push(a, 1);
  cancel.push(a, -1);
  EXPECT_TRUE(SimpleZSet::from_delta(cancel).is_empty());
  EXPECT_TRUE(cancel.consolidated().is_empty());
}

TEST(ZSetSeek, PicksTheTargetRowIdAndReturnsAllItsRows) {
  EXPECT_TRUE(SimpleZSet().seek(5, SeekOp::GE(false)).empty());
  Delta d;
  d.insert(3, {txt("c")});
  d.insert(5, {txt("e")});
  d.remove(9, {txt("old")});
  d.insert(9, {txt("new")});
  const SimpleZSet z = SimpleZSet::from_delta(d);
  struct Case {
    int64_t key;
    SeekOp op;
    std::vector<int64_t> rowids;
  };
  const std::vector<Case> cases = {
      {5, SeekOp::GT(), {9, 9}},         {4, SeekOp::LE(false), {3}},  {4, SeekOp::GE(true), {}},
      {5, SeekOp::GE(true), {5}},        {4, SeekOp::GE(false), {5}},  {9, SeekOp::LE(true), {9, 9}},
      {10, SeekOp::GE(false), {}},       {3, SeekOp::LT(), {}},        {100, SeekOp::LT(), {9, 9}},
      {2, SeekOp::LE(false), {}},        {6, SeekOp::LE(false), {5}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> got;
    for (const auto& [row, w] : z.seek(c.key, c.op)) got.push_back(row.rowid());
    EXPECT_EQ(got, c.rowids) << c.key << " " << c.op.debug_string();
  }
  const auto nine = z.seek(9, SeekOp::GE(true));
  ASSERT_EQ(nine.size(), 2u);
  EXPECT_EQ(nine[0].first.values()[0].as_text(), "new");
  EXPECT_EQ(nine[0].second, 1);
  EXPECT_EQ(nine[1].second, -1);
}

}  // namespace
}  // namespace vantu::core::incremental
