// The cursor's write side: inserts, overwrites and deletes on table and index trees that libsqlite3
// created, checked against a sorted model after every batch, against libsqlite3's integrity check
// and free-list count once written out, and byte for byte against a run where every read waits.
// Also the single cases: an empty table, in-place overwrites, a balance after a shrinking overwrite,
// interior index deletes, deletes with no entry, stepping after a delete, and peer cursors.
#include "engine/storage/btree/btree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <random>
#include <tuple>

#include "engine/storage/btree/append.hpp"
#include "engine/storage/btree/cell_ops.hpp"
#include "engine/storage/btree/memory_db.hpp"
#include "engine/storage/btree/test_rows.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::storage::btree {
namespace {

namespace peer = testing_peer;
using testing::MemoryDb;
using Bytes = std::vector<uint8_t>;
using testing::filler;
using testing::index_record;
using testing::make_record;
using testing::row_record;

// ---- Records and trees ------------------------------------------------------------------------------


std::shared_ptr<const IndexInfo> index_info(size_t key_columns, bool has_rowid) {
  auto info = std::make_shared<IndexInfo>();
  for (size_t i = 0; i < key_columns + (has_rowid ? 1 : 0); ++i) info->key_info.push_back(KeyInfo{});
  info->has_rowid = has_rowid;
  info->num_cols = has_rowid ? key_columns + 1 : key_columns;
  info->is_unique = !has_rowid;
  return info;
}

struct Fixture {
  peer::TempDir dir;
  std::map<std::string, int64_t> roots;
  Bytes image;

  // A database made by libsqlite3 with `schema` (and `fill`, run in one transaction).
  Fixture(uint32_t page_size, const std::string& schema, const std::string& fill = "") {
    const std::string path = dir.path() + "/made.db";
    {
      peer::Db lite(path, false);
      lite.exec(fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF", page_size));
      lite.exec(schema);
      if (!fill.empty()) lite.exec("BEGIN; " + fill + "; COMMIT");
      for (auto& r : lite.rows("SELECT name, rootpage FROM sqlite_schema")) roots[r[0].bytes] = r[1].i;
    }
    image = peer::read_file(path);
  }
};

// Writes every dirty page out and reads the whole file back.
Bytes image_of(MemoryDb& db) {
  auto flushed = db.pager->flush_dirty_pages_blocking();
  EXPECT_TRUE(flushed.has_value()) << flushed.error().to_string();
  auto image = db.file_image();
  EXPECT_TRUE(image.has_value());
  return image.value_or(Bytes());
}

struct SqliteVerdict {
  std::string integrity;
  int64_t freelist_count = -1;
};

SqliteVerdict sqlite_verdict(const std::string& dir, const Bytes& image) {
  const std::string path = dir + "/written.db";
  std::filesystem::remove(path);
  peer::write_file(path, image);
  peer::Db lite(path);
  SqliteVerdict v;
  auto rows = lite.rows("PRAGMA integrity_check");
  for (auto& r : rows) v.integrity += (v.integrity.empty() ? "" : "\n") + r[0].bytes;
  v.freelist_count = std::stoll(lite.scalar_text("PRAGMA freelist_count"));
  return v;
}

// ---- Blocking cursor steps ----------------------------------------------------------------------

template <class T>
::testing::AssertionResult ok(const Result<T>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().to_string();
}

Result<void> put_row(MemoryDb& db, BTreeCursor& c, int64_t id, const ImmutableRecord& r) {
  TRY(db.block([&] { return c.seek(SeekKey::TableRowId(id), SeekOp::GE(true)); }));
  const BTreeKey key = BTreeKey::table_rowid(id, &r);
  return db.block([&] { return c.insert(key); });
}

// Deletes the row; NotFound when there is none.
Result<void> erase_row(MemoryDb& db, BTreeCursor& c, int64_t id) {
  auto s = TRY(db.block([&] { return c.seek(SeekKey::TableRowId(id), SeekOp::GE(true)); }));
  if (s != SeekResult::Found) return make_error(NerthError::InternalError(fmt::format("row {} not found", id)));
  return db.block([&] { return c.delete_(); });
}

// Puts the cursor on the index entry whose leading columns equal `key` (stepping onto an interior
// page when the equal entry sits there); false when there is none.
Result<bool> seek_entry(MemoryDb& db, BTreeCursor& c, std::span<const ValueRef> key) {
  auto s = TRY(db.block([&] { return c.seek_unpacked(key, SeekOp::GE(true)); }));
  if (s == SeekResult::Found) return true;
  if (s == SeekResult::NotFound) return false;
  TRY(db.block([&] { return c.next(); }));
  return c.has_record();
}

// Inserts (or, when the leading key columns match an entry, overwrites) an index entry.
Result<void> put_entry(MemoryDb& db, BTreeCursor& c, std::span<const ValueRef> key, const ImmutableRecord& r) {
  TRY(seek_entry(db, c, key));
  const BTreeKey k = BTreeKey::index_key(&r);
  return db.block([&] { return c.insert(k); });
}

Result<void> erase_entry(MemoryDb& db, BTreeCursor& c, std::span<const ValueRef> key) {
  if (!TRY(seek_entry(db, c, key))) return make_error(NerthError::InternalError("index entry not found"));
  return db.block([&] { return c.delete_(); });
}

std::vector<std::pair<int64_t, Bytes>> scan_table(MemoryDb& db, BTreeCursor& c) {
  std::vector<std::pair<int64_t, Bytes>> out;
  EXPECT_TRUE(ok(db.block([&] { return c.rewind(); })));
  while (c.has_record()) {
    auto id = db.block([&] { return c.rowid(); });
    auto rec = db.block([&] { return c.record(); });
    if (!id || !rec || !*id || !*rec) {
      ADD_FAILURE() << "unreadable row after " << out.size() << " rows";
      break;
    }
    auto p = (*rec)->get_payload();
    out.emplace_back(**id, Bytes(p.begin(), p.end()));
    if (!ok(db.block([&] { return c.next(); }))) break;
  }
  return out;
}

// The table read from the start holds the model's rows, in rowid order, with their payloads.
void expect_table_matches(MemoryDb& db, BTreeCursor& c, const std::map<int64_t, Bytes>& model) {
  const auto rows = scan_table(db, c);
  ASSERT_EQ(rows.size(), model.size());
  size_t i = 0;
  for (const auto& [id, p] : model) {
    EXPECT_EQ(rows[i].first, id);
    EXPECT_EQ(rows[i].second, p) << id;
    ++i;
  }
}

std::vector<Bytes> scan_index(MemoryDb& db, BTreeCursor& c) {
  std::vector<Bytes> out;
  EXPECT_TRUE(ok(db.block([&] { return c.rewind(); })));
  while (c.has_record()) {
    auto rec = db.block([&] { return c.record(); });
    if (!rec || !*rec) {
      ADD_FAILURE() << "unreadable entry after " << out.size() << " entries";
      break;
    }
    auto p = (*rec)->get_payload();
    out.emplace_back(p.begin(), p.end());
    if (!ok(db.block([&] { return c.next(); }))) break;
  }
  return out;
}

// The index read from the start holds the model's entries, in key order.
void expect_index_matches(MemoryDb& db, BTreeCursor& c, const std::map<int64_t, Bytes>& model) {
  const std::vector<Bytes> entries = scan_index(db, c);
  ASSERT_EQ(entries.size(), model.size());
  size_t at = 0;
  for (const auto& [key, p] : model) EXPECT_EQ(entries[at++], p) << key;
}

Bytes payload(const ImmutableRecord& r) { return Bytes(r.get_payload().begin(), r.get_payload().end()); }

int64_t current_rowid(MemoryDb& db, BTreeCursor& c) {
  auto id = db.block([&] { return c.rowid(); });
  EXPECT_TRUE(id.has_value());
  return id && *id ? **id : -999;
}

Bytes current_payload(MemoryDb& db, BTreeCursor& c) {
  auto rec = db.block([&] { return c.record(); });
  EXPECT_TRUE(rec.has_value() && *rec != nullptr);
  return rec && *rec ? payload(**rec) : Bytes{};
}

std::optional<int64_t> current_rowid_or_none(MemoryDb& db, BTreeCursor& c) {
  auto id = db.block([&] { return c.rowid(); });
  EXPECT_TRUE(id.has_value()) << id.error().to_string();
  return id ? *id : std::nullopt;
}

uint8_t top_type(const BTreeCursor& c) { return c.stack().top()->get().read_u8(0); }

// ---- Single cases -------------------------------------------------------------------------------

TEST(BTreeWrite, InsertIntoEmptyTable) {
  Fixture fx(4096, "CREATE TABLE t(a, b)");
  MemoryDb db(fx.image);
  BTreeCursor c(db.pager, fx.roots.at("t"));
  ASSERT_EQ(*db.block([&] { return c.seek(SeekKey::TableRowId(5), SeekOp::GE(true)); }), SeekResult::NotFound);
  const ImmutableRecord r = row_record(1, filler(10, 1));
  const BTreeKey key = BTreeKey::table_rowid(5, &r);
  ASSERT_TRUE(ok(db.block([&] { return c.insert(key); })));
  EXPECT_TRUE(c.has_record());
  EXPECT_EQ(c.stack().current(), 0);
  EXPECT_EQ(c.stack().current_cell_index(), 0);
  EXPECT_EQ(c.stack().top()->get().cell_count(), 1);
  EXPECT_TRUE(c.stack().top()->overflow_cells.empty());
  EXPECT_EQ(current_rowid(db, c), 5);
  EXPECT_EQ(current_payload(db, c), payload(r));
  auto v = sqlite_verdict(fx.dir.path(), image_of(db));
  EXPECT_EQ(v.integrity, "ok");
}

// New rows, written straight into a leaf's gap when it takes them and by the general steps when it
// does not (free blocks, overflow pages, an overwrite): each leaves the cursor on it and the leaf's
// kept free space true, and the table holds what was written, sound for libsqlite3.
TEST(BTreeWrite, NewRowsLandInOrderWhereverTheGapTakesThem) {
  struct Case {
    const char* name;
    int64_t (*rowid)(int64_t i);
  } cases[] = {
      {"ascending", [](int64_t i) { return i; }},
      {"descending", [](int64_t i) { return 1000 - i; }},
      {"interleaved", [](int64_t i) { return i * 37 % 211; }},
      {"nine-byte row ids", [](int64_t i) { return i % 2 ? -i : (int64_t(1) << 40) + i * 11 % 17; }},
  };
  // Empty blobs, small ones, the largest that stays on a 1 KiB page and the first that does not.
  const size_t sizes[] = {0, 5, 40, 200, 5, 980, 12, 984, 1500, 3};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture fx(1024, "CREATE TABLE t(a, b)");
    MemoryDb db(fx.image);
    BTreeCursor c(db.pager, fx.roots.at("t"));
    std::map<int64_t, Bytes> model;
    for (int64_t i = 0; i < 300; ++i) {
      const int64_t id = k.rowid(i);
      const ImmutableRecord r = row_record(i, filler(sizes[i % std::size(sizes)], uint32_t(i)));
      ASSERT_TRUE(ok(put_row(db, c, id, r))) << "row " << id;
      model[id] = payload(r);
      ASSERT_EQ(current_rowid(db, c), id);
      ASSERT_EQ(current_payload(db, c), payload(r)) << id;
      const PageRef leaf = c.stack().top();
      if (const std::optional<size_t> known = leaf->get().buffer.known_free_space(1024)) {
        const Result<size_t> measured = measure_free_space(*leaf, 1024);
        ASSERT_TRUE(measured.has_value()) << measured.error().to_string();
        ASSERT_EQ(*known, *measured) << "after row " << id;
      }
      // Every tenth row is deleted again, leaving free blocks behind on its leaf.
      if (i % 10 == 9) {
        ASSERT_TRUE(ok(erase_row(db, c, id)));
        model.erase(id);
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_table_matches(db, c, model));
    EXPECT_EQ(sqlite_verdict(fx.dir.path(), image_of(db)).integrity, "ok");
  }
}

// An index insert after the exact seek of its key (as IdxInsert runs them): a key the seek found no
// equal of is a new entry at the cursor, one it found (or one written again with no seek between)
// replaces its equal. Payloads from empty to past the largest that stays whole on a 1 KiB page,
// so that leaves fill, split and take cells with overflow chains.
TEST(BTreeWrite, SoughtIndexKeysLandInOrderAndEqualKeysStayOne) {
  struct Case {
    const char* name;
    int64_t (*key)(int64_t i);
  } cases[] = {
      {"ascending", [](int64_t i) { return i; }},
      {"descending", [](int64_t i) { return 1000 - i; }},
      {"interleaved", [](int64_t i) { return i * 37 % 211; }},
  };
  const size_t sizes[] = {0, 7, 60, 3, 228, 12, 240, 30, 700, 1};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture fx(1024, "CREATE TABLE t(a, b); CREATE INDEX x ON t(a, b)");
    MemoryDb db(fx.image);
    BTreeCursor rows(db.pager, fx.roots.at("t"));
    BTreeCursor c(db.pager, fx.roots.at("x"), index_info(2, true));
    std::map<int64_t, Bytes> model;
    auto put = [&](const ImmutableRecord& r, bool seek) -> ::testing::AssertionResult {
      if (seek) {
        auto s = db.block([&] { return c.seek(SeekKey::IndexKey(r), SeekOp::GE(true)); });
        if (!s) return ::testing::AssertionFailure() << s.error().to_string();
      }
      auto w = db.block([&] { return c.insert(BTreeKey::index_key(&r)); });
      if (!w) return ::testing::AssertionFailure() << w.error().to_string();
      return ::testing::AssertionSuccess();
    };
    for (int64_t i = 0; i < 211; ++i) {
      const int64_t a = k.key(i);
      const Bytes b = filler(sizes[i % std::size(sizes)], uint32_t(a));
      const ImmutableRecord r = index_record(a, b, a + 5000);
      // The row the entry stands for, so that libsqlite3 can check the index against the table.
      ASSERT_TRUE(ok(put_row(db, rows, a + 5000, row_record(a, b)))) << "row " << a;
      ASSERT_TRUE(put(r, true)) << "key " << a;
      model[a] = payload(r);
      ASSERT_EQ(current_payload(db, c), payload(r)) << a;
      const PageRef leaf = c.stack().top();
      if (const std::optional<size_t> known = leaf->get().buffer.known_free_space(1024)) {
        const Result<size_t> measured = measure_free_space(*leaf, 1024);
        ASSERT_TRUE(measured.has_value()) << measured.error().to_string();
        ASSERT_EQ(*known, *measured) << "after key " << a;
      }
      // The same entry again, with no seek between and after a seek that finds it.
      if (i % 7 == 3) {
        ASSERT_TRUE(put(r, false)) << "key " << a << " again";
      }
      if (i % 11 == 5) {
        ASSERT_TRUE(put(r, true)) << "key " << a << " sought again";
      }
    }
    expect_index_matches(db, c, model);
    EXPECT_EQ(sqlite_verdict(fx.dir.path(), image_of(db)).integrity, "ok");
  }
}

// What happens while a cursor is parked: `peer` is another cursor on the same tree, `model` what
// the tree holds.
using WhileParked = void (*)(MemoryDb& db, BTreeCursor& peer, std::map<int64_t, Bytes>& model);
void nothing_while_parked(MemoryDb&, BTreeCursor&, std::map<int64_t, Bytes>&) {}
// A peer deletes the first rows until three are left (the tree shrinks to one page).
void peer_leaves_one_page(MemoryDb& db, BTreeCursor& peer, std::map<int64_t, Bytes>& model) {
  while (model.size() > 3) {
    const int64_t k = model.begin()->first;
    ValueRef key[] = {ValueRef::integer(k)};
    ASSERT_TRUE(ok(erase_entry(db, peer, key))) << k;
    model.erase(k);
  }
}

void cache_dropped_while_parked(MemoryDb& db, BTreeCursor&, std::map<int64_t, Bytes>&) {
  ASSERT_TRUE(db.pager->page_cache().write()->clear(false).has_value());
}

// A peer appends 400 rows past a rowid table's last one (the right-most leaf and the root split).
void peer_appends_rows(MemoryDb& db, BTreeCursor& peer, std::map<int64_t, Bytes>& model) {
  for (int64_t k = model.rbegin()->first + 1, end = k + 400; k < end; ++k) {
    const ImmutableRecord r = row_record(k, filler(60, uint32_t(k)));
    ASSERT_TRUE(ok(put_row(db, peer, k, r))) << k;
    model[k] = payload(r);
  }
}

// A peer deletes a rowid table's last rows until `Left` are left.
template <size_t Left>
void peer_deletes_last_rows(MemoryDb& db, BTreeCursor& peer, std::map<int64_t, Bytes>& model) {
  while (model.size() > Left) {
    const int64_t k = model.rbegin()->first;
    ASSERT_TRUE(ok(erase_row(db, peer, k))) << k;
    model.erase(k);
  }
}

// Every row of the rowid table at `root`, by rowid.
std::map<int64_t, Bytes> table_model(MemoryDb& db, int64_t root) {
  BTreeCursor reader(db.pager, root);
  std::map<int64_t, Bytes> model;
  for (auto& [id, p] : scan_table(db, reader)) model[id] = p;
  return model;
}

// A cursor parked between runs of its statement, standing inside the tree (not on its right-most
// path), then reopened after the tree or the cache changed under it: it seeks, writes and reads
// as a new cursor would. `twice`: reopened, parked again before any seek (keeping the root it kept
// the first time) while the change happens, then reopened. `stay_open`: kept open instead (still
// registered, on its path, no page pinned), the peer's writes made past the registry.
TEST(BTreeWrite, ReopenedCursorFindsAndWritesWhatANewOneWould) {
  constexpr WhileParked inserts = [](MemoryDb& db, BTreeCursor& peer, std::map<int64_t, Bytes>& model) {
    for (int64_t k = 2; k < 1200; k += 3) {
      const ImmutableRecord r = make_record({Value::integer(k), Value::from_blob(filler(50, uint32_t(k)))});
      ValueRef key[] = {ValueRef::integer(k)};
      ASSERT_TRUE(ok(put_entry(db, peer, key, r))) << k;
      model[k] = payload(r);
    }
  };
  struct Case {
    const char* name;
    WhileParked meanwhile;
    bool twice = false;
    bool stay_open = false;
  } cases[] = {
      {"nothing", nothing_while_parked},
      {"a peer's inserts split the pages", inserts},
      {"a peer's deletes leave one page", peer_leaves_one_page},
      {"the cache drops every page", cache_dropped_while_parked},
      {"the cache drops every page, parked twice", cache_dropped_while_parked, true},
      {"a peer's deletes leave one page, parked twice",
       peer_leaves_one_page, true},
      {"nothing, kept open", nothing_while_parked, false, true},
      {"a peer's inserts split the pages, kept open", inserts, false, true},
      {"a peer's deletes leave one page, kept open", peer_leaves_one_page, false, true},
      {"the cache drops every page, kept open", cache_dropped_while_parked, false, true},
      {"a peer's deletes leave one page, kept open twice", peer_leaves_one_page, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture fx(1024, "CREATE TABLE w(k INTEGER PRIMARY KEY, v) WITHOUT ROWID",
               "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 3 FROM s WHERE i < 1200) "
               "INSERT INTO w SELECT i, zeroblob(30) FROM s");
    MemoryDb db(fx.image);
    std::map<int64_t, Bytes> model;
    for (int64_t i = 0; i <= 1200; i += 3)
      model[i] = payload(make_record({Value::integer(i), Value::from_blob(Bytes(30, 0))}));
    BTreeCursor c(db.pager, fx.roots.at("w"), index_info(1, false));
    c.register_with_pager();
    ValueRef middle[] = {ValueRef::integer(600)};
    ASSERT_TRUE(*seek_entry(db, c, middle));
    ASSERT_GT(c.stack().current(), 0) << "the tree is more than its root";
    // A parked cursor pins no page (the cache may drop any of them meanwhile).
    const auto root_unpinned = [&] {
      const PageRef root = db.pager->cached_page(size_t(fx.roots.at("w")));
      return root && root->pin_count() == 0;
    };
    ASSERT_TRUE(c.park(k.stay_open));
    EXPECT_TRUE(root_unpinned());
    if (k.twice) {
      ASSERT_TRUE(c.reopen());
      ASSERT_TRUE(c.park(k.stay_open));
      EXPECT_TRUE(root_unpinned());
    }
    {
      BTreeCursor peer(db.pager, fx.roots.at("w"), index_info(1, false));
      ASSERT_NO_FATAL_FAILURE(k.meanwhile(db, peer, model));
    }
    ASSERT_TRUE(c.reopen());
    EXPECT_FALSE(c.has_record());
    for (int64_t probe : {int64_t(600), int64_t(601), int64_t(0), int64_t(1200), int64_t(1199), int64_t(5000)}) {
      ValueRef key[] = {ValueRef::integer(probe)};
      const Result<bool> found = seek_entry(db, c, key);
      ASSERT_TRUE(found.has_value()) << found.error().to_string();
      EXPECT_EQ(*found, model.count(probe) == 1) << probe;
      if (*found) {
        EXPECT_EQ(current_payload(db, c), model.at(probe)) << probe;
      }
    }
    for (int64_t n = 1; n < 1300; n += 7) {
      const ImmutableRecord r = make_record({Value::integer(n), Value::from_blob(filler(20, uint32_t(n)))});
      ValueRef key[] = {ValueRef::integer(n)};
      ASSERT_TRUE(ok(put_entry(db, c, key, r))) << n;
      model[n] = payload(r);
    }
    expect_index_matches(db, c, model);
    EXPECT_EQ(sqlite_verdict(fx.dir.path(), image_of(db)).integrity, "ok");
  }
}

// A cursor parked on the right-most path of a rowid table (where a new rowid's look at the last
// row leaves it), reopened after the tree or the cache changed under it, then appending: the move
// past the last row and the write, after the look at the last row a new rowid takes. Each row lands
// past every other, where a new cursor would put it. Or, first, a seek back to the row that was last
// at the park and a look at the last row: the right-most leaf the cursor knew before parking is not
// taken for the last one once the tree changed.
TEST(BTreeWrite, ReopenedCursorOnTheRightmostPathAppendsWhereANewOneWould) {
  struct Case {
    const char* name;
    WhileParked meanwhile;
  } cases[] = {
      {"nothing", nothing_while_parked},
      {"a peer's appends split the right-most leaf and the root", peer_appends_rows},
      {"a peer's deletes of the last rows", peer_deletes_last_rows<40>},
      {"the cache drops every page", cache_dropped_while_parked},
  };
  Fixture fx(1024, "CREATE TABLE t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
             "INSERT INTO t SELECT i, zeroblob(40) FROM s");
  // Each case twice: appending at once, and seeking back first.
  for (size_t n = 0; n < 2 * std::size(cases); ++n) {
    const Case& k = cases[n / 2];
    const bool seek_back = n % 2 == 1;
    SCOPED_TRACE(k.name);
    SCOPED_TRACE(seek_back ? "seek back first" : "append at once");
    MemoryDb db(fx.image);
    std::map<int64_t, Bytes> model = table_model(db, fx.roots.at("t"));
    BTreeCursor c(db.pager, fx.roots.at("t"));
    c.register_with_pager();
    ASSERT_TRUE(ok(db.block([&] { return c.last(); })));
    ASSERT_GT(c.stack().current(), 0) << "the tree is more than its root";
    const int64_t last_at_park = model.rbegin()->first;
    ASSERT_TRUE(c.park());
    {
      BTreeCursor peer(db.pager, fx.roots.at("t"));
      ASSERT_NO_FATAL_FAILURE(k.meanwhile(db, peer, model));
    }
    ASSERT_TRUE(c.reopen());
    if (seek_back) {
      ASSERT_TRUE(db.block([&] { return c.seek(SeekKey::TableRowId(last_at_park), SeekOp::GE(true)); }).has_value());
      ASSERT_TRUE(ok(db.block([&] { return c.last(); })));
      ASSERT_EQ(current_rowid(db, c), model.rbegin()->first);
    }
    // The first append moves past the last row at once (its rowid known already), the others look
    // at the last row first.
    for (int run = 0; run < 60; ++run) {
      if (run > 0) {
        ASSERT_TRUE(ok(db.block([&] { return c.last(); })));
        ASSERT_TRUE(c.has_record());
        ASSERT_EQ(current_rowid(db, c), model.rbegin()->first) << "run " << run;
      }
      const int64_t id = model.rbegin()->first + 1;
      ASSERT_TRUE(ok(db.block([&] { return c.seek_end(); })));
      const ImmutableRecord r = row_record(id, filler(50, uint32_t(id)));
      const BTreeKey key = BTreeKey::table_rowid(id, &r);
      ASSERT_TRUE(ok(db.block([&] { return c.insert(key); }))) << id;
      model[id] = payload(r);
    }
    expect_table_matches(db, c, model);
    EXPECT_EQ(sqlite_verdict(fx.dir.path(), image_of(db)).integrity, "ok");
  }
}

// A cursor kept open between runs (registered, on its path) on the right-most path of a rowid
// table, taken back after the tree or the cache changed under it: by a registered peer (whose
// writes park it), by a peer outside the registry (whose splits and merges only the check of its
// path from the root catches), or by the cache dropping its pages. Its first look at the last row
// and each append after it land where a new cursor's would. A cursor inside the tree is kept open
// too, and comes back standing on its root.
TEST(BTreeWrite, KeptOpenCursorAppendsWhereANewOneWould) {
  constexpr WhileParked appends = peer_appends_rows, deletes = peer_deletes_last_rows<3>;
  // `path_back`: whether the reopened cursor stands on the path it kept (an unchanged right-most
  // path is taken back as it was, one changed or dropped is not); unset where not asked.
  struct Case {
    const char* name;
    WhileParked meanwhile;
    bool registered_peer;
    std::optional<bool> path_back;
  } cases[] = {
      {"nothing", nothing_while_parked, false, true},
      {"a registered peer's appends split the right-most leaf and the root", appends, true, std::nullopt},
      {"appends past the registry split the right-most leaf and the root", appends, false, false},
      {"a registered peer's deletes leave one page", deletes, true, std::nullopt},
      {"deletes past the registry leave one page", deletes, false, false},
      {"the cache drops every page", cache_dropped_while_parked, false, false},
  };
  Fixture fx(1024, "CREATE TABLE t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
             "INSERT INTO t SELECT i, zeroblob(40) FROM s");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MemoryDb db(fx.image);
    std::map<int64_t, Bytes> model = table_model(db, fx.roots.at("t"));
    BTreeCursor c(db.pager, fx.roots.at("t"));
    c.register_with_pager();
    ASSERT_EQ(*db.block([&] { return c.seek(SeekKey::TableRowId(150), SeekOp::GE(true)); }), SeekResult::Found);
    ASSERT_TRUE(c.park(true));
    EXPECT_GT(c.stack().current(), 0) << "a cursor inside the tree stays open on its path";
    ASSERT_TRUE(c.reopen());
    EXPECT_EQ(c.stack().current(), 0) << "a cursor inside the tree comes back on its root";
    ASSERT_TRUE(ok(db.block([&] { return c.last(); })));
    ASSERT_GT(c.stack().current(), 0) << "the tree is more than its root";
    const int32_t depth_at_park = c.stack().current();
    ASSERT_TRUE(c.park(true));
    EXPECT_FALSE(c.has_record());
    EXPECT_FALSE(c.stack().empty()) << "a cursor on the right-most path stays open";
    {
      BTreeCursor peer(db.pager, fx.roots.at("t"));
      if (k.registered_peer) peer.register_with_pager();
      ASSERT_NO_FATAL_FAILURE(k.meanwhile(db, peer, model));
    }
    ASSERT_TRUE(c.reopen());
    if (k.path_back) {
      EXPECT_EQ(c.stack().current() == depth_at_park, *k.path_back) << c.stack().current();
    }
    for (int run = 0; run < 60; ++run) {
      ASSERT_TRUE(ok(db.block([&] { return c.last(); })));
      ASSERT_EQ(current_rowid(db, c), model.rbegin()->first) << "run " << run;
      const int64_t id = model.rbegin()->first + 1;
      ASSERT_TRUE(ok(db.block([&] { return c.seek_end(); })));
      const ImmutableRecord r = row_record(id, filler(50, uint32_t(id)));
      const BTreeKey key = BTreeKey::table_rowid(id, &r);
      ASSERT_TRUE(ok(db.block([&] { return c.insert(key); }))) << id;
      model[id] = payload(r);
      // Parked again between runs as a statement's end parks it (open, unless its write left it
      // owing a seek).
      ASSERT_TRUE(c.park(true));
      ASSERT_TRUE(c.reopen());
    }
    expect_table_matches(db, c, model);
    EXPECT_EQ(sqlite_verdict(fx.dir.path(), image_of(db)).integrity, "ok");
  }
}

TEST(BTreeWrite, OverwriteKeepsCellCountAndSameLengthStaysInPlace) {
  Fixture fx(4096, "CREATE TABLE t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 20) "
             "INSERT INTO t SELECT i, zeroblob(30) FROM s");
  MemoryDb db(fx.image);
  BTreeCursor c(db.pager, fx.roots.at("t"));
  ASSERT_EQ(*db.block([&] { return c.seek(SeekKey::TableRowId(7), SeekOp::GE(true)); }), SeekResult::Found);
  const PageRef page = c.stack().top();
  const auto& inner = page->get();
  auto [ptr_at, ptr_len] = inner.cell_pointer_array_offset_and_size();
  const Bytes pointers(inner.bytes().begin() + ptrdiff_t(ptr_at), inner.bytes().begin() + ptrdiff_t(ptr_at + ptr_len));
  const auto region = *inner.cell_get_raw_region(6, 4096);

  // Same serial types and sizes: the new cell has the old one's length.
  const ImmutableRecord same = make_record({Value::integer(7), Value::from_blob(filler(30, 9))});
  ASSERT_TRUE(ok(put_row(db, c, 7, same)));
  EXPECT_EQ(inner.cell_count(), 20);
  EXPECT_EQ(Bytes(inner.bytes().begin() + ptrdiff_t(ptr_at), inner.bytes().begin() + ptrdiff_t(ptr_at + ptr_len)), pointers);
  EXPECT_EQ(*inner.cell_get_raw_region(6, 4096), region);
  EXPECT_TRUE(c.has_record());
  EXPECT_EQ(current_rowid(db, c), 7);
  EXPECT_EQ(current_payload(db, c), payload(same));

  // A longer record moves the cell; the count stays.
  const ImmutableRecord longer = row_record(7, filler(300, 3));
  ASSERT_TRUE(ok(put_row(db, c, 7, longer)));
  EXPECT_EQ(c.stack().top()->get().cell_count(), 20);
  EXPECT_EQ(current_payload(db, c), payload(longer));
  auto rows = scan_table(db, c);
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows[6].second, payload(longer));
  EXPECT_EQ(sqlite_verdict(fx.dir.path(), image_of(db)).integrity, "ok");
}

