// Pointer maps and B-tree creation: the map geometry (usable size, lock-byte page), entry offsets
// and their error texts, btree_create in every auto-vacuum mode, FreePage entries for freed pages,
// every step resumed after pending I/O, the refresh of a B-tree page's references against the map
// libsqlite3 wrote, and files that libsqlite3's integrity check accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/btree/memory_db.hpp"
#include "engine/storage/btree/ptrmap_refs.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::storage::pager {
namespace {

uint32_t be32(std::span<const uint8_t> b, size_t pos) {
  return uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 | uint32_t(b[pos + 2]) << 8 | b[pos + 3];
}

// Runs a resumable call to the end, waiting for each pending completion; counts the waits.
template <class F>
auto drive(IO& io, F&& f, int* pending = nullptr) {
  return IOExt::block(io, [&] {
    auto r = f();
    if (r.has_value() && r->is_io() && pending) ++*pending;
    return r;
  });
}

// A new database (page 1 not yet written) in memory, behind a fault back end.
struct NewDb {
  std::shared_ptr<MemoryIO> mem = std::make_shared<MemoryIO>();
  std::shared_ptr<FaultIO> io = std::make_shared<FaultIO>(mem);
  std::shared_ptr<File> file = *io->open_file("new.db", OpenFlags::Create, false);
  std::shared_ptr<BufferPool> pool = BufferPool::begin_init(io, 1 << 20);
  std::shared_ptr<InitPage1> slot = std::make_shared<InitPage1>(Pager::default_page1(0));
  std::unique_ptr<Pager> pager = std::make_unique<Pager>(std::make_shared<DatabaseFile>(file), io, PageCache(), pool,
                                                         std::make_shared<InitLock>(), slot);

  // Full auto-vacuum, page 1 written.
  void start_full() {
    ASSERT_TRUE(pager->persist_auto_vacuum_mode(AutoVacuumMode::Full).has_value());
    ASSERT_TRUE(drive(*io, [&] { return pager->maybe_allocate_page1(); }).has_value());
  }
  std::span<const uint8_t> page(uint32_t n) { return pager->page_cache().read()->peek(n)->get().bytes(); }
  std::span<const uint8_t> header() { return page(1); }
  Result<uint32_t> create(uint8_t bits) { return drive(*io, [&] { return pager->btree_create({bits}); }); }
};

// A pager over an image copied into memory, behind a fault back end that can hold every read.
struct ImageDb {
  std::shared_ptr<MemoryIO> mem = std::make_shared<MemoryIO>();
  std::shared_ptr<FaultIO> io = std::make_shared<FaultIO>(mem);
  std::shared_ptr<BufferPool> pool;
  std::unique_ptr<Pager> pager;

