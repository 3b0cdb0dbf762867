// The cursor's read side against libsqlite3-made files: forward and backward scans of tables and
// indexes return exactly the rows and keys libsqlite3 returns at every page size, every seek operator
// lands where a sorted model says, saved positions come back, and damaged files give Corrupt.
#include "engine/storage/btree/btree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "engine/storage/btree/memory_db.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/types/record_read.hpp"

namespace vantu::core::storage::btree {
namespace {

namespace peer = testing_peer;

// Each schema object's root page, by name.
std::map<std::string, int64_t> root_pages(peer::Db& lite) {
  std::map<std::string, int64_t> roots;
  for (auto& r : lite.rows("SELECT name, rootpage FROM sqlite_schema")) roots[r[0].bytes] = r[1].i;
  return roots;
}

using testing::MemoryDb;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

bool same_value(const peer::PeerValue& a, const peer::PeerValue& b) {
  if (a.type != b.type) return false;
  if (a.type == SQLITE_INTEGER) return a.i == b.i;
  if (a.type == SQLITE_FLOAT) return a.d == b.d;
  return a.bytes == b.bytes;
}

std::string row_debug(const peer::Row& r) {
  std::string s;
  for (auto& v : r) s += v.debug() + "; ";
  return s;
}

std::shared_ptr<const IndexInfo> index_info(std::vector<SortOrder> orders, bool has_rowid = true) {
  auto info = std::make_shared<IndexInfo>();
  for (SortOrder o : orders) info->key_info.push_back(KeyInfo{o, CollationSeq::Binary(), std::nullopt});
  if (has_rowid) info->key_info.push_back(KeyInfo{});
  info->has_rowid = has_rowid;
  info->num_cols = info->key_info.size();
  return info;
}

// All entries of a tree, as decoded rows (a table's rows start with the rowid), walked forwards or
// backwards.
std::vector<peer::Row> scan(MemoryDb& db, BTreeCursor& c, bool forwards) {
  std::vector<peer::Row> out;
  auto moved = forwards ? db.block([&] { return c.rewind(); }) : db.block([&] { return c.last(); });
  EXPECT_TRUE(moved.has_value()) << moved.error().to_string();
  while (c.has_record()) {
    auto rec = db.block([&] { return c.record(); });
    EXPECT_TRUE(rec.has_value()) << rec.error().to_string();
    if (!rec) break;
    peer::Row row;
    if (c.has_rowid() && !c.stack().empty() && c.stack().top()->get().read_u8(0) == 13) {
      auto id = db.block([&] { return c.rowid(); });
      EXPECT_TRUE(id && id->has_value());
      row.push_back(peer::PeerValue::integer(id && *id ? **id : 0));
    }
    for (auto& v : peer::decode_record((*rec)->get_payload())) row.push_back(v);
    out.push_back(std::move(row));
    auto step = forwards ? db.block([&] { return c.next(); }) : db.block([&] { return c.prev(); });
    EXPECT_TRUE(step.has_value()) << step.error().to_string();
    if (!step) break;
  }
  return out;
}

void fill_scan_database(const std::string& path, uint32_t page_size, int reserve) {
  std::filesystem::remove(path);
  peer::Db db(path, false);
  db.exec("PRAGMA page_size=" + std::to_string(page_size));
  if (reserve > 0) {
    int n = reserve;
    sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &n);
  }
  db.exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF");
  db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, b, c, d); CREATE INDEX t_bc ON t(b, c DESC);"
          "CREATE INDEX t_d ON t(d DESC); CREATE TABLE w(k, v, PRIMARY KEY(k DESC)) WITHOUT ROWID");
  db.exec("BEGIN");
  const int64_t ids[] = {kMin, kMin + 1, -2, -1, 0, 1, 2, kMax - 1, kMax};
  for (int64_t id : ids)
    db.exec("INSERT INTO t VALUES(" + std::to_string(id) + ", 'edge', " + std::to_string(id % 7) + ", x'00')");
  // Small rows for depth, and payloads around and far beyond the overflow thresholds.
  db.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 600) "
          "INSERT INTO t SELECT i * 7919, i % 13, printf('%0*d', i % 40, i), "
          "CASE WHEN i % 50 = 0 THEN randomblob(" + std::to_string(page_size) + " * (1 + i % 3) + i) "
          "WHEN i % 7 = 0 THEN 1.5 * i ELSE NULL END FROM s");
  db.exec("INSERT INTO t VALUES(3, 'big', randomblob(" + std::to_string(3 * page_size) + "), zeroblob(" +
          std::to_string(page_size - 40) + "))");
  db.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
          "INSERT INTO w SELECT printf('k%05d', i), randomblob(i % 5 * 200) FROM s");
  db.exec("COMMIT");
}

TEST(BTreeRead, ScansMatchSqliteAtEveryPageSize) {
  peer::TempDir dir;
  for (uint32_t page_size = 512; page_size <= 65536; page_size *= 2) {
    for (int reserve : {0, 32}) {
      if (page_size == 512 && reserve == 32) continue;  // below the smallest usable size for this data
      SCOPED_TRACE(fmt::format("page_size={} reserve={}", page_size, reserve));
      const std::string path = dir.path() + "/s" + std::to_string(page_size) + "_" + std::to_string(reserve) + ".db";
      fill_scan_database(path, page_size, reserve);
      peer::Db lite(path);
      const std::map<std::string, int64_t> roots = root_pages(lite);
      auto image = peer::read_file(path);
      // Every read held pending and a small cache: each operation returns pending I/O and resumes.
      const bool held = page_size <= 2048;
      MemoryDb db(image, held ? 6 : 64, held);
      ASSERT_NE(db.pager, nullptr);

      struct Tree {
        std::string name;
        std::shared_ptr<const IndexInfo> info;
        std::string sql;
      } trees[] = {
          {"t", nullptr, "SELECT rowid, * FROM t ORDER BY rowid"},
          {"t_bc", index_info({SortOrder::Asc, SortOrder::Desc}), "SELECT b, c, id FROM t ORDER BY b, c DESC, id"},
          {"t_d", index_info({SortOrder::Desc}), "SELECT d, id FROM t ORDER BY d DESC, id"},
          {"w", index_info({SortOrder::Desc}, false), "SELECT k, v FROM w ORDER BY k DESC"},
      };
      for (auto& tree : trees) {
        SCOPED_TRACE(tree.name);
        auto expected = lite.rows(tree.sql);
        BTreeCursor c(db.pager, roots.at(tree.name), tree.info);
        auto forwards = scan(db, c, true);
        ASSERT_EQ(forwards.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
          if (tree.info == nullptr) {
            peer::expect_row_matches(forwards[i], expected[i]);
          } else {
            ASSERT_EQ(forwards[i].size(), expected[i].size()) << i;
            for (size_t k = 0; k < expected[i].size(); ++k)
              ASSERT_TRUE(same_value(forwards[i][k], expected[i][k]))
                  << "entry " << i << ": " << row_debug(forwards[i]) << " vs " << row_debug(expected[i]);
          }
        }
        auto backwards = scan(db, c, false);
        std::reverse(backwards.begin(), backwards.end());
        ASSERT_EQ(backwards.size(), forwards.size());
        for (size_t i = 0; i < forwards.size(); ++i) ASSERT_EQ(row_debug(backwards[i]), row_debug(forwards[i])) << i;
        EXPECT_EQ(*db.block([&] { return c.count(); }), expected.size());
        EXPECT_EQ(*db.block([&] { return c.count(); }), expected.size());
      }
    }
  }
}

// The entry a seek designates in a sorted list of keys, as an index into it (or none).
std::optional<size_t> model_answer(const std::vector<int64_t>& keys, int64_t k, SeekOp op) {
  auto lower = std::lower_bound(keys.begin(), keys.end(), k);
  auto upper = std::upper_bound(keys.begin(), keys.end(), k);
  switch (op.kind) {
    case SeekOp::Kind::GE:
      if (op.eq_only) return lower != keys.end() && *lower == k ? std::optional<size_t>(lower - keys.begin()) : std::nullopt;
      return lower != keys.end() ? std::optional<size_t>(lower - keys.begin()) : std::nullopt;
    case SeekOp::Kind::GT: return upper != keys.end() ? std::optional<size_t>(upper - keys.begin()) : std::nullopt;
    case SeekOp::Kind::LE:
      if (upper == keys.begin()) return std::nullopt;
      if (op.eq_only && *(upper - 1) != k) return std::nullopt;
      return size_t(upper - keys.begin() - 1);
    case SeekOp::Kind::LT: return lower != keys.begin() ? std::optional<size_t>(lower - keys.begin() - 1) : std::nullopt;
  }
  return std::nullopt;
}

const SeekOp kOps[] = {SeekOp::GE(false), SeekOp::GE(true), SeekOp::GT(), SeekOp::LE(false), SeekOp::LE(true), SeekOp::LT()};

// Runs a seek and the step a TryAdvance owes; for eq_only, an entry found by stepping counts only
// when its key is equal (`key_of` gives the key at the cursor).
template <class Seek, class KeyOf>
std::optional<int64_t> seek_and_settle(MemoryDb& db, BTreeCursor& c, SeekOp op, int64_t k, Seek&& seek, KeyOf&& key_of) {
  auto r = db.block(seek);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  if (!r) return std::nullopt;
  if (*r == SeekResult::NotFound) return std::nullopt;
  if (*r == SeekResult::TryAdvance) {
    const bool fwd = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT;
    auto s = fwd ? db.block([&] { return c.next(); }) : db.block([&] { return c.prev(); });
    EXPECT_TRUE(s.has_value());
    if (!c.has_record()) return std::nullopt;
  }
  EXPECT_TRUE(c.has_record());
  int64_t got = key_of();
  if (op.eq_only && got != k) return std::nullopt;
  return got;
}

// Runs `seek`, a seek with `op` for the key that `k` stands for in the sorted model `order`, and
// checks it lands where the model says (`key_of` gives the model key of the entry at the cursor).
template <class Seek, class KeyOf>
void expect_seek_as_model(MemoryDb& db, BTreeCursor& c, const std::vector<int64_t>& order, int64_t k, SeekOp op,
                          Seek&& seek, KeyOf&& key_of) {
  const std::optional<size_t> want = model_answer(order, k, op);
  const std::optional<int64_t> got = seek_and_settle(db, c, op, k, seek, key_of);
  ASSERT_EQ(got, want ? std::optional<int64_t>(order[*want]) : std::nullopt);
}

// The entry a seek with `op` designates among `n` entries in index order, given each one's order
// against the key (`order_at(i)`: below, equal or above 0): the first the operator accepts going
// forwards, the last going back; `n` for none, and for an exact seek whose entry is not equal.
template <class OrderAt>
size_t designated_entry(size_t n, SeekOp op, OrderAt&& order_at) {
  const bool forward = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT;
  size_t want = n;
  for (size_t i = 0; i < n; ++i) {
    const int o = order_at(i);
    const bool accepted = op.kind == SeekOp::Kind::GE   ? o >= 0
                          : op.kind == SeekOp::Kind::GT ? o > 0
                          : op.kind == SeekOp::Kind::LE ? o <= 0
                                                        : o < 0;
    if (!accepted) continue;
    want = i;
    if (forward) break;
  }
  if (want < n && op.eq_only && order_at(want) != 0) want = n;
  return want;
}

// After a seek with `op` that answered `r`: the step a TryAdvance owes, then in `got` the rowid
// (column `id_col`) of the entry the cursor lands on; none when it lands on none, or for an exact
// seek on an entry that `matches` (given the entry's row) finds unequal to the key, which the seek
// must then not have reported Found.
template <class Matches>
void settle_and_read(MemoryDb& db, BTreeCursor& c, SeekOp op, SeekResult r, size_t id_col, Matches&& matches,
                     std::optional<int64_t>& got) {
  got.reset();
  if (r == SeekResult::TryAdvance) {
    const bool fwd = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT;
    ASSERT_TRUE((fwd ? db.block([&] { return c.next(); }) : db.block([&] { return c.prev(); })).has_value());
  }
  if (r == SeekResult::NotFound || !c.has_record()) return;
  auto rec = db.block([&] { return c.record(); });
  ASSERT_TRUE(rec.has_value());
  const peer::Row row = peer::decode_record((*rec)->get_payload());
  if (!op.eq_only || matches(row)) got = row[id_col].i;
  else ASSERT_NE(r, SeekResult::Found) << "found " << row[0].debug();
}

// A key value of the index tests' values: NULL, an integer, a real, a text or a blob (its bytes in
// `bytes`, which must outlive the reference).
ValueRef key_value(const peer::PeerValue& v, const std::vector<uint8_t>& bytes) {
  return v.type == SQLITE_NULL      ? ValueRef::null()
         : v.type == SQLITE_INTEGER ? ValueRef::integer(v.i)
         : v.type == SQLITE_FLOAT   ? ValueRef::from_f64(v.d)
         : v.type == SQLITE_TEXT    ? ValueRef::text(v.bytes)
                                    : ValueRef::blob(bytes);
}

