// The transaction's copy of the database header: the committed header comes from page 1 once, every
// transaction begins with a copy, changes stay in that copy until the exclusive transaction that made
// them commits, and a commit that changed nothing never publishes its stale copy.
#include <gtest/gtest.h>

#include "engine/io/memory.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/storage/btree/memory_db.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::mvcc {
namespace {

namespace peer = storage::testing_peer;
using storage::btree::testing::MemoryDb;
using storage::sqlite3_ondisk::DatabaseHeader;

Result<void> commit(MvStore& s, uint64_t tx) {
  auto m = s.commit_tx(tx);
  for (int i = 0; i < 100; i++)
    if (TRY(m.step())) return {};
  return make_error(NerthError::InternalError("commit did not finish"));
}

uint32_t cookie(MvStore& s, std::optional<uint64_t> tx) {
  auto r = s.with_header(tx, [](const DatabaseHeader& h) { return h.schema_cookie.get(); });
  EXPECT_TRUE(r.has_value());
  return r ? *r : 0;
}

Result<void> set_cookie(MvStore& s, std::optional<uint64_t> tx, uint32_t v) {
  return s.with_header_mut([v](DatabaseHeader& h) { h.schema_cookie.set(v); }, tx);
}

// A file libsqlite3 made with two schema changes (schema cookie 2), every read held pending.
std::vector<uint8_t> sample_image() {
  peer::TempDir dir;
  std::string path = dir.path() + "/h.db";
  {
    peer::Db p(path, false);
    p.exec("PRAGMA journal_mode=DELETE; CREATE TABLE a(x); CREATE TABLE b(y)");
  }
  return peer::read_file(path);
}

TEST(MvccHeader, CommittedHeaderIsReadOnceAndCopiedAtBegin) {
  auto image = sample_image();
  MemoryDb db(image, 16, true);
  ASSERT_NE(db.pager, nullptr);
  auto& fault = static_cast<FaultIO&>(*db.io);
  MvStore s;
  auto none = s.with_header(std::nullopt, [](const DatabaseHeader& h) { return h.schema_cookie.get(); });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "Internal error: global_header not initialized");

  uint64_t t1 = *s.begin_tx(*db.pager);
  EXPECT_EQ(cookie(s, t1), 2u);
  EXPECT_EQ(cookie(s, std::nullopt), 2u);
  fault.reset_counts();
  uint64_t t2 = *s.begin_tx(*db.pager);
  EXPECT_EQ(fault.count(FaultIO::Op::Read), 0u);
  EXPECT_EQ(cookie(s, t2), 2u);
  s.rollback_tx(t1);
  s.rollback_tx(t2);
}

TEST(MvccHeader, EmptyFileGetsItsFirstPage) {
  auto io = std::make_shared<MemoryIO>();
  auto file = io->open_file("e.db", OpenFlags::Create, false).value();
  auto pool = storage::pager::BufferPool::begin_init(io, 1 << 22);
  auto pager = std::make_shared<storage::pager::Pager>(
      std::make_shared<storage::DatabaseFile>(file), io, storage::pager::PageCache(16), pool,
      std::make_shared<storage::pager::InitLock>(),
      std::make_shared<storage::pager::InitPage1>(storage::pager::Pager::default_page1(0)));
  pager->set_page_size(4096);
  MvStore s;
  auto t = s.begin_tx(*pager);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_TRUE(pager->db_initialized());
  auto ps = s.with_header(*t, [](const DatabaseHeader& h) { return h.page_size.get(); });
  ASSERT_TRUE(ps.has_value());
  EXPECT_EQ(*ps, 4096u);
  s.rollback_tx(*t);
}

TEST(MvccHeader, ChangesStayInTheCopyUntilTheExclusiveCommit) {
  auto image = sample_image();
  MemoryDb db(image, 16, false);
  MvStore s;
  uint64_t other = *s.begin_tx(*db.pager);
  uint64_t x = *s.begin_tx(*db.pager);
  ASSERT_TRUE(s.begin_exclusive_tx(x).has_value());
  ASSERT_TRUE(set_cookie(s, x, 9).has_value());
  EXPECT_TRUE(s.get_tx(x)->header_dirty.load());
  EXPECT_FALSE(s.get_tx(other)->header_dirty.load());
  EXPECT_EQ(cookie(s, x), 9u);
  EXPECT_EQ(cookie(s, other), 2u);
  EXPECT_EQ(cookie(s, std::nullopt), 2u);
  ASSERT_TRUE(commit(s, x).has_value());
  EXPECT_EQ(cookie(s, std::nullopt), 9u);
  EXPECT_EQ(cookie(s, *s.begin_tx(*db.pager)), 9u);

  // The older transaction writes a row and commits after: it began before the schema change, so
  // its commit fails, and its copy (cookie 2) never replaces the committed header.
  ASSERT_TRUE(s.insert(other, Row::new_table_row(RowID{-2, 1}, {1}, 1)).has_value());
  auto stale = commit(s, other);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), NerthError::Kind::SchemaConflict);
  s.rollback_tx(other);
  EXPECT_EQ(cookie(s, std::nullopt), 9u);

  // A header change that is not a schema change: the older writer commits, and its unchanged copy
  // (user_version 0) does not undo the exclusive transaction's user_version.
  other = *s.begin_tx(*db.pager);
  x = *s.begin_tx(*db.pager);
  ASSERT_TRUE(s.begin_exclusive_tx(x).has_value());
  ASSERT_TRUE(s.with_header_mut([](DatabaseHeader& h) { h.user_version.set(7); }, x).has_value());
  ASSERT_TRUE(commit(s, x).has_value());
  ASSERT_TRUE(s.insert(other, Row::new_table_row(RowID{-2, 1}, {1}, 1)).has_value());
  ASSERT_TRUE(commit(s, other).has_value());
  EXPECT_EQ(*s.with_header(std::nullopt, [](const DatabaseHeader& h) { return h.user_version.get(); }), 7);
  EXPECT_EQ(cookie(s, std::nullopt), 9u);

  // A removed transaction is named in the error; without a transaction the committed header changes.
  auto gone = s.with_header(other, [](const DatabaseHeader& h) { return h.schema_cookie.get(); });
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), NerthError::Kind::NoSuchTransactionID);
  EXPECT_NE(gone.error().to_string().find(std::to_string(other)), std::string::npos);
  ASSERT_TRUE(set_cookie(s, std::nullopt, 11).has_value());
  EXPECT_EQ(cookie(s, std::nullopt), 11u);

  // A writer's own error comes back, and the copy is still marked changed.
  uint64_t y = *s.begin_tx(*db.pager);
  auto failed = s.with_header_mut(
      [](DatabaseHeader& h) -> Result<void> {
        h.user_version.set(5);
        return make_error(NerthError::ReadOnly());
      },
      y);
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->has_value());
  EXPECT_TRUE(s.get_tx(y)->header_dirty.load());
  s.rollback_tx(y);
}

TEST(MvccHeader, WalPositionsOrderBySequenceThenFrame) {
  EXPECT_LT((WalPos{0, 1000}), (WalPos{1, 0}));
  EXPECT_LT((WalPos{1, 0}), (WalPos{1, 1}));
  EXPECT_EQ((WalPos{2, 3}).debug_string(), "WalPos { checkpoint_seq: 2, frame: 3 }");
  EXPECT_TRUE(WalPos::unset().is_unset());
  EXPECT_FALSE((WalPos{0, 0}).is_unset());
}

}  // namespace
}  // namespace vantu::core::mvcc
