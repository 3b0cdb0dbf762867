// The external sorter: key orders (direction, NULL placement, collations, comparators), spills to
// a run file under a small budget, the run file's bytes, damaged runs, and the sorter
// instructions run as programs.
#include <gtest/gtest.h>

#include <malloc.h>

#include <filesystem>
#include <random>

#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "engine/types/record_read.hpp"
#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/sorter/sorter.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {

using testing::new_connection;
using testing::run_program;
using testing::RunResult;
using testing::show;
using Rows = std::vector<std::vector<std::string>>;

Value txt(const char* s) { return Value::from_text(s); }
Value num(int64_t i) { return Value::integer(i); }
Value real(double f) { return Value::from_f64(f); }
Value blob(std::vector<uint8_t> b) { return Value::from_blob(b); }

std::vector<uint8_t> record_of(std::vector<Value> values) {
  ImmutableRecord rec = ImmutableRecord::from_values(std::span<const Value>(values)).value();
  return std::vector<uint8_t>(rec.get_payload().begin(), rec.get_payload().end());
}

// Inserts every row, sorts and walks; each output row shown as "c0|c1|...".
struct SortRun {
  std::vector<std::string> rows;
  std::string error;
};
// With `from_values`, each row goes in as its values (insert_values) instead of its record's bytes.
SortRun run_sorter(Sorter& s, IO& io, const std::vector<std::vector<Value>>& rows, bool from_values = false) {
  SortRun out;
  for (const auto& r : rows) {
    auto bytes = record_of(r);
    std::vector<ValueRef> refs;
    for (const Value& v : r) refs.push_back(v.as_ref());
    auto ins = IOExt::block(io, [&] { return from_values ? s.insert_values(refs) : s.insert(bytes); });
    if (!ins) return {{}, ins.error().to_string()};
  }
  if (!s.has_rows()) return out;
  auto sorted = IOExt::block(io, [&] { return s.sort(); });
  if (!sorted) return {{}, sorted.error().to_string()};
  while (s.current_record()) {
    auto vals = s.current_record()->get_values().value();
    std::string line;
    for (size_t i = 0; i < vals.size(); ++i) line += (i ? "|" : "") + show(vals[i]);
    out.rows.push_back(line);
    auto n = IOExt::block(io, [&] { return s.next(); });
    if (!n) {
      out.error = n.error().to_string();
      return out;
    }
  }
  return out;
}

KeyInfo key(SortOrder o, CollationSeq c = CollationSeq::Binary(), std::optional<NullsOrder> n = std::nullopt) {
  return KeyInfo{o, c, n};
}

TEST(SortKey, OrdersByDirectionNullsAndCollation) {
  using SO = SortOrder;
  std::vector<std::vector<Value>> mixed = {{num(3)}, {Value::null()}, {txt("b")}, {blob({1})}, {real(1.5)}, {txt("a")}};
  struct Case {
    const char* name;
    KeyInfo info;
    std::vector<std::vector<Value>> rows;
    std::vector<std::string> want;
  } cases[] = {
      {"asc", key(SO::Asc), mixed, {"NULL", "real 1.5", "int 3", "text 'a'", "text 'b'", "blob 01"}},
      {"desc", key(SO::Desc), mixed, {"blob 01", "text 'b'", "text 'a'", "int 3", "real 1.5", "NULL"}},
      {"desc nulls first", key(SO::Desc, CollationSeq::Binary(), NullsOrder::First), mixed,
       {"NULL", "blob 01", "text 'b'", "text 'a'", "int 3", "real 1.5"}},
      {"asc nulls last", key(SO::Asc, CollationSeq::Binary(), NullsOrder::Last), mixed,
       {"real 1.5", "int 3", "text 'a'", "text 'b'", "blob 01", "NULL"}},
      // Equal keys keep their insertion order.
      {"nocase", key(SO::Asc, CollationSeq::NoCase()), {{txt("b")}, {txt("A")}, {txt("ab")}, {txt("a")}, {txt("B")}},
       {"text 'A'", "text 'a'", "text 'ab'", "text 'b'", "text 'B'"}},
      {"rtrim", key(SO::Asc, CollationSeq::Rtrim()), {{txt("a\t")}, {txt("a  ")}, {txt("a")}},
       {"text 'a  '", "text 'a'", "text 'a\t'"}},
      {"collation ignored for mixed kinds", key(SO::Asc, CollationSeq::NoCase()), {{txt("A")}, {num(9)}},
       {"int 9", "text 'A'"}},
  };
  for (const auto& c : cases) {
    auto io = std::make_shared<MemoryIO>();
    Sorter s({c.info}, {}, 1 << 20, 4096, io, TempStore::Memory);
    SortRun r = run_sorter(s, *io, c.rows);
    EXPECT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.rows, c.want) << c.name;
  }
}

// Values that sit next to each other in the column order but apart in their bits: integers a
// double cannot hold, integers and reals whose prefixes tie, -0.0 beside 0, texts and blobs sharing their first seven bytes.
std::vector<Value> awkward_values() {
  std::vector<Value> v = {Value::null(), num(0), real(0.0), real(-0.0), num(-1), real(-1e-300), num(1), real(1.0),
                          num(INT64_MIN), num(INT64_MAX), real(9223372036854775807.0), real(-1e300), real(1e300),
                          num((int64_t(1) << 53) + 1), real(double(int64_t(1) << 53)), num(int64_t(1) << 53),
                          real(2.5), num(2), num(3), num(int64_t(1) << 51), num((int64_t(1) << 51) + 1),
                          num((int64_t(1) << 51) - 1), num(-(int64_t(1) << 51)), num(-(int64_t(1) << 51) - 1),
                          real(3.0000000000000004), txt(""), txt("a"), txt("A"), txt("a  "), txt("key0001a"),
                          txt("key0001B"), txt("key0001"), txt("B"), blob({}), blob({0}), blob({1, 2, 3, 4, 5, 6, 7, 8}),
                          blob({1, 2, 3, 4, 5, 6, 7, 9}), blob({1, 2, 3, 4, 5, 6, 7})};
  v.push_back(Value::from_text(std::string("a\0b", 3)));
  // Longer texts sharing their first bytes, differing in each 8-byte word, the 4-byte step after
  // it or the last bytes, with bytes above 0x7f, and prefixes of one another.
  for (const char* t : {"key000123456", "key000123457", "key00012345", "key000123456789abcdef1",
                        "key000123456789abcdef2", "key000123456789abcdeg", "key0001\xc3\xa9", "key0001z",
                        "key00012\xff" "45", "key0001234", "key000123456789abcdef", "key00012a000000z",
                        "key00012b000000a", "key00012a00z", "key00012b00a"})
    v.push_back(txt(t));
  return v;
}

// The per-record prefix the sorter compares first: for every key order, a value that sorts before
// another never has a larger prefix, and equal values have equal prefixes (or equal keys would
// lose their insertion order).
TEST(SortKey, PrefixAgreesWithTheColumnOrder) {
  using SO = SortOrder;
  const KeyInfo infos[] = {key(SO::Asc), key(SO::Desc), key(SO::Desc, CollationSeq::Binary(), NullsOrder::First),
                           key(SO::Asc, CollationSeq::Binary(), NullsOrder::Last), key(SO::Desc, CollationSeq::NoCase()),
                           key(SO::Asc, CollationSeq::Rtrim())};
  const auto values = awkward_values();
  for (const KeyInfo& info : infos)
    for (const Value& a : values)
      for (const Value& b : values) {
        auto o = compare_sort_column(a.as_ref(), b.as_ref(), info, nullptr);
        uint64_t pa = sort_key_prefix(a.as_ref(), info, false), pb = sort_key_prefix(b.as_ref(), info, false);
        if (o < 0) { EXPECT_LE(pa, pb) << info.debug_string() << " " << show(a) << " < " << show(b); }
        if (o == 0) { EXPECT_EQ(pa, pb) << info.debug_string() << " " << show(a) << " = " << show(b); }
      }
  // A column with its own comparator has no prefix.
  EXPECT_EQ(sort_key_prefix(num(5).as_ref(), key(SO::Asc), true), sort_key_prefix(txt("x").as_ref(), key(SO::Asc), true));
}

// The value table, and the same with every text starting with the same bytes (the sorter then
// orders such texts by the bytes after the shared ones).
std::vector<std::vector<Value>> value_sets() {
  std::vector<Value> shared;
  for (const Value& v : awkward_values())
    shared.push_back(v.as_ref().is_text() ? Value::from_text("key0" + std::string(v.as_ref().as_text())) : v);
  shared.push_back(txt("key0"));
  return {awkward_values(), shared};
}