// Every kind of seek of a table holding `keys` (sorted, distinct) against the sorted model, at keys
// drawn with `rng` and beside them. The rows `removed` (distinct, none of `keys`) are inserted in key
// order with the others and deleted afterwards.
void check_table_seeks(const std::vector<int64_t>& keys, std::mt19937_64& rng, const std::vector<int64_t>& removed = {}) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/seek.db";
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=512; CREATE TABLE t(id INTEGER PRIMARY KEY, v); BEGIN");
    std::vector<int64_t> inserted = keys;
    inserted.insert(inserted.end(), removed.begin(), removed.end());
    std::sort(inserted.begin(), inserted.end());
    for (int64_t k : inserted) lite.exec("INSERT INTO t VALUES(" + std::to_string(k) + ", 'v')");
    for (int64_t k : removed) lite.exec("DELETE FROM t WHERE id = " + std::to_string(k));
    lite.exec("COMMIT");
  }
  auto image = peer::read_file(path);
  MemoryDb db(image, 8, true);
  BTreeCursor c(db.pager, 2);
  std::vector<int64_t> probes = {kMin, kMin + 1, kMin + 2, kMax, kMax - 1, kMax - 2, -1, 0, 1};
  for (int i = 0; i < 400; ++i) {
    int64_t base = keys[rng() % keys.size()];
    probes.push_back(base);
    if (base < kMax) probes.push_back(base + 1);
    if (base > kMin) probes.push_back(base - 1);
  }
  // An exact seek of a missing key leaves the cursor where an insert of that key goes: on the first
  // greater entry when its leaf holds one, else past the leaf's last entry (no record).
  size_t misses_on_entry = 0;
  auto expect_miss_stands_before_greater = [&](int64_t k) {
    SCOPED_TRACE(fmt::format("exact miss of {}", k));
    auto r = db.block([&] { return c.seek(SeekKey::TableRowId(k), SeekOp::GE(true)); });
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(*r, SeekResult::NotFound);
    if (!c.has_record()) return;
    auto greater = std::upper_bound(keys.begin(), keys.end(), k);
    ASSERT_NE(greater, keys.end());
    EXPECT_EQ(db.block([&] { return c.rowid(); })->value_or(-7), *greater);
    ++misses_on_entry;
  };
  for (size_t p = 0; p < probes.size(); ++p) {
    const int64_t k = probes[p];
    // Now and then the cache drops every page (as when another connection committed): the pages
    // the cursor kept from its last path are unloaded and must be read again, never reused.
    if (p % 37 == 36) {
      ASSERT_TRUE(db.pager->page_cache().write()->clear(false).has_value());
    }
    for (SeekOp op : kOps) {
      SCOPED_TRACE(fmt::format("key={} op={}", k, op.debug_string()));
      ASSERT_NO_FATAL_FAILURE(expect_seek_as_model(
          db, c, keys, k, op, [&] { return c.seek(SeekKey::TableRowId(k), op); },
          [&] { return db.block([&] { return c.rowid(); })->value_or(-7); }));
    }
    EXPECT_EQ(*db.block([&] { return c.exists(Value::integer(k)); }), std::binary_search(keys.begin(), keys.end(), k));
    if (!std::binary_search(keys.begin(), keys.end(), k)) expect_miss_stands_before_greater(k);
  }
  // Most missing keys fall inside a leaf: the cursor then stands on an entry.
  EXPECT_GT(misses_on_entry, 0u);
  // Equality seeks in key order, as reads through an index that follows the table's order make them:
  // each key once or twice in a row, every key or every other one, and a missing key between two
  // present ones. Each lands on its key, and a step from there reaches the key after it, across
  // leaves too.
  for (size_t stride : {1, 2}) {
    for (size_t i = 0; i < keys.size(); i += stride) {
      SCOPED_TRACE(fmt::format("stride={} key={}", stride, keys[i]));
      for (int again = 0; again < (i % 3 == 0 ? 2 : 1); ++again) {
        auto r = db.block([&] { return c.seek(SeekKey::TableRowId(keys[i]), SeekOp::GE(true)); });
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(*r, SeekResult::Found);
        ASSERT_EQ(db.block([&] { return c.rowid(); })->value_or(-7), keys[i]);
      }
      if (i + 1 < keys.size() && keys[i] + 1 < keys[i + 1]) {
        auto miss = db.block([&] { return c.seek(SeekKey::TableRowId(keys[i] + 1), SeekOp::GE(true)); });
        ASSERT_TRUE(miss.has_value());
        EXPECT_NE(*miss, SeekResult::Found);
        expect_miss_stands_before_greater(keys[i] + 1);
        ASSERT_EQ(*db.block([&] { return c.seek(SeekKey::TableRowId(keys[i]), SeekOp::GE(true)); }), SeekResult::Found);
      }
      ASSERT_TRUE(db.block([&] { return c.next(); }).has_value());
      if (i + 1 < keys.size()) {
        ASSERT_TRUE(c.has_record());
        EXPECT_EQ(db.block([&] { return c.rowid(); })->value_or(-7), keys[i + 1]);
      } else {
        EXPECT_FALSE(c.has_record());
      }
    }
  }
  // A lookup within the leaf just read (after which the next lookup looks at that leaf first), then
  // one of a key some way past it: in the next leaf, a few leaves on, or far on. Each lands on its key.
  for (size_t i = 0; i + 2 < keys.size(); i += 7) {
    for (const size_t ahead : {size_t(40), size_t(120), size_t(400)}) {
      if (i + 2 + ahead >= keys.size()) continue;
      for (const size_t at : {i, i + 2, i + 2 + ahead}) {
        SCOPED_TRACE(fmt::format("from {} ahead {}: key {}", keys[i], ahead, keys[at]));
        auto r = db.block([&] { return c.seek(SeekKey::TableRowId(keys[at]), SeekOp::GE(true)); });
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(*r, SeekResult::Found);
        ASSERT_EQ(db.block([&] { return c.rowid(); })->value_or(-7), keys[at]);
      }
    }
  }
}

TEST(BTreeRead, TableSeeksMatchSortedModel) {
  // Keys spread at random (the extremes of the range among them), and keys laid out as a search
  // that guesses a key's place from a leaf's first and last keys meets them: every rowid of a
  // range (crossing zero), the same with gaps (single rows and a run deleted), and keys spread
  // unevenly (squares, denser at the start of each leaf than at its end); and a table deep enough
  // that the root's children are interior pages with neighbours on both sides (every third rowid),
  // whose searches start from the keys read around them in the root; and runs of rows deleted after
  // the inserts, so that many leaves end below the key their parent holds above them (the key of a
  // deleted last row stays there).
  std::mt19937_64 rng(42);
  std::vector<int64_t> spread = {kMin, kMin + 1, kMax - 1, kMax, 0};
  for (int i = 0; i < 3000; ++i) spread.push_back(int64_t(rng() % 20000) - 10000);
  for (int i = 0; i < 200; ++i) spread.push_back(int64_t(rng()));
  std::sort(spread.begin(), spread.end());
  spread.erase(std::unique(spread.begin(), spread.end()), spread.end());
  std::vector<int64_t> range, gaps, squares, deep;
  for (int64_t i = -1000; i <= 2000; ++i) {
    range.push_back(i);
    if (i % 7 != 3 && (i < 500 || i > 540)) gaps.push_back(i);
    if (i > 0) squares.push_back(i * i);
  }
  for (int64_t i = 1; i <= 12000; ++i) deep.push_back(3 * i);
  std::vector<int64_t> kept, deleted;
  for (int64_t i = 1; i <= 3000; ++i) (i % 40 < 28 ? kept : deleted).push_back(i);
  const std::vector<int64_t> none;
  const struct {
    const char* name;
    const std::vector<int64_t>& keys;
    const std::vector<int64_t>& removed;
  } cases[] = {{"spread", spread, none}, {"range", range, none},     {"gaps", gaps, none},
               {"squares", squares, none}, {"deep", deep, none}, {"deleted runs", kept, deleted}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_table_seeks(c.keys, rng, c.removed);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A file of 512-byte pages whose table t(x, pad) has `n` rows, each (x, zeroblob(pad)) from
// `row(i)`, and two indexes on it: ia (x, pad) and id (x DESC, pad).
void write_two_way_index_file(const std::string& path, int n, const std::function<std::pair<int64_t, int>(int)>& row) {
  peer::Db lite(path, false);
  lite.exec("PRAGMA page_size=512; CREATE TABLE t(x, pad); CREATE INDEX ia ON t(x, pad); CREATE INDEX id ON t(x DESC, pad);"
            "BEGIN");
  for (int i = 0; i < n; ++i) {
    const auto [x, pad] = row(i);
    lite.exec(fmt::format("INSERT INTO t VALUES({}, zeroblob({}))", x, pad));
  }
  lite.exec("COMMIT");
}

// The file write_two_way_index_file made, read back: its index roots, its x values in order, and the
// engine's in-memory copy of it.
struct TwoWayIndexFile {
  std::map<std::string, int64_t> roots;
  std::vector<int64_t> xs;
  std::vector<uint8_t> image;
  std::unique_ptr<MemoryDb> db;

  explicit TwoWayIndexFile(const std::string& path) {
    peer::Db lite(path);
    roots = root_pages(lite);
    for (auto& r : lite.rows("SELECT x FROM t ORDER BY x")) xs.push_back(r[0].i);
    image = peer::read_file(path);
    db = std::make_unique<MemoryDb>(image, 8, true);
  }

  // A cursor on index ia (ascending x) or id (descending x), and the model's order of its entries:
  // each x mapped by `order_key`, which must follow the index's order.
  BTreeCursor cursor(bool desc) const {
    return BTreeCursor(db->pager, roots.at(desc ? "id" : "ia"),
                       index_info({desc ? SortOrder::Desc : SortOrder::Asc, SortOrder::Asc}));
  }
  std::vector<int64_t> model(const std::function<int64_t(int64_t)>& order_key) const {
    std::vector<int64_t> order;
    for (int64_t x : xs) order.push_back(order_key(x));
    std::sort(order.begin(), order.end());
    return order;
  }

  // Seeks `c` for the integer `k` with `op` and checks it lands where the sorted model `order` says.
  void expect_seek(BTreeCursor& c, const std::vector<int64_t>& order, int64_t k, SeekOp op,
                   const std::function<int64_t(int64_t)>& order_key) const {
    SCOPED_TRACE(fmt::format("key={} op={}", k, op.debug_string()));
    ValueRef key[] = {ValueRef::integer(k)};
    expect_seek_as_model(
        *db, c, order, order_key(k), op, [&] { return c.seek_unpacked(key, op); },
        [&] {
          auto rec = db->block([&] { return c.record(); });
          return order_key(peer::decode_record((*rec)->get_payload())[0].i);
        });
  }
};

TEST(BTreeRead, IndexSeeksMatchSortedModel) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/iseek.db";
  std::mt19937_64 rng(7);
  // Padding of varying size, some beyond the local limit of an index cell.
  write_two_way_index_file(path, 2500, [&](int i) {
    const int pad = i % 97 == 0 ? 400 : int(rng() % 30);
    return std::pair{int64_t(rng() % 201) - 100, pad};
  });
  const TwoWayIndexFile file(path);
  for (bool desc : {false, true}) {
    SCOPED_TRACE(desc ? "desc" : "asc");
    // In index order a DESC column sorts by the negated value.
    const auto order_key = [desc](int64_t x) { return desc ? -x : x; };
    const std::vector<int64_t> order = file.model(order_key);
    BTreeCursor c = file.cursor(desc);
    for (int64_t k = -103; k <= 103; ++k)
      for (SeekOp op : kOps) ASSERT_NO_FATAL_FAILURE(file.expect_seek(c, order, k, op, order_key));
  }
}

// Integer keys at both ends of every width a record stores an integer in (1, 2, 3, 4, 6 and 8
// bytes, and the constants 0 and 1), negative and positive, each stored a few times: seeks for each
// value and its neighbours land where the model says, in ascending and descending indexes.
TEST(BTreeRead, IndexSeeksReadEveryIntegerWidth) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/widths.db";
  std::vector<int64_t> values;
  for (int64_t top : {int64_t(1), int64_t(127), int64_t(32767), int64_t(8388607), int64_t(2147483647),
                      int64_t(140737488355327), std::numeric_limits<int64_t>::max()}) {
    values.push_back(top);
    values.push_back(-top - 1);
    if (top != std::numeric_limits<int64_t>::max()) {
      values.push_back(top + 1);
      values.push_back(-top - 2);
    }
  }
  values.push_back(0);
  write_two_way_index_file(path, int(values.size()) * 3,
                           [&](int i) { return std::pair{values[size_t(i) % values.size()], i % 5}; });
  const TwoWayIndexFile file(path);
  for (bool desc : {false, true}) {
    SCOPED_TRACE(desc ? "desc" : "asc");
    const auto order_key = [desc](int64_t x) { return desc ? ~x : x; };  // ~x: the DESC order without overflow
    const std::vector<int64_t> order = file.model(order_key);
    BTreeCursor c = file.cursor(desc);
    for (int64_t v : values) {
      for (int64_t step : {-1, 0, 1}) {
        if ((step < 0 && v == std::numeric_limits<int64_t>::min()) ||
            (step > 0 && v == std::numeric_limits<int64_t>::max()))
          continue;
        for (SeekOp op : kOps) ASSERT_NO_FATAL_FAILURE(file.expect_seek(c, order, v + step, op, order_key));
      }
    }
  }
}

