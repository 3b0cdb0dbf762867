// Asynchronous page reads and writes between the pager and the database file: one page read,
// one page write, a batch of pages written as runs of consecutive numbers, and a file sync.
//
// Each operation issues its I/O and returns a Completion at once; the rest happens in the
// completion's callback, on whichever thread drives the back end.
//
// Invariants:
//   1. A page being read is locked (by the caller) until its completion: success leaves it loaded and
//      unlocked with no WAL tag; any failure (error, short read) leaves it unlocked and not loaded,
//      with its previous buffer untouched, so it can be read again.
//   2. A page being written stays dirty until its write completes with the page's full length; a
//      write of fewer bytes fails the completion with ShortWrite and leaves the page dirty.
//   3. In a batch, the first error wins and the done flag is set exactly once: by the last run's
//      completion, by the error path, or at once for an empty batch.
// Ownership: callbacks hold shared handles on the page and buffers they need.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/error.hpp"
#include "engine/io/io.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/pager/buffer_pool.hpp"
#include "engine/storage/pager/page.hpp"
#include "engine/storage/pager/pager.hpp"

namespace vantu::core::storage::sqlite3_ondisk {

using pager::PageRef;

// Reads page `page_idx` into a page-size buffer (`buffer` when given, else a fresh one from the
// pool) and installs it in `page` when the read completes. With `allow_empty_read`, a read of 0
// bytes (beyond the end of the file) installs an empty buffer; otherwise it is a ShortRead.
// When the storage reads the whole page at once, the page is loaded on return and the completion
// handed back is empty (finished and succeeded); every other outcome is reported through a read
// completion exactly as an asynchronous read reports it.
Result<Completion> begin_read_page(DatabaseStorage& storage, pager::BufferPool& pool, const PageRef& page,
                                   size_t page_idx, bool allow_empty_read, const IOContext& io_ctx,
                                   std::shared_ptr<Buffer> buffer = nullptr);

// Installs `buffer` as the content of `page`, then clears locked and sets loaded in one step, and
// clears the WAL tag. Inline: every page read that misses the cache ends here.
[[gnu::always_inline]] inline void finish_read_page(size_t /*page_idx*/, std::shared_ptr<Buffer> buffer, const PageRef& page) {
  page->get().buffer = std::move(buffer);
  page->finish_load();
  page->clear_wal_tag();
}

// Writes one loaded page; its dirty flag is cleared when the whole page has been written.
Result<Completion> begin_write_btree_page(pager::Pager& pager, const PageRef& page);

// The shared outcome of a batch write.
struct WriteBatchState {
  std::atomic<bool> done{false};
  SetOnce<CompletionError> first_error;
};

// Writes `batch` (page number -> buffer) as one vectored write per run of consecutive numbers.
Result<std::vector<Completion>> write_pages_vectored(pager::Pager& pager,
                                                     const std::map<size_t, std::shared_ptr<Buffer>>& batch,
                                                     std::shared_ptr<WriteBatchState> state);

// Syncs the database file; `syncing` is set while the sync is in flight.
Result<Completion> begin_sync(DatabaseStorage& storage, std::shared_ptr<std::atomic<bool>> syncing, SyncKind kind);

}  // namespace vantu::core::storage::sqlite3_ondisk
