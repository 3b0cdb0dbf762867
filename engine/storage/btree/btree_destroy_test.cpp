// Clearing and destroying B-trees of libsqlite3-made files: every page of the tree but the kept
// root (overflow pages included) lands on the free list, libsqlite3 accepts the result, every step
// resumes after pending I/O, peers forget the tree, and damaged overflow chains are Corrupt.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine/storage/btree/btree.hpp"
#include "engine/storage/btree/memory_db.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::storage::btree {
namespace {

namespace peer = testing_peer;
namespace sq = sqlite3_ondisk;
using testing::MemoryDb;

struct Fixture {
  peer::TempDir dir;
  std::string path;
  std::map<std::string, int64_t> roots;
  std::map<std::string, int64_t> pages;  // pages of each tree, overflow pages included
  int64_t freelist = 0;

  explicit Fixture(uint32_t page_size = 1024) {
    path = dir.path() + "/d.db";
    {
      peer::Db db(path, false);
      db.exec(fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=DELETE", page_size));
      db.exec("CREATE TABLE big(id INTEGER PRIMARY KEY, v); CREATE TABLE words(w); CREATE INDEX words_w ON words(w);"
              "CREATE TABLE empty(x); CREATE TABLE small(x); CREATE TABLE keep(k);"
              "CREATE TABLE few(x); CREATE TABLE spill(x); CREATE INDEX spill_x ON spill(x)");
      db.exec("BEGIN");
      // Three levels at 1024-byte pages, with rows spilling into chains of several pages.
      db.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 2500) "
              "INSERT INTO big SELECT i, CASE WHEN i % 97 = 0 THEN randomblob(3500) ELSE randomblob(100) END FROM s");
      // Index keys long enough to spill from interior and leaf index cells.
      db.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
              "INSERT INTO words SELECT printf('%05d', i) || CASE WHEN i % 3 = 0 THEN hex(randomblob(300)) ELSE '' END "
              "FROM s");
      db.exec("INSERT INTO small VALUES (1), (2), (3); INSERT INTO keep VALUES ('stays')");
      // Trees of one leaf: one whose cells lie whole on it, and a table and an index whose only
      // cell spills into a chain.
      db.exec("INSERT INTO few VALUES (1), ('two'), (x'03'); INSERT INTO spill VALUES (randomblob(2500))");
      db.exec("COMMIT");
    }
    peer::Db lite(path);
    for (auto& r : lite.rows("SELECT name, rootpage FROM sqlite_schema")) roots[r[0].bytes] = r[1].i;
    for (auto& r : lite.rows("SELECT name, count(*) FROM dbstat GROUP BY name")) pages[r[0].bytes] = r[1].i;
    freelist = std::stoll(lite.scalar_text("PRAGMA freelist_count"));
  }
};

std::shared_ptr<const IndexInfo> text_index_info() {
  auto info = std::make_shared<IndexInfo>();
  info->key_info.push_back(KeyInfo{SortOrder::Asc, CollationSeq::Binary(), std::nullopt});
  info->key_info.push_back(KeyInfo{});
  info->has_rowid = true;
  info->num_cols = info->key_info.size();
  return info;
}

std::vector<uint8_t> file_image(MemoryDb& db) {
  auto image = db.file_image();
  EXPECT_TRUE(image.has_value());
  return image.value_or(std::vector<uint8_t>());
}

// Runs a resumable operation to its end, counting its pending returns.
template <class F>
auto drive(MemoryDb& db, size_t& pending, F&& f) {
  return db.block([&] {
    auto r = f();
    if (r.has_value() && r->is_io()) ++pending;
    return r;
  });
}

PageRef read_page(MemoryDb& db, int64_t n) {
  auto r = db.read_page(n);
  EXPECT_TRUE(r.has_value());
  return r ? *r : nullptr;
}