// Integer first values spread as real keys spread them: runs of one to seven entries per value
// rising by one (the line items of numbered orders), distinct values three apart, squares (denser
// at the start of each page than at its end), three-byte negatives rising into four bytes, and
// steps of 2^35 (too wide to place a key by its value); rows written in shuffled order so that the
// rowids of equal values are out of step with them. The index ix(x) is deep enough that the pages
// below its root hold more than sixteen cells. Seeks by every operator, in a shuffled order, of
// every value, each one's neighbours and both ends, and of every entry's (value, rowid) and its
// rowid's neighbours, land where the sorted model says.
TEST(BTreeRead, IndexSeeksOnSpreadIntegerKeysMatchSortedModel) {
  std::mt19937_64 rng(23);
  constexpr int kRows = 4000;
  std::vector<int64_t> runs;
  for (int64_t v = 1; runs.size() < size_t(kRows); ++v)
    for (int64_t n = 1 + int64_t(rng() % 7); n > 0 && runs.size() < size_t(kRows); --n) runs.push_back(v);
  std::vector<int64_t> threes, squares, negatives, wide;
  for (int64_t i = 0; i < kRows; ++i) {
    threes.push_back(3 * i);
    squares.push_back(i * i);
    negatives.push_back(-8388000 + 2500 * i);
    wide.push_back((i - kRows / 2) * (int64_t{1} << 35));
  }
  const struct {
    const char* name;
    const std::vector<int64_t>& xs;
  } cases[] = {{"runs", runs}, {"threes", threes}, {"squares", squares}, {"negatives", negatives}, {"wide", wide}};
  // A (value, rowid) pair as one integer in index order (rowids stay below 8192, values below 2^50).
  auto pair_key = [](int64_t x, int64_t rowid) { return x * 8192 + rowid; };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    peer::TempDir dir;
    const std::string path = dir.path() + "/spread.db";
    std::vector<int64_t> order = cs.xs;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::pair<int64_t, int64_t>> entries;  // (x, rowid)
    {
      peer::Db lite(path, false);
      lite.exec("PRAGMA page_size=512; CREATE TABLE t(x); CREATE INDEX ix ON t(x); BEGIN");
      for (int64_t x : order) lite.exec(fmt::format("INSERT INTO t VALUES({})", x));
      lite.exec("COMMIT");
      for (auto& r : lite.rows("SELECT x, rowid FROM t ORDER BY x, rowid")) entries.emplace_back(r[0].i, r[1].i);
      ASSERT_GE(lite.rows("SELECT count(*) FROM dbstat WHERE name = 'ix' AND pagetype = 'internal' AND ncell > 16")
                    .at(0)
                    .at(0)
                    .i,
                2);
    }
    peer::Db lite(path);
    const int64_t root = root_pages(lite).at("ix");
    auto image = peer::read_file(path);
    MemoryDb db(image, 8, true);
    BTreeCursor c(db.pager, root, index_info({SortOrder::Asc}));
    std::vector<int64_t> xs, pairs;
    for (auto [x, rowid] : entries) {
      xs.push_back(x);
      pairs.push_back(pair_key(x, rowid));
    }
    auto entry_at_cursor = [&] {
      auto rec = db.block([&] { return c.record(); });
      EXPECT_TRUE(rec.has_value());
      const peer::Row row = peer::decode_record((*rec)->get_payload());
      return std::pair{row.at(0).i, row.at(1).i};
    };
    // Keys of the value alone: every value, its neighbours, and both ends.
    std::vector<int64_t> values = {xs.front() - 1, xs.back() + 1};
    for (int64_t x : xs) values.insert(values.end(), {x - 1, x, x + 1});
    std::shuffle(values.begin(), values.end(), rng);
    for (int64_t k : values) {
      for (SeekOp op : kOps) {
        SCOPED_TRACE(fmt::format("key={} op={}", k, op.debug_string()));
        ValueRef key[] = {ValueRef::integer(k)};
        ASSERT_NO_FATAL_FAILURE(expect_seek_as_model(
            db, c, xs, k, op, [&] { return c.seek_unpacked(key, op); }, [&] { return entry_at_cursor().first; }));
      }
    }
    // Keys of a value and a rowid: every entry's, and its rowid's neighbours.
    std::vector<std::pair<int64_t, int64_t>> keys;
    for (auto [x, rowid] : entries) keys.insert(keys.end(), {{x, rowid - 1}, {x, rowid}, {x, rowid + 1}});
    std::shuffle(keys.begin(), keys.end(), rng);
    for (auto [x, rowid] : keys) {
      for (SeekOp op : kOps) {
        SCOPED_TRACE(fmt::format("key=({}, {}) op={}", x, rowid, op.debug_string()));
        ValueRef key[] = {ValueRef::integer(x), ValueRef::integer(rowid)};
        ASSERT_NO_FATAL_FAILURE(expect_seek_as_model(
            db, c, pairs, pair_key(x, rowid), op, [&] { return c.seek_unpacked(key, op); }, [&] {
              const auto [ex, er] = entry_at_cursor();
              return pair_key(ex, er);
            }));
      }
    }
  }
}

// Seeks with keys in ascending order from where the previous one left the cursor, as a join's inner
// index is read (seek, then steps over the matching entries): each lands on the first entry the
// operator accepts, never on a later duplicate or past a smaller key. The keys run forwards with
// gaps, repeat, step back now and then, and the cursor is left anywhere from the first match to
// past the last one; duplicates span leaves and some entries spill to overflow pages.
TEST(BTreeRead, AscendingIndexSeeksLandOnTheFirstAcceptedEntry) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/ascending.db";
  std::mt19937_64 rng(11);
  // Even keys only, many repeated: odd keys fall in the gaps.
  write_two_way_index_file(path, 3000, [&](int i) {
    const int pad = i % 89 == 0 ? 400 : int(rng() % 8);
    return std::pair{2 * (int64_t(rng() % 300) - 150), pad};
  });
  peer::Db lite(path);
  const std::map<std::string, int64_t> roots = root_pages(lite);
  auto image = peer::read_file(path);
  MemoryDb db(image, 8, true);
  for (bool desc : {false, true}) {
    SCOPED_TRACE(desc ? "desc" : "asc");
    // The entries in index order, as (key in ascending terms, rowid).
    std::vector<std::pair<int64_t, int64_t>> entries;
    for (auto& r : lite.rows(desc ? "SELECT x, rowid FROM t ORDER BY x DESC, pad, rowid"
                                  : "SELECT x, rowid FROM t ORDER BY x, pad, rowid"))
      entries.emplace_back(desc ? -r[0].i : r[0].i, r[1].i);
    BTreeCursor c(db.pager, roots.at(desc ? "id" : "ia"),
                  index_info({desc ? SortOrder::Desc : SortOrder::Asc, SortOrder::Asc}));
    const SeekOp ops[] = {SeekOp::GE(true), SeekOp::GE(false), SeekOp::GT()};
    for (SeekOp op : ops) {
      int64_t mk = -304;
      for (int n = 0; mk <= 304; ++n) {
        const int64_t k = desc ? -mk : mk;
        SCOPED_TRACE(fmt::format("key={} op={} seek={}", k, op.debug_string(), n));
        auto first = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
          return op.kind == SeekOp::Kind::GT ? e.first > mk : e.first >= mk;
        });
        const bool want_found = first != entries.end() && (!op.eq_only || first->first == mk);
        ValueRef key[] = {ValueRef::integer(k)};
        auto r = db.block([&] { return c.seek_unpacked(key, op); });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        if (!want_found) {
          ASSERT_NE(*r, SeekResult::Found);
        } else {
          if (*r == SeekResult::TryAdvance) {
            ASSERT_TRUE(db.block([&] { return c.next(); }).has_value());
          }
          ASSERT_TRUE(c.has_record());
          auto rec = db.block([&] { return c.record(); });
          ASSERT_TRUE(rec.has_value());
          auto row = peer::decode_record((*rec)->get_payload());
          ASSERT_EQ(row.size(), 3u);
          ASSERT_EQ(row[2].i, first->second) << "landed on key " << row[0].i;
          // Steps over some of the matching entries, or all of them and one more.
          const size_t matches = size_t(std::count_if(first, entries.end(), [&](const auto& e) { return e.first == first->first; }));
          const size_t steps = rng() % 3 == 0 ? matches : size_t(rng() % (matches + 1));
          for (size_t s = 0; s < steps; ++s) ASSERT_TRUE(db.block([&] { return c.next(); }).has_value());
        }
        // Mostly forwards by one key or a few; now and then the same key again or a step back.
        const int turn = int(rng() % 10);
        mk += turn == 0 ? 0 : turn == 1 ? -3 : int64_t(1 + rng() % 3);
      }
    }
  }
}

// The order of two values in an index: NULL, then numbers (integers and reals together), texts and
// blobs, each kind in its own order.
int peer_order(const peer::PeerValue& a, const peer::PeerValue& b) {
  auto kind = [](const peer::PeerValue& v) {
    return v.type == SQLITE_NULL ? 0 : v.type == SQLITE_TEXT ? 2 : v.type == SQLITE_BLOB ? 3 : 1;
  };
  if (kind(a) != kind(b)) return kind(a) < kind(b) ? -1 : 1;
  if (kind(a) == 0) return 0;
  if (kind(a) == 1) {
    const double x = a.type == SQLITE_INTEGER ? double(a.i) : a.d, y = b.type == SQLITE_INTEGER ? double(b.i) : b.d;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const int c = a.bytes.compare(b.bytes);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Seeks of every operator on indexes whose column holds NULLs, integers, reals equal to some of
// them and between them, texts (some long enough to spill to overflow pages) and blobs, ascending
// and descending. The keys run through every value kind in index order (each seek starting where the
// previous one left the cursor, so that the key misses just before the first entry of a leaf, just
// after its last, between two entries, or falls on a run of duplicates across a leaf boundary), then
// in a scattered order; each lands where the model of the index order says.
TEST(BTreeRead, IndexSeeksOnMixedKindsMatchTheIndexOrder) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/mixed.db";
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=512; CREATE TABLE t(x); CREATE INDEX ia ON t(x); CREATE INDEX id ON t(x DESC); BEGIN");
    std::mt19937_64 rng(5);
    for (int i = 0; i < 1500; ++i) {
      const int kind = int(rng() % 10);
      const int64_t v = int64_t(rng() % 120) * 2 - 60;  // even numbers: the odd ones fall between entries
      std::string sql;
      if (kind == 0) sql = "NULL";
      else if (kind <= 4) sql = std::to_string(v);
      else if (kind == 5) sql = fmt::format("{}.5", v);
      else if (kind == 6) sql = fmt::format("{}.0", v);
      else if (kind == 7) sql = fmt::format("'t{:03}'", v + 60);
      else if (kind == 8) sql = fmt::format("'l{:03}' || printf('%.300c', 'x')", v + 60);
      else sql = fmt::format("x'{:02x}'", uint8_t(v + 60));
      lite.exec("INSERT INTO t VALUES(" + sql + ")");
    }
    lite.exec("COMMIT");
  }
  peer::Db lite(path);
  const std::map<std::string, int64_t> roots = root_pages(lite);
  const std::vector<peer::Row> rows = lite.rows("SELECT x, rowid FROM t");
  // The keys sought, in index order: below and above everything of each kind, on and between entries.
  std::vector<peer::PeerValue> keys = {peer::PeerValue{}};
  for (int64_t v = -63; v <= 63; ++v) keys.push_back(peer::PeerValue::integer(v));
  for (double d : {-1e9, -0.5, 0.5, 7.5, 1e9}) keys.push_back(peer::PeerValue::real(d));
  for (const char* t : {"", "l000", "l030", "l9", "s", "t", "t000", "t031", "t032", "t119", "u"})
    keys.push_back(peer::PeerValue{SQLITE_TEXT, 0, 0, t});
  keys.push_back(peer::PeerValue{SQLITE_TEXT, 0, 0, "l050" + std::string(300, 'x')});
  for (std::string b : {std::string(), std::string(1, '\x00'), std::string(1, '\x20'), std::string(1, '\x21'), std::string(2, '\x7f')})
    keys.push_back(peer::PeerValue{SQLITE_BLOB, 0, 0, b});
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return peer_order(a, b) < 0; });
  std::vector<peer::PeerValue> scattered = keys;
  std::shuffle(scattered.begin(), scattered.end(), std::mt19937_64(9));
  auto image = peer::read_file(path);
  MemoryDb db(image, 8, true);
  for (bool desc : {false, true}) {
    SCOPED_TRACE(desc ? "desc" : "asc");
    // The entries in index order, and each one's order against a key in the index's terms.
    std::vector<std::pair<peer::PeerValue, int64_t>> entries;
    for (const auto& r : rows) entries.emplace_back(r[0], r[1].i);
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
      const int c = peer_order(a.first, b.first);
      return c != 0 ? (desc ? c > 0 : c < 0) : a.second < b.second;
    });
    auto order = [&](const peer::PeerValue& entry, const peer::PeerValue& key) {
      const int c = peer_order(entry, key);
      return desc ? -c : c;
    };
    BTreeCursor c(db.pager, roots.at(desc ? "id" : "ia"), index_info({desc ? SortOrder::Desc : SortOrder::Asc}));
    for (SeekOp op : kOps) {
      for (const auto* sequence : {&keys, &scattered}) {
        for (const peer::PeerValue& k : *sequence) {
          SCOPED_TRACE(fmt::format("key={} op={}", k.debug(), op.debug_string()));
          const size_t want =
              designated_entry(entries.size(), op, [&](size_t i) { return order(entries[i].first, k); });
          const std::vector<uint8_t> bytes(k.bytes.begin(), k.bytes.end());
          const ValueRef key[] = {key_value(k, bytes)};
          auto r = db.block([&] { return c.seek_unpacked(key, op); });
          ASSERT_TRUE(r.has_value()) << r.error().to_string();
          // An exact forward seek that misses leaves the cursor on the first entry above the key
          // (or past the leaf's last), where the next seek of a join's ascending keys starts.
          if (*r == SeekResult::NotFound && op.kind == SeekOp::Kind::GE && op.eq_only && c.has_record()) {
            auto rec = db.block([&] { return c.record(); });
            ASSERT_TRUE(rec.has_value());
            const peer::Row row = peer::decode_record((*rec)->get_payload());
            size_t above = 0;
            while (above < entries.size() && order(entries[above].first, k) <= 0) ++above;
            ASSERT_LT(above, entries.size());
            ASSERT_EQ(row[1].i, entries[above].second) << "stands on " << row[0].debug();
          }
          std::optional<int64_t> got;
          ASSERT_NO_FATAL_FAILURE(
              settle_and_read(db, c, op, *r, 1, [&](const peer::Row& row) { return order(row[0], k) == 0; }, got));
          ASSERT_EQ(got, want < entries.size() ? std::optional<int64_t>(entries[want].second) : std::nullopt);
        }
      }
    }
  }
}