  ImageDb(const std::vector<uint8_t>& image, uint32_t page_size) {
    auto f = *mem->open_file("db", OpenFlags::Create, false);
    EXPECT_TRUE(mem->wait_for_completion(*f->pwrite(0, make_buffer(Buffer(std::vector<uint8_t>(image))),
                                                       Completion::new_write(nullptr)))
                    .has_value());
    pool = BufferPool::begin_init(io, 1 << 20);
    EXPECT_TRUE(pool->finalize_with_page_size(page_size).has_value());
    pager = std::make_unique<Pager>(std::make_shared<DatabaseFile>(*io->open_file("db", OpenFlags::None, false)), io,
                                    PageCache(4000), pool, std::make_shared<InitLock>(), std::make_shared<InitPage1>());
    pager->set_page_size(page_size);
    pager->set_auto_vacuum_mode(AutoVacuumMode::Full);
  }
  Result<PageRef> read(uint32_t n) {
    auto [page, c] = TRY(drive(*io, [&] { return pager->read_page(n); }));
    if (c) TRY(io->wait_for_completion(*c));
    return page;
  }
};

// The whole content of an in-memory file.
std::vector<uint8_t> file_bytes(MemoryIO& mem, const std::string& name) {
  auto f = *mem.open_file(name, OpenFlags::None, false);
  auto buf = make_buffer(Buffer(std::vector<uint8_t>(size_t(*f->size()))));
  EXPECT_TRUE(mem.wait_for_completion(*f->pread(0, Completion::new_read(buf, nullptr))).has_value());
  auto s = buf->as_slice();
  return {s.begin(), s.end()};
}

std::vector<uint8_t> entry(PtrmapType type, uint32_t parent) {
  return {uint8_t(type), uint8_t(parent >> 24), uint8_t(parent >> 16), uint8_t(parent >> 8), uint8_t(parent)};
}
std::vector<uint8_t> entry_at(std::span<const uint8_t> map_page, size_t offset) {
  return {map_page.begin() + ptrdiff_t(offset), map_page.begin() + ptrdiff_t(offset + 5)};
}

TEST(Ptrmap, Geometry) {
  // Map pages of 4096-byte pages: 2, 822, 1642 (819 entries each).
  for (uint32_t m : {2u, 822u, 1642u}) EXPECT_TRUE(is_ptrmap_page(m, 4096, 4096)) << m;
  for (uint32_t p : {3u, 821u, 823u, 1641u, 1643u}) EXPECT_FALSE(is_ptrmap_page(p, 4096, 4096)) << p;
  struct Case {
    uint32_t page, usable, page_size, map;
    size_t offset;
  } cases[] = {
      {3, 4096, 4096, 2, 0},         {821, 4096, 4096, 2, 4090},    {823, 4096, 4096, 822, 0},
      {1641, 4096, 4096, 822, 4090}, {1643, 4096, 4096, 1642, 0},   {4, 4096, 4096, 2, 5},
      // 32 reserved bytes on 512-byte pages: 96 entries per map page, as libsqlite3 lays them out.
      {98, 480, 512, 2, 475},        {100, 480, 512, 99, 0},
      // 1024-byte pages: the lock-byte page 1048577 falls where a map page would be; the map sits
      // on the next page and starts with the page after it.
      {1048579, 1024, 1024, 1048578, 0}, {1048576, 1024, 1024, 1048372, 1015},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(ptrmap_page_for(c.page, c.usable, c.page_size), c.map);
    auto off = get_ptrmap_offset_in_page(c.page, c.map, c.usable);
    ASSERT_TRUE(off.has_value()) << off.error().to_string();
    EXPECT_EQ(*off, c.offset);
  }
  EXPECT_EQ(lock_byte_page(1024), 1048577u);
  EXPECT_EQ(lock_byte_page(65536), 16385u);
  EXPECT_FALSE(is_ptrmap_page(1048577, 1024, 1024));
  EXPECT_TRUE(is_ptrmap_page(1048578, 1024, 1024));
  EXPECT_TRUE(is_ptrmap_page(99, 480, 512));
  EXPECT_FALSE(is_ptrmap_page(99, 512, 512));
  EXPECT_TRUE(is_ptrmap_page(105, 512, 512));

  EXPECT_EQ(get_ptrmap_offset_in_page(822, 2, 4096).error().to_string(),
            "Internal error: Page 822 is not mapped by the data page range [3, 821] of ptrmap page 2");
  EXPECT_EQ(get_ptrmap_offset_in_page(2, 2, 4096).error().to_string(),
            "Internal error: Page 2 is not mapped by the data page range [3, 821] of ptrmap page 2");
  EXPECT_EQ(get_ptrmap_offset_in_page(822, 3, 4096).error().to_string(),
            "Internal error: Page 822 is a pointer map page and should not have an entry calculated this way.");
}

TEST(Ptrmap, PutRefusesHeaderAndMapPages) {
  NewDb d;
  d.start_full();
  ASSERT_TRUE(d.create(CreateBTreeFlags::kTable).has_value());
  for (uint32_t p : {0u, 1u, 2u, 822u, 1642u}) {
    auto r = drive(*d.io, [&] { return d.pager->ptrmap_put(p, PtrmapType::BTreeNode, 3); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              fmt::format("Internal error: Cannot set ptrmap entry for page {}: it's a header/ptrmap page or invalid.", p));
  }
  // A page beyond the end of the database is damage handed in from a page, not a place to write.
  auto beyond = drive(*d.io, [&] { return d.pager->ptrmap_put(9, PtrmapType::BTreeNode, 3); });
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().to_string(), "Corrupt database: Cannot set ptrmap entry for page 9 beyond the database size 3");
}

TEST(Ptrmap, CreateInFullMode) {
  NewDb d;
  d.start_full();
  EXPECT_EQ(be32(d.header(), 52), 1u);
  // Table bit first, index bit alone makes an index.
  struct Case {
    uint8_t bits;
    uint32_t root;
    uint8_t type;
  } cases[] = {{CreateBTreeFlags::kTable, 3, 13}, {CreateBTreeFlags::kIndex, 4, 10},
               {CreateBTreeFlags::kTable | CreateBTreeFlags::kIndex, 5, 13}};
  for (const auto& c : cases) {
    auto root = d.create(c.bits);
    ASSERT_TRUE(root.has_value()) << root.error().to_string();
    EXPECT_EQ(*root, c.root);
    EXPECT_EQ(be32(d.header(), 52), c.root);
    EXPECT_EQ(be32(d.header(), 28), c.root);
    auto page = d.page(c.root);
    std::vector<uint8_t> head(page.begin(), page.begin() + 8);
    EXPECT_EQ(head, (std::vector<uint8_t>{c.type, 0, 0, 0, 0, 0x10, 0, 0}));
    EXPECT_EQ(entry_at(d.page(2), 5 * (c.root - 3)), entry(PtrmapType::RootPage, 0));
  }
  // A freed page is a FreePage entry. The next root still goes after the largest one (a free
  // page below it stays free), and the header field follows.
  ASSERT_TRUE(drive(*d.io, [&] { return d.pager->free_page(nullptr, 4); }).has_value());
  EXPECT_EQ(entry_at(d.page(2), 5), entry(PtrmapType::FreePage, 0));
  auto next = d.create(CreateBTreeFlags::kIndex);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 6u);
  EXPECT_EQ(be32(d.header(), 52), 6u);
  EXPECT_EQ(be32(d.header(), 36), 1u);
  EXPECT_EQ(entry_at(d.page(2), 5), entry(PtrmapType::FreePage, 0));
  // A lone trunk where the next root goes is unlinked from the header.
  ASSERT_EQ((*drive(*d.io, [&] { return d.pager->allocate_page(); }))->get_id(), 4u);
  ASSERT_EQ((*drive(*d.io, [&] { return d.pager->allocate_page(); }))->get_id(), 7u);
  ASSERT_TRUE(drive(*d.io, [&] { return d.pager->free_page(nullptr, 7); }).has_value());
  EXPECT_EQ(be32(d.header(), 32), 7u);
  EXPECT_EQ(*d.create(CreateBTreeFlags::kTable), 7u);
  EXPECT_EQ(be32(d.header(), 32), 0u);
  EXPECT_EQ(be32(d.header(), 36), 0u);
  EXPECT_EQ(entry_at(d.page(2), 20), entry(PtrmapType::RootPage, 0));
}

