// Pager against libsqlite3-made files and the fault-injecting back end: every page reads back
// byte-identical through a small cache, allocation and freeing follow the free-list order and leave
// a file libsqlite3 accepts, page 1 of a new database is written once, and injected read failures
// come back as errors with nothing left pinned, locked or loaded.
#include "engine/storage/pager/pager.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/scripted_file.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::storage::pager {
namespace {

uint32_t be32(std::span<const uint8_t> b, size_t pos) {
  return uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 | uint32_t(b[pos + 2]) << 8 | b[pos + 3];
}

// A pager over an existing file, set up as the database open path does.
struct Opened {
  std::shared_ptr<IO> io;
  std::shared_ptr<File> file;
  std::shared_ptr<BufferPool> pool;
  std::unique_ptr<Pager> pager;

  Opened(std::shared_ptr<IO> io_, const std::string& path, uint32_t page_size, size_t cache_pages,
         std::shared_ptr<File> wrap = nullptr)
      : io(std::move(io_)) {
    file = wrap ? wrap : *io->open_file(path, OpenFlags::None, false);
    pool = BufferPool::begin_init(io, 1 << 20);
    EXPECT_TRUE(pool->finalize_with_page_size(page_size).has_value());
    pager = std::make_unique<Pager>(std::make_shared<DatabaseFile>(file), io, PageCache(cache_pages), pool,
                                    std::make_shared<InitLock>(), std::make_shared<InitPage1>());
    pager->set_page_size(page_size);
  }

  // Reads page n to the end: the page, or the error of the read.
  Result<PageRef> read(size_t n) {
    auto r = IOExt::block(*io, [&] { return pager->read_page(int64_t(n)); });
    if (!r) return make_error(r.error());
    auto [page, c] = std::move(*r);
    if (c) TRY(io->wait_for_completion(*c));
    return page;
  }
  Result<PageRef> allocate() { return IOExt::block(*io, [&] { return pager->allocate_page(); }); }
  Result<void> free(size_t n) { return IOExt::block(*io, [&] { return pager->free_page(nullptr, n); }); }
};

TEST(Pager, EveryPageReadsByteIdentical) {
  testing_peer::TempDir dir;
  for (uint32_t page_size = 512; page_size <= 65536; page_size *= 2) {
    SCOPED_TRACE(page_size);
    const int reserve = page_size == 4096 ? 0 : 32;
    std::string path = dir.path() + "/r" + std::to_string(page_size) + ".db";
    testing_peer::make_boundary_database(path, page_size, reserve);
    auto bytes = testing_peer::read_file(path);
    const size_t pages = bytes.size() / page_size;
    Opened o(std::make_shared<UnixIO>(), path, page_size, 8);
    EXPECT_EQ(o.pager->usable_space(), page_size - reserve);
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t n = 1; n <= pages; ++n) {
        auto page = o.read(n);
        ASSERT_TRUE(page.has_value()) << n << ": " << page.error().to_string();
        ASSERT_TRUE((*page)->is_loaded());
        auto got = (*page)->get().bytes();
        ASSERT_EQ(got.size(), page_size);
        ASSERT_EQ(std::memcmp(got.data(), bytes.data() + (n - 1) * page_size, page_size), 0) << "page " << n;
        EXPECT_LE(o.pager->page_cache().read()->len(), 8u);
      }
    }
    // The pool's page arena never hands out more slots than pages can be alive.
    EXPECT_LE(o.pool->inner().page_arena()->allocated(), 8u + 1u);
  }
}

// A page made fresh (a free-list leaf taken over, or the file grown) takes the object and the
// buffer of the page the cache dropped last: it must come out as the new page, zero-filled and
// cached under its own number, and the dropped page must still read as it is in the file.
TEST(Pager, FreshPagesTakeOverTheLastDroppedPage) {
  testing_peer::TempDir dir;
  const uint32_t page_size = 512;
  std::string path = dir.path() + "/d.db";
  testing_peer::make_boundary_database(path, page_size, 0);
  const auto file = testing_peer::read_file(path);
  const uint32_t free_pages = be32(file, 36);
  Opened o(std::make_shared<UnixIO>(), path, page_size, 2000);
  size_t taken = 0;
  for (uint32_t i = 0; i < free_pages + 3; ++i) {
    SCOPED_TRACE(i);
    const size_t dropped = 2;
    std::weak_ptr<Page> object;
    const uint8_t* bytes = nullptr;
    {
      auto p = o.read(dropped);
      ASSERT_TRUE(p.has_value()) << p.error().to_string();
      object = *p;
      bytes = (*p)->get().bytes().data();
    }
    ASSERT_TRUE(o.pager->page_cache().write()->delete_page(dropped).has_value());
    auto fresh = o.allocate();
    ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
    const PageRef& f = *fresh;
    if (object.lock() != f) continue;  // a trunk page taken over is read, not made fresh
    ++taken;
    EXPECT_NE(f->get_id(), dropped);
    EXPECT_EQ(f->get().bytes().data(), bytes);
    auto b = f->get().bytes();
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; }));
    EXPECT_EQ(o.pager->page_cache().read()->peek(f->get_id()), f);
    EXPECT_FALSE(o.pager->page_cache().read()->contains(dropped));
    auto again = o.read(dropped);
    ASSERT_TRUE(again.has_value());
    ASSERT_NE(*again, f);
    EXPECT_EQ(std::memcmp((*again)->get().bytes().data(), file.data() + (dropped - 1) * page_size, page_size), 0);
  }
  // Every allocation but the few that take over a trunk page made its page fresh.
  EXPECT_GE(taken, free_pages);
}

// Free-list order: the pages a trunk lists, first leaf first, then the trunk itself.
std::vector<uint32_t> freelist_order(const std::vector<uint8_t>& file, uint32_t page_size) {
  std::vector<uint32_t> out;
  uint32_t trunk = be32(file, 32);
  while (trunk != 0) {
    std::span<const uint8_t> t(file.data() + size_t(trunk - 1) * page_size, page_size);
    uint32_t n = be32(t, 4);
    for (uint32_t i = 0; i < n; ++i) out.push_back(be32(t, 8 + 4 * i));
    out.push_back(trunk);
    trunk = be32(t, 0);
  }
  return out;
}