// Seeks on pages large enough that an index entry of up to 127 bytes always lies whole on its page,
// where most probes are decided from the entry's first column read in place: texts shorter than
// eight bytes, of eight bytes and more (some sharing their first eight bytes, some of bytes from
// 0x80 up, some long enough for a two-byte serial type), integers of every stored width, NULLs and
// reals among them, most values stored several times; ascending and descending. Keys of one value
// (every value stored, and its neighbours) and of a value and a rowid (entries' own, and their
// rowids' neighbours), by every operator, land where the model of the index order says.
TEST(BTreeRead, IndexSeeksOnLargerPagesMatchTheIndexOrder) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/larger.db";
  std::mt19937_64 rng(31);
  // The values stored, from which each row takes one.
  std::vector<peer::PeerValue> pool = {peer::PeerValue{}, peer::PeerValue::real(-0.5), peer::PeerValue::real(1e9)};
  for (int64_t top : {int64_t(127), int64_t(32767), int64_t(8388607), int64_t(2147483647), int64_t(140737488355327),
                      std::numeric_limits<int64_t>::max()})
    for (int64_t v : {top, -top - 1, top / 3, -top / 3}) pool.push_back(peer::PeerValue::integer(v));
  for (int64_t v = -5; v <= 5; ++v) pool.push_back(peer::PeerValue::integer(v));
  const std::string alphabet[] = {"a", "b", "z", "\xc3\xa9", "~", "0"};
  auto text = [](std::string t) { return peer::PeerValue{SQLITE_TEXT, 0, 0, std::move(t)}; };
  auto letters = [&](size_t n) {
    std::string t;
    while (t.size() < n) t += alphabet[rng() % 6];
    return t;
  };
  for (size_t n = 0; n <= 9; ++n) pool.push_back(text(letters(n)));
  for (int i = 0; i < 40; ++i) pool.push_back(text(letters(1 + rng() % 7)));
  for (int i = 0; i < 40; ++i) pool.push_back(text("prefix" + letters(2) + letters(rng() % 30)));
  for (int i = 0; i < 10; ++i) pool.push_back(text("prefixab" + letters(60 + rng() % 30)));
  pool.push_back(text("prefixab"));
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=1024; CREATE TABLE t(x); CREATE INDEX ia ON t(x); CREATE INDEX id ON t(x DESC); BEGIN");
    for (int i = 0; i < 1500; ++i) {
      const peer::PeerValue& v = pool[rng() % pool.size()];
      const std::string sql = v.type == SQLITE_NULL      ? "NULL"
                              : v.type == SQLITE_INTEGER ? std::to_string(v.i)
                              : v.type == SQLITE_FLOAT   ? fmt::format("{:.17g}", v.d)
                                                         : "'" + v.bytes + "'";
      lite.exec("INSERT INTO t VALUES(" + sql + ")");
    }
    lite.exec("COMMIT");
    ASSERT_GE(lite.rows("SELECT count(*) FROM dbstat WHERE name = 'ia' AND pagetype = 'internal'").at(0).at(0).i, 2);
  }
  peer::Db lite(path);
  const std::map<std::string, int64_t> roots = root_pages(lite);
  const std::vector<peer::Row> rows = lite.rows("SELECT x, rowid FROM t");
  // The keys of one value: each stored value, and texts and integers just beside it.
  std::vector<peer::PeerValue> values = pool;
  for (const peer::PeerValue& v : pool) {
    if (v.type == SQLITE_INTEGER && v.i != std::numeric_limits<int64_t>::max()) values.push_back(peer::PeerValue::integer(v.i + 1));
    if (v.type == SQLITE_TEXT) {
      values.push_back(text(v.bytes + "a"));
      if (!v.bytes.empty()) values.push_back(text(v.bytes.substr(0, v.bytes.size() - 1)));
    }
  }
  auto image = peer::read_file(path);
  MemoryDb db(image, 8, true);
  for (bool desc : {false, true}) {
    SCOPED_TRACE(desc ? "desc" : "asc");
    std::vector<std::pair<peer::PeerValue, int64_t>> entries;
    for (const auto& r : rows) entries.emplace_back(r[0], r[1].i);
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
      const int c = a.first.type == SQLITE_INTEGER && b.first.type == SQLITE_INTEGER
                        ? (a.first.i < b.first.i ? -1 : a.first.i > b.first.i ? 1 : 0)
                        : peer_order(a.first, b.first);
      return c != 0 ? (desc ? c > 0 : c < 0) : a.second < b.second;
    });
    // An entry against a key of one value, or of a value and a rowid (`rowid` set); two integers by
    // their exact values (peer_order compares numbers as reals).
    auto order = [&](const std::pair<peer::PeerValue, int64_t>& e, const peer::PeerValue& k, std::optional<int64_t> rowid) {
      const int c = e.first.type == SQLITE_INTEGER && k.type == SQLITE_INTEGER
                        ? (e.first.i < k.i ? -1 : e.first.i > k.i ? 1 : 0)
                        : peer_order(e.first, k);
      if (c != 0 || !rowid) return desc ? -c : c;
      return e.second < *rowid ? -1 : e.second > *rowid ? 1 : 0;
    };
    BTreeCursor c(db.pager, roots.at(desc ? "id" : "ia"), index_info({desc ? SortOrder::Desc : SortOrder::Asc}));
    auto expect_seek = [&](const peer::PeerValue& k, std::optional<int64_t> rowid, SeekOp op) {
      SCOPED_TRACE(fmt::format("key={} rowid={} op={}", k.debug(), rowid ? *rowid : -1, op.debug_string()));
      const size_t want = designated_entry(entries.size(), op, [&](size_t i) { return order(entries[i], k, rowid); });
      const std::vector<uint8_t> bytes(k.bytes.begin(), k.bytes.end());
      const ValueRef key[] = {key_value(k, bytes), ValueRef::integer(rowid ? *rowid : 0)};
      auto r = db.block([&] { return c.seek_unpacked(std::span<const ValueRef>(key, rowid ? 2 : 1), op); });
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      std::optional<int64_t> got;
      ASSERT_NO_FATAL_FAILURE(settle_and_read(
          db, c, op, *r, 1, [&](const peer::Row& row) { return order({row[0], row[1].i}, k, rowid) == 0; }, got));
      ASSERT_EQ(got, want < entries.size() ? std::optional<int64_t>(entries[want].second) : std::nullopt);
    };
    std::shuffle(values.begin(), values.end(), rng);
    for (const peer::PeerValue& k : values)
      for (SeekOp op : kOps) ASSERT_NO_FATAL_FAILURE(expect_seek(k, std::nullopt, op));
    for (size_t i = 0; i < entries.size(); i += 3)
      for (int64_t step : {-1, 0, 1})
        for (SeekOp op : kOps) ASSERT_NO_FATAL_FAILURE(expect_seek(entries[i].first, entries[i].second + step, op));
  }
}

// The rowids still in table t of the file at `path` and the root pages of its trees, once libsqlite3
// has checked the file.
void read_kept_rows_and_roots(const std::string& path, std::set<int64_t>& kept, std::map<std::string, int64_t>& roots) {
  peer::Db lite(path);
  for (auto& r : lite.rows("SELECT id FROM t")) kept.insert(r[0].i);
  ASSERT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
  roots = root_pages(lite);
}

// A seek with `op` by the first two values of entry `p` of `all` (as for expect_whole_key_seek, the
// rowid left out) lands on the kept entry the operator accepts among those equal to the key in
// those two columns, or beyond them on the operator's side.
void expect_two_value_seek(MemoryDb& db, BTreeCursor& c, std::span<const ValueRef> key, const std::vector<peer::Row>& all,
                           size_t p, const std::set<int64_t>& kept, SeekOp op) {
  const size_t id_col = all[p].size() - 1;
  auto tied = [&](size_t q) { return same_value(all[q][0], all[p][0]) && same_value(all[q][1], all[p][1]); };
  // The run of entries equal to the key: [first, last).
  size_t first = p, last = p + 1;
  while (first > 0 && tied(first - 1)) --first;
  while (last < all.size() && tied(last)) ++last;
  std::optional<int64_t> want;
  const bool forward = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT;
  const bool inclusive = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::LE;
  if (forward) {
    for (size_t q = inclusive ? first : last; q < (op.eq_only ? last : all.size()) && !want; ++q)
      if (kept.count(all[q][id_col].i)) want = all[q][id_col].i;
  } else {
    for (size_t q = inclusive ? last : first; q-- > (op.eq_only ? first : 0) && !want;)
      if (kept.count(all[q][id_col].i)) want = all[q][id_col].i;
  }
  auto r = db.block([&] { return c.seek_unpacked(key, op); });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // A step past the run lands on no match for an exact seek.
  std::optional<int64_t> got;
  ASSERT_NO_FATAL_FAILURE(settle_and_read(
      db, c, op, *r, id_col,
      [&](const peer::Row& row) { return same_value(row[0], all[p][0]) && same_value(row[1], all[p][1]); }, got));
  ASSERT_EQ(got, want);
}

// A seek with `op` by the whole key of entry `p` of `all` (an index's entries as first written, in
// its order, each row's rowid last) lands on the kept entry the operator accepts: the entry itself
// when kept, else the nearest kept one on the operator's side.
void expect_whole_key_seek(MemoryDb& db, BTreeCursor& c, std::span<const ValueRef> key, const std::vector<peer::Row>& all,
                           size_t p, const std::set<int64_t>& kept, SeekOp op) {
  const size_t id_col = all[p].size() - 1;
  const int64_t id = all[p][id_col].i;
  std::optional<int64_t> want;
  const bool forward = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT;
  const bool inclusive = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::LE;
  if (op.eq_only) {
    if (kept.count(id)) want = id;
  } else if (forward) {
    for (size_t q = inclusive ? p : p + 1; q < all.size() && !want; ++q)
      if (kept.count(all[q][id_col].i)) want = all[q][id_col].i;
  } else {
    for (size_t q = inclusive ? p + 1 : p; q-- > 0 && !want;)
      if (kept.count(all[q][id_col].i)) want = all[q][id_col].i;
  }
  auto got = seek_and_settle(
      db, c, op, id, [&] { return c.seek_unpacked(key, op); },
      [&] {
        auto rec = db.block([&] { return c.record(); });
        return peer::decode_record((*rec)->get_payload())[id_col].i;
      });
  ASSERT_EQ(got, want);
}

// Seeks by a whole index key, value and rowid, as UPDATE and DELETE find the entry they replace:
// in indexes under each collation and sort order, with duplicate values told apart by their rowids,
// NULLs, integers, reals, blobs, and texts long enough to spill to overflow pages. Every key of the
// indexes as first written is sought with every operator after a third of the rows went, so the
// keys still there and those gone are both sought; each lands where the indexes' order says.
TEST(BTreeRead, WholeKeySeeksLandWhereTheIndexOrderSays) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/whole.db";
  struct Index {
    const char* name;
    const char* order_by;
    KeyInfo value;
  };
  const Index indexes[] = {
      {"i_bin", "v, id", KeyInfo{SortOrder::Asc, CollationSeq::Binary(), std::nullopt}},
      {"i_desc", "v DESC, id", KeyInfo{SortOrder::Desc, CollationSeq::Binary(), std::nullopt}},
      {"i_nocase", "v COLLATE NOCASE, id", KeyInfo{SortOrder::Asc, CollationSeq::NoCase(), std::nullopt}},
      {"i_rtrim", "v COLLATE RTRIM DESC, id", KeyInfo{SortOrder::Desc, CollationSeq::Rtrim(), std::nullopt}},
  };
  std::map<std::string, std::vector<peer::Row>> written;  // each index's (value, rowid) in index order
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=512; CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
              "CREATE INDEX i_bin ON t(v); CREATE INDEX i_desc ON t(v DESC); CREATE INDEX i_nocase ON t(v COLLATE NOCASE);"
              "CREATE INDEX i_rtrim ON t(v COLLATE RTRIM DESC); BEGIN");
    // Few distinct values, so most have several rowids; texts differing in case and trailing
    // spaces, some past the local part of a cell with a long shared start.
    lite.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1200) "
              "INSERT INTO t SELECT i * 3, CASE i % 9 "
              "WHEN 0 THEN NULL WHEN 1 THEN i % 13 - 6 WHEN 2 THEN (i % 5) + 0.5 WHEN 3 THEN x'00ff' "
              "WHEN 4 THEN printf('%.*c', 300, 'L') || (i % 4) "
              "WHEN 5 THEN upper(printf('key%d', i % 17)) WHEN 6 THEN printf('key%d  ', i % 17) "
              "ELSE printf('key%d', i % 17) END FROM s");
    lite.exec("COMMIT");
    for (const Index& ix : indexes)
      written[ix.name] = lite.rows(std::string("SELECT v, id FROM t ORDER BY ") + ix.order_by);
    lite.exec("DELETE FROM t WHERE id % 9 IN (0, 4, 7)");
  }
  std::set<int64_t> kept;
  std::map<std::string, int64_t> roots;
  ASSERT_NO_FATAL_FAILURE(read_kept_rows_and_roots(path, kept, roots));
  auto image = peer::read_file(path);
  MemoryDb db(image, 8, true);
  for (const Index& ix : indexes) {
    SCOPED_TRACE(ix.name);
    auto info = std::make_shared<IndexInfo>();
    info->key_info = {ix.value, KeyInfo{}};
    info->has_rowid = true;
    info->num_cols = 2;
    BTreeCursor c(db.pager, roots.at(ix.name), info);
    const std::vector<peer::Row>& all = written.at(ix.name);
    for (size_t p = 0; p < all.size(); ++p) {
      const peer::PeerValue& v = all[p][0];
      const int64_t id = all[p][1].i;
      ValueRef key[2] = {ValueRef(), ValueRef::integer(id)};
      if (v.type == SQLITE_INTEGER) key[0] = ValueRef::integer(v.i);
      else if (v.type == SQLITE_FLOAT) key[0] = ValueRef::from_f64(v.d);
      else if (v.type == SQLITE_TEXT) key[0] = ValueRef::text(v.bytes);
      else if (v.type == SQLITE_BLOB)
        key[0] = ValueRef::blob({reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size()});
      for (SeekOp op : kOps) {
        SCOPED_TRACE(fmt::format("entry {} ({}, {}) op={}", p, v.debug(), id, op.debug_string()));
        ASSERT_NO_FATAL_FAILURE(expect_whole_key_seek(db, c, key, all, p, kept, op));
      }
    }
  }
}