// Keys of one and two columns drawn from the value tables, sorted in memory and through spilled
// runs, come out in exactly the order of a stable sort by the key comparison.
TEST(Sorter, MatchesAStableSortOfTheKeyOrder) {
  using SO = SortOrder;
  for (const auto& values : value_sets()) {
    std::mt19937 rng(11);
    std::vector<std::vector<Value>> rows;
    for (int64_t i = 0; i < 3000; ++i)
      rows.push_back({values[rng() % values.size()], values[rng() % values.size()], num(i)});
    const std::vector<KeyInfo> orders[] = {{key(SO::Asc), key(SO::Desc)},
                                           {key(SO::Desc), key(SO::Asc)},
                                           {key(SO::Desc, CollationSeq::NoCase(), NullsOrder::First), key(SO::Asc)},
                                           {key(SO::Asc)},
                                           {key(SO::Desc)}};
    for (const auto& infos : orders)
      for (uint64_t budget : {uint64_t(1) << 24, uint64_t(0)})
      for (bool from_values : {false, true}) {
        std::vector<size_t> want(rows.size());
        for (size_t i = 0; i < want.size(); ++i) want[i] = i;
        // The sort key of row `i`: its first infos.size() columns.
        auto key_of = [&](size_t i) {
          std::vector<ValueRef> k;
          for (size_t c = 0; c < infos.size(); ++c) k.push_back(rows[i][c].as_ref());
          return k;
        };
        std::stable_sort(want.begin(), want.end(),
                         [&](size_t x, size_t y) { return compare_sort_keys(key_of(x), key_of(y), infos, {}) < 0; });
        auto io = std::make_shared<MemoryIO>();
        Sorter s(infos, {}, budget, 512, io, TempStore::Memory);
        SortRun r = run_sorter(s, *io, rows, from_values);
        ASSERT_EQ(r.error, "");
        ASSERT_EQ(r.rows.size(), rows.size());
        if (budget == 0) { EXPECT_GT(s.chunk_count(), 1u); }
        // Each output row is known by its insertion number, its last column.
        std::vector<size_t> got;
        for (const std::string& line : r.rows) got.push_back(std::stoul(line.substr(line.rfind("int ") + 4)));
        // Equal keys keep their insertion order also across runs.
        EXPECT_EQ(got, want);
        if (budget != 0) continue;
        std::vector<bool> seen(rows.size());
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_LT(got[i], rows.size());
          EXPECT_FALSE(seen[got[i]]);
          seen[got[i]] = true;
          if (i == 0) continue;
          ASSERT_TRUE(compare_sort_keys(key_of(got[i - 1]), key_of(got[i]), infos, {}) <= 0) << i << ": " << r.rows[i - 1] << " before " << r.rows[i];
        }
      }
  }
}

// Buffers of thousands of keys whose prefixes differ in any of their bytes, tie in long runs, or
// all tie (a column with its own comparator): in memory and through runs, the order is exactly a
// stable sort's by the key comparison.
TEST(Sorter, LargeBuffersMatchAStableSort) {
  using SO = SortOrder;
  auto reverse = make_sort_comparator(SortComparatorType::Kind::StringReverse).value();
  auto unsigned_lt = make_sort_comparator(SortComparatorType::Kind::TestUintLt).value();
  struct Case {
    const char* name;
    std::vector<KeyInfo> infos;
    SortComparators comparators;
    std::function<std::vector<Value>(std::mt19937_64&, int64_t)> row;  // the i-th row
  } cases[] = {
      {"integers over the whole range", {key(SO::Asc)}, {},
       [](std::mt19937_64& r, int64_t) { return std::vector<Value>{num(int64_t(r()) >> (r() % 64))}; }},
      {"reals and integers, descending", {key(SO::Desc)}, {},
       [](std::mt19937_64& r, int64_t) {
         return std::vector<Value>{r() % 2 ? real(double(int64_t(r())) / double(1 + r() % 1000)) : num(int64_t(r() % 64) - 32)};
       }},
      {"few distinct integers, then a text", {key(SO::Asc), key(SO::Desc)}, {},
       [](std::mt19937_64& r, int64_t) {
         return std::vector<Value>{num(int64_t(r() % 5)), txt(fmt::format("t{}", r() % 7).c_str())};
       }},
      // A buffer's prefixes of at most 256 values are ordered by ranking the distinct ones; past
      // that the buffer goes back to the byte passes, records already seen included.
      {"256 distinct prefixes, descending, runs of equal prefixes", {key(SO::Desc), key(SO::Asc)}, {},
       [](std::mt19937_64& r, int64_t i) {
         return std::vector<Value>{num(int64_t(i / 3 * 37 % 256) << 40), num(int64_t(r() % 3))};
       }},
      {"a 257th distinct prefix late in the buffer", {key(SO::Asc)}, {},
       [](std::mt19937_64&, int64_t i) { return std::vector<Value>{num(i < 4000 ? (i * 37 % 256) * 1000 : 255 - i % 257)}; }},
      {"texts sharing eleven bytes", {key(SO::Asc)}, {},
       [](std::mt19937_64& r, int64_t) { return std::vector<Value>{txt(fmt::format("shared_key_{}", r() % 3000).c_str())}; }},
      {"mixed kinds, nulls last", {key(SO::Asc, CollationSeq::Binary(), NullsOrder::Last)}, {},
       [](std::mt19937_64& r, int64_t) {
         switch (r() % 4) {
           case 0: return std::vector<Value>{Value::null()};
           case 1: return std::vector<Value>{num(int64_t(r() % 100))};
           case 2: return std::vector<Value>{txt(fmt::format("{}", r() % 100).c_str())};
           default: return std::vector<Value>{blob({uint8_t(r() % 3), uint8_t(r() % 3)})};
         }
       }},
      // The merge compares texts by their bytes after those every run's texts share: here each
      // half's runs share more than the two halves do, equal keys lie in several runs, and some
      // texts are the shared bytes alone.
      {"texts sharing more bytes within each run than across runs", {key(SO::Asc)}, {},
       [](std::mt19937_64& r, int64_t i) {
         const uint64_t n = r() % 41;
         const char* half = i < 2500 ? "zz" : "a";
         return std::vector<Value>{txt(n == 40 ? fmt::format("shared_{}_", half).c_str()
                                                : fmt::format("shared_{}_{}", half, n).c_str())};
       }},
      // Texts of every length to 21 bytes, ties among them, copies with one byte raised or lowered
      // (also above 0x7F) at any place, and copies with a zero byte added, whose prefixes tie.
      {"texts of every length differing in any one byte", {key(SO::Asc)}, {},
       [](std::mt19937_64& r, int64_t) {
         std::string s = std::string("abcdefghijklmnopqrstu").substr(0, r() % 22);
         if (!s.empty() && r() % 2) s[r() % s.size()] = "a\x7f\xe9`"[r() % 4];
         if (r() % 4 == 0) s.push_back('\0');
         return std::vector<Value>{Value::from_text(s)};
       }},
      {"runs without texts beside runs of texts, descending", {key(SO::Desc), key(SO::Asc)}, {},
       [](std::mt19937_64& r, int64_t i) {
         return std::vector<Value>{i < 1500 ? num(int64_t(r() % 30)) : txt(fmt::format("pre{}", r() % 30).c_str()),
                                   num(int64_t(r() % 2))};
       }},
      // Rows already in key order, ties in long runs; in order but for one row of each run of tied
      // prefixes (the key differs past them); and in the reverse order.
      {"in key order already, long ties", {key(SO::Asc)}, {},
       [](std::mt19937_64&, int64_t i) { return std::vector<Value>{txt(fmt::format("group_{:03}", i / 700).c_str())}; }},
      {"in order but for one row of each run of tied prefixes", {key(SO::Asc)}, {},
       [](std::mt19937_64&, int64_t i) {
         return std::vector<Value>{
             txt(fmt::format("g{:02}_padding_{:04}", i / 500, i % 500 == 250 ? 0 : i % 500 + 1).c_str())};
       }},
      {"in the reverse order, runs of tied prefixes", {key(SO::Asc)}, {},
       [](std::mt19937_64&, int64_t i) {
         return std::vector<Value>{txt(fmt::format("g{:02}_padding_{:04}", 9 - i / 500, 499 - i % 500).c_str())};
       }},
      // A GROUP BY key of short columns: runs of one first key are ordered by the later columns,
      // each ranked by its own prefixes when the columns before it hold one value.
      {"one-char text, then a text and an integer", {key(SO::Asc), key(SO::Asc), key(SO::Desc)}, {},
       [](std::mt19937_64& r, int64_t) {
         const char first[] = {"ANR"[r() % 3], 0}, second[] = {"FO"[r() % 2], 0};
         return std::vector<Value>{txt(first), txt(second), num(int64_t(r() % 4))};
       }},
      // Runs of one first key too short to rank (as an index on a real of few values, then an
      // integer, has): the merge sort orders them by the second column's prefixes first.
      {"a real of short runs, then two integers", {key(SO::Asc), key(SO::Asc), key(SO::Asc)}, {},
       [](std::mt19937_64& r, int64_t) {
         return std::vector<Value>{real(double(r() % 250) / 7.0), num(int64_t(r() % 100000)),
                                   num(int64_t(r() % 100000))};
       }},
      {"small integer, then a text under NOCASE", {key(SO::Asc), key(SO::Asc, CollationSeq::NoCase())}, {},
       [](std::mt19937_64& r, int64_t) {
         const char* words[] = {"b", "A", "ab", "a", "B", "Ab", "c"};
         return std::vector<Value>{num(int64_t(r() % 2)), txt(words[r() % 7])};
       }},
      {"one-char text, then a descending column with nulls first",
       {key(SO::Asc), key(SO::Desc, CollationSeq::Binary(), NullsOrder::First)}, {},
       [](std::mt19937_64& r, int64_t) {
         const char first[] = {"xy"[r() % 2], 0};
         const Value second = r() % 5 == 0 ? Value::null() : num(int64_t(r() % 6));
         return std::vector<Value>{txt(first), second};
       }},
      // Numbers of both kinds that are equal (1 and 1.0, 0 and -0.0) and texts of digits.
      {"small integer, then numbers and texts", {key(SO::Desc), key(SO::Asc)}, {},
       [](std::mt19937_64& r, int64_t) {
         const Value seconds[] = {num(1), real(1.0), num(0), real(-0.0), real(0.5), txt("1"), txt("0"), blob({1})};
         return std::vector<Value>{num(int64_t(r() % 3)), seconds[r() % 8]};
       }},
      // First keys whose prefixes tie but whose values differ past the prefix's bytes.
      {"long texts tied in their prefixes, then an integer", {key(SO::Asc), key(SO::Asc)}, {},
       [](std::mt19937_64& r, int64_t) {
         return std::vector<Value>{txt(fmt::format("{}{}", r() % 2 ? "aaaaaaaa" : "bbbbbbbb", r() % 3).c_str()),
                                   num(int64_t(r() % 5))};
       }},
      {"own comparator", {key(SO::Asc), key(SO::Asc)}, {reverse, std::nullopt},
       [](std::mt19937_64& r, int64_t) {
         return std::vector<Value>{txt(fmt::format("{}x", r() % 50).c_str()), num(int64_t(r() % 3))};
       }},
      // A lone integer key under its own comparator: its prefixes all tie, whatever the integers.
      {"integers under their own comparator", {key(SO::Asc)}, {unsigned_lt},
       [](std::mt19937_64& r, int64_t) { return std::vector<Value>{num(int64_t(r() % 200) - 100)}; }},
  };
  for (const auto& c : cases) {
    std::mt19937_64 rng(5);
    std::vector<std::vector<Value>> rows;
    for (int64_t i = 0; i < 5000; ++i) {
      rows.push_back(c.row(rng, i));
      rows.back().push_back(num(i));
    }
    std::vector<size_t> want(rows.size());
    for (size_t i = 0; i < want.size(); ++i) want[i] = i;
    const size_t nkeys = c.infos.size();
    std::stable_sort(want.begin(), want.end(), [&](size_t x, size_t y) {
      std::vector<ValueRef> kx, ky;
      for (size_t k = 0; k < nkeys; ++k) kx.push_back(rows[x][k].as_ref()), ky.push_back(rows[y][k].as_ref());
      return compare_sort_keys(kx, ky, c.infos, c.comparators) < 0;
    });
    for (uint64_t budget : {uint64_t(1) << 24, uint64_t(64) << 10}) {
      auto io = std::make_shared<MemoryIO>();
      Sorter s(c.infos, c.comparators, budget, 4096, io, TempStore::Memory);
      SortRun r = run_sorter(s, *io, rows);
      ASSERT_EQ(r.error, "") << c.name;
      EXPECT_EQ(s.chunk_count() > 1, budget < (uint64_t(1) << 24)) << c.name;
      std::vector<size_t> got;
      for (const std::string& line : r.rows) got.push_back(std::stoul(line.substr(line.rfind("int ") + 4)));
      EXPECT_EQ(got, want) << c.name << " budget " << budget;
    }
  }
}

