// Rebalancing against a model and against libsqlite3: entries are placed into leaves directly (cell
// built, inserted or dropped at the cursor's position) and the tree rebalanced; afterwards a scan
// equals a sorted model, and the flushed file passes libsqlite3's integrity check and reads back
// the same rows. Covers the quick split, redistributions of table and index trees with overflow
// chains, the root growing and shrinking (page 1 included), freed pages, held I/O, pointer maps of
// auto-vacuum files, and damaged parents.
#include "engine/storage/btree/balance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "engine/storage/btree/append.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/btree/free_block.hpp"
#include "engine/storage/btree/memory_db.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::storage::btree {
namespace {

namespace peer = testing_peer;
using testing::MemoryDb;

std::shared_ptr<const IndexInfo> text_index_info() {
  auto info = std::make_shared<IndexInfo>();
  info->key_info.push_back(KeyInfo{SortOrder::Asc, CollationSeq::Binary(), std::nullopt});
  info->key_info.push_back(KeyInfo{});
  info->has_rowid = true;
  info->num_cols = 2;
  return info;
}

ImmutableRecord text_record(const std::string& s) {
  Value v = Value::from_text(s);
  return *ImmutableRecord::from_values(std::span<const Value>(&v, 1));
}
ImmutableRecord index_record(const std::string& s, int64_t rowid) {
  Value v[2] = {Value::from_text(s), Value::integer(rowid)};
  return *ImmutableRecord::from_values(std::span<const Value>(v, 2));
}

// A file made by libsqlite3 with the given statements; returns its bytes.
std::vector<uint8_t> make_image(const std::string& dir, uint32_t page_size, const std::string& sql,
                                bool auto_vacuum = false, int reserve = 0) {
  const std::string path = dir + "/seed.db";
  std::filesystem::remove(path);
  {
    peer::Db db(path, false);
    db.exec("PRAGMA page_size=" + std::to_string(page_size));
    if (auto_vacuum) db.exec("PRAGMA auto_vacuum=FULL");
    // Bytes kept at the end of every page, outside the usable space.
    if (reserve > 0) {
      EXPECT_EQ(sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve), SQLITE_OK);
    }
    db.exec("PRAGMA journal_mode=DELETE");
    db.exec(sql);
  }
  return peer::read_file(path);
}

// Writes the dirty pages and returns the whole file.
std::vector<uint8_t> flushed_image(MemoryDb& db) {
  EXPECT_TRUE(db.pager->flush_dirty_pages_blocking().has_value());
  auto image = db.file_image();
  EXPECT_TRUE(image.has_value());
  return image.value_or(std::vector<uint8_t>());
}

// Places a cell at the cursor's leaf position and rebalances.
void place_and_balance(MemoryDb& db, BTreeCursor& c, std::optional<int64_t> rowid, const ImmutableRecord& rec) {
  const PageRef page = c.stack().top();
  const int32_t at = c.stack().current_cell_index();
  ASSERT_TRUE(at >= 0 || page->get().cell_count() == 0) << at;
  const size_t idx = at < 0 ? 0 : size_t(at);
  const size_t usable = db.pager->usable_space();
  std::vector<uint8_t> cell;
  FillCellPayloadState fill;
  auto filled = db.block([&] { return fill_cell_payload(*page, rowid, cell, idx, rec, usable, *db.pager, fill); });
  ASSERT_TRUE(filled.has_value()) << filled.error().to_string();
  ASSERT_TRUE(db.pager->add_dirty(page).has_value());
  auto put = insert_into_cell(*page, cell, idx, usable);
  ASSERT_TRUE(put.has_value()) << put.error().to_string();
  if (page->overflow_cells.empty()) return;  // an insert rebalances only a page that overflowed
  auto bal = db.block([&] { return c.balance(std::nullopt); });
  ASSERT_TRUE(bal.has_value()) << bal.error().to_string();
}

void insert_row(MemoryDb& db, BTreeCursor& c, int64_t rowid, const ImmutableRecord& rec) {
  auto found = db.block([&] { return c.seek(SeekKey::TableRowId(rowid), SeekOp::GE(true)); });
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_NE(*found, SeekResult::Found) << rowid;
  place_and_balance(db, c, rowid, rec);
}

void insert_key(MemoryDb& db, BTreeCursor& c, const ImmutableRecord& key) {
  auto found = db.block([&] { return c.seek(SeekKey::IndexKey(key), SeekOp::GE(false)); });
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  place_and_balance(db, c, std::nullopt, key);
}

void delete_row(MemoryDb& db, BTreeCursor& c, int64_t rowid) {
  auto found = db.block([&] { return c.seek(SeekKey::TableRowId(rowid), SeekOp::GE(true)); });
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_EQ(*found, SeekResult::Found) << rowid;
  const PageRef page = c.stack().top();
  ASSERT_TRUE(db.pager->add_dirty(page).has_value());
  auto dropped = drop_cell(*page, size_t(c.stack().current_cell_index()), db.pager->usable_space());
  ASSERT_TRUE(dropped.has_value()) << dropped.error().to_string();
  auto bal = db.block([&] { return c.balance(std::nullopt); });
  ASSERT_TRUE(bal.has_value()) << bal.error().to_string();
}

// Drops the index entry `key` where it sits on a leaf, and balances; `*dropped` says whether it was
// (an entry on an interior page is found by stepping on from a leaf, and stays).
void drop_leaf_index_entry(MemoryDb& db, BTreeCursor& c, const ImmutableRecord& key, bool* dropped) {
  *dropped = false;
  auto found = db.block([&] { return c.seek(SeekKey::IndexKey(key), SeekOp::GE(true)); });
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  if (*found != SeekResult::Found) return;
  const PageRef page = c.stack().top();
  ASSERT_TRUE(page->get().is_leaf());
  ASSERT_TRUE(db.pager->add_dirty(page).has_value());
  ASSERT_TRUE(drop_cell(*page, size_t(c.stack().current_cell_index()), db.pager->usable_space()).has_value());
  auto bal = db.block([&] { return c.balance(std::nullopt); });
  ASSERT_TRUE(bal.has_value()) << bal.error().to_string();
  *dropped = true;
}

// (rowid, payload) of every table entry, or (0, payload) of every index entry, in order.
std::vector<std::pair<int64_t, std::vector<uint8_t>>> scan(MemoryDb& db, BTreeCursor& c, bool table = true) {
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> out;
  auto moved = db.block([&] { return c.rewind(); });
  EXPECT_TRUE(moved.has_value()) << moved.error().to_string();
  while (moved && c.has_record()) {
    auto rec = db.block([&] { return c.record(); });
    EXPECT_TRUE(rec.has_value()) << rec.error().to_string();
    if (!rec) break;
    int64_t id = 0;
    if (table) {
      auto r = db.block([&] { return c.rowid(); });
      if (r && *r) id = **r;
    }
    auto p = (*rec)->get_payload();
    out.emplace_back(id, std::vector<uint8_t>(p.begin(), p.end()));
    auto step = db.block([&] { return c.next(); });
    EXPECT_TRUE(step.has_value()) << step.error().to_string();
    if (!step) break;
  }
  return out;
}

std::vector<std::pair<int64_t, std::vector<uint8_t>>> table_model_rows(const std::map<int64_t, std::string>& model) {
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> out;
  for (auto& [id, s] : model) out.emplace_back(id, std::move(text_record(s)).into_payload());
  return out;
}

// Compares entry lists, naming the first difference instead of printing everything.
void expect_same_entries(const std::vector<std::pair<int64_t, std::vector<uint8_t>>>& got,
                         const std::vector<std::pair<int64_t, std::vector<uint8_t>>>& want) {
  EXPECT_EQ(got.size(), want.size());
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (got[i] == want[i]) continue;
    ADD_FAILURE() << "entry " << i << " differs: rowid " << got[i].first << " vs " << want[i].first << ", "
                  << got[i].second.size() << " vs " << want[i].second.size() << " bytes";
    return;
  }
}

// Checks the image with libsqlite3: integrity, then the rows of `table` against the model.
void check_with_sqlite(const std::string& dir, const std::vector<uint8_t>& image, const std::string& table,
                       const std::map<int64_t, std::string>& model) {
  const std::string path = dir + "/check.db";
  peer::write_file(path, image);
  peer::Db lite(path);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
  auto rows = lite.rows("SELECT rowid, a FROM " + table + " ORDER BY rowid");
  ASSERT_EQ(rows.size(), model.size());
  size_t i = 0;
  for (auto& [id, s] : model) {
    EXPECT_EQ(rows[i][0].i, id);
    EXPECT_EQ(rows[i][1].bytes, s) << "rowid " << id;
    ++i;
  }
}

int64_t root_of(const std::string& dir, const std::vector<uint8_t>& image, const std::string& name) {
  const std::string path = dir + "/root.db";
  peer::write_file(path, image);
  peer::Db lite(path);
  return std::stoll(lite.scalar_text("SELECT rootpage FROM sqlite_schema WHERE name='" + name + "'"));
}

std::string text_of(std::mt19937_64& rng, int64_t id, size_t len) {
  std::string s = "v" + std::to_string(id) + ":";
  while (s.size() < len) s.push_back(char('a' + rng() % 26));
  return s;
}

PageRef empty_leaf(size_t id, size_t size) {
  PageRef page = pager::make_page(int64_t(id));
  page->get().buffer = make_buffer(Buffer(std::vector<uint8_t>(size)));
  page->set_loaded();
  btree_init_page(*page, PageType::TableLeaf, size);
  return page;
}

