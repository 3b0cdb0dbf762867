#include "engine/types/compare.hpp"

#include <gtest/gtest.h>

#include "engine/vdbe/test_values.hpp"
#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "engine/schema/schema.hpp"
#include "engine/types/record.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr auto kLess = std::strong_ordering::less;
constexpr auto kEqual = std::strong_ordering::equal;
constexpr auto kGreater = std::strong_ordering::greater;

Bytes rec(const std::vector<Value>& vals) {
  auto r = ImmutableRecord::from_values(std::span<const Value>(vals)).value();
  return Bytes(r.get_payload().begin(), r.get_payload().end());
}

std::vector<ValueRef> refs(const std::vector<Value>& vals) {
  std::vector<ValueRef> out;
  for (const auto& v : vals) out.push_back(v.as_ref());
  return out;
}

IndexInfo index_info(std::vector<KeyInfo> keys) {
  IndexInfo info;
  info.num_cols = keys.size();
  info.key_info = std::move(keys);
  return info;
}

KeyInfo asc(CollationSeq c = CollationSeq::Binary()) { return KeyInfo{SortOrder::Asc, c, std::nullopt}; }
KeyInfo desc(CollationSeq c = CollationSeq::Binary()) { return KeyInfo{SortOrder::Desc, c, std::nullopt}; }

using test_values::B;
using test_values::F;
using test_values::I;
using test_values::N;
using test_values::T;

// The strategy's answer, checked against the generic comparison.
std::strong_ordering cmp(const std::vector<Value>& record, const std::vector<Value>& key, const IndexInfo& info,
                         std::strong_ordering tie = kEqual) {
  Bytes p = rec(record);
  auto k = refs(key);
  RecordCompare strategy = choose_record_compare(k, info);
  auto fast = strategy.compare(p, k, info, 0, tie);
  auto slow = compare_records_generic(p, k, info.key_info, 0, tie);
  EXPECT_TRUE(fast.has_value() && slow.has_value());
  EXPECT_EQ(*fast, *slow) << strategy.debug_name();
  // The in-place first-column step answers only where the strategy's answer is already decided.
  const int first = FirstColumnKey(strategy, k, info).decide(p.data(), p.size());
  if (first != 0) { EXPECT_EQ(first, *fast < 0 ? -1 : 1) << strategy.debug_name(); }
  return *fast;
}