// An UPDATE walks the table and rewrites each row where its exact seek found it, the key saying
// the cursor stands on the row; then a DELETE walks a range, removing each row where the walk
// stands. Rows keeping their length, growing by a byte, shrinking, and growing past what the leaves
// hold (so they split) give the same file byte for byte as the same writes told nothing of the
// cursor, the rows of the model, and a file libsqlite3 accepts with the free list it counts; also
// when each row is read before it is rewritten, as an UPDATE reads its old values (the cell then
// found where the read located it).
TEST(BTreeWrite, WritesWhereTheWalkStandsMatchSoughtWrites) {
  Fixture fx(1024, "CREATE TABLE t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
             "INSERT INTO t SELECT i, zeroblob(20 + i % 13) FROM s");
  struct Case {
    const char* name;
    int grow;
    bool read_first;
  } cases[] = {{"same length", 0, false},
               {"one byte longer", 1, false},
               {"shorter", -8, false},
               {"past the leaves", 150, false},
               {"same length, read first", 0, true},
               {"one byte longer, read first", 1, true},
               {"shorter, read first", -8, true}};
  for (auto [name, grow, read_first] : cases) {
    SCOPED_TRACE(name);
    Bytes images[2];
    for (const bool at_cursor : {false, true}) {
      SCOPED_TRACE(at_cursor ? "at the cursor" : "sought");
      MemoryDb db(fx.image, 256);
      BTreeCursor c(db.pager, fx.roots.at("t"));
      std::map<int64_t, Bytes> model;
      for (auto& [id, p] : scan_table(db, c)) model[id] = p;
      ASSERT_EQ(model.size(), 300u);
      for (int64_t id = 1; id <= 300; ++id) {
        auto s = db.block([&] { return c.seek(SeekKey::TableRowId(id), SeekOp::GE(true)); });
        ASSERT_TRUE(ok(s));
        ASSERT_EQ(*s, SeekResult::Found) << id;
        if (read_first) {
          ASSERT_NE(c.located_payload(), nullptr) << id;
        }
        const ImmutableRecord r = row_record(id, filler(size_t(std::max(1, 20 + int(id % 13) + grow)), uint32_t(id)));
        BTreeKey key = BTreeKey::table_rowid(id, &r);
        key.at_cursor = at_cursor;
        ASSERT_TRUE(ok(db.block([&] { return c.insert(key); }))) << id;
        ASSERT_EQ(current_rowid(db, c), id);
        model[id] = payload(r);
      }
      // Rows 101 to 220 go, each where the walk stands: most leave their leaf a third full or more,
      // the rest empty it below that and rebalance.
      auto s = db.block([&] { return c.seek(SeekKey::TableRowId(101), SeekOp::GE(true)); });
      ASSERT_TRUE(ok(s));
      ASSERT_EQ(*s, SeekResult::Found);
      for (int64_t id = 101; id <= 220; ++id) {
        ASSERT_EQ(current_rowid(db, c), id);
        ASSERT_TRUE(ok(db.block([&] { return c.delete_(); }))) << id;
        model.erase(id);
        ASSERT_TRUE(ok(db.block([&] { return c.next(); })));
      }
      EXPECT_EQ(current_rowid(db, c), 221);
      ASSERT_NO_FATAL_FAILURE(expect_table_matches(db, c, model));
      images[at_cursor] = image_of(db);
      const auto v = sqlite_verdict(fx.dir.path(), images[at_cursor]);
      EXPECT_EQ(v.integrity, "ok");
      EXPECT_EQ(uint32_t(v.freelist_count), db.pager->freepage_list());
    }
    EXPECT_TRUE(images[0] == images[1]) << "the two runs wrote different files";
  }
}