uint16_t u16_at(const PageRef& page, size_t pos) {
  auto b = page->get().bytes();
  return uint16_t(b[pos] << 8 | b[pos + 1]);
}

TEST(BalancePageArrays, InsertPlacesCellsDownFromTheGapShortOnesTakingFourBytes) {
  PageRef page = empty_leaf(2, 512);
  std::vector<std::vector<uint8_t>> bytes = {{1, 1, 1}, {1, 2, 1}, {8, 3, 7, 1, 2, 3, 4, 5, 6, 7}};
  std::vector<std::span<const uint8_t>> cells(bytes.begin(), bytes.end());
  ASSERT_TRUE(page_insert_array(*page, 1, 2, cells, 0).has_value());
  ASSERT_TRUE(page_insert_array(*page, 0, 1, cells, 0).has_value());
  // Cell 1 went to 508 (4 bytes for 3), cell 2 below it, cell 0 in front of both in pointer order.
  EXPECT_EQ(page->get().cell_count(), 3);
  EXPECT_EQ(u16_at(page, 8), 494);
  EXPECT_EQ(u16_at(page, 10), 508);
  EXPECT_EQ(u16_at(page, 12), 498);
  EXPECT_EQ(page->get().cell_content_area(), 494u);
  auto b = page->get().bytes();
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 508, b.begin() + 511), bytes[1]);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 498, b.begin() + 508), bytes[2]);
  EXPECT_EQ(*compute_free_space(*page, 512), 512u - 8 - 6 - 18);

  // Freeing counts only the cells that live in this page's buffer; neighbours are released together.
  std::vector<std::span<const uint8_t>> on_page = {b.subspan(494, 3), b.subspan(508, 3), bytes[2]};
  auto freed = page_free_array(*page, 0, 3, on_page, 512);
  ASSERT_TRUE(freed.has_value()) << freed.error().to_string();
  EXPECT_EQ(*freed, 2u);
  EXPECT_EQ(page->get().cell_content_area(), 498u);  // the cell at the content start grew the gap
  EXPECT_EQ(page->get().first_freeblock(), 508);
  EXPECT_EQ(u16_at(page, 510), 4);  // a free block of 4 bytes where the 3-byte cell was
}

TEST(BalancePageArrays, CellsThatDoNotFitAreCorrupt) {
  PageRef page = empty_leaf(2, 512);
  std::vector<uint8_t> big(300, 7);
  std::vector<std::span<const uint8_t>> cells = {big, big};
  ASSERT_TRUE(page_insert_array(*page, 0, 1, cells, 0).has_value());
  auto r = page_insert_array(*page, 1, 1, cells, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), NerthError::Kind::Corrupt);
  EXPECT_NE(r.error().to_string().find("page_insert_array: payload underflow"), std::string::npos)
      << r.error().to_string();
  std::vector<uint8_t> mid(201, 7);
  cells = {mid};
  r = page_insert_array(*page, 0, 1, cells, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("page_insert_array: cells do not fit | total_ptr_space=2 total_payload_size=201 "
                                       "unallocated_start=10 cell_content_area=212 unallocated_region_size=202"),
            std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(page->get().cell_count(), 1);
}

// A table leaf cell of `size` bytes (2 to 129) for `rowid` (below 128), every payload byte `rowid`.
std::vector<uint8_t> leaf_cell(uint8_t rowid, size_t size) {
  std::vector<uint8_t> cell(size, rowid);
  cell[0] = uint8_t(size - 2);
  return cell;
}

TEST(BalancePageArrays, PlacedCellsTakeFreeBlocksThenTheGapAndCompactOnlyWhenNeitherHolds) {
  // A 512-byte leaf laid out from the end with cells of `sizes`, then cells `dropped` (each index as
  // the page counts them at that moment) leave free blocks; the cells `placed` go to slot 1.
  struct Case {
    const char* what;
    std::vector<size_t> sizes, dropped, placed;
    std::vector<int> at;  // where each placed cell lands; -1: anywhere (the page was compacted)
    bool compacted;
    uint8_t frag;
  } cases[] = {
      // Blocks at 272 and 392 (40 bytes each): the first is taken whole, the second keeps 10 bytes
      // below the cell taking its tail, and the cell neither holds goes down from the gap.
      {"blocks then the gap", std::vector<size_t>(11, 40), {2, 4}, {40, 30, 24}, {272, 402, 48}, false, 0},
      // A block only a few bytes too long is taken whole, the rest counted as fragmented.
      {"a block taken whole", std::vector<size_t>(11, 40), {2}, {37}, {392}, false, 3},
      // Gap 5 and an 80-byte block at 312: two cells take the block's tail, after which the gap has
      // no room for the third cell's pointer, so the page is compacted (the pointers waiting with
      // it) although the block could hold the cell.
      {"no room for a pointer", [] {
         std::vector<size_t> v(12, 40);
         v.back() = 39;
         return v;
       }(), {3, 3}, {20, 20, 20}, {-1, -1, -1}, true, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    PageRef page = empty_leaf(2, 512);
    std::vector<std::vector<uint8_t>> bytes;
    for (size_t i = 0; i < tc.sizes.size(); ++i) bytes.push_back(leaf_cell(uint8_t(i + 1), tc.sizes[i]));
    std::vector<std::span<const uint8_t>> views(bytes.begin(), bytes.end());
    ASSERT_TRUE(page_insert_array(*page, 0, views.size(), views, 0).has_value());
    std::vector<std::vector<uint8_t>> expected = bytes;
    for (size_t d : tc.dropped) {
      ASSERT_TRUE(drop_cell(*page, d, 512).has_value());
      expected.erase(expected.begin() + std::ptrdiff_t(d));
    }
    const size_t before = page->get().cell_count();
    std::vector<uint16_t> offsets_before;
    for (size_t i = 0; i < before; ++i) offsets_before.push_back(u16_at(page, 8 + 2 * i));

    std::vector<std::vector<uint8_t>> placed;
    for (size_t i = 0; i < tc.placed.size(); ++i) placed.push_back(leaf_cell(uint8_t(100 + i), tc.placed[i]));
    std::vector<std::span<const uint8_t>> to_place(placed.begin(), placed.end());
    auto r = page_place_array(*page, 0, to_place.size(), to_place, 1, 512);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    expected.insert(expected.begin() + 1, placed.begin(), placed.end());

    // Every cell reads back in pointer order, and the free space adds up (fragments included).
    const pager::PageInner& p = page->get();
    ASSERT_EQ(p.cell_count(), expected.size());
    auto b = p.bytes();
    size_t used = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      const size_t at = u16_at(page, 8 + 2 * i);
      ASSERT_LE(at + expected[i].size(), 512u) << "cell " << i;
      EXPECT_EQ(std::vector<uint8_t>(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + expected[i].size())),
                expected[i])
          << "cell " << i << " at " << at;
      used += std::max<size_t>(expected[i].size(), 4);
    }
    const size_t free = 512 - 8 - 2 * expected.size() - used;
    EXPECT_EQ(*measure_free_space(*page, 512), free);
    EXPECT_EQ(*compute_free_space(*page, 512), free);
    EXPECT_EQ(p.num_frag_free_bytes(), tc.frag);
    for (size_t i = 0; i < tc.at.size(); ++i)
      if (tc.at[i] >= 0) {
        EXPECT_EQ(u16_at(page, 8 + 2 * (1 + i)), tc.at[i]) << "placed cell " << i;
      }
    if (tc.compacted) {
      EXPECT_EQ(p.first_freeblock(), 0);
      EXPECT_EQ(p.cell_content_area(), 512 - used);
    } else {
      // Nothing moved: the cells that were there keep their places.
      for (size_t i = 0; i < before; ++i)
        EXPECT_EQ(u16_at(page, 8 + 2 * (i < 1 ? i : i + tc.placed.size())), offsets_before[i]) << "cell " << i;
    }
  }
}

TEST(Balance, AppendsSplitOffNewRightmostLeaves) {
  peer::TempDir dir;
  for (uint32_t page_size : {512u, 4096u}) {
    SCOPED_TRACE(page_size);
    auto image = make_image(dir.path(), page_size, "CREATE TABLE t(a)");
    MemoryDb db(image, 4096);
    ASSERT_NE(db.pager, nullptr);
    const int64_t root = root_of(dir.path(), image, "t");
    BTreeCursor c(db.pager, root);
    std::mt19937_64 rng(7);
    std::map<int64_t, std::string> model;
    const int n = page_size == 512 ? 1500 : 3000;
    for (int64_t id = 1; id <= n; ++id) {
      model[id] = text_of(rng, id, 20 + rng() % 40);
      insert_row(db, c, id, text_record(model[id]));
      if (HasFatalFailure()) return;
    }
    expect_same_entries(scan(db, c), table_model_rows(model));
    auto out = flushed_image(db);
    if (getenv("BALANCE_KEEP")) peer::write_file("/tmp/balance_append.db", out);
    check_with_sqlite(dir.path(), out, "t", model);
    // The quick split leaves every leaf but the last holding all it had: none of them could take
    // one more row.
    size_t roomy = 0, leaves = 0;
    for (size_t pg = 2; pg * page_size <= out.size(); ++pg) {
      const uint8_t* b = out.data() + (pg - 1) * page_size;
      if (b[0] != 13) continue;
      ++leaves;
      const size_t n = size_t(b[3]) << 8 | b[4];
      const size_t content = b[5] << 8 | b[6];
      if (content - (8 + 2 * n) + b[7] >= 2 + 8 + 60) ++roomy;
    }
    EXPECT_GT(leaves, 10u);
    EXPECT_LE(roomy, 1u);
    // The root keeps its number and became an interior table page.
    EXPECT_EQ(out[(size_t(root) - 1) * page_size], 5);
  }
}

