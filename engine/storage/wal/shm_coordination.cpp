// Shared-memory coordination of a write-ahead log and its open path (see shm_coordination.hpp).
//
// Reader protocol: local read mark (as within one process) → reader slot registered for the
// snapshot's max_frame (shared by this process's readers at the same frame) → validation of the
// snapshot against the published state. end_read_tx drops the registration first, then the mark.
#include "engine/storage/wal/shm_coordination.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::storage::wal {
namespace {


constexpr uint32_t kShmCoordinationUnused = VantuRwLock::kUnused;

WalSnapshot to_snapshot(const SharedWalCoordinationHeader& a) {
  return {a.max_frame, a.nbackfills, {a.checksum_1, a.checksum_2}, a.transaction_count, a.checkpoint_seq};
}

bool shm_coordination_is_not_found(const NerthError& e) {
  return e.kind() == NerthError::Kind::CompletionError && e.completion_error().is<CompletionError::IOError>() &&
         e.completion_error().as<CompletionError::IOError>().kind == IOErrorKind::NotFound;
}

}  // namespace

ShmWalCoordination::ShmWalCoordination(std::shared_ptr<WalFileShared> shared,
                                       std::shared_ptr<MappedSharedWalCoordination> authority)
    : shared_(shared), fallback_(shared), authority_(std::move(authority)), owner_(authority_->owner_record()) {}

ShmWalCoordination::~ShmWalCoordination() {
  std::lock_guard g(active_reader_lock_);
  if (active_reader_) authority_->unregister_reader_for_snapshot(*active_reader_);
}

std::optional<SharedReaderSlot> ShmWalCoordination::active_reader() const {
  std::lock_guard g(active_reader_lock_);
  return active_reader_;
}

std::string ShmWalCoordination::debug_string() const {
  auto slot = active_reader();
  return fmt::format("ShmWalCoordination {{ shared: {}, authority: {}, active_reader: {}, owner: SharedOwnerRecord({}) }}",
                     fallback_.debug_string(), authority_->debug_string(),
                     slot ? fmt::format("SharedReaderSlot {{ slot_index: {}, max_frame: {} }}", slot->slot_index,
                                        slot->max_frame)
                          : std::string("None"),
                     owner_.value);
}

// ---- Keeping the halves in step ----

SharedWalCoordinationHeader ShmWalCoordination::local_authority_snapshot() const {
  SharedWalCoordinationHeader h = authority_->snapshot();
  std::shared_lock g(shared_->state_lock_);
  std::lock_guard hl(shared_->header_lock_);
  h.max_frame = shared_->max_frame_.load();
  h.nbackfills = shared_->nbackfills_.load();
  h.transaction_count = shared_->transaction_count_.load();
  h.checkpoint_epoch = shared_->checkpoint_epoch_.load();
  h.checkpoint_seq = shared_->header_.checkpoint_seq;
  h.page_size = shared_->header_.page_size;
  h.salt_1 = shared_->header_.salt_1;
  h.salt_2 = shared_->header_.salt_2;
  h.checksum_1 = shared_->last_checksum_.first;
  h.checksum_2 = shared_->last_checksum_.second;
  return h;
}

// Takes a published state's counters into this process's shared log state. The caller holds its
// state lock.
void ShmWalCoordination::take_published_counters(WalFileShared& shared, const SharedWalCoordinationHeader& h) {
  shared.max_frame_.store(h.max_frame);
  shared.nbackfills_.store(h.nbackfills);
  shared.last_checksum_ = {h.checksum_1, h.checksum_2};
  shared.transaction_count_.store(h.transaction_count);
  shared.checkpoint_epoch_.store(h.checkpoint_epoch);
}

// Takes a published state's log header fields. The caller holds the header lock.
void ShmWalCoordination::take_published_header(WalHeader& hd, const SharedWalCoordinationHeader& h) {
  hd.page_size = h.page_size;
  hd.checkpoint_seq = h.checkpoint_seq;
  hd.salt_1 = h.salt_1;
  hd.salt_2 = h.salt_2;
  hd.checksum_1 = h.checksum_1;
  hd.checksum_2 = h.checksum_2;
}

void ShmWalCoordination::sync_authority_from_local() {
  const SharedWalCoordinationHeader local = local_authority_snapshot();
  authority_->clear_backfill_proof();
  authority_->rollback_frames(local.max_frame);
  authority_->publish(local);
}

void ShmWalCoordination::sync_local_from_authority(const SharedWalCoordinationHeader& h) {
  std::unique_lock g(shared_->state_lock_);
  take_published_counters(*shared_, h);
  if (h.page_size != 0) {
    std::lock_guard hl(shared_->header_lock_);
    take_published_header(shared_->header_, h);
  }
}