TEST(BTreeWrite, ShrinkingOverwriteBalancesAndLeavesCursorOnEntry) {
  // Three 300-byte rows per 1024-byte leaf.
  Fixture fx(1024, "CREATE TABLE t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 60) "
             "INSERT INTO t SELECT i, zeroblob(300) FROM s");
  MemoryDb db(fx.image, 256);
  BTreeCursor c(db.pager, fx.roots.at("t"));
  std::map<int64_t, Bytes> model;
  for (auto& [id, p] : scan_table(db, c)) model[id] = p;
  ASSERT_EQ(model.size(), 60u);
  // A row far larger than the page first (an overflow chain), then shrunk to nothing.
  const ImmutableRecord big = row_record(30, filler(5000, 30));
  ASSERT_TRUE(ok(put_row(db, c, 30, big)));
  model[30] = payload(big);
  EXPECT_EQ(current_payload(db, c), payload(big));
  for (int64_t id : {30, 31, 32, 33, 10, 11, 12}) {
    SCOPED_TRACE(id);
    const ImmutableRecord tiny = make_record({Value::integer(id)});
    ASSERT_TRUE(ok(put_row(db, c, id, tiny)));
    model[id] = payload(tiny);
    EXPECT_TRUE(c.has_record());
    EXPECT_EQ(c.valid_state(), CursorValidState::Valid);
    EXPECT_EQ(current_rowid(db, c), id);
    EXPECT_EQ(current_payload(db, c), payload(tiny));
  }
  ASSERT_NO_FATAL_FAILURE(expect_table_matches(db, c, model));
  auto v = sqlite_verdict(fx.dir.path(), image_of(db));
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_EQ(uint32_t(v.freelist_count), db.pager->freepage_list());
  EXPECT_GE(v.freelist_count, 5) << "the 5000-byte row's chain is freed";
}

// Inserts in random order into 1024-byte pages, so many of them rebalance; right after each the
// cursor reads the new entry, or steps to its neighbour in key order, or takes the next insert
// without a seek of its own (the position an insert leaves is its entry, however it is kept).
TEST(BTreeWrite, AfterAnInsertTheCursorStandsOnTheNewEntry) {
  Fixture fx(1024, "CREATE TABLE t(a, b); CREATE TABLE w(a INTEGER, b, c, PRIMARY KEY(a, b)) WITHOUT ROWID");
  enum class Then { Read, Next, Prev };
  for (const bool index : {false, true}) {
    SCOPED_TRACE(index ? "index" : "table");
    MemoryDb db(fx.image, 256);
    BTreeCursor c(db.pager, fx.roots.at(index ? "w" : "t"), index ? index_info(2, false) : nullptr);
    std::map<int64_t, Bytes> model;
    std::mt19937 rng(7);
    std::vector<int64_t> ids(400);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = int64_t(i) * 3 + 1;
    std::shuffle(ids.begin(), ids.end(), rng);
    auto record_of = [&](int64_t id) {
      return index ? index_record(id, filler(60, uint32_t(id)), id) : row_record(id, filler(60, uint32_t(id)));
    };
    auto write = [&](int64_t id, const ImmutableRecord& r, bool seek) -> Result<void> {
      if (seek) {
        TRY(db.block([&] {
          return index ? c.seek(SeekKey::IndexKey(r), SeekOp::GE(true)) : c.seek(SeekKey::TableRowId(id), SeekOp::GE(true));
        }));
      }
      const BTreeKey key = index ? BTreeKey::index_key(&r) : BTreeKey::table_rowid(id, &r);
      return db.block([&] { return c.insert(key); });
    };
    size_t n = 0;
    for (const int64_t id : ids) {
      SCOPED_TRACE(id);
      const ImmutableRecord r = record_of(id);
      ASSERT_TRUE(ok(write(id, r, true)));
      model[id] = payload(r);
      ++n;
      switch (Then(n % 3)) {
        case Then::Read:
          EXPECT_EQ(current_payload(db, c), payload(r));
          if (!index) { EXPECT_EQ(current_rowid(db, c), id); }
          // Overwriting the entry the cursor stands on, without seeking it first.
          if (!index) {
            const ImmutableRecord again = row_record(id, filler(61, uint32_t(id) + 1));
            ASSERT_TRUE(ok(write(id, again, false)));
            model[id] = payload(again);
            EXPECT_EQ(current_payload(db, c), payload(again));
          }
          break;
        case Then::Next: {
          ASSERT_TRUE(ok(db.block([&] { return c.next(); })));
          auto after = model.upper_bound(id);
          EXPECT_EQ(c.has_record(), after != model.end());
          if (after != model.end() && c.has_record()) { EXPECT_EQ(current_payload(db, c), after->second); }
          break;
        }
        case Then::Prev: {
          ASSERT_TRUE(ok(db.block([&] { return c.prev(); })));
          auto at = model.find(id);
          EXPECT_EQ(c.has_record(), at != model.begin());
          if (at != model.begin() && c.has_record()) { EXPECT_EQ(current_payload(db, c), std::prev(at)->second); }
          break;
        }
      }
    }
    std::vector<Bytes> got;
    if (index) {
      got = scan_index(db, c);
    } else {
      for (auto& [id, p] : scan_table(db, c)) got.push_back(p);
    }
    ASSERT_EQ(got.size(), model.size());
    size_t i = 0;
    for (auto& [id, p] : model) EXPECT_EQ(got[i++], p) << id;
    EXPECT_EQ(sqlite_verdict(fx.dir.path(), image_of(db)).integrity, "ok");
  }
}

// A cursor appending rows (each key beyond the last one of the right-most leaf it stands on) while
// a peer changes the same table between its writes: the peer adds rows past the appender's next
// key, deletes the last row, splits the right-most leaf and writes in the middle; the appender also
// seeks keys that exist (the last one included) and steps after an append. Every seek must answer
// as a descent from the root would, and the table must match the model and pass libsqlite3's check.
TEST(BTreeWrite, AppendsLandWhereADescentWouldWhileAPeerWrites) {
  Fixture fx(1024, "CREATE TABLE t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
             "INSERT INTO t(rowid, a, b) SELECT i * 10, i, zeroblob(40) FROM s");
  MemoryDb db(fx.image, 256);
  const int64_t root = fx.roots.at("t");
  BTreeCursor app(db.pager, root);
  BTreeCursor peer(db.pager, root);
  app.register_with_pager();
  peer.register_with_pager();
  std::map<int64_t, Bytes> model;
  // The rows libsqlite3 wrote are checked by key only (their payloads are left empty here).
  for (int64_t i = 1; i <= 300; ++i) model[i * 10] = Bytes{};
  enum class Peer { Nothing, PastNextKey, DeleteLast, SplitLastLeaf, Middle, SeekLast, SeekInside, StepAfter };
  std::mt19937 rng(11);
  int64_t next = 3001;
  auto seek = [&](BTreeCursor& c, int64_t id) {
    return db.block([&] { return c.seek(SeekKey::TableRowId(id), SeekOp::GE(true)); });
  };
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    switch (Peer(step % 8)) {
      case Peer::Nothing: break;
      case Peer::PastNextKey: {
        const int64_t id = next + 1 + int64_t(rng() % 5);
        const ImmutableRecord r = row_record(id, filler(30, uint32_t(id)));
        ASSERT_TRUE(ok(put_row(db, peer, id, r)));
        model[id] = payload(r);
        break;
      }
      case Peer::DeleteLast:
        ASSERT_TRUE(ok(erase_row(db, peer, model.rbegin()->first)));
        model.erase(std::prev(model.end()));
        break;
      case Peer::SplitLastLeaf:
        for (int k = 0; k < 6; ++k) {
          const int64_t id = model.rbegin()->first + 1;
          const ImmutableRecord r = row_record(id, filler(150, uint32_t(id)));
          ASSERT_TRUE(ok(put_row(db, peer, id, r)));
          model[id] = payload(r);
        }
        break;
      case Peer::Middle: {
        const int64_t id = int64_t(rng() % 3000) * 2 + 1;
        const ImmutableRecord r = row_record(id, filler(int(rng() % 90), uint32_t(id)));
        ASSERT_TRUE(ok(put_row(db, peer, id, r)));
        model[id] = payload(r);
        break;
      }
      case Peer::SeekLast: {
        const int64_t last = model.rbegin()->first;
        auto s = seek(app, last);
        ASSERT_TRUE(ok(s));
        EXPECT_EQ(*s, SeekResult::Found);
        EXPECT_EQ(current_rowid(db, app), last);
        break;
      }
      case Peer::SeekInside: {
        const int64_t id = std::next(model.begin(), std::ptrdiff_t(rng() % model.size()))->first;
        auto s = seek(app, id);
        ASSERT_TRUE(ok(s));
        EXPECT_EQ(*s, SeekResult::Found);
        break;
      }
      case Peer::StepAfter: break;
    }
    next = std::max(next, model.rbegin()->first) + 1 + int64_t(rng() % 3);
    const ImmutableRecord r = row_record(next, filler(int(rng() % 120), uint32_t(next)));
    auto s = seek(app, next);
    ASSERT_TRUE(ok(s));
    EXPECT_EQ(*s, SeekResult::NotFound);
    const BTreeKey key = BTreeKey::table_rowid(next, &r);
    ASSERT_TRUE(ok(db.block([&] { return app.insert(key); })));
    model[next] = payload(r);
    EXPECT_EQ(current_rowid(db, app), next);
    if (Peer(step % 8) == Peer::StepAfter) {
      ASSERT_TRUE(ok(db.block([&] { return app.next(); })));
      EXPECT_FALSE(app.has_record());
    }
    // The key just appended, sought again, is found where it was put.
    auto again = seek(app, next);
    ASSERT_TRUE(ok(again));
    EXPECT_EQ(*again, SeekResult::Found);
  }
  const auto got = scan_table(db, app);
  ASSERT_EQ(got.size(), model.size());
  size_t i = 0;
  for (auto& [id, p] : model) {
    EXPECT_EQ(got[i].first, id);
    if (!p.empty()) {
      EXPECT_EQ(got[i].second, p) << id;
    }
    ++i;
  }
  EXPECT_EQ(sqlite_verdict(fx.dir.path(), image_of(db)).integrity, "ok");
}

