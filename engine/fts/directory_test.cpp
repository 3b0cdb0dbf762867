// The storage directory's parts that need no B-tree: the sampled LRU cache, file categories, the
// in-memory side of the directory (writes, deletes, atomic writes) and its file handles.
#include "engine/fts/directory.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

namespace vantu::core::fts {
namespace {

Bytes bytes(size_t n, uint8_t fill = 1) { return Bytes(n, fill); }

TEST(FtsLruCache, EvictionAndBudget) {
  {
    // Two entries of 60 and 30 under a budget of 100: a new 50-byte entry evicts the older one
    // first; when that was the 30-byte entry, the 60-byte one must go too.
    HotCache c(100);
    c.put("a", bytes(60));
    c.put("b", bytes(30));
    ASSERT_TRUE(c.get("a"));  // b is now the least recently used
    c.put("c", bytes(50));
    EXPECT_FALSE(c.contains("b"));
    EXPECT_FALSE(c.contains("a"));
    EXPECT_TRUE(c.contains("c"));
    EXPECT_EQ(c.bytes(), 50u);
  }
  {
    HotCache c(100);
    c.put("a", bytes(60));
    c.put("b", bytes(30));
    ASSERT_TRUE(c.get("b"));  // a is the least recently used and its eviction makes room
    c.put("c", bytes(50));
    EXPECT_FALSE(c.contains("a"));
    EXPECT_TRUE(c.contains("b"));
    EXPECT_EQ(c.bytes(), 80u);
  }
  {
    // Replacing a key never evicts, even over budget; a single oversized entry empties the cache.
    HotCache c(100);
    c.put("a", bytes(60));
    c.put("b", bytes(30));
    c.put("a", bytes(90));
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(c.bytes(), 120u);
    c.put("big", bytes(150));
    EXPECT_EQ(c.size(), 1u);
    EXPECT_EQ(c.bytes(), 150u);
  }
  {
    // Every get counts, a miss too; preloaded entries start at ticks 0, 1, ... without eviction.
    auto c = HotCache::with_preloaded(10, {{"x", bytes(8)}, {"y", bytes(8)}});
    EXPECT_EQ(c->bytes(), 16u);
    EXPECT_EQ(c->access_counter(), 2u);
    c->get("nothing");
    EXPECT_EQ(c->access_counter(), 3u);
    c->put("z", bytes(1));
    EXPECT_LE(c->bytes(), 10u);
  }
}

TEST(FtsFileCategory, FromPath) {
  struct Case {
    const char* path;
    FileCategory want;
  } cases[] = {
      {"meta.json", FileCategory::Metadata},      {".managed.json", FileCategory::Metadata},
      {"x.lock", FileCategory::Metadata},         {".lock", FileCategory::Metadata},
      {"x.info", FileCategory::Metadata},         {"dir/meta.json", FileCategory::Metadata},
      {"s.term", FileCategory::TermDictionary},   {"s.fast", FileCategory::FastFields},
      {"s.fieldnorm", FileCategory::FastFields},  {"s.idx", FileCategory::SegmentData},
      {"s.pos", FileCategory::SegmentData},       {"s.store", FileCategory::SegmentData},
      {"noext", FileCategory::SegmentData},       {"s.3.del", FileCategory::SegmentData},
      {"d.dlist", FileCategory::FastFields},
  };
  for (const auto& c : cases) EXPECT_EQ(category_name(category_from_path(c.path)), category_name(c.want)) << c.path;
  EXPECT_FALSE(can_cache_chunks(kMetaLockFile));
  EXPECT_TRUE(can_cache_chunks("meta.json"));
}

TEST(FtsDirectory, WritesDeletesAndHandles) {
  HybridBTreeDirectory d(nullptr, 0);
  d.write_file("a.idx", bytes(10, 7));
  d.write_file("a.term", bytes(4, 9));
  // Segment data stays out of the hot cache; both are pending and catalogued.
  EXPECT_FALSE(d.hot_cache().contains("a.idx"));
  EXPECT_TRUE(d.hot_cache().contains("a.term"));
  EXPECT_EQ(d.catalog_entry("a.idx")->num_chunks, 1u);
  auto h = d.get_file_handle("a.idx");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->read_bytes(2, 5).value(), Bytes(3, 7));
  EXPECT_EQ((*h)->read_bytes(5, 5).value(), Bytes{});
  EXPECT_EQ((*h)->read_bytes(0, 11).error().kind, FsErrorKind::UnexpectedEof);

  // An empty file has no chunk, written whole or atomically.
  d.write_file("empty.idx", {});
  d.atomic_write("empty.json", {});
  EXPECT_EQ(d.catalog_entry("empty.idx")->num_chunks, 0u);
  EXPECT_EQ(d.catalog_entry("empty.json")->num_chunks, 0u);