void ShmWalCoordination::sync_authority_frames_from_local() {
  std::vector<std::pair<uint64_t, uint64_t>> frames;  // (frame, page)
  {
    std::shared_lock g(shared_->state_lock_);
    std::lock_guard fc(shared_->frame_cache_lock_);
    shared_->frame_cache_.for_each_frame([&](uint64_t page, uint64_t f) { frames.emplace_back(f, page); });
  }
  for (const auto& [frame, page] : frames) authority_->record_frame(page, frame);
}

bool ShmWalCoordination::authority_frame_index_matches_local_wal_scan(uint64_t max_frame) const {
  return authority_->iter_latest_frames(0, max_frame) == fallback_.iter_latest_frames(0, max_frame);
}

void ShmWalCoordination::rebuild_authority_from_scan() {
  authority_->reset_unheld_slots();
  authority_->clear_backfill_proof();
  authority_->discard_frame_index();
  sync_authority_from_local();
  sync_authority_frames_from_local();
}

void ShmWalCoordination::adopt_authority(const SharedWalCoordinationHeader& a) {
  std::unique_lock g(shared_->state_lock_);
  take_published_counters(*shared_, a);
  std::lock_guard hl(shared_->header_lock_);
  WalHeader& hd = shared_->header_;
  const bool same_generation = hd.page_size == a.page_size && hd.checkpoint_seq == a.checkpoint_seq &&
                               hd.salt_1 == a.salt_1 && hd.salt_2 == a.salt_2;
  if (a.page_size != 0) take_published_header(hd, a);
  if (a.max_frame == 0 && !(shared_->initialized_.load() && same_generation)) shared_->initialized_.store(false);
}

// ---- The open path ----

std::shared_ptr<WalFileShared> ShmWalCoordination::mark_scan_coverage(std::shared_ptr<WalFileShared> s) {
  const WalHeader h = s->header();
  std::lock_guard g(s->coverage_lock_);
  const uint64_t m = s->max_frame_.load();
  s->overflow_fallback_coverage_ =
      m == 0 ? OverflowFallbackCoverage{} : OverflowFallbackCoverage{m, h.checkpoint_seq, h.salt_1, h.salt_2, true};
  return s;
}

std::shared_ptr<WalFileShared> ShmWalCoordination::adopted_state(const SharedWalCoordinationHeader& a,
                                                                 std::shared_ptr<File> file, uint64_t size) {
  std::shared_ptr<WalFileShared> s(new WalFileShared());
  s->enabled_ = true;
  s->loaded_ = true;
  s->built_from_scan_ = false;
  s->initialized_ = size >= WAL_HEADER_SIZE;
  s->file_ = std::move(file);
  s->header_ = WalHeader{WAL_MAGIC_LE, WAL_FILE_FORMAT, a.page_size, a.checkpoint_seq, a.salt_1, a.salt_2,
                         a.checksum_1, a.checksum_2};
  s->max_frame_ = a.max_frame;
  s->nbackfills_ = a.nbackfills;
  s->transaction_count_ = a.transaction_count;
  s->checkpoint_epoch_ = a.checkpoint_epoch;
  s->last_checksum_ = {a.checksum_1, a.checksum_2};
  return s;
}

Result<std::shared_ptr<WalFileShared>> ShmWalCoordination::open_shared_from_authority_if_exists(
    const std::shared_ptr<IO>& io, std::string_view wal_path, OpenFlags flags, MappedSharedWalCoordination& authority,
    DatabaseStorage* db) {
  ShmAuthorityOpen open = TRY(ShmAuthorityOpen::begin(io, wal_path, flags, authority, db));
  for (;;) {
    auto step = TRY(open.poll());
    if (step.is_done()) return std::move(step).take();
    TRY(io->wait_for_completion(std::move(step).take_io().completion));
  }
}