// Sorted keys appended to an index as a build appends them: straight into the right-most leaf
// while it has room, else through the insert, whose split starts a new right-most leaf and moves
// the full leaf's last entry up as the divider (the general redistribution where that entry spills
// to overflow pages). The file reads back the same in libsqlite3, pointer maps included, and with
// no long keys every leaf but the last is full.
TEST(Balance, SortedIndexAppendsSplitOffNewRightmostLeaves) {
  peer::TempDir dir;
  struct Case {
    uint32_t page_size;
    bool auto_vacuum;
    int64_t long_every;  // every n-th key spills to overflow pages (0: none)
  } cases[] = {{512, false, 0}, {4096, false, 0}, {1024, true, 0}, {1024, true, 23}, {4096, false, 7}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.page_size << " " << k.auto_vacuum << " " << k.long_every);
    auto image = make_image(dir.path(), k.page_size, "CREATE TABLE t(a TEXT); CREATE INDEX ti ON t(a)", k.auto_vacuum);
    MemoryDb db(image, 4096);
    ASSERT_NE(db.pager, nullptr);
    if (k.auto_vacuum) db.pager->set_auto_vacuum_mode(pager::AutoVacuumMode::Full);
    BTreeCursor table(db.pager, root_of(dir.path(), image, "t"));
    const int64_t root = root_of(dir.path(), image, "ti");
    BTreeCursor index(db.pager, root, text_index_info());
    std::mt19937_64 rng(k.page_size + k.long_every);
    std::map<int64_t, std::string> model;
    std::set<std::pair<std::string, int64_t>> keys;
    const int64_t n = k.page_size == 4096 ? 6000 : 2500;
    for (int64_t id = 1; id <= n; ++id) {
      const bool long_key = k.long_every != 0 && id % k.long_every == 0;
      model[id] = text_of(rng, id, long_key ? k.page_size / 2 + rng() % k.page_size : 1 + rng() % 60);
      keys.emplace(model[id], id);
      insert_row(db, table, id, text_record(model[id]));
      if (HasFatalFailure()) return;
    }
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> expected;
    for (const auto& [s, id] : keys) {
      ImmutableRecord key = index_record(s, id);
      ASSERT_TRUE(db.block([&] { return index.seek_end(); }).has_value());
      auto appended = index.append_sorted_index_entry(key);
      ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
      if (!*appended) {
        BulkAppendScope bulk;
        auto put = db.block([&] { return index.insert(BTreeKey::index_key(&key)); });
        ASSERT_TRUE(put.has_value()) << put.error().to_string();
      }
      expected.emplace_back(0, std::move(key).into_payload());
    }
    expect_same_entries(scan(db, index, false), expected);
    const auto out = flushed_image(db);
    check_with_sqlite(dir.path(), out, "t", model);
    {
      peer::Db lite(dir.path() + "/check.db");
      EXPECT_EQ(lite.rows("SELECT a FROM t INDEXED BY ti WHERE a >= 'v' ORDER BY a").size(), model.size());
    }
    if (k.long_every != 0) continue;
    // A leaf gave up at most its last entry and then could not take the next key: both are short.
    const size_t most = 2 + 2 * (2 + 1 + 3 + 60 + 3);
    size_t leaves = 0, roomy = 0;
    for (size_t pg = 2; pg * k.page_size <= out.size(); ++pg) {
      const uint8_t* b = out.data() + (pg - 1) * k.page_size;
      if (b[0] != 10) continue;
      ++leaves;
      const size_t cells = size_t(b[3]) << 8 | b[4];
      const size_t content = size_t(b[5]) << 8 | b[6];
      size_t free = content - (8 + 2 * cells) + b[7];
      for (size_t fb = size_t(b[1]) << 8 | b[2]; fb != 0; fb = size_t(b[fb]) << 8 | b[fb + 1])
        free += size_t(b[fb + 2]) << 8 | b[fb + 3];
      if (free >= most) ++roomy;
    }
    EXPECT_GT(leaves, 20u);
    EXPECT_LE(roomy, 1u);
    // The root keeps its number and became an interior index page.
    EXPECT_EQ(out[(size_t(root) - 1) * k.page_size], 2);
  }
}

TEST(Balance, RandomTableInsertsMatchModelAndSqlite) {
  peer::TempDir dir;
  struct Case {
    uint32_t page_size;
    int rows;
    size_t big_every;  // every n-th row carries a payload that spills into overflow pages
    int reserve;       // bytes at the end of each page that no cell may take
  } cases[] = {{512, 1200, 9, 0}, {1024, 2000, 25, 0}, {4096, 2500, 40, 0}, {65536, 3000, 700, 0}, {1024, 1500, 30, 40}};
  for (auto [page_size, rows, big_every, reserve] : cases) {
    SCOPED_TRACE(::testing::Message() << page_size << " bytes, " << reserve << " reserved");
    auto image = make_image(dir.path(), page_size, "CREATE TABLE t(a)", false, reserve);
    MemoryDb db(image, 4096);
    ASSERT_NE(db.pager, nullptr);
    ASSERT_EQ(db.pager->usable_space(), page_size - uint32_t(reserve));
    BTreeCursor c(db.pager, root_of(dir.path(), image, "t"));
    std::mt19937_64 rng(page_size);
    std::map<int64_t, std::string> model;
    for (int i = 0; i < rows; ++i) {
      int64_t id = int64_t(rng() % 1000000) - 500000;
      if (model.count(id)) continue;
      const size_t len = i % big_every == 0 ? page_size + rng() % (3 * page_size) : rng() % 120;
      model[id] = text_of(rng, id, len);
      insert_row(db, c, id, text_record(model[id]));
      if (HasFatalFailure()) return;
    }
    expect_same_entries(scan(db, c), table_model_rows(model));
    check_with_sqlite(dir.path(), flushed_image(db), "t", model);
  }
}

// The shape of the tree rooted at `root` in `image`: the depth and cell count of every page, in
// key order (a parent before its children).
std::vector<std::pair<int, size_t>> tree_shape(const std::vector<uint8_t>& image, uint32_t page_size, uint32_t root) {
  std::vector<std::pair<int, size_t>> out;
  std::function<void(uint32_t, int)> walk = [&](uint32_t page, int depth) {
    const size_t at = size_t(page - 1) * page_size, hdr = at + (page == 1 ? 100 : 0);
    if (page == 0 || depth > 20 || at + page_size > image.size()) {
      ADD_FAILURE() << "page " << page << " outside the file or too deep";
      return;
    }
    auto u16 = [&](size_t pos) { return size_t(image[pos]) << 8 | image[pos + 1]; };
    auto u32 = [&](size_t pos) {
      return uint32_t(image[pos]) << 24 | uint32_t(image[pos + 1]) << 16 | uint32_t(image[pos + 2]) << 8 | image[pos + 3];
    };
    const size_t cells = u16(hdr + 3);
    out.emplace_back(depth, cells);
    if (image[hdr] == 10 || image[hdr] == 13) return;
    for (size_t i = 0; i < cells; ++i) walk(u32(at + u16(hdr + 12 + 2 * i)), depth + 1);
    walk(u32(hdr + 8), depth + 1);
  };
  walk(root, 0);
  return out;
}

TEST(Balance, TablePagesHoldTheCellsLibsqliteGivesThemForTheSameInserts) {
  // The same rows inserted in the same order, one by one, into a table by us and by libsqlite3:
  // every split and redistribution chooses the same page boundaries, so both trees have the same
  // shape, each page holding as many cells in both files.
  struct Case {
    uint32_t page_size;
    int rows;
    size_t max_len;    // of an ordinary value
    size_t big_every;  // every n-th value spills beyond what a page keeps locally (0: none)
    int depth;         // of the leaves: 1 for a root over leaves, 2 where interior pages split too
  } cases[] = {{512, 400, 70, 0, 1},     {512, 300, 110, 23, 1},  {1024, 600, 160, 0, 1},
               {4096, 6000, 300, 0, 1},  {4096, 3000, 900, 41, 1}, {512, 2500, 70, 0, 2}};
  peer::TempDir dir;
  for (const auto& [page_size, rows, max_len, big_every, depth] : cases) {
    SCOPED_TRACE(::testing::Message() << page_size << " bytes, values up to " << max_len);
    auto image = make_image(dir.path(), page_size, "CREATE TABLE t(a TEXT)");
    const std::string lite_path = dir.path() + "/same_inserts.db";
    peer::write_file(lite_path, image);
    const int64_t root = root_of(dir.path(), image, "t");
    MemoryDb db(image, 4096);
    ASSERT_NE(db.pager, nullptr);
    BTreeCursor table(db.pager, root);
    std::mt19937_64 rng(page_size * 7 + rows);
    std::vector<int64_t> ids;
    for (int64_t id = 1; id <= rows; ++id) ids.push_back(id * 3);
    std::shuffle(ids.begin(), ids.end(), rng);
    {
      peer::Db lite(lite_path, false);
      lite.exec("BEGIN");
      for (int64_t id : ids) {
        const bool big = big_every != 0 && id % int64_t(big_every) == 0;
        const std::string s = text_of(rng, id, big ? page_size + rng() % page_size : 1 + rng() % max_len);
        insert_row(db, table, id, text_record(s));
        if (HasFatalFailure()) return;
        lite.exec("INSERT INTO t(rowid, a) VALUES (" + std::to_string(id) + ", '" + s + "')");
      }
      lite.exec("COMMIT");
    }
    const std::vector<std::pair<int, size_t>> want = tree_shape(peer::read_file(lite_path), page_size, uint32_t(root));
    // A root over many leaves: the leaves are redistributed, the root only grows; one level more,
    // and interior pages are redistributed too.
    ASSERT_EQ(std::max_element(want.begin(), want.end())->first, depth);
    ASSERT_GE(want.size(), 30u);
    EXPECT_EQ(tree_shape(flushed_image(db), page_size, uint32_t(root)), want);
  }
}