// The place an exact seek that found no row left, which an insert of that rowid takes without a
// second search when at_unmatched_rowid allows it: after a seek past the last row (the cursor on
// the right-most path, answered from the leaf's last row) and after one between two rows of a
// leaf, with nothing, a step back, a seek of another rowid, a write of the cursor, a peer's write
// (past the rowid, or beside it) or a park between the seek and the write. The place is kept when
// nothing came between and given up after a seek, a write or a park; wherever the row is written
// (there, or after a seek when the place is given up), the table holds every row in rowid order.
TEST(BTreeWrite, PlaceOfAnUnmatchedRowidLastsUntilTheCursorIsTouched) {
  Fixture fx(1024, "CREATE TABLE t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
             "INSERT INTO t(rowid, a, b) SELECT i * 10, i, zeroblob(40) FROM s");
  using Meanwhile = std::function<void(MemoryDb&, BTreeCursor& c, BTreeCursor& peer, std::map<int64_t, Bytes>& model)>;
  struct Case {
    const char* name;
    int64_t rowid;
    Meanwhile meanwhile;
    std::optional<bool> kept;  // none: either way
  };
  auto put = [](MemoryDb& db, BTreeCursor& c, std::map<int64_t, Bytes>& model, int64_t id) {
    const ImmutableRecord r = row_record(id, filler(30, uint32_t(id)));
    ASSERT_TRUE(ok(put_row(db, c, id, r))) << id;
    model[id] = payload(r);
  };
  const Case cases[] = {
      {"past the last row, nothing between", 3005, [](MemoryDb&, BTreeCursor&, BTreeCursor&, std::map<int64_t, Bytes>&) {}, true},
      {"between two rows, nothing between", 1555, [](MemoryDb&, BTreeCursor&, BTreeCursor&, std::map<int64_t, Bytes>&) {}, true},
      {"between two rows, a step back",
       1555, [](MemoryDb& db, BTreeCursor& c, BTreeCursor&, std::map<int64_t, Bytes>&) {
         ASSERT_TRUE(ok(db.block([&] { return c.prev(); })));
       }, std::nullopt},
      {"past the last row, a seek of another rowid",
       3005, [](MemoryDb& db, BTreeCursor& c, BTreeCursor&, std::map<int64_t, Bytes>&) {
         ASSERT_TRUE(ok(db.block([&] { return c.seek(SeekKey::TableRowId(1555), SeekOp::GE(true)); })));
       }, false},
      {"past the last row, a write of the cursor",
       3005, [put](MemoryDb& db, BTreeCursor& c, BTreeCursor&, std::map<int64_t, Bytes>& model) { put(db, c, model, 3001); },
       false},
      {"past the last row, a peer's write past it",
       3005, [put](MemoryDb& db, BTreeCursor&, BTreeCursor& peer, std::map<int64_t, Bytes>& model) {
         put(db, peer, model, 3008);
       }, false},
      {"between two rows, a peer's write beside it",
       1555, [put](MemoryDb& db, BTreeCursor&, BTreeCursor& peer, std::map<int64_t, Bytes>& model) {
         put(db, peer, model, 1552);
       }, false},
      {"past the last row, a park",
       3005, [](MemoryDb&, BTreeCursor& c, BTreeCursor&, std::map<int64_t, Bytes>&) {
         ASSERT_TRUE(c.park());
         ASSERT_TRUE(c.reopen());
       }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MemoryDb db(fx.image);
    const int64_t root = fx.roots.at("t");
    std::map<int64_t, Bytes> model = table_model(db, root);
    BTreeCursor c(db.pager, root);
    BTreeCursor peer(db.pager, root);
    c.register_with_pager();
    peer.register_with_pager();
    // The look at the last row a new rowid takes leaves the cursor on the right-most path.
    ASSERT_TRUE(ok(db.block([&] { return c.last(); })));
    auto s = db.block([&] { return c.seek(SeekKey::TableRowId(k.rowid), SeekOp::GE(true)); });
    ASSERT_TRUE(ok(s));
    ASSERT_EQ(*s, SeekResult::NotFound);
    ASSERT_NO_FATAL_FAILURE(k.meanwhile(db, c, peer, model));
    const bool kept = c.at_unmatched_rowid(k.rowid);
    if (k.kept) {
      EXPECT_EQ(kept, *k.kept);
    }
    const ImmutableRecord r = row_record(k.rowid, filler(50, uint32_t(k.rowid)));
    if (kept) {
      const BTreeKey key = BTreeKey::table_rowid(k.rowid, &r);
      ASSERT_TRUE(ok(db.block([&] { return c.insert(key); })));
    } else {
      ASSERT_TRUE(ok(put_row(db, c, k.rowid, r)));
    }
    model[k.rowid] = payload(r);
    expect_table_matches(db, c, model);
    EXPECT_EQ(sqlite_verdict(fx.dir.path(), image_of(db)).integrity, "ok");
  }
}

// The place an exact probe by values that found no entry left (a UNIQUE check), which the insert
// of an entry starting with those values takes without a search when seek_to_insert allows it:
// after nothing, for a key starting with the probed value or pair; never for a key starting
// otherwise (another integer, a blob of a probed text's bytes, which sorts elsewhere among entries
// of the same first value), nor after a step, another probe, a write of the cursor, a peer's write
// before the place, or a park. Wherever the entry goes, the index holds every entry in key order.
TEST(BTreeWrite, InsertAfterAnUnmatchedProbeGoesWhereASeekWouldPutIt) {
  // Entries (a, b, rowid): for each a, a text b and a blob b (which sorts after every text).
  Fixture fx(1024, "CREATE TABLE t(a, b); CREATE INDEX t_ab ON t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
             "INSERT INTO t(rowid, a, b) SELECT i * 2, i * 10, 'k' || i FROM s UNION ALL "
             "SELECT i * 2 + 1, i * 10, x'00' FROM s");
  using Entry = std::vector<Value>;
  auto text = [](const char* s) { return Value::from_text(s); };
  auto blob = [](const char* s) { return Value::from_blob(std::span(reinterpret_cast<const uint8_t*>(s), std::strlen(s))); };
  using Meanwhile = std::function<void(MemoryDb&, BTreeCursor& c, BTreeCursor& peer, std::vector<Entry>& model)>;
  auto write = [](MemoryDb& db, BTreeCursor& w, std::vector<Entry>& model, Entry e) {
    const ImmutableRecord r = make_record(e);
    auto s = db.block([&] { return w.seek_to_insert(r); });
    ASSERT_TRUE(ok(s));
    ASSERT_EQ(*s, SeekResult::NotFound);
    ASSERT_TRUE(ok(db.block([&] { return w.insert(BTreeKey::unmatched_index_key(&r)); })));
    model.push_back(std::move(e));
  };
  const Meanwhile nothing = [](MemoryDb&, BTreeCursor&, BTreeCursor&, std::vector<Entry>&) {};
  struct Case {
    const char* name;
    Entry probe;
    Entry entry;  // with its rowid
    Meanwhile meanwhile;
  };
  const Case cases[] = {
      {"the probed value, nothing between", {Value::integer(1555)}, {Value::integer(1555), text("n"), Value::integer(9001)}, nothing},
      {"the probed pair, nothing between", {Value::integer(1560), text("m")}, {Value::integer(1560), text("m"), Value::integer(9002)},
       nothing},
      {"another integer", {Value::integer(1555)}, {Value::integer(25), text("a"), Value::integer(9003)}, nothing},
      {"a blob of the probed text's bytes", {Value::integer(1560), text("zz")},
       {Value::integer(1560), blob("zz"), Value::integer(9004)}, nothing},
      {"a step since", {Value::integer(1555)}, {Value::integer(1555), text("n"), Value::integer(9005)},
       [](MemoryDb& db, BTreeCursor& c, BTreeCursor&, std::vector<Entry>&) {
         ASSERT_TRUE(ok(db.block([&] { return c.next(); })));
       }},
      {"another probe since", {Value::integer(1555)}, {Value::integer(1555), text("n"), Value::integer(9006)},
       [](MemoryDb& db, BTreeCursor& c, BTreeCursor&, std::vector<Entry>&) {
         const ValueRef other[] = {ValueRef::integer(25)};
         ASSERT_TRUE(ok(db.block([&] { return c.seek_unpacked(other, SeekOp::GE(true)); })));
       }},
      {"a write of the cursor since", {Value::integer(1555)}, {Value::integer(1555), text("n"), Value::integer(9007)},
       [write](MemoryDb& db, BTreeCursor& c, BTreeCursor&, std::vector<Entry>& model) {
         write(db, c, model, {Value::integer(1552), Value::from_text("w"), Value::integer(9100)});
       }},
      {"a peer's write before the place", {Value::integer(1555)}, {Value::integer(1555), text("n"), Value::integer(9008)},
       [write](MemoryDb& db, BTreeCursor&, BTreeCursor& peer, std::vector<Entry>& model) {
         write(db, peer, model, {Value::integer(1551), Value::from_text("p"), Value::integer(9101)});
       }},
      {"a park since", {Value::integer(1555)}, {Value::integer(1555), text("n"), Value::integer(9009)},
       [](MemoryDb&, BTreeCursor& c, BTreeCursor&, std::vector<Entry>&) {
         ASSERT_TRUE(c.park());
         ASSERT_TRUE(c.reopen());
       }},
  };
  const auto info = index_info(2, true);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MemoryDb db(fx.image);
    BTreeCursor rows(db.pager, fx.roots.at("t"));
    BTreeCursor c(db.pager, fx.roots.at("t_ab"), info);
    BTreeCursor peer(db.pager, fx.roots.at("t_ab"), info);
    c.register_with_pager();
    peer.register_with_pager();
    std::vector<Entry> model;
    for (int64_t i = 1; i <= 300; ++i) {
      model.push_back({Value::integer(i * 10), Value::from_text("k" + std::to_string(i)), Value::integer(i * 2)});
      model.push_back({Value::integer(i * 10), Value::from_blob(Bytes{0}), Value::integer(i * 2 + 1)});
    }
    std::vector<ValueRef> probe;
    for (const Value& v : k.probe) probe.push_back(v.as_ref());
    auto p = db.block([&] { return c.seek_unpacked(probe, SeekOp::GE(true)); });
    ASSERT_TRUE(ok(p));
    ASSERT_EQ(*p, SeekResult::NotFound);
    c.keep_unmatched_prefix(probe);
    ASSERT_NO_FATAL_FAILURE(k.meanwhile(db, c, peer, model));
    ASSERT_NO_FATAL_FAILURE(write(db, c, model, k.entry));
    // The rows the entries stand for, so that libsqlite3 can check the index against the table.
    for (size_t i = 600; i < model.size(); ++i)
      ASSERT_TRUE(ok(put_row(db, rows, model[i][2].as_integer(), make_record({model[i][0], model[i][1]}))));
    std::sort(model.begin(), model.end(), [](const Entry& x, const Entry& y) {
      return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end(),
                                                    [](const Value& a, const Value& b) { return Value::cmp(a, b); }) < 0;
    });
    std::vector<Bytes> want;
    for (const Entry& e : model) want.push_back(payload(make_record(e)));
    ASSERT_EQ(scan_index(db, c), want);
    EXPECT_EQ(sqlite_verdict(fx.dir.path(), image_of(db)).integrity, "ok");
  }
}

TEST(BTreeWrite, InteriorIndexEntryIsReplacedByItsPredecessor) {
  Fixture fx(1024, "CREATE TABLE t(a, b); CREATE INDEX t_ab ON t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 400) "
             "INSERT INTO t SELECT i, zeroblob(40) FROM s");
  MemoryDb db(fx.image, 512);
  BTreeCursor c(db.pager, fx.roots.at("t_ab"), index_info(2, true));
  BTreeCursor table(db.pager, fx.roots.at("t"));
  auto before = scan_index(db, c);
  ASSERT_EQ(before.size(), 400u);
  // Walk to the first few entries that sit on interior pages and delete each.
  size_t deleted = 0, replaced_in_place = 0;
  std::vector<Bytes> expected = before;
  while (deleted < 6) {
    ASSERT_TRUE(ok(db.block([&] { return c.rewind(); })));
    size_t pos = 0;
    size_t skip = deleted * 3;
    while (c.has_record() && (top_type(c) != 2 || skip-- > 0)) {
      ASSERT_TRUE(ok(db.block([&] { return c.next(); })));
      ++pos;
    }
    ASSERT_TRUE(c.has_record()) << "no entry on an interior page";
    const Bytes victim = current_payload(db, c);
    ASSERT_EQ(expected[pos], victim);
    const Bytes predecessor = expected[pos - 1];
    const PageRef interior = c.stack().top();
    const size_t slot = size_t(c.stack().current_cell_index());
    ASSERT_TRUE(ok(db.block([&] { return c.delete_(); })));
    ASSERT_TRUE(ok(erase_row(db, table, peer::decode_record(victim).back().i)));
    expected.erase(expected.begin() + ptrdiff_t(pos));
    // Without a balance the interior slot now holds the predecessor and the cursor stands on it.
    if (!c.get_skip_advance()) {
      ASSERT_EQ(c.stack().top(), interior);
      ASSERT_EQ(size_t(c.stack().current_cell_index()), slot);
      EXPECT_EQ(current_payload(db, c), predecessor);
      ++replaced_in_place;
    }
    ASSERT_TRUE(ok(db.block([&] { return c.next(); })));
    EXPECT_EQ(current_payload(db, c), expected[pos]) << "next gives the entry after the deleted one";
    ++deleted;
  }
  EXPECT_GT(replaced_in_place, 0u);
  EXPECT_EQ(scan_index(db, c), expected);
  EXPECT_EQ(sqlite_verdict(fx.dir.path(), image_of(db)).integrity, "ok");
}

TEST(BTreeWrite, DeleteWithNoEntryChangesNothing) {
  Fixture fx(4096, "CREATE TABLE e(a); CREATE TABLE t(a); CREATE INDEX t_a ON t(a)",
             "INSERT INTO t VALUES (1), (2)");
  MemoryDb db(fx.image);
  BTreeCursor e(db.pager, fx.roots.at("e"));
  ASSERT_EQ(*db.block([&] { return e.seek(SeekKey::TableRowId(3), SeekOp::GE(true)); }), SeekResult::NotFound);
  ASSERT_TRUE(ok(db.block([&] { return e.delete_(); })));
  EXPECT_TRUE(ok(db.block([&] { return e.rewind(); })));
  EXPECT_FALSE(e.has_record());

  BTreeCursor never(db.pager, fx.roots.at("t"));
  ASSERT_TRUE(ok(db.block([&] { return never.delete_(); })));

  BTreeCursor idx(db.pager, fx.roots.at("t_a"), index_info(1, true));
  ValueRef past[] = {ValueRef::integer(10)};
  ASSERT_EQ(*db.block([&] { return idx.seek_unpacked(past, SeekOp::GE(false)); }), SeekResult::TryAdvance);
  ASSERT_TRUE(ok(db.block([&] { return idx.next(); })));
  ASSERT_FALSE(idx.has_record());
  ASSERT_TRUE(ok(db.block([&] { return idx.delete_(); })));
  EXPECT_EQ(scan_index(db, idx).size(), 2u);
  EXPECT_TRUE(db.pager->dirty_page_numbers().empty());
}

// A real stored with NaN bits reads as NULL, so an entry holding one is found by a seek for NULL
// with its rowid, as the comparison of decoded values finds it.
TEST(BTreeWrite, IndexEntryWithNanBitsIsSoughtAsNull) {
  Fixture fx(4096, "CREATE TABLE t(a); CREATE INDEX t_a ON t(a)");
  MemoryDb db(fx.image);
  BTreeCursor idx(db.pager, fx.roots.at("t_a"), index_info(1, true));
  // Header of a real and a one-byte integer, a quiet NaN, rowid 7.
  const std::vector<uint8_t> bytes = {3, 7, 1, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0, 7};
  ImmutableRecord r;
  ASSERT_TRUE(ok(r.start_serialization(bytes)));
  ASSERT_TRUE(ok(db.block([&] { return idx.seek(SeekKey::IndexKey(r), SeekOp::GE(true)); })));
  const BTreeKey key = BTreeKey::index_key(&r);
  ASSERT_TRUE(ok(db.block([&] { return idx.insert(key); })));
  ValueRef null_key[] = {ValueRef::null(), ValueRef::integer(7)};
  EXPECT_EQ(*db.block([&] { return idx.seek_unpacked(null_key, SeekOp::GE(true)); }), SeekResult::Found);
}

TEST(BTreeWrite, NextAfterDeleteGivesTheFollowingRow) {
  // Deleting every other row, then all of them, while walking forwards: leaves empty out, balance,
  // and the tree shrinks back to its root.
  for (uint32_t page_size : {1024u, 4096u}) {
    SCOPED_TRACE(page_size);
    Fixture fx(page_size, "CREATE TABLE t(a, b)",
               "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 3000) "
               "INSERT INTO t SELECT i, CASE WHEN i % 97 = 0 THEN zeroblob(3000) ELSE zeroblob(i % 50) END FROM s");
    MemoryDb db(fx.image, 4096);
    BTreeCursor c(db.pager, fx.roots.at("t"));
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(ok(db.block([&] { return c.rewind(); })));
      int64_t expect = round == 0 ? 1 : 2;
      while (c.has_record()) {
        const int64_t id = current_rowid(db, c);
        ASSERT_EQ(id, expect);
        if (round == 1 || id % 2 == 1) {
          ASSERT_TRUE(ok(db.block([&] { return c.delete_(); })));
          // Between the delete and the step the cursor stands on no entry it could read.
          if (!c.get_skip_advance()) {
            EXPECT_NE(current_rowid_or_none(db, c), std::optional<int64_t>(id));
          }
        }
        ASSERT_TRUE(ok(db.block([&] { return c.next(); })));
        expect += round == 0 ? 1 : 2;
      }
      ASSERT_EQ(expect, round == 0 ? 3001 : 3002);
    }
    EXPECT_EQ(*db.block([&] { return c.count(); }), 0u);
    auto v = sqlite_verdict(fx.dir.path(), image_of(db));
    EXPECT_EQ(v.integrity, "ok");
    EXPECT_EQ(uint32_t(v.freelist_count), db.pager->freepage_list());
  }
}

// A step within a leaf moves to the next cell only when the cursor owes nothing first: after its own
// delete (the entry that followed the deleted one is the next step's) and after a peer's write saved
// its position (sought again before the step), it refuses, changing nothing, and next() lands on
// the row that follows. The peer's deletes here shift the reader's cells, so that a step taken
// from the old cell index would land one row too far. (A step or a child read left half way
// stands on an interior page, which a step within a leaf refuses anyway.)
TEST(BTreeWrite, StepsWithinALeafWaitForWhatTheCursorOwes) {
  Fixture fx(4096, "CREATE TABLE t(a)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 100) "
             "INSERT INTO t(rowid, a) SELECT i * 10, i FROM s");
  struct Case {
    const char* what;
    bool own_delete;       // the reader deletes its own row (500)
    int64_t peer_deletes;  // or the peer deletes this row
    int64_t next_rowid;
  } cases[] = {
      {"its own row deleted", true, 0, 510},
      {"its row deleted by a peer", false, 500, 510},
      {"a row before it deleted by a peer", false, 490, 510},
      {"the first row deleted by a peer", false, 10, 510},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    MemoryDb db(fx.image, 64);
    BTreeCursor writer(db.pager, fx.roots.at("t"));
    BTreeCursor reader(db.pager, fx.roots.at("t"));
    writer.register_with_pager();
    reader.register_with_pager();
    ASSERT_EQ(*db.block([&] { return reader.seek(SeekKey::TableRowId(500), SeekOp::GE(true)); }), SeekResult::Found);
    // The whole table is one leaf: the reader stands in its middle.
    ASSERT_GT(top_type(reader), 5);
    if (k.own_delete) {
      ASSERT_TRUE(ok(db.block([&] { return reader.delete_(); })));
    } else {
      ASSERT_TRUE(ok(erase_row(db, writer, k.peer_deletes)));
      EXPECT_EQ(reader.valid_state(), CursorValidState::RequireSeek);
    }
    const uint64_t number = reader.record_number();
    const int32_t at = reader.stack().empty() ? -2 : reader.stack().current_cell_index();
    EXPECT_FALSE(reader.next_within_leaf());
    EXPECT_EQ(reader.record_number(), number);
    EXPECT_EQ(reader.stack().empty() ? -2 : reader.stack().current_cell_index(), at);
    ASSERT_TRUE(ok(db.block([&] { return reader.next(); })));
    EXPECT_EQ(current_rowid(db, reader), k.next_rowid);
    // Owing nothing again, it steps within the leaf.
    EXPECT_TRUE(reader.next_within_leaf());
    EXPECT_EQ(current_rowid(db, reader), k.next_rowid + 10);
  }
}