TEST(Pager, AllocateAndFreeFollowTheFreeList) {
  testing_peer::TempDir dir;
  for (uint32_t page_size : {512u, 4096u}) {
    SCOPED_TRACE(page_size);
    std::string path = dir.path() + "/f" + std::to_string(page_size) + ".db";
    testing_peer::make_boundary_database(path, page_size, 0);
    auto before = testing_peer::read_file(path);
    const uint32_t db_size = be32(before, 28);
    const uint32_t free_before = be32(before, 36);
    auto expected = freelist_order(before, page_size);
    ASSERT_EQ(expected.size(), free_before);
    ASSERT_GT(free_before, 3u);
    {
      Opened o(std::make_shared<UnixIO>(), path, page_size, 2000);
      // Reuse every free page in list order, then grow the file.
      std::vector<uint32_t> got;
      for (size_t i = 0; i < expected.size() + 150; ++i) {
        auto p = o.allocate();
        ASSERT_TRUE(p.has_value()) << p.error().to_string();
        EXPECT_TRUE((*p)->is_dirty());
        EXPECT_EQ((*p)->get().bytes()[page_size / 2], 0);  // reused and new pages are zero-filled
        got.push_back(uint32_t((*p)->get_id()));
      }
      ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + expected.size()), expected);
      for (size_t i = 0; i < 150; ++i) EXPECT_EQ(got[expected.size() + i], db_size + 1 + i);
      EXPECT_EQ(o.pager->freepage_list(), 0u);
      // Give every page back (growing a trunk past its capacity at 512 bytes), and check the
      // resulting order: a freed page goes onto the first trunk while it has room.
      for (uint32_t n : got) ASSERT_TRUE(o.free(n).has_value());
      EXPECT_EQ(o.pager->freepage_list(), got.size());
      EXPECT_EQ(o.free(1).error().to_string(), "Corrupt database: Invalid page number 1 for free operation");
      ASSERT_TRUE(o.pager->flush_dirty_pages_blocking().has_value());
    }
    testing_peer::Db peer(path, false);
    EXPECT_EQ(peer.scalar_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(peer.scalar_text("PRAGMA freelist_count"), std::to_string(free_before + 150));
    auto after = testing_peer::read_file(path);
    auto order = freelist_order(after, page_size);
    EXPECT_EQ(order.size(), free_before + 150);
    // Allocating again through a fresh pager reuses them in the new list order.
    Opened o2(std::make_shared<UnixIO>(), path, page_size, 50);
    for (size_t i = 0; i < 10; ++i) {
      auto p = o2.allocate();
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ((*p)->get_id(), order[i]);
    }
  }
}

// Builds an in-memory database image and opens it through a fault back end.
struct FaultFixture {
  std::shared_ptr<MemoryIO> mem = std::make_shared<MemoryIO>();
  std::shared_ptr<FaultIO> io = std::make_shared<FaultIO>(mem);
  std::vector<uint8_t> image;
  std::unique_ptr<Opened> o;

  explicit FaultFixture(const std::string& sqlite_path, uint32_t page_size, size_t cache = 16) {
    image = testing_peer::read_file(sqlite_path);
    auto f = *mem->open_file("db", OpenFlags::Create, false);
    EXPECT_TRUE(mem->wait_for_completion(*f->pwrite(0, make_buffer(Buffer(std::vector<uint8_t>(image))),
                                                       Completion::new_write(nullptr)))
                    .has_value());
    o = std::make_unique<Opened>(io, "db", page_size, cache);
  }
  void expect_nothing_held() {
    auto cache = o->pager->page_cache().read();
    for (size_t k : cache->keys()) {
      PageRef p = cache->peek(k);
      EXPECT_FALSE(p->is_locked()) << k;
      EXPECT_FALSE(p->is_pinned()) << k;
    }
  }
};

TEST(Pager, InjectedReadFailures) {
  testing_peer::TempDir dir;
  std::string path = dir.path() + "/x.db";
  testing_peer::make_boundary_database(path, 1024, 0);
  for (uint64_t nth = 1; nth <= 6; ++nth) {
    SCOPED_TRACE(nth);
    FaultFixture f(path, 1024);
    f.io->fail_nth(FaultIO::Op::Read, nth, CompletionError::from_errno(EIO, "read"));
    // Read pages 1..8; exactly the nth read fails, with the I/O error.
    size_t failures = 0;
    for (size_t n = 1; n <= 8; ++n) {
      auto page = f.o->read(n);
      if (!page) {
        ++failures;
        EXPECT_EQ(page.error().kind(), NerthError::Kind::CompletionError);
        EXPECT_EQ(n, nth);
        f.expect_nothing_held();
        // The failed page is not left loaded: reading it again reads the file again.
        auto again = f.o->read(n);
        ASSERT_TRUE(again.has_value()) << again.error().to_string();
        EXPECT_EQ(std::memcmp((*again)->get().bytes().data(), f.image.data() + (n - 1) * 1024, 1024), 0);
      }
    }
    EXPECT_EQ(failures, 1u);
    f.expect_nothing_held();
  }
}

TEST(Pager, FailuresDuringAllocationAndFree) {
  testing_peer::TempDir dir;
  std::string path = dir.path() + "/a.db";
  testing_peer::make_boundary_database(path, 1024, 0);
  // Reads: 1 = page 1 (header), 2 = first trunk. The leaf handed out is zero-filled for its new
  // owner, so its old bytes are never read. Fail each read in turn.
  {
    FaultFixture f(path, 1024);
    f.io->set_pending(true);
    auto p = f.o->allocate();
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    EXPECT_EQ((*p)->get_id(), freelist_order(f.image, 1024)[0]);
    EXPECT_EQ(f.io->count(FaultIO::Op::Read), 2u);
    f.expect_nothing_held();
  }
  for (uint64_t nth = 1; nth <= 2; ++nth) {
    SCOPED_TRACE(nth);
    FaultFixture f(path, 1024);
    f.io->set_pending(true);  // every operation waits for a step: the pager must resume
    f.io->fail_nth(FaultIO::Op::Read, nth, CompletionError::from_errno(EIO, "read"));
    auto p = f.o->allocate();
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind(), NerthError::Kind::CompletionError);
    f.o->pager->reset_operation_states();  // the caller's error path
    f.expect_nothing_held();
    auto retry = f.o->allocate();
    ASSERT_TRUE(retry.has_value()) << retry.error().to_string();
    EXPECT_EQ((*retry)->get_id(), freelist_order(f.image, 1024)[0]);
    f.expect_nothing_held();
  }
  // A short read of the page being freed.
  {
    FaultFixture f(path, 1024);
    auto scripted = std::make_shared<testing_peer::ScriptedFile>(*f.mem->open_file("db", OpenFlags::None, false));
    Opened o(f.mem, "db", 1024, 16, scripted);
    ASSERT_TRUE(o.read(1).has_value());
    scripted->short_read_by = 10;
    auto r = o.free(3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "I/O error: short read on page 3: expected 1024 bytes, got 1014");
    // A second attempt reads the page again and fails the same way, leaving no state behind.
    auto again = o.free(3);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), NerthError::Kind::CompletionError);
    scripted->short_read_by = 0;
    uint32_t count_before = be32(f.image, 36);
    EXPECT_EQ(o.pager->freepage_list(), count_before);  // the failed attempt left the count alone
    ASSERT_TRUE(o.free(3).has_value());
    EXPECT_EQ(o.pager->freepage_list(), count_before + 1);
  }
}