TEST(Balance, IndexPagesHoldTheCellsLibsqliteGivesThemForTheSameInserts) {
  // The same keys inserted in the same order, one by one, into an index by us and (through rows of
  // its table) by libsqlite3: every split and redistribution, of the leaves and of the pages above
  // them, chooses the same page boundaries and dividers, so both trees have the same shape.
  struct Case {
    uint32_t page_size;
    int rows;
    size_t max_len;    // of an ordinary key
    size_t big_every;  // every n-th key spills beyond what an index page keeps locally (0: none)
  } cases[] = {{512, 500, 40, 0}, {1024, 900, 120, 0}, {1024, 600, 60, 13}, {4096, 8000, 40, 0}};
  peer::TempDir dir;
  for (const auto& [page_size, rows, max_len, big_every] : cases) {
    SCOPED_TRACE(::testing::Message() << page_size << " bytes, keys up to " << max_len);
    auto image = make_image(dir.path(), page_size, "CREATE TABLE t(a TEXT); CREATE INDEX ti ON t(a)");
    const std::string lite_path = dir.path() + "/same_keys.db";
    peer::write_file(lite_path, image);
    const int64_t root = root_of(dir.path(), image, "ti");
    MemoryDb db(image, 4096);
    ASSERT_NE(db.pager, nullptr);
    BTreeCursor index(db.pager, root, text_index_info());
    std::mt19937_64 rng(page_size * 5 + rows);
    {
      peer::Db lite(lite_path, false);
      lite.exec("BEGIN");
      for (int64_t id = 1; id <= rows; ++id) {
        const bool big = big_every != 0 && id % int64_t(big_every) == 0;
        std::string s = text_of(rng, id, big ? page_size / 2 + rng() % page_size : 1 + rng() % max_len);
        // Reversed, the keys land all over the index.
        std::reverse(s.begin(), s.end());
        insert_key(db, index, index_record(s, id));
        if (HasFatalFailure()) return;
        lite.exec("INSERT INTO t(rowid, a) VALUES (" + std::to_string(id) + ", '" + s + "')");
      }
      lite.exec("COMMIT");
    }
    const std::vector<std::pair<int, size_t>> want = tree_shape(peer::read_file(lite_path), page_size, uint32_t(root));
    ASSERT_GE(std::max_element(want.begin(), want.end())->first, 1);
    ASSERT_GE(want.size(), 30u);
    EXPECT_EQ(tree_shape(flushed_image(db), page_size, uint32_t(root)), want);
  }
}

TEST(Balance, IndexTreesMoveDividersBetweenLevels) {
  peer::TempDir dir;
  for (uint32_t page_size : {512u, 1024u}) {
    SCOPED_TRACE(page_size);
    auto image = make_image(dir.path(), page_size, "CREATE TABLE t(a TEXT); CREATE INDEX ti ON t(a)");
    MemoryDb db(image, 4096);
    ASSERT_NE(db.pager, nullptr);
    BTreeCursor table(db.pager, root_of(dir.path(), image, "t"));
    BTreeCursor index(db.pager, root_of(dir.path(), image, "ti"), text_index_info());
    std::mt19937_64 rng(page_size + 1);
    std::map<int64_t, std::string> model;
    std::set<std::pair<std::string, int64_t>> keys;
    for (int64_t id = 1; id <= 1500; ++id) {
      // Keys of every size, some far beyond what an index page keeps locally.
      const size_t len = id % 17 == 0 ? page_size / 2 + rng() % (2 * page_size) : 1 + rng() % 90;
      std::string s = text_of(rng, id, len);
      std::reverse(s.begin(), s.end());
      model[id] = s;
      keys.emplace(s, id);
      insert_row(db, table, id, text_record(s));
      insert_key(db, index, index_record(s, id));
      if (HasFatalFailure()) return;
    }
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> expected;
    for (auto& [s, id] : keys) {
      expected.emplace_back(0, std::move(index_record(s, id)).into_payload());
    }
    expect_same_entries(scan(db, index, false), expected);
    check_with_sqlite(dir.path(), flushed_image(db), "t", model);

    // Dropping most small leaf entries merges leaves: dividers come down from the parents.
    for (int64_t id = 1; id <= 1500; ++id) {
      if (id % 4 == 0 || id % 17 == 0) continue;
      bool dropped = false;
      drop_leaf_index_entry(db, index, index_record(model[id], id), &dropped);
      if (HasFatalFailure()) return;
      if (!dropped) continue;
      keys.erase({model[id], id});
      model.erase(id);
      delete_row(db, table, id);
      if (HasFatalFailure()) return;
    }
    expected.clear();
    for (auto& [s, id] : keys) expected.emplace_back(0, std::move(index_record(s, id)).into_payload());
    expect_same_entries(scan(db, index, false), expected);
    check_with_sqlite(dir.path(), flushed_image(db), "t", model);
    EXPECT_LT(model.size(), 700u);
  }
}

TEST(Balance, ReplacedIndexDividerWaitingBesideTheParent) {
  // The state a delete of an interior index entry leaves: the parent's divider was replaced by its
  // predecessor, which did not fit and waits in the parent's overflow list, and the leaf that gave
  // the predecessor is mostly empty.
  peer::TempDir dir;
  auto image = make_image(dir.path(), 4096, "CREATE TABLE t(a TEXT); CREATE INDEX ti ON t(a)");
  MemoryDb db(image, 4096);
  ASSERT_NE(db.pager, nullptr);
  BTreeCursor table(db.pager, root_of(dir.path(), image, "t"));
  BTreeCursor index(db.pager, root_of(dir.path(), image, "ti"), text_index_info());
  std::mt19937_64 rng(21);
  std::map<int64_t, std::string> model;
  std::set<std::pair<std::string, int64_t>> keys;
  for (int64_t id = 1; id <= 400; ++id) {
    std::string s = text_of(rng, id, 20 + rng() % 40);
    std::reverse(s.begin(), s.end());
    model[id] = s;
    keys.emplace(s, id);
    insert_row(db, table, id, text_record(s));
    insert_key(db, index, index_record(s, id));
    if (HasFatalFailure()) return;
  }
  const size_t usable = db.pager->usable_space();
  auto key_of = [](std::span<const uint8_t> payload) {
    ImmutableRecord r;
    EXPECT_TRUE(r.start_serialization(payload).has_value());
    auto v = r.get_values();
    std::string text(reinterpret_cast<const char*>(v->at(0).as_blob().data()), v->at(0).as_blob().size());
    return std::make_pair(text, v->at(1).as_integer());
  };
  ASSERT_TRUE(db.block([&] { return index.move_to_root(); }).has_value());
  const PageRef root = index.stack().top();
  ASSERT_EQ(root->get().read_u8(0), 2);
  ASSERT_GE(root->get().cell_count(), 3);
  const auto divider = std::get<sqlite3_ondisk::IndexInteriorCell>(*root->get().cell_get(1, usable));
  const auto removed = key_of(divider.payload);
  // The last leaf of the divider's left subtree, with the root's cell index on the divider.
  ImmutableRecord probe = index_record(removed.first, removed.second);
  ASSERT_TRUE(db.block([&] { return index.seek(SeekKey::IndexKey(probe), SeekOp::GE(false)); }).has_value());
  ASSERT_EQ(index.stack().current(), 1);
  ASSERT_EQ(index.stack().level(0).cell_idx, 1);
  const PageRef leaf = index.stack().top();
  const size_t last = leaf->get().cell_count() - 1u;
  auto [start, len] = *leaf->get().cell_get_raw_region(last, usable);
  std::vector<uint8_t> replacement(4);
  for (int i = 0; i < 4; ++i) replacement[size_t(i)] = uint8_t(divider.left_child_page >> (24 - 8 * i));
  auto lb = leaf->get().bytes();
  replacement.insert(replacement.end(), lb.begin() + std::ptrdiff_t(start), lb.begin() + std::ptrdiff_t(start + len));
  ASSERT_TRUE(db.pager->add_dirty(root).has_value());
  ASSERT_TRUE(db.pager->add_dirty(leaf).has_value());
  ASSERT_TRUE(drop_cell(*root, 1, usable).has_value());
  root->overflow_cells.push_back(pager::OverflowCell{1, replacement});
  ASSERT_TRUE(drop_cell(*leaf, last, usable).has_value());
  std::vector<std::pair<std::string, int64_t>> gone = {removed};
  while (*compute_free_space(*leaf, usable) * 3 <= usable * 2) {
    gone.push_back(key_of(std::get<sqlite3_ondisk::IndexLeafCell>(*leaf->get().cell_get(0, usable)).payload));
    ASSERT_TRUE(drop_cell(*leaf, 0, usable).has_value());
  }
  auto bal = db.block([&] { return index.balance(0); });
  ASSERT_TRUE(bal.has_value()) << bal.error().to_string();
  EXPECT_TRUE(root->overflow_cells.empty());

  for (auto& k : gone) {
    keys.erase(k);
    model.erase(k.second);
    delete_row(db, table, k.second);
    if (HasFatalFailure()) return;
  }
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> expected;
  for (auto& [s, id] : keys) expected.emplace_back(0, std::move(index_record(s, id)).into_payload());
  expect_same_entries(scan(db, index, false), expected);
  check_with_sqlite(dir.path(), flushed_image(db), "t", model);
}