TEST(SortKey, BuiltInComparators) {
  using K = SortComparatorType::Kind;
  using O = std::strong_ordering;
  struct Case {
    K kind;
    Value a, b;
    O want;
  } cases[] = {
      {K::StringReverse, txt("ba"), txt("ab"), O::less},
      {K::StringReverse, num(5), txt(""), O::equal},
      {K::StringReverse, Value::null(), txt(""), O::less},
      {K::TestUintLt, txt("10"), txt("9"), O::greater},
      {K::TestUintLt, txt("+5"), num(5), O::equal},
      {K::TestUintLt, txt("-5"), num(5), O::greater},  // falls back to the value order: text after number
      {K::TestUintLt, num(-1), num(0), O::less},
      {K::NumericLt, txt("2.50"), real(2.5), O::equal},
      {K::NumericLt, txt("2.50"), txt("10"), O::less},
      {K::NumericLt, txt("-1e3"), num(-999), O::less},
      {K::NumericLt, txt("abc"), num(1), O::greater},
      {K::ArrayLt, txt("[1,2]"), txt("[1,3]"), O::less},
  };
  for (const auto& c : cases) {
    auto cmp = make_sort_comparator(c.kind).value();
    auto r = (*cmp)(c.a.as_ref(), c.b.as_ref());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.want) << int(c.kind) << " " << show(c.a) << " vs " << show(c.b);
  }
  // A comparator's result is adjusted for the direction.
  auto rev = make_sort_comparator(K::StringReverse).value();
  KeyInfo desc = key(SortOrder::Desc);
  EXPECT_EQ(compare_sort_column(txt("ba").as_ref(), txt("ab").as_ref(), desc, &rev), std::strong_ordering::greater);
}

TEST(Sorter, BudgetFromCacheSize) {
  EXPECT_EQ(Sorter::budget_for_cache_size(-2000, 4096), 2'048'000u);
  EXPECT_EQ(Sorter::budget_for_cache_size(-1, 4096), 1024u);
  EXPECT_EQ(Sorter::budget_for_cache_size(10, 4096), 40'960u);
  EXPECT_EQ(Sorter::budget_for_cache_size(100, 65536), 6'553'600u);
  EXPECT_EQ(Sorter::budget_for_cache_size(INT32_MIN, 4096), uint64_t(1) << 41);
  EXPECT_EQ(Sorter::budget_for_cache_size(INT32_MAX, 65536), uint64_t(INT32_MAX) * 65536);
  // A zero cache still leaves a floor of whole pages, so records do not each become a run.
  auto io = std::make_shared<MemoryIO>();
  Sorter s({key(SortOrder::Asc)}, {}, 0, 4096, io, TempStore::Memory);
  EXPECT_EQ(s.memory_budget(), Sorter::kMinBudgetPages * 4096);
}

// Many records under a small budget spill to several runs in a real temporary file; the merge
// gives the same order as a stable in-memory sort, and the file's directory is gone afterwards.
TEST(Sorter, SpillsToRunsAndMergesInOrder) {
  auto io = std::make_shared<UnixIO>();
  std::mt19937 rng(7);
  std::vector<std::pair<int64_t, int64_t>> input;  // (key, insertion number)
  std::vector<std::vector<Value>> rows;
  for (int64_t i = 0; i < 6000; ++i) {
    int64_t k = rng() % 500;
    input.emplace_back(k, i);
    rows.push_back({num(k), txt("padding to make the record longer than a few bytes"), num(i)});
  }
  std::string dir;
  std::vector<std::string> got;
  {
    Sorter s({key(SortOrder::Desc)}, {}, 0, 512, io, TempStore::File);
    for (const auto& r : rows) {
      auto bytes = record_of(r);
      auto ins = IOExt::block(*io, [&] { return s.insert(bytes); });
      ASSERT_TRUE(ins.has_value()) << ins.error().to_string();
    }
    ASSERT_GT(s.chunk_count(), 10u);
    dir = s.temp_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / TempFile::kFileName));
    ASSERT_TRUE(IOExt::block(*io, [&] { return s.sort(); }).has_value());
    while (s.current_record()) {
      auto v = s.current_record()->get_values().value();
      got.push_back(fmt::format("{}", v[0].as_integer()));
      ASSERT_TRUE(IOExt::block(*io, [&] { return s.next(); }).has_value());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  std::stable_sort(input.begin(), input.end(), [](auto& a, auto& b) { return a.first > b.first; });
  ASSERT_EQ(got.size(), input.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], fmt::format("{}", input[i].first)) << i;
}