// A read the file does at once that brings less than a page (the file shrank after the pager saw
// its size) fails as a short read, exactly as a read through a completion does, and leaves the page
// neither loaded nor locked; once the file is whole again the page reads back intact.
TEST(Pager, ShortReadDoneAtOnceFailsAsACompletionReadDoes) {
  testing_peer::TempDir dir;
  const std::string path = dir.path() + "/shrunk.db";
  testing_peer::make_boundary_database(path, 1024, 0);
  const auto image = testing_peer::read_file(path);
  const uint32_t last = uint32_t(image.size() / 1024);
  ASSERT_GT(last, 8u);
  Opened o(std::make_shared<UnixIO>(), path, 1024, 4);
  ASSERT_TRUE(o.read(last).has_value());
  for (uint32_t n = 2; n < 8; ++n) ASSERT_TRUE(o.read(n).has_value()) << n;
  ASSERT_FALSE(o.pager->page_cache().read()->contains(last));
  testing_peer::write_file(path, std::vector<uint8_t>(image.begin(), image.end() - 300));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = o.read(last);
    ASSERT_FALSE(r.has_value()) << attempt;
    EXPECT_EQ(r.error().to_string(), fmt::format("I/O error: short read on page {}: expected 1024 bytes, got 724", last));
    PageRef left = o.pager->page_cache().read()->peek(last);
    if (left) {
      EXPECT_FALSE(left->is_loaded());
      EXPECT_FALSE(left->is_locked());
    }
  }
  testing_peer::write_file(path, image);
  auto whole = o.read(last);
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(std::memcmp((*whole)->get().bytes().data(), image.data() + size_t(last - 1) * 1024, 1024), 0);
}

// A read into a full cache takes over the entry of the page it evicts. Pages a reader holds (as a
// cursor holds its path) are never taken and keep their bytes; a read that fails there fails with
// the error the same read gives into a cache with room, and leaves its page neither loaded nor
// locked; the next read of it reads the file again.
TEST(Pager, ReadsIntoAFullCache) {
  testing_peer::TempDir dir;
  const std::string path = dir.path() + "/full.db";
  testing_peer::make_boundary_database(path, 1024, 0);
  const auto image = testing_peer::read_file(path);
  const size_t pages = image.size() / 1024;
  ASSERT_GT(pages, 12u);
  auto intact = [&](const PageRef& p) {
    return p->is_loaded() && std::memcmp(p->get().bytes().data(), image.data() + (p->get_id() - 1) * 1024, 1024) == 0;
  };
  {
    FaultFixture f(path, 1024, 4);
    PageRef held2 = *f.o->read(2), held3 = *f.o->read(3);
    for (int pass = 0; pass < 3; ++pass) {
      for (size_t n = 4; n <= pages; ++n) {
        auto p = f.o->read(n);
        ASSERT_TRUE(p.has_value()) << n << ": " << p.error().to_string();
        ASSERT_TRUE(intact(*p)) << n;
        ASSERT_LE(f.o->pager->page_cache().read()->len(), 4u);
      }
    }
    EXPECT_TRUE(intact(held2));
    EXPECT_TRUE(intact(held3));
    EXPECT_EQ(f.o->pager->page_cache().read()->peek(2), held2);
    EXPECT_EQ(f.o->pager->page_cache().read()->peek(3), held3);
    EXPECT_LE(f.o->pool->inner().page_arena()->allocated(), 4u + 1u);
    f.expect_nothing_held();
  }
  // Each failure, into a full cache and into one with room.
  const std::string cut = dir.path() + "/cut.db";
  testing_peer::write_file(cut, std::vector<uint8_t>(image.begin(), image.end() - 2 * 1024));
  const size_t last = pages;
  struct Case {
    const char* what;
    const std::string* file;
    std::function<void(FaultFixture&)> harm;  // just before the failing read
  } cases[] = {
      {"I/O error", &path,
       [](FaultFixture& f) {
         f.io->fail_nth(FaultIO::Op::Read, f.io->count(FaultIO::Op::Read) + 1, CompletionError::from_errno(EIO, "read"));
       }},
      {"short read", &path,
       [](FaultFixture& f) { f.io->short_read_nth(f.io->count(FaultIO::Op::Read) + 1, 1000); }},
      {"page past the end of the file", &cut, [](FaultFixture&) {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::string errors[2];
    for (size_t cache : {4, 64}) {
      FaultFixture f(*k.file, 1024, cache);
      for (size_t n = 2; n <= 5; ++n) ASSERT_TRUE(f.o->read(n).has_value()) << n;
      k.harm(f);
      auto r = f.o->read(last);
      ASSERT_FALSE(r.has_value());
      errors[cache == 4] = r.error().to_string();
      f.expect_nothing_held();
      PageRef left = f.o->pager->page_cache().read()->peek(last);
      if (left) { EXPECT_FALSE(left->is_loaded()); }
      // A read refused before any I/O leaves no entry behind.
      if (k.file == &cut) { EXPECT_EQ(left, nullptr); }
      EXPECT_LE(f.o->pager->page_cache().read()->len(), cache);
      if (k.file == &path) {
        auto again = f.o->read(last);
        ASSERT_TRUE(again.has_value()) << again.error().to_string();
        EXPECT_TRUE(intact(*again));
      }
    }
    EXPECT_EQ(errors[1], errors[0]);
  }
}

TEST(Pager, DamagedFreeListIsCorrupt) {
  testing_peer::TempDir dir;
  std::string path = dir.path() + "/d.db";
  testing_peer::make_boundary_database(path, 1024, 0);
  auto image = testing_peer::read_file(path);
  const uint32_t trunk = be32(image, 32);
  const uint32_t db_size = be32(image, 28);
  auto put32 = [](std::vector<uint8_t>& b, size_t pos, uint32_t v) {
    b[pos] = uint8_t(v >> 24), b[pos + 1] = uint8_t(v >> 16), b[pos + 2] = uint8_t(v >> 8), b[pos + 3] = uint8_t(v);
  };
  struct Case { const char* what; size_t pos; uint32_t value; std::string message; } cases[] = {
      {"leaf count over capacity", size_t(trunk - 1) * 1024 + 4, 300,
       fmt::format("Corrupt database: free-list trunk page {} holds 300 leaves, more than its capacity 254", trunk)},
      {"leaf 0", size_t(trunk - 1) * 1024 + 8, 0,
       fmt::format("Corrupt database: free-list trunk page {} names leaf page 0 outside the database of {} pages", trunk,
                   db_size)},
      {"leaf past the end", size_t(trunk - 1) * 1024 + 8, db_size + 5,
       fmt::format("Corrupt database: free-list trunk page {} names leaf page {} outside the database of {} pages", trunk,
                   db_size + 5, db_size)},
      {"trunk past the end", 32, db_size + 1,
       fmt::format("Corrupt database: free-list trunk page {} is beyond the database size {}", db_size + 1, db_size)},
  };
  for (const auto& c : cases) {
    auto damaged = image;
    put32(damaged, c.pos, c.value);
    std::string p = dir.path() + "/damaged.db";
    testing_peer::write_file(p, damaged);
    Opened o(std::make_shared<UnixIO>(), p, 1024, 16);
    auto r = o.allocate();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().to_string(), c.message) << c.what;
    auto cache = o.pager->page_cache().read();
    for (size_t k : cache->keys()) EXPECT_FALSE(cache->peek(k)->is_pinned()) << c.what;
  }
}

// A header counting more pages than the file holds is damage: reading such a page is Corrupt, not
// a short read. Once the file holds the page (it grew), the same pager reads it.
TEST(Pager, PageCountedByTheHeaderButPastTheFileIsCorrupt) {
  testing_peer::TempDir dir;
  std::string path = dir.path() + "/cut.db";
  testing_peer::make_boundary_database(path, 1024, 0);
  const auto image = testing_peer::read_file(path);
  const uint32_t db_size = be32(image, 28);
  ASSERT_EQ(image.size(), size_t(db_size) * 1024);
  testing_peer::write_file(path, std::vector<uint8_t>(image.begin(), image.end() - 3 * 1024));
  Opened o(std::make_shared<UnixIO>(), path, 1024, 16);
  ASSERT_TRUE(o.read(db_size - 3).has_value());
  for (uint32_t n : {db_size - 2, db_size}) {
    auto r = o.read(n);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().to_string(),
              fmt::format("Corrupt database: page {} is past the end of the database file, which holds {} pages", n,
                          db_size - 3));
    EXPECT_FALSE(o.pager->page_cache().read()->contains(n));
  }
  testing_peer::write_file(path, image);
  auto grown = o.read(db_size);
  ASSERT_TRUE(grown.has_value()) << grown.error().to_string();
  EXPECT_EQ(std::memcmp((*grown)->get().bytes().data(), image.data() + size_t(db_size - 1) * 1024, 1024), 0);
}