Result<ShmAuthorityOpen> ShmAuthorityOpen::begin(const std::shared_ptr<IO>& io, std::string_view wal_path,
                                                 OpenFlags flags, MappedSharedWalCoordination& authority,
                                                 DatabaseStorage* db) {
  ShmAuthorityOpen o;
  o.authority_ = &authority;
  o.db_ = db;
  if (authority.holds_presence_exclusively()) {
    // Alone: whatever the file says may be stale or torn by a crash. The log on disk is the truth.
    o.exclusive_ = true;
    OpenSharedWal begun = TRY(WalFileShared::open_shared_if_exists_begin(io, wal_path, flags));
    if (auto* ready = std::get_if<0>(&begun)) {
      o.result_ = std::move(*ready);
    } else {
      o.scan_.emplace(std::move(std::get<1>(begun)));
    }
    o.phase_ = Phase::Scan;
    return o;
  }
  o.a_ = authority.snapshot();
  auto opened = io->open_file(wal_path, flags, false);
  if (!opened.has_value()) {
    if (shm_coordination_is_not_found(opened.error()) && has_flag(flags, OpenFlags::ReadOnly)) {
      o.result_ = WalFileShared::new_noop();
      o.phase_ = Phase::Done;
      return o;
    }
    return std::unexpected(std::move(opened).error());
  }
  o.file_ = std::move(*opened);
  o.size_ = TRY(o.file_->size());
  // The log must provably be the one the published state describes.
  const SharedWalCoordinationHeader& a = o.a_;
  if (a.max_frame != 0) {
    if (o.size_ < WAL_HEADER_SIZE) {
      TRY(o.fall_back_to_scan());
    } else {
      o.phase_ = Phase::CheckHeader;
    }
  } else if (o.size_ == 0) {
    o.phase_ = Phase::CheckTrust;
  } else if (o.size_ == WAL_HEADER_SIZE) {
    o.phase_ = Phase::CheckHeader;
  } else {
    TRY(o.fall_back_to_scan());
  }
  return o;
}

Result<void> ShmAuthorityOpen::fall_back_to_scan() {
  scan_.emplace(TRY(BuildSharedWal::begin(file_)));
  phase_ = Phase::Scan;
  return {};
}

Result<bool> ShmAuthorityOpen::read_step(uint64_t offset, size_t length, bool from_db) {
  if (!inflight_) {
    inflight_buffer_ = make_buffer(Buffer::new_temporary(length));
    inflight_bytes_ = std::make_shared<int64_t>(0);
    Completion c = Completion::new_read(inflight_buffer_, [got = inflight_bytes_](ReadOutcome o) -> std::optional<CompletionError> {
      if (o.has_value()) *got = o->bytes_read;
      return std::nullopt;
    });
    inflight_ = from_db ? TRY(db_->read_header(std::move(c))) : TRY(file_->pread(offset, std::move(c)));
  }
  if (!inflight_->finished()) return false;
  Completion c = std::move(*inflight_);
  inflight_.reset();
  if (auto e = c.get_error()) return make_error(NerthError::CompletionError(*e));
  landed_.reset();
  if (*inflight_bytes_ >= int64_t(length)) {
    auto bytes = inflight_buffer_->as_slice().first(length);
    landed_.emplace(bytes.begin(), bytes.end());
  }
  inflight_buffer_.reset();
  return true;
}

Result<IOResult<std::shared_ptr<WalFileShared>>> ShmAuthorityOpen::poll() {
  using R = IOResult<std::shared_ptr<WalFileShared>>;
  const SharedWalCoordinationHeader& a = a_;
  const uint64_t frame = uint64_t(a.page_size) + WAL_FRAME_HEADER_SIZE;
  for (;;) {
    switch (phase_) {
      case Phase::CheckHeader: {
        if (!TRY(read_step(0, WAL_HEADER_SIZE, false))) return IOCompletions::Single(*inflight_);
        std::optional<WalHeader> h;
        if (landed_) {
          h = WalHeader::from_bytes(*landed_);
          if (!h->is_valid()) h.reset();
        }
        const bool matches = h && h->page_size == a.page_size && h->checkpoint_seq == a.checkpoint_seq &&
                             h->salt_1 == a.salt_1 && h->salt_2 == a.salt_2;
        if (!matches || (a.max_frame != 0 && size_ != WAL_HEADER_SIZE + a.max_frame * frame)) {
          TRY(fall_back_to_scan());
        } else {
          phase_ = a.max_frame != 0 ? Phase::CheckLastFrame : Phase::CheckTrust;
        }
        break;
      }
      case Phase::CheckLastFrame: {
        if (!TRY(read_step(WAL_HEADER_SIZE + (a.max_frame - 1) * frame, size_t(frame), false)))
          return IOCompletions::Single(*inflight_);
        bool ok = landed_.has_value();
        if (ok) {
          auto [fh, page] = parse_wal_frame_header(*landed_);
          (void)page;
          ok = fh.db_size != 0 && fh.salt_1 == a.salt_1 && fh.salt_2 == a.salt_2 && fh.checksum_1 == a.checksum_1 &&
               fh.checksum_2 == a.checksum_2;
        }
        if (!ok) {
          TRY(fall_back_to_scan());
        } else {
          phase_ = Phase::CheckTrust;
        }
        break;
      }
      case Phase::CheckTrust:
        // And the file's own state must be usable.
        if (authority_->index_overflowed() ||
            (a.max_frame > a.nbackfills && authority_->iter_latest_frames(0, a.max_frame).empty()) ||
            (a.nbackfills != 0 && db_ == nullptr)) {
          TRY(fall_back_to_scan());
        } else {
          phase_ = a.nbackfills != 0 ? Phase::CheckIdentity : Phase::Adopt;
        }
        break;
      case Phase::CheckIdentity: {
        if (!TRY(read_step(0, 100, true))) return IOCompletions::Single(*inflight_);
        std::optional<DatabaseIdentity> id;
        if (landed_)
          if (auto got = database_identity_from_header_bytes(*landed_); got.has_value()) id = *got;
        if (!id || !authority_->validate_backfill_proof(a, *id)) {
          TRY(fall_back_to_scan());
        } else {
          phase_ = Phase::Adopt;
        }
        break;
      }
      case Phase::Adopt:
        result_ = ShmWalCoordination::adopted_state(a, file_, size_);
        phase_ = Phase::Done;
        break;
      case Phase::Scan: {
        if (scan_) {
          auto scanned = TRY(scan_->poll());
          if (scanned.is_io()) return std::move(scanned).take_io();
          result_ = std::move(scanned).take();
          scan_.reset();
        }
        result_ = ShmWalCoordination::mark_scan_coverage(std::move(result_));
        if (exclusive_) {
          if (result_->enabled()) {
            std::shared_ptr<MappedSharedWalCoordination> handle(std::shared_ptr<MappedSharedWalCoordination>{},
                                                                authority_);
            ShmWalCoordination(result_, handle).rebuild_authority_from_scan();
          }
          TRY(authority_->finish_exclusive_open());
        }
        phase_ = Phase::Done;
        break;
      }
      case Phase::Done:
        VANTU_ASSERT(result_ != nullptr, "the log state was taken already");
        return R::Done(std::move(result_));
    }
  }
}

