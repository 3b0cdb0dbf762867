// The DISTINCT hash set: which keys count as duplicates (collations, NULLs, numbers of both
// kinds), and HashDistinct / HashClear run as a program.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "engine/io/fault.hpp"
#include "engine/io/unix.hpp"

#include "engine/vdbe/execute.hpp"
#include "engine/vdbe/hash_table.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {

using testing::new_connection;
using testing::run_program;
using testing::RunResult;

Value txt(const char* s) { return Value::from_text(s); }

// The outcome of a table operation over a back end that completes every I/O at once: never
// pending.
template <class T>
Result<T> now(Result<IOResult<T>> r) {
  if (!r) return std::unexpected(std::move(r).error());
  EXPECT_TRUE(r->is_done());
  if (!r->is_done()) return make_error(NerthError::InternalError("unexpected pending I/O"));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r).take();
}

TEST(HashTable, DistinctKeys) {
  struct Case {
    const char* name;
    CollationSeq coll;
    std::vector<Value> a, b;
    bool duplicate;
  } cases[] = {
      {"same text", CollationSeq::Binary(), {txt("x")}, {txt("x")}, true},
      {"case differs, binary", CollationSeq::Binary(), {txt("Abc")}, {txt("aBC")}, false},
      {"case differs, nocase", CollationSeq::NoCase(), {txt("Abc")}, {txt("aBC")}, true},
      {"trailing spaces, rtrim", CollationSeq::Rtrim(), {txt("a  ")}, {txt("a")}, true},
      {"trailing spaces, binary", CollationSeq::Binary(), {txt("a  ")}, {txt("a")}, false},
      {"NULLs equal", CollationSeq::Binary(), {Value::null(), Value::integer(1)}, {Value::null(), Value::integer(1)}, true},
      {"integer and integral float", CollationSeq::Binary(), {Value::integer(2)}, {Value::from_f64(2.0)}, true},
      {"integral float and integer", CollationSeq::Binary(), {Value::from_f64(-300.0)}, {Value::integer(-300)}, true},
      {"same negative integer", CollationSeq::Binary(), {Value::integer(-129)}, {Value::integer(-129)}, true},
      {"same low byte, other width", CollationSeq::Binary(), {Value::integer(-1)}, {Value::integer(255)}, false},
      {"integer then text", CollationSeq::NoCase(), {Value::integer(7), txt("Ab")}, {Value::integer(7), txt("aB")}, true},
      {"float fraction", CollationSeq::Binary(), {Value::from_f64(2.5)}, {Value::integer(2)}, false},
      {"text vs number", CollationSeq::Binary(), {txt("1")}, {Value::integer(1)}, false},
      {"second column differs", CollationSeq::Binary(), {txt("a"), Value::integer(1)}, {txt("a"), Value::integer(2)}, false},
  };
  for (const auto& c : cases) {
    HashTable t({c.coll, c.coll});
    auto views = [](const std::vector<Value>& vs) {
      std::vector<ValueRef> out;
      for (const auto& v : vs) out.push_back(v.as_ref());
      return out;
    };
    EXPECT_EQ(now(t.insert_distinct(views(c.a))).value(), true) << c.name;
    EXPECT_EQ(now(t.insert_distinct(views(c.b))).value(), !c.duplicate) << c.name;
    EXPECT_EQ(now(t.insert_distinct(views(c.a))).value(), false) << c.name;
  }
}

std::vector<ValueRef> views(const std::vector<Value>& vs) {
  std::vector<ValueRef> out;
  for (const auto& v : vs) out.push_back(v.as_ref());
  return out;
}

// A DISTINCT keeps its keys packed until they outgrow the budget, then as stored rows: the keys
// packed before the change are read back from their packed bytes, so every kind of value (integers
// at each byte width and sign, floats, long texts, blobs, NULL) must come back equal, or a key seen
// before the change would count as new after it.
TEST(HashTable, PackedKeysComeBackEqual) {
  std::vector<std::vector<Value>> keys;
  for (int64_t v : {int64_t(0), int64_t(1), int64_t(-1), int64_t(127), int64_t(128), int64_t(-128), int64_t(-129),
                    int64_t(32767), int64_t(-32769), int64_t(1) << 40, -(int64_t(1) << 40),
                    std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()})
    keys.push_back({Value::integer(v), Value::null()});
  keys.push_back({Value::from_f64(2.5), Value::from_f64(-1e300)});
  keys.push_back({Value::from_text(std::string(300, 'x')), Value::from_text("")});
  keys.push_back({Value::from_blob(std::vector<uint8_t>{0, 1, 2}), Value::from_blob(std::vector<uint8_t>(200, 7))});
  keys.push_back({Value::from_text("A b"), Value::integer(-7)});
  for (int i = 0; i < 400; ++i) keys.push_back({Value::integer(int64_t(i) * 1000003), Value::from_text(std::to_string(i))});
  for (size_t budget : {std::numeric_limits<size_t>::max(), size_t(1500)}) {
    SCOPED_TRACE(budget);
    HashTableConfig config;
    config.collations = {CollationSeq::Binary(), CollationSeq::NoCase()};
    config.mem_budget = budget;
    config.io = std::make_shared<UnixIO>();
    HashTable t(std::move(config));
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(now(t.insert_distinct(views(keys[i]))).value()) << i;
    EXPECT_EQ(t.spilled(), budget != std::numeric_limits<size_t>::max());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_FALSE(now(t.insert_distinct(views(keys[i]))).value()) << i;
    // Equal under the comparison, not in bytes: an integral float, another letter case.
    EXPECT_FALSE(now(t.insert_distinct(views({Value::from_f64(128.0), Value::null()}))).value());
    EXPECT_FALSE(now(t.insert_distinct(views({Value::from_text("A b"), Value::from_f64(-7.0)}))).value());
    EXPECT_FALSE(now(t.insert_distinct(views({Value::integer(0), Value::from_text("0")}))).value());
    EXPECT_TRUE(now(t.insert_distinct(views({Value::from_text("a b"), Value::integer(-7)}))).value());
    EXPECT_EQ(t.size(), keys.size() + 1);
  }
}