// What the sorter holds stays within its budget, whatever the records' shape: the records, their
// decoded keys, the vectors that order them and a run being written all count, and the merge holds
// a read buffer per run. Small records with several key columns are where the per-record overhead
// is many times the record bytes.
TEST(Sorter, HeldMemoryStaysWithinTheBudget) {
  auto io = std::make_shared<UnixIO>();
  auto heap = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  constexpr uint64_t kBudget = 512 * 1024;
  struct Case {
    const char* name;
    size_t keys;
    std::function<std::vector<Value>(int64_t)> row;
  } cases[] = {
      {"one integer key", 1, [](int64_t i) { return std::vector<Value>{num((i * 7919) % 100003), num(i)}; }},
      {"three keys", 3,
       [](int64_t i) { return std::vector<Value>{num(i % 7), num((i * 31) % 1009), num((i * 7919) % 100003)}; }},
      {"text key", 1,
       [](int64_t i) { return std::vector<Value>{txt(fmt::format("k{}", (i * 7919) % 100003).c_str()), num(i)}; }},
  };
  for (const auto& c : cases) {
    std::vector<KeyInfo> infos(c.keys, key(SortOrder::Asc));
    std::vector<std::vector<uint8_t>> records;
    for (int64_t i = 0; i < 200000; ++i) records.push_back(record_of(c.row(i)));
    const size_t before = heap();
    size_t peak = 0;
    size_t walked = 0;
    {
      Sorter s(infos, {}, kBudget, 4096, io, TempStore::File);
      for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_TRUE(IOExt::block(*io, [&] { return s.insert(records[i]); }).has_value());
        if (i % 64 == 0) peak = std::max(peak, heap() - std::min(before, heap()));
      }
      ASSERT_GT(s.chunk_count(), 1u) << c.name;
      ASSERT_TRUE(IOExt::block(*io, [&] { return s.sort(); }).has_value());
      while (s.current_record()) {
        if (++walked % 64 == 0) peak = std::max(peak, heap() - std::min(before, heap()));
        ASSERT_TRUE(IOExt::block(*io, [&] { return s.next(); }).has_value());
      }
    }
    EXPECT_EQ(walked, records.size()) << c.name;
    EXPECT_LE(peak, kBudget) << c.name;
  }
}

// Equal keys: insertion order, in memory and across runs.
TEST(Sorter, EqualKeysAcrossRuns) {
  auto io = std::make_shared<MemoryIO>();
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 3; ++i) rows.push_back({num(1), num(i), blob(std::vector<uint8_t>(3000, uint8_t(i)))});
  {
    Sorter s({key(SortOrder::Asc)}, {}, 1 << 20, 512, io, TempStore::Memory);
    auto r = run_sorter(s, *io, rows);
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_EQ(r.rows[0].substr(0, 12), "int 1|int 0|");
    EXPECT_EQ(r.rows[2].substr(0, 12), "int 1|int 2|");
  }
  {
    // Each 3 KB record overflows the 8 KiB floor of a 512-byte page budget only every third
    // insert, so push the budget with bigger rows: one run per record.
    std::vector<std::vector<Value>> big;
    for (int i = 0; i < 3; ++i) big.push_back({num(1), num(i), blob(std::vector<uint8_t>(9000, uint8_t(i)))});
    Sorter s({key(SortOrder::Asc)}, {}, 0, 512, io, TempStore::Memory);
    auto r = run_sorter(s, *io, big);
    EXPECT_EQ(s.chunk_count(), 3u);
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_EQ(r.rows[0].substr(0, 12), "int 1|int 0|");
    EXPECT_EQ(r.rows[2].substr(0, 12), "int 1|int 2|");
  }
  {
    Sorter s({key(SortOrder::Asc)}, {}, 0, 512, io, TempStore::Memory);
    EXPECT_EQ(run_sorter(s, *io, {}).rows.size(), 0u);
    EXPECT_FALSE(s.has_rows());
  }
}

// Kept buffers: which one a request takes, and what is kept at all.
TEST(SortMemory, KeepsBuffersWithinItsBounds) {
  constexpr size_t K = 1024;
  struct Case {
    const char* name;
    std::vector<size_t> given;  // buffers given back, in order
    size_t request;
    size_t taken;  // the size of the kept buffer handed out; 0: a new one
    size_t kept_after;  // bytes still kept after the request
    bool exact = false;
  } cases[] = {
      {"the same size", {64 * K}, 64 * K, 64 * K, 0},
      {"half as much again at most", {64 * K}, 43 * K, 64 * K, 0},
      {"more is not wasted on a small request", {64 * K}, 40 * K, 0, 64 * K},
      {"too small", {64 * K}, 65 * K, 0, 64 * K},
      {"the smallest that holds it", {100 * K, 70 * K, 64 * K, 90 * K}, 64 * K, 64 * K, 260 * K},
      {"the smallest that holds it, past a smaller one", {60 * K, 90 * K, 70 * K}, 64 * K, 70 * K, 150 * K},
      {"exact: only the size asked for", {48 * K, 64 * K}, 48 * K, 48 * K, 64 * K, true},
      {"exact: nothing larger", {64 * K}, 48 * K, 0, 64 * K, true},
      {"the allocator's mapped sizes are never kept", {128 * K, 200 * K}, 128 * K, 0, 0},
      {"no more than the kept bytes", std::vector<size_t>(20, 64 * K), 64 * K, 64 * K, SortMemory::kKeptBytes - 64 * K},
      {"no more than the kept buffers", std::vector<size_t>(40, K), K, K, (SortMemory::kMaxKept - 1) * K},
  };
  for (const auto& c : cases) {
    SortMemory memory;
    for (size_t n : c.given) memory.give({std::unique_ptr<uint8_t[]>(new uint8_t[n]), n});
    const size_t kept = memory.kept_bytes();
    SortMemory::Buffer b = memory.take(c.request, c.exact);
    ASSERT_NE(b.bytes, nullptr) << c.name;
    EXPECT_GE(b.size, c.request) << c.name;
    // A kept buffer leaves the kept bytes; a new one is exactly the size asked for.
    const bool reused = memory.kept_bytes() != kept;
    if (reused) {
      EXPECT_EQ(kept - memory.kept_bytes(), b.size) << c.name;
    } else {
      EXPECT_EQ(b.size, c.request) << c.name;
    }
    EXPECT_EQ(reused ? b.size : 0, c.taken) << c.name;
    EXPECT_EQ(memory.kept_bytes(), c.kept_after) << c.name;
  }
}

// Sorters that take their memory from one SortMemory, two of them at once and one after another,
// sort exactly as sorters on the heap do, in memory and through runs, whatever bytes the kept
// buffers hold when they are taken again.
TEST(Sorter, KeptMemorySortsAsTheHeapDoes) {
  auto io = std::make_shared<MemoryIO>();
  std::mt19937 rng(5);
  auto rows_of = [&](size_t n) {
    std::vector<std::vector<Value>> rows;
    for (size_t i = 0; i < n; ++i)
      rows.push_back({num(int64_t(rng() % 500)), txt(fmt::format("t{}", rng() % 97).c_str()), num(int64_t(i))});
    return rows;
  };
  const std::vector<KeyInfo> infos = {key(SortOrder::Asc), key(SortOrder::Desc)};
  struct Case {
    const char* name;
    size_t rows;
    uint64_t budget;  // 0: the floor, so that the sort spills into runs
  } cases[] = {
      {"a few rows", 40, 1 << 24},
      {"two sorted halves in memory", 6000, 1 << 24},
      {"runs", 6000, 0},
      {"again in memory", 3000, 1 << 24},
  };
  auto memory = std::make_shared<SortMemory>();
  for (const auto& c : cases) {
    const auto a_rows = rows_of(c.rows), b_rows = rows_of(c.rows / 2 + 1);
    Sorter heap_a(infos, {}, c.budget, 512, io, TempStore::Memory);
    Sorter heap_b(infos, {}, c.budget, 512, io, TempStore::Memory);
    const SortRun want_a = run_sorter(heap_a, *io, a_rows), want_b = run_sorter(heap_b, *io, b_rows);
    ASSERT_EQ(want_a.error, "") << c.name;
    ASSERT_EQ(want_a.rows.size(), a_rows.size()) << c.name;
    // Every kept buffer is scribbled over before the sorters take them.
    // (A request takes a kept buffer of up to half as much again: requests from the largest kept
    // size down by thirds take every one.)
    std::vector<SortMemory::Buffer> kept;
    for (size_t n = SortMemory::kLargestKept; n != 0 && memory->kept_bytes() != 0; n = n * 2 / 3) {
      for (size_t held = memory->kept_bytes(); held != 0; held = memory->kept_bytes()) {
        kept.push_back(memory->take(n));
        if (memory->kept_bytes() == held) break;  // a new buffer: none kept fits this request
      }
    }
    EXPECT_EQ(memory->kept_bytes(), 0u) << c.name;
    for (auto& b : kept) {
      std::memset(b.bytes.get(), 0xA5, b.size);
      memory->give(std::move(b));
    }
    // Two sorters at once, their inserts interleaved, so that they hold kept buffers side by side.
    Sorter a(infos, {}, c.budget, 512, io, TempStore::Memory, memory);
    Sorter b(infos, {}, c.budget, 512, io, TempStore::Memory, memory);
    for (size_t i = 0; i < a_rows.size(); ++i) {
      ASSERT_TRUE(IOExt::block(*io, [&] { return a.insert(record_of(a_rows[i])); }).has_value()) << c.name;
      if (i < b_rows.size()) {
        std::vector<ValueRef> refs;
        for (const Value& v : b_rows[i]) refs.push_back(v.as_ref());
        ASSERT_TRUE(IOExt::block(*io, [&] { return b.insert_values(refs); }).has_value()) << c.name;
      }
    }
    if (c.budget == 0) {
      EXPECT_GT(a.chunk_count(), 1u) << c.name;
    }
    const SortRun got_a = run_sorter(a, *io, {}), got_b = run_sorter(b, *io, {});
    EXPECT_EQ(got_a.error, "") << c.name;
    EXPECT_EQ(got_a.rows, want_a.rows) << c.name;
    EXPECT_EQ(got_b.rows, want_b.rows) << c.name;
    EXPECT_LE(memory->kept_bytes(), SortMemory::kKeptBytes) << c.name;
  }
  // What the sorters gave back is kept for the next ones.
  EXPECT_GT(memory->kept_bytes(), 0u);
}