TEST(RecordCompare, KeyEdgeCases) {
  IndexInfo two = index_info({asc(), asc()});
  IndexInfo two_desc = index_info({desc(), asc()});
  struct Case {
    const char* what;
    std::vector<Value> record, key;
    const IndexInfo* info;
    std::strong_ordering tie, expected;
  } cases[] = {
      {"tie greater", {I(5), T("x")}, {I(5)}, &two, kGreater, kGreater},
      {"tie equal", {I(5), T("x")}, {I(5)}, &two, kEqual, kEqual},
      {"first column bigger", {I(5), T("x")}, {I(4)}, &two, kEqual, kGreater},
      {"first column smaller", {I(5), T("x")}, {I(6)}, &two, kEqual, kLess},
      {"desc bigger", {I(5), T("x")}, {I(4)}, &two_desc, kEqual, kLess},
      {"desc smaller", {I(5), T("x")}, {I(6)}, &two_desc, kEqual, kGreater},
      {"second column decides", {I(5), T("x")}, {I(5), T("y")}, &two, kEqual, kLess},
      {"real against int key", {F(5.0), T("x")}, {I(5)}, &two, kEqual, kEqual},
      {"int record against real key", {I(5)}, {F(5.5)}, &two, kEqual, kLess},
      {"null equals null", {N(), I(1)}, {N(), I(2)}, &two, kEqual, kLess},
      {"null below any value", {N()}, {I(std::numeric_limits<int64_t>::min())}, &two, kEqual, kLess},
      {"null desc", {N()}, {I(0)}, &two_desc, kEqual, kGreater},
      {"text below blob", {T("a")}, {B({0x00})}, &two, kEqual, kLess},
      {"text key on text", {T("abc"), I(1)}, {T("abd")}, &two, kEqual, kLess},
      {"text key on int", {I(9)}, {T("0")}, &two, kEqual, kLess},
      {"int key on text", {T("1")}, {I(9)}, &two, kEqual, kGreater},
      {"record shorter than key", {I(5)}, {I(5), T("x")}, &two, kGreater, kGreater},
      {"empty record", {}, {I(1)}, &two, kGreater, kGreater},
      {"int widths", {I(-70000), T("a")}, {I(-69999)}, &two, kEqual, kLess},
      {"int zero and one", {I(1)}, {I(0)}, &two, kEqual, kGreater},
      {"int eight bytes", {I(std::numeric_limits<int64_t>::min()), T("a")}, {I(-1)}, &two, kEqual, kLess},
      {"int six bytes desc", {I(int64_t(1) << 40)}, {I((int64_t(1) << 40) + 1)}, &two_desc, kEqual, kGreater},
      {"texts past one-byte serial types", {T(std::string(100, 'a') + "b")}, {T(std::string(100, 'a') + "c")}, &two,
       kEqual, kLess},
      {"text prefix of the key", {T("abcdefghij")}, {T("abcdefghijk")}, &two, kEqual, kLess},
      {"key prefix of the text", {T("abcdefghijk")}, {T("abcdefghij")}, &two, kEqual, kGreater},
      {"texts differing past eight bytes", {T("abcdefghiz")}, {T("abcdefghia")}, &two_desc, kEqual, kLess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cmp(c.record, c.key, *c.info, c.tie), c.expected);
  }
}

TEST(RecordCompare, Collations) {
  struct Case { CollationSeq coll; const char* a; const char* b; std::strong_ordering expected; } cases[] = {
      {CollationSeq::NoCase(), "ABC", "abc", kEqual},
      {CollationSeq::NoCase(), "abc", "abd", kLess},
      {CollationSeq::NoCase(), "ab", "abc", kLess},
      {CollationSeq::NoCase(), "\xC3\x89", "\xC3\xA9", kLess},
      {CollationSeq::Rtrim(), "abc", "abc   ", kEqual},
      {CollationSeq::Rtrim(), "abc ", "abcd", kLess},
      {CollationSeq::Binary(), "ABC", "abc", kLess},
      {CollationSeq::Unset(), "b", "a", kGreater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b + " " + c.coll.debug_string());
    IndexInfo info = index_info({asc(c.coll)});
    EXPECT_EQ(cmp({T(c.a)}, {T(c.b)}, info), c.expected);
    EXPECT_EQ(compare_immutable_single(T(c.a).as_ref(), T(c.b).as_ref(), c.coll), c.expected);
    // A text against a blob ignores the collation.
    EXPECT_EQ(cmp({T(c.a)}, {B({})}, info), kLess);
  }
  // Only Binary takes the String strategy.
  std::vector<ValueRef> key{T("a").as_ref()};
  EXPECT_EQ(choose_record_compare(key, index_info({asc(CollationSeq::NoCase())})), RecordCompare::Kind::Generic);
  EXPECT_EQ(choose_record_compare(key, index_info({asc(CollationSeq::Unset())})), RecordCompare::Kind::Generic);
  EXPECT_EQ(choose_record_compare(key, index_info({asc()})), RecordCompare::Kind::String);
}