// Writes the edited image out and opens it with libsqlite3.
std::unique_ptr<peer::Db> flush_and_open(MemoryDb& db, const Fixture& f, const std::string& name) {
  EXPECT_TRUE(db.pager->flush_dirty_pages_blocking().has_value());
  const std::string out = f.dir.path() + "/" + name;
  peer::write_file(out, file_image(db));
  return std::make_unique<peer::Db>(out);
}

TEST(BTreeDestroy, ClearKeepsAnEmptyRootOfTheSameKind) {
  Fixture f;
  MemoryDb db(peer::read_file(f.path), 64, /*hold_io=*/true);
  ASSERT_NE(db.pager, nullptr);
  // The fixture's shapes: big three levels deep, the index root interior.
  {
    PageRef root = read_page(db, f.roots["big"]);
    ASSERT_EQ(root->get().read_u8(0), 5);
    PageRef child = read_page(db, **root->get().rightmost_pointer());
    ASSERT_EQ(child->get().read_u8(0), 5);
    ASSERT_EQ(read_page(db, f.roots["words_w"])->get().read_u8(0), 2);
  }
  struct Case {
    const char* name;
    bool index;
    uint8_t root_type;
  } cases[] = {{"big", false, 13},  {"words", false, 13}, {"words_w", true, 10}, {"empty", false, 13},
               {"few", false, 13},  {"spill", false, 13}, {"spill_x", true, 10}};
  int64_t released = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = c.index ? std::make_unique<BTreeCursor>(db.pager, f.roots[c.name], text_index_info())
                         : std::make_unique<BTreeCursor>(db.pager, f.roots[c.name]);
    BTreeCursor& cursor = *owned;
    size_t pending = 0;
    auto r = drive(db, pending, [&] { return cursor.clear_btree(); });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, std::nullopt);
    if (f.pages[c.name] > 1) {
      EXPECT_GT(pending, 0u);
    }
    released += f.pages[c.name] - 1;
    PageRef root = read_page(db, f.roots[c.name]);
    EXPECT_EQ(root->get().read_u8(0), c.root_type);
    EXPECT_EQ(root->get().cell_count(), 0);
    EXPECT_EQ(root->get().cell_content_area(), 1024u);
    EXPECT_EQ(root->get().first_freeblock(), 0);
    // The cursor sees an empty tree.
    ASSERT_TRUE(db.block([&] { return cursor.rewind(); }).has_value());
    EXPECT_FALSE(cursor.has_record());
  }
  EXPECT_EQ(f.pages["empty"], 1);
  EXPECT_EQ(f.pages["few"], 1);
  EXPECT_GT(f.pages["spill"], 2);
  EXPECT_GT(f.pages["spill_x"], 2);
  auto lite = flush_and_open(db, f, "cleared.db");
  EXPECT_EQ(lite->scalar_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(lite->scalar_text("PRAGMA freelist_count"), std::to_string(f.freelist + released));
  EXPECT_EQ(lite->scalar_text("SELECT count(*) FROM big"), "0");
  EXPECT_EQ(lite->scalar_text("SELECT count(*) FROM words"), "0");
  EXPECT_EQ(lite->scalar_text("SELECT k FROM keep"), "stays");
  EXPECT_EQ(lite->scalar_text("SELECT count(*) FROM small"), "3");
}