// A delete of a leaf's first cell leaves the cursor before the cell that follows (index -1): the
// step within the leaf takes it there, onto that cell's own row and payload, as next() would, for
// as long as the leaf stays full enough to keep its cells (no rebalance, nothing owed).
TEST(BTreeWrite, AStepFromBeforeALeafsFirstCellLandsOnIt) {
  Fixture fx(4096, "CREATE TABLE t(a)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 100) "
             "INSERT INTO t(rowid, a) SELECT i * 10, printf('%030d', i) FROM s");
  MemoryDb db(fx.image, 64);
  BTreeCursor c(db.pager, fx.roots.at("t"));
  BTreeCursor model(db.pager, fx.roots.at("t"));
  ASSERT_TRUE(ok(db.block([&] { return c.rewind(); })));
  ASSERT_GT(top_type(c), 5) << "the whole table is one leaf";
  for (int64_t deleted = 10; deleted <= 100; deleted += 10) {
    SCOPED_TRACE(deleted);
    ASSERT_EQ(current_rowid(db, c), deleted);
    ASSERT_TRUE(ok(db.block([&] { return c.delete_(); })));
    ASSERT_EQ(c.stack().current_cell_index(), -1);
    ASSERT_TRUE(c.next_within_leaf());
    EXPECT_EQ(c.stack().current_cell_index(), 0);
    // The row and payload a fresh cursor finds first.
    ASSERT_TRUE(ok(db.block([&] { return model.rewind(); })));
    EXPECT_EQ(current_rowid(db, c), deleted + 10);
    EXPECT_EQ(current_rowid(db, model), deleted + 10);
    EXPECT_EQ(current_payload(db, c), current_payload(db, model));
  }
}

// A leaf delete leaves the leaf as it is while what the page has free stays within two thirds of it,
// and rebalances the leaf once a delete leaves even one byte more: the deletes choose their rows
// so that the last one leaves exactly 683 of 1,024 bytes free, whether the page's free space was
// kept beside it or the delete measures it.
TEST(BTreeWrite, ALeafDeleteRebalancesOneBytePastTwoThirdsFree) {
  constexpr size_t kUsable = 1024, kBound = kUsable * 2 / 3;
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "free space kept" : "free space measured");
    Fixture fx(kUsable, "CREATE TABLE t(b)",
               "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
               "INSERT INTO t(rowid, b) SELECT i, zeroblob(1 + i * 7 % 40) FROM s");
    MemoryDb db(fx.image, 64);
    BTreeCursor c(db.pager, fx.roots.at("t"));
    ASSERT_TRUE(ok(db.block([&] { return c.seek(SeekKey::TableRowId(150), SeekOp::GE(true)); })));
    const PageRef leaf = c.stack().top();
    ASSERT_EQ(leaf->get().read_u8(0), 13);
    ASSERT_GT(c.stack().current(), 0) << "the leaf is not the root";
    for (;;) {
      const pager::PageInner& p = leaf->get();
      const size_t free = *measure_free_space(*leaf, kUsable);
      // Each cell's rowid and the free space its delete leaves.
      std::vector<std::pair<int64_t, size_t>> after;
      for (size_t i = 0; i < size_t(p.cell_count()); ++i) {
        const auto region = p.cell_get_raw_region(i, kUsable);
        const auto cell = p.cell_get(i, kUsable);
        ASSERT_TRUE(region && cell);
        after.emplace_back(std::get<sqlite3_ondisk::TableLeafCell>(*cell).rowid, free + std::max<size_t>(region->second, 4) + 2);
      }
      auto leaves = [&](size_t f) { return [f](const auto& a) { return a.second == f; }; };
      auto pick = std::find_if(after.begin(), after.end(), leaves(kBound + 1));
      if (pick == after.end()) {
        // A cell whose delete leaves another one that then lands exactly there; else the largest
        // whose delete leaves room for two more, else the smallest.
        for (auto it = after.begin(); it != after.end() && pick == after.end(); ++it)
          for (const auto& other : after)
            if (other.first != it->first && it->second + (other.second - free) == kBound + 1) pick = it;
        if (pick == after.end()) {
          auto by_size = [](const auto& a, const auto& b) { return a.second < b.second; };
          std::sort(after.begin(), after.end(), by_size);
          pick = after.begin();
          for (auto it = after.begin(); it != after.end(); ++it)
            if (it->second + 100 <= kBound) pick = it;
        }
      }
      ASSERT_LE(pick->second, kBound + 1) << "no row leads to the bound";
      const size_t cells = size_t(p.cell_count()), left_free = pick->second;
      ASSERT_TRUE(ok(db.block([&] { return c.seek(SeekKey::TableRowId(pick->first), SeekOp::GE(true)); })));
      if (kept) (void)compute_free_space(*leaf, kUsable);
      else leaf->get().buffer.forget_free_space();
      ASSERT_TRUE(ok(db.block([&] { return c.delete_(); })));
      const bool untouched = size_t(leaf->get().cell_count()) == cells - 1 &&
                             *measure_free_space(*leaf, kUsable) == left_free;
      if (left_free <= kBound) {
        ASSERT_TRUE(untouched) << "a delete leaving " << left_free << " free rebalanced";
        continue;
      }
      EXPECT_FALSE(untouched) << "the delete leaving " << left_free << " free did not rebalance";
      break;
    }
    EXPECT_EQ(sqlite_verdict(fx.dir.path(), image_of(db)).integrity, "ok");
  }
}

// Deleting three index entries in four while walking forwards: no leaf empties, but those left
// less than a third full merge with their neighbours, and each step after a delete gives the
// following entry, whether or not the delete rebalanced.
TEST(BTreeWrite, IndexDeletesWhileWalkingMergeTheLeaves) {
  Fixture fx(1024, "CREATE TABLE t(a, b); CREATE INDEX t_ab ON t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 3000) "
             "INSERT INTO t SELECT i, zeroblob(i % 40) FROM s");
  MemoryDb db(fx.image, 4096);
  BTreeCursor c(db.pager, fx.roots.at("t_ab"), index_info(2, true));
  BTreeCursor rows(db.pager, fx.roots.at("t"));
  ASSERT_TRUE(ok(db.block([&] { return c.rewind(); })));
  int64_t expect = 1;
  while (c.has_record()) {
    ASSERT_EQ(peer::decode_record(current_payload(db, c))[0].i, expect);
    if (expect % 4 != 0) {
      ASSERT_TRUE(ok(db.block([&] { return c.delete_(); })));
      ASSERT_TRUE(ok(erase_row(db, rows, expect)));  // row i is the i-th inserted
    }
    ASSERT_TRUE(ok(db.block([&] { return c.next(); })));
    ++expect;
  }
  ASSERT_EQ(expect, 3001);
  const std::vector<Bytes> left = scan_index(db, c);
  ASSERT_EQ(left.size(), 750u);
  for (size_t i = 0; i < left.size(); ++i) ASSERT_EQ(peer::decode_record(left[i])[0].i, int64_t(4 * (i + 1)));
  auto v = sqlite_verdict(fx.dir.path(), image_of(db));
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_EQ(uint32_t(v.freelist_count), db.pager->freepage_list());
  // The index took 102 pages for its 3,000 entries; its 750 survivors fill well under 60.
  peer::Db lite(fx.dir.path() + "/written.db");
  const int64_t pages = std::stoll(lite.scalar_text("SELECT count(*) FROM dbstat WHERE name = 't_ab'"));
  EXPECT_LE(pages, 60);
}

// Deletes that drain the pages of a table and its index in different orders (ascending, descending,
// from the middle out, every third row first, at random), with rows of every size and some with
// overflow chains: cells leave pages from either end and the middle, pages are merged from the left
// and from the right, and every balance moves cells between pages. The rows and entries left are
// exactly the model's, and libsqlite3 finds the file sound with every freed page on its free list.
TEST(BTreeWrite, DeleteOrdersDrainPagesAndKeepTheTreeSound) {
  for (uint32_t page_size : {512u, 1024u}) {
    Fixture fx(page_size, "CREATE TABLE t(a INTEGER, b BLOB); CREATE INDEX t_ab ON t(a, b)");
    const int64_t n = 1200;
    std::vector<Bytes> blobs(n + 1);
    Bytes grown;
    {
      MemoryDb db(fx.image, 4096);
      BTreeCursor rows(db.pager, fx.roots.at("t"));
      BTreeCursor index(db.pager, fx.roots.at("t_ab"), index_info(2, true));
      std::mt19937_64 rng(page_size);
      for (int64_t id = 1; id <= n; ++id) {
        blobs[id] = filler(id % 11 == 0 ? page_size + rng() % (2 * page_size) : 1 + rng() % 60, uint32_t(id));
        ASSERT_TRUE(ok(put_row(db, rows, id, row_record(id, blobs[id]))));
        ValueRef key[] = {ValueRef::integer(id), ValueRef::blob(blobs[id]), ValueRef::integer(id)};
        ASSERT_TRUE(ok(put_entry(db, index, key, index_record(id, blobs[id], id))));
      }
      grown = image_of(db);
    }
    std::vector<int64_t> ascending(n);
    std::iota(ascending.begin(), ascending.end(), 1);
    std::vector<int64_t> middle_out;
    for (int64_t d = 0; d < n; ++d) middle_out.push_back(n / 2 + (d % 2 == 0 ? d / 2 : -(d + 1) / 2));
    std::vector<int64_t> thirds;
    for (int64_t id = 3; id <= n; id += 3) thirds.push_back(id);
    for (int64_t id = 1; id <= n; ++id)
      if (id % 3 != 0) thirds.push_back(id);
    std::vector<int64_t> shuffled = ascending;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(7));
    struct Case {
      const char* name;
      std::vector<int64_t> order;
    } cases[] = {{"ascending", ascending},
                 {"descending", std::vector<int64_t>(ascending.rbegin(), ascending.rend())},
                 {"middle out", middle_out},
                 {"every third first", thirds},
                 {"random", shuffled}};
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("page size {}, {}", page_size, c.name));
      MemoryDb db(grown, 4096);
      BTreeCursor rows(db.pager, fx.roots.at("t"));
      BTreeCursor index(db.pager, fx.roots.at("t_ab"), index_info(2, true));
      std::set<int64_t> left(ascending.begin(), ascending.end());
      for (size_t i = 0; i < c.order.size() * 9 / 10; ++i) {
        const int64_t id = c.order[i];
        ValueRef key[] = {ValueRef::integer(id), ValueRef::blob(blobs[id]), ValueRef::integer(id)};
        ASSERT_TRUE(ok(erase_entry(db, index, key))) << id;
        ASSERT_TRUE(ok(erase_row(db, rows, id))) << id;
        left.erase(id);
      }
      std::vector<std::pair<int64_t, Bytes>> want_rows;
      std::vector<Bytes> want_entries;
      for (int64_t id : left) {
        want_rows.emplace_back(id, payload(row_record(id, blobs[id])));
        want_entries.push_back(payload(index_record(id, blobs[id], id)));
      }
      EXPECT_TRUE(scan_table(db, rows) == want_rows);
      EXPECT_TRUE(scan_index(db, index) == want_entries);
      auto v = sqlite_verdict(fx.dir.path(), image_of(db));
      EXPECT_EQ(v.integrity, "ok");
      EXPECT_EQ(uint32_t(v.freelist_count), db.pager->freepage_list());
      EXPECT_GT(v.freelist_count, 50);
    }
  }
}

// A join's inner index read while its leaves are written: seeks of ascending keys shorter than the
// entries (each starting where the previous one and the steps over its matches left the cursor)
// find the first match or miss, while entries go into the leaf the cursor stands on just ahead of
// the next key (by the cursor itself and by a peer) and just behind it (by the peer), splitting
// leaves now and then.
TEST(BTreeWrite, PrefixSeeksBetweenWritesToTheirLeafFindTheFirstMatch) {
  Fixture fx(1024, "CREATE TABLE t(a, b); CREATE INDEX t_ab ON t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 800) "
             "INSERT INTO t SELECT i * 4, zeroblob(8) FROM s");
  MemoryDb db(fx.image, 4096);
  const auto info = index_info(2, true);
  BTreeCursor c(db.pager, fx.roots.at("t_ab"), info);
  BTreeCursor peer(db.pager, fx.roots.at("t_ab"), info);
  const Bytes blob(8, 0);
  std::set<std::pair<int64_t, int64_t>> model;  // (a, rowid)
  for (int64_t i = 1; i <= 800; ++i) model.insert({i * 4, i});
  int64_t next_rowid = 1000;
  auto write = [&](BTreeCursor& w, int64_t a) {
    const ImmutableRecord r = index_record(a, blob, next_rowid);
    ASSERT_TRUE(ok(db.block([&] { return w.seek(SeekKey::IndexKey(r), SeekOp::GE(true)); })));
    ASSERT_TRUE(ok(db.block([&] { return w.insert(BTreeKey::index_key(&r)); })));
    model.insert({a, next_rowid++});
  };
  size_t found = 0;
  for (int64_t k = 0; k <= 3210; ++k) {
    SCOPED_TRACE(fmt::format("key {}", k));
    const ValueRef key[] = {ValueRef::integer(k)};
    const auto first = model.lower_bound({k, INT64_MIN});
    const bool want = first != model.end() && first->first == k;
    auto r = db.block([&] { return c.seek_unpacked(key, SeekOp::GE(true)); });
    ASSERT_TRUE(ok(r));
    bool hit = *r == SeekResult::Found;
    if (*r == SeekResult::TryAdvance) {
      // The entry after the one the search stopped at matches when its first column is the key.
      ASSERT_TRUE(ok(db.block([&] { return c.next(); })));
      hit = c.has_record() && peer::decode_record(current_payload(db, c))[0].i == k;
    }
    ASSERT_EQ(hit, want);
    if (want) {
      ++found;
      ASSERT_EQ(current_payload(db, c), payload(index_record(k, blob, first->second)));
      // Steps over the matches, as the join's loop does, leaving the cursor past the last one.
      for (auto e = first; e != model.end() && e->first == k; ++e) ASSERT_TRUE(ok(db.block([&] { return c.next(); })));
    }
    if (k % 5 == 0) write(c, k + 1);
    if (k % 7 == 0) write(peer, k + 2);
    if (k % 11 == 0) write(peer, k - 1);
  }
  EXPECT_GT(found, 1000u);
  std::vector<Bytes> want;
  for (const auto& [a, id] : model) want.push_back(payload(index_record(a, blob, id)));
  ASSERT_EQ(scan_index(db, c), want);
}