// A DISTINCT aggregate's set is emptied at every group. Groups of every shape, one after another in
// one table: small ones (emptied slot by slot), one that grows the index, one that outgrows a tight
// budget, an empty one. After each clear every key counts as new again, and within a group only
// the first of equal keys does.
TEST(HashTable, ClearedSetsForgetEveryKey) {
  struct Group { int64_t first, count, step; } groups[] = {
      {0, 5, 1}, {0, 5, 1}, {3, 5, 1}, {0, 0, 1}, {0, 3000, 7}, {1, 4, 7}, {0, 3000, 7}, {2, 9, 1}, {0, 40, 3},
  };
  for (size_t budget : {std::numeric_limits<size_t>::max(), size_t(16 * 1024)}) {
    SCOPED_TRACE(budget);
    HashTableConfig config;
    config.collations = {CollationSeq::Binary(), CollationSeq::Binary()};
    config.mem_budget = budget;
    config.io = std::make_shared<UnixIO>();
    HashTable t(std::move(config));
    for (size_t g = 0; g < std::size(groups); ++g) {
      SCOPED_TRACE(g);
      t.clear();
      EXPECT_EQ(t.size(), 0u);
      std::set<int64_t> seen;
      // Each key twice, the second time out of order.
      for (int pass = 0; pass < 2; ++pass) {
        for (int64_t i = 0; i < groups[g].count; ++i) {
          const int64_t k = groups[g].first + (pass ? groups[g].count - 1 - i : i) * groups[g].step;
          const std::vector<Value> key = {Value::integer(k), Value::from_text(std::to_string(k % 13))};
          ASSERT_EQ(now(t.insert_distinct(views(key))).value(), seen.insert(k).second) << k;
        }
      }
      EXPECT_EQ(t.size(), seen.size());
    }
  }
}

// A join table over a tight budget (or none) gives every row its matches, in insertion order
// per key, and the unmatched scan every row never marked; the spill file goes with the table.
TEST(HashTable, BuildProbeAndSpill) {
  struct Case {
    const char* name;
    size_t budget;
    std::optional<size_t> partitions;
    bool spills;
  } cases[] = {
      {"in memory", std::numeric_limits<size_t>::max(), std::nullopt, false},
      {"computed partitions", 4000, std::nullopt, true},
      {"two partitions", 4000, 2, true},
      {"budget below one row", 1, std::nullopt, true},
  };
  for (const auto& c : cases) {
    HashTableConfig config;
    config.collations = {CollationSeq::NoCase()};
    config.track_matched = true;
    config.mem_budget = c.budget;
    config.io = std::make_shared<UnixIO>();
    config.partition_count = c.partitions;
    std::string dir;
    {
      HashTable t(std::move(config));
      // Keys "k0" .. "k99" in both letter cases, 30 rows each; rowid tells the row.
      for (int64_t r = 0; r < 3000; ++r) {
        std::string k = (r % 2 ? "K" : "k") + std::to_string(r % 100);
        ASSERT_TRUE(now(t.insert(r, {Value::from_text(k)}, {Value::integer(r * 10)})).has_value()) << c.name;
      }
      ASSERT_TRUE(now(t.insert(5000, {Value::null()}, {})).has_value());
      ASSERT_TRUE(now(t.finalize_build()).has_value());
      EXPECT_EQ(t.size(), 3001u) << c.name;
      EXPECT_EQ(t.spilled(), c.spills) << c.name;
      if (c.spills && c.budget > 1) {
        EXPECT_LE(t.mem_used(), c.budget + 200) << c.name;
      }
      dir = t.spill_dir();
      if (c.spills) {
        EXPECT_TRUE(std::filesystem::exists(dir)) << c.name;
      }
      // Probe the even keys: 30 matches each, in rowid order, payload carried. The probe's key
      // lies in a buffer that is overwritten once the probe has answered (as a key register may
      // be): the matches after the first still come from the key probed.
      for (int k = 0; k < 100; k += 2) {
        std::string key_bytes = "K" + std::to_string(k);
        std::vector<int64_t> got;
        const HashEntry* e = now(t.probe(std::vector<ValueRef>{ValueRef::text(key_bytes)})).value();
        key_bytes.assign(key_bytes.size(), 'x');
        for (; e; e = t.next_match()) {
          got.push_back(e->rowid);
          EXPECT_EQ(e->payload_values.at(0).as_integer(), e->rowid * 10);
          t.mark_current_matched();
        }
        ASSERT_EQ(got.size(), 30u) << c.name << " key " << k;
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << c.name;
      }
      EXPECT_EQ(now(t.probe(views({Value::null()}))).value(), nullptr);
      EXPECT_EQ(now(t.probe(views({Value::from_text("k100")}))).value(), nullptr);
      // Unmatched: the odd keys' rows and the NULL-key row, each once.
      t.begin_unmatched();
      size_t unmatched = 0;
      while (const HashEntry* e = now(t.next_unmatched()).value()) {
        EXPECT_TRUE(e->rowid == 5000 || (e->rowid % 100) % 2 == 1) << c.name << " " << e->rowid;
        ++unmatched;
      }
      EXPECT_EQ(unmatched, 1501u) << c.name;
      t.begin_probe_pass();
      t.begin_unmatched();
      unmatched = 0;
      while (now(t.next_unmatched()).value()) ++unmatched;
      EXPECT_EQ(unmatched, 3001u) << c.name;
    }
    if (c.spills) {
      EXPECT_FALSE(std::filesystem::exists(dir)) << c.name;
    }
  }
}