TEST(Balance, ShortCellsTakeFourBytes) {
  // Records without columns make 3-byte table cells; every page they fill must still add up.
  peer::TempDir dir;
  auto image = make_image(dir.path(), 512, "CREATE TABLE t(a)");
  MemoryDb db(image, 4096);
  ASSERT_NE(db.pager, nullptr);
  BTreeCursor c(db.pager, root_of(dir.path(), image, "t"));
  const ImmutableRecord empty = *ImmutableRecord::from_values(std::span<const Value>());
  ASSERT_EQ(empty.get_payload().size(), 1u);
  std::mt19937_64 rng(3);
  std::set<int64_t> ids;
  while (ids.size() < 3000) {
    const int64_t id = int64_t(rng() % 64);  // one-byte rowid varints: 3-byte cells
    const int64_t wide = int64_t(rng() % 16384);
    const int64_t pick = ids.size() < 60 ? id : wide;
    if (!ids.insert(pick).second) continue;
    insert_row(db, c, pick, empty);
    if (HasFatalFailure()) return;
  }
  auto rows = scan(db, c);
  ASSERT_EQ(rows.size(), ids.size());
  EXPECT_TRUE(std::equal(ids.begin(), ids.end(), rows.begin(), [](int64_t a, const auto& r) { return a == r.first; }));
  // libsqlite3 takes a record without columns for damage, so the pages are checked here: on every
  // leaf, cells (at least 4 bytes each), free blocks, fragments and the gap account for every byte.
  const auto out = flushed_image(db);
  if (getenv("BALANCE_KEEP")) peer::write_file("/tmp/balance_short.db", out);
  const size_t page_size = 512;
  size_t leaves = 0;
  for (size_t pg = 2; pg * page_size <= out.size(); ++pg) {
    const uint8_t* b = out.data() + (pg - 1) * page_size;
    if (b[0] != 13) continue;
    ++leaves;
    const size_t n = size_t(b[3]) << 8 | b[4];
    const size_t content = size_t(b[5]) << 8 | b[6];
    std::vector<std::pair<size_t, size_t>> used;
    for (size_t i = 0; i < n; ++i) {
      const size_t at = size_t(b[8 + 2 * i]) << 8 | b[9 + 2 * i];
      size_t len = 2;  // payload size 1, the rowid varint, the one payload byte
      while (b[at + len - 1] & 0x80) ++len;
      len += 1;
      used.emplace_back(at, at + std::max<size_t>(len, 4));
    }
    for (size_t f = size_t(b[1]) << 8 | b[2]; f != 0; f = size_t(b[f]) << 8 | b[f + 1])
      used.emplace_back(f, f + (size_t(b[f + 2]) << 8 | b[f + 3]));
    std::sort(used.begin(), used.end());
    size_t at = content, gaps = 0;
    for (auto [from, to] : used) {
      ASSERT_GE(from, at) << "page " << pg << " has overlapping cells";
      gaps += from - at;
      at = to;
    }
    EXPECT_EQ(at, page_size) << "page " << pg;
    EXPECT_EQ(gaps, b[7]) << "page " << pg;
    EXPECT_GE(content, 8 + 2 * n) << "page " << pg;
  }
  EXPECT_GT(leaves, 20u);
  const std::string path = dir.path() + "/short.db";
  peer::write_file(path, out);
  peer::Db lite(path);
  auto rowids = lite.rows("SELECT rowid FROM t ORDER BY rowid");
  ASSERT_EQ(rowids.size(), ids.size());
  EXPECT_TRUE(std::equal(ids.begin(), ids.end(), rowids.begin(), [](int64_t a, const auto& r) { return a == r[0].i; }));
}

TEST(Balance, SchemaTableGrowsAndShrinksOnPageOne) {
  peer::TempDir dir;
  auto image = make_image(dir.path(), 1024, "CREATE TABLE t(a)");
  MemoryDb db(image, 4096);
  ASSERT_NE(db.pager, nullptr);
  BTreeCursor c(db.pager, 1);
  std::mt19937_64 rng(11);
  std::vector<int64_t> ids;
  auto view_row = [&](int64_t id) {
    const std::string name = "v" + std::to_string(id);
    const std::string sql = "CREATE VIEW " + name + " AS SELECT '" + std::string(40 + rng() % 300, 'x') + "'";
    Value v[5] = {Value::from_text("view"), Value::from_text(name), Value::from_text(name), Value::integer(0),
                  Value::from_text(sql)};
    return *ImmutableRecord::from_values(std::span<const Value>(v, 5));
  };
  for (int64_t id = 2; id < 400; ++id) {
    insert_row(db, c, id * 3, view_row(id));
    ids.push_back(id * 3);
    if (HasFatalFailure()) return;
  }
  auto grown = flushed_image(db);
  EXPECT_EQ(grown[100], 5);  // page 1 is now an interior table page
  {
    const std::string path = dir.path() + "/grown.db";
    peer::write_file(path, grown);
    peer::Db lite(path);
    EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(lite.scalar_text("SELECT count(*) FROM sqlite_schema WHERE type='view'"), "398");
  }
  // Deleting all views but one brings the schema back into page 1.
  std::shuffle(ids.begin(), ids.end(), rng);
  for (size_t i = 0; i + 1 < ids.size(); ++i) {
    delete_row(db, c, ids[i]);
    if (HasFatalFailure()) return;
  }
  auto shrunk = flushed_image(db);
  EXPECT_EQ(shrunk[100], 13);
  const std::string path = dir.path() + "/shrunk.db";
  peer::write_file(path, shrunk);
  peer::Db lite(path);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(lite.scalar_text("SELECT name FROM sqlite_schema WHERE type='view'"), "v" + std::to_string(ids.back() / 3));
  EXPECT_EQ(lite.scalar_text("SELECT count(*) FROM sqlite_schema"), "2");
}

// Rows with random rowids: a tree of three levels at 512-byte pages. Returns the flushed image.
std::vector<uint8_t> grown_table(const std::vector<uint8_t>& image, int64_t root, std::map<int64_t, std::string>& model,
                                 std::vector<int64_t>& ids) {
  MemoryDb db(image, 4096);
  EXPECT_NE(db.pager, nullptr);
  if (!db.pager) return {};
  BTreeCursor c(db.pager, root);
  std::mt19937_64 rng(99);
  for (int i = 0; i < 1500; ++i) {
    const int64_t id = int64_t(rng() % 100000);
    if (model.count(id)) continue;
    model[id] = text_of(rng, id, 10 + rng() % 100);  // no overflow chains: the driver drops bare cells
    ids.push_back(id);
    insert_row(db, c, id, text_record(model[id]));
    if (::testing::Test::HasFatalFailure()) return {};
  }
  auto moved = db.block([&] { return c.rewind(); });
  EXPECT_TRUE(moved.has_value());
  EXPECT_GE(c.stack().current(), 2);
  std::shuffle(ids.begin(), ids.end(), rng);
  return flushed_image(db);
}

// Deletes all rows but the last five of `ids`; with `held`, every read waits for the back end and
// the cache is small, so balancing meets pending reads of siblings and free-list pages.
std::vector<uint8_t> shrunk_table(const std::vector<uint8_t>& image, int64_t root, const std::vector<int64_t>& ids,
                                  bool held) {
  MemoryDb db(image, held ? 8 : 4096, held);
  EXPECT_NE(db.pager, nullptr);
  if (!db.pager) return {};
  BTreeCursor c(db.pager, root);
  for (size_t i = 0; i + 5 < ids.size(); ++i) {
    delete_row(db, c, ids[i]);
    if (::testing::Test::HasFatalFailure()) return {};
  }
  auto rows = scan(db, c);
  EXPECT_EQ(rows.size(), 5u);
  // The deletes had to wait for reads all along the way.
  if (held) {
    EXPECT_GT(std::static_pointer_cast<FaultIO>(db.io)->count(FaultIO::Op::Read), 100u);
  }
  return flushed_image(db);
}

// Inserts rows with random negative rowids, taking pages back from the free list; with `held`, as
// above. Returns the flushed image and fills `model`.
std::vector<uint8_t> regrown_table(const std::vector<uint8_t>& image, int64_t root, bool held,
                                   std::map<int64_t, std::string>& model) {
  MemoryDb db(image, held ? 8 : 4096, held);
  EXPECT_NE(db.pager, nullptr);
  if (!db.pager) return {};
  BTreeCursor c(db.pager, root);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 700; ++i) {
    const int64_t id = -1 - int64_t(rng() % 100000);
    if (model.count(id)) continue;
    model[id] = text_of(rng, id, 10 + rng() % 100);
    insert_row(db, c, id, text_record(model[id]));
    if (::testing::Test::HasFatalFailure()) return {};
  }
  return flushed_image(db);
}

