// Index keys of the store: their order (sort order per column, collations, NULLs, column counts),
// prefix matches, NULL tests, and the errors of unreadable records.
#include "engine/mvcc/database/index_key.hpp"

#include <gtest/gtest.h>

namespace vantu::core::mvcc {
namespace {

std::shared_ptr<const IndexInfo> info(std::vector<KeyInfo> keys) {
  auto i = std::make_shared<IndexInfo>();
  i->key_info = std::move(keys);
  i->num_cols = i->key_info.size();
  i->has_rowid = true;
  return i;
}

SortableIndexKey key(std::vector<Value> vals, std::shared_ptr<const IndexInfo> meta) {
  auto r = ImmutableRecord::from_values(std::span<const Value>(vals));
  EXPECT_TRUE(r.has_value());
  return SortableIndexKey{std::move(*r), std::move(meta)};
}

const KeyInfo kAsc{};
const KeyInfo kDesc{SortOrder::Desc, CollationSeq::Binary(), std::nullopt};
const KeyInfo kNoCase{SortOrder::Asc, CollationSeq::NoCase(), std::nullopt};

TEST(IndexKey, Order) {
  auto asc2 = info({kAsc, kAsc});
  auto desc_first = info({kDesc, kAsc});
  auto nocase = info({kNoCase, kAsc});
  auto one_col = info({kAsc});
  Value N = Value::null();
  auto I = [](int64_t v) { return Value::integer(v); };
  auto T = [](const char* s) { return Value::from_text(s); };
  struct Case {
    const char* name;
    SortableIndexKey a, b;
    int want;  // sign of a against b
  } cases[] = {
      {"first column decides", key({I(1), I(9)}, asc2), key({I(2), I(0)}, asc2), -1},
      {"second column on a tie", key({I(1), I(9)}, asc2), key({I(1), I(3)}, asc2), 1},
      {"NULL before numbers before text before blobs", key({N, I(0)}, asc2), key({I(-5), I(0)}, asc2), -1},
      {"number before text", key({I(99), I(0)}, asc2), key({T("a"), I(0)}, asc2), -1},
      {"text before blob", key({T("z"), I(0)}, asc2), key({Value::from_blob(std::vector<uint8_t>{0}), I(0)}, asc2), -1},
      {"descending column reversed", key({I(1), I(0)}, desc_first), key({I(2), I(0)}, desc_first), 1},
      {"only that column reversed", key({I(1), I(1)}, desc_first), key({I(1), I(2)}, desc_first), -1},
      {"NULL after values when descending", key({N, I(0)}, desc_first), key({I(7), I(0)}, desc_first), 1},
      {"collation folds case", key({T("ABC"), I(4)}, nocase), key({T("abc"), I(4)}, nocase), 0},
      {"columns beyond the smaller count ignored", key({I(3), I(1)}, one_col), key({I(3), I(2)}, asc2), 0},
      {"equal keys", key({I(3), T("x")}, asc2), key({I(3), T("x")}, asc2), 0},
  };
  for (const Case& c : cases) {
    auto r = c.a.compare(c.b);
    ASSERT_TRUE(r.has_value()) << c.name;
    int got = *r < 0 ? -1 : *r > 0 ? 1 : 0;
    EXPECT_EQ(got, c.want) << c.name;
    auto back = c.b.compare(c.a);
    ASSERT_TRUE(back.has_value()) << c.name;
    if (c.a.metadata->key_info == c.b.metadata->key_info) {
      EXPECT_EQ(*back < 0 ? -1 : *back > 0 ? 1 : 0, -c.want) << c.name << " (reversed)";
    }
  }
}

TEST(IndexKey, PrefixAndNulls) {
  auto m = info({kAsc, kNoCase, kAsc});
  auto a = key({Value::integer(1), Value::from_text("Ab"), Value::null()}, m);
  auto b = key({Value::integer(1), Value::from_text("aB"), Value::integer(5)}, m);
  auto shorter = key({Value::integer(1)}, m);
  EXPECT_TRUE(*a.matches_prefix(b, 0));
  EXPECT_TRUE(*a.matches_prefix(b, 2));
  EXPECT_FALSE(*a.matches_prefix(b, 3));
  EXPECT_FALSE(*a.matches_prefix(shorter, 2));  // more columns than one key has
  EXPECT_FALSE(*a.contains_null(2));
  EXPECT_TRUE(*a.contains_null(3));
  EXPECT_FALSE(*shorter.contains_null(3));
}

TEST(IndexKey, UnreadableRecordsAreCorrupt) {
  auto m = info({kAsc});
  SortableIndexKey good = key({Value::integer(1)}, m);
  SortableIndexKey empty{ImmutableRecord(), m};
  ImmutableRecord big;
  ASSERT_TRUE(big.start_serialization(std::vector<uint8_t>{9, 1}).has_value());  // header size 9 > 2 bytes
  SortableIndexKey too_small{std::move(big), m};
  struct Case {
    const SortableIndexKey* k;
    const char* text;
  } cases[] = {{&empty, "Invalid varint"}, {&too_small, "Payload too small for indicated header size"}};
  for (const Case& c : cases) {
    auto r = c.k->compare(good);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), NerthError::Kind::Corrupt);
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
    EXPECT_FALSE(good.matches_prefix(*c.k, 1).has_value());
    EXPECT_FALSE(c.k->contains_null(1).has_value());
  }
}

}  // namespace
}  // namespace vantu::core::mvcc