  // A deleted file is gone from everything, its pending content included, and its delete is
  // recorded for the purge; writing it again cancels that.
  d.delete_file("a.idx");
  EXPECT_FALSE(d.exists("a.idx"));
  EXPECT_FALSE(d.find_in_pending_writes("a.idx"));
  EXPECT_EQ(d.get_file_handle("a.idx").error().kind, FsErrorKind::NotFound);
  d.write_file("a.term", bytes(2, 1));
  const auto deletes = d.take_pending_deletes();
  EXPECT_EQ(deletes, std::vector<std::string>{"a.idx"});

  // The flush takes the pending writes; their copies stay readable until the flush is over.
  auto taken = d.take_pending_writes();
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_TRUE(d.find_in_pending_writes("empty.idx"));
  EXPECT_EQ(d.clear_flushing_writes(), 3u);
  EXPECT_FALSE(d.find_in_pending_writes("empty.idx"));
}

TEST(FtsDirectory, PendingWritesTellWhetherTheBTreeMayHoldChunksOfTheirPath) {
  // The flush removes old chunks only of the files marked as maybe stored: a path catalogued (stored
  // or written before), deleted with its chunks still to purge, or being flushed. Only those have
  // anything of their old content to drop when written again.
  HybridBTreeDirectory d(nullptr, 0);
  d.update_catalog("stored.term", FileMetadata{3, 1, FileCategory::TermDictionary});
  d.update_catalog("gone.idx", FileMetadata{3, 1, FileCategory::SegmentData});
  d.update_catalog("meta.json", FileMetadata{3, 1, FileCategory::Metadata});
  d.delete_file("gone.idx");
  d.write_file("flushing.fast", bytes(2));
  (void)d.take_pending_writes();
  d.write_file("new.idx", bytes(2));
  d.write_file("twice.idx", bytes(2));
  d.write_file("twice.idx", bytes(3));
  // Rewriting a stored file drops the chunks cached of its old content.
  d.chunk_cache().put(ChunkKey{"stored.term", 0}, bytes(3));
  d.write_file("stored.term", bytes(2));
  EXPECT_FALSE(d.chunk_cache().contains(ChunkKey{"stored.term", 0}));
  d.write_file("gone.idx", bytes(2));
  d.write_file("flushing.fast", bytes(2));
  d.atomic_write("meta.json", bytes(2));
  d.atomic_write("new.json", bytes(2));
  d.write_file("dropped.idx", bytes(2));
  d.delete_file("dropped.idx");
  std::map<std::string, bool> unstored;
  for (const auto& w : d.take_pending_writes()) unstored[w.path] = w.unstored;
  EXPECT_EQ(unstored, (std::map<std::string, bool>{{"new.idx", true},
                                                   {"twice.idx", false},
                                                   {"stored.term", false},
                                                   {"gone.idx", false},
                                                   {"flushing.fast", false},
                                                   {"meta.json", false},
                                                   {"new.json", true}}));
}

TEST(FtsDirectory, LazyHandleNeverReadsPastShorterContent) {
  // A handle made while the file had 100 bytes, then the file rewritten with 10: a read of the old
  // range is an I/O error, not bytes from past the new content.
  HybridBTreeDirectory d(nullptr, 0);
  d.update_catalog("f.idx", FileMetadata{100, 1, FileCategory::SegmentData});
  auto h = d.get_file_handle("f.idx");
  ASSERT_TRUE(h);
  d.write_file("f.idx", bytes(10));
  auto r = (*h)->read_bytes(0, 50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FsErrorKind::UnexpectedEof);
  EXPECT_EQ((*h)->read_bytes(0, 10).value().size(), 10u);
  // Without a pager, a catalogued file not in memory cannot be read.
  d.update_catalog("g.idx", FileMetadata{5, 1, FileCategory::SegmentData});
  EXPECT_EQ(d.load_file_blocking("g.idx").error().kind, FsErrorKind::NotFound);
  EXPECT_EQ(d.load_file_blocking("nope").error().message, "file not in catalog: nope");
}

TEST(FtsDirectory, DetachKeepsWritesPrivate) {
  HybridBTreeDirectory shared(nullptr, 0);
  shared.write_file("a.term", bytes(3));
  HybridBTreeDirectory reused = shared.reuse(nullptr);
  EXPECT_TRUE(reused.exists("a.term"));
  reused.detach();
  reused.atomic_write("meta.json", bytes(5));
  reused.delete_file("a.term");
  EXPECT_FALSE(shared.exists("meta.json"));
  EXPECT_TRUE(shared.exists("a.term"));
}

}  // namespace
}  // namespace vantu::core::fts