TEST(RecordCompare, StrategyChoice) {
  std::vector<Value> ikey{I(1)}, fkey{F(1.5)}, nkey{N()};
  IndexInfo thirteen = index_info(std::vector<KeyInfo>(13, asc()));
  IndexInfo fourteen = index_info(std::vector<KeyInfo>(14, asc()));
  EXPECT_EQ(choose_record_compare(refs(ikey), thirteen), RecordCompare::Kind::Int);
  EXPECT_EQ(choose_record_compare(refs(ikey), fourteen), RecordCompare::Kind::Generic);
  EXPECT_EQ(choose_record_compare(refs(fkey), thirteen), RecordCompare::Kind::Generic);
  EXPECT_EQ(choose_record_compare(refs(nkey), thirteen), RecordCompare::Kind::Generic);
  EXPECT_EQ(choose_record_compare({}, thirteen), RecordCompare::Kind::Generic);
}

TEST(RecordCompare, CorruptRecords) {
  IndexInfo info = index_info({asc(), asc()});
  struct Case { const char* what; Bytes payload; Value key; const char* message; } cases[] = {
      {"header past payload (int)", {0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0}, I(1),
       "Corrupt database: Record payload too short: claimed header size 32 but payload only 10 bytes"},
      {"header past payload (generic)", {0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0}, F(1.5),
       "Corrupt database: Record payload too short: claimed header size 32 but payload only 10 bytes"},
      {"text cut short (string)", {0x02, 0x19, 'a', 'b', 'c', 'd'}, T("a"),
       "Corrupt database: Invalid String value, length 4 < expected length 6"},
      {"text cut short (generic)", {0x02, 0x19, 'a', 'b', 'c', 'd'}, B({}),
       "Corrupt database: Invalid String value, length 4 < expected length 6"},
      {"int cut short (int)", {0x02, 0x03, 0x01}, I(1), "Corrupt database: Invalid 3-byte int"},
      {"int cut short (generic)", {0x02, 0x03, 0x01}, N(), "Corrupt database: Invalid BEInt24 value"},
      {"real cut short (generic)", {0x02, 0x07, 0x01}, N(), "Corrupt database: Invalid BEFloat64 value"},
      {"blob cut short", {0x02, 0x0E}, N(), "Corrupt database: Invalid Blob value"},
      {"reserved type", {0x02, 0x0A}, I(1), "Corrupt database: Invalid serial type: 10"},
      {"bad header varint", {0x81}, F(1.5), "Corrupt database: Invalid varint"},
      {"bad serial type varint", {0x03, 0x81, 0x81}, I(1), "Corrupt database: Invalid varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ValueRef> key{c.key.as_ref()};
    auto r = choose_record_compare(key, info).compare(c.payload, key, info, 0, kEqual);
    // The in-place first-column step leaves every damaged record to the comparison that reports it.
    EXPECT_EQ(FirstColumnKey(choose_record_compare(key, info), key, info).decide(c.payload.data(), c.payload.size()), 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), NerthError::Kind::Corrupt);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // An empty payload sorts before every key.
  std::vector<ValueRef> key{Value::null().as_ref()};
  EXPECT_EQ(compare_records_generic({}, key, info.key_info, 0, kGreater).value(), kLess);
  // Skipped columns whose bodies overrun the payload are corrupt, not read.
  Bytes overrun{0x03, 0x20, 0x09};
  std::vector<ValueRef> two{I(1).as_ref(), I(1).as_ref()};
  EXPECT_EQ(compare_records_generic(overrun, two, info.key_info, 1, kEqual).error().to_string(),
            "Corrupt database: Data section too small for indicated serial type size");
}

TEST(RecordCompare, IndexInfoFromIndex) {
  schema::Index index;
  index.columns.resize(2);
  index.columns[0].order = SortOrder::Desc;
  index.columns[1].collation = CollationSeq::NoCase();
  index.has_rowid = true;
  IndexInfo info = IndexInfo::new_from_index(index);
  EXPECT_EQ(info.key_info, (std::vector<KeyInfo>{desc(), asc(CollationSeq::NoCase()), asc()}));
  EXPECT_EQ(info.num_cols, 3u);
  EXPECT_TRUE(info.has_rowid);
  EXPECT_FALSE(info.is_unique);
  EXPECT_EQ(info.key_info[0].debug_string(), "KeyInfo { sort_order: Desc, collation: Binary, nulls_order: None }");
  EXPECT_EQ(SeekOp::GE(true).debug_string(), "GE { eq_only: true }");
}

TEST(RecordCompare, ImmutableAndIteratorForms) {
  std::vector<KeyInfo> keys{asc(CollationSeq::NoCase()), desc()};
  std::vector<Value> a{T("X"), I(1)}, b{T("x"), I(2)};
  EXPECT_EQ(compare_immutable(refs(a), refs(b), keys), kGreater);  // equal texts, then 1 > 2 reversed
  Bytes pa = rec(a), pb = rec(b);
  auto ia = ValueIterator::new_(pa).value();
  auto ib = ValueIterator::new_(pb).value();
  EXPECT_EQ(compare_immutable_iter(ia, ib, keys).value(), kGreater);
  // A record that runs out of columns ends the comparison as equal.
  Bytes pshort = rec({T("x")});
  auto i1 = ValueIterator::new_(pshort).value();
  auto i2 = ValueIterator::new_(pb).value();
  EXPECT_EQ(compare_immutable_iter(i1, i2, keys).value(), kEqual);
  // A column that fails to decode on the left is the answer.
  Bytes bad{0x02, 0x19, 'a'};
  auto i3 = ValueIterator::new_(bad).value();
  auto i4 = ValueIterator::new_(pb).value();
  EXPECT_EQ(compare_immutable_iter(i3, i4, keys).error().to_string(),
            "Corrupt database: Invalid String value, length 1 < expected length 6");
}

// Random values drawn from a small pool, so that ties and near-ties are common.
Value random_value(std::mt19937_64& rng) {
  static const char* texts[] = {"", "a", "A", "ab", "aB", "abc", "abc ", "abc  ", "b", "Z", "\xC3\xA9", "a\0b"};
  switch (rng() % 8) {
    case 0: return N();
    case 1: return I(static_cast<int64_t>(rng() % 7) - 3);
    case 2: {
      int64_t big[] = {127, 128, -129, 1 << 20, int64_t{1} << 40, std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max()};
      return I(big[rng() % 7]);
    }
    case 3: return F(static_cast<double>(static_cast<int64_t>(rng() % 9) - 4) / 2);
    case 4:
    case 5: return T(texts[rng() % 12]);
    case 6: return B(Bytes(rng() % 3, static_cast<uint8_t>(rng() % 2 ? 'a' : 0)));
    default: return F(9.2233720368547758e18);
  }
}

TEST(RecordCompare, FastPathsAgreeWithGenericProperty) {
  std::mt19937_64 rng(2024);
  CollationSeq colls[] = {CollationSeq::Binary(), CollationSeq::NoCase(), CollationSeq::Rtrim()};
  for (int round = 0; round < 4000; ++round) {
    size_t ncols = 1 + rng() % 4;
    std::vector<KeyInfo> keys;
    for (size_t i = 0; i < ncols; ++i)
      keys.push_back(KeyInfo{rng() % 2 ? SortOrder::Asc : SortOrder::Desc, colls[rng() % 3], std::nullopt});
    IndexInfo info = index_info(keys);
    std::vector<Value> record, key;
    for (size_t i = 0; i < ncols; ++i) record.push_back(random_value(rng));
    size_t key_len = 1 + rng() % ncols;
    for (size_t i = 0; i < key_len; ++i) key.push_back(random_value(rng));
    // Make first-column ties frequent, so the fast paths hand over to the generic comparison.
    if (rng() % 3 == 0) key[0] = record[0];
    std::strong_ordering tie = rng() % 2 ? kLess : kGreater;
    std::strong_ordering got = cmp(record, key, info, tie);
    // The decoded values compared in memory give the same answer.
    std::vector<ValueRef> rv = refs(record), kv = refs(key);
    std::strong_ordering mem = compare_immutable(std::span(rv).first(key_len), kv, std::span(keys).first(key_len));
    EXPECT_EQ(got, mem == 0 ? tie : mem);
  }
}

// Two stored records read in place give the answers and errors of their column iterators: values of
// every kind with frequent ties (long texts and blobs that differ past their first 8 bytes), every
// collation and sort order, records of different column counts.
TEST(RecordCompare, StoredRecordsInPlaceAgreeWithIterators) {
  std::mt19937_64 rng(77);
  CollationSeq colls[] = {CollationSeq::Binary(), CollationSeq::NoCase(), CollationSeq::Rtrim()};
  auto value = [&]() -> Value {
    if (rng() % 4) return random_value(rng);
    // 8 to 19 bytes sharing a prefix: the comparison runs past a whole word.
    std::string t(8 + rng() % 12, 'q');
    t[rng() % t.size()] = rng() % 2 ? 'Q' : 'r';
    return rng() % 2 ? T(t.c_str()) : B(Bytes(t.begin(), t.end()));
  };
  auto iter_answer = [](const Bytes& a, const Bytes& b, std::span<const KeyInfo> keys) {
    auto ia = ValueIterator::new_(a);
    if (!ia) return Result<std::strong_ordering>(std::unexpected(ia.error()));
    auto ib = ValueIterator::new_(b);
    if (!ib) return Result<std::strong_ordering>(std::unexpected(ib.error()));
    return compare_immutable_iter(*ia, *ib, keys);
  };
  for (int round = 0; round < 6000; ++round) {
    const size_t ncols = 1 + rng() % 4;
    std::vector<KeyInfo> keys;
    for (size_t i = 0; i < ncols; ++i)
      keys.push_back(KeyInfo{rng() % 2 ? SortOrder::Asc : SortOrder::Desc, colls[rng() % 3], std::nullopt});
    std::vector<Value> a, b;
    for (size_t i = 0, n = 1 + rng() % (ncols + 1); i < n; ++i) a.push_back(value());
    for (size_t i = 0, n = 1 + rng() % (ncols + 1); i < n; ++i) b.push_back(rng() % 2 && i < a.size() ? a[i] : value());
    const Bytes pa = rec(a), pb = rec(b);
    auto got = compare_stored_records(pa, pb, keys);
    auto want = iter_answer(pa, pb, keys);
    ASSERT_TRUE(got.has_value() && want.has_value()) << round;
    EXPECT_EQ(*got, *want) << round;
  }
  // Damaged records: the same error from the same side.
  const Bytes good = rec({T("abcdef"), I(300)});
  struct Case {
    const char* name;
    Bytes left, right;
  } cases[] = {
      {"no header", {}, good},
      {"header beyond the payload", {9, 1}, good},
      {"text body short on the left", {0x02, 0x19, 'a'}, good},
      {"integer body short on the right", good, {0x02, 0x02, 0x01}},
      {"blob body short", {0x02, 0x18, 0x00}, rec({B(Bytes(6, 'x'))})},
      {"unreadable serial type on the left", {0x03, 0x81, 0x81}, good},
      {"unreadable serial type on the right", good, {0x03, 0x81, 0x81}},
      {"reserved serial type", {0x02, 0x0a}, good},
      {"left short body before a right header fault", {0x02, 0x19, 'a'}, {0x03, 0x81, 0x81}},
      {"right runs out first", good, rec({T("abcdef")})},
  };
  const std::vector<KeyInfo> two{asc(), asc()};
  for (const Case& c : cases) {
    auto got = compare_stored_records(c.left, c.right, two);
    auto want = iter_answer(c.left, c.right, two);
    ASSERT_EQ(got.has_value(), want.has_value()) << c.name;
    if (got) EXPECT_EQ(*got, *want) << c.name;
    else EXPECT_EQ(got.error().to_string(), want.error().to_string()) << c.name;
  }
}

// SQLite's ORDER BY and our comparison sort the same rows into the same order (up to ties).
TEST(RecordCompare, AgreesWithSqliteOrderBy) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(a, b)", nullptr, nullptr, nullptr), SQLITE_OK);
  std::mt19937_64 rng(99);
  std::vector<std::vector<Value>> rows;
  sqlite3_stmt* ins = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t(rowid, a, b) VALUES(?, ?, ?)", -1, &ins, nullptr), SQLITE_OK);
  auto bind = [&](int col, const Value& v) {
    if (v.is_null()) sqlite3_bind_null(ins, col);
    else if (v.is_integer()) sqlite3_bind_int64(ins, col, v.as_integer());
    else if (v.is_float()) sqlite3_bind_double(ins, col, v.as_float_raw());
    else if (v.is_text()) sqlite3_bind_text(ins, col, v.as_text().empty() ? "" : v.as_text().data(), static_cast<int>(v.as_text().size()), SQLITE_TRANSIENT);
    else sqlite3_bind_blob(ins, col, v.as_blob().empty() ? "" : static_cast<const void*>(v.as_blob().data()), static_cast<int>(v.as_blob().size()), SQLITE_TRANSIENT);
  };
  for (int i = 0; i < 150; ++i) {
    rows.push_back({random_value(rng), random_value(rng)});
    sqlite3_bind_int64(ins, 1, i);
    bind(2, rows.back()[0]);
    bind(3, rows.back()[1]);
    ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  struct Order { const char* sql; std::vector<KeyInfo> keys; } orders[] = {
      {"a, b", {asc(), asc()}},
      {"a DESC, b", {desc(), asc()}},
      {"a COLLATE NOCASE, b DESC", {asc(CollationSeq::NoCase()), desc()}},
      {"a COLLATE RTRIM DESC, b COLLATE NOCASE", {desc(CollationSeq::Rtrim()), asc(CollationSeq::NoCase())}},
      {"b COLLATE NOCASE DESC, a COLLATE RTRIM", {desc(CollationSeq::NoCase()), asc(CollationSeq::Rtrim())}},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(o.sql);
    bool b_first = o.sql[0] == 'b';
    auto key_of = [&](size_t row) {
      const auto& r = rows[row];
      return b_first ? std::vector<Value>{r[1], r[0]} : std::vector<Value>{r[0], r[1]};
    };
    std::vector<size_t> sqlite_order;
    sqlite3_stmt* st = nullptr;
    std::string sql = std::string("SELECT rowid FROM t ORDER BY ") + o.sql;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) sqlite_order.push_back(static_cast<size_t>(sqlite3_column_int64(st, 0)));
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite_order.size(), rows.size());
    IndexInfo info = index_info(o.keys);
    // Each stored record compared with the unpacked key of the row SQLite put next.
    for (size_t i = 0; i + 1 < sqlite_order.size(); ++i) {
      Bytes stored = rec(key_of(sqlite_order[i]));
      std::vector<Value> next = key_of(sqlite_order[i + 1]);
      auto k = refs(next);
      auto r = choose_record_compare(k, info).compare(stored, k, info, 0, kEqual);
      ASSERT_TRUE(r.has_value());
      EXPECT_NE(*r, kGreater) << "position " << i;
    }
    // Our own sort lines up with SQLite's, position by position, up to ties.
    std::vector<size_t> ours(rows.size());
    for (size_t i = 0; i < ours.size(); ++i) ours[i] = i;
    std::stable_sort(ours.begin(), ours.end(), [&](size_t x, size_t y) {
      auto kx = key_of(x), ky = key_of(y);
      return compare_immutable(refs(kx), refs(ky), o.keys) == kLess;
    });
    for (size_t i = 0; i < ours.size(); ++i) {
      auto kx = key_of(ours[i]), ky = key_of(sqlite_order[i]);
      EXPECT_EQ(compare_immutable(refs(kx), refs(ky), o.keys), kEqual) << "position " << i;
    }
  }
  sqlite3_close(db);
}

}  // namespace
}  // namespace vantu::core