// Free-list pages in list order: each trunk's leaves, then the trunk.
std::vector<uint32_t> walk_freelist(Pager& pager, IO& io) {
  std::vector<uint32_t> out;
  auto h = *drive(io, [&] { return pager.read_header_page(); });
  uint32_t trunk = be32(h->get().bytes(), 32);
  while (trunk != 0 && out.size() < 100000) {
    auto [page, c] = *drive(io, [&] { return pager.read_page(trunk); });
    if (c) {
      EXPECT_TRUE(io.wait_for_completion(*c).has_value());
    }
    auto b = page->get().bytes();
    for (uint32_t i = 0; i < be32(b, 4); ++i) out.push_back(be32(b, 8 + 4 * i));
    out.push_back(trunk);
    trunk = be32(b, 0);
  }
  return out;
}

// A root wanted where a free page sits takes that page off the free list, wherever it is on it: a
// trunk with leaves behind another trunk (its first leaf takes over), or a leaf.
TEST(Ptrmap, RootTakesItsPageOffTheFreeList) {
  NewDb d;
  ASSERT_TRUE(d.pager->set_initial_page_size(512).has_value());
  d.start_full();
  ASSERT_EQ(*d.create(CreateBTreeFlags::kTable), 3u);
  // 200 pages after the root (map page 105 stepped over). Page 4 is freed first and takes 126
  // leaves from the top down; the next freed page becomes the first trunk, and the lowest pages
  // its leaves.
  std::vector<uint32_t> pages;
  for (int i = 0; i < 200; ++i) pages.push_back(uint32_t((*drive(*d.io, [&] { return d.pager->allocate_page(); }))->get_id()));
  EXPECT_EQ(pages.back(), 204u);
  ASSERT_TRUE(drive(*d.io, [&] { return d.pager->free_page(nullptr, 4); }).has_value());
  for (size_t i = pages.size() - 1; i > 0; --i)
    ASSERT_TRUE(drive(*d.io, [&] { return d.pager->free_page(nullptr, pages[i]); }).has_value());
  std::sort(pages.begin(), pages.end());
  std::vector<uint32_t> expected_free(pages.begin(), pages.end());
  for (uint32_t root = 4; root <= 12; ++root) {
    SCOPED_TRACE(root);
    auto r = d.create(root % 2 ? CreateBTreeFlags::kTable : CreateBTreeFlags::kIndex);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, root);
    EXPECT_EQ(d.page(root)[0], root % 2 ? 13 : 10);
    EXPECT_EQ(entry_at(d.page(2), 5 * (root - 3)), entry(PtrmapType::RootPage, 0));
    std::erase(expected_free, root);
    auto free = walk_freelist(*d.pager, *d.io);
    EXPECT_EQ(be32(d.header(), 36), free.size());
    std::sort(free.begin(), free.end());
    ASSERT_EQ(free, expected_free);
  }
  EXPECT_EQ(be32(d.header(), 52), 12u);
  // The list still hands out every remaining page once, then grows.
  for (size_t i = 0; i < expected_free.size(); ++i) ASSERT_TRUE(drive(*d.io, [&] { return d.pager->allocate_page(); }).has_value());
  EXPECT_EQ((*drive(*d.io, [&] { return d.pager->allocate_page(); }))->get_id(), 205u);
}

TEST(Ptrmap, CreateWithoutAutoVacuumAndIncrementalRefused) {
  NewDb d;
  ASSERT_TRUE(drive(*d.io, [&] { return d.pager->maybe_allocate_page1(); }).has_value());
  auto root = d.create(CreateBTreeFlags::kTable);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, 2u);  // no map page
  EXPECT_EQ(be32(d.header(), 52), 0u);

  // Each mode's header fields, written into the unwritten page 1 without any dirty page.
  struct Case {
    AutoVacuumMode mode;
    uint32_t largest, incremental;
  } cases[] = {{AutoVacuumMode::Incremental, 1, 1}, {AutoVacuumMode::Full, 1, 0}, {AutoVacuumMode::None, 0, 0},
               {AutoVacuumMode::Incremental, 1, 1}};
  NewDb fresh;
  for (const auto& c : cases) {
    ASSERT_TRUE(fresh.pager->persist_auto_vacuum_mode(c.mode).has_value());
    auto h = fresh.slot->load()->get().bytes();
    EXPECT_EQ(be32(h, 52), c.largest);
    EXPECT_EQ(be32(h, 64), c.incremental);
    EXPECT_TRUE(fresh.pager->dirty_page_numbers().empty());
    EXPECT_EQ(fresh.pager->auto_vacuum_mode(), c.mode);
  }
  EXPECT_EQ(fresh.io->count(FaultIO::Op::Read), 0u);
  ASSERT_TRUE(drive(*fresh.io, [&] { return fresh.pager->maybe_allocate_page1(); }).has_value());
  auto refused = fresh.create(CreateBTreeFlags::kTable);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Internal error: Incremental auto-vacuum is not supported");

  // On a written database the fields change inside the write transaction: page 1 is dirty.
  ASSERT_TRUE(fresh.pager->persist_auto_vacuum_mode(AutoVacuumMode::Full).has_value());
  EXPECT_EQ(fresh.pager->dirty_page_numbers(), std::vector<uint32_t>{1});
  EXPECT_EQ(be32(fresh.header(), 64), 0u);
}

TEST(Ptrmap, LargestRootZeroInFullModeIsCorrupt) {
  NewDb d;
  ASSERT_TRUE(drive(*d.io, [&] { return d.pager->maybe_allocate_page1(); }).has_value());
  d.pager->set_auto_vacuum_mode(AutoVacuumMode::Full);  // the header still says none
  auto r = d.create(CreateBTreeFlags::kTable);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), NerthError::Kind::Corrupt);
}