// ---- New databases and page 1 ----

struct NewDb {
  std::shared_ptr<MemoryIO> mem = std::make_shared<MemoryIO>();
  std::shared_ptr<FaultIO> io = std::make_shared<FaultIO>(mem);
  std::shared_ptr<File> file = *io->open_file("new.db", OpenFlags::Create, false);
  std::shared_ptr<DatabaseFile> db = std::make_shared<DatabaseFile>(file);
  std::shared_ptr<BufferPool> pool = BufferPool::begin_init(io, 1 << 20);
  std::shared_ptr<InitLock> lock = std::make_shared<InitLock>();
  std::shared_ptr<InitPage1> slot = std::make_shared<InitPage1>(Pager::default_page1(0));
  std::unique_ptr<Pager> make() { return std::make_unique<Pager>(db, io, PageCache(), pool, lock, slot); }
};

TEST(Pager, NewDatabaseHeaderWithoutIO) {
  NewDb d;
  auto p = d.make();
  EXPECT_FALSE(p->db_initialized());
  auto page = p->read_header_page();
  ASSERT_TRUE(page.has_value() && page->is_done());
  EXPECT_EQ(*IOExt::block(*d.io, [&] { return p->get_schema_cookie(); }), 0u);
  EXPECT_EQ(p->usable_space(), 4096u);
  EXPECT_EQ(d.io->count(FaultIO::Op::Read), 0u);
  ASSERT_TRUE(p->set_initial_journal_version(255).has_value());
  EXPECT_TRUE(p->dirty_page_numbers().empty());
  auto bytes = d.slot->load()->get().bytes();
  EXPECT_EQ(bytes[18], 255);
  EXPECT_EQ(bytes[19], 255);
  // A cookie written through the header view is visible at once.
  ASSERT_TRUE(IOExt::block(*d.io, [&] { return p->with_header_mut([](DatabaseHeader& h) { h.schema_cookie.set(7); }); })
                  .has_value());
  EXPECT_EQ(p->cached_schema_cookie(), 7u);
}

