// The store's savepoint stack with named savepoints beside statement savepoints: ROLLBACK TO undoes
// every savepoint from the named one up, newest first, and keeps it open; RELEASE merges; the
// statement functions leave a named savepoint alone; the header and the write set follow.
#include <gtest/gtest.h>

#include "engine/mvcc/database/store.hpp"
#include "engine/types/record.hpp"

namespace vantu::core::mvcc {
namespace {

constexpr MVTableId T = -2;

Row row(int64_t rowid, uint8_t v) { return Row::new_table_row(RowID{T, rowid}, {v}, 1); }

Result<void> commit(MvStore& s, uint64_t tx) {
  auto m = s.commit_tx(tx);
  for (int i = 0; i < 100; i++)
    if (TRY(m.step())) return {};
  return make_error(NerthError::InternalError("commit did not finish"));
}

// The rowids of T the transaction sees, with their values: "1=1,3=3".
std::string visible(MvStore& s, uint64_t tx) {
  std::string out;
  for (int64_t id = 1; id <= 9; ++id) {
    auto r = s.read(tx, RowID{T, id});
    if (!r || !*r) continue;
    out += (out.empty() ? "" : ",") + std::to_string(id) + "=" + std::to_string((*r)->payload()[0]);
  }
  return out;
}

uint32_t cookie(MvStore& s, uint64_t tx) {
  return *s.with_header(tx, [](const storage::sqlite3_ondisk::DatabaseHeader& h) { return h.schema_cookie.get(); });
}

void set_cookie(MvStore& s, uint64_t tx, uint32_t v) {
  ASSERT_TRUE(s.with_header_mut([&](storage::sqlite3_ondisk::DatabaseHeader& h) { h.schema_cookie.set(v); }, tx));
}

TEST(MvStoreSavepoints, RollbackToUndoesEverySavepointAboveAndKeepsItOpen) {
  MvStore s;
  {
    std::unique_lock l(s.global_header_mu);
    s.global_header.emplace();
    s.global_header->schema_cookie.set(1);
  }
  const uint64_t t0 = *s.begin_tx();
  ASSERT_TRUE(s.insert(t0, row(1, 1)));
  ASSERT_TRUE(s.insert(t0, row(2, 2)));
  ASSERT_TRUE(commit(s, t0));

  const uint64_t tx = *s.begin_tx();
  auto t = s.get_tx(tx);
  ASSERT_EQ(cookie(s, tx), 1u);
  ASSERT_TRUE(s.insert(tx, row(3, 3)));  // before any savepoint: stays
  const size_t live = s.live_version_count_approx.load();

  s.begin_named_savepoint(tx, "a", true, 0);
  ASSERT_EQ(*s.delete_row(tx, RowID{T, 1}), true);
  set_cookie(s, tx, 5);
  // A statement inside it: released, its records join a's.
  s.begin_statement_savepoint(tx);
  ASSERT_TRUE(s.insert(tx, row(4, 4)));
  s.release_savepoint(tx);
  // The statement functions act on a statement savepoint only.
  EXPECT_FALSE(s.rollback_first_savepoint(tx));
  s.release_savepoint(tx);
  EXPECT_EQ(s.named_savepoint_count(tx), 1u);

  s.begin_named_savepoint(tx, "b", false, 7);
  ASSERT_TRUE(s.insert(tx, row(5, 5)));
  ASSERT_EQ(*s.delete_row(tx, RowID{T, 2}), true);
  ASSERT_EQ(*s.delete_row(tx, RowID{T, 3}), true);
  set_cookie(s, tx, 9);
  // A failed statement inside b: only its own change goes, and the header it changed.
  s.begin_statement_savepoint(tx);
  ASSERT_TRUE(s.insert(tx, row(6, 6)));
  set_cookie(s, tx, 11);
  EXPECT_TRUE(s.rollback_first_savepoint(tx));
  EXPECT_EQ(cookie(s, tx), 9u);
  EXPECT_EQ(visible(s, tx), "4=4,5=5");

  EXPECT_FALSE(s.rollback_to_named_savepoint(tx, "A")) << "names are matched exactly";
  EXPECT_EQ(s.release_named_savepoint(tx, "zz"), ReleaseNamedOutcome::NotFound);

  // Back to b: a's changes stay.
  ASSERT_TRUE(s.rollback_to_named_savepoint(tx, "b"));
  EXPECT_EQ(visible(s, tx), "2=2,3=3,4=4");
  EXPECT_EQ(cookie(s, tx), 5u);
  EXPECT_TRUE(t->header_dirty.load());
  EXPECT_EQ(s.named_savepoint_count(tx), 2u) << "b stays open";

  // Back to a: b (already empty) and a are undone; the write set holds row 3 alone.
  ASSERT_TRUE(s.insert(tx, row(7, 7)));
  ASSERT_TRUE(s.rollback_to_named_savepoint(tx, "a"));
  EXPECT_EQ(visible(s, tx), "1=1,2=2,3=3");
  EXPECT_EQ(cookie(s, tx), 1u);
  EXPECT_FALSE(t->header_dirty.load()) << "the header is as the transaction began with it";
  EXPECT_EQ(t->write_set_len(), 1u);
  EXPECT_EQ(s.live_version_count_approx.load(), live);
  EXPECT_EQ(s.named_savepoint_count(tx), 1u);

  // More writes, savepoints inside a, and a RELEASE of the outer of two: their changes join a.
  ASSERT_TRUE(s.insert(tx, row(4, 40)));
  s.begin_named_savepoint(tx, "c", false, 0);
  ASSERT_TRUE(s.insert(tx, row(5, 50)));
  s.begin_named_savepoint(tx, "d", false, 0);
  ASSERT_EQ(*s.delete_row(tx, RowID{T, 2}), true);
  EXPECT_EQ(s.release_named_savepoint(tx, "c"), ReleaseNamedOutcome::Released);
  EXPECT_EQ(s.named_savepoint_count(tx), 1u);
  EXPECT_EQ(visible(s, tx), "1=1,3=3,4=40,5=50");
  // a began the transaction: its release is the caller's commit.
  EXPECT_EQ(s.release_named_savepoint(tx, "a"), ReleaseNamedOutcome::BeganTransaction);
  ASSERT_TRUE(s.rollback_to_named_savepoint(tx, "a"));
  EXPECT_EQ(visible(s, tx), "1=1,2=2,3=3");

  // The same name twice: the newest is meant.
  s.begin_named_savepoint(tx, "x", false, 0);
  ASSERT_TRUE(s.insert(tx, row(8, 8)));
  s.begin_named_savepoint(tx, "x", false, 0);
  ASSERT_TRUE(s.insert(tx, row(9, 9)));
  ASSERT_TRUE(s.rollback_to_named_savepoint(tx, "x"));
  EXPECT_EQ(visible(s, tx), "1=1,2=2,3=3,8=8");
  EXPECT_EQ(s.release_named_savepoint(tx, "x"), ReleaseNamedOutcome::Released);
  EXPECT_EQ(s.release_named_savepoint(tx, "x"), ReleaseNamedOutcome::Released);
  EXPECT_EQ(s.named_savepoint_count(tx), 1u);

  ASSERT_TRUE(commit(s, tx));
  const uint64_t after = *s.begin_tx();
  EXPECT_EQ(visible(s, after), "1=1,2=2,3=3,8=8");
  s.rollback_tx(after);
}

// A row written before a savepoint and again inside it keeps its place in the write set when the
// savepoint is rolled back; one first written inside it leaves, so that a later commit does not
// check a row the transaction no longer writes.
TEST(MvStoreSavepoints, RollbackToPrunesOnlyRowsTheSavepointBroughtIn) {
  MvStore s;
  const uint64_t t0 = *s.begin_tx();
  for (int64_t id : {1, 2}) ASSERT_TRUE(s.insert(t0, row(id, uint8_t(id))));
  ASSERT_TRUE(commit(s, t0));

  const uint64_t a = *s.begin_tx();
  ASSERT_EQ(*s.delete_row(a, RowID{T, 1}), true);
  s.begin_named_savepoint(a, "s", false, 0);
  ASSERT_TRUE(s.insert(a, row(1, 10)));
  ASSERT_EQ(*s.delete_row(a, RowID{T, 2}), true);
  ASSERT_TRUE(s.rollback_to_named_savepoint(a, "s"));
  EXPECT_EQ(s.get_tx(a)->write_set_len(), 1u);

  // Another transaction writes row 2 (free again) and commits; a commits its delete of row 1.
  const uint64_t b = *s.begin_tx();
  ASSERT_EQ(*s.delete_row(b, RowID{T, 2}), true);
  ASSERT_TRUE(commit(s, b));
  ASSERT_TRUE(commit(s, a));
  const uint64_t c = *s.begin_tx();
  EXPECT_EQ(visible(s, c), "");
  s.rollback_tx(c);
}

}  // namespace
}  // namespace vantu::core::mvcc
