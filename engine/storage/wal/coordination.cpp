// In-process coordination of a write-ahead log (see coordination.hpp).
//
// Lock nesting: the state lock (shared, or exclusive for publishing, header preparation and the
// restart), then the header mutex or the frame-index mutex, never both.
#include "engine/storage/wal/coordination.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/assert.hpp"

namespace vantu::core::storage::wal {

namespace {
constexpr uint32_t kUnused = VantuRwLock::kUnused;
}

std::string InProcessWalCoordination::debug_string() const {
  const WalSnapshot s = load_snapshot();
  return fmt::format("InProcessWalCoordination {{ shared: WalFileShared {{ enabled: {}, max_frame: {}, nbackfills: {}, "
                     "last_checksum: ({}, {}) }} }}",
                     shared_->enabled_, s.max_frame, s.nbackfills, s.last_checksum.first, s.last_checksum.second);
}

WalSnapshot InProcessWalCoordination::snapshot_unlocked() const {
  WalSnapshot s;
  {
    std::lock_guard h(shared_->header_lock_);
    s.checkpoint_seq = shared_->header_.checkpoint_seq;
  }
  s.max_frame = shared_->max_frame_.load(std::memory_order_acquire);
  s.nbackfills = shared_->nbackfills_.load(std::memory_order_acquire);
  s.last_checksum = shared_->last_checksum_;
  s.transaction_count = shared_->transaction_count_.load(std::memory_order_acquire);
  return s;
}

WalSnapshot InProcessWalCoordination::load_snapshot() const {
  std::shared_lock g(shared_->state_lock_);
  return snapshot_unlocked();
}

uint64_t InProcessWalCoordination::committed_max_frame() const {
  return shared_->max_frame_.load(std::memory_order_acquire);
}

void InProcessWalCoordination::publish_commit(uint64_t max_frame, Checksum last_checksum, uint64_t transaction_count) {
  std::unique_lock g(shared_->state_lock_);
  shared_->max_frame_.store(max_frame, std::memory_order_release);
  shared_->last_checksum_ = last_checksum;
  shared_->transaction_count_.store(transaction_count, std::memory_order_release);
}

void InProcessWalCoordination::publish_backfill(uint64_t nbackfills) {
  std::unique_lock g(shared_->state_lock_);
  shared_->nbackfills_.store(nbackfills, std::memory_order_release);
}

std::optional<uint64_t> InProcessWalCoordination::find_frame(uint64_t page, uint64_t min_frame, uint64_t max_frame,
                                                             std::optional<uint64_t> watermark) const {
  const uint64_t upper = watermark.value_or(max_frame);
  // A page whose filter bit is clear has no frame this reader may ask for, and the index is not
  // looked at. The bit of every frame up to the reader's snapshot was set before that frame was
  // appended, and the append happened before the commit that made the frame visible was published
  // (or, for the writer's own frames, before the writer reads them back), so the reader, which took
  // its snapshot after that publication, sees the bit set. Bits are cleared only when the index is
  // emptied by a restart, which waits for every reader that uses the log. A set bit may be stale or
  // shared with another page: the index answers then.
  if (!shared_->may_have_frame(page)) return std::nullopt;
  // The frame-index mutex alone: every change of the index (append, truncate, clear) is made under
  // it, and the frames a reader may ask for (at most its snapshot's end) cannot be dropped while it
  // reads, since a restart waits for every read mark that uses the log. The state lock would only
  // add a shared hold to every page read that misses the cache.
  std::lock_guard fc(shared_->frame_cache_lock_);
  const std::optional<uint64_t> f = shared_->frame_cache_.find(page, upper);
  if (!f || (!watermark && *f < min_frame)) return std::nullopt;
  return f;
}

void InProcessWalCoordination::find_frames(std::span<const uint64_t> pages, uint64_t min_frame, uint64_t max_frame,
                                           std::span<uint64_t> frames) const {
  VANTU_ASSERT(frames.size() == pages.size(), "{} frames asked for {} pages", frames.size(), pages.size());
  // The filter and the index as find_frame reads them, the mutex held once.
  std::lock_guard fc(shared_->frame_cache_lock_);
  for (size_t i = 0; i < pages.size(); ++i) {
    std::optional<uint64_t> f;
    if (shared_->may_have_frame(pages[i])) f = shared_->frame_cache_.find(pages[i], max_frame);
    frames[i] = f && *f >= min_frame ? *f : 0;
  }
}

std::vector<std::pair<uint64_t, uint64_t>> InProcessWalCoordination::iter_latest_frames(uint64_t min_frame,
                                                                                       uint64_t max_frame) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  {
    std::shared_lock g(shared_->state_lock_);
    std::lock_guard fc(shared_->frame_cache_lock_);
    // Sized once: grown by doubling, the list of a large log would need twice its size, old and new
    // buffer at once, at the height of a commit's checkpoint.
    out.reserve(shared_->frame_cache_.page_bound());
    shared_->frame_cache_.for_each_latest(max_frame, [&](uint64_t page, uint64_t f) {
      if (f >= min_frame) out.emplace_back(page, f);
    });
  }
  std::sort(out.begin(), out.end());
  return out;
}