TEST(Pager, PageOneIsWrittenOnceByRacingConnections) {
  for (uint32_t size : {4096u, 8192u, 65536u}) {
    SCOPED_TRACE(size);
    NewDb d;
    auto a = d.make();
    auto b = d.make();
    if (size != 4096) {
      ASSERT_TRUE(a->set_initial_page_size(size).has_value());
    }
    d.io->set_pending(true);
    auto ra = a->maybe_allocate_page1();
    ASSERT_TRUE(ra.has_value() && ra->is_io());
    // While a's write is in flight (its result not yet collected), b must wait, again and again.
    for (int i = 0; i < 3; ++i) {
      auto rb = b->maybe_allocate_page1();
      ASSERT_TRUE(rb.has_value() && rb->is_io());
      EXPECT_TRUE(rb->io().completion.finished());
      ASSERT_TRUE(d.io->step().has_value());
    }
    // The write has ended but a has not resumed yet: b still waits.
    auto rb = b->maybe_allocate_page1();
    ASSERT_TRUE(rb.has_value() && rb->is_io());
    ASSERT_TRUE(IOExt::block(*d.io, [&] { return a->maybe_allocate_page1(); }).has_value());
    ASSERT_TRUE(IOExt::block(*d.io, [&] { return b->maybe_allocate_page1(); }).has_value());
    EXPECT_TRUE(a->db_initialized() && b->db_initialized());
    EXPECT_EQ(d.io->count(FaultIO::Op::Write), 1u);
    EXPECT_FALSE(d.lock->is_locked());
    // The file now holds page 1: header with the chosen page size, one page, an empty table leaf.
    auto buf = make_buffer(Buffer(std::vector<uint8_t>(size)));
    ASSERT_TRUE(d.io->wait_for_completion(*d.file->pread(0, Completion::new_read(buf, nullptr))).has_value());
    const auto& h = DatabaseHeader::view(buf->as_slice());
    EXPECT_EQ(h.page_size.get(), size);
    EXPECT_EQ(h.database_size.get(), 1u);
    EXPECT_EQ(buf->as_slice()[100], 13);
    EXPECT_EQ(*d.file->size(), size);
    if (size == 65536) {
      EXPECT_EQ(buf->as_slice()[16], 0);
      EXPECT_EQ(buf->as_slice()[17], 1);
    }
  }
}

TEST(Pager, FailedPageOneWriteReleasesTheLock) {
  NewDb d;
  auto a = d.make();
  d.io->fail_nth(FaultIO::Op::Write, 1, CompletionError::from_errno(ENOSPC, "write"));
  auto r = IOExt::block(*d.io, [&] { return a->maybe_allocate_page1(); });
  ASSERT_FALSE(r.has_value());
  // Resuming reports the failed write and releases the guard, so another attempt may write.
  auto resumed = a->maybe_allocate_page1();
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().kind(), NerthError::Kind::CompletionError);
  EXPECT_FALSE(d.lock->is_locked());
  EXPECT_FALSE(a->db_initialized());
  ASSERT_TRUE(IOExt::block(*d.io, [&] { return a->maybe_allocate_page1(); }).has_value());
  EXPECT_TRUE(a->db_initialized());
}

TEST(Pager, GrowthSkipsTheLockBytePageAndStopsAtTheMaximum) {
  NewDb d;
  auto p = d.make();
  ASSERT_TRUE(p->set_initial_page_size(65536).has_value());
  ASSERT_TRUE(IOExt::block(*d.io, [&] { return p->maybe_allocate_page1(); }).has_value());
  // Pretend the file already holds 16384 pages of 64 KiB: the next page would hold the lock bytes.
  ASSERT_TRUE(IOExt::block(*d.io, [&] { return p->with_header_mut([](DatabaseHeader& h) { h.database_size.set(16384); }); })
                  .has_value());
  auto page = IOExt::block(*d.io, [&] { return p->allocate_page(); });
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ((*page)->get_id(), 16386u);
  PageRef lock_page = p->page_cache().read()->peek(16385);
  ASSERT_TRUE(lock_page);
  EXPECT_TRUE(lock_page->is_dirty());
  auto lb = lock_page->get().bytes();
  EXPECT_TRUE(std::all_of(lb.begin(), lb.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(*IOExt::block(*d.io, [&] { return p->set_max_page_count(10); }), 16386u);
  auto full = IOExt::block(*d.io, [&] { return p->allocate_page(); });
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().to_string(), "Database is full: database or disk is full");
}

TEST(Pager, FullAutoVacuumLeavesRoomForPointerMaps) {
  NewDb d;
  auto p = d.make();
  p->set_auto_vacuum_mode(AutoVacuumMode::Full);
  ASSERT_TRUE(IOExt::block(*d.io, [&] { return p->maybe_allocate_page1(); }).has_value());
  auto first = IOExt::block(*d.io, [&] { return p->allocate_page(); });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->get_id(), 3u);
  EXPECT_TRUE(p->page_cache().read()->contains(2));
  ASSERT_TRUE(IOExt::block(*d.io, [&] { return p->with_header_mut([](DatabaseHeader& h) { h.database_size.set(821); }); })
                  .has_value());
  auto later = IOExt::block(*d.io, [&] { return p->allocate_page(); });
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ((*later)->get_id(), 823u);
}

TEST(Pager, NewReadTransactionDropsStaleCache) {
  testing_peer::TempDir dir;
  std::string path = dir.path() + "/s.db";
  testing_peer::make_boundary_database(path, 4096, 0);
  // Another writer commits while the file is open: our side takes no whole-file lock, as in
  // multi-process WAL mode.
  auto io = std::make_shared<UnixIO>();
  Opened o(io, path, 4096, 100, *io->open_file(path, OpenFlags::NoFileLock, false));
  EXPECT_FALSE(*IOExt::block(*o.io, [&] { return o.pager->begin_read_tx(); }));
  ASSERT_TRUE(o.read(2).has_value());
  EXPECT_FALSE(*IOExt::block(*o.io, [&] { return o.pager->begin_read_tx(); }));
  EXPECT_TRUE(o.pager->page_cache().read()->contains(2));
  {
    testing_peer::Db peer(path, false);
    peer.exec("INSERT INTO s(v) VALUES('another commit')");
  }
  EXPECT_TRUE(*IOExt::block(*o.io, [&] { return o.pager->begin_read_tx(); }));
  EXPECT_EQ(o.pager->page_cache().read()->len(), 0u);
  EXPECT_EQ(o.pager->cached_schema_cookie(), Pager::kSchemaCookieUnknown);
}

TEST(Pager, CacheSizeChanges) {
  testing_peer::TempDir dir;
  std::string path = dir.path() + "/c.db";
  testing_peer::make_boundary_database(path, 1024, 0);
  Opened o(std::make_shared<UnixIO>(), path, 1024, 10);
  for (size_t n = 1; n <= 10; ++n) ASSERT_TRUE(o.read(n).has_value());
  EXPECT_FALSE(*o.pager->change_page_cache_size(10));
  PageRef held = *o.read(5);  // held by the test: cannot be evicted
  EXPECT_TRUE(*o.pager->change_page_cache_size(0));
  EXPECT_EQ(o.pager->page_cache().read()->capacity(), 10u);
  held.reset();
  EXPECT_FALSE(*o.pager->change_page_cache_size(2));
  EXPECT_LE(o.pager->page_cache().read()->len(), 2u);
  EXPECT_EQ(o.pager->page_cache().read()->spill_threshold(), 1u);
}

}  // namespace
}  // namespace vantu::core::storage::pager