// A seek of a key lying strictly inside the leaf the cursor stands on searches that leaf alone; any
// other key (equal to an entry on an interior page beside the leaf, or past either end) is found
// from the root. Standing beside every entry in turn, a seek of its key answers as a fresh cursor's
// does and writing it again changes nothing; then entries move to nearby keys (an UPDATE of an
// indexed column: delete, seek, insert, splitting leaves), some while a peer writes into the same
// leaf between the delete and the insert, half of them with the delete noted as IdxDelete notes it.
// The index matches the model and libsqlite3's check.
TEST(BTreeWrite, SeeksFromTheCurrentLeafAnswerAsADescentWould) {
  Fixture fx(1024, "CREATE TABLE t(a, b); CREATE INDEX t_ab ON t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1500) "
             "INSERT INTO t SELECT i * 8, zeroblob(20) FROM s");
  MemoryDb db(fx.image, 4096);
  const auto info = index_info(2, true);
  BTreeCursor c(db.pager, fx.roots.at("t_ab"), info);
  BTreeCursor fresh(db.pager, fx.roots.at("t_ab"), info);
  BTreeCursor rows(db.pager, fx.roots.at("t"));  // kept in step with the index
  const Bytes blob(20, 0);
  auto key = [&](std::pair<int64_t, int64_t> k) { return index_record(k.first, blob, k.second); };
  std::map<std::pair<int64_t, int64_t>, Bytes> model;  // (a, rowid) -> entry
  for (int64_t i = 1; i <= 1500; ++i) model[{i * 8, i}] = payload(key({i * 8, i}));
  auto expected = [&] {
    std::vector<Bytes> v;
    for (const auto& [k, p] : model) v.push_back(p);
    return v;
  };
  ASSERT_EQ(scan_index(db, c), expected());
  auto seek = [&](BTreeCursor& cur, const ImmutableRecord& r) {
    return db.block([&] { return cur.seek(SeekKey::IndexKey(r), SeekOp::GE(true)); });
  };
  // As IdxInsert does: an equal entry found on an interior page is left as it is.
  auto put = [&](BTreeCursor& cur, const ImmutableRecord& r) -> Result<SeekResult> {
    const SeekResult found = TRY(seek(cur, r));
    if (found != SeekResult::TryAdvance) TRY(db.block([&] { return cur.insert(BTreeKey::index_key(&r)); }));
    return found;
  };

  std::vector<std::pair<int64_t, int64_t>> keys;
  for (const auto& [k, p] : model) keys.push_back(k);
  size_t on_interior = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const ImmutableRecord r = key(keys[i]);
    auto want = seek(fresh, r);
    ASSERT_TRUE(ok(want));
    ASSERT_NE(*want, SeekResult::NotFound);
    on_interior += *want == SeekResult::TryAdvance;
    for (size_t beside : {i - 1, i + 1}) {
      if (beside >= keys.size()) continue;
      ASSERT_TRUE(ok(seek(c, key(keys[beside]))));
      auto got = put(c, r);
      ASSERT_TRUE(ok(got));
      ASSERT_EQ(*got, *want) << "entry " << i << " seen from entry " << beside;
    }
  }
  EXPECT_GT(on_interior, 10u);
  ASSERT_EQ(scan_index(db, c), expected());

  std::mt19937_64 rng(82);
  std::shuffle(keys.begin(), keys.end(), rng);
  int64_t peer_rowid = 100000;
  for (size_t i = 0; i < 1200; ++i) {
    const std::pair<int64_t, int64_t> from = keys[i];
    const ImmutableRecord old = key(from);
    auto at = seek(c, old);
    ASSERT_TRUE(ok(at));
    ASSERT_NE(*at, SeekResult::NotFound) << "entry " << from.first << "/" << from.second;
    if (*at == SeekResult::TryAdvance) { ASSERT_TRUE(ok(db.block([&] { return c.next(); }))); }
    ASSERT_EQ(current_payload(db, c), model.at(from));
    ASSERT_TRUE(ok(db.block([&] { return c.delete_(); })));
    // Every other round of shifts, the delete is noted as IdxDelete notes it: the seek then looks
    // around the deleted entry's place first, wherever the new key goes.
    if ((i / 12) % 2 == 1) c.note_entry_deleted();
    model.erase(from);
    static constexpr int64_t kShifts[] = {1, 2, 3, 5, 7, -1, -3, -7, 8, 40, -40, 5000};
    const std::pair<int64_t, int64_t> to{from.first + kShifts[i % std::size(kShifts)], from.second};
    if (i % 5 == 4) {
      // A peer adds an entry next to the new key (a split of the leaf, now and then) first.
      const std::pair<int64_t, int64_t> near{to.first, peer_rowid++};
      const ImmutableRecord p = key(near);
      ASSERT_TRUE(ok(put(fresh, p)));
      ASSERT_TRUE(ok(put_row(db, rows, near.second, row_record(near.first, blob))));
      model[near] = payload(p);
    }
    const ImmutableRecord r = key(to);
    auto want = db.block([&] { return fresh.seek(SeekKey::IndexKey(r), SeekOp::GE(true)); });
    ASSERT_TRUE(ok(want));
    auto got = put(c, r);
    ASSERT_TRUE(ok(got));
    ASSERT_EQ(*got, *want) << "move " << i;
    ASSERT_TRUE(ok(put_row(db, rows, to.second, row_record(to.first, blob))));
    model[to] = payload(r);
    if (i % 200 == 199) { ASSERT_EQ(scan_index(db, fresh), expected()) << "after move " << i; }
  }
  ASSERT_EQ(scan_index(db, c), expected());
  auto v = sqlite_verdict(fx.dir.path(), image_of(db));
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_EQ(uint32_t(v.freelist_count), db.pager->freepage_list());
}

// Sorted keys appended after seek_end, written straight into the right-most leaf where they fit
// and by the general insert where they do not (a full leaf, a payload spilling to overflow pages,
// a key that does not sort last), leave a file byte for byte the same as the general insert alone;
// after each the cursor stands on the new entry. A key that sorts before the last entry is refused.
TEST(BTreeWrite, SortedIndexAppendsWriteWhatTheGeneralInsertWrites) {
  const std::string fill =
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 40) "
      "INSERT INTO t SELECT i - 1000, zeroblob(i) FROM s";
  // The index as made, and with a free block on its right-most leaf (an entry gone from below the
  // last one written): the gap then does not take the next key, a free block may.
  for (const auto& [extra, kept] : {std::pair<std::string, size_t>{"", 40}, {"; DELETE FROM t WHERE rowid = 39", 39}}) {
    SCOPED_TRACE(extra);
    Fixture fx(1024, "CREATE TABLE t(a, b); CREATE INDEX x ON t(a, b)", fill + extra);
    std::vector<ImmutableRecord> keys;
    for (int64_t i = 1; i <= 3000; ++i) {
      // Mostly small payloads, some just under and over the largest that stays on a 1 KiB page.
      const size_t len = i % 97 == 0 ? 300 : i % 89 == 0 ? 200 + size_t(i % 40) : size_t(i % 60);
      keys.push_back(index_record(i / 2, Bytes(len, uint8_t(i)), i));
    }
    std::vector<Bytes> images;
    size_t direct = 0;
    for (const bool straight : {false, true}) {
      MemoryDb db(fx.image, 4096);
      BTreeCursor c(db.pager, fx.roots.at("x"), index_info(2, true));
      for (const ImmutableRecord& key : keys) {
        ASSERT_TRUE(ok(db.block([&] { return c.seek_end(); })));
        bool done = false;
        if (straight) {
          auto r = c.append_sorted_index_entry(key);
          ASSERT_TRUE(r.has_value()) << r.error().to_string();
          done = *r;
          direct += done ? 1 : 0;
        }
        if (!done) {
          BulkAppendScope bulk;
          ASSERT_TRUE(ok(db.block([&] { return c.insert(BTreeKey::index_key(&key)); })));
        }
        ASSERT_EQ(current_payload(db, c), payload(key));
      }
      if (straight) {
        // Not after the last entry: an equal key and a smaller one.
        ASSERT_TRUE(ok(db.block([&] { return c.seek_end(); })));
        EXPECT_FALSE(*c.append_sorted_index_entry(keys.back()));
        EXPECT_FALSE(*c.append_sorted_index_entry(keys.front()));
      }
      images.push_back(image_of(db));
      EXPECT_EQ(scan_index(db, c).size(), keys.size() + kept);
    }
    EXPECT_GT(direct, keys.size() * 8 / 10);
    EXPECT_LT(direct, keys.size());
    ASSERT_EQ(images[0].size(), images[1].size());
    EXPECT_TRUE(images[0] == images[1]);
  }
}

// An index cursor's seek_end right after its own sorted append answers from the leaf it wrote
// only while nothing else moved: a peer's appends between (splitting that leaf, or the root at
// first) send it to the true last entry, which it then appends after.
TEST(BTreeWrite, SeekEndAfterAnAppendFollowsAPeersWrites) {
  Fixture fx(1024, "CREATE TABLE t(a, b); CREATE INDEX x ON t(a, b)", "");
  MemoryDb db(fx.image, 1024);
  BTreeCursor appender(db.pager, fx.roots.at("x"), index_info(2, true));
  BTreeCursor peer(db.pager, fx.roots.at("x"), index_info(2, true));
  appender.register_with_pager();
  peer.register_with_pager();
  const auto key = [](int64_t i) { return index_record(i, Bytes(120, uint8_t(i)), i); };
  for (int64_t i = 0; i < 120; i += 3) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ok(db.block([&] { return appender.seek_end(); })));
    const ImmutableRecord mine = key(i);
    auto r = appender.append_sorted_index_entry(mine);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    if (!*r) {
      ASSERT_TRUE(ok(db.block([&] { return appender.insert(BTreeKey::index_key(&mine)); })));
    }
    for (const int64_t j : {i + 1, i + 2}) {
      const ImmutableRecord theirs = key(j);
      ASSERT_TRUE(ok(db.block([&] { return peer.seek_end(); })));
      ASSERT_TRUE(ok(db.block([&] { return peer.insert(BTreeKey::index_key(&theirs)); })));
    }
    ASSERT_TRUE(ok(db.block([&] { return appender.seek_end(); })));
    ASSERT_TRUE(ok(db.block([&] { return appender.prev(); })));
    ASSERT_EQ(current_payload(db, appender), payload(key(i + 2)));
  }
  ASSERT_EQ(scan_index(db, appender).size(), 120u);
}

// seek_end trusts the right-most path it left only while nothing moved: a peer's appends that
// split the leaf it stands on (or the root it stands on, at first) send the next seek_end down
// again, to the true last row.
TEST(BTreeWrite, SeekEndFollowsSplitsByAPeer) {
  Fixture fx(1024, "CREATE TABLE t(a, b)", "INSERT INTO t(rowid, a) VALUES (1, 1)");
  MemoryDb db(fx.image, 1024);
  BTreeCursor writer(db.pager, fx.roots.at("t"));
  writer.register_with_pager();
  for (int64_t id = 2; id < 60; ++id) {
    BTreeCursor ender(db.pager, fx.roots.at("t"));
    ender.register_with_pager();
    ASSERT_TRUE(ok(db.block([&] { return ender.seek_end(); })));
    ASSERT_TRUE(ok(db.block([&] { return ender.seek_end(); })));
    ASSERT_TRUE(ok(put_row(db, writer, id, row_record(id, filler(200, uint32_t(id))))));
    ASSERT_TRUE(ok(db.block([&] { return ender.seek_end(); })));
    ASSERT_TRUE(ok(db.block([&] { return ender.prev(); })));
    ASSERT_EQ(current_rowid(db, ender), id);
  }
}

// Exact rowid lookups by a cursor that keeps the path of its last descent (the root and the pages
// under it stay pinned between its seeks) while a peer splits the tree a level deeper and then
// merges it back, the reader seeking between the peer's writes (each row written or deleted just
// before and just after): every lookup answers from the tree as it now is, on each leaf's first
// and last rows, between them and past them. (A cursor left out of the pager's registry is told
// of no write, so its remembered misses may go stale: readers always register.)
TEST(BTreeWrite, ExactLookupsFollowAPeersSplitsAndMerges) {
  Fixture fx(1024, "CREATE TABLE t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
             "INSERT INTO t(rowid, a, b) SELECT i * 4, i, zeroblob(40) FROM s");
  MemoryDb db(fx.image, 1024);
  BTreeCursor writer(db.pager, fx.roots.at("t"));
  BTreeCursor reader(db.pager, fx.roots.at("t"));
  writer.register_with_pager();
  reader.register_with_pager();
  std::set<int64_t> rows;
  for (int64_t i = 1; i <= 300; ++i) rows.insert(i * 4);
  std::mt19937_64 rng(7);
  auto lookup = [&](int64_t k) -> ::testing::AssertionResult {
    auto r = db.block([&] { return reader.seek(SeekKey::TableRowId(k), SeekOp::GE(true)); });
    if (!r) return ::testing::AssertionFailure() << "seek of " << k << ": " << r.error().to_string();
    const bool present = rows.count(k) != 0;
    if ((*r == SeekResult::Found) != present) return ::testing::AssertionFailure() << "row " << k << " found: " << !present;
    if (present && current_rowid(db, reader) != k) return ::testing::AssertionFailure() << "seek of " << k << " stands elsewhere";
    return ::testing::AssertionSuccess();
  };
  // Every key from below the first row to past the last, present or not, in random order (each a
  // descent from the kept root to another leaf) and then ascending (from the leaf stood on).
  auto lookup_all = [&](const char* when) {
    SCOPED_TRACE(when);
    std::vector<int64_t> keys(size_t(*rows.rbegin() + 6));
    std::iota(keys.begin(), keys.end(), int64_t(-1));
    std::shuffle(keys.begin(), keys.end(), rng);
    for (int64_t k : keys) ASSERT_TRUE(lookup(k));
    std::sort(keys.begin(), keys.end());
    for (int64_t k : keys) ASSERT_TRUE(lookup(k));
  };
  lookup_all("as made");
  // Rows with long payloads between the existing ones: leaves split, and the root with them.
  for (int64_t i = 1; i <= 300; i += 2) {
    const int64_t id = i * 4 + 2;
    ASSERT_TRUE(lookup(id));  // missing until the peer writes it, and then there
    ASSERT_TRUE(ok(put_row(db, writer, id, row_record(id, filler(150, uint32_t(id))))));
    rows.insert(id);
    ASSERT_TRUE(lookup(id));
    ASSERT_TRUE(lookup(int64_t(rng() % 1300)));
  }
  lookup_all("after the peer's splits");
  // Every row but those whose rowid is a multiple of 64 deleted: the leaves merge and the tree
  // shrinks back.
  std::vector<int64_t> doomed;
  for (int64_t id : rows)
    if (id % 64 != 0) doomed.push_back(id);
  std::shuffle(doomed.begin(), doomed.end(), rng);
  for (int64_t id : doomed) {
    ASSERT_TRUE(lookup(id));  // there until the peer deletes it, and then gone
    ASSERT_TRUE(ok(erase_row(db, writer, id)));
    rows.erase(id);
    ASSERT_TRUE(lookup(id));
    ASSERT_TRUE(lookup(int64_t(rng() % 1300)));
  }
  lookup_all("after the peer's merges");
  auto v = sqlite_verdict(fx.dir.path(), image_of(db));
  EXPECT_EQ(v.integrity, "ok");
}

TEST(BTreeWrite, PeersKeepTheirPlaceAcrossWrites) {
  Fixture fx(1024, "CREATE TABLE t(a, b); CREATE INDEX t_ab ON t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 200) "
             "INSERT INTO t(rowid, a, b) SELECT i * 10, i * 10, zeroblob(60) FROM s");
  MemoryDb db(fx.image, 1024);
  BTreeCursor writer(db.pager, fx.roots.at("t"));
  BTreeCursor reader(db.pager, fx.roots.at("t"));
  writer.register_with_pager();
  reader.register_with_pager();

  // The reader's row is deleted: its next step lands on the row that followed.
  ASSERT_EQ(*db.block([&] { return reader.seek(SeekKey::TableRowId(500), SeekOp::GE(true)); }), SeekResult::Found);
  ASSERT_TRUE(ok(erase_row(db, writer, 500)));
  EXPECT_EQ(reader.valid_state(), CursorValidState::RequireSeek);
  ASSERT_TRUE(ok(db.block([&] { return reader.next(); })));
  EXPECT_EQ(current_rowid(db, reader), 510);

  // Many splits under the reader: it stays on its row and steps on in order.
  for (int64_t id = 511; id < 520; ++id)
    ASSERT_TRUE(ok(put_row(db, writer, id, row_record(id, filler(200, uint32_t(id))))));
  EXPECT_EQ(current_rowid(db, reader), 510);
  for (int64_t want : {511, 512, 513}) {
    ASSERT_TRUE(ok(db.block([&] { return reader.next(); })));
    EXPECT_EQ(current_rowid(db, reader), want);
  }

  // Every row below the reader deleted by the writer, walking: the reader still sees its rows.
  ASSERT_TRUE(ok(db.block([&] { return writer.rewind(); })));
  while (writer.has_record() && current_rowid(db, writer) < 513) {
    ASSERT_TRUE(ok(db.block([&] { return writer.delete_(); })));
    ASSERT_TRUE(ok(db.block([&] { return writer.next(); })));
  }
  EXPECT_EQ(current_rowid(db, reader), 513);
  ASSERT_TRUE(ok(db.block([&] { return reader.prev(); })));
  EXPECT_FALSE(reader.has_record());

  // A peer on an index entry keeps it even though equal keys with other rowids exist.
  BTreeCursor iw(db.pager, fx.roots.at("t_ab"), index_info(2, true));
  BTreeCursor ir(db.pager, fx.roots.at("t_ab"), index_info(2, true));
  iw.register_with_pager();
  ir.register_with_pager();
  const Bytes pad(60, 0);
  for (int64_t rowid = 1001; rowid <= 1040; ++rowid) {
    const ImmutableRecord r = index_record(1000, pad, rowid);
    ASSERT_TRUE(ok(db.block([&] { return iw.seek(SeekKey::IndexKey(r), SeekOp::GE(true)); })));
    const BTreeKey k = BTreeKey::index_key(&r);
    ASSERT_TRUE(ok(db.block([&] { return iw.insert(k); })));
    if (rowid == 1010) {
      ASSERT_EQ(*db.block([&] { return ir.seek(SeekKey::IndexKey(r), SeekOp::GE(true)); }), SeekResult::Found);
    }
  }
  EXPECT_EQ(current_payload(db, ir), payload(index_record(1000, pad, 1010)));
  ASSERT_TRUE(ok(db.block([&] { return ir.next(); })));
  EXPECT_EQ(current_payload(db, ir), payload(index_record(1000, pad, 1011)));

  // A peer's count is walked again after another cursor's write.
  const uint64_t before = *db.block([&] { return ir.count(); });
  const ImmutableRecord extra = index_record(5, pad, 5);
  ASSERT_TRUE(ok(db.block([&] { return iw.seek(SeekKey::IndexKey(extra), SeekOp::GE(true)); })));
  const BTreeKey extra_key = BTreeKey::index_key(&extra);
  ASSERT_TRUE(ok(db.block([&] { return iw.insert(extra_key); })));
  EXPECT_EQ(*db.block([&] { return ir.count(); }), before + 1);
}

