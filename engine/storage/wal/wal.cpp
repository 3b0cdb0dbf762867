// A connection's write-ahead log handle (see wal.hpp).
//
// Read transaction: [VACUUM lock shared] → load snapshot → take a read mark for it → (retry up to
//   101 times while the snapshot moves under us: at once, then yielding, then sleeping longer).
// Commit, as the pager drives it:
//   prepare_wal_start (header, when the generation has none on disk) → prepare_wal_finish (sync
//   it) → prepare_frames (batches) → the caller writes them → [Full: sync] →
//   commit_prepared_frames → finalize_committed_pages → finish_append_frames_commit (publish).
//   Any failure before publishing → discard_unpublished_frames (zero the first new frame's page
//   number and sync; if that fails, refuse every later write).
#include "engine/storage/wal/wal.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/io/buffer.hpp"
#include "engine/storage/sqlite3_ondisk/page_io.hpp"

namespace vantu::core::storage::wal {
namespace {

Result<void> wait(IO& io, Result<Completion> issued) {
  if (!issued.has_value()) return std::unexpected(std::move(issued).error());
  return io.wait_for_completion(*issued);
}

uint32_t decode_page_size(uint16_t field) { return field == 1 ? 65536u : field; }

NerthError checksum_refusal() {
  return NerthError::InternalError("vantudb must be recompiled with checksum feature in order to use checksums");
}

// The chain's matrix depends on the page size alone, and working it out costs a few hundred
// instructions: each thread keeps the last one, which every commit of a one-frame write reuses.
WalFrameChain frame_chain(uint32_t page_size) {
  thread_local uint32_t cached_size = 0;
  thread_local WalFrameChain cached(0);
  if (cached_size != page_size) {
    cached = WalFrameChain(page_size);
    cached_size = page_size;
  }
  return cached;
}

// In place of a remembered frame's database size: the frame was written over since, and its content
// is hashed again when the frame is read back. No frame header holds this size (a database counts
// at most 0xFFFFFFFE pages), and a frame written over keeps its header as appended.
constexpr uint32_t kContentToHash = 0xFFFFFFFF;

// What the commit's checksum repair reads and writes at a time: 15 frames of 4096-byte pages.
constexpr size_t kRepairBytes = size_t{64} << 10;

constexpr const char* kRefusal =
    "the write-ahead log could not discard a failed commit; reopen the database before writing";

}  // namespace

WalFile::WalFile(std::shared_ptr<IO> io, std::shared_ptr<WalFileShared> shared, std::shared_ptr<pager::BufferPool> pool)
    : WalFile(io, std::make_shared<InProcessWalCoordination>(std::move(shared)), std::move(pool)) {}

WalFile::WalFile(std::shared_ptr<IO> io, std::shared_ptr<WalCoordination> coordination,
                 std::shared_ptr<pager::BufferPool> pool)
    : io_(std::move(io)),
      coordination_(std::move(coordination)),
      in_process_(dynamic_cast<InProcessWalCoordination*>(coordination_.get())),
      buffer_pool_(std::move(pool)) {
  const WalSnapshot s = coordination_->load_snapshot();
  set_last_checksum(s.last_checksum);
  max_frame_ = s.max_frame;
}

WalFile::~WalFile() {
  if (holds_write_lock()) end_write_tx();
  if (holds_read_lock()) end_read_tx();
}

std::string WalFile::debug_string() const {
  return fmt::format(
      "WalFile {{ syncing: {}, page_size: {}, checkpoint_threshold: {}, max_frame_read_lock_index: {}, max_frame: {}, "
      "min_frame: {} }}",
      syncing_->load(), coordination_->wal_header().page_size, checkpoint_threshold_,
      max_frame_read_lock_index_.load() == NO_LOCK_HELD ? std::string("none")
                                                        : std::to_string(max_frame_read_lock_index_.load()),
      max_frame_.load(), min_frame_.load());
}

// ---- Read and write transactions ----

bool WalFile::same_snapshot(const WalSnapshot& s) const {
  const uint64_t min = min_frame_.load();
  return s.max_frame == max_frame_.load() && s.nbackfills == (min == 0 ? 0 : min - 1) &&
         s.checkpoint_seq == checkpoint_seq_.load() && s.transaction_count == transaction_count_.load() &&
         s.last_checksum == get_last_checksum();
}

void WalFile::adopt_snapshot(const WalSnapshot& s) {
  max_frame_ = s.max_frame;
  min_frame_ = s.nbackfills + 1;
  set_last_checksum(s.last_checksum);
  checkpoint_seq_ = s.checkpoint_seq;
  transaction_count_ = s.transaction_count;
}

Result<bool> WalFile::begin_read_tx() {
  VANTU_ASSERT(!holds_read_lock(), "cannot start a new read tx without ending an existing one");
  VANTU_ASSERT(!vacuum_read_guard_, "VACUUM lock guard already held");
  std::shared_ptr<WalFileShared> shared = coordination_->shared_wal_state();
  for (uint32_t attempt = 0;;) {
    {
      std::shared_lock g(shared->state_lock());
      if (!shared->vacuum_lock().try_read()) return make_error(NerthError::Busy());
    }
    // A connection that has read before first tries the snapshot it holds: the coordination checks
    // it against the shared state once the read mark is held, so an unchanged log is looked at once.
    if (attempt == 0 && min_frame_.load() != 0) {
      const uint64_t min = min_frame_.load();
      const WalSnapshot own{max_frame_.load(), min - 1, get_last_checksum(), transaction_count_.load(),
                            checkpoint_seq_.load()};
      if (own.nbackfills <= own.max_frame && coordination_->ensure_local_frame_cache_covers(own).has_value()) {
        if (const std::optional<WalReadLock> lock = coordination_->try_begin_read_tx(own)) {
          vacuum_read_guard_ = true;
          switch (lock->kind) {
            case WalReadLock::Kind::None: max_frame_read_lock_index_ = NO_LOCK_HELD; break;
            case WalReadLock::Kind::Read0: max_frame_read_lock_index_ = 0; break;
            case WalReadLock::Kind::Mark: max_frame_read_lock_index_ = lock->index; break;
          }
          return false;
        }
      }
    }
    const WalSnapshot snap = coordination_->load_snapshot();
    // Across processes the counts come from the coordination file, which is not trusted.
    if (snap.nbackfills > snap.max_frame || snap.max_frame > 0xFFFFFFFFull) [[unlikely]] {
      shared->vacuum_lock().unlock();
      return make_error(corrupt(fmt::format("log state counts {} frames copied back of {}", snap.nbackfills, snap.max_frame)));
    }
    auto covered = coordination_->ensure_local_frame_cache_covers(snap);
    std::optional<WalReadLock> lock;
    bool changed = false;
    if (!covered.has_value() && covered.error() != NerthError::Busy()) {
      shared->vacuum_lock().unlock();
      return make_error(std::move(covered).error());
    }
    // A checkpoint that only copied frames into the database file (the backfill count moved, the
    // log and its commits are the ones this connection saw) leaves every page as it was: the new
    // floor is adopted, but the pages cached stay valid (a big transaction's commit checkpoints, and
    // the next statement would otherwise read its pages again).
    bool backfill_only = false;
    if (covered.has_value()) {
      changed = !same_snapshot(snap);
      backfill_only = changed && min_frame_.load() != 0 && snap.max_frame == max_frame_.load() &&
                      snap.checkpoint_seq == checkpoint_seq_.load() &&
                      snap.transaction_count == transaction_count_.load() && snap.last_checksum == get_last_checksum();
      lock = coordination_->try_begin_read_tx(snap);
    }
    if (lock) {
      vacuum_read_guard_ = true;
      // An unchanged snapshot is adopted already (a connection that never read has no floor yet).
      if (changed || min_frame_.load() == 0) adopt_snapshot(snap);
      switch (lock->kind) {
        case WalReadLock::Kind::None: max_frame_read_lock_index_ = NO_LOCK_HELD; break;
        case WalReadLock::Kind::Read0: max_frame_read_lock_index_ = 0; break;
        case WalReadLock::Kind::Mark: max_frame_read_lock_index_ = lock->index; break;
      }
      return changed && !backfill_only;
    }
    shared->vacuum_lock().unlock();
    ++attempt;
    if (attempt > 100) return make_error(NerthError::Busy());
    if (attempt >= 10) {
      const uint64_t k = attempt - 9;
      io_->sleep(std::chrono::microseconds(k * k * 39));
    } else if (attempt >= 6) {
      io_->yield_now();
    }
  }
}

bool WalFile::mvcc_refresh_if_db_changed() {
  const WalSnapshot snap = coordination_->load_snapshot();
  if (same_snapshot(snap)) return false;
  adopt_snapshot(snap);
  return true;
}

void WalFile::end_read_tx() {
  const size_t index = max_frame_read_lock_index_.load();
  if (index == NO_LOCK_HELD) {
    VANTU_ASSERT(!vacuum_read_guard_, "vacuum read lock guard held without setting lock slot NO_LOCK_HELD");
    return;
  }
  coordination_->end_read_tx(index == 0 ? WalReadLock::read0() : WalReadLock::mark(uint8_t(index)));
  max_frame_read_lock_index_ = NO_LOCK_HELD;
  VANTU_ASSERT(vacuum_read_guard_, "VACUUM read lock guard is not held");
  vacuum_read_guard_ = false;
  coordination_->shared_wal_state()->vacuum_lock().unlock();
}

Result<void> WalFile::begin_write_tx(uint8_t wal_auto_actions) {
  VANTU_ASSERT(holds_read_lock(), "must have a read transaction to begin a write transaction");
  VANTU_ASSERT(!holds_write_lock(), "write lock already held by this connection");
  if (auto refused = coordination_->write_refusal()) return make_error(NerthError::InternalError(*refused));
  if (!coordination_->try_begin_write_tx()) return make_error(NerthError::Busy());
  if (!same_snapshot(coordination_->load_snapshot())) {
    coordination_->end_write_tx();
    return make_error(NerthError::BusySnapshot());
  }
  write_lock_held_ = true;
  if (wal_auto_actions & kWalAutoRestart) {
    auto r = try_restart_log_before_write();
    if (!r.has_value() && r.error() != NerthError::Busy()) {
      coordination_->end_write_tx();
      write_lock_held_ = false;
      return r;
    }
  }
  return {};
}

void WalFile::end_write_tx() {
  VANTU_ASSERT(write_lock_held_.load(), "end_write_tx called while write lock not held according to connection state");
  write_lock_held_ = false;
  coordination_->end_write_tx();
}

bool WalFile::should_checkpoint() const {
  // Under the write lock the shared end of the log is at most this connection's own (its spilled
  // frames are not published yet): a log that short holds too few frames whatever was backfilled.
  if (holds_write_lock() && max_frame_.load() <= checkpoint_threshold_) return false;
  const WalSnapshot s = coordination_->load_snapshot();
  // Due once the log is longer than the threshold and not all copied back, not only once that many
  // frames wait: a log is started again only after a checkpoint that copied all of it, and under a
  // steady read load most checkpoints stop short at a reader's snapshot. Each commit into a long
  // log is then one more chance to copy the rest, which stays cheap (the frames since the last one).
  return s.max_frame > checkpoint_threshold_ && s.max_frame > s.nbackfills;
}

Checksum WalFile::get_last_checksum() const {
  const uint64_t c = last_checksum_.load(std::memory_order_acquire);
  return {uint32_t(c >> 32), uint32_t(c)};
}

void WalFile::set_io_context(IOContext ctx) {
  std::lock_guard g(io_ctx_lock_);
  io_ctx_ = std::move(ctx);
  plain_io_.store(io_ctx_.kind() == IOContext::Kind::None, std::memory_order_release);
}

// ---- Frame reads ----

Result<std::optional<uint64_t>> WalFile::find_frame(uint64_t page, std::optional<uint64_t> watermark) {
  const uint64_t max_frame = max_frame_.load();
  const uint64_t min_frame = min_frame_.load();
  if (watermark) {
    VANTU_ASSERT(*watermark <= max_frame, "frame_watermark must be <= than current WAL max_frame value");
    VANTU_ASSERT(*watermark >= coordination_->load_snapshot().nbackfills,
                 "frame_watermark must be >= than current WAL backfill amount");
  }
  // No frame is visible in an empty log (frames count from 1), nor past a fully backfilled one.
  if (max_frame == 0 || (max_frame_read_lock_index_.load() == 0 && max_frame < min_frame))
    return std::optional<uint64_t>{};
  if (in_process_ != nullptr) return in_process_->find_frame(page, min_frame, max_frame, watermark);
  // This connection's snapshot, its log generation included (as begin_read_tx offers it): the
  // shared header is not copied under its mutex at every page read that misses the cache, and the
  // generation cannot change under a reader whose frames are in the log.
  WalSnapshot view{max_frame, min_frame == 0 ? 0 : min_frame - 1, get_last_checksum(), transaction_count_.load(),
                   checkpoint_seq_.load()};
  TRY(coordination_->ensure_local_frame_cache_covers(view));
  return coordination_->find_frame(page, min_frame, max_frame, watermark);
}

// A frame read that failed leaves its page neither locked nor looking loaded.
static void abandon_read(pager::Page& page) {
  page.clear_loaded();
  page.clear_locked();
}

Result<Completion> WalFile::read_frame(uint64_t frame, const pager::PageRef& page, pager::BufferPool& pool) {
  VANTU_ASSERT(frame != 0, "Frame ID must be 1-based");
  const uint32_t page_size = coordination_->wal_header().page_size;
  const uint64_t offset = frame_offset(frame, page_size);
  page->set_locked();
  const uint64_t epoch = coordination_->checkpoint_epoch();
  auto file = coordination_->wal_file();
  if (!file.has_value()) {
    abandon_read(*page);
    return make_error(std::move(file).error());
  }
  const IOContext ctx = io_context();
  Buffer b = pool.get_db_page_buffer();
  auto buf = make_buffer(b.len() == page_size ? std::move(b) : Buffer::new_temporary(page_size));
  const uint64_t page_no = page->get_id();
  Completion c = Completion::new_read(
      buf, [page, page_no, frame, epoch, offset, ctx](ReadOutcome r) -> std::optional<CompletionError> {
        if (!r.has_value()) {
          abandon_read(*page);
          return std::nullopt;
        }
        const uint64_t expected = r->buffer->len();
        if (r->bytes_read > 0 && uint64_t(r->bytes_read) == expected) {
          std::shared_ptr<Buffer> content = r->buffer;
          if (ctx.kind() == IOContext::Kind::Checksum) {
            abandon_read(*page);
            return CompletionError::ChecksumNotEnabled{};
          }
          if (ctx.kind() == IOContext::Kind::Encryption) {
            auto plain = ctx.encryption_context()->decrypt_page(content->as_slice(), page_no);
            if (!plain.has_value()) {
              abandon_read(*page);
              return CompletionError::DecryptionError{page_no};
            }
            std::memcpy(content->as_mut_slice().data(), plain->data(), std::min(plain->size(), content->len()));
          }
          sqlite3_ondisk::finish_read_page(page_no, content, page);
          page->set_wal_tag(pager::make_wal_tag(epoch, frame));
          return std::nullopt;
        }
        abandon_read(*page);
        return CompletionError::ShortReadWalFrame{offset, expected, uint64_t(std::max<int64_t>(0, r->bytes_read))};
      });
  auto issued = (*file)->pread(offset + WAL_FRAME_HEADER_SIZE, std::move(c));
  if (!issued.has_value()) abandon_read(*page);
  return issued;
}

std::optional<Result<void>> WalFile::read_frame_now(uint64_t frame, pager::Page& page, std::shared_ptr<Buffer>& buffer) {
  VANTU_ASSERT(frame != 0, "Frame ID must be 1-based");
  // The in-process log without a page transform, whose page size the buffer has: anything else
  // goes through read_frame.
  if (in_process_ == nullptr || !plain_io_.load(std::memory_order_acquire)) return std::nullopt;
  const uint32_t page_size = in_process_->frame_page_size();
  File* file = in_process_->file_now();
  if (page_size == 0 || buffer->len() != page_size || file == nullptr) return std::nullopt;
  const uint64_t offset = frame_offset(frame, page_size);
  const uint64_t epoch = in_process_->checkpoint_epoch();
  page.set_locked();
  std::optional<Result<int64_t>> now = file->pread_now(offset + WAL_FRAME_HEADER_SIZE, buffer->as_mut_slice());
  if (now.has_value() && now->has_value() && **now == int64_t(page_size)) [[likely]] {
    // Tagged before it shows loaded, so that no one sees it loaded without its frame.
    page.get().buffer = std::move(buffer);
    page.set_wal_tag(pager::make_wal_tag(epoch, frame));
    page.finish_load();
    return Result<void>{};
  }
  if (now.has_value() && !now->has_value()) {
    abandon_read(page);
    return Result<void>(make_error(std::move(*now).error()));
  }
  // Not read in this thread, or short: read_frame reads it again and reports what it finds.
  page.clear_locked();
  return std::nullopt;
}

Result<std::vector<uint8_t>> WalFile::read_frame_bytes(uint64_t frame) {
  pager::PageRef page = pager::make_page(0);
  auto pool = buffer_pool_ ? buffer_pool_ : pager::BufferPool::begin_init(io_, 1 << 16);
  Completion c = TRY(read_frame(frame, page, *pool));
  TRY(io_->wait_for_completion(c));
  auto bytes = page->get().bytes();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

IOContext WalFile::io_context() const {
  std::lock_guard g(io_ctx_lock_);
  return io_ctx_;
}

Result<Completion> WalFile::read_frames_batch(uint64_t first_frame, std::span<const pager::PageRef> pages,
                                              pager::BufferPool& pool, std::shared_ptr<Buffer> scratch) {
  VANTU_ASSERT(first_frame != 0, "Frame ID must be 1-based");
  VANTU_ASSERT(!pages.empty(), "read_frames_batch requires at least one page");
  const uint32_t page_size = coordination_->wal_header().page_size;
  VANTU_ASSERT(page_size != 0, "WAL page size must be initialized");
  const uint64_t frame_size = uint64_t(page_size) + WAL_FRAME_HEADER_SIZE;
  const uint64_t total = frame_size * pages.size();
  if (scratch) {
    VANTU_ASSERT(scratch->len() == total,
                 "read_frames_batch scratch_buf size must match expected pread length | buf_len={}, expected={}",
                 scratch->len(), total);
  } else {
    scratch = make_buffer(Buffer::new_temporary(total));
  }
  std::vector<pager::PageRef> batch(pages.begin(), pages.end());
  std::vector<std::shared_ptr<Buffer>> buffers;
  for (const pager::PageRef& p : batch) {
    p->set_locked();
    Buffer b = pool.get_db_page_buffer();
    buffers.push_back(make_buffer(b.len() == page_size ? std::move(b) : Buffer::new_temporary(page_size)));
  }
  const uint64_t epoch = coordination_->checkpoint_epoch();
  const IOContext ctx = io_context();
  const uint64_t offset = frame_offset(first_frame, page_size);
  auto unlock_all = [batch] {
    for (const pager::PageRef& p : batch) abandon_read(*p);
  };
  auto file = coordination_->wal_file();
  if (!file.has_value()) {
    unlock_all();
    return make_error(std::move(file).error());
  }
  Completion c = Completion::new_read(
      scratch, [batch, buffers, epoch, ctx, offset, total, frame_size, first_frame, page_size,
                unlock_all](ReadOutcome r) -> std::optional<CompletionError> {
        if (!r.has_value()) {
          unlock_all();
          return std::nullopt;
        }
        if (r->bytes_read < 0 || uint64_t(r->bytes_read) != total) {
          unlock_all();
          return CompletionError::ShortReadWalFrame{offset, total, uint64_t(std::max<int64_t>(0, r->bytes_read))};
        }
        auto bytes = r->buffer->as_slice();
        for (size_t i = 0; i < batch.size(); ++i) {
          auto [fh, content] = parse_wal_frame_header(bytes.subspan(i * frame_size, frame_size));
          if (fh.page_number != batch[i]->get_id()) {
            unlock_all();
            return CompletionError::WalFramePageMismatch{first_frame + i, batch[i]->get_id(), fh.page_number};
          }
          VANTU_ASSERT(buffers[i]->len() == page_size,
                       "read_frames_batch buffer size must match WAL page size | buffer_len={}, page_size={}",
                       buffers[i]->len(), page_size);
          std::memcpy(buffers[i]->as_mut_slice().data(), content.data(), page_size);
          if (ctx.kind() == IOContext::Kind::Checksum) {
            unlock_all();
            return CompletionError::ChecksumNotEnabled{};
          }
          if (ctx.kind() == IOContext::Kind::Encryption) {
            auto plain = ctx.encryption_context()->decrypt_page(buffers[i]->as_slice(), batch[i]->get_id());
            if (!plain.has_value()) {
              unlock_all();
              return CompletionError::DecryptionError{batch[i]->get_id()};
            }
            std::memcpy(buffers[i]->as_mut_slice().data(), plain->data(), std::min<size_t>(plain->size(), page_size));
          }
        }
        // Only when every frame passed does any page become loaded.
        for (size_t i = 0; i < batch.size(); ++i) {
          sqlite3_ondisk::finish_read_page(batch[i]->get_id(), buffers[i], batch[i]);
          batch[i]->set_wal_tag(pager::make_wal_tag(epoch, first_frame + i));
        }
        return std::nullopt;
      });
  auto issued = (*file)->pread(offset, std::move(c));
  if (!issued.has_value()) unlock_all();
  return issued;
}

Result<Completion> WalFile::read_frame_raw(uint64_t frame, std::shared_ptr<Buffer> out) {
  VANTU_ASSERT(frame != 0, "Frame ID must be 1-based");
  const uint32_t page_size = coordination_->wal_header().page_size;
  const uint64_t frame_size = uint64_t(page_size) + WAL_FRAME_HEADER_SIZE;
  VANTU_ASSERT(out->len() == frame_size, "raw frame output of {} bytes for frames of {}", out->len(), frame_size);
  const uint64_t offset = frame_offset(frame, page_size);
  const IOContext ctx = io_context();
  std::shared_ptr<File> file = TRY(coordination_->wal_file());
  std::shared_ptr<Buffer> scratch = frame_buffer(page_size);
  Completion c = Completion::new_read(
      scratch, [out, ctx, offset, frame_size](ReadOutcome r) -> std::optional<CompletionError> {
        if (!r.has_value()) return std::nullopt;
        if (r->bytes_read < 0 || uint64_t(r->bytes_read) != frame_size)
          return CompletionError::ShortReadWalFrame{offset, frame_size, uint64_t(std::max<int64_t>(0, r->bytes_read))};
        auto bytes = r->buffer->as_slice();
        std::memcpy(out->as_mut_slice().data(), bytes.data(), frame_size);
        if (ctx.kind() == IOContext::Kind::Encryption) {
          auto [fh, content] = parse_wal_frame_header(bytes);
          auto plain = ctx.encryption_context()->decrypt_page(content, fh.page_number);
          // A frame that does not decrypt is reported, not handed on as if it were plain.
          if (!plain.has_value()) return CompletionError::DecryptionError{fh.page_number};
          VANTU_ASSERT(plain->size() == frame_size - WAL_FRAME_HEADER_SIZE, "decrypted page of {} bytes", plain->size());
          std::memcpy(out->as_mut_slice().data() + WAL_FRAME_HEADER_SIZE, plain->data(), plain->size());
        }
        return std::nullopt;
      });
  return file->pread(offset, std::move(c));
}

Result<void> WalFile::write_frame_raw(uint64_t frame, uint64_t page_number, uint64_t db_size,
                                      std::span<const uint8_t> page) {
  VANTU_ASSERT(frame != 0, "Frame ID must be 1-based");
  const uint32_t page_len = uint32_t(page.size());
  if (page.size() > 65536 || !is_valid_page_size(page_len))
    return make_error(NerthError::Corrupt(fmt::format("invalid page size: {}", page.size())));
  const uint16_t field = page_len == 65536 ? 1 : uint16_t(page_len);
  if (auto start = TRY(prepare_wal_start(field))) {
    TRY(io_->wait_for_completion(*start));
    TRY(wait(*io_, prepare_wal_finish(SyncKind::Fsync)));
  }
  const WalHeader header = coordination_->wal_header();
  if (header.page_size != 0 && header.page_size != page_len)
    return make_error(NerthError::InvalidArgument(
        fmt::format("unexpected page size in frame: got={}, expected={}", page_len, header.page_size)));
  const uint64_t max_frame = max_frame_.load();
  if (frame > max_frame + 1)
    return make_error(NerthError::InvalidArgument(
        fmt::format("frame_id is beyond next frame in the WAL: frame_id={}, max_frame={}", frame, max_frame)));
  std::shared_ptr<File> file = TRY(coordination_->wal_file());
  if (frame == max_frame + 1) {
    if (auto refused = coordination_->write_refusal()) return make_error(NerthError::InternalError(*refused));
    TRY(repair_checksum_chain());
    // Frames hold pages as stored: encrypted when the log's pages are.
    std::vector<uint8_t> image = TRY(transform_for_write(page, page_number));
    std::shared_ptr<Buffer> buf = frame_buffer(page_len);
    const Checksum seed = max_frame == 0 ? header.checksum() : get_last_checksum();
    const Checksum c = prepare_wal_frame_into(buf->as_mut_slice(), header, seed, uint32_t(page_number),
                                              uint32_t(db_size), image);
    remember_frame_content(frame, frame_chain(uint32_t(page_len)).content(seed, c), uint32_t(db_size));
    TRY(wait(*io_, file->pwrite(frame_offset(frame, page_len), buf, Completion::new_write([](CompletionOutcome) {}))));
    complete_append_frame(page_number, frame, c);
    if (db_size != 0) TRY(finish_append_frames_commit());
    return {};
  }
  pager::PageRef probe = pager::make_page(int64_t(page_number));
  auto pool = buffer_pool_ ? buffer_pool_ : pager::BufferPool::begin_init(io_, 1 << 16);
  Completion c = TRY(read_frame(frame, probe, *pool));
  TRY(io_->wait_for_completion(c));
  auto held = probe->get().bytes();
  if (held.size() != page.size() || !std::equal(held.begin(), held.end(), page.begin()))
    return make_error(NerthError::Conflict(fmt::format("frame content differs from the WAL: frame_id={}", frame)));
  return {};
}

Result<std::vector<uint32_t>> WalFile::changed_pages_after(uint64_t watermark) {
  const uint64_t end = max_frame_.load();
  VANTU_ASSERT(end >= watermark, "frame_count must be not less than frame_watermark");
  std::vector<uint32_t> pages;
  if (end == watermark) return pages;
  const uint32_t page_size = coordination_->wal_header().page_size;
  std::shared_ptr<Buffer> out = frame_buffer(page_size);
  for (uint64_t f = watermark + 1; f <= end; ++f) {
    TRY(wait(*io_, read_frame_raw(f, out)));
    const uint32_t page = parse_wal_frame_header(out->as_slice()).first.page_number;
    if (std::find(pages.begin(), pages.end(), page) == pages.end()) pages.push_back(page);
  }
  return pages;
}

// ---- Appending and committing ----

std::shared_ptr<Buffer> WalFile::frame_buffer(uint32_t page_size) {
  const size_t len = size_t(page_size) + WAL_FRAME_HEADER_SIZE;
  if (buffer_pool_ && buffer_pool_->inner().db_page_size() == page_size) {
    Buffer b = buffer_pool_->get_wal_frame_buffer();
    if (b.len() == len) return make_buffer(std::move(b));
  }
  return make_buffer(Buffer::new_temporary(len));
}

std::shared_ptr<Buffer> WalFile::frame_head_buffer() {
  // Only the next kept buffer is looked at: the ones before it are most likely those of the batch
  // being built, and a batch longer than the kept ones would otherwise scan them all per frame.
  if (next_frame_head_ < frame_heads_.size()) {
    const std::shared_ptr<Buffer>& kept = frame_heads_[next_frame_head_];
    if (++next_frame_head_ == kKeptFrameHeads) next_frame_head_ = 0;
    if (kept.use_count() == 1) {  // else still in a write, or in a commit not yet cleared
      // The last write that held it let go with a release; its reads of the bytes come before ours.
      std::atomic_thread_fence(std::memory_order_acquire);
      return kept;
    }
    return make_buffer(Buffer::new_temporary(WAL_FRAME_HEADER_SIZE));
  }
  auto head = make_buffer(Buffer::new_temporary(WAL_FRAME_HEADER_SIZE));
  if (frame_heads_.size() < kKeptFrameHeads) {
    frame_heads_.push_back(head);
    if (++next_frame_head_ == kKeptFrameHeads) next_frame_head_ = 0;
  }
  return head;
}

std::shared_ptr<Buffer> WalFile::page_buffer(uint32_t page_size) {
  if (buffer_pool_ && buffer_pool_->inner().db_page_size() == page_size) {
    Buffer b = buffer_pool_->get_db_page_buffer();
    if (b.len() == page_size) return make_buffer(std::move(b));
  }
  return make_buffer(Buffer::new_temporary(page_size));
}

Result<std::vector<uint8_t>> WalFile::transform_for_write(std::span<const uint8_t> image, uint64_t page_number) {
  const IOContext ctx = io_context();
  switch (ctx.kind()) {
    case IOContext::Kind::None: return std::vector<uint8_t>(image.begin(), image.end());
    case IOContext::Kind::Checksum: return make_error(checksum_refusal());
    case IOContext::Kind::Encryption: return ctx.encryption_context()->encrypt_page(image, page_number);
  }
  return make_error(checksum_refusal());
}

Result<std::optional<Completion>> WalFile::prepare_wal_start(uint16_t page_size_field) {
  if (coordination_->wal_is_initialized()) return std::optional<Completion>{};
  std::optional<WalHeader> header = coordination_->prepare_wal_header(*io_, page_size_field);
  if (!header) return std::optional<Completion>{};
  set_last_checksum(header->checksum());
  max_frame_ = 0;
  std::shared_ptr<File> file = TRY(coordination_->wal_file());
  Completion write = TRY(begin_write_wal_header(*file, *header));
  auto size = file->size();
  if (!size.has_value()) {
    fmt::print(stderr, "Failed to get WAL file size\n");
    return std::optional<Completion>(write);
  }
  if (*size < WAL_HEADER_SIZE + 1) return std::optional<Completion>(write);
  // Frames of an earlier generation lie behind the new header: cut them off. A failure only
  // warns; the new salts keep those frames from validating anyway.
  auto trunc = file->truncate(WAL_HEADER_SIZE, Completion::new_trunc([](CompletionOutcome o) {
                                if (!o.has_value())
                                  fmt::print(stderr, "WAL truncate of orphaned frames failed: {}\n",
                                             NerthError::CompletionError(o.error()).to_string());
                              }));
  if (!trunc.has_value()) return std::optional<Completion>(write);
  CompletionGroup group([](CompletionOutcome) {});
  group.add(write);
  group.add(*trunc);
  return std::optional<Completion>(std::move(group).build());
}

Result<Completion> WalFile::prepare_wal_finish(SyncKind kind) {
  std::shared_ptr<File> file = TRY(coordination_->wal_file());
  std::weak_ptr<WalCoordination> coordination = coordination_;
  return file->sync(Completion::new_sync([coordination](CompletionOutcome o) {
                      if (!o.has_value()) return;
                      if (auto c = coordination.lock()) c->mark_initialized();
                    }),
                    kind);
}

Result<PreparedFrames> WalFile::prepare_frames(std::span<const pager::PageRef> pages, uint16_t page_size_field,
                                               std::optional<uint32_t> commit_db_size, const PreparedFrames* previous) {
  VANTU_ASSERT(!pages.empty() && pages.size() <= kMaxFramesPerBatch, "supported up to IOV_MAX pages at once");
  VANTU_ASSERT(coordination_->wal_is_initialized(), "WAL must be initialized");
  if (auto refused = coordination_->write_refusal()) return make_error(NerthError::InternalError(*refused));
  const WalHeader header = coordination_->wal_header();
  const uint32_t page_size = decode_page_size(page_size_field);
  VANTU_ASSERT(header.page_size == page_size, "page size mismatch between header and requested");
  const uint32_t epoch = coordination_->checkpoint_epoch();

  if (!previous) TRY(repair_checksum_chain());
  uint64_t start = 0;
  Checksum running{0, 0};
  if (previous) {
    start = previous->last_frame;
    running = previous->final_checksum;
  } else if (holds_write_lock()) {
    // begin_write_tx found this connection's view of the log's end current, and only the holder of
    // the write lock moves that end (a restart takes the lock too): the log ends where this
    // connection last put it, after the transaction's spilled frames when there are any.
    start = max_frame_.load();
    running = get_last_checksum();
  } else {
    const WalSnapshot shared = coordination_->load_snapshot();
    const uint64_t mine = max_frame_.load();
    if (shared.max_frame < mine) {
      start = mine;  // this transaction already appended frames ahead of its commit
      running = get_last_checksum();
    } else {
      VANTU_ASSERT(shared.max_frame == mine, "connection WAL position must not be behind the committed high-water mark");
      if (!same_snapshot(shared)) {
        const size_t lock_index = max_frame_read_lock_index_.load();
        adopt_snapshot(shared);
        max_frame_read_lock_index_ = lock_index;
      }
      start = shared.max_frame;
      running = shared.last_checksum;
    }
  }
  // An empty log's chain starts from its header.
  if (!previous && start == 0) running = header.checksum();

  PreparedFrames out;
  out.offset = WAL_HEADER_SIZE + start * (uint64_t(page_size) + WAL_FRAME_HEADER_SIZE);
  out.epoch = epoch;
  out.pages.reserve(pages.size());
  uint64_t frame = start;
  const WalFrameChain chain = frame_chain(page_size);
  if (io_context().kind() == IOContext::Kind::None) {
    // Each frame is its header followed by the page's own buffer: nothing is copied, and the
    // pages stay unchanged until the commit's writes have ended.
    out.buffers.reserve(2 * pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      const pager::PageRef& page = pages[i];
      VANTU_ASSERT(page->is_loaded(), "buffer not loaded");
      const std::shared_ptr<Buffer>& image = page->get().buffer;
      VANTU_ASSERT(image->len() == page_size, "page of {} bytes in a log of {}-byte pages", image->len(), page_size);
      ++frame;
      std::shared_ptr<Buffer> head = frame_head_buffer();
      const uint32_t db_size = commit_db_size && i + 1 == pages.size() ? *commit_db_size : 0;
      const Checksum before = running;
      running = prepare_wal_frame_header(head->as_mut_slice(), header, running, uint32_t(page->get_id()), db_size,
                                         image->as_slice());
      remember_frame_content(frame, chain.content(before, running), db_size);
      out.buffers.push_back(std::move(head));
      out.buffers.push_back(image);
      out.pages.push_back({page, frame, running});
    }
    out.final_checksum = running;
    out.last_frame = frame;
    return out;
  }
  out.buffers.reserve(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    const pager::PageRef& page = pages[i];
    VANTU_ASSERT(page->is_loaded(), "buffer not loaded");
    std::vector<uint8_t> image = TRY(transform_for_write(page->get().bytes(), page->get_id()));
    VANTU_ASSERT(image.size() == page_size, "page of {} bytes in a log of {}-byte pages", image.size(), page_size);
    ++frame;
    std::shared_ptr<Buffer> buf = frame_buffer(page_size);
    const uint32_t db_size = commit_db_size && i + 1 == pages.size() ? *commit_db_size : 0;
    const Checksum before = running;
    running = prepare_wal_frame_into(buf->as_mut_slice(), header, running, uint32_t(page->get_id()), db_size, image);
    remember_frame_content(frame, chain.content(before, running), db_size);
    out.buffers.push_back(std::move(buf));
    out.pages.push_back({page, frame, running});
  }
  out.final_checksum = running;
  out.last_frame = frame;
  return out;
}

Result<Completion> WalFile::append_frames_vectored(std::span<const pager::PageRef> pages, uint16_t page_size_field) {
  VANTU_ASSERT(pages.size() <= kMaxFramesPerBatch, "we limit number of iovecs to IOV_MAX");
  VANTU_ASSERT(coordination_->wal_is_initialized(), "WAL must be prepared with prepare_wal_start/prepare_wal_finish method");
  if (auto refused = coordination_->write_refusal()) return make_error(NerthError::InternalError(*refused));
  const WalHeader header = coordination_->wal_header();
  const uint32_t page_size = decode_page_size(page_size_field);
  VANTU_ASSERT(header.page_size == page_size,
               "page size mismatch, tried to change page size after WAL header was already initialized");
  const uint32_t epoch = coordination_->checkpoint_epoch();
  const uint64_t start = max_frame_.load();
  Checksum running = start == 0 ? header.checksum() : get_last_checksum();
  BufferList buffers;
  std::vector<std::pair<pager::PageRef, uint64_t>> placed;
  int64_t total = 0;
  uint64_t frame = start;
  const WalFrameChain chain = frame_chain(page_size);
  const bool plain = io_context().kind() == IOContext::Kind::None;
  buffers.reserve(plain ? 2 * pages.size() : pages.size());
  for (const pager::PageRef& page : pages) {
    VANTU_ASSERT(page->is_loaded(), "buffer not loaded");
    const Checksum before = running;
    if (plain) {
      // The frame is its header followed by the page's own buffer, written as it is: the pager
      // gives a page changed while the write is in flight a buffer of its own (Pager::add_dirty).
      const std::shared_ptr<Buffer>& image = page->get().buffer;
      VANTU_ASSERT(image->len() == page_size, "page of {} bytes in a log of {}-byte pages", image->len(), page_size);
      std::shared_ptr<Buffer> head = frame_head_buffer();
      running = prepare_wal_frame_header(head->as_mut_slice(), header, running, uint32_t(page->get_id()), 0,
                                         image->as_slice());
      total += int64_t(WAL_FRAME_HEADER_SIZE + image->len());
      buffers.push_back(std::move(head));
      buffers.push_back(image);
    } else {
      std::vector<uint8_t> transformed = TRY(transform_for_write(page->get().bytes(), page->get_id()));
      VANTU_ASSERT(transformed.size() == page_size, "page of {} bytes in a log of {}-byte pages", transformed.size(),
                   page_size);
      std::shared_ptr<Buffer> buf = frame_buffer(page_size);
      running = prepare_wal_frame_into(buf->as_mut_slice(), header, running, uint32_t(page->get_id()), 0, transformed);
      total += int64_t(buf->len());
      buffers.push_back(std::move(buf));
    }
    remember_frame_content(frame + 1, chain.content(before, running), 0);
    placed.emplace_back(page, ++frame);
  }
  std::shared_ptr<File> file = TRY(coordination_->wal_file());
  std::shared_ptr<WalCoordination> coordination = coordination_;
  Completion c = Completion::new_write([placed, total, epoch, coordination](CompletionOutcome o) {
    if (!o.has_value()) return;
    VANTU_ASSERT(*o == total, "pwritev wrote unexpected number of bytes");
    for (const auto& [page, frame] : placed) {
      page->set_wal_tag(pager::make_wal_tag(epoch, frame));
      coordination->cache_frame(page->get_id(), frame);
    }
  });
  Completion issued = TRY(file->pwritev(WAL_HEADER_SIZE + start * (uint64_t(page_size) + WAL_FRAME_HEADER_SIZE),
                                        std::move(buffers), std::move(c)));
  dirty_->store(true);
  set_last_checksum(running);
  max_frame_ = frame;
  return issued;
}

Result<std::optional<uint64_t>> WalFile::rewritable_frame(uint64_t page, uint64_t floor) {
  if (!holds_write_lock()) return std::optional<uint64_t>{};
  // Asked for every page a spill writes: the last commit's frame alone, not the whole snapshot.
  const uint64_t lowest = std::max(floor, coordination_->committed_max_frame());
  if (max_frame_.load() <= lowest) return std::optional<uint64_t>{};
  const std::optional<uint64_t> frame = TRY(find_frame(page, std::nullopt));
  if (!frame || *frame <= lowest) return std::optional<uint64_t>{};
  return frame;
}

Result<void> WalFile::rewritable_frames(std::span<const uint64_t> pages, uint64_t floor, std::span<uint64_t> frames) {
  VANTU_ASSERT(frames.size() == pages.size(), "{} frames asked for {} pages", frames.size(), pages.size());
  std::fill(frames.begin(), frames.end(), uint64_t{0});
  if (!holds_write_lock()) return {};
  const uint64_t lowest = std::max(floor, coordination_->committed_max_frame());
  const uint64_t max_frame = max_frame_.load();
  if (max_frame <= lowest) return {};
  // find_frame's tests, made once: nothing the batch does moves the log's ends.
  const uint64_t min_frame = min_frame_.load();
  if (max_frame_read_lock_index_.load() == 0 && max_frame < min_frame) return {};
  if (in_process_ != nullptr) {
    in_process_->find_frames(pages, min_frame, max_frame, frames);
  } else {
    for (size_t i = 0; i < pages.size(); ++i) {
      const std::optional<uint64_t> f = TRY(find_frame(pages[i], std::nullopt));
      frames[i] = f.value_or(0);
    }
  }
  for (uint64_t& f : frames)
    if (f <= lowest) f = 0;
  return {};
}

Result<std::vector<Completion>> WalFile::overwrite_frames(std::span<const std::pair<pager::PageRef, uint64_t>> pages) {
  VANTU_ASSERT(!pages.empty(), "no frames to write over");
  VANTU_ASSERT(holds_write_lock(), "frames written over without the write lock");
  if (auto refused = coordination_->write_refusal()) return make_error(NerthError::InternalError(*refused));
  const uint32_t page_size = coordination_->wal_header().page_size;
  const uint64_t committed = coordination_->load_snapshot().max_frame;
  const uint32_t epoch = coordination_->checkpoint_epoch();
  std::shared_ptr<File> file = TRY(coordination_->wal_file());
  const bool plain = io_context().kind() == IOContext::Kind::None;
  std::vector<Completion> issued;
  issued.reserve(pages.size());
  for (const auto& [page, frame] : pages) {
    VANTU_ASSERT(frame > committed && frame <= max_frame_.load(), "frame {} is not the open transaction's ({}..{}]",
                 frame, committed, max_frame_.load());
    VANTU_ASSERT(page->is_loaded(), "buffer not loaded");
    // A plain page is written from its own buffer (as appended frames are); a transformed one from
    // its transformed copy.
    std::shared_ptr<Buffer> buf;
    if (plain) {
      buf = page->get().buffer;
    } else {
      auto transformed = transform_for_write(page->get().bytes(), page->get_id());
      if (!transformed.has_value()) {
        (void)io_->drain_completions(issued);
        return make_error(std::move(transformed).error());
      }
      buf = make_buffer(Buffer(std::move(*transformed)));
    }
    const std::span<const uint8_t> image = buf->as_slice();
    VANTU_ASSERT(image.size() == page_size, "page of {} bytes in a log of {}-byte pages", image.size(), page_size);
    // From here on the frame's stored checksum no longer matches its content.
    if (rechecksum_from_ == 0 || frame < rechecksum_from_) rechecksum_from_ = frame;
    // The new content is hashed once, by the repair, from the frame it reads back: a page that
    // comes and goes many times in one transaction is written over as often, and hashing each of
    // those images would cost a pass over the page per write.
    if (frame > frame_contents_base_ && frame <= frame_contents_base_ + frame_contents_.size())
      frame_contents_[frame - frame_contents_base_ - 1].db_size = kContentToHash;
    else
      frame_contents_.clear();  // not known: the repair reads the frames back
    const int64_t len = int64_t(image.size());
    const uint64_t offset = frame_offset(frame, page_size) + WAL_FRAME_HEADER_SIZE;
    // A file that writes in the calling thread takes the image as it is, without a completion to
    // make and dispose of: a large transaction writes its pages over their frames many times.
    if (std::optional<Result<int64_t>> now = file->pwrite_now(offset, image)) {
      if (!now->has_value()) {
        (void)io_->drain_completions(issued);
        return make_error(std::move(*now).error());
      }
      if (**now == len) page->set_wal_tag(pager::make_wal_tag(epoch, frame));
      continue;
    }
    pager::PageRef target = page;
    const uint64_t at = frame;
    auto c = file->pwrite(offset, std::move(buf),
                          Completion::new_write([target, at, epoch, len](CompletionOutcome o) {
                            // A short write leaves the page untagged: it stays dirty and is written again.
                            if (o.has_value() && *o == len) target->set_wal_tag(pager::make_wal_tag(epoch, at));
                          }));
    if (!c.has_value()) {
      (void)io_->drain_completions(issued);
      return make_error(std::move(c).error());
    }
    issued.push_back(*c);
  }
  dirty_->store(true);
  return issued;
}

void WalFile::remember_frame_content(uint64_t frame, Checksum content, uint32_t db_size) {
  VANTU_ASSERT(frame != 0, "Frame ID must be 1-based");
  if (frame <= frame_contents_base_ || frame > frame_contents_base_ + frame_contents_.size() + 1) {
    frame_contents_.clear();
    frame_contents_base_ = frame - 1;
  }
  const FrameContent c{content, db_size};
  if (frame == frame_contents_base_ + frame_contents_.size() + 1) frame_contents_.push_back(c);
  else frame_contents_[frame - frame_contents_base_ - 1] = c;
}

Result<void> WalFile::repair_checksum_chain() {
  const uint64_t from = rechecksum_from_;
  const uint64_t end = max_frame_.load();
  if (from == 0) return {};
  if (from > end) {
    rechecksum_from_ = 0;
    return {};
  }
  const WalHeader header = coordination_->wal_header();
  const uint32_t page_size = header.page_size;
  const size_t frame_size = size_t(page_size) + WAL_FRAME_HEADER_SIZE;
  std::shared_ptr<File> file = TRY(coordination_->wal_file());
  Checksum running = header.checksum();
  if (from > 1) {
    // The frame before the first one written over still ends a valid chain.
    auto prev = TRY(read_exact_bytes_from_file(*io_, *file, frame_offset(from - 1, page_size), WAL_FRAME_HEADER_SIZE));
    if (!prev) return make_error(NerthError::CompletionError(CompletionError::ShortRead{0, WAL_FRAME_HEADER_SIZE, 0}));
    running = parse_wal_frame_header(*prev).first.checksum();
  }
  // With every frame's content known the checksums are chained without hashing the frames again,
  // except the frames written over since they were remembered, hashed here once each from what is
  // read back; the frames are still read back so that each run of them goes out in one write with
  // its new checksums (a write per frame would cost a call per frame).
  const bool known = from > frame_contents_base_ && end <= frame_contents_base_ + frame_contents_.size();
  const WalFrameChain chain = frame_chain(page_size);
  // The frames go through one buffer of at most kRepairBytes (one frame when a frame is larger),
  // read into and written from in place: the repair runs at the commit's memory peak, over every
  // frame from the first one written over to the end of the log.
  const uint64_t per_read = std::max<uint64_t>(1, kRepairBytes / frame_size);
  std::shared_ptr<Buffer> buf;
  for (uint64_t f = from; f <= end;) {
    const uint64_t n = std::min(per_read, end - f + 1);
    const size_t len = size_t(n) * frame_size;
    if (!buf || buf->len() != len) buf = make_buffer(Buffer::new_temporary(len));  // the first, and a shorter last
    auto got = std::make_shared<int64_t>(-1);
    Completion read = Completion::new_read(buf, [got](ReadOutcome o) -> std::optional<CompletionError> {
      if (o.has_value()) *got = o->bytes_read;
      return std::nullopt;
    });
    TRY(wait(*io_, file->pread(frame_offset(f, page_size), std::move(read))));
    if (*got != int64_t(len))
      return make_error(NerthError::CompletionError(CompletionError::ShortRead{0, len, uint64_t(std::max<int64_t>(*got, 0))}));
    std::span<uint8_t> all = buf->as_mut_slice();
    for (uint64_t i = 0; i < n; ++i) {
      std::span<uint8_t> frame = all.subspan(size_t(i) * frame_size, frame_size);
      if (known && frame_contents_[f + i - frame_contents_base_ - 1].db_size != kContentToHash) {
        running = chain.next(running, frame_contents_[f + i - frame_contents_base_ - 1].content);
        uint8_t* b = frame.data() + 16;
        for (int j = 0; j < 4; ++j) {
          b[j] = uint8_t(running.first >> (24 - 8 * j));
          b[4 + j] = uint8_t(running.second >> (24 - 8 * j));
        }
        continue;
      }
      const WalFrameHeader fh = parse_wal_frame_header(frame).first;
      running = prepare_wal_frame_header(frame.first(WAL_FRAME_HEADER_SIZE), header, running, fh.page_number,
                                         fh.db_size, frame.subspan(WAL_FRAME_HEADER_SIZE));
    }
    auto written = std::make_shared<int64_t>(-1);
    TRY(wait(*io_, file->pwrite(frame_offset(f, page_size), buf, Completion::new_write([written](CompletionOutcome o) {
                                  if (o.has_value()) *written = *o;
                                }))));
    if (*written != int64_t(len)) return make_error(NerthError::CompletionError(CompletionError::ShortWrite{}));
    f += n;
  }
  set_last_checksum(running);
  rechecksum_from_ = 0;
  return {};
}

void WalFile::commit_prepared_frames(std::span<const PreparedFrames> batches) {
  if (batches.empty()) return;
  bool any = false;
  for (const PreparedFrames& batch : batches) {
    for (const auto& e : batch.pages) coordination_->cache_frame(e.page->get_id(), e.frame);
    any |= !batch.pages.empty();
  }
  if (any) dirty_->store(true);
  // The batches chain one after the other: the last one ends the log and its checksum chain.
  set_last_checksum(batches.back().final_checksum);
  max_frame_ = batches.back().last_frame;
}

Result<void> WalFile::finish_append_frames_commit() {
  VANTU_ASSERT(rechecksum_from_ == 0, "a commit published over frames whose checksums were not repaired");
  const uint64_t max_frame = max_frame_.load();
  const Checksum checksum = get_last_checksum();
  const uint64_t count = transaction_count_.fetch_add(1) + 1;
  coordination_->publish_commit(max_frame, checksum, count);
  // The committed frames are never written over: what they hold need not be kept.
  frame_contents_.clear();
  if (frame_contents_.capacity() > 4096) frame_contents_.shrink_to_fit();
  frame_contents_base_ = max_frame;
  return {};
}

void WalFile::finalize_committed_pages(std::span<const PreparedFrames> batches) {
  for (const PreparedFrames& batch : batches) {
    for (const auto& e : batch.pages) {
      e.page->clear_dirty();
      e.page->set_wal_tag(pager::make_wal_tag(batch.epoch, e.frame));
    }
  }
}

void WalFile::complete_append_frame(uint64_t page, uint64_t frame, Checksum checksum) {
  dirty_->store(true);
  set_last_checksum(checksum);
  max_frame_ = frame;
  coordination_->cache_frame(page, frame);
}

Result<Completion> WalFile::sync(SyncKind kind) {
  std::shared_ptr<File> file = TRY(coordination_->wal_file());
  syncing_->store(true);
  auto syncing = syncing_;
  auto dirty = dirty_;
  auto issued = file->sync(Completion::new_sync([syncing, dirty](CompletionOutcome o) {
                             if (o.has_value()) dirty->store(false);
                             syncing->store(false);
                           }),
                           kind);
  if (!issued.has_value()) syncing_->store(false);
  return issued;
}

Result<void> WalFile::sync_blocking() { return wait(*io_, sync(SyncKind::Fsync)); }

void WalFile::reset_internal_states() {
  syncing_->store(false);
  if (checkpoint_guard_ || ongoing_checkpoint_.state != OngoingCheckpoint::State::Start) abort_checkpoint();
}

void WalFile::rollback(std::optional<WalSavepointPos> pos) {
  const WalSnapshot snap = coordination_->load_snapshot();
  uint64_t frame = snap.max_frame;
  Checksum checksum = snap.last_checksum;
  if (pos) {
    VANTU_ASSERT(pos->checkpoint_seq == snap.checkpoint_seq, "savepoint WAL position must be from the current WAL generation");
    VANTU_ASSERT(pos->frame >= snap.max_frame, "savepoint WAL position must not be behind the committed high-water mark");
    frame = pos->frame;
    checksum = pos->checksum;
  }
  coordination_->rollback_cache(frame);
  set_last_checksum(checksum);
  max_frame_ = frame;
  // Frames written over after the position are gone; one written over at or before it still needs
  // the chain repaired from there (the position's own checksum is stale then).
  if (rechecksum_from_ > frame) rechecksum_from_ = 0;
  if (!pos) reset_internal_states();
}

void back_off_for_readers(IO& io, uint32_t attempt) {
  if (attempt >= 10) {
    const uint64_t k = attempt - 9;
    io.sleep(std::chrono::microseconds(k * k * 39));
  } else {
    io.yield_now();
  }
}

// Attempts at restarting a long, fully copied log while readers of its frames finish (yields, then
// sleeps growing to about 5 ms: some 20 ms in all).
constexpr uint32_t kRestartAttempts = 21;

Result<void> WalFile::try_restart_log_before_write() {
  if (max_frame_read_lock_index_.load() != 0) return {};
  const WalSnapshot snap = coordination_->load_snapshot();
  if (snap.nbackfills == 0) return {};
  VANTU_ASSERT(snap.nbackfills <= snap.max_frame, "backfills can't be more than max_frame");
  if (snap.nbackfills != snap.max_frame) return {};
  // Readers of the log's frames keep it from a restart; the ones that come now read the database
  // file alone (everything is copied), so those of frames only get fewer. A log longer than the
  // automatic checkpoint's threshold is worth a short wait for them under the write lock: once this
  // writer appends, the log is not all copied any more, and the next chance may be far off.
  const uint32_t attempts = snap.max_frame > checkpoint_threshold_ ? kRestartAttempts : 1;
  Result<std::optional<WalSnapshot>> tried = coordination_->try_restart_log_for_write(*io_);
  for (uint32_t attempt = 1; attempt < attempts && !tried.has_value() && tried.error() == NerthError::Busy();
       ++attempt) {
    back_off_for_readers(*io_, attempt);
    tried = coordination_->try_restart_log_for_write(*io_);
  }
  std::optional<WalSnapshot> restarted = TRY(std::move(tried));
  if (!restarted) return {};
  set_last_checksum(restarted->last_checksum);
  max_frame_ = restarted->max_frame;
  // This connection started the generation under the write lock, so it knows the log as it stands
  // (nothing in it, nothing backfilled): its floor is set as for a snapshot it read, and a backfill
  // of its own commit later leaves the pages it caches valid (begin_read_tx).
  min_frame_ = restarted->nbackfills + 1;
  rechecksum_from_ = 0;
  checkpoint_seq_ = restarted->checkpoint_seq;
  increment_checkpoint_epoch();
  return {};
}

Result<void> WalFile::discard_unpublished_frames(uint64_t first_frame) {
  const uint32_t page_size = coordination_->wal_header().page_size;
  Result<void> r = [&]() -> Result<void> {
    std::shared_ptr<File> file = TRY(coordination_->wal_file());
    auto zero = make_buffer(Buffer(std::vector<uint8_t>(4, 0)));
    TRY(wait(*io_, file->pwrite(frame_offset(first_frame, page_size), std::move(zero),
                                Completion::new_write([](CompletionOutcome) {}))));
    return sync_blocking();
  }();
  if (!r.has_value()) coordination_->refuse_writes(kRefusal);
  return r;
}

Result<void> WalFile::commit_frames(std::span<const CommitPage> pages, uint32_t db_size, SyncMode mode) {
  VANTU_ASSERT(holds_write_lock(), "commit without the write lock");
  VANTU_ASSERT(!pages.empty(), "commit of no pages");
  VANTU_ASSERT(db_size != 0, "a commit needs the database size");
  if (auto refused = coordination_->write_refusal()) return make_error(NerthError::InternalError(*refused));
  const uint32_t page_size = uint32_t(pages.front().image.size());
  const uint16_t field = page_size == 65536 ? 1 : uint16_t(page_size);
  if (auto start = TRY(prepare_wal_start(field))) TRY(io_->wait_for_completion(*start));
  if (!coordination_->wal_is_initialized()) TRY(wait(*io_, prepare_wal_finish(SyncKind::Fsync)));

  std::vector<pager::PageRef> refs;
  refs.reserve(pages.size());
  for (const CommitPage& p : pages) {
    pager::PageRef page = pager::make_page(p.page_number);
    page->get().buffer = make_buffer(Buffer(std::vector<uint8_t>(p.image.begin(), p.image.end())));
    page->set_loaded();
    refs.push_back(std::move(page));
  }
  std::vector<PreparedFrames> prepared;
  for (size_t at = 0; at < refs.size(); at += kMaxFramesPerBatch) {
    const size_t n = std::min(kMaxFramesPerBatch, refs.size() - at);
    const bool last = at + n == refs.size();
    prepared.push_back(TRY(prepare_frames(std::span(refs).subspan(at, n), field,
                                          last ? std::optional<uint32_t>(db_size) : std::nullopt,
                                          prepared.empty() ? nullptr : &prepared.back())));
  }
  const uint64_t first = prepared.front().pages.front().frame;
  Result<void> r = [&]() -> Result<void> {
    std::shared_ptr<File> file = TRY(coordination_->wal_file());
    for (PreparedFrames& batch : prepared) {
      int64_t expected = 0;
      for (const auto& b : batch.buffers) expected += int64_t(b->len());
      auto written = std::make_shared<int64_t>(-1);
      TRY(wait(*io_, file->pwritev(batch.offset, batch.buffers, Completion::new_write([written](CompletionOutcome o) {
                                     if (o.has_value()) *written = *o;
                                   }))));
      if (*written != expected) return make_error(NerthError::CompletionError(CompletionError::ShortWrite{}));
    }
    if (mode == SyncMode::Full) TRY(sync_blocking());
    return {};
  }();
  if (!r.has_value()) {
    // Whatever reached the disk must never replay as a commit.
    (void)discard_unpublished_frames(first);
    return r;
  }
  commit_prepared_frames(prepared);
  finalize_committed_pages(prepared);
  return finish_append_frames_commit();
}

}  // namespace vantu::core::storage::wal
