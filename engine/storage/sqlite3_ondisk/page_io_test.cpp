// Page reads, single-page writes, batch writes and syncs against the in-memory back end, with a
// scripted file for short counts, failures and refusals.
#include "engine/storage/sqlite3_ondisk/page_io.hpp"

#include <gtest/gtest.h>

#include "engine/io/memory.hpp"
#include "engine/storage/testing/scripted_file.hpp"

namespace vantu::core::storage::sqlite3_ondisk {
namespace {

using pager::make_page;

struct Fixture {
  std::shared_ptr<MemoryIO> io = std::make_shared<MemoryIO>();
  std::shared_ptr<File> raw = *io->open_file("db", OpenFlags::Create, false);
  std::shared_ptr<testing_peer::ScriptedFile> file = std::make_shared<testing_peer::ScriptedFile>(raw);
  std::shared_ptr<DatabaseFile> db = std::make_shared<DatabaseFile>(file);
  std::shared_ptr<pager::BufferPool> pool = pager::BufferPool::begin_init(io, 1 << 20);
  pager::Pager pgr{db, io, pool};

  Fixture() { pgr.set_page_size(4096); }
  void put(uint64_t pos, std::vector<uint8_t> bytes) {
    ASSERT_TRUE(raw->pwrite(pos, make_buffer(Buffer(std::move(bytes))), Completion::new_write(nullptr)).has_value());
  }
  Completion read(const PageRef& page, bool allow_empty) {
    page->set_locked();
    auto c = begin_read_page(*db, *pool, page, page->get_id(), allow_empty, IOContext::none());
    EXPECT_TRUE(c.has_value());
    return *c;
  }
};

TEST(PageIO, ReadInstallsThePage) {
  Fixture f;
  f.put(4096, std::vector<uint8_t>(4096, 0x5A));
  auto page = make_page(2);
  page->set_wal_tag(77);
  Completion c = f.read(page, false);
  ASSERT_TRUE(c.succeeded());
  EXPECT_TRUE(page->is_loaded());
  EXPECT_FALSE(page->is_locked());
  EXPECT_EQ(page->wal_tag(), pager::kWalTagNone);
  ASSERT_EQ(page->get().bytes().size(), 4096u);
  EXPECT_EQ(page->get().bytes()[4095], 0x5A);
}

TEST(PageIO, ShortAndEmptyReads) {
  struct Case {
    const char* what;
    size_t page;
    bool allow_empty;
    int32_t short_by;
    const char* error;  // nullptr: succeeds
    size_t loaded_len;
  } cases[] = {
      {"past the end, allowed", 5, true, 0, nullptr, 0},
      {"past the end", 5, false, 0, "I/O error: short read on page 5: expected 4096 bytes, got 0", 0},
      {"half a page", 2, false, 0, "I/O error: short read on page 2: expected 4096 bytes, got 1904", 0},
      {"reported short", 1, true, 1, "I/O error: short read on page 1: expected 4096 bytes, got 4095", 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.put(0, std::vector<uint8_t>(6000, 1));
    f.file->short_read_by = c.short_by;
    auto page = make_page(int64_t(c.page));
    Completion done = f.read(page, c.allow_empty);
    ASSERT_TRUE(done.finished()) << c.what;
    EXPECT_FALSE(page->is_locked()) << c.what;
    if (c.error == nullptr) {
      EXPECT_TRUE(done.succeeded()) << c.what;
      EXPECT_TRUE(page->is_loaded()) << c.what;
      EXPECT_EQ(page->get().bytes().size(), c.loaded_len) << c.what;
    } else {
      ASSERT_TRUE(done.get_error().has_value()) << c.what;
      EXPECT_EQ(done.get_error()->to_string(), c.error) << c.what;
      EXPECT_FALSE(page->is_loaded()) << c.what;
      EXPECT_EQ(page->get().buffer, nullptr) << c.what;
    }
  }
}

TEST(PageIO, FailedReadLeavesPageUnloaded) {
  Fixture f;
  f.file->fail_reads = CompletionError::from_errno(EIO, "read");
  // A page read again (its earlier content dropped) must not keep looking loaded after a failure.
  auto page = make_page(1);
  page->set_loaded();
  Completion c = f.read(page, false);
  ASSERT_TRUE(c.get_error().has_value());
  EXPECT_EQ(c.get_error()->to_string(), "I/O error (read): " + std::string(io_error_kind_description(IOErrorKind::Other)));
  EXPECT_FALSE(page->is_locked());
  EXPECT_FALSE(page->is_loaded());
}

PageRef dirty_page(size_t n, uint8_t fill) {
  auto page = make_page(int64_t(n));
  page->get().buffer = make_buffer(Buffer(std::vector<uint8_t>(4096, fill)));
  page->set_loaded();
  page->set_dirty();
  return page;
}

TEST(PageIO, WritePageClearsDirtyOnlyOnFullWrite) {
  {
    Fixture f;
    auto page = dirty_page(3, 9);
    auto c = begin_write_btree_page(f.pgr, page);
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->succeeded());
    EXPECT_FALSE(page->is_dirty());
    ASSERT_EQ(f.file->writes.size(), 1u);
    EXPECT_EQ(f.file->writes[0].pos, 8192u);
  }
  {
    Fixture f;
    f.file->short_write_by = 100;
    auto page = dirty_page(3, 9);
    auto c = begin_write_btree_page(f.pgr, page);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->get_error().has_value());
    EXPECT_TRUE(c->get_error()->is<CompletionError::ShortWrite>());
    EXPECT_TRUE(page->is_dirty());
  }
  {
    Fixture f;
    f.file->fail_writes = CompletionError::from_errno(ENOSPC, "write");
    auto page = dirty_page(3, 9);
    auto c = begin_write_btree_page(f.pgr, page);
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->get_error().has_value());
    EXPECT_TRUE(page->is_dirty());
  }
}

