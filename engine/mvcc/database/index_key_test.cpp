// Index keys of the store: their order (sort order per column, collations, NULLs, column counts),
// prefix matches, NULL tests, and the errors of unreadable records; index entries as versions with
// the visibility, conflict, savepoint and collection rules of table rows.
#include "engine/mvcc/database/index_key.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/mvcc/database/store.hpp"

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
  // The rows of a WITHOUT ROWID table: keyed by the primary key, the record holding every column.
  auto row = std::make_shared<IndexInfo>(*info({kAsc}));
  row->num_cols = 2;
  row->has_rowid = false;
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
      {"rows with the same primary key", key({T("a"), I(2)}, row), key({T("a"), I(5)}, row), 0},
      {"rows ordered by their primary key", key({T("a"), I(9)}, row), key({T("b"), I(0)}, row), -1},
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

Result<void> commit(MvStore& s, uint64_t tx) {
  auto m = s.commit_tx(tx);
  for (int i = 0; i < 100; i++)
    if (TRY(m.step())) return {};
  return make_error(NerthError::InternalError("commit did not finish"));
}

TEST(IndexEntries, VersionsFollowTheRulesOfRows) {
  constexpr MVTableId X = -3;
  auto m = info({kAsc, kAsc});
  auto k = [&](int64_t a, int64_t rowid) {
    return std::make_shared<const SortableIndexKey>(key({Value::integer(a), Value::integer(rowid)}, m));
  };
  MvStore s;
  uint64_t w = *s.begin_tx();
  uint64_t other = *s.begin_tx();
  uint64_t epoch = s.index_rows_epoch.load();
  ASSERT_TRUE(s.insert_index_entry(w, X, k(5, 1)).has_value());
  ASSERT_TRUE(s.insert_index_entry(w, X, k(2, 2)).has_value());
  EXPECT_EQ(s.index_rows_epoch.load(), epoch + 2);
  EXPECT_TRUE(*s.read_index_entry(w, X, *k(5, 1)));
  EXPECT_FALSE(*s.read_index_entry(other, X, *k(5, 1)));
  // The map keeps key order.
  std::vector<int64_t> firsts;
  auto it = s.index_map(X)->iter();
  while (auto e = it.next()) firsts.push_back(e->key()->key.get_value(0)->as_integer());
  EXPECT_EQ(firsts, (std::vector<int64_t>{2, 5}));

  // A statement that fails takes its entries back out of the write set.
  s.begin_statement_savepoint(w);
  ASSERT_TRUE(s.insert_index_entry(w, X, k(9, 3)).has_value());
  ASSERT_TRUE(*s.delete_index_entry(w, X, *k(2, 2)));
  EXPECT_EQ(s.get_tx(w)->write_set_len(), 3u);
  ASSERT_TRUE(s.rollback_first_savepoint(w));
  EXPECT_EQ(s.get_tx(w)->write_set_len(), 2u);
  EXPECT_FALSE(*s.read_index_entry(w, X, *k(9, 3)));
  EXPECT_TRUE(*s.read_index_entry(w, X, *k(2, 2)));
  ASSERT_TRUE(commit(s, w).has_value());

  // Two deleters of one entry: the second conflicts. A tombstone hides an entry of the B-tree from
  // its own transaction and, once committed, from later readers only.
  uint64_t d1 = *s.begin_tx(), d2 = *s.begin_tx();
  ASSERT_TRUE(*s.delete_index_entry(d1, X, *k(5, 1)));
  auto clash = s.delete_index_entry(d2, X, *k(5, 1));
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), NerthError::Kind::WriteWriteConflict);
  ASSERT_TRUE(s.insert_index_tombstone(d1, X, k(7, 4)).has_value());
  EXPECT_FALSE(s.query_btree_index_entry_is_valid(X, *k(7, 4), d1));
  EXPECT_TRUE(s.query_btree_index_entry_is_valid(X, *k(7, 4), d2));
  EXPECT_TRUE(s.query_btree_index_entry_is_valid(X, *k(8, 4), d1));
  s.rollback_tx(d2);
  ASSERT_TRUE(commit(s, d1).has_value());
  uint64_t later = *s.begin_tx();
  EXPECT_FALSE(s.query_btree_index_entry_is_valid(X, *k(7, 4), later));
  EXPECT_TRUE(s.query_btree_index_entry_is_valid(X, *k(7, 4), other));
  EXPECT_FALSE(*s.read_index_entry(later, X, *k(5, 1)));
  EXPECT_TRUE(*s.read_index_entry(later, X, *k(2, 2)));
  s.rollback_tx(later);
  s.rollback_tx(other);

  // With nobody left, collection empties the chain of the deleted entry (durable up to the last
  // commit) and unlinks it.
  s.durable_txid_max = s.last_committed_tx_ts.load();
  s.drop_unused_row_versions(true);
  EXPECT_FALSE(s.index_map(X)->get(*k(5, 1)).has_value());
}

// Writers add, commit and delete index entries on threads (or roll them back, leaving chains empty)
// while a reader walks the key map and the collector unlinks empty chains: no write lands in an
// unlinked chain, and every entry a writer committed and then deleted is gone for a later reader.
TEST(IndexEntries, WritersReadersAndCollectorOnThreads) {
  constexpr MVTableId X = -3;
  auto m = info({kAsc, kAsc});
  MvStore s;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread gc([&] {
    while (!stop) s.drop_unused_row_versions(true);
  });
  std::thread reader([&] {
    while (!stop) {
      uint64_t tx = *s.begin_tx();
      if (auto map = s.index_map(X)) {
        auto it = map->iter();
        while (auto e = it.next()) (void)s.find_last_visible_version(*s.get_tx(tx), *e->value());
      }
      s.rollback_tx(tx);
    }
  });
  auto writer = [&](int64_t a) {
    for (int i = 0; i < 10000; i++) {
      auto k = std::make_shared<const SortableIndexKey>(key({Value::integer(a), Value::integer(i % 2)}, m));
      uint64_t t = *s.begin_tx();
      if (!s.insert_index_entry(t, X, k).has_value() || !*s.read_index_entry(t, X, *k)) bad++;
      if (i % 3 != 2) {
        s.rollback_tx(t);
        continue;
      }
      if (!commit(s, t).has_value()) bad++;
      uint64_t d = *s.begin_tx();
      auto gone = s.delete_index_entry(d, X, *k);
      if (!gone.has_value() || !*gone) bad++;
      if (!commit(s, d).has_value()) bad++;
    }
  };
  std::thread w1(writer, 1), w2(writer, 2);
  w1.join();
  w2.join();
  stop = true;
  gc.join();
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  uint64_t after = *s.begin_tx();
  auto it = s.index_map(X)->iter();
  while (auto e = it.next()) EXPECT_FALSE(s.find_last_visible_version(*s.get_tx(after), *e->value()).has_value());
  s.rollback_tx(after);
}

}  // namespace
}  // namespace vantu::core::mvcc