// A join's probe finds the rows whose keys equal its own as numbers, whichever kind (integer or
// float) either side holds.
TEST(HashTable, ProbeMatchesNumbersOfEitherKind) {
  HashTable t({CollationSeq::Binary()});
  ASSERT_TRUE(now(t.insert(1, {Value::integer(2)}, {})).has_value());
  ASSERT_TRUE(now(t.insert(2, {Value::from_f64(2.0)}, {})).has_value());
  ASSERT_TRUE(now(t.insert(3, {Value::from_f64(2.5)}, {})).has_value());
  ASSERT_TRUE(now(t.insert(4, {Value::integer(-1)}, {})).has_value());
  ASSERT_TRUE(now(t.finalize_build()).has_value());
  struct Case {
    const char* name;
    Value key;
    std::vector<int64_t> rowids;
  } cases[] = {
      {"integer", Value::integer(2), {1, 2}},
      {"integral float", Value::from_f64(2.0), {1, 2}},
      {"float fraction", Value::from_f64(2.5), {3}},
      {"negative integer", Value::integer(-1), {4}},
      {"no such number", Value::integer(3), {}},
      {"text of the number", txt("2"), {}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> got;
    for (const HashEntry* e = now(t.probe(views({c.key}))).value(); e; e = t.next_match()) got.push_back(e->rowid);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.rowids) << c.name;
  }
}