TEST(Balance, DeletesShrinkTheTreeAndFreePagesAlsoWithHeldReads) {
  peer::TempDir dir;
  auto image = make_image(dir.path(), 512, "CREATE TABLE t(a)");
  const int64_t root = root_of(dir.path(), image, "t");
  std::map<int64_t, std::string> model;
  std::vector<int64_t> ids;
  auto grown = grown_table(image, root, model, ids);
  if (HasFatalFailure()) return;
  auto a = shrunk_table(grown, root, ids, false);
  if (HasFatalFailure()) return;
  auto b = shrunk_table(grown, root, ids, true);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(a == b) << "held reads changed the file";
  for (size_t i = 0; i + 5 < ids.size(); ++i) model.erase(ids[i]);
  check_with_sqlite(dir.path(), a, "t", model);
  const std::string path = dir.path() + "/freed.db";
  peer::write_file(path, a);
  peer::Db lite(path);
  const int64_t page_count = std::stoll(lite.scalar_text("PRAGMA page_count"));
  const int64_t free_count = std::stoll(lite.scalar_text("PRAGMA freelist_count"));
  // Five small rows fit in the root again: every other page but the schema's is free.
  EXPECT_EQ(a[(size_t(root) - 1) * 512], 13);
  EXPECT_EQ(free_count, page_count - 2);

  // Growing again takes pages from the free list in whatever order it holds them; while the root
  // has at most three children, every split balanced all of them, so their numbers ascend.
  MemoryDb db(a, 4096);
  BTreeCursor c(db.pager, root);
  std::mt19937_64 rng(1);
  size_t checked = 0;
  for (int64_t id = -1;; --id) {
    insert_row(db, c, id, text_record(text_of(rng, id, 40)));
    if (HasFatalFailure()) return;
    auto read = db.block([&] { return db.pager->read_page(root); });
    ASSERT_TRUE(read.has_value());
    PageRef top = read->first;
    const auto& rp = top->get();
    if (rp.is_leaf()) continue;
    std::vector<uint32_t> children;
    for (size_t i = 0; i < rp.cell_count(); ++i) children.push_back(rp.read_u32_no_offset(*rp.cell_get_raw_start_offset(i)));
    children.push_back(**rp.rightmost_pointer());
    if (children.size() > 3) break;
    EXPECT_TRUE(std::is_sorted(children.begin(), children.end())) << "after rowid " << id;
    ++checked;
  }
  EXPECT_GT(checked, 5u);

  // Splits that wait for reads of free-list pages give the same file.
  std::map<int64_t, std::string> again = model, again_held = model;
  auto c1 = regrown_table(a, root, false, again);
  if (HasFatalFailure()) return;
  auto c2 = regrown_table(a, root, true, again_held);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(c1 == c2) << "held reads changed the file";
  check_with_sqlite(dir.path(), c1, "t", again);
}

TEST(Balance, AutoVacuumPointerMapsFollowMovedPages) {
  peer::TempDir dir;
  auto image = make_image(dir.path(), 1024, "CREATE TABLE t(a); CREATE TABLE u(a)", true);
  ASSERT_NE(image[55], 0);  // the file keeps pointer maps (largest root page set)
  MemoryDb db(image, 4096);
  ASSERT_NE(db.pager, nullptr);
  db.pager->set_auto_vacuum_mode(pager::AutoVacuumMode::Full);
  BTreeCursor c(db.pager, root_of(dir.path(), image, "t"));
  std::mt19937_64 rng(5);
  std::map<int64_t, std::string> model;
  for (int i = 0; i < 800; ++i) {
    const int64_t id = int64_t(rng() % 100000);
    if (model.count(id)) continue;
    model[id] = text_of(rng, id, i % 13 == 0 ? 2500 : 20 + rng() % 150);
    insert_row(db, c, id, text_record(model[id]));
    if (HasFatalFailure()) return;
  }
  check_with_sqlite(dir.path(), flushed_image(db), "t", model);
  // Merging pages moves children and frees pages; rows with overflow chains stay (the driver
  // drops bare cells).
  for (auto it = model.begin(); it != model.end();) {
    if (it->second.size() > 500 || it->first % 5 == 0) {
      ++it;
      continue;
    }
    delete_row(db, c, it->first);
    if (HasFatalFailure()) return;
    it = model.erase(it);
  }
  check_with_sqlite(dir.path(), flushed_image(db), "t", model);
}

// A table of 512-byte pages grown into a two-level tree by appending rows 1..n: the flushed image.
std::vector<uint8_t> grown_by_appends(const std::vector<uint8_t>& image, int64_t root, int64_t n,
                                      const std::function<ImmutableRecord(int64_t)>& record) {
  MemoryDb db(image, 4096);
  BTreeCursor c(db.pager, root);
  for (int64_t id = 1; id <= n; ++id) {
    insert_row(db, c, id, record(id));
    if (::testing::Test::HasFatalFailure()) return {};
  }
  return flushed_image(db);
}

// Balancing the leaf holding `rowid` of the damaged image `bad` (an overflow cell makes it need a
// redistribution over its siblings) fails with Corrupt naming `message`. The leaf itself must not
// be `not_page`.
void expect_redistribution_corrupt(const std::vector<uint8_t>& bad, int64_t root, int64_t rowid, const std::string& message,
                                   uint64_t not_page = 0) {
  MemoryDb db(bad, 4096);
  BTreeCursor c(db.pager, root);
  auto found = db.block([&] { return c.seek(SeekKey::TableRowId(rowid), SeekOp::GE(true)); });
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(*found, SeekResult::Found);
  const PageRef page = c.stack().top();
  ASSERT_NE(page->get_id(), not_page);
  ASSERT_TRUE(db.pager->add_dirty(page).has_value());
  page->overflow_cells.push_back(pager::OverflowCell{size_t(c.stack().current_cell_index()), {1, 10, 1}});
  auto bal = db.block([&] { return c.balance(std::nullopt); });
  ASSERT_FALSE(bal.has_value());
  EXPECT_EQ(bal.error().kind(), NerthError::Kind::Corrupt);
  EXPECT_NE(bal.error().to_string().find(message), std::string::npos) << bal.error().to_string();
}

TEST(Balance, DamagedSiblingPointersAreCorrupt) {
  peer::TempDir dir;
  auto image = make_image(dir.path(), 512, "CREATE TABLE t(a)");
  const int64_t root = root_of(dir.path(), image, "t");
  // A two-level tree with several leaves, made by appends.
  const std::vector<uint8_t> grown =
      grown_by_appends(image, root, 60, [](int64_t id) { return text_record(std::string(60, 'a' + char(id % 26))); });
  if (HasFatalFailure()) return;
  const size_t root_at = (size_t(root) - 1) * 512;
  ASSERT_EQ(grown[root_at], 5);
  ASSERT_GE(grown[root_at + 3] << 8 | grown[root_at + 4], 3);
  auto be32_at = [](const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
  };
  const size_t cell0 = root_at + size_t(grown[root_at + 12] << 8 | grown[root_at + 13]);
  const size_t cell1 = root_at + size_t(grown[root_at + 14] << 8 | grown[root_at + 15]);
  const uint32_t first_leaf = be32_at(grown, cell0);
  const size_t first_leaf_at = (first_leaf - 1) * 512;
  struct Case {
    const char* what;
    std::optional<uint32_t> child;  // written as the left child of the root's first cell
    std::optional<std::pair<size_t, uint8_t>> first_leaf_byte;  // (offset, value) written into the first leaf
    std::string message;
  } cases[] = {
      {"past the end", 100000, {}, "child page 100000 is outside the database of"},
      {"page one", 1, {}, "names page 1 as its child"},
      {"the parent itself", uint32_t(root), {}, fmt::format("names page {} as its child", root)},
      {"the same child twice", be32_at(grown, cell1), {}, "twice"},
      {"another page type", {}, std::pair<size_t, uint8_t>{0, 5}, "are of different types"},
      {"an index page", {}, std::pair<size_t, uint8_t>{0, 10}, "is of another tree kind than its parent"},
      {"too many cells", {}, std::pair<size_t, uint8_t>{3, 0x7F}, "cells, more than it can hold"},
      {"a cell pointer past the page", {}, std::pair<size_t, uint8_t>{8, 0xFF}, "out of bounds for buffer size 512"},
  };
  for (const auto& [what, child, first_leaf_byte, message] : cases) {
    SCOPED_TRACE(what);
    auto bad = grown;
    if (child) {
      for (int i = 0; i < 4; ++i) bad[cell0 + size_t(i)] = uint8_t(*child >> (24 - 8 * i));
    }
    if (first_leaf_byte) bad[first_leaf_at + first_leaf_byte->first] = first_leaf_byte->second;
    // Row 10 sits in the second leaf, so its siblings include the child behind the damaged pointer.
    expect_redistribution_corrupt(bad, root, 10, message);
  }
}