// Whole-key seeks in two-column indexes whose entries mostly tie on their first column (an integer
// or a text, ascending or descending): the second column (NULLs, integers of every width, short
// texts, texts near and past the local part of a cell, sorted either way) and then the rowid decide
// where each seek lands, as the index order says.
TEST(BTreeRead, SeeksTiedOnTheFirstColumnLandWhereTheOtherColumnsSay) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/tied.db";
  struct Index {
    const char* name;
    const char* columns;
    const char* order_by;
    SortOrder first, second;
  };
  const Index indexes[] = {
      {"i_ab", "a, b", "a, b, id", SortOrder::Asc, SortOrder::Asc},
      {"i_adb", "a DESC, b", "a DESC, b, id", SortOrder::Desc, SortOrder::Asc},
      {"i_abd", "a, b DESC", "a, b DESC, id", SortOrder::Asc, SortOrder::Desc},
      {"i_tb", "ta, b", "ta, b, id", SortOrder::Asc, SortOrder::Asc},
      {"i_tdbd", "ta DESC, b DESC", "ta DESC, b DESC, id", SortOrder::Desc, SortOrder::Desc},
  };
  std::map<std::string, std::vector<peer::Row>> written;  // each index's (first, b, rowid) in index order
  {
    peer::Db lite(path, false);
    std::string ddl = "PRAGMA page_size=512; CREATE TABLE t(id INTEGER PRIMARY KEY, a, ta, b);";
    for (const Index& ix : indexes) ddl += fmt::format("CREATE INDEX {} ON t({});", ix.name, ix.columns);
    lite.exec(ddl + "BEGIN");
    // Five integers and eight texts (four long enough for a two-byte serial type, one of them with
    // a second byte that reads as an integer's serial type) in the first columns, so each first
    // value has a hundred entries or more; second values repeat too, leaving the rowid to decide
    // among equal pairs.
    lite.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1500) "
              "INSERT INTO t SELECT i * 2, i % 5 - 2, "
              "CASE WHEN i % 8 = 7 THEN printf('%.*c', 64, 'k') || (i % 3) WHEN i % 8 = 5 THEN printf('%.*c', 58, 'k') "
              "ELSE printf('k%d', i % 4) END, "
              "CASE i % 7 "
              "WHEN 0 THEN NULL WHEN 1 THEN i % 11 - 5 WHEN 2 THEN (i % 13) * 1000003 - 6000000 "
              "WHEN 3 THEN printf('s%d', i % 6) WHEN 4 THEN printf('%.*c', 60 + (i % 3) * 10, 'm') || (i % 5) "
              "WHEN 5 THEN printf('%.*c', 200, 'L') || (i % 3) ELSE (i % 3) * 4294967296 - 1 END FROM s");
    lite.exec("COMMIT");
    for (const Index& ix : indexes) {
      const bool text = std::string(ix.columns).starts_with("ta");
      written[ix.name] = lite.rows(fmt::format("SELECT {}, b, id FROM t ORDER BY {}", text ? "ta" : "a", ix.order_by));
    }
    lite.exec("DELETE FROM t WHERE id % 10 IN (0, 6)");
  }
  std::set<int64_t> kept;
  std::map<std::string, int64_t> roots;
  ASSERT_NO_FATAL_FAILURE(read_kept_rows_and_roots(path, kept, roots));
  auto image = peer::read_file(path);
  MemoryDb db(image, 8, true);
  auto value_of = [](const peer::PeerValue& v) {
    if (v.type == SQLITE_INTEGER) return ValueRef::integer(v.i);
    if (v.type == SQLITE_TEXT) return ValueRef::text(v.bytes);
    return ValueRef();
  };
  for (const Index& ix : indexes) {
    SCOPED_TRACE(ix.name);
    auto info = std::make_shared<IndexInfo>();
    info->key_info = {KeyInfo{ix.first, CollationSeq::Binary(), std::nullopt},
                      KeyInfo{ix.second, CollationSeq::Binary(), std::nullopt}, KeyInfo{}};
    info->has_rowid = true;
    info->num_cols = 3;
    BTreeCursor c(db.pager, roots.at(ix.name), info);
    const std::vector<peer::Row>& all = written.at(ix.name);
    for (size_t p = 0; p < all.size(); ++p) {
      const int64_t id = all[p][2].i;
      ValueRef key[3] = {value_of(all[p][0]), value_of(all[p][1]), ValueRef::integer(id)};
      for (SeekOp op : kOps) {
        SCOPED_TRACE(fmt::format("entry {} ({}, {}, {}) op={}", p, all[p][0].debug(), all[p][1].debug(), id,
                                 op.debug_string()));
        ASSERT_NO_FATAL_FAILURE(expect_whole_key_seek(db, c, key, all, p, kept, op));
        // The same without the rowid: the second value then ends the comparison, the tie the rest.
        ASSERT_NO_FATAL_FAILURE(expect_two_value_seek(db, c, std::span<const ValueRef>(key, 2), all, p, kept, op));
      }
    }
  }
}

// Index keys far longer than an index cell keeps on its page: texts and blobs whose bytes differ
// early (within the cell's local part), only past a long shared start (on overflow pages), or that
// are prefixes of one another, on both sides of where the local part ends. Every seek lands where
// byte order says, in ascending and descending indexes; and a seek that the local bytes decide reads
// no overflow page.
TEST(BTreeRead, LongIndexKeysSeekInByteOrder) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/long.db";
  std::mt19937_64 rng(11);
  auto letters = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += char('a' + rng() % 26);
    return s;
  };
  std::vector<std::string> stored;
  for (int i = 0; i < 120; ++i) stored.push_back(letters(6) + "-" + letters(i % 3 == 0 ? 20 : 200 + rng() % 2300));
  const std::string shared = "shared-" + letters(400);
  for (int i = 0; i < 40; ++i) stored.push_back(shared + letters(1 + rng() % 3) + letters(rng() % 1500));
  // A chain of prefixes: ends before, about at and well past the end of a cell's local part.
  const std::string base = "prefix-" + std::string(40, 'q');
  for (size_t extra : {0, 50, 55, 60, 65, 2000}) stored.push_back(base + std::string(extra, 'q'));
  stored.push_back(base + std::string(2000, 'q') + "r");
  stored.push_back(stored[5]);  // a duplicate key, under another rowid
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=1024; CREATE TABLE t(k, b); CREATE INDEX ia ON t(k); CREATE INDEX id ON t(k DESC);"
              "CREATE INDEX ib ON t(b); BEGIN");
    for (const std::string& k : stored) lite.exec(fmt::format("INSERT INTO t VALUES('{0}', CAST('{0}' AS BLOB))", k));
    lite.exec("COMMIT");
  }
  // Probes: every stored key, each cut short at several lengths and changed in its last byte, and
  // keys whose start is found nowhere.
  std::vector<std::string> probes = stored;
  for (const std::string& k : stored) {
    for (size_t cut : {size_t(10), size_t(90), size_t(98), size_t(101), size_t(105), size_t(420), k.size() - 1})
      if (cut < k.size()) probes.push_back(k.substr(0, cut));
    std::string up = k, down = k;
    up.back() = char(up.back() + 1);
    down.back() = char(down.back() - 1);
    probes.push_back(up);
    probes.push_back(down);
    probes.push_back(k + "a");
  }
  for (int i = 0; i < 20; ++i) probes.push_back(letters(6) + "+" + letters(1000));
  // Each text stands for its rank in byte order, so the integer model of the seeks applies.
  std::vector<std::string> all = probes;
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  auto rank = [&](const std::string& s) { return int64_t(std::lower_bound(all.begin(), all.end(), s) - all.begin()); };

  peer::Db lite(path);
  const std::map<std::string, int64_t> roots = root_pages(lite);
  auto image = peer::read_file(path);
  MemoryDb db(image, 8, true);
  auto& io = static_cast<FaultIO&>(*db.io);
  struct Case {
    const char* index;
    bool desc;
    bool blob;
  };
  for (const Case& t : {Case{"ia", false, false}, Case{"id", true, false}, Case{"ib", false, true}}) {
    SCOPED_TRACE(t.index);
    std::vector<int64_t> order;
    for (const std::string& k : stored) order.push_back(t.desc ? -rank(k) : rank(k));
    std::sort(order.begin(), order.end());
    BTreeCursor c(db.pager, roots.at(t.index), index_info({t.desc ? SortOrder::Desc : SortOrder::Asc}));
    auto key_for = [&](const std::string& s) {
      return t.blob ? ValueRef::blob({reinterpret_cast<const uint8_t*>(s.data()), s.size()}) : ValueRef::text(s);
    };
    for (const std::string& p : probes) {
      const int64_t mk = t.desc ? -rank(p) : rank(p);
      ValueRef key[] = {key_for(p)};
      for (SeekOp op : kOps) {
        SCOPED_TRACE(fmt::format("probe of {} bytes starting {} op={}", p.size(), p.substr(0, 12), op.debug_string()));
        ASSERT_NO_FATAL_FAILURE(expect_seek_as_model(
            db, c, order, mk, op, [&] { return c.seek_unpacked(key, op); },
            [&] {
              auto rec = db.block([&] { return c.record(); });
              const int64_t r = rank(peer::decode_record((*rec)->get_payload())[0].bytes);
              return t.desc ? -r : r;
            }));
      }
    }
    // A key whose start no stored key shares: once the pages on its path are cached, seeking it
    // again reads nothing, where comparing whole keys would read overflow chains past the cache.
    const std::string fresh = "zz" + letters(3000);
    ValueRef key[] = {key_for(fresh)};
    ASSERT_TRUE(db.block([&] { return c.seek_unpacked(key, SeekOp::GE(true)); }).has_value());
    io.reset_counts();
    auto again = db.block([&] { return c.seek_unpacked(key, SeekOp::GE(true)); });
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, SeekResult::NotFound);
    EXPECT_EQ(io.count(FaultIO::Op::Read), 0u);
  }
}

TEST(BTreeRead, EmptyTreeAndSavedPositions) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/e.db";
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=1024; CREATE TABLE e(x); CREATE TABLE t(x); BEGIN");
    for (int i = 1; i <= 500; ++i) lite.exec(fmt::format("INSERT INTO t VALUES({})", i));
    lite.exec("COMMIT");
  }
  auto image = peer::read_file(path);
  MemoryDb db(image);
  BTreeCursor e(db.pager, 2);
  ASSERT_TRUE(db.block([&] { return e.rewind(); }).has_value());
  EXPECT_FALSE(e.has_record());
  EXPECT_TRUE(e.is_empty());
  ASSERT_TRUE(db.block([&] { return e.last(); }).has_value());
  EXPECT_FALSE(e.has_record());
  EXPECT_EQ(*db.block([&] { return e.count(); }), 0u);
  EXPECT_EQ(*db.block([&] { return e.seek(SeekKey::TableRowId(5), SeekOp::GE(true)); }), SeekResult::NotFound);
  EXPECT_EQ(e.stack().current_cell_index(), 0);
  ASSERT_TRUE(db.block([&] { return e.seek_end(); }).has_value());
  EXPECT_EQ(e.stack().current_cell_index(), 0);
  EXPECT_TRUE(e.has_rowid());

  BTreeCursor t(db.pager, 3);
  ASSERT_EQ(*db.block([&] { return t.seek(SeekKey::TableRowId(250), SeekOp::GE(true)); }), SeekResult::Found);
  ASSERT_FALSE(*db.block([&] { return t.try_save_position_for_external_balance(); }));
  EXPECT_EQ(t.valid_state(), CursorValidState::RequireSeek);
  t.invalidate_btree_cache();
  EXPECT_EQ(**db.block([&] { return t.rowid(); }), 250);
  ASSERT_TRUE(db.block([&] { return t.next(); }).has_value());
  EXPECT_EQ(**db.block([&] { return t.rowid(); }), 251);
  // From the first entry, prev leaves no entry.
  ASSERT_TRUE(db.block([&] { return t.rewind(); }).has_value());
  ASSERT_TRUE(db.block([&] { return t.prev(); }).has_value());
  EXPECT_FALSE(t.has_record());
  EXPECT_EQ(*db.block([&] { return t.rowid(); }), std::nullopt);
}

// A database not written yet has no schema table to read: a rowid lookup on its page 1, through
// seek() and through seek_exact_rowid() (the row fetches' call), finds no row.
TEST(BTreeRead, RowidLookupsInANewDatabaseFindNoRow) {
  auto mem = std::make_shared<MemoryIO>();
  auto file = mem->open_file("new.db", OpenFlags::Create, false);
  ASSERT_TRUE(file.has_value());
  auto p = std::make_shared<pager::Pager>(std::make_shared<DatabaseFile>(*file), mem, pager::PageCache(),
                                          pager::BufferPool::begin_init(mem, 1 << 20),
                                          std::make_shared<pager::InitLock>(),
                                          std::make_shared<pager::InitPage1>(pager::Pager::default_page1(0)));
  ASSERT_FALSE(p->db_initialized());
  for (const bool exact_call : {false, true}) {
    SCOPED_TRACE(exact_call ? "seek_exact_rowid" : "seek");
    BTreeCursor c(p, 1);
    for (const int64_t rowid : {int64_t(1), int64_t(2)}) {
      auto sought = IOExt::block(*mem, [&] {
        return exact_call ? c.seek_exact_rowid(rowid) : c.seek(SeekKey::TableRowId(rowid), SeekOp::GE(true));
      });
      ASSERT_TRUE(sought.has_value()) << sought.error().to_string();
      EXPECT_EQ(*sought, SeekResult::NotFound);
      EXPECT_FALSE(c.has_record());
    }
  }
}