std::shared_ptr<WalFile> ShmWalCoordination::new_with_shared_coordination(
    std::shared_ptr<IO> io, std::shared_ptr<WalFileShared> shared, std::shared_ptr<MappedSharedWalCoordination> authority,
    std::shared_ptr<pager::BufferPool> pool) {
  auto c = std::make_shared<ShmWalCoordination>(shared, authority);
  const SharedWalCoordinationHeader a = authority->snapshot();
  if (a.is_fresh()) {
    // Nothing published yet: publish this process's state, as the one writer doing so.
    if (authority->try_acquire_writer(c->owner_)) {
      if (authority->snapshot().is_fresh()) {
        c->sync_authority_from_local();
        c->sync_authority_frames_from_local();
      }
      authority->release_writer(c->owner_);
    }
  } else {
    c->adopt_authority(a);
  }
  return std::make_shared<WalFile>(std::move(io), std::shared_ptr<WalCoordination>(c), std::move(pool));
}

// ---- WalCoordination ----

WalSnapshot ShmWalCoordination::load_snapshot() const { return to_snapshot(authority_->snapshot()); }

Result<void> ShmWalCoordination::ensure_local_frame_cache_covers(const WalSnapshot& snapshot) {
  // A snapshot whose frames are all copied reads the database file alone (read mark 0): it never
  // looks a frame up. So a writer can always begin on a fully copied log, and start it again.
  if (snapshot.max_frame == 0 || snapshot.max_frame == snapshot.nbackfills || !authority_->index_overflowed())
    return {};
  const SharedWalCoordinationHeader a = authority_->snapshot();
  if (a.checkpoint_seq == snapshot.checkpoint_seq) {
    std::shared_lock g(shared_->state_lock_);
    std::lock_guard c(shared_->coverage_lock_);
    const auto& cov = shared_->overflow_fallback_coverage_;
    if (cov.present && cov.checkpoint_seq == a.checkpoint_seq && cov.salt_1 == a.salt_1 && cov.salt_2 == a.salt_2 &&
        cov.max_frame >= snapshot.max_frame)
      return {};
  }
  return make_error(NerthError::Busy());
}

