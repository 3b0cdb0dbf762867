// Page reads and writes through the database storage (see page_io.hpp).
#include "engine/storage/sqlite3_ondisk/page_io.hpp"

#include "engine/assert.hpp"
#include "engine/storage/sqlite3_ondisk/header.hpp"

namespace vantu::core::storage::sqlite3_ondisk {

Result<Completion> begin_read_page(DatabaseStorage& storage, pager::BufferPool& pool, const PageRef& page,
                                   size_t page_idx, bool allow_empty_read, const IOContext& io_ctx,
                                   std::shared_ptr<Buffer> buffer) {
  std::shared_ptr<Buffer> buf = buffer ? std::move(buffer) : make_buffer(pool.get_db_page_buffer());
  // A read the storage does in this thread needs no completion when it brings the whole page.
  std::optional<Result<int64_t>> now = storage.read_page_now(page_idx, io_ctx, *buf);
  if (now.has_value()) {
    if (!now->has_value()) return make_error(std::move(*now).error());
    if (**now > 0 && size_t(**now) == buf->len()) {
      finish_read_page(page_idx, std::move(buf), page);
      return Completion();
    }
  }
  Completion c = Completion::new_read(
      buf, [page, page_idx, allow_empty_read](ReadOutcome r) -> std::optional<CompletionError> {
        auto failed = [&] {
          // Never leave a page that looks loaded after a failed read.
          page->clear_loaded();
          page->clear_locked();
        };
        if (!r.has_value()) {
          failed();
          return std::nullopt;  // the completion keeps the I/O error
        }
        const size_t expected = r->buffer->len();
        const int32_t n = r->bytes_read;
        if (n > 0 && size_t(n) == expected) {
          finish_read_page(page_idx, r->buffer, page);
          return std::nullopt;
        }
        if (n == 0 && allow_empty_read) {
          finish_read_page(page_idx, make_buffer(Buffer::new_temporary(0)), page);
          return std::nullopt;
        }
        failed();
        return CompletionError::ShortRead{page_idx, expected, uint64_t(n < 0 ? 0 : n)};
      });
  if (now.has_value()) {
    // Read already, but not the whole page: the completion reports it as the file would have.
    c.callback(**now);
    return c;
  }
  return storage.read_page(page_idx, io_ctx, std::move(c));
}

Result<Completion> begin_write_btree_page(pager::Pager& pager, const PageRef& page) {
  std::shared_ptr<Buffer> buf = page->get().buffer;
  VANTU_ASSERT(buf != nullptr, "buffer not loaded");
  const size_t len = buf->len();
  // The completion handed back finishes only after the page's state reflects the outcome; a write
  // of fewer bytes than the page is reported as ShortWrite, never as success.
  Completion outer = Completion::new_write(nullptr);
  Completion inner = Completion::new_write([page, len, outer](CompletionOutcome o) {
    if (!o.has_value()) {
      outer.callback(std::unexpected(o.error()));
      return;
    }
    if (o.value() < 0 || size_t(o.value()) != len) {
      outer.callback(std::unexpected(CompletionError(CompletionError::ShortWrite{})));
      return;
    }
    page->clear_dirty();
    outer.callback(o.value());
  });
  auto ctx = pager.io_ctx().read();
  TRY(pager.db_file()->write_page(page->get_id(), std::move(buf), *ctx, std::move(inner)));
  return outer;
}

Result<std::vector<Completion>> write_pages_vectored(pager::Pager& pager,
                                                     const std::map<size_t, std::shared_ptr<Buffer>>& batch,
                                                     std::shared_ptr<WriteBatchState> state) {
  std::vector<Completion> issued;
  if (batch.empty()) {
    state->done.store(true, std::memory_order_release);
    return issued;
  }
  const uint32_t page_size = pager.page_size();
  VANTU_ASSERT(page_size != 0 && PageSize::is_valid(page_size), "invalid page size stored");

  // Runs of consecutive page numbers.
  std::vector<std::pair<size_t, BufferList>> runs;
  size_t prev = 0;
  for (const auto& [pgno, buf] : batch) {
    if (runs.empty() || pgno != prev + 1) {
      runs.emplace_back(pgno, BufferList{});
      runs.back().second.reserve(32);
    }
    runs.back().second.push_back(buf);
    prev = pgno;
  }
  auto remaining = std::make_shared<std::atomic<size_t>>(runs.size());
  issued.reserve(runs.size());

  for (auto& [first, buffers] : runs) {
    const uint64_t expected = uint64_t(buffers.size()) * page_size;
    Completion c = Completion::new_write([state, remaining, expected](CompletionOutcome o) {
      if (!o.has_value()) {
        state->first_error.set(o.error());
      } else if (o.value() < 0 || uint64_t(o.value()) != expected) {
        state->first_error.set(CompletionError::ShortWrite{});
      }
      if (remaining->fetch_sub(1, std::memory_order_acq_rel) == 1) state->done.store(true, std::memory_order_release);
    });
    Result<Completion> r = [&] {
      auto ctx = pager.io_ctx().read();
      return pager.db_file()->write_pages(first, page_size, std::move(buffers), *ctx, std::move(c));
    }();
    if (!r.has_value()) {
      state->first_error.set(CompletionError::Aborted{});
      state->done.store(true, std::memory_order_release);
      TRY(pager.io()->cancel(issued));
      TRY(pager.io()->drain_completions(issued));
      return make_error(std::move(r).error());
    }
    issued.push_back(std::move(*r));
  }
  return issued;
}

Result<Completion> begin_sync(DatabaseStorage& storage, std::shared_ptr<std::atomic<bool>> syncing, SyncKind kind) {
  bool was = syncing->exchange(true, std::memory_order_acq_rel);
  VANTU_ASSERT(!was, "a sync of the database file is already in flight");
  Completion c = Completion::new_sync([syncing](CompletionOutcome) { syncing->store(false, std::memory_order_release); });
  auto r = storage.sync(std::move(c), kind);
  if (!r.has_value()) syncing->store(false, std::memory_order_release);
  return r;
}

}  // namespace vantu::core::storage::sqlite3_ondisk