// Cursors opened and closed in waves, more at once than a thread keeps memory for, closed in a
// different order than opened and some on another thread: each cursor, new or on reused memory,
// reads its own tree from its own position.
TEST(BTreeRead, CursorsReopenedInWavesKeepTheirOwnPositions) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/waves.db";
  constexpr int kTables = 3;
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=512; BEGIN");
    for (int t = 0; t < kTables; ++t) lite.exec(fmt::format("CREATE TABLE t{}(id INTEGER PRIMARY KEY, v)", t));
    for (int t = 0; t < kTables; ++t) {
      lite.exec(fmt::format("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
                            "INSERT INTO t{} SELECT i, i * 10 + {} FROM s",
                            t, t));
    }
    lite.exec("COMMIT");
  }
  auto image = peer::read_file(path);
  MemoryDb db(image);
  // Table t<k> has root page k + 2; its row i holds i * 10 + k.
  auto value_at = [&](BTreeCursor& c) -> int64_t {
    auto rec = db.block([&] { return c.record(); });
    if (!rec || !*rec) return -1;
    // The rowid alias is stored as NULL; v follows it.
    auto row = peer::decode_record((*rec)->get_payload());
    return row.size() == 2 && row[1].type == SQLITE_INTEGER ? row[1].i : -1;
  };
  struct Open {
    std::unique_ptr<BTreeCursor> cursor;
    int table;
    int64_t rowid;
  };
  auto open_wave = [&](int wave, size_t n) {
    std::vector<Open> out;
    for (size_t i = 0; i < n; ++i) {
      const int table = int((i + size_t(wave)) % kTables);
      const int64_t rowid = int64_t(1 + (i * 37 + size_t(wave) * 11) % 300);
      auto c = std::make_unique<BTreeCursor>(db.pager, table + 2);
      auto r = db.block([&] { return c->seek(SeekKey::TableRowId(rowid), SeekOp::GE(true)); });
      EXPECT_TRUE(r && *r == SeekResult::Found);
      out.push_back(Open{std::move(c), table, rowid});
    }
    return out;
  };
  auto check = [&](std::vector<Open>& open, const char* when) {
    for (size_t i = 0; i < open.size(); ++i) {
      SCOPED_TRACE(fmt::format("{}: cursor {} on t{} at {}", when, i, open[i].table, open[i].rowid));
      EXPECT_EQ(**db.block([&] { return open[i].cursor->rowid(); }), open[i].rowid);
      EXPECT_EQ(value_at(*open[i].cursor), open[i].rowid * 10 + open[i].table);
    }
  };
  for (int wave = 0; wave < 4; ++wave) {
    auto open = open_wave(wave, 20);
    check(open, "opened");
    // Every third closed, then a few new ones while the others stay open.
    for (size_t i = 0; i < open.size(); i += 3) open[i].cursor.reset();
    std::erase_if(open, [](const Open& o) { return !o.cursor; });
    for (auto& o : open_wave(wave + 7, 5)) open.push_back(std::move(o));
    check(open, "after closing some");
    if (wave % 2 == 1) {
      // Closed on a thread of their own, which then ends.
      std::thread([&] { open.clear(); }).join();
    } else {
      while (!open.empty()) open.pop_back();
    }
  }
  auto last = open_wave(9, 12);
  check(last, "last wave");
}

// A payload lying whole on its leaf is handed out where it lies; one continuing on overflow pages
// is gathered. Either stays readable, byte for byte, until the cursor's record number changes, even
// when its page drops its buffer and the buffer's memory would go to the next page read.
TEST(BTreeRead, PayloadsReadInPlaceStayUntilTheCursorMoves) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/p.db";
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=1024; CREATE TABLE t(a, b); BEGIN");
    for (int i = 1; i <= 400; ++i)
      lite.exec(fmt::format("INSERT INTO t VALUES({}, {})", i, i % 50 == 0 ? "randomblob(3000)" : "printf('row %d', " +
                                                                                      std::to_string(i) + ")"));
    lite.exec("COMMIT");
  }
  const std::vector<peer::Row> want = peer::Db(path, false).rows("SELECT a, b FROM t ORDER BY rowid");
  auto image = peer::read_file(path);
  const size_t pages = image.size() / 1024;
  MemoryDb db(image, 8);
  BTreeCursor t(db.pager, 2);
  ASSERT_TRUE(db.block([&] { return t.rewind(); }).has_value());
  size_t row = 0, in_place = 0, next_page = 3;
  for (; t.has_record(); ++row) {
    ASSERT_LT(row, want.size());
    auto got = db.block([&] { return t.payload(); });
    ASSERT_TRUE(got && *got) << "row " << row;
    const uint64_t number = t.record_number();
    const std::span<const uint8_t> bytes = **got;
    const std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    const std::span<const uint8_t> page = t.stack().top()->get().bytes();
    const std::vector<uint8_t> leaf(page.begin(), page.end());
    const bool on_page = bytes.data() >= page.data() && bytes.data() + bytes.size() <= page.data() + page.size();
    EXPECT_EQ(on_page, (row + 1) % 50 != 0) << "row " << row;
    in_place += on_page;
    EXPECT_EQ(peer::decode_record(bytes).size(), 2u);
    EXPECT_TRUE(same_value(peer::decode_record(bytes)[1], want[row][1])) << "row " << row;
    // The leaf drops its buffer; the pages read next take the memory it frees.
    t.stack().top()->get().buffer = make_buffer(Buffer(std::vector<uint8_t>(1024, 0xEE)));
    for (int k = 0; k < 3; ++k, next_page = next_page % (pages - 2) + 3) ASSERT_TRUE(db.read_page(int64_t(next_page)));
    auto again = db.block([&] { return t.payload(); });
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(t.record_number(), number);
    EXPECT_TRUE(std::ranges::equal(**again, copy)) << "row " << row;
    auto rec = db.block([&] { return t.record(); });
    ASSERT_TRUE(rec && *rec);
    EXPECT_TRUE(std::ranges::equal((*rec)->get_payload(), copy)) << "row " << row;
    // The image of the leaf back in place, a seek of the row the cursor stands on is no move: the
    // record stays as read. A seek of another row is one, and so is the way back.
    t.stack().top()->get().buffer = make_buffer(Buffer(std::vector<uint8_t>(leaf)));
    const int64_t rowid = int64_t(row) + 1;
    ASSERT_EQ(*db.block([&] { return t.seek(SeekKey::TableRowId(rowid), SeekOp::GE(true)); }), SeekResult::Found);
    EXPECT_EQ(t.record_number(), number);
    auto kept = db.block([&] { return t.payload(); });
    ASSERT_TRUE(kept && *kept);
    EXPECT_TRUE(std::ranges::equal(**kept, copy)) << "row " << row;
    const int64_t other = rowid % int64_t(want.size()) + 1;
    ASSERT_EQ(*db.block([&] { return t.seek(SeekKey::TableRowId(other), SeekOp::GE(true)); }), SeekResult::Found);
    EXPECT_NE(t.record_number(), number);
    const uint64_t there = t.record_number();
    ASSERT_EQ(*db.block([&] { return t.seek(SeekKey::TableRowId(rowid), SeekOp::GE(true)); }), SeekResult::Found);
    EXPECT_NE(t.record_number(), there);
    auto back = db.block([&] { return t.payload(); });
    ASSERT_TRUE(back && *back);
    EXPECT_TRUE(std::ranges::equal(**back, copy)) << "row " << row;
    // The cursor steps on to a new record.
    ASSERT_TRUE(db.block([&] { return t.next(); }).has_value());
    EXPECT_NE(t.record_number(), number);
  }
  EXPECT_EQ(row, want.size());
  EXPECT_EQ(in_place, want.size() - 8);
}

// The part of an index entry's payload that lies on its page, read without the overflow chain: the
// whole payload of an entry that fits, the leading bytes (at least the minimum local part) of one
// that spills; on leaves and interior pages alike, and nothing once the cursor stands on no entry.
TEST(BTreeRead, LocalPayloadsAreTheBytesOnThePage) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/local.db";
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=1024; CREATE TABLE t(k); CREATE INDEX ik ON t(k); BEGIN");
    const size_t lengths[] = {10, 200, 216, 240, 600, 3000};
    for (int i = 0; i < 300; ++i)
      lite.exec(fmt::format("INSERT INTO t VALUES('{:05d}-{}')", i, std::string(lengths[i % 6], char('a' + i % 26))));
    lite.exec("COMMIT");
  }
  peer::Db lite(path);
  const int64_t root = root_pages(lite).at("ik");
  auto image = peer::read_file(path);
  MemoryDb db(image, 8, true);
  auto& io = static_cast<FaultIO&>(*db.io);
  const size_t max_local = sqlite3_ondisk::payload_overflow_threshold_max(PageType::IndexLeaf, 1024);
  const size_t min_local = sqlite3_ondisk::payload_overflow_threshold_min(PageType::IndexLeaf, 1024);
  BTreeCursor c(db.pager, root, index_info({SortOrder::Asc}));
  ASSERT_TRUE(db.block([&] { return c.rewind(); }).has_value());
  size_t entries = 0, whole = 0, spilled = 0, interior = 0;
  for (; c.has_record(); ++entries) {
    SCOPED_TRACE(fmt::format("entry {}", entries));
    io.reset_counts();
    const std::optional<std::span<const uint8_t>> local = c.local_payload();
    EXPECT_EQ(io.count(FaultIO::Op::Read), 0u);
    ASSERT_TRUE(local.has_value());
    const std::vector<uint8_t> on_page(local->begin(), local->end());
    interior += c.stack().top()->get().read_u8(0) == uint8_t(PageType::IndexInterior);
    auto full = db.block([&] { return c.payload(); });
    ASSERT_TRUE(full && *full);
    const std::span<const uint8_t> bytes = **full;
    if (bytes.size() <= max_local) {
      ++whole;
      EXPECT_EQ(on_page.size(), bytes.size());
    } else {
      ++spilled;
      EXPECT_GE(on_page.size(), min_local);
      EXPECT_LT(on_page.size(), bytes.size());
    }
    EXPECT_TRUE(std::ranges::equal(on_page, bytes.first(std::min(on_page.size(), bytes.size()))));
    ASSERT_TRUE(db.block([&] { return c.next(); }).has_value());
  }
  EXPECT_EQ(entries, 300u);
  EXPECT_EQ(whole, 150u);
  EXPECT_EQ(spilled, 150u);
  EXPECT_GT(interior, 0u);
  EXPECT_FALSE(c.local_payload().has_value());
}

// The rowid read with a leaf cell's payload is the cell's rowid, at every varint width (negative
// rowids take nine bytes); a payload gathered from overflow pages has none, so that rowid() runs.
TEST(BTreeRead, LocatedRowidsAreTheCellsRowids) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/r.db";
  std::vector<int64_t> rowids = {std::numeric_limits<int64_t>::min(), -(int64_t{1} << 40), -1, 0, 1, 127, 128, 16383,
                                 16384, (int64_t{1} << 21) - 1, int64_t{1} << 21, (int64_t{1} << 56) - 1,
                                 int64_t{1} << 56, std::numeric_limits<int64_t>::max() - 1,
                                 std::numeric_limits<int64_t>::max()};
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=1024; CREATE TABLE t(a); BEGIN");
    for (size_t i = 0; i < rowids.size(); ++i)
      lite.exec(fmt::format("INSERT INTO t(rowid, a) VALUES({}, {})", rowids[i],
                            i % 4 == 2 ? "randomblob(3000)" : "'a text of some twenty bytes'"));
    lite.exec("COMMIT");
  }
  MemoryDb db(peer::read_file(path), 8);
  BTreeCursor t(db.pager, 2);
  ASSERT_TRUE(db.block([&] { return t.rewind(); }).has_value());
  size_t row = 0;
  for (; t.has_record(); ++row) {
    SCOPED_TRACE(fmt::format("row {}", row));
    ASSERT_LT(row, rowids.size());
    const bool overflows = row % 4 == 2;
    // Asked first (the payload located with it), then after payload() (gathered for an overflow).
    for (int pass = 0; pass < 2; ++pass) {
      const int64_t* located = t.located_rowid();
      if (overflows) {
        EXPECT_EQ(located, nullptr);
      } else {
        ASSERT_NE(located, nullptr);
        EXPECT_EQ(*located, rowids[row]);
      }
      auto got = db.block([&] { return t.payload(); });
      ASSERT_TRUE(got && *got);
    }
    EXPECT_EQ(**db.block([&] { return t.rowid(); }), rowids[row]);
    ASSERT_TRUE(db.block([&] { return t.next(); }).has_value());
  }
  EXPECT_EQ(row, rowids.size());
}

// An exact rowid seek made after the cursor stepped away from a row it read lands on the row sought,
// not on the cell the step left it on: the rowid located with the earlier read is that row's, not
// the current cell's. Each case reads row `read`, steps once (forward or back) without reading, and
// seeks `sought`.
TEST(BTreeRead, ExactRowidSeeksAfterAStepFromARowReadLandOnTheRowSought) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/s.db";
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=1024; CREATE TABLE t(a); BEGIN");
    for (int i = 1; i <= 200; ++i) lite.exec(fmt::format("INSERT INTO t(rowid, a) VALUES({}, 'row {}')", i, i));
    lite.exec("COMMIT");
  }
  MemoryDb db(peer::read_file(path), 8);
  const struct {
    int64_t read;
    bool forward;
    int64_t sought;
  } cases[] = {{10, true, 10}, {10, true, 11}, {10, true, 12}, {20, false, 20}, {20, false, 19}, {20, false, 21}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("read {} step {} seek {}", c.read, c.forward ? "forward" : "back", c.sought));
    BTreeCursor t(db.pager, 2);
    auto found = db.block([&] { return t.seek(SeekKey::TableRowId(c.read), SeekOp::GE(true)); });
    ASSERT_TRUE(found && *found == SeekResult::Found);
    const int64_t* located = t.located_rowid();
    ASSERT_NE(located, nullptr);
    ASSERT_EQ(*located, c.read);
    ASSERT_TRUE(db.block([&] { return c.forward ? t.next() : t.prev(); }).has_value());
    found = db.block([&] { return t.seek(SeekKey::TableRowId(c.sought), SeekOp::GE(true)); });
    ASSERT_TRUE(found && *found == SeekResult::Found);
    EXPECT_EQ(**db.block([&] { return t.rowid(); }), c.sought);
  }
}

