// The WAL side of a checkpoint (see Wal::checkpoint in wal.hpp).
//
// Start: take the checkpoint locks (checkpoint lock, read mark 0, and the write lock except for
//   Passive), find the largest frame no reader still needs, list each page's newest frame up to
//   it in frame order.
// SyncLog: unless sync is Off, the log is synced before anything reaches the database file, so
//   the file never holds pages of commits whose frames could still vanish in a power loss.
// Copy: frames are read in log order, up to 16 reads in flight, and written to the database
//   file as they are (an encrypted frame is valid database content for its own page number);
//   a page the connection's cache holds clean with exactly that frame's image is written from
//   the cache without a read (not under encryption: the cache holds the clear page). Images are
//   gathered by page number and sent in batches of up to 16 pages, one vectored write per run
//   of consecutive pages, up to 8 batches in flight. Each call returns once it has issued I/O.
//   While the log can read and the database file can write in the calling thread (File::pread_now,
//   DatabaseStorage::write_page_now), each page is instead copied at once through one scratch
//   page, with no completion, buffer or batch per page; the first that cannot ends that way for
//   the rest of the checkpoint (a frame already read is handed on in a buffer of its own).
//   Every image read is a page buffer held until its write ends, so these limits bound what a
//   checkpoint adds to the memory of the cache (at most 160 pages, ~32 when I/O completes at
//   once): the commit that runs an automatic checkpoint would otherwise peak far above the cache,
//   and each of these buffers beyond the cache's is memory made resident for the checkpoint alone.
// CounterRead/CounterWrite: when page 1 was not among the copied pages, its change counter (and
//   version_valid_for with it) advances in the file, since the file's content changed.
// DetermineResult: Full, Restart and Truncate answer Busy unless every frame was copied; Restart
//   and Truncate start the log over.
// Any error: in-flight reads and writes are waited out, then the locks released.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/assert.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::storage::wal {
namespace {

constexpr size_t kMaxInflightReads = 16;
// Checks of the readers' progress when a checkpoint waits for them (about 20 ms in all).
constexpr uint32_t kReaderWaits = 20;
constexpr size_t kMaxBatchPages = 16;
constexpr size_t kMaxInflightWriteBatches = 8;

// Big-endian 32-bit fields of the database header.
uint32_t get_be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void checkpoint_put_be32(std::span<uint8_t> b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

Completion group_of(const std::vector<Completion>& cs) {
  if (cs.size() == 1) return cs.front();
  CompletionGroup group([](CompletionOutcome) {});
  for (const Completion& c : cs) group.add(c);
  return std::move(group).build();
}

// Pending while any is unfinished; the first failure once all finished.
std::optional<Result<void>> checkpoint_settled(const std::vector<Completion>& cs) {
  for (const Completion& c : cs)
    if (!c.finished()) return std::nullopt;
  for (const Completion& c : cs) {
    if (!c.succeeded()) {
      auto e = c.get_error();
      return make_error(e ? NerthError::CompletionError(*e)
                          : NerthError::CompletionError(CompletionError::IOError{IOErrorKind::Other, "checkpoint"}));
    }
  }
  return Result<void>{};
}

}  // namespace

Result<IOResult<CheckpointResult>> WalFile::checkpoint(DatabaseStorage& db, const CheckpointMode& mode,
                                                       SyncMode sync_mode, pager::Pager* cache) {
  auto r = checkpoint_inner(db, mode, sync_mode, cache);
  if (!r.has_value()) abort_checkpoint();
  return r;
}

void WalFile::drain_checkpoint_io() {
  OngoingCheckpoint& oc = ongoing_checkpoint_;
  std::vector<Completion> in_flight = std::move(oc.in_flight);
  oc.in_flight.clear();
  for (auto& r : oc.inflight_reads) in_flight.push_back(r.completion);
  for (auto& b : oc.inflight_writes) in_flight.insert(in_flight.end(), b.completions.begin(), b.completions.end());
  oc.inflight_reads.clear();
  oc.inflight_writes.clear();
  if (in_flight.empty()) return;
  // Waited out, not cancelled: a cancelled completion ends at once while a back end may still
  // perform its write later, after another checkpoint wrote newer content to the same page.
  (void)io_->drain_completions(in_flight);
}

Result<void> WalFile::flush_checkpoint_batch(DatabaseStorage& db, uint32_t page_size, std::vector<Completion>& issued) {
  OngoingCheckpoint& oc = ongoing_checkpoint_;
  std::map<uint64_t, std::shared_ptr<Buffer>> batch;
  while (!oc.pending_flush.empty() && batch.size() < kMaxBatchPages)
    batch.insert(oc.pending_flush.extract(oc.pending_flush.begin()));
  // Registered before anything is issued, so that an error below leaves every issued write
  // where abort_checkpoint waits it out.
  oc.inflight_writes.emplace_back();
  const size_t slot = oc.inflight_writes.size() - 1;
  auto short_write = oc.inflight_writes[slot].short_write;
  for (auto it = batch.begin(); it != batch.end();) {
    const uint64_t first = it->first;
    BufferList run;
    for (uint64_t next = first; it != batch.end() && it->first == next; ++it, ++next) run.push_back(it->second);
    const uint64_t expected = uint64_t(run.size()) * page_size;
    Completion c = Completion::new_write([short_write, expected](CompletionOutcome o) {
      if (o.has_value() && uint64_t(std::max<int64_t>(0, *o)) != expected) short_write->store(true);
    });
    Completion w = TRY(db.write_pages(size_t(first), page_size, std::move(run), IOContext::none(), std::move(c)));
    oc.inflight_writes[slot].completions.push_back(w);
    issued.push_back(std::move(w));
  }
  return {};
}

Result<bool> WalFile::write_checkpoint_page_now(DatabaseStorage& db, uint64_t page, std::span<const uint8_t> image) {
  // The frame's stored bytes are the page's content as the file holds it: no transform.
  std::optional<Result<int64_t>> written = db.write_page_now(size_t(page), image, IOContext::none());
  if (!written) {
    ongoing_checkpoint_.at_once = false;
    return false;
  }
  const int64_t n = TRY(std::move(*written));
  if (n != int64_t(image.size())) return make_error(NerthError::CompletionError(CompletionError::ShortWrite{}));
  return true;
}

void WalFile::abort_checkpoint() {
  // No write of this checkpoint may land after the locks are gone.
  drain_checkpoint_io();
  checkpoint_guard_.reset();
  ongoing_checkpoint_ = OngoingCheckpoint{};
}

void WalFile::publish_backfill(uint64_t nbackfills) {
  const WalSnapshot s = coordination_->load_snapshot();
  VANTU_ASSERT(s.nbackfills <= nbackfills && nbackfills <= s.max_frame,
               "published backfill must stay within the current WAL generation");
  coordination_->publish_backfill(nbackfills);
}

Result<IOResult<CheckpointResult>> WalFile::checkpoint_inner(DatabaseStorage& db, const CheckpointMode& mode,
                                                             SyncMode sync_mode, pager::Pager* cache) {
  using R = IOResult<CheckpointResult>;
  using S = OngoingCheckpoint::State;
  using K = CheckpointMode::Kind;
  OngoingCheckpoint& oc = ongoing_checkpoint_;
  const uint32_t page_size = coordination_->wal_header().page_size;
  for (;;) {
    switch (oc.state) {
      case S::Start: {
        const WalSnapshot first = coordination_->load_snapshot();
        if (first.max_frame <= first.nbackfills && (mode.kind == K::Passive || mode.kind == K::Full)) {
          CheckpointResult done;
          done.wal_max_frame = first.max_frame;
          done.wal_total_backfilled = first.nbackfills;
          return R::Done(std::move(done));
        }
        const bool wants_writer = mode.kind != K::Passive;
        if (checkpoint_guard_ && checkpoint_guard_->writer() != wants_writer) checkpoint_guard_.reset();
        if (!checkpoint_guard_) {
          const bool held = std::exchange(checkpoint_lock_held_, false);
          auto writer = held ? coordination_->acquire_vacuum_checkpoint_guard_from_held_lock()
                             : coordination_->acquire_checkpoint_guard(mode);
          if (!writer && mode.kind == K::Passive && writer.error() == NerthError::Busy() &&
              coordination_->read_mark0_has_readers()) {
            // A reader of the file alone keeps every frame out of it: a passive checkpoint copies
            // nothing and is not busy for that.
            CheckpointResult none;
            none.wal_max_frame = first.max_frame;
            none.wal_total_backfilled = first.nbackfills;
            return R::Done(std::move(none));
          }
          checkpoint_guard_ = std::make_unique<CheckpointLocks>(coordination_, TRY(std::move(writer)));
        }
        const WalSnapshot snap = coordination_->load_snapshot();
        uint64_t safe = coordination_->determine_max_safe_checkpoint_frame(snap.max_frame);
        // Under the write lock nothing moves the end, and the readers that begin now read up to it:
        // those behind finish and the safe frame rises to the end (yields, then growing sleeps).
        for (uint32_t attempt = 1; mode.wait_for_readers && checkpoint_guard_->writer() && safe < snap.max_frame &&
                                   attempt <= kReaderWaits;
             ++attempt) {
          back_off_for_readers(*io_, attempt);
          safe = coordination_->determine_max_safe_checkpoint_frame(snap.max_frame);
        }
        if (mode.upper_bound) {
          if (mode.kind == K::Passive) safe = std::min(safe, *mode.upper_bound);
          if (mode.kind == K::Truncate && safe > *mode.upper_bound) return make_error(NerthError::Busy());
        }
        (void)first;
        if (safe > snap.nbackfills) {
          // The frames to copy must all be known to the frame index this process answers from (its
          // own cache, once the shared one has overflowed): Busy rather than a partial copy.
          WalSnapshot upto = snap;
          upto.max_frame = safe;
          TRY(coordination_->ensure_local_frame_cache_covers(upto));
        }
        oc = OngoingCheckpoint{};
        oc.min_frame = snap.nbackfills + 1;
        oc.max_frame = std::max(safe, snap.nbackfills);
        // A reader still on the frames already copied leaves nothing to copy: the frame index is
        // not walked for it (a long log under such a reader is checkpointed at every commit).
        if (safe >= oc.min_frame) oc.work = coordination_->iter_latest_frames(oc.min_frame, safe);
        std::sort(oc.work.begin(), oc.work.end(),
                  [](const auto& a, const auto& b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
        for (const auto& [page, frame] : oc.work) {
          VANTU_ASSERT(frame != 0, "Frame ID must be 1-based");
          if (page == 1) oc.page1_copied = true;
        }
        if (!oc.work.empty() && sync_mode != SyncMode::Off) {
          oc.in_flight = {TRY(sync(SyncKind::Fsync))};
          oc.state = S::SyncLog;
        } else {
          oc.state = S::Copy;
        }
        continue;
      }
      case S::SyncLog: {
        auto done = checkpoint_settled(oc.in_flight);
        if (!done) return R::IO(group_of(oc.in_flight));
        TRY(std::move(*done));
        oc.in_flight.clear();
        oc.state = S::Copy;
        continue;
      }
      case S::Copy: {
        // Finished write batches leave; a failed one ends the checkpoint.
        for (size_t i = 0; i < oc.inflight_writes.size();) {
          auto& batch = oc.inflight_writes[i];
          auto done = checkpoint_settled(batch.completions);
          if (!done) {
            ++i;
            continue;
          }
          TRY(std::move(*done));
          if (batch.short_write->load())
            return make_error(NerthError::CompletionError(CompletionError::ShortWrite{}));
          oc.inflight_writes.erase(oc.inflight_writes.begin() + ptrdiff_t(i));
        }
        // Finished reads hand their images on; a failed one ends the checkpoint (the list stays
        // whole until then, so that every read still in flight is waited out).
        for (const auto& r : oc.inflight_reads) {
          if (!r.completion.finished() || r.completion.succeeded()) continue;
          auto e = r.completion.get_error();
          return make_error(NerthError::CompletionError(e.value_or(CompletionError::IOError{IOErrorKind::Other, "checkpoint read"})));
        }
        std::erase_if(oc.inflight_reads, [&](OngoingCheckpoint::InflightRead& r) {
          if (!r.completion.finished()) return false;
          oc.pending_flush[r.page] = std::move(r.image);
          return true;
        });

        std::vector<Completion> issued;
        const uint32_t epoch = coordination_->checkpoint_epoch();
        // The cache holds clear pages; under encryption the frame's stored bytes are copied instead.
        const bool from_cache = cache != nullptr && io_context().kind() == IOContext::Kind::None;
        std::shared_ptr<File> file;
        while (oc.next < oc.work.size() && oc.pending_flush.size() < kMaxBatchPages &&
               oc.inflight_reads.size() < kMaxInflightReads) {
          const auto [page, frame] = oc.work[oc.next];
          if (from_cache) {
            pager::PageRef cached = TRY(cache->cache_get_for_checkpoint(page, frame, epoch));
            if (cached) {
              const std::shared_ptr<Buffer>& image = cached->get().buffer.shared();
              if (!image) return make_error(NerthError::InternalError("buffer missing"));
              if (oc.at_once && TRY(write_checkpoint_page_now(db, page, image->as_slice()))) {
                ++oc.next;
                continue;
              }
              oc.pending_flush[page] = image;
              ++oc.next;
              continue;
            }
          }
          VANTU_ASSERT(frame != 0, "Frame ID must be 1-based");
          if (!file) file = TRY(coordination_->wal_file());
          const uint64_t offset = frame_offset(frame, page_size) + WAL_FRAME_HEADER_SIZE;
          if (oc.at_once) {
            if (!oc.scratch) oc.scratch = page_buffer(page_size);
            if (std::optional<Result<int64_t>> got = file->pread_now(offset, oc.scratch->as_mut_slice())) {
              const int64_t n = TRY(std::move(*got));
              if (n != int64_t(page_size))
                return make_error(NerthError::CompletionError(
                    CompletionError::ShortReadWalFrame{offset, page_size, uint64_t(std::max<int64_t>(0, n))}));
              if (!TRY(write_checkpoint_page_now(db, page, oc.scratch->as_slice()))) {
                // The frame is read but the page must go through a write: it takes a buffer of its own.
                std::shared_ptr<Buffer> own = page_buffer(page_size);
                std::memcpy(own->as_mut_ptr(), oc.scratch->as_ptr(), page_size);
                oc.pending_flush[page] = std::move(own);
              }
              ++oc.next;
              continue;
            }
            oc.at_once = false;
          }
          std::shared_ptr<Buffer> buf = page_buffer(page_size);
          Completion c = Completion::new_read(buf, [offset, page_size](ReadOutcome r) -> std::optional<CompletionError> {
            if (!r.has_value()) return std::nullopt;
            if (r->bytes_read != int64_t(page_size))
              return CompletionError::ShortReadWalFrame{offset, page_size, uint64_t(std::max<int64_t>(0, r->bytes_read))};
            return std::nullopt;
          });
          Completion issued_read = TRY(file->pread(offset, std::move(c)));
          oc.inflight_reads.push_back({page, std::move(buf), issued_read});
          issued.push_back(std::move(issued_read));
          ++oc.next;
        }
        // Full batches go out as soon as they are gathered; the last, smaller one once every
        // read is in.
        while (oc.inflight_writes.size() < kMaxInflightWriteBatches && !oc.pending_flush.empty() &&
               (oc.pending_flush.size() >= kMaxBatchPages ||
                (oc.next == oc.work.size() && oc.inflight_reads.empty())))
          TRY(flush_checkpoint_batch(db, page_size, issued));
        // Reads and writes that ended as they were issued (a file that does its I/O in the calling
        // thread) have nothing to wait for: the next turn collects them at once, rather than the
        // statement leaving for an I/O wait and coming back through the commit to get here again.
        if (std::any_of(issued.begin(), issued.end(), [](const Completion& c) { return !c.finished(); }))
          return R::IO(group_of(issued));
        if (!issued.empty()) continue;
        // Nothing new issued: wait for what is still in flight.
        std::vector<Completion> waiting;
        for (const auto& r : oc.inflight_reads)
          if (!r.completion.finished()) waiting.push_back(r.completion);
        for (const auto& b : oc.inflight_writes)
          for (const auto& c : b.completions)
            if (!c.finished()) waiting.push_back(c);
        if (!waiting.empty()) return R::IO(group_of(waiting));
        if (!oc.inflight_reads.empty() || !oc.inflight_writes.empty()) continue;  // finished since: collect them
        if (oc.next < oc.work.size() || !oc.pending_flush.empty())
          return make_error(NerthError::InternalError("checkpoint stuck: no inflight completions but not complete"));
        oc.state = oc.work.empty() || oc.page1_copied ? S::DetermineResult : S::CounterRead;
        continue;
      }
      case S::CounterRead: {
        if (oc.in_flight.empty()) {
          oc.page1 = make_buffer(Buffer::new_temporary(page_size));
          oc.in_flight = {TRY(db.read_page(1, io_context(), Completion::new_read(oc.page1, [](ReadOutcome) {
                                             return std::optional<CompletionError>{};
                                           })))};
        }
        auto done = checkpoint_settled(oc.in_flight);
        if (!done) return R::IO(group_of(oc.in_flight));
        TRY(std::move(*done));
        oc.in_flight.clear();
        std::span<uint8_t> h = oc.page1->as_mut_slice();
        const uint32_t counter = get_be32(h, 24) + 1;
        checkpoint_put_be32(h, 24, counter);
        checkpoint_put_be32(h, 92, counter);
        oc.in_flight = {TRY(db.write_page(1, oc.page1, io_context(), Completion::new_write([](CompletionOutcome) {})))};
        oc.state = S::CounterWrite;
        continue;
      }
      case S::CounterWrite: {
        auto done = checkpoint_settled(oc.in_flight);
        if (!done) return R::IO(group_of(oc.in_flight));
        TRY(std::move(*done));
        oc.in_flight.clear();
        oc.page1.reset();
        oc.state = S::DetermineResult;
        continue;
      }
      case S::DetermineResult: {
        const WalSnapshot snap = coordination_->load_snapshot();
        CheckpointResult result;
        result.wal_max_frame = snap.max_frame;
        result.wal_total_backfilled = oc.max_frame;
        result.wal_checkpoint_backfilled = oc.max_frame >= oc.min_frame ? oc.max_frame - (oc.min_frame - 1) : 0;
        if (oc.work.empty()) result.wal_checkpoint_backfilled = 0;
        if (mode.kind != K::Passive && !result.everything_backfilled()) {
          // Frames a reader still needs stay in the log; nothing is published.
          return make_error(NerthError::Busy());
        }
        if (mode.kind == K::Restart || mode.kind == K::Truncate) {
          VANTU_ASSERT(checkpoint_guard_ && checkpoint_guard_->writer(),
                       "We must hold writer and checkpoint locks to restart the log");
          const WalSnapshot fresh = TRY(coordination_->begin_restart(*io_));
          set_last_checksum(fresh.last_checksum);
          max_frame_ = fresh.max_frame;
          min_frame_ = 0;
          checkpoint_seq_ = fresh.checkpoint_seq;
          coordination_->end_restart();
        }
        increment_checkpoint_epoch();
        if (result.everything_backfilled() || result.wal_checkpoint_backfilled > 0)
          result.maybe_guard = std::move(checkpoint_guard_);
        checkpoint_guard_.reset();
        oc = OngoingCheckpoint{};
        return R::Done(std::move(result));
      }
    }
  }
}

Result<IOResult<void>> WalFile::truncate_wal(CheckpointResult& result, SyncMode sync_mode) {
  using R = IOResult<void>;
  for (;;) {
    if (wal_truncate_io_) {
      const Completion c = *wal_truncate_io_;
      if (!c.finished()) return R::IO(c);
      wal_truncate_io_.reset();
      if (!c.succeeded()) {
        auto e = c.get_error();
        return make_error(NerthError::CompletionError(e.value_or(CompletionError::IOError{IOErrorKind::Other, "truncate"})));
      }
    }
    if (!result.wal_truncate_sent) {
      std::shared_ptr<File> file = TRY(coordination_->prepare_truncate());
      wal_truncate_io_ = TRY(file->truncate(0, Completion::new_trunc([](CompletionOutcome) {})));
      result.wal_truncate_sent = true;
      continue;
    }
    if (!result.wal_sync_sent && sync_mode != SyncMode::Off) {
      wal_truncate_io_ = TRY(sync(SyncKind::Fsync));
      result.wal_sync_sent = true;
      continue;
    }
    return R::Done();
  }
}

}  // namespace vantu::core::storage::wal