// A record in a run whose header was damaged after it was written fails the merge with Corrupt;
// it is never merged as a record equal to everything.
TEST(Sorter, DamagedRunRecordIsCorrupt) {
  auto io = std::make_shared<MemoryIO>();
  Sorter s({key(SortOrder::Asc)}, {}, 0, 512, io, TempStore::Memory);
  for (int i = 0; i < 3; ++i) {
    auto bytes = record_of({num(i), blob(std::vector<uint8_t>(9000, 7))});
    ASSERT_TRUE(IOExt::block(*io, [&] { return s.insert(bytes); }).has_value());
  }
  ASSERT_EQ(s.chunk_count(), 2u);
  // The first run's only record: a 2-byte length varint, then the header-size byte, made 1 (a
  // header without serial types: its key column is missing).
  size_t varint = 2;
  auto damage = std::make_shared<Buffer>(std::vector<uint8_t>{0x01});
  ASSERT_TRUE(io->wait_for_completion((*s.temp_file())->pwrite(varint, damage, Completion::new_write(nullptr)).value())
                  .has_value());
  auto sorted = IOExt::block(*io, [&] { return s.sort(); });
  ASSERT_FALSE(sorted.has_value());
  EXPECT_EQ(sorted.error().to_string(), "Corrupt database: Not enough columns in record");
}

// The key is read from the inserted record's bytes: a damaged record is refused whole with the
// reader's Corrupt error and leaves the sorter as it was; records whose header size or serial types
// take two-byte varints (long texts and blobs, many columns) sort by their keys.
TEST(Sorter, InsertReadsTheKeyFromTheRecordBytes) {
  const std::vector<uint8_t> long_text = record_of({txt(std::string(200, 'm').c_str()), num(5)});
  std::vector<Value> wide;
  for (int i = 0; i < 80; ++i) wide.push_back(i == 0 ? real(-2.5) : txt(std::string(70, char('a' + i % 26)).c_str()));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;  // "" when the record is taken
  } cases[] = {
      {"empty", {}, "Corrupt database: Invalid varint"},
      {"header size varint cut", {0x81}, "Corrupt database: Invalid varint"},
      {"header larger than the record", {0x05, 0x01}, "Corrupt database: Payload too small for indicated header size"},
      {"header size smaller than its varint", {0x00}, "Corrupt database: Payload too small for indicated header size"},
      {"no key column", {0x01}, "Corrupt database: Not enough columns in record"},
      {"one column of two", {0x02, 0x01, 0x05}, "Corrupt database: Not enough columns in record"},
      {"reserved serial type", {0x03, 0x0a, 0x01, 0x05}, "Corrupt database: Invalid serial type for integer"},
      {"serial type varint cut", {0x02, 0x81}, "Corrupt database: Invalid varint"},
      {"integer body short", {0x03, 0x04, 0x01, 0x00, 0x00}, "Corrupt database: Invalid 4-byte int"},
      {"real body short", {0x03, 0x07, 0x01, 0x00}, "Corrupt database: Invalid 8-byte float"},
      {"text body short", {0x03, 0x13, 0x01, 'a', 'b'},
       "Corrupt database: Invalid String value, length 2 < expected length 3"},
      {"long text", long_text, ""},
      {"eighty columns", record_of(wide), ""},
  };
  for (const Case& c : cases) {
    auto io = std::make_shared<MemoryIO>();
    Sorter s({key(SortOrder::Asc), key(SortOrder::Desc)}, {}, uint64_t(1) << 20, 512, io, TempStore::Memory);
    const auto before = record_of({num(1), num(2)});
    const auto after = record_of({real(1.5), txt("z")});
    ASSERT_TRUE(IOExt::block(*io, [&] { return s.insert(before); }).has_value());
    auto ins = IOExt::block(*io, [&] { return s.insert(c.bytes); });
    EXPECT_EQ(ins ? std::string() : ins.error().to_string(), c.error) << c.name;
    ASSERT_TRUE(IOExt::block(*io, [&] { return s.insert(after); }).has_value());
    ASSERT_TRUE(IOExt::block(*io, [&] { return s.sort(); }).has_value());
    std::vector<std::string> firsts;
    while (s.current_record()) {
      firsts.push_back(show(s.current_record()->get_values().value()[0]));
      ASSERT_TRUE(IOExt::block(*io, [&] { return s.next(); }).has_value());
    }
    std::vector<std::string> want = {show(num(1)), show(real(1.5))};
    if (std::string(c.name) == "long text") want.push_back(show(txt(std::string(200, 'm').c_str())));
    if (std::string(c.name) == "eighty columns") want.insert(want.begin(), show(real(-2.5)));
    EXPECT_EQ(firsts, want) << c.name;
  }
  // The second key column read after a two-byte serial type (and after a two-byte header size)
  // decides among records with equal first columns; descending.
  const std::string t200(200, 'm'), t70(70, 'q');
  for (const std::string& first : {t200, t70}) {
    auto io = std::make_shared<MemoryIO>();
    Sorter s({key(SortOrder::Asc), key(SortOrder::Desc)}, {}, uint64_t(1) << 20, 512, io, TempStore::Memory);
    for (int64_t k : {1, -1, 0}) {
      std::vector<Value> row = {txt(first.c_str()), num(k)};
      for (int i = 0; i < 70; ++i) row.push_back(txt(t70.c_str()));
      const auto bytes = record_of(row);
      ASSERT_TRUE(IOExt::block(*io, [&] { return s.insert(bytes); }).has_value());
    }
    ASSERT_TRUE(IOExt::block(*io, [&] { return s.sort(); }).has_value());
    std::vector<std::string> seconds;
    while (s.current_record()) {
      seconds.push_back(show(s.current_record()->get_values().value()[1]));
      ASSERT_TRUE(IOExt::block(*io, [&] { return s.next(); }).has_value());
    }
    EXPECT_EQ(seconds, (std::vector<std::string>{show(num(1)), show(num(0)), show(num(-1))})) << first.size();
  }
}