// A full auto-vacuum database of 512-byte pages made by libsqlite3: `rows` rows of up to 1300
// bytes in a table and an index on them, so overflow chains and interior pages abound.
// `blob` is the expression each row's b holds; the default gives random bytes, so the index's layout
// differs from run to run.
std::vector<uint8_t> sqlite_full_db(const std::string& path, int reserve, int rows,
                                    std::string_view blob = "randomblob((v * 37) % 1300)") {
  std::filesystem::remove(path);
  {
    testing_peer::Db db(path, false);
    db.exec("PRAGMA page_size=512");
    if (reserve > 0 && sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve) != SQLITE_OK)
      ADD_FAILURE() << "reserve bytes";
    db.exec("PRAGMA auto_vacuum=FULL; PRAGMA journal_mode=DELETE");
    db.exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b BLOB); CREATE INDEX tb ON t(b);");
    db.exec(fmt::format("WITH RECURSIVE c(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM c WHERE v < {}) "
                        "INSERT INTO t SELECT v, {} FROM c",
                        rows, blob));
  }
  return testing_peer::read_file(path);
}

TEST(Ptrmap, EveryStepResumesAfterPendingIO) {
  testing_peer::TempDir dir;
  // The moves below rewrite the pointers of pages 5 to 7's children, so the pages freed by hand must not
  // be among them: the blobs are made from the row number, which fixes the layout.
  auto image = sqlite_full_db(dir.path() + "/p.db", 0, 300, "zeroblob((v * 37) % 1300) || v");
  const uint32_t size = be32(image, 28);
  ASSERT_GT(size, 320u);  // map pages 2, 105, 208, 311
  ImageDb blocking(image, 512), held(image, 512);
  held.io->set_pending(true);
  int pending = 0;
  // Each step reads pages that are not cached yet (page 1, the freed pages, the map pages of four
  // groups), so the held run returns pending at every read and resumes from its saved state.
  for (ImageDb* db : {&blocking, &held}) {
    int* count = db == &held ? &pending : nullptr;
    auto create = [&](uint8_t bits) { return drive(*db->io, [&] { return db->pager->btree_create({bits}); }, count); };
    auto free = [&](uint32_t n) { return drive(*db->io, [&] { return db->pager->free_page(nullptr, n); }, count); };
    // Roots go after the largest one (4): what sits on pages 5 to 7 moves, to the free pages first.
    auto root = create(CreateBTreeFlags::kTable);
    ASSERT_TRUE(root.has_value()) << root.error().to_string();
    EXPECT_EQ(*root, 5u);
    ASSERT_TRUE(free(150).has_value());
    ASSERT_TRUE(free(250).has_value());
    EXPECT_EQ(create(CreateBTreeFlags::kIndex).value_or(0), 6u);
    EXPECT_EQ(create(CreateBTreeFlags::kTable).value_or(0), 7u);
    ASSERT_TRUE(drive(*db->io, [&] { return db->pager->ptrmap_put(50, PtrmapType::Overflow2, 7); }, count)
                    .has_value());
    std::vector<uint32_t> extra;
    for (int i = 0; i < 3; ++i) {
      auto p = drive(*db->io, [&] { return db->pager->allocate_page(); }, count);
      ASSERT_TRUE(p.has_value()) << p.error().to_string();
      extra.push_back(uint32_t((*p)->get_id()));
    }
    for (uint32_t n : extra) ASSERT_TRUE(free(n).has_value());
    ASSERT_TRUE(db->pager->flush_dirty_pages_blocking().has_value());
  }
  // The first free may find its map page already read by the create before it (seen after other
  // tests ran in the same process), so it can pend once instead of twice.
  EXPECT_GE(pending, 4);
  held.io->set_pending(false);
  // Both ran the same steps: the files are byte-identical, and hold what was written.
  auto a = file_bytes(*blocking.mem, "db"), b = file_bytes(*held.mem, "db");
  EXPECT_EQ(a.size(), size_t(be32(a, 28)) * 512);
  EXPECT_TRUE(a == b);
  auto entry_of = [&](uint32_t n) {
    const uint32_t m = ptrmap_page_for(n, 512, 512);
    return entry_at(std::span<const uint8_t>(a).subspan(size_t(m - 1) * 512, 512), *get_ptrmap_offset_in_page(n, m, 512));
  };
  EXPECT_EQ(entry_of(50), entry(PtrmapType::Overflow2, 7));
  for (uint32_t r : {5u, 6u, 7u}) EXPECT_EQ(entry_of(r), entry(PtrmapType::RootPage, 0));
  EXPECT_EQ(entry_of(be32(a, 28)), entry(PtrmapType::FreePage, 0));  // the last page taken and freed
  EXPECT_EQ(be32(a, 52), 7u);
  EXPECT_EQ(be32(a, 36), 3u);  // 250 and 150 were reused for the moved pages
}

TEST(Ptrmap, FailedMapPageReadIsAnErrorAndRetried) {
  testing_peer::TempDir dir;
  auto image = sqlite_full_db(dir.path() + "/f.db", 0, 100);
  ImageDb db(image, 512);
  ASSERT_TRUE(db.read(1).has_value());
  db.io->reset_counts();
  db.io->fail_nth(FaultIO::Op::Read, 1, CompletionError::IOError{IOErrorKind::Other, "read"});
  auto r = drive(*db.io, [&] { return db.pager->ptrmap_put(50, PtrmapType::BTreeNode, 3); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), NerthError::Kind::CompletionError);
  auto again = drive(*db.io, [&] { return db.pager->ptrmap_put(50, PtrmapType::BTreeNode, 3); });
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  auto map = db.read(2);
  EXPECT_EQ(entry_at((*map)->get().bytes(), 5 * 47), entry(PtrmapType::BTreeNode, 3));
  EXPECT_FALSE((*map)->is_pinned());
}

