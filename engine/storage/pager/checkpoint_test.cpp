// Checkpoints of an encrypted database: frames are copied as they are to their own page numbers,
// and page 1's change counter advances through the page transform. Checked by reading every row
// back from the database file alone, with the key, after the log was truncated.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "engine/io/memory.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/btree/test_rows.hpp"
#include "engine/storage/encryption/encryption_settings.hpp"
#include "engine/storage/pager/checkpoint.hpp"
#include "engine/storage/pager/commit.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/storage/testing/io_files.hpp"

namespace vantu::core::storage::pager {
namespace {

using Bytes = std::vector<uint8_t>;
using btree::BTreeCursor;
using encryption::CipherMode;

constexpr uint32_t kPage = 4096;
const CommitParams kFull{0, 0, wal::SyncMode::Full, true};

uint32_t be32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

struct Conn {
  std::shared_ptr<MemoryIO> io;
  std::shared_ptr<Pager> pager;

  Conn(std::shared_ptr<MemoryIO> mem, std::shared_ptr<wal::WalFileShared> shared, bool fresh) : io(std::move(mem)) {
    auto pool = BufferPool::begin_init(io, 1 << 22);
    auto file = io->open_file("e.db", OpenFlags::Create, false).value();
    auto slot = std::make_shared<InitPage1>(fresh ? Pager::default_page1(0) : nullptr);
    if (!fresh) {
      EXPECT_TRUE(pool->finalize_with_page_size(kPage).has_value());
    }
    pager = std::make_shared<Pager>(std::make_shared<DatabaseFile>(file), io, PageCache(64), pool,
                                    std::make_shared<InitLock>(), slot);
    pager->set_page_size(kPage);
    pager->set_enable_encryption(true);
    if (fresh) {
      EXPECT_TRUE(pager->set_initial_journal_version(2).has_value());
    }
    pager->set_wal(std::make_shared<wal::WalFile>(io, shared, pool));
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(7 + i * 13);
    EXPECT_TRUE(encryption::apply_encryption_to_pager(*pager, CipherMode::Aegis256,
                                                      encryption::EncryptionKey::from_bytes(key))
                    .has_value());
  }
  template <class F>
  auto block(F&& f) {
    return IOExt::block(*io, std::forward<F>(f));
  }
  void begin_write() {
    ASSERT_TRUE(block([&] { return pager->begin_read_tx(); }).has_value());
    ASSERT_TRUE(pager->wal()->begin_write_tx(0).has_value());
  }
  void insert(BTreeCursor& c, int64_t id) {
    const Bytes b = btree::testing::filler(40, uint32_t(id));
    const ImmutableRecord r = btree::testing::row_record(id, b);
    ASSERT_TRUE(block([&] { return c.seek(SeekKey::TableRowId(id), SeekOp::GE(true)); }).has_value());
    ASSERT_TRUE(block([&] { return c.insert(btree::BTreeKey::table_rowid(id, &r)); }).has_value());
  }
  int64_t count(int64_t root) {
    EXPECT_TRUE(block([&] { return pager->begin_read_tx(); }).has_value());
    BTreeCursor c(pager, root);
    int64_t n = 0;
    EXPECT_TRUE(block([&] { return c.rewind(); }).has_value());
    while (c.has_record()) {
      ++n;
      if (!block([&] { return c.next(); }).has_value()) return -1;
    }
    end_read_tx(*pager);
    return n;
  }
};

TEST(EncryptedCheckpoint, TruncateLeavesAFileThatReadsBackWithTheKey) {
  auto io = std::make_shared<MemoryIO>();
  auto shared = wal::WalFileShared::open_shared_if_exists(io, "e.db-wal", OpenFlags::Create).value();
  int64_t root = 0;
  {
    Conn c(io, shared, true);
    ASSERT_TRUE(c.block([&] { return c.pager->maybe_allocate_page1(); }).has_value());
    c.begin_write();
    root = int64_t(c.block([&] { return c.pager->btree_create(CreateBTreeFlags{CreateBTreeFlags::kTable}); }).value());
    BTreeCursor cur(c.pager, root);
    for (int64_t id = 1; id <= 300; ++id) c.insert(cur, id);
    ASSERT_TRUE(commit_tx_blocking(*c.pager, kFull).has_value());
    // Everything so far goes to the file, the log staying in its generation.
    ASSERT_TRUE(c.pager->blocking_checkpoint({wal::CheckpointMode::Kind::Passive, std::nullopt}, wal::SyncMode::Full)
                    .has_value());
    const uint64_t with_page1 = shared->load_snapshot().max_frame;
    // A second commit that leaves the header alone: no frame of page 1, so the checkpoint advances
    // the file's change counter through the page transform.
    c.begin_write();
    {
      BTreeCursor more(c.pager, root);
      c.insert(more, 301);
    }
    ASSERT_TRUE(commit_tx_blocking(*c.pager, kFull).has_value());
    ASSERT_EQ(shared->load_snapshot().max_frame, with_page1 + 1) << "the second commit should be one frame";
    const Bytes before = testing_peer::get_file(*io, "e.db");

    auto r = c.pager->blocking_checkpoint({wal::CheckpointMode::Kind::Truncate, std::nullopt}, wal::SyncMode::Full);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(testing_peer::get_file(*io, "e.db-wal").size(), 0u);
    const Bytes db = testing_peer::get_file(*io, "e.db");
    EXPECT_EQ(db.size(), size_t(be32(db, 28)) * kPage);
    EXPECT_EQ(be32(db, 92), be32(db, 24));
    if (before.size() >= 100) {
      EXPECT_GT(be32(db, 24), be32(before, 24));
    }
    EXPECT_EQ(c.count(root), 301);
  }
  // A new connection over the database file alone (the log is empty) reads every row.
  auto reopened = wal::WalFileShared::open_shared_if_exists(io, "e.db-wal", OpenFlags::Create).value();
  Conn fresh(io, reopened, false);
  auto page1 = fresh.block([&] { return fresh.pager->read_header_page(); });
  ASSERT_TRUE(page1.has_value()) << page1.error().to_string();
  EXPECT_EQ(fresh.count(root), 301);
}

}  // namespace
}  // namespace vantu::core::storage::pager