// A row inserted as its values is the record the writer makes of them, and its key is the one
// read from that record's bytes: a JSON text reads as a plain text, and a key column after
// integers of each width, 0 and 1 (no body), reals and long texts (two-byte serial types) starts
// where the record puts it. Rows with fewer values than key columns fail as their bytes do.
TEST(Sorter, InsertValuesIsTheInsertOfTheRecordsBytes) {
  const std::string t200(200, 'm');
  const Value json = Value::from_text("[1]", TextSubtype::Json);
  const std::vector<Value> firsts = {Value::null(), num(0),        num(1),      num(-128),   num(32767),
                                     num(-8388608), num(INT32_MAX), num(int64_t(1) << 40), num(INT64_MIN), real(-0.0),
                                     real(2.5),     txt(""),     txt("b"),    txt(t200.c_str()),
                                     json,          blob({}),      blob({9, 9})};
  std::vector<std::vector<Value>> rows;
  for (const Value& a : firsts)
    for (const char* b : {"b", "a", "ab", ""}) rows.push_back({a, txt(b), num(int64_t(rows.size()))});
  // The same values as texts, so that a wrong start of the second column shows in the order.
  for (const Value& a : firsts) rows.push_back({txt("a"), a, num(int64_t(rows.size()))});
  for (const auto& infos : {std::vector<KeyInfo>{key(SortOrder::Asc), key(SortOrder::Desc)},
                            std::vector<KeyInfo>{key(SortOrder::Desc), key(SortOrder::Asc)}}) {
    std::vector<std::vector<uint8_t>> got[2];
    for (int from_values = 0; from_values < 2; ++from_values) {
      auto io = std::make_shared<MemoryIO>();
      Sorter s(infos, {}, uint64_t(1) << 20, 512, io, TempStore::Memory);
      for (const auto& row : rows) {
        std::vector<ValueRef> refs;
        for (const Value& v : row) refs.push_back(v.as_ref());
        const auto bytes = record_of(row);
        ASSERT_TRUE(IOExt::block(*io, [&] { return from_values ? s.insert_values(refs) : s.insert(bytes); }).has_value());
      }
      ASSERT_TRUE(IOExt::block(*io, [&] { return s.sort(); }).has_value());
      while (s.current()) {
        got[from_values].emplace_back(s.current()->begin(), s.current()->end());
        ASSERT_TRUE(IOExt::block(*io, [&] { return s.next(); }).has_value());
      }
    }
    ASSERT_EQ(got[0].size(), rows.size());
    EXPECT_EQ(got[1], got[0]) << infos[0].debug_string();
  }
  // Fewer values than key columns: the error of the same record's bytes.
  for (const std::vector<Value>& row : {std::vector<Value>{}, std::vector<Value>{num(1)}}) {
    std::string errors[2];
    for (int from_values = 0; from_values < 2; ++from_values) {
      auto io = std::make_shared<MemoryIO>();
      Sorter s({key(SortOrder::Asc), key(SortOrder::Asc)}, {}, uint64_t(1) << 20, 512, io, TempStore::Memory);
      std::vector<ValueRef> refs;
      for (const Value& v : row) refs.push_back(v.as_ref());
      const auto bytes = record_of(row);
      auto ins = IOExt::block(*io, [&] { return from_values ? s.insert_values(refs) : s.insert(bytes); });
      errors[from_values] = ins ? std::string() : ins.error().to_string();
      EXPECT_FALSE(s.has_rows());
    }
    EXPECT_EQ(errors[0], "Corrupt database: Not enough columns in record");
    EXPECT_EQ(errors[1], errors[0]);
  }
}

// Every operation held pending until the back end is stepped: inserts, the sort and every step of
// the merge resume where they stopped and give the same order. A short or failed write and a
// failed read are the statement's errors, never a wait that does not end.
TEST(Sorter, ResumesPendingIOAndReportsIOFailures) {
  auto make_rows = [] {
    std::vector<std::vector<uint8_t>> rows;
    for (int64_t i = 0; i < 300; ++i)
      rows.push_back(record_of({num((i * 7919) % 300), blob(std::vector<uint8_t>(100, uint8_t(i)))}));
    return rows;
  };
  struct Case {
    const char* name;
    std::function<void(FaultIO&)> arm;
    std::string error;  // empty: the run succeeds
  } cases[] = {
      {"pending", [](FaultIO& io) { io.set_pending(true); }, ""},
      {"short write", [](FaultIO& io) { io.short_write_nth(2, 10); }, "sorter write"},
      {"failed write", [](FaultIO& io) { io.fail_nth(FaultIO::Op::Write, 1, CompletionError::IOError{IOErrorKind::Other, "w"}); },
       "sorter write"},
      {"failed read", [](FaultIO& io) { io.fail_nth(FaultIO::Op::Read, 3, CompletionError::IOError{IOErrorKind::Other, "r"}); },
       "I/O error"},
      {"pending failed read",
       [](FaultIO& io) {
         io.set_pending(true);
         io.fail_nth(FaultIO::Op::Read, 5, CompletionError::IOError{IOErrorKind::Other, "r"});
       },
       "I/O error"},
  };
  for (const auto& c : cases) {
    auto io = std::make_shared<FaultIO>(std::make_shared<MemoryIO>());
    c.arm(*io);
    Sorter s({key(SortOrder::Asc)}, {}, 0, 512, io, TempStore::File);
    std::string err;
    std::vector<int64_t> got;
    auto run = [&]() -> Result<void> {
      for (const auto& r : make_rows()) TRY(IOExt::block(*io, [&] { return s.insert(r); }));
      TRY(IOExt::block(*io, [&] { return s.sort(); }));
      while (s.current_record()) {
        got.push_back(s.current_record()->get_values().value()[0].as_integer());
        TRY(IOExt::block(*io, [&] { return s.next(); }));
      }
      return {};
    };
    auto r = run();
    if (!r) err = r.error().to_string();
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.name;
      EXPECT_GT(s.chunk_count(), 3u) << c.name;
      ASSERT_EQ(got.size(), 300u) << c.name;
      for (int64_t i = 0; i < 300; ++i) EXPECT_EQ(got[size_t(i)], i) << c.name;
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
    }
  }
}

std::vector<uint8_t> read_file(File& f) {
  uint64_t size = f.size().value();
  auto buf = std::make_shared<Buffer>(std::vector<uint8_t>(size));
  auto c = f.pread(0, Completion::new_read(buf, nullptr));
  EXPECT_TRUE(c.has_value());
  return std::vector<uint8_t>(buf->as_slice().begin(), buf->as_slice().end());
}

// Runs of records of 10, 200 and 127 bytes: (1 + 10) + (2 + 200) + (1 + 127) = 341 bytes, the next
// run right after it, nothing else in the file; and they read back record by record.
TEST(SortedRun, FileBytesAndReadBack) {
  auto io = std::make_shared<MemoryIO>();
  auto file = io->open_file("runs", OpenFlags::Create, false).value();
  std::vector<uint8_t> r10(10, 0xA1), r200(200, 0xB2), r127(127, 0xC3), r5(5, 0xD4);
  std::vector<std::span<const uint8_t>> first = {r10, r200, r127}, second = {r5};
  SortedChunk a(file, 0, 64);
  ASSERT_TRUE(a.write(first).has_value());
  EXPECT_EQ(a.chunk_size(), 341u);
  EXPECT_EQ(a.io_state(), SortedChunkIOState::WriteComplete);
  SortedChunk b(file, 341, 64);
  ASSERT_TRUE(b.write(second).has_value());

  std::vector<uint8_t> want = {0x0A};
  want.insert(want.end(), r10.begin(), r10.end());
  want.insert(want.end(), {0x81, 0x48});
  want.insert(want.end(), r200.begin(), r200.end());
  want.push_back(0x7F);
  want.insert(want.end(), r127.begin(), r127.end());
  want.push_back(0x05);
  want.insert(want.end(), r5.begin(), r5.end());
  EXPECT_EQ(read_file(*file), want);
  EXPECT_EQ(encode_sorted_run(first).size(), 341u);

  // The 64-byte buffer is smaller than the 200-byte record here only to force entries split
  // across reads; the sorter never makes one that small.
  SortedChunk back(file, 0, 212);
  back.write(first).value();
  std::vector<size_t> lens;
  for (;;) {
    auto r = IOExt::block(*io, [&] { return back.next_record(); });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    if (!*r) break;
    lens.push_back((*r)->size());
  }
  EXPECT_EQ(lens, (std::vector<size_t>{10, 200, 127}));
  EXPECT_EQ(back.io_state(), SortedChunkIOState::ReadEOF);

  // Varint lengths of large records.
  std::vector<uint8_t> big16k(16384), big2m(2097152);
  EXPECT_EQ(encode_sorted_run(std::vector<std::span<const uint8_t>>{big16k}).size(), 3u + 16384);
  EXPECT_EQ(encode_sorted_run(std::vector<std::span<const uint8_t>>{big2m}).size(), 4u + 2097152);
}

// Reads the run back to its end and checks it hands out `records`, byte for byte and in order.
void expect_reads_back(IO& io, SortedChunk& c, const std::vector<std::vector<uint8_t>>& records,
                       const std::string& label) {
  size_t i = 0;
  for (;; ++i) {
    auto r = IOExt::block(io, [&] { return c.next_record(); });
    ASSERT_TRUE(r.has_value()) << r.error().to_string() << ", " << label;
    if (!*r) break;
    ASSERT_LT(i, records.size()) << label;
    ASSERT_TRUE(std::equal((*r)->begin(), (*r)->end(), records[i].begin(), records[i].end()))
        << "record " << i << ", " << label;
  }
  EXPECT_EQ(i, records.size()) << label;
}