// A rollback while an entry's map page is still being read forgets the page (unpinned) and any
// half-done creation; the next calls start afresh.
TEST(Ptrmap, RollbackResetsTheVacuumState) {
  testing_peer::TempDir dir;
  auto image = sqlite_full_db(dir.path() + "/r.db", 0, 100);
  ImageDb db(image, 512);
  ASSERT_TRUE(db.read(1).has_value());
  db.io->set_pending(true);
  auto r = db.pager->ptrmap_put(50, PtrmapType::BTreeNode, 3);
  ASSERT_TRUE(r.has_value() && r->is_io());
  PageRef map = db.pager->page_cache().read()->peek(2);
  ASSERT_TRUE(map && map->is_pinned());
  db.pager->reset_operation_states();
  EXPECT_FALSE(map->is_pinned());
  db.io->set_pending(false);
  ASSERT_TRUE(db.io->step().has_value());  // the abandoned read still ends
  ASSERT_TRUE(drive(*db.io, [&] { return db.pager->ptrmap_put(51, PtrmapType::Overflow1, 4); }).has_value());
  auto root = drive(*db.io, [&] { return db.pager->btree_create({CreateBTreeFlags::kTable}); });
  ASSERT_TRUE(root.has_value()) << root.error().to_string();
  EXPECT_EQ(*root, 5u);
  auto page2 = *db.read(2);
  EXPECT_EQ(entry_at(page2->get().bytes(), 5 * 48), entry(PtrmapType::Overflow1, 4));
  EXPECT_EQ(entry_at(page2->get().bytes(), 5 * 2), entry(PtrmapType::RootPage, 0));
  EXPECT_FALSE(page2->is_pinned());
}

// Refreshing every B-tree page of a libsqlite3 file over a blanked map gives back libsqlite3's
// BTreeNode and Overflow1 entries; a cell moved beside another page makes that page the parent.
TEST(Ptrmap, RefreshPageRefsRebuildsLibsqliteEntries) {
  testing_peer::TempDir dir;
  for (int reserve : {0, 32}) {
    SCOPED_TRACE(reserve);
    auto image = sqlite_full_db(dir.path() + "/r.db", reserve, 400);
    const uint32_t usable = 512 - uint32_t(reserve), size = be32(image, 28);
    auto page_bytes = [&](uint32_t n) { return std::span<const uint8_t>(image.data() + size_t(n - 1) * 512, 512); };
    auto orig_entry = [&](uint32_t n) {
      uint32_t m = ptrmap_page_for(n, usable, 512);
      return entry_at(page_bytes(m), *get_ptrmap_offset_in_page(n, m, usable));
    };
    ImageDb db(image, 512);
    std::vector<uint32_t> btree_pages{1};
    size_t checked = 0;
    for (uint32_t n = 3; n <= size; ++n) {
      if (is_ptrmap_page(n, usable, 512)) {
        auto m = db.read(n);
        ASSERT_TRUE(m.has_value());
        std::memset((*m)->get().as_ptr().data(), 0, 512);
        continue;
      }
      uint8_t t = orig_entry(n)[0];
      if (t == uint8_t(PtrmapType::RootPage) || t == uint8_t(PtrmapType::BTreeNode)) btree_pages.push_back(n);
    }
    for (uint32_t n : btree_pages) {
      auto p = db.read(n);
      ASSERT_TRUE(p.has_value());
      auto r = btree::ptrmap_refresh_page_refs(*db.pager, **p, usable);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    bool saw_overflow = false, saw_child = false;
    for (uint32_t n = 3; n <= size; ++n) {
      if (is_ptrmap_page(n, usable, 512)) continue;
      auto want = orig_entry(n);
      if (want[0] != uint8_t(PtrmapType::BTreeNode) && want[0] != uint8_t(PtrmapType::Overflow1)) continue;
      saw_overflow |= want[0] == uint8_t(PtrmapType::Overflow1);
      saw_child |= want[0] == uint8_t(PtrmapType::BTreeNode);
      uint32_t m = ptrmap_page_for(n, usable, 512);
      auto map = db.read(m);
      ASSERT_EQ(entry_at((*map)->get().bytes(), *get_ptrmap_offset_in_page(n, m, usable)), want) << "page " << n;
      ++checked;
    }
    EXPECT_TRUE(saw_overflow && saw_child);
    EXPECT_GT(checked, 100u);

    // A leaf cell with an overflow chain and an interior cell, held beside other pages.
    uint32_t leaf_from = 0, leaf_to = 0, interior_from = 0, interior_to = 0, first_overflow = 0, child = 0;
    std::vector<uint8_t> leaf_cell, interior_cell;
    for (uint32_t n : btree_pages) {
      auto p = *db.read(n);
      const PageInner& in = p->get();
      if (in.read_u8(0) == 13 && leaf_cell.empty()) {
        for (size_t i = 0; i < in.cell_count() && leaf_cell.empty(); ++i) {
          auto cell = std::get<sqlite3_ondisk::TableLeafCell>(*in.cell_get(i, usable));
          if (!cell.first_overflow_page) continue;
          auto [pos, len] = *in.cell_get_raw_region(i, usable);
          leaf_cell.assign(in.bytes().begin() + ptrdiff_t(pos), in.bytes().begin() + ptrdiff_t(pos + len));
          leaf_from = n, first_overflow = *cell.first_overflow_page;
        }
      } else if (in.read_u8(0) == 13 && !leaf_to) {
        leaf_to = n;
      } else if (in.read_u8(0) == 5 && interior_cell.empty()) {
        auto [pos, len] = *in.cell_get_raw_region(0, usable);
        interior_cell.assign(in.bytes().begin() + ptrdiff_t(pos), in.bytes().begin() + ptrdiff_t(pos + len));
        interior_from = n, child = be32(in.bytes(), pos);
      } else if (in.read_u8(0) == 5 && !interior_to) {
        interior_to = n;
      }
    }
    ASSERT_TRUE(leaf_from && leaf_to && interior_from && interior_to);
    auto to_leaf = *db.read(leaf_to);
    to_leaf->overflow_cells.push_back({0, leaf_cell});
    ASSERT_TRUE(btree::ptrmap_refresh_page_refs(*db.pager, *to_leaf, usable).has_value());
    auto to_interior = *db.read(interior_to);
    to_interior->overflow_cells.push_back({0, interior_cell});
    ASSERT_TRUE(btree::ptrmap_refresh_page_refs(*db.pager, *to_interior, usable).has_value());
    auto entry_now = [&](uint32_t n) {
      uint32_t m = ptrmap_page_for(n, usable, 512);
      return entry_at((*db.read(m))->get().bytes(), *get_ptrmap_offset_in_page(n, m, usable));
    };
    EXPECT_EQ(entry_now(first_overflow), entry(PtrmapType::Overflow1, leaf_to));
    EXPECT_EQ(entry_now(child), entry(PtrmapType::BTreeNode, interior_to));
    // A child number naming a map page is damage.
    std::vector<uint8_t> bad = interior_cell;
    bad[0] = bad[1] = bad[2] = 0, bad[3] = 2;
    to_interior->overflow_cells.back().payload = bad;
    auto r = btree::ptrmap_refresh_page_refs(*db.pager, *to_interior, usable);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), NerthError::Kind::Corrupt);
    to_interior->overflow_cells.clear();
    to_leaf->overflow_cells.clear();
  }
}