std::map<size_t, std::shared_ptr<Buffer>> batch_of(std::initializer_list<size_t> pages) {
  std::map<size_t, std::shared_ptr<Buffer>> b;
  for (size_t n : pages) b[n] = make_buffer(Buffer(std::vector<uint8_t>(4096, uint8_t(n))));
  return b;
}

TEST(PageIO, BatchWritesOneRunPerConsecutiveRange) {
  Fixture f;
  auto state = std::make_shared<WriteBatchState>();
  auto r = write_pages_vectored(f.pgr, batch_of({20, 3, 4, 5, 9, 10}), state);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 3u);
  EXPECT_TRUE(state->done.load());
  EXPECT_FALSE(state->first_error.is_set());
  ASSERT_EQ(f.file->writes.size(), 3u);
  struct Run { uint64_t pos; size_t buffers; } want[] = {{2 * 4096, 3}, {8 * 4096, 2}, {19 * 4096, 1}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.file->writes[i].pos, want[i].pos);
    EXPECT_EQ(f.file->writes[i].buffers, want[i].buffers);
    EXPECT_EQ(f.file->writes[i].bytes, want[i].buffers * 4096);
  }
  EXPECT_EQ(*f.db->size(), 20u * 4096);
}

TEST(PageIO, BatchEdgeCases) {
  {
    Fixture f;
    auto state = std::make_shared<WriteBatchState>();
    auto r = write_pages_vectored(f.pgr, {}, state);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(state->done.load());
    EXPECT_TRUE(f.file->writes.empty());
  }
  {
    // A short run still completes the batch, with ShortWrite recorded.
    Fixture f;
    f.file->short_write_by = 1;
    auto state = std::make_shared<WriteBatchState>();
    auto r = write_pages_vectored(f.pgr, batch_of({1, 2, 7}), state);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(state->done.load());
    ASSERT_TRUE(state->first_error.is_set());
    EXPECT_TRUE(state->first_error.get()->is<CompletionError::ShortWrite>());
  }
  {
    // The second run cannot be issued: the batch is marked aborted and done, the error returned.
    Fixture f;
    f.file->refuse_writes_after = 1;
    auto state = std::make_shared<WriteBatchState>();
    auto r = write_pages_vectored(f.pgr, batch_of({1, 5}), state);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Internal error: write refused");
    EXPECT_TRUE(state->done.load());
    EXPECT_TRUE(state->first_error.get()->is<CompletionError::Aborted>());
  }
}

TEST(PageIO, SyncFlagClearedOnEveryOutcome) {
  struct Case { bool refuse; bool fail; bool returns_error; } cases[] = {
      {false, false, false}, {false, true, false}, {true, false, true}};
  for (auto c : cases) {
    Fixture f;
    f.file->refuse_sync = c.refuse;
    if (c.fail) f.file->fail_sync = CompletionError::from_errno(EIO, "sync");
    auto syncing = std::make_shared<std::atomic<bool>>(false);
    auto r = begin_sync(*f.db, syncing, SyncKind::Fsync);
    EXPECT_EQ(!r.has_value(), c.returns_error);
    if (r.has_value()) {
      EXPECT_EQ(r->succeeded(), !c.fail);
    }
    EXPECT_FALSE(syncing->load());
  }
}

}  // namespace
}  // namespace vantu::core::storage::sqlite3_ondisk