namespace vantu::core::storage::pager {
namespace {

TEST(Pager, ConcurrentReadsOfOnePage) {
  testing_peer::TempDir dir;
  std::string path = dir.path() + "/p.db";
  testing_peer::make_boundary_database(path, 1024, 0);
  FaultFixture f(path, 1024);
  f.io->set_pending(true);
  auto first = f.o->pager->read_page(3);
  ASSERT_TRUE(first.has_value() && first->is_done());
  auto [page, c] = std::move(*first).take();
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->finished());
  EXPECT_TRUE(page->is_locked());
  // A second read while the first is in flight: pending on the read in flight, so a caller that
  // waits on it drives the back end instead of spinning.
  auto second = f.o->pager->read_page(3);
  ASSERT_TRUE(second.has_value() && second->is_io());
  EXPECT_FALSE(second->io().completion.finished());
  EXPECT_TRUE(second->io().completion.same_as(*c));
  ASSERT_TRUE(f.io->wait_for_completion(second->io().completion).has_value());
  EXPECT_TRUE(c->finished());
  auto third = f.o->pager->read_page(3);
  ASSERT_TRUE(third.has_value() && third->is_done());
  EXPECT_EQ(third->value().first, page);
  EXPECT_FALSE(third->value().second.has_value());
  EXPECT_EQ(f.io->count(FaultIO::Op::Read), 1u);
  // The same through the blocking driver, which only steps when given an unfinished completion.
  auto held = f.o->pager->read_page(4);
  ASSERT_TRUE(held.has_value() && held->is_done());
  auto again = IOExt::block(*f.io, [&] { return f.o->pager->read_page(4); });
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->first->is_loaded());
}

// A file that, when asked, reads in the calling thread (as a local file does) through the file it
// wraps, whose reads must then end at once; otherwise it reads only through completions.
class AtOnceFile final : public File {
 public:
  explicit AtOnceFile(std::shared_ptr<File> inner) : inner_(std::move(inner)) {}
  bool at_once = false;
  size_t reads_at_once = 0;
  std::optional<CompletionError> fail_at_once;  // the next read at once fails with this

  std::optional<Result<int64_t>> pread_now(uint64_t pos, std::span<uint8_t> dest) override {
    if (!at_once) return std::nullopt;
    ++reads_at_once;
    if (fail_at_once) return Result<int64_t>(make_error(NerthError::CompletionError(*std::exchange(fail_at_once, {}))));
    auto buf = make_buffer(Buffer(std::vector<uint8_t>(dest.size())));
    int64_t got = -1;
    Completion c = Completion::new_read(buf, [&got](ReadOutcome r) -> std::optional<CompletionError> {
      if (r.has_value()) got = r->bytes_read;
      return std::nullopt;
    });
    auto issued = inner_->pread(pos, c);
    if (!issued.has_value()) return Result<int64_t>(make_error(std::move(issued).error()));
    EXPECT_TRUE(c.finished());
    if (got > 0) std::memcpy(dest.data(), buf->as_slice().data(), size_t(got));
    return Result<int64_t>(got);
  }
  Result<void> lock_file(bool exclusive) override { return inner_->lock_file(exclusive); }
  Result<void> unlock_file() override { return inner_->unlock_file(); }
  Result<Completion> pread(uint64_t pos, Completion c) override { return inner_->pread(pos, std::move(c)); }
  Result<Completion> pwrite(uint64_t pos, std::shared_ptr<Buffer> b, Completion c) override {
    return inner_->pwrite(pos, std::move(b), std::move(c));
  }
  Result<Completion> sync(Completion c, SyncKind kind) override { return inner_->sync(std::move(c), kind); }
  Result<uint64_t> size() override { return inner_->size(); }
  Result<Completion> truncate(uint64_t len, Completion c) override { return inner_->truncate(len, std::move(c)); }

 private:
  std::shared_ptr<File> inner_;
};

// A read handed out while in flight is kept among the reads in flight only until it has finished:
// the next read of another page into the full cache lets it go (and with it the completion and
// its buffer), whether the file does that read at once or through a completion.
TEST(Pager, FinishedReadsInFlightAreLetGo) {
  testing_peer::TempDir dir;
  std::string path = dir.path() + "/p.db";
  testing_peer::make_boundary_database(path, 1024, 0);
  for (bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "next read done at once" : "next read through a completion");
    FaultFixture f(path, 1024);
    auto file = std::make_shared<AtOnceFile>(*f.io->open_file("db", OpenFlags::None, false));
    Opened o(f.io, "db", 1024, 4, file);
    for (size_t n = 2; n <= 5; ++n) ASSERT_TRUE(o.read(n).has_value()) << n;
    f.io->set_pending(true);
    std::weak_ptr<CompletionInner> kept;
    {
      auto first = o.pager->read_page(6);
      ASSERT_TRUE(first.has_value() && first->is_done());
      auto [page, c] = std::move(*first).take();
      ASSERT_TRUE(c.has_value());
      ASSERT_FALSE(c->finished());
      ASSERT_TRUE(f.io->wait_for_completion(*c).has_value());
      EXPECT_TRUE(page->is_loaded());
      kept = c->shared_inner();
    }
    EXPECT_FALSE(kept.expired());  // still among the reads in flight
    f.io->set_pending(false);
    file->at_once = at_once;
    ASSERT_TRUE(o.read(7).has_value());
    EXPECT_EQ(file->reads_at_once, at_once ? 1u : 0u);
    EXPECT_TRUE(kept.expired());
  }
}