void ShmWalCoordination::publish_commit(uint64_t max_frame, Checksum last_checksum, uint64_t transaction_count) {
  // Every frame after the published end is this commit's, cached here as it was appended.
  const uint64_t published_before = authority_->snapshot().max_frame;
  {
    std::unique_lock g(shared_->state_lock_);
    shared_->max_frame_.store(max_frame);
    shared_->last_checksum_ = last_checksum;
    shared_->transaction_count_.store(transaction_count);
    std::lock_guard hl(shared_->header_lock_);
    shared_->header_.checksum_1 = last_checksum.first;
    shared_->header_.checksum_2 = last_checksum.second;
  }
  authority_->clear_backfill_proof();
  authority_->update([&](SharedWalCoordinationHeader& h) {
    h.max_frame = std::max(h.max_frame, max_frame);
    if (h.max_frame == max_frame) {
      h.checksum_1 = last_checksum.first;
      h.checksum_2 = last_checksum.second;
    }
    h.transaction_count = std::max(h.transaction_count, transaction_count);
    h.visibility_generation += 1;
  });
  if (authority_->index_overflowed()) {
    const SharedWalCoordinationHeader a = authority_->snapshot();
    std::shared_lock g(shared_->state_lock_);
    std::lock_guard c(shared_->coverage_lock_);
    auto& cov = shared_->overflow_fallback_coverage_;
    if (max_frame == 0) {
      cov = {};
    } else if (cov.present && cov.checkpoint_seq == a.checkpoint_seq && cov.salt_1 == a.salt_1 &&
               cov.salt_2 == a.salt_2 && (cov.max_frame + 1 >= max_frame || cov.max_frame >= published_before)) {
      cov = {max_frame, a.checkpoint_seq, a.salt_1, a.salt_2, true};
    }
  }
}

void ShmWalCoordination::publish_backfill(uint64_t nbackfills) {
  {
    std::unique_lock g(shared_->state_lock_);
    shared_->nbackfills_.store(nbackfills);
  }
  if (nbackfills == 0) authority_->clear_backfill_proof();
  authority_->update([&](SharedWalCoordinationHeader& h) { h.nbackfills = nbackfills; });
}

Result<std::optional<Completion>> ShmWalCoordination::install_durable_backfill_proof(uint64_t nbackfills,
                                                                                    DatabaseIdentity identity,
                                                                                    SyncKind kind) {
  const SharedWalCoordinationHeader a = authority_->snapshot();
  VANTU_ASSERT(nbackfills != 0, "backfill proof requires positive nbackfills");
  // The range is the coordination file's, which other processes write: not trusted.
  if (a.nbackfills > nbackfills || nbackfills > a.max_frame)
    return make_error(corrupt(fmt::format("log state counts frames {} to {} as copied back, not {}", a.nbackfills,
                                          a.max_frame, nbackfills)));
  authority_->write_backfill_proof(nbackfills, a, identity);
  return std::optional<Completion>(TRY(authority_->sync(kind)));
}

std::optional<uint64_t> ShmWalCoordination::find_frame(uint64_t page, uint64_t min_frame, uint64_t max_frame,
                                                       std::optional<uint64_t> watermark) const {
  if (authority_->index_overflowed()) return fallback_.find_frame(page, min_frame, max_frame, watermark);
  if (watermark) {
    if (*watermark < min_frame) return std::nullopt;
    return authority_->find_frame(page, 0, *watermark);
  }
  if (max_frame < min_frame) return std::nullopt;
  return authority_->find_frame(page, min_frame, max_frame);
}

std::vector<std::pair<uint64_t, uint64_t>> ShmWalCoordination::iter_latest_frames(uint64_t min_frame,
                                                                                 uint64_t max_frame) const {
  if (authority_->index_overflowed()) return fallback_.iter_latest_frames(min_frame, max_frame);
  return authority_->iter_latest_frames(min_frame, max_frame);
}

uint32_t ShmWalCoordination::checkpoint_epoch() const { return authority_->published_checkpoint_epoch(); }

uint32_t ShmWalCoordination::bump_checkpoint_epoch() {
  uint32_t before = 0;
  authority_->update([&](SharedWalCoordinationHeader& h) {
    before = h.checkpoint_epoch;
    h.checkpoint_epoch = before + 1;
  });
  std::unique_lock g(shared_->state_lock_);
  shared_->checkpoint_epoch_.store(before + 1);
  return before;
}

bool ShmWalCoordination::matches(const WalSnapshot& s, const SharedWalCoordinationHeader& a, bool read0) const {
  const bool frames = read0 ? a.max_frame == s.max_frame && a.nbackfills == s.max_frame
                            : a.max_frame == s.max_frame && a.nbackfills == s.nbackfills;
  return frames && a.checkpoint_seq == s.checkpoint_seq && a.transaction_count == s.transaction_count &&
         a.checksum_1 == s.last_checksum.first && a.checksum_2 == s.last_checksum.second;
}