// Cell pointers are gathered several at a time; a bad one anywhere in a sibling with many cells
// is still reported, not followed.
TEST(Balance, BadCellPointerAnywhereInALongSiblingIsCorrupt) {
  peer::TempDir dir;
  auto image = make_image(dir.path(), 512, "CREATE TABLE t(a)");
  const int64_t root = root_of(dir.path(), image, "t");
  const std::vector<uint8_t> grown =
      grown_by_appends(image, root, 200, [](int64_t id) { return text_record("r" + std::to_string(id)); });
  if (HasFatalFailure()) return;
  const size_t root_at = (size_t(root) - 1) * 512;
  ASSERT_EQ(grown[root_at], 5);
  ASSERT_GE(grown[root_at + 3] << 8 | grown[root_at + 4], 3);
  const size_t cell0 = root_at + size_t(grown[root_at + 12] << 8 | grown[root_at + 13]);
  const uint32_t first_leaf = uint32_t(grown[cell0]) << 24 | uint32_t(grown[cell0 + 1]) << 16 |
                              uint32_t(grown[cell0 + 2]) << 8 | grown[cell0 + 3];
  auto last_of_first = read_varint(std::span<const uint8_t>(grown).subspan(cell0 + 4));
  ASSERT_TRUE(last_of_first.has_value());
  const size_t first_leaf_at = (first_leaf - 1) * 512;
  const size_t cells = size_t(grown[first_leaf_at + 3] << 8 | grown[first_leaf_at + 4]);
  ASSERT_GE(cells, 20u);
  struct Case {
    size_t index;      // of the first leaf's cell pointer made bad
    uint16_t pointer;  // written there
    const char* message;
  } cases[] = {
      {0, 0x0300, "out of bounds for buffer size 512"},
      {3, 0x0300, "out of bounds for buffer size 512"},
      {7, 0xFFFF, "out of bounds for buffer size 512"},
      {8, 0x0280, "out of bounds for buffer size 512"},
      {13, 0x1000, "out of bounds for buffer size 512"},
      {cells - 1, 0x0300, "out of bounds for buffer size 512"},
  };
  for (const auto& [index, pointer, message] : cases) {
    SCOPED_TRACE(index);
    auto bad = grown;
    bad[first_leaf_at + 8 + 2 * index] = uint8_t(pointer >> 8);
    bad[first_leaf_at + 9 + 2 * index] = uint8_t(pointer);
    // A row of the second leaf, whose siblings include the first.
    expect_redistribution_corrupt(bad, root, int64_t(last_of_first->first) + 2, message, first_leaf);
  }
}

// An index leaf cell whose length runs past the usable space (into the bytes reserved at the
// page's end) is damage, wherever the cell lies on its page when the page is laid out afresh.
TEST(Balance, IndexCellRunningIntoTheReservedBytesIsCorrupt) {
  peer::TempDir dir;
  auto image = make_image(dir.path(), 512, "CREATE TABLE t(a TEXT); CREATE INDEX ti ON t(a)", false, 8);
  const int64_t root = root_of(dir.path(), image, "ti");
  auto key_of = [](int64_t id) { return index_record(fmt::format("k{:05}-{}", id, std::string(size_t(id % 9), 'q')), id); };
  std::vector<uint8_t> grown;
  {
    MemoryDb db(image, 4096);
    BTreeCursor index(db.pager, root, text_index_info());
    std::mt19937_64 rng(5);
    std::vector<int64_t> order(300);
    std::iota(order.begin(), order.end(), 1);
    std::shuffle(order.begin(), order.end(), rng);
    for (int64_t id : order) {
      insert_key(db, index, key_of(id));
      if (HasFatalFailure()) return;
    }
    // Entries dropped from the first leaf (it holds the smallest keys) leave free blocks there,
    // so that the cells it takes in a balance do not fit its gap and it is laid out afresh.
    for (int64_t id = 4; id <= 20; id += 4) {
      bool dropped = false;
      drop_leaf_index_entry(db, index, key_of(id), &dropped);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(dropped);
    }
    grown = flushed_image(db);
  }
  const size_t root_at = (size_t(root) - 1) * 512;
  ASSERT_EQ(grown[root_at], 2);
  const size_t cell0 = root_at + size_t(grown[root_at + 12] << 8 | grown[root_at + 13]);
  const uint32_t leaf = uint32_t(grown[cell0]) << 24 | uint32_t(grown[cell0 + 1]) << 16 |
                        uint32_t(grown[cell0 + 2]) << 8 | grown[cell0 + 3];
  const size_t leaf_at = (leaf - 1) * 512;
  ASSERT_EQ(grown[leaf_at], 10);
  const size_t cells = size_t(grown[leaf_at + 3] << 8 | grown[leaf_at + 4]);
  // The leaf's cells lying highest on it: those a longer length byte (100 at most, all of it on
  // the page) makes run past byte 504.
  std::vector<size_t> highest;
  for (size_t i = 0; i < cells; ++i) {
    const size_t pos = size_t(grown[leaf_at + 8 + 2 * i] << 8 | grown[leaf_at + 9 + 2 * i]);
    if (pos + 100 >= 507 && pos + grown[leaf_at + pos] + 1 < 507) highest.push_back(i);
  }
  ASSERT_FALSE(highest.empty());
  for (size_t i : highest) {
    SCOPED_TRACE(i);
    auto bad = grown;
    const size_t pos = size_t(bad[leaf_at + 8 + 2 * i] << 8 | bad[leaf_at + 9 + 2 * i]);
    // Ends within the reserved bytes, and the payload still fits what a page keeps locally.
    bad[leaf_at + pos] = uint8_t(504 + 3 - pos);
    MemoryDb db(bad, 4096);
    BTreeCursor index(db.pager, root, text_index_info());
    // The leaf's first entry: a cell waiting there makes its page take its siblings along.
    auto found = db.block([&] { return index.seek(SeekKey::IndexKey(index_record("k", 0)), SeekOp::GE(false)); });
    ASSERT_TRUE(found.has_value());
    const PageRef page = index.stack().top();
    ASSERT_EQ(page->get_id(), leaf);
    ASSERT_TRUE(db.pager->add_dirty(page).has_value());
    std::vector<uint8_t> cell = std::move(index_record(std::string(90, 'a'), 0)).into_payload();
    cell.insert(cell.begin(), uint8_t(cell.size()));
    page->overflow_cells.push_back(pager::OverflowCell{0, cell});
    auto bal = db.block([&] { return index.balance(std::nullopt); });
    ASSERT_FALSE(bal.has_value());
    EXPECT_EQ(bal.error().kind(), NerthError::Kind::Corrupt);
    EXPECT_NE(bal.error().to_string().find("out of bounds"), std::string::npos) << bal.error().to_string();
  }
}

// The same for a table leaf cell of a one-byte payload length, whether the balance measures it as
// it lays the cell's page out afresh or as it moves the cell to another page.
TEST(Balance, TableCellRunningIntoTheReservedBytesIsCorrupt) {
  peer::TempDir dir;
  auto image = make_image(dir.path(), 512, "CREATE TABLE t(a)", false, 8);
  const int64_t root = root_of(dir.path(), image, "t");
  const std::vector<uint8_t> grown =
      grown_by_appends(image, root, 60, [](int64_t id) { return text_record(std::string(size_t(20 + id % 7), 'a')); });
  if (HasFatalFailure()) return;
  const size_t root_at = (size_t(root) - 1) * 512;
  ASSERT_EQ(grown[root_at], 5);
  ASSERT_GE(grown[root_at + 3] << 8 | grown[root_at + 4], 3);
  // The root's cell `j`: its left child, and its key (the child's last rowid, of one byte here).
  auto root_cell = [&](size_t j) {
    const size_t at = root_at + size_t(grown[root_at + 12 + 2 * j] << 8 | grown[root_at + 13 + 2 * j]);
    const uint32_t child = uint32_t(grown[at]) << 24 | uint32_t(grown[at + 1]) << 16 | uint32_t(grown[at + 2]) << 8 |
                           grown[at + 3];
    return std::pair<uint32_t, int64_t>{child, grown[at + 4]};
  };
  struct Case {
    const char* what;
    size_t damaged;   // the root's child whose cells are damaged
    size_t balanced;  // the root's child balanced
  } cases[] = {
      // A long row waits before the leaf's first: the leaf cannot take it in its gap, so it is
      // laid out afresh with the cells it keeps (its first ones, lying highest).
      {"laid out afresh", 0, 0},
      // The middle leaf, all but two of its rows gone, takes the first rows of the leaf after it.
      {"moved left", 2, 1},
  };
  for (const auto& [what, damaged, balanced] : cases) {
    SCOPED_TRACE(what);
    const size_t leaf_at = (root_cell(damaged).first - 1) * 512;
    ASSERT_EQ(grown[leaf_at], 13);
    const size_t cells = size_t(grown[leaf_at + 3] << 8 | grown[leaf_at + 4]);
    const int64_t first_rowid = balanced == 0 ? 1 : root_cell(balanced - 1).second + 1;
    // Each cell lying high enough that a longer one-byte length makes it end within the reserved
    // bytes (504..511); its rowid is one byte, so the cell is its length byte, the rowid and the
    // payload.
    size_t tried = 0;
    for (size_t i = 0; i < cells; ++i) {
      const size_t pos = size_t(grown[leaf_at + 8 + 2 * i] << 8 | grown[leaf_at + 9 + 2 * i]);
      ASSERT_LT(grown[leaf_at + pos + 1], 0x80);
      if (pos + 2 + 0x7F < 507) continue;
      SCOPED_TRACE(i);
      ++tried;
      auto bad = grown;
      bad[leaf_at + pos] = uint8_t(507 - pos - 2);
      MemoryDb db(bad, 4096);
      BTreeCursor c(db.pager, root);
      auto found = db.block([&] { return c.seek(SeekKey::TableRowId(first_rowid), SeekOp::GE(true)); });
      ASSERT_TRUE(found.has_value());
      ASSERT_EQ(*found, SeekResult::Found);
      const PageRef page = c.stack().top();
      ASSERT_EQ(page->get_id(), root_cell(balanced).first);
      ASSERT_EQ(c.stack().current_cell_index(), 0);
      ASSERT_TRUE(db.pager->add_dirty(page).has_value());
      if (balanced == damaged) {
        std::vector<uint8_t> cell = std::move(text_record(std::string(80, 'b'))).into_payload();
        cell.insert(cell.begin(), {uint8_t(cell.size()), 0});
        page->overflow_cells.push_back(pager::OverflowCell{0, cell});
      } else {
        while (page->get().cell_count() > 2) {
          ASSERT_TRUE(drop_cell(*page, 0, db.pager->usable_space()).has_value());
        }
      }
      auto bal = db.block([&] { return c.balance(std::nullopt); });
      ASSERT_FALSE(bal.has_value());
      EXPECT_EQ(bal.error().kind(), NerthError::Kind::Corrupt);
      EXPECT_NE(bal.error().to_string().find("out of bounds"), std::string::npos) << bal.error().to_string();
    }
    EXPECT_GE(tried, 3u);
  }
}