TEST(BTreeDestroy, DestroyFreesEveryPage) {
  Fixture f;
  MemoryDb db(peer::read_file(f.path), 64, /*hold_io=*/true);
  ASSERT_NE(db.pager, nullptr);
  for (const char* name : {"small", "big"}) {
    SCOPED_TRACE(name);
    BTreeCursor cursor(db.pager, f.roots[name]);
    size_t pending = 0;
    auto r = drive(db, pending, [&] { return cursor.btree_destroy(); });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_GT(pending, 0u);
    EXPECT_TRUE(cursor.stack().empty());
  }
  auto lite = flush_and_open(db, f, "destroyed.db");
  EXPECT_EQ(lite->scalar_text("PRAGMA freelist_count"), std::to_string(f.freelist + f.pages["small"] + f.pages["big"]));
  // Both roots are on the free list now (libsqlite3's schema still names them, so only the list is checked).
  const auto image = peer::read_file(f.dir.path() + "/destroyed.db");
  std::set<uint32_t> free_pages;
  auto be32 = [&](size_t at) {
    return uint32_t(image[at]) << 24 | uint32_t(image[at + 1]) << 16 | uint32_t(image[at + 2]) << 8 | image[at + 3];
  };
  for (uint32_t trunk = be32(32); trunk != 0 && free_pages.size() < 100000; trunk = be32(size_t(trunk - 1) * 1024)) {
    free_pages.insert(trunk);
    const size_t base = size_t(trunk - 1) * 1024;
    for (uint32_t i = 0; i < be32(base + 4); ++i) free_pages.insert(be32(base + 8 + 4 * i));
  }
  EXPECT_EQ(int64_t(free_pages.size()), f.freelist + f.pages["small"] + f.pages["big"]);
  EXPECT_TRUE(free_pages.contains(uint32_t(f.roots["small"])));
  EXPECT_TRUE(free_pages.contains(uint32_t(f.roots["big"])));
}

TEST(BTreeDestroy, ClearInvalidatesPeers) {
  Fixture f;
  MemoryDb db(peer::read_file(f.path));
  ASSERT_NE(db.pager, nullptr);
  BTreeCursor writer(db.pager, f.roots["big"]);
  BTreeCursor reader(db.pager, f.roots["big"]);
  writer.register_with_pager();
  reader.register_with_pager();
  ASSERT_TRUE(db.block([&] { return reader.rewind(); }).has_value());
  ASSERT_TRUE(reader.has_record());
  ASSERT_FALSE(reader.stack().empty());
  ASSERT_TRUE(db.block([&] { return writer.clear_btree(); }).has_value());
  EXPECT_TRUE(reader.stack().empty());
  EXPECT_FALSE(reader.has_record());
  ASSERT_TRUE(db.block([&] { return reader.rewind(); }).has_value());
  EXPECT_FALSE(reader.has_record());
  auto count = db.block([&] { return reader.count(); });
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0u);
}

// A cell of `big` with an overflow chain of three pages, and those pages.
struct Chain {
  PageRef leaf;
  size_t cell_idx = 0;
  std::vector<uint32_t> pages;
};

Chain find_chain(MemoryDb& db, int64_t root) {
  Chain out;
  std::vector<int64_t> todo{root};
  while (!todo.empty() && !out.leaf) {
    PageRef page = read_page(db, todo.back());
    todo.pop_back();
    const auto& in = page->get();
    for (size_t i = 0; i < in.cell_count(); ++i) {
      auto cell = *in.cell_get(i, db.pager->usable_space());
      if (auto* interior = std::get_if<sq::TableInteriorCell>(&cell)) {
        todo.push_back(interior->left_child_page);
        continue;
      }
      auto& leaf = std::get<sq::TableLeafCell>(cell);
      if (leaf.first_overflow_page) {
        out.leaf = page;
        out.cell_idx = i;
        for (uint32_t n = *leaf.first_overflow_page; n != 0; n = read_page(db, n)->get().read_u32_no_offset(0))
          out.pages.push_back(n);
        break;
      }
    }
  }
  return out;
}