std::optional<WalReadLock> ShmWalCoordination::try_begin_read_tx(const WalSnapshot& snapshot) {
  VANTU_ASSERT(snapshot.max_frame <= 0xFFFFFFFFull, "max_frame exceeds u32 read mark range");
  auto& marks = shared_->read_locks_;
  const bool read0 = snapshot.max_frame == snapshot.nbackfills;
  WalReadLock lock;
  if (read0) {
    if (!marks[0].try_read()) return std::nullopt;
    lock = WalReadLock::read0();
  } else {
    const uint32_t max_frame = uint32_t(snapshot.max_frame);
    int best = -1;
    uint32_t best_value = 0;
    for (int i = 1; i <= 4; ++i) {
      const uint32_t v = marks[i].value();
      if (v != kShmCoordinationUnused && v >= 1 && v <= max_frame && (best < 0 || v > best_value)) {
        best = i;
        best_value = v;
      }
    }
    if (best < 0 || best_value < max_frame) {
      for (int i = 1; i <= 4; ++i) {
        if (marks[i].try_write()) {
          marks[i].set_value(max_frame);
          marks[i].unlock();
          best = i;
          best_value = max_frame;
          break;
        }
      }
      if (best < 0) return std::nullopt;
    }
    VANTU_ASSERT(best > 0, "best_idx checked to be positive");
    if (!marks[best].try_read()) return std::nullopt;
    if (marks[best].value() != best_value) {
      marks[best].unlock();
      return std::nullopt;
    }
    lock = WalReadLock::mark(uint8_t(best));
  }
  auto release_mark = [&] { marks[lock.kind == WalReadLock::Kind::Read0 ? 0 : lock.index].unlock(); };
  if (!matches(snapshot, authority_->snapshot(), read0)) {
    release_mark();
    return std::nullopt;
  }
  // Every reader, read mark 0 included, pins its frame for the other processes: a reader of the
  // database file alone must not have another process's checkpoint write into it, and pins frame 0
  // (nothing may be copied), which stays true after a restart of the log: such a reader does not
  // keep the log from being started again, while a reader of frames (pinning 1 or more) does.
  // Claiming and validating happen under the registration lock, so a restart either sees the slot
  // or is already published when the snapshot is validated.
  if (!authority_->enter_registration()) {
    release_mark();
    return std::nullopt;
  }
  std::optional<SharedReaderSlot> slot = authority_->register_snapshot(read0 ? 0 : snapshot.max_frame);
  if (!slot) {
    authority_->leave_registration();
    release_mark();
    return std::nullopt;
  }
  const bool valid = matches(snapshot, authority_->snapshot(), read0);
  authority_->leave_registration();
  if (!valid) {
    authority_->unregister_reader_for_snapshot(*slot);
    release_mark();
    return std::nullopt;
  }
  std::lock_guard g(active_reader_lock_);
  VANTU_ASSERT(!active_reader_, "shared reader registration leaked");
  active_reader_ = slot;
  return lock;
}

void ShmWalCoordination::end_read_tx(WalReadLock lock) {
  std::optional<SharedReaderSlot> slot;
  {
    std::lock_guard g(active_reader_lock_);
    slot.swap(active_reader_);
  }
  if (slot) authority_->unregister_reader_for_snapshot(*slot);
  fallback_.end_read_tx(lock);
}

bool ShmWalCoordination::try_begin_write_tx() {
  if (!authority_->try_acquire_writer(owner_)) return false;
  if (!fallback_.try_begin_write_tx()) {
    authority_->release_writer(owner_);
    return false;
  }
  return true;
}

void ShmWalCoordination::end_write_tx() {
  fallback_.end_write_tx();
  authority_->release_writer(owner_);
}

Result<bool> ShmWalCoordination::acquire_checkpoint_guard(const CheckpointMode& mode) {
  const bool writer = mode.kind != CheckpointMode::Kind::Passive;
  auto& s = *shared_;
  if (!authority_->try_acquire_checkpoint(owner_)) return make_error(NerthError::Busy());
  bool cross_writer = false, local_checkpoint = false, mark0 = false;
  auto fail = [&]() -> Result<bool> {
    if (mark0) s.read_locks_[0].unlock();
    if (local_checkpoint) s.checkpoint_lock_.unlock();
    if (cross_writer) authority_->release_writer(owner_);
    authority_->release_checkpoint(owner_);
    return make_error(NerthError::Busy());
  };
  if (writer && !(cross_writer = authority_->try_acquire_writer(owner_))) return fail();
  if (!(local_checkpoint = s.checkpoint_lock_.try_write())) return fail();
  if (!(mark0 = s.read_locks_[0].try_write())) return fail();
  if (writer && !s.write_lock_.try_write()) return fail();
  return writer;
}

bool ShmWalCoordination::read_mark0_has_readers() const {
  return shared_->read_locks_[0].shared_holders() > 0;
}