// A probe pass over a table with partitions on disk: probe rows of those partitions are set aside
// and joined in the grace pass, each partition read back once. Every probe gets exactly its
// matches, every unmatched build row comes once (those of a grace partition only during its turn),
// and a pass left early leaves nothing for the next one to replay.
TEST(HashTable, GracePass) {
  for (size_t budget : {size_t{2000}, size_t{1}}) {
    HashTableConfig config;
    config.track_matched = true;
    config.mem_budget = budget;
    config.io = std::make_shared<UnixIO>();
    std::string dir;
    {
      HashTable t(std::move(config));
      // Keys 0 .. 59, ten rows each.
      for (int64_t r = 0; r < 600; ++r) ASSERT_TRUE(now(t.insert(r, {Value::integer(r % 60)}, {})).has_value());
      ASSERT_TRUE(now(t.finalize_build()).has_value());
      ASSERT_TRUE(t.spilled());
      dir = t.spill_dir();
      // Probe rows 0 .. 89 with key = rowid % 45 (keys 45 .. 59 never probed).
      auto pass = [&](size_t stop_after) {
        t.begin_probe_pass();
        std::multiset<std::pair<int64_t, int64_t>> matches;  // (probe rowid, build rowid)
        size_t deferred = 0, unmatched = 0;
        auto join = [&](int64_t probe_rowid, const std::vector<Value>& key) {
          for (const HashEntry* e = now(t.probe(views(key))).value(); e; e = t.next_match()) {
            matches.emplace(probe_rowid, e->rowid);
            t.mark_current_matched();
          }
        };
        for (int64_t pr = 0; pr < 90 && size_t(pr) < stop_after; ++pr) {
          std::vector<Value> key{Value::integer(pr % 45)};
          if (now(t.defer_if_spilled(views(key), pr)).value()) ++deferred;
          else join(pr, key);
        }
        if (stop_after < 90) return std::make_tuple(matches, deferred, unmatched);
        auto scan_unmatched = [&] {
          t.begin_unmatched();
          while (const HashEntry* e = now(t.next_unmatched()).value()) {
            EXPECT_GE(e->key_values[0].as_integer(), 45) << e->rowid;
            ++unmatched;
          }
        };
        scan_unmatched();
        if (t.grace_begin()) {
          for (;;) {
            EXPECT_TRUE(now(t.grace_load_current_partition()).value());
            while (const HashEntry* p = t.grace_next_probe()) join(p->rowid, p->key_values);
            scan_unmatched();
            if (!t.grace_advance_partition()) break;
          }
        }
        EXPECT_FALSE(now(t.grace_load_current_partition()).value());
        return std::make_tuple(matches, deferred, unmatched);
      };
      std::multiset<std::pair<int64_t, int64_t>> want;
      for (int64_t pr = 0; pr < 90; ++pr)
        for (int64_t r = pr % 45; r < 600; r += 60) want.emplace(pr, r);
      for (int run = 0; run < 2; ++run) {
        auto [matches, deferred, unmatched] = pass(90);
        EXPECT_GT(deferred, 0u) << budget;
        EXPECT_EQ(matches, want) << budget << " run " << run;
        EXPECT_EQ(unmatched, 150u) << budget << " run " << run;
        // A pass stopped part way (a LIMIT, an EXISTS) sets rows aside that nothing replays.
        auto [m2, d2, u2] = pass(40);
        EXPECT_GT(d2, 0u);
      }
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
}

// DISTINCT over a budget that forces partitions to disk and back still sees every duplicate.
TEST(HashTable, DistinctSpills) {
  HashTableConfig config;
  config.collations = {CollationSeq::NoCase()};
  config.mem_budget = 3000;
  config.io = std::make_shared<UnixIO>();
  HashTable t(std::move(config));
  std::map<std::string, int> seen;
  for (int r = 0; r < 4000; ++r) {
    const int k = (r * 7919) % 1500;
    std::string key = (r % 3 ? "v" : "V") + std::to_string(k);
    bool fresh = now(t.insert_distinct(views({Value::from_text(key)}))).value();
    EXPECT_EQ(fresh, seen[std::to_string(k)]++ == 0) << r;
  }
  EXPECT_TRUE(t.spilled());
  EXPECT_EQ(t.size(), 1500u);
  t.clear();
  EXPECT_FALSE(t.spilled());
  EXPECT_TRUE(now(t.insert_distinct(views({Value::from_text("v1")}))).value());
}

// A spilled DISTINCT reads a bounded amount per check: four times the keys read about as many bytes
// per check (reading a whole partition back per check reads four times as much), and every answer
// is still right, also for keys equal only under their collation.
TEST(HashTable, DistinctSpillReadsABoundedAmountPerCheck) {
  double per_check[2] = {0, 0};
  const int sizes[2] = {6000, 24000};
  for (int c = 0; c < 2; ++c) {
    HashTableConfig config;
    config.collations = {CollationSeq::NoCase()};
    config.mem_budget = 4096;
    config.io = std::make_shared<UnixIO>();
    HashTable t(std::move(config));
    const int n = sizes[c];
    auto key = [](int i, bool upper) { return (upper ? "KEY-" : "key-") + std::to_string(int64_t(i) * 7919 % 1000003); };
    for (int i = 0; i < n; ++i) ASSERT_TRUE(now(t.insert_distinct(views({Value::from_text(key(i, true))}))).value()) << i;
    for (int i = 0; i < n; ++i) {
      // Every other key seen again (under NOCASE) between new ones.
      ASSERT_FALSE(now(t.insert_distinct(views({Value::from_text(key(i, false))}))).value()) << i;
      ASSERT_TRUE(now(t.insert_distinct(views({Value::from_text(key(n + i, i % 2 == 0))}))).value()) << i;
    }
    ASSERT_TRUE(t.spilled());
    EXPECT_EQ(t.size(), size_t(2 * n));
    per_check[c] = double(t.spill_bytes_read()) / (3.0 * n);
  }
  EXPECT_GT(per_check[0], 0.0);
  EXPECT_LT(per_check[1], 2.0 * per_check[0]) << per_check[0] << " then " << per_check[1] << " bytes per check";
}

// A DISTINCT far over its budget goes on in pages behind a cache the size of the budget: every
// answer stays right (keys equal under their collation, an integral float equal to an integer,
// keys longer than a page) while pages split, the directory doubles and pages go to the file and
// back, and the memory it holds stays within a small multiple of the budget however many keys it
// has seen (stored rows hold many times the bytes they count against the budget).
TEST(HashTable, PagedDistinctStaysNearItsBudget) {
  constexpr size_t kBudget = 256 * 1024;
  constexpr int kRows = 300000, kDistinct = 200003;
  HashTableConfig config;
  config.collations = {CollationSeq::Binary(), CollationSeq::NoCase()};
  config.mem_budget = kBudget;
  config.io = std::make_shared<UnixIO>();
  HashTable t(std::move(config));
  auto heap = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const size_t base = heap();
  size_t peak = 0;
  for (int r = 0; r < kRows; ++r) {
    // Row r and row r + kDistinct carry the same key, spelled differently.
    const int64_t v = int64_t(r) * 7919 % kDistinct;
    std::string text = (r % 2 ? "Key-" : "kEY-") + std::to_string(v % 3);
    if (v % 20000 == 0) text += std::string(5000, 'x');
    const std::vector<Value> key{r % 3 == 0 ? Value::from_f64(double(v)) : Value::integer(v), Value::from_text(text)};
    ASSERT_EQ(now(t.insert_distinct(views(key))).value(), r < kDistinct) << r;
    if (r % 512 == 0) peak = std::max(peak, heap() - base);
  }
  EXPECT_TRUE(t.spilled());
  EXPECT_EQ(t.size(), size_t(kDistinct));
  EXPECT_LT(peak, 3 * kBudget);
}

// A paged DISTINCT answers a key its filter has never seen as new without reading the key's page,
// and holds it in a batch that goes into the pages in hash order once full: a run of new keys
// reads far less than a page per key (about one read per page per batch), and keys waiting in
// the batch, or already written from it, are still found again under their collation (a text
// equal under NOCASE, an integral float equal to an integer), also once the filters outgrow the
// budget and are dropped. The last filter that fits takes keys past its usual density rather than
// going at once: new keys keep skipping most page reads a while longer.
TEST(HashTable, PagedDistinctBatchesNewKeys) {
  struct Case {
    const char* name;
    size_t budget;
    int keys;
    double max_read_per_key;  // page bytes read per new key, 0: not checked
  } cases[] = {
      {"batch larger than the pages", 64 * 1024, 20000, 500},
      {"filters outgrow the budget", 16 * 1024, 120000, 0},
      {"the last filter takes keys past its density", 64 * 1024, 60000, 620},
  };
  for (const auto& c : cases) {
    HashTableConfig config;
    config.collations = {CollationSeq::NoCase(), CollationSeq::Binary()};
    config.mem_budget = c.budget;
    config.io = std::make_shared<UnixIO>();
    HashTable t(std::move(config));
    auto key = [](int i, int spelling) {
      const int64_t v = int64_t(i) * 2654435761 % 4294967291;
      const std::vector<Value> k{Value::from_text((spelling % 2 ? "K" : "k") + std::to_string(v % 97)),
                                 spelling == 2 ? Value::from_f64(double(v)) : Value::integer(v)};
      return k;
    };
    uint64_t read_before = 0;
    for (int i = 0; i < c.keys; ++i) {
      if (i == c.keys / 2) read_before = t.spill_bytes_read();
      ASSERT_TRUE(now(t.insert_distinct(views(key(i, 0)))).value()) << c.name << " " << i;
      // A key a few rows back, most likely still in the batch, spelled another way.
      if (i >= 5) {
        ASSERT_FALSE(now(t.insert_distinct(views(key(i - 5, 1 + i % 2)))).value()) << c.name << " " << i;
      }
    }
    ASSERT_TRUE(t.spilled()) << c.name;
    const double read_per_key = double(t.spill_bytes_read() - read_before) / (c.keys - c.keys / 2);
    if (c.max_read_per_key > 0) {
      EXPECT_LT(read_per_key, c.max_read_per_key) << c.name;
    }
    // Every key again, in another spelling, wherever it now is.
    for (int i = 0; i < c.keys; i += 7) ASSERT_FALSE(now(t.insert_distinct(views(key(i, 1 + i % 2)))).value()) << c.name << " " << i;
    EXPECT_EQ(t.size(), size_t(c.keys)) << c.name;
  }
}

// A paged DISTINCT of one column moves each key to the page its hash names whenever a page
// splits: keys of one integer of every packed width and both signs (hashed from their packed
// bytes), and texts, reals and NULLs beside them, are all found again after many splits.
TEST(HashTable, PagedDistinctOfOneColumnFindsKeysAfterSplits) {
  struct Case {
    const char* name;
    Value (*key)(int i);
  } cases[] = {
      {"small integers of both signs", [](int i) { return Value::integer(i % 2 ? -i : i); }},
      // Seven ranges far apart (2^8 to 2^56 on), a key of each in turn.
      {"negative integers of every width",
       [](int i) { return Value::integer(-((int64_t(1) << (8 * (i % 7) + 8)) + i / 7)); }},
      {"positive integers of every width",
       [](int i) { return Value::integer((int64_t(1) << (8 * (i % 7) + 8)) + i / 7); }},
      {"texts, reals and NULL among integers",
       [](int i) {
         switch (i % 4) {
           case 0: return Value::from_text("t" + std::to_string(i));
           case 1: return Value::from_f64(i + 0.5);
           case 2: return i == 2 ? Value::null() : Value::integer(-i * 1000003LL);
           default: return Value::integer(i * 257);
         }
       }},
  };
  constexpr int kKeys = 40000;
  for (const auto& c : cases) {
    HashTableConfig config;
    config.mem_budget = 64 * 1024;
    config.io = std::make_shared<UnixIO>();
    HashTable t(std::move(config));
    for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(now(t.insert_distinct(views({c.key(i)}))).value()) << c.name << " " << i;
    ASSERT_TRUE(t.spilled()) << c.name;
    for (int i = 0; i < kKeys; ++i) ASSERT_FALSE(now(t.insert_distinct(views({c.key(i)}))).value()) << c.name << " " << i;
    EXPECT_EQ(t.size(), size_t(kKeys)) << c.name;
  }
}

// Buckets grow with the rows: however many distinct keys a build, a DISTINCT or a partition read
// back from disk holds, a probe walks a short chain (with a fixed bucket array a chain would hold
// rows / buckets entries, and a large build would probe quadratically).
TEST(HashTable, BucketsGrowWithTheRows) {
  struct Case {
    const char* name;
    bool distinct;
    size_t budget;
    int64_t rows;
  } cases[] = {
      {"join build", false, std::numeric_limits<size_t>::max(), 200000},
      {"distinct", true, std::numeric_limits<size_t>::max(), 200000},
      {"join build read back from disk", false, 1u << 20, 200000},
      {"distinct read back from disk", true, 1u << 16, 10000},
  };
  for (const auto& c : cases) {
    HashTableConfig config;
    config.mem_budget = c.budget;
    config.io = std::make_shared<UnixIO>();
    HashTable t(std::move(config));
    for (int64_t r = 0; r < c.rows; ++r) {
      Value key = Value::integer(r * 7919);
      if (c.distinct) ASSERT_TRUE(now(t.insert_distinct(views({key}))).value()) << c.name;
      else ASSERT_TRUE(now(t.insert(r, {key}, {})).has_value()) << c.name;
    }
    ASSERT_TRUE(now(t.finalize_build()).has_value());
    if (c.budget != std::numeric_limits<size_t>::max()) {
      ASSERT_TRUE(t.spilled()) << c.name;
      // Keys found again read their partitions back in.
      for (int64_t r = 0; r < c.rows; r += c.rows / 16) {
        Value key = Value::integer(r * 7919);
        if (c.distinct) EXPECT_FALSE(now(t.insert_distinct(views({key}))).value()) << c.name;
        else EXPECT_NE(now(t.probe(views({key}))).value(), nullptr) << c.name;
      }
    }
    EXPECT_LE(t.longest_chain(), 24u) << c.name;
  }
}

// A small DISTINCT stays packed in little memory: 10,000 integer keys of four packed bytes take
// their bytes (64 KiB of capacity) and an index of 16,384 words, filled to three quarters before it
// doubles (kept under half full it would take 32,768 words, 320 KiB in all), and every key is still
// found within a short probe.
TEST(HashTable, PackedDistinctIndexStaysSmall) {
  HashTable t(std::vector<CollationSeq>{CollationSeq::Binary()});
  for (int64_t r = 0; r < 10000; ++r)
    ASSERT_TRUE(now(t.insert_distinct(views({Value::integer(r * 797 + 100000)}))).value()) << r;
  EXPECT_LE(t.mem_used(), 200u * 1024);
  for (int64_t r = 0; r < 10000; ++r)
    ASSERT_FALSE(now(t.insert_distinct(views({Value::integer(r * 797 + 100000)}))).value()) << r;
  EXPECT_EQ(t.size(), 10000u);
  // The longest probe depends on the process's hash seed: over 400 runs it ranged from 12 to 28
  // (above 24 in one run of a hundred), with each step further out about two thirds as likely as
  // the one before. Keys that cluster (a hash that loses bits, a probe that revisits its slots)
  // reach hundreds of slots at this fill.
  EXPECT_LE(t.longest_chain(), 64u);
}

// The key hash is stable within a process and seeded per process: another run of this binary
// hashes the same key differently (a fixed seed would let one set of keys defeat every run).
TEST(HashTable, HashSeedIsDrawnPerProcess) {
  HashTable a({CollationSeq::Binary()}), b({CollationSeq::NoCase()});
  const std::vector<Value> key{Value::from_text("seed probe"), Value::integer(42)};
  const uint64_t here = a.hash_key(views(key));
  if (std::getenv("VANTU_PRINT_KEY_HASH")) {
    std::printf("key-hash=%llu\n", static_cast<unsigned long long>(here));
    return;
  }
  EXPECT_EQ(b.hash_key(views({Value::integer(42)})), a.hash_key(views({Value::integer(42)})));
  EXPECT_EQ(HashTable({CollationSeq::Binary()}).hash_key(views(key)), here);
  auto child_hash = [] {
    const std::string cmd = "VANTU_PRINT_KEY_HASH=1 /proc/" + std::to_string(::getpid()) +
                            "/exe --gtest_filter=HashTable.HashSeedIsDrawnPerProcess";
    FILE* f = ::popen(cmd.c_str(), "r");
    EXPECT_NE(f, nullptr);
    if (!f) return std::string();
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
    const size_t at = out.find("key-hash=");
    EXPECT_NE(at, std::string::npos) << out;
    return at == std::string::npos ? std::string() : out.substr(at + 9, out.find('\n', at) - at - 9);
  };
  const std::string first = child_hash(), second = child_hash();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_NE(first, std::to_string(here));
}

// Runs a table operation to its end, stepping the back end whenever it answers I/O pending (and
// counting those answers).
template <class F>
auto drive(IO& io, size_t& pending, F&& f) {
  for (;;) {
    auto r = f();
    using Out = decltype(std::move(*r).take());
    if (!r) return Result<Out>(std::unexpected(std::move(r).error()));
    if (r->is_done()) {
      if constexpr (std::is_void_v<Out>) return Result<Out>();
      else return Result<Out>(std::move(*r).take());
    }
    ++pending;
    EXPECT_TRUE(io.step().has_value());
  }
}

// A join (build, probe pass with rows set aside, unmatched rows, grace pass) and a DISTINCT over a
// small budget, as a transcript of what each operation answered. Under a back end that holds every
// read and write until it is stepped, the operations that touch the spill file answer I/O pending
// and, called again, finish with exactly the answers of a back end that completes at once.
std::string spill_transcript(const std::shared_ptr<IO>& io, size_t& pending) {
  std::string out;
  {
    HashTableConfig config;
    config.track_matched = true;
    config.mem_budget = 3000;
    config.io = io;
    HashTable t(std::move(config));
    for (int64_t r = 0; r < 1200; ++r)
      EXPECT_TRUE(drive(*io, pending, [&] {
        return t.insert(r, {Value::integer(r % 150)}, {Value::from_text("p" + std::to_string(r))});
      }));
    EXPECT_TRUE(drive(*io, pending, [&] { return t.finalize_build(); }));
    EXPECT_TRUE(t.spilled());
    t.begin_probe_pass();
    std::multiset<std::string> rows;
    auto join = [&](int64_t probe_rowid, const std::vector<Value>& key) {
      const HashEntry* e = drive(*io, pending, [&] { return t.probe(views(key)); }).value();
      for (; e; e = t.next_match()) {
        rows.insert(fmt::format("{}-{}:{}", probe_rowid, e->rowid, e->payload_values.at(0).as_text()));
        t.mark_current_matched();
      }
    };
    auto unmatched = [&] {
      t.begin_unmatched();
      while (const HashEntry* e = drive(*io, pending, [&] { return t.next_unmatched(); }).value())
        rows.insert(fmt::format("unmatched {}", e->rowid));
    };
    size_t deferred = 0;
    for (int64_t pr = 0; pr < 300; ++pr) {
      // Keys 0 .. 9 and 100 .. 109: partitions without probe rows are read back for their
      // unmatched rows.
      const std::vector<Value> key{Value::integer(pr % 20 < 10 ? pr % 20 : pr % 20 + 90)};
      if (drive(*io, pending, [&] { return t.defer_if_spilled(views(key), pr); }).value()) ++deferred;
      else join(pr, key);
    }
    EXPECT_GT(deferred, 0u);
    unmatched();
    if (t.grace_begin()) {
      do {
        EXPECT_TRUE(drive(*io, pending, [&] { return t.grace_load_current_partition(); }).value());
        while (const HashEntry* p = t.grace_next_probe()) join(p->rowid, p->key_values);
        unmatched();
      } while (t.grace_advance_partition());
    }
    for (const auto& r : rows) out += r + ";";
  }
  HashTableConfig config;
  config.collations = {CollationSeq::NoCase()};
  config.mem_budget = 2000;
  config.io = io;
  HashTable d(std::move(config));
  for (int r = 0; r < 2500; ++r) {
    const std::vector<Value> key{Value::from_text((r % 2 ? "V" : "v") + std::to_string((r * 7919) % 900))};
    out += drive(*io, pending, [&] { return d.insert_distinct(views(key)); }).value() ? "+" : "=";
  }
  EXPECT_TRUE(d.spilled());
  return out;
}

TEST(HashTable, SpillIoResumesUnderAPendingBackEnd) {
  size_t at_once = 0, held = 0;
  const std::string want = spill_transcript(std::make_shared<UnixIO>(), at_once);
  EXPECT_EQ(at_once, 0u);
  auto fault = std::make_shared<FaultIO>(std::make_shared<UnixIO>());
  fault->set_pending(true);
  const std::string got = spill_transcript(fault, held);
  EXPECT_GT(held, 100u) << "spill reads and writes answer I/O pending";
  EXPECT_GT(fault->count(FaultIO::Op::Read), 0u);
  EXPECT_EQ(got, want);
}

// A spill write that fails loses its rows: the build (or the next read of the file) reports it,
// never a join with rows missing.
TEST(HashTable, FailedSpillWriteIsTheBuildsError) {
  auto fault = std::make_shared<FaultIO>(std::make_shared<UnixIO>());
  fault->fail_nth(FaultIO::Op::Write, 2, CompletionError::IOError{IOErrorKind::Other, "injected"});
  HashTableConfig config;
  config.mem_budget = 2000;
  config.io = fault;
  HashTable t(std::move(config));
  size_t pending = 0;
  std::string error;
  for (int64_t r = 0; r < 1000 && error.empty(); ++r) {
    auto done = drive(*fault, pending, [&] { return t.insert(r, {Value::integer(r)}, {}); });
    if (!done) error = done.error().to_string();
  }
  if (error.empty()) {
    auto done = drive(*fault, pending, [&] { return t.finalize_build(); });
    if (!done) error = done.error().to_string();
  }
  EXPECT_GE(fault->count(FaultIO::Op::Write), 2u);
  EXPECT_NE(error.find("hash join spill I/O failure"), std::string::npos) << error;
}

// A set made with count_at_end answers each key exactly while its keys fit; past the budget it
// answers "seen", and the keys it has answered so without telling them apart come back from
// counted_extra: the keys it answered new plus the extra are the distinct non-NULL keys, as a set
// that never spills tells them, for keys equal only as numbers or under their collation, NULLs
// (never counted), enough keys that the buckets split again at the end, and a budget small enough
// to take fewer buckets. Counting a second time
// adds nothing; cleared, the set answers exactly again. Under a back end that holds every read and
// write until stepped, the count is the same; a failed spill write is an error, never a count.
TEST(HashTable, CountedDistinctCountsAtTheEnd) {
  struct Case {
    const char* name;
    CollationSeq coll;
    int keys;
    size_t budget;
    Value (*key)(int i);
  } cases[] = {
      {"integers recurring far apart", CollationSeq::Binary(), 60000, 2048,
       [](int i) { return Value::integer(int64_t(i) * 7919 % 20011 - 10000); }},
      // Too small a budget for 64 buckets of the smallest block: fewer buckets, and some keys held
      // packed before counting begins.
      {"integers under a budget that takes fewer buckets", CollationSeq::Binary(), 60000, 24 * 1024,
       [](int i) { return Value::integer(int64_t(i) * 7919 % 20011 - 10000); }},
      {"more integers than the buckets hold at the end", CollationSeq::Binary(), 200000, 64 * 1024,
       [](int i) { return Value::integer(int64_t(i) * 7919 % 130003 * 1000003); }},
      {"integral reals beside equal integers, and NULLs", CollationSeq::Binary(), 40000, 2048,
       [](int i) {
         const int64_t k = int64_t(i) * 7919 % 9001;
         switch (i % 4) {
           case 0: return Value::integer(k);
           case 1: return Value::from_f64(double(k));
           case 2: return i % 7 == 2 ? Value::null() : Value::from_f64(double(k) + 0.5);
           default: return Value::from_f64(-double(k));
         }
       }},
      {"texts under NOCASE beside number-like texts and numbers", CollationSeq::NoCase(), 40000, 4096,
       [](int i) {
         const int k = i * 7919 % 7001;
         switch (i % 3) {
           case 0: return Value::from_text((i % 2 ? "Key" : "kEY") + std::to_string(k));
           case 1: return Value::from_text(std::to_string(k));
           default: return Value::integer(k);
         }
       }},
      {"texts under RTRIM beside blobs of the same bytes", CollationSeq::Rtrim(), 40000, 2048,
       [](int i) {
         const std::string t = "a" + std::to_string(i * 7919 % 6007);
         if (i % 5 == 0) return Value::from_blob(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
         return Value::from_text(i % 2 ? t + "   " : t);
       }},
  };
  for (const auto& c : cases) {
    HashTable exact(std::vector<CollationSeq>{c.coll});
    int64_t want = 0;
    for (int i = 0; i < c.keys; ++i) {
      const Value k = c.key(i);
      if (now(exact.insert_distinct(views({k}))).value() && !k.is_null()) ++want;
    }
    HashTableConfig config;
    config.collations = {c.coll};
    config.mem_budget = c.budget;
    config.io = std::make_shared<UnixIO>();
    config.count_at_end = true;
    HashTable t(std::move(config));
    for (int pass = 0; pass < 2; ++pass) {
      int64_t answered_new = 0;
      for (int i = 0; i < c.keys; ++i) {
        const Value k = c.key(i);
        const bool fresh = now(t.insert_distinct(views({k}))).value();
        // The first key is always answered new: a count steps its accumulator there.
        if (i == 0) {
          EXPECT_TRUE(fresh) << c.name;
        }
        if (fresh && !k.is_null()) ++answered_new;
      }
      EXPECT_TRUE(t.spilled()) << c.name;
      EXPECT_LT(answered_new, want) << c.name;
      EXPECT_EQ(answered_new + now(t.counted_extra()).value(), want) << c.name << " pass " << pass;
      EXPECT_EQ(now(t.counted_extra()).value(), 0) << c.name;
      t.clear();
      EXPECT_FALSE(t.spilled()) << c.name;
    }
    // Cleared, the set forgets the keys: a few of them are counted anew.
    HashTable few(std::vector<CollationSeq>{c.coll});
    int64_t few_want = 0, few_got = 0;
    for (int i = 0; i < 50; ++i) {
      const Value k = c.key(i);
      if (now(few.insert_distinct(views({k}))).value() && !k.is_null()) ++few_want;
      if (now(t.insert_distinct(views({k}))).value() && !k.is_null()) ++few_got;
    }
    EXPECT_EQ(few_got + now(t.counted_extra()).value(), few_want) << c.name;
  }

  auto key = [](int i) { return Value::integer(int64_t(i) * 7919 % 5003); };
  auto fault = std::make_shared<FaultIO>(std::make_shared<UnixIO>());
  fault->set_pending(true);
  HashTableConfig config;
  config.mem_budget = 2048;
  config.io = fault;
  config.count_at_end = true;
  HashTable held(std::move(config));
  size_t pending = 0;
  int64_t counted = 0;
  for (int i = 0; i < 20000; ++i)
    if (drive(*fault, pending, [&] { return held.insert_distinct(views({key(i)})); }).value()) ++counted;
  counted += drive(*fault, pending, [&] { return held.counted_extra(); }).value();
  EXPECT_EQ(counted, 5003);
  EXPECT_GT(pending, 10u) << "the count's reads answer I/O pending";

  auto failing = std::make_shared<FaultIO>(std::make_shared<UnixIO>());
  failing->fail_nth(FaultIO::Op::Write, 3, CompletionError::IOError{IOErrorKind::Other, "injected"});
  config = HashTableConfig{};
  config.mem_budget = 2048;
  config.io = failing;
  config.count_at_end = true;
  HashTable lost(std::move(config));
  std::string error;
  for (int i = 0; i < 20000 && error.empty(); ++i)
    if (auto r = drive(*failing, pending, [&] { return lost.insert_distinct(views({key(i)})); }); !r)
      error = r.error().to_string();
  if (error.empty())
    if (auto r = drive(*failing, pending, [&] { return lost.counted_extra(); }); !r) error = r.error().to_string();
  EXPECT_NE(error.find("hash join spill I/O failure"), std::string::npos) << error;
}

// A counted set past its budget holds no more than its budget in memory (its set, the buckets'
// pending entries and their chunk lists, by the bytes they have taken), for integers and for
// texts, and its count stays exact.
TEST(HashTable, CountedDistinctStaysWithinItsBudget) {
  // Key i is made from i * 7919 % distinct: with more keys than that, every residue comes.
  struct Case {
    const char* name;
    size_t budget;
    int keys;
    int64_t distinct;
    Value (*key)(int64_t n);
  } cases[] = {
      {"integers, 1.5 MiB", 1536 * 1024, 1000000, 400009, [](int64_t n) { return Value::integer(n * 1000003); }},
      {"texts, 512 KiB", 512 * 1024, 200000, 100003,
       [](int64_t n) { return Value::from_text("key number " + std::to_string(n)); }},
  };
  for (const auto& c : cases) {
    HashTableConfig config;
    config.mem_budget = c.budget;
    config.io = std::make_shared<UnixIO>();
    config.count_at_end = true;
    HashTable t(std::move(config));
    int64_t counted = 0;
    size_t peak = 0;
    for (int i = 0; i < c.keys; ++i) {
      if (now(t.insert_distinct(views({c.key(int64_t(i) * 7919 % c.distinct)}))).value()) ++counted;
      peak = std::max(peak, t.mem_used());
    }
    counted += now(t.counted_extra()).value();
    EXPECT_TRUE(t.spilled()) << c.name;
    EXPECT_EQ(counted, c.distinct) << c.name;
    EXPECT_LE(peak, c.budget) << c.name;
  }
}

// A counted set's spill file grows with its distinct keys, not with its rows: the same keys seen
// once and seen twenty times over (each time in another order) leave files of about the same
// length, and both counts are exact. Under a back end that holds every read and write until
// stepped, the compactions resume and the count is the same.
TEST(HashTable, CountedDistinctFileGrowsWithTheKeys) {
  struct Case {
    const char* name;
    CollationSeq coll;
    bool held;
    Value (*key)(int i, int pass);  // i in [0, 20011): 20011 distinct keys
  } cases[] = {
      {"integers", CollationSeq::Binary(), false,
       [](int i, int) { return Value::integer(int64_t(i) * 1000003 - 7); }},
      {"texts equal under NOCASE", CollationSeq::NoCase(), false,
       [](int i, int pass) { return Value::from_text(((i + pass) % 2 ? "Key" : "kEY") + std::to_string(i)); }},
      {"integers, I/O held", CollationSeq::Binary(), true, [](int i, int) { return Value::integer(i); }},
  };
  constexpr int kKeys = 20011;
  for (const auto& c : cases) {
    uint64_t file_bytes[2] = {0, 0};
    const int repeats[2] = {1, 20};
    for (int run = 0; run < 2; ++run) {
      auto fault = std::make_shared<FaultIO>(std::make_shared<UnixIO>());
      fault->set_pending(c.held);
      HashTableConfig config;
      config.collations = {c.coll};
      config.mem_budget = 64 * 1024;
      config.io = fault;
      config.count_at_end = true;
      HashTable t(std::move(config));
      size_t pending = 0;
      int64_t counted = 0;
      for (int r = 0; r < repeats[run]; ++r)
        for (int i = 0; i < kKeys; ++i) {
          // Each pass in another order (and, for the texts, another case).
          const int k = int((int64_t(i) * (7919 + 2 * r) + r) % kKeys);
          const Value v = c.key(k, r);
          if (drive(*fault, pending, [&] { return t.insert_distinct(views({v})); }).value()) ++counted;
        }
      counted += drive(*fault, pending, [&] { return t.counted_extra(); }).value();
      EXPECT_EQ(counted, kKeys) << c.name << " x" << repeats[run];
      EXPECT_TRUE(t.spilled()) << c.name;
      file_bytes[run] = t.spill_file_bytes();
      if (c.held) {
        EXPECT_GT(pending, 10u) << c.name;
      }
    }
    EXPECT_LE(file_bytes[1], file_bytes[0] * 2) << c.name << ": " << file_bytes[0] << " -> " << file_bytes[1];
  }
}

// Rows 1, 2, 1, 3, 2 through HashDistinct: 1, 2, 3 come out; a HashClear between two passes
// lets the second pass produce them again.
TEST(HashTable, DistinctInstruction) {
  ProgramBuilder b;
  b.prologue();
  uint32_t v = b.alloc_register(), pass = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 0, .dest = pass});
  BranchOffset again = b.allocate_label();
  b.preassign_label_to_next_insn(again);
  b.emit_insn(insn::HashClear{.hash_table_id = 1u << 30});
  for (int64_t x : {1, 2, 1, 3, 2}) {
    BranchOffset skip = b.allocate_label();
    b.emit_insn(insn::Integer{.value = x, .dest = v});
    b.emit_insn(insn::HashDistinct{.data = HashDistinctData{.hash_table_id = 1u << 30, .key_start_reg = v, .num_keys = 1,
                                                            .collations = {std::nullopt}, .target_pc = skip}});
    b.emit_insn(insn::ResultRow{.start_reg = v, .count = 1});
    b.preassign_label_to_next_insn(skip);
  }
  b.emit_insn(insn::AddImm{.reg = pass, .value = 1});
  uint32_t two = b.alloc_register();
  b.emit_insn(insn::Integer{.value = 2, .dest = two});
  b.emit_insn(insn::Lt{.lhs = pass, .rhs = two, .target_pc = again, .flags = {}, .collation = std::nullopt});
  b.emit_insn(insn::HashClose{.hash_table_id = 1u << 30});
  b.epilogue();
  RunResult r = run_program(b.build_program(new_connection(), false, ""));
  EXPECT_EQ(r.error, "");
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(r.rows, (Rows{{"int 1"}, {"int 2"}, {"int 3"}, {"int 1"}, {"int 2"}, {"int 3"}}));
}

}  // namespace
}  // namespace vantu::core