// A reader standing in a leaf while another cursor deletes rows of that leaf (the row after it, the
// rest of the leaf, the whole leaf): its next step within the leaf is refused (its place must be
// sought again) and next() lands on the first row that is left after its own.
TEST(BTreeWrite, StepAfterAPeerEmptiedTheReadersLeaf) {
  enum class Gone { NextRow, RestOfLeaf, WholeLeaf };
  struct Case {
    int64_t at;  // the reader's rowid
    bool first_cell;  // or the leaf's last cell when not the first
    Gone gone;
  };
  const Case cases[] = {{700, true, Gone::WholeLeaf},  {700, false, Gone::WholeLeaf}, {700, true, Gone::NextRow},
                        {700, true, Gone::RestOfLeaf}, {700, false, Gone::NextRow},   {1900, false, Gone::WholeLeaf}};
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("at {} first {} gone {}", k.at, k.first_cell, int(k.gone)));
    Fixture fx(1024, "CREATE TABLE t(a, b)",
               "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 200) "
               "INSERT INTO t(rowid, a, b) SELECT i * 10, i * 10, zeroblob(60) FROM s");
    MemoryDb db(fx.image, 1024);
    BTreeCursor writer(db.pager, fx.roots.at("t"));
    BTreeCursor reader(db.pager, fx.roots.at("t"));
    writer.register_with_pager();
    reader.register_with_pager();
    ASSERT_EQ(*db.block([&] { return reader.seek(SeekKey::TableRowId(k.at), SeekOp::GE(true)); }), SeekResult::Found);
    // The leaf's rows, ten apart, and the reader moved onto its first or last cell.
    const int32_t i = reader.stack().current_cell_index();
    const int32_t n = int32_t(reader.stack().top()->get().read_u16(3));
    ASSERT_GT(n, 3);
    const int64_t first = k.at - 10 * i, last = k.at + 10 * (n - 1 - i);
    const int64_t from = k.first_cell ? first : last;
    ASSERT_EQ(*db.block([&] { return reader.seek(SeekKey::TableRowId(from), SeekOp::GE(true)); }), SeekResult::Found);
    int64_t lo = from + 10, hi = from + 10;
    if (k.gone == Gone::RestOfLeaf) hi = last;
    if (k.gone == Gone::WholeLeaf) lo = first, hi = last;
    for (int64_t id = lo; id <= std::min<int64_t>(hi, 2000); id += 10) ASSERT_TRUE(ok(erase_row(db, writer, id)));
    EXPECT_FALSE(reader.next_within_leaf());
    ASSERT_TRUE(ok(db.block([&] { return reader.next(); })));
    const int64_t want = std::max(hi, from) + 10;
    if (want > 2000) {
      EXPECT_FALSE(reader.has_record());
    } else {
      EXPECT_EQ(current_rowid(db, reader), want);
    }
  }
}

// A cursor deleting rows as it walks while another cursor writes after each delete: the walker's
// position is saved by every write (including right after deleting a leaf's first row, and while
// it owes a step after a balance) and it still visits every row once.
TEST(BTreeWrite, WalkingDeleterKeepsItsPlaceWhilePeersWrite) {
  for (bool index : {false, true}) {
    SCOPED_TRACE(index ? "index" : "table");
    Fixture fx(1024, "CREATE TABLE t(a, b); CREATE INDEX t_ab ON t(a, b)",
               "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 2000) "
               "INSERT INTO t SELECT i, zeroblob(i % 30) FROM s");
    MemoryDb db(fx.image, 4096);
    auto info = index ? index_info(2, true) : nullptr;
    const int64_t root = fx.roots.at(index ? "t_ab" : "t");
    BTreeCursor walker(db.pager, root, info);
    BTreeCursor other(db.pager, root, info);
    walker.register_with_pager();
    other.register_with_pager();
    auto key_at = [&](BTreeCursor& c) {
      return index ? peer::decode_record(current_payload(db, c))[0].i : current_rowid(db, c);
    };
    ASSERT_TRUE(ok(db.block([&] { return walker.rewind(); })));
    int64_t expect = 1, extra = 0;
    while (walker.has_record()) {
      const int64_t k = key_at(walker);
      ASSERT_EQ(k, expect);
      if (k % 3 != 2) {
        ASSERT_TRUE(ok(db.block([&] { return walker.delete_(); })));
        // A write elsewhere in the same tree.
        const int64_t id = 100000 + extra++;
        if (index) {
          const ImmutableRecord r = index_record(id, Bytes{}, id);
          ASSERT_TRUE(ok(db.block([&] { return other.seek(SeekKey::IndexKey(r), SeekOp::GE(true)); })));
          const BTreeKey key = BTreeKey::index_key(&r);
          ASSERT_TRUE(ok(db.block([&] { return other.insert(key); })));
        } else {
          ASSERT_TRUE(ok(put_row(db, other, id, row_record(id, Bytes{}))));
        }
      }
      ASSERT_TRUE(ok(db.block([&] { return walker.next(); })));
      expect += 1;
      if (expect == 2001) break;
    }
    EXPECT_EQ(expect, 2001);
    EXPECT_EQ(*db.block([&] { return other.count(); }), uint64_t(667 + extra));  // rows 2, 5, ..., 2000 stay
  }
}

// A peer that stopped for I/O in the middle of a seek, while another cursor split the pages on its
// path: the resumed seek starts again from the root and finds its row.
TEST(BTreeWrite, PeerInTheMiddleOfASeekStartsAgain) {
  Fixture fx(1024, "CREATE TABLE t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 3000) "
             "INSERT INTO t(rowid, a, b) SELECT i * 100, i, zeroblob(100) FROM s");
  MemoryDb db(fx.image, 16, true);
  const int64_t root = fx.roots.at("t");
  BTreeCursor writer(db.pager, root);
  BTreeCursor seeker(db.pager, root);
  writer.register_with_pager();
  seeker.register_with_pager();
  const int64_t target = 150000;
  bool waited = false;
  for (int i = 0; i < 100; ++i) {
    auto r = seeker.seek(SeekKey::TableRowId(target), SeekOp::GE(true));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_TRUE(r->is_io()) << "the seek ended before reaching a leaf";
    ASSERT_TRUE(db.io->wait_for_completion(std::move(*r).take_io().completion).has_value());
    if (seeker.stack().current() >= 1) {
      waited = true;
      break;
    }
  }
  ASSERT_TRUE(waited);
  // Rows just below the target, many per leaf: splits along the seeker's path.
  for (int64_t id = target - 99; id < target - 20; ++id)
    ASSERT_TRUE(ok(put_row(db, writer, id, row_record(id, filler(100, uint32_t(id))))));
  auto found = db.block([&] { return seeker.seek(SeekKey::TableRowId(target), SeekOp::GE(true)); });
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(*found, SeekResult::Found);
  EXPECT_EQ(current_rowid(db, seeker), target);
}

// A peer that makes the writer wait on its first question, and records every call.
struct ScriptedPeer final : CursorTrait {
  int64_t root;
  int* calls;
  bool wait_first;
  ScriptedPeer(int64_t r, int* c, bool w) : root(r), calls(c), wait_first(w) {}
  int64_t root_page() const override { return root; }
  void set_has_peers_for_external_writes(bool) override {}
  void invalidate_btree_cache() override {}
  Result<IOResult<bool>> try_save_position_for_external_balance() override {
    *calls += 1;
    if (wait_first && *calls == 1) return IOResult<bool>::IO(Completion());
    return IOResult<bool>::Done(false);
  }
};

TEST(BTreeWrite, PeerRoundResumesWithTheSamePeerAndSkipsDroppedOnes) {
  Fixture fx(4096, "CREATE TABLE t(a)", "INSERT INTO t VALUES (1), (2), (3)");
  MemoryDb db(fx.image);
  const int64_t root = fx.roots.at("t");
  BTreeCursor writer(db.pager, root);
  writer.register_with_pager();
  int waiting_calls = 0, dropped_calls = 0, later_calls = 0;
  ScriptedPeer waiting(root, &waiting_calls, true);
  auto dropped = std::make_unique<ScriptedPeer>(root, &dropped_calls, false);
  db.pager->register_cursor(&waiting);
  db.pager->register_cursor(dropped.get());
  ASSERT_EQ(*db.block([&] { return writer.seek(SeekKey::TableRowId(2), SeekOp::GE(true)); }), SeekResult::Found);
  auto first = writer.delete_();
  ASSERT_TRUE(first.has_value() && first->is_io());
  ASSERT_TRUE(writer.pending_peer_save().has_value());
  // Gone while the writer waited; one registered later is not part of this round.
  db.pager->unregister_cursor(dropped.get());
  dropped.reset();
  ScriptedPeer later(root, &later_calls, false);
  db.pager->register_cursor(&later);
  ASSERT_TRUE(ok(db.block([&] { return writer.delete_(); })));
  EXPECT_EQ(waiting_calls, 2);
  EXPECT_EQ(dropped_calls, 0);
  EXPECT_EQ(later_calls, 0);
  EXPECT_FALSE(writer.pending_peer_save().has_value());
  ASSERT_TRUE(ok(db.block([&] { return writer.next(); })));
  EXPECT_EQ(current_rowid(db, writer), 3);
  db.pager->unregister_cursor(&waiting);
  db.pager->unregister_cursor(&later);
}

// A free list for the allocation of an overflow chain to read first: with every read held, an
// insert of a large row stops inside its write.
TEST(BTreeWrite, PeerInTheMiddleOfAnInsertIsInvalidated) {
  Fixture fx(1024, "CREATE TABLE t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 100) "
             "INSERT INTO t SELECT i, zeroblob(2000) FROM s; DELETE FROM t WHERE a > 50");
  MemoryDb db(fx.image, 512, true);
  BTreeCursor writer(db.pager, fx.roots.at("t"));
  BTreeCursor busy(db.pager, fx.roots.at("t"));
  writer.register_with_pager();
  busy.register_with_pager();
  ASSERT_EQ(*db.block([&] { return busy.seek(SeekKey::TableRowId(70), SeekOp::GE(true)); }), SeekResult::NotFound);
  const ImmutableRecord big = row_record(70, filler(3000, 70));
  const BTreeKey key = BTreeKey::table_rowid(70, &big);
  bool stopped = false;
  for (int i = 0; i < 50 && !stopped; ++i) {
    auto r = busy.insert(key);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    if (r->is_done()) break;
    // Stopped for I/O inside the write (not while asking peers, of which it has one idle).
    stopped = busy.stack().current() >= 0 && !busy.pending_peer_save().has_value();
    if (!stopped) {
      ASSERT_TRUE(db.io->wait_for_completion(std::move(*r).take_io().completion).has_value());
    }
  }
  ASSERT_TRUE(stopped) << "the insert never waited for I/O";
  ASSERT_FALSE(busy.has_record());
  ASSERT_TRUE(ok(erase_row(db, writer, 10)));
  EXPECT_TRUE(busy.stack().empty()) << "a peer in the middle of a write cannot save a key";
  // Its write cannot go on over pages that may have moved: an error, not a misplaced cell.
  auto resumed = db.block([&] { return busy.insert(key); });
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().to_string(), "Internal error: the tree changed under an unfinished write of this cursor");
}

// An exact seek that finds no entry lets the insert of the same key skip comparing it with the
// entry at the cursor, but only while nothing changed there. A seek past a leaf's last entry leaves
// the cursor without an entry, so a peer's write does not move it; a peer that writes the same key
// there meanwhile makes the insert an overwrite, not a second equal entry.
TEST(BTreeWrite, InsertAfterAPeerWroteTheSoughtKeyOverwritesIt) {
  Fixture fx(1024, "CREATE TABLE t(a, b); CREATE INDEX t_ab ON t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 200) "
             "INSERT INTO t(rowid, a, b) SELECT i, i, zeroblob(40) FROM s");
  MemoryDb db(fx.image, 1024);
  const auto info = index_info(2, true);
  BTreeCursor late(db.pager, fx.roots.at("t_ab"), info);
  BTreeCursor peer(db.pager, fx.roots.at("t_ab"), info);
  late.register_with_pager();
  peer.register_with_pager();
  const ImmutableRecord k = index_record(5000, Bytes(40, 0), 5000);
  const BTreeKey key = BTreeKey::index_key(&k);
  ASSERT_EQ(*db.block([&] { return late.seek(SeekKey::IndexKey(k), SeekOp::GE(true)); }), SeekResult::NotFound);
  ASSERT_FALSE(late.has_record());
  ASSERT_EQ(*db.block([&] { return peer.seek(SeekKey::IndexKey(k), SeekOp::GE(true)); }), SeekResult::NotFound);
  ASSERT_TRUE(ok(db.block([&] { return peer.insert(key); })));
  ASSERT_TRUE(ok(db.block([&] { return late.insert(key); })));
  const std::vector<Bytes> entries = scan_index(db, late);
  ASSERT_EQ(entries.size(), 201u);
  EXPECT_EQ(entries.back(), payload(k));
  EXPECT_NE(entries[199], payload(k));
  BTreeCursor rows(db.pager, fx.roots.at("t"));
  ASSERT_TRUE(ok(put_row(db, rows, 5000, row_record(5000, Bytes(40, 0)))));
  EXPECT_EQ(sqlite_verdict(fx.dir.path(), image_of(db)).integrity, "ok");
}

TEST(BTreeWrite, DroppedCursorLeavesNoUnplacedCells) {
  Fixture fx(1024, "CREATE TABLE t(a, b)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
             "INSERT INTO t(rowid, a, b) SELECT i * 2, i * 2, zeroblob(250) FROM s");
  MemoryDb db(fx.image, 512, true);
  PageRef leaf;
  bool interrupted = false;
  for (int64_t id = 301; id < 600 && !interrupted; id += 2) {
    BTreeCursor c(db.pager, fx.roots.at("t"));
    ASSERT_TRUE(ok(db.block([&] { return c.seek(SeekKey::TableRowId(id), SeekOp::GE(true)); })));
    leaf = c.stack().top();
    const ImmutableRecord r = row_record(id, filler(250, uint32_t(id)));
    const BTreeKey key = BTreeKey::table_rowid(id, &r);
    for (;;) {
      auto s = c.insert(key);
      ASSERT_TRUE(s.has_value()) << s.error().to_string();
      if (s->is_done()) break;
      if (!leaf->overflow_cells.empty()) {
        interrupted = true;  // the cursor goes out of scope here, in the middle of its balance
        break;
      }
      ASSERT_TRUE(db.io->wait_for_completion(std::move(*s).take_io().completion).has_value());
    }
  }
  ASSERT_TRUE(interrupted) << "no balance ever waited for a sibling read";
  EXPECT_TRUE(leaf->overflow_cells.empty());
}