Result<bool> ShmWalCoordination::acquire_vacuum_checkpoint_guard_from_held_lock() {
  auto& s = *shared_;
  auto fail = [&](int taken) -> Result<bool> {
    if (taken >= 3) s.read_locks_[0].unlock();
    if (taken >= 2) authority_->release_writer(owner_);
    if (taken >= 1) authority_->release_checkpoint(owner_);
    s.checkpoint_lock_.unlock();
    return make_error(NerthError::Busy());
  };
  if (!authority_->try_acquire_checkpoint(owner_)) return fail(0);
  if (!authority_->try_acquire_writer(owner_)) return fail(1);
  if (!s.read_locks_[0].try_write()) return fail(2);
  if (!s.write_lock_.try_write()) return fail(3);
  return true;
}

void ShmWalCoordination::release_checkpoint_guard(bool write_lock_held) {
  auto& s = *shared_;
  if (write_lock_held) s.write_lock_.unlock();
  s.read_locks_[0].unlock();
  s.checkpoint_lock_.unlock();
  if (write_lock_held) authority_->release_writer(owner_);
  authority_->release_checkpoint(owner_);
}

uint64_t ShmWalCoordination::determine_max_safe_checkpoint_frame(uint64_t max_frame) {
  uint64_t safe = fallback_.determine_max_safe_checkpoint_frame(max_frame);
  if (auto pinned = authority_->min_active_reader_frame()) safe = std::min(safe, *pinned);
  return safe;
}

std::optional<uint64_t> ShmWalCoordination::min_pinned_read_frame() const {
  std::optional<uint64_t> local = fallback_.min_pinned_read_frame();
  std::optional<uint64_t> slots = authority_->min_active_reader_frame();
  if (!local) return slots;
  if (!slots) return local;
  return std::min(*local, *slots);
}

Result<WalSnapshot> ShmWalCoordination::begin_restart(IO& io) { return restart_ignoring(io, std::nullopt); }

Result<WalSnapshot> ShmWalCoordination::restart_ignoring(IO& io, std::optional<uint32_t> own_slot) {
  auto& marks = shared_->read_locks_;
  for (int i = 1; i <= 4; ++i) {
    std::shared_lock g(shared_->state_lock_);
    if (!marks[i].try_write()) {
      for (int j = 1; j < i; ++j) marks[j].unlock();
      return make_error(NerthError::Busy());
    }
  }
  // No reader may register between the probe of the slots and the publishing of the new log.
  if (!authority_->try_exclude_registrations()) {
    for (int i = 1; i <= 4; ++i) marks[i].unlock();
    return make_error(NerthError::Busy());
  }
  if (authority_->min_active_reader_frame(own_slot, true)) {
    authority_->end_exclude_registrations();
    for (int i = 1; i <= 4; ++i) marks[i].unlock();
    return make_error(NerthError::Busy());
  }
  SharedWalCoordinationHeader a = authority_->snapshot();
  a.checkpoint_seq += 1;
  a.salt_1 += 1;
  a.salt_2 = uint32_t(io.generate_random_number());
  a.max_frame = 0;
  a.nbackfills = 0;
  {
    std::unique_lock g(shared_->state_lock_);
    take_published_counters(*shared_, a);  // a's frame counts are 0
    {
      std::lock_guard hl(shared_->header_lock_);
      take_published_header(shared_->header_, a);
    }
    shared_->initialized_.store(false);
    {
      std::lock_guard fc(shared_->frame_cache_lock_);
      shared_->frame_cache_.clear();
      shared_->clear_frame_pages();
      shared_->max_cached_frame_.store(0);
    }
    {
      std::lock_guard c(shared_->coverage_lock_);
      shared_->overflow_fallback_coverage_ = {};
    }
    if (marks[0].is_held_exclusive()) marks[0].set_value(0);
    marks[1].set_value(0);
    for (int i = 2; i <= 4; ++i) marks[i].set_value(kShmCoordinationUnused);
  }
  authority_->rollback_frames(0);
  authority_->clear_backfill_proof();
  authority_->update([&](SharedWalCoordinationHeader& h) {
    h.max_frame = 0;
    h.nbackfills = 0;
    h.checkpoint_seq = a.checkpoint_seq;
    h.salt_1 = a.salt_1;
    h.salt_2 = a.salt_2;
  });
  authority_->end_exclude_registrations();
  return to_snapshot(a);
}

void ShmWalCoordination::end_restart() { fallback_.end_restart(); }

