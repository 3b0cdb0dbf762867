// Test and fuzz support: a pager over a database image held by the in-memory back end, set up as the
// database open path sets it up (buffer pool, page cache, page size from the header), and a
// blocking driver for cursor operations.
//
// Used only by tests and the fuzz target; no gtest dependency. One instance per test, single-threaded.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/io/buffer.hpp"
#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/pager/buffer_pool.hpp"
#include "engine/storage/pager/pager.hpp"

namespace vantu::core::storage::btree::testing {

// The page size an image's header names (1 means 65536), or 0 when it names no valid size.
inline uint32_t image_page_size(std::span<const uint8_t> image) {
  if (image.size() < 100) return 0;
  uint32_t ps = uint32_t(image[16]) << 8 | image[17];
  if (ps == 1) ps = 65536;
  if (ps < 512 || ps > 65536 || (ps & (ps - 1)) != 0) return 0;
  return ps;
}

struct MemoryDb {
  std::shared_ptr<IO> io;
  std::shared_ptr<File> file;
  std::shared_ptr<pager::BufferPool> pool;
  std::shared_ptr<pager::Pager> pager;

  // Null pager when the image has no valid page size or the file cannot be set up. With
  // `hold_io`, every read stays pending until the back end is stepped, so each operation must
  // return pending I/O and resume.
  explicit MemoryDb(std::span<const uint8_t> image, size_t cache_pages = 64, bool hold_io = false) {
    auto mem = std::make_shared<MemoryIO>();
    io = mem;
    const uint32_t ps = image_page_size(image);
    if (ps == 0) return;
    auto f = mem->open_file("db", OpenFlags::Create, false);
    if (!f) return;
    auto w = (*f)->pwrite(0, make_buffer(Buffer(std::vector<uint8_t>(image.begin(), image.end()))),
                          Completion::new_write(nullptr));
    if (!w || !mem->wait_for_completion(*w)) return;
    file = *f;
    if (hold_io) {
      auto fault = std::make_shared<FaultIO>(mem);
      auto held = fault->open_file("db", OpenFlags::None, false);
      if (!held) return;
      file = *held;
      fault->set_pending(true);
      io = fault;
    }
    pool = pager::BufferPool::begin_init(io, 1 << 20);
    if (!pool->finalize_with_page_size(ps)) return;
    pager = std::make_shared<pager::Pager>(std::make_shared<DatabaseFile>(file), io, pager::PageCache(cache_pages), pool,
                                           std::make_shared<pager::InitLock>(), std::make_shared<pager::InitPage1>());
    pager->set_page_size(ps);
  }

  // Page `n`, loaded (waiting for its read).
  Result<pager::PageRef> read_page(int64_t n) {
    return IOExt::block(*io, [&]() -> Result<IOResult<pager::PageRef>> {
      auto [page, c] = TRY_IO(pager->read_page(n));
      if (c && !c->finished()) return IOCompletions::Single(*c);
      return IOResult<pager::PageRef>::Done(page);
    });
  }

  // The whole database file as it stands (dirty pages not written out).
  Result<std::vector<uint8_t>> file_image() const {
    const uint64_t size = TRY(file->size());
    auto buf = make_buffer(Buffer(std::vector<uint8_t>(size_t(size))));
    Completion c = TRY(file->pread(0, Completion::new_read(buf, nullptr)));
    TRY(io->wait_for_completion(c));
    auto bytes = buf->as_slice();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }

  // Runs a resumable operation to its end.
  template <class F>
  auto block(F&& f) {
    return IOExt::block(*io, std::forward<F>(f));
  }
};

// A tree the schema table names: its root page and whether it is an index.
struct SchemaTree {
  int64_t root = 0;
  bool index = false;
};

// The trees named by the first `max_rows` rows of the schema table (column 3 of each row holds the
// root), at most `max_trees` of them. Rows that cannot be read, and roots outside 2..2^20, are
// passed over.
inline std::vector<SchemaTree> schema_trees(MemoryDb& db, int max_rows, size_t max_trees) {
  std::vector<SchemaTree> trees;
  BTreeCursor schema(db.pager, 1);
  if (!db.block([&] { return schema.rewind(); })) return trees;
  for (int i = 0; i < max_rows && schema.has_record() && trees.size() < max_trees; ++i) {
    auto rec = db.block([&] { return schema.record(); });
    if (rec && *rec) {
      auto type = (*rec)->get_value_opt(0);
      auto root = (*rec)->get_value_opt(3);
      if (root && root->is_integer() && root->as_integer() > 1 && root->as_integer() < 1 << 20) {
        const bool index = type && type->is_text() && type->as_text() == "index";
        trees.push_back({root->as_integer(), index});
      }
    }
    if (!db.block([&] { return schema.next(); })) break;
  }
  return trees;
}

}  // namespace vantu::core::storage::btree::testing
