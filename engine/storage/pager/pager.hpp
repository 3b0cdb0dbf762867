// The pager of one connection's database file: page reads through the page cache, page allocation
// and the free list, header access, and the page transform.
//
// Invariants:
//   1. `page_size` is 0 until the page size is known, then a valid page size that never changes.
//   2. The page transform is read under `io_ctx` shared by every page write and read it starts, and
//      replaced only under it exclusively.
// Ownership: one pager per connection per attached database; the database storage, I/O back end
// and buffer pool are shared with the database's other pagers.
// Thread-safety: every mutable part sits behind its own lock or is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/io/io.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/pager/buffer_pool.hpp"
#include "engine/storage/pager/page.hpp"
#include "engine/storage/pager/rw_locked.hpp"

namespace vantu::core::storage::pager {

class Pager {
 public:
  Pager(std::shared_ptr<DatabaseStorage> db_file, std::shared_ptr<IO> io, std::shared_ptr<BufferPool> buffer_pool)
      : db_file_(std::move(db_file)), io_(std::move(io)), buffer_pool_(std::move(buffer_pool)) {}

  const std::shared_ptr<DatabaseStorage>& db_file() const { return db_file_; }
  const std::shared_ptr<IO>& io() const { return io_; }
  const std::shared_ptr<BufferPool>& buffer_pool() const { return buffer_pool_; }
  RwLocked<IOContext>& io_ctx() { return io_ctx_; }

  // 0 while unknown.
  uint32_t page_size() const { return page_size_.load(std::memory_order_acquire); }
  void set_page_size(uint32_t size) { page_size_.store(size, std::memory_order_release); }

 private:
  std::shared_ptr<DatabaseStorage> db_file_;
  std::shared_ptr<IO> io_;
  std::shared_ptr<BufferPool> buffer_pool_;
  RwLocked<IOContext> io_ctx_;
  std::atomic<uint32_t> page_size_{0};
};

}  // namespace vantu::core::storage::pager