// A read done at once into a full cache that fails with an I/O error leaves nothing behind: its
// page neither loaded nor locked, no page pinned, the cache within its size; the next read of it
// reads the file again.
TEST(Pager, ReadDoneAtOnceIntoAFullCacheThatFails) {
  testing_peer::TempDir dir;
  std::string path = dir.path() + "/p.db";
  testing_peer::make_boundary_database(path, 1024, 0);
  FaultFixture f(path, 1024);
  auto file = std::make_shared<AtOnceFile>(*f.io->open_file("db", OpenFlags::None, false));
  Opened o(f.io, "db", 1024, 4, file);
  for (size_t n = 2; n <= 5; ++n) ASSERT_TRUE(o.read(n).has_value()) << n;
  file->at_once = true;
  file->fail_at_once = CompletionError::from_errno(EIO, "read");
  auto r = o.read(6);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), NerthError::Kind::CompletionError);
  EXPECT_EQ(file->reads_at_once, 1u);
  std::vector<size_t> locked;  // a page left locked would look read in flight to every later read
  {
    auto cache = o.pager->page_cache().read();
    EXPECT_LE(cache->len(), 4u);
    for (size_t n : cache->keys()) {
      const PageRef p = cache->peek(n);
      if (p->is_locked()) locked.push_back(n);
      EXPECT_FALSE(p->is_pinned()) << n;
      if (n == 6) {
        EXPECT_FALSE(p->is_loaded());
      }
    }
  }
  ASSERT_EQ(locked, std::vector<size_t>{});
  auto again = o.read(6);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(std::memcmp((*again)->get().bytes().data(), f.image.data() + 5 * 1024, 1024), 0);
  EXPECT_EQ(o.pager->page_cache().read()->peek(6), *again);
}

// A read into a cache full of dirty pages waits for some of them to be written first; the page it
// read meanwhile is kept for the caller's next call, which takes it instead of reading it again.
TEST(Pager, ReadWaitingForASpillIsNotReadAgain) {
  testing_peer::TempDir dir;
  std::string path = dir.path() + "/p.db";
  testing_peer::make_boundary_database(path, 1024, 0);
  FaultFixture f(path, 1024, 4);
  for (size_t n = 2; n <= 5; ++n) {
    auto p = f.o->read(n);
    ASSERT_TRUE(p.has_value()) << n;
    ASSERT_TRUE(f.o->pager->add_dirty(*p).has_value()) << n;
  }
  f.io->set_pending(true);
  const size_t reads = f.io->count(FaultIO::Op::Read);
  auto first = f.o->pager->read_page(6);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->is_io());  // the spill's writes
  ASSERT_TRUE(f.io->wait_for_completion(first->io().completion).has_value());
  auto page = IOExt::block(*f.io, [&] { return f.o->pager->read_page(6); });
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  if (page->second) {
    ASSERT_TRUE(f.io->wait_for_completion(*page->second).has_value());
  }
  EXPECT_EQ(f.io->count(FaultIO::Op::Read), reads + 1);
  ASSERT_TRUE(page->first->is_loaded());
  EXPECT_EQ(std::memcmp(page->first->get().bytes().data(), f.image.data() + 5 * 1024, 1024), 0);
  EXPECT_EQ(f.o->pager->page_cache().read()->peek(6), page->first);
}

TEST(Pager, AddDirtyKeepsTheEvictableCount) {
  testing_peer::TempDir dir;
  std::string path = dir.path() + "/e.db";
  testing_peer::make_boundary_database(path, 1024, 0);
  Opened o(std::make_shared<UnixIO>(), path, 1024, 100);
  PageRef one = *o.read(1);
  PageRef two = *o.read(2);
  PageRef three = *o.read(3);
  auto count = [&] { return o.pager->page_cache().read()->evictable_count(); };
  EXPECT_EQ(count(), 2u);  // page 1 never counts
  ASSERT_TRUE(o.pager->add_dirty(two).has_value());
  EXPECT_EQ(count(), 1u);
  ASSERT_TRUE(o.pager->add_dirty(two).has_value());  // already dirty: unchanged
  EXPECT_EQ(count(), 1u);
  ASSERT_TRUE(o.pager->add_dirty(one).has_value());
  EXPECT_EQ(count(), 1u);
  three->set_dirty();
  three->set_spilled();
  ASSERT_TRUE(o.pager->add_dirty(three).has_value());  // spilled: counted down, spilled cleared
  EXPECT_EQ(count(), 0u);
  EXPECT_FALSE(three->is_spilled());
  EXPECT_EQ(o.pager->dirty_page_numbers(), (std::vector<uint32_t>{1, 2, 3}));
}

// A page flagged dirty is not always in the pager's dirty set: the set may have been emptied under
// it (as for the unwritten page 1, dirty before any transaction), or its image may sit in a frame.
// add_dirty files it again and drops the frame tag either way.
TEST(Pager, AddDirtyFilesADirtyPageTheSetLacks) {
  testing_peer::TempDir dir;
  std::string path = dir.path() + "/d.db";
  testing_peer::make_boundary_database(path, 1024, 0);
  Opened o(std::make_shared<UnixIO>(), path, 1024, 100);
  PageRef two = *o.read(2);
  PageRef three = *o.read(3);
  ASSERT_TRUE(o.pager->add_dirty(two).has_value());
  ASSERT_TRUE(o.pager->add_dirty(three).has_value());
  o.pager->clear_dirty_set();
  ASSERT_TRUE(two->is_dirty());
  ASSERT_TRUE(o.pager->add_dirty(two).has_value());
  EXPECT_EQ(o.pager->dirty_page_numbers(), (std::vector<uint32_t>{2}));
  three->set_wal_tag(make_wal_tag(0, 7));
  ASSERT_TRUE(o.pager->add_dirty(three).has_value());
  EXPECT_EQ(three->wal_tag(), kWalTagNone);
  EXPECT_EQ(o.pager->dirty_page_numbers(), (std::vector<uint32_t>{2, 3}));
}