// Exact rowid lookups in key order (the row fetches of an index that follows the table's order),
// made as a deferred seek makes them (step_to_rowid_in_place, then seek_exact_rowid when it refuses):
// rows in a row, every other one, repeated, after a missing one, across leaves and back down again,
// each read or left unread before the next lookup. Each lands on its row, and the payload located
// there is that row's (one that spills to overflow pages is not located in place: payload()
// gathers it whole).
TEST(BTreeRead, ExactRowidLookupsInKeyOrderLandOnTheRowSoughtAndLocateItsPayload) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/k.db";
  std::vector<int64_t> present;
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=1024; CREATE TABLE t(a, b); BEGIN");
    for (int64_t i = 1; i <= 400; ++i) {
      if (i % 5 == 3) continue;
      present.push_back(i);
      lite.exec(fmt::format("INSERT INTO t(rowid, a, b) VALUES({}, 'row {}', {})", i, i,
                            i % 17 == 0 ? "zeroblob(2000)" : "NULL"));
    }
    lite.exec("COMMIT");
  }
  MemoryDb db(peer::read_file(path), 8);
  size_t lookups = 0, located_count = 0, in_place = 0;
  auto lookup = [&](BTreeCursor& t, int64_t k) -> Result<SeekResult> {
    if (t.step_to_rowid_in_place(k)) {
      ++in_place;
      return SeekResult::Found;
    }
    return db.block([&] { return t.seek_exact_rowid(k); });
  };
  // The row `k` the cursor should stand on, its payload not read yet by this lookup or an earlier one.
  auto expect_on = [&](BTreeCursor& t, int64_t k, bool unread) {
    const std::span<const uint8_t>* located = t.located_payload();
    std::vector<uint8_t> located_bytes;
    if (located) located_bytes.assign(located->begin(), located->end());
    if (unread && k % 17 == 0) { EXPECT_EQ(located, nullptr); }
    auto payload = db.block([&] { return t.payload(); });
    ASSERT_TRUE(payload && *payload);
    EXPECT_EQ(peer::decode_record(**payload)[0].bytes, fmt::format("row {}", k));
    if (located) { EXPECT_TRUE(std::ranges::equal(located_bytes, **payload)); }
    EXPECT_EQ(**db.block([&] { return t.rowid(); }), k);
    located_count += located != nullptr;
  };
  for (const int64_t stride : {1, 2, -1}) {
    BTreeCursor t(db.pager, 2);
    for (int64_t n = 0; n < 400; ++n) {
      const int64_t k = stride > 0 ? 1 + n * stride : 400 - n;
      if (k > 400) break;
      SCOPED_TRACE(fmt::format("stride {} key {}", stride, k));
      const bool there = std::binary_search(present.begin(), present.end(), k);
      bool unread = true;
      for (int again = 0; again < (k % 7 == 0 ? 2 : 1); ++again) {
        auto r = lookup(t, k);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(*r == SeekResult::Found, there);
        ++lookups;
        if (there && (k % 3 != 1 || again)) {
          expect_on(t, k, unread);
          unread = false;
        }
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
  EXPECT_GT(lookups, 900u);
  EXPECT_GT(located_count, 300u);
  EXPECT_GT(in_place, 200u);
  // A row read, then one whose payload overflows (gathered, not located), then the first row and the
  // one after it again: the rowid located with the first read is not the current row's.
  for (const auto& [first, overflowing] : {std::pair{16, 17}, std::pair{29, 34}, std::pair{52, 51}}) {
    SCOPED_TRACE(fmt::format("{} then {}", first, overflowing));
    BTreeCursor t(db.pager, 2);
    for (const int64_t k : {int64_t(first), int64_t(overflowing), int64_t(first), int64_t(first) + 1}) {
      const bool there = std::binary_search(present.begin(), present.end(), k);
      auto r = lookup(t, k);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(*r == SeekResult::Found, there) << k;
      if (there) expect_on(t, k, false);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// A payload is located in place exactly when it lies whole on its leaf: around the one- and two-byte
// size varints and at the local limit (989 bytes for a table leaf of a 1024-byte page, 230 for an
// index leaf) and one byte over it, in a table and in an index. Stepping within a leaf stops at its
// last cell, and what is located is what payload() reads.
TEST(BTreeRead, LocatedPayloadsUpToTheLocalLimit) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/l.db";
  // Payload sizes of a one-blob record (header of three bytes for blobs of 58 to 8185 bytes), and
  // of its index entry (two bytes more for the rowid, below 128).
  const std::vector<int> table_sizes = {127, 128, 129, 500, 988, 989, 990, 991, 3000};
  const std::vector<int> index_sizes = {127, 128, 229, 230, 231, 232, 989, 990};
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=1024; CREATE TABLE t(a); CREATE TABLE u(a); CREATE INDEX u_a ON u(a); BEGIN");
    for (int i = 0; i < 40; ++i) {
      const int n = table_sizes[size_t(i) % table_sizes.size()];
      lite.exec(fmt::format("INSERT INTO t VALUES(zeroblob({}))", n - 3));
      const int m = index_sizes[size_t(i) % index_sizes.size()];
      lite.exec(fmt::format("INSERT INTO u VALUES(randomblob({}))", m - 5));
    }
    lite.exec("COMMIT");
  }
  peer::Db reader(path, false);
  const auto roots = root_pages(reader);
  MemoryDb db(peer::read_file(path), 64);
  struct Case {
    const char* tree;
    size_t local_limit;
    std::shared_ptr<const IndexInfo> info;
  };
  for (const Case& k : {Case{"t", 989, nullptr}, Case{"u_a", 230, index_info({SortOrder::Asc})}}) {
    SCOPED_TRACE(k.tree);
    BTreeCursor c(db.pager, roots.at(k.tree), k.info);
    ASSERT_TRUE(db.block([&] { return c.rewind(); }).has_value());
    size_t entries = 0, located_count = 0, leaf_ends = 0;
    while (c.has_record()) {
      SCOPED_TRACE(fmt::format("entry {}", entries));
      // An index keeps entries on its interior pages too: none is located, none steps within a leaf.
      const bool leaf = c.stack().top()->get().read_u8(0) > 5;
      const std::span<const uint8_t>* located = c.located_payload();
      auto got = db.block([&] { return c.payload(); });
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(located != nullptr, leaf && (*got)->size() <= k.local_limit) << (*got)->size();
      if (located) {
        ++located_count;
        EXPECT_TRUE(std::ranges::equal(*located, **got));
      }
      ++entries;
      const int32_t at = c.stack().current_cell_index();
      const int32_t cells = int32_t(c.stack().top()->get().read_u16(3));
      const uint64_t number = c.record_number();
      if (c.next_within_leaf()) {
        EXPECT_EQ(c.stack().current_cell_index(), at + 1);
        EXPECT_NE(c.record_number(), number);
      } else {
        // Only from a leaf's last cell (or an interior entry); nothing moved.
        if (leaf) { EXPECT_EQ(at, cells - 1); }
        leaf_ends += leaf;
        EXPECT_EQ(c.stack().current_cell_index(), at);
        EXPECT_EQ(c.record_number(), number);
        ASSERT_TRUE(db.block([&] { return c.next(); }).has_value());
      }
    }
    EXPECT_EQ(entries, 40u);
    EXPECT_GT(leaf_ends, 2u);
    EXPECT_GT(located_count, 10u);
    EXPECT_LT(located_count, entries);
  }
}

// Byte helpers for damaging an image.
uint32_t get32(const std::vector<uint8_t>& b, size_t pos) {
  return uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 | uint32_t(b[pos + 2]) << 8 | b[pos + 3];
}
void put32(std::vector<uint8_t>& b, size_t pos, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[pos + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// The image of a file of 1024-byte pages whose table t (root page 2) holds 300 rows of 20-byte blobs
// over an interior root and its leaves; row `overflow_row`, if any, holds 5000 bytes (an overflow chain).
std::vector<uint8_t> two_level_table_file(const std::string& path, int overflow_row = 0) {
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=1024; CREATE TABLE t(x); BEGIN");
    for (int i = 1; i <= 300; ++i)
      lite.exec(fmt::format("INSERT INTO t VALUES(zeroblob({}))", i == overflow_row ? 5000 : 20));
    lite.exec("COMMIT");
  }
  return peer::read_file(path);
}

TEST(BTreeRead, DamagedFilesAreCorrupt) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/d.db";
  const uint32_t ps = 1024;
  const auto clean = two_level_table_file(path, 150);
  const size_t root = size_t(ps);  // page 2
  ASSERT_EQ(clean[root], 5) << "the table root should be an interior page";
  const size_t first_ptr = root + (size_t(clean[root + 12]) << 8 | clean[root + 13]);
  const uint32_t first_child = get32(clean, first_ptr);

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string message;
    bool sought = false;  // a lookup of the first row meets the damage with the same message
  } cases[] = {
      {"child points at the root", [&](auto& b) { put32(b, first_ptr, 2); }, "appears twice on one path"},
      {"child past the end", [&](auto& b) { put32(b, first_ptr, 100000); }, "outside the database", true},
      {"child zero", [&](auto& b) { put32(b, first_ptr, 0); }, "outside the database", true},
      {"right-most past the end", [&](auto& b) { put32(b, root + 8, 4000000000u); }, "outside the database"},
      {"bad page type", [&](auto& b) { b[size_t(first_child - 1) * ps] = 7; }, "Invalid page type: 7", true},
      {"child an index leaf", [&](auto& b) { b[size_t(first_child - 1) * ps] = 10; },
       "is of another tree kind than its parent", true},
      {"child an index interior", [&](auto& b) { b[size_t(first_child - 1) * ps] = 2; },
       "is of another tree kind than its parent", true},
      {"child with no cells", [&](auto& b) { b[size_t(first_child - 1) * ps + 3] = b[size_t(first_child - 1) * ps + 4] = 0; },
       "below the root has no cells", true},
  };
  // The walk below reads the damaged child into the cache before it fails on it, so the lookup
  // after it meets the damage on a page the cache holds loaded as well as on one read afresh.
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto image = clean;
    cs.damage(image);
    MemoryDb db(image);
    BTreeCursor c(db.pager, 2);
    Result<void> walked = {};
    auto r = db.block([&] { return c.rewind(); });
    if (!r) walked = make_error(r.error());
    while (walked && c.has_record()) {
      auto rec = db.block([&] { return c.record(); });
      if (!rec) {
        walked = make_error(rec.error());
        break;
      }
      auto s = db.block([&] { return c.next(); });
      if (!s) walked = make_error(s.error());
    }
    ASSERT_FALSE(walked.has_value());
    EXPECT_NE(walked.error().to_string().find(cs.message), std::string::npos) << walked.error().to_string();
    auto counted = db.block([&] { return c.count(); });
    EXPECT_FALSE(counted.has_value());
    if (cs.sought) {
      BTreeCursor seeker(db.pager, 2);
      auto sought = db.block([&] { return seeker.seek(SeekKey::TableRowId(1), SeekOp::GE(true)); });
      ASSERT_FALSE(sought.has_value());
      EXPECT_NE(sought.error().to_string().find(cs.message), std::string::npos) << sought.error().to_string();
    }
  }

  // A cell count larger than the page has room for pointers, on the root (interior) and on its
  // first child (a leaf): a rowid lookup searching that page is Corrupt, never answered from bytes
  // past the page's end (the in-place probes skip their pointer checks only for counts that fit).
  for (const size_t at : {root, size_t(first_child - 1) * ps}) {
    SCOPED_TRACE(at == root ? "root" : "first child");
    auto image = clean;
    image[at + 3] = 0x7F;
    image[at + 4] = 0xF0;
    MemoryDb db(image);
    for (const int64_t rowid : {int64_t(1), int64_t(2)}) {
      BTreeCursor seeker(db.pager, 2);
      auto sought = db.block([&] { return seeker.seek(SeekKey::TableRowId(rowid), SeekOp::GE(true)); });
      ASSERT_FALSE(sought.has_value()) << "rowid " << rowid;
      EXPECT_TRUE(sought.error().is(NerthError::Kind::Corrupt)) << sought.error().to_string();
    }
  }

  // Two cells of the root naming one child: a count would take that child's cells twice.
  {
    auto image = clean;
    const size_t second_ptr = root + (size_t(clean[root + 14]) << 8 | clean[root + 15]);
    put32(image, second_ptr, first_child);
    MemoryDb db(image);
    BTreeCursor c(db.pager, 2);
    auto counted = db.block([&] { return c.count(); });
    ASSERT_FALSE(counted.has_value());
    EXPECT_NE(counted.error().to_string().find("reached twice"), std::string::npos) << counted.error().to_string();
  }

  // An overflow chain cut short, or going on past the payload's end.
  peer::Db lite(path);
  for (bool cut : {true, false}) {
    auto image = clean;
    // Find the first overflow page: the big row's chain starts at a page whose first bytes are a
    // page number; locate it through a scan of our own cursor.
    MemoryDb probe(image);
    BTreeCursor c(probe.pager, 2);
    ASSERT_EQ(*probe.block([&] { return c.seek(SeekKey::TableRowId(150), SeekOp::GE(true)); }), SeekResult::Found);
    const auto& top = c.stack().top()->get();
    auto cell = *top.cell_get(size_t(c.stack().current_cell_index()), ps);
    const uint32_t first = *std::get<sqlite3_ondisk::TableLeafCell>(cell).first_overflow_page;
    const size_t at = size_t(first - 1) * ps;
    if (cut) {
      put32(image, at, 0);
    } else {
      // Walk to the last page of the chain and make it point at page 2.
      size_t p = first;
      while (get32(image, (p - 1) * ps) != 0) p = get32(image, (p - 1) * ps);
      put32(image, (p - 1) * ps, 2);
    }
    MemoryDb db(image);
    BTreeCursor d(db.pager, 2);
    ASSERT_EQ(*db.block([&] { return d.seek(SeekKey::TableRowId(150), SeekOp::GE(true)); }), SeekResult::Found);
    auto rec = db.block([&] { return d.record(); });
    ASSERT_FALSE(rec.has_value());
    EXPECT_NE(rec.error().to_string().find("inconsistent overflow chain observed during payload read"), std::string::npos);
  }
}

// A damaged child met by a step (next() into the following child, last() and prev() into the
// right-most one) is Corrupt alike when the step reads it and when it finds it loaded in the cache.
TEST(BTreeRead, DamagedChildMetByAStepIsCorrupt) {
  peer::TempDir dir;
  const uint32_t ps = 1024;
  const auto clean = two_level_table_file(dir.path() + "/d.db");
  const size_t root = size_t(ps);  // page 2
  ASSERT_EQ(clean[root], 5) << "the table root should be an interior page";
  ASSERT_GE(clean[root + 4], 2) << "the root should have at least two cells";
  const size_t second_cell = root + (size_t(clean[root + 14]) << 8 | clean[root + 15]);
  const uint32_t second_child = get32(clean, second_cell);
  const uint32_t rightmost = get32(clean, root + 8);

  struct Case {
    const char* name;
    uint32_t child;
    bool forwards;
    uint8_t type;  // the child's new type byte; 0 empties it instead
    std::string message;
  } cases[] = {
      {"next into an index leaf", second_child, true, 10, "is of another tree kind than its parent"},
      {"next into an empty child", second_child, true, 0, "below the root has no cells"},
      {"last into an index interior", rightmost, false, 2, "is of another tree kind than its parent"},
      {"last into an empty child", rightmost, false, 0, "below the root has no cells"},
  };
  for (const auto& cs : cases) {
    for (const bool cached : {false, true}) {
      SCOPED_TRACE(std::string(cs.name) + (cached ? ", cached" : ", read"));
      auto image = clean;
      const size_t at = size_t(cs.child - 1) * ps;
      if (cs.type != 0) image[at] = cs.type;
      else image[at + 3] = image[at + 4] = 0;
      MemoryDb db(image);
      if (cached) {
        ASSERT_TRUE(db.read_page(cs.child).has_value());
      }
      BTreeCursor c(db.pager, 2);
      Result<void> walked = {};
      auto r = db.block([&] { return cs.forwards ? c.rewind() : c.last(); });
      if (!r) walked = make_error(r.error());
      while (walked && c.has_record()) {
        auto s = db.block([&] { return cs.forwards ? c.next() : c.prev(); });
        if (!s) walked = make_error(s.error());
      }
      EXPECT_FALSE(walked.has_value());
      if (!walked) {
        EXPECT_NE(walked.error().to_string().find(cs.message), std::string::npos) << walked.error().to_string();
      }
    }
  }
}

// A page kept above the top from an earlier descent goes back on the stack only when it is not on
// the path already. In a file of three levels whose child pointers were damaged, a lookup of row 1
// goes root, C1, C2, C3 (C1 and C2 pointing on to the next interior page) and leaves those pages
// kept; a lookup in C3's second leaf then goes root, C3, the kept C2, and from there to the kept C3
// again: Corrupt, naming C3, as a fresh push of a page already on the path is.
TEST(BTreeRead, KeptPageAlreadyOnThePathIsCorrupt) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/k.db";
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=512; CREATE TABLE t(x); BEGIN");
    for (int i = 1; i <= 1000; ++i) lite.exec("INSERT INTO t VALUES(zeroblob(100))");
    lite.exec("COMMIT");
  }
  auto image = peer::read_file(path);
  const auto start = [](uint32_t page) { return size_t(page - 1) * 512; };
  // Where cell `i` of interior page `page` starts (its left child's number).
  const auto cell = [&](uint32_t page, int i) {
    const size_t ptr = start(page) + 12 + 2 * size_t(i);
    return start(page) + (size_t(image[ptr]) << 8 | image[ptr + 1]);
  };
  ASSERT_EQ(image[start(2)], 5) << "the table root should be an interior page";
  const uint32_t c1 = get32(image, cell(2, 0)), c2 = get32(image, cell(2, 1)), c3 = get32(image, cell(2, 2));
  for (const uint32_t c : {c1, c2, c3}) ASSERT_EQ(image[start(c)], 5) << "page " << c << " should be interior";
  // The first rowid of C3's second leaf: one past its first cell's (one-byte to three-byte) rowid.
  uint64_t first_key = 0;
  ASSERT_NE(vantu::core::read_varint_raw(image.data() + cell(c3, 0) + 4, 9, &first_key), 0u);
  put32(image, cell(c1, 0), c2);
  put32(image, cell(c2, 0), c3);
  put32(image, cell(c3, 1), c2);
  put32(image, start(c2) + 8, c3);  // C2's right-most child
  MemoryDb db(image);
  BTreeCursor c(db.pager, 2);
  ASSERT_TRUE(db.block([&] { return c.seek(SeekKey::TableRowId(1), SeekOp::GE(true)); }).has_value());
  auto r = db.block([&] { return c.seek(SeekKey::TableRowId(int64_t(first_key) + 1), SeekOp::GE(true)); });
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find(fmt::format("page {} appears twice on one path", c3)), std::string::npos)
      << r.error().to_string();
}

