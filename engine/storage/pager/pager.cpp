// Pager: page reads, dirty pages, header access, page 1, allocation and the free list (see
// pager.hpp for the invariants).
//
// Allocation (allocate_page):
//   Start --trunk listed--> SearchAvailableFreeListLeaf --leaves--> ReuseFreelistLeaf --> Start (leaf)
//                                                     --no leaves--> Start (the trunk itself)
//   Start --empty list--> AllocateNewPage --> Start (a new page at the end of the file)
// Freeing (free_page):
//   Start --> AddToTrunk --room--> Start;  AddToTrunk --full--> NewTrunk --> Start;  Start --> NewTrunk
// Page 1 (allocate_page1): Start --write issued--> Writing --write ended, cached--> Done
#include "engine/storage/pager/pager.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/storage/sqlite3_ondisk/page_io.hpp"
#include "engine/storage/wal/wal.hpp"
#include "engine/storage/wal/wal_format.hpp"

namespace vantu::core::storage::pager {

using sqlite3_ondisk::PageSize;
using sqlite3_ondisk::PageType;

namespace {

IOResult<PageRef> done_page(PageRef p) { return IOResult<PageRef>::Done(std::move(p)); }

NerthError completion_failure(const std::optional<Completion>& c, const char* what, size_t pgno) {
  if (c && c->get_error()) return NerthError::CompletionError(*c->get_error());
  return corrupt(fmt::format("{} page {} could not be read", what, pgno));
}

uint32_t pager_be32(std::span<const uint8_t> b, size_t pos) {
  return uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 | uint32_t(b[pos + 2]) << 8 | b[pos + 3];
}

// Pages that can never be on the free list: page 1, the lock-byte page and, in full auto-vacuum
// mode, pointer-map pages. A damaged list naming one of them must not hand it out.
bool never_free(const DatabaseHeader& h, uint64_t n, bool full_auto_vacuum) {
  const uint32_t ps = h.page_size.get();
  if (n < 2 || n > 0xFFFFFFFFu) return true;
  if (ps >= 512 && n == lock_byte_page(ps)) return true;
  return full_auto_vacuum && h.usable_space() >= sqlite3_ondisk::kMinUsableSize &&
         is_ptrmap_page(uint32_t(n), h.usable_space(), ps);
}

// The header counts free pages but names no first trunk.
NerthError miscounted_free_list(const DatabaseHeader& h) {
  return corrupt(fmt::format("free-list page count is {} but the list is empty", h.freelist_pages.get()));
}

// Dirty-set identities, unique across every pager of the process (page 1 of a new database is
// shared by its pagers until written).
uint64_t new_dirty_set_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void zero_fill(const PageRef& p) {
  auto b = p->get().as_ptr();
  std::memset(b.data(), 0, b.size());
}

// A page object for page `id` with a `size`-byte buffer of old bytes, for a page made fresh rather
// than read: the object and the buffer the cache kept from its last eviction when it holds them
// (a full cache evicts one page for each page made, and would otherwise free the pair it kept
// each time for the next one), else new ones.
PageRef fresh_page_object(RwLocked<PageCache>& page_cache, BufferPool& pool, int64_t id, uint32_t size) {
  PageRef page;
  std::shared_ptr<Buffer> buffer;
  {
    auto cache = page_cache.write();
    page = cache->take_spare_page();
    buffer = cache->take_spare_buffer(size);
  }
  if (page) page->reuse_as(id);
  else page = make_page(id);
  page->get().buffer = buffer ? std::move(buffer) : make_buffer(pool.allocate(size));
  return page;
}

}  // namespace

Pager::Pager(std::shared_ptr<DatabaseStorage> db_file, std::shared_ptr<IO> io, PageCache page_cache,
             std::shared_ptr<BufferPool> buffer_pool, std::shared_ptr<InitLock> init_lock,
             std::shared_ptr<InitPage1> init_page_1)
    : db_file_(std::move(db_file)),
      io_(std::move(io)),
      page_cache_(std::move(page_cache)),
      buffer_pool_(std::move(buffer_pool)),
      init_lock_(std::move(init_lock)),
      init_page_1_(std::move(init_page_1)) {
  dirty_set_id_.store(new_dirty_set_id(), std::memory_order_relaxed);
  // Starts in Start (the variant's first state); a database with page 1 on file is already done.
  if (!init_page_1_->load()) allocate_page1_state_.write()->emplace<Alloc1Done>();
  else size_follows_page1_.store(true, std::memory_order_relaxed);
}

Pager::Pager(std::shared_ptr<DatabaseStorage> db_file, std::shared_ptr<IO> io, std::shared_ptr<BufferPool> buffer_pool)
    : Pager(std::move(db_file), std::move(io), PageCache(), std::move(buffer_pool), std::make_shared<InitLock>(),
            std::make_shared<InitPage1>()) {}

// ---- Page reads and dirty pages -------------------------------------------------------------

namespace {

// What a page read answers with: the page with its read's completion (none when loaded), or, for a
// reader that wants the page loaded, the page once loaded and else the completion to wait for.
template <class Out>
[[gnu::always_inline]] inline IOResult<Out> read_answer(PageRef page, std::optional<Completion> completion) {
  if constexpr (std::is_same_v<Out, PageRef>) {
    if (!page->is_loaded()) return IOResult<PageRef>::IO(completion ? std::move(*completion) : Completion());
    return IOResult<PageRef>::Done(std::move(page));
  } else {
    return IOResult<Out>::Done({std::move(page), std::move(completion)});
  }
}

// The same for a page no read was started for (kept apart: g++ 12 reads an empty optional moved
// into the answer as used uninitialised).
template <class Out>
[[gnu::always_inline]] inline IOResult<Out> read_answer(PageRef page) {
  if constexpr (std::is_same_v<Out, PageRef>) {
    if (!page->is_loaded()) return IOResult<PageRef>::IO(Completion());
    return IOResult<PageRef>::Done(std::move(page));
  } else {
    return IOResult<Out>::Done({std::move(page), std::nullopt});
  }
}

// Reads that were in flight and have finished since are dropped from those in flight, when any.
template <class Loading>
[[gnu::always_inline]] inline void drop_finished_loading_reads(Loading& loading_reads, std::atomic<size_t>& count) {
  if (count.load(std::memory_order_acquire) != 0) [[unlikely]] {
    auto loading = loading_reads.write();
    std::erase_if(*loading, [](const auto& e) { return e.second.finished(); });
    count.store(loading->size(), std::memory_order_release);
  }
}

}  // namespace

Result<IOResult<std::pair<PageRef, std::optional<Completion>>>> Pager::read_page(int64_t page_idx) {
  return read_page_as<std::pair<PageRef, std::optional<Completion>>>(page_idx);
}

Result<IOResult<PageRef>> Pager::read_loaded_page(int64_t page_idx) { return read_page_as<PageRef>(page_idx); }

// The usual page read, whole: a hit, or a miss that takes over the entry the full cache evicts for
// it and reads the page there at once, from the log's frame of it or from the file. It keeps to
// that path's few locals; whatever else a read meets goes on in read_page_general, which is handed
// what was done so far (the entry taken over, its buffer, the log's frame looked up) and does not
// do it again.
template <class Out>
Result<IOResult<Out>> Pager::read_page_as(int64_t page_idx) {
  VANTU_ASSERT(page_idx >= 0, "page_idx >= 0");
  const size_t n = size_t(page_idx);
  PageRef taken;
  bool general = false;
  {
    auto cache = page_cache_.write();
    if (cache->contains(n)) {
      PageRef hit = TRY(cache->get(n));
      if (hit) {
        VANTU_ASSERT(hit->get_id() == n, "attempted to read page but got different page | expected_page={} got={}", n,
                     hit->get_id());
        if (hit->is_loaded()) return read_answer<Out>(std::move(hit));
        // Its read is still in flight: wait on it, then call again.
        auto loading = loading_reads_.read();
        auto it = loading->find(page_idx);
        return IOResult<Out>::IO(it != loading->end() ? it->second : Completion());
      }
    }
    // Page 1, and a read pending for the page (taken before any entry is taken over), go the general
    // way, the cache let go first.
    general = n == 1 || pending_read_count_.load(std::memory_order_acquire) != 0;
    if (!general) {
      PageRef got = cache->reuse_victim_for(n, buffer_pool_->inner().db_page_size());
      taken.swap(got);
    }
  }
  if (!taken) return read_page_general<Out>(page_idx, nullptr, nullptr, std::nullopt, !general);
  Page& p = *taken;
  // A failed read leaves the page neither locked nor loaded: its entry goes again.
  auto drop = [&] {
    p.clear_locked();
    (void)page_cache_.write()->_delete(n, true);
  };
  std::optional<uint64_t> frame;
  std::shared_ptr<Buffer> bytes;
  if (wal_) {
    auto found = wal_->find_frame(n, std::nullopt);
    if (!found.has_value()) [[unlikely]] {
      drop();
      return make_error(std::move(found).error());
    }
    frame = *found;
    if (frame) {
      // Its newest image is the log's: read there at once, into the entry's own buffer.
      bytes = p.get().buffer.take();
      std::optional<Result<void>> now = wal_->read_frame_now(*frame, p, bytes);
      if (now.has_value()) [[likely]] {
        if (!now->has_value()) {
          drop();
          return make_error(std::move(*now).error());
        }
        drop_finished_loading_reads(loading_reads_, loading_read_count_);
        return read_answer<Out>(std::move(taken));
      }
      return read_page_general<Out>(page_idx, std::move(taken), std::move(bytes), frame, true);
    }
  }
  if (page_size() != 0 && n <= db_file_pages_.load(std::memory_order_acquire)) [[likely]] {
    auto ctx = io_ctx_.read();
    if (ctx->kind() == IOContext::Kind::None) [[likely]] {
      Buffer& into = *p.get().buffer;
      std::optional<Result<int64_t>> now = read_file_page_now(n, p, *ctx);
      if (now.has_value() && now->has_value() && **now > 0 && size_t(**now) == into.len()) [[likely]] {
        // The bytes are the page's already: what is left of finish_read_page.
        p.finish_load();
        drop_finished_loading_reads(loading_reads_, loading_read_count_);
        return read_answer<Out>(std::move(taken));
      }
      if (now.has_value() && !now->has_value()) {
        drop();
        return make_error(std::move(*now).error());
      }
    }
  }
  return read_page_general<Out>(page_idx, std::move(taken), nullptr, frame, true);
}

// Read-ahead. A miss that follows two misses on the two pages just before it is taken for a scan
// in page order (a table or index whose pages were allocated in key order, as a bulk load or a
// rebuild leaves them): the pages after it are read with it, up to kReadAheadPages in all, in one
// vectored read into entries the full cache gives up for them. The run ends before the first page
// that is cached (or has an entry at all), has a frame in the log (its newest image is not the
// file's), lies past the database's size in its header or past the file as last seen, or finds no
// entry to take over; it takes at most a sixteenth of the cache (a cache of under 32 pages reads
// nothing ahead). The pages read ahead are what a read of each would give at this point, so the
// cache holds nothing it would not have held after reading them one at a time; a page the file
// holds only in part (the file shorter than last seen) is dropped again.
namespace {
constexpr size_t kReadAheadPages = 16;
}  // namespace

std::optional<Result<int64_t>> Pager::read_file_page_now(size_t n, Page& p, const IOContext& ctx) {
  Buffer& into = *p.get().buffer;
  const bool follows = n == last_file_miss_.load(std::memory_order_relaxed) + 1;
  const uint8_t run = follows ? uint8_t(std::min(sequential_misses_.load(std::memory_order_relaxed) + 1, 2)) : 0;
  last_file_miss_.store(n, std::memory_order_relaxed);
  sequential_misses_.store(run, std::memory_order_relaxed);
  const uint64_t file_pages = db_file_pages_.load(std::memory_order_acquire);
  if (run < 2 || ctx.kind() != IOContext::Kind::None || file_pages <= n) return db_file_->read_page_now(n, ctx, into);
  // The pages after `n` within the file as last seen whose newest image is the file's (looked up
  // with the cache let go, as a read of each would).
  const size_t want = size_t(std::min<uint64_t>(kReadAheadPages, file_pages - n + 1));
  const uint32_t lock_page = page_size() >= 512 ? lock_byte_page(page_size()) : 0;
  size_t from_file = 1;
  for (; from_file < want; ++from_file) {
    const uint64_t m = n + from_file;
    if (m == lock_page) break;
    if (wal_) {
      auto found = wal_->find_frame(m, std::nullopt);
      if (!found.has_value() || found->has_value()) break;
    }
  }
  const size_t len = into.len();
  PageRef ahead[kReadAheadPages];
  Buffer* bufs[kReadAheadPages];
  bufs[0] = &into;
  size_t count = 1;
  {
    auto cache = page_cache_.write();
    // The header's database size bounds the run, when its count is valid (its version field
    // matches the change counter) and page 1 is at hand; else nothing is read ahead.
    size_t bound = 0;
    PageRef first = cache->peek(1);
    if (first && first->is_loaded() && !first->is_locked() && first->get().buffer != nullptr) {
      const std::span<const uint8_t> h = first->get().bytes();
      if (h.size() >= 100 && pager_be32(h, 92) == pager_be32(h, 24) && pager_be32(h, 28) > n)
        bound = std::min<size_t>(from_file, size_t(pager_be32(h, 28)) - n + 1);
    }
    if (cache->capacity() / 16 < 2 || pending_read_count_.load(std::memory_order_acquire) != 0) bound = 0;
    bound = std::min(bound, cache->capacity() / 16);
    for (; count < bound; ++count) {
      const size_t m = n + count;
      if (cache->contains(m)) break;
      PageRef e = cache->reuse_victim_for(m, len);
      if (!e) break;
      bufs[count] = e->get().buffer.get();
      ahead[count] = std::move(e);
    }
  }
  if (count == 1) return db_file_->read_page_now(n, ctx, into);
  std::optional<Result<int64_t>> got = db_file_->read_pages_now(n, std::span<Buffer* const>(bufs, count), ctx);
  const int64_t bytes = got.has_value() && got->has_value() ? **got : 0;
  size_t loaded = 0;
  for (size_t i = 1; i < count; ++i) {
    if (bytes >= int64_t((i + 1) * len)) {
      ahead[i]->finish_load();
      ++loaded;
      continue;
    }
    // Not read (an error, a short read, or a storage that reads one page at a time): the entry goes.
    ahead[i]->clear_locked();
    (void)page_cache_.write()->_delete(n + i, true);
  }
  last_file_miss_.store(n + loaded, std::memory_order_relaxed);
  if (!got.has_value()) return db_file_->read_page_now(n, ctx, into);
  if (!got->has_value()) return got;
  return Result<int64_t>(std::min<int64_t>(bytes, int64_t(len)));
}

template <class Out>
Result<IOResult<Out>> Pager::read_page_general(int64_t page_idx, PageRef taken, std::shared_ptr<Buffer> taken_bytes,
                                               std::optional<uint64_t> taken_frame, bool victim_sought) {
  using R = IOResult<Out>;
  const size_t n = size_t(page_idx);
  PageRef page;
  std::optional<Completion> completion;
  // The buffer and the page object of the page the cache dropped last, when there are, take a fresh
  // read's bytes and state: a read that makes the cache drop a page allocates and frees nothing.
  std::shared_ptr<Buffer> spare = std::move(taken_bytes);
  PageRef spare_page = std::move(taken);
  // Set when the page's read took over the entry of the page the full cache evicted for it: the
  // page is cached already, under its number, locked, while it is read into the buffer it kept.
  // Handed in so by read_page_as, which has tried the reads in place already.
  bool filed = spare_page != nullptr;
  const bool tried_in_place = filed;
  if (!filed) {
    // One hold of the cache answers a hit, finds a read in flight and takes the spare buffer;
    // the pending reads are looked at under it (the cache is always locked first).
    auto cache = page_cache_.write();
    // One lookup answers both a loaded page and one whose read is in flight; a page whose read is
    // pending is never in the cache, so a miss here is where the pending reads are looked at.
    PageRef hit;
    if (cache->contains(n)) hit = TRY(cache->get(n));
    if (hit) {
      VANTU_ASSERT(hit->get_id() == n, "attempted to read page but got different page | expected_page={} got={}", n,
                   hit->get_id());
      if (hit->is_loaded()) return read_answer<Out>(std::move(hit));
      // Its read is still in flight: wait on it, then call again.
      auto loading = loading_reads_.read();
      auto it = loading->find(page_idx);
      return R::IO(it != loading->end() ? it->second : Completion());
    }
    if (pending_read_count_.load(std::memory_order_acquire) != 0) {
      auto pending = pending_reads_.read();
      auto it = pending->find(page_idx);
      if (it != pending->end()) {
        page = it->second.page;
        completion = it->second.completion;
      }
    }
    if (!page) {
      const size_t len = buffer_pool_->inner().db_page_size();
      if (n != 1 && !victim_sought) spare_page = cache->reuse_victim_for(n, len);
      // A taken-over entry's page object is page `n` already; a spare one is made so here.
      filed = spare_page != nullptr;
      if (!filed) {
        spare = cache->take_spare_buffer(len);
        spare_page = cache->take_spare_page();
        if (spare_page) spare_page->reuse_as(page_idx);
      }
    }
  }
  const bool fresh = !page;
  auto read_frame_into = [&](uint64_t f, PageRef p) -> Result<std::pair<PageRef, Completion>> {
    auto ctx = io_ctx_.read();
    Completion c = TRY(wal_->read_frame(f, p, *buffer_pool_));
    return std::pair<PageRef, Completion>{std::move(p), std::move(c)};
  };
  // The log's frame of a page read into a taken-over entry, when it has one: looked up once, here,
  // and read from the log below.
  std::optional<uint64_t> frame = taken_frame;
  if (filed) {
    // The usual miss, read in place: the page object and the buffer of the entry it took over get
    // the page straight from the log's frame of it when there is one, else from the file, when no
    // page transform applies, the page lies within the file as last seen and the log or the file
    // reads it in this thread. Whatever else comes up (a transform, a page past the file as last
    // seen, a file that reads only through a completion, a short read) goes the general way below,
    // which reads it again, unlocked and with the buffer taken out of the page.
    Page& p = *spare_page;
    // A failed read leaves the page neither locked nor loaded: its entry goes again.
    auto drop = [&] {
      p.clear_locked();
      (void)page_cache_.write()->_delete(n, true);
    };
    if (wal_ && !tried_in_place) {
      auto found = wal_->find_frame(n, std::nullopt);
      if (!found.has_value()) {
        drop();
        return make_error(std::move(found).error());
      }
      frame = *found;
      if (frame) {
        // Its newest image is the log's: read there at once, into the entry's own buffer.
        spare = p.get().buffer.take();
        std::optional<Result<void>> now = wal_->read_frame_now(*frame, p, spare);
        if (now.has_value()) [[likely]] {
          if (!now->has_value()) {
            drop();
            return make_error(std::move(*now).error());
          }
          drop_finished_loading_reads(loading_reads_, loading_read_count_);
          return read_answer<Out>(std::move(spare_page));
        }
      }
    }
    if (!tried_in_place && !frame && page_size() != 0 && n <= db_file_pages_.load(std::memory_order_acquire)) {
      auto ctx = io_ctx_.read();
      if (ctx->kind() == IOContext::Kind::None) {
        Buffer& bytes = *p.get().buffer;
        std::optional<Result<int64_t>> now = db_file_->read_page_now(n, *ctx, bytes);
        if (now.has_value() && now->has_value() && **now > 0 && size_t(**now) == bytes.len()) [[likely]] {
          // The bytes are the page's already: what is left of finish_read_page.
          p.finish_load();
          drop_finished_loading_reads(loading_reads_, loading_read_count_);
          return read_answer<Out>(std::move(spare_page));
        }
        if (now.has_value() && !now->has_value()) {
          drop();
          return make_error(std::move(*now).error());
        }
      }
    }
    // The general read below starts from a page in a new page's state, its buffer handed beside it.
    if (!spare) spare = p.get().buffer.take();
    p.clear_locked();
  }
  if (fresh) {
    auto read = frame ? read_frame_into(*frame, std::move(spare_page))
                      : read_page_no_cache(page_idx, std::nullopt, false, std::move(spare), std::move(spare_page));
    if (!read.has_value()) {
      // The failed read left the page neither loaded nor locked: its entry goes again.
      if (filed) (void)page_cache_.write()->_delete(n, true);
      return make_error(std::move(read).error());
    }
    auto& [p, c] = *read;
    // The usual miss: the file read the page at once into the entry it took over, so the page is
    // cached already and there is nothing to wait for. Only reads handed out earlier and finished
    // since are left to drop from the reads in flight, when there are any.
    if (filed && !c.has_inner()) {
      drop_finished_loading_reads(loading_reads_, loading_read_count_);
      return read_answer<Out>(std::move(p));
    }
    page = std::move(p);
    // A read done at once has nothing to wait for.
    if (c.has_inner()) completion = std::move(c);
  }
  // A page just read waits among the pending reads only when this call leaves before the page is
  // in the cache (a spill that waits for I/O, or an error): the next call takes it from there
  // rather than reading it again. Most reads go straight into the cache.
  auto park = [&] {
    if (!fresh) return;
    auto pending = pending_reads_.write();
    pending->insert_or_assign(page_idx, PendingRead{completion, page});
    pending_read_count_.store(pending->size(), std::memory_order_release);
  };
  if (!filed) {
    CacheResult r = page_cache_.write()->insert(n, page);
    if (!r.has_value()) {
      if (r.error().is<CacheError::Full>()) {
        // The cache is full of dirty pages: write some of them early so that the cache can drop
        // them; when none can be written the cache grows past its capacity. The clock has just
        // gone round the cache without finding an entry to evict.
        auto spilled = try_spill_dirty_pages(true);
        if (!spilled.has_value()) {
          park();
          return make_error(std::move(spilled).error());
        }
        if (spilled->is_io()) {
          park();
          return R::IO(std::move(*spilled).take_io().completion);
        }
        std::optional<CacheError> failed;
        {
          auto cache = page_cache_.write();
          if (!cache->insert(n, page).has_value()) {
            auto f = cache->force_insert_page(n, page);
            if (!f.has_value() && !f.error().is<CacheError::KeyExists>()) failed = f.error();
          }
        }
        if (failed) {
          park();
          return make_error(NerthError::CacheError(*failed));
        }
      } else {
        VANTU_ASSERT(!r.error().is<CacheError::KeyExists>(), "page {} cached while its read was pending", n);
        park();
        return make_error(NerthError::CacheError(r.error()));
      }
    }
  }
  if (!fresh) {
    auto pending = pending_reads_.write();
    pending->erase(page_idx);
    pending_read_count_.store(pending->size(), std::memory_order_release);
  }
  const bool in_flight = completion && !completion->finished();
  if (in_flight || loading_read_count_.load(std::memory_order_acquire) != 0) {
    auto loading = loading_reads_.write();
    std::erase_if(*loading, [](const auto& e) { return e.second.finished(); });
    if (in_flight) loading->insert_or_assign(page_idx, *completion);
    loading_read_count_.store(loading->size(), std::memory_order_release);
  }
  return read_answer<Out>(std::move(page), std::move(completion));
}

Result<std::pair<PageRef, Completion>> Pager::read_page_no_cache(int64_t page_idx, std::optional<uint64_t> frame_watermark,
                                                                 bool allow_empty_read, std::shared_ptr<Buffer> buffer,
                                                                 PageRef reuse) {
  VANTU_ASSERT(page_idx >= 0, "page_idx >= 0");
  // A page object given for reuse comes made page `page_idx` already, in a new page's state.
  PageRef page = reuse ? std::move(reuse) : make_page(page_idx);
  VANTU_ASSERT(page->get_id() == size_t(page_idx) && page->flags() == 0, "page {} reused as page {} in state {}",
               page->get_id(), page_idx, page->flags());
  auto ctx = io_ctx_.read();
  if (wal_) {
    // The newest committed image visible to this connection may be in the log.
    std::optional<uint64_t> frame = TRY(wal_->find_frame(uint64_t(page_idx), frame_watermark));
    if (frame) {
      Completion c = TRY(wal_->read_frame(*frame, page, *buffer_pool_));
      return std::pair<PageRef, Completion>{std::move(page), std::move(c)};
    }
  } else {
    VANTU_ASSERT(!frame_watermark || *frame_watermark == 0, "frame watermark without a write-ahead log");
  }
  if (!allow_empty_read && page_size() != 0 && uint64_t(page_idx) > db_file_pages_.load(std::memory_order_acquire)) {
    // Past the end of the file as last seen: look again (the file grows), and a page that is
    // still past the end is damage (a header counting more pages than the file holds), not I/O.
    const uint64_t bytes = TRY(db_file_->size());
    const uint64_t pages = bytes / page_size();
    db_file_pages_.store(pages, std::memory_order_release);
    if (uint64_t(page_idx) > pages)
      return make_error(corrupt(fmt::format("page {} is past the end of the database file, which holds {} pages",
                                            page_idx, pages)));
  }
  page->set_locked();
  auto c = sqlite3_ondisk::begin_read_page(*db_file_, *buffer_pool_, page, size_t(page_idx), allow_empty_read, *ctx,
                                           std::move(buffer));
  if (!c.has_value()) {
    page->clear_locked();
    return make_error(std::move(c).error());
  }
  return std::pair<PageRef, Completion>{std::move(page), std::move(*c)};
}

Result<void> Pager::add_dirty_slow(const PageRef& page) {
  VANTU_ASSERT(page->is_loaded(), "page must be loaded in add_dirty() so its contents can be subjournaled | page_id={}",
               page->get_id());
  TRY(subjournal_page_if_required(page));
  // Already dirty, not spilled, without a frame, and in the current dirty set (the newest
  // savepoint had to keep its image first): nothing more to change.
  if ((page->flags() & (PAGE_DIRTY | PAGE_SPILLED)) == PAGE_DIRTY && page->wal_tag() == kWalTagNone &&
      page->dirty_set_id() == dirty_set_id_.load(std::memory_order_relaxed))
    return {};
  if (page->wal_tag() == kWalTagWritePending) {
    // The page's buffer is being written as it is (a spill writes it without a copy): the change
    // goes into a copy of its own, and the write keeps the image it started with.
    PageBuffer& held = page->get().buffer;
    auto copy = make_buffer(buffer_pool_->allocate(held.size()));
    std::memcpy(copy->as_mut_slice().data(), held.data(), held.size());
    held = std::move(copy);
    // Nor may the page be taken for spilled when the write ends: the frame holds the image from
    // before this change.
    if (spill_writing_.load(std::memory_order_acquire)) changed_during_spill_.push_back(uint32_t(page->get_id()));
  }
  auto dirty = dirty_pages_.write();
  dirty->add(uint32_t(page->get_id()));
  const bool was_dirty = page->is_dirty() && !page->is_spilled();
  if (!was_dirty) {
    auto cache = page_cache_.write();
    if (page->get_id() != 1 && cache->peek(page->get_id()) == page) cache->decrement_evictable_count();
  }
  if (!was_dirty || page->wal_tag() != kWalTagNone) page->set_dirty();
  page->set_dirty_set_id(dirty_set_id_.load(std::memory_order_relaxed));
  return {};
}

void Pager::reset_dirty_set(DirtyPageSet& set) {
  set.clear();
  dirty_set_id_.store(new_dirty_set_id(), std::memory_order_relaxed);
}

Result<void> Pager::upsert_page_in_cache(size_t page_idx, PageRef page, bool dirty_page_must_exist) {
  auto cache = page_cache_.write();
  if (dirty_page_must_exist) VANTU_ASSERT(page->is_dirty(), "page must be dirty for upsert | page_id={}", page_idx);
  PageRef old = cache->peek(page_idx);
  auto r = cache->force_upsert_page(page_idx, page);
  if (!r.has_value())
    return make_error(NerthError::InternalError(
        fmt::format("Failed to insert loaded page {} into cache: {}", page_idx, r.error().debug_string())));
  // The replaced object is stale: anyone still holding it sees it unloaded.
  if (old && old != page) old->clear_loaded();
  page->set_loaded();
  page->clear_wal_tag();
  return {};
}

Result<bool> Pager::change_page_cache_size(size_t capacity) {
  auto cache = page_cache_.write();
  if (cache->capacity() == capacity) return false;
  return cache->resize(capacity);
}

std::vector<uint32_t> Pager::dirty_page_numbers() const {
  std::vector<uint32_t> out;
  dirty_page_numbers_into(out);
  return out;
}

void Pager::dirty_page_numbers_into(std::vector<uint32_t>& out) const {
  auto dirty = dirty_pages_.read();
  out.resize(dirty->cardinality());
  dirty->to_array(out.data());
}

Pager::CursorList* Pager::register_cursor(btree::CursorTrait* cursor, CursorList* list) {
  std::lock_guard lock(cursors_lock_);
  if (!list) list = &cursors_[cursor->root_page()];
  list->push_back(cursor);
  if (list->size() > 1)
    for (auto* c : *list) c->set_has_peers_for_external_writes(true);
  return list;
}

void Pager::unregister_cursor(btree::CursorTrait* cursor, CursorList* list) {
  std::lock_guard lock(cursors_lock_);
  if (!list) {
    auto it = cursors_.find(cursor->root_page());
    if (it == cursors_.end()) return;
    list = &it->second;
  }
  auto pos = std::find(list->begin(), list->end(), cursor);
  if (pos != list->end()) {
    *pos = list->back();
    list->pop_back();
  }
  if (list->size() == 1) list->front()->set_has_peers_for_external_writes(false);
  // An emptied list stays (one per root the connection opened): a statement run again opens its
  // cursor without allocating, and a cursor may keep its list's address.
}

std::vector<btree::CursorTrait*> Pager::snapshot_peers_for_root(const btree::CursorTrait* cursor) const {
  std::vector<btree::CursorTrait*> out;
  const int64_t root = cursor->root_page();
  std::lock_guard lock(cursors_lock_);
  auto it = cursors_.find(root);
  if (it == cursors_.end() || it->second.size() < 2) return out;
  for (auto* c : it->second)
    if (c != cursor) out.push_back(c);
  return out;
}

void Pager::invalidate_all_cursors() {
  std::vector<btree::CursorTrait*> all;
  {
    std::lock_guard lock(cursors_lock_);
    for (const auto& [root, list] : cursors_) all.insert(all.end(), list.begin(), list.end());
  }
  for (auto* c : all) c->invalidate_btree_cache();
}

Result<IOResult<bool>> Pager::begin_read_tx() {
  free_set_.write()->valid = false;
  if (wal_) {
    // The log tells whether another connection committed since this one's last snapshot.
    const bool changed = TRY(wal_->begin_read_tx());
    if (changed) {
      auto r = page_cache_.write()->clear(false);
      if (!r.has_value()) return make_error(NerthError::CacheError(r.error()));
      set_schema_cookie_unknown();
    }
    return IOResult<bool>::Done(changed);
  }
  if (!snapshot_read_) {
    snapshot_buffer_ = make_buffer(Buffer(std::vector<uint8_t>(sqlite3_ondisk::kDatabaseHeaderSize)));
    Completion c = TRY(db_file_->read_header(Completion::new_read(snapshot_buffer_, nullptr)));
    snapshot_read_ = c;
  }
  Completion c = *snapshot_read_;
  if (!c.finished()) return IOResult<bool>::IO(c);
  snapshot_read_.reset();
  if (auto e = c.get_error()) return make_error(NerthError::CompletionError(*e));
  const auto& h = DatabaseHeader::view(snapshot_buffer_->as_slice());
  std::pair<uint32_t, uint32_t> token{h.change_counter.get(), h.database_size.get()};
  bool changed = read_snapshot_.has_value() && *read_snapshot_ != token;
  read_snapshot_ = token;
  if (changed) {
    auto r = page_cache_.write()->clear(false);
    if (!r.has_value()) return make_error(NerthError::CacheError(r.error()));
    set_schema_cookie_unknown();
  }
  return IOResult<bool>::Done(changed);
}

// ---- Header and page 1 ----------------------------------------------------------------------

Result<IOResult<PageRef>> Pager::read_header_page() {
  for (;;) {
    HeaderRefState state = *header_ref_state_.read();
    if (std::holds_alternative<HeaderStart>(state)) {
      if (PageRef p = init_page_1_->load()) return done_page(std::move(p));
      if (size_follows_page1_.load(std::memory_order_relaxed)) follow_page1_size();
      auto [page, completion] = TRY_IO(read_page(1));
      // Found loaded in the cache: nothing to wait for, and nothing to remember across a wait.
      if (!completion && page->is_loaded()) {
        VANTU_ASSERT(page->get_id() == 1, "incorrect header page id");
        if (!page->is_header_checked()) [[unlikely]]
          TRY(check_header_page(*page));
        return done_page(std::move(page));
      }
      *header_ref_state_.write() = HeaderCreate{page, completion};
      if (completion) return IOResult<PageRef>::IO(*completion);
      continue;
    }
    auto& create = std::get<HeaderCreate>(state);
    if (create.completion && !create.completion->finished()) return IOResult<PageRef>::IO(*create.completion);
    if (create.completion && create.completion->get_error()) {
      *header_ref_state_.write() = HeaderStart{};
      return make_error(NerthError::CompletionError(*create.completion->get_error()));
    }
    if (!create.page->is_loaded()) {
      // The cache was emptied (a newer snapshot, a checkpoint) after this read began, which
      // dropped the page it read into: read page 1 again.
      *header_ref_state_.write() = HeaderStart{};
      continue;
    }
    VANTU_ASSERT(create.page->get_id() == 1, "incorrect header page id");
    *header_ref_state_.write() = HeaderStart{};
    if (!create.page->is_header_checked()) TRY(check_header_page(*create.page));
    return done_page(std::move(create.page));
  }
}

Result<void> Pager::check_header_page(Page& page) {
  const std::span<const uint8_t> b = page.get().bytes();
  if (b.size() < sqlite3_ondisk::kDatabaseHeaderSize)
    return make_error(corrupt(fmt::format("page 1 holds {} bytes, fewer than its header", b.size())));
  const DatabaseHeader& h = DatabaseHeader::view(b);
  {
    std::lock_guard g(accepted_header_lock_);
    // The fields that stay the same from one load to the next: unchanged, they passed already.
    const bool same = accepted_header_known_ && std::memcmp(accepted_header_.data(), b.data(), 24) == 0 &&
                      std::memcmp(accepted_header_.data() + 24, b.data() + 44, 4) == 0 &&
                      std::memcmp(accepted_header_.data() + 28, b.data() + 56, 4) == 0;
    if (!same) {
      auto valid = sqlite3_ondisk::validate_page1_header(h, page_size(), enable_encryption_.load(std::memory_order_acquire));
      if (!valid) {
        // Refused bytes are not kept: the next read of page 1 reads it again.
        if (!page.is_dirty()) (void)page_cache_.write()->_delete(1, true);
        return valid;
      }
      std::memcpy(accepted_header_.data(), b.data(), 24);
      std::memcpy(accepted_header_.data() + 24, b.data() + 44, 4);
      std::memcpy(accepted_header_.data() + 28, b.data() + 56, 4);
      accepted_header_known_ = true;
    }
  }
  if (!sqlite3_ondisk::database_size_valid(h)) [[unlikely]] {
    // What the header does not vouch for is not used: the loaded page takes the size from the
    // log's newest commit or the file's length, as the next commit that writes page 1 records it.
    const uint32_t pages = TRY(pages_by_length());
    DatabaseHeader& w = DatabaseHeader::view_mut(page.get().as_ptr());
    w.database_size.set(pages);
    w.version_valid_for.set(w.change_counter.get());
  }
  page.set_header_checked();
  return {};
}

Result<uint32_t> Pager::pages_by_length() {
  const uint32_t size = page_size();
  if (size == 0) return make_error(corrupt("page 1 read before the page size is known"));
  if (wal_ && wal_->get_max_frame() > 0) {
    // The last frame of a snapshot is a commit frame: its header records the database's size.
    auto frame = make_buffer(Buffer::new_temporary(size + wal::WAL_FRAME_HEADER_SIZE));
    Completion c = TRY(wal_->read_frame_raw(wal_->get_max_frame(), frame));
    TRY(io_->wait_for_completion(c));
    if (auto e = c.get_error()) return make_error(NerthError::CompletionError(*e));
    const uint32_t recorded = pager_be32(frame->as_slice(), 4);
    if (recorded != 0) return recorded;
  }
  const uint64_t pages = TRY(db_file_->size()) / size;
  // A file of a single page holds at least page 1, whatever its length says.
  return uint32_t(std::clamp<uint64_t>(pages, 1, 0xFFFFFFFFu));
}

Result<IOResult<PageRef>> Pager::header_ref_mut() {
  PageRef page = TRY_IO(read_header_page());
  TRY(add_dirty(page));
  return done_page(std::move(page));
}

Result<IOResult<uint32_t>> Pager::get_schema_cookie() {
  uint64_t c = schema_cookie_.load(std::memory_order_acquire);
  if (c != kSchemaCookieUnknown) return IOResult<uint32_t>::Done(uint32_t(c));
  return with_header([](const DatabaseHeader& h) { return h.schema_cookie.get(); });
}

void Pager::init_btree_page(PageInner& page, PageType type, size_t offset, size_t usable) {
  page.write_u16_no_offset(offset + 1, 0);
  page.as_ptr()[offset] = uint8_t(type);
  page.write_u16_no_offset(offset + 3, 0);
  page.write_u16_no_offset(offset + 5, uint16_t(usable == 65536 ? 0 : usable));
  page.as_ptr()[offset + 7] = 0;
  if (!sqlite3_ondisk::page_type_is_leaf(type)) page.write_u32_no_offset(offset + 8, 0);
}

PageRef Pager::default_page1(uint8_t reserved_space) {
  PageRef page = make_page(1);
  page->get().buffer = make_buffer(Buffer::new_temporary(PageSize::DEFAULT));
  zero_fill(page);
  auto& h = DatabaseHeader::view_mut(page->get().as_ptr());
  h = DatabaseHeader::new_default();
  h.reserved_space = reserved_space;
  page->set_loaded();
  page->clear_wal_tag();
  init_btree_page(page->get(), PageType::TableLeaf, 100, PageSize::DEFAULT - reserved_space);
  return page;
}

Result<IOResult<PageRef>> Pager::allocate_page1() {
  AllocatePage1State state = *allocate_page1_state_.read();
  if (std::holds_alternative<Alloc1Start>(state)) {
    VANTU_ASSERT(!db_initialized(), "page 1 allocation on an initialised database");
    follow_page1_size();
    auto r = TRY(read_header_page());
    VANTU_ASSERT(r.is_done(), "DB should not be initialized and should not do any IO");
    PageRef template_page = std::move(r).take();
    DatabaseHeader header = DatabaseHeader::view(template_page->get().bytes());
    refresh_schema_cookie(header);
    VANTU_ASSERT(header.database_size.get() == 0, "default header must have database_size 0");
    header.database_size.set(1);
    uint16_t reserved = reserved_space_.load(std::memory_order_acquire);
    if (reserved == kReservedUnknown) reserved = uint16_t(io_ctx_.read()->get_reserved_space_bytes());
    header.reserved_space = uint8_t(reserved);
    reserved_space_.store(reserved, std::memory_order_release);
    if (PageSize::is_valid(page_size())) header.page_size = *PageSize::create(page_size());
    const uint32_t size = header.page_size.get();
    set_page_size(size);
    TRY(buffer_pool_->finalize_with_page_size(size));

    PageRef page = make_page(1);
    page->get().buffer = make_buffer(buffer_pool_->allocate(size));
    zero_fill(page);
    DatabaseHeader::view_mut(page->get().as_ptr()) = header;
    init_btree_page(page->get(), PageType::TableLeaf, 100, size - reserved);
    page->set_loaded();
    page->clear_wal_tag();
    Completion c = TRY(sqlite3_ondisk::begin_write_btree_page(*this, page));
    page->pin();
    *allocate_page1_state_.write() = Alloc1Writing{page, c};
    return IOResult<PageRef>::IO(c);
  }
  if (auto* w = std::get_if<Alloc1Writing>(&state)) {
    if (!w->completion.finished()) return IOResult<PageRef>::IO(w->completion);
    if (auto e = w->completion.get_error()) {
      // The write failed: start over on the next attempt.
      w->page->unpin();
      *allocate_page1_state_.write() = Alloc1Start{};
      return make_error(NerthError::CompletionError(*e));
    }
    VANTU_ASSERT(w->page->is_loaded(), "page should be loaded");
    auto r = page_cache_.write()->insert(1, w->page);
    if (!r.has_value())
      return make_error(NerthError::InternalError("Failed to insert page 1 into cache: " + r.error().debug_string()));
    init_page_1_->take();
    w->page->unpin();
    *allocate_page1_state_.write() = Alloc1Done{};
    return done_page(w->page);
  }
  VANTU_PANIC("page 1 was already allocated");
}

Result<IOResult<void>> Pager::allocate_pending_page1() {
  auto release = [&] {
    if (holds_init_lock_) init_lock_->unlock();
    holds_init_lock_ = false;
  };
  if (db_initialized() && !holds_init_lock_) return IOResult<void>::Done();
  if (!holds_init_lock_) {
    if (!init_lock_->try_lock()) return IOResult<void>::IO(Completion());  // another connection writes page 1
    holds_init_lock_ = true;
    if (db_initialized()) {  // it finished just before we took the lock
      release();
      return IOResult<void>::Done();
    }
  }
  // The lock stays held across pending returns until page 1's write has ended.
  auto r = allocate_page1();
  if (!r.has_value()) {
    release();
    return make_error(std::move(r).error());
  }
  if (r->is_io()) return IOResult<void>::IO(std::move(*r).take_io());
  release();
  return IOResult<void>::Done();
}

Result<void> Pager::set_initial_page_size(uint32_t size) {
  if (size == 1) size = 65536;
  VANTU_ASSERT(init_page_1_->load() != nullptr, "page size can only change before the database is written");
  VANTU_ASSERT(PageSize::is_valid(size), "invalid page size {}", size);
  auto r = TRY(read_header_page());
  VANTU_ASSERT(r.is_done(), "DB should not be initialized and should not do any IO");
  PageRef old = std::move(r).take();
  DatabaseHeader header = DatabaseHeader::view(old->get().bytes());
  refresh_schema_cookie(header);
  header.page_size = *PageSize::create(size);
  PageRef page = make_page(1);
  page->get().buffer = make_buffer(Buffer::new_temporary(size));
  zero_fill(page);
  DatabaseHeader::view_mut(page->get().as_ptr()) = header;
  page->set_loaded();
  page->clear_wal_tag();
  init_btree_page(page->get(), PageType::TableLeaf, 100, size - header.reserved_space);
  init_page_1_->store(page);
  set_page_size(size);
  clear_dirty_set();
  return {};
}

void Pager::follow_page1_size() {
  if (PageRef pending = init_page_1_->load()) {
    set_page_size(DatabaseHeader::view(pending->get().bytes()).page_size.get());
    return;
  }
  // Another pager wrote page 1; the pool was sized for it before the write.
  if (!buffer_pool_->inner().page_arena()) return;
  set_page_size(uint32_t(buffer_pool_->inner().db_page_size()));
  size_follows_page1_.store(false, std::memory_order_relaxed);
}

Result<void> Pager::set_initial_journal_version(uint8_t version) {
  VANTU_ASSERT(init_page_1_->load() != nullptr, "journal version can only be preset before the database is written");
  auto r = TRY(header_ref_mut());
  VANTU_ASSERT(r.is_done(), "DB should not be initialized and should not do any IO");
  PageRef page = std::move(r).take();
  auto& h = DatabaseHeader::view_mut(page->get().as_ptr());
  h.read_version.value = version;
  h.write_version.value = version;
  refresh_schema_cookie(h);
  clear_dirty_set();
  return {};
}

uint32_t Pager::usable_space_from_header() {
  std::optional<DatabaseHeader> header;
  auto read_header = [&]() -> const std::optional<DatabaseHeader>& {
    if (!header) {
      auto page = IOExt::block(*io_, [&] { return read_header_page(); });
      if (page.has_value()) {
        header = DatabaseHeader::view((*page)->get().bytes());
        refresh_schema_cookie(*header);
      }
    }
    return header;
  };
  uint32_t size = page_size();
  if (!PageSize::is_valid(size)) {
    const auto& h = read_header();
    size = h && PageSize::is_valid(h->page_size.get()) ? h->page_size.get() : 4096;
    set_page_size(size);
  }
  uint16_t reserved = reserved_space_.load(std::memory_order_acquire);
  if (reserved == kReservedUnknown) {
    if (!db_initialized()) {
      reserved = uint16_t(io_ctx_.read()->get_reserved_space_bytes());
    } else {
      const auto& h = read_header();
      reserved = h ? h->reserved_space : 0;
    }
    reserved_space_.store(reserved, std::memory_order_release);
  }
  return size > reserved ? size - reserved : 0;
}

// ---- Allocation and the free list -----------------------------------------------------------

Result<void> Pager::cache_new_page(const PageRef& page) {
  auto r = page_cache_.write()->force_insert_page(page->get_id(), page);
  if (!r.has_value()) return make_error(NerthError::CacheError(r.error()));
  return {};
}

Result<PageRef> Pager::create_fresh_page(size_t page_idx) {
  // A page made past the database's size must not be one the cache holds: a stored size smaller
  // than the pages the file's B-trees use would hand out one in use.
  if (PageRef held = page_cache_.read()->peek(page_idx); held && (held->is_loaded() || held->is_locked())) [[unlikely]]
    return make_error(corrupt(fmt::format("page {} lies past the database size in its header but is in use", page_idx)));
  const uint32_t size = page_size() != 0 ? page_size() : uint32_t(buffer_pool_->inner().db_page_size());
  PageRef page = fresh_page_object(page_cache_, *buffer_pool_, int64_t(page_idx), size);
  zero_fill(page);  // pool slots and recycled blocks carry old bytes
  page->set_loaded();
  page->clear_wal_tag();
  TRY(add_dirty(page));
  TRY(cache_new_page(page));
  return page;
}

void Pager::unpin_all(AllocatePageState& s) {
  if (auto* a = std::get_if<SearchAvailableFreeListLeaf>(&s)) a->trunk_page->unpin_if_pinned();
  if (auto* b = std::get_if<ReuseFreelistLeaf>(&s)) {
    b->trunk_page->unpin_if_pinned();
    b->leaf_page->unpin_if_pinned();
  }
}

void Pager::unpin_all(FreePageState& s) {
  if (auto* a = std::get_if<AddToTrunk>(&s)) a->page->unpin_if_pinned();
  if (auto* b = std::get_if<NewTrunk>(&s)) b->page->unpin_if_pinned();
}

Result<IOResult<PageRef>> Pager::allocate_page() {
  // A cache too full of dirty pages writes some of them to the log first.
  if (spill_in_progress()) TRY_IO(try_spill_dirty_pages());
  else if (page_cache_.read()->needs_spill()) TRY_IO(try_spill_dirty_pages(true));
  PageRef header_page = TRY_IO(header_ref_mut());
  DatabaseHeader& h = DatabaseHeader::view_mut(header_page->get().as_ptr());
  auto state = allocate_page_state_.write();
  // Abandons the current attempt: pins released, back to Start.
  auto fail = [&](NerthError e) -> Result<IOResult<PageRef>> {
    unpin_all(*state);
    *state = AllocStart{};
    return make_error(std::move(e));
  };
  for (;;) {
    if (std::holds_alternative<AllocStart>(*state)) {
      const uint32_t size = h.database_size.get();
      const uint32_t trunk = h.freelist_trunk_page.get();
      if (trunk == 0) {
        // An empty list with pages still counted: the count is damaged, and growing the file
        // would carry it on into every later commit.
        if (h.freelist_pages.get() != 0) return fail(miscounted_free_list(h));
        *state = AllocateNewPage{size};
        continue;
      }
      // Page 1 is never free, so a count reaching the database size cannot be right.
      if (h.freelist_pages.get() >= size)
        return fail(corrupt(fmt::format("free-list page count {} is not below the database size {}",
                                        h.freelist_pages.get(), size)));
      if (trunk > h.database_size.get())
        return fail(corrupt(fmt::format("free-list trunk page {} is beyond the database size {}", trunk,
                                        h.database_size.get())));
      if (never_free(h, trunk, auto_vacuum_mode() == AutoVacuumMode::Full))
        return fail(corrupt(fmt::format("free-list trunk page {} cannot be a free page", trunk)));
      auto [page, c] = TRY_IO(read_page(trunk));
      page->pin();
      *state = SearchAvailableFreeListLeaf{page, c};
      if (c && !c->finished()) return IOResult<PageRef>::IO(*c);
      continue;
    }
    if (auto* s = std::get_if<SearchAvailableFreeListLeaf>(&*state)) {
      if (s->completion && !s->completion->finished()) return IOResult<PageRef>::IO(*s->completion);
      PageRef trunk = s->trunk_page;
      if (!trunk->is_loaded()) return fail(completion_failure(s->completion, "free-list trunk", trunk->get_id()));
      auto bytes = trunk->get().bytes();
      const uint32_t next = pager_be32(bytes, 0);
      const uint32_t n = pager_be32(bytes, 4);
      if (n > trunk_capacity(h))
        return fail(corrupt(fmt::format("free-list trunk page {} holds {} leaves, more than its capacity {}",
                                        trunk->get_id(), n, trunk_capacity(h))));
      if (h.freelist_pages.get() == 0)
        return fail(corrupt(fmt::format("free-list page count is 0 but trunk page {} is listed", trunk->get_id())));
      if (n == 0) {
        h.freelist_trunk_page.set(next);
        h.freelist_pages.set(h.freelist_pages.get() - 1);
        if (!trunk->overflow_cells.empty())
          return fail(corrupt(fmt::format("free-list trunk page {} is in use", trunk->get_id())));
        TRY(add_dirty(trunk));
        zero_fill(trunk);
        VANTU_ASSERT(page_cache_.read()->contains(trunk->get_id()), "page is not in cache | page_id={}", trunk->get_id());
        trunk->unpin();
        *state = AllocStart{};
        note_free_list(h, uint32_t(trunk->get_id()), false);
        return done_page(std::move(trunk));
      }
      const uint32_t leaf_no = pager_be32(bytes, 8);
      if (leaf_no == 0 || leaf_no > h.database_size.get())
        return fail(corrupt(fmt::format("free-list trunk page {} names leaf page {} outside the database of {} pages",
                                        trunk->get_id(), leaf_no, h.database_size.get())));
      if (never_free(h, leaf_no, auto_vacuum_mode() == AutoVacuumMode::Full))
        return fail(corrupt(fmt::format("free-list trunk page {} names leaf page {} that cannot be a free page",
                                        trunk->get_id(), leaf_no)));
      // The leaf is zero-filled for its new owner, and a rollback of the transaction drops it
      // with every other change: outside savepoints its old bytes are never used, so a leaf not in
      // the cache is made fresh rather than read. Under a savepoint they may be: the page may have
      // been in use when the savepoint opened (freed since, its image only in the log), and the
      // sub-journal must keep that image.
      const bool leaf_known = page_cache_.read()->contains(leaf_no) || pending_reads_.read()->contains(leaf_no);
      if (!leaf_known && savepoints_open_.load(std::memory_order_acquire) == 0) {
        // Cached as a read page would be; a cache full of dirty pages takes the read's way, which
        // writes some of them to the log first.
        const uint32_t size = page_size() != 0 ? page_size() : uint32_t(buffer_pool_->inner().db_page_size());
        PageRef fresh = fresh_page_object(page_cache_, *buffer_pool_, int64_t(leaf_no), size);
        zero_fill(fresh);
        fresh->set_loaded();
        fresh->clear_wal_tag();
        if (page_cache_.write()->insert(leaf_no, fresh).has_value()) {
          fresh->pin();
          *state = ReuseFreelistLeaf{trunk, std::move(fresh), n, std::nullopt};
          continue;
        }
      }
      auto [leaf, c] = TRY_IO(read_page(leaf_no));
      leaf->pin();
      *state = ReuseFreelistLeaf{trunk, leaf, n, c};
      if (c && !c->finished()) return IOResult<PageRef>::IO(*c);
      continue;
    }
    if (auto* s = std::get_if<ReuseFreelistLeaf>(&*state)) {
      if (s->completion && !s->completion->finished()) return IOResult<PageRef>::IO(*s->completion);
      PageRef trunk = s->trunk_page, leaf = s->leaf_page;
      const uint32_t n = s->number_of_freelist_leaves;
      if (!leaf->is_loaded()) return fail(completion_failure(s->completion, "free-list leaf", leaf->get_id()));
      if (!leaf->overflow_cells.empty())
        return fail(corrupt(fmt::format("free-list leaf page {} is in use", leaf->get_id())));
      TRY(add_dirty(leaf));
      zero_fill(leaf);
      VANTU_ASSERT(page_cache_.read()->contains(leaf->get_id()), "page is not in cache | page_id={}", leaf->get_id());
      TRY(add_dirty(trunk));
      auto tb = trunk->get().as_ptr();
      std::memmove(tb.data() + 8, tb.data() + 12, 4 * size_t(n - 1));
      trunk->get().write_u32_no_offset(4, n - 1);
      h.freelist_pages.set(h.freelist_pages.get() - 1);
      trunk->unpin();
      leaf->unpin();
      *state = AllocStart{};
      note_free_list(h, uint32_t(leaf->get_id()), false);
      return done_page(std::move(leaf));
    }
    auto& grow = std::get<AllocateNewPage>(*state);
    auto page = grow_database(h, grow.current_db_size);
    if (!page.has_value()) {
      // A full database keeps the state, so the next call fails the same way.
      if (page.error().kind() == NerthError::Kind::DatabaseFull) return make_error(std::move(page).error());
      return fail(std::move(page).error());
    }
    *state = AllocStart{};
    return done_page(std::move(*page));
  }
}

Result<PageRef> Pager::grow_database(DatabaseHeader& h, uint32_t size) {
  // The lock-byte page and, in full auto-vacuum mode, pointer-map pages are never handed out:
  // growth steps over them, and they exist zero-filled inside the database size.
  const uint32_t p = page_size() != 0 ? page_size() : h.page_size.get();
  const bool full = auto_vacuum_mode() == AutoVacuumMode::Full;
  if (full && (p < 512 || h.usable_space() < sqlite3_ondisk::kMinUsableSize || h.usable_space() > p))
    return make_error(corrupt(fmt::format("usable size {} out of bounds for page size {}", h.usable_space(), p)));
  uint64_t next = uint64_t(size) + 1;
  uint32_t skipped[3];
  size_t n_skipped = 0;
  while (next <= 0xFFFFFFFFu && n_skipped < 3 &&
         ((p >= 512 && next == lock_byte_page(p)) || (full && is_ptrmap_page(uint32_t(next), h.usable_space(), p))))
    skipped[n_skipped++] = uint32_t(next++);
  if (next > max_page_count()) return make_error(NerthError::DatabaseFull("database or disk is full"));
  for (size_t i = 0; i < n_skipped; ++i)
    if (!page_cache_.read()->contains(skipped[i])) TRY(create_fresh_page(skipped[i]));
  PageRef page = TRY(create_fresh_page(next));
  h.database_size.set(uint32_t(next));
  return page;
}

Result<IOResult<PageRef>> Pager::do_allocate_page(PageType type, size_t offset) {
  PageRef page = TRY_IO(allocate_page());
  init_btree_page(page->get(), type, offset, usable_space());
  return done_page(std::move(page));
}

Result<IOResult<PageRef>> Pager::allocate_overflow_page() {
  PageRef page = TRY_IO(allocate_page());
  zero_fill(page);
  return done_page(std::move(page));
}

Result<void> Pager::check_not_free(const DatabaseHeader& h, uint32_t page) {
  // The header already counts the page being freed.
  const uint32_t count = h.freelist_pages.get() - 1;
  {
    auto fs = free_set_.read();
    if (fs->valid && fs->trunk == h.freelist_trunk_page.get() && fs->count == count)
      return fs->pages.contains(page) ? make_error(corrupt(fmt::format("page {} is already on the free list", page)))
                                      : Result<void>{};
  }
  FreeSet built;
  built.trunk = h.freelist_trunk_page.get();
  built.count = count;
  const uint32_t cap = trunk_capacity(h);
  for (uint32_t trunk = built.trunk; trunk != 0;) {
    if (trunk > h.database_size.get() || never_free(h, trunk, auto_vacuum_mode() == AutoVacuumMode::Full))
      return make_error(corrupt(fmt::format("free-list trunk page {} cannot be a free page", trunk)));
    if (built.pages.contains(trunk)) return make_error(corrupt(fmt::format("free list runs into page {} twice", trunk)));
    built.pages.add(trunk);
    PageRef t = TRY(read_page_blocking(trunk));
    const auto bytes = t->get().bytes();
    const uint32_t n = pager_be32(bytes, 4);
    if (n > cap)
      return make_error(corrupt(
          fmt::format("free-list trunk page {} holds {} leaves, more than its capacity {}", trunk, n, cap)));
    for (uint32_t i = 0; i < n; ++i) built.pages.add(pager_be32(bytes, 8 + 4 * size_t(i)));
    trunk = pager_be32(bytes, 0);
  }
  built.valid = true;
  const bool listed = built.pages.contains(page);
  *free_set_.write() = std::move(built);
  if (listed) return make_error(corrupt(fmt::format("page {} is already on the free list", page)));
  return {};
}

void Pager::note_free_list(const DatabaseHeader& h, uint32_t page, bool added) {
  auto fs = free_set_.write();
  if (!fs->valid) return;
  if (added) fs->pages.add(page);
  else fs->pages.remove(page);
  fs->trunk = h.freelist_trunk_page.get();
  fs->count = h.freelist_pages.get();
}

Result<IOResult<void>> Pager::free_page(PageRef given, size_t page_idx) {
  PageRef header_page = TRY_IO(header_ref_mut());
  DatabaseHeader& h = DatabaseHeader::view_mut(header_page->get().as_ptr());
  auto state = free_page_state_.write();
  auto fail = [&](NerthError e) -> Result<IOResult<void>> {
    // The page was counted when the attempt started; it is not on the list.
    if (!std::holds_alternative<FreeStart>(*state) && h.freelist_pages.get() > 0)
      h.freelist_pages.set(h.freelist_pages.get() - 1);
    unpin_all(*state);
    *state = FreeStart{};
    return make_error(std::move(e));
  };
  for (;;) {
    if (std::holds_alternative<FreeStart>(*state)) {
      const bool full = auto_vacuum_mode() == AutoVacuumMode::Full;
      if (page_idx > h.database_size.get() || never_free(h, page_idx, full))
        return make_error(corrupt(fmt::format("Invalid page number {} for free operation", page_idx)));
      if (h.freelist_trunk_page.get() == 0 && h.freelist_pages.get() != 0)
        return make_error(miscounted_free_list(h));
      // A free-list page (trunk or leaf) is typed FreePage in the pointer map. Writing the entry
      // first keeps a repeated call harmless: nothing else has changed until it is done.
      if (full) TRY_IO(ptrmap_put(uint32_t(page_idx), PtrmapType::FreePage, 0));
      PageRef page = given;
      std::optional<Completion> c;
      if (page) {
        VANTU_ASSERT(page->get_id() == page_idx, "free_page page id mismatch | expected={} got={}", page_idx,
                     page->get_id());
      } else {
        auto [p, pc] = TRY_IO(read_page(int64_t(page_idx)));
        page = p;
        c = pc;
      }
      page->overflow_cells.clear();
      h.freelist_pages.set(h.freelist_pages.get() + 1);
      page->pin();
      if (h.freelist_trunk_page.get() != 0) *state = AddToTrunk{page, c};
      else *state = NewTrunk{page};
      if (c && !c->finished()) return IOResult<void>::IO(*c);
      if (c && c->get_error()) return fail(NerthError::CompletionError(*c->get_error()));
      continue;
    }
    if (auto* s = std::get_if<AddToTrunk>(&*state)) {
      if (s->completion && !s->completion->finished()) return IOResult<void>::IO(*s->completion);
      if (s->completion && s->completion->get_error()) return fail(NerthError::CompletionError(*s->completion->get_error()));
      if (auto r = check_not_free(h, uint32_t(page_idx)); !r.has_value()) return fail(std::move(r).error());
      const uint32_t trunk_no = h.freelist_trunk_page.get();
      if (trunk_no > h.database_size.get())
        return fail(corrupt(fmt::format("free-list trunk page {} is beyond the database size {}", trunk_no,
                                        h.database_size.get())));
      if (never_free(h, trunk_no, auto_vacuum_mode() == AutoVacuumMode::Full))
        return fail(corrupt(fmt::format("free-list trunk page {} cannot be a free page", trunk_no)));
      auto read = read_page(trunk_no);
      if (!read.has_value()) return fail(std::move(read).error());
      if (read->is_io()) return IOResult<void>::IO(std::move(*read).take_io());
      auto [trunk, tc] = std::move(*read).take();
      if (tc && !tc->finished()) return IOResult<void>::IO(*tc);
      if (!trunk->is_loaded()) return fail(completion_failure(tc, "free-list trunk", trunk_no));
      VANTU_ASSERT(trunk->get_id() == trunk_no, "trunk page has unexpected id");
      const uint32_t n = pager_be32(trunk->get().bytes(), 4);
      const uint32_t cap = trunk_capacity(h);
      if (n > cap)
        return fail(corrupt(
            fmt::format("free-list trunk page {} holds {} leaves, more than its capacity {}", trunk_no, n, cap)));
      if (n < cap) {
        TRY(add_dirty(trunk));
        trunk->get().write_u32_no_offset(4, n + 1);
        trunk->get().write_u32_no_offset(8 + 4 * size_t(n), uint32_t(page_idx));
        s->page->unpin();
        *state = FreeStart{};
        note_free_list(h, uint32_t(page_idx), true);
        return IOResult<void>::Done();
      }
      *state = NewTrunk{s->page};
      continue;
    }
    auto& nt = std::get<NewTrunk>(*state);
    PageRef page = nt.page;
    VANTU_ASSERT(page->is_loaded(), "page should be loaded");
    VANTU_ASSERT(page->get_id() == page_idx, "page has unexpected id");
    if (auto r = check_not_free(h, uint32_t(page_idx)); !r.has_value()) return fail(std::move(r).error());
    TRY(add_dirty(page));
    page->get().write_u32_no_offset(0, h.freelist_trunk_page.get());
    page->get().write_u32_no_offset(4, 0);
    h.freelist_trunk_page.set(uint32_t(page_idx));
    page->unpin();
    *state = FreeStart{};
    note_free_list(h, uint32_t(page_idx), true);
    return IOResult<void>::Done();
  }
}

Result<void> Pager::set_encryption_context(std::shared_ptr<const EncryptionContext> ctx) {
  if (!enable_encryption_.load(std::memory_order_acquire))
    return make_error(NerthError::InvalidArgument(
        "encryption is an opt in feature. enable it via passing `--experimental-encryption`"));
  const uint32_t size = page_size();
  VANTU_ASSERT(size != 0, "page size must be known before setting encryption");
  VANTU_ASSERT(PageSize::is_valid(size), "invalid page size stored");
  *io_ctx_.write() = IOContext::encryption(std::move(ctx));
  // The log encrypts its frames with the same context.
  if (wal_) wal_->set_io_context(*io_ctx_.read());
  auto r = page_cache_.write()->clear(false);
  if (!r.has_value()) return make_error(NerthError::CacheError(r.error()));
  set_schema_cookie_unknown();
  return {};
}

void Pager::reset_operation_states() {
  reset_spill_state();
  free_set_.write()->valid = false;
  *header_ref_state_.write() = HeaderStart{};
  {
    auto st = allocate_page_state_.write();
    unpin_all(*st);
    *st = AllocStart{};
  }
  {
    auto st = free_page_state_.write();
    unpin_all(*st);
    *st = FreeStart{};
  }
  {
    auto pending = pending_reads_.write();
    pending->clear();
    pending_read_count_.store(0, std::memory_order_release);
  }
  {
    auto st = vacuum_state_.write();
    clear_ptrmap_slot(*st);
    *st = VacuumState{};
  }
  {
    auto st = allocate_page1_state_.write();
    if (auto* w = std::get_if<Alloc1Writing>(&*st); w && w->completion.finished() && w->completion.get_error()) {
      w->page->unpin_if_pinned();
      *st = Alloc1Start{};
    }
    if (!std::holds_alternative<Alloc1Writing>(*st) && holds_init_lock_) {
      init_lock_->unlock();
      holds_init_lock_ = false;
    }
  }
}

uint32_t Pager::freepage_list() {
  auto page = IOExt::block(*io_, [&] { return read_header_page(); });
  if (!page.has_value()) return 0;
  return DatabaseHeader::view((*page)->get().bytes()).freelist_pages.get();
}

Result<IOResult<uint32_t>> Pager::set_max_page_count(uint32_t n) {
  PageRef page = TRY_IO(read_header_page());
  const auto& h = DatabaseHeader::view(page->get().bytes());
  refresh_schema_cookie(h);
  uint32_t m = std::max(n, h.database_size.get());
  max_page_count_.store(m, std::memory_order_release);
  return IOResult<uint32_t>::Done(m);
}

Result<void> Pager::flush_dirty_pages_blocking() {
  for (uint32_t pgno : dirty_page_numbers()) {
    PageRef page = page_cache_.read()->peek(pgno);
    if (!page && pgno == 1) page = init_page_1_->load();
    VANTU_ASSERT(page != nullptr, "dirty page {} is not cached", pgno);
    Completion c = TRY(sqlite3_ondisk::begin_write_btree_page(*this, page));
    TRY(io_->wait_for_completion(c));
  }
  clear_dirty_set();
  return {};
}

}  // namespace vantu::core::storage::pager