TEST(BTreeWrite, DamageMetByAWriteIsCorrupt) {
  Fixture fx(4096, "CREATE TABLE t(a); CREATE INDEX t_a ON t(a)",
             "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 10) INSERT INTO t SELECT i FROM s");
  struct Case {
    const char* name;
    bool index;
    // Damages the page under the positioned cursor, then writes.
    std::function<Result<void>(MemoryDb&, BTreeCursor&)> write;
    std::string message;
  } cases[] = {
      {"cell index past the cell count", false,
       [](MemoryDb& db, BTreeCursor& c) {
         c.stack().top()->get().write_u16(3, 5);
         return db.block([&] { return c.delete_(); });
       },
       "Corrupt database: Corrupted page: cell index 7 is out of bounds for page with 5 cells"},
      {"unknown page type", true,
       [](MemoryDb& db, BTreeCursor& c) {
         c.stack().top()->get().write_u8(0, 7);
         return db.block([&] { return c.delete_(); });
       },
       "Corrupt database: Invalid page type: 7"},
      {"record header larger than the record", true,
       [](MemoryDb& db, BTreeCursor& c) {
         auto& page = c.stack().top()->get();
         const size_t at = *page.cell_get_raw_start_offset(size_t(c.stack().current_cell_index()));
         page.as_ptr()[at + 1] = 0x7F;  // after the 1-byte payload size: the header size
         static const ImmutableRecord r = make_record({Value::integer(8), Value::integer(8)});
         static const BTreeKey key = BTreeKey::index_key(&r);
         return db.block([&] { return c.insert(key); });
       },
       "Corrupt database: Payload too small for indicated header size"},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    MemoryDb db(fx.image);
    BTreeCursor c(db.pager, fx.roots.at(cs.index ? "t_a" : "t"), cs.index ? index_info(1, true) : nullptr);
    if (cs.index) {
      ValueRef key[] = {ValueRef::integer(8), ValueRef::integer(8)};
      ASSERT_EQ(*db.block([&] { return c.seek_unpacked(key, SeekOp::GE(true)); }), SeekResult::Found);
    } else {
      ASSERT_EQ(*db.block([&] { return c.seek(SeekKey::TableRowId(8), SeekOp::GE(true)); }), SeekResult::Found);
    }
    auto r = cs.write(db, c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), cs.message);
  }
}

// ---- Seeded random runs -------------------------------------------------------------------------

// One table with an index over (a, b), and a WITHOUT ROWID table keyed by k, driven together from
// one seed. Rows are (a, b) with b a blob of 0..120 bytes, one in 25 of 400..5000 bytes (an overflow
// chain in both trees).
struct Workload {
  MemoryDb& db;
  BTreeCursor table;
  BTreeCursor index;
  BTreeCursor keyed;
  std::map<int64_t, std::pair<int64_t, Bytes>> rows;                // rowid -> (a, b)
  std::map<std::tuple<int64_t, std::string, int64_t>, Bytes> entries;  // (a, b, rowid) -> index record
  std::map<int64_t, Bytes> keyed_rows;                               // k -> record (k, v)
  std::mt19937_64 rng;

  Workload(MemoryDb& d, const Fixture& fx, uint64_t seed)
      : db(d),
        table(d.pager, fx.roots.at("t")),
        index(d.pager, fx.roots.at("t_ab"), index_info(2, true)),
        keyed(d.pager, fx.roots.at("w"), index_info(1, false)),
        rng(seed) {}

  Bytes random_blob() {
    const size_t n = rng() % 25 == 0 ? 400 + rng() % 4600 : rng() % 121;
    return filler(n, uint32_t(rng()));
  }

  static std::string key_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

  ::testing::AssertionResult index_put(int64_t a, const Bytes& b, int64_t rowid) {
    const ImmutableRecord r = index_record(a, b, rowid);
    auto s = db.block([&] { return index.seek(SeekKey::IndexKey(r), SeekOp::GE(true)); });
    if (!s) return ::testing::AssertionFailure() << s.error().to_string();
    const BTreeKey k = BTreeKey::index_key(&r);
    auto w = db.block([&] { return index.insert(k); });
    if (!w) return ::testing::AssertionFailure() << w.error().to_string();
    entries[{a, key_of(b), rowid}] = payload(r);
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult index_erase(int64_t a, const Bytes& b, int64_t rowid) {
    ValueRef key[] = {ValueRef::integer(a), ValueRef::blob(b), ValueRef::integer(rowid)};
    auto e = erase_entry(db, index, key);
    if (!e) return ::testing::AssertionFailure() << e.error().to_string();
    entries.erase({a, key_of(b), rowid});
    return ::testing::AssertionSuccess();
  }

  // One random operation on the table and its index.
  ::testing::AssertionResult table_step(int64_t key_space) {
    const int64_t id = int64_t(rng() % uint64_t(key_space)) - key_space / 4;
    auto it = rows.find(id);
    if (it == rows.end() || rng() % 3 != 0) {
      if (it != rows.end()) {
        auto d = index_erase(it->second.first, it->second.second, id);
        if (!d) return d;
      }
      const int64_t a = int64_t(rng() % 50);
      Bytes b = random_blob();
      const ImmutableRecord r = row_record(a, b);
      if (auto w = put_row(db, table, id, r); !w) return ::testing::AssertionFailure() << "put " << w.error().to_string();
      if (current_rowid(db, table) != id) return ::testing::AssertionFailure() << "cursor left the written row " << id;
      auto p = index_put(a, b, id);
      if (!p) return p;
      rows[id] = {a, std::move(b)};
    } else {
      if (auto w = erase_row(db, table, id); !w) return ::testing::AssertionFailure() << "erase " << w.error().to_string();
      auto d = index_erase(it->second.first, it->second.second, id);
      if (!d) return d;
      rows.erase(it);
    }
    return ::testing::AssertionSuccess();
  }

  // One random upsert or delete on the WITHOUT ROWID table.
  ::testing::AssertionResult keyed_step() {
    const int64_t k = int64_t(rng() % 3000);
    ValueRef key[] = {ValueRef::integer(k)};
    if (keyed_rows.count(k) && rng() % 2 == 0) {
      if (auto e = erase_entry(db, keyed, key); !e) return ::testing::AssertionFailure() << e.error().to_string();
      keyed_rows.erase(k);
    } else {
      const ImmutableRecord r = make_record({Value::integer(k), Value::from_blob(random_blob())});
      if (auto w = put_entry(db, keyed, key, r); !w) return ::testing::AssertionFailure() << w.error().to_string();
      keyed_rows[k] = payload(r);
    }
    return ::testing::AssertionSuccess();
  }

  void check_against_model() {
    auto got_rows = scan_table(db, table);
    ASSERT_EQ(got_rows.size(), rows.size());
    size_t i = 0;
    for (auto& [id, ab] : rows) {
      ASSERT_EQ(got_rows[i].first, id);
      ASSERT_EQ(got_rows[i].second, payload(row_record(ab.first, ab.second))) << "row " << id;
      ++i;
    }
    auto got_entries = scan_index(db, index);
    ASSERT_EQ(got_entries.size(), entries.size());
    i = 0;
    for (auto& [k, p] : entries) ASSERT_EQ(got_entries[i++], p) << "index entry " << i;
    auto got_keyed = scan_index(db, keyed);
    ASSERT_EQ(got_keyed.size(), keyed_rows.size());
    i = 0;
    for (auto& [k, p] : keyed_rows) ASSERT_EQ(got_keyed[i++], p) << "keyed row " << k;
    EXPECT_EQ(*db.block([&] { return table.count(); }), rows.size());
  }
};

constexpr const char* kRandomSchema =
    "CREATE TABLE t(a INTEGER, b BLOB); CREATE INDEX t_ab ON t(a, b);"
    "CREATE TABLE w(k INTEGER PRIMARY KEY, v) WITHOUT ROWID";

TEST(BTreeWrite, SeededRandomRunsMatchModelAndSqlite) {
  // 2 seeds x 2 page sizes x (12000 table steps, each up to 2 index writes, + 6000 keyed steps):
  // over 100000 writes in all.
  for (uint32_t page_size : {1024u, 4096u}) {
    for (uint64_t seed : {1u, 2u}) {
      SCOPED_TRACE(fmt::format("page_size={} seed={}", page_size, seed));
      Fixture fx(page_size, kRandomSchema);
      MemoryDb db(fx.image, 100000);
      Workload w(db, fx, seed * 7919 + page_size);
      for (int batch = 0; batch < 12; ++batch) {
        // Grow for the first half, then mostly churn and shrink.
        const int64_t key_space = batch < 6 ? 6000 : 3000;
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w.table_step(key_space)) << "batch " << batch << " step " << i;
        for (int i = 0; i < 500; ++i) ASSERT_TRUE(w.keyed_step()) << "batch " << batch << " step " << i;
        ASSERT_NO_FATAL_FAILURE(w.check_against_model()) << "batch " << batch;
      }
      auto v = sqlite_verdict(fx.dir.path(), image_of(db));
      EXPECT_EQ(v.integrity, "ok");
      EXPECT_EQ(uint32_t(v.freelist_count), db.pager->freepage_list());
      peer::Db lite(fx.dir.path() + "/written.db");
      EXPECT_EQ(lite.scalar_text("SELECT count(*) FROM t"), std::to_string(w.rows.size()));
      EXPECT_EQ(lite.scalar_text("SELECT count(*) FROM w"), std::to_string(w.keyed_rows.size()));
      EXPECT_EQ(lite.scalar_text("SELECT count(*) FROM t INDEXED BY t_ab WHERE a >= 0"), std::to_string(w.rows.size()));
    }
  }
}

// Every page keeps its free space beside its bytes through a mixed run (rows inserted, overwritten
// longer, shorter or in place, deleted; pages split, merged and emptied): after each write, every
// cached page that holds one agrees with a measurement of its bytes, and many pages hold one.
TEST(BTreeWrite, KeptFreeSpaceMatchesAMeasurementAfterEveryWrite) {
  for (uint32_t page_size : {1024u, 4096u}) {
    SCOPED_TRACE(page_size);
    Fixture fx(page_size, kRandomSchema);
    MemoryDb db(fx.image, 100000);
    Workload w(db, fx, 31 + page_size);
    size_t kept = 0, seen = 0;
    auto check = [&]() -> ::testing::AssertionResult {
      auto cache = db.pager->page_cache().read();
      for (const size_t key : cache->keys()) {
        const PageRef page = cache->peek(key);
        if (!page || !page->is_loaded()) continue;
        ++seen;
        const std::optional<size_t> known = page->get().buffer.known_free_space(page_size);
        if (!known) continue;
        ++kept;
        const Result<size_t> measured = measure_free_space(*page, page_size);
        if (!measured || *measured != *known)
          return ::testing::AssertionFailure()
                 << "page " << key << " keeps " << *known << " free, measured "
                 << (measured ? std::to_string(*measured) : measured.error().to_string());
      }
      return ::testing::AssertionSuccess();
    };
    for (int i = 0; i < 2500; ++i) {
      ASSERT_TRUE(w.table_step(i < 1500 ? 1500 : 600)) << "step " << i;
      ASSERT_TRUE(check()) << "after table step " << i;
      if (i % 3 == 0) {
        ASSERT_TRUE(w.keyed_step()) << "step " << i;
        ASSERT_TRUE(check()) << "after keyed step " << i;
      }
    }
    ASSERT_NO_FATAL_FAILURE(w.check_against_model());
    // Overflow pages, a good part of the cache here, never hold one.
    EXPECT_GT(kept * 4, seen) << "a large share of the pages keep their free space";
  }
}

// Without a log, a cache of 10 pages writes dirty pages straight into the file when it fills, so it
// stays small however much changes, and the file holds exactly the model once flushed.
TEST(BTreeWrite, SmallCacheWithoutALogSpillsIntoTheFile) {
  Fixture fx(1024, kRandomSchema);
  MemoryDb db(fx.image, 10);
  Workload w(db, fx, 77);
  size_t most_cached = 0;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(w.table_step(2000)) << "step " << i;
    if (i % 4 == 0) {
      ASSERT_TRUE(w.keyed_step()) << "step " << i;
    }
    most_cached = std::max(most_cached, db.pager->page_cache().read()->len());
  }
  ASSERT_NO_FATAL_FAILURE(w.check_against_model());
  EXPECT_LE(most_cached, 40u) << "pages were written out and dropped instead of piling up";
  const Bytes image = image_of(db);
  EXPECT_GT(image.size() / 1024, 200u) << "the data is many times the cache";
  auto v = sqlite_verdict(fx.dir.path(), image);
  EXPECT_EQ(v.integrity, "ok");
  peer::Db lite(fx.dir.path() + "/written.db");
  EXPECT_EQ(lite.scalar_text("SELECT count(*) FROM t"), std::to_string(w.rows.size()));
  EXPECT_EQ(lite.scalar_text("SELECT count(*) FROM w"), std::to_string(w.keyed_rows.size()));
}

// Scanners on the same trees step once after every write: each step gives exactly the smallest
// entry greater than the one they stood on, whatever was inserted, overwritten or deleted meanwhile.
TEST(BTreeWrite, ScannersSeeEveryEntryInOrderWhilePeersWrite) {
  Fixture fx(1024, kRandomSchema);
  MemoryDb db(fx.image, 100000);
  Workload w(db, fx, 4242);
  w.table.register_with_pager();
  w.index.register_with_pager();
  BTreeCursor rows(db.pager, fx.roots.at("t"));
  BTreeCursor entries(db.pager, fx.roots.at("t_ab"), index_info(2, true));
  rows.register_with_pager();
  entries.register_with_pager();
  bool row_seen = false;
  int64_t last_row = 0;
  std::optional<Bytes> last_entry;
  size_t seen = 0;
  for (int i = 0; i < 8000; ++i) {
    ASSERT_TRUE(w.table_step(1500)) << "step " << i;
    // The table scanner.
    ASSERT_TRUE(ok(row_seen ? db.block([&] { return rows.next(); }) : db.block([&] { return rows.rewind(); })));
    auto want_row = row_seen ? w.rows.upper_bound(last_row) : w.rows.begin();
    if (want_row == w.rows.end()) {
      ASSERT_FALSE(rows.has_record()) << "step " << i;
      row_seen = false;
    } else {
      ASSERT_TRUE(rows.has_record()) << "step " << i;
      ASSERT_EQ(current_rowid(db, rows), want_row->first) << "step " << i;
      row_seen = true;
      last_row = want_row->first;
      ++seen;
    }
    // The index scanner, over the entries' byte order (the model's key order).
    ASSERT_TRUE(ok(last_entry ? db.block([&] { return entries.next(); }) : db.block([&] { return entries.rewind(); })));
    std::optional<Bytes> want_entry;
    auto after = w.entries.begin();
    if (last_entry) {
      auto cur = peer::decode_record(*last_entry);
      after = w.entries.upper_bound({cur[0].i, cur[1].bytes, cur[2].i});
    }
    if (after != w.entries.end()) want_entry = after->second;
    if (!want_entry) {
      ASSERT_FALSE(entries.has_record()) << "step " << i;
      last_entry.reset();
    } else {
      ASSERT_TRUE(entries.has_record()) << "step " << i;
      ASSERT_EQ(current_payload(db, entries), *want_entry) << "step " << i;
      last_entry = want_entry;
    }
  }
  EXPECT_GT(seen, 4000u);
}

TEST(BTreeWrite, HeldReadsWriteTheSameFile) {
  Fixture fx(1024, kRandomSchema);
  auto run = [&](bool held) {
    // A small cache with a flush after every batch: held reads keep coming back.
    MemoryDb db(fx.image, held ? 64 : 100000, held);
    Workload w(db, fx, 99);
    for (int batch = 0; batch < 8; ++batch) {
      for (int i = 0; i < 150; ++i) EXPECT_TRUE(w.table_step(2000));
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(w.keyed_step());
      EXPECT_TRUE(ok(db.pager->flush_dirty_pages_blocking()));
    }
    if (held) {
      EXPECT_GT(static_cast<FaultIO&>(*db.io).count(FaultIO::Op::Read), 500u) << "reads kept coming back";
    }
    return image_of(db);
  };
  const Bytes plain = run(false);
  const Bytes held = run(true);
  ASSERT_EQ(plain.size(), held.size());
  EXPECT_TRUE(plain == held);
  EXPECT_EQ(sqlite_verdict(fx.dir.path(), plain).integrity, "ok");
}

}  // namespace
}  // namespace vantu::core::storage::btree