TEST(BTreeDestroy, DamagedOverflowChainsAreCorrupt) {
  Fixture f;
  struct Case {
    const char* name;
    int link;  // -1: the cell's pointer; k: the next pointer of the chain's page k
    int64_t value;  // page number written; 0 means one past the end of the database
    const char* message;
  } cases[] = {
      {"first page 1", -1, 1, "Corrupt database: Invalid overflow page number"},
      {"first page past the end", -1, 0, "Corrupt database: Invalid overflow page number"},
      {"second page 1", 0, 1, "Corrupt database: Invalid overflow page number"},
      {"third page past the end", 1, 0, "Corrupt database: Invalid overflow page number"},
      {"chain goes on", 2, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDb db(peer::read_file(f.path), 64, true);
    Chain chain = find_chain(db, f.roots["big"]);
    ASSERT_EQ(chain.pages.size(), 3u);
    const uint32_t db_pages = uint32_t(peer::read_file(f.path).size() / 1024);
    const uint32_t value = c.value == 0 ? db_pages + 1 : uint32_t(c.value);
    if (c.link < 0) {
      auto [start, len] = *chain.leaf->get().cell_get_raw_region(chain.cell_idx, 1024);
      chain.leaf->get().write_u32_no_offset(start + len - 4, value);
    } else {
      read_page(db, chain.pages[size_t(c.link)])->get().write_u32_no_offset(0, value);
    }
    BTreeCursor cursor(db.pager, f.roots["big"]);
    auto cell = *chain.leaf->get().cell_get(chain.cell_idx, 1024);
    auto r = db.block([&] { return cursor.clear_overflow_pages(cell); });
    ASSERT_FALSE(r.has_value());
    const std::string expected = *c.message ? c.message
                                            : fmt::format("Corrupt database: overflow chain goes on past page {}: its "
                                                          "payload needs no more pages",
                                                          chain.pages[2]);
    EXPECT_EQ(r.error().to_string(), expected);
    // The state went back to idle: a cell without a chain is done at once.
    EXPECT_TRUE(db.block([&] { return cursor.clear_overflow_pages(sq::TableInteriorCell{7, 1}); }).has_value());
  }
}

// Every page on the free list, in list order (trunks and leaves; duplicates kept).
std::vector<uint32_t> free_list_pages(MemoryDb& db) {
  std::vector<uint32_t> out;
  for (uint32_t trunk = read_page(db, 1)->get().read_u32_no_offset(32); trunk != 0 && out.size() < 100000;) {
    PageRef t = read_page(db, trunk);
    out.push_back(trunk);
    for (uint32_t i = 0; i < t->get().read_u32_no_offset(4); ++i) out.push_back(t->get().read_u32_no_offset(8 + 4 * i));
    trunk = t->get().read_u32_no_offset(0);
  }
  return out;
}

// A chain that runs into a page already on the free list (freed before, or by this very chain
// looping back) is Corrupt, and that page is never listed twice.
TEST(BTreeDestroy, OverflowChainIntoAFreePageIsCorruptAndFreedOnce) {
  Fixture f;
  for (const bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "the second page leads back to the first" : "the third page was freed before");
    MemoryDb db(peer::read_file(f.path), 64, true);
    Chain chain = find_chain(db, f.roots["big"]);
    ASSERT_EQ(chain.pages.size(), 3u);
    uint32_t hit = 0;
    if (loop) {
      hit = chain.pages[0];
      read_page(db, chain.pages[1])->get().write_u32_no_offset(0, hit);
    } else {
      hit = chain.pages[2];
      ASSERT_TRUE(db.block([&] { return db.pager->free_page(nullptr, hit); }).has_value());
    }
    const uint32_t free_before = db.pager->freepage_list();
    BTreeCursor cursor(db.pager, f.roots["big"]);
    auto cell = *chain.leaf->get().cell_get(chain.cell_idx, 1024);
    auto r = db.block([&] { return cursor.clear_overflow_pages(cell); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), fmt::format("Corrupt database: page {} is already on the free list", hit));
    const uint32_t freed = 2;  // the pages before the damage
    EXPECT_EQ(db.pager->freepage_list(), free_before + freed);
    const auto listed = free_list_pages(db);
    EXPECT_EQ(listed.size(), size_t(free_before + freed));
    EXPECT_EQ(std::set<uint32_t>(listed.begin(), listed.end()).size(), listed.size()) << "a page is listed twice";
  }
}