// A leaf holding more bytes than its free space accounts for: when it is laid out afresh its cells
// do not fit, and that is damage, reported before the page is written.
TEST(Balance, CellsOutgrowingTheirPageWhenLaidOutAfreshAreCorrupt) {
  peer::TempDir dir;
  auto image = make_image(dir.path(), 512, "CREATE TABLE t(a)");
  const int64_t root = root_of(dir.path(), image, "t");
  const std::vector<uint8_t> grown =
      grown_by_appends(image, root, 60, [](int64_t id) { return text_record(std::string(id % 2 ? 80 : 10, 'a')); });
  if (HasFatalFailure()) return;
  const size_t root_at = (size_t(root) - 1) * 512;
  ASSERT_EQ(grown[root_at], 5);
  const size_t cell0 = root_at + size_t(grown[root_at + 12] << 8 | grown[root_at + 13]);
  const uint32_t leaf = uint32_t(grown[cell0]) << 24 | uint32_t(grown[cell0 + 1]) << 16 |
                        uint32_t(grown[cell0 + 2]) << 8 | grown[cell0 + 3];
  const size_t leaf_at = (leaf - 1) * 512;
  const size_t cells = size_t(grown[leaf_at + 3] << 8 | grown[leaf_at + 4]);
  ASSERT_GE(cells, 6u);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      // Cell 0 holds row 1, one of the long ones; copies of it lie nowhere near each other.
      {"every pointer naming the first cell",
       [&](std::vector<uint8_t>& b) {
         for (size_t i = 1; i < cells; ++i) {
           b[leaf_at + 8 + 2 * i] = b[leaf_at + 8];
           b[leaf_at + 9 + 2 * i] = b[leaf_at + 9];
         }
       }},
      // The cells lie back to back, as the appends laid them out, but the header counts 90 bytes
      // of fragments that are not there: the page looks roomier than it is, its gap as it is.
      {"fragments counted that are not there", [&](std::vector<uint8_t>& b) { b[leaf_at + 7] = 90; }},
  };
  for (const auto& [what, damage] : cases) {
    SCOPED_TRACE(what);
    std::vector<uint8_t> bad = grown;
    damage(bad);
    MemoryDb db(bad, 4096);
    BTreeCursor c(db.pager, root);
    auto found = db.block([&] { return c.seek(SeekKey::TableRowId(1), SeekOp::GE(true)); });
    ASSERT_TRUE(found.has_value());
    const PageRef page = c.stack().top();
    ASSERT_EQ(page->get_id(), leaf);
    ASSERT_TRUE(db.pager->add_dirty(page).has_value());
    const std::vector<uint8_t> before(page->get().bytes().begin(), page->get().bytes().end());
    std::vector<uint8_t> cell = std::move(text_record(std::string(80, 'b'))).into_payload();
    cell.insert(cell.begin(), {uint8_t(cell.size()), 0});
    page->overflow_cells.push_back(pager::OverflowCell{0, cell});
    auto bal = db.block([&] { return c.balance(std::nullopt); });
    ASSERT_FALSE(bal.has_value());
    EXPECT_EQ(bal.error().kind(), NerthError::Kind::Corrupt);
    EXPECT_NE(bal.error().to_string().find(fmt::format("page {}: ", leaf)), std::string::npos) << bal.error().to_string();
    EXPECT_NE(bal.error().to_string().find("cells do not fit while it is rebuilt"), std::string::npos)
        << bal.error().to_string();
    EXPECT_EQ(std::vector<uint8_t>(page->get().bytes().begin(), page->get().bytes().end()), before);
  }
}

TEST(Balance, CellsKeepTheirBytesWhicheverWayPagesFillAndDrain) {
  // Each case grows a table and an index on it in one order and then drains them in another, so
  // that cells move left, right and through the parents, pages being edited in place or laid out
  // afresh, some cells spilling to overflow pages. Every entry must read back as written, and
  // libsqlite3 must find the file sound, its index matching its table.
  enum class Grow { Ascending, Descending, Random };
  enum class Drain { FromLeft, FromRight, EveryOther, RandomHalf };
  struct Case {
    uint32_t page_size;
    int rows;
    Grow grow;
    Drain drain;
    size_t max_len;    // of an ordinary value
    size_t big_every;  // every n-th value spills beyond what a page keeps locally
  } cases[] = {
      {512, 700, Grow::Ascending, Drain::FromLeft, 60, 11},
      {512, 700, Grow::Descending, Drain::FromRight, 60, 13},
      {512, 800, Grow::Random, Drain::EveryOther, 90, 7},
      {512, 800, Grow::Random, Drain::RandomHalf, 120, 0},
      {65536, 900, Grow::Random, Drain::FromLeft, 3000, 40},
      {65536, 900, Grow::Descending, Drain::RandomHalf, 2500, 0},
      {65536, 900, Grow::Ascending, Drain::EveryOther, 2000, 30},
      // Short keys on pages that keep every one-byte payload length locally: the index leaves
      // laid out afresh mostly copy runs of such cells that lie back to back.
      {4096, 3000, Grow::Random, Drain::RandomHalf, 40, 0},
      {1024, 1500, Grow::Descending, Drain::EveryOther, 100, 0},
  };
  peer::TempDir dir;
  for (const auto& [page_size, rows, grow, drain, max_len, big_every] : cases) {
    SCOPED_TRACE(::testing::Message() << page_size << " bytes, grow " << int(grow) << ", drain " << int(drain));
    auto image = make_image(dir.path(), page_size, "CREATE TABLE t(a TEXT); CREATE INDEX ti ON t(a)");
    MemoryDb db(image, 4096);
    ASSERT_NE(db.pager, nullptr);
    BTreeCursor table(db.pager, root_of(dir.path(), image, "t"));
    BTreeCursor index(db.pager, root_of(dir.path(), image, "ti"), text_index_info());
    std::mt19937_64 rng(page_size * 31 + rows + int(grow) * 7 + int(drain));
    std::vector<int64_t> order;
    for (int64_t id = 1; id <= rows; ++id) order.push_back(grow == Grow::Descending ? rows + 1 - id : id);
    if (grow == Grow::Random) std::shuffle(order.begin(), order.end(), rng);
    std::map<int64_t, std::string> model;
    std::set<std::pair<std::string, int64_t>> keys;
    for (int64_t id : order) {
      const bool big = big_every != 0 && id % int64_t(big_every) == 0;
      const size_t len = big ? page_size + rng() % (2 * page_size) : 1 + rng() % max_len;
      model[id] = text_of(rng, id, len);
      keys.emplace(model[id], id);
      insert_row(db, table, id, text_record(model[id]));
      insert_key(db, index, index_record(model[id], id));
      if (HasFatalFailure()) return;
    }
    // Entries are dropped from their leaves directly, which leaves overflow chains alone: values
    // that spilled stay.
    std::vector<int64_t> doomed;
    for (auto& [id, s] : model) {
      if (s.size() > page_size / 8) continue;
      const bool go = drain == Drain::FromLeft    ? id <= rows * 3 / 4
                      : drain == Drain::FromRight ? id > rows / 4
                      : drain == Drain::EveryOther ? id % 2 == 0
                                                   : rng() % 2 == 0;
      if (go) doomed.push_back(id);
    }
    if (drain == Drain::FromRight) std::reverse(doomed.begin(), doomed.end());
    if (drain == Drain::RandomHalf) std::shuffle(doomed.begin(), doomed.end(), rng);
    for (int64_t id : doomed) {
      // An index entry that sits on an interior page stays, and so does its row.
      bool dropped = false;
      drop_leaf_index_entry(db, index, index_record(model[id], id), &dropped);
      if (HasFatalFailure()) return;
      if (!dropped) continue;
      delete_row(db, table, id);
      if (HasFatalFailure()) return;
      keys.erase({model[id], id});
      model.erase(id);
    }
    EXPECT_LT(model.size(), size_t(rows) * 4 / 5);
    expect_same_entries(scan(db, table), table_model_rows(model));
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> expected;
    for (auto& [s, id] : keys) expected.emplace_back(0, std::move(index_record(s, id)).into_payload());
    expect_same_entries(scan(db, index, false), expected);
    check_with_sqlite(dir.path(), flushed_image(db), "t", model);
  }
}

}  // namespace
}  // namespace vantu::core::storage::btree