// A page written again after a savepoint opened is kept for that savepoint once, however often it
// is written: every savepoint opened (a rollback reopens one empty, a release or the end of the
// transaction makes an older one or none the newest) keeps it again, even when the page stayed dirty.
TEST(Pager, SavepointsKeepAPageWrittenAgain) {
  struct Step {
    enum Kind { Open, Write, RollbackTo, Undo, Release, EndSavepoints, Expect } kind;
    size_t arg = 0;       // the page (Write, Expect) or the savepoint's index
    uint8_t value = 0;    // the byte written or expected
  };
  using K = Step;
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"written twice, rolled back",
       {{K::Open}, {K::Write, 2, 1}, {K::Write, 2, 2}, {K::RollbackTo, 0}, {K::Expect, 2, 0}}},
      {"dirty before the savepoint, written under it",
       {{K::Write, 2, 1}, {K::Open}, {K::Write, 2, 2}, {K::Write, 2, 3}, {K::RollbackTo, 0}, {K::Expect, 2, 1}}},
      {"rolled back, written again, rolled back again",
       {{K::Write, 2, 1}, {K::Open}, {K::Write, 2, 2}, {K::RollbackTo, 0}, {K::Write, 2, 3}, {K::Write, 2, 4},
        {K::RollbackTo, 0}, {K::Expect, 2, 1}}},
      {"nested: the inner savepoint keeps the outer one's change",
       {{K::Open}, {K::Write, 2, 1}, {K::Open}, {K::Write, 2, 2}, {K::Write, 3, 7}, {K::RollbackTo, 1},
        {K::Expect, 2, 1}, {K::Expect, 3, 0}, {K::Write, 2, 5}, {K::RollbackTo, 0}, {K::Expect, 2, 0}}},
      {"a statement undone, the next one written and undone",
       {{K::Write, 2, 1}, {K::Open}, {K::Write, 2, 2}, {K::Undo}, {K::Expect, 2, 1}, {K::Open}, {K::Write, 2, 3},
        {K::Write, 2, 4}, {K::Undo}, {K::Expect, 2, 1}}},
      {"an inner savepoint released, then the outer one rolled back",
       {{K::Open}, {K::Write, 3, 1}, {K::Open}, {K::Write, 2, 1}, {K::Release, 1}, {K::Write, 2, 2},
        {K::Write, 3, 2}, {K::RollbackTo, 0}, {K::Expect, 2, 0}, {K::Expect, 3, 0}}},
      {"savepoints ended with the page still dirty, a new one opened",
       {{K::Open}, {K::Write, 2, 1}, {K::EndSavepoints}, {K::Open}, {K::Write, 2, 2}, {K::RollbackTo, 0},
        {K::Expect, 2, 1}}},
  };
  constexpr size_t kAt = 200;  // a byte of the page's free space
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    testing_peer::TempDir dir;
    std::string path = dir.path() + "/s.db";
    testing_peer::make_boundary_database(path, 1024, 0);
    Opened o(std::make_shared<UnixIO>(), path, 1024, 100);
    ASSERT_TRUE(o.pager->open_subjournal().has_value());
    for (size_t n : {2, 3}) (*o.read(n))->get().as_ptr()[kAt] = 0;
    for (const Step& s : steps) {
      switch (s.kind) {
        case K::Open:
          ASSERT_TRUE(o.pager->open_savepoint_with_kind(SavepointKind::make_named("s", false), 100, 0).has_value());
          break;
        case K::Write: {
          PageRef page = *o.read(s.arg);
          ASSERT_TRUE(o.pager->add_dirty(page).has_value());
          page->get().as_ptr()[kAt] = s.value;
          break;
        }
        case K::RollbackTo: ASSERT_TRUE(o.pager->rollback_to_savepoint(s.arg).has_value()); break;
        case K::Undo: ASSERT_TRUE(o.pager->rollback_to_savepoint(o.pager->savepoint_count() - 1).has_value());
          ASSERT_TRUE(o.pager->release_savepoints_from(o.pager->savepoint_count() - 1).has_value());
          break;
        case K::Release: ASSERT_TRUE(o.pager->release_savepoints_from(s.arg).has_value()); break;
        case K::EndSavepoints: ASSERT_TRUE(o.pager->clear_savepoints().has_value()); break;
        case K::Expect: EXPECT_EQ((*o.read(s.arg))->get().bytes()[kAt], s.value) << "page " << s.arg; break;
      }
    }
  }
}

TEST(Pager, EncryptionNeedsOptIn) {
  testing_peer::TempDir dir;
  std::string path = dir.path() + "/n.db";
  testing_peer::make_boundary_database(path, 1024, 0);
  Opened o(std::make_shared<UnixIO>(), path, 1024, 100);
  auto r = o.pager->set_encryption_context(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "Invalid argument supplied: encryption is an opt in feature. enable it via passing `--experimental-encryption`");
  EXPECT_EQ(o.pager->io_ctx().read()->kind(), IOContext::Kind::None);
  auto h = IOExt::block(*o.io, [&] { return HeaderRefMut::from_pager(*o.pager); });
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->borrow_mut().page_size.get(), 1024u);
  EXPECT_TRUE(h->page()->is_dirty());
}

}  // namespace
}  // namespace vantu::core::storage::pager

namespace vantu::core::storage::pager {
namespace {

struct FakeCursor final : btree::CursorTrait {
  explicit FakeCursor(int64_t root) : root(root) {}
  int64_t root_page() const override { return root; }
  void set_has_peers_for_external_writes(bool v) override { has_peers = v; }
  void invalidate_btree_cache() override { ++invalidated; }
  int64_t root;
  bool has_peers = false;
  int invalidated = 0;
};

TEST(Pager, CursorRegistry) {
  Pager p(nullptr, nullptr, nullptr);
  FakeCursor a(2), b(2), c(2), other(5);
  p.register_cursor(&a);
  EXPECT_FALSE(a.has_peers);
  EXPECT_TRUE(p.snapshot_peers_for_root(&a).empty());
  p.register_cursor(&b);
  EXPECT_TRUE(a.has_peers && b.has_peers);
  p.register_cursor(&c);
  p.register_cursor(&other);
  EXPECT_FALSE(other.has_peers);
  EXPECT_EQ(p.snapshot_peers_for_root(&a), (std::vector<btree::CursorTrait*>{&b, &c}));
  p.unregister_cursor(&a);  // the last entry moves into its place
  EXPECT_EQ(p.snapshot_peers_for_root(&b), (std::vector<btree::CursorTrait*>{&c}));
  p.unregister_cursor(&b);
  EXPECT_FALSE(c.has_peers);
  p.invalidate_all_cursors();
  EXPECT_EQ(c.invalidated, 1);
  EXPECT_EQ(other.invalidated, 1);
  EXPECT_EQ(a.invalidated, 0);
  p.unregister_cursor(&c);
  p.unregister_cursor(&other);
  p.invalidate_all_cursors();
  EXPECT_EQ(c.invalidated, 1);
}

}  // namespace
}  // namespace vantu::core::storage::pager