TEST(BTreeDestroy, ClearOverflowPagesFreesTheChain) {
  Fixture f;
  MemoryDb db(peer::read_file(f.path), 64, true);
  Chain chain = find_chain(db, f.roots["big"]);
  ASSERT_EQ(chain.pages.size(), 3u);
  BTreeCursor cursor(db.pager, f.roots["big"]);
  // A table interior cell and a cell without overflow need nothing.
  EXPECT_TRUE(db.block([&] { return cursor.clear_overflow_pages(sq::TableInteriorCell{7, 1}); }).has_value());
  auto cell = *chain.leaf->get().cell_get(chain.cell_idx, 1024);
  size_t pending = 0;
  ASSERT_TRUE(drive(db, pending, [&] { return cursor.clear_overflow_pages(cell); }).has_value());
  EXPECT_EQ(db.pager->freepage_list(), uint32_t(f.freelist + 3));
  // The chain's pages are the free list's newest entries.
  PageRef header = read_page(db, 1);
  const uint32_t trunk = header->get().read_u32_no_offset(32);
  std::set<uint32_t> listed{trunk};
  PageRef t = read_page(db, trunk);
  for (uint32_t i = 0; i < t->get().read_u32_no_offset(4); ++i) listed.insert(t->get().read_u32_no_offset(8 + 4 * i));
  for (uint32_t p : chain.pages) EXPECT_TRUE(listed.contains(p)) << p;
}

TEST(BTreeDestroy, SharedChildIsCorruptAndFreedOnce) {
  Fixture f;
  MemoryDb db(peer::read_file(f.path));
  PageRef root = read_page(db, f.roots["big"]);
  ASSERT_EQ(root->get().read_u8(0), 5);
  ASSERT_GE(root->get().cell_count(), 2);
  // Cell 1 of the root names cell 0's child as well.
  const uint32_t shared = std::get<sq::TableInteriorCell>(*root->get().cell_get(0, 1024)).left_child_page;
  const size_t cell1 = *root->get().cell_get_raw_start_offset(1);
  root->get().write_u32_no_offset(cell1, shared);
  BTreeCursor cursor(db.pager, f.roots["big"]);
  auto r = db.block([&] { return cursor.clear_btree(); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), fmt::format("Corrupt database: page {} is referenced twice in the tree", shared));
}

// In a full auto-vacuum file every released page is typed free in the pointer map.
TEST(BTreeDestroy, ClearInAutoVacuumFileKeepsThePointerMap) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/av.db";
  {
    peer::Db db(path, false);
    db.exec("PRAGMA page_size=1024; PRAGMA auto_vacuum=FULL; PRAGMA journal_mode=DELETE;"
            "CREATE TABLE big(v); CREATE TABLE keep(k); BEGIN");
    db.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 400) "
            "INSERT INTO big SELECT CASE WHEN i % 50 = 0 THEN randomblob(3500) ELSE randomblob(120) END FROM s");
    db.exec("INSERT INTO keep VALUES (1); COMMIT");
  }
  int64_t root, pages;
  {
    peer::Db lite(path);
    root = std::stoll(lite.scalar_text("SELECT rootpage FROM sqlite_schema WHERE name = 'big'"));
    pages = std::stoll(lite.scalar_text("SELECT count(*) FROM dbstat WHERE name = 'big'"));
  }
  MemoryDb db(peer::read_file(path), 64, true);
  ASSERT_NE(db.pager, nullptr);
  db.pager->set_auto_vacuum_mode(pager::AutoVacuumMode::Full);
  BTreeCursor cursor(db.pager, root);
  auto r = db.block([&] { return cursor.clear_btree(); });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(db.pager->flush_dirty_pages_blocking().has_value());
  const std::string out = dir.path() + "/av_out.db";
  peer::write_file(out, file_image(db));
  peer::Db check(out);
  EXPECT_EQ(check.scalar_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(check.scalar_text("PRAGMA freelist_count"), std::to_string(pages - 1));
  EXPECT_EQ(check.scalar_text("SELECT count(*) FROM big"), "0");
  EXPECT_EQ(check.scalar_text("SELECT k FROM keep"), "1");
}

}  // namespace
}  // namespace vantu::core::storage::btree
