// Commit and rollback of the pager through the write-ahead log, read back by libsqlite3.
#include "engine/storage/pager/commit.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

#include "engine/io/memory.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::storage::pager {
namespace {

using testing_peer::Db;
using testing_peer::TempDir;
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kPage = 1024;

struct Fixture {
  std::shared_ptr<MemoryIO> io = std::make_shared<MemoryIO>();
  std::shared_ptr<File> file;
  std::shared_ptr<BufferPool> pool = BufferPool::begin_init(io, 1 << 20);
  std::unique_ptr<Pager> pager;
  std::shared_ptr<wal::WalFileShared> shared;
  std::vector<Bytes> images;

  explicit Fixture(int transactions) {
    TempDir dir;
    std::string path = dir.path() + "/src.db";
    {
      Db db(path, false);
      db.exec("PRAGMA page_size=1024; PRAGMA journal_mode=DELETE; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)");
      auto snap = [&] {
        Bytes b = testing_peer::read_file(path);
        b[18] = b[19] = 2;
        images.push_back(std::move(b));
      };
      snap();
      for (int i = 0; i < transactions; ++i) {
        db.exec(fmt::format("INSERT INTO t(b) SELECT printf('%.*c', 90, char(97 + {})) FROM (SELECT 1 UNION ALL "
                            "SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5 UNION ALL SELECT 6 "
                            "UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9 UNION ALL SELECT 10)",
                            i % 26));
        snap();
      }
    }
    file = *io->open_file("p.db", OpenFlags::Create, false);
    auto w = file->pwrite(0, make_buffer(Buffer(Bytes(images[0]))), Completion::new_write([](CompletionOutcome) {}));
    EXPECT_TRUE(w.has_value() && io->wait_for_completion(*w).has_value());
    EXPECT_TRUE(pool->finalize_with_page_size(kPage).has_value());
    pager = std::make_unique<Pager>(std::make_shared<DatabaseFile>(file), io, PageCache(), pool,
                                    std::make_shared<InitLock>(), std::make_shared<InitPage1>());
    pager->set_page_size(kPage);
    shared = wal::WalFileShared::open_shared_if_exists(io, "p.db-wal", OpenFlags::Create).value();
  }

  PageRef read(size_t n) {
    auto r = IOExt::block(*io, [&] { return pager->read_page(int64_t(n)); });
    EXPECT_TRUE(r.has_value());
    auto [page, c] = std::move(*r);
    if (c) {
      EXPECT_TRUE(io->wait_for_completion(*c).has_value());
    }
    return page;
  }

  // Brings the pager's pages to images[i] as dirty pages.
  void stage(size_t i) {
    const Bytes& from = images[i - 1];
    const Bytes& to = images[i];
    // New pages are allocated in order before page 1 takes its new image (size included).
    const uint32_t count = uint32_t(to.size() / kPage);
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t p = k + 1 == count ? 1 : k + 2;
      PageRef page;
      if (p * kPage <= from.size()) {
        if (std::memcmp(from.data() + (p - 1) * kPage, to.data() + (p - 1) * kPage, kPage) == 0) continue;
        page = read(p);
      } else {
        auto r = IOExt::block(*io, [&] { return pager->allocate_page(); });
        ASSERT_TRUE(r.has_value());
        page = *r;
        ASSERT_EQ(page->get().id, p);
      }
      auto dst = page->get().as_ptr();
      // Page 1 keeps the counter we maintain; SQLite's copy of it is not ours to take.
      Bytes img(to.begin() + (p - 1) * kPage, to.begin() + p * kPage);
      if (p == 1) std::memcpy(img.data() + 24, dst.data() + 24, 4), std::memcpy(img.data() + 92, dst.data() + 92, 4);
      std::memcpy(dst.data(), img.data(), kPage);
      ASSERT_TRUE(pager->add_dirty(page).has_value());
    }
  }

  Bytes file_bytes(File& f) {
    uint64_t n = f.size().value();
    return wal::read_exact_bytes_from_file(*io, f, 0, n).value().value_or(Bytes{});
  }
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

TEST(PagerCommit, CommitsOpenInSqliteWithTheChangeCounterAdvanced) {
  Fixture f(4);
  wal::WalFile wal(f.io, f.shared);
  const uint32_t counter0 = be32(f.images[0].data() + 24);
  for (size_t i = 1; i < f.images.size(); ++i) {
    ASSERT_TRUE(wal.begin_read_tx().has_value());
    ASSERT_TRUE(wal.begin_write_tx().has_value());
    f.stage(i);
    ASSERT_FALSE(f.pager->dirty_page_numbers().empty());
    ASSERT_TRUE(commit_dirty_pages(*f.pager, wal, wal::SyncMode::Full).has_value());
    EXPECT_TRUE(f.pager->dirty_page_numbers().empty());
    PageRef p1 = f.read(1);
    EXPECT_FALSE(p1->is_dirty());
    EXPECT_EQ(be32(p1->get().bytes().data() + 24), counter0 + i);
    EXPECT_EQ(be32(p1->get().bytes().data() + 92), counter0 + i);
    wal.end_write_tx();
    wal.end_read_tx();
  }
  TempDir dir;
  std::string path = dir.path() + "/out.db";
  testing_peer::write_file(path, f.file_bytes(*f.file));
  testing_peer::write_file(path + "-wal", f.file_bytes(*f.shared->file()));
  Db db(path, false);
  EXPECT_EQ(db.scalar_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db.scalar_text("SELECT count(*) FROM t"), "40");
  EXPECT_EQ(db.scalar_text("SELECT group_concat(substr(b, 1, 1), '') FROM (SELECT b FROM t ORDER BY a)"),
            std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c') + std::string(10, 'd'));
}

TEST(PagerRollback, WriteRollbackDropsEveryChangeAndReleasesTheLog) {
  Fixture f(1);
  wal::WalFile wal(f.io, f.shared);
  ASSERT_TRUE(wal.begin_read_tx().has_value());
  ASSERT_TRUE(wal.begin_write_tx().has_value());
  f.stage(1);
  ASSERT_FALSE(f.pager->dirty_page_numbers().empty());
  rollback_tx(*f.pager, wal, true);
  EXPECT_TRUE(f.pager->dirty_page_numbers().empty());
  EXPECT_FALSE(f.pager->page_cache().read()->contains(2));
  EXPECT_EQ(f.pager->cached_schema_cookie(), Pager::kSchemaCookieUnknown);
  EXPECT_FALSE(wal.holds_write_lock());
  EXPECT_FALSE(wal.holds_read_lock());
  PageRef p2 = f.read(2);
  auto bytes = p2->get().bytes();
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), f.images[0].begin() + kPage));
  // The log is free for the next writer and nothing was appended.
  wal::WalFile other(f.io, f.shared);
  ASSERT_TRUE(other.begin_read_tx().has_value());
  EXPECT_TRUE(other.begin_write_tx().has_value());
  EXPECT_EQ(f.shared->load_snapshot().max_frame, 0u);
}

}  // namespace
}  // namespace vantu::core::storage::pager