// B-trees created and pages freed by the pager in a libsqlite3-made full auto-vacuum file. Each
// root goes right after the largest root, moving the table, index and overflow pages there. The
// schema rows naming the new roots are written beforehand with the numbers the pager will use.
// libsqlite3's integrity check (every pointer-map entry, the largest root) says "ok", and its next
// write vacuums the free pages away by moving pages along our map entries.
TEST(Ptrmap, LibsqliteAcceptsCreatedTreesAndFreedPages) {
  testing_peer::TempDir dir;
  for (int reserve : {0, 32}) {
    SCOPED_TRACE(reserve);
    const std::string path = dir.path() + "/e" + std::to_string(reserve) + ".db";
    const uint32_t usable = 512 - uint32_t(reserve);
    sqlite_full_db(path, reserve, 150);
    const std::vector<std::string> names = {"n1", "n2", "n3", "ie", "n5", "n6", "n7", "n8"};
    {
      testing_peer::Db db(path, false);
      std::string sql = "CREATE TABLE e(x); PRAGMA writable_schema=ON; INSERT INTO sqlite_schema VALUES";
      for (const auto& n : names)
        sql += n == "ie" ? "('index','ie','e',300,'CREATE INDEX ie ON e(x)')," :
                           fmt::format("('table','{0}','{0}',300,'CREATE TABLE {0}(a)'),", n);
      sql.back() = ';';
      db.exec(sql);
    }
    auto before = testing_peer::read_file(path);
    const uint32_t size = be32(before, 28), largest = be32(before, 52);
    std::vector<uint32_t> roots;
    std::set<uint8_t> moved_kinds;
    for (uint32_t n = largest + 1; roots.size() < names.size(); ++n) {
      if (is_ptrmap_page(n, usable, 512)) continue;
      roots.push_back(n);
      const uint32_t m = ptrmap_page_for(n, usable, 512);
      moved_kinds.insert(before[size_t(m - 1) * 512 + *get_ptrmap_offset_in_page(n, m, usable)]);
    }
    EXPECT_GE(moved_kinds.size(), 2u);  // B-tree pages and overflow pages move
    {
      testing_peer::Db db(path, false);
      std::string sql = "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET rootpage = CASE name";
      for (size_t i = 0; i < names.size(); ++i) sql += fmt::format(" WHEN '{}' THEN {}", names[i], roots[i]);
      db.exec(sql + " ELSE rootpage END");
    }
    ASSERT_EQ(be32(testing_peer::read_file(path), 28), size);
    {
      auto io = std::make_shared<UnixIO>();
      auto pool = BufferPool::begin_init(io, 1 << 20);
      ASSERT_TRUE(pool->finalize_with_page_size(512).has_value());
      Pager pager(std::make_shared<DatabaseFile>(*io->open_file(path, OpenFlags::None, false)), io, PageCache(4000),
                  pool, std::make_shared<InitLock>(), std::make_shared<InitPage1>());
      pager.set_page_size(512);
      pager.set_auto_vacuum_mode(AutoVacuumMode::Full);
      for (size_t i = 0; i < names.size(); ++i) {
        const uint8_t bits = names[i] == "ie" ? CreateBTreeFlags::kIndex : CreateBTreeFlags::kTable;
        auto r = drive(*io, [&] { return pager.btree_create({bits}); });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(*r, roots[i]);
      }
      // 100 pages taken (crossing a map page) and given back: each becomes a FreePage entry.
      std::vector<uint32_t> extra;
      for (int i = 0; i < 100; ++i) extra.push_back(uint32_t((*drive(*io, [&] { return pager.allocate_page(); }))->get_id()));
      for (uint32_t n : extra) ASSERT_TRUE(drive(*io, [&] { return pager.free_page(nullptr, n); }).has_value());
      ASSERT_TRUE(pager.flush_dirty_pages_blocking().has_value());
    }
    EXPECT_EQ(be32(testing_peer::read_file(path), 52), roots.back());
    {
      testing_peer::Db peer(path, true);
      EXPECT_EQ(peer.scalar_text("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(peer.scalar_text("PRAGMA freelist_count"), "100");
      int64_t blob_bytes = 0;
      for (int v = 1; v <= 150; ++v) blob_bytes += (v * 37) % 1300;
      EXPECT_EQ(peer.scalar_text("SELECT count(*) || ' ' || sum(length(b)) FROM t"),
                "150 " + std::to_string(blob_bytes));
    }
    testing_peer::Db w(path, false);
    w.exec("INSERT INTO n1 VALUES(1); INSERT INTO t(b) VALUES(randomblob(3000))");
    EXPECT_EQ(w.scalar_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(w.scalar_text("PRAGMA freelist_count"), "0");
  }
}

// Many inserts, overwrites and deletes (rows with overflow chains) through B-tree cursors on a table
// and its index in a full auto-vacuum file: balancing, overflow chains and freed pages keep every
// map entry right, so libsqlite3's integrity check says "ok", it counts the same free pages, and
// its next write vacuums them away.
TEST(Ptrmap, CursorWritesKeepTheMapForLibsqlite) {
  using btree::BTreeCursor;
  using btree::BTreeKey;
  for (uint32_t page_size : {512u, 1024u}) {
    SCOPED_TRACE(page_size);
    testing_peer::TempDir dir;
    const std::string path = dir.path() + "/w.db";
    int64_t root_t = 0, root_i = 0;
    {
      testing_peer::Db lite(path, false);
      lite.exec(fmt::format("PRAGMA page_size={}; PRAGMA auto_vacuum=FULL; PRAGMA journal_mode=DELETE", page_size));
      lite.exec("CREATE TABLE t(a INTEGER, b BLOB); CREATE INDEX t_ab ON t(a, b)");
      for (auto& r : lite.rows("SELECT name, rootpage FROM sqlite_schema"))
        (r[0].bytes == "t" ? root_t : root_i) = r[1].i;
    }
    btree::testing::MemoryDb db(testing_peer::read_file(path), 100000);
    db.pager->set_auto_vacuum_mode(AutoVacuumMode::Full);
    auto info = std::make_shared<IndexInfo>();
    info->key_info.assign(3, KeyInfo{});
    info->has_rowid = true;
    info->num_cols = 3;
    BTreeCursor table(db.pager, root_t), index(db.pager, root_i, info);
    std::mt19937_64 rng(page_size);
    std::map<int64_t, std::pair<int64_t, std::vector<uint8_t>>> rows;
    auto record = [](std::vector<Value> v) { return *ImmutableRecord::from_values(std::span<const Value>(v)); };
    auto erase_index = [&](int64_t a, const std::vector<uint8_t>& b, int64_t id) -> Result<void> {
      ValueRef key[] = {ValueRef::integer(a), ValueRef::blob(b), ValueRef::integer(id)};
      auto s = TRY(db.block([&] { return index.seek_unpacked(key, SeekOp::GE(true)); }));
      if (s != SeekResult::Found) {
        TRY(db.block([&] { return index.next(); }));  // the entry sits on an interior page
        if (!index.has_record()) return make_error(NerthError::InternalError("index entry not found"));
      }
      return db.block([&] { return index.delete_(); });
    };
    auto step = [&](int64_t key_space) -> Result<void> {
      const int64_t id = int64_t(rng() % uint64_t(key_space));
      auto it = rows.find(id);
      if (it != rows.end()) TRY(erase_index(it->second.first, it->second.second, id));
      if (it != rows.end() && rng() % 3 == 0) {
        TRY(db.block([&] { return table.seek(SeekKey::TableRowId(id), SeekOp::GE(true)); }));
        TRY(db.block([&] { return table.delete_(); }));
        rows.erase(it);
        return {};
      }
      const int64_t a = int64_t(rng() % 40);
      std::vector<uint8_t> b(rng() % 6 == 0 ? 300 + rng() % 3000 : rng() % 90);
      for (auto& x : b) x = uint8_t(rng());
      const ImmutableRecord row = record({Value::integer(a), Value::from_blob(b)});
      TRY(db.block([&] { return table.seek(SeekKey::TableRowId(id), SeekOp::GE(true)); }));
      TRY(db.block([&] { return table.insert(BTreeKey::table_rowid(id, &row)); }));
      const ImmutableRecord entry = record({Value::integer(a), Value::from_blob(b), Value::integer(id)});
      TRY(db.block([&] { return index.seek(SeekKey::IndexKey(entry), SeekOp::GE(true)); }));
      TRY(db.block([&] { return index.insert(BTreeKey::index_key(&entry)); }));
      rows[id] = {a, std::move(b)};
      return {};
    };
    // Grow, churn, then shrink to a few rows so that whole subtrees and chains are freed.
    for (int i = 0; i < 2500; ++i) ASSERT_TRUE(step(800).has_value()) << "step " << i;
    while (rows.size() > 20) {
      const int64_t id = rows.begin()->first;
      const auto [a, b] = rows.begin()->second;
      ASSERT_TRUE(erase_index(a, b, id).has_value());
      ASSERT_TRUE(db.block([&] { return table.seek(SeekKey::TableRowId(id), SeekOp::GE(true)); }).has_value());
      ASSERT_TRUE(db.block([&] { return table.delete_(); }).has_value());
      rows.erase(rows.begin());
    }
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(step(800).has_value()) << "step " << i;
    ASSERT_TRUE(db.pager->flush_dirty_pages_blocking().has_value());
    auto f = db.file;
    auto buf = make_buffer(Buffer(std::vector<uint8_t>(size_t(*f->size()))));
    ASSERT_TRUE(db.io->wait_for_completion(*f->pread(0, Completion::new_read(buf, nullptr))).has_value());
    testing_peer::write_file(path, buf->as_slice());
    const uint32_t freed = db.pager->freepage_list();
    EXPECT_GT(freed, 20u);
    {
      testing_peer::Db lite(path, true);
      EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(lite.scalar_text("PRAGMA freelist_count"), std::to_string(freed));
      int64_t bytes = 0;
      for (auto& [id, ab] : rows) bytes += int64_t(ab.second.size());
      EXPECT_EQ(lite.scalar_text("SELECT count(*) || ' ' || total(length(b)) FROM t INDEXED BY t_ab WHERE a >= 0"),
                fmt::format("{} {}.0", rows.size(), bytes));
    }
    testing_peer::Db w(path, false);
    w.exec("INSERT INTO t VALUES(1, randomblob(5000))");
    EXPECT_EQ(w.scalar_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(w.scalar_text("PRAGMA freelist_count"), "0");
  }
}

// Destroying a tree in full mode, then releasing its root: the last root moves into the freed
// root page (or, when the freed root was the last one, nothing moves) and the largest root drops.
// With the schema row repointed, libsqlite3's next commit vacuums the freed pages along our map
// and its integrity check (the largest root included) says "ok".
TEST(Ptrmap, ReleasedRootsStayAtTheFront) {
  using btree::BTreeCursor;
  for (std::string victim : {"a", "ci", "b"}) {
    SCOPED_TRACE(victim);
    testing_peer::TempDir dir;
    const std::string path = dir.path() + "/d.db";
    std::map<std::string, int64_t> roots;
    {
      testing_peer::Db lite(path, false);
      lite.exec("PRAGMA page_size=1024; PRAGMA auto_vacuum=FULL; PRAGMA journal_mode=DELETE");
      lite.exec("CREATE TABLE a(x); CREATE TABLE b(x); CREATE TABLE c(x); CREATE INDEX ci ON c(x)");
      for (const char* t : {"a", "b", "c"})
        lite.exec(fmt::format("WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 300) "
                              "INSERT INTO {} SELECT randomblob(CASE WHEN v % 9 = 0 THEN 2500 ELSE v % 50 END) FROM n",
                              t));
      for (auto& r : lite.rows("SELECT name, rootpage FROM sqlite_schema")) roots[r[0].bytes] = r[1].i;
    }
    ASSERT_EQ(roots.at("ci"), 6);
    btree::testing::MemoryDb db(testing_peer::read_file(path), 100000);
    db.pager->set_auto_vacuum_mode(AutoVacuumMode::Full);
    const uint32_t freed = uint32_t(roots.at(victim));
    {
      std::shared_ptr<const IndexInfo> info;
      if (victim == "ci") {
        auto i = std::make_shared<IndexInfo>();
        i->key_info.assign(2, KeyInfo{});
        i->has_rowid = true;
        i->num_cols = 2;
        info = i;
      }
      BTreeCursor cur(db.pager, freed, info);
      auto destroyed = db.block([&] { return cur.btree_destroy(); });
      ASSERT_TRUE(destroyed.has_value()) << destroyed.error().to_string();
    }
    auto moved = db.pager->release_root_blocking(freed);
    ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
    EXPECT_EQ(*moved, freed == 6 ? std::nullopt : std::optional<uint32_t>(6));
    ASSERT_TRUE(db.pager->flush_dirty_pages_blocking().has_value());
    auto f = db.file;
    auto buf = make_buffer(Buffer(std::vector<uint8_t>(size_t(*f->size()))));
    ASSERT_TRUE(db.io->wait_for_completion(*f->pread(0, Completion::new_read(buf, nullptr))).has_value());
    EXPECT_EQ(be32(buf->as_slice(), 52), 5u);
    testing_peer::write_file(path, buf->as_slice());
    {
      testing_peer::Db edit(path, false);
      std::string fix =
          fmt::format("PRAGMA writable_schema=ON; BEGIN; DELETE FROM sqlite_schema WHERE name = '{}';", victim);
      if (*moved) fix += fmt::format("UPDATE sqlite_schema SET rootpage = {} WHERE rootpage = {};", freed, **moved);
      edit.exec(fix + "COMMIT");
    }
    testing_peer::Db lite(path, true);  // a fresh connection reads the edited schema
    EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(lite.scalar_text("PRAGMA freelist_count"), "0");
    for (const char* t : {"a", "b", "c"}) {
      if (victim != t) {
        EXPECT_EQ(lite.scalar_text(fmt::format("SELECT count(*) FROM {}", t)), "300");
      }
    }
    if (victim != "ci") {
      EXPECT_EQ(lite.scalar_text("SELECT count(*) FROM c INDEXED BY ci WHERE x IS NOT NULL"), "300");
    }
  }
}

}  // namespace
}  // namespace vantu::core::storage::pager
