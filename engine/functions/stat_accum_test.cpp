// The ANALYZE accumulator: counting distinct key prefixes, the stat text it yields, and its blob
// form as the three internal functions pass it along.
#include <gtest/gtest.h>

#include "engine/functions/stat_accum.hpp"

namespace vantu::core::functions {
namespace {

std::vector<uint8_t> blob_of(std::initializer_list<uint64_t> words, size_t extra = 0) {
  std::vector<uint8_t> out;
  for (uint64_t w : words)
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(w >> (8 * i)));
  out.resize(out.size() + extra, 0xAB);
  return out;
}

TEST(StatAccum, StatTextFromPushedEntries) {
  struct Case {
    uint64_t columns;
    std::vector<uint64_t> pushes;
    std::string want;
  } cases[] = {
      {2, {}, ""},
      {3, {0}, "1 1 1 1"},
      {2, {0, 1, 0, 2}, "4 2 2"},
      // Three distinct first columns over ten entries, every pair distinct.
      {2, {0, 1, 1, 0, 1, 1, 0, 1, 1, 1}, "10 4 1"},
      // A first push past column 0 leaves that prefix uncounted: it reports the row count.
      {2, {1, 1}, "2 2 1"},
      // A changed column beyond the key only counts the entry.
      {1, {0, 5, 5}, "3 3"},
      // Eleven entries, ten distinct: nearly unique reads as 1; twelve over ten stays 2.
      {1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "11 1"},
      {1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}, "12 2"},
      {1, {0, 1, 1}, "3 3"},
      {1, {0, 0, 1}, "3 2"},
  };
  for (const auto& c : cases) {
    StatAccum a(c.columns);
    for (uint64_t p : c.pushes) a.push(p);
    EXPECT_EQ(a.get_stat1(), c.want) << c.want;
    // The blob form carries the whole state.
    auto back = StatAccum::from_bytes(a.to_bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get_stat1(), c.want);
  }
}

TEST(StatAccum, BlobDecoding) {
  EXPECT_EQ(StatAccum(2).to_bytes(), blob_of({2, 0, 0, 0}));
  struct Case {
    std::vector<uint8_t> bytes;
    bool accepted;
  } cases[] = {
      {blob_of({2, 4, 1}, 7), false},  // 31 bytes claiming two columns
      {blob_of({2, 4, 1, 2}), true},
      {blob_of({2, 4, 1, 2}, 8), true},  // trailing bytes ignored
      {blob_of({uint64_t{1} << 61, 1}), false},
      {blob_of({~uint64_t{0}, 1}), false},
      {blob_of({0, 0}, 0), true},
      {std::vector<uint8_t>(15, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(StatAccum::from_bytes(c.bytes).has_value(), c.accepted) << c.bytes.size();
  EXPECT_EQ(StatAccum::from_bytes(blob_of({2, 4, 1, 2}, 8))->get_stat1(), "4 4 2");
}

TEST(StatAccum, SqlFunctions) {
  Value acc = *exec_stat_init(ValueRef::integer(2));
  ASSERT_TRUE(acc.is_blob());
  EXPECT_TRUE(exec_stat_get(acc.as_ref()).is_null());
  // A text or NULL position counts as column 0.
  acc = exec_stat_push(acc.as_ref(), ValueRef::text("x"));
  acc = exec_stat_push(acc.as_ref(), ValueRef::null());
  acc = exec_stat_push(acc.as_ref(), ValueRef::integer(1));
  EXPECT_EQ(exec_stat_get(acc.as_ref()).as_text(), "3 2 1");
  EXPECT_TRUE(exec_stat_push(ValueRef::text("no"), ValueRef::integer(0)).is_null());
  EXPECT_TRUE(exec_stat_get(ValueRef::integer(3)).is_null());
  EXPECT_TRUE(exec_stat_get(ValueRef::blob(std::vector<uint8_t>(3))).is_null());
  EXPECT_EQ(exec_stat_init(ValueRef::text("2"))->as_blob().size(), 16u);
  EXPECT_FALSE(exec_stat_init(ValueRef::integer(-1)));
  EXPECT_FALSE(exec_stat_init(ValueRef::integer(int64_t{1} << 40)));
}

}  // namespace
}  // namespace vantu::core::functions