// A run's buffers are not cleared before use: the bytes written and read back are the records'
// alone, whether a buffer comes from the thread's cache of page-sized blocks (left dirty here) or
// from the heap where a dirty block of the same size was just freed.
TEST(SortedRun, BuffersHoldOnlyTheRunsBytes) {
  auto dirty_cache = [] {
    TempBufferCache* cache = TempBufferCache::current();
    ASSERT_NE(cache, nullptr);
    for (int i = 0; i < 4; ++i) {
      HeapBlock b{std::make_unique<uint8_t[]>(cache->page_size()), cache->page_size()};
      std::memset(b.data.get(), 0xEE, b.len);
      cache->return_buffer(std::move(b), cache->page_size());
    }
  };
  const size_t page = TempBufferCache::current()->page_size();
  // Runs of 341 bytes, of exactly a cached block (one record and its two-byte length), and of
  // 70,000 bytes.
  for (const size_t whole : {size_t{0}, page - 2, size_t{69000}}) {
    std::vector<std::vector<uint8_t>> records;
    if (whole == 0) records = {std::vector<uint8_t>(10, 0xA1), std::vector<uint8_t>(200, 0xB2),
                               std::vector<uint8_t>(127, 0xC3)};
    else records = {std::vector<uint8_t>(whole, 0x5A)};
    if (whole > page) records.push_back(std::vector<uint8_t>(997, 0x3C));
    std::vector<std::span<const uint8_t>> spans(records.begin(), records.end());
    const std::vector<uint8_t> want = encode_sorted_run(spans);
    { std::vector<uint8_t> junk(want.size(), 0xEE); }
    dirty_cache();
    auto io = std::make_shared<MemoryIO>();
    auto file = io->open_file("runs", OpenFlags::Create, false).value();
    SortedChunk c(file, 0, std::max(page, want.size()));
    ASSERT_TRUE(c.write(spans).has_value());
    EXPECT_EQ(read_file(*file), want) << want.size();
    { std::vector<uint8_t> junk(want.size(), 0xEE); }
    dirty_cache();
    expect_reads_back(*io, c, records, "run of " + std::to_string(want.size()) + " bytes");
  }
}

// A run file cut short: the records before the cut come back, then Corrupt, never a silent end.
TEST(SortedRun, TruncatedRunIsCorrupt) {
  auto io = std::make_shared<MemoryIO>();
  auto file = io->open_file("runs", OpenFlags::Create, false).value();
  std::vector<uint8_t> r1(30, 1), r2(30, 2), r3(30, 3);
  for (uint64_t cut : {93 - 10, 62, 93 - 31}) {  // inside the last record, at an entry boundary, on its varint
    SortedChunk c(file, 0, 40);
    std::vector<std::span<const uint8_t>> recs = {r1, r2, r3};
    ASSERT_TRUE(c.write(recs).has_value());
    ASSERT_TRUE(io->wait_for_completion(file->truncate(cut, Completion::new_trunc(nullptr)).value()).has_value());
    size_t got = 0;
    std::string err;
    for (;;) {
      auto r = IOExt::block(*io, [&] { return c.next_record(); });
      if (!r) {
        err = r.error().to_string();
        break;
      }
      if (!*r) break;
      ++got;
    }
    EXPECT_EQ(got, cut / 31) << cut;
    EXPECT_EQ(err, "Corrupt database: Incomplete record") << cut;
  }
}

// Records come back byte for byte whatever their lengths and wherever the read buffer ends: read
// in place from the buffer, copied out only when the buffer moves its unread bytes for the next
// read, with reads landing at once or later.
TEST(SortedRun, RecordsComeBackWholeWhereverTheBufferEnds) {
  std::vector<std::vector<uint8_t>> records;
  for (size_t i = 0; i < 300; ++i) {
    std::vector<uint8_t> r((i * 37) % 150 + 1);
    for (size_t j = 0; j < r.size(); ++j) r[j] = uint8_t(i * 131 + j * 7);
    records.push_back(std::move(r));
  }
  std::vector<std::span<const uint8_t>> spans(records.begin(), records.end());
  for (size_t buffer : {159u, 200u, 257u, 4096u, 100000u})
    for (bool pending : {false, true}) {
      auto io = std::make_shared<FaultIO>(std::make_shared<MemoryIO>());
      io->set_pending(pending);
      auto file = io->open_file("runs", OpenFlags::Create, false).value();
      SortedChunk c(file, 0, buffer);
      auto w = c.write(spans);
      ASSERT_TRUE(w.has_value());
      ASSERT_TRUE(io->wait_for_completion(*w).has_value());
      expect_reads_back(*io, c, records, "buffer " + std::to_string(buffer) + (pending ? ", pending" : ""));
    }
}

// A merge of many runs hands out every record whole: the record the walk stands on lies in its
// run's buffer until the walk moves on, while the other runs read on; records of many lengths so
// that they end anywhere in the read buffers, reads landing at once or later.
TEST(Sorter, MergedRecordsKeepEveryByte) {
  std::mt19937 rng(11);
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> input;  // (key, record)
  for (int64_t i = 0; i < 3000; ++i) {
    const int64_t k = rng() % 700;
    std::vector<uint8_t> pad(rng() % 300);
    for (size_t j = 0; j < pad.size(); ++j) pad[j] = uint8_t(i + j);
    input.emplace_back(k, record_of({num(k), blob(pad), num(i)}));
  }
  for (bool pending : {false, true}) {
    auto io = std::make_shared<FaultIO>(std::make_shared<MemoryIO>());
    io->set_pending(pending);
    Sorter s({key(SortOrder::Asc)}, {}, 0, 512, io, TempStore::File);
    for (const auto& [k, r] : input) ASSERT_TRUE(IOExt::block(*io, [&] { return s.insert(r); }).has_value());
    ASSERT_GT(s.chunk_count(), 20u);
    ASSERT_TRUE(IOExt::block(*io, [&] { return s.sort(); }).has_value());
    auto want = input;
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t i = 0;
    for (; s.current(); ++i) {
      ASSERT_LT(i, want.size());
      const auto& cur = *s.current();
      const auto& orig = want[i].second;
      ASSERT_TRUE(std::equal(cur.begin(), cur.end(), orig.begin(), orig.end())) << "row " << i << (pending ? ", pending" : "");
      ASSERT_TRUE(IOExt::block(*io, [&] { return s.next(); }).has_value());
    }
    EXPECT_EQ(i, want.size());
  }
}

// Runs of a few repeated keys (a GROUP BY key's rows): when a run's next record holds the key it
// gave last, the merge keeps that run first without playing it up the tree. Keys that tie in their
// prefixes but differ in a later byte or column, keys equal under their order but not in their
// bytes, and records that straddle the small read buffers (whose bytes move) must still come out
// as a stable sort under the key order gives them.
TEST(Sorter, RepeatedKeysAcrossRunsMergeAsAStableSort) {
  using SO = SortOrder;
  // A code shared by every key up to its last byte, so that the prefixes of the texts tie.
  auto code = [](int64_t i) { return txt(fmt::format("category-{:03}", i).c_str()); };
  struct Case {
    const char* name;
    std::vector<KeyInfo> keys;
    std::function<std::vector<Value>(int64_t)> key_of;  // the key columns of row i
  } cases[] = {
      {"two texts tied in their prefixes", {key(SO::Asc), key(SO::Asc)},
       [&](int64_t i) { return std::vector<Value>{code(i / 50 % 3), code(i / 7 % 4)}; }},
      {"text then integer, descending", {key(SO::Desc), key(SO::Desc)},
       [&](int64_t i) { return std::vector<Value>{code(i / 40 % 5), num(i / 9 % 3)}; }},
      {"integer then real", {key(SO::Asc), key(SO::Asc)},
       [&](int64_t i) { return std::vector<Value>{num(i / 60 % 4), real(0.5 * double(i / 11 % 3))}; }},
      {"one long text differing in its last byte", {key(SO::Asc)},
       [&](int64_t i) { return std::vector<Value>{code(i / 13 % 6)}; }},
      {"equal under NOCASE, not in their bytes", {key(SO::Asc, CollationSeq::NoCase()), key(SO::Asc)},
       [&](int64_t i) {
         return std::vector<Value>{txt(i / 5 % 2 ? "Group-Name" : "group-name"), num(i / 17 % 3)};
       }},
      {"integers equal to reals", {key(SO::Asc), key(SO::Asc)},
       [&](int64_t i) {
         return std::vector<Value>{i / 3 % 2 ? num(i / 80 % 3) : real(double(i / 80 % 3)), num(i / 30 % 2)};
       }},
      {"NULLs among the keys", {key(SO::Asc), key(SO::Asc, CollationSeq::Binary(), NullsOrder::Last)},
       [&](int64_t i) { return std::vector<Value>{num(i / 45 % 2), i / 6 % 3 == 0 ? Value() : code(i / 6 % 2)}; }},
  };
  for (const auto& c : cases) for (bool fixed : {false, true}) {
    std::vector<std::vector<Value>> rows;
    for (int64_t i = 0; i < 1500; ++i) {
      std::vector<Value> row = c.key_of(i);
      // Padding of varying length moves where records end in the read buffers; records of one
      // length (where the keys have one) put a later record exactly where an earlier one lay
      // when the buffer's bytes move.
      row.push_back(blob(std::vector<uint8_t>(fixed ? 20 : size_t(i * 37 % 90), uint8_t(i))));
      row.push_back(num(1000 + i));
      rows.push_back(std::move(row));
    }
    std::vector<std::string> want;
    {
      std::vector<size_t> order(rows.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      const size_t n = c.keys.size();
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        std::vector<ValueRef> x, y;
        for (size_t k = 0; k < n; ++k) x.push_back(rows[a][k].as_ref()), y.push_back(rows[b][k].as_ref());
        return compare_sort_keys(x, y, c.keys, SortComparators(n)) < 0;
      });
      for (size_t i : order) want.push_back(fmt::format("int {}", rows[i].back().as_ref().as_integer()));
    }
    for (bool pending : {false, true}) {
      auto io = std::make_shared<FaultIO>(std::make_shared<MemoryIO>());
      io->set_pending(pending);
      Sorter s(c.keys, SortComparators(c.keys.size()), 0, 512, io, TempStore::File);
      const SortRun r = run_sorter(s, *io, rows);
      ASSERT_EQ(r.error, "") << c.name;
      ASSERT_GT(s.chunk_count(), 10u) << c.name;
      ASSERT_EQ(r.rows.size(), want.size()) << c.name;
      for (size_t i = 0; i < want.size(); ++i) {
        const size_t bar = r.rows[i].rfind('|');
        ASSERT_EQ(r.rows[i].substr(bar + 1), want[i])
            << c.name << ", row " << i << (fixed ? ", records of one length" : "") << (pending ? ", pending" : "");
      }
    }
  }
}