// An index page whose cell count is larger than the page has room for pointers, on the root (an
// interior page) and on the leaf below its first cell: a seek of the smallest key (which descends
// to that leaf), by a text key or an integer key (both read in place by the first-column loop)
// and by every operator, is Corrupt, never answered from bytes past the page's end.
TEST(BTreeRead, IndexPagesWithTooManyCellsAreCorrupt) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/icount.db";
  const uint32_t ps = 1024;
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=1024; CREATE TABLE t(x, y); CREATE INDEX ix ON t(x); CREATE INDEX iy ON t(y); BEGIN");
    for (int i = 0; i < 400; ++i) lite.exec(fmt::format("INSERT INTO t VALUES('k{:04}', {})", i * 7 % 400, i * 3 % 400));
    lite.exec("COMMIT");
  }
  peer::Db lite(path);
  const std::map<std::string, int64_t> roots = root_pages(lite);
  const auto clean = peer::read_file(path);
  struct Index {
    const char* name;
    ValueRef key;
  } indexes[] = {{"ix", ValueRef::text(std::string_view("k0000"))}, {"iy", ValueRef::integer(0)}};
  for (const Index& ix : indexes) {
    const size_t root = size_t(roots.at(ix.name) - 1) * ps;
    ASSERT_EQ(clean[root], 2) << ix.name << "'s root should be an interior page";
    const size_t first_ptr = root + (size_t(clean[root + 12]) << 8 | clean[root + 13]);
    const size_t first_child = size_t(get32(clean, first_ptr) - 1) * ps;
    ASSERT_EQ(clean[first_child], 10);
    for (const size_t at : {root, first_child}) {
      auto image = clean;
      image[at + 3] = 0x7F;
      image[at + 4] = 0xF0;
      MemoryDb db(image);
      for (SeekOp op : kOps) {
        SCOPED_TRACE(fmt::format("{} {} {}", ix.name, at == root ? "root" : "leaf", op.debug_string()));
        BTreeCursor c(db.pager, roots.at(ix.name), index_info({SortOrder::Asc}));
        const ValueRef key[] = {ix.key};
        auto sought = db.block([&] { return c.seek_unpacked(key, op); });
        ASSERT_FALSE(sought.has_value());
        EXPECT_TRUE(sought.error().is(NerthError::Kind::Corrupt)) << sought.error().to_string();
      }
    }
  }
}

// A seek by a key record reads the record's values as the column iterator does: a record that does
// not decode is the iterator's Corrupt error, word for word, and one that does finds its entry.
TEST(BTreeRead, IndexSeeksDecodeTheirKeyRecordsAsTheIterator) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/keyrec.db";
  {
    peer::Db lite(path, false);
    lite.exec("CREATE TABLE t(x, y); CREATE INDEX ix ON t(x, y); INSERT INTO t VALUES(7, 'abc'), (8, 'abd');");
  }
  peer::Db lite(path);
  const std::map<std::string, int64_t> roots = root_pages(lite);
  auto image = peer::read_file(path);
  MemoryDb db(image);
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"empty", {}},
      {"header size zero", {0x00, 0x01, 0x07}},
      {"header past the payload", {0x05, 0x01}},
      {"reserved serial type", {0x02, 0x0A}},
      {"integer cut short", {0x02, 0x02, 0x01}},
      {"text cut short", {0x02, 0x13, 'a', 'b'}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    ImmutableRecord key = *ImmutableRecord::new_(cs.payload.size());
    ASSERT_TRUE(key.start_serialization(cs.payload).has_value());
    std::string want;
    auto it = ValueIterator::new_(key.get_payload());
    if (!it) {
      want = it.error().to_string();
    } else {
      ValueRef v;
      std::optional<NerthError> err;
      while (it->next_raw(v, err) && !err) {
      }
      ASSERT_TRUE(err.has_value());
      want = err->to_string();
    }
    BTreeCursor c(db.pager, roots.at("ix"), index_info({SortOrder::Asc, SortOrder::Asc}));
    auto r = db.block([&] { return c.seek(SeekKey::IndexKey(key), SeekOp::GE(true)); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), want);
  }
  const ValueRef values[] = {ValueRef::integer(8), ValueRef::text(std::string_view("abd")), ValueRef::integer(2)};
  const ImmutableRecord key = *ImmutableRecord::from_values(values);
  BTreeCursor c(db.pager, roots.at("ix"), index_info({SortOrder::Asc, SortOrder::Asc}));
  auto r = db.block([&] { return c.seek(SeekKey::IndexKey(key), SeekOp::GE(true)); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, SeekResult::Found);
  // Then keys of fewer and more values on the same cursor, each sought by its own values alone: the
  // entry of the first rowid whose columns start with them.
  const ValueRef abc = ValueRef::text(std::string_view("abc"));
  struct Step {
    std::vector<ValueRef> key;
    int64_t rowid;
  } steps[] = {
      {{ValueRef::integer(7)}, 1},
      {{ValueRef::integer(8), ValueRef::text(std::string_view("abd"))}, 2},
      {{ValueRef::integer(8)}, 2},
      {{ValueRef::integer(7), abc, ValueRef::integer(1)}, 1},
      {{ValueRef::integer(7), abc}, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("{} values, rowid {}", step.key.size(), step.rowid));
    const ImmutableRecord k = *ImmutableRecord::from_values(step.key);
    auto found = db.block([&] { return c.seek(SeekKey::IndexKey(k), SeekOp::GE(true)); });
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(*found, SeekResult::Found);
    auto rec = db.block([&] { return c.record(); });
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(peer::decode_record((*rec)->get_payload())[2].i, step.rowid);
  }
}

// A destroyed cursor holds none of the pages it read: neither those of its path nor those of a
// right-most path it keeps parked, also when it was parked twice or parked, reopened and parked
// again.
TEST(BTreeRead, DestroyedCursorsHoldNoPages) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/deep.db";
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA page_size=512; CREATE TABLE t(id INTEGER PRIMARY KEY, v); BEGIN");
    for (int k = 1; k <= 2000; ++k) lite.exec("INSERT INTO t VALUES(" + std::to_string(k) + ", 'value')");
    lite.exec("COMMIT");
  }
  MemoryDb db(peer::read_file(path), 64);
  auto root = db.read_page(2);
  ASSERT_TRUE(root.has_value());
  const long unheld = root->use_count();
  const std::vector<std::pair<const char*, std::function<void(BTreeCursor&)>>> cases = {
      {"on its path", [](BTreeCursor&) {}},
      {"parked",
       [&](BTreeCursor& c) {
         EXPECT_TRUE(c.park());
         EXPECT_GT(root->use_count(), unheld);  // the kept path
       }},
      {"parked twice",
       [](BTreeCursor& c) {
         EXPECT_TRUE(c.park());
         EXPECT_TRUE(c.park());
       }},
      {"parked, reopened, parked",
       [&db](BTreeCursor& c) {
         EXPECT_TRUE(c.park());
         EXPECT_TRUE(c.reopen());
         ASSERT_TRUE(db.block([&] { return c.last(); }).has_value());
         EXPECT_TRUE(c.park());
       }},
      // Off the right-most path only the root is kept, and a reopen puts it back on the stack.
      {"parked off the right-most path",
       [&](BTreeCursor& c) {
         ASSERT_TRUE(db.block([&] { return c.rewind(); }).has_value());
         EXPECT_TRUE(c.park());
         EXPECT_GT(root->use_count(), unheld);  // the kept root
       }},
      {"parked off the right-most path, reopened",
       [&db](BTreeCursor& c) {
         ASSERT_TRUE(db.block([&] { return c.rewind(); }).has_value());
         EXPECT_TRUE(c.park());
         EXPECT_TRUE(c.reopen());
       }},
  };
  for (const auto& [name, then] : cases) {
    SCOPED_TRACE(name);
    {
      auto c = std::make_unique<BTreeCursor>(db.pager, 2);
      ASSERT_TRUE(db.block([&] { return c->last(); }).has_value());
      ASSERT_EQ(db.block([&] { return c->rowid(); })->value_or(0), 2000);
      EXPECT_GT(root->use_count(), unheld);
      then(*c);
    }
    EXPECT_EQ(root->use_count(), unheld);
  }
}

}  // namespace
}  // namespace vantu::core::storage::btree