Result<std::optional<WalSnapshot>> ShmWalCoordination::try_restart_log_for_write(IO& io) {
  // The caller reads through read mark 0, held shared, so no checkpoint of this process runs (nor
  // of another: its slot pins frame 0). The other readers of mark 0, here or in other processes,
  // read the database file alone: only readers of frames keep the log from being started again.
  // Mark 0 is made exclusive when the caller is its only reader, as a checkpoint's restart has it.
  auto& mark0 = shared_->read_locks_[0];
  const bool sole = mark0.try_upgrade_sole_reader();
  // This connection's own slot pins the old log only for itself; it does not stop the restart
  // when no other reader of this process shares it.
  std::optional<SharedReaderSlot> own = active_reader();
  std::optional<uint32_t> ignore;
  if (sole && own && own->max_frame != 0 && authority_->registration_refs(*own) == 1) ignore = own->slot_index;
  auto r = restart_ignoring(io, ignore);
  if (r.has_value() && ignore) {
    // Moved while read mark 0 is still exclusive, before any reader of this process can register
    // on the new log.
    std::lock_guard g(active_reader_lock_);
    active_reader_ = authority_->repin_sole_registration(*own, 0);
  }
  if (sole) mark0.downgrade_to_sole_reader();
  if (!r.has_value()) return make_error(std::move(r).error());
  end_restart();
  return std::optional<WalSnapshot>(*r);
}

WalHeader ShmWalCoordination::wal_header() const {
  WalHeader h = shared_->header();
  const SharedWalCoordinationHeader a = authority_->snapshot();
  if (a.page_size != 0) {
    h.page_size = a.page_size;
    h.checkpoint_seq = a.checkpoint_seq;
    h.salt_1 = a.salt_1;
    h.salt_2 = a.salt_2;
    h.checksum_1 = a.checksum_1;
    h.checksum_2 = a.checksum_2;
  }
  return h;
}

bool ShmWalCoordination::wal_is_initialized() const {
  const SharedWalCoordinationHeader a = authority_->snapshot();
  auto* self = const_cast<ShmWalCoordination*>(this);
  if (a.page_size == 0) return shared_->initialized();
  if (a.max_frame != 0) {
    self->sync_local_from_authority(a);
    shared_->initialized_.store(true);
    return true;
  }
  const WalHeader local = shared_->header();
  if (shared_->initialized() && local.checkpoint_seq == a.checkpoint_seq && local.page_size == a.page_size &&
      local.salt_1 == a.salt_1 && local.salt_2 == a.salt_2)
    return true;
  self->sync_local_from_authority(a);
  shared_->initialized_.store(false);
  return false;
}

std::optional<WalHeader> ShmWalCoordination::prepare_wal_header(IO& io, uint16_t page_size_field) {
  const SharedWalCoordinationHeader a = authority_->snapshot();
  if (a.page_size != 0) sync_local_from_authority(a);
  std::optional<WalHeader> h = fallback_.prepare_wal_header(io, page_size_field);
  if (h) sync_authority_from_local();
  return h;
}

void ShmWalCoordination::cache_frame(uint64_t page, uint64_t frame) {
  if (authority_->index_full()) take_over_frame_index(frame);
  fallback_.cache_frame(page, frame);
  authority_->record_frame(page, frame);
}

// The shared index has no room left and this frame may overflow it: from then on the frames are
// looked up in this process's frame cache alone, which must hold every frame of the log. The
// shared index holds every frame before this one (it was complete up to now), so the cache takes
// them all from it and is marked as covering the published log; each commit of this process
// extends that (publish_commit). Readers of this process still use the shared index until it has
// overflowed, so the cache is complete before anyone looks frames up in it. Other processes
// answer Busy to readers of frames until the log is started again, which this process's writers
// can do (a writer on a fully copied log needs no frame index).
void ShmWalCoordination::take_over_frame_index(uint64_t frame) {
  const std::vector<std::pair<uint64_t, uint64_t>> entries = authority_->entries_up_to_frame(frame - 1);
  {
    std::lock_guard fc(shared_->frame_cache_lock_);
    shared_->frame_cache_.clear();
    shared_->clear_frame_pages();
    for (const auto& [page, f] : entries) {
      shared_->note_frame_page(page);
      shared_->frame_cache_.append(page, f);
    }
    shared_->max_cached_frame_.store(entries.empty() ? 0 : entries.back().second, std::memory_order_release);
  }
  const SharedWalCoordinationHeader a = authority_->snapshot();
  std::shared_lock g(shared_->state_lock_);
  std::lock_guard c(shared_->coverage_lock_);
  shared_->overflow_fallback_coverage_ = {a.max_frame, a.checkpoint_seq, a.salt_1, a.salt_2, true};
}

void ShmWalCoordination::rollback_cache(uint64_t max_frame) {
  fallback_.rollback_cache(max_frame);
  authority_->rollback_frames(max_frame);
  // The frame cache stays complete up to the position rolled back to.
  std::shared_lock g(shared_->state_lock_);
  std::lock_guard c(shared_->coverage_lock_);
  auto& cov = shared_->overflow_fallback_coverage_;
  if (cov.present) cov.max_frame = std::min(cov.max_frame, max_frame);
}

}  // namespace vantu::core::storage::wal