// ---- The instructions -------------------------------------------------------------------------------

struct SorterProgram {
  ProgramBuilder b;
  CursorID sorter = 0, pseudo = 0;
  uint32_t rec = 0, data = 0, cols = 0;
};

// SorterOpen; SorterInsert of each row; SorterSort; loop: SorterData, Column 0..n, ResultRow.
Program sort_program(const std::vector<std::vector<Value>>& rows, std::vector<SorterKey> keys,
                     std::shared_ptr<ConnectionCounters> conn = new_connection()) {
  ProgramBuilder b;
  b.prologue();
  size_t ncols = rows.empty() ? 1 : rows[0].size();
  CursorID sorter = b.alloc_cursor_id(CursorType::Sorter());
  CursorID pseudo = b.alloc_cursor_id(CursorType::Pseudo(ncols));
  uint32_t vals = b.alloc_registers(uint32_t(ncols)), rec = b.alloc_register(), data = b.alloc_register(),
           out = b.alloc_registers(uint32_t(ncols));
  b.emit_insn(insn::SorterOpen{.cursor_id = sorter, .columns = uint32_t(ncols), .order_collations_nulls = keys,
                               .comparators = {}});
  b.emit_insn(insn::OpenPseudo{.cursor_id = pseudo, .content_reg = data, .num_fields = uint32_t(ncols)});
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      const Value& v = row[i];
      if (v.is_null()) b.emit_insn(insn::Null{.dest = vals + uint32_t(i), .dest_end = std::nullopt});
      else if (v.as_ref().is_integer()) b.emit_insn(insn::Integer{.value = v.as_ref().as_integer(), .dest = vals + uint32_t(i)});
      else b.emit_insn(insn::String8{.value = std::string(v.as_ref().as_text()), .dest = vals + uint32_t(i)});
    }
    b.emit_insn(insn::MakeRecord{.start_reg = uint16_t(vals), .count = uint16_t(ncols), .dest_reg = uint16_t(rec)});
    b.emit_insn(insn::SorterInsert{.cursor_id = sorter, .record_reg = rec});
  }
  BranchOffset empty = b.allocate_label(), loop = b.allocate_label();
  b.emit_insn(insn::SorterSort{.cursor_id = sorter, .pc_if_empty = empty});
  b.preassign_label_to_next_insn(loop);
  b.emit_insn(insn::SorterData{.cursor_id = sorter, .dest_reg = data, .pseudo_cursor = pseudo});
  for (size_t i = 0; i < ncols; ++i) b.emit_column(pseudo, uint32_t(i), out + uint32_t(i), std::nullopt);
  b.emit_insn(insn::ResultRow{.start_reg = out, .count = uint32_t(ncols)});
  b.emit_insn(insn::SorterNext{.cursor_id = sorter, .pc_if_next = loop});
  b.preassign_label_to_next_insn(empty);
  b.epilogue();
  return b.build_program(std::move(conn), false, "");
}

TEST(SorterInsn, SortsRowsThroughPseudoCursor) {
  using SO = SortOrder;
  std::vector<std::vector<Value>> rows = {{num(2), txt("b")}, {num(1), txt("z")}, {num(2), txt("a")}, {Value::null(), txt("n")}};
  RunResult r = run_program(sort_program(rows, {SorterKey{SO::Desc, std::nullopt, NullsOrder::First},
                                                SorterKey{SO::Asc, std::nullopt, std::nullopt}}));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.rows, (Rows{{"NULL", "text 'n'"}, {"int 2", "text 'a'"}, {"int 2", "text 'b'"}, {"int 1", "text 'z'"}}));

  // Nothing inserted: SorterSort jumps past the loop.
  RunResult empty = run_program(sort_program({}, {SorterKey{}}));
  EXPECT_EQ(empty.error, "");
  EXPECT_TRUE(empty.rows.empty());

  // A cache of -1 KiB with many rows still sorts (the run spills to memory runs).
  auto conn = new_connection();
  conn->cache_size = -1;
  conn->temp_store = 2;
  std::vector<std::vector<Value>> many;
  for (int i = 0; i < 400; ++i) many.push_back({num((i * 37) % 400), txt("row padding text that fills the page")});
  RunResult spilled = run_program(sort_program(many, {SorterKey{}}, conn));
  ASSERT_EQ(spilled.error, "");
  ASSERT_EQ(spilled.rows.size(), 400u);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(spilled.rows[i][0], fmt::format("int {}", i));
}

TEST(SorterInsn, CompareAndResetErrors) {
  // SorterCompare: NOCASE key equal, NULL never equal.
  struct Case {
    Value sorted, mine;
    bool equal;
  } cases[] = {{txt("ABC"), txt("abc"), true}, {txt("ABC"), txt("abd"), false}, {Value::null(), Value::null(), false}};
  for (const auto& c : cases) {
    ProgramBuilder b;
    b.prologue();
    CursorID s = b.alloc_cursor_id(CursorType::Sorter());
    uint32_t v = b.alloc_register(), rec = b.alloc_register(), mine = b.alloc_register(), res = b.alloc_register();
    b.emit_insn(insn::SorterOpen{.cursor_id = s, .columns = 1,
                                 .order_collations_nulls = {SorterKey{SortOrder::Asc, CollationSeq::NoCase(), std::nullopt}},
                                 .comparators = {}});
    auto load = [&](const Value& x, uint32_t dst) {
      if (x.is_null()) b.emit_insn(insn::Null{.dest = v, .dest_end = std::nullopt});
      else b.emit_insn(insn::String8{.value = std::string(x.as_ref().as_text()), .dest = v});
      b.emit_insn(insn::MakeRecord{.start_reg = uint16_t(v), .count = 1, .dest_reg = uint16_t(dst)});
    };
    load(c.sorted, rec);
    b.emit_insn(insn::SorterInsert{.cursor_id = s, .record_reg = rec});
    BranchOffset end = b.allocate_label(), ne = b.allocate_label();
    b.emit_insn(insn::SorterSort{.cursor_id = s, .pc_if_empty = end});
    load(c.mine, mine);
    b.emit_insn(insn::Integer{.value = 1, .dest = res});
    b.emit_insn(insn::SorterCompare{.cursor_id = s, .pc_when_nonequal = ne, .sorted_record_reg = mine, .num_regs = 1});
    b.emit_insn(insn::ResultRow{.start_reg = res, .count = 1});
    b.preassign_label_to_next_insn(ne);
    b.preassign_label_to_next_insn(end);
    b.epilogue();
    RunResult r = run_program(b.build_program(new_connection(), false, ""));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.rows.size(), c.equal ? 1u : 0u) << show(c.sorted) << " " << show(c.mine);
  }
  {
    ProgramBuilder b;
    b.prologue();
    CursorID s = b.alloc_cursor_id(CursorType::Sorter());
    b.emit_insn(insn::SorterOpen{.cursor_id = s, .columns = 1, .order_collations_nulls = {SorterKey{}}, .comparators = {}});
    b.emit_insn(insn::ResetSorter{.cursor_id = s});
    b.epilogue();
    EXPECT_EQ(run_program(b.build_program(new_connection(), false, "")).error,
              "Internal error: ResetSorter is not supported for sorter cursors");
  }
  {
    ProgramBuilder b;
    b.prologue();
    CursorID s = b.alloc_cursor_id(CursorType::Sorter());
    b.emit_insn(insn::SorterOpen{.cursor_id = s, .columns = 1,
                                 .order_collations_nulls = {SorterKey{SortOrder::Asc, CollationSeq::Custom(3), std::nullopt}},
                                 .comparators = {}});
    b.epilogue();
    EXPECT_EQ(run_program(b.build_program(new_connection(), false, "")).error,
              "Parse error: no such collation sequence: collation_3");
  }
}

}  // namespace
}  // namespace vantu::core