uint32_t InProcessWalCoordination::checkpoint_epoch() const {
  return shared_->checkpoint_epoch_.load(std::memory_order_acquire);
}

uint32_t InProcessWalCoordination::bump_checkpoint_epoch() {
  return shared_->checkpoint_epoch_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<WalReadLock> InProcessWalCoordination::try_begin_read_tx(const WalSnapshot& snapshot) {
  VANTU_ASSERT(snapshot.max_frame <= 0xFFFFFFFFull, "max_frame exceeds u32 read mark range");
  auto& marks = shared_->read_locks_;
  if (snapshot.max_frame == snapshot.nbackfills) {
    if (!marks[0].try_read()) return std::nullopt;
    if (load_snapshot() == snapshot) return WalReadLock::read0();
    marks[0].unlock();
    return std::nullopt;
  }
  const uint32_t max_frame = uint32_t(snapshot.max_frame);
  int best = -1;
  uint32_t best_value = 0;
  for (int i = 1; i <= 4; ++i) {
    uint32_t v = marks[i].value();
    if (v != kUnused && v >= 1 && v <= max_frame && (best < 0 || v > best_value)) {
      best = i;
      best_value = v;
    }
  }
  if (best < 0 || best_value < max_frame) {
    int taken = -1;
    for (int i = 1; i <= 4; ++i) {
      if (marks[i].try_write()) {
        marks[i].set_value(max_frame);
        marks[i].unlock();
        taken = i;
        break;
      }
    }
    if (taken > 0) {
      best = taken;
      best_value = max_frame;
    } else if (best < 0) {
      return std::nullopt;
    }
  }
  if (!marks[best].try_read()) return std::nullopt;
  if (marks[best].value() == best_value && load_snapshot() == snapshot) return WalReadLock::mark(uint8_t(best));
  marks[best].unlock();
  return std::nullopt;
}

void InProcessWalCoordination::end_read_tx(WalReadLock lock) {
  switch (lock.kind) {
    case WalReadLock::Kind::None: return;
    case WalReadLock::Kind::Read0: shared_->read_locks_[0].unlock(); return;
    case WalReadLock::Kind::Mark: shared_->read_locks_[lock.index].unlock(); return;
  }
}

bool InProcessWalCoordination::try_begin_write_tx() { return shared_->write_lock_.try_write(); }

void InProcessWalCoordination::end_write_tx() { shared_->write_lock_.unlock(); }

Result<bool> InProcessWalCoordination::acquire_checkpoint_guard(const CheckpointMode& mode) {
  auto& s = *shared_;
  if (!s.checkpoint_lock_.try_write()) return make_error(NerthError::Busy());
  if (!s.read_locks_[0].try_write()) {
    s.checkpoint_lock_.unlock();
    return make_error(NerthError::Busy());
  }
  if (mode.kind == CheckpointMode::Kind::Passive) return false;
  if (!s.write_lock_.try_write()) {
    s.read_locks_[0].unlock();
    s.checkpoint_lock_.unlock();
    return make_error(NerthError::Busy());
  }
  return true;
}

bool InProcessWalCoordination::read_mark0_has_readers() const {
  return shared_->read_locks_[0].shared_holders() > 0;
}

Result<bool> InProcessWalCoordination::acquire_vacuum_checkpoint_guard_from_held_lock() {
  auto& s = *shared_;
  if (!s.read_locks_[0].try_write()) {
    s.checkpoint_lock_.unlock();
    return make_error(NerthError::Busy());
  }
  if (!s.write_lock_.try_write()) {
    s.read_locks_[0].unlock();
    s.checkpoint_lock_.unlock();
    return make_error(NerthError::Busy());
  }
  return true;
}

void InProcessWalCoordination::release_checkpoint_guard(bool write_lock_held) {
  if (write_lock_held) shared_->write_lock_.unlock();
  shared_->read_locks_[0].unlock();
  shared_->checkpoint_lock_.unlock();
}

uint64_t InProcessWalCoordination::determine_max_safe_checkpoint_frame(uint64_t max_frame) {
  VANTU_ASSERT(max_frame <= 0xFFFFFFFFull, "max_frame exceeds u32 read mark range");
  uint64_t safe = max_frame;
  for (int i = 1; i <= 4; ++i) {
    auto& mark = shared_->read_locks_[i];
    const uint32_t y = mark.value();
    if (y >= safe) continue;
    if (mark.try_write()) {
      mark.set_value(i == 1 ? uint32_t(safe) : kUnused);
      mark.unlock();
    } else {
      safe = y;
    }
  }
  return safe;
}

std::optional<uint64_t> InProcessWalCoordination::min_pinned_read_frame() const {
  std::optional<uint64_t> lowest;
  for (int i = 1; i <= 4; ++i) {
    const auto& mark = shared_->read_locks_[i];
    const uint32_t v = mark.value();
    if (mark.shared_holders() == 0 || v == kUnused) continue;
    if (!lowest || v < *lowest) lowest = v;
  }
  return lowest;
}

Result<WalSnapshot> InProcessWalCoordination::begin_restart(IO& io) {
  auto& marks = shared_->read_locks_;
  for (int i = 1; i <= 4; ++i) {
    if (!marks[i].try_write()) {
      for (int j = 1; j < i; ++j) marks[j].unlock();
      return make_error(NerthError::Busy());
    }
    marks[i].set_value(kUnused);
  }
  std::unique_lock g(shared_->state_lock_);
  {
    std::lock_guard h(shared_->header_lock_);
    WalHeader& hd = shared_->header_;
    hd.checkpoint_seq += 1;
    hd.salt_1 += 1;
    hd.salt_2 = uint32_t(io.generate_random_number());
    shared_->max_frame_.store(0, std::memory_order_release);
    shared_->nbackfills_.store(0, std::memory_order_release);
    shared_->last_checksum_ = hd.checksum();
    shared_->initialized_.store(false, std::memory_order_release);
  }
  {
    std::lock_guard fc(shared_->frame_cache_lock_);
    shared_->frame_cache_.clear();
    shared_->clear_frame_pages();
    shared_->max_cached_frame_.store(0, std::memory_order_release);
  }
  // Mark 0 is held exclusively by a checkpoint restarting the log, shared by a writer restarting it.
  if (marks[0].is_held_exclusive()) marks[0].set_value(0);
  marks[1].set_value(0);
  for (int i = 2; i <= 4; ++i) marks[i].set_value(kUnused);
  return snapshot_unlocked();
}

void InProcessWalCoordination::end_restart() {
  for (int i = 1; i <= 4; ++i) shared_->read_locks_[i].unlock();
}

Result<std::optional<WalSnapshot>> InProcessWalCoordination::try_restart_log_for_write(IO& io) {
  // The caller reads through read mark 0, held shared, so no checkpoint runs. Other readers of
  // mark 0 read the database file alone, never a frame: they do not keep the log from being
  // started again, only the readers of marks 1 to 4 do (begin_restart takes those).
  auto& mark0 = shared_->read_locks_[0];
  const bool sole = mark0.try_upgrade_sole_reader();
  auto r = begin_restart(io);
  if (sole) mark0.downgrade_to_sole_reader();
  if (!r.has_value()) return make_error(std::move(r).error());
  end_restart();
  return std::optional<WalSnapshot>(*r);
}

Result<std::shared_ptr<File>> InProcessWalCoordination::prepare_truncate() {
  VANTU_ASSERT(shared_->enabled_, "WAL must be enabled");
  shared_->initialized_.store(false, std::memory_order_release);
  if (!shared_->file_) return make_error(NerthError::InternalError("WAL file not open"));
  return shared_->file_;
}

WalHeader InProcessWalCoordination::wal_header() const { return shared_->header(); }

Result<std::shared_ptr<File>> InProcessWalCoordination::wal_file() const {
  VANTU_ASSERT(shared_->enabled_, "WAL must be enabled");
  if (!shared_->file_) return make_error(NerthError::InternalError("WAL file not open"));
  return shared_->file_;
}

bool InProcessWalCoordination::wal_is_initialized() const { return shared_->initialized(); }

std::optional<WalHeader> InProcessWalCoordination::prepare_wal_header(IO& io, uint16_t page_size_field) {
  std::unique_lock g(shared_->state_lock_);
  if (shared_->initialized()) return std::nullopt;
  std::lock_guard h(shared_->header_lock_);
  WalHeader& hd = shared_->header_;
  hd.magic = WAL_MAGIC_LE;
  if (hd.page_size == 0) hd.page_size = page_size_field == 1 ? 65536u : page_size_field;
  shared_->page_size_.store(hd.page_size, std::memory_order_release);
  if (hd.salt_1 == 0 && hd.salt_2 == 0) {
    hd.salt_1 = uint32_t(io.generate_random_number());
    hd.salt_2 = uint32_t(io.generate_random_number());
  }
  hd.seal();
  shared_->last_checksum_ = hd.checksum();
  return hd;
}

void InProcessWalCoordination::mark_initialized() { shared_->initialized_.store(true, std::memory_order_release); }

void InProcessWalCoordination::cache_frame(uint64_t page, uint64_t frame) {
  std::lock_guard fc(shared_->frame_cache_lock_);
  // A frame at or below the newest one means the log is being rewritten from it on (after a
  // rollback or a restart): the index drops the frames from it on first.
  shared_->note_frame_page(page);
  shared_->frame_cache_.append(page, frame);
  shared_->max_cached_frame_.store(frame, std::memory_order_release);
}

void InProcessWalCoordination::rollback_cache(uint64_t max_frame) {
  std::lock_guard fc(shared_->frame_cache_lock_);
  shared_->frame_cache_.truncate(max_frame);
  if (shared_->max_cached_frame_.load(std::memory_order_acquire) > max_frame)
    shared_->max_cached_frame_.store(max_frame, std::memory_order_release);
}

std::optional<std::string> InProcessWalCoordination::write_refusal() const {
  if (!shared_->writes_refused_.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock g(shared_->state_lock_);
  return shared_->write_refusal_;
}

void InProcessWalCoordination::refuse_writes(std::string reason) {
  std::unique_lock g(shared_->state_lock_);
  shared_->write_refusal_ = std::move(reason);
  shared_->writes_refused_.store(true, std::memory_order_release);
}

}  // namespace vantu::core::storage::wal
